/*
 * Checks the one-time codes against published vectors and the rest by structure, since secrets,
 * recovery codes and the QR symbol built from a secret differ on every run. Times are fixed
 * through at(), so no test of Verify depends on the real clock. The SVG is first checked as
 * markup, then read back into a grid of modules whose fixed patterns can be tested.
 */
#include "internal/twofa/twofa.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/testkit/regex.h"

namespace panel::twofa {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using testkit::Regex;

// The 20-byte ASCII key "12345678901234567890" of the RFC 6238 test vectors, in base32.
constexpr std::string_view kRFCSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// The seconds are converted to the clock's own, finer unit here, so a date too far ahead overflows
// before Verify sees it.
system_clock::time_point at(int64_t unix) { return system_clock::time_point(seconds(unix)); }

// Each time goes through code by its counter and, where the clock can hold it, through Verify.
// Time 59 is counter 1, whose eight-digit value 94287082 leaves "287082"; "081804" and "005924"
// also prove that leading zeros are kept.
TEST(TOTP, MatchesTheRFC6238Vectors) {
  // The RFC lists 8 digits; a 6-digit code is the same value modulo 10^6.
  struct Case {
    int64_t unix;
    std::string code;
  } cases[] = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unix);
    auto got = code(kRFCSecret, static_cast<uint64_t>(c.unix / 30));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.code);
    // The clock counts nanoseconds in 64 bits and ends in 2262, before the last vector.
    if (c.unix < 9'000'000'000) {
      EXPECT_TRUE(Verify(kRFCSecret, c.code, at(c.unix)));
    }
  }
}

TEST(TOTP, SecretCaseAndSurroundingSpaceDoNotMatter) {
  std::string lower = "  gezdgnbvgy3tqojqgezdgnbvgy3tqojq\n";
  auto got = code(lower, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *code(kRFCSecret, 1));
  EXPECT_TRUE(Verify(lower, "287082", at(59)));
}

// The chosen time is one second into its step, as 37037037 * 30 is 1111111110. Codes for steps
// 37037036 to 37037038 must pass and those for 37037035 and 37037039 must not.
TEST(TOTP, AcceptsOneStepOfDriftEitherWay) {
  const int64_t now = 1111111111;  // step 37037037
  struct Case {
    const char* name;
    int64_t stepOffset;
    bool accepted;
  } cases[] = {
      {"current", 0, true},    {"previous", -1, true},  {"next", 1, true},
      {"two back", -2, false}, {"two ahead", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string submitted = *code(kRFCSecret, static_cast<uint64_t>(now / 30 + c.stepOffset));
    EXPECT_EQ(Verify(kRFCSecret, submitted, at(now)), c.accepted);
  }
}

// The time and code are a valid pair, so each refusal comes from the one thing its case changes.
// "287 82" is six characters long and so passes the length check, failing only when compared.
TEST(TOTP, RefusesMalformedCodesAndSecrets) {
  const auto now = at(59);
  struct Case {
    const char* name;
    std::string secret;
    std::string submitted;
    bool accepted;
  } cases[] = {
      {"surrounding spaces", std::string(kRFCSecret), " 287082\t", true},
      {"five digits", std::string(kRFCSecret), "87082", false},
      {"seven digits", std::string(kRFCSecret), "2870820", false},
      {"space inside", std::string(kRFCSecret), "287 82", false},
      {"empty", std::string(kRFCSecret), "", false},
      {"secret not base32", "not-base32!", "287082", false},
      {"padded secret", std::string(kRFCSecret) + "====", "287082", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Verify(c.secret, c.submitted, now), c.accepted);
  }
  EXPECT_FALSE(code("1nv@lid", 0));
}

TEST(TOTP, GeneratesTwentyByteBase32Secrets) {
  std::string a = GenerateSecret();
  // 20 bytes are 160 bits, which fill 32 symbols of five bits exactly.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_TRUE(Regex("[A-Z2-7]{32}").Matches(a)) << a;
  auto raw = base::Base32Decode(a, base::Padding::kNone);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), kSecretBytes);
  EXPECT_NE(a, GenerateSecret());
}

