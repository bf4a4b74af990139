/*
 * Turns the kernel's text files and statvfs into host figures. Each reader loads a whole file as a
 * string, splits it into lines or blank-separated fields and picks fields by position or label. An
 * unreadable file becomes an empty string, which the readers turn into their defaults, so no error
 * has to be passed up. Disk sizes do not come from the proc directory: statvfs asks the running
 * system about the real path, even when proc points elsewhere.
 */
#include "internal/sysinfo/sysinfo.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace panel::sysinfo {
namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> fieldsOf(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream ss{std::string(line)};
  std::string f;
  while (ss >> f) out.push_back(f);
  return out;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

// The whole string must be a number: "1.5x" gives 0, and so does an empty string.
double parseDouble(const std::string& s) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() ? v : 0;
}

// Counts the lines that begin with "processor", one per logical CPU on x86; never less than 1, so
// callers can divide by it.
int64_t countCPUs(const std::string& proc) {
  int64_t n = 0;
  for (const std::string& line : linesOf(readText(proc + "/cpuinfo")))
    if (line.rfind("processor", 0) == 0) n++;
  return n == 0 ? 1 : n;
}

std::chrono::seconds readUptime(const std::string& proc) {
  auto f = fieldsOf(readText(proc + "/uptime"));
  if (f.empty()) return std::chrono::seconds(0);
  // The cast drops the fraction: 12345.99 becomes 12345 seconds.
  return std::chrono::seconds(static_cast<int64_t>(parseDouble(f[0])));
}

void readLoad(const std::string& proc, Info& info) {
  auto f = fieldsOf(readText(proc + "/loadavg"));
  // The three averages are set together or not at all; a short line leaves them at 0.
  if (f.size() < 3) return;
  info.Load1 = parseDouble(f[0]);
  info.Load5 = parseDouble(f[1]);
  info.Load15 = parseDouble(f[2]);
}

void readMem(const std::string& proc, Info& info) {
  uint64_t total = 0, available = 0;
  bool haveAvailable = false;
  for (const std::string& line : linesOf(readText(proc + "/meminfo"))) {
    auto f = fieldsOf(line);
    if (f.size() < 2) continue;
    if (f[0] == "MemTotal:") total = std::strtoull(f[1].c_str(), nullptr, 10);
    if (f[0] == "MemAvailable:") {
      available = std::strtoull(f[1].c_str(), nullptr, 10);
      haveAvailable = true;
    }
  }
  if (!haveAvailable) available = 0;  // all memory counts as used
  info.MemTotalKB = total;
  // The values are unsigned, so a plain subtraction would wrap to a huge number when available
  // exceeds total. With 1000 total and 250 available, 750 is used.
  info.MemUsedKB = available > total ? 0 : total - available;
}

// Total and available KiB of the filesystem holding path; false when statvfs fails.
bool diskOf(const std::string& path, uint64_t& totalKB, uint64_t& availKB) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return false;
  totalKB = static_cast<uint64_t>(st.f_frsize) * st.f_blocks / 1024;
  // f_bavail counts the blocks open to unprivileged users, so blocks reserved for root end up as
  // used in the callers' total minus available.
  availKB = static_cast<uint64_t>(st.f_frsize) * st.f_bavail / 1024;
  return true;
}

// Finds the device of the longest mount point that is path or a parent of it, comparing text only;
// empty when no line matches.
std::string readMountDev(const std::string& proc, const std::string& path) {
  std::string best, bestMount;
  bool matched = false;
  for (const std::string& line : linesOf(readText(proc + "/mounts"))) {
    auto f = fieldsOf(line);
    if (f.size() < 2) continue;
    const std::string& mount = f[1];
    // Without its trailing slashes "/" becomes empty, so adding one slash below gives a proper
    // prefix for every mount. That slash also keeps /home from matching /homework.
    std::string trimmed = mount;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    bool match = mount == path || (mount == "/" && !matched) ||
                 (path.rfind(trimmed + "/", 0) == 0 && mount.size() > bestMount.size());
    // An equal length gets here when the mount is path itself, so of several mounts on exactly
    // that path the last listed wins, as the later mount covers the earlier.
    if (match && (!matched || mount.size() >= bestMount.size())) {
      best = f[0];
      bestMount = mount;
      matched = true;
    }
  }
  return best;
}

}  // namespace

Info Collect(std::string_view path, const std::string& proc) {
  Info info;
  info.DiskPath = path.empty() ? "/" : std::string(path);
  info.CPUs = countCPUs(proc);
  std::string kernel = readText(proc + "/sys/kernel/osrelease");
  size_t b = kernel.find_first_not_of(" \t\r\n");
  size_t e = kernel.find_last_not_of(" \t\r\n");
  // For "  6.1.0-28-amd64\n" b is 2 and e is 15, which keeps 14 characters. A blank or missing
  // file has no such positions and gives an empty string.
  info.Kernel = b == std::string::npos ? "" : kernel.substr(b, e - b + 1);
  info.Uptime = readUptime(proc);
  readLoad(proc, info);
  readMem(proc, info);
  uint64_t total = 0, avail = 0;
  if (diskOf(info.DiskPath, total, avail)) {
    info.DiskTotalKB = total;
    info.DiskUsedKB = avail > total ? 0 : total - avail;
  }
  info.DiskDev = readMountDev(proc, info.DiskPath);
  return info;
}

std::vector<FS> Filesystems(const std::string& proc) {
  std::vector<FS> out;
  std::set<std::string> seen;
  for (const std::string& line : linesOf(readText(proc + "/mounts"))) {
    auto f = fieldsOf(line);
    // The test is on the device field, so a tmpfs mounted at /dev/shm is left out.
    if (f.size() < 2 || f[0].rfind("/dev/", 0) != 0 || seen.contains(f[0])) continue;
    uint64_t total = 0, avail = 0;
    if (!diskOf(f[1], total, avail) || total == 0) continue;
    out.push_back({f[0], f[1], total, avail > total ? 0 : total - avail});
    // Marked only after its size was read, so a mount point that fails does not hide a later mount
    // of the same device.
    seen.insert(f[0]);
  }
  std::sort(out.begin(), out.end(), [](const FS& a, const FS& b) { return a.Mount < b.Mount; });
  return out;
}

int64_t Connections(const std::string& proc) {
  int64_t n = 0;
  for (const char* name : {"/net/tcp", "/net/tcp6"}) {
    auto lines = linesOf(readText(proc + name));
    for (size_t i = 1; i < lines.size(); i++) {
      auto f = fieldsOf(lines[i]);
      // The fourth field is the socket state in hex; 01 is ESTABLISHED.
      if (f.size() > 3 && f[3] == "01") n++;
    }
  }
  return n;
}

}  // namespace panel::sysinfo
