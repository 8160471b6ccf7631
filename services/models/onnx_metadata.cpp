/*
 * Pulls the metadata, the input and output names and their tensor shapes out of an ONNX file by
 * walking its protobuf bytes. Reader splits one message into records, walk hands them to a
 * callback, and the callback walks each nested message it cares about, from model to graph to
 * value to shape. Nested messages are views into the same bytes, and text is copied only when it
 * goes into a string. The first malformed record stops the walk at every level, and its reason
 * travels up in the shared error string to the Result.
 */
#include "services/models/onnx_metadata.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <set>

#include "core/strings.h"

namespace vesko {
namespace {

// Field numbers of onnx.proto3 that matter here.
constexpr uint32_t kModelGraph = 7;
constexpr uint32_t kModelMetadataProps = 14;
// Field numbers count per message type, so 1 recurs as an entry's key, a value's name, a type's
// tensor, a shape's dimension and a dimension's size. Each constant has meaning only while its own
// message is being walked.
constexpr uint32_t kEntryKey = 1;
constexpr uint32_t kEntryValue = 2;
constexpr uint32_t kGraphInitializer = 5;
constexpr uint32_t kGraphInput = 11;
constexpr uint32_t kGraphOutput = 12;
constexpr uint32_t kValueInfoName = 1;
constexpr uint32_t kValueInfoType = 2;
constexpr uint32_t kTypeTensor = 1;
constexpr uint32_t kTensorTypeShape = 2;
constexpr uint32_t kShapeDim = 1;
constexpr uint32_t kDimValue = 1;
constexpr uint32_t kTensorName = 8;

// The low three bits of a tag. The group markers 3 and 4 are not listed, so next() rejects them as
// unsupported.
enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

// One record, reused for the whole walk. Only the member that fits type is set by next(), and the
// other keeps what an earlier record left there, so check type before reading either. data points
// into the walked bytes and must not outlive them.
struct Field {
    uint32_t number = 0;
    uint32_t type = 0;
    uint64_t varint = 0;   // kVarint
    std::string_view data; // kLen
};

// One protobuf message: a sequence of (tag, value) records. Every length is checked
// against what is left, so a truncated or garbled file ends in an error, never in a
// read past the end.
class Reader {
public:
    // Keeps a view, not a copy: the bytes must outlive the reader and every Field it fills.
    explicit Reader(std::string_view bytes) : p_(bytes) {}

    bool done() const { return p_.empty(); }

    // false at the end; on a malformed record sets error and returns false.
    bool next(Field& f, std::string& error) {
        if (p_.empty()) return false;
        auto tag = varint();
        if (!tag) return bad(error, "truncated field tag");
        // The tag packs the field number above the wire type: 0x3A is 58, so 58 >> 3 gives field 7
        // and 58 & 7 gives 2, a length-delimited record.
        f.number = static_cast<uint32_t>(*tag >> 3);
        f.type = static_cast<uint32_t>(*tag & 7);
        if (f.number == 0) return bad(error, "field number 0");
        switch (f.type) {
            case kVarint: {
                auto v = varint();
                if (!v) return bad(error, strf("truncated varint in field %u", f.number));
                f.varint = *v;
                return true;
            }
            case kFixed64:
                // The value is stepped over, not stored, as no field used here has a fixed width.
                // bad() returns false, so the expression is true after a skip and false with error
                // set when fewer than 8 bytes are left.
                return skip(8) || bad(error, strf("truncated field %u", f.number));
            case kFixed32:
                return skip(4) || bad(error, strf("truncated field %u", f.number));
            case kLen: {
                auto n = varint();
                if (!n) return bad(error, strf("truncated length of field %u", f.number));
                // Compared as 64-bit values before the casts below, so a huge length cannot be cut
                // down to one that seems to fit.
                if (*n > p_.size()) return bad(error, strf("field %u runs past the end", f.number));
                f.data = p_.substr(0, static_cast<size_t>(*n));
                p_.remove_prefix(static_cast<size_t>(*n));
                return true;
            }
            default:
                return bad(error, strf("unsupported wire type %u in field %u", f.type, f.number));
        }
    }

private:
    // Base-128 number, lowest seven bits first, the high bit of a byte meaning that more follow.
    // The bytes AC 02 give 0x2C + (2 << 7) = 44 + 256 = 300. Nothing comes back when the bytes run
    // out or the tenth byte still asks for another.
    std::optional<uint64_t> varint() {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p_.empty()) return std::nullopt;
            auto b = static_cast<uint8_t>(p_.front());
            p_.remove_prefix(1);
            v |= static_cast<uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
        return std::nullopt;  // more than ten bytes
    }
    bool skip(size_t n) {
        if (n > p_.size()) return false;
        p_.remove_prefix(n);
        return true;
    }
    static bool bad(std::string& error, std::string msg) {
        error = std::move(msg);
        return false;
    }

