#pragma once
// The folders the program keeps under its configuration directory, named in one place.
#include <string>

namespace vesko {

// <configDir>/sessions: one folder per recording.
std::string sessionsDirIn(const std::string& configDir);
// <configDir>/models: the speech models.
std::string modelsDirIn(const std::string& configDir);

}  // namespace vesko
