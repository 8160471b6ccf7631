#include "services/import/audio_decoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "core/log.h"
#include "core/samples.h"
#include "core/strings.h"

namespace vesko {

namespace {

// Only the demuxers of the formats offered, and only local files: a playlist or
// reference format could otherwise make the library open other files or the network
// on behalf of whatever file the user picked.
constexpr const char* kFormatWhitelist = "wav,w64,flac,mp3,ogg,mov,aac,matroska";
constexpr const char* kProtocolWhitelist = "file";
constexpr const char* kSupported = "WAV, FLAC, MP3, Ogg, Opus, M4A, AAC";

std::string avText(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

// The library's free functions take the address of a pointer so they can null it. Here and in the
// deleters below that is the parameter, a copy, which unique_ptr does not need back.
struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwrFreer {
    void operator()(SwrContext* c) const { swr_free(&c); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFreer>;

// The library's own messages about damaged input go to stderr otherwise; the caller
// reports what matters.
void quietLibrary() {
    // The initialiser of a local static runs once even when several threads arrive together. The
    // log level it sets holds for the whole process.
    static const bool once = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)once;
}

// A readable, non-empty regular file, or the error the user should see. Opened without
// waiting, so a named pipe or a device is refused instead of blocking the import.
Result<void> checkFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail("cannot read " + path + ": " + errnoText(errno));
    struct stat st {};
    int rc = ::fstat(fd, &st);
    int err = errno;
    ::close(fd);
    if (rc != 0) return fail("cannot read " + path + ": " + errnoText(err));
    if (!S_ISREG(st.st_mode)) return fail(path + " is not a file");
    if (st.st_size == 0) return fail(path + " is empty");
    return {};
}

std::unexpected<Error> tooLong(const std::string& path) {
    return fail(strf("%s is longer than %d hours", path.c_str(), kMaxImportHours));
}

Result<void> checkRate(const std::string& path, int rate) {
    if (rate >= kMinSourceRateHz && rate <= kMaxSourceRateHz) return {};
    return fail(strf("%s has a sample rate of %d Hz, outside the supported %d to %d Hz", path.c_str(), rate,
                     kMinSourceRateHz, kMaxSourceRateHz));
}

// Refuses what the container declares before anything is decoded. A length guessed from
// the bit rate is left to the count of decoded samples.
Result<void> checkStream(const std::string& path, const AVFormatContext* fmt, const AVStream* stream) {
    if (auto r = checkRate(path, stream->codecpar->sample_rate); !r) return r;
    if (fmt->duration == AV_NOPTS_VALUE || fmt->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return {};
    if (fmt->duration / AV_TIME_BASE > int64_t{kMaxImportHours} * 3600) return tooLong(path);
    return {};
}

Result<FormatPtr> openContainer(const std::string& path) {
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return fail("out of memory");
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "format_whitelist", kFormatWhitelist, 0);
    av_dict_set(&opts, "protocol_whitelist", kProtocolWhitelist, 0);
    int rc = avformat_open_input(&raw, path.c_str(), nullptr, &opts);
    // avformat_open_input leaves the options it did not use in the dictionary, so it is freed here
    // whether or not opening worked.
    av_dict_free(&opts);
    if (rc < 0) {
        // avformat_open_input frees the context on failure.
        if (rc == AVERROR(ENOENT) || rc == AVERROR(EACCES)) return fail("cannot read " + path + ": " + avText(rc));
        return fail(path + " is not an audio file in a supported format (" + kSupported + ") or is damaged");
    }
    FormatPtr fmt(raw);
    if (int r = avformat_find_stream_info(fmt.get(), nullptr); r < 0) {
        return fail("cannot decode " + path + ": " + avText(r));
    }
    return fmt;
}

// Converts decoded frames of whatever layout, format and rate into mono 16 kHz floats;
// rebuilt when a stream changes its parameters midway (some MP3 files do).
class Resampler {
public:
    Result<void> convert(const AVFrame* frame, std::vector<float>& out) {
        if (!swr_ || frame->sample_rate != rate_ || frame->format != format_ ||
            av_channel_layout_compare(&frame->ch_layout, &layout_) != 0) {
            // Samples still buffered under the old settings come before this frame, and
            // configure() would discard them with the old converter.
            if (swr_) drain(out);
            if (auto r = configure(frame); !r) return r;
        }
        return run(frame->extended_data, frame->nb_samples, out);
    }
    void drain(std::vector<float>& out) {
        if (swr_) (void)run(nullptr, 0, out);
    }
    ~Resampler() { av_channel_layout_uninit(&layout_); }

private:
    Result<void> configure(const AVFrame* frame) {
        swr_.reset();
        av_channel_layout_uninit(&layout_);
        // The converter needs a real layout, so a frame that gives only a channel count gets the
        // default one for that count: 2 becomes stereo, and 0 is taken as mono.
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels == 0) {
            av_channel_layout_default(&layout_, frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels : 1);
        } else if (av_channel_layout_copy(&layout_, &frame->ch_layout) < 0) {
            return fail("out of memory");
        }
        rate_ = frame->sample_rate;
        format_ = frame->format;
        if (rate_ <= 0) return fail("the audio stream has no sample rate");
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        SwrContext* raw = nullptr;
        int rc = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, kSampleRate, &layout_,
                                     static_cast<AVSampleFormat>(format_), rate_, 0, nullptr);
        if (rc < 0) return fail("cannot convert the audio: " + avText(rc));
        swr_.reset(raw);
        // The mix of several channels into one stays within the range of each.
        av_opt_set_double(swr_.get(), "rematrix_maxval", 1.0, 0);
        if (int r = swr_init(swr_.get()); r < 0) return fail("cannot convert the audio: " + avText(r));
        // The layout the frames actually carry, so that the comparison above holds.
        if (frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC && frame->ch_layout.nb_channels != 0) return {};
        av_channel_layout_uninit(&layout_);
        return av_channel_layout_copy(&layout_, &frame->ch_layout) < 0 ? Result<void>(fail("out of memory"))
                                                                       : Result<void>();
    }

