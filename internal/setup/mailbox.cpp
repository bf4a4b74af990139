#include "internal/setup/mailbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "internal/base/crypto.h"

namespace panel::setup {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd(fd) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int get() const { return fd; }

 private:
  int fd;
};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The directory name under parent, made (mode 0700, given to uid:gid) when it is missing.
base::Result<Fd> ownSubdir(const Fd& parent, const std::string& name, int64_t uid, int64_t gid) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return base::Err("invalid directory name {}", name);
  bool made = ::mkdirat(parent.get(), name.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) return base::Err(base::ErrnoError("mkdir " + name));
  if (made && ::fchownat(parent.get(), name.c_str(), static_cast<uid_t>(uid),
                         static_cast<gid_t>(gid), AT_SYMLINK_NOFOLLOW) != 0)
    return base::Err(base::ErrnoError("chown " + name));
  Fd dir(::openat(parent.get(), name.c_str(), kDirFlags));
  if (dir.get() < 0) return base::Err(base::ErrnoError("open " + name));
  return dir;
}

}  // namespace

base::Result<void> makeSetupMaildir(const std::string& home, std::string_view domain,
                                    std::string_view local, int64_t uid, int64_t gid) {
  Fd dir(::open(home.c_str(), kDirFlags));
  if (dir.get() < 0) return base::Err(base::ErrnoError("open " + home));
  for (const std::string& part : {std::string("mail"), std::string(domain), std::string(local)})
    dir = TRY(ownSubdir(dir, part, uid, gid));
  for (const char* sub : {"new", "cur", "tmp"}) TRY(ownSubdir(dir, sub, uid, gid));
  return {};
}

base::Result<std::string> genSetupPassword(const RandomSource& random) {
  auto pw = base::genSecretFrom(18, random ? random : base::TryRandomBytes);
  if (!pw) return base::Err("no random bytes for the mailbox password: {}", pw.error().message());
  return pw;
}

}  // namespace panel::setup
