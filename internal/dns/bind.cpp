#include "internal/dns/bind.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/dns/install.h"
#include "internal/dns/manager.h"
#include "internal/dns/zone.h"
#include "internal/ledger/ledger.h"
#include "internal/system/system.h"

namespace panel::dns {

namespace fs = std::filesystem;

namespace {

// Guards the include file: two zones changed at once must not drop each other's line.
std::mutex includeMu;

std::vector<std::string> splitComma(std::string_view list) {
  std::vector<std::string> out;
  std::string_view rest = base::TrimSpace(list);
  if (rest.empty()) return out;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view piece = base::TrimSpace(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

bool isIPAddress(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool isNetwork(const std::string& s) {
  size_t slash = s.find('/');
  if (slash == std::string::npos) return false;
  std::string addr = s.substr(0, slash), bits = s.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 ||
      bits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  unsigned char buf[16];
  int max = ::inet_pton(AF_INET, addr.c_str(), buf) == 1    ? 32
            : ::inet_pton(AF_INET6, addr.c_str(), buf) == 1 ? 128
                                                            : -1;
  return max > 0 && std::stoi(bits) <= max;
}

std::string strip(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

bool bindIDs(uid_t& uid, gid_t& gid) {
  struct passwd* pw = ::getpwnam("bind");
  if (pw == nullptr) return false;
  uid = pw->pw_uid;
  gid = pw->pw_gid;
  return true;
}

// Keeps the host's text of a BIND file before the panel first changes it, and notes it in the
// ledger so that an uninstall puts it back; a copy kept earlier is the host's and stays.
void keepHostCopy(const std::string& path, std::string_view text) {
  std::string copy = ledger::SavedCopy(path);
  if (!base::Exists(copy) && !writeInPlace(copy, text, 0644)) return;
  ledger::Entry e;
  e.Component = "dns";
  e.Restores = {path};
  base::Ignore(ledger::Record(e));
}

}  // namespace

base::Result<void> writeInPlace(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return base::Err(base::ErrnoError("open " + path));
  // Before the first byte: a private key must never sit in a file others can read.
  ::fchmod(fd, mode);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Err(base::ErrnoError("write " + path, e));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::Err(base::ErrnoError("close " + path));
  return {};
}

std::optional<int64_t> incomingQueries(std::string_view dump) {
  bool inRequests = false;
  std::optional<int64_t> count;
  for (std::string_view line : base::Lines(dump)) {
    if (line.starts_with("++ ")) {
      inRequests = line.starts_with("++ Incoming Requests ++");
      continue;
    }
    std::vector<std::string> f = base::Fields(line);
    if (!inRequests || f.size() != 2 || f[1] != "QUERY") continue;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), v);
    if (ec == std::errc() && p == f[0].data() + f[0].size()) count = v;
  }
  return count;
}

std::optional<int64_t> BindQueryCount(const std::string& statsFile) {
  // named appends every dump; the file is emptied (never created, no link followed) first.
  int fd = ::open(statsFile.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  if (!system::RunOutputFull("rndc", {"stats"}).err) return std::nullopt;
  auto dump = base::ReadFile(statsFile);
  if (!dump) return std::nullopt;
  return incomingQueries(*dump);
}

base::Result<void> bindRun(std::string_view cmd, const std::vector<std::string>& args) {
  auto out = system::RunOutputFull(cmd, args);
  if (!out.err) return base::Err("{} failed: {}", cmd, base::TrimSpace(out.text));
  return {};
}

namespace {

// Line n (from 1) of text, white space collapsed; empty when there is none.
std::string lineOf(std::string_view text, int n) {
  for (int at = 1; !text.empty(); ++at) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (at == n) {
      std::string out;
      for (char c : base::TrimSpace(line)) {
        bool space = c == ' ' || c == '\t';
        if (space && (out.empty() || out.back() == ' ')) continue;
        out += space ? ' ' : c;
      }
      return out;
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return "";
}

}  // namespace

namespace {

// The tab-separated fields of one of the panel's own record lines.
std::vector<std::string_view> zoneFields(std::string_view line) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) return out;
    start = tab + 1;
  }
}

bool isSOALine(std::string_view line) { return line.starts_with("@\tIN\tSOA\t"); }

// "<name> <ttl> IN TXT <token>" with name "_acme-challenge" or "_acme-challenge.<labels>".
bool isChallengeLine(std::string_view line, std::string* name) {
  auto f = zoneFields(line);
  if (f.size() != 5 || f[2] != "IN" || f[3] != "TXT") return false;
  std::string_view n = f[0];
  if (n != "_acme-challenge" && !n.starts_with("_acme-challenge.")) return false;
  for (char c : n)
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'))
      return false;
  if (n.ends_with('.') || n.find("..") != std::string_view::npos) return false;
  if (f[1].empty() || f[1].size() > 10 ||
      !std::all_of(f[1].begin(), f[1].end(), [](unsigned char c) { return std::isdigit(c); }))
    return false;
  std::string_view v = f[4];
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v.empty() || v.size() > 128) return false;
  for (char c : v)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  *name = std::string(n);
  return true;
}

}  // namespace

bool challengeOnlyChange(std::string_view before, std::string_view after) {
  if (before.empty() || after.empty()) return false;
  std::multiset<std::string_view> old;
  for (std::string_view l : base::Lines(before)) old.insert(l);
  std::vector<std::string_view> added;
  std::vector<std::string_view> now = base::Lines(after);
  for (std::string_view l : now) {
    auto it = old.find(l);
    if (it != old.end())
      old.erase(it);
    else
      added.push_back(l);
  }
  int soa = 0;
  std::vector<std::string> names;
  for (std::string_view l : old) {
    std::string name;
    if (isSOALine(l))
      ++soa;
    else if (!isChallengeLine(l, &name))
      return false;
  }
  for (std::string_view l : added) {
    std::string name;
    if (isSOALine(l))
      --soa;
    else if (isChallengeLine(l, &name))
      names.push_back(std::move(name));
    else
      return false;
  }
  if (soa != 0) return false;
  // A new TXT record beside a CNAME, below a delegation or below a DNAME is what named refuses
  // or hides: those changes take the full check.
  for (const std::string& name : names) {
    std::vector<std::string> above;
    for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1))
      above.push_back(name.substr(dot + 1));
    for (std::string_view l : now) {
      auto f = zoneFields(l);
      if (f.size() < 4) continue;
      std::string_view owner = f[0], type = f.size() >= 5 ? f[3] : f[2];
      if (owner == name && type != "TXT") return false;
      if (type == "DNAME" &&
          (owner == "@" || std::find(above.begin(), above.end(), owner) != above.end()))
        return false;
      if (type == "NS" && std::find(above.begin(), above.end(), owner) != above.end()) return false;
    }
  }
  return true;
}

