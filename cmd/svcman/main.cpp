// The service-manager stand-in for hosts whose PID 1 is not systemd: one program that acts as
// systemctl, systemd-run or journalctl by the name it is called with.

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/svcman/commands.h"

namespace {

// The directory of the link we were called through, so that services find the stand-in too.
std::string commandDir(const std::string& argv0) {
  if (argv0.find('/') != std::string::npos) {
    char buf[PATH_MAX];
    std::string dir = argv0.substr(0, argv0.rfind('/'));
    if (dir.empty()) return "/";
    return realpath(dir.c_str(), buf) ? buf : dir;
  }
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((dir + "/" + argv0).c_str(), X_OK) == 0) return dir;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  std::string argv0 = argc > 0 ? argv[0] : "";
  std::string name = argv0.substr(argv0.rfind('/') + 1);
  std::vector<std::string> args(argv + 1, argv + argc);
  panel::svcman::SetCommandDir(commandDir(argv0));
  if (name == "systemctl") return panel::svcman::SystemctlMain(args);
  if (name == "systemd-run") return panel::svcman::SystemdRunMain(args);
  if (name == "journalctl") return panel::svcman::JournalctlMain(args);
  std::cerr << name << ": call this program as systemctl, systemd-run or journalctl\n";
  return 1;
}
