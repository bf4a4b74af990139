#pragma once
// The folders the listing benchmarks read: 10,000 entries with mixed-case, numbered names of a
// few stems, one in forty a folder, as a big upload or cache folder holds; and 10,000 files of
// one stem and a zero-padded number, as exports and camera uploads are named.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace panel::files::testing {

inline constexpr int kBigFolderEntries = 10000;

// Fills the existing folder dir, giving every entry (and dir) to uid:gid when uid is not negative.
inline void FillBigFolder(const std::string& dir, int64_t uid = -1, int64_t gid = -1) {
  static constexpr const char* kStems[] = {"Image", "image", "report", "Backup", "cache_", "z"};
  for (int i = 0; i < kBigFolderEntries; ++i) {
    std::string path = dir + "/" + kStems[i % 6] + std::to_string(i * 7919 % 10007);
    if (i % 40 == 0) {
      ::mkdir(path.c_str(), 0755);
    } else {
      path += ".txt";
      int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
    if (uid >= 0) (void)!::chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
  }
  if (uid >= 0) (void)!::chown(dir.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
}

// Fills the existing folder dir with File-0000.txt to File-9999.txt, given to uid:gid when uid
// is not negative.
inline void FillSharedStemFolder(const std::string& dir, int64_t uid = -1, int64_t gid = -1) {
  for (int i = 0; i < kBigFolderEntries; ++i) {
    std::string number = std::to_string(i);
    std::string path = dir + "/File-" + std::string(4 - number.size(), '0') + number + ".txt";
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    if (uid >= 0) (void)!::chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
  }
  if (uid >= 0) (void)!::chown(dir.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid));
}

}  // namespace panel::files::testing