    std::string_view p_;
};

// Walks one message; calls onField for each record. false with error set when the
// message is malformed or onField refuses.
template <class F>
bool walk(std::string_view bytes, std::string& error, F&& onField) {
    // Records the callback does not want must get true from it, since false ends the walk.
    Reader r(bytes);
    Field f;
    while (r.next(f, error)) {
        if (!onField(f, error)) return false;
    }
    // next() returns false both at the end and on a bad record, and only error tells the two
    // apart. It must therefore be empty when walk is called.
    return error.empty();
}

// A string field of a nested message (a name, a key); absent gives "".
bool stringField(std::string_view message, uint32_t number, std::string& out, std::string& error) {
    out.clear();
    return walk(message, error, [&](const Field& f, std::string& err) {
        if (f.number != number) return true;
        if (f.type != kLen) {
            err = strf("field %u is not a string", number);
            return false;
        }
        // A repeated field overwrites the earlier one, so the last occurrence wins, as protobuf
        // has it for single fields.
        out.assign(f.data);
        return true;
    });
}

// Adds one key and value pair to info.metadata. The two fields may come in either order, so the
// pair is stored only after the walk. A missing field counts as "", and a key seen before takes
// the newer value.
bool parseEntry(std::string_view message, OnnxModelInfo& info, std::string& error) {
    std::string key, value;
    bool ok = walk(message, error, [&](const Field& f, std::string& err) {
        if (f.number != kEntryKey && f.number != kEntryValue) return true;
        if (f.type != kLen) {
            err = "metadata entry with a non-string field";
            return false;
        }
        (f.number == kEntryKey ? key : value).assign(f.data);
        return true;
    });
    if (!ok) return false;
    info.metadata[key] = value;
    return true;
}

// The one length-delimited field `number` of a message; absent leaves found false.
bool messageField(std::string_view message, uint32_t number, std::string_view& out, bool& found,
                  std::string& error) {
    found = false;
    return walk(message, error, [&](const Field& f, std::string& err) {
        if (f.number != number) return true;
        if (f.type != kLen) {
            err = strf("field %u is not a message", number);
            return false;
        }
        out = f.data;
        found = true;
        return true;
    });
}

// The shape of a ValueInfoProto whose type is a tensor: -1 for a dimension given by
// name or not at all. Other types, and tensors without a shape, give no dimensions.
bool valueDims(std::string_view valueInfo, std::vector<int64_t>& dims, std::string& error) {
    dims.clear();
    std::string_view type, tensor, shape;
    bool found = false;
    // Two outcomes share this exit: a malformed message has set error and gives false, while a
    // missing field leaves it empty and gives true with dims empty. The next two steps work the
    // same way.
    if (!messageField(valueInfo, kValueInfoType, type, found, error) || !found) return error.empty();
    if (!messageField(type, kTypeTensor, tensor, found, error) || !found) return error.empty();
    if (!messageField(tensor, kTensorTypeShape, shape, found, error) || !found) return error.empty();
    return walk(shape, error, [&](const Field& f, std::string& err) {
        if (f.number != kShapeDim) return true;
        if (f.type != kLen) {
            err = "shape dimension is not a message";
            return false;
        }
        // Stays -1 when the dimension has a name in place of a size, because the inner walk then
        // meets no kDimValue.
        int64_t size = -1;
        bool ok = walk(f.data, err, [&](const Field& d, std::string& e) {
            if (d.number != kDimValue) return true;
            if (d.type != kVarint) {
                e = "dimension size is not an integer";
                return false;
            }
            // Negative sizes are encoded as their 64-bit two's complement, which the cast
            // restores. Zero and negative sizes count as not fixed: 80 stays 80, 0 becomes -1.
            auto v = static_cast<int64_t>(d.varint);
            size = v > 0 ? v : -1;
            return true;
        });
        if (!ok) return false;
        dims.push_back(size);
        return true;
    });
}

// Outputs go straight into info, but inputs are held back until the whole graph has been walked. A
// graph may list its weights among the inputs too, and protobuf does not promise that the
// initializers come first.
bool parseGraph(std::string_view message, OnnxModelInfo& info, std::string& error) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> inputs;
    std::set<std::string> initializers;
    bool ok = walk(message, error, [&](const Field& f, std::string& err) {
        if (f.number != kGraphInput && f.number != kGraphOutput && f.number != kGraphInitializer) return true;
        if (f.type != kLen) {
            err = strf("graph field %u is not a message", f.number);
            return false;
        }
        std::string name;
        uint32_t nameField = f.number == kGraphInitializer ? kTensorName : kValueInfoName;
        if (!stringField(f.data, nameField, name, err)) return false;
        if (f.number == kGraphInitializer) {
            initializers.insert(std::move(name));
            return true;
        }
        std::vector<int64_t> dims;
        if (!valueDims(f.data, dims, err)) return false;
        if (f.number == kGraphInput) {
            inputs.emplace_back(std::move(name), std::move(dims));
        } else {
            info.outputs.push_back(std::move(name));
            info.outputDims.push_back(std::move(dims));
        }
        return true;
    });
    if (!ok) return false;
    for (auto& [name, dims] : inputs) {
        // An input that shares its name with an initializer already has a value, so the caller
        // need not feed it.
        if (initializers.count(name)) continue;
        // Name and shape are pushed together, which keeps inputs[i] and inputDims[i] about the
        // same input.
        info.inputs.push_back(std::move(name));
        info.inputDims.push_back(std::move(dims));
    }
    return true;
}

