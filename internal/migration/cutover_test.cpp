/*
 * Runs the cutover step of a migration against in-memory DNS zones and a local test server that
 * plays the source panel. The fixture prepares one account's zone, and the main test sends a run
 * through migrateCutover, then checks the zone, the log, the run's warnings and the request bodies
 * the source received. The later dnsCutover calls work on the zone as that first cutover left it,
 * so their expected counts depend on the order of the calls.
 */
#include "internal/migration/cutover.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/temp_dir_testing.h"
#include "internal/dns/manager.h"
#include "internal/dns/memory_engine_testing.h"
#include "internal/httpd/test_server.h"
#include "internal/state/state.h"

namespace panel::migration {
namespace {

TEST(Cutover, PrimaryAddressesAreTheFirstOfEachFamily) {
  struct Case {
    const char* name;
    std::vector<std::string> ips;
    std::string v4, v6;
  } cases[] = {
      {"both, trimmed",
       {" not-an-ip ", " 2001:db8::1 ", "192.0.2.1 ", "192.0.2.2"},
       "192.0.2.1",
       "2001:db8::1"},
      {"mapped counts as IPv4",
       {"::ffff:192.0.2.9", "2001:db8::2"},
       "::ffff:192.0.2.9",
       "2001:db8::2"},
      {"none", {"", "x"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [v4, v6] = localPrimaryIPs(c.ips);
    EXPECT_EQ(v4, c.v4);
    EXPECT_EQ(v6, c.v6);
  }
}

// alice's zones on the in-memory engine, her run, and a source that refuses the suspension and
// serves one of two sites' DNS.
struct cutoverFixture {
  // Declaration order matters: the manager and the runs are built on the store, so it comes before
  // them. The server is last and therefore destroyed first, because its handler uses this fixture
  // and appends to addipBodies.
  base::TempDir root{"migration-cutover"};
  std::unique_ptr<state::Store> store = *state::Store::Open(root.path());
  dns::testing::MemoryZones memory;
  dns::Manager m{*store, memory.factory()};
  job::Manager jobs{int64_t{0}};
  MigrationRuns runs{
      {.store = *store, .root = root.path(), .sessionSecret = std::string(32, 'k'), .jobs = jobs}};
  std::vector<std::string> addipBodies;
  httpd::httptest::TestServer src{[this](httpd::ResponseWriter& w, httpd::Request& r) {
    std::string body = r.Body ? httpd::ReadAll(*r.Body).value_or("") : "";
    // This branch returns before the body is recorded, so addipBodies holds just the requests that
    // are not suspensions.
    if (r.URL.Path == "/api/v1/migration/suspend") {
      w.WriteHeader(403);
      (void)w.Write(R"({"code":"forbidden","error":"this API key is read-only"})");
      return;
    }
    addipBodies.push_back(body);
    if (body.find("shop.alice.example") != std::string::npos) {
      (void)w.Write(R"({"zone":"alice.example","added":2})");
    } else {
      w.WriteHeader(404);
      (void)w.Write(R"({"code":"not_found","error":"this server is not authoritative for x"})");
    }
  }};

  cutoverFixture() {
    dns::Record rec;
    rec.Family = "bind";
    EXPECT_TRUE(state::Save(*store, "dns", "server", rec));
    EXPECT_TRUE(m.AddNameserver("ns1.panel.test", "192.0.2.1"));
    EXPECT_TRUE(m.CreateMasterZone("alice.example", "alice"));
    // Of these, @, www and v6 hold source addresses, here already points at this server, and other
    // belongs to neither. The TXT record quotes a source address as text and must not count as
    // repointed.
    EXPECT_TRUE(m.ApplyRecords(
        "alice.example",
        {{.Name = "@", .Type = "A", .TTL = 3600, .Content = "203.0.113.5"},
         {.Name = "www", .Type = "A", .TTL = 3600, .Content = "203.0.113.5"},
         {.Name = "v6", .Type = "AAAA", .TTL = 3600, .Content = "2001:db8::5"},
         {.Name = "here", .Type = "A", .TTL = 3600, .Content = "192.0.2.10"},
         {.Name = "other", .Type = "A", .TTL = 3600, .Content = "198.51.100.1"},
         {.Name = "txt", .Type = "TXT", .TTL = 3600, .Content = "\"203.0.113.5\""}}));
  }
  std::map<std::string, std::string> addresses() {
    std::map<std::string, std::string> out;
    auto records = m.ZoneRecords("alice.example");
    EXPECT_TRUE(records);
    for (const dns::RR& r : records.value_or(std::vector<dns::RR>{})) {
      // Keys join name and type, as in "www A", so an A and an AAAA record of one name would stay
      // apart.
      if (r.Type == "A" || r.Type == "AAAA") out[r.Name + " " + r.Type] = r.Content;
    }
    return out;
  }
};

TEST(Cutover, RepointsTheSourcesAddressesAndWarnsWhatFailed) {
  cutoverFixture f;
  auto c = newMigClient("https://127.0.0.1:" + f.src.Port(), "k",
                        *probeFingerprint("https://127.0.0.1:" + f.src.Port()));
  ASSERT_TRUE(c);
  model::MigrationRun run;
  run.SourceAccount = "alice";
  run.LocalAccount = "alice";
  run.Suspend = true;
  run.DNSCutover = true;
  // One domain for each answer of the handler: the first is accepted, the second gets the 404.
  run.SiteRemap = {"shop.alice.example", "other.test"};
  ASSERT_TRUE(f.runs.saveMigrationRun(run));
  backup::Manifest m;
  m.SourceIPs = {" 203.0.113.5", "2001:db8::5", "192.0.2.10"};
  base::StringWriter log;

  // Only an IPv4 address here: AAAA records stay.
  migrateCutover(run, **c, m, {.dns = f.m, .runs = f.runs, .panelIPs = {"192.0.2.10"}}, log);
  EXPECT_EQ(f.addresses(), (std::map<std::string, std::string>{{"@ A", "192.0.2.10"},
                                                               {"www A", "192.0.2.10"},
                                                               {"v6 AAAA", "2001:db8::5"},
                                                               {"here A", "192.0.2.10"},
                                                               {"other A", "198.51.100.1"}}));
  EXPECT_NE(log.str().find("==> DNS alice.example: repointed 2 record(s)"), std::string::npos);
  EXPECT_NE(log.str().find("==> DNS cutover: 2 record(s) repointed to this server"),
            std::string::npos);
  EXPECT_FALSE(run.SourceStopped);
  // Only the refused suspension becomes a warning; the site whose DNS the source does not serve is
  // just logged as skipped.
  ASSERT_EQ(run.Warnings.size(), 1u);
  EXPECT_EQ(run.Warnings[0],
            "source account \"alice\" is STILL LIVE on the old server — suspend "
            "failed: remote panel: this API key is read-only");
  EXPECT_NE(log.str().find("==> added this server's IP to shop.alice.example on the source"),
            std::string::npos);
  EXPECT_NE(log.str().find("-- other.test: the source isn't authoritative for its DNS — skipped"),
            std::string::npos);
  ASSERT_EQ(f.addipBodies.size(), 2u);
  EXPECT_NE(f.addipBodies[0].find("\"ips\":[\"192.0.2.10\"]"), std::string::npos);
  EXPECT_EQ(run.Phase, "dns-remap");
  // Reads the run back from the store, which shows that the warning was saved and not merely set
  // on the local object.
  EXPECT_EQ(f.runs.getMigrationRun("", run.ID)->Warnings.size(), 1u);

  // Nothing to point at.
  base::StringWriter none;
  EXPECT_EQ(dnsCutover(f.m, "alice", m.SourceIPs, {"bogus"}, none), 0);
  EXPECT_NE(none.str().find("!! DNS cutover: this server has no configured IP to point at"),
            std::string::npos);
  // With an IPv6 address the AAAA record follows; nothing else is left to change.
  base::StringWriter six;
  // The A records were moved by the first cutover, so v6 is the single change and the result is 1.
  EXPECT_EQ(dnsCutover(f.m, "alice", m.SourceIPs, {"192.0.2.10", "2001:db8::10"}, six), 1);
  EXPECT_EQ(f.addresses()["v6 AAAA"], "2001:db8::10");
}

}  // namespace
}  // namespace panel::migration
