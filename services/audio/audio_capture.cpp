/*
 * Connects to the PulseAudio-compatible sound server, lists its sources, outputs and playback
 * streams, watches which programs record, and captures one source as mono float audio. A Context
 * owns the connection and the library's loop thread; a Device is one record stream on it, so the
 * Context must outlive its Devices. Requests go out under the loop lock, then waitLocked() sleeps
 * until a callback on the loop thread fills in a result and signals. Captured audio runs from
 * onRead() through period_ to the owner's data callback. A Device is opened paused by init(),
 * delivers after start(), and hands over its remainder in stop().
 */
#include "services/audio/audio_capture.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <set>

#include "core/strings.h"

namespace vesko::capture {
namespace {

// Holds the main-loop lock for a scope.
class LoopLock {
public:
    // Waits while the loop thread is running a callback. The library forbids taking this lock on
    // the loop thread itself, so the handlers given to a Device or to watchRecordStreams() must
    // not call back into methods that use LoopLock.
    explicit LoopLock(pa_threaded_mainloop* ml) : ml_(ml) { pa_threaded_mainloop_lock(ml_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(ml_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* ml_;
};

// Wakes whoever sleeps in waitLocked(). The signal does not say what happened, so each sleeper
// checks its own condition again. The 0 means the loop thread goes on without waiting for the
// sleeper to react.
void signalLoop(pa_threaded_mainloop* ml) { pa_threaded_mainloop_signal(ml, 0); }

// The answer to one request, kept on the stack of the method that waits for it. If the wait fails,
// the operation has to be cancelled before that method returns, or a late callback would write
// into a dead stack frame.
struct OpResult {
    pa_threaded_mainloop* ml;
    bool done = false;
    bool success = false;
};

void onStreamSuccess(pa_stream*, int success, void* u) {
    auto* r = static_cast<OpResult*>(u);
    r->done = true;
    r->success = success != 0;
    signalLoop(r->ml);
}

}  // namespace

// A name shorter than the field is padded with zero bytes, and a longer one is cut to the field's
// size. The emptiness check keeps memcpy away from the null pointer an empty view may carry.
DeviceId deviceIdFromSourceName(std::string_view sourceName) {
    DeviceId id{};
    if (!sourceName.empty()) std::memcpy(id.data(), sourceName.data(), std::min(sourceName.size(), id.size()));
    return id;
}

// Reads up to the first zero byte. A name that fills the whole field has no terminator; find()
// then returns end() and all bytes are taken.
std::string sourceNameFromDeviceId(const DeviceId& id) {
    auto end = std::find(id.begin(), id.end(), 0);
    return std::string(id.begin(), end);
}

// ---- Context ---------------------------------------------------------------------

Result<std::unique_ptr<Context>> Context::open(std::chrono::milliseconds timeout) {
    pa_threaded_mainloop* ml = pa_threaded_mainloop_new();
    if (!ml) return fail("cannot create the sound server main loop");
    pa_context* c = pa_context_new(pa_threaded_mainloop_get_api(ml), "Vesko");
    if (!c) {
        pa_threaded_mainloop_free(ml);
        return fail("cannot create the sound server context");
    }
    // From here `self` owns the loop and the context, so the early returns below free both through
    // the destructor. It is declared before the lock on purpose: locals go in reverse order, so
    // the lock is released before the destructor takes it again and stops the loop.
    std::unique_ptr<Context> self(new Context(ml, c, timeout));
    pa_context_set_state_callback(
        c, [](pa_context*, void* u) { signalLoop(static_cast<pa_threaded_mainloop*>(u)); }, ml);
    if (pa_threaded_mainloop_start(ml) < 0) return fail("cannot start the sound server main loop");

    LoopLock lock(ml);
    // No autospawn: a user without a running server gets a clear error, not a surprise daemon.
    if (pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return fail(self->lastErrorLocked());
    }
    // A refused connection also ends this wait early, because waitLocked() gives up once the
    // context is no longer good. A context that is still good afterwards therefore means the time
    // ran out, and only then is the timeout reported.
    if (!self->waitLocked([c] { return pa_context_get_state(c) == PA_CONTEXT_READY; })) {
        if (PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
            return fail(strf("the sound server did not answer within %lld ms",
                             static_cast<long long>(timeout.count())));
        }
        return fail(self->lastErrorLocked());
    }
    return self;
}

Context::Context(pa_threaded_mainloop* ml, pa_context* ctx, std::chrono::milliseconds timeout)
    : ml_(ml), ctx_(ctx), timeout_(timeout) {}

Context::~Context() {
    {
        LoopLock lock(ml_);
        // The callbacks are removed first so that the disconnect below cannot call into an object
        // being torn down.
        pa_context_set_state_callback(ctx_, nullptr, nullptr);
        pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
        // Disconnecting cancels the watch's queries: none of their callbacks runs after it.
        pa_context_disconnect(ctx_);
        // The queries' callbacks hold pointers into the watch, so it may go only after the
        // disconnect has cancelled them.
        watch_.reset();
        pa_context_unref(ctx_);
    }
    // Stopping joins the loop thread, which needs the lock to finish. The scope above has released
    // it; holding it here would deadlock.
    pa_threaded_mainloop_stop(ml_);
    pa_threaded_mainloop_free(ml_);
}

// The text of the context's latest error. Call with the loop lock held and before another request
// can replace that error.
std::string Context::lastErrorLocked() const { return pa_strerror(pa_context_errno(ctx_)); }

// Sleeps until done() holds, the context fails or the time runs out, and returns whether done()
// held. Call with the loop lock held, not from the loop thread: the wait gives the lock up so that
// callbacks can run, and done() is evaluated with it held again. A timeout of zero or less stands
// for the context's own.
bool Context::waitLocked(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) timeout = timeout_;
    struct Deadline {
        pa_threaded_mainloop* ml;
        bool passed = false;
    } deadline{ml_};
    // The timer takes an absolute time in microseconds on the library's clock: a timeout of 1500
    // ms becomes now + 1500000.
    auto usec = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
    pa_time_event* te = pa_context_rttime_new(
        ctx_, pa_rtclock_now() + usec,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* u) {
            auto* d = static_cast<Deadline*>(u);
            d->passed = true;
            signalLoop(d->ml);
        },
        &deadline);
    bool ok = false;
    for (;;) {
        // Checked before the deadline, so an answer that arrives together with the timeout still
        // counts as success.
        if (done()) {
            ok = true;
            break;
        }
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)) || deadline.passed) break;
        pa_threaded_mainloop_wait(ml_);
    }
    // The timer points at `deadline` on this stack frame, so it must be gone before returning,
    // also when it has not fired.
    if (te) pa_threaded_mainloop_get_api(ml_)->time_free(te);
    return ok;
}

