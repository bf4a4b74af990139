/*
 * Checks the counting, capping, storing and reading of analytics data with hand-built hits instead
 * of parsed log lines. Hits come from mk, with addr supplying distinct addresses where a test
 * needs many, and go through Bucket::add; the ranking tests also fill maps directly. The day tests
 * then send buckets through saveDay and loadDay on disk, or through encodeDay and decodeDay in
 * memory. The texts of the hits live in one static store shared by the tests, so hits never own
 * what they point to. The recurring time 1798767000 is 01:30:00 UTC on 2027-01-01, 5400 seconds
 * after that day's start at 1798761600.
 */
#include "internal/analytics/bucket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/gzip.h"
#include "internal/base/json_parse.h"
#include "internal/base/temp_dir_testing.h"

namespace panel::analytics {
namespace {

std::string addr(uint32_t i) {
  return std::to_string(i >> 24) + "." + std::to_string((i >> 16) & 255) + "." +
         std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
}

// A hit's texts point into its line; these outlive the test's hits.
std::string_view keep(std::string s) {
  // A deque leaves its existing elements in place when it grows at the end, so views returned
  // earlier stay valid. A vector would move its strings on growth, and short ones hold their text
  // inside the string object. Nothing is removed before the program ends.
  static std::deque<std::string> texts;
  return texts.emplace_back(std::move(s));
}

// Sets the fields directly, so a test can combine values freely: bot is taken as given and not
// derived from ua. An empty path also gives an empty method, and the system and device are the
// same for each hit.
logHit mk(int64_t t, std::string ip, std::string path, int64_t status, int64_t bytes, int64_t ms,
          bool bot, std::string ua = "", std::string ref = "") {
  logHit h;
  h.Time = t;
  h.IP = keep(std::move(ip));
  h.Path = keep(std::move(path));
  h.Status = status;
  h.Bytes = bytes;
  h.ReqMs = ms;
  h.Bot = bot;
  h.UA = keep(std::move(ua));
  h.Ref = keep(std::move(ref));
  h.Method = h.Path.empty() ? "" : "GET";
  h.OS = "Linux";
  h.Device = "Desktop";
  return h;
}

TEST(AnalyticsHLL, EstimatesAsTabled) {
  hll empty;
  EXPECT_EQ(empty.count(), 0);
  hll zeros;
  zeros.reg.assign(hll::kRegisters, '\0');
  EXPECT_EQ(zeros.count(), 0);

  // Adding a value again must not change a register, since a sketch counts distinct values: two
  // adds of one address still estimate 1.
  hll one;
  one.addString("10.0.0.1");
  std::string before = one.reg;
  one.addString("10.0.0.1");
  EXPECT_EQ(one.reg, before);
  EXPECT_EQ(one.count(), 1);

  // The typical relative error of a HyperLogLog sketch with 4096 registers is about 1.04 /
  // sqrt(4096), or 1.6%, so the 3% limit leaves room for nearly twice that. The two sizes put
  // about 2 and about 244 addresses on each register.
  for (int n : {10000, 1000000}) {
    SCOPED_TRACE(n);
    hll h;
    for (int i = 0; i < n; i++) h.addString(addr(0x0a000000u + static_cast<uint32_t>(i)));
    double err = std::abs(static_cast<double>(h.count()) - n) / n;
    EXPECT_LT(err, 0.03) << h.count();
    // Merging takes the maximum per register, so merging a sketch with an equal one changes
    // nothing, and merging into an absent one must reproduce the registers exactly.
    hll self = h;
    self.merge(h);
    EXPECT_EQ(self.count(), h.count());
    hll into;
    into.merge(h);
    EXPECT_EQ(into.reg, h.reg);
  }

  // A damaged register array is no sketch: neither counted nor merged past its end.
  hll bad;
  bad.reg.assign(4000, '\x05');
  EXPECT_EQ(bad.count(), 0);
  hll target = one;
  target.merge(bad);
  EXPECT_EQ(target.reg, one.reg);
}

TEST(AnalyticsBucket, CountsARequestAsTabled) {
  Bucket b;
  // The three hits sit on edges. 10 ms equals the exclusive bound of "<10ms" and so lands in
  // "10-50ms", 12000 ms lies past the last bound of 10000 yet still counts as ">5s", and 61
  // seconds after 01:30:00 falls in minute 31.
  logHit bot = mk(1798767000, "1.1.1.1", "/x", 404, 10, 10, true);
  logHit human = mk(1798767000 + 61, "2.2.2.2", "/y", 503, 5, 12000, false, "Firefox/1", "r");
  logHit zero = mk(1798767000, "3.3.3.3", "", 0, 0, 9, false, "x");
  b.add(bot);
  b.add(human);
  b.add(zero);
  EXPECT_EQ(b.Hits, 3);
  EXPECT_EQ(b.Human, 2);
  EXPECT_EQ(b.Bytes, 15);
  // Status 0 is counted under "1xx", so each of the three hits has a class.
  EXPECT_EQ(b.Status, (Counts{{"1xx", 1}, {"4xx", 1}, {"5xx", 1}}));
  EXPECT_EQ(b.Err4, (Counts{{"/x", 1}}));
  EXPECT_EQ(b.Err5, (Counts{{"/y", 1}}));
  EXPECT_EQ(b.Lat, (Counts{{"10-50ms", 1}, {">5s", 1}, {"<10ms", 1}}));
  // The bot hit counts in the totals, status, errors and latency, but its path stays out of Pages.
  // The hit with an empty path is human, yet adds no page either, which leaves "/y" alone.
  EXPECT_EQ(b.Bots, (Counts{{"No user-agent", 1}}));
  EXPECT_EQ(b.Pages, (Counts{{"/y", 1}}));
  EXPECT_EQ(b.Brows, (Counts{{"Firefox", 1}, {"Other", 1}}));
  EXPECT_EQ(b.Mins, (Counts{{"30", 2}, {"31", 1}}));
  EXPECT_EQ(b.Methods, (Counts{{"GET", 2}, {"", 1}}));
  // Only the two human addresses reach the sketch; the bot's does not.
  EXPECT_EQ(b.HLL.count(), 2);
}

TEST(AnalyticsBucket, RanksAndCaps) {
  EXPECT_EQ(topKV(Counts{{"b", 5}, {"a", 5}, {"c", 9}}, 2), (std::vector<KV>{{"c", 9}, {"a", 5}}));
  Bucket b;
  // With the two pages added below there are 302 entries for a cap of 300, so exactly two must go:
  // one for its count, the other for its key.
  for (int i = 0; i < 300; i++) b.Pages["/p" + std::to_string(1000 + i)] = 2;
  b.Pages["/p0999"] = 1;  // lowest count goes
  b.Pages["/zz"] = 2;     // among the rest, the largest key goes
  b.trim();
  EXPECT_EQ(b.Pages.size(), 300u);
  EXPECT_FALSE(b.Pages.count("/p0999"));
  EXPECT_FALSE(b.Pages.count("/zz"));
  // Equal counts keep the lowest keys in byte order, keys alike in their first bytes and
  // shorter keys among them too.
  using namespace std::string_literals;
  // The cases pin byte order. "/article\x01" sorts before "/articles" because 0x01 is below 's',
  // and a prefix sorts before its extensions: "a", "a\0", "a\0b", then "b". The s suffix is needed
  // for the keys with a zero byte, which a plain literal would end at. The last case differs only
  // in its final byte, so comparing a fixed number of leading bytes would not decide it.
  struct Cut {
    Counts in;
    size_t cap;
    Counts want;
  } cuts[] = {
      {{{"/articles/b", 1}, {"/articles/a", 1}, {"/articles", 1}, {"/article\x01", 1}},
       2,
       {{"/article\x01", 1}, {"/articles", 1}}},
      {{{"b", 1}, {"a\0b"s, 1}, {"a", 1}, {"a\0"s, 1}}, 3, {{"a", 1}, {"a\0"s, 1}, {"a\0b"s, 1}}},
      {{{"/x/longer-than-eight/2", 3}, {"/x/longer-than-eight/1", 3}, {"/a", 1}},
       1,
       {{"/x/longer-than-eight/1", 3}}},
  };
  for (const Cut& c : cuts) EXPECT_EQ(topK(c.in, c.cap), c.want);

  // While counting, the request that takes a map past twice its cap cuts it back to its cap,
  // the most counted first: every page seen twice and as many once-seen ones as fill it.
  Bucket counting;
  for (int i = 0; i < 601; i++) {
    for (int times = i < 250 ? 2 : 1; times > 0; times--) {
      counting.add(mk(1798767000, "1.1.1.1", "/q" + std::to_string(i), 200, 1, 0, false));
    }
    // 600 entries are exactly twice the page cap and must all still be there; only the 601st page
    // triggers the cut.
    if (i < 600) ASSERT_EQ(counting.Pages.size(), static_cast<size_t>(i + 1));
  }
  EXPECT_EQ(counting.Pages.size(), 300u);
  // The cut to 300 keeps the 250 pages seen twice and 50 seen once. Which 50 depends on the map's
  // iteration order, so only the numbers are checked. Hits do not shrink with the map: 250 * 2 +
  // 351 = 851.
  int twice = 0;
  for (const auto& [page, n] : counting.Pages) twice += n == 2 ? 1 : 0;
  EXPECT_EQ(twice, 250);
  EXPECT_EQ(counting.Hits, 851);
}

// A flood of distinct paths, referrers, addresses and methods in one hour: every map a request
// names stays within twice its cap while counting, the totals stay exact, and a key seen far
// more often than the flood's keeps its exact count.
TEST(AnalyticsBucket, AHostileFloodStaysBounded) {
  constexpr int kN = 200000;
  Bucket b;
  size_t most = 0;
  for (int i = 0; i < kN; i++) {
    // Every tenth request repeats the same path, referrer, address and method, starting with the
    // first. By the time a map is first cut these keys have far more than the single count of the
    // others, so they survive each cut and lose no count.
    bool regular = i % 10 == 0;
    std::string n = std::to_string(i);
    logHit h = mk(1798761600 + i % 3600, regular ? "9.9.9.9" : addr(static_cast<uint32_t>(i)),
                  regular ? "/home" : "/x/" + n, i % 3 == 0 ? 200 : (i % 3 == 1 ? 404 : 503), 3, 0,
                  false, "Chrome/1", regular ? "good.example" : "r" + n + ".example");
    h.Method = regular ? "GET" : keep("M" + n);
    b.add(h);
    // Sizes are sampled after each add, because a breach in the middle of the flood could be gone
    // again by its end.
    for (const Counts* m : {&b.Pages, &b.Refs, &b.IPs, &b.Methods, &b.Err4, &b.Err5}) {
      most = std::max(most, m->size());
    }
  }
  // 600 is twice the page cap, the largest of the caps. The four maps summed on the next line have
  // a cap of 100 each, hence 4 * 2 * 100 = 800.
  EXPECT_LE(most, 600u);
  EXPECT_LE(b.IPs.size() + b.Methods.size() + b.Err4.size() + b.Err5.size(), 800u);
  EXPECT_EQ(b.Hits, kN);
  EXPECT_EQ(b.Human, kN);
  EXPECT_EQ(b.Bytes, 3 * kN);
  EXPECT_EQ(b.Status.at("4xx") + b.Status.at("5xx") + b.Status.at("2xx"), kN);
  b.trim();
  EXPECT_EQ(b.Pages.at("/home"), kN / 10);
  EXPECT_EQ(b.Refs.at("good.example"), kN / 10);
  EXPECT_EQ(b.IPs.at("9.9.9.9"), kN / 10);
  EXPECT_EQ(b.Methods.at("GET"), kN / 10);
  EXPECT_EQ(b.Pages.size(), 300u);
  EXPECT_EQ(b.Refs.size(), 150u);
  EXPECT_EQ(b.Methods.size(), 100u);
}

TEST(AnalyticsDay, RoundTripsAndSurvivesGarbage) {
  base::TempDir tmp("analytics-day");
  dayRoll day;
  logHit h = mk(1798767000, "1.2.3.4", "/", 200, 7, 12, false, "Chrome/1");
  day.Hours[1].add(h);
  std::string path = tmp / "sites/a/2027-01-01.json.gz";
  ASSERT_TRUE(saveDay(path, day));
  dayRoll back = loadDay(path);
  // Must stop the test when it fails: the operator[] below would otherwise create an empty hour 1
  // if it were missing.
  ASSERT_EQ(back.Hours.size(), 1u);
  const Bucket& b = back.Hours[1];
  EXPECT_EQ(b.Hits, 1);
  EXPECT_EQ(b.Lat, (Counts{{"10-50ms", 1}}));
  EXPECT_EQ(b.HLL.reg, day.Hours[1].HLL.reg);
  EXPECT_EQ(b.LatSum, 12);
  // The sums alone: the same sums and sketch, no map.
  dayRoll sums = loadDaySums(path);
  ASSERT_EQ(sums.Hours.size(), 1u);
  EXPECT_EQ(sums.Hours[1].Hits, 1);
  EXPECT_EQ(sums.Hours[1].Bytes, b.Bytes);
  EXPECT_EQ(sums.Hours[1].HLL.reg, b.HLL.reg);
  EXPECT_TRUE(sums.Hours[1].Pages.empty());
  EXPECT_TRUE(sums.Hours[1].Lat.empty());

  // An empty file, plain text, and the first three bytes of a gzip header with nothing after them.
  // Each must load as an empty day.
  for (std::string garbage :
       {std::string(), std::string("not gzip"), std::string("\x1f\x8b\x08", 3)}) {
    tmp.write("g.json.gz", garbage);
    EXPECT_TRUE(loadDay(tmp / "g.json.gz").Hours.empty());
  }
  EXPECT_TRUE(loadDay(tmp / "missing.json.gz").Hours.empty());
}

// Day files as any JSON text may make them: a text is a day exactly when it is one JSON object
// (a document parser is the judge), and inside it only what has the day file's shape counts.
TEST(AnalyticsDay, ReadsJSONAsTabled) {
  const std::string sketch = base::Base64Encode(std::string(hll::kRegisters, '\x03'));
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const dayRoll&)> check;  // for a day
  };
  // A null check marks a text that is no day. In the first case the second "/a" is ignored, and
  // the fraction, string and list among the page counts are skipped, as are the unknown fields
  // "zz" and "h2".
  const Case cases[] = {
      {"fields and maps",
       R"({"hours":{"3":{"h":5,"hu":2,"b":7,"p":{"/a":2,"/b":1.5,"/c":"x","/d":[1],"/a":9},)"
       R"("ls":3,"ln":1,"zz":[1,{"a":[true,false,null]}],"s":{"2xx":5},"h2":4}}})",
       [](const dayRoll& d) {
         ASSERT_EQ(d.Hours.size(), 1u);
         const Bucket& b = d.Hours.at(3);
         EXPECT_EQ(b.Hits, 5);
         EXPECT_EQ(b.Human, 2);
         EXPECT_EQ(b.Bytes, 7);
         EXPECT_EQ(b.LatSum, 3);
         EXPECT_EQ(b.LatN, 1);
         EXPECT_EQ(b.Pages, (Counts{{"/a", 2}}));
         EXPECT_EQ(b.Status, (Counts{{"2xx", 5}}));
       }},
      {"escaped keys",
       R"({"hours":{"1":{"p":{"/\u00e9\"x\\\/\t":1,"/\ud83d\ude00":2,"/é":3,"\u0000":4}}}})",
       [](const dayRoll& d) {
         // An escaped and a literal é must give the same two UTF-8 bytes, and a surrogate pair
         // becomes one four-byte character. The key of one zero byte is built by length, since a
         // literal would give an empty string.
         EXPECT_EQ(d.Hours.at(1).Pages, (Counts{{"/\xc3\xa9\"x\\/\t", 1},
                                                {"/\xf0\x9f\x98\x80", 2},
                                                {"/\xc3\xa9", 3},
                                                {std::string(1, '\0'), 4}}));
       }},
      {"hours that are no hour or no object",
       R"({"hours":{"4":7,"24":{"h":1},"x":{"h":1},"05":{"h":2},"123":{"h":3}}})",
       [](const dayRoll& d) {
         // "24", "x" and "123" are dropped, while "05" reads as hour 5. Hour 4 exists although its
         // value is a number, with its sums left at zero.
         ASSERT_EQ(d.Hours.size(), 2u);
         EXPECT_EQ(d.Hours.at(4).Hits, 0);
         EXPECT_EQ(d.Hours.at(5).Hits, 2);
       }},
      {"numbers past 64 bits and fractions",
       R"({"hours":{"0":{"h":18446744073709551615,"b":-9223372036854775808,"hu":1e2,)"
       R"("ls":99999999999999999999,"ln":-0}}})",
       [](const dayRoll& d) {
         const Bucket& b = d.Hours.at(0);
         // 18446744073709551615 is 2^64 - 1, which still fits 64 unsigned bits and wraps to -1.
         // The larger number in "ls" and the exponent form 1e2 are not taken as integers, so those
         // sums stay 0.
         EXPECT_EQ(b.Hits, -1);
         EXPECT_EQ(b.Bytes, INT64_MIN);
         EXPECT_EQ(b.Human, 0);
         EXPECT_EQ(b.LatSum, 0);
         EXPECT_EQ(b.LatN, 0);
       }},
      {"sketches", R"({"hours":{"1":{"u":")" + sketch + R"("},"2":{"u":"AAAA"},"3":{"u":7}}})",
       [](const dayRoll& d) {
         EXPECT_TRUE(d.Hours.at(1).HLL.present());
         // "AAAA" is valid base64 but decodes to only 3 bytes, not the 4096 a sketch needs; the
         // hour itself is still read.
         EXPECT_FALSE(d.Hours.at(2).HLL.present());
         EXPECT_FALSE(d.Hours.at(3).HLL.present());
       }},
      {"white space", " {\n \"hours\" :\t{ \"2\" : { \"h\" : 1 , \"p\" : { } } } }\r\n",
       [](const dayRoll& d) { EXPECT_EQ(d.Hours.at(2).Hits, 1); }},
      {"hours not an object", R"({"other":{"1":{"h":1}},"hours":[{"1":{"h":1}}]})",
       [](const dayRoll& d) { EXPECT_TRUE(d.Hours.empty()); }},
      {"empty object", "{}", [](const dayRoll& d) { EXPECT_TRUE(d.Hours.empty()); }},
      {"an array", "[]", nullptr},
      {"a number", "5", nullptr},
      {"nothing", "", nullptr},
      {"trailing text", R"({"hours":{}} x)", nullptr},
      {"two objects", "{}{}", nullptr},
      {"cut short", R"({"hours":{"1":{"h":1})", nullptr},
      {"leading zero", R"({"hours":{"1":{"h":01}}})", nullptr},
      {"a bare minus", R"({"a":-})", nullptr},
      {"no fraction digits", R"({"a":1.})", nullptr},
      {"no integer digits", R"({"a":.5})", nullptr},
      {"no exponent digits", R"({"a":1e})", nullptr},
      {"a misspelt literal", R"({"a":tru})", nullptr},
      {"a trailing comma", R"({"a":1,})", nullptr},
      {"a trailing comma in a list", R"({"a":[1,]})", nullptr},
      {"no colon", R"({"a" 1})", nullptr},
      {"a key that is no string", R"({a:1})", nullptr},
      {"a control character", "{\"a\":\"\x01\"}", nullptr},
      {"an unknown escape", R"({"a":"\q"})", nullptr},
      {"a short unicode escape", R"({"a":"\u12"})", nullptr},
      {"a lone high surrogate", R"({"a":"\ud800"})", nullptr},
      {"a lone low surrogate", R"({"a":"\udc00"})", nullptr},
      {"a high surrogate with no low one", R"({"a":"\ud83d\u0041"})", nullptr},
      {"a byte that begins no character", "{\"a\":\"\xff\"}", nullptr},
      {"an overlong form", "{\"a\":\"\xc0\xaf\"}", nullptr},
      {"an encoded surrogate", "{\"a\":\"\xed\xa0\x80\"}", nullptr},
      {"past the last character", "{\"a\":\"\xf4\x90\x80\x80\"}", nullptr},
      {"a cut character", "{\"a\":\"\xe2\x82\"}", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The JSON parser judges the text independently first, so a wrong entry in the table is told
    // apart from a wrong answer of decodeDay.
    auto doc = base::ParseJSONText(c.text, false);
    bool isDay = !doc.is_discarded() && doc.is_object();
    ASSERT_EQ(isDay, c.check != nullptr) << "the table's own expectation";
    bool ok = false;
    dayRoll d = decodeDay(base::GzipBytes(c.text), ok);
    EXPECT_EQ(ok, isDay);
    if (c.check) {
      c.check(d);
    } else {
      // Some of these texts fail only after an hour has been read, such as the one cut short after
      // hour 1. The hours read up to then must not be returned.
      EXPECT_TRUE(d.Hours.empty());
    }
  }
}

