/*
 * Cleans up scratch paths and unfinished files when their owners go out of scope. In opens a file
 * without a name, or under a hidden one where that is unsupported, and Publish gives it its final
 * name. The directory descriptor is borrowed and must stay open until the object is gone.
 */
#include "internal/backup/scratch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace panel::backup {

ScratchRemover::~ScratchRemover() {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

base::Result<UnnamedFile> UnnamedFile::In(int dir, mode_t mode) {
  int fd = ::openat(dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, mode);
  if (fd >= 0) return UnnamedFile(dir, fd, "");
  // These two errors mean that the file system or the kernel lacks O_TMPFILE; other errors are
  // returned at once.
  if (errno != EOPNOTSUPP && errno != EISDIR) return base::Err(base::ErrnoError("create"));
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string hidden = ".part-" + base::HexEncode(base::RandomBytes(8));
    fd = ::openat(dir, hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return UnnamedFile(dir, fd, hidden);
    if (errno != EEXIST) break;
  }
  return base::Err(base::ErrnoError("create"));
}

UnnamedFile::UnnamedFile(UnnamedFile&& o) noexcept
    : dir(o.dir),
      file(std::exchange(o.file, -1)),
      hidden(std::exchange(o.hidden, {})),
      closed(o.closed) {}

UnnamedFile::~UnnamedFile() {
  if (file >= 0 && !closed) ::close(file);
  if (!hidden.empty()) ::unlinkat(dir, hidden.c_str(), 0);
}

base::Result<void> UnnamedFile::Publish(const std::string& name) {
  if (!hidden.empty()) {
    if (!closed) {
      // Set before the close: Linux frees the descriptor even when close reports an error, and
      // closing again could hit a reused number.
      closed = true;
      if (::close(file) != 0) return base::Err(base::ErrnoError("close " + name));
    }
    // As with linkat below, an existing name is not replaced: the call fails with EEXIST.
    if (::renameat2(dir, hidden.c_str(), dir, name.c_str(), RENAME_NOREPLACE) != 0)
      return base::Err(base::ErrnoError("rename " + name));
    hidden.clear();
    return {};
  }
  std::string self = fmt::format("/proc/self/fd/{}", file);
  // AT_SYMLINK_FOLLOW links the open file itself; without it the /proc symbolic link would be the
  // source.
  if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return base::Err(base::ErrnoError("link " + name));
  closed = true;
  if (::close(file) != 0) return base::Err(base::ErrnoError("close " + name));
  return {};
}

void jobLogLine(base::Writer& log, std::string_view text) {
  // The job's log: a failed write there is no reason to stop the work.
  (void)log.Write(std::string(text) + "\n");
}

}  // namespace panel::backup
