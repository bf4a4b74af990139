// The cut-over of a migration run between two hosts (twohost_testing.h), each serving its DNS
// from a named of its own: the source account stopped, the destination's zone repointed, and
// the soft remap on the source.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/dns/bind_testing.h"
#include "internal/migration/launch.h"
#include "internal/server/migration/twohost_runs_testing.h"
#include "internal/server/migration/twohost_testing.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/testkit/regex.h"

namespace panel::server {
namespace {

using testkit::Regex;

using servertest::has;
using servertest::kDestIP;
using servertest::kSourceIP;
using servertest::Reply;

constexpr const char* kSourceIP6 = "2001:db8::1";
constexpr const char* kDestIP6 = "2001:db8::2";

// What the source's API answers alice's own key: its HTTP status.
std::string statusForKey(const std::string& url, const std::string& key) {
  return dns::testing::Capture(
      "curl -sk -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer " + key + "' " + url +
      "/api/v1/migration/server");
}

bool logged(const std::string& log, const std::string& line) {
  return Regex("==> [0-9:]+  " + line).Finds(log);
}

// The source: alice hosted with the zone alice.example on named, its panel at both addresses.
std::map<std::string, std::string> aliceWithZone(servertest::Panel& p,
                                                 const std::vector<dns::RR>& rows) {
  auto texts = servertest::hostAlice(p);
  EXPECT_TRUE(p.srv->cfg.Update([](config::Config& c) { c.Panel.IPs = {kSourceIP, kSourceIP6}; }));
  servertest::ServeBind(p, "ns1.oldbox.test", kSourceIP, kSourceIP);
  servertest::ServeZone(p, "alice.example", "alice", rows);
  return texts;
}

// The fake service manager that runs either host's named.
struct namedTools : system::testing::FakeTools {
  namedTools() { Add("systemctl", dns::testing::kFakeSystemctl); }
};

// Two hosts serving DNS from named: the source with alice and her zone of rows, the
// destination at kDestIP, whose nameserver is nsHost at nsIP, driven by its administrator.
struct zonedHosts {
  namedTools tools;
  servertest::SourceHost src;
  servertest::Panel dest;
  servertest::MigrateAdmin admin{dest};

