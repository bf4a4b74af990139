/*
 * Turns the record rows a user hands in into rows fit for a zone, or into an error that says what
 * is wrong. validateRecords runs validateRow over the list; that normalises name and type, checks
 * both, and passes the content to validateRData, which picks the check for the record type.
 * Content may come back rewritten: host names with a final dot, hex in lower case, strings quoted
 * and escaped. The order matters, since the later checks compare the normalised name and type.
 */
#include "internal/dns/records.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/dns/manager.h"
#include "internal/dns/zone.h"

namespace panel::dns {

namespace {

// Starting at or past the end gives an empty string.
std::string join(const std::vector<std::string>& v, size_t from, std::string_view sep) {
  std::string out;
  for (size_t i = from; i < v.size(); ++i) {
    if (i > from) out += sep;
    out += v[i];
  }
  return out;
}

// A whole number in decimal with an optional sign, no range check.
bool isDecimal(std::string_view s) {
  // The sign goes first and the empty test follows, so a lone "+" or "-" is refused just like
  // empty text.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string dotted(std::string_view host) {
  std::string h(host);
  if (h.empty() || h.back() != '.') h += '.';
  return h;
}

// inet_pton returns 1 just for a well-formed address of the family. The binary result is dropped;
// 16 bytes is the size of an IPv6 address, the larger of the two.
bool parses(int family, const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(family, s.c_str(), buf) == 1;
}

// Whether the address has an IPv4 form: dotted IPv4, or IPv4 mapped into IPv6.
bool hasIPv4Form(const std::string& s) {
  if (parses(AF_INET, s)) return true;
  in6_addr a{};
  if (::inet_pton(AF_INET6, s.c_str(), &a) != 1) return false;
  return IN6_IS_ADDR_V4MAPPED(&a);
}

// The fields are put together again with single blanks: "10 mail.example.test" becomes "10
// mail.example.test.", the priority keeping its text.
base::Result<std::string> validateMX(std::string_view c) {
  auto f = base::Fields(c);
  if (f.size() != 2) return base::Err("must be: <priority> <mail server>");
  if (!isDecimal(f[0])) return base::Err("priority must be a number");
  if (!isHostname(f[1])) return base::Err("mail server must be a hostname");
  return f[0] + " " + dotted(f[1]);
}

// The field count is checked first, as the lines after it index f[0] to f[3].
base::Result<std::string> validateSRV(std::string_view c) {
  auto f = base::Fields(c);
  if (f.size() != 4) return base::Err("must be: <priority> <weight> <port> <target>");
  if (!isDecimal(f[0]) || !isDecimal(f[1]) || !isDecimal(f[2])) {
    return base::Err("priority, weight and port must be numbers");
  }
  if (!isHostname(f[3])) return base::Err("target must be a hostname");
  return f[0] + " " + f[1] + " " + f[2] + " " + dotted(f[3]);
}

// One character string in zone-file form: quotes and backslashes escaped, other bytes outside
// printable ASCII as \DDD.
std::string quoteString(std::string_view raw) {
  std::string out = "\"";
  for (char ch : raw) {
    // Where char is signed, a byte from 0x80 up would be negative and print as such. As unsigned,
    // the two UTF-8 bytes of "ü" come out as \195\188.
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\')
      out += '\\', out += ch;
    else if (c < 0x20 || c >= 0x7f)
      out += fmt::format("\\{:03d}", c);
    else
      out += ch;
  }
  return out + "\"";
}

// The value may hold blanks, so everything from the third field on belongs to it. The tag is
// compared as written: "Issue" is refused.
base::Result<std::string> validateCAA(std::string_view c) {
  auto f = base::Fields(c);
  if (f.size() < 3) return base::Err("must be: <flags> <tag> <value>");
  if (!isDecimal(f[0])) return base::Err("flags must be a number (usually 0)");
  if (f[1] != "issue" && f[1] != "issuewild" && f[1] != "iodef") {
    return base::Err("tag must be issue, issuewild or iodef");
  }
  std::string value = join(f, 2, " ");
  // Quotes are stripped at both ends and quoteString adds its own pair. A quote further in stays
  // and is escaped: "ca.test" ( x becomes "ca.test\" ( x". A value of nothing but quotes becomes
  // the empty string.
  size_t a = value.find_first_not_of('"');
  value = a == std::string::npos ? "" : value.substr(a, value.find_last_not_of('"') - a + 1);
  return f[0] + " " + f[1] + " " + quoteString(value);
}

base::Result<std::string> validateSSHFP(std::string_view c) {
  auto f = base::Fields(c);
  if (f.size() != 3) return base::Err("must be: <algorithm> <fingerprint-type> <fingerprint>");
  if (!numInRange(f[0], 1, 4) || !numInRange(f[1], 1, 2)) {
    return base::Err("algorithm (1-4) and fingerprint type (1-2) must be those numbers");
  }
  if (!isHexStr(f[2])) return base::Err("fingerprint must be hexadecimal");
  return f[0] + " " + f[1] + " " + base::ToLower(f[2]);
}

// The certificate data must be one run of hex digits, since a blank inside it would make a fifth
// field.
base::Result<std::string> validateTLSA(std::string_view c) {
  auto f = base::Fields(c);
  if (f.size() != 4) {
    return base::Err("must be: <usage> <selector> <matching-type> <certificate-data>");
  }
  if (!numInRange(f[0], 0, 3) || !numInRange(f[1], 0, 1) || !numInRange(f[2], 0, 2)) {
    return base::Err("usage (0-3), selector (0-1) and matching-type (0-2) must be those numbers");
  }
  if (!isHexStr(f[3])) return base::Err("certificate data must be hexadecimal");
  return f[0] + " " + f[1] + " " + f[2] + " " + base::ToLower(f[3]);
}

// Needs exactly six fields. The first count check protects the indexing below it; the second
// refuses trailing text, which could otherwise carry syntax into the zone file.
base::Result<std::string> validateNAPTR(std::string_view c) {
  auto f = base::Fields(c);
  if (f.size() < 6) {
    return base::Err(
        "must be: <order> <preference> \"<flags>\" \"<service>\" \"<regexp>\" <replacement>");
  }
  if (!isDecimal(f[0])) return base::Err("order must be a number");
  if (!isDecimal(f[1])) return base::Err("preference must be a number");
  if (f.size() != 6 || (f[5] != "." && !isHostname(f[5])))
    return base::Err(
        "must be: <order> <preference> \"<flags>\" \"<service>\" \"<regexp>\" <replacement>");
  // Each string is written again in zone-file form: a quote or parenthesis of its own would
  // otherwise reach the zone file's syntax.
  std::string out = f[0] + " " + f[1];
  for (size_t i = 2; i < 5; ++i) {
    std::string_view v = f[i];
    // The length test keeps a lone quote from counting as both the opening and the closing one; it
    // is then escaped as text.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    out += " " + quoteString(v);
  }
  // "." is a valid replacement but isHostname refuses it, hence its own case here and in the check
  // above.
  return out + " " + (f[5] == "." ? f[5] : dotted(f[5]));
}

// One UTF-8 character starting at s[i], for messages.
std::string charAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte tells the length: 0xC3 shifted right by 5 is 6, so "ü" takes two bytes. A stray
  // continuation byte counts as one, and the min keeps a cut-off character inside the text.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  return std::string(s.substr(i, std::min(n, s.size() - i)));
}

}  // namespace

