/*
 * Writes small CSV tables to temporary files, loads them with LoadGeo and checks both the codes
 * Lookup gives and the files that are refused.
 */
#include "internal/analytics/geo.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "internal/base/temp_dir_testing.h"

namespace panel::analytics {
namespace {

TEST(AnalyticsGeo, LooksUpAsTabled) {
  base::TempDir tmp("analytics-geo");
  // The header and the bad line do not hold two addresses and must be skipped without failing the
  // load.
  std::string csv =
      "ip_start,ip_end,country\n"
      "1.0.0.0,1.0.0.255,AU\n"
      "1.0.2.0,1.0.3.255,CN\n"
      "2.0.0.0,2.0.0.255,ZZ\n"
      "3.0.0.0,::ffff:3.0.0.255,US\n"
      "4.0.0.0,2001:db8::ffff, DE \n"
      "2001:db8:1::,2001:db8:1::ff,FR\n"
      "bad line\n"
      "2001:db8:2::,2001:db8:2::ff,NL";  // no line end
  std::string path = tmp / "t.csv.gz";
  gzFile f = gzopen(path.c_str(), "wb");
  gzwrite(f, csv.data(), static_cast<unsigned>(csv.size()));
  gzclose(f);
  auto g = LoadGeo(path);
  ASSERT_TRUE(g);
  struct Case {
    const char* ip;
    const char* cc;
  };
  const Case cases[] = {
      {"1.0.0.0", "AU"},      {"1.0.0.255", "AU"},       {"1.0.1.0", ""},
      {"0.255.255.255", ""},  {"1.0.3.255", "CN"},       {"9.9.9.9", ""},
      {"2.0.0.5", ""},        {"::ffff:1.0.0.7", "AU"},  {"3.0.0.9", "US"},
      {"2001:db8:1::5", "FR"}, {"2001:db8:2::ff", "NL"}, {"1.2.3.4:80", ""},
      {"nonsense", ""},       {"4.0.0.1", ""},           {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(g->Lookup(c.ip), c.cc);
  }
  // A range from an IPv4 to an IPv6 address goes to the IPv6 list, its code kept as written.
  EXPECT_EQ(g->Lookup("::ffff:4.0.0.1"), "");
  EXPECT_EQ(g->Lookup("::"), "");
  EXPECT_EQ(g->Lookup("2001:db8::1"), " DE ");
}

TEST(AnalyticsGeo, RefusesBrokenFiles) {
  base::TempDir tmp("analytics-geo");
  EXPECT_FALSE(LoadGeo(tmp / "missing.csv.gz"));
  EXPECT_FALSE(LoadGeo(tmp.write("plain.csv.gz", "1.0.0.0,1.0.0.255,AU\n")));
  // Holds a whole gzip header and one byte of data, so it passes the magic check and the refusal
  // must come from reading; the explicit length keeps the zero bytes.
  EXPECT_FALSE(LoadGeo(tmp.write("cut.csv.gz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x33", 11))));
  auto plain = LoadGeo(tmp.write("plain.csv", "1.0.0.0,1.0.0.255,AU\n"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Lookup("1.0.0.1"), "AU");
}

}  // namespace
}  // namespace panel::analytics
