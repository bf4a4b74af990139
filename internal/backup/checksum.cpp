/*
 * Reads the file in 128 KiB pieces, so memory use does not grow with its size; a symbolic link as
 * the last path component fails the open, and a read interrupted by a signal is retried.
 */
#include "internal/backup/checksum.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/system/dirfd.h"

namespace panel::backup {

base::Result<std::string> hashFile(const std::string& path) {
  system::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return base::Err(base::ErrnoError("open " + path));
  SHA256Writer digest;
  std::vector<char> buf(128 * 1024);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err(base::ErrnoError("read " + path));
    if (n == 0) break;
    TRY(digest.Write(std::string_view(buf.data(), static_cast<size_t>(n))));
  }
  return digest.Hex();
}

}  // namespace panel::backup
