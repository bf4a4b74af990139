// The dashboard through a started panel: the administrator's and the account user's views,
// the server information rows, the live payload route, and the "dash" topic of the event
// stream fed by its producer.

#include "internal/server/jobs/dashboard.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/server/server_test_fixture.h"
#include "internal/webstack/engine.h"

namespace panel::server {
namespace {

using servertest::Panel;

TEST(DashboardPanel, AdministratorAndAccountViews) {
  Panel p;
  p.AddAccount("alice");
  p.AddAccount("bob");
  std::string admin = p.Cookie("root", "admin");
  std::string alice = p.Cookie("alice", "user");

  auto page = p.Do("GET", "/app/dashboard", {"-H", "Cookie: " + admin});
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Server overview for"), std::string::npos);
  EXPECT_NE(page.body.find(
                R"(<span class="stat-label">Accounts</span><strong class="stat-value">2</strong>)"),
            std::string::npos);
  EXPECT_NE(page.body.find("Server information"), std::string::npos);
  EXPECT_NE(page.body.find("Panel version"), std::string::npos);
  EXPECT_EQ(page.body.find("Main IP"), std::string::npos);
  EXPECT_NE(page.body.find(R"(x-data="dashLive")"), std::string::npos);
  // Nothing is installed: the stacks say so, and no top list invents rows.
  EXPECT_NE(page.body.find("Not installed"), std::string::npos);
  EXPECT_NE(page.body.find("None yet."), std::string::npos);
  EXPECT_EQ(page.body.find("Usage &amp; limits"), std::string::npos);

  // A configured main address and an installed web variant the catalogue does not know.
  ASSERT_TRUE(p.srv->cfg.Update([](config::Config& c) { c.Panel.MainIP = "192.0.2.10"; }));
  webstack::Manifest m;
  m.Module = "web";
  m.Variant = "mystery-stack";
  ASSERT_TRUE(state::Save(*p.srv->store, "modules", "web", m));
  page = p.Do("GET", "/app/dashboard", {"-H", "Cookie: " + admin});
  EXPECT_NE(page.body.find("Main IP"), std::string::npos);
  EXPECT_NE(page.body.find("mystery-stack"), std::string::npos);

  page = p.Do("GET", "/app/dashboard", {"-H", "Cookie: " + alice});
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Welcome, alice."), std::string::npos);
  EXPECT_NE(page.body.find("Usage &amp; limits"), std::string::npos);
  EXPECT_NE(page.body.find("Disk"), std::string::npos);
  EXPECT_NE(page.body.find("used · no limit"), std::string::npos);
  EXPECT_NE(page.body.find("Server information"), std::string::npos);
  EXPECT_EQ(page.body.find("Server overview for"), std::string::npos);
  EXPECT_EQ(page.body.find("Accounts</span>"), std::string::npos);
}

TEST(DashboardPanel, LivePayloadForAdministratorsOnly) {
  Panel p;
  p.AddAccount("alice");
  auto refused = p.Do("GET", "/app/dashboard/live", {"-H", "Cookie: " + p.Cookie("alice", "user")});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "forbidden\n");
  std::string admin = p.Cookie("root", "admin");
  auto live = p.Do("GET", "/app/dashboard/live", {"-H", "Cookie: " + admin});
  ASSERT_EQ(live.status, 200);
  EXPECT_EQ(live.header.Get("Content-Type"), "application/json");
  for (const char* key : {R"("metrics":{"uptime":")", R"("cores":)", R"("dnsQps":"—")",
                          R"("services":[)", R"("topAccounts":{"activity":[])"}) {
    SCOPED_TRACE(key);
    EXPECT_NE(live.body.find(key), std::string::npos) << live.body;
  }

  // The "dash" producer runs for the stream and opens it with the same picture.
  std::string cmd = "curl -skN --http1.1 --max-time 3 -H " +
                    servertest::shellQuote("Cookie: " + admin) + " " +
                    servertest::shellQuote(p.https->URL("/app/events?t=dash"));
  std::string stream = httpd::httptest::RunCommand(cmd).out;
  EXPECT_NE(stream.find("event: dash\ndata: {\"services\":"), std::string::npos) << stream;
}

}  // namespace
}  // namespace panel::server
