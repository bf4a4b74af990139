/*
 * Tests the Updates page of a started panel by sending it HTTP requests and by reading
 * buildUpdatesView directly, with the host operations replaced by callbacks. A test sets the
 * fixture's fields, sends a request, takes the job id from the reply and waits for that job before
 * it compares the recorded calls. Jobs run beside the test, so the call record and the hold flag
 * are shared with them under one mutex. Reading the record before the job has ended could miss
 * calls, and waiting for a held job before releasing it would never return.
 */
#include "internal/server/system/updates_page.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/server/server_test_fixture.h"
#include "internal/stackmig/engine.h"
#include "internal/testkit/regex.h"
#include "internal/updates/auto.h"
#include "internal/updates/upgrade.h"

namespace panel::server {
namespace {

using testkit::Regex;

using servertest::has;
using servertest::Panel;
using servertest::Reply;
using updates::UpdatePkg;

// The started panel with every host question of the Updates page answered by the test and
// every change recorded instead of run.
struct UpdatesPanel {
  // Edits the page's operations in place, before the first request is made. Most callbacks capture
  // this, so the fixture must stay where it was built while the panel can still call them.
  UpdatesPanel() {
    UpdatesOps& ops = panel.srv->updatesPage->ops();
    ops.listUpgradable = [this] {
      std::lock_guard l(mu);
      return upgradable;
    };
    ops.runSystemUpgrade = [this](const UpdatesOps::Names& names, base::Writer&) {
      // note locks mu itself and std::mutex is not recursive, so the call is recorded before this
      // callback takes the lock.
      note("upgrade [" + stackmig::joinWith(names, ",") + "]");
      std::unique_lock l(mu);
      // The wait gives mu up while it blocks, so the test can still read the record or call
      // release. With holdUpgrade false it returns at once.
      cv.wait(l, [this] { return !holdUpgrade; });
      return base::Result<void>{};
    };
    ops.runApt = [this](const UpdatesOps::Names& args, base::Writer&) -> base::Result<void> {
      note("apt " + stackmig::joinWith(args, " "));
      return {};
    };
    ops.applyUpdatesConfig = [this](const config::UpdatesConfig& u, base::Writer&) {
      note("apply " + u.Time + " " + u.RebootTime);
      std::unique_lock l(mu);
      // The same flag holds a settings job, again after its call has been recorded.
      cv.wait(l, [this] { return !holdUpgrade; });
      return base::Result<void>{};
    };
    ops.unattendedInstalled = [] { return false; };
    ops.listsModTime = [this] { return listsAt; };
    ops.now = [this] { return now; };
    ops.installedBrelvaneStack = [](const UpdatesOps::Candidates& c) {
      std::vector<UpdatePkg> out;
      // One row comes back for each candidate, with nothing filtered out, so the sorting that the
      // tests assert is the page's own work.
      for (const auto& [name, cand] : c)
        out.push_back({.Name = name, .Current = "1.0", .Candidate = cand});
      return out;
    };
    ops.installedLangRows = [](const UpdatesOps::Candidates& c) {
      std::vector<updates::LangUpdRow> out;
      // The prefix "brelvane-lang-" is 14 characters long, so "brelvane-lang-ru" gives the code
      // "ru". A name shorter than that would make substr throw.
      for (const auto& [name, cand] : c)
        out.push_back({.Code = name.substr(14),
                       .Name = name.substr(14),
                       .Installed = "1",
                       .Candidate = cand});
      return out;
    };
    ops.migrationRows = [] { return std::vector<updates::MigrationRow>{}; };
    ops.catalog = [](std::string_view rt, bool) {
      appruntime::CatalogResult r;
      // Only Python has a catalogue, with the single series 3.12. Any other runtime gets a default
      // result.
      if (rt == "python") r.list = {{.Series = "3.12", .LatestPatch = "3.12.7"}};
      return r;
    };
    // Fails on each call, and the update_panel request expects this exact text in its JSON error.
    ops.startSelfUpdate = []() -> base::Result<void> {
      return base::Err(
          "the panel isn't managed by the package manager yet — install it from the registry "
          "first (apt install brelvane-panel)");
    };
    ops.changelog = [] { return std::vector<updates::ChangelogEntry>{}; };
    // Only the program's name is recorded, without its arguments, which is why the expected call
    // reads just "dpkg-query". The text and the failed exit status together stand for a host where
    // no language pack matches.
    ops.commands.Output = [this](const std::string& name, const std::vector<std::string>&) {
      note(name);
      return system::Output{.text = "dpkg-query: no packages found matching brelvane-lang-*\n",
                            .err = base::Err("exit status 1")};
    };
    ops.commands.Run = [this](base::Writer&, const std::string& name,
                              const std::vector<std::string>&) -> base::Result<void> {
      note(name);
      return {};
    };
    ops.upgradePkgs = [this](base::Writer&, const UpdatesOps::Names& n) -> base::Result<void> {
      note("langs " + stackmig::joinWith(n, ","));
      return {};
    };
    ops.reloadLanguages = []() -> base::Result<void> { return {}; };
    admin = panel.Cookie("root", "admin");
  }
  void note(const std::string& what) {
    std::lock_guard l(mu);
    calls.push_back(what);
  }
  // Empties the record as it reads it, so each call returns only what was noted since the one
  // before. A loop over cases relies on this to start each case with an empty list.
  std::vector<std::string> takeCalls() {
    std::lock_guard l(mu);
    return std::exchange(calls, {});
  }
  // The flag changes under mu, so a callback that has just tested it cannot miss the wake-up that
  // follows. It stays false afterwards, and later jobs are not held.
  void release() {
    {
      std::lock_guard l(mu);
      holdUpgrade = false;
    }
    cv.notify_all();
  }
  Reply get(const std::string& path) { return panel.Do("GET", path, {"-H", "Cookie: " + admin}); }
  // The form must already be URL-encoded, since it is appended as it is after the CSRF token made
  // for the admin's cookie. With script set, the extra header marks the request as a fetch.
  Reply post(const std::string& form, bool script = false) {
    std::vector<std::string> args = {"-H", "Cookie: " + admin, "--data",
                                     "csrf=" + panel.CSRF(admin) + "&" + form};
    if (script) args.insert(args.end(), {"-H", "X-Requested-With: fetch"});
    return panel.Do("POST", "/app/updates", args);
  }
  // The job a 303 reply names.
  std::string jobOf(const Reply& r) {
    std::string loc = r.header.Get("Location");
    // The job may be the first query parameter or a later one: "?tab=system&job=j7" gives "j7". A
    // reply without a job gives an empty string, which the tests check before they look the job
    // up.
    testkit::Groups m = Regex("[?&]job=(j[0-9]+)").Search(loc);
    return m.empty() ? "" : m[1];
  }
  // Blocks until the job has ended and then reads its final state. The result of JobInfo is
  // dereferenced unchecked, so the id must be that of a job the panel knows.
  std::string finish(const std::string& id) {
    (void)panel.srv->jobs->Wait(id);
    return panel.srv->jobs->JobInfo(id)->State;
  }
  std::string title(const std::string& id) { return panel.srv->jobs->JobInfo(id)->Title; }