    Result<void> run(uint8_t* const* in, int n, std::vector<float>& out) {
        // An upper bound that includes samples buffered earlier. The vector grows by that much,
        // then shrinks to what was written: 1024 samples at 44.1 kHz come to about 371 at 16 kHz.
        // A null input with n = 0 flushes the buffer.
        int room = swr_get_out_samples(swr_.get(), n);
        if (room <= 0) return {};
        size_t at = out.size();
        out.resize(at + static_cast<size_t>(room));
        // Mono packed floats form a single plane, so one pointer is enough. It is taken after the
        // resize, which may have moved the data.
        auto* dst = reinterpret_cast<uint8_t*>(out.data() + at);
        int got = swr_convert(swr_.get(), &dst, room, const_cast<const uint8_t**>(in), n);
        if (got < 0) {
            out.resize(at);
            return fail("cannot convert the audio: " + avText(got));
        }
        out.resize(at + static_cast<size_t>(got));
        return {};
    }

    SwrPtr swr_;
    AVChannelLayout layout_{};
    int rate_ = 0;
    int format_ = -1;
};

// Reports the share of the file's bytes read, at most once per percent.
class ProgressMeter {
public:
    // Keeps a reference to the callback and a bare pointer into the container, so both must
    // outlive the meter. A size of -1 turns reporting off.
    ProgressMeter(const DecodeProgress& cb, AVFormatContext* fmt)
        : cb_(cb), pb_(fmt->pb), size_(fmt->pb ? avio_size(fmt->pb) : -1) {}
    void update() {
        if (!cb_ || size_ <= 0) return;
        double f = static_cast<double>(avio_tell(pb_)) / static_cast<double>(size_);
        if (f > 1) f = 1;
        // The first report comes at 1 percent or later. A demuxer that seeks back makes the
        // difference negative and reports nothing, so the values passed on only rise.
        if (f - last_ < 0.01) return;
        last_ = f;
        cb_(f);
    }

private:
    const DecodeProgress& cb_;
    AVIOContext* pb_;
    int64_t size_;
    double last_ = 0;
};

// One pass over the file's audio stream. Each packet's samples go to the sink before the
// next packet is read, so what is held stays within one packet whatever the file's length.
class StreamDecoder {
public:
    StreamDecoder(const std::string& path, AVFormatContext* fmt, int stream, AVCodecContext* dec,
                  const SampleSink& sink)
        : path_(path), fmt_(fmt), stream_(stream), dec_(dec), sink_(sink) {}

