/*
 * Checks the access-log parser and its helpers against fixed text, with no server or file
 * involved. Whole lines go through parseLine, and the fields that come back, or the refusal, are
 * compared with a table. The smaller helpers for times, referrers, byte sums and agent classes are
 * then asked directly. The agent table is used twice: first against the separate classifiers and a
 * new cache per row, then through one shared cache whose answers must equal those of classify.
 */
#include "internal/analytics/parse.h"

#include <gtest/gtest.h>

namespace panel::analytics {
namespace {

// Carries both a Chrome and a Safari token, plus spaces, brackets and a comma, so it also shows
// that a quoted field is not split at spaces.
constexpr std::string_view kChrome =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0 Safari/537.36";

// A refused line must give no value at all, while a line with odd but readable parts still counts,
// with 0 or empty text for what it lacks.
TEST(AnalyticsParse, LinesAsTabled) {
  struct Case {
    const char* name;
    std::string line;
    // When false, the row expects no hit and the columns after it are never compared.
    bool ok;
    std::string method, path, ref, ua;
    // A dash is expected as 0 in these columns: "404 -" gives 0 bytes and "- 5" gives status 0.
    int64_t status, bytes, ms;
    bool bot;
  };
  // Escapes stay as the log has them: the literal \\\" is a backslash and a quote in the line, and
  // the expected field keeps both characters. A missing agent counts as a bot, so the rows with
  // fewer than six quotes expect true, while the agent "x" does not.
  const Case cases[] = {
      {"combined with time", "1.2.3.4 - - [10/Oct/2026:13:55:36 +0000] \"GET /a?b=1 HTTP/1.1\" 200 512 \"https://r.example:8080/x\" \"" + std::string(kChrome) + "\" 0.0125",
       true, "GET", "/a", "r.example:8080", std::string(kChrome), 200, 512, 12, false},
      {"microseconds", "::1 - - [10/Oct/2026:13:55:36 +0000] \"GET /f#x HTTP/1.1\" 404 - \"-\" \"curl/8\" 1500",
       true, "GET", "/f#x", "", "curl/8", 404, 0, 1, true},
      {"only request quoted", "1.2.3.4 - - [10/Oct/2026:13:55:36 +0000] \"GET / HTTP/1.1\" 200 5",
       true, "GET", "/", "", "", 200, 5, 0, true},
      {"four quotes", "1.2.3.4 - - [10/Oct/2026:13:55:36 +0000] \"GET / HTTP/1.1\" - 5 \"r.example/p\"",
       true, "GET", "/", "r.example", "", 0, 5, 0, true},
      {"one-word request", "1.2.3.4 - - [10/Oct/2026:13:55:36 +0000] \"-\" 400 0 \"-\" \"x\"",
       true, "", "", "", "x", 400, 0, 0, false},
      {"time with words after", "1.2.3.4 - - [10/Oct/2026:13:55:36 +0000] \"GET / H\" 200 1 \"-\" \"x\" 0.5 more",
       true, "GET", "/", "", "x", 200, 1, 0, false},
      {"zero seconds", "1.2.3.4 - - [10/Oct/2026:13:55:36 +0000] \"GET / H\" 200 1 \"-\" \"x\" 0.000",
       true, "GET", "/", "", "x", 200, 1, 0, false},
      {"dash time", "1.2.3.4 - - [10/Oct/2026:13:55:36 +0000] \"GET / H\" 200 1 \"-\" \"x\" -",
       true, "GET", "/", "", "x", 200, 1, 0, false},
      {"bad month", "1.2.3.4 - - [10/Okt/2026:13:55:36 +0000] \"GET / H\" 200 1", false, "", "", "", "", 0, 0, 0, false},
      {"no offset", "1.2.3.4 - - [10/Oct/2026:13:55:36] \"GET / H\" 200 1", false, "", "", "", "", 0, 0, 0, false},
      {"leading space", " 1.2.3.4 - - [10/Oct/2026:13:55:36 +0000] \"GET / H\" 200 1", false, "", "", "", "", 0, 0, 0, false},
      {"no space", "garbage", false, "", "", "", "", 0, 0, 0, false},
      {"bracket reversed", "1.2.3.4 ] [10/Oct/2026:13:55:36 +0000] \"GET / H\" 200 1", false, "", "", "", "", 0, 0, 0, false},
      {"one quote", "1.2.3.4 - - [10/Oct/2026:13:55:36 +0000] \"GET / H 200 1", false, "", "", "", "", 0, 0, 0, false},
      // Apache writes a quote inside a field as \" and a backslash as \\.
      {"apache escaped quote in the request", "1.2.3.4 - - [10/Oct/2026:13:55:36 +0000] \"GET /ap/x\\\"999 HTTP/1.1\" 404 416 \"-\" \"Googlebot/2.1\"",
       true, "GET", "/ap/x\\\"999", "", "Googlebot/2.1", 404, 416, 0, true},
      {"apache escaped quote in the referrer", "1.2.3.4 - - [10/Oct/2026:13:55:36 +0000] \"GET / HTTP/1.1\" 200 7 \"https://r.example/\\\" 500 9 \\\"\" \"bingbot/2.0\"",
       true, "GET", "/", "r.example", "bingbot/2.0", 200, 7, 0, true},
      {"apache escaped quote in the agent", "1.2.3.4 - - [10/Oct/2026:13:55:36 +0000] \"GET / HTTP/1.1\" 200 7 \"-\" \"x\\\" \\\"curl/8\" 0.002",
       true, "GET", "/", "", "x\\\" \\\"curl/8", 200, 7, 2, true},
      {"apache escaped backslash before the closing quote", "1.2.3.4 - - [10/Oct/2026:13:55:36 +0000] \"GET /d\\\\ HTTP/1.1\" 200 7 \"https://r.example/\\\\\" \"curl/8\"",
       true, "GET", "/d\\\\", "r.example", "curl/8", 200, 7, 0, true},
      {"size beyond any response", "1.2.3.4 - - [10/Oct/2026:13:55:36 +0000] \"GET / H\" 200 9223372036854775807 \"-\" \"x\"",
       true, "GET", "/", "", "x", 200, kMaxResponseBytes, 0, false},
      {"negative size", "1.2.3.4 - - [10/Oct/2026:13:55:36 +0000] \"GET / H\" 200 -5 \"-\" \"x\"",
       true, "GET", "/", "", "x", 200, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = parseLine(c.line);
    // Has to be an ASSERT: the checks below dereference h, which holds nothing for a refused line.
    ASSERT_EQ(h.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(h->Method, c.method);
    EXPECT_EQ(h->Path, c.path);
    EXPECT_EQ(h->Ref, c.ref);
    EXPECT_EQ(h->UA, c.ua);
    EXPECT_EQ(h->Status, c.status);
    EXPECT_EQ(h->Bytes, c.bytes);
    EXPECT_EQ(h->ReqMs, c.ms);
    EXPECT_EQ(h->Bot, c.bot);
  }
}

TEST(AnalyticsParse, ByteSumsSaturate) {
  // A plain sum here would overflow int64_t, which is undefined for signed integers; the result
  // has to stop at the maximum instead.
  EXPECT_EQ(addBytes(INT64_MAX - 1, kMaxResponseBytes), INT64_MAX);
  EXPECT_EQ(addBytes(3, 4), 7);
}

// The local time is two hours behind UTC, so 23:30 on the last day of the year falls in the next
// year. Time holds the UTC instant and Offset the zone in seconds, -2 * 3600 = -7200.
TEST(AnalyticsParse, TimeStampCarriesItsOffset) {
  auto h = parseLine("1.2.3.4 - - [31/Dec/2026:23:30:00 -0200] \"GET / H\" 200 1");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Time, 1798767000);  // 2027-01-01 01:30 UTC
  EXPECT_EQ(h->Offset, -7200);
}

TEST(AnalyticsParse, FieldsAreBounded) {
  // With its leading slash the path is 4097 bytes. It must stay longer than kMaxField, or the
  // check below would no longer show a cut.
  std::string path(4 << 10, 'a');
  std::string line = "1.2.3.4 - - [10/Oct/2026:13:55:36 +0000] \"GET /" + path + " H\" 200 1";
  auto h = parseLine(line);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Path.size(), kMaxField);
}

TEST(AnalyticsParse, ReqTimeAndHelpers) {
  // A decimal point means seconds and its absence microseconds, both cut down to whole
  // milliseconds: 0.0125 s is 12.5 ms and gives 12, 1500 µs is 1.5 ms and gives 1.
  EXPECT_EQ(parseReqTime("0.0125"), 12);
  EXPECT_EQ(parseReqTime("1500"), 1);
  EXPECT_EQ(parseReqTime("-1"), 0);
  EXPECT_EQ(parseReqTime("-0.5"), 0);
  EXPECT_EQ(parseReqTime("1e400.0"), 0);
  EXPECT_EQ(parseReqTime("abc"), 0);
  // The cut is at the first question mark; cutting at the last would leave "/a?b".
  EXPECT_EQ(stripQuery("/a?b?c"), "/a");
  EXPECT_EQ(refHost("-"), "");
  EXPECT_EQ(refHost("Example.COM/path"), "Example.COM");
  // Only the first "://" ends the scheme. Taking the last one would give "y" instead of the host,
  // which keeps its port.
  EXPECT_EQ(refHost("http://h:1/x://y"), "h:1");
}

TEST(AnalyticsParse, ClassifiersAsTabled) {
  struct Case {
    const char* ua;
    bool bot;
    const char* family;
    const char* browser;
    const char* os;
    const char* device;
  };
  // Several rows hold tokens of more than one answer and fix which wins: Edge over Chrome and
  // Safari, Chrome over Safari, Android over Linux. Android without "Mobile" is a tablet.
  // "GoogleBot" and "EDG" show that case does not matter.
  const Case cases[] = {
      {"", true, "No user-agent", "Unknown", "Unknown", "Desktop"},
      {"-", true, "No user-agent", "Unknown", "Unknown", "Desktop"},
      {"Mozilla/5.0 (compatible; GoogleBot/2.1)", true, "Googlebot", "Other", "Other", "Desktop"},
      {"AdsBot-Google (+http://x)", true, "Google AdsBot", "Other", "Other", "Desktop"},
      {"SomeCrawler/1.0", true, "Other bot", "Other", "Other", "Desktop"},
      {"Mozilla/5.0 (Windows NT 10.0) Chrome/120 Safari/537 EDG/120", false, "", "Edge", "Windows", "Desktop"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X) Chrome/1 Safari/2", false, "", "Chrome", "macOS", "Desktop"},
      {"Mozilla/5.0 (Linux; Android 13) Chrome/1 Safari/2", false, "", "Chrome", "Android", "Tablet"},
      {"Mozilla/5.0 (Linux; Android 13) Chrome/1 Mobile Safari/2", false, "", "Chrome", "Android", "Mobile"},
      {"Mozilla/5.0 (iPad; CPU OS 17) Safari/604", false, "", "Safari", "iOS", "Tablet"},
      {"Mozilla/5.0 (iPhone) FxiOS/1", false, "", "Firefox", "iOS", "Mobile"},
      {"Mozilla/5.0 (X11; CrOS x86_64) Chrome/1", false, "", "Chrome", "ChromeOS", "Desktop"},
      {"Opera/9.80 (X11; Linux)", false, "", "Opera", "Linux", "Desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ua);
    EXPECT_EQ(isBot(c.ua), c.bot);
    // The family is asked for bots only; the empty family in the other rows is not compared here.
    if (c.bot) {
      EXPECT_EQ(botFamily(c.ua), c.family);
    }
    EXPECT_EQ(browser(c.ua), c.browser);
    EXPECT_EQ(osFamily(c.ua), c.os);
    EXPECT_EQ(deviceType(c.ua), c.device);
    // A new cache for each row, so the answer cannot be one kept from an earlier agent.
    uaCache cache;
    const uaClass& k = cache.Get(c.ua);
    EXPECT_EQ(k.Bot, c.bot);
    EXPECT_EQ(k.Browser, c.browser);
  }
  // Through one cache: agents repeated, alternated, and far longer than any browser's (which
  // it does not keep), each classified as itself.
  uaCache cache;
  // Holds the agent of the row before, so each row also goes back to an older one. In the second
  // round the first row goes back to the last row of the table.
  std::string prev = "-";
  for (int round = 0; round < 2; round++) {
    for (const Case& c : cases) {
      // Adds 5003 bytes but keeps the row's agent as its beginning, so a cache that compared only
      // the start of an agent could mix the two up.
      std::string longer = std::string(c.ua) + " (" + std::string(5000, 'z') + ")";
      for (const std::string& ua : {std::string(c.ua), longer, std::string(c.ua), prev, longer}) {
        SCOPED_TRACE(ua.substr(0, 80));
        // Worked out without the cache, so a difference below points to the cache and not to the
        // classifying rules.
        uaClass want = classify(ua);
        uaClass got = cache.Get(ua);
        EXPECT_EQ(got.Bot, want.Bot);
        EXPECT_EQ(got.Family, want.Family);
        EXPECT_EQ(got.Browser, want.Browser);
        EXPECT_EQ(got.OS, want.OS);
        EXPECT_EQ(got.Device, want.Device);
      }
      prev = c.ua;
    }
  }
}

}  // namespace
}  // namespace panel::analytics