// Built on the first call and kept, so the reference stays valid. validateRow lets ALIAS through
// besides these.
const std::vector<std::string>& editableTypes() {
  static const std::vector<std::string> types = {"A",    "AAAA",  "CNAME", "MX",  "TXT",
                                                 "SRV",  "CAA",   "NS",    "PTR", "SSHFP",
                                                 "TLSA", "NAPTR", "DNAME"};
  return types;
}

std::string normName(std::string_view name) {
  std::string n(base::TrimSpace(name));
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Tested before the final dot is dropped, so that "." does not turn into the apex: it becomes an
  // empty name, which validRecordName refuses.
  if (n.empty()) return "@";
  if (n.back() == '.') n.pop_back();
  return n;
}

// Expects a name from normName: upper-case letters and "@" are refused here. A star passes just as
// the whole name or as the first label, so "*.dev" is accepted and "a.*.b" is not.
base::Result<void> validRecordName(std::string_view name) {
  if (name == "*") return {};
  if (name.starts_with("*.")) name.remove_prefix(2);
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return base::Err("invalid name (empty label)");
    for (size_t i = 0; i < label.size(); ++i) {
      char c = label[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return base::Err("invalid character '{}' in name", charAt(label, i));
    }
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

// One final dot is allowed; "." alone is left empty by this and refused.
bool isHostname(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return !name.empty() && matchesHostnamePattern(name);
}

bool numInRange(std::string_view text, long low, long high) {
  std::string_view t = base::TrimSpace(text);
  // The length cap comes before stol, which throws on a number too large for long. Twelve
  // characters fit a 64-bit long.
  if (!isDecimal(t) || t.size() > 12) return false;
  long v = std::stol(std::string(t));
  return v >= low && v <= high;
}

bool isHexStr(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != ' ') s += c;
  }
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  });
}

