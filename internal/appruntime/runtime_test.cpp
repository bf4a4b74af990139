/*
 * Exercises version ordering, the two catalogue parsers, the hour-long cache, the checksum lookup,
 * the configuration changes, the installer and the permission rule. Most tests hand literal
 * strings or small lambdas straight to the functions and compare the results, so they need no
 * release site. The Node.js install test instead runs the whole path, from catalogue entry through
 * download, check and link to removal, in a sandbox against a local fixture. Steps inside the
 * cache, configuration and install tests build on the state left by the steps before them, so
 * their order matters.
 */
#include "internal/appruntime/runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/appruntime/release_site_testing.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::appruntime {
namespace {

using appruntime::testing::ReleaseSite;
using system::testing::InSandbox;
using system::testing::PathExists;
using system::testing::ReadText;
using system::testing::WriteFile;

TEST(Versions, LessAndValid) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  // Parts compare as numbers, not text: 3.9.18 is older than 3.10.0 because 9 < 10, though "9"
  // sorts after "1". When one version is a prefix of the other, the shorter is older, so "22.1" <
  // "22.1.0" and even "0" < "0.0". A part that is not a number does not stop the comparison: "x.1"
  // still ranks below "0.2".
  const Case cases[] = {
      {"3.9.18", "3.10.0", true}, {"22.9.1", "22.11.0", true}, {"22.1", "22.1.0", true},
      {"22.1.0", "22.1", false},  {"3.12.7", "3.12.7", false}, {"x.1", "0.2", true},
      {"10", "9", false},         {"3.8.0", "3.9.0", true},    {"0", "0.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    EXPECT_EQ(less(c.a, c.b), c.less);
  }
  for (const char* ok : {"22", "3.12", "3.12.7", "0"}) EXPECT_TRUE(validVersion(ok)) << ok;
  // Each string breaks the pattern in its own way: path characters, no digits at all, a fourth
  // part, a leading letter, an empty part in the middle or at the end, a leading space. The check
  // matters because accepted values become directory and link names.
  for (const char* bad : {"1.2.3/../..", "", "1.2.3.4", "v22", "../x", "1..2", "1.2.", " 1"}) {
    EXPECT_FALSE(validVersion(bad)) << bad;
  }
}

TEST(Versions, MapSeriesIsNewestFirst) {
  std::map<std::string, Series> m;
  for (const char* s : {"3.9", "3.12", "3.10", "3.11"}) m[s] = Series{.Series = s};
  std::vector<std::string> got;
  for (const auto& s : mapSeries(m)) got.push_back(s.Series);
  EXPECT_EQ(got, (std::vector<std::string>{"3.12", "3.11", "3.10", "3.9"}));
  std::map<std::string, Series> n;
  for (const char* s : {"18", "22", "20", "9"}) n[s] = Series{.Series = s};
  got.clear();
  for (const auto& s : mapSeries(n)) got.push_back(s.Series);
  EXPECT_EQ(got, (std::vector<std::string>{"22", "20", "18", "9"}));
}

// Builds one element of the release's assets array, with a download address ending in the same
// name. The name is pasted in unescaped, so it must hold no quotes or backslashes.
std::string asset(const std::string& name) {
  return R"({"name":")" + name + R"(","browser_download_url":"https://dl/)" + name + R"("})";
}

// The listing mixes usable archives with another architecture, two builds of one patch, an older
// patch, a different archive flavour and an entry whose name is a number. That last one must be
// passed over without failing the whole catalogue.
TEST(Catalogue, PythonRelease) {
  const std::string kTarget = "x86_64-unknown-linux-gnu";
  std::string body =
      "{\"assets\":[" +
      asset("cpython-3.12.7+20241016-aarch64-unknown-linux-gnu-install_only.tar.gz") + "," +
      asset("cpython-3.12.7+20241016-" + kTarget + "-install_only.tar.gz") + "," +
      asset("cpython-3.12.7+20241017-" + kTarget + "-install_only.tar.gz") + "," +
      asset("cpython-3.12.6+20241016-" + kTarget + "-install_only.tar.gz") + "," +
      asset("cpython-3.13.0+20241016-" + kTarget + "-install_only.tar.gz") + "," +
      asset("cpython-3.13.0+20241016-" + kTarget + "-install_only.tar.gz.sha256") + "," +
      asset("cpython-3.11.10+20241016-" + kTarget + "-pgo-full.tar.zst") + "," +
      asset("cpython-3.9.20+20241016-" + kTarget + "-install_only.tar.gz") + "," +
      asset("cpython-3.8.20+20241016-" + kTarget + "-install_only.tar.gz") + "," +
      asset("SHA256SUMS") + "," + R"({"name":5})";
  // Near misses, each newer than what the catalogue lists, so that taking one shows.
  for (std::string near : {
           "cpython-3.12.9+-" + kTarget + "-install_only.tar.gz",
           "cpython-3.12.9+2024a-" + kTarget + "-install_only.tar.gz",
           "cpython-3.12.9+20241016-debug-" + kTarget + "-install_only.tar.gz",
           "cpython-3.12.9+20241016-" + kTarget + "-debug-install_only.tar.gz",
           "cpython-3.12.9+20241016-" + kTarget + "-install_only.tar.gz.old",
           "cpython-3.12.9-" + kTarget + "-install_only.tar.gz",
           "cpython-3.12.9.1+20241016-" + kTarget + "-install_only.tar.gz",
           "cpython-3.12.x+20241016-" + kTarget + "-install_only.tar.gz",
           "cpython-3.14+20241016-" + kTarget + "-install_only.tar.gz",
           "cpython-.14.0+20241016-" + kTarget + "-install_only.tar.gz",
           "xcpython-3.14.0+20241016-" + kTarget + "-install_only.tar.gz",
           "cpython-3.14.0+20241016-" + kTarget + "-install_only.tar.gzip",
           "cpython-" + kTarget + "-install_only.tar.gz",
       }) {
    body += "," + asset(near);
  }
  // Closes the array only after the near misses are in, each having brought its own leading comma.
  body += "]}";
  auto cat = pythonCatalog(body);
  ASSERT_TRUE(cat) << cat.error().message();
  // Left are 3.13, 3.12 and 3.9. 3.11 has only a pgo-full archive, 3.8 is dropped although its
  // name is well formed, and 3.14 occurs only among the near misses.
  ASSERT_EQ(cat->size(), 3u);
  EXPECT_EQ((*cat)[0].Series, "3.13");
  EXPECT_EQ((*cat)[0].LatestPatch, "3.13.0");
  // 3.13.0 has a .sha256 file of its own beside the archive, and that wins over the release-wide
  // list.
  EXPECT_EQ((*cat)[0].SumsURL,
            "https://dl/cpython-3.13.0+20241016-" + kTarget + "-install_only.tar.gz.sha256");
  EXPECT_EQ((*cat)[1].Series, "3.12");
  EXPECT_EQ((*cat)[1].LatestPatch, "3.12.7");
  // Both builds carry patch 3.12.7, and an equal version does not replace the one already held, so
  // the first listed, 20241016, stays. The later 3.12.6 does not replace it either.
  EXPECT_EQ((*cat)[1].URL,
            "https://dl/cpython-3.12.7+20241016-" + kTarget + "-install_only.tar.gz");
  // With no checksum file of its own, the archive falls back to the list covering the whole
  // release.
  EXPECT_EQ((*cat)[1].SumsURL, "https://dl/SHA256SUMS");
  EXPECT_EQ((*cat)[1].LTS, "");
  EXPECT_EQ((*cat)[2].Series, "3.9");
  // Malformed JSON is an error, while a valid object without assets is a successful, empty
  // catalogue.
  EXPECT_FALSE(pythonCatalog("{not json"));
  auto empty = pythonCatalog("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// For series 22 the winner is 22.11.0: it beats 22.9.0 by number, and "v22.12" is skipped for
// having only two parts, otherwise 12 > 11 would win. Series 17 is left out while 18 is kept. An
// lts of false or null becomes an empty string, and entries with a missing or unreadable version
// are ignored.
TEST(Catalogue, NodeIndex) {
  std::string body = R"([
    {"version":"v23.1.0","lts":false},
    {"version":"v22.11.0","lts":"Jod"},
    {"version":"v22.9.0","lts":false},
    {"version":"v22.12","lts":"Jod"},
    {"version":"v20.18.0","lts":"Iron"},
    {"version":"v18.0.0","lts":null},
    {"version":"v17.9.1","lts":false},
    {"version":"vx.1.2"},
    {"lts":"nothing"}
  ])";
  auto cat = nodeCatalog(body, "http://dist.test");
  ASSERT_TRUE(cat) << cat.error().message();
  struct Want {
    const char* series;
    const char* patch;
    const char* lts;
  };
  const Want want[] = {{"23", "23.1.0", ""},
                       {"22", "22.11.0", "Jod"},
                       {"20", "20.18.0", "Iron"},
                       {"18", "18.0.0", ""}};
  ASSERT_EQ(cat->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].series);
    EXPECT_EQ((*cat)[i].Series, want[i].series);
    EXPECT_EQ((*cat)[i].LatestPatch, want[i].patch);
    EXPECT_EQ((*cat)[i].LTS, want[i].lts);
  }
  // The archive and checksum addresses are put together from the dist argument and the version;
  // the index itself carries neither.
  EXPECT_EQ((*cat)[1].URL, "http://dist.test/dist/v22.11.0/node-v22.11.0-linux-x64.tar.xz");
  EXPECT_EQ((*cat)[1].SumsURL, "http://dist.test/dist/v22.11.0/SHASUMS256.txt");
  // The index must be an array, so an object is an error here, unlike the empty object in the
  // Python catalogue.
  EXPECT_FALSE(nodeCatalog("{}", "x"));
}

