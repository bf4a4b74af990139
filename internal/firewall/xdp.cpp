/*
 * Compares what the firewall settings ask of xdp-filter with the text its status command prints,
 * and runs the commands that close the gap. xdpReconcile is the centre: under one process-wide
 * lock it reads settings, interfaces and status, loads or unloads the filter, then hands the
 * wanted addresses to xdpSync, which edits the source list. The order counts, as bpffs has to be
 * mounted before a load, and the filter loaded before addresses are added. xdpLoop repeats this on
 * a timer, while xdpInfoFrom only reads, through the same two parsers.
 */
#include "internal/firewall/xdp.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>

#include "internal/base/strings.h"
#include "internal/firewall/firewall.h"
#include "internal/system/system.h"

namespace panel::firewall {

namespace {

constexpr unsigned long kBPFMagic = 0xcafe4a11;

bool xdpExists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

std::string status() {
  auto out = system::RunOutputFull("xdp-filter", {"status"});
  return out.text;
}

// The systemd-run options have to stay ahead of the program name, since what follows it reaches
// xdp-filter as its own arguments. A null log still needs a writer, so the output then goes to
// discard.
base::Result<void> hostRun(base::Writer* log, std::vector<std::string> args) {
  base::NullWriter discard;
  std::vector<std::string> full = {"--pipe", "--quiet", "--collect", "xdp-filter"};
  full.insert(full.end(), args.begin(), args.end());
  return system::RunStream(log ? *log : discard, "systemd-run", full);
}

void xdpSay(base::Writer* log, std::string_view text) {
  if (log) base::Ignore(log->Write(text));
}

// xdp-filter keeps its maps pinned in bpffs; without it mounted, loading succeeds and every
// later command fails to find the maps.
void ensureBPFFS(base::Writer* log) {
  struct statfs fs {};
  // The filesystem type is compared because /sys/fs/bpf can exist with nothing mounted on it. A
  // failing mkdir is ignored below: the directory may be there already, and if it is not, the
  // mount fails and is logged.
  if (::statfs("/sys/fs/bpf", &fs) == 0 && static_cast<unsigned long>(fs.f_type) == kBPFMagic)
    return;
  ::mkdir("/sys/fs/bpf", 0700);
  if (::mount("bpf", "/sys/fs/bpf", "bpf", 0, "mode=0700") != 0)
    xdpSay(log,
           std::string("!! could not mount bpffs on /sys/fs/bpf: ") + std::strerror(errno) + "\n");
}

}  // namespace

bool xdpAvailable() {
  return xdpExists("/usr/sbin/xdp-filter") || xdpExists("/usr/bin/xdp-filter");
}

std::optional<std::string> xdpLoadedMode(std::string_view st, std::string_view iface) {
  if (iface.empty()) return std::nullopt;
  // The needle ends in " (" so that eth1 does not match eth10, and the whitespace test on the
  // character before it keeps th1 from matching inside eth1. For "veth0 (native mode)" the
  // bracketed text "native mode" is cut to "native".
  std::string needle = std::string(iface) + " (";
  for (size_t pos = st.find(needle); pos != std::string_view::npos;
       pos = st.find(needle, pos + 1)) {
    if (pos > 0 && !std::isspace(static_cast<unsigned char>(st[pos - 1]))) continue;
    size_t open = pos + needle.size();
    size_t close = st.find(')', open);
    std::string_view mode =
        st.substr(open, close == std::string_view::npos ? st.npos : close - open);
    mode = base::TrimSpace(mode);
    if (mode.ends_with(" mode")) mode.remove_suffix(5);
    return std::string(base::TrimSpace(mode));
  }
  return std::nullopt;
}

std::map<std::string, int64_t> xdpDropTable(std::string_view st) {
  std::map<std::string, int64_t> table;
  // True only from the heading of the address section to the next known heading, so port and MAC
  // rows are not taken for sources.
  bool in = false;
  size_t pos = 0;
  while (pos < st.size()) {
    size_t nl = st.find('\n', pos);
    if (nl == std::string_view::npos) nl = st.size();
    std::string_view line = base::TrimSpace(st.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.starts_with("Filtered IP addresses")) {
      in = true;
      continue;
    }
    if (line.starts_with("Filtered ports") || line.starts_with("Filtered MAC") ||
        line.starts_with("Loaded on")) {
      in = false;
      continue;
    }
    if (!in) continue;
    auto f = base::Fields(line);
    // This also drops the column heading, which has three fields but starts with "Mode".
    if (f.size() < 3 || !validIP(f[0])) continue;
    int64_t n = 0;
    const std::string& last = f.back();
    // At most 18 digits fit in int64_t, so stoll cannot overflow and throw. A last field that is
    // not such a number counts as 0, yet the address still enters the table.
    if (!last.empty() && std::all_of(last.begin(), last.end(), ::isdigit) && last.size() < 19)
      n = std::stoll(last);
    table[f[0]] += n;
  }
  return table;
}

std::vector<std::string> xdpInterfaces() {
  std::vector<std::string> names;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return names;
  for (const auto& ip : system::ServerIPs()) {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
      char buf[INET_ADDRSTRLEN] = {};
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if (!::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) || ip != buf) continue;
      // getifaddrs gives an entry per address, so an interface carrying two of the host's
      // addresses is met twice and keeps its first place.
      if (std::find(names.begin(), names.end(), a->ifa_name) == names.end())
        names.emplace_back(a->ifa_name);
      break;
    }
  }
  ::freeifaddrs(list);
  return names;
}

