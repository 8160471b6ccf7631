#include "core/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace vesko {
namespace {

// One loop for both: `put` writes at most n bytes at the given offset.
template <class Put>
bool putAll(const char* p, size_t n, off_t at, Put put) {
    while (n > 0) {
        ssize_t w = put(p, n, at);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) {
            // Nothing written and no error: calling again would spin.
            errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
        at += w;
    }
    return true;
}

}  // namespace

bool writeAll(int fd, const void* data, size_t size) {
    return putAll(static_cast<const char*>(data), size, 0,
                  [fd](const char* p, size_t n, off_t) { return ::write(fd, p, n); });
}

bool writeAllAt(int fd, const void* data, size_t size, off_t offset) {
    return putAll(static_cast<const char*>(data), size, offset,
                  [fd](const char* p, size_t n, off_t at) { return ::pwrite(fd, p, n, at); });
}

}  // namespace vesko
