/*
 * Turns the text of ss, ftpwho and access logs into lookup tables: peers by local port, FTP
 * connections with their process ids, logins by process id, and the last site of each client
 * address. Each command has a parser that takes plain text and a thin wrapper that runs the
 * command and passes its output on, so the parsing can be tested without a host. Both ss parsers
 * share eachConnection. FTP peers and logins come from different commands and can be joined on the
 * process id. Lines that do not fit are skipped, not reported.
 */
#include "internal/livefeed/conns.h"

#include <unistd.h>

#include <charconv>
#include <cstring>
#include <functional>

#include "internal/base/strings.h"
#include "internal/health/text.h"
#include "internal/logview/logview.h"
#include "internal/system/system.h"

namespace panel::livefeed {
namespace {

// The whole text must be one number: "80" passes, "80x" and "" do not. A leading "-" is accepted.
// v may already be set when the result is false ("80x" leaves 80), so use it only after true.
bool parsesAsInt(std::string_view s, int64_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

bool parsesAsInt(std::string_view s) {
  int64_t v = 0;
  return parsesAsInt(s, v);
}

// Counts from 0, as tm_mon does; the match is case-sensitive.
int monthIndex(std::string_view m) {
  static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (m == names[i]) return i;
  return -1;
}

// The fixed-width decimal at s[pos, pos+n), or -1.
int fixedNumber(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    // Checking each digit also refuses signs and blanks, which a general number parser might let
    // through.
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

namespace {

// Calls f with the local port, the peer's address and the line of each connection of ss's
// output (its first two address:port fields, the local then the peer).
void eachConnection(std::string_view out,
                    const std::function<void(std::string_view port, std::string_view peer,
                                             std::string_view line)>& f) {
  for (std::string_view line : base::Lines(out)) {
    std::vector<std::string_view> addrs;
    for (std::string_view field : health::splitFields(line)) {
      // The last colon is taken because IPv6 addresses hold colons too: "[2001:db8::1]:80" splits
      // before 80.
      size_t colon = field.rfind(':');
      if (colon == std::string_view::npos || colon == 0) continue;
      // Queue counts have no colon and the users:(...) column has no number after its last one, so
      // neither is taken for an address.
      if (parsesAsInt(field.substr(colon + 1))) addrs.push_back(field);
      if (addrs.size() == 2) break;
    }
    if (addrs.size() < 2) continue;
    // The views point into ss's output and hold only as long as that text; callers copy what they
    // keep.
    f(addrs[0].substr(addrs[0].rfind(':') + 1), addrs[1], line);
  }
}

}  // namespace

std::map<std::string, std::vector<std::string>> peersFromSS(std::string_view out,
                                                            const std::set<std::string>& ports) {
  std::map<std::string, std::vector<std::string>> peers;
  eachConnection(out, [&](std::string_view port, std::string_view peer, std::string_view) {
    // An address is added once per connection, so repeats count connections. A port without any
    // gets no key.
    if (ports.contains(std::string(port))) peers[std::string(port)].push_back(ipOnly(peer));
  });
  return peers;
}

std::vector<FTPPeer> ftpPeersFromSS(std::string_view out) {
  std::vector<FTPPeer> peers;
  eachConnection(out, [&](std::string_view port, std::string_view peer, std::string_view line) {
    if (port != "21") return;
    FTPPeer p{.IP = ipOnly(peer)};
    // The first process that holds the socket: ProFTPD serves each session in a process of
    // its own.
    if (size_t at = line.find("pid="); at != std::string_view::npos) {
      // Parsing stops at the first non-digit, so "pid=5678,fd=0" gives 5678. Without a pid the
      // field stays 0.
      std::string_view digits = line.substr(at + 4);
      std::from_chars(digits.data(), digits.data() + digits.size(), p.PID);
    }
    peers.push_back(std::move(p));
  });
  return peers;
}

std::vector<FTPPeer> ftpPeers() {
  return ftpPeersFromSS(system::RunOutputFull("ss", {"-Htnp", "state", "established"}).text);
}

std::map<std::string, std::vector<std::string>> establishedByPort(
    const std::set<std::string>& ports) {
  return peersFromSS(system::RunOutputFull("ss", {"-Htn", "state", "established"}).text, ports);
}

std::string ipOnly(std::string_view s) {
  // Whatever follows the last colon is cut as the port, so an IPv6 address must come with one. A
  // colon in first place is no separator: ":80" stays whole.
  size_t colon = s.rfind(':');
  if (colon != std::string_view::npos && colon != 0) s = s.substr(0, colon);
  if (!s.empty() && s.front() == '[') s.remove_prefix(1);
  if (!s.empty() && s.back() == ']') s.remove_suffix(1);
  return std::string(s);
}

bool looksLikeIP(std::string_view s) {
  size_t dots = 0, colons = 0;
  for (char c : s) {
    dots += c == '.';
    colons += c == ':';
  }
  if (dots == 3) {
    // Three dots make four parts, and the last one ends the loop. An empty part ("1.2..4") fails,
    // as does one above 255.
    while (true) {
      size_t dot = s.find('.');
      std::string_view part = s.substr(0, dot);
      int v = -1;
      auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
      if (part.empty() || ec != std::errc() || p != part.data() + part.size() || v < 0 || v > 255)
        return false;
      if (dot == std::string_view::npos) return true;
      s.remove_prefix(dot + 1);
    }
  }
  return colons > 1;
}

time_t accessLogTime(std::string_view line) {
  size_t open = line.find('['), close = line.find(']');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return 0;
  std::string_view t = line.substr(open + 1, close - open - 1);
  // dd/Mon/yyyy:hh:mm:ss +zzzz
  if (t.size() != 26 || t[2] != '/' || t[6] != '/' || t[11] != ':' || t[14] != ':' ||
      t[17] != ':' || t[20] != ' ' || (t[21] != '+' && t[21] != '-'))
    return 0;
  int day = fixedNumber(t, 0, 2), mon = monthIndex(t.substr(3, 3)), year = fixedNumber(t, 7, 4);
  int hh = fixedNumber(t, 12, 2), mm = fixedNumber(t, 15, 2), ss = fixedNumber(t, 18, 2);
  int zh = fixedNumber(t, 22, 2), zm = fixedNumber(t, 24, 2);
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (day < 1 || day > 31 || mon < 0 || year < 0 || hh < 0 || hh > 23 || mm < 0 || mm > 59 ||
      ss < 0 || ss > 60 || zh < 0 || zm < 0 || zm > 59)
    return 0;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // The fields are read as UTC, whatever the process's time zone, and the stamp's own offset is
  // then subtracted: 13:55:36 -0700 has offset -25200 and becomes 20:55:36 UTC.
  time_t utc = ::timegm(&tm);
  time_t offset = (zh * 3600 + zm * 60) * (t[21] == '-' ? -1 : 1);
  return utc - offset;
}

std::map<std::string, std::string> accessLogIPMap(const std::vector<SiteLog>& sites,
                                                  const LogOpener& open) {
  struct seen {
    std::string domain;
    time_t at = 0;
  };
  std::map<std::string, seen> last;
  for (const SiteLog& s : sites) {
    if (s.AccessLog.empty()) continue;
    // The opener hands over the descriptor, which is closed here once the lines are read. A log
    // that cannot be opened leaves its site out without failing the map.
    auto fd = open(s.AccessLog, s.Owner);
    if (!fd) continue;
    std::vector<std::string> lines = logview::tailLinesFD(*fd, 400);
    ::close(*fd);
    for (const std::string& line : lines) {
      auto f = health::splitFields(line);
      if (f.empty() || f[0] == "-") continue;
      time_t at = accessLogTime(line);
      auto [it, fresh] = last.try_emplace(std::string(f[0]), seen{s.Domain, at});
      // ">=" lets the later line or site win a tie. A line without a readable time counts as 0, so
      // it never replaces a visit dated after 1970.
      if (!fresh && at >= it->second.at) it->second = {s.Domain, at};
    }
  }
  std::map<std::string, std::string> out;
  for (auto& [ip, v] : last) out[ip] = v.domain;
  return out;
}

std::map<int64_t, std::string> ftpSessionsFrom(std::string_view out) {
  std::map<int64_t, std::string> users;
  for (std::string_view line : base::Lines(out)) {
    auto f = health::splitFields(line);
    int64_t pid = 0;
    // Session lines start with a process id; the daemon's heading, the client and server lines and
    // the summary do not.
    if (f.size() < 2 || !parsesAsInt(f[0], pid)) continue;
    // A connection that has not logged in yet is "(none)", "(authenticating)".
    if (f[1].starts_with("(")) continue;
    users[pid] = std::string(f[1]);
  }
  return users;
}

std::map<int64_t, std::string> ftpSessions() {
  system::Output out = system::RunOutputFull("ftpwho", {"-v"});
  if (!out.err && out.text.empty()) out = system::RunOutputFull("ftpwho", {});
  return ftpSessionsFrom(out.text);
}

}  // namespace panel::livefeed