template <typename Info, typename Item, typename Query>
Result<std::vector<Item>> Context::list(Query query, Item (*convert)(const Info&), const char* what) {
    // The library takes a plain function pointer, so the callback below cannot capture anything.
    // Whatever it needs, the converter included, travels through this struct.
    struct Listing {
        pa_threaded_mainloop* ml = nullptr;
        Item (*convert)(const Info&) = nullptr;
        std::vector<Item> items;
        bool done = false;
        bool failed = false;
        std::string error;
    } listing;
    listing.ml = ml_;
    listing.convert = convert;

    LoopLock lock(ml_);
    pa_operation* op = query(
        ctx_,
        [](pa_context* c, const Info* info, int eol, void* u) {
            auto* l = static_cast<Listing*>(u);
            // The server calls back once per item with eol 0, then once more with a positive eol
            // at the end or a negative one on error. Items are converted at once, because `info`
            // is valid only during the call.
            if (eol < 0) {
                l->failed = true;
                l->error = pa_strerror(pa_context_errno(c));
                l->done = true;
            } else if (eol > 0) {
                l->done = true;
            } else if (info) {
                l->items.push_back(l->convert(*info));
            }
            signalLoop(l->ml);
        },
        &listing);
    if (!op) return fail(lastErrorLocked());
    bool ok = waitLocked([&] { return listing.done; });
    // Without the cancel, a late item would be written to `listing` after it is gone. Items that
    // came before a timeout are dropped with it, so callers get a full list or an error.
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!ok) {
        if (PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) {
            return fail(strf("the sound server did not list its %s within %lld ms", what,
                             static_cast<long long>(timeout_.count())));
        }
        return fail(lastErrorLocked());
    }
    if (listing.failed) return fail(listing.error);
    return std::move(listing.items);
}

