#include "internal/base/go_format.h"

#include <unicode/uchar.h>

#include <array>

#include "internal/base/utf8.h"

namespace panel::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";
// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// The bytes QuoteJSON writes as they are: printable ASCII but the quote, the backslash and
// < > &. A table, as a result of thousands of cells asks it of every byte.
constexpr std::array<bool, 256> kPlainJSON = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b)
    t[b] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
  return t;
}();

// How many bytes from the start of s need no escape. Most text is all such bytes, so the scan
// tests eight bytes' flags at once and looks at single bytes only in the eight that hold one to
// escape, and in the last few (as the page writer's escaping does).
size_t plainJSONRun(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const auto& p = kPlainJSON;
  size_t n = 0;
  while (n + 8 <= s.size() && (p[b[n]] & p[b[n + 1]] & p[b[n + 2]] & p[b[n + 3]] & p[b[n + 4]] &
                               p[b[n + 5]] & p[b[n + 6]] & p[b[n + 7]]))
    n += 8;
  while (n < s.size() && p[b[n]]) ++n;
  return n;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// The fraction of a duration with its decimal point, as Go's time package prints it: ".5" for
// 500 of 1000 (digits 3), nothing for a zero fraction, trailing zeros dropped.
std::string fraction(uint64_t frac, int digits) {
  if (frac == 0) return "";
  std::string s(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; i--) {
    s[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  s.erase(s.find_last_not_of('0') + 1);
  return "." + s;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    std::string_view bytes = s.substr(0, r.width);
    s.remove_prefix(r.width);
    if (r.value == kRuneError && r.width == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(bytes[0]), 2);
      continue;
    }
    if (r.value == '"' || r.value == '\\') {
      out += '\\';
      out += static_cast<char>(r.value);
      continue;
    }
    if (isPrint(r.value)) {
      out += bytes;
      continue;
    }
    switch (r.value) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r.value < ' ' || r.value == 0x7F) {
          out += "\\x";
          appendHex(out, r.value, 2);
        } else if (r.value < 0x10000) {
          out += "\\u";
          appendHex(out, r.value, 4);
        } else {
          out += "\\U";
          appendHex(out, r.value, 8);
        }
    }
  }
  out += '"';
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string FormatDuration(int64_t nanoseconds) {
  if (nanoseconds == 0) return "0s";
  std::string sign = nanoseconds < 0 ? "-" : "";
  // Unsigned negation keeps the most negative value representable.
  uint64_t u =
      nanoseconds < 0 ? 0 - static_cast<uint64_t>(nanoseconds) : static_cast<uint64_t>(nanoseconds);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000'000) return sign + std::to_string(u / 1000) + fraction(u % 1000, 3) + "µs";
  if (u < 1000'000'000) {
    return sign + std::to_string(u / 1000'000) + fraction(u % 1000'000, 6) + "ms";
  }
  uint64_t secs = u / 1000'000'000;
  std::string out = std::to_string(secs % 60) + fraction(u % 1000'000'000, 9) + "s";
  if (secs >= 60) out = std::to_string(secs / 60 % 60) + "m" + out;
  if (secs >= 3600) out = std::to_string(secs / 3600) + "h" + out;
  return sign + out;
}

std::string QuoteJSON(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoteJSON(out, s);
  return out;
}

void AppendQuoteJSON(std::string& out, std::string_view s) {
  // Most text needs no escape at all: its plain start goes in at once.
  size_t plain = plainJSONRun(s);
  out += '"';
  out.append(s.data(), plain);
  s.remove_prefix(plain);
  while (!s.empty()) {
    unsigned char b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      s.remove_prefix(1);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            appendHex(out, b, 2);
          } else {
            // The bytes after it that need no escape go in at once: most text is all such.
            size_t n = plainJSONRun(s);
            out += static_cast<char>(b);
            out.append(s.data(), n);
            s.remove_prefix(n);
          }
      }
      continue;
    }
    Rune r = DecodeRune(s);
    if (r.value == kRuneError && r.width == 1) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      out += "\\u";
      appendHex(out, r.value, 4);
    } else {
      out += s.substr(0, r.width);
    }
    s.remove_prefix(r.width);
  }
  out += '"';
}

std::string HTMLEscapeJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); i++) {
    char c = json[i];
    if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      appendHex(out, static_cast<unsigned char>(c), 2);
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace panel::base
