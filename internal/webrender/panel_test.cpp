/*
 * Tests the web apply over the panel's own stores, from the choice of PHP-FPM pools up to pages
 * fetched from running web servers. The first test calls neededFPM on records in memory, and the
 * second stores and publishes default pages. The PanelApply tests build a Panel on a scratch root,
 * record a variant, create accounts and sites, and run WebApplier over PanelDeps inside a sandbox;
 * they then look at the log, the files left in /etc and the answers to requests. The system user
 * has to exist before a site is applied, and the variant has to be recorded before the apply that
 * uses it.
 */
#include "internal/webrender/panel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "internal/account/account.h"
#include "internal/job/job.h"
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

// The id doubles as the domain, and the access log lies in the owner's log directory, which is
// where the pool's LogDir is expected further down.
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

// Each of cgi, off, plain and noVersion departs from fpmSite in one field, so each tests one
// condition of neededFPM by itself; sus.test is left out through its owner instead. The sites that
// remain belong to three masters, because a master is an owner together with a version.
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
  // The limit differs from the default of 256 set below, so the test can tell which of the two
  // reached the pool.
  own.PHP.MemoryLimitMB = 512;
  // z.test stands before a.test so that a result sorted by name would differ from one in list
  // order.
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
  // Reduces the pools to their slugs, so that one comparison covers the masters, the pools on each
  // and their order; sam must not appear even as a master without pools.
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
  // a.test sets no limits of its own, so both values come from the defaults.
  EXPECT_EQ(alice[1].PHP.MemoryLimitMB, 256);
  EXPECT_EQ(alice[1].PHP.UploadMaxMB, 64);
  EXPECT_EQ(alice[1].LogDir, "/var/log/panel/accounts/alice");
  EXPECT_EQ(alice[1].Chroot, "");
  // The home is the value from the jail map, while the cage itself lies under the panel's own
  // directory.
  const auto& jo = got[{"jo", "8.2"}][0];
  EXPECT_EQ(jo.Home, "/home/jo");
  EXPECT_EQ(jo.Chroot, "/var/lib/panel/jails/jo");
}

TEST(WebDefaultPages, StoredThenPublishedOnlyUnderTheirOwnNames) {
  testing::InWebSandbox([] {
    system::testing::TempDir root("webrender-test");
    const std::string docroot = std::string(kDefaultDocRoot);
    // The list of published files at the end is exact, so pages that were there before the test
    // have to go first.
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
    // The stored copy sits in a directory closed to other users, while the published one must be
    // readable by all. The mask 07777 drops the file type from st_mode and keeps the set-id and
    // sticky bits, so a stray one of those fails the comparison too.
    for (const auto& m : modes) {
      SCOPED_TRACE(m.path);
      struct stat st {};
      ASSERT_EQ(::stat(m.path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, m.mode);
    }

    // Empty dependencies are enough here, since the page lookups get the configuration as an
    // argument.
    WebApplyDeps d;
    auto cfg = config::Load(root.path());
    ASSERT_TRUE(cfg);
    WebApplier web(d);
    EXPECT_EQ(web.webDefault(*cfg, "index", "builtin"), "<p>mine</p>");
    // No page was stored under "notfound", so the text given as the fallback comes back.
    EXPECT_EQ(web.webDefault(*cfg, "notfound", "builtin"), "builtin");
    EXPECT_EQ(web.webErrorPages(*cfg).at(502), "<p>down</p>");

    // Two names that climb out of the directory, an error code without a page, an empty name and
    // one in the wrong case: names have to match exactly.
    for (std::string bad : {"../../../etc/cron.d/x", "index/../x", "error-418", "", "Index"}) {
      SCOPED_TRACE(bad);
      auto r = writeWebDefault(root.path(), bad, "x");
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), HasSubstr("unknown default page"));
      // This call reports nothing the test could check, so the listing of the directory below
      // shows that it wrote no file.
      publishDocroot(bad, "x");
    }
    std::vector<std::string> published;
    for (const auto& e : fs::directory_iterator(docroot)) {
      published.push_back(e.path().filename());
    }
    // A directory iterator gives its entries in no particular order.
    std::sort(published.begin(), published.end());
    EXPECT_EQ(published, (std::vector<std::string>{"error-502.html", "index.html"}));
    EXPECT_FALSE(fs::exists("/etc/cron.d/x"));
  });
}