namespace {

std::string textOr(const char* text, const char* fallback) {
    if (text && *text) return text;
    return fallback ? fallback : "";
}

DeviceInfo deviceOf(const pa_source_info& info) {
    DeviceInfo d;
    d.sourceName = textOr(info.name, "");
    d.id = deviceIdFromSourceName(d.sourceName);
    // The description is what people recognise; a source without one is shown under its technical
    // name.
    d.name = textOr(info.description, info.name);
    // A monitor source names the output it listens to; for other sources this index is invalid.
    d.isMonitor = info.monitor_of_sink != PA_INVALID_INDEX;
    return d;
}

OutputInfo outputOf(const pa_sink_info& info) {
    return {info.index, textOr(info.name, ""), textOr(info.description, info.name),
            textOr(info.monitor_source_name, "")};
}

PlaybackInfo playbackOf(const pa_sink_input_info& info) {
    const char* pid = info.proplist ? pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    return {info.sink, info.corked != 0, info.client != PA_INVALID_INDEX, textOr(pid, "")};
}

}  // namespace

Result<std::vector<DeviceInfo>> Context::captureDevices() {
    auto devices = list<pa_source_info, DeviceInfo>(pa_context_get_source_info_list, deviceOf, "sources");
    if (!devices) return devices;
    // A nameless source could not be chosen: Device::init() takes an empty name to mean the
    // default source.
    std::erase_if(*devices, [](const DeviceInfo& d) { return d.sourceName.empty(); });
    return devices;
}

Result<std::vector<OutputInfo>> Context::outputs() {
    return list<pa_sink_info, OutputInfo>(pa_context_get_sink_info_list, outputOf, "outputs");
}

Result<std::vector<PlaybackInfo>> Context::playbackStreams() {
    return list<pa_sink_input_info, PlaybackInfo>(pa_context_get_sink_input_info_list, playbackOf,
                                                  "playback streams");
}

// ---- record-stream watch ---------------------------------------------------------

// The streams the server reported and has not removed, and the questions under way about
// them: a stream's properties come first, then whether its source is a monitor.
struct Context::StreamWatch {
    struct Query {
        StreamWatch* watch;
        RecordStreamInfo info;
        uint32_t source = PA_INVALID_INDEX;
    };
    // Both handlers are called on the loop thread with the loop lock held. Exceptions they throw
    // are swallowed, because they must not unwind through the C library.
    RecordStreamEvents events;
    std::set<uint32_t> live;
    // A list, because the library holds pointers to its elements while others are added and
    // removed.
    std::list<Query> queries;  // freed by the query's last callback, or with the watch

