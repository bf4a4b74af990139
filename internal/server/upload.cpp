/*
 * Serves an upload's bytes through one Read call, whether they sit in memory or in a temporary
 * file. An empty tmpPath selects the memory branch, which advances pos; otherwise the descriptor
 * keeps the position. In both, 0 for a non-empty buffer means the end.
 */
#include "internal/server/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace panel::server {

UploadReader::UploadReader(const httpd::FileHeader& f) : f(f) {
  if (!f.tmpPath.empty()) fd = ::open(f.tmpPath.c_str(), O_RDONLY | O_CLOEXEC);
}

UploadReader::~UploadReader() {
  if (fd >= 0) ::close(fd);
}

base::Result<size_t> UploadReader::Read(std::span<char> buf) {
  if (f.tmpPath.empty()) {
    size_t n = std::min(buf.size(), f.content.size() - pos);
    f.content.copy(buf.data(), n, pos);
    pos += n;
    return n;
  }
  if (fd < 0) return base::Err("reading the upload: cannot open it");
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    // A signal that interrupts the read is no failure, so the loop tries again.
    if (errno != EINTR) return base::Err(base::ErrnoError("reading the upload", errno));
  }
}

}  // namespace panel::server
