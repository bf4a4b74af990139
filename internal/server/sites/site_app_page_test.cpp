// The Application tab's endpoints through the panel, with the service-manager stand-in.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/base/strings.h"
#include "internal/server/server_test_fixture.h"
#include "internal/server/sites/site_facts.h"
#include "internal/site/manager.h"
#include "internal/system/admin.h"

namespace panel::server {
namespace {

using servertest::has;
using servertest::Panel;
using servertest::Reply;

// Only application sites have a state, a history and actions; the action is one of three and
// becomes a job of the user who asked; other accounts see nothing.
TEST(SiteAppTab, StatusMetricsAndActions) {
  system::testing::InSandbox([] {
    system::testing::TempDir svc("site-app-svc");
    ::setenv("SVCMAN_STATE", svc.path().c_str(), 1);
    Panel panel;
    panel.AddAccount("bob");
    panel.AddAccount("alice");
    // Both sites are bob's and are saved straight into the store, so no unit is written for
    // either. Only the first gets a proxy backend and a runtime, which makes it an application.
    for (const char* id : {"app.example.test", "plain.example.test"}) {
      model::Site s;
      s.ID = s.Domain = id;
      s.Owner = "bob";
      s.Root = std::string("/home/bob/www/") + id;
      s.Backend.Type = "static";
      if (std::string(id) == "app.example.test") {
        s.Backend.Type = "proxy";
        s.App.Runtime = "node";
        s.App.Series = "20";
        s.App.Entry = "node server.js";
      }
      ASSERT_TRUE(state::Save(*panel.srv->store, site::kKind, s.ID, s));
    }
    std::string bob = panel.Cookie("bob", "user"), alice = panel.Cookie("alice", "user");
    auto get = [&](const std::string& cookie, const std::string& path) {
      return panel.Do("GET", path, {"-H", "Cookie: " + cookie});
    };
    // Posts an action with the CSRF token in a header. With script set, the request is marked as
    // coming from a script and is answered with the job in the body instead of a redirect.
    auto act = [&](const std::string& cookie, const std::string& path, const std::string& what,
                   bool script) {
      std::vector<std::string> args = {"-H",     "Cookie: " + cookie,
                                       "-H",     "X-CSRF-Token: " + panel.CSRF(cookie),
                                       "--data", "do=" + what};
      if (script) args.insert(args.end(), {"-H", "X-Requested-With: fetch"});
      return panel.Do("POST", path, args);
    };
    const std::string app = "/app/sites/app.example.test/",
                      plain = "/app/sites/plain.example.test/";

    Reply st = get(bob, app + "app-status");
    EXPECT_EQ(st.status, 200);
    // An application whose unit was never written is reported as dead with zero values, not as an
    // error.
    EXPECT_EQ(base::TrimSpace(st.body),
              R"({"app":true,"active":false,"sub":"dead","restarts":0,"mem":0,"pid":0})");
    EXPECT_EQ(base::TrimSpace(get(bob, plain + "app-status").body), R"({"app":false})");
    EXPECT_EQ(base::TrimSpace(get(bob, plain + "app-metrics").body), "{}");
    // Neither "0" nor "x" is a usable time, so both bounds fall back to the last hour. No history
    // exists, which leaves the five empty arrays.
    EXPECT_EQ(base::TrimSpace(get(bob, app + "app-metrics?from=0&to=x").body),
              R"({"t":[],"cpu":[],"mem":[],"restarts":[],"up":[]})");

    // The requests are sent while this array is being filled, in the order written; the loop below
    // only compares the replies.
    struct Case {
      const char* name;
      Reply reply;
      int status;
      const char* body;
    } cases[] = {
        {"another account", get(alice, app + "app-status"), 404, "404 page not found"},
        {"GET action", get(bob, app + "app-action?do=start"), 404, "404 page not found"},
        {"not an application", act(bob, plain + "app-action", "start", false), 404,
         "404 page not found"},
        {"reload", act(bob, app + "app-action", "reload", false), 400, "bad action"},
        {"another's action", act(alice, app + "app-action", "stop", false), 404,
         "404 page not found"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.reply.status, c.status) << c.reply.body;
      EXPECT_EQ(base::TrimSpace(c.reply.body), c.body);
    }

    // Without the script header the answer is a redirect back to the tab, carrying the job to
    // follow.
    Reply started = act(bob, app + "app-action", "restart", false);
    EXPECT_EQ(started.status, 303);
    std::string location = started.header.Get("Location");
    ASSERT_TRUE(location.starts_with("/app/sites/app.example.test?tab=app&job=")) << location;
    // The 4 skips the length of "job=", leaving the identifier.
    std::string id = location.substr(location.find("job=") + 4);
    auto job = panel.srv->jobs->JobInfo(id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->Title, "Restart application");
    // The job is owned by the user of the session, here bob himself.
    EXPECT_EQ(job->Owner, "bob");
    EXPECT_EQ(job->Ref, "");
    // The second action is sent as a script would, so its identifier is read from the reply body.
    Reply scripted = act(bob, app + "app-action", "stop", true);
    std::string other = servertest::jobOf(scripted);
    ASSERT_FALSE(other.empty()) << scripted.body;
    EXPECT_EQ(panel.srv->jobs->JobInfo(other)->Title, "Stop application");
    (void)panel.srv->jobs->Wait(other);
    // The stand-in knows the unit by name only once it is written: the job ran systemctl.
    EXPECT_NE(panel.srv->jobs->Log(other).value_or("").find("panel-app-bob-app.example.test"),
              std::string::npos)
        << panel.srv->jobs->Log(other).value_or("");
  });
}

// bob's site of an application of the runtime and series, in its own folder of bob's www.
model::Site bobsApp(const std::string& id, const std::string& runtime, const std::string& series) {
  // Only the record is built here. Saving it and making the folder are left to the caller.
  model::Site s;
  s.ID = s.Domain = id;
  s.Owner = "bob";
  s.Root = "/home/bob/www/" + id;
  s.Backend.Type = "proxy";
  s.App.Runtime = runtime;
  s.App.Series = series;
  return s;
}

// bob as a real user with his account, in a panel whose service-manager stand-in keeps its
// state in a folder of the test's.
struct BobsPanel {
  system::testing::TempDir svc{"site-app-svc"};
  bool made = makeBob(svc);
  Panel panel;
  BobsPanel() { panel.AddAccount("bob"); }
  static bool makeBob(const system::testing::TempDir& svc) {
    ::setenv("SVCMAN_STATE", svc.path().c_str(), 1);
    // The result is kept in made because a constructor cannot use ASSERT; each test asserts it
    // first.
    return bool(system::CreateUser("bob", "/bin/bash", "/home/bob"));
  }
};

// Posts the site form as bob, as a script would, and waits for the job it starts; its id.
std::string postAsBob(Panel& panel, const std::string& form) {
  std::string bob = panel.Cookie("bob", "user");
  Reply saved = panel.Do("POST", "/app/sites",
                         {"-H", "Cookie: " + bob, "-H", "X-CSRF-Token: " + panel.CSRF(bob), "-H",
                          "X-Requested-With: fetch", "--data", form});
  std::string id = servertest::jobOf(saved);
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value. The empty
  // identifier tells the caller to stop.
  EXPECT_FALSE(id.empty()) << saved.body;
  if (!id.empty()) (void)panel.srv->jobs->Wait(id);
  return id;
}

// The settings form cannot switch the runtime, keeps the series when it names none and keeps
// the signature of what the last apply installed.
TEST(SiteAppTab, SettingsKeepTheRuntimeTheSeriesAndWhatWasApplied) {
  // The form asks for Python, names no series and sends two workers and one dependency. The
  // runtime, the series and the signature must survive, while the workers and the dependency must
  // change.
  servertest::InUserSandbox(106000, [] {
    BobsPanel bobs;
    ASSERT_TRUE(bobs.made);
    Panel& panel = bobs.panel;
    auto plan = panel.srv->plans->Get("Default");
    ASSERT_TRUE(plan);
    // Both runtimes are allowed here and switched on below, so the runtime stays "node" because of
    // the form's own rule and not because Python was unavailable.
    plan->AllowNode = plan->AllowPython = true;
    // Leaves room for the two workers the form asks for.
    plan->MaxAppWorkers = 4;
    ASSERT_TRUE(panel.srv->plans->Save(*plan));
    ASSERT_TRUE(panel.srv->cfg.Update([](config::Config& c) {
      c.Applications.Enabled = c.Applications.Node.Enabled = c.Applications.Python.Enabled = true;
      // The site runs on "20" while "22" is listed first, so falling back to the first or newest
      // series would show up in the check below.
      c.Applications.Node.Series = {{"22", "22.1.0"}, {"20", "20.1.0"}};
      c.Applications.Python.Series = {{"3.11", "3.11.2"}};
    }));
    model::Site s = bobsApp("app.example.test", "node", "20");
    // Any text will do: the form does not carry it, so it has to come through from the stored
    // record.
    s.App.EnvSig = "signature-of-the-last-apply";
    ASSERT_TRUE(state::Save(*panel.srv->store, site::kKind, s.ID, s));
    std::string id = postAsBob(panel,
                               "action=save-app&id=app.example.test&app_runtime=python&app_series="
                               "&app_kind=wsgi&app_workers=2&app_deps=left-pad");
    ASSERT_FALSE(id.empty());
    // The record is read again from the site services once the job is over; the local s is still
    // the old state.
    auto stored = static_cast<SiteServices&>(*panel.srv->sites).sites.Get(s.ID);
    ASSERT_TRUE(stored);
    std::string log = panel.srv->jobs->Log(id).value_or("");
    EXPECT_EQ(stored->App.Runtime, "node") << log;
    EXPECT_EQ(stored->App.Workers, 2) << log;
    EXPECT_EQ(stored->App.Series, "20");
    EXPECT_EQ(stored->App.EnvSig, "signature-of-the-last-apply");
    // For a Node application the dependencies stay in the record, unlike those of a Python
    // application in the next test.
    EXPECT_EQ(stored->App.Deps, std::vector<std::string>{"left-pad"});
  });
}

// A Python application's dependencies are the owner's requirements.txt: saved there as the
// owner's file (not in the record), and shown again in the field.
TEST(SiteAppTab, PythonDependenciesAreTheRequirementsFile) {
  servertest::InUserSandbox(106500, [] {
    BobsPanel bobs;
    ASSERT_TRUE(bobs.made);
    Panel& panel = bobs.panel;
    // Looked up inside the sandbox, where bob was just created; the file's owner is compared with
    // this number later.
    auto ids = system::Lookup("bob");
    ASSERT_TRUE(ids);
    auto plan = panel.srv->plans->Get("Default");
    ASSERT_TRUE(plan);
    plan->AllowPython = true;
    ASSERT_TRUE(panel.srv->plans->Save(*plan));
    ASSERT_TRUE(panel.srv->cfg.Update([](config::Config& c) {
      c.Applications.Enabled = c.Applications.Python.Enabled = true;
      c.Applications.Python.Series = {{"3.11", "3.11.2"}};
    }));
    model::Site s = bobsApp("py.example.test", "python", "3.11");
    ASSERT_TRUE(state::Save(*panel.srv->store, site::kKind, s.ID, s));
    // The record was saved directly, so no creation job has made the folder. Running mkdir as bob
    // makes the folder his, as it would be on a real account.
    ASSERT_EQ(std::system("runuser -u bob -- mkdir -p /home/bob/www/py.example.test"), 0);
    // Decoded, the field is "auditdep", CR LF, "flask==3.0" and two newlines. The inner CR LF is
    // kept as typed, and the two closing newlines become one.
    ASSERT_FALSE(postAsBob(panel,
                           "action=save-app&id=py.example.test&app_kind=wsgi"
                           "&app_entry=app:application&app_deps=auditdep%0D%0Aflask%3D%3D3.0%0A%0A")
                     .empty());
    std::string req = s.Root + "/requirements.txt";
    EXPECT_EQ(system::testing::ReadText(req), "auditdep\r\nflask==3.0\n");
    // The word struct is needed because the function stat has the same name as the type.
    struct stat st {};
    ASSERT_EQ(::stat(req.c_str(), &st), 0);
    EXPECT_EQ(int64_t(st.st_uid), ids->UID);
    auto stored = static_cast<SiteServices&>(*panel.srv->sites).sites.Get(s.ID);
    ASSERT_TRUE(stored);
    // The record stays empty, so the names found on the page below must come from the file.
    EXPECT_TRUE(stored->App.Deps.empty());
    EXPECT_EQ(stored->App.Entry, "app:application");
    Reply page = panel.Do("GET", "/app/sites/py.example.test?tab=app",
                          {"-H", "Cookie: " + panel.Cookie("bob", "user")});
    EXPECT_TRUE(has(page, "auditdep")) << page.body;
    EXPECT_TRUE(has(page, "flask==3.0")) << page.body;
  });
}

// Requirements typed into the create form of a Python application go into its requirements.txt
// once the job has made the site's folder, as the owner's file, and the editor shows them; a
// creation without any leaves the file a folder held before alone.
TEST(SiteAppTab, RequirementsTypedAtCreationAreTheRequirementsFile) {
  // Two creations by the administrator on bob's behalf: one types requirements into a folder that
  // does not exist yet, the other types none while the folder already holds a file.
  servertest::InUserSandbox(107500, [] {
    BobsPanel bobs;
    ASSERT_TRUE(bobs.made);
    Panel& panel = bobs.panel;
    auto ids = system::Lookup("bob");
    ASSERT_TRUE(ids);
    ASSERT_TRUE(panel.srv->cfg.Update([](config::Config& c) {
      c.Applications.Enabled = c.Applications.Python.Enabled = true;
      c.Applications.Python.Series = {{"3.11", "3.11.2"}};
    }));
    auto& services = static_cast<SiteServices&>(*panel.srv->sites);
    // Replaced so that the creation job runs to its end without applying a web server
    // configuration; the line it writes marks the step in the log.
    services.applyWeb = [](base::Writer& log) -> base::Result<void> {
      base::Ignore(log.Write("web applied\n"));
      return {};
    };
    std::string admin = panel.Cookie("root", "admin");
    // typed is the form value, already URL-encoded. before is the text of a file present
    // beforehand, empty for no folder at all, and want is the file's text after the job.
    struct Case {
      const char* name;
      std::string domain, typed, before, want;
    };
    const Case cases[] = {
        {"typed", "py1.example.test", "auditdep%0D%0Aflask%3D%3D3.0%0A%0A", "",
         "auditdep\r\nflask==3.0\n"},
        {"none typed, a file there before", "py2.example.test", "", "django==5.0\n",
         "django==5.0\n"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string root = "/home/bob/www/" + c.domain;
      // Only the second case prepares the folder; in the first the job has to make it before it
      // can write the file.
      if (!c.before.empty()) {
        ASSERT_EQ(std::system(("runuser -u bob -- mkdir -p " + root).c_str()), 0);
        system::testing::WriteFile(root + "/requirements.txt", c.before);
      }
      Reply made = panel.Do(
          "POST", "/app/sites",
          {"-H", "Cookie: " + admin, "-H", "X-CSRF-Token: " + panel.CSRF(admin), "-H",
           "X-Requested-With: fetch", "--data",
           "action=create&domain=" + c.domain +
               "&owner=bob&ip=all&type=app&app_runtime=python&app_series=3.11&app_kind=wsgi"
               "&app_deps=" +
               c.typed});
      std::string job = servertest::jobOf(made);
      ASSERT_FALSE(job.empty()) << made.body;
      (void)panel.srv->jobs->Wait(job);
      std::string log = panel.srv->jobs->Log(job).value_or("");
      auto stored = services.sites.Get(c.domain);
      ASSERT_TRUE(stored) << log;
      // The typed requirements are not kept in the record as well, so there is one place to edit
      // them.
      EXPECT_TRUE(stored->App.Deps.empty());
      EXPECT_EQ(stored->Root, root);
      std::string req = root + "/requirements.txt";
      // The job's log goes with a failure, since the reason for a missing or different file would
      // be there.
      EXPECT_EQ(system::testing::ReadText(req), c.want) << log;
      struct stat st {};
      ASSERT_EQ(::stat(req.c_str(), &st), 0);
      // The earlier file was written by the test itself and not as bob, so its owner says nothing
      // about the job. Only a file the job created is checked.
      if (c.before.empty()) EXPECT_EQ(int64_t(st.st_uid), ids->UID);
      Reply page = panel.Do("GET", "/app/sites/" + c.domain + "?tab=app",
                            {"-H", "Cookie: " + panel.Cookie("bob", "user")});
      // Compares the first line alone, so line endings in the page do not matter: "auditdep" in
      // the first case, "django==5.0" in the second.
      std::string shown = c.want.substr(0, c.want.find_first_of("\r\n"));
      EXPECT_TRUE(has(page, shown)) << shown;
    }
  });
}

// Where an owner's builds and applications run follows the cage rule alone: a jailed account
// whose plan gives no shell access has no cage and builds on the host (no half-made cage to
// chroot into); one the rule puts in a cage that is not built yet runs nothing and says why.
TEST(SiteAppTab, OnlyAnAccountInItsCageRunsThere) {
  // The same site is built twice for the same jailed account, and only the plan's shell access
  // changes in between. Without it the build runs on the host; with it the rule demands a cage
  // that nobody has built, and the build is refused.
  servertest::InUserSandbox(107000, [] {
    BobsPanel bobs;
    ASSERT_TRUE(bobs.made);
    Panel& panel = bobs.panel;
    auto acct = state::Load<model::Account>(*panel.srv->store, "accounts", "bob");
    ASSERT_TRUE(acct);
    // The flag alone does not put bob in a cage: the plan below still has to give shell access.
    acct->Jailed = true;
    ASSERT_TRUE(state::Save(*panel.srv->store, "accounts", "bob", *acct));
    auto plan = panel.srv->plans->Get("Default");
    ASSERT_TRUE(plan);
    plan->AllowNode = true;
    plan->ShellAccess = false;
    ASSERT_TRUE(panel.srv->plans->Save(*plan));
    ASSERT_TRUE(panel.srv->cfg.Update([](config::Config& c) {
      c.Applications.Enabled = c.Applications.Node.Enabled = true;
      c.Applications.Node.Series = {{"20", "20.1.0"}};
    }));
    // An empty folder stands in for the installed Node 20. The build command uses only mkdir and
    // id, so no node program has to be there.
    std::filesystem::create_directories(panel.srv->cfg.Get()->Path("runtimes") + "/node/20/bin");
    // No runtime and a static backend: this site is only built and has no service to run.
    model::Site s = bobsApp("docs.example.test", "", "");
    s.Backend.Type = "static";
    s.Build.Series = "20";
    // id -un writes the name of the user running the command, so the file's text "bob" proves that
    // the build ran as the owner.
    s.Build.Command = "mkdir -p dist && id -un > dist/index.html";
    ASSERT_EQ(std::system("runuser -u bob -- mkdir -p /home/bob/www/docs.example.test"), 0);
    // The build is called directly and not through a job, so its error can be checked as a value.
    auto& apps = static_cast<SiteServices&>(*panel.srv->sites).apps;

    base::StringWriter log;
    auto built = apps.staticBuild(s, log);
    ASSERT_TRUE(built) << built.error().message() << "\n" << log.str();
    EXPECT_EQ(system::testing::ReadText(s.Root + "/dist/index.html"), "bob\n");
    EXPECT_FALSE(system::testing::PathExists("/var/lib/panel/jails/bob")) << "no half cage";

    // From here the rule puts bob in a cage, though none exists at the path checked above.
    plan->ShellAccess = true;
    ASSERT_TRUE(panel.srv->plans->Save(*plan));
    ::unlink((s.Root + "/dist/index.html").c_str());
    base::StringWriter refusedLog;
    auto refused = apps.staticBuild(s, refusedLog);
    ASSERT_FALSE(refused);
    // The message names the account, the path where the cage was expected and the step that helps.
    EXPECT_EQ(refused.error().message(),
              "bob lives in a cage that is not ready (no cage at /var/lib/panel/jails/bob): "
              "rebuild its jail first");
    // The first build's output was unlinked before the second attempt, so its absence shows that
    // the command did not run on the host instead.
    EXPECT_FALSE(system::testing::PathExists(s.Root + "/dist/index.html"));
  });
}

}  // namespace
}  // namespace panel::server