    static void onEvent(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* u) {
        auto* w = static_cast<StreamWatch*>(u);
        if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT) return;
        auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
            // `closed` is told for streams in `live`, which may include one whose description
            // never arrived, so a `closed` can come without an `opened` before it.
            if (w->live.erase(index) && w->events.closed) {
                try {
                    w->events.closed(index);
                } catch (...) {
                }
            }
            return;
        }
        // Both new and changed streams get here. A change therefore asks again and can lead to
        // another `opened` for the same index.
        w->live.insert(index);
        w->ask(c, index);
    }

    void ask(pa_context* c, uint32_t index) {
        auto& q = queries.emplace_back(Query{this, {}, PA_INVALID_INDEX});
        auto it = std::prev(queries.end());
        q.info.index = index;
        pa_operation* op = pa_context_get_source_output_info(c, index, &StreamWatch::onStream, &q);
        if (op) {
            pa_operation_unref(op);
        } else {
            queries.erase(it);
        }
    }

    void finish(Query* q) {
        // Matched by address, not by stream index: two queries about one stream can be under way
        // at once, for example when it changes while the first is being answered.
        queries.remove_if([q](const Query& x) { return &x == q; });
    }

    static RecordStreamInfo streamOf(const pa_source_output_info& i) {
        auto prop = [&](const char* key) -> std::string {
            const char* v = i.proplist ? pa_proplist_gets(i.proplist, key) : nullptr;
            return v ? v : "";
        };
        RecordStreamInfo info;
        info.index = i.index;
        info.app = prop(PA_PROP_APPLICATION_NAME);
        info.binary = prop(PA_PROP_APPLICATION_PROCESS_BINARY);
        info.processId = prop(PA_PROP_APPLICATION_PROCESS_ID);
        info.ofClient = i.client != PA_INVALID_INDEX;
        return info;
    }

    static void onStream(pa_context* c, const pa_source_output_info* i, int eol, void* u) {
        auto* q = static_cast<Query*>(u);
        // The first call brings the stream's data, and a second one marks the end of the answer.
        // The next question waits for that end, because until then this request still uses `q`.
        if (eol == 0 && i) {
            q->info = streamOf(*i);
            q->source = i->source;
            return;
        }
        StreamWatch* w = q->watch;
        if (eol < 0 || q->source == PA_INVALID_INDEX || !w->live.count(q->info.index)) {
            w->finish(q);  // gone before it was described
            return;
        }
        // The same Query goes on to the second question, so it must stay in the list until
        // onSource() finishes it.
        pa_operation* op = pa_context_get_source_info_by_index(c, q->source, &StreamWatch::onSource, q);
        if (op) {
            pa_operation_unref(op);
        } else {
            w->finish(q);
        }
    }

    static void onSource(pa_context*, const pa_source_info* i, int eol, void* u) {
        auto* q = static_cast<Query*>(u);
        StreamWatch* w = q->watch;
        if (eol == 0 && i) {
            q->info.fromMonitor = i->monitor_of_sink != PA_INVALID_INDEX;
            return;
        }
        // Told only while the server still has the stream: a short one may be gone by now.
        if (eol > 0 && w->live.count(q->info.index) && w->events.opened) {
            try {
                w->events.opened(q->info);
            } catch (...) {
            }
        }
        w->finish(q);
    }

    static void onListed(pa_context* c, const pa_source_output_info* i, int eol, void* u) {
        auto* w = static_cast<StreamWatch*>(u);
        // The end of the list and an error are both ignored. Nobody waits for this listing, and
        // streams opened later arrive as events anyway.
        if (eol != 0 || !i) return;
        w->live.insert(i->index);
        w->ask(c, i->index);
    }
};

// One watch per context; a second call fails while the first is in place. It returns once the
// subscription is accepted, while streams that were already open are still being described and are
// told later from the loop thread.
Result<void> Context::watchRecordStreams(RecordStreamEvents events) {
    LoopLock lock(ml_);
    if (watch_) return fail("record streams are watched already");
    watch_ = std::make_unique<StreamWatch>();
    watch_->events = std::move(events);
    // Set before subscribing, so that no event can arrive without a receiver. Listing the existing
    // streams comes after the subscription for a like reason: a stream opened between the two
    // steps would otherwise be missed.
    pa_context_set_subscribe_callback(ctx_, &StreamWatch::onEvent, watch_.get());
    OpResult subscribed{ml_};
    pa_operation* op = pa_context_subscribe(
        ctx_, PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT,
        [](pa_context*, int success, void* u) {
            auto* r = static_cast<OpResult*>(u);
            r->done = true;
            r->success = success != 0;
            signalLoop(r->ml);
        },
        &subscribed);
    if (!op) return fail(lastErrorLocked());
    bool ok = waitLocked([&] { return subscribed.done; });
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!ok || !subscribed.success) {
        if (!ok && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) {
            return fail(strf("the sound server did not accept the subscription within %lld ms",
                             static_cast<long long>(timeout_.count())));
        }
        return fail(lastErrorLocked());
    }
    // Streams opened before the subscription; one reported twice is told twice, harmlessly.
    if (pa_operation* list = pa_context_get_source_output_info_list(ctx_, &StreamWatch::onListed, watch_.get())) {
        pa_operation_unref(list);
    }
    return {};
}

// Tells whether the connection still stands; it turns false once the server goes away or the
// connection fails.
bool Context::connected() const {
    LoopLock lock(ml_);
    return PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_));
}

// ---- Device ----------------------------------------------------------------------

