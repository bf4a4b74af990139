/*
 * Runs the proof-of-work exchange from both ends: a test issues a challenge, finds its number by
 * brute force, wraps the answer as base64 JSON and hands it to the verifier. Tampered cases change
 * a copy of the challenge before it is wrapped, so the verifier sees a well-formed answer with one
 * wrong part. Time comes from a field that the tests move by hand, which lets expiry be checked
 * without waiting.
 */
#include "internal/captcha/captcha.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/encoding.h"
#include "internal/codec/codec.h"
#include "internal/testkit/regex.h"

namespace panel::captcha {
namespace {

using testkit::Regex;

using namespace std::chrono_literals;

const std::string kKey(32, 's');

// What the browser's solver does: try every number up to maxnumber.
int64_t solve(const Challenge& c) {
  // The bound itself is tried too, although Issue only draws numbers below it.
  for (int64_t n = 0; n <= c.MaxNumber; ++n)
    if (hashHex(c.Salt, n) == c.Challenge) return n;
  return -1;
}

std::string payload(std::string_view json) { return base::Base64Encode(json); }

// number is pasted in unquoted, so a caller can pass a quoted text to change its JSON type. extra
// must be empty or end with its own comma.
std::string solutionJSON(const Challenge& c, const std::string& number,
                         const std::string& extra = R"("algorithm":"SHA-256",)") {
  return "{" + extra + R"("challenge":")" + c.Challenge + R"(","number":)" + number +
         R"(,"salt":")" + c.Salt + R"(","signature":")" + c.Signature + R"("})";
}

// The lambda reads t through this at every call, so changing t moves the verifier's time at once.
// t is declared first because members are initialised in that order.
struct Clocked {
  std::chrono::system_clock::time_point t = std::chrono::system_clock::now();
  Verifier v{kKey, [this] { return t; }};
};

TEST(Captcha, IssuesSignedChallengeInTheBrowsersFormat) {
  Clocked c;
  Challenge ch = *c.v.Issue();
  EXPECT_TRUE(Regex("[0-9a-f]{24}\\.[0-9]+").Matches(ch.Salt));
  // The expiry starts at index 25, after 24 hex digits and the dot.
  int64_t expiry = std::stoll(ch.Salt.substr(25));
  EXPECT_EQ(
      expiry,
      std::chrono::duration_cast<std::chrono::seconds>((c.t + 10min).time_since_epoch()).count());
  EXPECT_EQ(codec::EncodeJSON(ch),
            R"({"algorithm":"SHA-256","challenge":")" + ch.Challenge + R"(","salt":")" + ch.Salt +
                R"(","maxnumber":100000,"signature":")" + ch.Signature + R"("})");
  EXPECT_TRUE(Regex("[0-9a-f]{64}").Matches(ch.Signature));
  // The clock stands still, so both salts carry the same expiry and only their random part can
  // differ.
  EXPECT_NE(ch.Salt, c.v.Issue()->Salt);
}

TEST(Captcha, AcceptsASolvedChallengeOnce) {
  Clocked c;
  Challenge ch = *c.v.Issue();
  int64_t n = solve(ch);
  ASSERT_GE(n, 0);
  ASSERT_LT(n, kMaxNumber);
  std::string good = payload(solutionJSON(ch, std::to_string(n)));
  // A wrong number fails at the hash comparison, before consume, so the challenge is still unused
  // for the next line.
  EXPECT_FALSE(c.v.Verify(payload(solutionJSON(ch, std::to_string(n + 1)))));
  EXPECT_TRUE(c.v.Verify(good));
  EXPECT_FALSE(c.v.Verify(good));
}

