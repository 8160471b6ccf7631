#pragma once
// Identifiers made from a creation time, for sessions and voice profiles: a name sorts
// where its time does, and tells the user when the thing was made.
#include <string>

#include "core/rfc3339.h"

namespace vesko {

// How many identifiers one second can give.
constexpr int kMaxTimeIDsPerSecond = 99;

// The n-th identifier of t's second (n from 1 to kMaxTimeIDsPerSecond): "YYYYMMDD-HHMMSS"
// of t's wall clock for the first, then "-02", "-03", ... after it, which still sort
// after the first and before the next second's.
std::string timeID(const Timestamp& t, int n = 1);

}  // namespace vesko
