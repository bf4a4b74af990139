// The zone-file reader of the BIND engine, also used for uploaded zone text.

#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/strings.h"
#include "internal/dns/bind.h"
#include "internal/dns/zone.h"

namespace panel::dns {

namespace {

// ownerLabel with the zone canonical already (a zone's reader names thousands of owners).
std::string labelBelow(std::string_view owner, std::string_view z) {
  if (owner.empty() || owner == "@") return "@";
  std::string c = canon(owner);
  if (c == z) return "@";
  if (c.size() > z.size() + 1 && c.ends_with(z) && c[c.size() - z.size() - 1] == '.') {
    c.resize(c.size() - z.size() - 1);
    return c;
  }
  return std::string(owner);
}

}  // namespace

std::string ownerLabel(std::string_view owner, std::string_view zone) {
  return labelBelow(owner, canon(zone));
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// A TTL field: a decimal number, or BIND's unit form ("1h30m", "2D", "1w").
std::optional<int64_t> parseTTL(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    bool neg = s[0] == '-';
    s.remove_prefix(1);
    auto v = parseTTL(s);
    if (!v || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return neg ? -*v : *v;
  }
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return std::nullopt;
  int64_t total = 0, cur = 0;
  bool pending = false;
  for (char ch : s) {
    if (std::isdigit(static_cast<unsigned char>(ch))) {
      cur = cur * 10 + (ch - '0');
      if (cur > 0x7fffffffLL) return std::nullopt;
      pending = true;
      continue;
    }
    if (!pending) return std::nullopt;
    int64_t unit;
    switch (std::tolower(static_cast<unsigned char>(ch))) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      case 'w':
        unit = 604800;
        break;
      default:
        return std::nullopt;
    }
    total += cur * unit;
    cur = 0;
    pending = false;
  }
  return total + cur;
}

bool isClass(std::string_view s) {
  if (s.size() != 2) return false;
  auto up = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
  const char u[2] = {up(s[0]), up(s[1])};
  const std::string_view v(u, 2);
  return v == "IN" || v == "CH" || v == "HS";
}

// One logical entry: the tokens of a record or directive, and whether its first physical line
// began with white space (no owner of its own).
struct Entry {
  std::vector<std::string> tokens;
  bool indented = false;
  int line = 0;  // the line of its first token, from 1
};

// Splits the text into entries: comments dropped (a ";" outside quotes), quoted strings kept
// whole with their quotes and escapes, and lines inside parentheses joined into one entry.
std::vector<Entry> tokenize(std::string_view text) {
  std::vector<Entry> out;
  Entry cur;
  int depth = 0;
  bool lineStart = true;
  std::string tok;
  int line = 1;
  auto flush = [&] {
    if (!tok.empty()) {
      if (cur.tokens.empty()) cur.line = line;
      cur.tokens.push_back(std::move(tok));
    }
    tok.clear();
  };
  auto endEntry = [&] {
    flush();
    if (!cur.tokens.empty()) out.push_back(std::move(cur));
    cur = Entry{};
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (lineStart && depth == 0) {
      cur.indented = isSpace(c);
      lineStart = false;
    }
    if (c == '\n') {
      if (depth == 0) {
        endEntry();
      } else {
        flush();
      }
      ++line;
      lineStart = true;
      continue;
    }
    if (c == '"') {
      tok += c;
      for (++i; i < text.size() && text[i] != '"' && text[i] != '\n'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != '\n') tok += text[i++];
        tok += text[i];
      }
      if (i < text.size() && text[i] == '"') {
        tok += '"';
      } else {
        --i;  // an unterminated quote ends at the line end
      }
      continue;
    }
    if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
      tok += c;
      tok += text[++i];
      continue;
    }
    if (c == ';') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    }
    if (c == '(' || c == ')') {
      flush();
      depth += c == '(' ? 1 : (depth > 0 ? -1 : 0);
      continue;
    }
    if (isSpace(c)) {
      flush();
      continue;
    }
    tok += c;
  }
  endEntry();
  return out;
}

// name made absolute (with a trailing dot) against origin (absolute, with its dot).
std::string absolute(std::string_view name, const std::string& origin) {
  if (name == "@") return origin;
  if (name.ends_with('.')) return std::string(name);
  return std::string(name) + "." + origin;
}

// Which data fields of a type hold domain names, for qualifying them against $ORIGIN.
std::vector<size_t> nameFields(std::string_view type) {
  if (type == "CNAME" || type == "NS" || type == "PTR" || type == "DNAME") return {0};
  if (type == "MX") return {1};
  if (type == "SRV") return {3};
  if (type == "SOA") return {0, 1};
  return {};
}

}  // namespace

