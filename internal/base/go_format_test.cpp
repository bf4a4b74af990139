/*
 * Compares the Go-style formatters with literal expected texts, mostly in tables of named cases.
 * Quote, FormatList, FormatDuration and HTMLEscapeJSON are checked on chosen inputs. QuoteJSON,
 * which copies plain text a word at a time, is also swept over many lengths and positions, so that
 * each special byte meets the word borders and the short tail; AppendQuoteJSON is swept around the
 * size at which it cuts long texts into pieces.
 */
#include "internal/base/go_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace panel::base {
namespace {

// The views let an input hold a zero byte. Such a row must pass the length itself, as a view made
// from a bare literal would end at the first zero.
struct Case {
  const char* name;
  std::string_view in;
  std::string_view want;
};

TEST(GoFormat, QuoteMatchesGoStrconvQuote) {
  // U+FFFD written as its three valid bytes is kept, while \xff, which decodes to the same rune
  // with width 1, is escaped as a byte. Runes below 0x10000 get four hex digits, those from there
  // on eight. A broken sequence is escaped byte by byte.
  const Case cases[] = {
      {"plain", "hello", R"("hello")"},
      {"empty", "", R"("")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"quote and backslash", "say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"other control bytes", std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"printable unicode kept", "héllo, 世界 😀 \xef\xbf\xbd", "\"héllo, 世界 😀 \xef\xbf\xbd\""},
      {"non-ascii space", "a\u00a0b", R"("a\u00a0b")"},
      {"format character", "\u200b", R"("\u200b")"},
      {"line separator", "\u2028", R"("\u2028")"},
      {"private use", "\ue000", R"("\ue000")"},
      {"astral format character", "\U000e0001", R"("\U000e0001")"},
      {"unassigned astral", "\U0010ffff", R"("\U0010ffff")"},
      {"invalid byte", "a\xffz", R"("a\xffz")"},
      {"truncated sequence", "\xe4\xb8", R"("\xe4\xb8")"},
      {"overlong", "\xc0\xaf", R"("\xc0\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(GoFormat, FormatListPrintsLikePercentV) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"10.0.0.1"}), "[10.0.0.1]");
  // Items are neither quoted nor skipped, so the empty last one shows only as a blank before the
  // bracket.
  EXPECT_EQ(FormatList({"a", "b c", ""}), "[a b c ]");
}

