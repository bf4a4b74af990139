/*
 * Turns an access-log line into a logHit by locating its first space, brackets and quotes and
 * slicing the fields out between them. The user agent is lower-cased and classified by ordered
 * substring tests, either afresh or through uaCache, which is the only difference between the two
 * parseLine forms. Texts in a hit are views into the line or static literals, so the lower-cased
 * copy can be dropped once the classes are known. A bad time or missing delimiters reject the
 * line, while an unreadable number only becomes 0.
 */
#include "internal/analytics/parse.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace panel::analytics {

namespace {

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool hasAny(std::string_view s, std::initializer_list<std::string_view> markers) {
  for (std::string_view m : markers) {
    if (s.find(m) != std::string_view::npos) return true;
  }
  return false;
}

// The white space bytes, looked up per byte of every request line.
constexpr std::array<bool, 256> kSpace = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {' ', '\t', '\n', '\r', '\v', '\f'}) t[c] = true;
  return t;
}();

// The cast matters for bytes from 0x80 up, which would be negative indexes where char is signed.
bool isSpace(char c) { return kSpace[static_cast<unsigned char>(c)]; }

// The first N words of s split at runs of white space, and how many of them there are (fewer
// than N when s has fewer).
template <size_t N>
size_t splitWords(std::string_view s, std::array<std::string_view, N>& out) {
  size_t n = 0, i = 0;
  while (i < s.size() && n < N) {
    while (i < s.size() && isSpace(s[i])) i++;
    if (i >= s.size()) break;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) i++;
    out[n++] = s.substr(start, i - start);
  }
  return n;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer that fills the whole text, with an optional sign.
bool parseInt(std::string_view s, int64_t& out) {
  // from_chars takes a minus sign but no plus, so the plus is dropped here. Text such as "12a"
  // returns false yet leaves 12 in out.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Gives -1 for a non-digit or a field past the end, which the caller's range checks then refuse;
// signs do not pass.
int digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; i++) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Days from 1970-01-01 in the Gregorian calendar. Years are counted from March, so a leap day
// falls at the end and needs no special case. For 10 October 2000, era is 5, yoe 0, doy 214 + 9 =
// 223, and 5 * 146097 + 223 - 719468 = 11240.
int64_t civilDays(int64_t y, int m, int d) {
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 becomes y = -1, which gives era -1 and
  // yoe 399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// "10/Oct/2000:13:55:36 -0700" as Unix seconds and the offset in seconds.
bool parseClfTime(std::string_view s, int64_t& unix, int32_t& offset) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The layout has a fixed width, so checking the size and separators first lets the fields be
  // read at constant positions.
  if (s.size() != 26 || s[2] != '/' || s[6] != '/' || s[11] != ':' || s[14] != ':' ||
      s[17] != ':' || s[20] != ' ' || (s[21] != '+' && s[21] != '-')) {
    return false;
  }
  int day = digits(s, 0, 2), year = digits(s, 7, 4), hh = digits(s, 12, 2), mm = digits(s, 15, 2),
      ss = digits(s, 18, 2), oh = digits(s, 22, 2), om = digits(s, 24, 2);
  int month = 0;
  std::string_view mon(s.data() + 3, 3);
  for (size_t i = 0; i < kMonths.size() && month == 0; i++) {
    const std::string_view m = kMonths[i];
    if (mon[0] == m[0] && mon[1] == m[1] && mon[2] == m[2]) month = static_cast<int>(i) + 1;
  }
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (day < 1 || day > 31 || month == 0 || year < 0 || hh < 0 || hh > 23 || mm < 0 || mm > 59 ||
      ss < 0 || ss > 60 || oh < 0 || om < 0 || om > 59) {
    return false;
  }
  // The offset is subtracted to reach UTC: -0700 gives -25200, so 13:55:36 on 10 October 2000
  // becomes 20:55:36 UTC, or 971211336.
  offset = (oh * 3600 + om * 60) * (s[21] == '-' ? -1 : 1);
  unix = civilDays(year, month, day) * 86400 + hh * 3600 + mm * 60 + ss - offset;
  return true;
}

