#pragma once
// Test support of the backup package: archives written to and read from files, and host
// programs run with their output checked.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/backup/fdstream.h"
#include "internal/backup/tar.h"
#include "internal/base/file.h"
#include "internal/system/process.h"

namespace panel::backup::testing {

// Runs a host program; its combined output is returned, and a failure fails the test.
inline std::string run(std::vector<std::string> args) {
  base::StringWriter out;
  system::Cmd cmd{
      .Path = args[0], .Args = {args.begin() + 1, args.end()}, .Stdout = &out, .Stderr = &out};
  auto r = system::RunCmd(cmd);
  EXPECT_TRUE(r.has_value()) << args[0] << ": " << (r ? "" : r.error().message()) << "\n"
                             << out.str();
  return out.str();
}

inline base::Result<void> tarTo(const std::string& root, const std::string& file,
                                const ExcludeFunc& exclude = nullptr, base::Writer* log = nullptr,
                                std::vector<std::string> first = {}) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Err(base::ErrnoError("open " + file));
  FdWriter w(fd);
  auto r = TarGzWith(root, &w, {.Exclude = exclude, .Log = log, .First = std::move(first)});
  ::close(fd);
  return r;
}

inline base::Result<void> untarFrom(const std::string& file, const std::string& dest,
                                    const UntarLimits& limits = {},
                                    const FilterFunc& filter = nullptr) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Err(base::ErrnoError("open " + file));
  FdReader r(fd);
  auto res = UntarGzSelect(r, dest, nullptr, filter, limits);
  ::close(fd);
  return res;
}

inline std::string readOr(const std::string& path, std::string fallback = "<missing>") {
  auto r = base::ReadFile(path);
  return r ? *r : fallback;
}

}  // namespace panel::backup::testing
