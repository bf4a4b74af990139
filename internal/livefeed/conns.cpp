#include "internal/livefeed/conns.h"

#include <unistd.h>

#include <charconv>
#include <cstring>

#include "internal/health/text.h"
#include "internal/logview/logview.h"
#include "internal/system/system.h"

namespace panel::livefeed {
namespace {

bool parsesAsInt(std::string_view s) {
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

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
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::map<std::string, std::vector<std::string>> peersFromSS(std::string_view out,
                                                            const std::set<std::string>& ports) {
  std::map<std::string, std::vector<std::string>> peers;
  for (std::string_view line : health::splitLines(out)) {
    std::vector<std::string_view> addrs;
    for (std::string_view f : health::splitFields(line)) {
      size_t colon = f.rfind(':');
      if (colon == std::string_view::npos || colon == 0) continue;
      if (parsesAsInt(f.substr(colon + 1))) addrs.push_back(f);
      if (addrs.size() == 2) break;
    }
    if (addrs.size() < 2) continue;
    std::string port(addrs[0].substr(addrs[0].rfind(':') + 1));
    if (ports.count(port)) peers[port].push_back(ipOnly(addrs[1]));
  }
  return peers;
}

std::map<std::string, std::vector<std::string>> establishedByPort(
    const std::set<std::string>& ports) {
  return peersFromSS(system::RunOutputFull("ss", {"-Htn", "state", "established"}).text, ports);
}

std::string ipOnly(std::string_view s) {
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
    auto fd = open(s.AccessLog, s.Owner);
    if (!fd) continue;
    std::vector<std::string> lines = logview::tailLinesFD(*fd, 400);
    ::close(*fd);
    for (const std::string& line : lines) {
      auto f = health::splitFields(line);
      if (f.empty() || f[0] == "-") continue;
      time_t at = accessLogTime(line);
      auto [it, fresh] = last.try_emplace(std::string(f[0]), seen{s.Domain, at});
      if (!fresh && at >= it->second.at) it->second = {s.Domain, at};
    }
  }
  std::map<std::string, std::string> out;
  for (auto& [ip, v] : last) out[ip] = v.domain;
  return out;
}

std::map<std::string, std::string> ftpSessionsFrom(std::string_view out) {
  std::map<std::string, std::string> users;
  std::string current;
  for (std::string_view line : health::splitLines(out)) {
    auto f = health::splitFields(line);
    if (f.size() > 1 && parsesAsInt(f[0])) current = std::string(f[1]);
    if (current.empty()) continue;
    for (std::string_view field : f) {
      while (!field.empty() && std::strchr("()[]", field.front())) field.remove_prefix(1);
      while (!field.empty() && std::strchr("()[]", field.back())) field.remove_suffix(1);
      if (!field.empty() && looksLikeIP(field)) users[std::string(field)] = current;
    }
  }
  return users;
}

std::map<std::string, std::string> ftpSessions() {
  system::Output out = system::RunOutputFull("ftpwho", {"-v"});
  if (!out.err && out.text.empty()) out = system::RunOutputFull("ftpwho", {});
  return ftpSessionsFrom(out.text);
}

}  // namespace panel::livefeed
