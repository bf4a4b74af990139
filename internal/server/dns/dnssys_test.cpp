/*
 * Drives the DNS system page end to end: requests go through a Panel fixture, and the checks look
 * at the reply, at the manager's saved configuration or, in one test, at the options file of a
 * real named. DNSSysPanel carries the in-memory setup, which saves an engine record, adds one
 * nameserver and wires the pages before the first request. The BIND settings test builds the same
 * pieces by hand, since it needs the real engine. Engine settings are saved by jobs, so those
 * tests take the job id from the redirect and wait for it before they read a result.
 */
#include "internal/server/dns/dnssys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "internal/dns/bind.h"
#include "internal/dns/bind_testing.h"
#include "internal/dns/memory_engine_testing.h"
#include "internal/httpd/http.h"
#include "internal/server/dns/domains.h"
#include "internal/server/server_test_fixture.h"

namespace panel::server {
namespace {

using servertest::has;
using servertest::Panel;
using servertest::Reply;

// The DNS pages of p over the manager m, on a host whose one address is hostIP.
void wirePages(Panel& p, dns::Manager& m, std::string hostIP) {
  // The domains pages are made first, because the DNS system page below keeps a reference to this
  // very object.
  p.srv->domainsPages = std::make_unique<DomainsPages>(DomainsPagesDeps{
      .dns = m, .kit = *p.srv->kit, .accounts = *p.srv->accounts, .cfg = p.srv->cfg});
  // The two callbacks stand in for facts of the host, so the page does not depend on the machine's
  // addresses or on a running SQL server.
  p.srv->dnssysPage = std::make_unique<DNSSysPage>(
      DNSSysPageDeps{.dns = m,
                     .jobs = *p.srv->jobs,
                     .kit = *p.srv->kit,
                     .domains = *p.srv->domainsPages,
                     .hostIPs = [hostIP] { return std::vector<std::string>{hostIP}; },
                     .sqlAvailable = [] { return true; }});
}

// The panel with the DNS system page over a manager whose engine keeps zones in memory.
struct DNSSysPanel {
  // The order of the members matters: m is built from the store in p, and its engine factory uses
  // zones, mu and calls, so these must be made before m and destroyed after it.
  Panel p;
  std::map<std::string, std::string> zones;
  std::mutex mu;
  int calls = 0;
  // Each call makes a new MemoryEngine over the same map, so the zones last longer than a single
  // engine object. The record and configuration passed in are ignored.
  dns::Manager m{*p.srv->store,
                 [this](const dns::Record&,
                        const dns::Config&) -> base::Result<std::unique_ptr<dns::Provider>> {
                   return std::unique_ptr<dns::Provider>(
                       std::make_unique<dns::testing::MemoryEngine>(zones, mu, calls));
                 }};
  std::string admin = p.Cookie("root", "admin");
  std::string alice = p.Cookie("alice", "user");

