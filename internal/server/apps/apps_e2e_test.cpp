// Applications end to end through the started panel: the administrator turns application
// hosting and Node.js on and installs a series from a loopback release site; the owner's
// application is saved, applied as a service of the service-manager stand-in and served by the
// real nginx of the panel's own web apply through its socket; the Application tab's state and
// actions; the Node.js switch disabling and re-enabling it; a static site built with npm. All of
// it in private mount, process and network namespaces.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/appruntime/release_site_testing.h"
#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"
#include "internal/jail/cage.h"
#include "internal/server/server_test_fixture.h"
#include "internal/system/admin.h"
#include "internal/system/system.h"
#include "internal/testkit/regex.h"
#include "internal/webrender/apply_testing.h"
#include "internal/webstack/engine.h"

namespace panel::server {
namespace {

using testkit::Regex;

using servertest::Panel;
using servertest::Reply;
namespace wt = webrender::testing;

constexpr const char* kAdminPassword = "Apps e2e pass1";

constexpr const char* kNodeServer = R"(
require('http')
  .createServer((req, res) => res.end('hello from node as ' + process.getuid() + '\n'))
  .listen(process.env.APP_SOCKET);
)";

// The panel as the administrator and bob use it.
struct AppsWalk {
  Panel& panel;
  std::string admin = panel.Cookie("appsadmin", "admin");
  std::string bob = panel.Cookie("bob", "user");

  Reply post(const std::string& cookie, const std::string& path, std::vector<std::string> fields) {
    std::vector<std::string> args = {"-H", "Cookie: " + cookie, "-H",
                                     "X-CSRF-Token: " + panel.CSRF(cookie)};
    for (std::string& f : fields) {
      args.push_back("--data-urlencode");
      args.push_back(std::move(f));
    }
    return panel.Do("POST", path, args);
  }
  Reply get(const std::string& cookie, const std::string& path) {
    return panel.Do("GET", path, {"-H", "Cookie: " + cookie});
  }
  // The job a redirect names, run to its end; its log.
  std::string jobOf(const Reply& r) {
    std::string loc = r.header.Get("Location");
    testkit::Groups m = Regex("job=(j[0-9]+)").Search(loc);
    EXPECT_FALSE(m.empty()) << r.status << loc << r.body;
    return m.empty() ? "" : waitJob(m[1]);
  }
  // The newest job with the title, run to its end; its log.
  std::string jobTitled(const std::string& title) {
    std::string id;
    for (const job::Info& j : panel.srv->jobs->AllJobs()) {
      if (j.Title == title && (id.empty() || j.Started.UnixNano() > startedOf(id))) id = j.ID;
    }
    EXPECT_FALSE(id.empty()) << "no job " << title;
    return id.empty() ? "" : waitJob(id);
  }
  int64_t startedOf(const std::string& id) {
    return panel.srv->jobs->JobInfo(id)->Started.UnixNano();
  }
  std::string waitJob(const std::string& id) {
    (void)panel.srv->jobs->Wait(id);
    std::string log = panel.srv->jobs->Log(id).value_or("");
    auto info = panel.srv->jobs->JobInfo(id);
    EXPECT_TRUE(info && info->State == job::kSuccess)
        << (info ? info->Title + ": " + info->Err : id) << "\n"
        << log;
    return log;
  }
  std::string appStatus() {
    std::string body = get(bob, "/app/sites/node.example.test/app-status").body;
    return std::string(base::TrimSpace(body));
  }
};

// Whether the job log's last line is the step line "==> <time>  text".
bool endsWithStep(const std::string& log, const std::string& text) {
  return Regex("==> \\d\\d:\\d\\d:\\d\\d  " + text + "\n$").Finds(log);
}

void writeAs(const system::UserIDs& owner, const std::string& path, const std::string& text) {
  wt::WriteFile(path, text);
  ASSERT_EQ(::chown(path.c_str(), uid_t(owner.UID), gid_t(owner.GID)), 0) << path;
}

// What each walk starts from, inside its sandbox: the owner as a real user with its account, the
// administrator appsadmin, the service-manager stand-in's state, a loopback Node.js release site
// and a panel whose web stack is nginx and whose Default plan allows Node.js.
struct AppsHost {
  explicit AppsHost(const std::string& owner) : ids(makeUsers(owner)) {
    // The runtimes root is the panel's: the owner and nobody run what is installed there.
    EXPECT_EQ(::chmod(panel.dir.path.c_str(), 0755), 0);
    panel.AddAccount(owner);
    auto plan = panel.srv->plans->Get("Default");
    EXPECT_TRUE(plan);
    if (plan) {
      plan->AllowNode = true;
      EXPECT_TRUE(panel.srv->plans->Save(*plan));
    }
    webstack::Manifest m;
    m.Module = "web";
    m.Variant = "nginx";
    EXPECT_TRUE(state::Save(*panel.srv->store, "modules", "web", m));
    EXPECT_TRUE(panel.srv->cfg.Update([&](config::Config& c) {
      c.Applications.NodeDistURL = releases.base;
      c.Auth.AdminUsers.push_back("appsadmin");
    }));
  }
  system::UserIDs makeUsers(const std::string& owner) {
    system::testing::MountTmpfs("/home");
    ::setenv("SVCMAN_STATE", svc.path().c_str(), 1);
    EXPECT_TRUE(system::CreateUser(owner, "/bin/bash", "/home/" + owner));
    EXPECT_EQ(std::system(("useradd -M -s /usr/sbin/nologin appsadmin && echo 'appsadmin:" +
                           std::string(kAdminPassword) + "' | chpasswd")
                              .c_str()),
              0);
    return system::Lookup(owner).value_or(system::UserIDs{});
  }

