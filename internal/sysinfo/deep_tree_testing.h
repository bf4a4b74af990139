#pragma once
// Test support for the walks of trees an account owns: a tree as deep as an account can make
// one (a folder per level, made through the parent's handle so that it takes no path longer
// than a name), and the count of the descriptors the process holds. Such a tree goes on a
// tmpfs that goes with the test: std::filesystem::remove_all cannot remove it.
//
//   sysinfo::testing::MakeDeepTree(dir / "www", 30000, "bottom.txt");
//   int open = sysinfo::testing::OpenFDs();
//   auto list = sysinfo::testing::WithFewDescriptors(32, [&] { return listHome(home); });

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace panel::sysinfo::testing {

// top/d/d/.../d, depth folders below the existing folder top, with a file leaf of 7 bytes at
// the bottom; everything given to uid:gid when uid is not negative. False when a step fails.
inline bool MakeDeepTree(const std::string& top, int depth, const std::string& leaf,
                         int64_t uid = -1, int64_t gid = -1) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto own = [&](int dir, const char* name) {
    return uid < 0 || ::fchownat(dir, name, static_cast<uid_t>(uid), static_cast<gid_t>(gid),
                                 AT_SYMLINK_NOFOLLOW) == 0;
  };
  for (int i = 0; fd >= 0 && i < depth; ++i) {
    int next = -1;
    if (::mkdirat(fd, "d", 0755) == 0 && own(fd, "d")) {
      next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  int file = ::openat(fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  bool ok = file >= 0 && ::write(file, "bottom\n", 7) == 7 && own(fd, leaf.c_str());
  if (file >= 0) ::close(file);
  ::close(fd);
  return ok;
}

// The descriptors the process holds now.
inline int OpenFDs() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  return n - 1;  // the listing's own
}

// What body gives, run with the process's descriptor limit lowered to the descriptors open now
// and spare more, the limit put back after: a walk that kept a descriptor per level fails there.
template <class F>
auto WithFewDescriptors(int spare, F body) {
  struct rlimit was {};
  ::getrlimit(RLIMIT_NOFILE, &was);
  struct rlimit tight = was;
  tight.rlim_cur = static_cast<rlim_t>(OpenFDs() + spare);
  ::setrlimit(RLIMIT_NOFILE, &tight);
  struct restore {
    struct rlimit limit;
    ~restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } back{was};
  return body();
}

}  // namespace panel::sysinfo::testing
