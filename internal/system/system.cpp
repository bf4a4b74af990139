/*
 * Runs host programs and builds the package, service, debconf, address and mount helpers on top of
 * that. RunStream and RunOutputFull both start a Cmd made by commandFor; the first streams into
 * the caller's writer, the second captures the text, and RunOutput and run shape that result
 * further. The apt helpers that take package names pass through aptGet, which checks the names
 * first. SetDebconfSelections prepares its own Cmd because it has to feed standard input.
 */
#include "internal/system/system.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/system/admin.h"

namespace panel::system {

namespace {

const std::vector<std::string> kAptEnv = {"DEBIAN_FRONTEND=noninteractive", "NEEDRESTART_MODE=a"};

// Both streams go to the one writer w, which keeps them interleaved, and the new process group
// lets the end of ctx kill the program's children too. The Cmd only points to w, so w must outlive
// the run.
Cmd commandFor(base::Writer* w, std::string_view name, const std::vector<std::string>& args,
               const base::Context& ctx) {
  return Cmd{.Path = std::string(name),
             .Args = args,
             .Env = mergeEnv(inheritedEnv(), kAptEnv),
             .Stdout = w,
             .Stderr = w,
             .Setpgid = true,
             .Ctx = ctx};
}

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether s is a Debian package name: [a-z0-9][a-z0-9+.-]*.
bool validPkgName(std::string_view s) {
  if (s.empty() || !(isLower(s[0]) || isDigit(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return isLower(c) || isDigit(c) || c == '+' || c == '.' || c == '-';
  });
}

// Whether s is an architecture qualifier: [a-z0-9][a-z0-9-]*.
bool validArch(std::string_view s) {
  if (s.empty() || !(isLower(s[0]) || isDigit(s[0]))) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return isLower(c) || isDigit(c) || c == '-'; });
}

// Whether s is a Debian version: a digit first, then letters, digits and . + ~ : -.
bool validVersion(std::string_view s) {
  if (s.empty() || !isDigit(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr(".+~:-", c) != nullptr;
  });
}

// An apt package argument: name[:arch][=version]. Anything else could smuggle an option
// ("-o...") into apt-get, which runs as root.
bool validAptArg(std::string_view s) {
  std::string_view version;
  // The version is cut off first because it may itself contain a colon: "bind9=1:9.18" gives
  // version "1:9.18" and name "bind9", whereas "bind9:amd64" has its colon in the name part and
  // gives the architecture "amd64". An empty part, as in "bind9=" or "bind9:", is refused.
  if (auto eq = s.find('='); eq != std::string_view::npos) {
    version = s.substr(eq + 1);
    s = s.substr(0, eq);
    if (!validVersion(version)) return false;
  }
  if (auto colon = s.find(':'); colon != std::string_view::npos) {
    if (!validArch(s.substr(colon + 1))) return false;
    s = s.substr(0, colon);
  }
  return validPkgName(s);
}

base::Result<void> aptGet(base::Writer& w, std::vector<std::string> args,
                          const std::vector<std::string>& pkgs) {
  // Every name is checked before the command starts, so one bad name means that none of the
  // packages is touched.
  for (const auto& p : pkgs)
    if (!validAptArg(p)) return base::Err("invalid package name {}", base::Quote(p));
  args.insert(args.end(), pkgs.begin(), pkgs.end());
  return RunStream(w, "apt-get", args);
}

// Lists the addresses of one family, IPv6 when v6 is set and IPv4 otherwise; if the interfaces
// cannot be read the list is empty, with no error.
std::vector<std::string> serverAddrs(bool v6) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // getifaddrs also reports entries without an address, whose pointer is null.
    if (!ifa->ifa_addr || !ifa->ifa_netmask) continue;
    char text[INET6_ADDRSTRLEN] = {};
    bool isV4 = false;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      in_addr a = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr;
      uint32_t h = ntohl(a.s_addr);
      if ((h >> 24) == 127 || (h >> 16) == 0xa9fe) continue;  // loopback, 169.254.0.0/16
      isV4 = true;
      ::inet_ntop(AF_INET, &a, text, sizeof text);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      in6_addr a = reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&a)) {
        in_addr v4;
        std::memcpy(&v4, a.s6_addr + 12, 4);
        uint32_t h = ntohl(v4.s_addr);
        if ((h >> 24) == 127 || (h >> 16) == 0xa9fe) continue;
        isV4 = true;
        ::inet_ntop(AF_INET, &v4, text, sizeof text);
      } else {
        if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a)) continue;
        ::inet_ntop(AF_INET6, &a, text, sizeof text);
      }
    } else {
      continue;
    }
    // The two flags differ exactly when the family is the wanted one: an IPv4 address with v6
    // false, or an IPv6 address with v6 true.
    if (isV4 != v6) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

base::Result<void> RunStream(base::Writer& w, std::string_view name,
                             const std::vector<std::string>& args, const base::Context& ctx) {
  return RunCmd(commandFor(&w, name, args, ctx));
}

Output RunOutputFull(std::string_view name, const std::vector<std::string>& args,
                     const base::Context& ctx) {
  // A program that is not found keeps its own message; every other failure names the command.
  if (auto found = findCmd(name); !found) return Output{"", base::Err(found.error())};
  base::StringWriter captured;
  base::Result<void> r = RunCmd(commandFor(&captured, name, args, ctx));
  if (!r) r = base::Err(r.error().Wrap(fmt::format("{} {}", name, base::FormatList(args))));
  return Output{captured.str(), std::move(r)};
}

base::Result<std::string> RunOutput(std::string_view name, const std::vector<std::string>& args,
                                    const base::Context& ctx) {
  Output out = RunOutputFull(name, args, ctx);
  if (!out.err) return base::Err(out.err.error());
  return std::move(out.text);
}

