/*
 * Checks minted tokens from the reader's side: verify decodes and re-signs a token, and the tests
 * feed it fresh, altered and expired ones. They run on the real clock, so an expiry is checked
 * against a range and the same-second test retries. The last test uses a real key file in a
 * temporary directory to see what LoadKey replaces and what it keeps.
 */
#include "internal/ssotoken/ssotoken.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/temp_dir_testing.h"

namespace panel::ssotoken {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

int64_t unixNow() {
  return std::chrono::floor<seconds>(system_clock::now()).time_since_epoch().count();
}

struct Claims {
  std::string subject;
  int64_t expiry = 0;
};

// The webmail program's side of the exchange: the signature recomputed over the decoded
// payload and compared in constant time, the payload split at its last "|", an expired token
// refused.
std::optional<Claims> verify(std::string_view key, std::string_view token) {
  // The base64url alphabet has no dot, so the first one must be the separator.
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto payload =
      base::Base64Decode(token.substr(0, dot), base::Base64Alphabet::kURL, base::Padding::kNone);
  auto mac =
      base::Base64Decode(token.substr(dot + 1), base::Base64Alphabet::kURL, base::Padding::kNone);
  // The order matters: a part that failed to decode is not dereferenced, and the payload is parsed
  // only after its signature matched, so stoll sees text written by a key holder.
  if (!payload || !mac || !base::ConstantTimeEqual(sign(key, *payload), *mac)) return std::nullopt;
  size_t bar = payload->rfind('|');
  if (bar == std::string::npos) return std::nullopt;
  Claims c{payload->substr(0, bar), std::stoll(payload->substr(bar + 1))};
  // A token still passes during the very second of its expiry.
  if (c.expiry < unixNow()) return std::nullopt;
  return c;
}

const std::string kKey(32, 'k');

TEST(SSOToken, CarriesTheSubjectAndAnExpirySixtySecondsAhead) {
  // The two clock readings enclose the one inside Mint, so the expiry must lie between before + 60
  // and after + 60 even if a second passes meanwhile.
  int64_t before = unixNow();
  std::string token = Mint(kKey, "bob|ops@example.com", kWebmailLifetime);
  int64_t after = unixNow();

  EXPECT_EQ(token.find_first_of("+/="), std::string::npos) << token;
  size_t dot = token.find('.');
  ASSERT_NE(dot, std::string::npos);
  // 32 signature bytes are 256 bits; at 6 bits a character that takes 43 characters without
  // padding.
  EXPECT_EQ(token.size() - dot - 1, 43u);

  auto claims = verify(kKey, token);
  ASSERT_TRUE(claims) << token;
  EXPECT_EQ(claims->subject, "bob|ops@example.com");
  EXPECT_GE(claims->expiry, before + 60);
  EXPECT_LE(claims->expiry, after + 60);
}

TEST(SSOToken, IsTheSameForOneSubjectWithinOneSecond) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int64_t before = unixNow();
    std::string a = Mint(kKey, "bob@example.com", kWebmailLifetime);
    std::string b = Mint(kKey, "bob@example.com", kWebmailLifetime);
    if (unixNow() != before) continue;  // crossed a second boundary: try again
    EXPECT_EQ(a, b);
    EXPECT_NE(a, Mint(kKey, "eve@example.com", kWebmailLifetime));
    return;
  }
  FAIL() << "never minted two tokens within one second";
}

TEST(SSOToken, IsRefusedWhenTamperedWithOrExpired) {
  std::string token = Mint(kKey, "bob@example.com", kWebmailLifetime);
  size_t dot = token.find('.');
  // The forged expiry lies in the future, so the old signature is the only ground for refusal.
  std::string forgedPayload =
      base::Base64Encode("eve@example.com|" + std::to_string(unixNow() + 60),
                         base::Base64Alphabet::kURL, base::Padding::kNone);
  // A character inside the signature: the last one also carries bits that decoding drops.
  std::string flipped = token;
  char& c = flipped[dot + 10];
  // The replacement differs from the old character whatever that was.
  c = c == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string key;
    std::string token;
  } cases[] = {
      {"other payload, old signature", kKey, forgedPayload + token.substr(dot)},
      {"changed signature", kKey, flipped},
      {"other key", std::string(32, 'x'), token},
      {"no signature", kKey, token.substr(0, dot)},
      {"expired", kKey, Mint(kKey, "bob@example.com", seconds(-2))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verify(c.key, c.token));
  }
}

TEST(SSOToken, ReplacesAnEmptyKeyFileAndKeepsALongOne) {
  base::TempDir root("ssotoken");
  std::string keyPath = root.write(kKeyFile, "");

  auto key = LoadKey(root.path());
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second load must return the stored key, not create another, or tokens minted earlier would
  // stop verifying.
  auto again = LoadKey(root.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *key);
  std::string withNew = Mint(*key, "bob@example.com", kWebmailLifetime);
  std::string withEmpty = Mint("", "bob@example.com", kWebmailLifetime);
  // Only the signatures are compared, since the payloads can be equal.
  EXPECT_NE(withNew.substr(withNew.find('.')), withEmpty.substr(withEmpty.find('.')));

  std::string longKey(64, 'L');
  // The temporary stream is closed at the end of this statement, so the key is on disk before
  // LoadKey reads it.
  std::ofstream(keyPath, std::ios::trunc) << longKey;
  auto kept = LoadKey(root.path());
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, longKey);
}

}  // namespace
}  // namespace panel::ssotoken