// Each successful fetch returns a single series named after the fetch counter, so the name seen
// tells which fetch supplied the list. The clock lambda reads now by reference, so assigning to
// now moves the cache's time without waiting.
TEST(Catalogue, CacheOfOneHour) {
  auto now = std::chrono::system_clock::now();
  int fetches = 0;
  bool fail = false;
  Catalogs cats(
      [&](std::string_view) -> base::Result<std::vector<Series>> {
        ++fetches;
        if (fail) return base::Err("source unreachable");
        return std::vector<Series>{{.Series = std::to_string(fetches)}};
      },
      [&] { return now; });
  auto r = cats.Catalog("python", true);
  ASSERT_TRUE(r.err);
  // Runs at once and fails only this one call, which is fetch 2. Nothing is cached for "node", so
  // the error comes with an empty list; python's entry is not offered in its place.
  auto emptyFail = [&] {
    fail = true;
    auto x = cats.Catalog("node", false);
    fail = false;
    return x;
  }();
  EXPECT_FALSE(emptyFail.err);
  EXPECT_TRUE(emptyFail.list.empty());
  auto start = now;
  now = start + std::chrono::minutes(59);
  EXPECT_EQ(cats.Catalog("python", false).list.at(0).Series, "1");
  // Still 2, the first python fetch and the failed node one: at 59 minutes the list came from the
  // cache.
  EXPECT_EQ(fetches, 2);
  // The limit is exclusive: an entry exactly 60 minutes old is already stale, so fetch 3 runs. The
  // next call forces fetch 4 although the entry is new.
  now = start + std::chrono::minutes(60);
  EXPECT_EQ(cats.Catalog("python", false).list.at(0).Series, "3");
  EXPECT_EQ(cats.Catalog("python", true).list.at(0).Series, "4");
  fail = true;
  auto stale = cats.Catalog("python", true);
  EXPECT_FALSE(stale.err);
  EXPECT_EQ(stale.err.error().message(), "source unreachable");
  EXPECT_EQ(stale.list.at(0).Series, "4");
  // The failed fetch kept the entry and its time: fresh still, then stale and fetched again.
  fail = false;
  EXPECT_EQ(cats.Catalog("python", false).list.at(0).Series, "4");
  // Five counts the failed refresh; a sixth would mean the last call had not used the cache.
  EXPECT_EQ(fetches, 5);
  // Entry 4 was stored at minute 60, so this makes it 61 minutes old.
  now += std::chrono::minutes(61);
  EXPECT_EQ(cats.Catalog("python", false).list.at(0).Series, "6");
  // The fake fetch would answer any key, so this error has to come from Catalogs itself.
  auto unknown = cats.Catalog("ruby", false);
  ASSERT_FALSE(unknown.err);
  EXPECT_EQ(unknown.err.error().message(), "unknown runtime \"ruby\"");
}

