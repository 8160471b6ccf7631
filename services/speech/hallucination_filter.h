#pragma once
// Recognizers, Whisper above all, produce stock phrases and repeated words on silence,
// noise or music. IsHallucination tells such output apart so it never becomes a
// transcript segment. No state; callable from any thread.
#include <string>
#include <string_view>

namespace vesko {

// true: drop the text.
bool IsHallucination(std::string_view text);

}  // namespace vesko