base::Result<void> checkZoneFile(std::string_view zone, const std::string& file,
                                 std::string_view text) {
  // The default "-i full" also resolves every out-of-zone MX, SRV and NS target through the
  // host's resolver: most of the check's time, an answer that depends on the network, and a
  // check named itself never makes on load.
  auto out = system::RunOutputFull("named-checkzone", {"-i", "local", std::string(zone), file});
  if (out.err) return {};
  // BIND's lines read "<stage>: <file>:<line>: <reason>"; the summary lines after them name
  // the file again and add nothing.
  std::vector<std::string> reasons;
  std::string_view rest = out.text;
  const std::string mark = file + ":";
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t at = line.find(mark);
    if (at == std::string_view::npos) continue;
    std::string_view tail = line.substr(at + mark.size());
    size_t colon = tail.find(": ");
    int n = 0;
    for (char c : tail.substr(0, colon))
      n = std::isdigit(static_cast<unsigned char>(c)) ? n * 10 + (c - '0') : -1;
    if (colon == std::string_view::npos || n <= 0) continue;
    std::string record = lineOf(text, n);
    if (record.size() > 80) record = record.substr(0, 77) + "...";
    std::string reason(base::TrimSpace(tail.substr(colon + 2)));
    reasons.push_back(fmt::format("record {}: {}", base::Quote(record), reason));
  }
  if (reasons.empty()) {
    // Nothing points at a line: BIND's own words, without the file's path.
    std::string said(base::TrimSpace(out.text));
    for (size_t at = said.find(file); at != std::string::npos; at = said.find(file, at))
      said.replace(at, file.size(), "the zone file");
    return base::Err("BIND refused the zone {}: {}", zone, said);
  }
  return base::Err("BIND refused the zone {}: {}", zone, fmt::join(reasons, "; "));
}

