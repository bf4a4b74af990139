/*
 * Decodes, checks, repairs and writes UTF-8. DecodeRune alone decides which bytes are valid; the
 * check and the repair walk the text by the width it returns, which is at least 1, so their loops
 * end. A bad byte is told from a real U+FFFD in the text by its width of 1, as the real one takes
 * three bytes.
 */
#include "internal/base/utf8.h"

namespace panel::base {

Rune DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  size_t width;
  // These bound the second byte only and are widened again after it. E0 needs A0 or more, since E0
  // 80 80 would spell a shorter value at length; ED stops at 9F to keep surrogates out.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < width) return {kRuneError, 1};
  for (size_t i = 1; i < width; i++) {
    unsigned char c = b(i);
    if (c < lo || c > hi) return {kRuneError, 1};
    lo = 0x80;
    hi = 0xBF;
    r = (r << 6) | (c & 0x3F);
  }
  return {r, width};
}

namespace {

bool invalidAt(std::string_view s) {
  Rune r = DecodeRune(s);
  return r.value == kRuneError && r.width == 1;
}

}  // namespace

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    if (invalidAt(s)) return false;
    s.remove_prefix(DecodeRune(s).width);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inBad = false;
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.value == kRuneError && r.width == 1) {
      // Only the first bad byte of a run writes; the next valid rune ends the run.
      if (!inBad) out += "\xEF\xBF\xBD";
      inBad = true;
    } else {
      out += s.substr(0, r.width);
      inBad = false;
    }
    s.remove_prefix(r.width);
  }
  return out;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace panel::base
