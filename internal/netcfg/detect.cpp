/*
 * Works out the network configuration system from the tools that can be run and the paths that
 * exist. DetectWith holds the decision and takes both tests as parameters; Detect supplies the
 * ones that look at the real host.
 */
#include "internal/netcfg/detect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/strings.h"

namespace panel::netcfg {
namespace {

bool fileExists(std::string_view p) {
  struct stat st {};
  return ::stat(std::string(p).c_str(), &st) == 0;
}

// Searches PATH in order, or four system directories when it is unset; empty entries are skipped,
// not read as the current directory.
bool hasBin(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string full = dir + "/" + std::string(name);
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

}  // namespace

std::string DetectWith(const PathPredicate& exists, const PathPredicate& bin) {
  // Tested first, so netplan wins on a host that also has ifup.
  if (bin("netplan") && exists("/etc/netplan")) return "netplan";
  if (bin("ifup") && (exists("/etc/network/interfaces") || exists("/etc/network/interfaces.d")))
    return "ifupdown";
  return "networkd";
}

std::string Detect() { return DetectWith(fileExists, hasBin); }

}  // namespace panel::netcfg
