#pragma once
// A quick reader for page messages: long strings are copied in runs rather than byte by
// byte. It reads what the page's JSON.stringify writes; on anything else (invalid text,
// unusual numbers) it gives up and the caller asks the full parser, whose result and
// errors stand.
#include <optional>
#include <string_view>

#include "core/json.h"

namespace vesko::shell {

// nullopt: not read here (maybe invalid); parse with parseJson instead. maxDepth bounds
// the nesting of arrays and objects.
std::optional<Json> parseJsonQuick(std::string_view text, int maxDepth);

}  // namespace vesko::shell