base::Result<void> run(std::string_view name, const std::vector<std::string>& args) {
  Output out = RunOutputFull(name, args);
  if (out.err) return {};
  std::string_view text = base::TrimSpace(out.text);
  // Without a newline find_last_of gives npos, and npos + 1 wraps to 0, so a single line is taken
  // whole; "a\nb" gives "b".
  std::string_view last = text.substr(text.find_last_of('\n') + 1);
  if (last.empty()) return out.err;
  return base::Err("{}: {}", out.err.error().message(), last);
}

base::Result<void> Shell(base::Writer& w, std::string_view script, const base::Context& ctx) {
  // sh parses the script, so a value placed in it must already be quoted by the caller.
  return RunStream(w, "sh", {"-c", std::string(script)}, ctx);
}

base::Result<void> Systemctl(const std::vector<std::string>& args) {
  return run("systemctl", args);
}

base::Result<void> AptUpdate(base::Writer& w) { return RunStream(w, "apt-get", {"update"}); }

base::Result<void> AptInstall(base::Writer& w, const std::vector<std::string>& pkgs) {
  return aptGet(
      w, {"install", "-y", "--no-install-recommends", "-o", "Dpkg::Options::=--force-confold"},
      pkgs);
}

base::Result<void> AptUpgradePkgs(base::Writer& w, const std::vector<std::string>& pkgs) {
  return aptGet(w, {"install", "-y", "--only-upgrade", "-o", "Dpkg::Options::=--force-confold"},
                pkgs);
}

base::Result<void> AptPurge(base::Writer& w, const std::vector<std::string>& pkgs) {
  return aptGet(w, {"purge", "-y"}, pkgs);
}

bool SvcEnabled(std::string_view unit) {
  // The decision rests on the printed word and not on the exit status, so out.err is not looked
  // at; a failed call whose text is none of the words below counts as not enabled.
  Output out = RunOutputFull("systemctl", {"is-enabled", std::string(unit)});
  std::string_view answer = out.text;
  auto first = answer.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return false;
  answer = answer.substr(first, answer.find_last_not_of(" \t\r\n\v\f") - first + 1);
  static const char* const kEnabled[] = {"enabled",  "enabled-runtime", "static",   "alias",
                                         "indirect", "generated",       "transient"};
  return std::any_of(std::begin(kEnabled), std::end(kEnabled),
                     [answer](const char* e) { return answer == e; });
}

void EnableIfNeeded(base::Writer& w, const std::vector<std::string>& units) {
  std::vector<std::string> args = {"enable"};
  for (const auto& u : units)
    if (!SvcEnabled(u)) args.push_back(u);
  // Only the word "enable" is in args, so every unit is enabled already and there is nothing to
  // run.
  if (args.size() == 1) return;
  base::Ignore(RunStream(w, "systemctl", args));  // failures show in w only
}

// Scans the file line by line. A matching "Name: " line opens the stanza, a blank line closes it,
// and the first "Value: " line inside decides the answer; a value is therefore found only after
// its name. An unreadable file, an unknown question or a stanza without a value gives false.
bool DebconfHolds(const std::string& configDat, std::string_view name, std::string_view value) {
  auto text = base::ReadFile(configDat);
  if (!text) return false;
  std::string_view rest = *text;
  bool inStanza = false;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      inStanza = false;
    } else if (line.starts_with("Name: ")) {
      inStanza = line.substr(6) == name;
    } else if (inStanza && line.starts_with("Value: ")) {
      return line.substr(7) == value;
    }
  }
  return false;
}

void EnsureNoninteractiveApt() {
  if (DebconfHolds("/var/cache/debconf/config.dat", "man-db/auto-update", "false")) return;
  if (!findCmd("debconf-set-selections")) return;
  // The second and fourth fields of this line, the question and its value, are what the
  // DebconfHolds call above looks for, so they must change together.
  base::Ignore(SetDebconfSelections("man-db man-db/auto-update boolean false\n"));
}

base::Result<void> SetDebconfSelections(std::string_view answers) {
  // The command only points to in and out; both live until RunCmd has waited for the program.
  StringReader in{std::string(answers)};
  base::StringWriter out;
  Cmd cmd{.Path = "debconf-set-selections",
          .Env = mergeEnv(inheritedEnv(), {"DEBIAN_FRONTEND=noninteractive"}),
          .Stdin = &in,
          .Stdout = &out,
          .Stderr = &out};
  if (auto r = RunCmd(cmd); !r) {
    return base::Err("debconf-set-selections: {}: {}", r.error().message(),
                     base::TrimSpace(out.str()));
  }
  return {};
}

std::vector<std::string> ServerIPs() { return serverAddrs(false); }

std::vector<std::string> ServerIP6s() { return serverAddrs(true); }

std::vector<std::string> MountsUnder(const std::string& dir) {
  std::vector<std::string> out;
  for (Mount& m : ReadMounts()) {
    // The added slash keeps siblings out: for "/srv/a" it accepts "/srv/a/x" but not "/srv/ab".
    // For the same reason dir must come without a trailing slash.
    if (m.Target == dir || m.Target.starts_with(dir + "/")) out.push_back(std::move(m.Target));
  }
  return out;
}

void UnmountUnder(const std::string& dir) {
  std::vector<std::string> points = MountsUnder(dir);
  // A mount inside another has the longer path, so sorting by length puts "/a/b" before "/a" and
  // the inner one is detached first.
  std::stable_sort(points.begin(), points.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // With -l a mount that is still in use is detached from the tree at once and cleaned up when it
  // is no longer busy.
  for (const auto& p : points) base::Ignore(run("umount", {"-l", p}));
}

}  // namespace panel::system