std::set<std::string> xdpDesired(const config::FirewallConfig& fw,
                                 const std::vector<FirewallBlockedRow>& blocked) {
  std::set<std::string> want;
  for (const auto& row : blocked) {
    std::string ip(base::TrimSpace(row.IP));
    if (ip.empty() || ip.find('/') != std::string::npos || !validIP(ip)) continue;
    if (ipListed(fw.Allowlist, ip)) continue;
    want.insert(ip);
  }
  return want;
}

XDPHost XDPHost::Host(std::function<config::FirewallConfig()> firewall) {
  XDPHost h;
  h.firewall = std::move(firewall);
  h.interfaces = xdpInterfaces;
  // The blocked rows are fetched on each call, so every reconcile sees the current bans.
  h.desired = [](const config::FirewallConfig& fw) { return xdpDesired(fw, fwBlockedIPs(fw)); };
  return h;
}

namespace {

// xdp-filter takes a lock of its own and fails while another run holds it: the job that lifts a
// ban and the periodic loop are one at a time here.
std::mutex xdpMu;

// Adds and removes addresses until the filter's table is what is wanted; the addresses it
// still gets wrong.
std::vector<std::string> xdpSync(base::Writer* log, const std::set<std::string>& want) {
  std::vector<std::string> wrong;
  // Each pass starts from a fresh status, so a command's own result can be ignored: a failed add
  // or removal shows up as a difference again. A pass without differences ends the loop; after
  // three that all found some, the table is read once more to see what the last commands achieved.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto table = xdpDropTable(status());
    wrong.clear();
    for (const auto& ip : want)
      if (!table.count(ip)) {
        wrong.push_back(ip);
        base::Ignore(hostRun(log, {"ip", ip, "-m", "src"}));
      }
    for (const auto& [ip, n] : table)
      if (!want.count(ip)) {
        wrong.push_back(ip);
        base::Ignore(hostRun(log, {"ip", ip, "-m", "src", "-r"}));
      }
    if (wrong.empty()) return wrong;
  }
  auto table = xdpDropTable(status());
  wrong.clear();
  for (const auto& ip : want)
    if (!table.count(ip)) {
      xdpSay(log, "!! xdp-filter does not drop " + ip + "\n");
      wrong.push_back(ip);
    }
  for (const auto& [ip, n] : table)
    if (!want.count(ip)) {
      xdpSay(log, "!! xdp-filter still drops " + ip + "\n");
      wrong.push_back(ip);
    }
  return wrong;
}

}  // namespace

