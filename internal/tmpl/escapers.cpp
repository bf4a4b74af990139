// The escaping functions of HTML mode, one per kind of place a value can land in. Each keeps
// the value inside its place: nothing it emits can end an attribute, a string, a script or a
// tag. Values that cannot be made safe (a javascript: URL, CSS with an expression) are replaced
// by "ZgotmplZ", the marker Go uses, so a broken page shows where the refusal happened.

#include "internal/tmpl/escapers.h"

#include <array>
#include <cctype>
#include <cstdint>

#include "internal/tmpl/escape_context.h"
#include "internal/tmpl/format.h"

namespace panel::tmpl::detail {

bool IsSafeURL(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view protocol = s.substr(0, colon);
  if (protocol.find('/') != std::string_view::npos) return true;
  auto is = [&](std::string_view want) {
    if (protocol.size() != want.size()) return false;
    for (size_t i = 0; i < want.size(); i++)
      if (std::tolower(static_cast<unsigned char>(protocol[i])) != want[i]) return false;
    return true;
  };
  return is("http") || is("https") || is("mailto");
}

namespace {

constexpr std::string_view kFailsafe = "ZgotmplZ";
constexpr char kHex[] = "0123456789abcdef";

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The replacement of each ASCII byte; empty for bytes that stay as they are.
using Table = std::array<std::string_view, 128>;

// A table of replacements with a flag per byte value for whether it has one: most of what a
// page prints has nothing to replace, and the scan then reads a byte of flags per byte rather
// than a view.
struct Replacements {
  Table text;
  std::array<bool, 256> hit{};
  constexpr explicit Replacements(const Table& t) : text(t) {
    for (size_t c = 0; c < t.size(); c++) hit[c] = !t[c].empty();
  }
};

// Replaces the bytes that have a replacement; the runs between them are copied whole. Most
// of what a page prints has nothing to replace, so the scan tests eight bytes' flags at once
// and looks at single bytes only in the eight that hold a hit, and in the last few.
void replaceBytes(std::string& out, std::string_view s, const Replacements& r) {
  size_t written = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size(); i++) {
    while (i + 8 <= s.size() &&
           !(r.hit[b[i]] | r.hit[b[i + 1]] | r.hit[b[i + 2]] | r.hit[b[i + 3]] | r.hit[b[i + 4]] |
             r.hit[b[i + 5]] | r.hit[b[i + 6]] | r.hit[b[i + 7]]))
      i += 8;
    if (i == s.size()) break;
    unsigned char c = b[i];
    if (!r.hit[c]) continue;
    out.append(s.data() + written, i - written);
    out += r.text[c];
    written = i + 1;
  }
  out.append(s.data() + written, s.size() - written);
}

constexpr Table makeHTMLTable(bool amp, bool nospace) {
  Table t{};
  t[0] = nospace ? "&#xfffd;" : "\xEF\xBF\xBD";
  t['"'] = "&#34;";
  if (amp) t['&'] = "&amp;";
  t['\''] = "&#39;";
  t['+'] = "&#43;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  if (nospace) {
    t['\t'] = "&#9;";
    t['\n'] = "&#10;";
    t['\v'] = "&#11;";
    t['\f'] = "&#12;";
    t['\r'] = "&#13;";
    t[' '] = "&#32;";
    t['='] = "&#61;";
    t['`'] = "&#96;";
  }
  return t;
}

constexpr Replacements kHTMLTable{makeHTMLTable(true, false)};
constexpr Replacements kHTMLNormTable{makeHTMLTable(false, false)};
constexpr Replacements kNoSpaceTable{makeHTMLTable(true, true)};
constexpr Replacements kNoSpaceNormTable{makeHTMLTable(false, true)};

// JS string and regexp escaping: the table for ASCII, every other control character as \u00XX,
// U+2028 and U+2029 (line terminators in scripts) escaped too.
void jsReplace(std::string& out, std::string_view s, const Table& t) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 128) {
      if (!t[c].empty()) {
        out += t[c];
      } else if (c < 0x20 || c == 0x7F) {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      i++;
      continue;
    }
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    if (r == 0x2028)
      out += "\\u2028";
    else if (r == 0x2029)
      out += "\\u2029";
    else
      out.append(s.substr(i, n));
    i += n;
  }
}

