/*
 * Tests the monitoring page at two levels: the mapping and translation functions called directly,
 * then whole requests sent to a Panel with the cookies of an administrator and of an ordinary
 * user. Where a test needs known data, it replaces a source through inputs() with a lambda. Some
 * of these lambdas read locals by reference, so a test can change the data between two requests.
 */
#include "internal/server/monitoring/panelsvc.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/json_parse.h"
#include "internal/httpd/test_server.h"
#include "internal/server/server_test_fixture.h"

namespace panel::server {
namespace {

using servertest::Panel;
using servertest::Reply;

TEST(ObservabilityFrame, TabsEnginesAndRedirects) {
  struct Case {
    std::string query;
    std::string tab, engine;
  };
  // Plus signs decode to spaces and are trimmed, so +logs+ opens logs, while Logs falls back to
  // system because the lookup is case-sensitive. The %00 rows decode to a leading NUL: %00moved
  // spells a marker's value, but markers are not keys of the map, so a query cannot name one.
  const Case tabs[] = {
      {"", "system", "mysql"},
      {"?tab=web", "web", "mysql"},
      {"?tab=+logs+", "logs", "mysql"},
      {"?tab=mysql", "databases", "mysql"},
      {"?tab=pg", "databases", "pg"},
      {"?tab=pg&eng=mysql", "databases", "mysql"},
      {"?tab=databases&eng=pg", "databases", "pg"},
      {"?tab=databases&eng=oracle", "databases", "mysql"},
      {"?tab=%00moved", "system", "mysql"},
      {"?tab=%00services", "system", "mysql"},
      {"?tab=Logs", "system", "mysql"},
      {"?tab=nonesuch", "system", "mysql"},
  };
  for (const Case& c : tabs) {
    auto r = httpd::httptest::NewRequest("GET", "/app/observability" + c.query);
    EXPECT_EQ(obsTabOf(*r), c.tab) << c.query;
    EXPECT_EQ(obsEngineOf(*r), c.engine) << c.query;
  }

  Panel panel;
  std::string admin = panel.Cookie("root", "admin");
  struct Redirect {
    std::string method, query, location;
  };
  // The sub value is trimmed before it joins the target, so "+queue" yields view=queue. The POST
  // names a tab that a GET would render, which shows that the method is tested before the tab.
  const Redirect redirects[] = {
      {"GET", "?tab=services", "/app/svccontrol"},
      {"GET", "?tab=integrity", "/app/healthcheck"},
      {"GET", "?tab=mail&sub=deferred", "/app/mailserver?tab=queue&view=deferred"},
      {"GET", "?tab=mail&sub=+queue", "/app/mailserver?tab=queue&view=queue"},
      {"POST", "?tab=logs", "/app/svccontrol"},
  };
  for (const Redirect& c : redirects) {
    std::vector<std::string> args = {"-H", "Cookie: " + admin};
    // The token is made for the same cookie that the request sends.
    if (c.method == "POST") args.insert(args.end(), {"--data", "csrf=" + panel.CSRF(admin)});
    Reply r = panel.Do(c.method, "/app/observability" + c.query, args);
    // Status 303 makes the client fetch the target with GET, also after a POST.
    EXPECT_EQ(r.status, 303) << c.query;
    EXPECT_EQ(r.header.Get("Location"), c.location) << c.query;
  }
  // Only queue and deferred leave the mail tab; another sub value renders the page.
  Reply mail = panel.Do("GET", "/app/observability?tab=mail&sub=spam", {"-H", "Cookie: " + admin});
  EXPECT_EQ(mail.status, 200);
  // The page holds the quotes in escaped form, so the search text has to use &#34; too.
  EXPECT_NE(mail.body.find("panelTabs(&#34;mail&#34;)"), std::string::npos)
      << mail.body.substr(0, 200);
  Reply db = panel.Do("GET", "/app/observability?tab=pg&sub=top", {"-H", "Cookie: " + admin});
  // The tab pg opens databases, yet the engine stays pg, and sub reaches the template as it was
  // sent.
  EXPECT_NE(db.body.find("data-engine=\"pg\" data-sub=\"top\""), std::string::npos);
  panel.AddAccount("bob");
  std::string user = panel.Cookie("bob", "user");
  // handleObservability makes no role check of its own, so this refusal has to come from the code
  // around it.
  EXPECT_EQ(panel.Do("GET", "/app/observability", {"-H", "Cookie: " + user}).status, 403);
}

TEST(ObservabilityFrame, LogSourcesInTheReadersLanguage) {
  auto en = i18n::For("en");
  // The rows cover both outcomes: nginx-error and auth are in the labelled set and get catalog
  // labels, while haproxy is not and keeps its own label and English description. The kind other
  // is not one that gets translated.
  std::vector<LogGroup> groups = {
      {"Web",
       {{"nginx-error", "nginx error.log", "file", ""},
        {"haproxy", "HAProxy", "journal", "Load balancer"}}},
      {"Security", {{"auth", "auth.log", "other", ""}}},
  };
  translateLogGroups(*en, groups);
  EXPECT_EQ(groups[0].Name, "Web");
  EXPECT_EQ(groups[0].Sources[0].Label, "Nginx error");
  EXPECT_EQ(groups[0].Sources[0].Kind, "file");
  EXPECT_EQ(groups[0].Sources[1].Label, "HAProxy");
  EXPECT_EQ(groups[0].Sources[1].Desc, "Load balancer");
  EXPECT_EQ(groups[1].Name, "Security");
  EXPECT_EQ(groups[1].Sources[0].Label, "Authentication");
  EXPECT_EQ(groups[1].Sources[0].Kind, "other");

  Panel panel;
  // The raw label is mail.err, so finding "Mail errors" in the page proves that the handler
  // translated the groups it was given.
  panel.srv->observabilityPage->inputs().logSourceGroups = [] {
    return std::vector<LogGroup>{{"Mail", {{"mail-err", "mail.err", "file", ""}}}};
  };
  std::string admin = panel.Cookie("root", "admin");
  Reply r = panel.Do("GET", "/app/observability?tab=logs&flash=Saved.", {"-H", "Cookie: " + admin});
  // Stops the test here on failure, since the searches below mean nothing without a rendered page.
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("data-src=\"mail-err\""), std::string::npos);
  EXPECT_NE(r.body.find("Mail errors"), std::string::npos);
  EXPECT_NE(r.body.find("Saved."), std::string::npos);
}

TEST(ObservabilityFrame, JournalOfACataloguedServiceOnly) {
  Panel panel;
  std::mutex mu;
  std::vector<std::vector<std::string>> asked;
  std::string printed = "2026-12-17T10:00:00+0000 host nginx[1]: started\n";
  panel.srv->observabilityPage->inputs().journal = [&](const std::vector<std::string>& args) {
    // The lock guards the list because the server may run the handler on a thread other than the
    // test's.
    std::lock_guard l(mu);
    asked.push_back(args);
    return printed;
  };
  std::string admin = panel.Cookie("root", "admin");
  panel.AddAccount("bob");
  std::string user = panel.Cookie("bob", "user");
  auto get = [&](const std::string& cookie, const std::string& query) {
    return panel.Do("GET", "/app/observability-log" + query, {"-H", "Cookie: " + cookie});
  };
  Reply denied = get(user, "?unit=nginx");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, "forbidden\n");
  // Each is refused for its own reason: cron is not catalogued, a missing unit and a bare .service
  // both leave an empty name, the leading space is not trimmed, and .socket is not a suffix that
  // gets removed.
  for (const char* q : {"?unit=cron", "", "?unit=.service", "?unit=%20nginx", "?unit=nginx.socket"}) {
    Reply r = get(admin, q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body, "unknown unit\n") << q;
  }
  // Neither bob's request nor the unknown units got as far as the journal, so both checks come
  // before the call.
  EXPECT_TRUE(asked.empty());
  for (const char* q : {"?unit=nginx", "?unit=nginx.service"}) {
    Reply r = get(admin, q);
    EXPECT_EQ(r.status, 200) << q;
    EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, printed);
  }
  ASSERT_EQ(asked.size(), 2u);
  // Both spellings must lead to identical arguments, with the suffix present exactly once.
  EXPECT_EQ(asked[0], asked[1]);
  EXPECT_EQ(asked[0], (std::vector<std::string>{"-u", "nginx.service", "-n", "400", "--no-pager",
                                                "--output=short-iso"}));
  // Output of whitespace alone counts as empty; the message names the unit without its suffix.
  printed = " \n";
  EXPECT_EQ(get(admin, "?unit=phpfpm-bob").body, "No log entries for phpfpm-bob.");
}