  system::testing::TempDir svc{"apps-e2e-svc"};
  system::UserIDs ids;
  appruntime::testing::ReleaseSite releases{"/run/apps-e2e-releases"};
  Panel panel;
};

TEST(AppsEndToEnd, NodeApplicationAndStaticBuildThroughNginx) {
  if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed";
  wt::InWebSandbox(
      [] {
        AppsHost host("bob");
        ASSERT_GT(host.ids.UID, 0);
        const system::UserIDs* bobIDs = &host.ids;
        appruntime::testing::ReleaseSite& releases = host.releases;
        std::string series = releases.series();
        Panel& panel = host.panel;
        AppsWalk walk{panel};

        // The administrator: application hosting and Node.js on, then a series installed.
        walk.post(walk.admin, "/app/applications", {"action=toggle-master"});
        walk.post(walk.admin, "/app/applications", {"action=toggle-runtime", "rt=node"});
        auto apps = panel.srv->cfg.Get()->Applications;
        ASSERT_TRUE(apps.Enabled && apps.Node.Enabled);
        Reply page = walk.get(walk.admin, "/app/applications?tab=node");
        EXPECT_TRUE(servertest::has(page, "LTS Fixture")) << page.body;
        std::string installed = i18n::For("en")->T("appn.installed") + " " + releases.nodeVersion;
        EXPECT_FALSE(servertest::has(page, installed));
        std::string log =
            walk.jobOf(walk.post(walk.admin, "/app/applications",
                                 {"action=install-series", "rt=node", "series=" + series}));
        EXPECT_NE(log.find("checksum verified"), std::string::npos) << log;
        page = walk.get(walk.admin, "/app/applications?tab=node");
        EXPECT_TRUE(servertest::has(page, installed)) << page.body;
        ASSERT_EQ(panel.srv->cfg.Get()->Applications.Node.Series.size(), 1u);

        // bob's Node application: the site first, then the code, then the saved entry point.
        walk.jobOf(
            walk.post(walk.admin, "/app/sites",
                      {"action=create", "domain=node.example.test", "owner=bob", "ip=all",
                       "type=app", "app_runtime=node", "app_series=" + series, "enabled=on"}));
        std::string waiting = "Application not started yet";
        EXPECT_NE(wt::CurlUntil("node.example.test", waiting).find(waiting), std::string::npos);
        std::string root = "/home/bob/www/node.example.test";
        writeAs(*bobIDs, root + "/package.json", R"({"name":"shop","version":"1.0.0"})");
        writeAs(*bobIDs, root + "/server.js", kNodeServer);
        log = walk.jobOf(walk.post(walk.bob, "/app/sites",
                                   {"action=save-app", "id=node.example.test", "app_runtime=node",
                                    "app_series=" + series, "app_entry=node server.js"}));
        EXPECT_TRUE(endsWithStep(log, "application is up")) << log;
        std::string hello = "hello from node as " + std::to_string(bobIDs->UID);
        EXPECT_NE(wt::CurlUntil("node.example.test", hello).find(hello), std::string::npos)
            << log << wt::ReadText("/var/log/nginx/error.log");
        // The web server reached the socket through the group the panel's own socket fix-up,
        // started by the owner's path unit, gave it.
        EXPECT_NE(wt::ReadText("/etc/systemd/system/panel-appsock-bob.service")
                      .find(std::string("ExecStart=") + PANEL_BINARY +
                            " -fix-app-sockets /run/panel/app/bob\n"),
                  std::string::npos);
        struct stat sock {};
        ASSERT_EQ(::stat("/run/panel/app/bob/node.example.test.sock", &sock), 0);
        EXPECT_EQ(int64_t(sock.st_gid), system::WebServerGID());
        EXPECT_EQ(sock.st_mode & 07777, 0660u);

        // The Application tab: the service's state, then Stop and Start.
        EXPECT_TRUE(servertest::has(walk.get(walk.bob, "/app/sites/node.example.test?tab=app"),
                                    "app-action"));
        EXPECT_TRUE(walk.appStatus().starts_with(R"({"app":true,"active":true,"sub":"running")"))
            << walk.appStatus();
        walk.jobOf(walk.post(walk.bob, "/app/sites/node.example.test/app-action", {"do=stop"}));
        EXPECT_TRUE(walk.appStatus().starts_with(R"({"app":true,"active":false)"))
            << walk.appStatus();
        // A stopped application answers with the panel's own page, never nginx's bare 502.
        std::string stopped = wt::Curl("node.example.test");
        EXPECT_EQ(stopped.find(hello), std::string::npos);
        EXPECT_NE(stopped.find("<h2>This application is stopped</h2>"), std::string::npos)
            << stopped;
        EXPECT_EQ(stopped.find("502 Bad Gateway"), std::string::npos) << stopped;
        walk.jobOf(walk.post(walk.bob, "/app/sites/node.example.test/app-action", {"do=start"}));
        EXPECT_TRUE(walk.appStatus().starts_with(R"({"app":true,"active":true)"))
            << walk.appStatus();
        EXPECT_NE(wt::CurlUntil("node.example.test", hello).find(hello), std::string::npos);

        // Node.js off asks for the password, then disables the application; on re-enables it.
        page = walk.post(walk.admin, "/app/applications", {"action=toggle-runtime", "rt=node"});
        EXPECT_TRUE(servertest::has(page, i18n::For("en")->T("guard.pw_required"))) << page.body;
        EXPECT_TRUE(panel.srv->cfg.Get()->Applications.Node.Enabled);
        walk.post(
            walk.admin, "/app/applications",
            {"action=toggle-runtime", "rt=node", std::string("admin_password=") + kAdminPassword});
        EXPECT_FALSE(panel.srv->cfg.Get()->Applications.Node.Enabled);
        log = walk.jobTitled("Disable Node.js applications");
        EXPECT_NE(log.find("disabling application node.example.test (configuration kept)"),
                  std::string::npos)
            << log;
        std::string placeholder = "Application disabled by the administrator";
        EXPECT_NE(wt::CurlUntil("node.example.test", placeholder).find(placeholder),
                  std::string::npos);
        EXPECT_TRUE(walk.appStatus().starts_with(R"({"app":true,"active":false)"))
            << walk.appStatus();
        walk.post(walk.admin, "/app/applications", {"action=toggle-runtime", "rt=node"});
        log = walk.jobTitled("Re-enable Node.js applications");
        EXPECT_NE(log.find("re-enabling application node.example.test"), std::string::npos) << log;
        EXPECT_NE(wt::CurlUntil("node.example.test", hello).find(hello), std::string::npos) << log;

        // A static site built by npm into dist, which is what the site then serves.
        walk.jobOf(walk.post(walk.admin, "/app/sites",
                             {"action=create", "domain=docs.example.test", "owner=bob", "ip=all",
                              "type=static", "enabled=on"}));
        std::string docs = "/home/bob/www/docs.example.test";
        writeAs(
            *bobIDs, docs + "/package.json",
            R"({"name":"docs","version":"1.0.0","scripts":{"build":)"
            R"("mkdir -p dist && echo \"<h1>built by npm as $(id -un)</h1>\" > dist/index.html"}})");
        walk.jobOf(walk.post(walk.bob, "/app/sites",
                             {"action=save-build", "id=docs.example.test",
                              "build_command=npm run build", "build_output=dist"}));
        log = walk.jobOf(
            walk.post(walk.bob, "/app/sites", {"action=rebuild", "id=docs.example.test"}));
        EXPECT_TRUE(endsWithStep(log, "build complete")) << log;
        std::string built = "<h1>built by npm as bob</h1>";
        EXPECT_NE(wt::CurlUntil("docs.example.test", built).find(built), std::string::npos)
            << log << wt::ReadText("/var/log/nginx/error.log");

        base::NullWriter discard;
        base::Ignore(system::RunStream(discard, "systemctl",
                                       {"stop", "panel-app-bob-node.example.test.service",
                                        "panel-appsock-bob.path", "nginx"}));
        wt::StopDaemons();
      },
      /*net=*/true);
}

