#pragma once
// What the tests' stand-in desktop services share: a private session bus (dbus-daemon),
// and a service on it with its own connection, objects and well-known name, answering on
// a thread and main context of its own while the test goes on.
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/process.h"
#include "tests/unit/test_util.h"

namespace vesko::bustest {

class PrivateBus {
public:
    PrivateBus() {
        address_ = "unix:path=" + dir_.path() + "/bus";
        Process::Options o;
        o.ownGroup = true;
        o.endsWithUs = true;
        auto p = Process::start("/usr/bin/dbus-daemon", {"--session", "--nofork", "--nopidfile", "--address=" + address_}, o);
        if (!p) return;
        daemon_ = std::move(*p);
        for (int i = 0; i < 200 && !std::filesystem::exists(dir_.path() + "/bus"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~PrivateBus() {
        if (daemon_) {
            daemon_->signal(SIGTERM);
            daemon_->waitFor(std::chrono::seconds(2));
        }
    }
    bool ok() const { return daemon_ && std::filesystem::exists(dir_.path() + "/bus"); }
    const std::string& address() const { return address_; }

private:
    TempDir dir_;
    std::string address_;
    std::unique_ptr<Process> daemon_;
};

// A derived stand-in calls start() last in its constructor and stop() first in its
// destructor, so its own members outlive every call the bus thread makes into it.
// Lock order: the stand-in's mu_ alone; nothing is called on the bus with it held.
class FakeBusService {
public:
    FakeBusService(const FakeBusService&) = delete;
    FakeBusService& operator=(const FakeBusService&) = delete;

    // Whether the service owns its name on the bus.
    bool ok() {
        std::lock_guard lock(mu_);
        return owned_;
    }

protected:
    FakeBusService() = default;
    ~FakeBusService() { stop(); }

    // Connects to `address`, lets `registerObjects` register the objects of
    // `introspection`, asks for `name`; returns once that is done (at most 5 s).
    void start(const std::string& address, const char* introspection, const char* name,
               std::function<void(GDBusConnection*, GDBusNodeInfo*)> registerObjects) {
        context_ = g_main_context_new();
        thread_ = std::thread([=, this] { run(address, introspection, name, registerObjects); });
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(5), [&] { return ready_; });
    }
    void stop() {
        if (!context_) return;
        stop_ = true;
        g_main_context_wakeup(context_);
        thread_.join();
        g_main_context_unref(context_);
        context_ = nullptr;
    }

    // Runs fn on the bus thread.
    void onBusThread(std::function<void()> fn) {
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](void* data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(fn)), [](void* data) { delete static_cast<std::function<void()>*>(data); });
    }
    // Sends a signal to every listener, from the bus thread, and flushes it out.
    void broadcast(std::string path, std::string iface, std::string signal, GVariant* params) {
        g_variant_ref_sink(params);
        onBusThread([=, this] {
            g_dbus_connection_emit_signal(bus_, nullptr, path.c_str(), iface.c_str(), signal.c_str(), params, nullptr);
            g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
            g_variant_unref(params);
        });
    }

    GDBusConnection* bus_ = nullptr;  // the bus thread's
    GDBusNodeInfo* node_ = nullptr;   // likewise
    std::mutex mu_;                   // guards owned_, ready_ and the stand-in's records

private:
    void run(const std::string& address, const char* introspection, const char* name,
             const std::function<void(GDBusConnection*, GDBusNodeInfo*)>& registerObjects) {
        g_main_context_push_thread_default(context_);
        auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        bus_ = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
        node_ = g_dbus_node_info_new_for_xml(introspection, nullptr);
        bool owned = false;
        if (bus_ && node_) {
            registerObjects(bus_, node_);
            GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (r) {
                guint32 code = 0;
                g_variant_get(r, "(u)", &code);
                owned = code == 1;
                g_variant_unref(r);
            }
        }
        {
            std::lock_guard lock(mu_);
            owned_ = owned;
            ready_ = true;
        }
        cv_.notify_all();
        while (!stop_) g_main_context_iteration(context_, TRUE);
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        if (node_) g_dbus_node_info_unref(node_);
        g_main_context_pop_thread_default(context_);
    }

    GMainContext* context_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::condition_variable cv_;
    bool ready_ = false, owned_ = false;
};

}  // namespace vesko::bustest
