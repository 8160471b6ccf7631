#include "shell/bridge.h"

#include <exception>

#include "core/log.h"
#include "core/strings.h"
#include "shell/bridge_parse.h"

namespace vesko::shell {

void Bridge::bind(Service& service) {
    Binder binder(service.serviceName());
    service.bindMethods(binder);
    auto& table = services_[service.serviceName()];
    for (const auto& [name, h] : binder.handlers()) table[name] = Method{h, binder.isQuick(name)};
}

bool Bridge::isQuickCall(std::string_view text) const {
    // The script writes {"kind":"call","service":"S","method":"M",...}; a name with an
    // escape in it is left to the workers, which read the whole message.
    auto field = [&](std::string_view key) -> std::string_view {
        if (!text.starts_with(key)) return {};
        text.remove_prefix(key.size());
        size_t end = text.find_first_of("\"\\");
        if (end == std::string_view::npos || text[end] != '"') return {};
        std::string_view value = text.substr(0, end);
        text.remove_prefix(end + 1);
        return value;
    };
    std::string_view service = field(R"({"kind":"call","service":")");
    std::string_view method = field(R"(,"method":")");
    auto s = services_.find(service);
    if (s == services_.end()) return false;
    auto m = s->second.find(method);
    return m != s->second.end() && m->second.quick;
}

namespace {
// The deepest nesting of arrays and objects, counted only as far as the limit.
bool nestedDeeperThan(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        // Brackets inside a string are text, not nesting: "[[[" in quotes adds nothing to depth.
        // The escaped flag keeps a \" from ending the string too early.
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 64 the 65th open bracket returns here, so the rest of a long message
            // is not scanned.
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}
}  // namespace

Result<Json> Bridge::parseMessage(std::string_view text) {
    if (text.size() > kMaxMessageBytes) {
        return fail(strf("bridge message refused: %zu bytes is more than the limit of %zu MiB", text.size(),
                         kMaxMessageBytes >> 20));
    }
    // What the page writes is read quickly; the rest as before, with its errors.
    if (auto quick = parseJsonQuick(text, kMaxMessageDepth)) return *std::move(quick);
    if (nestedDeeperThan(text, kMaxMessageDepth)) {
        return fail(strf("bridge message refused: nested deeper than %d levels", kMaxMessageDepth));
    }
    return parseJson(text);
}

std::string Bridge::handleCallMessage(std::string_view text) const {
    auto msg = parseMessage(text);
    if (!msg && msg.error().message.starts_with("bridge message refused")) {
        VLOGT(App, "Warning: %s", msg.error().message.c_str());
        return errorReply(msg.error().message);
    }
    if (!msg || !msg->is_object() || msg->value("kind", "") != "call") return errorReply("malformed bridge message");
    Json& m = *msg;
    auto text_of = [&](const char* key) {
        auto it = m.find(key);
        return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto args = m.find("args");
    return handleCall(text_of("service"), text_of("method"), args != m.end() ? std::move(*args) : Json::array());
}

std::string Bridge::okReply(const Json& result) {
    // Written behind its prefix: a list of megabytes is copied neither into a reply
    // object nor from one string into another.
    std::string out = "{\"ok\":true,\"result\":";
    appendJson(out, result);
    out += '}';
    return out;
}

std::string Bridge::errorReply(const std::string& message) {
    Json r = Json::object();
    r["ok"] = false;
    r["error"] = message;
    return encodeJson(r, -1);
}

std::string Bridge::handleCall(const std::string& service, const std::string& method,
                               const Json& args) const {
    auto s = services_.find(service);
    if (s == services_.end()) return errorReply(strf("unknown service %s", quote(service).c_str()));
    auto m = s->second.find(method);
    if (m == s->second.end()) {
        return errorReply(strf("unknown method %s of %s", quote(method).c_str(), service.c_str()));
    }
    try {
        Result<Json> r = m->second.handler(args);
        if (!r) return errorReply(r.error().message);
        return okReply(*r);
    } catch (const std::exception& e) {
        return errorReply(strf("%s.%s failed: %s", service.c_str(), method.c_str(), e.what()));
    } catch (...) {
        return errorReply(strf("%s.%s failed", service.c_str(), method.c_str()));
    }
}

namespace {
// Progress events of one stream (event name + the id of what progresses) share a key;
// other events get none and are never replaced.
bool progressStream(const std::string& name, const Json& data, std::string& stream, std::string& status) {
    if (!data.is_object() || !data.contains("progress")) return false;
    stream = name;
    // The first of these keys that is present identifies the stream; without one, the events of
    // that name share a single stream. The id is encoded as JSON, so the number 1 and the string
    // "1" stay apart.
    for (const char* idKey : {"modelId", "id", "model"}) {
        auto it = data.find(idKey);
        if (it != data.end()) {
            stream += "\x1f" + encodeJson(*it, -1);
            break;
        }
    }
    auto st = data.find("status");
    status = st != data.end() ? encodeJson(*st, -1) : "";
    return true;
}
}  // namespace

bool EventQueue::push(const std::string& name, const Json& data) {
    std::string stream, status;
    bool progress = progressStream(name, data, stream, status);
    std::lock_guard lock(mu_);
    bool wasEmpty = items_.empty();
    if (progress) {
        auto it = lastByKey_.find(stream);
        // Replace the stream's newest queued event only while its status is unchanged,
        // so a status change is always delivered, in order.
        if (it != lastByKey_.end() && it->second >= base_) {
            // Positions are absolute so that they stay valid as batches leave: with base_ at 5 and
            // two items queued, a new one gets 7 and is found at items_[2].
            Item& prev = items_[it->second - base_];
            if (prev.status == status) {
                prev.data = data;
                return false;
            }
        }
        lastByKey_[stream] = base_ + items_.size();
    }
    items_.push_back(Item{name, data, progress ? status : std::string()});
    return wasEmpty;
}

std::string EventQueue::takeBatch() {
    std::deque<Item> taken;
    {
        std::lock_guard lock(mu_);
        if (items_.empty()) return "";
        // The swap keeps the lock short: encoding a large batch below does not hold up threads
        // that push.
        taken.swap(items_);
        base_ += taken.size();
        lastByKey_.clear();
    }
    Json batch = Json::array();
    for (auto& it : taken) {
        Json e = Json::object();
        e["name"] = it.name;
        e["data"] = std::move(it.data);
        batch.push_back(std::move(e));
    }
    return encodeJson(batch, -1);
}

size_t EventQueue::size() const {
    std::lock_guard lock(mu_);
    return items_.size();
}

}  // namespace vesko::shell
