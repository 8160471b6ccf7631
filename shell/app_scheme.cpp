// The page's origin: app://localhost serves the page built into the program, every
// response carries the page's security policy, and navigation never leaves the origin.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "core/strings.h"
#include "shell/app_internal.h"

namespace vesko::shell {

namespace {

// Scripts, styles and fetches from the page's own origin only: no remote loads, no
// eval, no inline script, and no frames, so every script message comes from the page
// itself (WebKit tells the view nothing of the frame that sent one). Style attributes
// stay allowed: the page sets positions of drawn rows through them.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; style-src-attr 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self'; connect-src 'self'; media-src 'self' blob:; worker-src 'self'; "
    "frame-src 'none'; child-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// Matches the end of the path, case-sensitively: "/app.min.js" gives text/javascript, "/APP.JS"
// the fallback. No listed extension is the ending of another, so table order does not matter.
// Browsers refuse module scripts that lack a JavaScript type.
std::string mimeFor(const std::string& path) {
    static const std::pair<const char*, const char*> table[] = {
        {".html", "text/html"},          {".js", "text/javascript"}, {".mjs", "text/javascript"},
        {".css", "text/css"},            {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},           {".ico", "image/x-icon"},   {".woff2", "font/woff2"},
        {".woff", "font/woff"},          {".wasm", "application/wasm"}, {".txt", "text/plain"},
    };
    for (const auto& [ext, mime] : table) {
        if (path.ends_with(ext)) return mime;
    }
    return "application/octet-stream";
}

void finishWithError(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& message) {
    GError* err = g_error_new_literal(G_IO_ERROR, code, message.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
}

constexpr std::string_view kSessionAudio = "/session-audio/";

double queryNumber(const std::string& query, const std::string& key) {
    for (size_t at = 0; at < query.size();) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        std::string_view part(query.data() + at, end - at);
        if (part.starts_with(key + "=")) return std::atof(std::string(part.substr(key.size() + 1)).c_str());
        at = end + 1;
    }
    return 0;
}

void finishWithStream(WebKitURISchemeRequest* request, GInputStream* stream, int64_t length, const char* mime,
                      int status, const char* reason, SoupMessageHeaders* headers) {
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_content_type(resp, mime);
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
    webkit_uri_scheme_response_set_status(resp, status, reason);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
}

// A stretch of a session's audio for the page's player, as a WAV file of its own:
// `from` and `seconds` in the query, at most kMostSeconds. WebKit's media player takes no
// custom scheme, so the page plays such stretches one after another; it never holds the
// whole recording (two hours are 220 MiB). X-Audio-Seconds gives the whole length.
void serveSessionAudio(WebKitURISchemeRequest* request, Application* app, const std::string& id,
                       const std::string& query) {
    const auto& read = app->options().sessionAudio;
    auto slice = read ? read(id, queryNumber(query, "from"), queryNumber(query, "seconds")) : fail("no sessions here");
    if (!slice) return finishWithError(request, G_IO_ERROR_NOT_FOUND, slice.error().message);
    const std::string& wav = slice->first;
    GBytes* data = g_bytes_new(wav.data(), wav.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "X-Audio-Seconds", strf("%.3f", slice->second).c_str());
    finishWithStream(request, stream, static_cast<int64_t>(wav.size()), "audio/wav", 200, "OK", headers);
    g_object_unref(stream);
}

void onScheme(WebKitURISchemeRequest* request, gpointer data) {
    try {
        std::string path = webkit_uri_scheme_request_get_path(request) ?: "/";
        const char* full = webkit_uri_scheme_request_get_uri(request);
        if (isAppUri(full) && path.starts_with(kSessionAudio)) {
            std::string id = path.substr(kSessionAudio.size());
            if (!isPathElement(id)) return finishWithError(request, G_IO_ERROR_NOT_FOUND, "not found: " + path);
            const char* q = std::strchr(full, '?');
            return serveSessionAudio(request, static_cast<Application*>(data), id, q ? q + 1 : "");
        }
        std::string body, mime;
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        if (!isAppUri(uri) || !Application::readAsset(path, body, mime)) {
            finishWithError(request, G_IO_ERROR_NOT_FOUND, "not found: " + path);
            return;
        }
        GBytes* bytes = g_bytes_new(body.data(), body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
        webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
        webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
        webkit_uri_scheme_response_set_status(resp, 200, "OK");
        webkit_uri_scheme_request_finish_with_response(request, resp);
        g_object_unref(resp);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    } catch (...) {
        finishWithError(request, G_IO_ERROR_FAILED, "asset error");
    }
}

// FALSE leaves response decisions to WebKit, and they must leave before the cast below, which fits
// only navigation and new-window decisions. A new window is refused even for the page's own
// origin; TRUE tells WebKit the decision was made here.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isAppUri(uri)) {
        webkit_policy_decision_use(decision);
    } else {
        VLOGT(App, "Refused navigation to %s", uri ? uri : "(none)");
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

}  // namespace

bool isAppUri(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    return u == kOrigin || u.starts_with(std::string(kOrigin) + "/");
}

void serveAppScheme(WebKitWebContext* context, Application* app) {
    webkit_web_context_register_uri_scheme(context, "app", onScheme, app, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(sec, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, "app");
}

void keepToAppOrigin(WebKitWebView* view) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
}

// "/" becomes "/index.html" and is looked up as "/vesko/dist/index.html". Any ".." is refused,
// even inside a name such as "/a..b.js". On false, body and mime are left untouched.
bool Application::readAsset(const std::string& rawPath, std::string& body, std::string& mime) {
    std::string path = rawPath.empty() || rawPath == "/" ? "/index.html" : rawPath;
    if (path.find("..") != std::string::npos) return false;
    std::string key = "/vesko/dist" + path;
    GBytes* bytes = g_resource_lookup_data(vesko_get_resource(), key.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return false;
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // GLib may return null data for an empty resource, and assign() must not be given a null
    // pointer.
    body.assign(data ? data : "", size);
    g_bytes_unref(bytes);
    // Uses the mapped path: "/" itself has no extension and would get the octet-stream fallback.
    mime = mimeFor(path);
    return true;
}

// Looks only for the index page; a missing script or style does not show here.
bool Application::readAssetExists() {
    std::string body, mime;
    return readAsset("/", body, mime);
}

}  // namespace vesko::shell
