// The front-server forms through the started panel: what each form stores, the order of the
// nginx module changes around the tuning, the HAProxy trial check with the real checker, and
// the bounds of Apache's backend ports.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/config/config.h"
#include "internal/server/webstack/stack.h"
#include "internal/server/webstack/stack_testing.h"
#include "internal/system/system.h"
#include "internal/webrender/haproxy.h"
#include "internal/webrender/traefik.h"
#include "internal/webrender/webapply.h"

namespace panel::server {
namespace {

using stacktest::Bench;
using stacktest::Reply;
using Calls = std::vector<std::string>;

TEST(FrontServer, BackendPortsOutsideTheirBoundsFallBack) {
  Bench b;
  struct Case {
    const char* http;
    const char* tls;
    int64_t wantHTTP, wantTLS;
  } cases[] = {
      {"80", "70000", 8080, 8443},
      {"1023", "abc", 8080, 8443},
      {"8443", "", 8080, 8443},  // the panel's own port
      {"9080", " 9443 ", 9080, 9443},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.http);
    Reply r = b.post("/app/stack", std::string("action=backendport&backend_port=") + c.http +
                                       "&backend_tls_port=" + c.tls);
    ASSERT_EQ(r.status, 303);
    std::string loc = r.header.Get("Location");
    ASSERT_TRUE(loc.starts_with("/app/apache?job=")) << loc;
    EXPECT_TRUE(b.wait(loc.substr(loc.find('=') + 1)));
    config::Config disk = *config::Load(b.panel.srv->cfg.Root());
    EXPECT_EQ(disk.Web.BackendPort, c.wantHTTP);
    EXPECT_EQ(disk.Web.BackendTLSPort, c.wantTLS);
  }
}

TEST(FrontServer, NginxFormStoresACompleteTable) {
  struct Case {
    const char* workers;
    const char* want;
  } cases[] = {{"auto", "auto"}, {"4", "4"},      {" 4 ", "4"}, {"0", "auto"},
               {"-2", "auto"},   {"abc", "auto"}, {"", "auto"}};
  Bench b;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workers);
    std::string id =
        Bench::jobOf(b.post("/app/stack",
                            std::string("action=nginxsettings&worker_processes=") + c.workers +
                                "&hide_tokens=on&gzip=yes&max_body_mb=-5&keepalive_sec=x&rate_"
                                "burst=40&referrer_policy=+no-referrer+",
                            true));
    ASSERT_FALSE(id.empty());
    (void)b.wait(id);
    config::NginxSettings n = config::Load(b.panel.srv->cfg.Root())->Web.Nginx;
    EXPECT_EQ(n.WorkerProcesses, c.want);
    EXPECT_FALSE(n.ServerTokens);
    EXPECT_FALSE(n.Gzip);  // only "on" counts
    EXPECT_EQ(n.MaxBodyMB, 0);
    EXPECT_EQ(n.KeepaliveSec, 0);
    EXPECT_EQ(n.RateBurst, 40);
    EXPECT_EQ(n.Headers.ReferrerPolicy, "no-referrer");
  }
}