// Covers the two line forms, two spaces before the name or a space and an asterisk, and picks the
// sum by file name rather than by position.
TEST(Catalogue, PublishedSums) {
  std::string sum(64, 'a');
  std::string list = std::string(64, 'b') + "  node-v1.tar.gz\n" + sum + "  node-v2.tar.xz\n" +
                     std::string(64, 'c') + " *win.zip\n";
  EXPECT_EQ(publishedSum(list, "node-v2.tar.xz"), sum);
  EXPECT_EQ(publishedSum(list, "win.zip"), std::string(64, 'c'));
  EXPECT_EQ(publishedSum(list, "node-v3.tar.xz"), "");
  // A lone checksum names no file, so it applies to whichever name is asked for; its hex digits
  // come back in lower case.
  EXPECT_EQ(publishedSum(std::string(64, 'D') + "\n", "any"), std::string(64, 'd'));
  // The name matches, but the first field is not a 64-digit sum, so the line counts as absent.
  EXPECT_EQ(publishedSum("short  node-v2.tar.xz\n", "node-v2.tar.xz"), "");
}

// Recording 22 a second time changes its patch in place: the list stays at two entries with 22
// still first. Forgetting 22 then leaves 20 alone.
TEST(Catalogue, ChangesOfTheConfiguration) {
  config::Config c;
  recordSeries(c, "node", "22", "22.1.0");
  recordSeries(c, "node", "20", "20.1.0");
  recordSeries(c, "node", "22", "22.2.0");
  recordSeries(c, "python", "3.12", "3.12.7");
  ASSERT_EQ(c.Applications.Node.Series.size(), 2u);
  EXPECT_EQ(c.Applications.Node.Series[0].Series, "22");
  EXPECT_EQ(c.Applications.Node.Series[0].Patch, "22.2.0");
  EXPECT_EQ(c.Applications.Python.Series.size(), 1u);
  forgetSeries(c, "node", "22");
  ASSERT_EQ(c.Applications.Node.Series.size(), 1u);
  EXPECT_EQ(c.Applications.Node.Series[0].Series, "20");
  // Recording a series does not switch the runtime on.
  EXPECT_FALSE(c.Applications.Node.Enabled);
}

