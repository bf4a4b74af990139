/*
 * Runs host commands for the DNS code and reports them to a writer as "==> " lines. Failed log
 * writes are ignored, so a caller's result depends on the command and not on the log. Package
 * purges are narrowed by asking dpkg-query about each name first, and waiting for a unit is done
 * by polling systemctl.
 */
#include "internal/dns/install.h"

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/system/service_start.h"
#include "internal/system/system.h"

namespace panel::dns {

namespace {

// Arguments are joined by spaces without quoting, so the result is for reading only; the commands
// themselves run from the separate list.
std::string joinArgs(std::string_view program, const std::vector<std::string>& args) {
  std::string line(program);
  for (const auto& a : args) line += " " + a;
  return line;
}

}  // namespace

base::Result<void> sh(base::Writer& log, std::string_view program,
                      const std::vector<std::string>& args) {
  base::Ignore(log.Write("==> " + joinArgs(program, args) + "\n"));
  return system::RunStream(log, program, args);
}

base::Result<void> shc(base::Writer& log, std::string_view line) {
  base::Ignore(log.Write("==> " + std::string(line) + "\n"));
  return system::RunStream(log, "sh", {"-c", std::string(line)});
}

bool pkgInstalled(std::string_view pkg) {
  // After "--" no name is read as an option.
  auto out = system::RunOutput("dpkg-query", {"-W", "-f=${Status}", "--", std::string(pkg)});
  // A package removed with its configuration left behind has another status text and counts as not
  // installed, as does a failed query.
  return out && base::TrimSpace(*out) == "install ok installed";
}

base::Result<void> aptPurge(base::Writer& log, const std::vector<std::string>& pkgs) {
  std::vector<std::string> installed;
  for (const auto& p : pkgs) {
    if (pkgInstalled(p)) installed.push_back(p);
  }
  if (installed.empty()) return {};
  base::Ignore(log.Write("==> " + joinArgs("apt-get purge -y", installed) + "\n"));
  return system::AptPurge(log, installed);
}

std::function<void()> denyServiceStart(const std::string& path) {
  // Held until the returned function runs; where the guard could not be written, there is
  // nothing to undo.
  static base::NullWriter quiet;
  // std::function needs a copyable target, hence the shared pointer. The guard ends once every
  // copy of the returned function has run or been destroyed.
  auto guard = std::make_shared<system::ServiceStartGuard>(quiet, path);
  return [guard]() mutable { guard.reset(); };
}

base::Result<void> waitActive(std::string_view unit, base::Writer& log, int attempts,
                              std::chrono::milliseconds interval) {
  std::string u(unit);
  base::Ignore(system::RunOutput("systemctl", {"reset-failed", u}));
  for (int i = 0; i < attempts; ++i) {
    if (system::RunOutput("systemctl", {"is-active", "--quiet", u})) return {};
    // There is no sleep after the last check: 30 attempts at 500 ms sleep 29 times, 14.5 seconds
    // in all.
    if (i + 1 < attempts) std::this_thread::sleep_for(interval);
  }
  base::Ignore(log.Write("!! " + u + " did not become active\n"));
  return base::Err("{} did not become active", u);
}

}  // namespace panel::dns