namespace {

// The character strings of a TXT value in zone-file form ("a" "b\"c"), unescaped; none when
// the text is not that form.
std::optional<std::vector<std::string>> txtStrings(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    // Text outside quotes means the value is plain text, not zone-file form.
    if (text[i] != '"') return std::nullopt;
    std::string s;
    bool closed = false;
    for (++i; i < text.size(); ++i) {
      char c = text[i];
      if (c == '"') {
        closed = true;
        ++i;
        break;
      }
      if (c != '\\') {
        s += c;
        continue;
      }
      if (++i >= text.size()) return std::nullopt;
      // A backslash with three digits is one byte in decimal, so \195 gives 0xC3; above 255 the
      // text is not in this form. Before anything else the backslash just makes the next character
      // literal.
      if (i + 2 < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) &&
          std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
          std::isdigit(static_cast<unsigned char>(text[i + 2]))) {
        int v = (text[i] - '0') * 100 + (text[i + 1] - '0') * 10 + (text[i + 2] - '0');
        if (v > 255) return std::nullopt;
        s += static_cast<char>(v);
        i += 2;
      } else {
        s += text[i];
      }
    }
    if (!closed) return std::nullopt;
    // Strings follow each other with white space between them.
    if (i < text.size() && text[i] != ' ' && text[i] != '\t') return std::nullopt;
    out.push_back(std::move(s));
  }
  // Empty or blank text holds no string; quoteTXT then takes it as plain text.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

// Values already in zone-file form are decoded and written anew, so their escapes become uniform
// and running this on its own output changes nothing.
std::string quoteTXT(std::string_view text) {
  // A value in zone-file form keeps its strings; plain text is one string. Either way a string
  // longer than a DNS character string holds (255 bytes, as DKIM keys are) is cut into
  // 255-byte strings, which resolvers join again.
  std::vector<std::string> strings;
  if (auto parsed = txtStrings(text))
    strings = std::move(*parsed);
  else
    strings = {std::string(text)};
  std::string out;
  for (const std::string& s : strings) {
    size_t at = 0;
    // The body runs at least once, so an empty string is still written as "". 300 bytes give
    // strings of 255 and 45; exactly 255 give one.
    do {
      if (!out.empty()) out += ' ';
      out += quoteString(std::string_view(s).substr(at, kTXTStringMax));
      at += kTXTStringMax;
    } while (at < s.size());
  }
  return out;
}

