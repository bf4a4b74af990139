#include "internal/webrender/panel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/account/account.h"
#include "internal/php/build.h"
#include "internal/plan/plan.h"
#include "internal/site/manager.h"
#include "internal/system/admin.h"
#include "internal/system/process.h"
#include "internal/webrender/apply_testing.h"
#include "internal/webstack/engine.h"

namespace panel::webrender {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadText;
using testing::WriteFile;

model::Site fpmSite(const std::string& id, const std::string& owner) {
  model::Site s;
  s.ID = id;
  s.Owner = owner;
  s.Domain = id;
  s.Enabled = true;
  s.Backend.Type = "php-fpm";
  s.Backend.PHPVersion = "8.2";
  s.Logs.Access = "/var/log/panel/accounts/" + owner + "/" + id + "-access.log";
  return s;
}

TEST(NeededFPM, PoolsOfTheSitesThatRunThroughPHPFPM) {
  auto cgi = fpmSite("cgi.test", "alice");
  cgi.Backend.PHPHandler = "cgi";
  auto off = fpmSite("off.test", "alice");
  off.Enabled = false;
  auto plain = fpmSite("static.test", "alice");
  plain.Backend.Type = "static";
  auto noVersion = fpmSite("nover.test", "alice");
  noVersion.Backend.PHPVersion = "";
  auto old = fpmSite("b.test", "alice");
  old.Backend.PHPVersion = "7.4";
  auto own = fpmSite("z.test", "alice");
  own.PHP.MemoryLimitMB = 512;
  std::vector<model::Site> sites = {own,
                                    cgi,
                                    off,
                                    plain,
                                    noVersion,
                                    fpmSite("a.test", "alice"),
                                    old,
                                    fpmSite("sus.test", "sam"),
                                    fpmSite("j.test", "jo")};
  model::PHPSettings defaults;
  defaults.MemoryLimitMB = 256;
  defaults.UploadMaxMB = 64;
  auto got = neededFPM(sites, {{"sam", true}}, {{"jo", "/home/jo"}}, defaults);

  std::map<phpfpm::Master, std::vector<std::string>> slugs;
  for (const auto& [m, pools] : got) {
    for (const auto& p : pools) slugs[m].push_back(p.Slug);
  }
  std::map<phpfpm::Master, std::vector<std::string>> want = {
      {{"alice", "8.2"}, {"z.test", "a.test"}},  // list order, not name order
      {{"alice", "7.4"}, {"b.test"}},
      {{"jo", "8.2"}, {"j.test"}},
  };
  EXPECT_EQ(slugs, want);

  const auto& alice = got[{"alice", "8.2"}];
  // The same pool the account PHP page builds: the site's own values win over the defaults.
  EXPECT_EQ(alice[0].PHP.MemoryLimitMB, 512);
  EXPECT_EQ(alice[1].PHP.MemoryLimitMB, 256);
  EXPECT_EQ(alice[1].PHP.UploadMaxMB, 64);
  EXPECT_EQ(alice[1].LogDir, "/var/log/panel/accounts/alice");
  EXPECT_EQ(alice[1].Chroot, "");
  const auto& jo = got[{"jo", "8.2"}][0];
  EXPECT_EQ(jo.Home, "/home/jo");
  EXPECT_EQ(jo.Chroot, "/var/lib/panel/jails/jo");
}

TEST(WebDefaultPages, StoredThenPublishedOnlyUnderTheirOwnNames) {
  testing::InWebSandbox([] {
    system::testing::TempDir root("webrender-test");
    const std::string docroot = std::string(kDefaultDocRoot);
    fs::remove_all(docroot);
    ASSERT_TRUE(writeWebDefault(root.path(), "index", "<p>mine</p>"));
    ASSERT_TRUE(writeWebDefault(root.path(), "error-502", "<p>down</p>"));
    EXPECT_EQ(ReadText(root.path() + "/etc/web/index.html"), "<p>mine</p>");
    EXPECT_EQ(ReadText(docroot + "/index.html"), "<p>mine</p>");
    EXPECT_EQ(ReadText(docroot + "/error-502.html"), "<p>down</p>");
    struct Mode {
      std::string path;
      unsigned mode;
    } modes[] = {{root.path() + "/etc/web", 0750},
                 {root.path() + "/etc/web/index.html", 0644},
                 {docroot, 0755},
                 {docroot + "/index.html", 0644}};
    for (const auto& m : modes) {
      SCOPED_TRACE(m.path);
      struct stat st {};
      ASSERT_EQ(::stat(m.path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, m.mode);
    }

    WebApplyDeps d;
    auto cfg = config::Load(root.path());
    ASSERT_TRUE(cfg);
    WebApplier web(d);
    EXPECT_EQ(web.webDefault(*cfg, "index", "builtin"), "<p>mine</p>");
    EXPECT_EQ(web.webDefault(*cfg, "notfound", "builtin"), "builtin");
    EXPECT_EQ(web.webErrorPages(*cfg).at(502), "<p>down</p>");

    for (std::string bad : {"../../../etc/cron.d/x", "index/../x", "error-418", "", "Index"}) {
      SCOPED_TRACE(bad);
      auto r = writeWebDefault(root.path(), bad, "x");
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), HasSubstr("unknown default page"));
      publishDocroot(bad, "x");
    }
    std::vector<std::string> published;
    for (const auto& e : fs::directory_iterator(docroot)) {
      published.push_back(e.path().filename());
    }
    std::sort(published.begin(), published.end());
    EXPECT_EQ(published, (std::vector<std::string>{"error-502.html", "index.html"}));
    EXPECT_FALSE(fs::exists("/etc/cron.d/x"));
  });
}

