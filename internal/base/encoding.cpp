#include "internal/base/encoding.h"

#include <array>
#include <cstdint>

namespace panel::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// One RFC 4648 encoding: its alphabet, the bits each character carries and the characters per
// padded group (a group is a whole number of bytes).
struct Radix {
  std::string_view alphabet;
  int bits;
  size_t group;
  const char* name;
};

constexpr Radix kBase32{"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 5, 8, "base32"};
constexpr Radix kBase64Std{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 6, 4,
                           "base64"};
constexpr Radix kBase64URL{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 6, 4,
                           "base64"};

const Radix& base64(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::kURL ? kBase64URL : kBase64Std;
}

std::string encode(const Radix& radix, std::string_view data, Padding padding) {
  std::string out;
  out.reserve((data.size() * 8 + static_cast<size_t>(radix.bits) - 1) /
                  static_cast<size_t>(radix.bits) +
              radix.group);
  uint32_t acc = 0;
  int held = 0;
  uint32_t mask = (1u << radix.bits) - 1;
  for (unsigned char b : data) {
    acc = (acc << 8) | b;
    held += 8;
    while (held >= radix.bits) {
      held -= radix.bits;
      out += radix.alphabet[(acc >> held) & mask];
    }
  }
  if (held > 0) out += radix.alphabet[(acc << (radix.bits - held)) & mask];
  if (padding == Padding::kPadded) {
    while (out.size() % radix.group != 0) out += '=';
  }
  return out;
}

// Whether a final group of n data characters (0 < n < group) is a possible encoding.
bool validTail(const Radix& radix, size_t n) {
  // A tail is valid when dropping its last character would lose a whole byte.
  size_t bits = n * static_cast<size_t>(radix.bits);
  return bits / 8 > (bits - static_cast<size_t>(radix.bits)) / 8;
}

Result<std::string> decode(const Radix& radix, std::string_view text, Padding padding) {
  auto corrupt = [&](size_t at) { return Err("illegal {} data at input byte {}", radix.name, at); };
  std::array<int, 256> values;
  values.fill(-1);
  for (size_t i = 0; i < radix.alphabet.size(); i++) {
    values[static_cast<unsigned char>(radix.alphabet[i])] = static_cast<int>(i);
  }
  std::string out;
  uint32_t acc = 0;
  int held = 0;
  size_t dataChars = 0;
  size_t lastData = 0;               // input offset of the last data character
  size_t padAt = std::string::npos;  // input offset of the first "="
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=' && padding == Padding::kPadded && dataChars % radix.group != 0) {
      if (padAt == std::string::npos) padAt = i;
      continue;
    }
    if (padAt != std::string::npos || values[c] < 0) return corrupt(i);
    dataChars++;
    lastData = i;
    acc = (acc << radix.bits) | static_cast<uint32_t>(values[c]);
    held += radix.bits;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((acc >> held) & 0xFF);
    }
  }
  size_t tail = dataChars % radix.group;
  if (tail != 0 && !validTail(radix, tail)) return corrupt(text.size());
  if (padding == Padding::kPadded && text.size() % radix.group != 0) return corrupt(text.size());
  // Bits left over after the last whole byte must be zero, so that every byte string has exactly
  // one accepted encoding: a text that differs from the canonical one is never taken as the same
  // token.
  if (held > 0 && (acc & ((1u << held) - 1)) != 0) return corrupt(lastData);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

tl::unexpected<Error> invalidHexByte(char c) {
  unsigned char b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7F) return Err("encoding/hex: invalid byte: U+{:04X} '{}'", b, c);
  return Err("encoding/hex: invalid byte: U+{:04X}", b);
}

}  // namespace

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char b : data) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = hexValue(text[i]);
    int lo = hexValue(text[i + 1]);
    if (hi < 0) return invalidHexByte(text[i]);
    if (lo < 0) return invalidHexByte(text[i + 1]);
    out += static_cast<char>(hi << 4 | lo);
  }
  if (i < text.size()) {
    if (hexValue(text[i]) < 0) return invalidHexByte(text[i]);
    return Err("encoding/hex: odd length hex string");
  }
  return out;
}

std::string Base32Encode(std::string_view data, Padding padding) {
  return encode(kBase32, data, padding);
}

Result<std::string> Base32Decode(std::string_view text, Padding padding) {
  return decode(kBase32, text, padding);
}

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet, Padding padding) {
  return encode(base64(alphabet), data, padding);
}

Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet, Padding padding) {
  return decode(base64(alphabet), text, padding);
}

}  // namespace panel::base
