/*
 * Runs HTTP requests through libcurl, one fresh handle per request. stream sets up the handle and
 * blocks in curl_easy_perform, while curl calls onHeader, onBody and onProgress; these share one
 * Transfer on stream's stack, which carries the caller's callbacks in and the started and aborted
 * flags out. Afterwards stream turns the flags, the stop token and curl's result code into a
 * status or an error text. send is stream with callbacks that gather the body into a response.
 */
#include "core/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "core/strings.h"

namespace vesko {
namespace {

// Has to finish before a handle is made; call_once makes threads that arrive together wait for the
// one running it.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The pointers are borrowed from stream's arguments and locals, so a Transfer is valid only while
// that call runs. stop is a copy of the token that shares the caller's stop state.
struct Transfer {
    const std::function<void(long, int64_t)>* onStart = nullptr;
    const std::function<bool(std::string_view)>* onData = nullptr;
    std::map<std::string, std::string>* headers = nullptr;
    CURL* curl = nullptr;
    bool started = false;
    bool aborted = false;
    std::stop_token stop;
};

// curl hands over one header line per call, status lines and the closing blank line included.
// "Content-Type: text/html\r\n" is stored as content-type with the value "text/html"; a line
// without a colon is skipped, and a repeated name keeps its last value. Returning anything but
// size * n would make curl fail the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        if (t->headers) t->headers->clear();  // a redirect's headers are not the final ones
        return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string::npos && t->headers) {
        std::string name = asciiLower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        auto b = value.find_first_not_of(" \t");
        auto e = value.find_last_not_of(" \t\r\n");
        (*t->headers)[name] = b == std::string::npos ? "" : value.substr(b, e - b + 1);
    }
    return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->stop.stop_requested()) {
        t->aborted = true;
        return 0;
    }
    // By the first body piece the headers are in, so the status and length can be asked for here.
    // The length is -1 when the server gave none.
    if (!t->started) {
        t->started = true;
        long status = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t len = -1;
        curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
        if (t->onStart && *t->onStart) (*t->onStart)(status, static_cast<int64_t>(len));
    }
    if (t->onData && *t->onData && !(*t->onData)(std::string_view(data, size * n))) {
        // Returning 0 for a non-empty piece makes curl end with a write error; the flag lets
        // stream report "aborted" in its place.
        t->aborted = true;
        return 0;
    }
    return size * n;
}

// curl calls this also while no bytes arrive, so a stop is noticed during a slow connect or a
// silent server, when onBody does not run. A non-zero return ends the transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->stop.stop_requested()) {
        t->aborted = true;
        return 1;
    }
    return 0;
}

}  // namespace

std::chrono::seconds downloadStallLimit() {
    const char* automation = std::getenv("VESKO_AUTOMATION");
    const char* v = std::getenv("VESKO_STALL_LIMIT_SECONDS");
    if (!automation || std::string_view(automation) != "1" || !v) return kDownloadStallLimit;
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    // The whole text must be a positive number: "5" gives 5 s, while "", "5s", "0" and "-3" fall
    // back to the default.
    if (end == v || *end != '\0' || n <= 0) return kDownloadStallLimit;
    return std::chrono::seconds(n);
}

std::string httpMethodWord(const std::string& method) {
    if (method.empty()) return "Get";
    std::string w = asciiLower(method);
    if (w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
}

Result<long> HttpClient::stream(const HttpRequest& req, const std::function<void(long, int64_t)>& onStart,
                                const std::function<bool(std::string_view)>& onData, std::stop_token stop,
                                std::map<std::string, std::string>* headersOut) const {
    globalInit();
    CURL* curl = curl_easy_init();
    if (!curl) return fail("curl_easy_init failed");
    std::map<std::string, std::string> headers;
    Transfer t;
    t.onStart = &onStart;
    t.onData = &onData;
    t.headers = &headers;
    t.curl = curl;
    t.stop = stop;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* hdrs = nullptr;
    for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());

    curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // Redirects may not leave http(s): a server must not send us to file:// or elsewhere;
    // and what began over HTTPS stays on HTTPS.
    const bool secure = asciiLower(req.url.substr(0, 8)) == "https://";
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    if (!caFile_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout_.count()));
    if (timeout_.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    if (stallLimit_.count() > 0) {
        // Less than a byte a second over the whole limit: nothing has come.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stallLimit_.count()));
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "vesko/" VESKO_VERSION);
    if (hdrs) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, hdrs);
    if (req.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        // curl keeps this pointer without copying the bytes, so req.body must stay unchanged until
        // curl_easy_perform returns. The explicit size lets a body contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Where a refused redirect pointed: the last response's Location.
    std::string redirect;
    if (auto it = headers.find("location"); it != headers.end()) redirect = it->second;
    if (rc == CURLE_OK && !t.started) {
        // Empty body: still report the start.
        curl_off_t len = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
        if (onStart) onStart(status, static_cast<int64_t>(len));
    }
    // The caller gets the last response's headers even when the request failed. redirect was
    // copied out first because the move gives the map away.
    if (headersOut) *headersOut = std::move(headers);
    curl_slist_free_all(hdrs);
    curl_easy_cleanup(curl);
    std::string prefix = strf("%s %s: ", httpMethodWord(req.method).c_str(), quote(req.url).c_str());
    // A stop is checked first because it also shows up as an abort and a curl error. One that
    // arrives just after a finished transfer still yields "context canceled".
    if (t.stop.stop_requested()) return fail(prefix + "context canceled");
    if (t.aborted) return fail(prefix + "aborted");
    if (rc != CURLE_OK) {
        std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        // curl returns the same code for the stall limit and the overall time limit, so the
        // message text has to tell them apart.
        if (rc == CURLE_OPERATION_TIMEDOUT && stallLimit_.count() > 0 && reason.starts_with("Operation too slow")) {
            reason = strf("no data received for %lld s", static_cast<long long>(stallLimit_.count()));
        } else if (rc == CURLE_OPERATION_TIMEDOUT) {
            reason = "timeout: " + reason;
        } else if (rc == CURLE_UNSUPPORTED_PROTOCOL && secure) {
            reason = "refused a redirect from HTTPS to " + (redirect.empty() ? std::string("another protocol") : quote(redirect));
        }
        return fail(prefix + reason);
    }
    return status;
}

// On failure the partly filled response is dropped and just the error is returned.
Result<HttpResponse> HttpClient::send(const HttpRequest& req, std::stop_token stop) const {
    HttpResponse resp;
    std::function<void(long, int64_t)> onStart = [&](long status, int64_t) { resp.status = status; };
    std::function<bool(std::string_view)> onData = [&](std::string_view d) {
        resp.body.append(d);
        return true;
    };
    auto r = stream(req, onStart, onData, stop, &resp.headers);
    if (!r) return std::unexpected(r.error());
    resp.status = *r;
    return resp;
}

}  // namespace vesko
