#pragma once
// UTF-8 checks shared by everything that stores or shows text: decoding one rune the way Go's
// unicode/utf8 does, telling valid text from bytes that are not, and repairing such bytes with
// U+FFFD where text must be written out whatever it holds.
//
//   if (!base::ValidUTF8(value)) return base::Err("the name is not valid UTF-8 text");

#include <cstddef>
#include <string>
#include <string_view>

namespace panel::base {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value;
  size_t width;
};

// The rune at the start of s (not empty), as Go's utf8.DecodeRuneInString: an invalid, overlong,
// surrogate or out-of-range sequence yields U+FFFD with width 1.
Rune DecodeRune(std::string_view s);

// Whether s is well-formed UTF-8.
bool ValidUTF8(std::string_view s);

// s with every run of bytes that are not UTF-8 replaced by one U+FFFD (Go's strings.ToValidUTF8).
std::string ToValidUTF8(std::string_view s);

// Appends the rune as UTF-8; a surrogate or a value past U+10FFFF as U+FFFD.
void AppendRune(std::string& out, char32_t rune);

}  // namespace panel::base
