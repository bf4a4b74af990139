#pragma once
// The two file reads of the monitoring views: the last bytes of a log file, and the bytes a
// directory tree holds. Both run as root over trees an account may own (Maildirs, homes), so the
// walk never follows a symbolic link and never leaves the tree it was given.
//
//   std::string tail = TRY(sysinfo::readTail("/var/log/mail.log", 1 << 20));
//   int64_t bytes = sysinfo::dirSize(box.Maildir);

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/sysinfo/walk.h"

namespace panel::sysinfo {

// The last n bytes of the file at path: the whole file when it is not larger, or when its size
// cannot be taken; the error of opening or reading it otherwise.
base::Result<std::string> readTail(const std::string& path, size_t n);
// readTail over a descriptor the caller opened (and keeps); errors name path.
base::Result<std::string> readTailFD(int fd, size_t n, const std::string& path);

// The bounds of a measurement made while a page waits: a larger tree, or one slower to read, is
// reported as far as it was measured.
inline constexpr WalkLimits kMeasureLimits{.MaxEntries = 1'000'000,
                                           .MaxTime = std::chrono::seconds(5)};

// The sum of the sizes of every entry below path that is not a directory, within
// kMeasureLimits. No symbolic link is followed, neither inside the tree nor on the way to it (a
// linked component gives 0); entries that cannot be read are skipped and never fail the walk.
int64_t dirSize(const std::string& path);

// What dirSize walks: the bytes and the number of the entries that are not directories, and
// whether the walk ended before it saw them all (a limit, or the tree moved under it).
struct DirUsage {
  int64_t Bytes = 0;
  int64_t Files = 0;
  bool Partial = false;
};
DirUsage dirUsage(const std::string& path, const WalkLimits& limits = kMeasureLimits);

}  // namespace panel::sysinfo