// Unmaps on every way out of readOnnxModelInfo. MAP_FAILED, not null, marks the state in which
// there is nothing to unmap.
struct Mapping {
    void* addr = MAP_FAILED;
    size_t size = 0;
    ~Mapping() {
        if (addr != MAP_FAILED) ::munmap(addr, size);
    }
};

}  // namespace

// Unknown fields at the top level are passed over. The strings in the result are copies, so it
// stays valid after bytes is gone.
Result<OnnxModelInfo> parseOnnxModelInfo(std::string_view bytes) {
    OnnxModelInfo info;
    std::string error;
    bool haveGraph = false;
    bool ok = walk(bytes, error, [&](const Field& f, std::string& err) {
        if (f.number != kModelGraph && f.number != kModelMetadataProps) return true;
        if (f.type != kLen) {
            err = strf("model field %u is not a message", f.number);
            return false;
        }
        if (f.number == kModelGraph) {
            haveGraph = true;
            return parseGraph(f.data, info, err);
        }
        return parseEntry(f.data, info, err);
    });
    if (!ok) return fail("not an ONNX model: " + error);
    // Empty input, or bytes that happen to parse as some other protobuf message, walk without
    // error, so the graph's presence is checked separately.
    if (!haveGraph) return fail("not an ONNX model: no graph");
    return info;
}

Result<OnnxModelInfo> readOnnxModelInfo(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(strf("open %s: %s", path.c_str(), errnoText(errno).c_str()));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first because close() may overwrite errno. The same goes for mapErr below.
        int err = errno;
        ::close(fd);
        return fail(strf("stat %s: %s", path.c_str(), errnoText(err).c_str()));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(strf("%s is not a regular file", path.c_str()));
    }
    // mmap refuses a length of zero, so an empty file gets its own message here.
    if (st.st_size == 0) {
        ::close(fd);
        return fail(strf("%s is empty", path.c_str()));
    }
    Mapping m;
    m.size = static_cast<size_t>(st.st_size);
    m.addr = ::mmap(nullptr, m.size, PROT_READ, MAP_PRIVATE, fd, 0);
    int mapErr = errno;
    ::close(fd);
    // The mapping stays valid after the descriptor is closed, so the parser needs only m from here
    // on.
    if (m.addr == MAP_FAILED) return fail(strf("mmap %s: %s", path.c_str(), errnoText(mapErr).c_str()));
    auto info = parseOnnxModelInfo(std::string_view(static_cast<const char*>(m.addr), m.size));
    // The parser's message completes the sentence: "m.onnx is not an ONNX model: no graph".
    if (!info) return fail(path + " is " + info.error().message);
    return info;
}

}  // namespace vesko
