#pragma once
// A small HTTP client over libcurl. Each client has its own overall time limit per
// request (0 = none) and may have a stall limit: the longest a request may go without
// receiving a byte. Errors read like "Get \"http://host/x\": <reason>". A request made
// over HTTPS follows redirects only to HTTPS.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace vesko {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct HttpResponse {
    long status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

class HttpClient {
public:
    explicit HttpClient(std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
                        std::chrono::milliseconds connectTimeout = std::chrono::seconds(30))
        : timeout_(timeout), connectTimeout_(connectTimeout) {}

    // Whole body in memory. Any status is a response; only transport failures are errors.
    Result<HttpResponse> send(const HttpRequest& req, std::stop_token stop = {}) const;

    // Streams the body: onStart(status, contentLength or -1) once the headers are in,
    // then onData for each piece; onData returning false aborts with "aborted".
    // Returns the status.
    Result<long> stream(const HttpRequest& req, const std::function<void(long, int64_t)>& onStart,
                        const std::function<bool(std::string_view)>& onData, std::stop_token stop = {},
                        std::map<std::string, std::string>* headersOut = nullptr) const;

    std::chrono::milliseconds timeout() const { return timeout_; }

    // The same client, failing a request with "no data received for N s" once it has
    // gone that long without a byte (0 = never).
    HttpClient withStallLimit(std::chrono::seconds limit) const {
        HttpClient c = *this;
        c.stallLimit_ = limit;
        return c;
    }
    std::chrono::seconds stallLimit() const { return stallLimit_; }

    // The same client, trusting the certificates in caFile instead of the system's (a
    // private server, or a test's own).
    HttpClient withCertificateAuthorities(std::string caFile) const {
        HttpClient c = *this;
        c.caFile_ = std::move(caFile);
        return c;
    }

private:
    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds connectTimeout_;
    std::chrono::seconds stallLimit_{0};
    std::string caFile_;
};

// The stall limit of every download (models, the LLM server, model pulls): 60 s. Under
// test automation (VESKO_AUTOMATION=1) VESKO_STALL_LIMIT_SECONDS may set another, so the
// window tests need not wait a minute for a stalled server.
inline constexpr std::chrono::seconds kDownloadStallLimit{60};
std::chrono::seconds downloadStallLimit();

// "Get", "Post", ... as used in error texts.
std::string httpMethodWord(const std::string& method);

}  // namespace vesko