Result<std::unique_ptr<Device>> Device::init(Context& ctx, const std::string& source,
                                             const std::string& streamName, DataCallback onData,
                                             ErrorCallback onError) {
    // Declared before the lock, so on a failed return the lock is released first and the
    // destructor can take it to drop the stream.
    std::unique_ptr<Device> d(new Device(ctx));
    d->onData_ = std::move(onData);
    d->onError_ = std::move(onError);
    // Reserved once, since clear() keeps the capacity: filling the period on the loop thread then
    // needs no allocation.
    d->period_.reserve(kPeriodFrames);

    LoopLock lock(ctx.ml_);
    // The server resamples and downmixes the source to what every consumer expects.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(kSampleRate), 1};
    pa_channel_map map;
    pa_channel_map_init_mono(&map);
    d->stream_ = pa_stream_new(ctx.ctx_, streamName.c_str(), &spec, &map);
    if (!d->stream_) return fail(ctx.lastErrorLocked());
    pa_stream_set_state_callback(d->stream_, &Device::onState, d.get());
    pa_stream_set_read_callback(d->stream_, &Device::onRead, d.get());
    // Wakes moveTo(), which waits for the stream to report its new source.
    pa_stream_set_moved_callback(
        d->stream_, [](pa_stream*, void* u) { signalLoop(static_cast<pa_threaded_mainloop*>(u)); }, ctx.ml_);

    pa_buffer_attr attr;
    // The value -1 leaves a setting to the server. Of these fields, tlength, prebuf and minreq
    // matter to playback alone; fragsize asks for data in pieces of one period, given in bytes.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(kPeriodFrames * sizeof(float));
    // Corked means paused: no audio flows before start(). With the latency flag the server tunes
    // the source's own latency to fragsize instead of delivering larger blocks late.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(d->stream_, source.empty() ? nullptr : source.c_str(), &attr, flags) < 0) {
        return fail(ctx.lastErrorLocked());
    }
    pa_stream* s = d->stream_;
    bool ok = ctx.waitLocked([s] {
        pa_stream_state_t st = pa_stream_get_state(s);
        // A failed stream ends the wait too, so a wrong source name is reported at once rather
        // than after the timeout. The state check further down tells the two outcomes apart.
        return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (!ok && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx.ctx_))) {
        return fail(strf("the sound server did not open the source within %lld ms",
                         static_cast<long long>(ctx.timeout_.count())));
    }
    if (pa_stream_get_state(s) != PA_STREAM_READY) return fail(ctx.lastErrorLocked());
    return d;
}

Device::~Device() {
    if (!stream_) return;
    LoopLock lock(ctx_.ml_);
    // The callbacks are removed before the disconnect, so this deliberate end is not reported
    // through onError_ as a lost stream.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
}

// Starting a running device does nothing and succeeds. The data callback may already run before
// this returns.
Result<void> Device::start() {
    LoopLock lock(ctx_.ml_);
    if (running_) return {};
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return fail(ctx_.lastErrorLocked());
    // Data may arrive while we wait for the server's answer; it is already ours.
    running_ = true;
    OpResult r{ctx_.ml_};
    pa_operation* op = pa_stream_cork(stream_, 0, onStreamSuccess, &r);
    if (!op) {
        running_ = false;
        return fail(ctx_.lastErrorLocked());
    }
    bool ok = ctx_.waitLocked([&] { return r.done; });
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (ok && r.success) return {};
    running_ = false;
    period_.clear();
    if (!ok && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_.ctx_))) {
        return fail(strf("the sound server did not start the stream within %lld ms",
                         static_cast<long long>(ctx_.timeout_.count())));
    }
    return fail(ctx_.lastErrorLocked());
}

// Pauses the stream and delivers what is left, the last incomplete period included. Once it
// returns, the data callback is not called again until another start(). A server that does not
// answer delays this by at most the shorter of the two timeouts, and its failure is not returned.
void Device::stop() {
    LoopLock lock(ctx_.ml_);
    if (!running_) return;
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
        OpResult r{ctx_.ml_};
        if (pa_operation* op = pa_stream_cork(stream_, 1, onStreamSuccess, &r)) {
            if (!ctx_.waitLocked([&] { return r.done; }, std::min(kStopTimeout, ctx_.timeout_))) {
                pa_operation_cancel(op);
            }
            pa_operation_unref(op);
        }
        // What the server sent before the cork took effect is captured audio too.
        onRead(stream_, 0, this);
    }
    // Must come before running_ is cleared, because deliverLocked() discards audio while the
    // device is not running.
    deliverLocked(true);
    running_ = false;
}