std::string bindACL(std::string_view list) {
  auto items = splitComma(list);
  if (items.empty()) return "{ none; }";
  std::string out = "{ ";
  for (const auto& i : items) out += i + "; ";
  return out + "}";
}

base::Result<void> checkAddressList(std::string_view what, std::string_view list,
                                    bool allowNetworks) {
  for (const auto& item : splitComma(list)) {
    if (isIPAddress(item) || (allowNetworks && isNetwork(item))) continue;
    return base::Err("{}: {} is not an IP address{} (no port or host name)", what,
                     base::Quote(item), allowNetworks ? " or network" : "");
  }
  return {};
}

std::string renderBindOptions(const std::vector<std::string>& listen, const BindSettings& s) {
  std::string o = "// Managed by Brelvane Panel — do not edit by hand.\n";
  o += "options {\n";
  o += "\tdirectory \"/var/cache/bind\";\n";
  o += "\tlisten-on port 53 {";
  for (const auto& a : listen) o += " " + a + ";";
  o += " };\n";
  o += "\tlisten-on-v6 { none; };\n";
  o += "\trecursion no;\n";
  o += "\tallow-query { any; };\n";
  o += "\tallow-transfer " + bindACL(s.AllowTransfer) + ";\n";
  if (!base::TrimSpace(s.AlsoNotify).empty()) o += "\talso-notify " + bindACL(s.AlsoNotify) + ";\n";
  o += fmt::format("\tnotify {};\n", s.Notify ? "yes" : "no");
  o += fmt::format("\tminimal-responses {};\n", s.MinimalResponses ? "yes" : "no");
  if (s.HideVersion) o += "\tversion none;\n";
  if (s.TCPClients > 0) o += fmt::format("\ttcp-clients {};\n", s.TCPClients);
  if (s.RateLimit > 0)
    o += fmt::format("\trate-limit {{ responses-per-second {}; }};\n", s.RateLimit);
  o += "\tdnssec-validation no;\n";
  o += "};\n";
  return o;
}

base::Result<void> Manager::applyBind(base::Writer& log,
                                      std::optional<std::vector<std::string>> serverIPs) {
  dns::Config cfg = Config();
  std::vector<std::string> listen = cfg.ListenSet(serverIPs ? *serverIPs : system::ServerIPs());
  BindSettings s = cfg.Bind.IsZero() ? BindSettings::Defaults() : cfg.Bind;
  // BIND refuses a whole configuration over one bad list entry; say which one before anything
  // is written.
  TRY(checkAddressList("allow-transfer", s.AllowTransfer, true));
  TRY(checkAddressList("also-notify", s.AlsoNotify, false));
  for (const auto& ip : listen) {
    if (!isIPAddress(ip))
      return base::Err("listen address {} is not an IP address", base::Quote(ip));
  }

  auto old = base::ReadFile(kBindOptions);
  if (old) keepHostCopy(kBindOptions, *old);
  TRY(writeInPlace(kBindOptions, renderBindOptions(listen, s), 0644));
  auto restore = [&] {
    if (old) base::Ignore(writeInPlace(kBindOptions, *old, 0644));
  };
  if (!sh(log, "named-checkconf", {})) {
    base::Ignore(log.Write("!! named-checkconf failed — reverting options\n"));
    restore();
    return base::Err("BIND config test failed");
  }
  if (sh(log, "systemctl", {"restart", "named"})) return waitActive("named", log);
  base::Ignore(log.Write("!! BIND did not restart — reverting options\n"));
  restore();
  base::Ignore(sh(log, "systemctl", {"restart", "named"}));
  return base::Err("BIND {} failed", "restart");
}

