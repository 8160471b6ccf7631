/*
 * Redirects download URLs on the default host to a configurable base.
 */
#include "core/download_base.h"

#include <cstdlib>
#include <cstring>

namespace vesko {

std::string downloadBaseURL() {
    const char* v = std::getenv("VESKO_DOWNLOAD_BASE_URL");
    if (!v || !*v) return kDefaultDownloadBase;
    std::string base = v;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // A value of nothing but slashes counts as unset.
    return base.empty() ? kDefaultDownloadBase : base;
}

std::string rebaseDownloadURL(const std::string& url) {
    size_t n = std::strlen(kDefaultDownloadBase);
    if (url.compare(0, n, kDefaultDownloadBase) != 0) return url;
    // Only a whole host: "https://github.com.evil" is not ours.
    if (url.size() > n && url[n] != '/') return url;
    // The remainder keeps its leading slash, which is why downloadBaseURL strips trailing ones.
    return downloadBaseURL() + url.substr(n);
}

}  // namespace vesko
