#pragma once
// Writing a whole buffer to a file descriptor. write(2) may stop early (a signal, a pipe
// that is full, a disk that fills up) and must be called again for the rest.
#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace vesko {

// Writes all `size` bytes, going on after a short write and after EINTR. false on the
// first other failure, with errno telling why (EIO when write(2) wrote nothing).
// Async-signal-safe: the crash handler uses it.
bool writeAll(int fd, const void* data, size_t size);
inline bool writeAll(int fd, std::string_view data) { return writeAll(fd, data.data(), data.size()); }

// The same at a file offset, through pwrite(2): the file position is left as it was.
bool writeAllAt(int fd, const void* data, size_t size, off_t offset);

}  // namespace vesko