// The panel's own stores over a scratch root: config, state, plans, accounts and sites.
struct Panel {
  // The order of the members matters: they are destroyed from last to first, so the managers go
  // before the plans, the store and the configuration they were built on, and the scratch
  // directory goes last.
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
    // The managers and PanelDeps share this one configuration store, so a later Update on it
    // reaches an apply without building anything again.
    cfg.Set(*c);
    plans = std::make_unique<plan::Manager>(*store);
    EXPECT_TRUE(plans->EnsureDefault());
    accounts = std::make_unique<account::Manager>(*store, cfg, *plans);
    sites = std::make_unique<site::Manager>(*store);
  }
  // Writes the web module's record, the one that the Variant callback of PanelDeps reads at an
  // apply. A test can therefore switch the arrangement between two applies of the same WebApplier.
  void variant(const std::string& v) {
    webstack::Manifest m;
    m.Module = "web";
    m.Variant = v;
    ASSERT_TRUE(state::Save(*store, "modules", "web", m));
  }
  // The callbacks are those of PanelDeps; the commands alone are replaced by the ones for a
  // sandbox.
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
        // A real system user is needed: the apply looks up the ids and the home by this name, and
        // the PHP pool is to run as this user.
        ASSERT_TRUE(system::CreateUser("alice", "/bin/sh", "/home/alice"));
        ::chmod("/home/alice", 0711);

        Panel p;
        p.variant("nginx");
        model::Account acct;
        acct.Username = "alice";
        ASSERT_TRUE(p.accounts->Save(acct));
        model::Site s;
        s.Owner = "alice";
        // The capitals are deliberate: the site is looked up and requested as "shop.test" below,
        // so Create has to store the name in lower case.
        s.Domain = "Shop.Test";
        s.Enabled = true;
        s.Backend.Type = "php-fpm";
        s.Backend.PHPVersion = "8.2";
        ASSERT_TRUE(p.sites->Create(s));
        // The test never sets s.Root; Create fills it in, so the page can be written only after
        // that call.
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
        // The script prints the user of the process that runs it, so "as alice" shows that the
        // request reached the owner's own pool and not one under another account.
        EXPECT_EQ(testing::CurlUntil("shop.test", "php 8.2"), "php 8.2 as alice")
            << log.str() << ReadText("/var/log/nginx/error.log");
        // The logs were pointed at the account's directory before the vhost was written.
        auto stored = p.sites->Get("shop.test");
        ASSERT_TRUE(stored);
        EXPECT_EQ(fs::path(stored->Logs.Access).parent_path(), "/var/log/panel/accounts/alice");
        EXPECT_TRUE(fs::exists(phpfpm::UnitPath("alice", "8.2")));

        // The second apply uses the same WebApplier, so it sees the suspension only because
        // BeginApply loads the accounts again. suspendedOwners then holds alice, neededFPM returns
        // no pool for her, and the reconcile stops her master and removes its unit file.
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
        // Stops a master that an earlier failed expectation may have left running; when all went
        // well there is none, so the result is ignored.
        base::Ignore(phpfpm::Manager().Stop("alice", "8.2", cleanup));
        testing::StopDaemons();
      },
      true);
}