  Panel panel;
  std::string admin;
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::vector<UpdatePkg> upgradable;
  bool holdUpgrade = false;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  // Members are initialised in the order they are declared, so now has to stand above this one.
  // Five minutes counts as fresh, so a page view starts no check unless a test moves the time
  // back.
  std::optional<std::chrono::system_clock::time_point> listsAt = now - std::chrono::minutes(5);
};

// The ages are rounded down: 3 h 50 min gives "3 h ago" and 30 hours give "1 d ago". A negative
// age, from lists dated after the present, reads as "just now", and a missing one as "unknown".
TEST(UpdatesPage, ListsAgeText) {
  using std::chrono::seconds;
  struct {
    std::optional<seconds> age;
    std::string text;
  } cases[] = {{std::nullopt, "unknown"},       {seconds(59), "just now"},
               {seconds(61), "1 min ago"},      {seconds(3 * 3600 + 50 * 60), "3 h ago"},
               {seconds(30 * 3600), "1 d ago"}, {seconds(-5), "just now"}};
  for (const auto& c : cases) EXPECT_EQ(aptListsMtime(c.age), c.text);
}

TEST(UpdatesPage, SortsTheUpgradablePackagesIntoTheirTabs) {
  UpdatesPanel p;
  p.upgradable = {
      {.Name = "brelvane-fernwick", .Current = "0.7.0-3", .Candidate = "0.7.0-9", .Ours = true},
      {.Name = "brelvane-lang-ru", .Current = "1", .Candidate = "2", .Ours = true},
      {.Name = "brelvane-nginx", .Current = "1.26", .Candidate = "1.27", .Ours = true},
      {.Name = "panel-php83", .Current = "8.3.1", .Candidate = "8.3.2", .Ours = true},
      {.Name = "openssl", .Current = "3.0.1", .Candidate = "3.0.2", .Security = true},
      {.Name = "curl", .Current = "7.88", .Candidate = "7.89"},
      // Held: listed, but no upgrade takes it.
      {.Name = "sa-held", .Current = "1.0", .Candidate = "2.0", .Security = true, .Held = true},
  };
  UpdatesView v = p.panel.srv->updatesPage->buildUpdatesView();
  // The three are openssl, curl and sa-held. The panel's own packages, marked Ours, are kept out
  // of this list.
  ASSERT_EQ(v.Packages.size(), 3u);
  EXPECT_EQ(v.Packages[0].Name, "openssl");
  // sa-held is a security update too, but being held it counts in neither number: one security
  // update is openssl, and the total of two adds curl.
  EXPECT_EQ(v.SecurityCount, 1);
  EXPECT_EQ(v.TotalCount, 2);
  // Only the webmail is upgradable: the panel row shows its versions and offers the update.
  EXPECT_TRUE(v.PanelUpgradable);
  EXPECT_EQ(v.PanelInstalled, "0.7.0-3");
  EXPECT_EQ(v.PanelCandidate, "0.7.0-9");
  ASSERT_EQ(v.LangUpdates.size(), 1u);
  EXPECT_TRUE(v.LangUpdatable);
  ASSERT_EQ(v.BrelvaneStack.size(), 1u);
  EXPECT_EQ(v.BrelvaneStack[0].Candidate, "1.27");
  // The panel row, the language pack and the stack package; the PHP build counts nowhere.
  EXPECT_EQ(v.CompUpdates, 3);
  // The text is stable because the page's clock is the fixture's fixed now, and listsAt lies
  // exactly five minutes before it.
  EXPECT_EQ(v.LastChecked, "5 min ago");

  Reply page = p.get("/app/updates?tab=components");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(has(page.body, "Brelvane Panel &amp; Webmail"));
  EXPECT_TRUE(has(page.body, "id=\"upd-panel-update\""));
  EXPECT_TRUE(has(page.body, "value=\"update_langs\""));
  EXPECT_TRUE(has(page.body, "value=\"brelvane-nginx\""));
  EXPECT_FALSE(has(page.body, "panel-php83"));
  EXPECT_TRUE(has(page.body, "id=\"updates-data\">[{\"Name\":\"openssl\""));
  EXPECT_TRUE(has(page.body, "value=\"curl\""));
  EXPECT_FALSE(has(page.body, "value=\"sa-held\"")) << "a held package can be picked";
  EXPECT_TRUE(has(page.body, "<td class=\"mono\">sa-held <span")) << page.body;
  // Every text from the catalogue: no key shows as text or in an attribute.
  EXPECT_FALSE(has(page.body, ">upd.") || has(page.body, "=\"upd.")) << page.body;

  Reply list = p.get("/app/updates?list=1");
  // Unlike the view's Packages, this list also holds the panel's own packages.
  EXPECT_TRUE(has(list.body, "\"Name\":\"brelvane-fernwick\"")) << list.body;
  p.upgradable.clear();
  // An empty list is answered as JSON null and not as "[]".
  EXPECT_EQ(p.get("/app/updates?list=1").body, "null\n");
  v = p.panel.srv->updatesPage->buildUpdatesView();
  EXPECT_FALSE(v.PanelUpgradable);
  // With no upgrade to take the installed version from, the row falls back to the version of the
  // running panel.
  EXPECT_EQ(v.PanelInstalled, v.PanelVersion);
  EXPECT_TRUE(p.takeCalls().empty());  // a view changes nothing
}

TEST(UpdatesPage, StaleListsStartOneCheckAndARunningJobIsReused) {
  UpdatesPanel p;
  // Two hours is old enough to count as stale, so the first full page view has to start a check.
  p.listsAt = p.now - std::chrono::hours(2);
  // A fragment never starts the check.
  Reply frag = p.get("/app/updates?fragment=1&tab=system");
  ASSERT_EQ(frag.status, 200);
  EXPECT_TRUE(has(frag.body, "id=\"updates-card\""));
  EXPECT_FALSE(has(frag.body, "class=\"layout\""));
  EXPECT_TRUE(p.takeCalls().empty());

  Reply full = p.get("/app/updates");
  testkit::Groups m = Regex("data-checking=\"(j[0-9]+)\"").Search(full.body);
  ASSERT_FALSE(m.empty()) << full.body;
  std::string check = m[1];
  EXPECT_EQ(p.title(check), "Check for updates");
  EXPECT_EQ(p.finish(check), "success");
  // Exactly one entry shows that the full view started one check and that the fragment before it
  // started none.
  EXPECT_EQ(p.takeCalls(), std::vector<std::string>{"apt update"});

  // While an upgrade runs, the view shows it as the check and "refresh" attaches to it.
  p.holdUpgrade = true;
  // The hold is set before this post. Otherwise the upgrade could end before the next two requests
  // look for it.
  std::string upgrade = p.jobOf(p.post("action=update"));
  ASSERT_FALSE(upgrade.empty());
  // listsAt is still two hours old, since the replaced apt does not touch it. The page therefore
  // has reason to start a check, yet it shows the running upgrade's id.
  Reply during = p.get("/app/updates");
  EXPECT_TRUE(has(during.body, "data-checking=\"" + upgrade + "\""));
  Reply refresh = p.post("action=refresh", /*script=*/true);
  EXPECT_EQ(refresh.body, "{\"job\":\"" + upgrade + "\"}");
  // Must come before finish, which would otherwise wait for a job that cannot end.
  p.release();
  EXPECT_EQ(p.finish(upgrade), "success");
}

TEST(UpdatesPage, ActionsStartTheirJobs) {
  UpdatesPanel p;
  // In a form "+" stands for a space, so "+curl++openssl+" arrives as two names among blanks and
  // the blanks are dropped. "+++" leaves no name at all, which selects every package and reaches
  // the upgrade as an empty list.
  struct Case {
    std::string form, title, state;
    std::vector<std::string> calls;
  } cases[] = {
      {"action=update&packages=+curl++openssl+",
       "Update selected packages",
       "success",
       {"upgrade [curl,openssl]"}},
      {"action=update&packages=+++", "Update all system packages", "success", {"upgrade []"}},
      {"action=refresh", "Check for updates", "success", {"apt update"}},
      // No language pack installed: the job succeeds and upgrades nothing.
      {"action=update_langs", "Update language packs", "success", {"dpkg-query"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    Reply r = p.post(c.form);
    EXPECT_EQ(r.status, 303);
    std::string id = p.jobOf(r);
    ASSERT_FALSE(id.empty()) << r.header.Get("Location");
    EXPECT_EQ(p.title(id), c.title);
    // Waiting here makes the record complete before the next line takes it.
    EXPECT_EQ(p.finish(id), c.state);
    EXPECT_EQ(p.takeCalls(), c.calls);
  }
  // A script gets the job as JSON instead of the redirect.
  Reply script = p.post("action=update&packages=curl", /*script=*/true);
  EXPECT_EQ(script.status, 200);
  EXPECT_TRUE(Regex("\\{\"job\":\"j[0-9]+\"\\}").Matches(script.body)) << script.body;

  Reply panelUpd = p.post("action=update_panel");
  // A refused start is reported in the body under a status of 200, and no job is named.
  EXPECT_EQ(panelUpd.status, 200);
  EXPECT_EQ(panelUpd.body,
            "{\"error\":\"the panel isn't managed by the package manager yet — install it from "
            "the registry first (apt install brelvane-panel)\"}\n");

  // An action of another case is none: the page is rendered.
  Reply other = p.post("action=Save&time=04:30");
  EXPECT_EQ(other.status, 200);
  EXPECT_TRUE(has(other.body, "id=\"updates-card\""));
  // "Save" with a capital did not count as "save", so the valid time sent with it was not stored.
  EXPECT_FALSE(p.panel.srv->cfg.Get()->Updates.Configured);
}

TEST(UpdatesPage, SaveStoresAndAppliesOrRefusesWithTheInputKept) {
  UpdatesPanel p;
  Reply bad =
      p.post("action=save&auto=on&security_only=on&time=25:99&auto_reboot=on&reboot_time=03:00");
  EXPECT_EQ(bad.status, 422);
  EXPECT_TRUE(has(bad.body, "id=\"upd-save-error\"")) << bad.body;
  // Any of these spellings of the quotes will do, because the test is about the message and not
  // about how the template escapes it.
  EXPECT_TRUE(has(bad.body, "&#34;25:99&#34; is not a time of day") ||
              has(bad.body, "&quot;25:99&quot;") ||
              has(bad.body, "\"25:99\" is not a time of day"));
  EXPECT_TRUE(has(bad.body, "name=\"time\" value=\"25:99\""));
  EXPECT_TRUE(has(bad.body, "name=\"reboot_time\" value=\"03:00\""));
  // The refusal comes before anything happens: no job has touched the host and the configuration
  // is still unset, although the other fields were valid.
  EXPECT_TRUE(p.takeCalls().empty());
  EXPECT_FALSE(p.panel.srv->cfg.Get()->Updates.Configured);

  Reply good =
      p.post("action=save&auto=on&security_only=on&time=04:30&auto_reboot=on&reboot_time=03:00");
  std::string id = p.jobOf(good);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(p.title(id), "Apply update settings");
  EXPECT_EQ(p.finish(id), "success");
  // The stub records the daily time first and the reboot time second, so swapped fields would show
  // here.
  EXPECT_EQ(p.takeCalls(), std::vector<std::string>{"apply 04:30 03:00"});
  auto u = p.panel.srv->cfg.Get()->Updates;
  EXPECT_TRUE(u.Auto && u.SecurityOnly && u.AutoReboot && u.Configured);
  EXPECT_EQ(u.Time, "04:30");
  // The times are labelled as the server's.
  EXPECT_TRUE(has(p.get("/app/updates").body, "Server time"));
}

TEST(UpdatesPage, RebootTimeIsOfferedAtThreeWhenNoneIsSet) {
  UpdatesPanel p;
  struct Case {
    const char* name;
    std::string stored, shown;
  } cases[] = {
      {"none set", "", "03:00"},
      {"one set", "05:15", "05:15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the configuration directly, which allows automatic reboots to be on with no time
    // stored, without passing the form's checks.
    ASSERT_TRUE(p.panel.srv->cfg.Update([&](config::Config& cfg) {
      cfg.Updates.AutoReboot = true;
      cfg.Updates.RebootTime = c.stored;
    }));
    Reply page = p.get("/app/updates");
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(has(page.body, "name=\"reboot_time\" value=\"" + c.shown + "\"")) << page.body;
    // The daily run time keeps its own blank, the packaged schedule.
    EXPECT_TRUE(has(page.body, "name=\"time\" value=\"\"")) << page.body;
  }
}

// Saves made while the first save's job still runs (it is held after writing the drop-ins):
// once the lane is idle the drop-ins on disk hold the last save, and every later save is
// answered with the one job that writes it.
TEST(UpdatesPage, SavesMadeWhileTheFirstOneAppliesReachTheHostInTheEnd) {
  // Pairs the form that is posted with the configuration it should turn into, from which the
  // expected files are computed.
  struct Save {
    std::string form;
    config::UpdatesConfig u;
  };
  const Save security{"auto=on&security_only=on&time=03:33",
                      {.Auto = true, .SecurityOnly = true, .Time = "03:33", .Configured = true}};
  const Save everything{"auto=on&time=05:55&auto_reboot=on&reboot_time=01:01",
                        {.Auto = true,
                         .Time = "05:55",
                         .AutoReboot = true,
                         .RebootTime = "01:01",
                         .Configured = true}};
  const Save evening{"auto=on&security_only=on&time=22:10",
                     {.Auto = true, .SecurityOnly = true, .Time = "22:10", .Configured = true}};
  struct Case {
    std::string name;
    std::vector<Save> saves;
  };
  const Case cases[] = {{"a second save", {security, everything}},
                        {"a second and a third save", {security, everything, evening}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir("updates-saves");
    updates::DropinPaths paths = updates::DropinPaths::Under(dir.path());
    // Run does nothing and succeeds, and Output reports any package as installed, so the real
    // Manager below only writes its files under the temporary directory.
    updates::Commands cmds{
        .Run = [](base::Writer&, const std::string&,
                  const std::vector<std::string>&) -> base::Result<void> { return {}; },
        .Output = [](const std::string&, const std::vector<std::string>&) -> system::Output {
          return {"install ok installed", {}};
        }};
    updates::Manager mgr({.root = dir.path(), .commands = cmds, .dropins = paths, .osID = [] {
                            return std::string("debian");
                          }});
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> applies = 0;
    UpdatesPanel p;
    // Replaces the fixture's recording stub. The callback holds references to mgr, opened and
    // applies, which are declared before p and so are destroyed after it.
    p.panel.srv->updatesPage->ops().applyUpdatesConfig = [&](const config::UpdatesConfig& u,
                                                             base::Writer& log) {
      // The files are written before the wait, so the first job is held with its own settings
      // already on disk. Only the call that finds applies at 0 waits; later ones pass straight
      // through.
      auto done = mgr.applyUpdatesConfig(u, log);
      if (applies++ == 0) opened.wait();
      return done;
    };

    std::vector<std::string> jobs;
    for (const Save& save : c.saves) jobs.push_back(p.jobOf(p.post("action=save&" + save.form)));
    // Opened only after all the saves are posted, so that the later ones arrive while the first
    // job is unfinished.
    gate.set_value();
    // Starts at the third save, so the case with two saves has nothing to compare here.
    for (size_t i = 2; i < jobs.size(); ++i) EXPECT_EQ(jobs[i], jobs[1]);
    EXPECT_NE(jobs[1], jobs[0]);
    EXPECT_EQ(p.finish(jobs.back()), "success");

    const config::UpdatesConfig& last = c.saves.back().u;
    // A file that is missing or unreadable becomes an empty string and shows up as a mismatch.
    EXPECT_EQ(base::ReadFile(paths.Unattended).value_or(""),
              updates::unattendedContent(last, "debian"));
    EXPECT_EQ(base::ReadFile(paths.Timer).value_or(""), updates::timerContent(last));
    EXPECT_EQ(base::ReadFile(paths.Periodic).value_or(""), updates::periodicContent(last));
    EXPECT_EQ(p.panel.srv->cfg.Get()->Updates.Time, last.Time);
  }
}

TEST(UpdatesPage, RuntimeRowsFollowTheCatalogue) {
  UpdatesPanel p;
  ASSERT_TRUE(p.panel.srv->cfg.Update([](config::Config& c) {
    c.Applications.Enabled = true;
    c.Applications.Python.Enabled = true;
    c.Applications.Python.Series = {{"3.12", "3.12.3"}, {"3.11", "3.11.9"}};
  }));
  UpdatesView v = p.panel.srv->updatesPage->buildUpdatesView();
  ASSERT_EQ(v.PythonRows.size(), 2u);
  // The installed 3.12.3 is behind the catalogue's 3.12.7 and can be upgraded. Series 3.11 is not
  // in the catalogue, so its latest version falls back to the installed 3.11.9 and it offers
  // nothing, which leaves one runtime update.
  EXPECT_EQ(v.PythonRows[0].Label, "Python 3.12");
  EXPECT_EQ(v.PythonRows[0].Latest, "3.12.7");
  EXPECT_TRUE(v.PythonRows[0].Upgradable);
  EXPECT_EQ(v.PythonRows[1].Latest, "3.11.9");
  EXPECT_FALSE(v.PythonRows[1].Upgradable);
  EXPECT_FALSE(v.NodeOn);
  EXPECT_EQ(v.RuntimeUpdates, 1);
}

TEST(UpdatesPage, IsForAdministratorsOnly) {
  UpdatesPanel p;
  p.panel.AddAccount("bob");
  std::string bob = p.panel.Cookie("bob", "user");
  Reply page = p.panel.Do("GET", "/app/updates", {"-H", "Cookie: " + bob});
  EXPECT_NE(page.status, 200);
  EXPECT_FALSE(has(page.body, "updates-card"));
  // The token is valid for bob's own session, so the refusal is due to his role and not to a
  // missing token.
  Reply post = p.panel.Do(
      "POST", "/app/updates",
      {"-H", "Cookie: " + bob, "--data", "csrf=" + p.panel.CSRF(bob) + "&action=update"});
  EXPECT_NE(post.status, 303);
  EXPECT_TRUE(p.takeCalls().empty());
}

}  // namespace
}  // namespace panel::server