constexpr Table makeJSTable(bool backquote) {
  Table t{};
  t[0] = "\\u0000";
  t['\t'] = "\\t";
  t['\n'] = "\\n";
  t['\v'] = "\\u000b";
  t['\f'] = "\\f";
  t['\r'] = "\\r";
  t['"'] = "\\u0022";
  t['`'] = "\\u0060";
  t['&'] = "\\u0026";
  t['\''] = "\\u0027";
  t['+'] = "\\u002b";
  t['/'] = "\\/";
  t['<'] = "\\u003c";
  t['>'] = "\\u003e";
  t['\\'] = "\\\\";
  if (backquote) {
    t['$'] = "\\u0024";
    t['{'] = "\\u007b";
    t['}'] = "\\u007d";
  }
  return t;
}
constexpr Table kJSStrTable = makeJSTable(false);
constexpr Table kJSTmplTable = makeJSTable(true);

constexpr Table makeJSRegexpTable() {
  Table t = makeJSTable(false);
  t['$'] = "\\$";
  t['('] = "\\(";
  t[')'] = "\\)";
  t['*'] = "\\*";
  t['-'] = "\\-";
  t['.'] = "\\.";
  t['?'] = "\\?";
  t['['] = "\\[";
  t[']'] = "\\]";
  t['^'] = "\\^";
  t['{'] = "\\{";
  t['|'] = "\\|";
  t['}'] = "\\}";
  return t;
}
constexpr Table kJSRegexpTable = makeJSRegexpTable();

constexpr Table makeCSSTable() {
  Table t{};
  t[0] = "\\0";
  t['\t'] = "\\9";
  t['\n'] = "\\a";
  t['\f'] = "\\c";
  t['\r'] = "\\d";
  t['"'] = "\\22";
  t['&'] = "\\26";
  t['\''] = "\\27";
  t['('] = "\\28";
  t[')'] = "\\29";
  t['+'] = "\\2b";
  t['/'] = "\\2f";
  t[':'] = "\\3a";
  t[';'] = "\\3b";
  t['<'] = "\\3c";
  t['>'] = "\\3e";
  t['\\'] = "\\\\";
  t['{'] = "\\7b";
  t['}'] = "\\7d";
  return t;
}
constexpr Table kCSSTable = makeCSSTable();

void cssEscape(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 128 || kCSSTable[c].empty()) {
      out += static_cast<char>(c);
      continue;
    }
    out += kCSSTable[c];
    // A hex escape runs into a following hex digit or space unless it is terminated.
    if (c != '\\' && (i + 1 == s.size() || isHex(s[i + 1]) || s[i + 1] == ' ' || s[i + 1] == '\t' ||
                      s[i + 1] == '\n' || s[i + 1] == '\f' || s[i + 1] == '\r'))
      out += ' ';
  }
}

bool isCSSNameChar(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c >= 0x80; }

void cssValueFilter(std::string& out, std::string_view s) {
  std::string b = DecodeCSS(s), id;
  for (size_t i = 0; i < b.size(); i++) {
    auto c = static_cast<unsigned char>(b[i]);
    switch (c) {
      case 0:
      case '"':
      case '\'':
      case '(':
      case ')':
      case '/':
      case ';':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '`':
      case '{':
      case '}':
      case '<':
      case '>':
        out += kFailsafe;
        return;
      case '-':
        // No "--": it would allow <!-- and --> and is not part of valid identifiers.
        if (i != 0 && b[i - 1] == '-') {
          out += kFailsafe;
          return;
        }
        id += '-';
        break;
      default:
        if (c < 0x80 && isCSSNameChar(c)) id += static_cast<char>(std::tolower(c));
    }
  }
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
    out += kFailsafe;
    return;
  }
  out += b;
}

// Percent-encodes what may not stand in a URL; with norm the reserved characters and valid
// escapes are kept, so a whole URL keeps its structure.
// How a URL byte is written: as it is everywhere, as it is when normalizing (the reserved
// characters of a URL's structure), or percent-encoded.
enum class URLByte : uint8_t { kEncode, kKeep, kKeepInNorm };

constexpr std::array<URLByte, 256> makeURLTable() {
  std::array<URLByte, 256> t{};
  for (int c = '0'; c <= '9'; c++) t[c] = URLByte::kKeep;
  for (int c = 'a'; c <= 'z'; c++) t[c] = URLByte::kKeep;
  for (int c = 'A'; c <= 'Z'; c++) t[c] = URLByte::kKeep;
  for (char c : std::string_view("-._~")) t[static_cast<unsigned char>(c)] = URLByte::kKeep;
  for (char c : std::string_view("!#$&*+,/:;=?@[]"))
    t[static_cast<unsigned char>(c)] = URLByte::kKeepInNorm;
  return t;
}
constexpr std::array<URLByte, 256> kURLTable = makeURLTable();

