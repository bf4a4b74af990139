/*
 * Blocks service starts by writing a policy script, and counts its holders in a per-path table
 * protected by guardMu. The first ServiceStartGuard on a path moves an existing file aside and
 * writes the script; later ones only raise the count, and the destructor that brings it to zero
 * removes the script and renames the old file back. RecoverServiceStartGuard undoes the same steps
 * when the script is present but this process has no hold on it.
 */
#include "internal/system/service_start.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "internal/base/file.h"

namespace panel::system {
namespace {

// The second line tells the panel's own guard from an administrator's policy file.
constexpr std::string_view kGuardMarker = "# panel: service start denied during a package install";

struct guardState {
  int holds = 0;
  bool movedAside = false;
};

// Guards guardStates: the holds of each policy path in this process.
std::mutex guardMu;
std::map<std::string, guardState>& guardStates() {
  static std::map<std::string, guardState> states;
  return states;
}

std::string asideOf(const std::string& path) { return path + ".panel-bak"; }

bool isPanelGuard(const std::string& path) {
  auto text = base::ReadFile(path);
  return text && text->find(kGuardMarker) != std::string::npos;
}

void guardLog(base::Writer& log, const std::string& line) { base::Ignore(log.Write(line + "\n")); }

}  // namespace

ServiceStartGuard::ServiceStartGuard(base::Writer& log, std::string p)
    : log(&log), path(std::move(p)) {
  std::scoped_lock lock(guardMu);
  guardState& st = guardStates()[path];
  if (st.holds > 0) {
    ++st.holds;
    held = true;
    return;
  }
  struct stat info {};
  // With lstat a symbolic link, even a dangling one, counts as an existing file and is moved aside
  // as the link itself.
  if (::lstat(path.c_str(), &info) == 0 && !isPanelGuard(path)) {
    st.movedAside = ::rename(path.c_str(), asideOf(path).c_str()) == 0;
  }
  std::string text = fmt::format("#!/bin/sh\n{}\nexit 101\n", kGuardMarker);
  auto written = base::WriteFileAtomic(path, text, 0755);
  if (!written) {
    guardLog(log, "!! could not suppress service auto-start: " + written.error().message());
    if (st.movedAside && ::rename(asideOf(path).c_str(), path.c_str()) != 0) {
      guardLog(log, fmt::format("!! could not restore {} from {}", path, asideOf(path)));
    }
    // Dropping the entry lets the next guard on this path start from zero and try again; st is
    // dangling from here on.
    guardStates().erase(path);
    return;
  }
  st.holds = 1;
  held = true;
}

ServiceStartGuard::~ServiceStartGuard() {
  // A guard that holds nothing must not touch the table: a fresh entry would go from 0 to -1 and
  // the code below would delete whatever file is at path.
  if (!held) return;
  std::scoped_lock lock(guardMu);
  guardState& st = guardStates()[path];
  if (--st.holds > 0) return;
  ::unlink(path.c_str());
  if (st.movedAside && ::rename(asideOf(path).c_str(), path.c_str()) != 0) {
    guardLog(*log, fmt::format("!! could not restore {} from {}", path, asideOf(path)));
  }
  guardStates().erase(path);
}

void RecoverServiceStartGuard(base::Writer& log, const std::string& path) {
  std::scoped_lock lock(guardMu);
  if (guardStates().contains(path) || !isPanelGuard(path)) return;
  ::unlink(path.c_str());
  guardLog(
      log,
      fmt::format("==> removed the service-start denial {} left by an interrupted install", path));
  struct stat info {};
  std::string aside = asideOf(path);
  if (::lstat(aside.c_str(), &info) == 0 && ::rename(aside.c_str(), path.c_str()) == 0) {
    guardLog(log, fmt::format("==> restored {}", path));
  }
}

}  // namespace panel::system