// Expects the type in upper case and the content trimmed, as validateRow passes them.
base::Result<std::string> validateRData(std::string_view type, std::string_view content) {
  // The explicit length 3 makes the NUL part of the set; a plain literal would end before it. A
  // line break could end the record in the zone file, and a NUL would cut the text short in the
  // c_str calls below.
  if (content.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return base::Err("record content can't contain line breaks or control characters");
  }
  std::string c(content);
  if (type == "A") {
    if (!hasIPv4Form(c)) return base::Err("not a valid IPv4 address");
    return c;
  }
  if (type == "AAAA") {
    if (!parses(AF_INET6, c) || hasIPv4Form(c)) return base::Err("not a valid IPv6 address");
    return c;
  }
  if (type == "CNAME" || type == "NS" || type == "PTR" || type == "DNAME" || type == "ALIAS") {
    if (!isHostname(c)) return base::Err("target must be a hostname");
    return dotted(c);
  }
  if (type == "MX") return validateMX(c);
  if (type == "TXT") return quoteTXT(c);
  if (type == "SRV") return validateSRV(c);
  if (type == "CAA") return validateCAA(c);
  if (type == "SSHFP") return validateSSHFP(c);
  if (type == "TLSA") return validateTLSA(c);
  if (type == "NAPTR") return validateNAPTR(c);
  return c;
}

base::Result<ValidatedRow> validateRow(int index, const RR& row, const ZoneDefaults& d) {
  int num = index + 1;
  std::string name = normName(row.Name);
  std::string type(base::TrimSpace(row.Type));
  for (char& ch : type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string content(base::TrimSpace(row.Content));
  // Looks at row.Name, since normName has already turned an empty name into "@".
  if (type.empty() && content.empty() && row.Name.empty()) {
    ValidatedRow skip;
    skip.Skip = true;
    return skip;
  }
  const auto& types = editableTypes();
  if (type != "ALIAS" && std::find(types.begin(), types.end(), type) == types.end()) {
    return base::Err("row {}: record type {} is not allowed here", num, base::Quote(row.Type));
  }
  if (name != "@") {
    // The name is left out of this message's prefix, as it is the part at fault; the next check
    // names both.
    if (auto r = validRecordName(name); !r) {
      return base::Err(r.error().Wrap(fmt::format("row {} ({})", num, type)));
    }
  }
  auto data = validateRData(type, content);
  if (!data) return base::Err(data.error().Wrap(fmt::format("row {} ({} {})", num, name, type)));
  if (type == "NS" && name == "@") {
    return base::Err(
        "apex (@) nameservers are managed by the panel — use Nameservers / vanity NS, not a "
        "record here (NS is for delegating a subdomain)");
  }
  if (type == "CNAME" && name == "@")
    return base::Err("a CNAME is not allowed at the zone apex (@)");
  ValidatedRow v;
  // A TTL below the minimum is raised to it, so 299 becomes 300 with a minimum of 300; larger
  // values stay.
  v.Row = RR{.Name = name,
             .Type = type,
             .TTL = std::max(row.TTL, d.MinTTL),
             .Content = *data,
             .Locked = false};
  v.IsCNAME = type == "CNAME";
  return v;
}

base::Result<std::vector<RR>> validateRecords(const std::vector<RR>& rows, std::string_view zone,
                                              const ZoneDefaults& d) {
  (void)zone;
  std::vector<RR> out;
  std::set<std::string> cnames, others;
  for (size_t i = 0; i < rows.size(); ++i) {
    // The first bad row ends the run with its error. The index counts blank rows too, so the
    // number in a message matches the user's list.
    auto v = TRY(validateRow(static_cast<int>(i), rows[i], d));
    if (v.Skip) continue;
    (v.IsCNAME ? cnames : others).insert(v.Row.Name);
    // The move comes after the name has been copied into its set.
    out.push_back(std::move(v.Row));
  }
  // Done after the loop because the conflicting record may stand before or after the CNAME. Names
  // are normalised by now, so "Blog." and "blog" meet.
  for (const auto& n : cnames) {
    if (others.count(n)) {
      return base::Err(
          "{} has a CNAME and another record — a CNAME must be the only record at its name",
          base::Quote(n));
    }
  }
  return out;
}

}  // namespace panel::dns
