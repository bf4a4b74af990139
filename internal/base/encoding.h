#pragma once
// Text encodings of byte strings: hexadecimal, base32 (RFC 4648; TOTP secrets use it without
// padding) and base64 in the standard and URL-safe alphabets, each with or without "=" padding.
// Decoders are strict: every byte string has exactly one accepted text (no line breaks or other
// characters skipped, unused bits of the last character zero; hex digits in either case), and
// they fail with Go's messages.
//
//   std::string secret = base::Base32Encode(base::RandomBytes(20), base::Padding::kNone);

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace panel::base {

enum class Padding { kPadded, kNone };
enum class Base64Alphabet { kStd, kURL };

// Lower-case hexadecimal.
std::string HexEncode(std::string_view data);
Result<std::string> HexDecode(std::string_view text);

// RFC 4648 base32 (upper-case alphabet A-Z2-7).
std::string Base32Encode(std::string_view data, Padding padding = Padding::kPadded);
Result<std::string> Base32Decode(std::string_view text, Padding padding = Padding::kPadded);

// RFC 4648 base64; kURL uses "-" and "_" for "+" and "/".
std::string Base64Encode(std::string_view data, Base64Alphabet alphabet = Base64Alphabet::kStd,
                         Padding padding = Padding::kPadded);
Result<std::string> Base64Decode(std::string_view text,
                                 Base64Alphabet alphabet = Base64Alphabet::kStd,
                                 Padding padding = Padding::kPadded);

}  // namespace panel::base
