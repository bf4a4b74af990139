// Checks of the network set-up, filesystems, runtime directories and certificates.

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/integrity/catalogue.h"

namespace panel::integrity {

namespace {

// Both limits are inclusive percentages. checkDiskSpace tests the critical one first, so kDiskLow
// has to stay below it for the warning to be reachable.
constexpr int64_t kDiskCritical = 95;
constexpr int64_t kDiskLow = 90;
constexpr int64_t kExpiryWindow = 1209600;  // 14 days
constexpr int64_t kDaySeconds = 86400;

// The problem of one runtime directory, empty when it is sound.
std::string runtimeDirProblem(Oper& op, const RuntimeDir& d) {
  if (!op.Exists(d.Path)) return d.Path + " (missing)";
  // A negative OwnerUID means that existence is enough and the owner is not looked at.
  if (d.OwnerUID >= 0) {
    Oper::OwnerIDs o = op.Owner(d.Path);
    // Root may own the directory if the group is the expected one: with 33:33 wanted, 0:33 passes
    // and 0:0 does not. When the user already matches, the group is not compared.
    bool groupsRoot = d.OwnerGID >= 0 && o.uid == 0 && o.gid == d.OwnerGID;
    // An owner that could not be read (o.ok false) is not counted as a problem.
    if (o.ok && o.uid != d.OwnerUID && !groupsRoot) return d.Path + " (wrong owner)";
  }
  return {};
}

}  // namespace

// Each interface lands in at most one list, and a down one is not also checked for boot. Any down
// interface decides the result, so the boot warning appears only once all addressed interfaces are
// up. The message joins names by commas, the fix argument by blanks.
Result checkNetworkInterfaces(Oper&, const Input& in) {
  if (in.Ifaces.empty()) return result("skip");
  std::vector<std::string> down, notOnBoot;
  for (const IfaceState& i : in.Ifaces) {
    if (!i.HasIP) continue;
    if (!i.Up) {
      down.push_back(i.Name);
    } else if (!i.OnBoot) {
      notOnBoot.push_back(i.Name);
    }
  }
  if (!down.empty()) {
    return result("fail", "down: " + join(down, ", ")).withFix("iface-up", join(down, " "));
  }
  if (!notOnBoot.empty()) return result("warn", "no auto-up on boot: " + join(notOnBoot, ", "));
  return result("ok", "all addressed interfaces up + persistent");
}

std::set<std::string> boundAddrs(std::string_view ipOut) {
  std::set<std::string> addrs;
  for (const std::string& line : splitLines(ipOut)) {
    std::vector<std::string> f = base::Fields(line);
    // Testing i + 1 keeps f[i + 1] in range and, unlike size() - 1, cannot wrap round on an empty
    // line.
    for (size_t i = 0; i + 1 < f.size(); ++i) {
      if (f[i] == "inet" || f[i] == "inet6") addrs.insert(f[i + 1].substr(0, f[i + 1].find('/')));
    }
  }
  return addrs;
}

// Addresses are compared as text, so ServerIPs must be spelled the way ip prints them:
// "2001:DB8::5" would not match "2001:db8::5".
Result checkIPBound(Oper& op, const Input& in) {
  if (in.ServerIPs.empty()) return result("skip");
  std::set<std::string> bound = boundAddrs(op.Run("ip", {"-o", "addr", "show"}).text);
  std::vector<std::string> unbound;
  for (const std::string& ip : in.ServerIPs) {
    if (!bound.contains(ip)) unbound.push_back(ip);
  }
  if (unbound.empty()) return result("ok", "all expected addresses bound");
  return result("fail", "not bound: " + join(unbound, ", "));
}

Result checkDNSResolver(Oper& op, const Input&) {
  auto conf = op.ReadFile("/etc/resolv.conf");
  if (!conf) return result("fail", "/etc/resolv.conf unreadable");
  for (const std::string& line : splitLines(*conf)) {
    // The first such line settles it; neither its address nor whether the server answers is
    // examined. A line starting with "#" does not match.
    if (base::TrimSpace(line).starts_with("nameserver")) return result("ok", "resolver configured");
  }
  return result("fail", "no nameserver in /etc/resolv.conf");
}

Result checkReplyRouting(Oper&, const Input& in) {
  if (!in.MultiNIC) return result("skip");
  if (!in.SourceRoute) {
    return result("warn",
                  "multi-homed but source routing is off \u2014 a secondary IP may be unreachable "
                  "from outside; enable it in Network \u2192 source routing");
  }
  return result("ok", "source routing on \u2014 each IP replies from its own interface");
}

Result checkRuntimeDirs(Oper& op, const Input& in) {
  if (in.RuntimeDirs.empty()) return result("skip");
  std::vector<std::string> problems;
  const RuntimeDir* fix = nullptr;
  // Iterating by reference matters, because fix keeps the address of an element after the loop;
  // with a copy it would dangle.
  for (const RuntimeDir& d : in.RuntimeDirs) {
    std::string p = runtimeDirProblem(op, d);
    if (p.empty()) continue;
    problems.push_back(std::move(p));
    // A result carries one fix, so the first faulty directory that has a FixID supplies it, while
    // the message still lists every problem.
    if (fix == nullptr && !d.FixID.empty()) fix = &d;
  }
  if (problems.empty()) return result("ok", "runtime directories present");
  Result r = result("fail", join(problems, ", "));
  return fix == nullptr ? r : r.withFix(fix->FixID, fix->Path);
}

Result checkDiskSpace(Oper&, const Input& in) {
  if (in.Disks.empty()) return result("skip");
  std::vector<std::string> critical, low;
  for (const DiskFS& d : in.Disks) {
    std::string note = fmt::format("{} ({}%)", d.Mount, d.UsedPct);
    // 95 is critical, 94 and 90 are low, 89 is not mentioned. If anything is critical, the low
    // ones are left out of the result.
    if (d.UsedPct >= kDiskCritical) {
      critical.push_back(std::move(note));
    } else if (d.UsedPct >= kDiskLow) {
      low.push_back(std::move(note));
    }
  }
  if (!critical.empty()) return result("fail", "critically full: " + join(critical, ", "));
  if (!low.empty()) return result("warn", "running low: " + join(low, ", "));
  return result("ok", "disk usage healthy");
}

Result checkDiskQuota(Oper&, const Input& in) {
  if (!in.QuotaExpected) return result("skip");
  if (!in.QuotaActive) {
    return result("warn",
                  "a plan sets a disk limit but user quotas aren't enabled on /home \u2014 the "
                  "limit isn't enforced (enable usrquota, or the limit is advisory only)");
  }
  return result("ok", "disk quotas active");
}

Result checkCertExpiry(Oper&, const Input& in) {
  if (in.Certs.empty()) return result("skip");
  std::vector<std::string> missing, expired, expiring;
  for (const CertSpec& c : in.Certs) {
    if (c.Missing) {
      // The order of these branches matters. Zero stands for an unknown expiry and must be caught
      // before the comparison with NowUnix, which would otherwise report it as expired.
      missing.push_back(c.Label);
    } else if (c.NotAfterUnix == 0) {
      continue;
    } else if (c.NotAfterUnix < in.NowUnix) {
      expired.push_back(c.Label);
    } else if (c.NotAfterUnix - in.NowUnix < kExpiryWindow) {
      // Division drops the part day: 1206000 seconds left (13 days 23 hours) shows as "13d", and
      // less than a day as "0d".
      expiring.push_back(
          fmt::format("{} ({}d)", c.Label, (c.NotAfterUnix - in.NowUnix) / kDaySeconds));
    }
  }
  // Missing and expired certificates share one failure, as in "missing: a; expired: b, c". The
  // expiring ones are reported only when both lists are empty.
  if (!missing.empty() || !expired.empty()) {
    std::vector<std::string> parts;
    if (!missing.empty()) parts.push_back("missing: " + join(missing, ", "));
    if (!expired.empty()) parts.push_back("expired: " + join(expired, ", "));
    return result("fail", join(parts, "; "));
  }
  if (!expiring.empty()) return result("warn", "expiring soon: " + join(expiring, ", "));
  return result("ok", "all certificates valid");
}

// Both sides are trimmed and lowercased before comparing, so case and stray blanks do not matter.
// An empty names list covers nothing.
bool nameCovered(std::string_view hostname, const std::vector<std::string>& names) {
  std::string host = base::ToLower(base::TrimSpace(hostname));
  auto dots = [](std::string_view s) { return std::count(s.begin(), s.end(), '.'); };
  for (const std::string& n : names) {
    std::string name = base::ToLower(base::TrimSpace(n));
    if (name == host) return true;
    // A wildcard stands for exactly one label. "*.example.com" needs the ending ".example.com" and
    // two dots: "a.example.com" passes, "a.b.example.com" has three dots and fails, and
    // "example.com" lacks the ending.
    if (name.starts_with("*.") && host.ends_with(std::string_view(name).substr(1)) &&
        dots(host) == dots(name)) {
      return true;
    }
  }
  return false;
}

Result checkCertHostname(Oper&, const Input& in) {
  std::vector<std::string> notes;
  bool any = false;
  for (const CertSpec& c : in.Certs) {
    // Entries without a file, a hostname or names cannot be compared. They leave any unset, so a
    // list made only of them gives "skip" and not "ok".
    if (c.Missing || c.Hostname.empty() || c.DNSNames.empty()) continue;
    any = true;
    if (!nameCovered(c.Hostname, c.DNSNames)) notes.push_back(c.Label + " (" + c.Hostname + ")");
  }
  if (!any) return result("skip");
  if (notes.empty()) return result("ok", "certificate names match hostnames");
  return result("warn", "hostname not in certificate: " + join(notes, ", "));
}

}  // namespace panel::integrity
