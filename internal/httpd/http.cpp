/*
 * Turns the text of HTTP requests and answers into values and back: header fields, request
 * targets, query strings, cookies, dates and bodies. A request target is split into path and query
 * before the path is percent-decoded, and queries and cookies are parsed anew from the stored text
 * on each call. Path and query escaping share their routines, with a flag choosing the rules.
 * Header names are compared without regard to case. Bodies are read through a chain of readers in
 * which a count of 0 means the end, so a limit can be wrapped around a body before it is read.
 */
#include "internal/httpd/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include "internal/base/strings.h"

namespace panel::httpd {

namespace {

using base::EqualFold;

// Header names are checked a character at a time on every header set: a table, not a search.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  // Starts from the visible ASCII characters, 0x21 to 0x7e, and takes the separators out below;
  // control bytes and those from 0x7f up stay false.
  for (int c = 0x21; c < 0x7f; ++c) t[c] = true;
  for (char c : std::string_view("()<>@,;:\\\"/[]?={} \t"))
    t[static_cast<unsigned char>(c)] = false;
  return t;
}();

// The parameter is unsigned because a plain char above 0x7f may be negative and would index before
// the table.
bool isTokenChar(unsigned char c) { return kTokenChars[c]; }

// An empty string is no token, so a cookie without a name is dropped both when read and when
// written.
bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(c); });
}

// Returns -1 for anything but a hex digit; unescape tests for that before it combines two digits.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so the result of one escape is never decoded again: "%2541" gives
// "%41", not "A". The first malformed escape fails the whole string.
Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The length test comes first because it guards the two reads after it. For "%4", i + 2 is 2
      // and so is the size, which is an error quoting "%4"; for "%41" the size is 3 and the byte
      // is 4 * 16 + 1 = 65, "A".
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return base::Err("invalid URL escape \"{}\"", bad);
      }
      out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Go's shouldEscape for the two modes we need.
bool keepUnescaped(unsigned char c, bool pathMode) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return true;
    // These may stand in a path as they are, but in a query some of them carry meaning: an & left
    // in a value would start a new pair.
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return pathMode;
    default:
      return false;
  }
}

std::string escape(std::string_view s, bool pathMode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keepUnescaped(c, pathMode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && !pathMode) {
      // A plus sign in the input is not kept in this mode and becomes %2B, so a + in the output
      // can only mean a space and QueryUnescape restores both.
      out.push_back('+');
    } else {
      out.push_back('%');
      // High half first: the byte 0xE9 gives 14 and 9, hence "%E9". The loop variable is unsigned
      // so that the shift cannot yield a negative index.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Printable ASCII without the quote, the backslash and the semicolon, which would end the value
// and begin an attribute.
bool validCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

}  // namespace

// Raises the first letter and each letter after a hyphen and lowers the others: "content-TYPE"
// becomes "Content-Type".
std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  for (char c : out) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return out;  // Go leaves such keys alone
  }
  // Token characters are ASCII: plain arithmetic rather than the locale's case functions,
  // which cost a call per character on every header set.
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Returns the first match in the order the fields were added. An absent field and an empty one
// both give ""; Has tells them apart.
std::string Header::Get(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (EqualFold(k, key)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields) {
    if (EqualFold(k, key)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view key) const {
  return std::any_of(fields.begin(), fields.end(),
                     [&](const auto& f) { return EqualFold(f.first, key); });
}

// Overwrites the first match where it stands, keeping its position and stored name, so exactly one
// field of that name remains.
void Header::Set(std::string_view key, std::string_view value) {
  auto it = std::find_if(fields.begin(), fields.end(),
                         [&](const auto& f) { return EqualFold(f.first, key); });
  if (it == fields.end()) {
    Add(key, value);
    return;
  }
  it->second = std::string(value);
  // Starts after the field just written, which matches the key too and would otherwise be erased.
  fields.erase(std::remove_if(std::next(it), fields.end(),
                              [&](const auto& f) { return EqualFold(f.first, key); }),
               fields.end());
}

// Does not look for an existing field, so a name can occur several times, as Set-Cookie needs.
void Header::Add(std::string_view key, std::string_view value) {
  // Requests and responses mostly carry a handful of fields: one allocation instead of the
  // doublings up to there.
  if (fields.capacity() == 0) fields.reserve(8);
  fields.emplace_back(CanonicalHeaderKey(key), std::string(value));
}

void Header::Del(std::string_view key) {
  fields.erase(std::remove_if(fields.begin(), fields.end(),
                              [&](const auto& f) { return EqualFold(f.first, key); }),
               fields.end());
}

// A missing key and an empty first value look the same here; Has or Find distinguishes them.
std::string Values::Get(std::string_view key) const {
  auto it = m.find(key);
  return it == m.end() || it->second.empty() ? "" : it->second.front();
}

bool Values::Has(std::string_view key) const { return m.find(key) != m.end(); }

void Values::Set(std::string_view key, std::string_view value) {
  m[std::string(key)] = {std::string(value)};
}

void Values::Add(std::string_view key, std::string_view value) {
  m[std::string(key)].emplace_back(value);
}

void Values::Del(std::string_view key) {
  auto it = m.find(key);
  // Erasing the end iterator is undefined, so an absent key has to be caught here.
  if (it != m.end()) m.erase(it);
}

// The pointer leads into m and must not be used once the key is deleted; null means the key is
// absent.
const std::vector<std::string>* Values::Find(std::string_view key) const {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m) {
    for (const auto& v : vs) {
      // Each pair adds at least its "=", so an empty out reliably marks the first pair, even when
      // key and value are both empty.
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  return out;
}

// A bad pair is left out and parsing goes on, so the caller gets the usable pairs together with
// the first error. "a=1&b;c=2&d" yields a = "1", d = "" and the semicolon error.
std::pair<Values, std::optional<base::Error>> ParseQuery(std::string_view query) {
  Values values;
  std::optional<base::Error> firstErr;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!firstErr) firstErr = base::Error("invalid semicolon separator in query");
      continue;
    }
    // Doubled, leading or trailing ampersands leave empty pieces, which are no error.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Splitting comes before decoding, so an escaped %3D or %26 stays part of its key or value.
    // Without an equals sign, eq is npos and the whole piece is the key.
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = eq == std::string_view::npos ? Result<std::string>(std::string())
                                              : QueryUnescape(pair.substr(eq + 1));
    if (!key || !value) {
      if (!firstErr) firstErr = !key ? key.error() : value.error();
      continue;
    }
    values.Add(*key, *value);
  }
  return {std::move(values), std::move(firstErr)};
}

Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }
Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }
std::string QueryEscape(std::string_view s) { return escape(s, false); }
std::string PathEscape(std::string_view s) { return escape(s, true); }