namespace {

// The reader behind parseZoneRecords and readZoneUpload; strict refuses owners outside the zone.
base::Result<std::vector<RR>> readZoneText(std::string_view zone, std::string_view text,
                                           bool strict) {
  const std::string zoneCanon = canon(zone);
  const std::string zoneAbs = zoneCanon + ".";
  std::string origin = zoneAbs;
  std::optional<int64_t> defaultTTL;
  std::string prevOwner = "@";  // absolute once a record or directive has set it
  std::vector<RR> out;
  for (auto& e : tokenize(text)) {
    auto& t = e.tokens;
    if (t[0].starts_with("$")) {
      std::string d = t[0];
      for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (d == "$ORIGIN" && t.size() >= 2) origin = canon(absolute(t[1], origin)) + ".";
      if (d == "$TTL" && t.size() >= 2) {
        if (auto v = parseTTL(t[1])) defaultTTL = *v;
      }
      continue;
    }
    size_t i = 0;
    std::string owner = prevOwner;
    if (!e.indented) owner = absolute(t[i++], origin);
    prevOwner = owner;
    // A name of another zone cannot be written into this one: relative to it, it would name a
    // host of this zone instead ("www.other.test." would become "www.other.test.<zone>").
    if (strict && owner != "@" && canon(owner) != zoneCanon &&
        !canon(owner).ends_with("." + zoneCanon)) {
      return base::Err("line {}: {} is not inside the zone {}", e.line, owner, zoneCanon);
    }
    std::optional<int64_t> ttl;
    bool haveClass = false;
    for (int k = 0; k < 2 && i < t.size(); ++k) {
      if (!ttl) {
        if (auto v = parseTTL(t[i])) {
          ttl = *v;
          ++i;
          continue;
        }
      }
      if (!haveClass && isClass(t[i])) {
        haveClass = true;
        ++i;
      }
    }
    if (t.size() - i < 2) continue;
    RR r;
    r.Type = std::move(t[i++]);
    for (char& c : r.Type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The panel writes zones with the zone as origin; names that were relative to another
    // origin are written out in full so they keep naming the same host.
    if (origin != zoneAbs) {
      for (size_t f : nameFields(r.Type)) {
        if (i + f < t.size()) t[i + f] = absolute(t[i + f], origin);
      }
    }
    for (size_t k = i; k < t.size(); ++k) {
      if (k > i) r.Content += ' ';
      r.Content += t[k];
    }
    r.TTL = ttl ? *ttl : defaultTTL.value_or(3600);
    r.Name = owner == "@" ? "@" : labelBelow(owner, zoneCanon);
    r.Locked = r.Name == "@" && (r.Type == "SOA" || r.Type == "NS");
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

namespace {

// The records last read from the text of each of the zones read most recently, for the next
// reader of the same text: the records editor reads its zone on every view, a zone's text
// changes far less often, and comparing the text costs little beside reading it again.
class ParsedZones {
 public:
  std::vector<RR> records(std::string_view zone, std::string_view text) {
    std::shared_ptr<const Parsed> last;
    {
      std::scoped_lock lock(mu);
      if (auto it = zones.find(zone); it != zones.end()) last = it->second;
    }
    // Compared and copied outside the lock: the views of one zone come together.
    if (last && last->text == text) return last->records;
    auto parsed = std::make_shared<Parsed>(
        Parsed{.text = std::string(text), .records = *readZoneText(zone, text, false)});
    if (text.size() > kLargestKept) return std::move(parsed->records);
    std::scoped_lock lock(mu);
    if (zones.size() >= kZonesKept && !zones.contains(zone)) zones.erase(zones.begin());
    zones.insert_or_assign(std::string(zone), parsed);
    return parsed->records;
  }

 private:
  struct Parsed {
    std::string text;
    std::vector<RR> records;
  };
  static constexpr size_t kZonesKept = 16;
  static constexpr size_t kLargestKept = 4 << 20;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const Parsed>, std::less<>> zones;
};

}  // namespace

std::vector<RR> parseZoneRecords(std::string_view zone, std::string_view text) {
  static ParsedZones parsed;
  return parsed.records(zone, text);
}

base::Result<std::vector<RR>> readZoneUpload(std::string_view zone, std::string_view text) {
  return readZoneText(zone, text, true);
}

}  // namespace panel::dns