std::string_view cut(std::string_view s) { return s.substr(0, kMaxField); }

}  // namespace

int64_t parseReqTime(std::string_view s) {
  if (s.empty() || s == "-") return 0;
  // The point alone decides the unit: "0.25" is seconds and gives 250, "1500" is microseconds and
  // gives 1.
  if (s.find('.') != std::string_view::npos) {
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || !(v >= 0) || !std::isfinite(v)) return 0;
    double ms = std::trunc(v * 1000);
    // The limit sits just under the largest int64_t, since casting a double beyond that range is
    // undefined.
    return ms >= 9.2e18 ? 0 : static_cast<int64_t>(ms);
  }
  int64_t us = 0;
  if (!parseInt(s, us) || us < 0) return 0;
  return us / 1000;
}

std::string_view stripQuery(std::string_view path) { return path.substr(0, path.find('?')); }

std::string_view refHost(std::string_view ref) {
  if (ref.empty() || ref == "-") return {};
  if (size_t i = ref.find("://"); i != std::string_view::npos) ref.remove_prefix(i + 3);
  return ref.substr(0, ref.find('/'));
}

namespace {

// Expects lower-cased text, as do the other OfLower functions. A missing agent counts as a bot.
bool botOfLower(std::string_view ua) {
  if (ua.empty() || ua == "-") return true;
  return hasAny(
      ua, {"bot", "crawl", "spider", "slurp", "bingpreview", "facebookexternalhit", "feedfetcher",
           "mediapartners", "adsbot", "pingdom", "uptimerobot", "semrush", "ahrefs", "dotbot",
           "python-requests", "curl/", "wget/", "go-http", "headless"});
}

std::string_view familyOfLower(std::string_view ua) {
  if (ua.empty() || ua == "-") return "No user-agent";
  struct Row {
    std::string_view marker, family;
  };
  // The first matching row wins, so an agent naming both facebookexternalhit and twitterbot is
  // "Facebook". A row here does not make an agent a bot: classify asks for the family only after
  // botOfLower matched, so a new crawler may need a marker there too.
  static constexpr Row kFamilies[] = {
      {"googlebot", "Googlebot"},
      {"google-inspectiontool", "Googlebot"},
      {"adsbot-google", "Google AdsBot"},
      {"mediapartners-google", "Google AdSense"},
      {"apis-google", "Google APIs"},
      {"bingbot", "Bingbot"},
      {"bingpreview", "Bingbot"},
      {"adidxbot", "Bingbot"},
      {"yandexbot", "YandexBot"},
      {"yandex", "YandexBot"},
      {"duckduckbot", "DuckDuckBot"},
      {"baiduspider", "Baiduspider"},
      {"slurp", "Yahoo! Slurp"},
      {"applebot", "Applebot"},
      {"ahrefsbot", "AhrefsBot"},
      {"semrushbot", "SemrushBot"},
      {"mj12bot", "MJ12bot"},
      {"dotbot", "DotBot"},
      {"petalbot", "PetalBot"},
      {"bytespider", "Bytespider"},
      {"dataforseo", "DataForSeoBot"},
      {"gptbot", "GPTBot"},
      {"oai-searchbot", "OpenAI SearchBot"},
      {"chatgpt-user", "ChatGPT-User"},
      {"claudebot", "ClaudeBot"},
      {"anthropic-ai", "ClaudeBot"},
      {"ccbot", "CCBot"},
      {"perplexitybot", "PerplexityBot"},
      {"amazonbot", "Amazonbot"},
      {"facebookexternalhit", "Facebook"},
      {"meta-external", "Meta"},
      {"twitterbot", "Twitterbot"},
      {"telegrambot", "TelegramBot"},
      {"discordbot", "Discordbot"},
      {"linkedinbot", "LinkedInBot"},
      {"whatsapp", "WhatsApp"},
      {"pingdom", "Pingdom"},
      {"uptimerobot", "UptimeRobot"},
      {"feedfetcher", "Feedfetcher"},
      {"python-requests", "python-requests"},
      {"curl/", "curl"},
      {"wget/", "wget"},
      {"go-http", "Go-http-client"},
      {"headless", "Headless browser"},
  };
  for (const Row& r : kFamilies) {
    if (ua.find(r.marker) != std::string_view::npos) return r.family;
  }
  return "Other bot";
}

// The order carries the result: Edge and Opera agents also contain "chrome/" and "safari/", and
// Chrome's contain "safari/", so the more specific marker has to be tested first.
std::string_view browserOfLower(std::string_view ua) {
  if (hasAny(ua, {"edg/"})) return "Edge";
  if (hasAny(ua, {"opr/", "opera"})) return "Opera";
  if (hasAny(ua, {"chrome/", "crios/"})) return "Chrome";
  if (hasAny(ua, {"firefox/", "fxios/"})) return "Firefox";
  if (hasAny(ua, {"safari/"})) return "Safari";
  if (ua.empty() || ua == "-") return "Unknown";
  return "Other";
}

std::string_view osOfLower(std::string_view ua) {
  // Android agents usually name Linux as well, and iPhone agents say "like Mac OS X", so both are
  // tested before those systems.
  if (hasAny(ua, {"android"})) return "Android";
  if (hasAny(ua, {"iphone", "ipad", "ios "})) return "iOS";
  if (hasAny(ua, {"windows"})) return "Windows";
  if (hasAny(ua, {"mac os", "macintosh"})) return "macOS";
  if (hasAny(ua, {"cros"})) return "ChromeOS";
  if (hasAny(ua, {"linux", "ubuntu"})) return "Linux";
  if (ua.empty() || ua == "-") return "Unknown";
  return "Other";
}

std::string_view deviceOfLower(std::string_view ua) {
  // Tested before "mobi" because iPad agents can contain "Mobile" too. An Android agent without
  // "mobi" is taken for a tablet.
  if (hasAny(ua, {"ipad", "tablet"})) return "Tablet";
  bool mobi = hasAny(ua, {"mobi"});
  if (hasAny(ua, {"android"}) && !mobi) return "Tablet";
  if (mobi || hasAny(ua, {"iphone", "ipod"})) return "Mobile";
  return "Desktop";
}

}  // namespace