  explicit DNSSysPanel(std::string family = "bind", std::string mode = "local") {
    // The record goes straight into the store, so the page finds an engine of this family and mode
    // although nothing is installed on the host.
    dns::Record rec;
    rec.Family = family;
    rec.Mode = mode;
    EXPECT_TRUE(state::Save(*p.srv->store, "dns", "server", rec));
    EXPECT_TRUE(m.AddNameserver("ns1.panel.test", "192.0.2.1"));
    wirePages(p, m, "192.0.2.10");
  }
  Reply post(const std::string& path, const std::string& form) {
    // The form is appended to the body as it is, so callers must pass it already URL-encoded. The
    // request is made as the administrator, with a CSRF token drawn from the same cookie.
    return p.Do("POST", path,
                {"-H", "Cookie: " + admin, "--data", "csrf=" + p.CSRF(admin) + "&" + form});
  }
  Reply get(const std::string& path, const std::string& cookie = "") {
    return p.Do("GET", path, {"-H", "Cookie: " + (cookie.empty() ? admin : cookie)});
  }
  std::string location(const Reply& r) {
    // A header that cannot be decoded gives an empty string, which then fails the comparison in
    // the test rather than stopping it here.
    return httpd::QueryUnescape(r.header.Get("Location")).value_or("");
  }
};

TEST(DNSEngineStatus, ShowsThePowerDNSVersionThoughItsCommandExitsWith99) {
  if (::access("/usr/sbin/pdns_server", X_OK) != 0) GTEST_SKIP() << "pdns-server missing";
  std::string version = dnsEngineStatus("powerdns").second;
  EXPECT_FALSE(version.empty());
  EXPECT_NE(version.find('.'), std::string::npos) << version;
  // A leading digit shows that the number was cut out of the command's output, without the product
  // name before it.
  EXPECT_TRUE(version[0] >= '1' && version[0] <= '9') << version;
}

TEST(DNSSysPage, OpensTheTabsAndKeepsAccountsOut) {
  DNSSysPanel d;
  // The account exists, so the 403 below is about its role and not about an unknown user.
  d.p.AddAccount("alice");
  EXPECT_EQ(d.get("/app/dnssys", d.alice).status, 403);
  struct Case {
    std::string tab, shows;
  } cases[] = {
      {"", "Add nameserver"},
      {"server", "Switch to this engine"},
      {"nonsense", "Add nameserver"},
      {"settings", "BIND settings"},
      {"clientns", "Client nameservers"},
      {"zonedefaults", "Defaults for new zones"},
      {"backup", "Download full backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tab);
    Reply r = d.get("/app/dnssys?tab=" + c.tab);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r, c.shows)) << r.body;
    EXPECT_TRUE(has(r, "BIND 9"));  // the engine strip
  }
}

TEST(DNSSysPage, RequestActionsRefuseAndBoundWhatTheyAreGiven) {
  DNSSysPanel d;
  // A refused nameserver comes back in its form, what was typed kept and the reason beside
  // the field it is about.
  struct Refused {
    const char* name;
    const char* form;
    const char* erred;  // the field the reason stands beside
    const char* kept;
  };
  const Refused refusals[] = {
      {"bad host name", "hostname=not+a+host&ip=192.0.2.5", "hostname", "value=\"192.0.2.5\""},
      {"bad address", "hostname=ns9.example.test&ip=192.0.2.999", "ip",
       "value=\"ns9.example.test\""},
  };
  for (const Refused& c : refusals) {
    SCOPED_TRACE(c.name);
    Reply r = d.post("/app/dnssys", std::string("action=ns-add&tab=engine&") + c.form);
    EXPECT_EQ(r.status, 422);
    EXPECT_TRUE(has(r, c.kept)) << r.body;
    // The reason must follow the input inside the same label: searching backwards from the reason,
    // the nearest "<label" has to lie before the input, or another label would have opened between
    // the two.
    size_t input = r.body.find(std::string("name=\"") + c.erred + "\"");
    size_t reason = r.body.find("class=\"field-error\"");
    ASSERT_NE(input, std::string::npos);
    EXPECT_TRUE(reason != std::string::npos && reason > input &&
                r.body.rfind("<label", reason) < input)
        << "the reason stands in the field's label: " << r.body;
    // The one nameserver is the fixture's own, so a count of 1 means the refused one was not
    // added.
    EXPECT_EQ(d.m.Config().Nameservers.size(), 1u);
  }
  Reply r;

  r = d.post("/app/dnssys", "action=install&tab=engine&engine=powerdns-remote");
  // The exact match shows that no job id follows the tab, so this install, posted without any
  // details of the remote, started nothing.
  EXPECT_EQ(d.location(r), "/app/dnssys?tab=engine");

  dns::ZoneDefaults before = d.m.Defaults();
  r = d.post("/app/dnssys",
             "action=save-zone-defaults&default_ttl=30&min_ttl=0&serial_fmt=weekly&blocklist=+Big"
             ".Example%0A%0Aother.test");
  EXPECT_EQ(d.location(r), "/app/dnssys?tab=zonedefaults&ok=1");
  dns::ZoneDefaults z = d.m.Config().Defaults;
  // The posted 30 is raised to 60 and the minimum of 0 to 1, while the refresh time, which was not
  // posted, comes out as 86400. The unknown serial format "weekly" leaves the earlier one in
  // place.
  EXPECT_EQ(z.DefaultTTL, 60);
  EXPECT_EQ(z.MinTTL, 1);
  EXPECT_EQ(z.Refresh, 86400);
  EXPECT_EQ(z.SerialFmt, before.SerialFmt);
  EXPECT_EQ(z.Blocklist, (std::vector<std::string>{"big.example", "other.test"}));
  EXPECT_TRUE(has(d.get(d.location(r)), "Zone defaults saved."));
}

TEST(DNSSysPage, PowerDNSSettingsRunAsAJobWithTheirBounds) {
  DNSSysPanel d("powerdns", "local");
  // Only the action and the tab are posted, so the values checked below are what absent fields
  // turn into.
  Reply r = d.post("/app/dnssys", "action=save-pdns-settings&tab=settings");
  ASSERT_EQ(r.status, 303);
  std::string loc = d.location(r);
  ASSERT_TRUE(loc.starts_with("/app/dnssys?tab=enginesettings&job=")) << loc;
  // The job id is the last part of the address, so everything after the four characters of "job="
  // belongs to it.
  std::string id = loc.substr(loc.find("job=") + 4);
  base::Ignore(d.p.srv->jobs->Wait(id));
  auto s = d.m.Config().PDNS;
  EXPECT_EQ(s.DefaultTTL, 0);
  EXPECT_EQ(s.MaxTCPConnections, 1);
  EXPECT_EQ(s.LogLevel, 4);
  EXPECT_FALSE(s.HideVersion);
  Reply page = d.get(loc);
  EXPECT_TRUE(has(page, "data-job-id=\"" + id + "\""));
}

// BIND settings saved while the first save's job still runs (held by the engine lock, as a zone
// change or an engine switch holds it): once the lane is idle, the options file the real named
// runs on holds the last save, and the later saves were answered with the job that wrote it.
TEST(DNSSysPage, BindSettingsSavedWhileTheFirstSaveRunsReachTheOptionsFile) {
  dns::testing::InBindSandbox([] {
    system::testing::FakeTools tools;
    tools.Add("systemctl", dns::testing::kFakeSystemctl);
    Panel p;
    dns::Record rec{.Family = "bind", .Mode = "local", .Service = "named"};
    ASSERT_TRUE(state::Save(*p.srv->store, "dns", "server", rec));
    // No engine factory is passed here, unlike in DNSSysPanel, so the manager works with its own
    // BIND engine.
    dns::Manager m(*p.srv->store);
    ASSERT_TRUE(m.AddNameserver("ns1.panel.test", "127.0.0.1"));
    wirePages(p, m, "127.0.0.1");
    std::string admin = p.Cookie("root", "admin");
    auto save = [&](const std::string& form) {
      Reply r =
          p.Do("POST", "/app/dnssys",
               {"-H", "Cookie: " + admin, "--data",
                "csrf=" + p.CSRF(admin) + "&action=save-bind-settings&tab=enginesettings&" + form});
      std::string loc = httpd::QueryUnescape(r.header.Get("Location")).value_or("");
      size_t at = loc.find("job=");
      return at == std::string::npos ? std::string() : loc.substr(at + 4);
    };

    std::vector<std::string> jobs;
    {
      // The lock covers all three posts and is released at the end of this block. It must be gone
      // before the waits below, since the jobs need the engine to finish.
      auto hold = m.LockEngine();
      jobs.push_back(save("hide_version=on&rate_limit=20"));
      jobs.push_back(save("minimal_responses=on&tcp_clients=77"));
      jobs.push_back(save("minimal_responses=on&tcp_clients=88&also_notify=192.0.2.7"));
    }
    ASSERT_FALSE(jobs[0].empty());
    // The second save gets a job of its own because the first is already running; the third joins
    // the second, which is still waiting.
    EXPECT_NE(jobs[1], jobs[0]);
    EXPECT_EQ(jobs[2], jobs[1]);
    ASSERT_TRUE(p.srv->jobs->Wait(jobs[2])) << *p.srv->jobs->Log(jobs[2]);
    EXPECT_TRUE(p.srv->jobs->Wait(jobs[0])) << *p.srv->jobs->Log(jobs[0]);

    std::string options = system::testing::ReadText(dns::kBindOptions);
    EXPECT_TRUE(has(options, "minimal-responses yes;")) << options;
    EXPECT_TRUE(has(options, "tcp-clients 88;")) << options;
    EXPECT_TRUE(has(options, "192.0.2.7")) << options;
    // A save replaces the whole form: the version and rate limit settings of the first save were
    // absent from the last one, so they must be gone.
    EXPECT_FALSE(has(options, "version none;")) << options;
    EXPECT_FALSE(has(options, "rate-limit")) << options;
    EXPECT_EQ(std::system("rndc status >/dev/null 2>&1"), 0);
  });
}

TEST(DNSSysPage, TheFullBackupDownloadsAndItsRestorePreviews) {
  DNSSysPanel d;
  // The zone gives the restore preview something to list.
  ASSERT_TRUE(d.m.CreateMasterZone("a.test", "alice"));
  Reply r = d.get("/app/dnssys?backup=1");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(
      r.header.Get("Content-Disposition").starts_with("attachment; filename=\"dns-system-backup-"));
  std::string file = d.p.tmp / "full.tar.gz";
  // The archive is written byte for byte in binary mode, so the upload below sends back exactly
  // what was downloaded.
  std::ofstream(file, std::ios::binary) << r.body;
  r = d.p.Do("POST", "/app/dnssys",
             {"-H", "Cookie: " + d.admin, "-F", "csrf=" + d.p.CSRF(d.admin), "-F",
              "action=restore-inspect", "-F", "file=@" + file});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "Restore the DNS system")) << r.body;
  EXPECT_TRUE(has(r, "name=\"config\""));
  EXPECT_TRUE(has(r, "value=\"a.test\" checked"));
}

}  // namespace
}  // namespace panel::server
