/*
 * Does the scanning behind the pull reader: strings with their escapes, numbers, literals and the
 * skipping of whole values. All of it moves one shared position through the text, and each step
 * leaves that position just past what it accepted. A fault goes through fail and comes back as
 * false, which the callers pass straight up. Strings without escapes or checked characters are
 * returned as views of the text; the others are put together in a buffer.
 */
#include "internal/base/json_pull.h"

#include <array>

#include "internal/base/utf8.h"

namespace panel::base {
namespace {

// The bytes that end a plain run of a string: its quote, an escape, a control character and,
// where strings must be UTF-8, the first byte of a multi-byte character (checked one by one).
constexpr std::array<bool, 256> stopTable(bool utf8) {
  // There is one entry for each byte value, so the lookup needs an unsigned index; a plain char
  // may be negative from 0x80 on. In the table for raw bytes those values do not stop a run, so
  // they never reach the UTF-8 check.
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; c++) t[c] = c == '"' || c == '\\' || c < 0x20 || (utf8 && c >= 0x80);
  return t;
}
constexpr std::array<bool, 256> kStopsText = stopTable(true);
constexpr std::array<bool, 256> kStopsBytes = stopTable(false);

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

JSONPull::JSONPull(std::string_view text, JSONPullOptions opts)
    : s(text),
      stops(opts.checkUTF8 ? kStopsText.data() : kStopsBytes.data()),
      maxDepth(opts.maxDepth) {}

// False is no fault here: nothing is recorded and only white space is passed, so the caller can go
// on to read the value as another kind.
bool JSONPull::null() {
  space();
  if (s.substr(at, 4) != "null") return false;
  at += 4;
  return true;
}

bool JSONPull::string(std::string_view& out) {
  if (peek() != '"') return fail("expected a string");
  // peek has left the position on the quote, as quoted needs. Values decode into valueBuf and
  // names into keyBuf, so reading a string value leaves the current member's name intact.
  return quoted(out, valueBuf);
}

// The string whose opening quote is at at.
bool JSONPull::quoted(std::string_view& out, std::string& buf) {
  const size_t start = ++at;
  auto plainRun = [&] {
    while (at < s.size() && !stops[static_cast<unsigned char>(s[at])]) at++;
  };
  plainRun();
  if (at < s.size() && s[at] == '"') {
    out = s.substr(start, at - start);
    at++;
    return true;
  }
  // The run stopped short of the closing quote, so a view of the text may no longer do. What was
  // passed so far is copied, and the loop then adds one escape or character and the plain run
  // after it at a time.
  buf.assign(s.data() + start, at - start);
  for (;;) {
    if (at >= s.size()) return fail("unterminated string");
    auto c = static_cast<unsigned char>(s[at]);
    if (c == '"') {
      at++;
      out = buf;
      return true;
    }
    if (c == '\\') {
      if (!escape(buf)) return false;
    } else if (c < 0x20) {
      return fail("control character in a string");
    } else {
      // A byte past ASCII where strings must be UTF-8: one well-formed character.
      Rune r = DecodeRune(s.substr(at));
      // The error value alone is no fault; it counts only with a width of one byte. Otherwise the
      // character's bytes are copied as they stand.
      if (r.value == kRuneError && r.width == 1) return fail("invalid UTF-8 in a string");
      buf.append(s.data() + at, r.width);
      at += r.width;
    }
    size_t run = at;
    plainRun();
    buf.append(s.data() + run, at - run);
  }
}

// The escape at at (its backslash), decoded onto buf.
bool JSONPull::escape(std::string& buf) {
  if (++at >= s.size()) return fail("unterminated string");
  switch (s[at++]) {
    case '"': buf += '"'; break;
    case '\\': buf += '\\'; break;
    case '/': buf += '/'; break;
    case 'b': buf += '\b'; break;
    case 'f': buf += '\f'; break;
    case 'n': buf += '\n'; break;
    case 'r': buf += '\r'; break;
    case 't': buf += '\t'; break;
    case 'u': {
      uint32_t cp = 0;
      if (!hex4(cp)) return false;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone surrogate");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        uint32_t low = 0;
        if (s.substr(at, 2) != "\\u") return fail("lone surrogate");
        at += 2;
        if (!hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail("lone surrogate");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      AppendRune(buf, static_cast<char32_t>(cp));
      break;
    }
    default:
      return fail("invalid escape");
  }
  return true;
}

// Digits are shifted into v, so the caller must pass it as zero. The length is checked first
// because the loop reads four bytes without looking for the end.
bool JSONPull::hex4(uint32_t& v) {
  if (s.size() - at < 4) return fail("invalid escape");
  for (int i = 0; i < 4; i++) {
    char c = s[at++];
    int d = isDigit(c)             ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return fail("invalid escape");
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

bool JSONPull::number(std::string_view& out, bool& integral) {
  space();
  size_t start = at;
  if (at < s.size() && s[at] == '-') at++;
  if (at >= s.size() || !isDigit(s[at])) return fail("expected a number");
  // After a leading zero no further digit is taken: 01 reads as the number 0 and leaves the 1,
  // which the next read or atEnd then refuses.
  if (s[at] == '0') {
    at++;
  } else {
    while (at < s.size() && isDigit(s[at])) at++;
  }
  integral = true;
  if (at < s.size() && s[at] == '.') {
    integral = false;
    at++;
    if (at >= s.size() || !isDigit(s[at])) return fail("invalid number");
    while (at < s.size() && isDigit(s[at])) at++;
  }
  if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
    integral = false;
    at++;
    if (at < s.size() && (s[at] == '+' || s[at] == '-')) at++;
    if (at >= s.size() || !isDigit(s[at])) return fail("invalid number");
    while (at < s.size() && isDigit(s[at])) at++;
  }
  out = s.substr(start, at - start);
  return true;
}

// Does not pass white space itself; skip has done so through peek. On a mismatch the position
// stays at the word's start, which is what offset then reports.
bool JSONPull::literal(std::string_view word) {
  if (s.substr(at, word.size()) != word) return fail("expected a value");
  at += word.size();
  return true;
}

// The first byte picks the reader. Containers call back into skip for each value, and the depth
// counted in open is what bounds this recursion.
bool JSONPull::skip() {
  switch (peek()) {
    case '{':
      return object([&](std::string_view) { return skip(); });
    case '[':
      return array([&] { return skip(); });
    case '"': {
      std::string_view v;
      return quoted(v, valueBuf);
    }
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    case '\0':
      // peek gives 0 both at the end and for a NUL byte in the text, and only the position tells
      // them apart. A NUL byte goes on to number, which refuses it.
      if (at >= s.size()) return fail("expected a value");
      [[fallthrough]];
    default: {
      std::string_view v;
      bool integral = false;
      return number(v, integral);
    }
  }
}

}  // namespace panel::base