TEST(ObservabilityFrame, ListeningPortsWithTheirExposure) {
  Panel panel;
  std::vector<netports::PortRow> rows;
  // Captures rows by reference but returns a copy, so the later assignment changes the next answer
  // while the handler's labels never reach this vector.
  panel.srv->observabilityPage->inputs().ports = [&] { return rows; };
  std::string admin = panel.Cookie("root", "admin");
  panel.AddAccount("bob");
  std::string user = panel.Cookie("bob", "user");
  EXPECT_EQ(panel.Do("GET", "/app/observability-ports", {"-H", "Cookie: " + user}).status, 403);
  Reply none = panel.Do("GET", "/app/observability-ports", {"-H", "Cookie: " + admin});
  EXPECT_EQ(none.status, 200);
  // Comparing parsed values ignores spacing but still tells null from an empty array.
  EXPECT_EQ(base::ParseJSONText(none.body), base::ParseJSONText(R"({"rows":null})"));
  // Leaves ExposureLabel unset, so the labels checked below can only come from the handler.
  auto row = [](std::string proto, std::string port, std::string exposure) {
    netports::PortRow r;
    r.Proto = std::move(proto);
    r.Address = "0.0.0.0";
    r.Port = std::move(port);
    r.Exposure = std::move(exposure);
    return r;
  };
  rows = {row("tcp", "22", "exposed"), row("tcp", "3306", "local"), row("udp", "53", "filtered")};
  rows[0].PID = 7;
  rows[0].Unit = "ssh.service";
  Reply some = panel.Do("GET", "/app/observability-ports", {"-H", "Cookie: " + admin});
  auto j = base::ParseJSONText(some.body);
  // Must hold before the rows are indexed below.
  ASSERT_EQ(j["rows"].size(), 3u) << some.body;
  EXPECT_EQ(j["rows"][0]["ExposureLabel"], "Exposed");
  EXPECT_EQ(j["rows"][0]["PID"], 7);
  EXPECT_EQ(j["rows"][0]["Unit"], "ssh.service");
  EXPECT_EQ(j["rows"][1]["ExposureLabel"], "Local only");
  EXPECT_EQ(j["rows"][2]["ExposureLabel"], "Firewalled");
}

}  // namespace
}  // namespace panel::server
