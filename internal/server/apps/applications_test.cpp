/*
 * Checks the page at three depths: the merging of catalogue and recorded series as a plain
 * function, the switches over HTTP against a started panel, and the confirmation dialog as a
 * template rendered alone. The first and last need no panel and compare text built from small
 * tables of cases. The middle one depends on its order: the settings are copied and the folder
 * locked before the administrator posts, and the mount is undone before the settings and the job
 * list are compared.
 */
#include "internal/server/apps/applications.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/server/server_test_fixture.h"
#include "internal/web/templates_testing.h"

namespace panel::server {
namespace {

TEST(ApplicationsPage, MergeCatalogRows) {
  using appruntime::Series;
  // An empty LTS, as on 23, gives the bare label "23"; "Jod" on 22 gives "22 · LTS Jod".
  std::vector<Series> node = {
      {.Series = "23", .LatestPatch = "23.1.0", .URL = "u23", .LTS = "", .SumsURL = "s"},
      {.Series = "22", .LatestPatch = "22.11.0", .URL = "u22", .LTS = "Jod", .SumsURL = "s"},
      {.Series = "20", .LatestPatch = "20.18.0", .URL = "u20", .LTS = "Iron", .SumsURL = "s"},
  };
  struct Case {
    const char* name;
    const char* key;
    std::vector<Series> catalog;
    std::vector<config::InstalledSeries> recorded;
    std::vector<std::string> want;  // "label|latest|installed|update"
  };
  // One string for each row lets a failed comparison print whole rows, so order, labels and update
  // state are checked together.
  auto row = [](const CatalogSeries& c) {
    return c.Label + "|" + c.LatestPatch + "|" + c.InstalledPatch + "|" +
           (c.UpdateAvail ? "update" : "");
  };
  // Installed 22.9.0 against the latest 22.11.0 marks an update. A series only on record, such as
  // 16, shows its installed patch as the latest too, so it has none. Python 3.12 recorded with an
  // empty patch counts as not installed: no update, though 3.12.7 exists.
  const Case cases[] = {
      {"nothing installed",
       "node",
       node,
       {},
       {"23|23.1.0||", "22 · LTS Jod|22.11.0||", "20 · LTS Iron|20.18.0||"}},
      {"installed, older patch and current",
       "node",
       node,
       {{"22", "22.9.0"}, {"20", "20.18.0"}},
       {"23|23.1.0||", "22 · LTS Jod|22.11.0|22.9.0|update", "20 · LTS Iron|20.18.0|20.18.0|"}},
      {"recorded series the catalogue lacks stays visible, in recorded order",
       "node",
       node,
       {{"16", "16.20.2"}, {"18", "18.0.0"}},
       {"23|23.1.0||", "22 · LTS Jod|22.11.0||", "20 · LTS Iron|20.18.0||", "16|16.20.2|16.20.2|",
        "18|18.0.0|18.0.0|"}},
      {"empty catalogue", "node", {}, {{"22", "22.1.0"}}, {"22|22.1.0|22.1.0|"}},
      {"python has no codename labels",
       "python",
       {{.Series = "3.12", .LatestPatch = "3.12.7", .URL = "", .LTS = "x", .SumsURL = ""}},
       {{"3.12", ""}},
       {"3.12|3.12.7||"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& r : mergeCatalog(c.key, c.catalog, c.recorded)) got.push_back(row(r));
    EXPECT_EQ(got, c.want);
  }
}

// The page is the administrator's alone; a switch whose setting cannot be saved says why, as an
// error, and starts no governance job.
TEST(ApplicationsPage, AdministratorsOnlyAndAnUnsavedSwitchStartsNothing) {
  system::testing::InSandbox([] {
    servertest::Panel panel;
    panel.AddAccount("bob");
    std::string admin = panel.Cookie("root", "admin"), bob = panel.Cookie("bob", "user");
    // The token is made for the same cookie as the request, so bob's refusal below comes from his
    // role and not from a missing token.
    auto post = [&](const std::string& cookie, std::vector<std::string> fields) {
      std::vector<std::string> args = {"-H", "Cookie: " + cookie, "-H",
                                       "X-CSRF-Token: " + panel.CSRF(cookie)};
      for (std::string& f : fields) {
        args.push_back("--data-urlencode");
        args.push_back(f);
      }
      return panel.Do("POST", "/app/applications", args);
    };
    servertest::Reply page = panel.Do("GET", "/app/applications", {"-H", "Cookie: " + bob});
    EXPECT_EQ(page.status, 403);
    EXPECT_TRUE(servertest::has(page, "forbidden")) << page.body;
    servertest::Reply refused = post(bob, {"action=toggle-master"});
    EXPECT_EQ(refused.status, 403);
    EXPECT_FALSE(panel.srv->cfg.Get()->Applications.Enabled);

    // Held by value, so the comparison at the end is against the state before the failed posts.
    const config::ApplicationsConfig before = panel.srv->cfg.Get()->Applications;
    // The configuration's folder read-only: every save fails.
    std::string etc = panel.dir.path.string() + "/etc";
    // Linux ignores the read-only flag on the first bind, so a second call remounts it. Binding
    // the folder onto itself limits the lock to that folder, and unlike mode bits it stops root
    // too.
    ASSERT_EQ(::mount(etc.c_str(), etc.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, etc.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
    struct Case {
      const char* name;
      std::vector<std::string> fields;
    } cases[] = {
        {"master", {"action=toggle-master"}},
        {"node", {"action=toggle-runtime", "rt=node"}},
        {"python", {"action=toggle-runtime", "rt=python"}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      servertest::Reply r = post(admin, c.fields);
      // The failure comes back as the page itself with the notice in it, not as a redirect.
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(servertest::has(r, R"(<div class="notice err" role="alert">)")) << r.body;
      EXPECT_TRUE(servertest::has(r, "read-only file system")) << r.body;
    }
    ASSERT_EQ(::umount(etc.c_str()), 0);
    // A switch must not stay flipped in memory when its save failed.
    auto after = panel.srv->cfg.Get()->Applications;
    EXPECT_EQ(after.Enabled, before.Enabled);
    EXPECT_EQ(after.Node.Enabled, before.Node.Enabled);
    EXPECT_EQ(after.Python.Enabled, before.Python.Enabled);
    // The match relies on governance titles containing this lower-case word, as in "Disable
    // Node.js applications"; retitled jobs would slip past it.
    for (const job::Info& j : panel.srv->jobs->AllJobs())
      EXPECT_EQ(j.Title.find("applications"), std::string::npos) << j.Title;
  });
}

// The confirmation before applications stop counts them all and names the first twenty, so
// that a host with a thousand applications does not carry a thousand names in every dialog.
TEST(ApplicationsPage, TheConfirmationNamesTheFirstTwentyOfMany) {
  struct Case {
    const char* name;
    int sites;
    // Whether the remainder line is expected: twenty names fit exactly, so only the case of 1000
    // has one.
    bool more;
  } cases[] = {{"a few", 3, false}, {"exactly twenty", 20, false}, {"many", 1000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tmpl::List list;
    for (int i = 1; i <= c.sites; ++i) list.push_back("app" + std::to_string(i) + ".test");
    std::string html = web::webtest::render(
        R"({{template "appn/confirm" (dict "label" "Turn off" "title" "Turn off" "action" "toggle-master" "list" .L)}})",
        tmpl::Map{{"L", list}}, {"applications.html"});
    EXPECT_NE(html.find(std::to_string(c.sites) + " running"), std::string::npos) << html;
    // The last name that must appear: app3 of three, app20 of twenty or of a thousand.
    EXPECT_NE(html.find("<li>app" + std::to_string(std::min(c.sites, 20)) + ".test</li>"),
              std::string::npos);
    EXPECT_EQ(html.find("<li>app21.test</li>"), std::string::npos);
    // 980 is 1000 less the twenty named, so a change to the large case must change this text as
    // well.
    EXPECT_EQ(html.find("and 980 more") != std::string::npos, c.more);
  }
}

}  // namespace
}  // namespace panel::server
