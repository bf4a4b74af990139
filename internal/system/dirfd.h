#pragma once
// Directories inside a home that its account owns and may change at any moment: every step is
// taken from an open directory handle, one path component at a time, and never follows a
// symbolic link, so a link the account plants cannot point root's writes or ownership changes
// anywhere else on the host.
//
//   system::Fd dir = TRY(system::MakeDirInHome(home, home + "/www/shop", 0750, uid, gid));
//   // dir is the folder itself: work relative to dir.get() from here on

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace panel::system {

// An open file descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd(fd) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd; }
  bool ok() const { return fd >= 0; }
  // Hands the descriptor over to the caller, who closes it from then on.
  int release() {
    int held = fd;
    fd = -1;
    return held;
  }

 private:
  void reset();
  int fd = -1;
};

// Opens the directory at path (following links: for trusted paths such as a home itself).
base::Result<Fd> OpenDir(const std::string& path);
// Opens (and with create, makes with mode) the directory rel below the open directory base, one
// component at a time, never following a symbolic link; ".." is refused. A directory it makes
// gets the mode exactly (whatever the umask) and, with uid >= 0, the owner uid:gid. shown names
// the directory in errors.
base::Result<Fd> OpenBelow(int base, std::string_view rel, bool create, mode_t mode,
                           std::string_view shown, int64_t uid = -1, int64_t gid = -1);
// The path an open descriptor names now; empty when unknown.
std::string FdPath(int fd);
// Whether path is base or lies below it, comparing the texts as they are.
bool LexicallyWithin(const std::string& base, const std::string& path);
// Whether path lies lexically inside the (non-empty) home, both cleaned first.
bool InHome(const std::string& home, const std::string& path);
// Opens the directory path inside home, making what is missing with mode and uid:gid as
// OpenBelow does; the opened directory is checked to lie inside the home as it is now.
base::Result<Fd> MakeDirInHome(const std::string& home, const std::string& path, mode_t mode,
                               int64_t uid, int64_t gid);

}  // namespace panel::system