TEST(Install, NodeSeriesFromTheFixture) {
  if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed";
  InSandbox(
      [] {
        ReleaseSite fx("/srv/runtime-fixture");
        // The sources are asked for on each fetch, through a reference to fx, so fx is declared
        // first and outlives the cache.
        Catalogs cats([&] { return Sources{.NodeDist = fx.base, .PythonRelease = ""}; });
        auto cat = cats.Catalog("node", false);
        ASSERT_TRUE(cat.err) << cat.err.error().message();
        ASSERT_EQ(cat.list.size(), 1u);
        const Series& s = cat.list[0];
        EXPECT_EQ(s.Series, fx.series());
        EXPECT_EQ(s.LTS, "Fixture");
        std::string root = "/opt/panel/runtimes";
        base::StringWriter log;
        auto r = Install(root, "node", log, s.Series, s.LatestPatch, s.URL, s.SumsURL);
        ASSERT_TRUE(r) << r.error().message() << log.str();
        std::string link = root + "/node/" + s.Series;
        // read_symlink gives the stored target unresolved, which shows that the link holds a bare
        // directory name and not an absolute path.
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), "node-" + fx.nodeVersion);
        EXPECT_TRUE(PathExists(link + "/bin/node"));
        EXPECT_FALSE(PathExists(root + "/node/.download.tmp"));
        EXPECT_NE(log.str().find("==> v" + fx.nodeVersion + "\n"), std::string::npos) << log.str();
        EXPECT_TRUE(log.str().ends_with("==> node " + fx.nodeVersion + " ready (series " +
                                        s.Series + " -> " + fx.nodeVersion + ")\n"))
            << log.str();
        struct stat st {};
        // stat follows the series link, so the owner checked is that of the extracted binary,
        // which must be root.
        ASSERT_EQ(::stat((link + "/bin/node").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);

        // A tampered archive: its checksum no longer matches, nothing is extracted or linked.
        std::string other = "/opt/panel/runtimes2";
        std::string archive =
            fx.dir + "/dist/v" + fx.nodeVersion + "/node-v" + fx.nodeVersion + "-linux-x64.tar.xz";
        // Appending changes the archive's hash while the published list stays as it was. The
        // archive remains altered from here on, so the successful install has to come earlier. The
        // separate root keeps that install's files from showing up in the checks for absence
        // below.
        ReleaseSite::sh("echo tampered >> " + archive);
        base::StringWriter bad;
        auto mismatch = Install(other, "node", bad, s.Series, s.LatestPatch, s.URL, s.SumsURL);
        ASSERT_FALSE(mismatch);
        EXPECT_TRUE(mismatch.error().message().starts_with("checksum mismatch for node-v"))
            << mismatch.error().message();
        EXPECT_FALSE(PathExists(other + "/node/node-" + fx.nodeVersion));
        EXPECT_FALSE(PathExists(other + "/node/" + s.Series));
        EXPECT_FALSE(PathExists(other + "/node/.download.tmp"));
        // No checksum published for the file: refused as well.
        auto missing = Install(other, "node", bad, s.Series, s.LatestPatch, s.URL,
                               fx.base + "/dist/index.json");
        ASSERT_FALSE(missing);
        EXPECT_FALSE(PathExists(other + "/node/" + s.Series));

        // A version that would leave the runtimes root never builds a path.
        auto escape = Install(other, "node", bad, s.Series, "1.2.3/../..", s.URL, s.SumsURL);
        ASSERT_FALSE(escape);
        EXPECT_EQ(escape.error().message(), "invalid version \"1.2.3/../..\"");
        // The series is checked as well as the patch, because it becomes the name of the link.
        EXPECT_FALSE(Install(other, "node", bad, "../..", s.LatestPatch, s.URL, s.SumsURL));
        EXPECT_FALSE(Install(other, "node", bad, s.Series, s.LatestPatch, "", s.SumsURL));

        // Removal deletes the link and the recorded patch only.
        ASSERT_TRUE(Remove(root, "node", s.Series, s.LatestPatch, log));
        EXPECT_FALSE(PathExists(link));
        EXPECT_FALSE(PathExists(root + "/node/node-" + fx.nodeVersion));
        // The runtime's own directory stays, since other series may live in it.
        EXPECT_TRUE(PathExists(root + "/node"));
        EXPECT_TRUE(log.str().ends_with("==> removed node series " + s.Series + "\n"));
      },
      /*net=*/true);
}