// A caged account (jailed, on a plan with shell access, its cage built by jailkit): the
// administrator creates its site, the owner its Node application, whose install and deploy
// commands run inside the cage; nginx serves it through its socket, and the owner's file
// manager works in the cage.
TEST(AppsEndToEnd, ACagedAccountsSiteAndNodeApplication) {
  if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed";
  if (!jail::Installed()) GTEST_SKIP() << "jailkit is installed by scripts/setup";
  wt::InWebSandbox(
      [] {
        AppsHost host("cara");
        ASSERT_GT(host.ids.UID, 0);
        const system::UserIDs* ids = &host.ids;
        std::string series = host.releases.series();
        Panel& panel = host.panel;
        system::testing::FakeTools tools;
        tools.Add("apt-get", "exit 1");  // LXCFS is not installed by a test
        auto acct = state::Load<model::Account>(*panel.srv->store, "accounts", "cara");
        ASSERT_TRUE(acct);
        acct->Jailed = true;
        acct->Home = "/home/cara";
        acct->UID = ids->UID;
        acct->GID = ids->GID;
        ASSERT_TRUE(state::Save(*panel.srv->store, "accounts", "cara", *acct));
        auto plan = panel.srv->plans->Get("Default");
        ASSERT_TRUE(plan);
        plan->ShellAccess = true;
        ASSERT_TRUE(panel.srv->plans->Save(*plan));
        base::StringWriter jailLog;
        ASSERT_TRUE(
            jail::BuildCage("cara", ids->UID, ids->GID, "/home/cara", {"basicshell"}, {}, jailLog))
            << jailLog.str();
        ASSERT_FALSE(jail::CageProblem("cara")) << *jail::CageProblem("cara");
        ASSERT_NE(system::testing::ReadText("/etc/passwd").find("/./home/cara:"),
                  std::string::npos);
        AppsWalk walk{panel};
        std::string cara = panel.Cookie("cara", "user");
        walk.post(walk.admin, "/app/applications", {"action=toggle-master"});
        walk.post(walk.admin, "/app/applications", {"action=toggle-runtime", "rt=node"});
        walk.jobOf(walk.post(walk.admin, "/app/applications",
                             {"action=install-series", "rt=node", "series=" + series}));

        // The site: its document root lies in the home, which the cage holds.
        walk.jobOf(
            walk.post(walk.admin, "/app/sites",
                      {"action=create", "domain=caged.example.test", "owner=cara", "ip=all",
                       "type=app", "app_runtime=node", "app_series=" + series, "enabled=on"}));
        std::string root = "/home/cara/www/caged.example.test";
        ASSERT_TRUE(system::testing::PathExists(root));
        writeAs(*ids, root + "/package.json", R"({"name":"caged","version":"1.0.0"})");
        writeAs(*ids, root + "/server.js", kNodeServer);
        std::string log = walk.jobOf(walk.post(
            cara, "/app/sites",
            {"action=save-app", "id=caged.example.test", "app_runtime=node", "app_series=" + series,
             "app_entry=node server.js",
             "app_deploy_cmds=if test -d /var/lib/panel/jails; then echo host; else echo cage; "
             "fi > where.txt"}));
        EXPECT_TRUE(endsWithStep(log, "application is up")) << log;
        EXPECT_EQ(system::testing::ReadText(root + "/where.txt"), "cage\n") << log;
        EXPECT_TRUE(system::testing::PathExists(root + "/package-lock.json")) << log;
        std::string hello = "hello from node as " + std::to_string(ids->UID);
        EXPECT_NE(wt::CurlUntil("caged.example.test", hello).find(hello), std::string::npos)
            << log << wt::ReadText("/var/log/nginx/error.log");

        // The file manager of the caged account: its home inside the cage.
        Reply files = walk.get(cara, "/app/files/list?path=home/cara/www");
        EXPECT_EQ(files.status, 200) << files.body;
        EXPECT_TRUE(servertest::has(files, "\"name\":\"caged.example.test\"")) << files.body;
        Reply asAdmin = walk.get(walk.admin,
                                 "/app/files/read?user=cara&path=home/cara/www/"
                                 "caged.example.test/where.txt");
        EXPECT_EQ(asAdmin.status, 200) << asAdmin.body;
        EXPECT_NE(asAdmin.body.find("cage"), std::string::npos) << asAdmin.body;

        base::NullWriter discard;
        base::Ignore(system::RunStream(discard, "systemctl",
                                       {"stop", "panel-app-cara-caged.example.test.service",
                                        "panel-appsock-cara.path", "nginx"}));
        base::StringWriter released;
        base::Ignore(jail::TeardownCage("cara", ids->GID, "/home/cara", "/bin/bash", released));
        wt::StopDaemons();
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::server
