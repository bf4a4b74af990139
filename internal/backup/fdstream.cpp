/*
 * Turns read(2) into a Result: 0 at end of input, short counts passed on as they come, EINTR
 * retried.
 */
#include "internal/backup/fdstream.h"

#include <unistd.h>

#include <cerrno>

namespace panel::backup {

base::Result<size_t> FdReader::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Err(base::ErrnoError("read"));
  }
}

}  // namespace panel::backup