// The issuer appears twice in each URI under different rules: its blank is "%20" in the label but
// "+" in the query. The account appears only in the label, where "$&+=~" must come through
// untouched.
TEST(ProvisioningURI, EscapesTheLabelAsAPathSegmentAndTheQueryAsAForm) {
  struct Case {
    const char* name;
    std::string issuer;
    std::string account;
    std::string want;
  } cases[] = {
      {"default issuer", "Brelvane Panel", "alice",
       "otpauth://totp/Brelvane%20Panel:alice?algorithm=SHA1&digits=6&issuer=Brelvane+Panel"
       "&period=30&secret=ABC"},
      {"host name", "Brelvane (panel.example.com)", "bob@example.com",
       "otpauth://totp/Brelvane%20%28panel.example.com%29:bob@example.com?algorithm=SHA1"
       "&digits=6&issuer=Brelvane+%28panel.example.com%29&period=30&secret=ABC"},
      {"reserved characters", "a/b;c,d?e", "$&+=~",
       "otpauth://totp/a%2Fb%3Bc%2Cd%3Fe:$&+=~?algorithm=SHA1&digits=6"
       "&issuer=a%2Fb%3Bc%2Cd%3Fe&period=30&secret=ABC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProvisioningURI(c.issuer, c.account, "ABC"), c.want);
  }
}

// A minimal well-formedness check: every tag closes in order, every attribute is name="value",
// and nothing but markup is outside the root element.
void expectWellFormed(const std::string& xml) {
  // Group 1 is the slash of a closing tag, 2 the name, 3 the attributes and 4 the slash of a
  // self-closing tag.
  static const Regex tag(R"(<(/?)([a-zA-Z][\w-]*)((?:\s+[\w:-]+="[^"<&]*")*)\s*(/?)>)");
  std::vector<std::string> open;
  size_t pos = 0;
  bool sawRoot = false;
  for (const testkit::Groups& m : tag.SearchAll(xml)) {
    // Each tag must start where the previous one ended, so any text the pattern skipped shows up
    // as a gap. A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(m.Position, pos) << "stray text at " << pos;
    pos = m.Position + m[0].size();
    if (!m[1].empty()) {
      ASSERT_FALSE(open.empty()) << "unexpected </" << m[2] << ">";
      ASSERT_EQ(open.back(), m[2]);
      open.pop_back();
    } else {
      // With nothing open, a new tag is a root, and only the first one is allowed.
      ASSERT_TRUE(!open.empty() || !sawRoot) << "second root element";
      sawRoot = true;
      if (m[4].empty()) open.push_back(m[2]);
    }
  }
  EXPECT_EQ(pos, xml.size()) << "stray text at the end";
  // The message is evaluated only on failure, so back() is not called on an empty vector.
  EXPECT_TRUE(open.empty()) << "unclosed <" << open.back() << ">";
}

