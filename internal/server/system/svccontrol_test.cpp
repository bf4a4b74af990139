#include "internal/server/system/svccontrol.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/dns/config.h"
#include "internal/health/services_testing.h"
#include "internal/server/server_test_fixture.h"
#include "internal/state/state.h"

namespace panel::server {
namespace {

using health::testing::StandInUnits;
using servertest::Panel;
using servertest::Reply;

// The started panel over the service-manager stand-in's units, with every action recorded
// before it runs.
struct ControlPanel {
  ControlPanel() {
    units.Unit("nginx.service", StandInUnits::Sleeper());
    units.Unit("panel.service", StandInUnits::Sleeper());
    units.Unit("phpfpm-alice.service", StandInUnits::Sleeper());
    ServiceControlOps& ops = panel.srv->serviceControlPage->ops();
    ops.services = [this](const health::Translate& tr) {
      return health::buildPanelServicesTr(tr, units.EtcDir());
    };
    ops.act = [this](std::string_view action, std::string_view unit, bool kill) {
      {
        std::lock_guard l(mu);
        acts.push_back(std::string(action) + " " + std::string(unit) + (kill ? " kill" : ""));
      }
      health::svcAction(action, unit, kill);
    };
    admin = panel.Cookie("root", "admin");
  }
  Reply post(const std::string& form, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-H", "Cookie: " + admin, "--data",
                                     "csrf=" + panel.CSRF(admin) + "&" + form};
    args.insert(args.end(), extra.begin(), extra.end());
    return panel.Do("POST", "/app/svccontrol", args);
  }
  Reply get(const std::string& target) {
    return panel.Do("GET", target, {"-H", "Cookie: " + admin});
  }
  std::vector<std::string> takeActs() {
    std::lock_guard l(mu);
    return std::exchange(acts, {});
  }

  StandInUnits units;
  Panel panel;
  std::string admin;
  std::mutex mu;  // guards acts
  std::vector<std::string> acts;
};

TEST(ServiceControlPage, ActionsReportTheStateReadAfterwards) {
  if (!StandInUnits::Usable()) GTEST_SKIP() << "needs the service-manager stand-in";
  ControlPanel p;
  p.units.Systemctl({"start", "nginx", "panel"});

  Reply page = p.get("/app/svccontrol");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("data-unit=\"nginx\""), std::string::npos);
  EXPECT_NE(page.body.find(">Running<"), std::string::npos);
  EXPECT_NE(page.body.find("PHP-FPM alice"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/app/nginx\""), std::string::npos);

  const std::string noStop =
      "The control panel cannot stop itself \u2014 that would end this session with no way back "
      "in. Use Restart instead.";
  struct Case {
    const char* name;
    std::string form;
    std::string flash, err;
    std::vector<std::string> acts;
  };
  const Case cases[] = {
      {"stop", "action=stop&unit=nginx.service", "nginx is stopped.", "", {"stop nginx"}},
      {"reload of a stopped unit",
       "action=reload&unit=nginx",
       "",
       "nginx is not running \u2014 open its log to see why.",
       {"reload nginx"}},
      {"start with force kills nothing",
       "action=start&unit=nginx&force=1",
       "nginx is running.",
       "",
       {"start nginx kill"}},
      {"force is 1 only",
       "action=restart&unit=nginx&force=on",
       "nginx is running.",
       "",
       {"restart nginx"}},
      {"the panel never stops", "action=stop&unit=panel&force=1", "", noStop, {}},
      {"nor as panel.service", "action=stop&unit=panel.service", "", noStop, {}},
      {"cron is not managed",
       "action=restart&unit=cron",
       "",
       "That service is not one the panel manages.",
       {}},
      {"a pool that has no unit",
       "action=start&unit=phpfpm-nobody",
       "",
       "phpfpm-nobody is no longer installed.",
       {"start phpfpm-nobody"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = p.post(c.form);
    ASSERT_EQ(r.status, 303) << r.body;
    std::string loc = r.header.Get("Location");
    EXPECT_TRUE(loc.starts_with("/app/svccontrol?")) << loc;
    Reply shown = p.get(loc);
    for (const std::string& text : {c.flash, c.err}) {
      if (!text.empty()) {
        EXPECT_NE(shown.body.find(text), std::string::npos) << loc;
      }
    }
    EXPECT_EQ(p.takeActs(), c.acts);
  }
  EXPECT_EQ(p.units.Property("panel.service", "ActiveState"), "active");

  // An htmx request gets the address to go to instead of a redirect.
  Reply hx = p.post("action=start&unit=nginx", {"-H", "HX-Request: true"});
  EXPECT_EQ(hx.status, 204);
  EXPECT_EQ(hx.header.Get("HX-Redirect"), "/app/svccontrol?flash=nginx+is+running.");
}

// BIND and PowerDNS both installed and running: the DNS manager's engine record, not what is
// installed, says which one the page shows and acts on.
TEST(ServiceControlPage, TheDNSEngineIsTheEngineRecords) {
  if (!StandInUnits::Usable()) GTEST_SKIP() << "needs the service-manager stand-in";
  ControlPanel p;
  p.units.Unit("named.service", StandInUnits::Sleeper());
  p.units.Unit("pdns.service", StandInUnits::Sleeper());
  p.units.Systemctl({"start", "named", "pdns"});
  struct Case {
    const char* family;  // empty: no engine record
    std::vector<std::string> shown, refused;
  };
  const Case cases[] = {
      {"bind", {"named"}, {"pdns"}},
      {"powerdns", {"pdns"}, {"named"}},
      {"", {}, {"named", "pdns"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    if (std::string(c.family).empty()) {
      ASSERT_TRUE(p.panel.srv->store->Delete("dns", "server"));
    } else {
      dns::Record rec;
      rec.Family = c.family;
      rec.Mode = "local";
      ASSERT_TRUE(state::Save(*p.panel.srv->store, "dns", "server", rec));
    }
    Reply page = p.get("/app/svccontrol");
    ASSERT_EQ(page.status, 200);
    for (const std::string& u : c.shown) {
      EXPECT_NE(page.body.find("data-unit=\"" + u + "\""), std::string::npos) << u;
    }
    for (const std::string& u : c.refused) {
      EXPECT_EQ(page.body.find("data-unit=\"" + u + "\""), std::string::npos) << u;
      Reply r = p.post("action=start&unit=" + u);
      ASSERT_EQ(r.status, 303) << r.body;
      Reply shown = p.get(r.header.Get("Location"));
      EXPECT_NE(shown.body.find("That service is not one the panel manages."), std::string::npos)
          << u;
    }
    EXPECT_EQ(p.takeActs(), std::vector<std::string>{});
  }
}

TEST(ServiceControlPage, AdministratorsOnly) {
  Panel panel;
  panel.AddAccount("bob");
  std::string user = panel.Cookie("bob", "user");
  EXPECT_EQ(panel.Do("GET", "/app/svccontrol", {"-H", "Cookie: " + user}).status, 403);
  Reply post = panel.Do(
      "POST", "/app/svccontrol",
      {"-H", "Cookie: " + user, "--data", "csrf=" + panel.CSRF(user) + "&action=stop&unit=nginx"});
  EXPECT_EQ(post.status, 403);
}

}  // namespace
}  // namespace panel::server