// Whether a byte stays as it is when a URL is normalized (norm) or a part of one escaped.
constexpr std::array<bool, 256> makeURLKeeps(bool norm) {
  std::array<bool, 256> t{};
  for (size_t c = 0; c < t.size(); c++)
    t[c] = kURLTable[c] == URLByte::kKeep || (norm && kURLTable[c] == URLByte::kKeepInNorm);
  return t;
}
constexpr std::array<bool, 256> kURLNormKeeps = makeURLKeeps(true);
constexpr std::array<bool, 256> kURLEscapeKeeps = makeURLKeeps(false);

void processURL(std::string& out, std::string_view s, bool norm) {
  // Runs of bytes that stay as they are go out in one piece, found eight bytes at a time as
  // escaping finds them (replaceBytes).
  const std::array<bool, 256>& keeps = norm ? kURLNormKeeps : kURLEscapeKeeps;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  size_t written = 0;
  for (size_t i = 0; i < s.size(); i++) {
    while (i + 8 <= s.size() &&
           (keeps[b[i]] & keeps[b[i + 1]] & keeps[b[i + 2]] & keeps[b[i + 3]] & keeps[b[i + 4]] &
            keeps[b[i + 5]] & keeps[b[i + 6]] & keeps[b[i + 7]]))
      i += 8;
    if (i == s.size()) break;
    unsigned char u = b[i];
    if (keeps[u]) continue;
    // An escape already there stays when normalizing.
    if (u == '%' && norm && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) continue;
    out.append(s.data() + written, i - written);
    char enc[3] = {'%', kHex[u >> 4], kHex[u & 0xF]};
    out.append(enc, 3);
    written = i + 1;
  }
  out.append(s.data() + written, s.size() - written);
}

bool isHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

void srcsetElement(std::string& out, std::string_view s) {
  size_t start = 0;
  while (start < s.size() && isHTMLSpace(s[start])) start++;
  size_t end = start;
  while (end < s.size() && !isHTMLSpace(s[end])) end++;
  std::string_view url = s.substr(start, end - start);
  if (IsSafeURL(url)) {
    bool metadataOk = true;
    for (size_t i = end; i < s.size(); i++)
      if (!isHTMLSpace(s[i]) && !std::isalnum(static_cast<unsigned char>(s[i]))) metadataOk = false;
    if (metadataOk) {
      out.append(s.substr(0, start));
      processURL(out, url, true);
      out.append(s.substr(end));
      return;
    }
  }
  out += '#';
  out += kFailsafe;
}

void srcsetEscape(std::string& out, std::string_view s, Value::Kind kind) {
  if (kind == Value::Kind::kURL) {
    std::string norm;
    processURL(norm, s, true);
    for (char c : norm) {
      if (c == ',')
        out += "%2c";
      else
        out += c;
    }
    return;
  }
  size_t written = 0;
  for (size_t i = 0; i <= s.size(); i++) {
    if (i < s.size() && s[i] != ',') continue;
    srcsetElement(out, s.substr(written, i - written));
    if (i < s.size()) out += ',';
    written = i + 1;
  }
}

void attrNameFilter(std::string& out, std::string_view s) {
  if (s.empty()) {
    out += kFailsafe;
    return;
  }
  std::string lower;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u)) {
      out += kFailsafe;
      return;
    }
    lower += static_cast<char>(std::tolower(u));
  }
  if (AttrNameIsSpecial(lower)) {
    out += kFailsafe;
    return;
  }
  out += lower;
}

bool isJSIdentPart(unsigned char c) { return c == '$' || c == '_' || std::isalnum(c) || c >= 0x80; }

}  // namespace

void AppendHTMLEscapeString(std::string& out, std::string_view s) {
  static constexpr Replacements kBuiltinHTML{[] {
    Table t{};
    t[0] = "\xEF\xBF\xBD";
    t['"'] = "&#34;";
    t['\''] = "&#39;";
    t['&'] = "&amp;";
    t['<'] = "&lt;";
    t['>'] = "&gt;";
    return t;
  }()};
  replaceBytes(out, s, kBuiltinHTML);
}

void AppendJSEscapeString(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
      switch (c) {
        case '\\':
          out += "\\\\";
          continue;
        case '\'':
          out += "\\'";
          continue;
        case '"':
          out += "\\\"";
          continue;
        case '<':
          out += "\\u003C";
          continue;
        case '>':
          out += "\\u003E";
          continue;
        case '&':
          out += "\\u0026";
          continue;
        case '=':
          out += "\\u003D";
          continue;
        default:
          break;
      }
      if (c < ' ' || c == 0x7F) {
        out += "\\u00";
        out += static_cast<char>(std::toupper(kHex[c >> 4]));
        out += static_cast<char>(std::toupper(kHex[c & 0xF]));
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    char32_t r;
    size_t n = DecodeRune(s, i, r);
    if (r == 0x2028 || r == 0x2029 || (r == 0xFFFD && n == 1)) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r));
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
}