TEST(GoFormat, FormatDurationMatchesGo) {
  using namespace std::chrono_literals;
  struct DurationCase {
    const char* name;
    int64_t nanos;
    const char* want;
  };
  // The size picks the unit: 1100 ns is 1 µs with remainder 100, whose digits "100" lose their
  // zeros and give "1.1µs". For 3723.5 s, 3723 % 60 is 3, 62 % 60 is 2 and 3723 / 3600 is 1. The
  // smallest value has a magnitude one above the largest, which int64_t cannot hold.
  const DurationCase cases[] = {
      {"zero", 0, "0s"},
      {"nanoseconds", 1, "1ns"},
      {"fractional microseconds", 1100, "1.1µs"},
      {"microseconds", 2000, "2µs"},
      {"milliseconds", 150'000'000, "150ms"},
      {"fractional milliseconds", 1'500'001, "1.500001ms"},
      {"seconds", 1'500'000'000, "1.5s"},
      {"tiny fraction of a second", 1'000'000'001, "1.000000001s"},
      {"minutes", 600'000'000'000, "10m0s"},
      {"one hour", 3'600'000'000'000, "1h0m0s"},
      {"hours minutes seconds", 3'723'500'000'000, "1h2m3.5s"},
      {"negative", -1'500'000'000, "-1.5s"},
      {"largest", std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {"smallest", std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const DurationCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatDuration(c.nanos), c.want);
  }
  EXPECT_EQ(FormatDuration(90min), "1h30m0s");
  EXPECT_EQ(FormatDuration(250ms), "250ms");
}

TEST(GoFormat, QuoteJSONMatchesGoEncodingJSON) {
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"html characters", "<a href=\"x\">&</a>",
       R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"short escapes", "\\\b\f\n\r\t", R"("\\\b\f\n\r\t")"},
      {"other control bytes", std::string_view("\x00\x01\x1f\x7f", 4),
       "\"\\u0000\\u0001\\u001f\x7f\""},
      {"separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"unicode kept", "世界", "\"世界\""},
      {"invalid bytes", "a\xff\xc0z", R"("a\ufffd\ufffdz")"},
      {"plain runs between escapes", "ab\"cd\\ef\ngh\u00e9ij<", R"("ab\"cd\\ef\nghéij\u003c")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteJSON(c.in), c.want);
  }
  // Plain runs are found several bytes at a time: a byte to escape is found at every place of
  // them, also in the last few.
  for (size_t at = 0; at <= 20; ++at) {
    // The blank and 0x7F sit just outside the ranges that stop the word copy and must come through
    // unchanged. The two bytes of \xc3\xa9 do stop it, yet are copied as they are.
    for (const auto& [raw, escaped] : {std::pair{"\"", "\\\""},
                                       {"\\", "\\\\"},
                                       {"\x01", "\\u0001"},
                                       {"\x1f", "\\u001f"},
                                       {"\n", "\\n"},
                                       {" ", " "},
                                       {"\x7f", "\x7f"},
                                       {"&", "\\u0026"},
                                       {"<", "\\u003c"},
                                       {">", "\\u003e"},
                                       {"\xc3\xa9", "\xc3\xa9"},
                                       {"\xe2\x80\xa8", "\\u2028"},
                                       {"\xff", "\\ufffd"}}) {
      SCOPED_TRACE(testing::Message() << "at " << at << ": " << escaped);
      // The filler adds up to 20 bytes, so each text spans more than two words wherever raw
      // stands.
      std::string before(at, 'a'), after(20 - at, 'b');
      EXPECT_EQ(QuoteJSON(before + raw + after), "\"" + before + escaped + after + "\"");
    }
  }
  // A text's last few bytes are tested as one word: texts shorter than a word, and ends that
  // hold a byte to escape at each of their places.
  for (size_t n = 0; n <= 17; ++n) {
    for (const auto& [raw, escaped] : {std::pair{"", ""},
                                       {"\"", "\\\""},
                                       {"\x01", "\\u0001"},
                                       {"\xc3\xa9", "\xc3\xa9"},
                                       {"\xc3", "\\ufffd"}}) {
      SCOPED_TRACE(testing::Message() << n << " bytes and " << escaped);
      std::string plain(n, 'x');
      EXPECT_EQ(QuoteJSON(plain + raw), "\"" + plain + escaped + "\"");
      // The std::string is needed because escaped is a plain pointer, and two of those cannot be
      // added.
      EXPECT_EQ(QuoteJSON(raw + plain), std::string("\"") + escaped + plain + "\"");
    }
  }
  // A long text is escaped in pieces: one cut near a rune, inside a sequence or in a run of
  // bytes that continue none reads each as the whole text does.
  for (size_t at = 4088; at <= 4100; ++at) {
    // Each text is longer than the 4096 bytes of a piece, so a cut is made. With \xc3\xa9 at 4095
    // the cut moves from 4096 to 4097, behind the rune. With the seven-byte row at 4092 it stays
    // at 4096, because the three bytes before are continuations too.
    for (const auto& [raw, escaped] :
         {std::pair{"\xc3\xa9", "\xc3\xa9"},
          {"\xe2\x80\xa9", "\\u2029"},
          {"\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
          {"\xf0\x90\x80\x80\x80\x80\x80", "\xf0\x90\x80\x80\\ufffd\\ufffd\\ufffd"},
          {"\xe2\x80", "\\ufffd\\ufffd"}}) {
      SCOPED_TRACE(testing::Message() << "at " << at << ": " << escaped);
      std::string before(at, 'a'), after(10, 'b');
      std::string got;
      AppendQuoteJSON(got, before + raw + after);
      EXPECT_EQ(got, "\"" + before + escaped + after + "\"");
    }
  }
}

TEST(GoFormat, HTMLEscapeJSONMakesScriptSafeText) {
  EXPECT_EQ(HTMLEscapeJSON(R"({"t":"</script><b>&amp;"})"),
            R"({"t":"\u003c/script\u003e\u003cb\u003e\u0026amp;"})");
  EXPECT_EQ(HTMLEscapeJSON("[\"a\u2028b\u2029\",\"é\"]"), "[\"a\\u2028b\\u2029\",\"é\"]");
  EXPECT_EQ(HTMLEscapeJSON("{\"n\":1}"), "{\"n\":1}");
}

}  // namespace
}  // namespace panel::base
