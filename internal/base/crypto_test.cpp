/*
 * Holds the primitives to fixed answers and to properties that no fixed answer can show. Digests,
 * MACs, AES-GCM and CRC-32 are compared with known values, mostly written in hex and converted by
 * the encoding helpers, so a fault in those helpers fails tests here too. Sealed data is then
 * altered piece by piece to see it refused, and the random functions are judged by repeats,
 * character counts and a source that fails. Most tests loop over a table, with SCOPED_TRACE naming
 * the failing row.
 */
#include "internal/base/crypto.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "internal/base/encoding.h"

namespace panel::base {
namespace {

// Dereferences without a check, so pass it only well-formed hex such as the literals here.
std::string unhex(std::string_view text) { return *HexDecode(text); }

TEST(Crypto, DigestsMatchPublishedVectors) {
  EXPECT_EQ(HexEncode(SHA1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HexEncode(SHA256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Empty input is valid and has a digest of its own.
  EXPECT_EQ(HexEncode(SHA256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Crypto, HMACMatchesRFC4231AndRFC2202) {
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    const char* sha256;
    // Null skips the SHA-1 comparison for that row.
    const char* sha1;
  };
  // The key lengths take both paths of the key setup: 20, 4 and 0 bytes are filled up with zeros
  // to the 64-byte block, while 131 bytes are hashed first.
  const Case cases[] = {
      {"short key", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"text key", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"key longer than a block", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54", nullptr},
      {"empty key and data", "", "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad",
       "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexEncode(HMACSHA256(c.key, c.data)), c.sha256);
    // A prepared key gives the same MAC, and again for the next message.
    HMACSHA256Key prepared(c.key);
    EXPECT_EQ(HexEncode(prepared.MAC(c.data)), c.sha256);
    // The second message goes through the same prepared object, which shows that the first MAC
    // left its stored states unchanged. The one-shot function supplies the expected value.
    EXPECT_EQ(prepared.MAC(c.data + "!"), HMACSHA256(c.key, c.data + "!"));
    if (c.sha1) {
      EXPECT_EQ(HexEncode(HMACSHA1(c.key, c.data)), c.sha1);
    }
  }
}

TEST(Crypto, AESGCMMatchesNISTVectors) {
  struct Case {
    const char* name;
    const char* key;
    const char* nonce;
    const char* plaintext;
    const char* additional;
    // The ciphertext followed by the 16-byte tag, in hex; a std::string because the last row joins
    // the two.
    std::string sealed;
  };
  const char* key15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const char* plain15 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
  const char* cipher15 =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad";
  // An empty plaintext seals to the tag alone, 32 hex digits; one 16-byte block gives 64.
  const Case cases[] = {
      {"empty", "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"one block", "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000", "",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"four blocks", key15, "cafebabefacedbaddecaf888", plain15, "",
       std::string(cipher15) + "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> sealed =
        SealAESGCM(unhex(c.key), unhex(c.nonce), unhex(c.plaintext), unhex(c.additional));
    // Stops here on an error, since the lines below dereference the result.
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(HexEncode(*sealed), c.sealed);
    Result<std::string> opened =
        OpenAESGCM(unhex(c.key), unhex(c.nonce), *sealed, unhex(c.additional));
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(HexEncode(*opened), c.plaintext);
  }

  // With additional data and a partial last block.
  std::string additional = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // 60 bytes are three whole 16-byte blocks and 12 bytes more. GCM encrypts as a stream, so with
  // the same key and nonce the ciphertext is the first 60 bytes (120 hex digits) of the four-block
  // one; only the tag differs, as it covers the shorter text and the additional data.
  std::string plain = unhex(plain15).substr(0, 60);
  Result<std::string> sealed =
      SealAESGCM(unhex(key15), unhex("cafebabefacedbaddecaf888"), plain, additional);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(HexEncode(*sealed),
            std::string(cipher15).substr(0, 120) + "76fc6ece0f4e1768cddf8853bb2d551b");
}

TEST(Crypto, AESGCMOpenRejectsTamperingAndBadSizes) {
  std::string key = RandomBytes(kAESGCMKeySize);
  std::string nonce = RandomBytes(kAESGCMNonceSize);
  std::string sealed = *SealAESGCM(key, nonce, "job log body", "id-1");
  // The 12 characters of the text plus the 16-byte tag, 28 in all: nothing is padded and the nonce
  // is not included.
  ASSERT_EQ(sealed.size(), 12 + kAESGCMTagSize);

  struct Case {
    const char* name;
    std::string key, nonce, sealed, additional;
  };
  // A single bit is flipped in the first byte, which is ciphertext, and below in the last, which
  // is tag, so both parts are shown to be covered.
  std::string flippedBody = sealed;
  flippedBody[0] ^= 1;
  std::string flippedTag = sealed;
  flippedTag.back() ^= 1;
  // The 15-byte row is refused by the length check, the others by the tag comparison. All must
  // give one message, so a caller cannot tell which input was wrong.
  const Case rejected[] = {
      {"body changed", key, nonce, flippedBody, "id-1"},
      {"tag changed", key, nonce, flippedTag, "id-1"},
      {"other additional data", key, nonce, sealed, "id-2"},
      {"other key", RandomBytes(32), nonce, sealed, "id-1"},
      {"shorter than a tag", key, nonce, sealed.substr(0, 15), "id-1"},
  };
  for (const Case& c : rejected) {
    SCOPED_TRACE(c.name);
    Result<std::string> opened = OpenAESGCM(c.key, c.nonce, c.sealed, c.additional);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "cipher: message authentication failed");
  }
  // The unaltered input still opens, so the refusals above come from the changes made.
  EXPECT_EQ(*OpenAESGCM(key, nonce, sealed, "id-1"), "job log body");

  // Wrong sizes are reported before any cipher work, with messages of their own. A 16-byte key
  // would suit AES-128, but only 32 bytes are accepted.
  Result<std::string> shortKey = SealAESGCM(key.substr(0, 16), nonce, "x");
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().message(), "crypto/aes: invalid key size 16");
  Result<std::string> shortNonce = OpenAESGCM(key, nonce.substr(0, 8), sealed);
  ASSERT_FALSE(shortNonce);
  EXPECT_EQ(shortNonce.error().message(), "crypto/cipher: incorrect nonce length given to GCM");
}

TEST(Crypto, CRC32MatchesIEEEAndContinues) {
  EXPECT_EQ(CRC32(""), 0u);
  EXPECT_EQ(CRC32("123456789"), 0xCBF43926u);
  EXPECT_EQ(CRC32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  // Passing the CRC of the first five digits as the start value must give the CRC of all nine.
  EXPECT_EQ(CRC32("6789", CRC32("12345")), 0xCBF43926u);
}

TEST(Crypto, ConstantTimeEqualComparesWholeStrings) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("token", "token"));
  EXPECT_FALSE(ConstantTimeEqual("token", "tokeN"));
  EXPECT_FALSE(ConstantTimeEqual("token", "toke"));
  // The explicit length keeps the NUL and the byte after it in the view. The strings differ only
  // behind the NUL, so a comparison that stopped there would call them equal.
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

TEST(Crypto, RandomBytesAreFreshEachCall) {
  std::set<std::string> seen;
  // Sixteen draws make 120 pairs of 128-bit values, so a chance repeat is out of the question in
  // practice.
  for (int i = 0; i < 16; i++) {
    std::string b = RandomBytes(16);
    ASSERT_EQ(b.size(), 16u);
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 16u);
  // Zero bytes is a valid request and not a failure.
  EXPECT_EQ(RandomBytes(0), "");
}

TEST(GenSecret, UsesTheAlphabetEvenly) {
  // Written out again because the constant in genSecretFrom is local to it; a change to either
  // must be made in both.
  const std::string alphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  EXPECT_EQ(genSecret(32).size(), 32u);
  // 112000 characters over 56 symbols give an expected count of 2000 each.
  std::string s = genSecret(56 * 2000);
  std::map<char, int> count;
  for (char c : s) {
    ASSERT_NE(alphabet.find(c), std::string::npos) << c;
    ++count[c];
  }
  // With modulo bias the first 32 characters would come 5/4 as often as the others (about
  // 2500 against 2000 here); unbiased, every count stays near 2000.
  ASSERT_EQ(count.size(), 56u);
  for (const auto& [c, n] : count) {
    SCOPED_TRACE(c);
    // The standard deviation of a count is about 44, so a margin of 250 is more than five
    // deviations and an even source will hardly ever fail by chance.
    EXPECT_GT(n, 1750);
    EXPECT_LT(n, 2250);
  }
}

TEST(GenSecret, FailsWithItsSource) {
  int calls = 0;
  auto failing = [&calls](size_t) -> Result<std::string> {
    ++calls;
    return Err("entropy source unavailable");
  };
  auto got = genSecretFrom(18, failing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "entropy source unavailable");
  // One call shows that the error ends the loop at once, with no second draw.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace panel::base
