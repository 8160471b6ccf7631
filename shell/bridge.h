#pragma once
// The page <-> services bridge, apart from WebKit: a registry of "Service.Method"
// handlers, the reply format, and the queue of events waiting for the page.
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "shell/service.h"

namespace vesko::shell {

class Bridge {
public:
    void bind(Service& service);

    // Runs one page message (JSON text) and returns the reply text:
    //   {"ok":true,"result":<json>} or {"ok":false,"error":"<text>"}.
    // Never throws. Runs on a worker thread; handlers may run concurrently.
    std::string handleCall(const std::string& service, const std::string& method, const Json& args) const;
    // A "call" message as the page sends it (JSON text), read and run: the reply text
    // as handleCall gives it, or the refusal of a message that is malformed or too big.
    std::string handleCallMessage(std::string_view text) const;

    // A page message as JSON. Refuses, before parsing, text larger than
    // kMaxMessageBytes or nested deeper than kMaxMessageDepth, so a hostile or broken
    // message can neither exhaust memory nor overflow the UI thread's stack.
    static Result<Json> parseMessage(std::string_view text);
    static constexpr size_t kMaxMessageBytes = size_t{256} << 20;
    static constexpr int kMaxMessageDepth = 64;

    // Whether a "call" message, as the page's script writes it, is for a method bound as
    // quick; read from the message's first bytes, without parsing it.
    bool isQuickCall(std::string_view text) const;

    static std::string okReply(const Json& result);
    static std::string errorReply(const std::string& message);

private:
    struct Method {
        Handler handler;
        bool quick = false;  // bound with Binder::quick
    };
    // Written before the page loads; found by views of a message's text as well.
    std::map<std::string, std::map<std::string, Method, std::less<>>, std::less<>> services_;
};

// Events waiting for delivery. Progress events (those whose payload has a "progress"
// member) are coalesced per (name, id) while their status is unchanged, so a flood of
// them cannot bury the page; every other event is kept.
class EventQueue {
public:
    // Returns true when the queue went from empty to non-empty (a flush should be scheduled).
    bool push(const std::string& name, const Json& data);
    // Takes everything queued as one JSON array text [{"name":..,"data":..},...]; "" if empty.
    std::string takeBatch();
    size_t size() const;

private:
    struct Item {
        std::string name;
        Json data;
        std::string status;  // status text of a progress event
    };
    mutable std::mutex mu_;
    std::deque<Item> items_;
    std::map<std::string, size_t> lastByKey_;  // progress stream -> absolute index of its newest item
    size_t base_ = 0;                          // absolute index of items_.front()
};

}  // namespace vesko::shell
