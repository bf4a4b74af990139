#include "internal/server/firewall/firewall_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/firewall/apply.h"
#include "internal/httpd/http.h"
#include "internal/server/access/login.h"
#include "internal/server/server_test_fixture.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::server {
namespace {

using servertest::Panel;
using servertest::Reply;

std::string fwForm(std::initializer_list<std::pair<std::string, std::string>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) out += "&" + k + "=" + httpd::QueryEscape(v);
  return out;
}

// A panel whose firewall page sees fixed ports and records the fail2ban and XDP reconciles; the
// ruleset itself is loaded for real, so the panel runs in a network namespace of its own.
struct FirewallPanel {
  FirewallPanel() {
    Server& s = *panel.srv;
    FirewallHostOps ops;
    ops.available = [] { return true; };
    ops.ports = [] { return firewall::Ports{{"22", "8443"}, {}}; };
    ops.serverIPs = [] { return std::vector<std::string>{"192.0.2.10"}; };
    ops.interfaces = [] { return std::vector<std::string>{"eth0"}; };
    ops.blocked = [](const config::FirewallConfig& c) {
      std::vector<firewall::FirewallBlockedRow> rows;
      for (const auto& b : c.Blocklist) rows.push_back({b, "manual", "permanent"});
      rows.push_back({"198.51.100.77", "sshd", "fail2ban"});
      rows.push_back({"192.0.2.66", "portscan", "expires", 3900});
      return rows;
    };
    ops.f2bReconcile = [this](base::Writer&) -> base::Result<void> {
      calls.push_back("f2b");
      return {};
    };
    ops.xdpReconcile = [this](base::Writer*, bool install) -> base::Result<void> {
      calls.push_back(install ? "xdp install" : "xdp");
      if (xdpFails) return base::Err("xdp-filter does not hold the blocked list: 192.0.2.3");
      return {};
    };
    ops.f2bUnban = [this](std::string_view a) { calls.push_back("unban " + std::string(a)); };
    ops.liftScanBan = [this](std::string_view a) { calls.push_back("lift " + std::string(a)); };
    ops.jails = [] {
      return std::vector<firewall::F2BJailState>{{"sshd", true, 2, 1},
                                                 {"panel-login", false, 0, 0}};
    };
    ops.ramKB = [] { return int64_t{8} * 1024 * 1024; };
    ops.setConntrackMax = [this](base::Writer&, int64_t n) {
      calls.push_back("conntrack " + std::to_string(n));
    };
    ops.clientIP = [&s](const httpd::Request& r) {
      return clientIP(r, s.cfg.Get()->Panel.FrontProxy);
    };
    s.firewallPage = std::make_unique<FirewallPage>(FirewallPageDeps{
        .cfg = s.cfg, .jobs = *s.jobs, .kit = *s.kit, .fw = *s.firewall, .ops = ops});
    admin = panel.Cookie("root", "admin");
    adminCSRF = panel.CSRF(admin);
    panel.AddAccount("alice");
    user = panel.Cookie("alice", "user");
  }
  // A script's post, as the page sends its job forms.
  Reply Post(const std::string& fields) {
    return panel.Do("POST", "/app/firewall",
                    {"-H", "Cookie: " + admin, "-H", "X-Requested-With: fetch", "--data",
                     "csrf=" + adminCSRF + fields});
  }
  // Waits for the job a reply names and returns its log.
  std::string Finish(const Reply& r) {
    std::string id = servertest::jobOf(r);
    EXPECT_FALSE(id.empty()) << r.body;
    auto j = panel.srv->jobs->Get(id);
    if (!j) return "";
    for (int i = 0; i < 1500 && !j->Done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(j->Done());
    return j->Log();
  }
  config::FirewallConfig saved() { return panel.srv->cfg.Get()->Firewall; }

  Panel panel;
  std::string admin, adminCSRF, user;
  std::vector<std::string> calls;
  bool xdpFails = false;
};

bool fwHas(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

std::string fwTable() {
  auto out = system::RunOutput("nft", {"list", "table", "inet", "panel_fw"});
  return out ? *out : "";
}

TEST(FirewallPage, AdministratorsOnly) {
  FirewallPanel p;
  EXPECT_EQ(p.panel.Do("GET", "/app/firewall", {"-H", "Cookie: " + p.user}).status, 403);
  Reply st = p.panel.Do("GET", "/app/firewall-status", {"-H", "Cookie: " + p.user});
  EXPECT_EQ(st.status, 403);
  EXPECT_EQ(st.body, "forbidden\n");
  Reply ok = p.panel.Do("GET", "/app/firewall-status", {"-H", "Cookie: " + p.admin});
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(fwHas(ok.body, R"("enabled":false)")) << ok.body;
  EXPECT_TRUE(fwHas(ok.body, R"("preset":"balanced")")) << ok.body;
  Reply page = p.panel.Do("GET", "/app/firewall", {"-H", "Cookie: " + p.admin});
  EXPECT_EQ(page.status, 200);
  for (const char* text :
       {"Enable with this profile", "Balanced", "198.51.100.77", "add table inet panel_fw"})
    EXPECT_TRUE(fwHas(page.body, text)) << text;
}

// A profile is loaded and waits for confirmation with the administrator's address allowed;
// blocking one's own address is refused; confirming saves and reconciles the protection.
TEST(FirewallPage, ApplyBlockConfirmDisable) {
  system::testing::InPrivateNamespaces(
      [] {
        FirewallPanel p;
        std::string log = p.Finish(p.Post(fwForm({{"action", "apply"}, {"preset", "balanced"}})));
        EXPECT_TRUE(fwHas(log, "added your address 127.0.0.1 to the allowlist")) << log;
        EXPECT_GT(p.panel.srv->firewall->fwPendingSecs(), 50);
        EXPECT_TRUE(fwHas(fwTable(), "127.0.0.1"));
        EXPECT_FALSE(p.saved().Enabled);  // not saved before confirmation
        Reply page = p.panel.Do("GET", "/app/firewall", {"-H", "Cookie: " + p.admin});
        EXPECT_TRUE(fwHas(page.body, "data-fw-countdown")) << page.body;

        // Blocking a network holding one's own address is refused with the reason.
        Reply self =
            p.Post(fwForm({{"action", "block"}, {"ip", "127.0.0.0/8"}, {"tab", "blocked"}}));
        EXPECT_TRUE(fwHas(self.body, "/app/firewall?tab=blocked\\u0026flash=")) << self.body;
        EXPECT_TRUE(fwHas(self.body, "is+the+address+you+are+connected+from")) << self.body;

        Reply confirmed = p.Post(fwForm({{"action", "confirm"}}));
        p.Finish(confirmed);
        auto saved = p.saved();
        EXPECT_TRUE(saved.Enabled);
        EXPECT_EQ(saved.Preset, "balanced");
        EXPECT_EQ(saved.Allowlist, std::vector<std::string>{"127.0.0.1"});
        EXPECT_EQ(saved.Protection.MaxRetry, 5);
        EXPECT_EQ(p.calls, (std::vector<std::string>{"conntrack 524288", "f2b", "xdp install"}));
        EXPECT_EQ(p.panel.srv->firewall->fwPendingSecs(), 0);

        // Blocking another address arms a change; it is saved once confirmed.
        p.Finish(p.Post(fwForm({{"action", "block"}, {"ip", " 203.0.113.7 "}})));
        EXPECT_TRUE(fwHas(fwTable(), "203.0.113.7"));
        EXPECT_GT(p.panel.srv->firewall->fwPendingSecs(), 0);
        p.Post(fwForm({{"action", "cancel"}}));
        EXPECT_FALSE(fwHas(fwTable(), "203.0.113.7"));
        EXPECT_TRUE(p.saved().Blocklist.empty());

        // Unblock takes only an address or network; an allow rule is saved and confirmed.
        Reply bad = p.Post(fwForm({{"action", "unblock"}, {"ip", "1.2.3.4 --all"}}));
        EXPECT_EQ(servertest::jobOf(bad), "");
        EXPECT_TRUE(std::find(p.calls.begin(), p.calls.end(), "unban 1.2.3.4 --all") ==
                    p.calls.end());
        p.Finish(p.Post(fwForm({{"action", "unblock"}, {"ip", "198.51.100.77"}})));
        EXPECT_EQ(p.calls.back(), "xdp");
        for (const char* call : {"unban 198.51.100.77", "lift 198.51.100.77"})
          EXPECT_TRUE(std::find(p.calls.begin(), p.calls.end(), call) != p.calls.end()) << call;
        // An address the XDP filter still drops fails the job instead of reading done.
        p.xdpFails = true;
        Reply stuck = p.Post(fwForm({{"action", "unblock"}, {"ip", "192.0.2.3"}}));
        p.Finish(stuck);
        auto j = p.panel.srv->jobs->Get(servertest::jobOf(stuck));
        ASSERT_TRUE(j);
        EXPECT_EQ(j->Info().State, job::kFailed);
        p.xdpFails = false;

        // Rules: refused ones change nothing, an allow rule is saved at once.
        for (auto fields :
             {fwForm({{"action", "rule-add"}, {"r_action", "allow"}, {"r_proto", "all"}}),
              fwForm({{"action", "rule-add"},
                      {"r_action", "deny"},
                      {"r_proto", "tcp"},
                      {"r_source", "10.0.0.1"},
                      {"r_dest", "2001:db8::1"}}),
              fwForm({{"action", "rule-del"}, {"idx", "0"}}),
              fwForm({{"action", "rule-del"}, {"idx", "-1"}})}) {
          Reply r = p.Post(fields);
          EXPECT_EQ(servertest::jobOf(r), "") << fields;
        }
        EXPECT_TRUE(p.saved().Rules.empty());
        p.Finish(p.Post(fwForm({{"action", "rule-add"},
                                {"r_action", "allow"},
                                {"r_proto", "tcp"},
                                {"r_port", " 8080 "},
                                {"r_note", "app"}})));
        ASSERT_EQ(p.saved().Rules.size(), 1u);
        EXPECT_EQ(p.saved().Rules[0].Port, "8080");
        EXPECT_TRUE(fwHas(fwTable(), "tcp dport 8080 accept"));

        // Disabling removes the table, confirms at once and keeps the address allowed; its log
        // promises no revert that would not come.
        std::string off = p.Finish(p.Post(fwForm({{"action", "disable"}})));
        EXPECT_FALSE(fwHas(off, "auto-reverts")) << off;
        EXPECT_FALSE(p.saved().Enabled);
        EXPECT_EQ(p.saved().Allowlist, std::vector<std::string>{"127.0.0.1"});
        EXPECT_EQ(p.panel.srv->firewall->fwPendingSecs(), 0);
        EXPECT_EQ(fwTable(), "");
      },
      true);
}

// Two deny rules added one after the other before a confirmation are both loaded, and both are
// saved by it: whether the second comes while the first one's job still runs (a job of the lane
// holds it) or once that job has armed its change.
TEST(FirewallPage, TwoRulesAddedBeforeTheConfirmationAreBothKept) {
  struct Case {
    std::string name;
    bool laneBusy;
  };
  const Case cases[] = {{"while the first rule's job runs", true},
                        {"after the first rule's job, unconfirmed", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system::testing::InPrivateNamespaces(
        [&c] {
          FirewallPanel p;
          p.Finish(p.Post(fwForm({{"action", "apply"}, {"preset", "balanced"}})));
          p.Finish(p.Post(fwForm({{"action", "confirm"}})));
          ASSERT_TRUE(p.saved().Enabled);

          std::promise<void> gate;
          std::shared_future<void> opened = gate.get_future().share();
          std::shared_ptr<job::Job> holder;
          if (c.laneBusy)
            holder = p.panel.srv->jobs->StartRef("Add firewall rule", "firewall",
                                                 [opened](job::Job&) -> base::Result<void> {
                                                   opened.wait();
                                                   return {};
                                                 });
          auto deny = [](const std::string& port) {
            return fwForm({{"action", "rule-add"},
                           {"r_action", "deny"},
                           {"r_proto", "tcp"},
                           {"r_port", port}});
          };
          Reply first = p.Post(deny("8101"));
          if (!c.laneBusy) p.Finish(first);
          Reply second = p.Post(deny("8102"));
          gate.set_value();
          if (holder) {
            // Both are answered with the job that carries them, not with the running one.
            EXPECT_EQ(servertest::jobOf(first), servertest::jobOf(second));
            EXPECT_NE(servertest::jobOf(first), holder->ID);
          }
          std::string log = p.Finish(second);
          EXPECT_EQ(p.panel.srv->jobs->Get(servertest::jobOf(second))->Info().State, job::kSuccess)
              << log;
          for (const char* port : {"tcp dport 8101 drop", "tcp dport 8102 drop"})
            EXPECT_TRUE(fwHas(fwTable(), port)) << port << "\n" << fwTable();

          p.Finish(p.Post(fwForm({{"action", "confirm"}})));
          std::vector<std::string> ports;
          for (const auto& rule : p.saved().Rules) ports.push_back(rule.Port);
          EXPECT_EQ(ports, (std::vector<std::string>{"8101", "8102"}));
        },
        true);
  }
}

// A rule the page refuses comes back on the Rules tab with its reason and every value kept; a
// profile name the page does not offer is refused; the Blocked tab names port-scan bans with
// the time they have left and each fail2ban jail with its state.
TEST(FirewallPage, RefusalsKeepTheInputAndTheBlockedTabNamesEveryBan) {
  FirewallPanel p;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    const char* reason;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"mixed families",
       {{"r_action", "deny"},
        {"r_proto", "udp"},
        {"r_source", "10.0.0.1"},
        {"r_dest", "2001:db8::1"},
        {"r_port", "5353"},
        {"r_note", "dns test"}},
       "Source and destination must both be IPv4 or both IPv6 addresses.",
       {R"(value="10.0.0.1")", R"(<option value="2001:db8::1" selected>)",
        R"(<option value="deny" selected>)", R"(<option value="udp" selected>)", R"(value="5353")",
        R"(value="dns test")"}},
      {"a bad interface",
       {{"r_action", "allow"}, {"r_proto", "tcp"}, {"r_port", "8080"}, {"r_iface", "eth0;x"}},
       "There is no network interface of that name.",
       {R"(<option value="eth0;x" selected>)", R"(value="8080")"}},
      {"a bad port",
       {{"r_action", "allow"}, {"r_proto", "tcp"}, {"r_port", "80;drop"}},
       "Ports are numbers from 1 to 65535",
       {R"(value="80;drop")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fields = "&action=rule-add&tab=rules";
    for (const auto& [k, v] : c.fields) fields += "&" + k + "=" + httpd::QueryEscape(v);
    Reply r = p.Post(fields);
    EXPECT_EQ(r.status, 422);
    EXPECT_TRUE(fwHas(r.body, c.reason)) << r.body;
    EXPECT_TRUE(fwHas(r.body, R"(role="alert")"));
    for (const auto& k : c.kept) EXPECT_TRUE(fwHas(r.body, k)) << k;
    EXPECT_TRUE(p.saved().Rules.empty());
  }

  Reply evil = p.Post(fwForm({{"action", "apply"}, {"preset", "Active evil"}}));
  EXPECT_EQ(servertest::jobOf(evil), "");
  EXPECT_TRUE(fwHas(evil.body, "flash=Unknown+protection+profile")) << evil.body;
  EXPECT_EQ(p.saved().Preset, "");

  config::Config c = *p.panel.srv->cfg.Get();
  c.Firewall.Enabled = true;
  c.Firewall.Protection.Bruteforce = true;
  p.panel.srv->cfg.Set(c);
  Reply page = p.panel.Do("GET", "/app/firewall?tab=blocked", {"-H", "Cookie: " + p.admin});
  for (const char* text : {"192.0.2.66", "port scan", "lifted in 1 h 5 min", "fail2ban jails",
                           ">panel-login<", "not running", "running"})
    EXPECT_TRUE(fwHas(page.body, text)) << text;
}

TEST(FirewallPage, Helpers) {
  EXPECT_EQ(conntrackSize(512 * 1024), 65536);
  EXPECT_EQ(conntrackSize(int64_t{8} * 1024 * 1024), 524288);
  auto ifaces = netInterfaces();
  EXPECT_TRUE(std::find(ifaces.begin(), ifaces.end(), "lo") == ifaces.end());
}

}  // namespace
}  // namespace panel::server
