/*
 * Checks the pruning of superseded PHP builds on throwaway directories, then drives the
 * administrators' PHP page through a started panel. The page tests put recording functions in
 * place of the registry, the web apply, the command wrappers and the cage refresh, so a posted
 * form runs no package manager. A test posts as root, takes the job identifier from the redirect,
 * waits for that job and then compares the recorded calls, the log, the stored settings or the
 * page. Jobs write the recorded calls from outside the test's own flow, so both sides take one
 * mutex. The extension test needs a real PHP 8.2 build and is skipped without one.
 */
#include "internal/server/sites/php.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "internal/php/ext.h"
#include "internal/server/server_test_fixture.h"
#include "internal/site/manager.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/testkit/regex.h"

namespace panel::server {
namespace {

using testkit::Regex;

namespace fs = std::filesystem;
using servertest::Panel;
using servertest::Reply;

TEST(PHPPrune, RemovesOnlyBuildsWhoseSeriesAnOwnedBuildServes) {
  system::testing::TempDir root("php-prune");
  for (const char* b : {"8.3.12", "8.3.10", "8.2.20", "8.3.10-zts"}) {
    fs::create_directories(root.path() + "/" + b + "/bin");
  }
  base::StringWriter log;
  std::vector<std::string> unmounted;
  pruneOrphanPHPIn(
      root.path(), [&](const std::string& p) { return p == root.path() + "/8.3.12"; }, log,
      [&](const std::string& build, base::Writer&) {
        // The cages let go of the build while its files are still there.
        EXPECT_TRUE(fs::exists(root.path() + "/" + build));
        unmounted.push_back(build);
      });
  // The callback ran for the build that was removed and for none of the kept ones, whose binds
  // must stay in the cages.
  EXPECT_EQ(unmounted, (std::vector<std::string>{"8.3.10"}));
  struct Case {
    const char* build;
    bool kept;
  } cases[] = {{"8.3.12", true}, {"8.3.10", false}, {"8.2.20", true}, {"8.3.10-zts", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build);
    EXPECT_EQ(fs::exists(root.path() + "/" + c.build), c.kept) << log.str();
  }
  EXPECT_NE(log.str().find("==> pruning superseded PHP build 8.3.10 (series 8.3 still served by "
                           "an owned build)"),
            std::string::npos);
  EXPECT_NE(log.str().find("!! keeping 8.2.20 — no package-owned build for series 8.2"),
            std::string::npos);
  // The counts leave the owned 8.3.12 out: one build removed (8.3.10) and two unowned ones kept
  // (8.2.20 and 8.3.10-zts).
  EXPECT_NE(log.str().find("==> PHP prune complete: removed 1, kept 2"), std::string::npos)
      << log.str();

  system::testing::TempDir empty("php-prune-empty");
  base::StringWriter none;
  // The unmount argument is left at its empty default here. A root without builds gives exactly
  // one line, with no summary after it.
  pruneOrphanPHPIn(
      empty.path(), [](const std::string&) { return true; }, none);
  EXPECT_EQ(none.str(), "no PHP builds present\n");
}

// The started panel with the registry and the web apply recorded; an install can be held.
struct PHPPanel {
  // ops() hands out a reference to the page's own operations, so replacing entries after the panel
  // has started affects the requests that follow. The lambdas hold a pointer to this object.
  PHPPanel() {
    PHPOps& ops = panel.srv->phpPage->ops();
    ops.connected = [this] { return connected; };
    ops.connect = [](base::Writer&) -> base::Result<void> { return {}; };
    ops.available = []() -> base::Result<std::vector<php::Version>> {
      return std::vector<php::Version>{{.Series = "8.3",
                                        .Variant = "",
                                        .Package = "panel-php83",
                                        .Version = "8.3.14",
                                        .InstalledVersion = "",
                                        .Installed = false,
                                        .Upgradable = false}};
    };
    // The call is recorded before the wait, so a held install already counts as started. The wait
    // gives mu back while it blocks, which lets release() take it and clear hold.
    ops.install = [this](const std::string& pkg, base::Writer&) -> base::Result<void> {
      std::unique_lock l(mu);
      calls.push_back("install " + pkg);
      cv.wait(l, [this] { return !hold; });
      return {};
    };
    ops.uninstall = [this](const std::string& pkg, base::Writer&) -> base::Result<void> {
      std::lock_guard l(mu);
      calls.push_back("uninstall " + pkg);
      return {};
    };
    ops.applyWeb = [this](base::Writer&) -> base::Result<void> {
      std::lock_guard l(mu);
      calls.push_back("apply");
      return {};
    };
    ops.wrappers = [this](base::Writer&) {
      std::lock_guard l(mu);
      calls.push_back("wrappers");
    };
    ops.refreshCages = [this](base::Writer&) {
      std::lock_guard l(mu);
      calls.push_back("cages");
    };
    admin = panel.Cookie("root", "admin");
  }
  // A test that stops early at a failed ASSERT may leave an install held; without this its job
  // would wait forever.
  ~PHPPanel() { release(); }
  void release() {
    std::lock_guard l(mu);
    hold = false;
    cv.notify_all();
  }
  // The form is appended as it stands, so callers pass it already URL-encoded and without a
  // leading "&".
  Reply post(const std::string& form) {
    return panel.Do("POST", "/app/php",
                    {"-H", "Cookie: " + admin, "--data", "csrf=" + panel.CSRF(admin) + "&" + form});
  }
  Reply get(const std::string& path) { return panel.Do("GET", path, {"-H", "Cookie: " + admin}); }
  // The job identifier in the redirect, or "" when there is none: "/app/php?tab=defaults&job=j7"
  // gives "j7".
  static std::string jobOf(const Reply& r) {
    std::string loc = r.header.Get("Location");
    testkit::Groups m = Regex("job=(j[0-9]+)").Search(loc);
    return m.empty() ? "" : m[1];
  }
  // Waits for the job to end first, so the log is complete and the job's effects can be checked
  // afterwards. The outcome of the wait is dropped because some tests expect a failing job; an
  // unknown identifier gives "".
  std::string logOf(const std::string& id) {
    (void)panel.srv->jobs->Wait(id);
    return panel.srv->jobs->Log(id).value_or("");
  }