// Every switch between the five arrangements, one after another on one host, through the whole
// apply with its after-render hook (Apache's modules set for its role): each apply passes the
// real servers' checks, the site answers through the new arrangement, and no file of another
// arrangement is left for a server to read. Before each switch the servers the new arrangement
// has no part for are stopped, as removing the old arrangement does. Traefik itself does not
// run here: a stand-in executable makes it installed, systemd calls it active, and requests go
// to the Apache backend it would pass them to.
TEST(PanelApply, EverySwitchBetweenArrangementsApplies) {
  for (const char* tool : {"/usr/sbin/apache2ctl", "/usr/sbin/nginx", "/usr/sbin/haproxy"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  testing::InWebSandbox(
      [] {
        system::testing::MountTmpfs("/home");
        system::testing::MountTmpfs("/usr/local/bin");
        // The file has to be executable to count as installed. It lies on a fresh tmpfs over
        // /usr/local/bin, so the host's directory is left alone.
        WriteFile("/usr/local/bin/traefik", "#!/bin/sh\nexit 0\n", 0755);
        system::testing::TempDir svc("webrender-svc");
        system::SetServiceManagerStandIn(SVCMAN_BIN_DIR);
        ::setenv("SVCMAN_STATE", svc.path().c_str(), 1);
        ASSERT_TRUE(system::CreateUser("alice", "/bin/sh", "/home/alice"));
        ::chmod("/home/alice", 0711);
        Panel p;
        model::Account acct;
        acct.Username = "alice";
        ASSERT_TRUE(p.accounts->Save(acct));
        model::Site a;
        a.Owner = "alice";
        a.Domain = "a.test";
        a.Enabled = true;
        a.Backend.Type = "static";
        ASSERT_TRUE(p.sites->Create(a));
        WriteFile(a.Root + "/index.html", "a-ok\n");
        // The web servers read the files as another user, whatever umask the test was started
        // with. The capital X gives the search bit to directories without making plain files
        // executable.
        ASSERT_EQ(std::system("chmod -R a+rX /home/alice/www"), 0);

        // Each ordered pair of arrangements once.
        const std::vector<std::string> order = {
            "apache",       "nginx",          "apache",         "nginx-apache",
            "apache",       "haproxy-apache", "apache",         "traefik-apache",
            "nginx",        "nginx-apache",   "nginx",          "haproxy-apache",
            "nginx",        "traefik-apache", "nginx-apache",   "haproxy-apache",
            "nginx-apache", "traefik-apache", "haproxy-apache", "traefik-apache",
            "apache"};
        std::set<std::pair<std::string, std::string>> pairs;
        for (size_t i = 1; i < order.size(); ++i) pairs.insert({order[i - 1], order[i]});
        // Five arrangements have 5 * 4 = 20 ordered pairs, and the 21 entries above make 20 steps.
        // A set of 20 therefore means that no step repeats and no pair is missed; an edit to the
        // list that loses one stops the test here.
        ASSERT_EQ(pairs.size(), 20u);

        struct Server {
          const char* name;
          const char* pidFile;
        };
        const Server servers[] = {{"nginx", "/run/nginx.pid"},
                                  {"apache", "/run/apache2/apache2.pid"},
                                  {"haproxy", "/run/haproxy.pid"}};
        // Compares whole parts of the variant's name: "nginx-apache" has nginx by its beginning
        // and apache by its end, while plain "apache" matches by equality and has no nginx.
        auto has = [](const std::string& variant, std::string_view server) {
          return variant == server || variant.starts_with(std::string(server) + "-") ||
                 variant.ends_with("-" + std::string(server));
        };
        WebApplyDeps d = p.deps();
        // Answers for the service manager's queries. For traefik, "show" gives "0" and any other
        // query "active"; all else is "inactive", whatever the real state of the other servers.
        d.Cmd.Output = [](const std::string& name, const std::vector<std::string>& args) {
          if (name == "systemctl" && !args.empty() && args.back() == "traefik") {
            return std::string(args[0] == "show" ? "0" : "active");
          }
          return std::string("inactive");
        };
        WebApplier web(d);
        const std::string apacheDefault = "/etc/apache2/sites-enabled/00-panel-default.conf";
        for (size_t i = 0; i < order.size(); ++i) {
          const std::string& v = order[i];
          SCOPED_TRACE(std::to_string(i) + ": " + (i ? order[i - 1] + " -> " : "") + v);
          for (const Server& srv : servers) {
            // A server that the new arrangement also uses keeps running, so its change of role has
            // to work through a reload.
            if (has(v, srv.name)) continue;
            // Kills the process named in the pid file and waits up to 100 * 0.05 s = 5 s for it to
            // be gone, because a server still shutting down could hold the port that the next one
            // binds. The pid file is removed in any case, so a stale number is not taken for a
            // running server later; an absent or empty file skips the kill.
            std::string f = srv.pidFile;
            (void)!std::system(("[ -s " + f + " ] && pid=$(cat " + f + ") && kill $pid && " +
                                "for n in $(seq 100); do kill -0 $pid 2>/dev/null || break; " +
                                "sleep 0.05; done; rm -f " + f)
                                   .c_str());
          }
          p.variant(v);
          base::StringWriter log;
          auto r = web.applyWeb(log);
          // A failed step ends the test, since the following steps start from the state this one
          // leaves.
          ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
          // 8080 is the port Apache takes as a backend when BackendPort is not set.
          int port = v == "traefik-apache" ? 8080 : 80;
          EXPECT_EQ(testing::CurlUntil("a.test", "a-ok", port), "a-ok\n") << log.str();
          // In "nginx-apache" nginx answers unknown names, so Apache's default file must be gone
          // there even though Apache serves sites. In the other arrangements with Apache it is
          // Apache that holds the default site.
          bool apacheWritesDefault =
              v == "apache" || v == "haproxy-apache" || v == "traefik-apache";
          EXPECT_EQ(fs::exists(apacheDefault), apacheWritesDefault);
          EXPECT_EQ(fs::exists("/etc/nginx/conf.d/00-panel-default.conf"), has(v, "nginx"));
          EXPECT_EQ(fs::exists("/etc/nginx/conf.d/panel-sites.conf"), has(v, "nginx"));
          // Apache has a part in all arrangements but plain "nginx", so its site list is expected
          // in the other four.
          EXPECT_EQ(fs::exists("/etc/apache2/sites-enabled/zz-panel-sites.conf"), v != "nginx");
          if (v == "traefik-apache") {
            // The placeholder's autoconfiguration proxy to the panel speaks TLS.
            EXPECT_TRUE(fs::exists("/etc/apache2/mods-enabled/ssl.load")) << log.str();
          }
        }
        testing::StopDaemons();
      },
      true);
}

// A certificate whose key is another's, or that does not load, passes Apache's own test and
// stops Apache at the reload: the apply refuses it before it writes anything, names the site,
// and the sites served before are served on.
TEST(PanelApply, APairThatDoesNotLoadFailsTheApplyBeforeAnythingIsWritten) {
  if (::access("/usr/sbin/apache2ctl", X_OK) != 0) GTEST_SKIP() << "Apache is not installed";
  testing::InWebSandbox(
      [] {
        system::testing::MountTmpfs("/home");
        system::testing::TempDir svc("webrender-svc");
        system::SetServiceManagerStandIn(SVCMAN_BIN_DIR);
        ::setenv("SVCMAN_STATE", svc.path().c_str(), 1);
        ASSERT_TRUE(system::CreateUser("alice", "/bin/sh", "/home/alice"));
        ::chmod("/home/alice", 0711);
        Panel p;
        p.variant("apache");
        model::Account acct;
        acct.Username = "alice";
        ASSERT_TRUE(p.accounts->Save(acct));
        // Builds the record without storing it; the caller creates it, since Create fills in
        // fields such as the root that are needed afterwards.
        auto site = [&](const std::string& domain) {
          model::Site s;
          s.Owner = "alice";
          s.Domain = domain;
          s.Enabled = true;
          s.Backend.Type = "static";
          return s;
        };
        model::Site a = site("a.test");
        ASSERT_TRUE(p.sites->Create(a));
        WriteFile(a.Root + "/index.html", "a-ok\n");
        ASSERT_EQ(std::system("chmod -R a+rX /home/alice/www"), 0);
        WebApplier web(p.deps());
        base::StringWriter first;
        // This first apply gives the test a working state, against which the failed applies below
        // are measured.
        ASSERT_TRUE(web.applyWeb(first)) << first.str();
        ASSERT_EQ(testing::CurlUntil("a.test", "a-ok"), "a-ok\n") << first.str();

        const std::string dir = "/etc/ssl/panel-test/";
        fs::create_directories(dir);
        // Two pairs that are each sound. Crossing them, b.crt with c.key, gives files that both
        // load and yet do not belong together, which is a different error from a file that cannot
        // be read as a certificate.
        testing::SelfSigned(dir + "b.crt", dir + "b.key");
        testing::SelfSigned(dir + "c.crt", dir + "c.key");
        WriteFile(dir + "junk.crt", "-----BEGIN CERTIFICATE-----\nnot base64\n");
        struct Case {
          const char* name;
          std::string cert, key, error;
        } cases[] = {
            {"another certificate's key", dir + "b.crt", dir + "c.key",
             "site b.test: the key " + dir + "c.key does not belong to the certificate " + dir +
                 "b.crt — nothing was changed"},
            {"a certificate that does not load", dir + "junk.crt", dir + "b.key",
             "site b.test: certificate " + dir + "junk.crt does not load"},
        };
        model::Site b = site("b.test");
        // Created without TLS and after the first apply, so no vhost of b.test has been written
        // yet and any file found for it later would come from an apply that should have failed.
        ASSERT_TRUE(p.sites->Create(b));
        for (const Case& c : cases) {
          SCOPED_TRACE(c.name);
          // Both cases save the same record again, so the second replaces the pair of the first.
          b.TLS.Mode = "custom";
          b.TLS.CertFile = c.cert;
          b.TLS.KeyFile = c.key;
          ASSERT_TRUE(p.sites->Save(b));
          std::string before = ReadText("/etc/apache2/sites-enabled/zz-panel-sites.conf");
          base::StringWriter log;
          auto r = web.applyWeb(log);
          ASSERT_FALSE(r) << log.str();
          EXPECT_THAT(r.error().message(), HasSubstr(c.error));
          // The heading is logged when rendering begins, so its absence shows that the
          // certificates were checked before that step.
          EXPECT_THAT(log.str(), Not(HasSubstr("Rendering site configurations")));
          // Three signs that nothing was written: Apache's site list is unchanged, b.test has no
          // vhost file, and a.test still answers.
          EXPECT_EQ(ReadText("/etc/apache2/sites-enabled/zz-panel-sites.conf"), before);
          EXPECT_FALSE(fs::exists(system::AccountWebDir("alice", "b.test") + "/apache.conf"));
          EXPECT_EQ(testing::Curl("a.test"), "a-ok\n");
        }
        testing::StopDaemons();
      },
      true);
}

// The apply keeps what the enabled PHP handlers need among Apache's modules, by the web stack's
// own rules: the CGI handler's modules come on, a forbidden module no handler needs goes, and
// under ITK only a mod_php of a PHP series counts as one (a module named "php" does not).
TEST(PanelApply, TheHandlersModulesFollowTheConfiguredHandlers) {
  if (::access("/usr/sbin/apache2ctl", X_OK) != 0) GTEST_SKIP() << "Apache is not installed";
  testing::InWebSandbox(
      [] {
        system::testing::MountTmpfs("/home");
        system::testing::TempDir svc("webrender-svc");
        system::SetServiceManagerStandIn(SVCMAN_BIN_DIR);
        ::setenv("SVCMAN_STATE", svc.path().c_str(), 1);
        ASSERT_TRUE(system::CreateUser("alice", "/bin/sh", "/home/alice"));
        Panel p;
        p.variant("apache");
        model::Site a;
        a.Owner = "alice";
        a.Domain = "a.test";
        a.Enabled = true;
        a.Backend.Type = "static";
        ASSERT_TRUE(p.sites->Create(a));
        // A module of that name, as a hand-made file would give it: mod_php, which the event
        // MPM cannot load.
        std::string php = ReadText("/etc/apache2/mods-available/php8.2.load");
        ASSERT_FALSE(php.empty());
        // The copy loads the same module under a name without a version, so a rule that goes by
        // the name "php" and one that asks for a PHP series give different answers for it.
        WriteFile("/etc/apache2/mods-available/php.load", php);
        // Sets the starting point: the event MPM on, prefork and ITK off. The two commands are
        // joined by a semicolon, so the status checked is that of a2enmod alone, and a host
        // without the other two modules passes.
        ASSERT_EQ(std::system("a2dismod -q -f mpm_prefork mpm_itk >/dev/null 2>&1; a2enmod -q "
                              "mpm_event >/dev/null"),
                  0);
        // The order of the cases matters, because they run on one host: the first switches suexec
        // on, which gives the second something to switch off. The third brings its own module
        // through "before".
        struct Case {
          const char* name;
          bool cgi, itk;
          const char* before;  // a module enabled before the apply, or empty
          std::vector<std::string> enabled, disabled;
        } cases[] = {
            {"CGI on", true, false, "", {"suexec", "actions", "cgid"}, {}},
            {"handlers off", false, false, "", {}, {"suexec"}},
            {"ITK on", false, true, "php", {}, {"php"}},
        };
        WebApplier web(p.deps());
        for (const Case& c : cases) {
          SCOPED_TRACE(c.name);
          // The apply reads the configuration through the store at each run, so one WebApplier
          // serves all three cases.
          ASSERT_TRUE(p.cfg.Update([&](config::Config& cfg) {
            cfg.Web.PHP.CGIEnabled = c.cgi;
            cfg.Web.PHP.ITKEnabled = c.itk;
          }));
          if (*c.before) {
            std::string name = std::string(c.before) + ".load";
            // Enables the module by hand with the kind of relative link that a2enmod makes, so the
            // apply finds it already on and has to remove it.
            fs::create_symlink("../mods-available/" + name, "/etc/apache2/mods-enabled/" + name);
          }
          base::StringWriter log;
          auto r = web.applyWeb(log);
          // A success here also means that Apache accepted the set of modules the apply left
          // enabled.
          ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
          for (const std::string& m : c.enabled) {
            EXPECT_TRUE(fs::exists("/etc/apache2/mods-enabled/" + m + ".load")) << m;
          }
          for (const std::string& m : c.disabled) {
            EXPECT_FALSE(fs::exists("/etc/apache2/mods-enabled/" + m + ".load")) << m;
          }
        }
        testing::StopDaemons();
      },
      true);
}

// An owner's job applies the whole host, and its log names only the owner's sites: not another
// account's site, its files or the account, also when that site's certificate fails the apply.
// The administrators' view of the same apply names every site.
TEST(PanelApply, AnOwnersJobLogNamesOnlyTheOwnersSites) {
  if (::access("/usr/sbin/apache2ctl", X_OK) != 0) GTEST_SKIP() << "Apache is not installed";
  testing::InWebSandbox(
      [] {
        system::testing::MountTmpfs("/home");
        system::testing::TempDir svc("webrender-svc");
        system::SetServiceManagerStandIn(SVCMAN_BIN_DIR);
        ::setenv("SVCMAN_STATE", svc.path().c_str(), 1);
        Panel p;
        p.variant("apache");
        for (const char* user : {"alice", "bob"}) {
          ASSERT_TRUE(system::CreateUser(user, "/bin/sh", std::string("/home/") + user));
          ::chmod((std::string("/home/") + user).c_str(), 0711);
          model::Account acct;
          acct.Username = user;
          ASSERT_TRUE(p.accounts->Save(acct));
        }
        // Creates the site and gives it a page that names its domain, so an answer shows which
        // site served it. The stored record is returned so that a certificate can be added to it
        // later. A lambda that returns a value cannot use ASSERT_TRUE, hence the EXPECT_TRUE.
        auto site = [&](const std::string& owner, const std::string& domain) {
          model::Site s;
          s.Owner = owner;
          s.Domain = domain;
          s.Enabled = true;
          s.Backend.Type = "static";
          EXPECT_TRUE(p.sites->Create(s));
          WriteFile(s.Root + "/index.html", domain + "-ok\n");
          return s;
        };
        site("alice", "alice.test");
        model::Site bobs = site("bob", "bob.test");
        ASSERT_EQ(std::system("chmod -R a+rX /home/alice/www /home/bob/www"), 0);
        WebApplier web(p.deps());

        // The last argument is the owner of the job, and an empty one stands for the
        // administrators. JobLogOwner reads it from the job behind the writer, so the log has to
        // be passed as the job itself: a plain StringWriter has no owner and hides nothing.
        job::Job admins("j1", "Rebuild web configuration", "web", "");
        ASSERT_TRUE(web.applyWeb(admins)) << admins.Log();
        EXPECT_THAT(admins.Log(), HasSubstr("  rendered bob.test -> "));
        EXPECT_THAT(admins.Log(), HasSubstr("  rendered alice.test -> "));

        job::Job owners("j2", "Apply site alice.test", "site:alice.test", "alice");
        ASSERT_TRUE(web.applyWeb(owners)) << owners.Log();
        EXPECT_THAT(owners.Log(), HasSubstr("  rendered alice.test -> "));
        EXPECT_THAT(owners.Log(), HasSubstr("  web config applied"));
        // The bare user name covers more than the domain: it also finds paths such as /home/bob
        // and lines that name the account.
        EXPECT_THAT(owners.Log(), Not(HasSubstr("bob")));
        // Leaving a line out of the log must not leave the site out of the apply: bob.test is
        // rebuilt and still answers.
        EXPECT_EQ(testing::CurlUntil("bob.test", "bob.test-ok"), "bob.test-ok\n");

        // Another account's certificate that does not load fails the apply of the whole host;
        // the owner learns that much, and which site it is only the administrators learn.
        const std::string dir = "/etc/ssl/panel-test/";
        fs::create_directories(dir);
        testing::SelfSigned(dir + "b.crt", dir + "b.key");
        testing::SelfSigned(dir + "c.crt", dir + "c.key");
        bobs.TLS.Mode = "custom";
        bobs.TLS.CertFile = dir + "b.crt";
        bobs.TLS.KeyFile = dir + "c.key";
        // The pair is crossed, as in the test of certificates above, so the next applies fail on a
        // site that is not alice's.
        ASSERT_TRUE(p.sites->Save(bobs));
        // The error is returned and not written as a line of the log, so dropping log lines cannot
        // hide a name in it: it needs a wording of its own for an owner. That is why the whole
        // message is compared and not just a part of it.
        struct Case {
          const char* name;
          const char* owner;
          std::string error;
        } cases[] = {
            {"administrators", "",
             "site bob.test: the key " + dir + "c.key does not belong to the certificate " + dir +
                 "b.crt — nothing was changed"},
            {"owner", "alice",
             "a site of another account has a certificate the web servers cannot load — nothing "
             "was changed"},
        };
        for (const Case& c : cases) {
          SCOPED_TRACE(c.name);
          job::Job j("j3", "Apply", "", c.owner);
          auto r = web.applyWeb(j);
          ASSERT_FALSE(r) << j.Log();
          EXPECT_EQ(r.error().message(), c.error);
          // The administrators' log may name bob, so the check is limited to the job that has an
          // owner.
          if (*c.owner) {
            EXPECT_THAT(j.Log(), Not(HasSubstr("bob")));
          }
        }
        // After two failed applies the servers still run with the configuration of the last good
        // one.
        EXPECT_EQ(testing::Curl("alice.test"), "alice.test-ok\n");
        testing::StopDaemons();
      },
      true);
}

}  // namespace
}  // namespace panel::webrender
