/*
 * Loops over write until the whole piece is out, so an error can come after part of it was
 * written.
 */
#include "internal/base/fd_writer.h"

#include <unistd.h>

#include <cerrno>

namespace panel::base {

Result<void> FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(ErrnoError("write"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace panel::base
