#pragma once
// Where release downloads come from. Everything the program fetches from the public
// code-hosting site goes through here, so that VESKO_DOWNLOAD_BASE_URL (a mirror, or a
// local server in tests) replaces the scheme://host[:port] part for all of them.
#include <string>

namespace vesko {

inline constexpr const char* kDefaultDownloadBase = "https://github.com";

// VESKO_DOWNLOAD_BASE_URL without trailing slashes when set and not empty, else
// kDefaultDownloadBase. Read on every call.
std::string downloadBaseURL();

// url with a leading kDefaultDownloadBase replaced by downloadBaseURL(); any other url
// unchanged.
std::string rebaseDownloadURL(const std::string& url);

}  // namespace vesko
