// The dashboard through a started panel: the administrator's and the account user's views,
// the server information rows, the live payload route, and the "dash" topic of the event
// stream fed by its producer.

#include "internal/server/jobs/dashboard.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/model/site.h"
#include "internal/server/server_test_fixture.h"
#include "internal/webstack/detect.h"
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
  // Nothing is installed: the stacks say so, the web stack's row leads to the page that
  // installs one, and no top list invents rows.
  EXPECT_NE(page.body.find("Not installed"), std::string::npos);
  EXPECT_NE(page.body.find("No web server installed</strong>"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/app/stack\">Install one on the Web stack page →</a>"),
            std::string::npos);
  EXPECT_NE(page.body.find("None yet."), std::string::npos);
  EXPECT_EQ(page.body.find("Usage &amp; limits"), std::string::npos);
  // The services card leads nowhere that is not built.
  EXPECT_EQ(page.body.find("Manage services"), std::string::npos);
  // The leader board's metrics are tabs of one tab list.
  EXPECT_NE(page.body.find(R"(role="tab" id="dash-m-cpu" aria-selected="true")"),
            std::string::npos);
  EXPECT_EQ(page.body.find(R"(<th></th>)"), std::string::npos) << "an empty header cell";

  // The site manager's sites are counted, the applications among them too; the account view
  // counts its own.
  for (auto [id, owner, app] :
       {std::tuple{"a-example-test", "alice", false}, std::tuple{"b-example-test", "alice", true},
        std::tuple{"c-example-test", "bob", false}}) {
    model::Site site;
    site.ID = id;
    site.Owner = owner;
    site.Domain = std::string(id).substr(0, 1) + ".example.test";
    if (app) {
      site.Backend.Type = "proxy";
      site.App.Runtime = "node";
    }
    ASSERT_TRUE(state::Save(*p.srv->store, "sites", id, site));
  }
  page = p.Do("GET", "/app/dashboard", {"-H", "Cookie: " + admin});
  EXPECT_NE(page.body.find(
                R"(<span class="stat-label">Sites</span><strong class="stat-value">3</strong>)"),
            std::string::npos);
  EXPECT_NE(
      page.body.find(
          R"(<span class="stat-label">Applications</span><strong class="stat-value">1</strong>)"),
      std::string::npos);

  // A configured main address and an installed web variant the catalogue does not know.
  ASSERT_TRUE(p.srv->cfg.Update([](config::Config& c) { c.Panel.MainIP = "192.0.2.10"; }));
  webstack::Manifest m;
  m.Module = "web";
  m.Variant = "mystery-stack";
  ASSERT_TRUE(state::Save(*p.srv->store, "modules", "web", m));
  page = p.Do("GET", "/app/dashboard", {"-H", "Cookie: " + admin});
  EXPECT_NE(page.body.find("Main IP"), std::string::npos);
  EXPECT_NE(page.body.find("mystery-stack"), std::string::npos);
  EXPECT_EQ(page.body.find("No web server installed"), std::string::npos);

  page = p.Do("GET", "/app/dashboard", {"-H", "Cookie: " + alice});
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Welcome, alice."), std::string::npos);
  EXPECT_NE(page.body.find("Sites</span>\n      <strong class=\"mono\">2 / "), std::string::npos)
      << page.body.substr(page.body.find("Usage &amp;"), 600);
  // An account user is not sent to the administrators' stack page.
  EXPECT_EQ(page.body.find("href=\"/app/stack\""), std::string::npos);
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
  // The leader board lists the accounts, zeros included.
  for (const char* key : {R"("metrics":{"uptime":")", R"("cores":)", R"("dnsQps":"—")",
                          R"("services":[)", R"("topAccounts":{"activity":[{"label":"alice")",
                          R"("traffic":[{"label":"alice","sub":"","value":"0 B","pct":0}])"}) {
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

TEST(DashboardSlices, ParsesWhatSystemdReportsOfTheAccountsSlices) {
  auto got = parseSliceReadings(
      "Id=hosting-alice.slice\nMemoryCurrent=52428800\nCPUUsageNSec=1500000000\n\n"
      "Id=hosting-bob.slice\nMemoryCurrent=[not set]\nCPUUsageNSec=[not set]\n\n"
      "Id=hosting-carol.slice\nMemoryCurrent=18446744073709551615\nCPUUsageNSec=\n\n"
      "Id=system.slice\nMemoryCurrent=1\nCPUUsageNSec=1\n");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got["alice"].memBytes, 52428800);
  EXPECT_EQ(got["alice"].cpuNSec, 1500000000);
  EXPECT_EQ(got["bob"].memBytes, 0);
  EXPECT_EQ(got["bob"].cpuNSec, -1);
  EXPECT_EQ(got["carol"].memBytes, 0) << "a figure systemd does not track";
  EXPECT_EQ(got["carol"].cpuNSec, -1);
}

TEST(DashboardServices, WebServersTheStackDoesNotUseShowAsNotInstalled) {
  auto rows = [] {
    health::PanelSvcGroup g;
    g.Name = "Web";
    for (auto [unit, active] : {std::pair{"nginx.service", false},
                                {"apache2.service", false},
                                {"haproxy.service", true},
                                {"php8.2-fpm.service", false}}) {
      health::PanelSvcRow r;
      r.Unit = unit;
      r.Active = active;
      r.Status = active ? "Running" : "Stopped";
      r.StatusClass = active ? "ok" : "err";
      g.Svcs.push_back(r);
    }
    return std::vector<health::PanelSvcGroup>{g};
  };
  struct Case {
    const char* variant;
    std::vector<std::string> classes;  // nginx, apache2, haproxy, php-fpm
  };
  const Case cases[] = {
      {"", {"none", "none", "ok", "err"}},
      {"nginx", {"err", "none", "ok", "err"}},
      {"nginx-apache", {"err", "err", "ok", "err"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    if (std::string_view(c.variant).find("nginx") != std::string_view::npos &&
        !webstack::NginxInstalled()) {
      continue;  // the arrangement counts only the servers present on the host
    }
    if (std::string_view(c.variant).find("apache") != std::string_view::npos &&
        !webstack::ApacheInstalled()) {
      continue;
    }
    auto groups = rows();
    markUninstalledWebServers(groups, c.variant);
    std::vector<std::string> got;
    for (const auto& r : groups[0].Svcs) got.push_back(r.StatusClass);
    EXPECT_EQ(got, c.classes);
    EXPECT_EQ(groups[0].Svcs[0].Status, c.classes[0] == "none" ? "Not installed" : "Stopped");
  }
}

}  // namespace
}  // namespace panel::server