// A busy day stays below 300 KB: one of ordinary pages and referrers keeps its lists whole,
// one whose every request names a long path and referrer of its own (a scanner's) keeps
// fewer, and in both the pages and referrers most visited stay with their counts.
TEST(AnalyticsDay, BusyDayStaysSmall) {
  // The fixed seed gives the same keys on each run, so the file size checked below does not vary
  // between runs.
  std::mt19937_64 rng(11);
  auto noise = [&rng](size_t n) {
    std::string s;
    // Takes one character from each low byte of r. The forced top bit keeps r at 256 or more until
    // seven bytes are used, then a new number is drawn. The characters run from '!' to 'z',
    // including quotes and backslashes that JSON must escape, and being random they compress
    // poorly.
    for (uint64_t r = 0; s.size() < n; r >>= 8) {
      if (r < 256) r = rng() | (uint64_t{1} << 63);
      s += static_cast<char>('!' + (r & 255) % 90);
    }
    return s;
  };
  struct Case {
    const char* name;
    std::function<std::string(int)> page, ref;
    size_t pagesKept, refsKept;  // per hour; 0: fewer than the cap, but some
  } cases[] = {
      {"ordinary", [](int i) { return "/page/" + std::to_string(i * 31) + "/some-article-title"; },
       [](int i) { return "ref" + std::to_string(i) + ".example"; }, 300, 150},
      {"long keys of their own", [&](int) { return "/" + noise(500); },
       [&](int) { return noise(500) + ".example"; }, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dayRoll day;
    // Each hour gets 100 regular requests and 900 with keys of their own, so 901 pages compete for
    // 300 places. With the long keys, the pages alone would hold about 24 * 300 * 501 bytes, or
    // 3.6 MB, after trimming, so encodeDay has to drop more entries.
    for (int hour = 0; hour < 24; hour++) {
      for (int i = 0; i < 1000; i++) {
        bool regular = i % 10 == 0;
        logHit h = mk(1798761600 + hour * 3600 + i, addr(static_cast<uint32_t>(i * 7919)),
                      regular ? "/home" : c.page(i), i % 7 ? 200 : 404, 1000, i % 500, false,
                      "Chrome/1", regular ? "good.example" : c.ref(i));
        day.Hours[hour].add(h);
      }
    }
    std::string data = encodeDay(day);
    EXPECT_LT(data.size(), 300'000u) << data.size();
    bool ok = false;
    dayRoll back = decodeDay(data, ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(back.Hours.size(), 24u);
    for (const auto& [hour, b] : back.Hours) {
      EXPECT_EQ(b.Pages.at("/home"), 100) << hour;
      EXPECT_EQ(b.Refs.at("good.example"), 100) << hour;
      // Dropping map entries must not touch the sums, so each hour still reports its 1000
      // requests.
      EXPECT_EQ(b.Hits, 1000);
      if (c.pagesKept > 0) {
        EXPECT_EQ(b.Pages.size(), c.pagesKept);
        EXPECT_EQ(b.Refs.size(), c.refsKept);
      } else {
        EXPECT_GT(b.Pages.size(), 1u);
        EXPECT_LT(b.Pages.size(), 300u);
      }
    }
  }
}

TEST(AnalyticsDay, DayTextAndStart) {
  EXPECT_EQ(dayText(1798767000), "2027-01-01");
  EXPECT_EQ(dayText(0), "1970-01-01");
  // One second before 1970 belongs to the previous day: the division into days must round down,
  // where rounding toward zero would give 1970-01-01.
  EXPECT_EQ(dayText(-1), "1969-12-31");
  EXPECT_EQ(dayStart(1798767000), 1798761600);
  // 951782400 is 2000-02-29, the leap day of a century year, and -86400 is a day before 1970.
  // Negative day starts do not clash with the error value -1, as they are multiples of 86400.
  for (int64_t day : {int64_t{0}, int64_t{1798761600}, int64_t{951782400}, int64_t{-86400}}) {
    SCOPED_TRACE(dayText(day));
    EXPECT_EQ(dayOfText(dayText(day)), day);
  }
  for (std::string_view bad : {"2027-13-01", "2027-01-1x", "27-01-01", ""})
    EXPECT_EQ(dayOfText(bad), -1);
}

}  // namespace
}  // namespace panel::analytics
