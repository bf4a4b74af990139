#pragma once
// A unit root and state directory of the service-manager stand-in for tests of the service
// catalogue and of the pages over it: SVCMAN_ROOT and SVCMAN_STATE point into a temporary
// directory and the build tree's stand-in (SVCMAN_BIN_DIR) comes first on the commands' PATH
// while the object lives, and whatever a test left running is stopped at the end.
//
//   StandInUnits units;
//   units.Unit("nginx.service", StandInUnits::Sleeper());
//   units.Systemctl({"start", "nginx"});

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/temp_dir_testing.h"
#include "internal/system/process.h"
#include "internal/system/system.h"

namespace panel::health::testing {

class StandInUnits {
 public:
  StandInUnits() : dir("svc-units"), previous(system::ServiceManagerStandIn()) {
    system::SetServiceManagerStandIn(SVCMAN_BIN_DIR);
    ::chmod(dir.path().c_str(), 0755);
    std::filesystem::create_directories(EtcDir());
    std::filesystem::create_directories(dir / "root/lib/systemd/system");
    std::filesystem::create_directories(dir / "state");
    ::setenv("SVCMAN_ROOT", (dir / "root").c_str(), 1);
    ::setenv("SVCMAN_STATE", (dir / "state").c_str(), 1);
  }
  ~StandInUnits() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir / "state/units", ec))
      Systemctl({"stop", e.path().filename().string()});
    ::unsetenv("SVCMAN_ROOT");
    ::unsetenv("SVCMAN_STATE");
    system::SetServiceManagerStandIn(previous);
  }
  StandInUnits(const StandInUnits&) = delete;
  StandInUnits& operator=(const StandInUnits&) = delete;

  // Whether the stand-in answers for the service manager here (systemd is not PID 1).
  static bool Usable() { return !system::SystemdRuns(); }

  // A long-running service.
  static std::string Sleeper() { return "[Service]\nExecStart=/bin/sleep 100000\n"; }

  std::string EtcDir() const { return dir / "root/etc/systemd/system"; }
  void Unit(const std::string& name, const std::string& text) const {
    dir.write("root/etc/systemd/system/" + name, text);
  }
  // name as another name of target, as enabling a unit with Alias= leaves it.
  void Alias(const std::string& name, const std::string& target) const {
    std::filesystem::create_symlink(target, EtcDir() + "/" + name);
  }
  void Mask(const std::string& name) const {
    std::filesystem::create_symlink("/dev/null", EtcDir() + "/" + name);
  }
  std::string Systemctl(const std::vector<std::string>& args) const {
    return system::RunOutputFull("systemctl", args).text;
  }
  std::string Property(const std::string& unit, const std::string& prop) const {
    std::string out = Systemctl({"show", unit, "--property=" + prop, "--value"});
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

 private:
  base::TempDir dir;
  std::string previous;
};

}  // namespace panel::health::testing
