/*
 * Counts the processors this process may use: those in its affinity mask, lowered to the tightest
 * CPU quota among its cgroups and the groups above them. UsableCPUs gathers the mask and the
 * cgroup list, and UsableCPUsFrom works from these arguments and the quota files below the given
 * root. A quota that is missing, unlimited or unreadable leaves the count alone, and the result is
 * at least 1.
 */
#include "internal/base/cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <thread>

#include "internal/base/file.h"

namespace panel::base {
namespace {

// The whole text must be a number, so cgroup v2's "max" gives nullopt, which allowed() takes as no
// limit.
std::optional<int64_t> parseInt(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The processors a quota of quota microseconds every period allows, rounded up; nullopt for
// no limit or unreadable values.
std::optional<int> allowed(std::optional<int64_t> quota, std::optional<int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  // A quota of 150000 in a period of 100000 gives 249999 / 100000 = 2.
  return static_cast<int>(std::max<int64_t>(1, (*quota + *period - 1) / *period));
}

// cgroup v2: "max 100000" or "200000 100000".
std::optional<int> v2Limit(const std::string& dir) {
  auto text = ReadFile(dir + "/cpu.max");
  if (!text) return std::nullopt;
  std::string_view t = *text;
  size_t sp = t.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  return allowed(parseInt(t.substr(0, sp)), parseInt(t.substr(sp + 1)));
}

std::optional<int> v1Limit(const std::string& dir) {
  auto quota = ReadFile(dir + "/cpu.cfs_quota_us");
  auto period = ReadFile(dir + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  // A v1 group without a limit holds -1 as its quota, which allowed() turns into nullopt.
  return allowed(parseInt(*quota), parseInt(*period));
}

// The smallest limit of the group at path under mount and of the groups above it.
template <class Limit>
std::optional<int> lowestUp(const std::string& mount, std::string path, Limit limit) {
  // For "/a/b" this tries "/a/b", "/a" and "/", since a quota on a group also binds the groups
  // below it.
  std::optional<int> low;
  for (;;) {
    if (path.find("..") != std::string::npos) return low;  // never outside the mount
    if (auto l = limit(mount + path); l && (!low || *l < *low)) low = l;
    if (path.empty() || path == "/") return low;
    size_t slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
}

}  // namespace

int UsableCPUsFrom(int affinity, std::string_view procCgroup, const std::string& cgroupRoot) {
  int cpus = std::max(1, affinity);
  std::string_view rest = procCgroup;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // hierarchy-id:controllers:path
    size_t a = line.find(':');
    size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    std::string_view controllers = line.substr(a + 1, b - a - 1);
    std::string path(line.substr(b + 1));
    if (path.empty() || path.front() != '/') continue;
    std::optional<int> limit;
    // The v2 entry looks like "0::/path", with no controllers named.
    if (line.substr(0, a) == "0" && controllers.empty()) {
      limit = lowestUp(cgroupRoot, path == "/" ? "" : path, v2Limit);
    } else {
      bool cpu = false;
      for (std::string_view c = controllers; !c.empty();) {
        size_t comma = c.find(',');
        // Whole names are compared, so "cpuset" does not count as "cpu".
        cpu = cpu || c.substr(0, comma) == "cpu";
        c = comma == std::string_view::npos ? std::string_view() : c.substr(comma + 1);
      }
      if (!cpu) continue;
      // The hierarchy may be mounted under its joint name, such as "cpu,cpuacct", or under "cpu";
      // the first that yields a limit is used.
      for (std::string mount : {cgroupRoot + "/" + std::string(controllers), cgroupRoot + "/cpu"}) {
        limit = lowestUp(mount, path == "/" ? "" : path, v1Limit);
        if (limit) break;
      }
    }
    if (limit) cpus = std::min(cpus, *limit);
  }
  return cpus;
}

int UsableCPUs() {
  cpu_set_t set;
  // hardware_concurrency may return 0, which UsableCPUsFrom raises to 1.
  int affinity = sched_getaffinity(0, sizeof(set), &set) == 0
                     ? CPU_COUNT(&set)
                     : static_cast<int>(std::thread::hardware_concurrency());
  auto cgroup = ReadFile("/proc/self/cgroup");
  return UsableCPUsFrom(affinity, cgroup ? std::string_view(*cgroup) : std::string_view(),
                        "/sys/fs/cgroup");
}

}  // namespace panel::base