TEST(FrontServer, NginxModulesComeBeforeTheTuningAndGoOnlyAfterIt) {
  struct Case {
    bool tuningFails;
    Calls want;
  } cases[] = {
      {false, {"on libnginx-mod-http-brotli-filter", "tune", "off libnginx-mod-http-cache-purge"}},
      {true, {"on libnginx-mod-http-brotli-filter", "tune"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tuningFails);
    Bench b;
    StackDeps d = b.deps();
    d.nginxSetModule = [&b](const std::vector<std::string>& pkgs, bool on,
                            base::Writer&) -> base::Result<void> {
      b.note(std::string(on ? "on " : "off ") + pkgs.front());
      return {};
    };
    d.applyNginxTuning = [&b, &c](base::Writer&,
                                  const config::NginxSettings&) -> base::Result<void> {
      b.note("tune");
      if (c.tuningFails) return base::Err("nginx config test failed — reverted");
      return {};
    };
    b.use(std::move(d));
    ASSERT_TRUE(
        b.panel.srv->cfg.Update([](config::Config& cfg) { cfg.Web.Nginx.CachePurge = true; }));
    std::string id = Bench::jobOf(b.post("/app/stack", "action=nginxsettings&brotli=on", true));
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(bool(b.wait(id)), !c.tuningFails);
    EXPECT_EQ(b.noted(), c.want);
    // The submitted settings stay stored either way.
    EXPECT_TRUE(config::Load(b.panel.srv->cfg.Root())->Web.Nginx.Brotli);
  }
}

TEST(FrontServer, HAProxySettingsHaveToPassTheRealChecker) {
  Bench b;
  StackDeps d = b.deps();
  d.haproxyInstalled = [] { return true; };
  b.use(std::move(d));
  ASSERT_TRUE(b.panel.srv->cfg.Update([](config::Config& c) {
    c.Web.HAProxy.MaxConn = 1234;
    c.Web.HAProxy.StatsPass = "kept-secret";
  }));
  std::string before = *base::ReadFile(b.panel.srv->cfg.Root() + "/etc/config.toml");

  std::string id = Bench::jobOf(
      b.post("/app/stack", "action=haproxysettings&maxconn=50&raw=bogus_keyword+on", true));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(b.title(id), "Apply HAProxy settings");
  EXPECT_FALSE(b.wait(id));
  EXPECT_NE(b.log(id).find("HAProxy config rejected — settings NOT applied:\n"), std::string::npos)
      << b.log(id);
  EXPECT_NE(b.log(id).find("bogus_keyword"), std::string::npos) << b.log(id);
  // The job's error, which the job feed and the notification show, is the checker's reason, not
  // the version notice it prints first.
  std::string err = b.panel.srv->jobs->JobInfo(id)->Err;
  EXPECT_NE(err.find("unknown keyword 'bogus_keyword'"), std::string::npos) << err;
  EXPECT_EQ(err.find("NOTICE"), std::string::npos) << err;
  EXPECT_EQ(err.find("haproxy version"), std::string::npos) << err;
  EXPECT_EQ(*base::ReadFile(b.panel.srv->cfg.Root() + "/etc/config.toml"), before);
  EXPECT_TRUE(b.noted().empty());

  id = Bench::jobOf(b.post("/app/stack",
                           "action=haproxysettings&maxconn=2000&timeout_client=-3&raw=option+http-"
                           "server-close%0D%0Aoption+forwardfor%0D%0A&stats_user=+ops+",
                           true));
  ASSERT_TRUE(b.wait(id)) << b.log(id);
  config::HAProxySettings h = config::Load(b.panel.srv->cfg.Root())->Web.HAProxy;
  EXPECT_EQ(h.MaxConn, 2000);
  EXPECT_EQ(h.TimeoutClient, 0);
  EXPECT_EQ(h.Raw, "option http-server-close\noption forwardfor\n");
  EXPECT_EQ(h.StatsUser, "ops");
  EXPECT_EQ(h.StatsPass, "kept-secret");
  EXPECT_EQ(b.noted(), Calls{"applyWeb"});
  // The page says a password is set without showing it.
  EXPECT_EQ(b.get("/app/haproxy").body.find("kept-secret"), std::string::npos);
}

// HAProxy saves made while the first save's web apply still runs (held once it has written the
// configuration, maxconn 111): once the lane is idle, the configuration file, checked by
// HAProxy's own checker, holds the last save; a save the checker refuses meanwhile is answered
// with a job of its own that fails with the checker's reason, not with the running one.
TEST(FrontServer, HAProxySavesMadeWhileTheFirstOneAppliesReachTheConfiguration) {
  struct Case {
    std::string name;
    std::vector<std::string> later;  // the forms posted while the first save applies
    std::string maxconn;             // in the file at the end
    std::string err;                 // of the job of the last post
  };
  const Case cases[] = {
      {"later saves", {"maxconn=222", "maxconn=333"}, "333", ""},
      {"a refused save", {"maxconn=50&raw=bogus_keyword+on"}, "111", "unknown keyword"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir("haproxy-saves");
    const std::string file = dir.path() + "/haproxy.cfg";
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::promise<void> written;
    std::atomic<int> applies = 0;
    Bench b;
    StackDeps d = b.deps();
    d.haproxyInstalled = [] { return true; };
    config::Store& cfg = b.panel.srv->cfg;
    // The web apply's HAProxy part: the configuration of the settings in force, checked.
    d.applyWeb = [&](base::Writer& log) -> base::Result<void> {
      auto now = cfg.Get();
      auto [port, tls] = webrender::WebApplier::backendPorts(*now);
      TRY(base::WriteFileAtomic(file, webrender::HAProxyConfig(port, tls, now->Web.HAProxy), 0644));
      auto checked = system::RunStream(log, "haproxy", {"-c", "-f", file});
      if (applies++ == 0) {
        written.set_value();
        opened.wait();
      }
      return checked;
    };
    b.use(std::move(d));

    std::vector<std::string> jobs;
    jobs.push_back(Bench::jobOf(b.post("/app/stack", "action=haproxysettings&maxconn=111", true)));
    written.get_future().wait();
    for (const std::string& form : c.later)
      jobs.push_back(Bench::jobOf(b.post("/app/stack", "action=haproxysettings&" + form, true)));
    gate.set_value();
    EXPECT_NE(jobs[1], jobs[0]);
    for (size_t i = 2; i < jobs.size(); ++i) EXPECT_EQ(jobs[i], jobs[1]);
    (void)b.wait(jobs.back());
    EXPECT_TRUE(b.wait(jobs[0]));
    std::string err = b.panel.srv->jobs->JobInfo(jobs.back())->Err;
    if (c.err.empty())
      EXPECT_EQ(err, "");
    else
      EXPECT_NE(err.find(c.err), std::string::npos) << err;
    std::string text = base::ReadFile(file).value_or("");
    EXPECT_NE(text.find("    maxconn " + c.maxconn + "\n"), std::string::npos) << text;
    EXPECT_EQ(std::to_string(cfg.Get()->Web.HAProxy.MaxConn), c.maxconn);
  }
}

// The dashboard's sign-in: switched on without a user or a password, nothing is stored; a new
// password is kept as its bcrypt hash alone, and a blank one keeps the stored hash.
TEST(FrontServer, TheTraefikDashboardNeedsAUserAndAPassword) {
  Bench b;
  std::string before = *base::ReadFile(b.panel.srv->cfg.Root() + "/etc/config.toml");
  for (const char* form : {"action=traefiksettings&dashboard=on&dashboard_pass=s3cret",
                           "action=traefiksettings&dashboard=on&dashboard_user=ops",
                           "action=traefiksettings&dashboard=on&dashboard_user=o:ps&"
                           "dashboard_pass=s3cret"}) {
    SCOPED_TRACE(form);
    std::string id = Bench::jobOf(b.post("/app/stack", form, true));
    ASSERT_FALSE(id.empty());
    EXPECT_FALSE(b.wait(id));
    EXPECT_NE(b.log(id).find("Traefik settings rejected — settings NOT applied:\n"
                             "the dashboard needs a user"),
              std::string::npos)
        << b.log(id);
  }
  EXPECT_EQ(*base::ReadFile(b.panel.srv->cfg.Root() + "/etc/config.toml"), before);
  EXPECT_TRUE(b.noted().empty());

  std::string id = Bench::jobOf(b.post(
      "/app/stack",
      "action=traefiksettings&dashboard=on&dashboard_user=+ops+&dashboard_pass=s3cret+pass", true));
  ASSERT_TRUE(b.wait(id)) << b.log(id);
  config::TraefikSettings t = config::Load(b.panel.srv->cfg.Root())->Web.Traefik;
  EXPECT_TRUE(t.Dashboard);
  EXPECT_EQ(t.DashboardUser, "ops");
  ASSERT_TRUE(t.DashboardPassHash.starts_with("$2y$")) << t.DashboardPassHash;
  std::string users = b.panel.srv->cfg.Root() + "/dashboard.users";
  ASSERT_TRUE(base::WriteFileAtomic(users, webrender::TraefikDashboardUsers(t), 0600));
  std::string htpasswd = "htpasswd -vb " + users + " ops 's3cret pass' 2>/dev/null";
  EXPECT_EQ(std::system(htpasswd.c_str()), 0) << "the hash does not verify the password";
  EXPECT_EQ(b.get("/app/traefik").body.find(t.DashboardPassHash), std::string::npos);

  id = Bench::jobOf(
      b.post("/app/stack", "action=traefiksettings&dashboard=on&dashboard_user=ops", true));
  ASSERT_TRUE(b.wait(id)) << b.log(id);
  EXPECT_EQ(config::Load(b.panel.srv->cfg.Root())->Web.Traefik.DashboardPassHash,
            t.DashboardPassHash);
  EXPECT_EQ(b.noted(), (Calls{"applyWeb", "applyWeb"}));
}

}  // namespace
}  // namespace panel::server