// The first call creates the link and the second replaces it, which symlink alone would refuse
// because the name exists. The targets do not exist here, so repoint must not require them to. The
// rename also uses up the temporary link, leaving no .tmp behind.
TEST(Install, RepointReplacesTheLinkInOneStep) {
  system::testing::TempDir dir("appruntime-test");
  std::string link = dir / "22";
  ASSERT_TRUE(repoint(link, "node-22.1.0"));
  ASSERT_TRUE(repoint(link, "node-22.2.0"));
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), "node-22.2.0");
  EXPECT_FALSE(PathExists(link + ".tmp"));
}

}  // namespace
}  // namespace panel::appruntime

namespace panel::appruntime {
namespace {

TEST(Governance, AppAllowedFor) {
  struct Case {
    const char* name;
    bool master, node, python, planNode, planPython;
    const char* runtime;
    bool want;
  };
  // Each refusal for a known runtime turns off exactly one of the three gates, so no gate can be
  // covered for by another. "python on" has both Node.js gates off to show that the runtimes do
  // not affect each other, and an unknown runtime is refused even with everything on.
  const Case cases[] = {
      {"all on, node", true, true, true, true, true, "node", true},
      {"master off", false, true, true, true, true, "node", false},
      {"node switch off", true, false, true, true, true, "node", false},
      {"plan lacks node", true, true, true, false, true, "node", false},
      {"python on", true, false, true, false, true, "python", true},
      {"python plan off", true, true, true, true, false, "python", false},
      {"python switch off", true, true, false, true, true, "python", false},
      {"unknown runtime", true, true, true, true, true, "ruby", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::ApplicationsConfig apps;
    apps.Enabled = c.master, apps.Node.Enabled = c.node, apps.Python.Enabled = c.python;
    model::Plan p;
    p.AllowNode = c.planNode, p.AllowPython = c.planPython;
    EXPECT_EQ(appAllowedFor(apps, p, c.runtime), c.want);
  }
}

}  // namespace
}  // namespace panel::appruntime
