/*
 * Checks hexadecimal, base32 and base64 in both directions, with and without padding. Known inputs
 * must encode to fixed texts and decode back, the two base64 alphabets must not accept each
 * other's special characters, and malformed texts must fail with exact messages. The base32 and
 * base64 messages carry a zero-based input offset, so those rows also pin down where the decoder
 * notices each fault.
 */
#include "internal/base/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace panel::base {
namespace {

// RFC 4648 section 10, with the same inputs for every encoding.
TEST(Encoding, EncodesRFC4648Vectors) {
  // Lengths of 0 to 6 bytes reach every possible tail: 0 to 2 bytes left over from base64's groups
  // of three and 0 to 4 from base32's groups of five.
  struct Case {
    const char* in;
    const char* hex;
    const char* base32;
    const char* base64;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "66", "MY======", "Zg=="},
      {"fo", "666f", "MZXQ====", "Zm8="},
      {"foo", "666f6f", "MZXW6===", "Zm9v"},
      {"foob", "666f6f62", "MZXW6YQ=", "Zm9vYg=="},
      {"fooba", "666f6f6261", "MZXW6YTB", "Zm9vYmE="},
      {"foobar", "666f6f626172", "MZXW6YTBOI======", "Zm9vYmFy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Without a "=" find returns npos, and substr then keeps the whole text.
    auto unpadded = [](std::string s) { return s.substr(0, s.find('=')); };
    EXPECT_EQ(HexEncode(c.in), c.hex);
    EXPECT_EQ(*HexDecode(c.hex), c.in);
    EXPECT_EQ(Base32Encode(c.in), c.base32);
    EXPECT_EQ(*Base32Decode(c.base32), c.in);
    EXPECT_EQ(Base32Encode(c.in, Padding::kNone), unpadded(c.base32));
    EXPECT_EQ(*Base32Decode(unpadded(c.base32), Padding::kNone), c.in);
    EXPECT_EQ(Base64Encode(c.in), c.base64);
    EXPECT_EQ(*Base64Decode(c.base64), c.in);
    EXPECT_EQ(Base64Encode(c.in, Base64Alphabet::kStd, Padding::kNone), unpadded(c.base64));
    EXPECT_EQ(*Base64Decode(unpadded(c.base64), Base64Alphabet::kStd, Padding::kNone), c.in);
  }
}

TEST(Encoding, URLAlphabetReplacesPlusAndSlash) {
  // The first three bytes split into the 6-bit values 62, 63, 62, 63, the two places where the
  // alphabets differ. The last byte gives 63 and then 32, which is "g" in both.
  std::string data("\xfb\xff\xbf\xfe", 4);
  EXPECT_EQ(Base64Encode(data), "+/+//g==");
  EXPECT_EQ(Base64Encode(data, Base64Alphabet::kURL), "-_-__g==");
  EXPECT_EQ(Base64Encode(data, Base64Alphabet::kURL, Padding::kNone), "-_-__g");
  EXPECT_EQ(*Base64Decode("-_-__g", Base64Alphabet::kURL, Padding::kNone), data);
  EXPECT_FALSE(Base64Decode("-_-__g==", Base64Alphabet::kStd));
  EXPECT_FALSE(Base64Decode("+/+//g==", Base64Alphabet::kURL));
}

TEST(Encoding, DecodersRejectMalformedInput) {
  struct Case {
    const char* name;
    // Decoding happens while the table is built; the loop only inspects the outcomes.
    Result<std::string> got;
    const char* message;
  };
  // A bad character is reported at its own offset and an impossible length at the end of the text:
  // "Zm8" gives 3. Leftover bits are reported at the last data character: in "Zh==" the "h" is 33,
  // binary 100001, whose low four bits are not zero, so the offset is 1. In "MZXW6Y==" six
  // characters carry 30 bits, yet five already hold the same three whole bytes, so the sixth
  // cannot belong.
  const Case cases[] = {
      {"hex letter", HexDecode("6g"), "encoding/hex: invalid byte: U+0067 'g'"},
      {"hex control byte",
       HexDecode("\x01"
                 "0"),
       "encoding/hex: invalid byte: U+0001"},
      {"hex odd length", HexDecode("666"), "encoding/hex: odd length hex string"},
      {"base64 bad character", Base64Decode("Zm9v!A=="), "illegal base64 data at input byte 4"},
      {"base64 missing padding", Base64Decode("Zm8"), "illegal base64 data at input byte 3"},
      {"base64 data after padding", Base64Decode("Zg==Zg=="),
       "illegal base64 data at input byte 4"},
      {"base64 padding where none is used",
       Base64Decode("Zm8=", Base64Alphabet::kStd, Padding::kNone),
       "illegal base64 data at input byte 3"},
      {"base64 impossible length", Base64Decode("Z", Base64Alphabet::kStd, Padding::kNone),
       "illegal base64 data at input byte 1"},
      {"base32 lower case", Base32Decode("mzxw6==="), "illegal base32 data at input byte 0"},
      {"base32 impossible tail", Base32Decode("MZXW6Y==", Padding::kPadded),
       "illegal base32 data at input byte 8"},
      {"base32 impossible raw length", Base32Decode("MZX", Padding::kNone),
       "illegal base32 data at input byte 3"},
      // Each byte string has one accepted text: nothing skipped, no stray bits.
      {"base64 line feed", Base64Decode("Zm9v\nYmFy"), "illegal base64 data at input byte 4"},
      {"base64 carriage return", Base64Decode("Zm9vYmFy\r\n"),
       "illegal base64 data at input byte 8"},
      {"base64 non-zero padding bits", Base64Decode("Zh=="), "illegal base64 data at input byte 1"},
      {"base64url non-zero padding bits", Base64Decode("Zm9", Base64Alphabet::kURL, Padding::kNone),
       "illegal base64 data at input byte 2"},
      {"base32 line feed", Base32Decode("MZXW6\nYTBOI======"),
       "illegal base32 data at input byte 5"},
      {"base32 non-zero padding bits", Base32Decode("MZ======"),
       "illegal base32 data at input byte 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // error() may be read only on a failed result, so a text wrongly accepted must stop the test
    // here.
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().message(), c.message);
  }
}

TEST(Encoding, DecodersAcceptCanonicalTextAndUpperCaseHex) {
  EXPECT_EQ(*Base64Decode("Zm9vYmFy"), "foobar");
  EXPECT_EQ(*Base64Decode("Zg=="), "f");
  EXPECT_EQ(*Base32Decode("MZXW6YTBOI======"), "foobar");
  // Hex is the exception to one text per value: the decoder takes both cases, while HexEncode
  // writes lower case.
  EXPECT_EQ(*HexDecode("DEADbeef"), std::string("\xde\xad\xbe\xef"));
}

}  // namespace
}  // namespace panel::base