TEST(QRSVG, DrawsAWellFormedSymbolWithItsFinderPatterns) {
  auto svg = QRSVG(ProvisioningURI("Brelvane Panel", "alice", GenerateSecret()));
  ASSERT_TRUE(svg) << svg.error().message();
  expectWellFormed(*svg);

  // The back reference \1 makes the viewBox square, and its side is the number of modules.
  testkit::Groups m = Regex(R"(^<svg xmlns="http://www.w3.org/2000/svg" )"
                            R"(viewBox="0 0 (\d+) \1" )"
                            R"(shape-rendering="crispEdges" role="img" )"
                            R"(aria-label="QR code">)"
                            R"(<rect width="100%" height="100%" )"
                            R"(fill="#fff"/>)")
                          .Search(*svg);
  ASSERT_FALSE(m.empty());
  int n = std::stoi(m[1]);
  // QR sides are 17 + 4 * version, from 21 for version 1 to 177 for version 40.
  ASSERT_EQ((n - 17) % 4, 0) << "not a QR symbol size: " << n;

  std::vector<std::vector<bool>> dark(n, std::vector<bool>(n));
  static const Regex module(R"re(<rect x="(\d+)" y="(\d+)" width="1" height="1"/>)re");
  int count = 0;
  std::pair<int, int> last{-1, -1};
  // The background rectangle has no x or y, so this pattern passes over it and finds modules only.
  for (const testkit::Groups& rect : module.SearchAll(*svg)) {
    ++count;
    int x = std::stoi(rect[1]), y = std::stoi(rect[2]);
    ASSERT_LT(x, n);
    ASSERT_LT(y, n);
    // Comparing (row, column) pairs strictly also rules out a module drawn twice; starting from
    // (-1, -1) lets (0, 0) pass.
    ASSERT_LT(last, std::make_pair(y, x)) << "modules not row by row";
    last = {y, x};
    dark[y][x] = true;
  }
  // Loose bounds that catch an almost blank or almost solid image: a side of 21 would need 111 to
  // 329 dark modules.
  EXPECT_GT(count, n * n / 4);
  EXPECT_LT(count, n * n * 3 / 4);

  // The three 7x7 finder patterns: a dark ring, a light ring, a dark 3x3 centre, and a light
  // separator around them.
  for (auto [ox, oy] : {std::pair{0, 0}, std::pair{n - 7, 0}, std::pair{0, n - 7}}) {
    for (int dy = 0; dy < 7; ++dy) {
      for (int dx = 0; dx < 7; ++dx) {
        // The distance from the centre in square rings: 3 is the border, 2 the light ring, 0 and 1
        // the centre. Offset (1, 3) gives max(2, 0) = 2, so it must be light.
        int ring = std::max(std::abs(dx - 3), std::abs(dy - 3));
        EXPECT_EQ(dark[oy + dy][ox + dx], ring != 2) << "finder at " << ox << "," << oy;
      }
    }
  }
  // Row 7 and column 7 next to the top-left pattern, including the corner they share, are its
  // separator.
  for (int i = 0; i < 8; ++i) {
    EXPECT_FALSE(dark[7][i]);
    EXPECT_FALSE(dark[i][7]);
  }
}

TEST(QRSVG, FailsForATextTooLongForAnySymbol) {
  // The largest symbol holds 2331 bytes at level M, so 4000 cannot fit and the length error is the
  // one expected.
  auto svg = QRSVG(std::string(4000, 'x'));
  ASSERT_FALSE(svg);
  EXPECT_NE(svg.error().message().find("too long"), std::string::npos) << svg.error().message();
}

TEST(RecoveryCodes, HaveTheDocumentedShapeAndAreDistinct) {
  std::vector<std::string> codes = GenerateRecoveryCodes(kRecoveryCodeCount);
  ASSERT_EQ(codes.size(), 10u);
  Regex shape("[abcdefghjkmnpqrstuvwxyz2-9]{5}-[abcdefghjkmnpqrstuvwxyz2-9]{5}");
  for (const std::string& c : codes) EXPECT_TRUE(shape.Matches(c)) << c;
  // A set drops duplicates, so equal sizes mean that no code was repeated.
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), codes.size());
}

TEST(RecoveryCodes, MatchWhateverTheCaseOrSeparator) {
  // The wanted digest is second, so a match has to get past one that differs and return the right
  // entry.
  std::vector<std::string> hashes = {HashRecoveryCode("aaaaa-bbbbb"),
                                     HashRecoveryCode("abcde-fgh23")};
  EXPECT_EQ(hashes[1].size(), 64u);
  EXPECT_TRUE(Regex("[0-9a-f]{64}").Matches(hashes[1]));
  EXPECT_EQ(NormalizeRecoveryCode("  ABCDE FGH23\n"), "abcdefgh23");

  struct Case {
    const char* name;
    const char* typed;
    bool found;
  } cases[] = {
      {"as shown", "abcde-fgh23", true},         {"upper case", "ABCDE-FGH23", true},
      {"space for hyphen", "abcde fgh23", true}, {"no separator", " abcdefgh23 ", true},
      {"other code", "abcde-fgh24", false},      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto match = MatchRecoveryCode(c.typed, hashes);
    // Stops the test on a mismatch, so the dereference below is reached only when there is a
    // match.
    ASSERT_EQ(match.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(*match, hashes[1]);
    }
  }
}

}  // namespace
}  // namespace panel::twofa
