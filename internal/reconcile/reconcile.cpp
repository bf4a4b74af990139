#include "internal/reconcile/reconcile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "internal/base/file.h"

namespace panel::reconcile {
namespace {

constexpr mode_t kDefaultMode = 0644;
constexpr mode_t kParentDirMode = 0755;

base::Result<void> writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Err(base::ErrnoError("write " + name));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes content to a new temporary file in dir and renames it over path. The temporary file is
// gone afterwards whatever happened.
base::Result<void> replaceFile(const std::string& dir, const std::string& path,
                               std::string_view content, mode_t mode) {
  std::string tmp = dir + "/.panel-XXXXXX.tmp";
  int fd = ::mkostemps(tmp.data(), 4, O_CLOEXEC);
  if (fd < 0) return base::Err(base::ErrnoError("open " + tmp));

  auto written = [&]() -> base::Result<void> {
    TRY(writeAll(fd, content, tmp));
    if (::fsync(fd) != 0) return base::Err(base::ErrnoError("sync " + tmp));
    // Explicitly, so that the process's file-creation mask does not matter.
    if (::fchmod(fd, mode) != 0) return base::Err(base::ErrnoError("chmod " + tmp));
    int closing = fd;
    fd = -1;
    if (::close(closing) != 0) return base::Err(base::ErrnoError("close " + tmp));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      return base::Err(base::ErrnoError("rename " + tmp + " " + path));
    }
    return {};
  }();
  if (!written) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
  }
  return written;
}

}  // namespace

base::Result<bool> Artifact::Apply() const {
  mode_t mode = Mode == 0 ? kDefaultMode : Mode;
  auto current = base::ReadFile(Path);
  if (current && *current == Content) {
    struct stat st {};
    if (::stat(Path.c_str(), &st) == 0 && (st.st_mode & 0777) != (mode & 0777)) {
      (void)::chmod(Path.c_str(), mode);
    }
    return false;
  }

  std::filesystem::path parent = std::filesystem::path(Path).parent_path();
  std::string dir = parent.empty() ? std::string(".") : parent.string();
  TRY(base::MkdirAll(dir, kParentDirMode));
  TRY(replaceFile(dir, Path, Content, mode));
  return true;
}

Applied Plan::Apply() const {
  Applied out;
  for (const Artifact& a : Files) {
    auto changed = a.Apply();
    if (!changed) {
      out.Status = base::Err(changed.error());
      return out;
    }
    if (*changed) out.Changed.push_back(a.Path);
  }
  return out;
}

}  // namespace panel::reconcile