std::string buildMasterZoneFile(std::string_view zone, const std::vector<Nameserver>& ns,
                                uint32_t serial, const ZoneDefaults& d) {
  std::string z(zone);
  std::string f = fmt::format("$TTL {}\n", d.DefaultTTL);
  f += "@\tIN\tSOA\t" + soaContent(ns.front().Hostname, zone, serial, d) + "\n";
  for (const auto& n : ns) f += "@\tIN\tNS\t" + strip(canon(n.Hostname)) + ".\n";
  for (const auto& n : ns) {
    std::string host = strip(canon(n.Hostname));
    std::string type = n.IP.find(':') != std::string::npos ? "AAAA" : "A";
    if (host == z) {
      f += "@\tIN\t" + type + "\t" + n.IP + "\n";
    } else if (host.size() > z.size() + 1 && host.ends_with("." + z)) {
      f += host.substr(0, host.size() - z.size() - 1) + "\tIN\t" + type + "\t" + n.IP + "\n";
    }
  }
  return f;
}

std::string recordLines(const std::vector<RR>& records, const ZoneDefaults& d) {
  std::string out;
  for (const auto& r : records) {
    out += fmt::format("{}\t{}\tIN\t{}\t{}\n", r.Name.empty() ? "@" : r.Name,
                       r.TTL > 0 ? r.TTL : d.DefaultTTL, r.Type, r.Content);
  }
  return out;
}

std::string bindProvider::masterFile(std::string_view zone) {
  return std::string(kBindZonesDir) + "/db." + std::string(zone);
}
std::string bindProvider::slaveFile(std::string_view zone) {
  return std::string(kBindSlaveDir) + "/db." + std::string(zone);
}

std::string bindProvider::masterBlock(std::string_view zone, bool signed_) {
  if (!signed_) {
    return fmt::format("zone \"{}\" {{ type master; file \"{}\"; }};", zone, masterFile(zone));
  }
  std::string policy = bindKeyPolicy(zone);
  std::string block = fmt::format(
      "zone \"{}\" {{ type master; file \"{}\"; dnssec-policy {}; inline-signing yes; "
      "key-directory \"{}\"; }};",
      zone, masterFile(zone), policy.empty() ? "default" : "\"" + bindPolicyName(zone) + "\"",
      kBindKeyDir);
  return policy.empty() ? block : block + " " + policy;
}

std::string bindProvider::slaveBlock(std::string_view zone,
                                     const std::vector<std::string>& masters) {
  std::string list;
  for (const auto& m : masters) list += (list.empty() ? "" : " ") + m + ";";
  return fmt::format(
      "zone \"{}\" {{ type slave; primaries {{ {} }}; file \"{}\"; masterfile-format text; }};",
      zone, list, slaveFile(zone));
}

void bindProvider::ensureZonesDir() {
  std::error_code ec;
  fs::create_directories(kBindZonesDir, ec);
  if (struct group* g = ::getgrnam("bind")) (void)!::chown(kBindZonesDir, 0, g->gr_gid);
  ::chmod(kBindZonesDir, 0775);

  if (!fs::is_directory(kBindOldZonesDir, ec)) return;
  bool any = false;
  for (const auto& e : fs::directory_iterator(kBindOldZonesDir, ec)) {
    any = true;
    // /etc and /var may be different file systems: copy where a rename can't move.
    fs::path to = fs::path(kBindZonesDir) / e.path().filename();
    fs::rename(e.path(), to, ec);
    if (ec) {
      fs::copy(e.path(), to, fs::copy_options::recursive | fs::copy_options::overwrite_existing,
               ec);
    }
  }
  if (!any) return;
  fs::remove_all(kBindOldZonesDir, ec);
  auto inc = base::ReadFile(kBindZonesInclude);
  if (!inc) return;
  std::string text = *inc;
  const std::string from = "file \"/etc/bind/zones/", to = "file \"/var/lib/bind/zones/";
  for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size())) {
    text.replace(p, from.size(), to);
  }
  if (text != *inc) base::Ignore(writeInPlace(kBindZonesInclude, text, 0644));
}

