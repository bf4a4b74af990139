// A site created through the started panel with the real web apply: the real nginx and the
// owner's own PHP-FPM master, started through the service-manager stand-in inside a private
// mount and network namespace.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/php/build.h"
#include "internal/phpfpm/manager.h"
#include "internal/server/server_test_fixture.h"
#include "internal/site/manager.h"
#include "internal/system/admin.h"
#include "internal/system/process.h"
#include "internal/testkit/regex.h"
#include "internal/webrender/apply_testing.h"
#include "internal/webstack/engine.h"

namespace panel::server {
namespace {

using testkit::Regex;

using servertest::Panel;
using servertest::Reply;
namespace wt = webrender::testing;

std::string jobIn(const std::string& location) {
  testkit::Groups m = Regex("job=(j[0-9]+)").Search(location);
  return m.empty() ? "" : m[1];
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(SitesLive, CreatedSiteServesPHPThroughNginx) {
  if (!php::ResolveBuild("8.2")) GTEST_SKIP() << "php-fpm8.2 is not installed";
  if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  wt::InWebSandbox(
      [] {
        system::testing::MountTmpfs("/home");
        system::testing::TempDir svc("sites-live-svc");
        ::setenv("SVCMAN_STATE", svc.path().c_str(), 1);
        ASSERT_TRUE(system::CreateUser("bob", "/bin/bash", "/home/bob"));

        Panel panel;
        panel.AddAccount("bob");
        webstack::Manifest m;
        m.Module = "web";
        m.Variant = "nginx";
        ASSERT_TRUE(state::Save(*panel.srv->store, "modules", "web", m));
        std::string admin = panel.Cookie("root", "admin");

        Reply r =
            panel.Do("POST", "/app/sites",
                     {"-H", "Cookie: " + admin, "--data",
                      "csrf=" + panel.CSRF(admin) +
                          "&action=create&domain=shop.example.test&owner=bob&ip=all&type=php-fpm&"
                          "php_handler=fpm&php_version=8.2&enabled=on"});
        ASSERT_EQ(r.status, 303);
        std::string job = jobIn(r.header.Get("Location"));
        ASSERT_FALSE(job.empty());
        EXPECT_EQ(r.header.Get("Location"), "/app/sites/shop.example.test?job=" + job);
        (void)panel.srv->jobs->Wait(job);
        std::string log = panel.srv->jobs->Log(job).value_or("");
        auto info = panel.srv->jobs->Get(job);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->Info().State, job::kSuccess) << log;
        EXPECT_NE(log.find("  web config applied"), std::string::npos) << log;

        auto s = site::Manager(*panel.srv->store).Get("shop.example.test");
        ASSERT_TRUE(s) << log;
        EXPECT_EQ(s->Owner, "bob");
        EXPECT_EQ(s->Backend.PHPVersion, "8.2");
        EXPECT_EQ(s->Root, "/home/bob/www/shop.example.test");
        auto bob = system::Lookup("bob");
        ASSERT_TRUE(bob);
        struct stat st {};
        ASSERT_EQ(::stat(s->Root.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, bob->UID);
        // The owner's and the web servers' group's, nobody else's: nginx still serves it below.
        EXPECT_EQ(modeOf(s->Root), 0750u);
        EXPECT_EQ(static_cast<int64_t>(st.st_gid), system::WebServerGID());
        EXPECT_EQ(modeOf("/home/bob"), 0710u);
        EXPECT_EQ(modeOf(s->Root + "/index.html"), 0644u);

        // The placeholder page first, then the owner's own PHP through the pool.
        EXPECT_NE(
            wt::CurlUntil("shop.example.test", "is live").find("shop.example.test</em> is live"),
            std::string::npos)
            << log << wt::ReadText("/var/log/nginx/error.log");
        wt::WriteFile(s->Root + "/index.php",
                      "<?php echo 'php ', PHP_MAJOR_VERSION, '.', PHP_MINOR_VERSION, ' as ', "
                      "posix_getpwuid(posix_geteuid())['name'];");
        ::chown((s->Root + "/index.php").c_str(), bob->UID, bob->GID);
        std::string got =
            wt::Sh("curl -s --max-time 3 -H 'Host: shop.example.test' http://127.0.0.1/index.php");
        EXPECT_EQ(got, "php 8.2 as bob") << log << wt::ReadText("/var/log/nginx/error.log");

        // Deleting the account takes its site with it: the record, the vhost, the answer. The
        // stand-in service manager keeps no slices, so bob's pool is stopped first, as the
        // slice's stop does on a real host (its master would restart workers userdel waits on).
        base::StringWriter cleanup;
        base::Ignore(phpfpm::Manager().Stop("bob", "8.2", cleanup));
        r = panel.Do(
            "POST", "/app/users",
            {"-H", "Cookie: " + admin, "--data",
             "csrf=" + panel.CSRF(admin) + "&action=delete&username=bob&confirm_name=bob"});
        ASSERT_EQ(r.status, 303);
        EXPECT_NE(r.header.Get("Location").find("Account+bob+deleted."), std::string::npos)
            << r.header.Get("Location");
        EXPECT_FALSE(panel.srv->store->Exists("sites", "shop.example.test"));
        EXPECT_FALSE(std::filesystem::exists(system::AccountWebDir("bob", "shop.example.test")));
        got =
            wt::Sh("curl -s --max-time 3 -H 'Host: shop.example.test' http://127.0.0.1/index.php");
        EXPECT_EQ(got.find("php 8.2 as bob"), std::string::npos) << got;

        base::Ignore(system::RunOutput("systemctl", {"stop", "nginx"}));
        wt::StopDaemons();
      },
      true);
}

// An owner's site switched off through the panel applies the web configuration of the whole
// host in the owner's job, whose log names the owner's site and no other account's.
TEST(SitesLive, AnOwnersToggleLogsOnlyTheOwnersSites) {
  if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  wt::InWebSandbox(
      [] {
        system::testing::MountTmpfs("/home");
        system::testing::TempDir svc("sites-live-svc");
        ::setenv("SVCMAN_STATE", svc.path().c_str(), 1);
        Panel panel;
        webstack::Manifest m;
        m.Module = "web";
        m.Variant = "nginx";
        ASSERT_TRUE(state::Save(*panel.srv->store, "modules", "web", m));
        std::string admin = panel.Cookie("root", "admin");
        auto post = [&](const std::string& cookie, const std::string& form) {
          Reply r = panel.Do(
              "POST", "/app/sites",
              {"-H", "Cookie: " + cookie, "--data", "csrf=" + panel.CSRF(cookie) + "&" + form});
          std::string job = jobIn(r.header.Get("Location"));
          EXPECT_FALSE(job.empty()) << r.status << " " << r.body;
          (void)panel.srv->jobs->Wait(job);
          return job;
        };
        for (const std::string owner : {"bob", "carol"}) {
          ASSERT_TRUE(system::CreateUser(owner, "/bin/bash", "/home/" + owner));
          panel.AddAccount(owner);
          std::string job =
              post(admin, "action=create&domain=" + owner + ".example.test&owner=" + owner +
                              "&ip=all&type=static&enabled=on");
          ASSERT_EQ(panel.srv->jobs->Get(job)->Info().State, job::kSuccess)
              << panel.srv->jobs->Log(job).value_or("");
        }
        std::string bob = panel.Cookie("bob", "user");
        std::string job = post(bob, "action=toggle&id=bob.example.test");
        std::string log = panel.srv->jobs->Log(job).value_or("");
        EXPECT_EQ(panel.srv->jobs->Get(job)->Info().State, job::kSuccess) << log;
        EXPECT_NE(log.find("  rendered bob.example.test -> "), std::string::npos) << log;
        EXPECT_NE(log.find("  web config applied"), std::string::npos) << log;
        EXPECT_EQ(log.find("carol"), std::string::npos) << log;
        // carol's site is served on all the same.
        EXPECT_NE(wt::CurlUntil("carol.example.test", "is live").find("is live"),
                  std::string::npos);

        base::Ignore(system::RunOutput("systemctl", {"stop", "nginx"}));
        wt::StopDaemons();
      },
      true);
}

}  // namespace
}  // namespace panel::server