// RawPath is filled only when escaping Path again would not give back the text received, so an
// empty one means Path is enough.
std::string URL::EscapedPath() const { return RawPath.empty() ? PathEscape(Path) : RawPath; }

// Drops the parse error: malformed pairs are simply missing from the result.
Values URL::Query() const { return ParseQuery(RawQuery).first; }

std::string URL::RequestURI() const {
  std::string out = EscapedPath();
  if (out.empty()) out.push_back('/');
  if (!RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  return out;
}

// Accepts "*", a path starting with a slash, or an absolute http or https URL. The query is kept
// undecoded in RawQuery.
Result<URL> ParseRequestURI(std::string_view target) {
  URL u;
  if (target == "*") {
    u.Path = "*";
    return u;
  }
  // The absolute form ("https://host/path") is allowed in requests; the host part is dropped
  // here and taken from the Host header.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() > scheme.size() && EqualFold(target.substr(0, scheme.size()), scheme)) {
      size_t slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  if (target.empty() || target.front() != '/') return base::Err("invalid request URI");
  // The split must precede decoding: in "/a%3Fb?x=1" the path decodes to "/a?b" and the query is
  // "x=1".
  size_t q = target.find('?');
  if (q != std::string_view::npos) {
    u.RawQuery = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  // Most paths have nothing escaped and nothing to escape: they are their own decoded form.
  if (std::all_of(target.begin(), target.end(),
                  [](char c) { return keepUnescaped(static_cast<unsigned char>(c), true); })) {
    u.Path = std::string(target);
    return u;
  }
  u.Path = TRY(PathUnescape(target));
  // "/a%20b" decodes to "/a b" and escapes back to itself, so RawPath stays empty. "/a%2Fb"
  // decodes to "/a/b", which escapes to "/a/b", so the original is kept to preserve the
  // difference.
  if (PathEscape(u.Path) != target) u.RawPath = std::string(target);
  return u;
}

// Builds the Set-Cookie value, or "" when the name is no token. Value bytes that are not allowed
// are dropped rather than reported: "a;b" is sent as "ab".
std::string Cookie::String() const {
  if (!isToken(Name)) return "";
  std::string value;
  for (unsigned char c : Value) {
    if (validCookieValueByte(c)) value.push_back(static_cast<char>(c));
  }
  if (value.find(' ') != std::string::npos || value.find(',') != std::string::npos) {
    value = "\"" + value + "\"";
  }
  std::string out = Name + "=" + value;
  if (!Path.empty()) out += "; Path=" + Path;
  if (!Domain.empty()) out += "; Domain=" + Domain;
  if (Expires) out += "; Expires=" + FormatHTTPDate(*Expires);
  // Zero means no Max-Age attribute at all; a negative value is sent as Max-Age=0, which tells the
  // client to delete the cookie at once.
  if (MaxAge > 0) {
    out += fmt::format("; Max-Age={}", MaxAge);
  } else if (MaxAge < 0) {
    out += "; Max-Age=0";
  }
  if (HttpOnly) out += "; HttpOnly";
  if (Secure) out += "; Secure";
  if (!SameSite.empty()) out += "; SameSite=" + SameSite;
  return out;
}

// An unlisted code gives an empty view, so callers must cope with a missing phrase. The views
// refer to string literals and stay valid.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The reentrant form fills a local tm, whereas gmtime would share one static buffer between
  // threads.
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Tries the three date forms HTTP recipients accept: the current one, the older one with a
// two-digit year, and that of asctime.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s) {
  std::string text(s);
  for (const char* layout :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Cleared for each layout, so fields set by a failed attempt do not leak into the next.
    std::tm tm{};
    const char* end = strptime(text.c_str(), layout, &tm);
    // The layout must consume the entire text; trailing characters make it fail.
    if (end != nullptr && *end == '\0') {
      // timegm reads the fields as UTC, where mktime would apply the local time zone.
      return std::chrono::system_clock::from_time_t(timegm(&tm));
    }
  }
  return std::nullopt;
}

// Sets no limit of its own, so memory grows with the body unless LimitBody was applied first. On
// an error the part already read is discarded.
Result<std::string> ReadAll(BodyReader& body) {
  std::string out;
  char buf[16384];
  for (;;) {
    size_t n = TRY(body.Read(buf, sizeof buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

namespace {

class EmptyBody : public BodyReader {
 public:
  Result<size_t> Read(char*, size_t) override { return 0; }
};

// Counts down the bytes still allowed; a negative remaining marks a body that went over, and later
// reads keep failing without touching the inner reader.
class LimitedBody : public BodyReader {
 public:
  LimitedBody(std::unique_ptr<BodyReader> inner, int64_t limit)
      : inner(std::move(inner)), remaining(limit) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (remaining < 0) return base::Err("http: request body too large");
    // Ask for one byte more than allowed so a body of exactly the limit still ends cleanly.
    size_t want = std::min<int64_t>(static_cast<int64_t>(n), remaining + 1);
    // With a limit of 10, a 10-byte body leaves remaining at 0, and the next read asks for 1 byte
    // and gets 0, the end. An 11-byte body delivers the extra byte and fails below.
    size_t got = TRY(inner->Read(buf, want));
    if (static_cast<int64_t>(got) > remaining) {
      remaining = -1;
      return base::Err("http: request body too large");
    }
    remaining -= static_cast<int64_t>(got);
    return got;
  }

 private:
  std::unique_ptr<BodyReader> inner;
  int64_t remaining;
};

// A request's context until the server sets its own: one background context, shared by every
// request, so that making a request allocates none.
const base::Context& backgroundContext() {
  // A local static is initialised once, on first use, even when several threads arrive together.
  static const base::Context background;
  return background;
}

}  // namespace

// Body starts as an empty reader rather than null, so a request without a body can be read like
// the others.
Request::Request() : Body(std::make_unique<EmptyBody>()), ctx(backgroundContext()) {}
Request::~Request() = default;

// The wrapper takes ownership of the current body and counts only bytes read from now on. Limits
// nest: after two calls the smaller one decides.
void LimitBody(Request& r, int64_t n) {
  r.Body = std::make_unique<LimitedBody>(std::move(r.Body), n);
}

std::vector<Cookie> Request::Cookies() const {
  // Qualified because inside Request the plain name Cookie means the member function.
  std::vector<httpd::Cookie> out;
  for (const std::string& line : Header.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      // A piece without an equals sign is skipped. Only the first one splits, so "a=b=c" has the
      // value "b=c".
      if (part.empty() || eq == std::string_view::npos) continue;
      std::string_view name = part.substr(0, eq);
      std::string_view value = part.substr(eq + 1);
      // The size test keeps a lone quote from counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (!isToken(name)) continue;
      // A cookie with a forbidden byte is dropped whole, while the others on the line are still
      // returned.
      if (!std::all_of(value.begin(), value.end(), [](char c) {
            return validCookieValueByte(static_cast<unsigned char>(c)) || c == ' ' || c == ',';
          })) {
        continue;
      }
      httpd::Cookie c;
      c.Name = std::string(name);
      c.Value = std::string(value);
      out.push_back(std::move(c));
    }
  }
  return out;
}

// Names are compared with case, and the first of several equal names wins. Each call parses the
// Cookie fields again, so use Cookies when several are needed.
std::optional<Cookie> Request::Cookie(std::string_view name) const {
  for (auto& c : Cookies()) {
    if (c.Name == name) return c;
  }
  return std::nullopt;
}

// Uses Add because each cookie needs a field of its own; Set would replace those already there. A
// cookie whose name is invalid sends nothing.
void SetCookie(ResponseWriter& w, const Cookie& c) {
  std::string v = c.String();
  if (!v.empty()) w.Header().Add("Set-Cookie", v);
}

}  // namespace panel::httpd