    Result<uint64_t> run(const DecodeProgress& progress) {
        std::unique_ptr<AVPacket, PacketFreer> packet(av_packet_alloc());
        frame_.reset(av_frame_alloc());
        if (!packet || !frame_) return fail("out of memory");
        ProgressMeter meter(progress, fmt_);
        int readRc = 0;
        while ((readRc = av_read_frame(fmt_, packet.get())) >= 0) {
            auto r = packet->stream_index == stream_ ? decodePacket(packet.get()) : Result<void>();
            av_packet_unref(packet.get());
            if (!r) return std::unexpected(r.error());
            meter.update();
        }
        if (auto r = decodePacket(nullptr); !r) return std::unexpected(r.error());
        resampler_.drain(pending_);
        if (auto r = deliver(); !r) return std::unexpected(r.error());
        logDamage(readRc);
        return total_;
    }

private:
    // packet null: the decoder gives what it still holds.
    Result<void> decodePacket(const AVPacket* packet) {
        int rc = avcodec_send_packet(dec_, packet);
        if (packet && rc < 0 && rc != AVERROR(EAGAIN)) ++damaged_;
        if (auto r = receiveFrames(); !r) return r;
        return deliver();
    }

    // Takes every frame the decoder has ready. A stream may change its rate midway, so
    // each frame's rate passes the same check as the container's.
    Result<void> receiveFrames() {
        while (true) {
            int rc = avcodec_receive_frame(dec_, frame_.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
            if (rc < 0) return {};  // a damaged frame: skip it, as players do
            auto r = takeFrame();
            av_frame_unref(frame_.get());
            if (!r) return r;
        }
    }

    Result<void> takeFrame() {
        if (auto r = checkRate(path_, frame_->sample_rate); !r) return r;
        if (auto r = resampler_.convert(frame_.get(), pending_); !r) {
            return fail("cannot decode " + path_ + ": " + r.error().message);
        }
        return {};
    }

    Result<void> deliver() {
        if (pending_.empty()) return {};
        total_ += pending_.size();
        if (total_ > kMaxImportSamples) return tooLong(path_);
        auto r = sink_(pending_.data(), pending_.size());
        pending_.clear();
        return r;
    }

    void logDamage(int readRc) const {
        if (readRc != AVERROR_EOF) {
            VLOGT(Import, "Warning: %s ends early (%s); keeping the %.1fs decoded", path_.c_str(),
                  avText(readRc).c_str(), static_cast<double>(total_) / kSampleRate);
        }
        if (damaged_ > 0) VLOGT(Import, "Warning: %zu damaged packets skipped in %s", damaged_, path_.c_str());
    }

    const std::string& path_;
    AVFormatContext* fmt_;
    int stream_;
    AVCodecContext* dec_;
    const SampleSink& sink_;
    Resampler resampler_;
    std::unique_ptr<AVFrame, FrameFreer> frame_;
    std::vector<float> pending_;
    uint64_t total_ = 0;
    size_t damaged_ = 0;
};

Result<CodecPtr> openDecoder(const std::string& path, const AVStream* stream, const AVCodec* codec) {
    CodecPtr dec(avcodec_alloc_context3(codec));
    if (!dec) return fail("out of memory");
    if (int r = avcodec_parameters_to_context(dec.get(), stream->codecpar); r < 0) {
        return fail("cannot decode " + path + ": " + avText(r));
    }
    if (int r = avcodec_open2(dec.get(), codec, nullptr); r < 0) {
        return fail("cannot decode " + path + ": " + avText(r));
    }
    return dec;
}

}  // namespace

Result<uint64_t> DecodeAudioFileTo(const std::string& path, const SampleSink& sink, const DecodeProgress& progress) {
    quietLibrary();
    if (auto r = checkFile(path); !r) return std::unexpected(r.error());
    auto fmt = openContainer(path);
    if (!fmt) return std::unexpected(fmt.error());

    const AVCodec* codec = nullptr;
    int stream = av_find_best_stream(fmt->get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (stream < 0 || !codec) return fail(path + " holds no audio");
    const AVStream* audio = (*fmt)->streams[stream];
    if (auto r = checkStream(path, fmt->get(), audio); !r) return std::unexpected(r.error());
    auto dec = openDecoder(path, audio, codec);
    if (!dec) return std::unexpected(dec.error());

    auto total = StreamDecoder(path, fmt->get(), stream, dec->get(), sink).run(progress);
    if (!total) return total;
    if (*total == 0) return fail(path + " holds no audio");
    if (progress) progress(1.0);
    return total;
}

Result<std::vector<float>> DecodeAudioFile(const std::string& path, const DecodeProgress& progress) {
    std::vector<float> out;
    auto n = DecodeAudioFileTo(
        path,
        [&](const float* s, size_t k) -> Result<void> {
            out.insert(out.end(), s, s + k);
            return {};
        },
        progress);
    if (!n) return std::unexpected(n.error());
    return out;
}

}  // namespace vesko