base::Result<void> xdpReconcile(base::Writer* log, bool installAllowed, const XDPHost& host) {
  std::scoped_lock lock(xdpMu);
  // Read under the lock, so a caller that had to wait acts on the settings as they are now.
  config::FirewallConfig fw = host.firewall();
  std::vector<std::string> ifaces = host.interfaces();
  std::string st = status();
  if (!fw.Enabled || !fw.XDP) {
    for (const auto& i : ifaces)
      if (xdpLoadedMode(st, i)) base::Ignore(hostRun(log, {"unload", i}));
    return {};
  }
  if (!xdpAvailable()) {
    // Without permission to install, a missing xdp-filter counts as success, not as an error.
    if (!installAllowed) return {};
    base::NullWriter discard;
    base::Ignore(system::RunStream(
        log ? *log : discard, "env",
        {"DEBIAN_FRONTEND=noninteractive", "NEEDRESTART_MODE=a", "NEEDRESTART_SUSPEND=1", "apt-get",
         "install", "-y", "--no-install-recommends", "xdp-tools"}));
  }
  ensureBPFFS(log);
  for (const auto& i : ifaces) {
    // An interface that already has the filter keeps it in whichever mode it runs, so one in skb
    // mode is not moved to native.
    if (xdpLoadedMode(st, i)) continue;
    // Native mode needs support in the network driver; skb mode is the generic fallback. If both
    // loads fail, the status check at the end reports it.
    if (!hostRun(log, {"load", "--mode", "native", "--policy", "allow", i}))
      base::Ignore(hostRun(log, {"load", "--mode", "skb", "--policy", "allow", i}));
  }
  auto wrong = xdpSync(log, host.desired(fw));

  // What the filter holds now, against what was asked.
  st = status();
  std::vector<std::string> unloaded;
  for (const auto& i : ifaces)
    if (!xdpLoadedMode(st, i)) {
      xdpSay(log, "!! xdp-filter is not loaded on " + i + "\n");
      unloaded.push_back(i);
    }
  // Wrong addresses take precedence in the returned error; interfaces without the filter have
  // still been logged above.
  if (!wrong.empty())
    return base::Err("xdp-filter does not hold the blocked list: {}", fmt::join(wrong, ", "));
  if (!unloaded.empty())
    return base::Err("xdp-filter is not loaded on {}", fmt::join(unloaded, ", "));
  return {};
}

void xdpLoop(std::stop_token stop, std::chrono::seconds period, const XDPHost& host) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is constantly false, so wait_for returns false on a timeout and on a stop alike;
  // the check inside is what ends the loop. The first reconcile comes one full period after the
  // start.
  while (!cv.wait_for(lock, stop, period, [] { return false; })) {
    if (stop.stop_requested()) return;
    config::FirewallConfig fw = host.firewall();
    // With the switch off the loop does nothing, so unloading is left to a direct xdpReconcile
    // call.
    if (fw.Enabled && fw.XDP) base::Ignore(xdpReconcile(nullptr, false, host));
  }
}

XDPInfo xdpInfoFrom(std::string_view st, const std::vector<std::string>& interfaces) {
  XDPInfo info;
  for (const auto& i : interfaces) {
    if (auto mode = xdpLoadedMode(st, i)) {
      info.ifaces.push_back(i);
      // The last loaded interface decides the mode shown when they differ.
      info.mode = *mode;
    }
  }
  info.on = !info.ifaces.empty();
  for (const auto& [ip, n] : xdpDropTable(st)) info.dropped += n;
  return info;
}

XDPInfo xdpInfo(const std::vector<std::string>& interfaces) {
  return xdpInfoFrom(status(), interfaces);
}

}  // namespace panel::firewall
