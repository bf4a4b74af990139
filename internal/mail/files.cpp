/*
 * Replaces and reads small configuration files and can put a set of them back. A snapshot keeps
 * content, mode and group in memory and has to be taken before the files are changed; restoring
 * goes through the same atomic write as any other replacement. Failures come back as results that
 * name the path, and temporary files are removed on the way out.
 */
#include "internal/mail/files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/base/file.h"

namespace panel::mail {

base::Result<void> writeAtomicOwned(const std::string& path, std::string_view data, mode_t mode,
                                    gid_t gid) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  // The temporary file shares the target's directory because a rename cannot cross file systems.
  // For "/x" dir is empty, which still gives "/.panel-tmp-XXXXXX".
  std::string tmpl = dir + "/.panel-tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return base::Err(base::ErrnoError("create temporary file in " + dir));
  auto fail = [&](std::string what) {
    // The error is built first, since close and unlink may overwrite errno.
    base::Error e = base::ErrnoError(what + " " + path);
    ::close(fd);
    ::unlink(tmpl.c_str());
    return base::Err(e);
  };
  // The owner is changed before the mode because a chown can clear set-ID bits.
  if (::fchown(fd, 0, gid) != 0) return fail("chown");
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  for (std::string_view rest = data; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The data reaches the disk before the rename, so a crash cannot leave path naming an empty
  // file.
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    base::Error e = base::ErrnoError("close " + path);
    ::unlink(tmpl.c_str());
    return base::Err(e);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    base::Error e = base::ErrnoError("rename " + path);
    ::unlink(tmpl.c_str());
    return base::Err(e);
  }
  return {};
}

base::Result<std::string> readNoFollow(const std::string& path,
                                       const std::vector<std::string>& homeRoots) {
  std::string clean = base::CleanPath(path);
  if (clean.empty() || clean[0] != '/') return base::Err("read {}: not an absolute path", path);
  for (const std::string& home : homeRoots) {
    // The added slash keeps a home of /home/al from matching /home/alice.
    if (clean == home || clean.starts_with(home + "/")) {
      return base::Err("read {}: inside an account's home", path);
    }
  }
  open_how how{};
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; this way the open returns and the
  // file type check refuses it.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, clean.c_str(), &how, sizeof how));
  if (fd < 0 && errno == ENOSYS) fd = ::open(clean.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Err(base::ErrnoError("open " + path));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Err("read {}: not a regular file", path);
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::Error e = base::ErrnoError("read " + path);
      ::close(fd);
      return base::Err(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Exactly 1048576 bytes still pass; the next byte is refused.
    if (out.size() > (1u << 20)) {
      ::close(fd);
      return base::Err("read {}: larger than 1 MB", path);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace panel::mail

namespace panel::mail {

fileSnapshot fileSnapshot::take(const std::vector<std::string>& paths) {
  fileSnapshot s;
  for (const std::string& p : paths) {
    Item it;
    it.path = p;
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (auto text = base::ReadFile(p)) {
        it.existed = true;
        it.content = std::move(*text);
        it.mode = st.st_mode & 07777;
        it.gid = st.st_gid;
      }
    }
    s.items.push_back(std::move(it));
  }
  return s;
}

base::Result<void> fileSnapshot::restore() const {
  base::Result<void> first;
  for (const Item& it : items) {
    base::Result<void> r;
    if (it.existed) {
      r = writeAtomicOwned(it.path, it.content, it.mode, it.gid);
    } else if (::unlink(it.path.c_str()) != 0 && errno != ENOENT) {
      r = base::Err(base::ErrnoError("remove " + it.path));
    }
    // first counts as success until a failure is stored, so later failures do not replace it.
    if (!r && first) first = r;
  }
  return first;
}

std::string lookupLines(const std::vector<std::string>& keys, std::string_view value) {
  std::string text;
  for (const std::string& k : keys) {
    text += k;
    if (!value.empty()) {
      text += '\t';
      text += value;
    }
    text += '\n';
  }
  return text;
}

}  // namespace panel::mail
