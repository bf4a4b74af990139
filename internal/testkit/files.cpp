/*
 * Moves a file's access and modification times to the same instant, one hour before now.
 */
#include "internal/testkit/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

namespace panel::testkit {

bool Backdate(const std::string& path) {
  struct timespec t[2];
  ::clock_gettime(CLOCK_REALTIME, &t[0]);
  t[0].tv_sec -= 3600;
  t[1] = t[0];
  return ::utimensat(AT_FDCWD, path.c_str(), t, 0) == 0;
}

}  // namespace panel::testkit
