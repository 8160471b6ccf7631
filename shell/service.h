#pragma once
// What the shell requires of a service: a name for the page, its bound methods, and
// the two lifecycle hooks. The stop token is the application's context: it is
// cancelled when the application shuts down.
#include <functional>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <tuple>
#include <utility>

#include "core/json.h"
#include "core/result.h"
#include "shell/codec.h"

namespace vesko::shell {

// Takes the positional arguments of a page call, returns the JSON result.
using Handler = std::function<Result<Json>(const Json& args)>;

class Binder {
public:
    explicit Binder(std::string service) : service_(std::move(service)) {}

    // Binds a public method `Result<R> S::name(Args...)` (const or not).
    template <class S, class R, class... A>
    void method(const char* name, S* self, Result<R> (S::*fn)(A...)) {
        add(name, self, fn);
    }
    template <class S, class R, class... A>
    void method(const char* name, S* self, Result<R> (S::*fn)(A...) const) {
        add(name, self, fn);
    }

    // Binds a method that answers from memory, touching no lock a slow task may hold: the
    // UI thread runs it as the call arrives, saving the two thread hops of a worker.
    template <class S, class R, class... A>
    void quick(const char* name, S* self, Result<R> (S::*fn)(A...)) {
        add(name, self, fn);
        quick_.insert(name);
    }
    template <class S, class R, class... A>
    void quick(const char* name, S* self, Result<R> (S::*fn)(A...) const) {
        add(name, self, fn);
        quick_.insert(name);
    }

    const std::map<std::string, Handler>& handlers() const { return handlers_; }
    bool isQuick(const std::string& name) const { return quick_.contains(name); }
    const std::string& service() const { return service_; }

private:
    template <class S, class F, class R, class... A>
    void addImpl(const char* name, S* self, F fn, std::type_identity<R>, std::tuple<A...>*) {
        std::string full = service_ + "." + name;
        handlers_[name] = [self, fn, full](const Json& args) -> Result<Json> {
            if (!args.is_array()) return fail(full + ": arguments must be an array");
            if (args.size() != sizeof...(A)) {
                return fail(strf("%s takes %zu arguments, received %zu", full.c_str(), sizeof...(A),
                                 args.size()));
            }
            std::tuple<std::decay_t<A>...> values{};
            Result<void> bad{};
            decodeAll(args, values, bad, full, std::index_sequence_for<A...>{});
            if (!bad) return std::unexpected(bad.error());
            auto call = [&](auto&... v) { return (self->*fn)(std::move(v)...); };
            Result<R> r = std::apply(call, values);
            if (!r) return std::unexpected(r.error());
            if constexpr (std::is_void_v<R>) {
                return Json(nullptr);
            } else if constexpr (std::is_same_v<R, Json>) {
                return std::move(*r);
            } else {
                return codec::Codec<R>::encode(*r);
            }
        };
    }

    template <class Tuple, size_t... I>
    static void decodeAll(const Json& args, Tuple& values, Result<void>& bad, const std::string& full,
                          std::index_sequence<I...>) {
        (void)((decodeOne<I>(args, values, bad, full)) && ...);
    }
    template <size_t I, class Tuple>
    static bool decodeOne(const Json& args, Tuple& values, Result<void>& bad, const std::string& full) {
        using T = std::tuple_element_t<I, Tuple>;
        auto r = codec::Codec<T>::decode(args[I], std::get<I>(values));
        if (!r) {
            bad = fail(strf("%s: argument %zu: %s", full.c_str(), I + 1, r.error().message.c_str()));
            return false;
        }
        return true;
    }

    template <class S, class R, class... A>
    void add(const char* name, S* self, Result<R> (S::*fn)(A...)) {
        addImpl(name, self, fn, std::type_identity<R>{}, static_cast<std::tuple<A...>*>(nullptr));
    }
    template <class S, class R, class... A>
    void add(const char* name, S* self, Result<R> (S::*fn)(A...) const) {
        addImpl(name, self, fn, std::type_identity<R>{}, static_cast<std::tuple<A...>*>(nullptr));
    }

    std::string service_;
    std::map<std::string, Handler> handlers_;
    std::set<std::string> quick_;
};

class Service {
public:
    virtual ~Service() = default;
    // The name the page calls it by, e.g. "PreferencesService".
    virtual std::string serviceName() const = 0;
    virtual void bindMethods(Binder& binder) = 0;
    virtual Result<void> ServiceStartup(std::stop_token /*appContext*/) { return {}; }
    virtual Result<void> ServiceShutdown() { return {}; }
};

// Emits a named event with one payload to the page. Callable from any thread.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(const std::string& name, const Json& data) = 0;
};

}  // namespace vesko::shell