namespace {

// The bytes a query part keeps as they are: ASCII letters and digits and - _ . ~.
constexpr std::array<bool, 256> kQueryKept = [] {
  std::array<bool, 256> kept{};
  for (int c = 0; c < 256; ++c)
    kept[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '~';
  return kept;
}();

}  // namespace

void AppendQueryEscape(std::string& out, std::string_view s) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  // Runs of kept bytes, the most of a link's names and numbers, are appended whole.
  for (size_t i = 0; i < s.size();) {
    size_t run = i;
    while (run < s.size() && kQueryKept[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s, i, run - i);
    if (run == s.size()) break;
    auto u = static_cast<unsigned char>(s[run]);
    if (u == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[u >> 4];
      out += kUpperHex[u & 0xF];
    }
    i = run + 1;
  }
}

void EscapeJSValue(const Value& v, std::string& out) {
  if (v.kind() == Value::Kind::kJS) {
    out += v.AsString();
    return;
  }
  size_t start = out.size();
  auto r = v.AppendJSON(out);
  if (!r) {
    // The reason goes into a comment; "*/" cannot appear in it.
    out.resize(start);
    std::string msg = r.error().message();
    for (size_t p; (p = msg.find("*/")) != std::string::npos;) msg.replace(p, 2, "* /");
    out += " /* ";
    out += msg;
    out += " */null ";
    return;
  }
  // Keep identifiers and numbers from running into keywords next to them (x in y).
  if (isJSIdentPart(static_cast<unsigned char>(out[start])) ||
      isJSIdentPart(static_cast<unsigned char>(out.back()))) {
    out.insert(start, 1, ' ');
    out += ' ';
  }
}

void ApplyEscaper(Escaper e, std::string_view s, Value::Kind kind, std::string& out) {
  using K = Value::Kind;
  switch (e) {
    case Escaper::kHTML:
      if (kind == K::kHTML)
        out += s;
      else
        replaceBytes(out, s, kHTMLTable);
      return;
    case Escaper::kRCDATA:
      replaceBytes(out, s, kind == K::kHTML ? kHTMLNormTable : kHTMLTable);
      return;
    case Escaper::kAttr:
      if (kind == K::kHTML)
        replaceBytes(out, StripTags(s), kHTMLNormTable);
      else
        replaceBytes(out, s, kHTMLTable);
      return;
    case Escaper::kNoSpace:
      if (s.empty())
        out += kFailsafe;
      else if (kind == K::kHTML)
        replaceBytes(out, StripTags(s), kNoSpaceNormTable);
      else
        replaceBytes(out, s, kNoSpaceTable);
      return;
    case Escaper::kAttrName:
      if (kind == K::kHTMLAttr)
        out += s;
      else
        attrNameFilter(out, s);
      return;
    case Escaper::kComment:
      return;
    case Escaper::kURLFilter:
      if (kind == K::kURL || IsSafeURL(s)) {
        out += s;
      } else {
        out += '#';
        out += kFailsafe;
      }
      return;
    case Escaper::kURLNormalize:
      processURL(out, s, true);
      return;
    case Escaper::kURLEscape:
      processURL(out, s, kind == K::kURL);
      return;
    case Escaper::kSrcset:
      srcsetEscape(out, s, kind);
      return;
    case Escaper::kJSVal:
      EscapeJSValue(kind == K::kJS ? Value::JS(std::string(s)) : Value(s), out);
      return;
    case Escaper::kJSStr:
      jsReplace(out, s, kJSStrTable);
      return;
    case Escaper::kJSTmpl:
      jsReplace(out, s, kJSTmplTable);
      return;
    case Escaper::kJSRegexp:
      if (s.empty())
        out += "(?:)";
      else
        jsReplace(out, s, kJSRegexpTable);
      return;
    case Escaper::kCSSValue:
      cssValueFilter(out, s);
      return;
    case Escaper::kCSSEscape:
      cssEscape(out, s);
      return;
    case Escaper::kHTMLBuiltin:
      AppendHTMLEscapeString(out, s);
      return;
    case Escaper::kURLQueryBuiltin:
      AppendQueryEscape(out, s);
      return;
  }
}

}  // namespace panel::tmpl::detail