void bindProvider::ensureKeyDir() {
  std::error_code ec;
  fs::create_directories(kBindKeyDir, ec);
  uid_t uid;
  gid_t gid;
  if (bindIDs(uid, gid)) (void)!::chown(kBindKeyDir, uid, gid);
  ::chmod(kBindKeyDir, 0750);
}

namespace {

base::Result<void> ensureIncludeLocked() {
  bindProvider::ensureZonesDir();
  if (!base::Exists(kBindZonesInclude)) {
    TRY(writeInPlace(kBindZonesInclude, "// Managed by Brelvane Panel — panel zones.\n", 0644));
  }
  std::string local = TRY(base::ReadFile(kBindLocal));
  const std::string line = "include \"/etc/bind/named.conf.panel-zones\";";
  if (local.find(line) != std::string::npos) return {};
  keepHostCopy(kBindLocal, local);
  return writeInPlace(kBindLocal, local + "\n" + line + "\n", 0644);
}

}  // namespace

base::Result<void> bindProvider::ensureInclude() {
  std::scoped_lock lock(includeMu);
  return ensureIncludeLocked();
}

base::Result<void> bindProvider::setBlock(std::string_view zone, std::string_view line) {
  std::scoped_lock lock(includeMu);
  TRY(ensureIncludeLocked());
  std::string old = base::ReadFile(kBindZonesInclude).value_or("");
  const std::string prefix = "zone \"" + std::string(zone) + "\" ";
  std::string text;
  bool first = true;
  for (size_t start = 0;;) {
    size_t nl = old.find('\n', start);
    std::string_view l = std::string_view(old).substr(
        start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!base::TrimSpace(l).starts_with(prefix)) {
      if (!first) text += '\n';
      text += l;
      first = false;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (!line.empty()) {
    while (text.ends_with('\n')) text.pop_back();
    text += "\n" + std::string(line) + "\n";
  }
  TRY(writeInPlace(kBindZonesInclude, text, 0644));
  if (auto r = bindRun("named-checkconf", {}); !r) {
    base::Ignore(writeInPlace(kBindZonesInclude, old, 0644));
    return r;
  }
  return bindRun("rndc", {"reconfig"});
}

base::Result<void> bindProvider::CreateMasterZone(const std::string& zone,
                                                  const std::vector<Nameserver>& ns,
                                                  uint32_t serial, const ZoneDefaults& d) {
  TRY(ensureInclude());
  std::string file = masterFile(zone);
  std::string text = buildMasterZoneFile(zone, ns, serial, d);
  TRY(writeInPlace(file, text, 0644));
  if (auto r = checkZoneFile(zone, file, text); !r) {
    ::unlink(file.c_str());
    return r;
  }
  if (auto r = setBlock(zone, masterBlock(zone, false)); !r) {
    ::unlink(file.c_str());
    return r;
  }
  return bindRun("rndc", {"reload", zone});
}

base::Result<void> bindProvider::ReplaceRecords(const std::string& zone,
                                                const std::vector<Nameserver>& ns,
                                                const std::vector<RR>& records, uint32_t serial,
                                                const ZoneDefaults& d) {
  std::string file = masterFile(zone);
  std::string text = buildMasterZoneFile(zone, ns, serial, d) + recordLines(records, d);
  auto old = base::ReadFile(file);
  TRY(writeInPlace(file, text, 0644));
  // The file on disk passed the check when it was written; a change of challenge records
  // alone is checked above instead of by a second named-checkzone run.
  bool checked = old && challengeOnlyChange(*old, text);
  if (auto r = checked ? base::Result<void>() : checkZoneFile(zone, file, text); !r) {
    if (old) base::Ignore(writeInPlace(file, *old, 0644));
    return r;
  }
  return bindRun("rndc", {"reload", zone});
}

base::Result<void> bindProvider::CreateSlaveZone(const std::string& zone,
                                                 const std::vector<std::string>& masters) {
  return setBlock(zone, slaveBlock(zone, masters));
}

base::Result<void> bindProvider::DeleteZone(const std::string& zone) {
  TRY(setBlock(zone, ""));
  // BIND's own companions of the zone file (journal, signed copy) go too: a zone of the same
  // name created later must not start from the old zone's signed data.
  for (const char* ext : {"", ".jnl", ".jbk", ".signed", ".signed.jnl"}) {
    ::unlink((masterFile(zone) + ext).c_str());
  }
  ::unlink(slaveFile(zone).c_str());
  ::unlink((slaveFile(zone) + ".jnl").c_str());
  return {};
}

base::Result<void> bindProvider::Retransfer(const std::string& zone) {
  return bindRun("rndc", {"retransfer", zone});
}

std::optional<ZoneFileStamp> bindProvider::ZoneStamp(const std::string& zone) {
  // The same file Records reads: the master file, else the secondary's copy.
  for (const std::string& path : {masterFile(zone), slaveFile(zone)}) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    return ZoneFileStamp{.Path = path,
                         .Dev = st.st_dev,
                         .Ino = st.st_ino,
                         .Size = st.st_size,
                         .MtimeSec = st.st_mtim.tv_sec,
                         .MtimeNsec = st.st_mtim.tv_nsec,
                         .CtimeSec = st.st_ctim.tv_sec,
                         .CtimeNsec = st.st_ctim.tv_nsec};
  }
  return std::nullopt;
}

base::Result<std::vector<RR>> bindProvider::Records(const std::string& zone) {
  auto text = base::ReadFile(masterFile(zone));
  if (!text) text = base::ReadFile(slaveFile(zone));
  if (!text) return std::vector<RR>{};
  return parseZoneRecords(zone, *text);
}

namespace {

// A serial as written in a zone file or by rndc; 0 when it is none.
uint32_t serialValue(std::string_view text) {
  text = base::TrimSpace(text);
  unsigned long long v = 0;
  if (text.empty() || text.size() > 10 ||
      std::from_chars(text.data(), text.data() + text.size(), v).ptr != text.data() + text.size()) {
    return 0;
  }
  return v > 0xffffffffull ? 0u : static_cast<uint32_t>(v);
}

// The serial named serves for an inline-signed zone ("signed serial" of "rndc zonestatus"); 0
// for an unsigned zone or when named does not answer.
uint32_t signedSerial(const std::string& zone) {
  auto status = system::RunOutput("rndc", {"zonestatus", zone});
  if (!status) return 0;
  constexpr std::string_view kSigned = "signed serial:";
  std::istringstream in(*status);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(kSigned)) return serialValue(line.substr(kSigned.size()));
  }
  return 0;
}

}  // namespace

base::Result<uint32_t> bindProvider::Serial(const std::string& zone) {
  auto recs = TRY(Records(zone));
  uint32_t file = 0;
  for (const auto& r : recs) {
    if (r.Type != "SOA") continue;
    std::istringstream in(r.Content);
    std::string f1, f2, f3;
    if (!(in >> f1 >> f2 >> f3)) continue;
    file = serialValue(f3);
    break;
  }
  if (file == 0) return 0u;
  // Each signing of an inline-signed zone moves its served serial past the zone file's: the
  // served one is the serial secondaries hold, and a serial below it would never reach them.
  return std::max(file, signedSerial(zone));
}

base::Result<void> bindProvider::SetDNSSEC(const std::string& zone, bool on) {
  if (on) ensureKeyDir();
  return setBlock(zone, masterBlock(zone, on));
}

}  // namespace panel::dns
