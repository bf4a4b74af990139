#include "internal/base/go_format.h"

#include <unicode/uchar.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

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

// Whether any of the eight bytes of w needs more than itself in a JSON string: one below 0x20
// or from 0x80 on, a quote, a backslash or < > &. Each test is exact for the word as a whole
// (it may flag a wrong byte, never a wrong word), which is all the caller asks.
constexpr bool escapeInWord(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  auto zeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  auto byteOf = [&](uint64_t v, unsigned char c) { return zeroByte(v ^ (kOnes * c)); };
  return ((w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | byteOf(w, '"') | byteOf(w, '\\') |
          byteOf(w, '<') | byteOf(w, '>') | byteOf(w, '&')) != 0;
}

// The last bytes of a text, from p to its end (one to seven), as a word that escapeInWord tests:
// the text's bytes first, a plain letter in the rest. Read as one word from the text's last
// eight where it has so many, so that a cell's end costs one test rather than one per byte.
uint64_t tailWord(const char* begin, const char* p, const char* end) {
  static_assert(std::endian::native == std::endian::little, "the bytes of a word in text order");
  constexpr uint64_t kLetters = 0x6161616161616161;  // "aaaaaaaa"
  const auto n = static_cast<unsigned>(end - p);
  if (end - begin >= 8) {
    uint64_t w;
    std::memcpy(&w, end - 8, 8);
    return (w >> (8 * (8 - n))) | (kLetters << (8 * n));
  }
  // A shorter text is read in two pieces that overlap, each of a fixed size, so that the word
  // is put together in registers: bytes copied one by one would have to be read back as one.
  uint64_t v;
  if (n >= 4) {
    uint32_t first, last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, end - 4, 4);
    v = first | (uint64_t{last} << (8 * (n - 4)));
  } else if (n >= 2) {
    uint16_t first, last;
    std::memcpy(&first, p, 2);
    std::memcpy(&last, end - 2, 2);
    v = first | (uint64_t{last} << (8 * (n - 2)));
  } else {
    v = static_cast<unsigned char>(*p);
  }
  return v | (kLetters << (8 * n));
}

// The letter after the backslash of the two-byte escapes JSON has for an ASCII byte; 0 where it
// has none.
constexpr auto kShortEscape = [] {
  std::array<char, 128> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  return t;
}();

char* writeHex(char* out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *out++ = kHex[(v >> shift) & 0xF];
  return out;
}

char* writeText(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// s as the inside of a JSON string, written at out (room for 6 bytes per byte of s and 7 more);
// the end of what it wrote. Most text needs no escape at all, so its plain runs are copied eight
// bytes at a time, while the word's bytes are tested at once (as the page writer's escaping
// does), its last few as one word too.
char* writeJSONInside(char* out, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    for (uint64_t w; end - p >= 8; p += 8, out += 8) {
      std::memcpy(&w, p, 8);
      if (escapeInWord(w)) break;
      std::memcpy(out, &w, 8);
    }
    if (p < end && end - p < 8) {
      uint64_t w = tailWord(s.data(), p, end);
      if (!escapeInWord(w)) {
        std::memcpy(out, &w, 8);  // the letters after the text are written over next
        return out + (end - p);
      }
    }
    while (p < end && kPlainJSON[static_cast<unsigned char>(*p)]) *out++ = *p++;
    if (p == end) break;
    auto b = static_cast<unsigned char>(*p);
    if (b < 0x80) {
      ++p;
      if (char e = kShortEscape[b]) {
        *out++ = '\\';
        *out++ = e;
      } else {  // the other control characters and < > &
        out = writeHex(writeText(out, "\\u00"), b, 2);
      }
      continue;
    }
    Rune r = DecodeRune(std::string_view(p, static_cast<size_t>(end - p)));
    if (r.value == kRuneError && r.width == 1) {
      out = writeText(out, "\\ufffd");
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      out = writeHex(writeText(out, "\\u"), r.value, 4);
    } else {
      out = writeText(out, std::string_view(p, static_cast<size_t>(r.width)));
    }
    p += r.width;
  }
  return out;
}

// Where a long text may be cut into pieces that are escaped as the whole is: before a byte that
// no rune of the text before it can hold. That is a byte that continues no sequence, or one
// whose three bytes before all continue one (a rune has at most three after its first byte).
// The first such place from at on, which is at most three bytes on.
size_t runeCut(std::string_view s, size_t at) {
  auto continues = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  while (at < s.size() && continues(at) &&
         !(at >= 3 && continues(at - 1) && continues(at - 2) && continues(at - 3)))
    ++at;
  return at;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  size_t at = out.size();
  out.resize(at + static_cast<size_t>(digits));
  writeHex(out.data() + at, v, digits);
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

char* WriteQuoteJSON(char* out, std::string_view s) {
  *out++ = '"';
  out = writeJSONInside(out, s);
  *out++ = '"';
  return out;
}

void AppendQuoteJSON(std::string& out, std::string_view s) {
  // Room for the worst case is made piece by piece, so that a long text that needs no escape
  // does not have six times its size cleared first.
  constexpr size_t kPiece = 4096;
  out += '"';
  for (size_t from = 0; from < s.size();) {
    size_t to = s.size() - from <= kPiece ? s.size() : runeCut(s, from + kPiece);
    size_t at = out.size();
    out.resize(at + MaxQuotedJSON(to - from));
    char* end = writeJSONInside(out.data() + at, s.substr(from, to - from));
    out.resize(static_cast<size_t>(end - out.data()));
    from = to;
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