  Panel panel;
  std::string admin;
  std::mutex mu;  // guards calls and hold
  std::condition_variable cv;
  // The operations in the order the jobs ran them, which the tests compare as a whole.
  std::vector<std::string> calls;
  bool hold = false;
  bool connected = true;
};

// While the first install is held, a second install and even an uninstall of the same package are
// answered with the first job's identifier. They are not queued: after the release the recorded
// calls hold one install and no uninstall.
TEST(PHPPage, PackageOperationsShareTheirPackagesLane) {
  PHPPanel p;
  // Set before the first post, when no install can be reading it yet.
  p.hold = true;
  Reply first = p.post("action=install&package=panel-php83");
  Reply second = p.post("action=install&package=panel-php83");
  Reply remove = p.post("action=uninstall&package=panel-php83");
  std::string job = PHPPanel::jobOf(first);
  ASSERT_FALSE(job.empty());
  EXPECT_EQ(first.header.Get("Location"), "/app/php?job=" + job);
  EXPECT_EQ(PHPPanel::jobOf(second), job);
  EXPECT_EQ(PHPPanel::jobOf(remove), job);
  // The versions table shows the running operation.
  Reply page = p.get("/app/php");
  EXPECT_NE(page.body.find("/app/jobs/" + job), std::string::npos);
  // Has to come before logOf, which waits for the job and would never return while the install is
  // held.
  p.release();
  (void)p.logOf(job);
  {
    // The lock ends with this block, because the uninstall posted below takes mu in its own job.
    std::lock_guard l(p.mu);
    // The order matters: the cages get the new build before the wrappers are written, and the web
    // apply comes last.
    EXPECT_EQ(p.calls,
              (std::vector<std::string>{"install panel-php83", "cages", "wrappers", "apply"}));
    p.calls.clear();
  }
  std::string removal = PHPPanel::jobOf(p.post("action=uninstall&package=panel-php83"));
  // The finished job has left the lane, so the same request now starts a job of its own.
  EXPECT_NE(removal, job);
  (void)p.logOf(removal);
  std::lock_guard l(p.mu);
  // A removal rewrites the wrappers but asks for neither a cage refresh nor a web apply.
  EXPECT_EQ(p.calls, (std::vector<std::string>{"uninstall panel-php83", "wrappers"}));
}

// A series that sites run on is not removed: the refusal names them, and nothing runs.
TEST(PHPPage, ASeriesThatSitesUseIsNotRemoved) {
  PHPPanel p;
  // Stored with b before a, while the refusal below lists a first, so the names do not simply
  // follow the order of saving.
  for (const char* domain : {"b.example.test", "a.example.test"}) {
    model::Site s;
    s.ID = s.Domain = domain;
    s.Owner = "alice";
    s.Backend.Type = "php-fpm";
    s.Backend.PHPVersion = "8.3";
    ASSERT_TRUE(state::Save(*p.panel.srv->store, site::kKind, s.ID, s));
  }
  std::string id = PHPPanel::jobOf(p.post("action=uninstall&package=panel-php83"));
  // The post itself is accepted and starts a job; the refusal is that job's error.
  ASSERT_FALSE(id.empty());
  (void)p.logOf(id);
  auto info = p.panel.srv->jobs->JobInfo(id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Err,
            "PHP 8.3 is used by 2 site(s): a.example.test, b.example.test — move them to another "
            "PHP version first");
  std::lock_guard l(p.mu);
  EXPECT_TRUE(p.calls.empty());
}

// The registry card tells a connection under way from one that failed, and says why.
TEST(PHPPage, TheRegistryCardShowsAFailedConnection) {
  PHPPanel p;
  // With no attempt made yet the card says only that the registry is not connected.
  p.connected = false;
  Reply page = p.get("/app/php");
  EXPECT_NE(page.body.find("not connected</span>"), std::string::npos);
  EXPECT_EQ(page.body.find("connecting…"), std::string::npos);

  // Replaces the harness's succeeding connect, so the job started below fails with this message,
  // which the card then has to repeat.
  p.panel.srv->phpPage->ops().connect = [](base::Writer&) -> base::Result<void> {
    return base::Err("apt-get update: repository not found");
  };
  std::string job =
      PHPPanel::jobOf(p.post("action=connect&base_url=https://x.example.test&owner=o"));
  ASSERT_FALSE(job.empty());
  (void)p.logOf(job);
  page = p.get("/app/php");
  EXPECT_NE(page.body.find("connection failed</span>"), std::string::npos);
  EXPECT_NE(page.body.find("apt-get update: repository not found"), std::string::npos);
  EXPECT_EQ(page.body.find("connecting…"), std::string::npos);
}

TEST(PHPPage, SettingsFormsStoreWhatWasSent) {
  PHPPanel p;
  // A token is stored first to show that a connect form without one leaves the token empty instead
  // of keeping the old value.
  ASSERT_TRUE(p.panel.srv->cfg.Update([](config::Config& c) { c.PHPRepo.Token = "secret"; }));
  // In a form "+" stands for a space, so the address arrives with a space on either side and is
  // stored trimmed, with its closing slash kept.
  Reply c = p.post(
      "action=connect&base_url=+https://pkg.example.test/"
      "+&owner=acme&distribution=&component=main");
  (void)p.logOf(PHPPanel::jobOf(c));
  auto repo = p.panel.srv->cfg.Get()->PHPRepo;
  EXPECT_EQ(repo.BaseURL, "https://pkg.example.test/");
  EXPECT_EQ(repo.Owner, "acme");
  EXPECT_EQ(repo.Component, "main");
  EXPECT_EQ(repo.Token, "");

  // upload_max is not a number on purpose: it is stored as 0, and the defaults tab shows 0 as an
  // empty field. The empty default_version stays empty.
  Reply d = p.post(
      "action=site-defaults-save&default_version=&memory_limit=256&upload_max=x&display_errors=on&"
      "date_timezone=Europe/Berlin");
  std::string job = PHPPanel::jobOf(d);
  EXPECT_EQ(d.header.Get("Location"), "/app/php?tab=defaults&job=" + job);
  // logOf waits for the job, so the settings read next are those it saved.
  EXPECT_NE(p.logOf(job).find("  saved server-wide PHP defaults"), std::string::npos);
  auto php = p.panel.srv->cfg.Get()->Web.PHP;
  EXPECT_EQ(php.DefaultVersion, "");
  EXPECT_EQ(php.Defaults.MemoryLimitMB, 256);
  EXPECT_EQ(php.Defaults.UploadMaxMB, 0);
  EXPECT_TRUE(php.Defaults.DisplayErrors);
  EXPECT_EQ(php.Defaults.DateTimezone, "Europe/Berlin");

  // The defaults tab shows them; an unknown tab is the versions tab.
  Reply defaults = p.get("/app/php?tab=defaults");
  EXPECT_NE(defaults.body.find("name=\"memory_limit\" value=\"256\""), std::string::npos);
  EXPECT_NE(defaults.body.find("name=\"upload_max\" value=\"\""), std::string::npos);
  Reply other = p.get("/app/php?tab=nonsense");
  EXPECT_NE(other.body.find("panel-php83"), std::string::npos);
  EXPECT_EQ(other.body.find("name=\"memory_limit\""), std::string::npos);

  // The comma expression creates the account before its cookie is made. A logged-in user who is no
  // administrator gets 403, not the page.
  std::string bob = (p.panel.AddAccount("bob"), p.panel.Cookie("bob", "user"));
  EXPECT_EQ(p.panel.Do("GET", "/app/php", {"-H", "Cookie: " + bob}).status, 403);
}

// The server-wide switches and the allowed list of Debian's own PHP 8.2, inside a copy of /etc.
TEST(PHPPage, ExtensionSaveSwitchesTheBuildAndKeepsOnlyShippedNames) {
  // Two extensions are needed, one to switch on and another to allow. The check stands outside the
  // sandbox lambda because GTEST_SKIP returns only from the function it is written in.
  auto b = php::ResolveBuild("8.2");
  if (!b || php::AvailableExtensions(*b).size() < 2) GTEST_SKIP() << "no PHP 8.2 build";
  system::testing::InSandbox([] {
    PHPPanel p;
    auto build = *php::ResolveBuild("8.2");
    std::vector<std::string> shipped = php::AvailableExtensions(build);
    // Different names for the two lists, so mixing up enabled and allowed would fail the checks
    // below.
    const std::string on = shipped[0], allow = shipped[1];
    // The allowed list carries one shipped name twice and one the build does not ship; what is
    // read back is the single shipped name.
    Reply r = p.post("action=ext-save&series=8.2&enabled=" + on + "&allowed=" + allow +
                     "&allowed=not_an_ext&allowed=" + allow);
    std::string job = PHPPanel::jobOf(r);
    EXPECT_EQ(r.header.Get("Location"), "/app/php?tab=extensions&ext=8.2&job=" + job);
    std::string log = p.logOf(job);
    EXPECT_NE(log.find("  PHP 8.2: 1 extension(s) enabled server-wide"), std::string::npos) << log;
    // The whole set is compared: extensions that were not ticked must be off, whatever their state
    // was before.
    EXPECT_EQ(php::ServerEnabled(build), (std::set<std::string>{on}));
    EXPECT_EQ(phpAllowed(*p.panel.srv->store, "8.2"), (std::set<std::string>{allow}));
    Reply page = p.get("/app/php?tab=extensions");
    EXPECT_NE(page.body.find("name=\"allowed\" value=\"" + allow +
                             "\" aria-label=\"Users may enable " + allow + "\" checked"),
              std::string::npos);

    // A browser sends nothing for unticked boxes, so a form without "enabled" means all off, not
    // unchanged.
    std::string none = p.logOf(PHPPanel::jobOf(p.post("action=ext-save&series=8.2")));
    EXPECT_NE(none.find("0 extension(s)"), std::string::npos);
    EXPECT_TRUE(php::ServerEnabled(build).empty());

    // A series that is not installed still gets a job; the error appears in its log.
    std::string missing = p.logOf(PHPPanel::jobOf(p.post("action=ext-save&series=9.9")));
    EXPECT_NE(missing.find("ERROR: PHP 9.9 not installed"), std::string::npos) << missing;
  });
}

}  // namespace
}  // namespace panel::server