  zonedHosts(const std::vector<dns::RR>& rows, const std::string& nsHost, const std::string& nsIP)
      : src([&rows](servertest::Panel& p) { return aliceWithZone(p, rows); }) {
    EXPECT_TRUE(dest.srv->cfg.Update([](config::Config& c) { c.Panel.IPs = {kDestIP}; }));
    servertest::ServeBind(dest, nsHost, nsIP, kDestIP);
  }
};

TEST(MigrationCutover, StopsTheSourceAccountAndRepointsTheLocalZone) {
  servertest::InUserSandbox(
      45000,
      [] {
        // The destination's nameserver still lives at the source's address: its glue in the
        // zone is the panel's own record and stays as it is.
        zonedHosts h({{"www", "A", 0, kSourceIP},
                      {"@", "AAAA", 0, kSourceIP6},
                      {"legacy", "A", 0, "198.51.100.7"},
                      {"@", "TXT", 0, "\"v=spf1 ip4:192.0.2.1 -all\""}},
                     "ns1.alice.example", kSourceIP);
        servertest::SourceHost& src = h.src;
        servertest::Panel& dest = h.dest;
        servertest::MigrateAdmin& admin = h.admin;

        Reply probe = admin.Post({"action=panel-probe", "label=old box", "url=" + src.URL(),
                                  "token=" + src.text("rootkey")});
        EXPECT_TRUE(has(probe, *migration::probeFingerprint(src.URL()))) << probe.body;
        EXPECT_TRUE(has(probe, "The key belongs to root (admin, rw)")) << probe.body;
        std::string conn = admin.save(src.URL(), src.text("rootkey"));
        EXPECT_TRUE(has(admin.Get("/app/migrate"), "old box"));

        auto started = admin.start(conn, "alice", "alice", {"method=archive"});
        std::string log = admin.finish(started.job);
        EXPECT_TRUE(logged(log, "downloading archive of alice \\(attempt 1\\) …")) << log;
        EXPECT_TRUE(Regex("==> [0-9:]+  migration complete\\n$").Finds(log)) << log;
        Reply card = admin.Get(started.url);
        EXPECT_TRUE(has(card, "Migration started — watch the progress below.")) << card.body;
        EXPECT_TRUE(has(card, ">done<")) << card.body;
        // Without the cut-over, the source serves on and the zone came over as it was.
        EXPECT_EQ(statusForKey(src.URL(), src.text("alicekey")), "200");
        EXPECT_EQ(servertest::DigSorted("www.alice.example", "A", "127.0.0.1"),
                  std::string(kSourceIP) + "\n");

        struct Step {
          const char* name;
          std::vector<std::string> panelIPs;
          int repointed;
          std::string www, apex6;
        } steps[] = {
            // An IPv4 address only here: the AAAA record keeps the source's address.
            {"IPv4 here", {kDestIP}, 1, kDestIP, kSourceIP6},
            // The run again with an IPv6 address too: the restore brings the source's records
            // back, and both families are repointed.
            {"both families here", {kDestIP, kDestIP6}, 2, kDestIP, kDestIP6},
        };
        for (const Step& s : steps) {
          SCOPED_TRACE(s.name);
          ASSERT_TRUE(dest.srv->cfg.Update([&](config::Config& c) { c.Panel.IPs = s.panelIPs; }));
          std::string cut = admin.again("run-cutover", started.run);
          EXPECT_TRUE(logged(cut, "suspended alice on the source panel")) << cut;
          EXPECT_TRUE(logged(cut, "DNS cutover: " + std::to_string(s.repointed) +
                                      " record\\(s\\) repointed to this server"))
              << cut;
          EXPECT_TRUE(logged(cut, "migration complete")) << cut;
          EXPECT_EQ(statusForKey(src.URL(), src.text("alicekey")), "401")
              << "alice's own key is refused once the account is suspended at the source";
          EXPECT_EQ(servertest::DigSorted("www.alice.example", "A", "127.0.0.1"), s.www + "\n");
          EXPECT_EQ(servertest::DigSorted("alice.example", "AAAA", "127.0.0.1"), s.apex6 + "\n");
          // Not the source's address, the panel's own glue, another type: all as they were.
          EXPECT_EQ(servertest::DigSorted("legacy.alice.example", "A", "127.0.0.1"),
                    "198.51.100.7\n");
          EXPECT_EQ(servertest::DigSorted("ns1.alice.example", "A", "127.0.0.1"),
                    std::string(kSourceIP) + "\n");
          EXPECT_EQ(servertest::DigSorted("alice.example", "TXT", "127.0.0.1"),
                    "\"v=spf1 ip4:192.0.2.1 -all\"\n");
        }
        auto run = dest.srv->migrationRuns->getMigrationRun("", started.run);
        ASSERT_TRUE(run);
        EXPECT_TRUE(run->SourceStopped);
        EXPECT_TRUE(run->Warnings.empty());
        EXPECT_EQ(run->Phase, "dns");
        EXPECT_TRUE(has(admin.Get(started.url), "The account is suspended on the source panel."));
        // The second start restored an account the first had suspended at the source: here it
        // stays in service.
        auto here = state::Load<model::Account>(*dest.srv->store, "accounts", "alice");
        ASSERT_TRUE(here);
        EXPECT_FALSE(here->Suspended);
      },
      /*net=*/true);
}

// Sites named for the soft remap get this server's address beside the source's in the
// source's own zone, except where the source serves no DNS for the site: that one is skipped
// without a warning. The destination's zone is left as the transfer brought it.
TEST(MigrationCutover, TheSoftRemapAddsThisServerWhereTheSourceServesTheSite) {
  servertest::InUserSandbox(
      45000,
      [] {
        zonedHosts h({{"www", "A", 0, kSourceIP}}, "ns1.newbox.test", kDestIP);
        servertest::SourceHost& src = h.src;
        servertest::Panel& dest = h.dest;
        servertest::MigrateAdmin& admin = h.admin;
        std::string conn = admin.save(src.URL(), src.text("rootkey"));

        auto launched = migration::launchMigration(
            *dest.srv->migrationRuns, {.owner = "root",
                                       .connID = conn,
                                       .connLabel = "old box",
                                       .sourceAccount = "alice",
                                       .localAccount = "alice",
                                       .method = "files",
                                       .siteRemap = {"www.alice.example", "blog.example"}});
        ASSERT_TRUE(launched) << launched.error().message();
        std::string log = admin.finish(launched->job);
        EXPECT_TRUE(Regex("==> [0-9:]+  files: (\\d+)/\\1 in place, "
                          "0 failed")
                        .Finds(log))
            << log;
        EXPECT_TRUE(logged(log,
                           "added this server's IP to www.alice.example on the source "
                           "\\(both servers now serve it\\)"))
            << log;
        EXPECT_NE(log.find("\n-- blog.example: the source isn't authoritative for its DNS — "
                           "skipped\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("!! soft DNS remap"), std::string::npos) << log;
        EXPECT_TRUE(logged(log, "migration complete")) << log;

        EXPECT_EQ(servertest::DigSorted("www.alice.example", "A", kSourceIP),
                  std::string(kSourceIP) + "\n" + kDestIP + "\n");
        EXPECT_EQ(servertest::DigSorted("www.alice.example", "A", "127.0.0.1"),
                  std::string(kSourceIP) + "\n");
        auto run = dest.srv->migrationRuns->getMigrationRun("", launched->run.ID);
        ASSERT_TRUE(run);
        EXPECT_TRUE(run->Warnings.empty());
        EXPECT_EQ(run->Phase, "dns-remap");
        EXPECT_EQ(run->Status, "done");
        EXPECT_FALSE(run->SourceStopped);
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::server
