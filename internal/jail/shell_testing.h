#pragma once
// Test support for the jail package: a shell line's status and output, and a file's mode bits.

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace panel::jail::testing {

struct Shell {
  int status = 0;
  std::string out;  // standard output and standard error together
};

// Runs cmd with sh -c.
inline Shell sh(const std::string& cmd) {
  Shell r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

// The permission bits of path itself (a link is not followed); 0 when it is missing.
inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace panel::jail::testing
