#include "internal/server/system/setup.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/dns/zone.h"
#include "internal/server/server_test_fixture.h"
#include "internal/server/sites/site_facts.h"

namespace panel::server {
namespace {

using servertest::Panel;

// The wizard's view over the panel's stores, with the host facts the test chooses.
struct ViewCase {
  const char* name;
  std::function<void(Panel&)> prepare;
  std::vector<std::string> detected;  // the server's IPv4 addresses
  std::vector<std::string> shared;    // the shared set
  std::function<void(const SetupView&)> check;
};

// The wizard over the panel's stores with the host's side given by ops.
std::unique_ptr<SetupPage> setupPageOf(Panel& p, SetupPageOps ops) {
  Server& s = *p.srv;
  return std::make_unique<SetupPage>(SetupPageDeps{.cfg = s.cfg,
                                                   .store = *s.store,
                                                   .jobs = *s.jobs,
                                                   .kit = *s.kit,
                                                   .dns = static_cast<SiteServices&>(*s.sites).dns,
                                                   .plans = *s.plans,
                                                   .runner = *s.setupRunner,
                                                   .ops = std::move(ops)});
}

SetupView viewOf(Panel& p, const ViewCase& c) {
  SetupPageOps ops;
  ops.hostFacts = [] {
    sysinfo::Info i;
    i.CPUs = 4;
    i.MemTotalKB = 8 * 1048576;
    i.DiskTotalKB = 100 * 1048576;
    i.DiskUsedKB = 60 * 1048576;
    return i;
  };
  ops.osPretty = [] { return std::string("Debian GNU/Linux 12 (bookworm)"); };
  ops.serverIPs = [&c] { return c.detected; };
  ops.sharedIPSet = [&c] { return c.shared; };
  ops.webVariant = [] { return std::string(); };
  ops.webVariants = [] { return std::vector<Choice>{{"nginx", "nginx", ""}}; };
  ops.dbEngines = [] { return std::vector<Choice>{}; };
  ops.dbInstalled = [] { return std::string(); };
  ops.readyMailStacks = [] {
    return std::vector<Choice>{{"exim-rspamd", "Exim + Rspamd", "The default"}};
  };
  ops.phpInstalled = [] { return false; };
  return setupPageOf(p, std::move(ops))->buildSetupView();
}

// A fresh configuration names mail after the host as it was ("e2e-host"): the wizard's new
// host name must reach mail too, or the MX of the master zone names no host name.
TEST(SetupMail, FollowsThePanelHostNameUnlessSetApart) {
  struct Case {
    const char* panel;
    const char* mail;
    bool follows;
  } cases[] = {
      {"e2e-host", "e2e-host", true},
      {"panel.example.test", "", true},
      {"panel.example.test", " panel.example.test ", true},
      {"panel.example.test", "mail.example.test", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.panel) + " / " + c.mail);
    config::Config cfg;
    cfg.Panel.Hostname = c.panel;
    cfg.Mail.Hostname = c.mail;
    EXPECT_EQ(mailFollowsPanel(cfg), c.follows);
  }
}

TEST(SetupView, StartsFromWhatTheHostHas) {
  auto cfgUpdate = [](std::function<void(config::Config&)> f) {
    return [f](Panel& p) { ASSERT_TRUE(p.srv->cfg.Update(f)); };
  };
  const ViewCase cases[] = {
      {"no address anywhere: no rows, no primary",
       cfgUpdate([](config::Config& c) {
         c.Panel.IPs.clear();
         c.Panel.MainIP.clear();
       }),
       {},
       {},
       [](const SetupView& v) {
         EXPECT_TRUE(v.IPRows.empty());
         EXPECT_EQ(v.MainIP, "");
         EXPECT_EQ(v.FirewallSel, "balanced");  // a fresh install
         EXPECT_TRUE(v.PHP);
         EXPECT_EQ(v.RAMGiB, "8.0");
         EXPECT_EQ(v.DiskFree, "40 GiB");
         EXPECT_EQ(v.MailStackSel, "exim-rspamd");
       }},
      {"one address: both nameservers on it; shared rows marked",
       cfgUpdate([](config::Config& c) {
         c.Setup.Complete = true;
         c.Firewall.Enabled = false;
         c.Panel.Hostname = "panel.example.test";
         c.Panel.MainIP.clear();
       }),
       {"192.0.2.10", "192.0.2.11"},
       {"192.0.2.11"},
       [](const SetupView& v) {
         EXPECT_EQ(v.FirewallSel, "off");
         EXPECT_EQ(v.MainIP, "192.0.2.10");
         ASSERT_EQ(v.IPRows.size(), 2u);
         EXPECT_FALSE(v.IPRows[0].Shared);
         EXPECT_TRUE(v.IPRows[1].Shared);
         EXPECT_EQ(v.Domain, "example.test");
         EXPECT_EQ(v.NS1Host, "ns1.example.test");
         EXPECT_EQ(v.NS1IP, "192.0.2.10");
         EXPECT_EQ(v.NS2IP, "192.0.2.11");
         EXPECT_EQ(v.WebmailHost, "webmail.example.test");
         EXPECT_FALSE(v.PHP);
       }},
      {"the longest panel zone is the domain; a Let's Encrypt panel certificate",
       [](Panel& p) {
         ASSERT_TRUE(p.srv->cfg.Update([](config::Config& c) {
           c.Panel.Hostname = "panel.example.test";
           model::ServicesTLS tls;
           for (auto [id, type] : {std::pair{"c1", "custom"}, {"c2", "letsencrypt"}}) {
             model::SiteCert cert;
             cert.ID = id;
             cert.Type = type;
             tls.Certs.push_back(cert);
           }
           tls.Active = {{"panel", "c2"}};
           c.ServicesTLS = tls;
         }));
         for (const char* z : {"example.test", "panel.example.test"}) {
           dns::Zone zone;
           zone.Name = z;
           zone.Type = "master";
           ASSERT_TRUE(state::Save(*p.srv->store, "dnszones", z, zone));
         }
       },
       {"192.0.2.10"},
       {},
       [](const SetupView& v) {
         EXPECT_EQ(v.Domain, "panel.example.test");
         EXPECT_EQ(v.SSLMode, "le");
         EXPECT_EQ(v.NS2IP, "192.0.2.10");
       }},
      {"a host name of one label proposes no domain and no nameservers",
       cfgUpdate([](config::Config& c) { c.Panel.Hostname = "sb-browser"; }),
       {"192.0.2.10"},
       {},
       [](const SetupView& v) {
         EXPECT_EQ(v.Domain, "");
         EXPECT_EQ(v.NS1Host, "");
         EXPECT_EQ(v.NS2Host, "");
         EXPECT_EQ(v.WebmailHost, "");
       }},
  };
  for (const ViewCase& c : cases) {
    SCOPED_TRACE(c.name);
    Panel p(/*setupComplete=*/false);
    c.prepare(p);
    c.check(viewOf(p, c));
  }
}

// The wizard's submission of fields (multipart, as its page sends it) by the session cookie.
servertest::Reply postSetup(Panel& p, const std::string& cookie,
                            const std::vector<std::string>& fields) {
  std::vector<std::string> args = {"-H", "Cookie: " + cookie,
                                   "-H", "X-CSRF-Token: " + p.CSRF(cookie),
                                   "-H", "X-Requested-With: fetch"};
  for (const std::string& f : fields) {
    args.push_back("-F");
    args.push_back(f);
  }
  return p.Do("POST", "/app/setup", args);
}

// What the steps would refuse never starts a setup: a master domain the zone step would
// refuse, a nameserver without an address (the zone step needs it) and a Let's Encrypt e-mail
// that is none. The submission is refused before the host name, the configuration or any job is
// touched, and the wizard stays open.
TEST(SetupSubmission, RefusesWhatItsStepsWouldRefuse) {
  const struct {
    const char* name;
    std::vector<std::string> fields;
    const char* said;
  } cases[] = {
      {"a single label",
       {"master_domain=sb-browser"},
       "master domain: invalid hostname \"sb-browser\" — use a fully-qualified name"},
      {"a blank",
       {"master_domain=exa mple.test"},
       "master domain: invalid hostname \"exa mple.test\""},
      {"a hyphen first",
       {"master_domain=-bad.example.test"},
       "master domain: invalid hostname \"-bad.example.test\""},
      {"a path", {"master_domain=../../etc"}, "master domain: invalid hostname \"../../etc\""},
      {"a nameserver without an address",
       {"master_domain=example.test", "ns1_host=ns1.example.test", "ns1_ip=192.0.2.53",
        "ns2_host=ns2.example.test", "ns2_ip="},
       "nameserver ns2.example.test: enter its IPv4 or IPv6 address"},
      {"a nameserver whose address does not parse",
       {"master_domain=example.test", "ns1_host=ns1.example.test", "ns1_ip=192.0.2.300"},
       "nameserver ns1.example.test: enter its IPv4 or IPv6 address"},
      {"Let's Encrypt with no e-mail address",
       {"ssl_mode=le", "acme_email=ops at example.test"},
       "Let's Encrypt e-mail: not a valid e-mail address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Panel p(/*setupComplete=*/false);
    std::string cookie = p.Cookie("root", "admin");
    std::string hostBefore = p.srv->cfg.Get()->Panel.Hostname;
    std::vector<std::string> fields = {"hostname=panel.example.test", "firewall_preset=off",
                                       "mail_install=on"};
    fields.insert(fields.end(), c.fields.begin(), c.fields.end());
    servertest::Reply got = postSetup(p, cookie, fields);
    EXPECT_EQ(got.status, 400) << got.body;
    EXPECT_TRUE(servertest::has(got, c.said)) << got.body;
    EXPECT_FALSE(p.srv->cfg.Get()->Setup.Complete);
    EXPECT_EQ(p.srv->cfg.Get()->Panel.Hostname, hostBefore);
    EXPECT_TRUE(p.srv->jobs->AllJobs().empty());
    EXPECT_EQ(p.Do("GET", "/app/setup", {"-H", "Cookie: " + cookie}).status, 200);
  }
}

// An accepted submission with every install off: the new host name reaches the hosts file on
// the main address, or on 127.0.1.1 (the hosts file's empty address) when the host knows none,
// so that it resolves on the host; the Let's Encrypt e-mail is kept only as an address, and one
// the wizard would refuse in that mode is not saved in another, the administrator's e-mail
// standing in for it.
TEST(SetupSubmission, AcceptedWritesTheHostNameAndOnlyAnAddressAsTheContactEMail) {
  using HostsLine = std::pair<std::string, std::string>;  // address, host name
  const struct {
    const char* name;
    std::vector<std::string> fields;
    std::vector<HostsLine> hosts;  // what the hosts file was given
    const char* acmeEmail;
  } cases[] = {
      {"no address known, an e-mail without an at sign",
       {"ssl_mode=selfsigned", "acme_email=ops at example.test"},
       {{"", "panel.example.test"}},
       "admin@example.test"},
      {"an address that does not parse, an e-mail without a domain",
       {"ssl_mode=selfsigned", "acme_email=ops@", "main_ip=192.0.2.300"},
       {{"", "panel.example.test"}},
       "admin@example.test"},
      {"the main address and a valid e-mail",
       {"ssl_mode=selfsigned", "acme_email=ops@example.test", "main_ip=192.0.2.10"},
       {{"192.0.2.10", "panel.example.test"}},
       "ops@example.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Panel p(/*setupComplete=*/false);
    ASSERT_TRUE(p.srv->cfg.Update([](config::Config& cfg) {
      cfg.Panel.MainIP.clear();
      cfg.ACME.Email.clear();
    }));
    std::vector<std::string> named;
    std::vector<HostsLine> hosts;
    SetupPageOps ops;
    ops.setHostname = [&named](std::string_view name) -> base::Result<void> {
      named.emplace_back(name);
      return {};
    };
    ops.setHostIdentity = [&hosts](std::string_view ip,
                                   std::string_view host) -> base::Result<void> {
      hosts.push_back({std::string(ip), std::string(host)});
      return {};
    };
    ops.ensureSelfSigned = [](const config::Config&) {};
    ops.clientIP = [](const httpd::Request&) { return std::string("192.0.2.7"); };
    p.srv->setupPage = setupPageOf(p, std::move(ops));

    std::vector<std::string> fields = {"hostname=panel.example.test", "firewall_preset=off",
                                       "admin_email=admin@example.test"};
    fields.insert(fields.end(), c.fields.begin(), c.fields.end());
    servertest::Reply got = postSetup(p, p.Cookie("root", "admin"), fields);
    ASSERT_EQ(got.status, 200) << got.body;
    std::string job = servertest::jobOf(got);
    ASSERT_NE(job, "") << got.body;
    EXPECT_TRUE(p.srv->jobs->Wait(job));

    EXPECT_EQ(named, std::vector<std::string>{"panel.example.test"});
    EXPECT_EQ(hosts, c.hosts);
    auto cfg = p.srv->cfg.Get();
    EXPECT_EQ(cfg->Panel.Hostname, "panel.example.test");
    EXPECT_EQ(cfg->ACME.Email, c.acmeEmail);
    EXPECT_TRUE(cfg->Setup.Complete);
  }
}

// Once set-up has run, /app/setup says so and leads to the settings instead of offering the
// whole wizard again.
TEST(SetupPage, AfterSetUpSaysSoAndLeadsToTheSettings) {
  Panel p(/*setupComplete=*/true);
  servertest::Reply got = p.Do("GET", "/app/setup", {"-H", "Cookie: " + p.Cookie("root", "admin")});
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(servertest::has(got, "<h1>This panel is set up</h1>")) << got.body;
  EXPECT_TRUE(servertest::has(got, "href=\"/app/settings\"")) << got.body;
  EXPECT_FALSE(servertest::has(got, "id=\"wiz-form\"")) << got.body;
  EXPECT_FALSE(servertest::has(got, ">wiz."));
}

}  // namespace
}  // namespace panel::server