std::string Device::sourceName() const {
    LoopLock lock(ctx_.ml_);
    const char* n = pa_stream_get_device_name(stream_);
    return n ? n : "";
}

// The stream itself stays the same, so capture goes on and period_ keeps its content across the
// change of source.
Result<void> Device::moveTo(const std::string& sourceName) {
    LoopLock lock(ctx_.ml_);
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return fail(ctx_.lastErrorLocked());
    OpResult move{ctx_.ml_};
    pa_operation* op = pa_context_move_source_output_by_name(
        ctx_.ctx_, pa_stream_get_index(stream_), sourceName.c_str(),
        [](pa_context*, int success, void* u) {
            auto* m = static_cast<OpResult*>(u);
            m->done = true;
            m->success = success != 0;
            signalLoop(m->ml);
        },
        &move);
    if (!op) return fail(ctx_.lastErrorLocked());
    bool ok = ctx_.waitLocked([&] { return move.done; });
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (ok && move.success) {
        // PipeWire answers before it tells the stream where it went; sourceName() after a
        // move should name the new source.
        ctx_.waitLocked(
            [&] {
                const char* now = pa_stream_get_device_name(stream_);
                return now && sourceName == now;
            },
            std::min(kStopTimeout, ctx_.timeout_));
        return {};
    }
    if (!ok && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_.ctx_))) {
        return fail(strf("the sound server did not move the stream within %lld ms",
                         static_cast<long long>(ctx_.timeout_.count())));
    }
    return fail(ctx_.lastErrorLocked());
}

void Device::onState(pa_stream* s, void* u) {
    auto* d = static_cast<Device*>(u);
    pa_stream_state_t st = pa_stream_get_state(s);
    // Told at most once per device, and only while it runs; failures before that are returned by
    // init() or start().
    if (!PA_STREAM_IS_GOOD(st) && d->running_ && !d->errorTold_) {
        d->errorTold_ = true;
        if (d->onError_) {
            try {
                d->onError_(d->ctx_.lastErrorLocked());
            } catch (...) {
            }
        }
    }
    signalLoop(d->ctx_.ml_);
}

// The size argument is unused because the loop reads until nothing is left, which lets stop() call
// this directly with 0. Server blocks of arbitrary length are cut into periods: if 100 samples are
// missing and 1000 bytes arrive, that is 250 samples, of which 100 complete the period and 150
// begin the next, given a period longer than that.
void Device::onRead(pa_stream* s, size_t, void* u) {
    auto* d = static_cast<Device*>(u);
    for (;;) {
        const void* data = nullptr;
        size_t nbytes = 0;
        if (pa_stream_peek(s, &data, &nbytes) < 0 || nbytes == 0) break;
        size_t left = nbytes / sizeof(float);
        const auto* bytes = static_cast<const unsigned char*>(data);
        while (left > 0) {
            size_t take = std::min(left, kPeriodFrames - d->period_.size());
            size_t at = d->period_.size();
            // resize() fills the new samples with zeros, which is the silence a hole needs.
            d->period_.resize(at + take);
            if (bytes) {
                std::memcpy(d->period_.data() + at, bytes, take * sizeof(float));
                bytes += take * sizeof(float);
            }  // else a hole in the stream: silence keeps the clock
            left -= take;
            if (d->period_.size() == kPeriodFrames) d->deliverLocked(false);
        }
        // Each block that was peeked, holes included, has to be dropped, or the next peek would
        // return it again.
        pa_stream_drop(s);
    }
}

// Hands period_ to the owner: a full one, or with `partial` whatever is there. The pointer is
// valid only during the call, since the buffer is reused. Call with the loop lock held.
void Device::deliverLocked(bool partial) {
    if (period_.empty() || (!partial && period_.size() < kPeriodFrames)) return;
    if (running_ && onData_) {
        try {
            onData_(period_.data(), period_.size());
        } catch (...) {
        }
    }
    // Cleared even when nothing was delivered. A full period left in place would make `take` 0 in
    // onRead(), and its inner loop would never end.
    period_.clear();
}

}  // namespace vesko::capture