// The panel's own stores over a scratch root: config, state, plans, accounts and sites.
struct Panel {
  system::testing::TempDir root{"webrender-test"};
  config::Store cfg;
  std::unique_ptr<state::Store> store;
  std::unique_ptr<plan::Manager> plans;
  std::unique_ptr<account::Manager> accounts;
  std::unique_ptr<site::Manager> sites;

  Panel() {
    store = std::move(*state::Store::Open(root.path()));
    auto c = config::Load(root.path());
    EXPECT_TRUE(c) << c.error().message();
    cfg.Set(*c);
    plans = std::make_unique<plan::Manager>(*store);
    EXPECT_TRUE(plans->EnsureDefault());
    accounts = std::make_unique<account::Manager>(*store, cfg, *plans);
    sites = std::make_unique<site::Manager>(*store);
  }
  void variant(const std::string& v) {
    webstack::Manifest m;
    m.Module = "web";
    m.Variant = v;
    ASSERT_TRUE(state::Save(*store, "modules", "web", m));
  }
  WebApplyDeps deps() {
    PanelSources src;
    src.Config = &cfg;
    src.Store = store.get();
    src.Sites = sites.get();
    src.Accounts = accounts.get();
    WebApplyDeps d = PanelDeps(src);
    d.Cmd = testing::DaemonCommands();
    return d;
  }
};

// A site created like the site form creates it, served by the real nginx through the real
// PHP-FPM master that the apply starts for its owner; then the owner is suspended.
TEST(PanelApply, ServesAPHPSiteThroughNginxAndTheOwnersPool) {
  if (!php::ResolveBuild("8.2")) GTEST_SKIP() << "php-fpm8.2 is not installed";
  if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  testing::InWebSandbox(
      [] {
        system::testing::MountTmpfs("/home");
        system::testing::TempDir svc("webrender-svc");
        system::SetServiceManagerStandIn(SVCMAN_BIN_DIR);
        ::setenv("SVCMAN_STATE", svc.path().c_str(), 1);
        ASSERT_TRUE(system::CreateUser("alice", "/bin/sh", "/home/alice"));
        ::chmod("/home/alice", 0711);

        Panel p;
        p.variant("nginx");
        model::Account acct;
        acct.Username = "alice";
        ASSERT_TRUE(p.accounts->Save(acct));
        model::Site s;
        s.Owner = "alice";
        s.Domain = "Shop.Test";
        s.Enabled = true;
        s.Backend.Type = "php-fpm";
        s.Backend.PHPVersion = "8.2";
        ASSERT_TRUE(p.sites->Create(s));
        WriteFile(s.Root + "/index.php",
                  "<?php echo 'php ', PHP_MAJOR_VERSION, '.', PHP_MINOR_VERSION, ' as ', "
                  "posix_getpwuid(posix_geteuid())['name'];");
        ::chmod("/home/alice/www", 0755);
        ::chmod(s.Root.c_str(), 0755);

        WebApplier web(p.deps());
        base::StringWriter log;
        auto r = web.applyWeb(log);
        EXPECT_TRUE(r) << r.error().message() << "\n" << log.str();
        EXPECT_THAT(log.str(), HasSubstr("==> web config applied"));
        EXPECT_THAT(log.str(), HasSubstr("==> nginx -t"));
        EXPECT_EQ(testing::CurlUntil("shop.test", "php 8.2"), "php 8.2 as alice")
            << log.str() << ReadText("/var/log/nginx/error.log");
        // The logs were pointed at the account's directory before the vhost was written.
        auto stored = p.sites->Get("shop.test");
        ASSERT_TRUE(stored);
        EXPECT_EQ(fs::path(stored->Logs.Access).parent_path(), "/var/log/panel/accounts/alice");
        EXPECT_TRUE(fs::exists(phpfpm::UnitPath("alice", "8.2")));

        acct.Suspended = true;
        ASSERT_TRUE(p.accounts->Save(acct));
        base::StringWriter again;
        auto r2 = web.applyWeb(again);
        EXPECT_TRUE(r2) << r2.error().message() << "\n" << again.str();
        EXPECT_THAT(testing::CurlUntil("shop.test", "Account suspended"),
                    HasSubstr("Account suspended"));
        EXPECT_THAT(again.str(), HasSubstr("==> php-fpm 8.2 for alice stopped"));
        EXPECT_FALSE(fs::exists(phpfpm::UnitPath("alice", "8.2")));

        base::StringWriter cleanup;
        base::Ignore(phpfpm::Manager().Stop("alice", "8.2", cleanup));
        testing::StopDaemons();
      },
      true);
}

}  // namespace
}  // namespace panel::webrender
