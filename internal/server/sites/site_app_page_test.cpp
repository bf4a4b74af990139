// The Application tab's endpoints through the panel, with the service-manager stand-in.

#include <fmt/format.h>
#include <gtest/gtest.h>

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
    EXPECT_EQ(base::TrimSpace(st.body),
              R"({"app":true,"active":false,"sub":"dead","restarts":0,"mem":0,"pid":0})");
    EXPECT_EQ(base::TrimSpace(get(bob, plain + "app-status").body), R"({"app":false})");
    EXPECT_EQ(base::TrimSpace(get(bob, plain + "app-metrics").body), "{}");
    EXPECT_EQ(base::TrimSpace(get(bob, app + "app-metrics?from=0&to=x").body),
              R"({"t":[],"cpu":[],"mem":[],"restarts":[],"up":[]})");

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

    Reply started = act(bob, app + "app-action", "restart", false);
    EXPECT_EQ(started.status, 303);
    std::string location = started.header.Get("Location");
    ASSERT_TRUE(location.starts_with("/app/sites/app.example.test?tab=app&job=")) << location;
    std::string id = location.substr(location.find("job=") + 4);
    auto job = panel.srv->jobs->JobInfo(id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->Title, "Restart application");
    EXPECT_EQ(job->Owner, "bob");
    EXPECT_EQ(job->Ref, "");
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

// The settings form cannot switch the runtime, keeps the series when it names none and keeps
// the signature of what the last apply installed.
TEST(SiteAppTab, SettingsKeepTheRuntimeTheSeriesAndWhatWasApplied) {
  servertest::InUserSandbox(106000, [] {
    system::testing::TempDir svc("site-app-save");
    ::setenv("SVCMAN_STATE", svc.path().c_str(), 1);
    ASSERT_TRUE(system::CreateUser("bob", "/bin/bash", "/home/bob"));
    Panel panel;
    panel.AddAccount("bob");
    auto plan = panel.srv->plans->Get("Default");
    ASSERT_TRUE(plan);
    plan->AllowNode = plan->AllowPython = true;
    plan->MaxAppWorkers = 4;
    ASSERT_TRUE(panel.srv->plans->Save(*plan));
    ASSERT_TRUE(panel.srv->cfg.Update([](config::Config& c) {
      c.Applications.Enabled = c.Applications.Node.Enabled = c.Applications.Python.Enabled = true;
      c.Applications.Node.Series = {{"22", "22.1.0"}, {"20", "20.1.0"}};
      c.Applications.Python.Series = {{"3.11", "3.11.2"}};
    }));
    model::Site s;
    s.ID = s.Domain = "app.example.test";
    s.Owner = "bob";
    s.Root = "/home/bob/www/app.example.test";
    s.Backend.Type = "proxy";
    s.App.Runtime = "node";
    s.App.Series = "20";
    s.App.EnvSig = "signature-of-the-last-apply";
    ASSERT_TRUE(state::Save(*panel.srv->store, site::kKind, s.ID, s));
    std::string bob = panel.Cookie("bob", "user");
    Reply saved = panel.Do("POST", "/app/sites",
                           {"-H", "Cookie: " + bob, "-H", "X-CSRF-Token: " + panel.CSRF(bob), "-H",
                            "X-Requested-With: fetch", "--data",
                            "action=save-app&id=app.example.test&app_runtime=python&app_series="
                            "&app_kind=wsgi&app_workers=2&app_deps=left-pad"});
    std::string id = servertest::jobOf(saved);
    ASSERT_FALSE(id.empty()) << saved.body;
    (void)panel.srv->jobs->Wait(id);
    auto stored = static_cast<SiteServices&>(*panel.srv->sites).sites.Get(s.ID);
    ASSERT_TRUE(stored);
    std::string log = panel.srv->jobs->Log(id).value_or("");
    EXPECT_EQ(stored->App.Runtime, "node") << log;
    EXPECT_EQ(stored->App.Workers, 2) << log;
    EXPECT_EQ(stored->App.Series, "20");
    EXPECT_EQ(stored->App.EnvSig, "signature-of-the-last-apply");
    EXPECT_EQ(stored->App.Deps, std::vector<std::string>{"left-pad"});
  });
}

}  // namespace
}  // namespace panel::server