bool isBot(std::string_view ua) { return botOfLower(lowerASCII(ua)); }
std::string_view botFamily(std::string_view ua) { return familyOfLower(lowerASCII(ua)); }
std::string_view browser(std::string_view ua) { return browserOfLower(lowerASCII(ua)); }
std::string_view osFamily(std::string_view ua) { return osOfLower(lowerASCII(ua)); }
std::string_view deviceType(std::string_view ua) { return deviceOfLower(lowerASCII(ua)); }

uaClass classify(std::string_view ua) {
  std::string low = lowerASCII(ua);
  uaClass c;
  c.Bot = botOfLower(low);
  // Stays empty for agents that are not bots, unlike botFamily, which answers "Other bot" when no
  // row matches.
  c.Family = c.Bot ? familyOfLower(low) : std::string_view();
  c.Browser = browserOfLower(low);
  c.OS = osOfLower(low);
  c.Device = deviceOfLower(low);
  return c;
}

const uaClass& uaCache::Get(std::string_view ua) {
  // Looks through the recent entries first, then the map, and classifies only when both miss.
  for (const entry* e : recent) {
    if (e != nullptr && e->first.size() == ua.size() && e->first == ua) return e->second;
  }
  if (ua.size() > kMaxKeptAgent) return unkept = classify(ua);
  auto it = entries.find(ua);
  if (it == entries.end()) {
    if (entries.size() >= kMaxEntries) {
      // recent points into the map's entries, so both are emptied together; otherwise the scan
      // above would read freed entries. Rehashing is harmless, as it does not move them.
      entries.clear();
      recent.fill(nullptr);
    }
    it = entries.emplace(std::string(ua), classify(ua)).first;
  }
  // Overwrites the slots in turn. Only an agent the scan missed gets here, so no entry fills two
  // slots.
  recent[next++ % recent.size()] = &*it;
  return it->second;
}

