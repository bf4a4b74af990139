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

base::Result<void> FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err(base::ErrnoError("write"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace panel::backup
