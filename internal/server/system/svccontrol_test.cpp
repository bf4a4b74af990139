#include "internal/server/system/svccontrol.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/codec/codec.h"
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

// Whether the row of unit in the picture's groups is active; false when it is not there.
bool activeIn(const ServiceControlPicture& pic, std::string_view unit) {
  for (const health::PanelSvcGroup& g : pic.Groups)
    for (const health::PanelSvcRow& row : g.Svcs)
      if (row.Unit == unit) return row.Active;
  return false;
}

// A live pass that read nginx running, held back while the administrator stops it and the
// page draws its stopped row, and let go only then: its picture says it began before the
// page's rows were read, which is what keeps the page from painting "Running" over them (the
// browser half is appjs_test.mjs), and the next pass begins after them with nginx stopped.
// Passes that find the rows as they were give the same picture again, until a page is drawn.
TEST(ServiceControlPage, APictureReadBeforeAStopSaysSoAgainstThePageDrawnAfterIt) {
  if (!StandInUnits::Usable()) GTEST_SKIP() << "needs the service-manager stand-in";
  ControlPanel p;
  p.units.Systemctl({"start", "nginx"});
  ServiceControlOps& ops = p.panel.srv->serviceControlPage->ops();
  std::mutex mu;
  std::condition_variable cv;
  bool holdNext = true, read = false, release = false;
  auto services = ops.services;
  ops.services = [&](const health::Translate& tr) {
    auto groups = services(tr);
    std::unique_lock l(mu);
    if (!std::exchange(holdNext, false)) return groups;
    read = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return groups;
  };
  auto letGo = [&] {
    {
      std::lock_guard l(mu);
      release = true;
    }
    cv.notify_all();
  };
  std::string late;
  std::jthread pass([&] { late = p.panel.srv->serviceControlPage->livePayload(); });
  // The pass is let go also when an assertion ends the test early.
  struct LetGo {
    std::function<void()> fn;
    ~LetGo() { fn(); }
  } guard{letGo};
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::minutes(5), [&] { return read; }));
  }

  Reply r = p.post("action=stop&unit=nginx");
  ASSERT_EQ(r.status, 303) << r.body;
  Reply shown = p.get(r.header.Get("Location"));
  ASSERT_EQ(shown.status, 200);
  const std::string mark = "data-svc-read=\"";
  size_t at = shown.body.find(mark);
  ASSERT_NE(at, std::string::npos);
  const long long pageRead = std::atoll(shown.body.c_str() + at + mark.size());
  size_t row = shown.body.find("data-unit=\"nginx\"");
  ASSERT_NE(row, std::string::npos);
  EXPECT_NE(shown.body.find(">Stopped<", row), std::string::npos);

  letGo();
  pass.join();
  ServiceControlPicture stale, fresh;
  ASSERT_TRUE(codec::DecodeJSON(late, stale)) << late;
  EXPECT_TRUE(activeIn(stale, "nginx")) << late;
  EXPECT_LT(stale.Began, pageRead);

  std::string next = p.panel.srv->serviceControlPage->livePayload();
  ASSERT_TRUE(codec::DecodeJSON(next, fresh)) << next;
  EXPECT_FALSE(activeIn(fresh, "nginx")) << next;
  EXPECT_GE(fresh.Began, pageRead);
  // Nothing changed since: the same picture, which the topic does not publish again; but a page
  // drawn since gets a picture begun after it, the rows the same.
  EXPECT_EQ(p.panel.srv->serviceControlPage->livePayload(), next);
  Reply again = p.get("/app/svccontrol");
  ASSERT_EQ(again.status, 200);
  at = again.body.find(mark);
  ASSERT_NE(at, std::string::npos);
  const long long againRead = std::atoll(again.body.c_str() + at + mark.size());
  ServiceControlPicture after;
  std::string sent = p.panel.srv->serviceControlPage->livePayload();
  ASSERT_TRUE(codec::DecodeJSON(sent, after)) << sent;
  EXPECT_GE(after.Began, againRead);
  EXPECT_FALSE(activeIn(after, "nginx")) << sent;
  EXPECT_EQ(p.panel.srv->serviceControlPage->livePayload(), sent);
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