namespace {

std::optional<logHit> parseWith(std::string_view line, uaCache* cache) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || sp == 0) return std::nullopt;
  size_t lb = line.find('[');
  size_t rb = line.find(']');
  // Both searches start at the beginning of the line, so a "]" ahead of the first "[" rejects it.
  if (lb == std::string_view::npos || rb == std::string_view::npos || rb <= lb) return std::nullopt;
  logHit h;
  if (!parseClfTime(line.substr(lb + 1, rb - lb - 1), h.Time, h.Offset)) return std::nullopt;

  // Only the first six quotes shape the fields; a seventh only tells where the sixth ends.
  // Apache writes a quote inside a field as \" (and a backslash as \\), so a quote that would
  // close a field but follows an odd run of backslashes belongs to the field; nginx writes
  // \x22 instead and never has such a run before its closing quote.
  std::array<size_t, 7> q{};
  size_t nq = 0;
  for (size_t i = rb + 1; i < line.size() && nq < q.size(); i++) {
    const void* at = std::memchr(line.data() + i, '"', line.size() - i);
    if (at == nullptr) break;
    i = static_cast<size_t>(static_cast<const char*>(at) - line.data());
    // An odd count means a field is open and this quote might close it. The backslash run is
    // counted back no further than the opening quote: one backslash before the quote keeps the
    // field open, two are an escaped backslash and let it close.
    if (nq % 2 == 1) {
      size_t backslashes = 0;
      while (i - backslashes > q[nq - 1] + 1 && line[i - backslashes - 1] == '\\') backslashes++;
      if (backslashes % 2 == 1) continue;
    }
    q[nq++] = i;
  }
  // Only the request field is required; referrer, agent and request time keep their defaults when
  // their quotes are missing.
  if (nq < 2) return std::nullopt;

  std::array<std::string_view, 2> words;
  std::string_view request = line.substr(q[0] + 1, q[1] - q[0] - 1);
  // A request with fewer than two words, such as "-", leaves method and path empty but the line
  // still counts.
  if (splitWords(request, words) >= 2) {
    h.Method = cut(words[0]);
    h.Path = cut(stripQuery(words[1]));
  }
  size_t statusEnd = nq >= 3 ? q[2] : line.size();
  std::string_view rest = line.substr(q[1] + 1, statusEnd - q[1] - 1);
  if (splitWords(rest, words) >= 2) {
    // The reset is needed because a failed parseInt may already have stored the leading digits.
    if (!parseInt(words[0], h.Status)) h.Status = 0;
    // Also covers the "-" Apache writes when no body was sent.
    if (!parseInt(words[1], h.Bytes) || h.Bytes < 0) h.Bytes = 0;
    h.Bytes = std::min(h.Bytes, kMaxResponseBytes);
  }
  if (nq >= 4) h.Ref = cut(refHost(line.substr(q[2] + 1, q[3] - q[2] - 1)));
  if (nq >= 6) {
    h.UA = line.substr(q[4] + 1, q[5] - q[4] - 1);
    // The request time is the text after the sixth quote, up to the end of the line.
    h.ReqMs = parseReqTime(trimSpace(line.substr(q[5] + 1)));
  }
  h.IP = cut(line.substr(0, sp));
  // Copied by value, which is cheap as the class holds only a flag and views of static texts. A
  // line without an agent field arrives here with an empty one and is classed as a bot.
  uaClass c = cache ? cache->Get(h.UA) : classify(h.UA);
  h.Bot = c.Bot;
  h.Family = c.Family;
  h.Browser = c.Browser;
  h.OS = c.OS;
  h.Device = c.Device;
  return h;
}

}  // namespace

std::optional<logHit> parseLine(std::string_view line) { return parseWith(line, nullptr); }
std::optional<logHit> parseLine(std::string_view line, uaCache& cache) {
  return parseWith(line, &cache);
}

}  // namespace panel::analytics
