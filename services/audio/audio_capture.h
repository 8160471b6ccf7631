#pragma once
// A small capture layer over the sound server's client library (libpulse, asynchronous
// API on a threaded main loop). It works unchanged against PipeWire's pulse server.
//
//   Context  one connection to the server with its own main-loop thread.
//   Device   one record stream on a context; the server converts the source to 16000 Hz
//            mono float32 and the data callback receives 1024-frame periods on the
//            context's thread (and, at stop, what is left of the last period). A running
//            stream can be moved to another source without a gap in its periods.
//
// A device is identified by a 256-byte field holding the source's name, zero-padded;
// its name for people is the source's description.
//
// Every wait on the server has a deadline, so a frozen server cannot hang a caller.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/samples.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace vesko::capture {

inline constexpr size_t kPeriodFrames = 1024;
inline constexpr size_t kDeviceIdBytes = 256;
inline constexpr std::chrono::milliseconds kServerTimeout{5000};
// Stopping only waits this long for the server to confirm; a stop must stay quick.
inline constexpr std::chrono::milliseconds kStopTimeout{1000};

using DeviceId = std::array<unsigned char, kDeviceIdBytes>;

// The source name goes into the field zero-padded; a name of 256 bytes or more fills it.
DeviceId deviceIdFromSourceName(std::string_view sourceName);
// The bytes up to the first zero (all 256 when there is none).
std::string sourceNameFromDeviceId(const DeviceId& id);

struct DeviceInfo {
    DeviceId id{};
    std::string name;        // the source's description (its name when it has none)
    std::string sourceName;
    bool isMonitor = false;  // the server says it is the monitor of a sink
};

// Receives `count` mono float samples. Runs on the context's thread with the main-loop
// lock held: it must not call back into this layer and must not wait on locks that a
// thread holds while it stops or frees a device.
using DataCallback = std::function<void(const float* samples, size_t count)>;
// Told once when the server ends the stream (server gone, source removed).
using ErrorCallback = std::function<void(const std::string& reason)>;

// An output (sink) of the server.
struct OutputInfo {
    uint32_t index = 0;
    std::string name;
    std::string description;    // its name for people (its name when it has none)
    std::string monitorSource;  // the source that hears what it plays
};

// A program's playback stream (sink input).
struct PlaybackInfo {
    uint32_t output = 0;  // the index of the sink it plays on
    bool paused = false;  // corked
    // A client's stream; the server's own filters and loopbacks have no client.
    bool ofClient = true;
    std::string processId;  // "application.process.id"; "" when the program did not say
};

// Another program's record stream (source output).
struct RecordStreamInfo {
    uint32_t index = 0;
    std::string app;        // "application.name"; "" when the program did not say
    std::string binary;     // "application.process.binary"; ""
    std::string processId;  // "application.process.id"; ""
    // A client's stream; the server's own loopbacks and filters have no client.
    bool ofClient = true;
    bool fromMonitor = false;  // it records the monitor of an output
};

// What a watch of record streams is told, on the context's thread with the main-loop
// lock held (the same rules as DataCallback). `opened` comes once the stream's source is
// known, again when the stream changes (moved to another source), and for each stream
// already open when the watch starts; `closed` when the server removes it.
struct RecordStreamEvents {
    std::function<void(const RecordStreamInfo&)> opened;
    std::function<void(uint32_t index)> closed;
};

class Device;

class Context {
public:
    // Connects without spawning a server. Errors carry the library's reason
    // ("Connection refused") or say that the server did not answer in time.
    static Result<std::unique_ptr<Context>> open(std::chrono::milliseconds timeout = kServerTimeout);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Capture sources, monitors included, in the server's order.
    Result<std::vector<DeviceInfo>> captureDevices();
    Result<std::vector<OutputInfo>> outputs();
    Result<std::vector<PlaybackInfo>> playbackStreams();

    // Subscribes to the server's record-stream events; one watch per context. Reads
    // stream events and properties only, never audio.
    Result<void> watchRecordStreams(RecordStreamEvents events);
    // False once the server has gone or refused us; the context stays unusable then.
    bool connected() const;

private:
    friend class Device;
    struct StreamWatch;
    Context(pa_threaded_mainloop* ml, pa_context* ctx, std::chrono::milliseconds timeout);

    // Waits on the main loop until done() holds, the context fails or the deadline
    // (`timeout`, 0 = the context's) passes. Call with the main-loop lock held.
    // True when done() held.
    bool waitLocked(const std::function<bool()>& done, std::chrono::milliseconds timeout = {});
    std::string lastErrorLocked() const;
    // Runs one of the server's list queries and gathers what convert() makes of each
    // entry; `what` names the list in the timeout error. Takes the main-loop lock.
    template <typename Info, typename Item, typename Query>
    Result<std::vector<Item>> list(Query query, Item (*convert)(const Info&), const char* what);

    pa_threaded_mainloop* ml_;
    pa_context* ctx_;
    std::chrono::milliseconds timeout_;
    std::unique_ptr<StreamWatch> watch_;  // guarded by the main-loop lock
};

class Device {
public:
    // Connects a record stream (not yet delivering) to the named source; "" is the
    // server's default source, "@DEFAULT_MONITOR@" the monitor of its default sink.
    static Result<std::unique_ptr<Device>> init(Context& ctx, const std::string& sourceName,
                                                const std::string& streamName, DataCallback onData,
                                                ErrorCallback onError = {});
    // Frees the stream. The context must outlive the device.
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    Result<void> start();
    // After it returns the data callback does not run again; a running callback is waited
    // for. Samples of an unfinished period are delivered first, so nothing captured is lost.
    void stop();

    // The source the server actually opened (after a move, the new one).
    std::string sourceName() const;
    // Moves the running stream to another source; the data callback goes on with it.
    Result<void> moveTo(const std::string& sourceName);

private:
    explicit Device(Context& ctx) : ctx_(ctx) {}
    static void onRead(pa_stream* s, size_t nbytes, void* self);
    static void onState(pa_stream* s, void* self);
    void deliverLocked(bool partial);

    Context& ctx_;
    pa_stream* stream_ = nullptr;
    DataCallback onData_;
    ErrorCallback onError_;
    bool running_ = false;     // guarded by the main-loop lock
    bool errorTold_ = false;   // guarded by the main-loop lock
    std::vector<float> period_;  // guarded by the main-loop lock
};

}  // namespace vesko::capture
