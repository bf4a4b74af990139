/*
 * Turns command output, configuration files and directory trees into plain facts about the host.
 * integrityIfaces ties the network half together: it runs ip twice, lets ifacesWithIP choose the
 * interfaces and ifacesUp supply their link state, then asks the boot reader of the given backend
 * about each one. Those boot readers go through globFiles and fileLines, which do not use the Oper
 * handed to integrityIfaces. The ELF walk and the name and port readers stand apart, and nothing
 * here keeps state between calls.
 */
#include "internal/integrity/facts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace panel::integrity {

std::string unitName(std::string_view name) {
  if (name == "panel" || name.ends_with(".service")) return std::string(name);
  return std::string(name) + ".service";
}

// The last colon counts, so "[::]:8443" gives 8443 although the address has colons of its own. A
// number too big for int64_t gives 0, but the port range is not checked: ":70000" gives 70000.
int64_t portOf(std::string_view listen) {
  size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view t = base::TrimSpace(listen.substr(colon + 1));
  // from_chars accepts a minus sign but no plus, so one leading plus is removed by hand.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int64_t port = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
  if (ec != std::errc() || ptr != t.data() + t.size() || t.empty()) return 0;
  return port;
}

bool isELF(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when path is a FIFO. The pread then fails
  // on it, as it does on a directory, and the answer is false.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  unsigned char head[4] = {};
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  return n == 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}

namespace {

// Appends the ELF files below dir (depth first, names sorted) to out.
void walkELF(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order, so sorting keeps the result the same from run to run. The handle is
  // already closed, so the recursion below holds no directories open.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string p = dir + "/" + n;
    struct stat st {};
    // lstat reports a link as a link; with stat, a link back to a parent directory would be walked
    // in circles.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walkELF(p, out);
    } else if (S_ISLNK(st.st_mode)) {
      // A link is followed to a file, never into a directory.
      struct stat target {};
      if (::stat(p.c_str(), &target) == 0 && !S_ISDIR(target.st_mode) && isELF(p)) out.push_back(p);
    } else if (S_ISREG(st.st_mode) && isELF(p)) {
      out.push_back(p);
    }
  }
}

}  // namespace

std::vector<std::string> enumerateStackELF(const std::string& dir) {
  std::vector<std::string> out;
  walkELF(dir, out);
  return out;
}

std::set<std::string> ifacesWithIP(std::string_view ipAddrOut) {
  std::set<std::string> out;
  for (const std::string& line : splitLines(ipAddrOut)) {
    std::vector<std::string> f = base::Fields(line);
    if (f.size() < 4 || (f[2] != "inet" && f[2] != "inet6")) continue;
    const std::string& addr = f[3];
    if (f[1] == "lo" || addr.starts_with("127.") || addr.starts_with("::1") ||
        addr.starts_with("fe80")) {
      continue;
    }
    out.insert(f[1]);
  }
  return out;
}

std::map<std::string, bool> ifacesUp(std::string_view ipLinkOut) {
  std::map<std::string, bool> out;
  for (const std::string& line : splitLines(ipLinkOut)) {
    size_t a = line.find(':');
    if (a == std::string::npos) continue;
    size_t b = line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::string name(base::TrimSpace(std::string_view(line).substr(a + 1, b - a - 1)));
    // A VLAN is printed as "eth0.100@eth0"; the cut leaves "eth0.100", the key that
    // integrityIfaces looks up. Without an "@" the name stays whole.
    name = name.substr(0, name.find('@'));
    std::string_view rest = std::string_view(line).substr(b + 1);
    // Loopback reports "state UNKNOWN" while up, hence the look at the flags. LOWER_UP alone does
    // not match, nor does a list ending in ",UP>", which then needs "state UP".
    out[name] = rest.find("state UP") != std::string_view::npos ||
                rest.find(",UP,") != std::string_view::npos ||
                rest.find("<UP,") != std::string_view::npos;
  }
  return out;
}

std::vector<std::string> globFiles(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const std::string& p : patterns) {
    if (p.find_first_of("*?[") == std::string::npos) {
      out.push_back(p);
      continue;
    }
    for (std::string& m : sysOper().Glob(p)) out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> fileLines(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return {};
  return splitLines(*text);
}

bool ifupdownAutoStart(std::string_view name) {
  for (const std::string& file : globFiles({"/etc/network/interfaces", "/etc/network/interfaces.d/*"})) {
    for (const std::string& line : fileLines(file)) {
      std::vector<std::string> f = base::Fields(line);
      if (f.size() < 2 || (f[0] != "auto" && f[0] != "allow-hotplug")) continue;
      // Whole words are compared, so "eth0" is not found in a line that names only "eth0.100".
      if (std::find(f.begin() + 1, f.end(), name) != f.end()) return true;
    }
  }
  return false;
}

bool netplanManaged(std::string_view name) {
  std::string key = std::string(name) + ":";
  std::string match = "Name=" + std::string(name);
  for (const std::string& file : globFiles({"/etc/netplan/*.yaml", "/etc/systemd/network/*.network"})) {
    for (const std::string& line : fileLines(file)) {
      std::string_view t = base::TrimSpace(line);
      // The whole trimmed line must match: "ens3:" counts, "ens3: {dhcp4: true}" and "Name=ens*"
      // do not.
      if (t == key || t == match) return true;
    }
  }
  return false;
}

std::vector<IfaceState> integrityIfaces(Oper& op, const std::string& backend) {
  std::set<std::string> withIP = ifacesWithIP(op.Run("ip", {"-o", "addr", "show"}).text);
  std::map<std::string, bool> up = ifacesUp(op.Run("ip", {"-o", "link", "show"}).text);
  std::vector<IfaceState> out;
  for (const std::string& name : withIP) {
    // An interface absent from the link output stays in the result and counts as down.
    auto it = up.find(name);
    bool onBoot = backend == "ifupdown" ? ifupdownAutoStart(name) : netplanManaged(name);
    out.push_back({name, it != up.end() && it->second, onBoot, true});
  }
  return out;  // the set is already in byte order
}

}  // namespace panel::integrity