TEST(Captcha, JudgesEachSolutionByItsProof) {
  struct Case {
    const char* name;
    std::function<std::string(const Challenge&, int64_t)> make;
    bool ok;
  } cases[] = {
      {"surrounding white space and line breaks",
       [](const Challenge& ch, int64_t n) {
         std::string p = payload(solutionJSON(ch, std::to_string(n)));
         return " \n" + p.substr(0, 10) + "\r\n" + p.substr(10) + "\n ";
       },
       true},
      {"no algorithm member",
       [](const Challenge& ch, int64_t n) {
         return payload(solutionJSON(ch, std::to_string(n), ""));
       },
       true},
      {"any algorithm value",
       [](const Challenge& ch, int64_t n) {
         return payload(solutionJSON(ch, std::to_string(n), R"("algorithm":"MD5",)"));
       },
       true},
      {"number as a string",
       [](const Challenge& ch, int64_t n) {
         return payload(solutionJSON(ch, "\"" + std::to_string(n) + "\""));
       },
       false},
      {"salt expiry moved",
       [](Challenge ch, int64_t n) {
         // Adds an hour to the expiry but keeps the old signature, which covers the salt.
         ch.Salt = ch.Salt.substr(0, 25) + std::to_string(std::stoll(ch.Salt.substr(25)) + 3600);
         return payload(solutionJSON(ch, std::to_string(n)));
       },
       false},
      {"signature of another key",
       [](Challenge ch, int64_t n) {
         Verifier other(std::string(32, 'o'));
         Challenge o = *other.Issue();
         ch.Signature = o.Signature;
         return payload(solutionJSON(ch, std::to_string(n)));
       },
       false},
      {"not base64", [](const Challenge&, int64_t) { return std::string("{not base64}"); }, false},
      {"not JSON", [](const Challenge&, int64_t) { return payload("[1,2"); }, false},
      {"empty", [](const Challenge&, int64_t) { return std::string(); }, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh verifier for each case keeps an accepted challenge from affecting the next one.
    Clocked c;
    Challenge ch = *c.v.Issue();
    EXPECT_EQ(c.v.Verify(tc.make(ch, solve(ch))), tc.ok);
  }
}

TEST(Captcha, RefusesChallengesOfAnotherKeyOrPastTheirTime) {
  Clocked c;
  Challenge ch = *c.v.Issue();
  std::string good = payload(solutionJSON(ch, std::to_string(solve(ch))));

  Verifier renewed(std::string(32, 'n'));  // after the session secret was replaced
  EXPECT_FALSE(renewed.Verify(good));

  // One second past the expiry is enough, as saltValid compares whole seconds and still accepts
  // the expiry second itself. The refusal records nothing, so the same solution passes once the
  // clock is back at 9 min 59 s.
  c.t += 10min + 1s;
  EXPECT_FALSE(c.v.Verify(good));
  c.t -= 2s;  // back before the expiry
  EXPECT_TRUE(c.v.Verify(good));
}

}  // namespace
}  // namespace panel::captcha

namespace panel::captcha {
namespace {

// The hash input is salt then number, so a digit of the number can move to the end of the salt's
// expiry: the hash stays the same while the expiry lies centuries ahead, and the solution could be
// replayed once the memory of accepted challenges has forgotten it.
TEST(Captcha, RefusesDigitsMovedFromTheNumberIntoTheExpiry) {
  Clocked c;
  Challenge ch;
  std::string digits;
  // The rest of the number must survive a round trip through an integer. 47312 splits into "4" and
  // 7312, but 40512 would leave "0512", which prints as 512 and changes the hash.
  do {
    ch = *c.v.Issue();
    digits = std::to_string(solve(ch));
  } while (digits.size() < 2 || digits[1] == '0');
  Challenge moved = ch;
  moved.Salt += digits.substr(0, 1);
  std::string forged = payload(solutionJSON(moved, digits.substr(1)));
  // Proves that the forged pair still has the original hash, so the refusal below must come from
  // the signature.
  ASSERT_EQ(hashHex(moved.Salt, std::stoll(digits.substr(1))), ch.Challenge);

  EXPECT_FALSE(c.v.Verify(forged));
  EXPECT_TRUE(c.v.Verify(payload(solutionJSON(ch, digits))));
  c.t += 2 * kLifetime;  // the accepted challenge is forgotten by now
  EXPECT_FALSE(c.v.Verify(forged));
}

}  // namespace
}  // namespace panel::captcha
