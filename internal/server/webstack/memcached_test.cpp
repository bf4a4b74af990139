/*
 * Drives the memcached page over HTTP against a started panel whose host operations only append
 * their names to a list. A test posts a form, takes the job id from the redirect, waits for that
 * job and then compares the list, so the order of operations is checked along with the outcome.
 * The list has to be taken after the job has ended and before the next post, or the calls of two
 * cases would mix. Stored settings are read back from the panel's own config.
 */
#include "internal/server/webstack/memcached.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/server/server_test_fixture.h"
#include "internal/testkit/regex.h"

namespace panel::server {
namespace {

using testkit::Regex;

using servertest::Panel;
using servertest::Reply;

// The started panel with the memcached operations recorded instead of run.
struct MemcachedPanel {
  MemcachedPanel() {
    MemcachedOps& ops = panel.srv->memcachedPage->ops();
    ops.install = [this](base::Writer&) -> base::Result<void> {
      note("install");
      // The call is noted before the failure, so a failed install still shows up as "install" in
      // the list.
      if (failInstall) return base::Err("apt install memcached: exit status 100");
      return {};
    };
    ops.uninstall = [this](base::Writer&) -> base::Result<void> {
      note("uninstall");
      return {};
    };
    ops.apply = [this](base::Writer&) -> base::Result<void> {
      note("apply");
      return {};
    };
    ops.setExt = [this](bool on, base::Writer&) { note(on ? "ext on" : "ext off"); };
    ops.extEnabled = [] { return false; };
    // Reads the member at each call, so a test can flip it between two requests.
    ops.programInstalled = [this] { return installed; };
    ops.running = [] { return true; };
    admin = panel.Cookie("root", "admin");
  }
  void note(const std::string& what) {
    std::lock_guard l(mu);
    calls.push_back(what);
  }
  Reply post(const std::string& form) {
    return panel.Do("POST", "/app/memcached",
                    {"-H", "Cookie: " + admin, "--data", "csrf=" + panel.CSRF(admin) + "&" + form});
  }
  // The job of a 303 reply, waited for; its final state.
  std::string finish(const Reply& r) {
    std::string loc = r.header.Get("Location");
    testkit::Groups m = Regex("/app/memcached\\?job=(j[0-9]+)").Match(loc);
    // A reply that led to no job returns its Location instead of a state, so a failed comparison
    // prints where the request went.
    if (m.empty()) return loc;
    (void)panel.srv->jobs->Wait(m[1]);
    return panel.srv->jobs->JobInfo(m[1])->State;
  }
  std::vector<std::string> takeCalls() {
    std::lock_guard l(mu);
    // Reads and empties the list under one lock, so the next case starts from an empty list.
    return std::exchange(calls, {});
  }

  Panel panel;
  std::string admin;
  std::mutex mu;  // guards calls
  std::vector<std::string> calls;
  bool failInstall = false;
  bool installed = true;
};

TEST(MemcachedPage, ActionsRunTheirWorkInOrder) {
  MemcachedPanel p;
  const auto before = p.panel.srv->cfg.Get()->Memcached;
  // The calls column fixes the rules: a failed install leaves the extension alone, uninstall
  // switches the extension off before the program goes, and "on=yes" counts as off.
  struct Case {
    std::string form;
    bool failInstall;
    std::string state;
    std::vector<std::string> calls;
  } cases[] = {
      {"action=install", false, "success", {"install", "ext on"}},
      {"action=install", true, "failed", {"install"}},
      {"action=uninstall", false, "success", {"ext off", "uninstall"}},
      {"action=ext&on=1", false, "success", {"ext on"}},
      {"action=ext&on=yes", false, "success", {"ext off"}},
      {"action=save&port=abc&memory_mb=0&max_conn=2048", false, "success", {"apply"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    p.failInstall = c.failInstall;
    EXPECT_EQ(p.finish(p.post(c.form)), c.state);
    EXPECT_EQ(p.takeCalls(), c.calls);
  }
  // Only the readable, positive value of the save was stored.
  auto mc = p.panel.srv->cfg.Get()->Memcached;
  EXPECT_EQ(mc.Port, before.Port);
  EXPECT_EQ(mc.MemoryMB, before.MemoryMB);
  EXPECT_EQ(mc.MaxConn, 2048);
  // In a form body "+" is a blank, so "+128+" arrives as " 128 " and is still read as 128; -4 is
  // not above 0 and leaves 2048.
  EXPECT_EQ(p.finish(p.post("action=save&port=11311&memory_mb=+128+&max_conn=-4")), "success");
  // Drops the "apply" of the save above, so that the empty-list checks below see only the refused
  // posts.
  p.takeCalls();
  mc = p.panel.srv->cfg.Get()->Memcached;
  EXPECT_EQ(mc.Port, 11311);
  EXPECT_EQ(mc.MemoryMB, 128);
  EXPECT_EQ(mc.MaxConn, 2048);

  // Values memcached cannot start with are refused in the request: nothing saved, no job.
  for (const char* form : {"port=99999", "port=65536&memory_mb=256", "memory_mb=4", "max_conn=8"}) {
    SCOPED_TRACE(form);
    Reply refused = p.post(std::string("action=save&") + form);
    EXPECT_EQ(refused.status, 422);
    EXPECT_NE(refused.body.find("Settings not saved: the memcached "), std::string::npos)
        << refused.body;
    EXPECT_TRUE(p.takeCalls().empty());
  }
  mc = p.panel.srv->cfg.Get()->Memcached;
  EXPECT_EQ(mc.Port, 11311);
  // One refused form paired the bad port with an acceptable memory_mb=256; 128 still standing
  // shows that a form is refused as a whole.
  EXPECT_EQ(mc.MemoryMB, 128);
}

TEST(MemcachedPage, SaysTheCacheIsSharedAndIsForAdministratorsOnly) {
  MemcachedPanel p;
  Reply page = p.panel.Do("GET", "/app/memcached", {"-H", "Cookie: " + p.admin});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("one keyspace and no authentication"), std::string::npos);
  EXPECT_NE(page.body.find("127.0.0.1:11211"), std::string::npos);
  EXPECT_NE(page.body.find("name=\"max_conn\" value=\"1024\""), std::string::npos);
  p.installed = false;
  page = p.panel.Do("GET", "/app/memcached", {"-H", "Cookie: " + p.admin});
  EXPECT_NE(page.body.find("one keyspace and no authentication"), std::string::npos);
  EXPECT_NE(page.body.find("value=\"install\""), std::string::npos);
  // The max_conn field stands for the settings form, which is absent while the program is not
  // installed.
  EXPECT_EQ(page.body.find("name=\"max_conn\""), std::string::npos);

  p.panel.AddAccount("bob");
  std::string bob = p.panel.Cookie("bob", "user");
  EXPECT_EQ(p.panel.Do("GET", "/app/memcached", {"-H", "Cookie: " + bob}).status, 403);
  // The post carries bob's own csrf value, so a missing token cannot be the reason for the 403.
  Reply post = p.panel.Do(
      "POST", "/app/memcached",
      {"-H", "Cookie: " + bob, "--data", "csrf=" + p.panel.CSRF(bob) + "&action=install"});
  EXPECT_EQ(post.status, 403);
  EXPECT_TRUE(p.takeCalls().empty());
}

}  // namespace
}  // namespace panel::server
