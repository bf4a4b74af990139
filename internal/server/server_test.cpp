/*
 * Tests what New sets up on a temporary root and what the finished server then does with jobs,
 * watchers, site records and tokens. Several tests build a servertest::Panel, which runs New on
 * its own directory, and then inspect the server's members and the files under that directory.
 * Those that need a key file in place first, or expect New to fail, load the config and call New
 * themselves. The event tests subscribe, wait for one event within a time limit and close the
 * subscription. The remaining tests call free functions directly, and one of them has to restore a
 * process-wide value when it is done.
 */
#include "internal/server/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "internal/base/file.h"
#include "internal/ledger/ledger.h"
#include "internal/mail/stack.h"
#include "internal/migrate/migrate.h"
#include "internal/model/site.h"
#include "internal/notify/notify.h"
#include "internal/server/access/profile.h"
#include "internal/server/facts.h"
#include "internal/server/server_test_fixture.h"
#include "internal/server/sites/site_facts.h"
#include "internal/server/system/setup.h"
#include "internal/server/watchers.h"
#include "internal/server/webstack/webservers.h"
#include "internal/state/state.h"

namespace panel::server {
namespace {

using httpd::httptest::TempDir;

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray special
// bit also fails a comparison with 0600. If stat fails, the test is marked failed and the zeroed
// struct gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(New, PreparesAFreshRoot) {
  servertest::Panel p;
  std::string root = p.dir.path.string();
  for (const char* key : {"/etc/session.key", "/etc/api.key"}) {
    SCOPED_TRACE(key);
    auto bytes = base::ReadFile(root + key);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 32u);
    EXPECT_EQ(modeOf(root + key), 0600u);
  }
  // Both dereferences rely on the loop above: its ASSERT_TRUE has already ended the test if either
  // key could not be read.
  EXPECT_EQ(p.srv->sessionSecret, *base::ReadFile(root + "/etc/session.key"));
  EXPECT_EQ(p.srv->apiKeyPepper, *base::ReadFile(root + "/etc/api.key"));
  EXPECT_EQ(modeOf(root + "/etc"), 0750u);
  EXPECT_TRUE(p.srv->plans->Exists("Default"));
  EXPECT_TRUE(base::IsDir(root + "/var/log/jobs"));
  EXPECT_EQ(p.srv->acmeDNSToken.size(), 32u);
}

TEST(New, KeepsALongSessionSecretAndReplacesAShortOne) {
  struct Case {
    const char* name;
    size_t size;
    bool kept;
  };
  // The 20-byte secret must give way to a new one of 32 bytes, while the 64-byte one must survive
  // whole, not cut down to 32.
  const Case cases[] = {{"short", 20, false}, {"long", 64, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string old(c.size, 'k');
    ASSERT_TRUE(base::MkdirAll(dir / "etc", 0750));
    // The old key has to be on disk before New runs, because New picks the session secret while it
    // builds the server.
    ASSERT_TRUE(base::WriteFileAtomic(dir / "etc/session.key", old, 0600));
    auto cfg = config::Load(dir.path.string());
    ASSERT_TRUE(cfg);
    cfg->Panel.IPs = {"192.0.2.10"};
    auto srv = New(std::move(*cfg));
    ASSERT_TRUE(srv) << srv.error().message();
    EXPECT_EQ((*srv)->sessionSecret == old, c.kept);
    EXPECT_EQ((*srv)->sessionSecret.size(), c.kept ? c.size : 32u);
  }
}

TEST(New, FailsWithoutASessionSecretItCanWrite) {
  TempDir dir;
  auto cfg = config::Load(dir.path.string());
  ASSERT_TRUE(cfg);
  // A directory where the key file should be cannot be read or replaced.
  ASSERT_TRUE(base::MkdirAll(dir / "etc/session.key", 0750));
  EXPECT_FALSE(New(std::move(*cfg)));
}

TEST(New, RecordsThePanelAndRunsTheStartUpMigrations) {
  servertest::Panel p;
  auto entries = ledger::List();
  ASSERT_TRUE(entries);
  std::vector<std::string> components;
  for (const ledger::Entry& e : *entries) components.push_back(e.Component);
  // The whole vector is compared, so a further component or another order fails too.
  EXPECT_EQ(components, (std::vector<std::string>{"host", "panel"}));
  EXPECT_TRUE(p.srv->store->Exists("ledger-host", "host")) << "what the host had is noted";
  std::string prior = p.dir / "etc/prior-hostname";
  // An unreadable file becomes an empty string, which has no final newline, so a missing file
  // fails here as well.
  EXPECT_TRUE(base::ReadFile(prior).value_or("").ends_with("\n"));
  EXPECT_EQ(modeOf(prior), 0600u);
  // Over the stand-in of the site list no migration counts as done: it would have read no site.
  EXPECT_EQ(migrate::migrationLevel(*p.srv->store), p.srv->sites->standIn() ? 0 : 2);
}

TEST(New, AnnouncesFinishedJobsAndReportsFailures) {
  servertest::Panel p;
  // Root's wish to hear of failed jobs is stored before the job starts, so it is in place when the
  // job fails.
  ASSERT_TRUE(updateProfile(*p.srv->store, "root", [](model::Profile& prof) {
    prof.Notify.JobFailed = true;
    return std::string();
  }));
  // Subscribing comes before Start because the job fails at once; its event then reaches sub live
  // and does not depend on the replay.
  auto [sub, replay] = p.srv->events->Subscribe({"job"}, "", 0);
  auto j = p.srv->jobs->Start(
      "Break things", [](job::Job&) -> base::Result<void> { return base::Err("it broke"); });
  auto ev = sub.Receive(base::Context(), std::chrono::seconds(10));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Scope, events::kAdminScope);
  // The closing quote is part of the search, so an id such as j1 is not found inside j10.
  EXPECT_NE(ev->Data.find("\"id\":\"" + j->Info().ID + "\""), std::string::npos) << ev->Data;
  // The failure is reported after the announcement, by the same task.
  notify::notifyLog feed;
  // Polls up to 3000 times with 10 ms pauses, about 30 seconds, and stops at the first entry.
  for (int i = 0; i < 3000 && feed.Events.empty(); ++i) {
    feed = p.srv->notifier->notifyLog("root");
    if (feed.Events.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // This must be an ASSERT, since the next lines index the first element.
  ASSERT_EQ(feed.Events.size(), 1u);
  EXPECT_EQ(feed.Events[0].Title, "Job failed: Break things");
  EXPECT_EQ(feed.Events[0].Body, "A background job failed \u2014 it broke.");
  sub.Close();
}

// The mail overview's topic comes from the mail monitor itself: on a host with the mail stack
// its first event says installed and names the services, for the administrators only.
TEST(Watchers, TheMailTopicPublishesTheMailMonitor) {
  if (!mail::Installed()) GTEST_SKIP() << "no mail stack on this host";
  servertest::Panel p;
  p.srv->watchers = startWatchers(*p.srv);
  auto [sub, replay] = p.srv->events->Subscribe({"mailq"}, "", 0);
  auto ev = sub.Receive(base::Context(), std::chrono::seconds(30));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Scope, events::kAdminScope);
  nlohmann::json data = nlohmann::json::parse(ev->Data);
  // A missing key reads as false and fails the comparison instead of throwing.
  EXPECT_EQ(data.value("installed", false), true) << ev->Data;
  EXPECT_TRUE(data.contains("queue")) << ev->Data;
  EXPECT_TRUE(data.contains("services")) << ev->Data;
  sub.Close();
  // Ends the watchers while the server they were started from still exists; p is destroyed only
  // after this line.
  p.srv->watchers.reset();
}

TEST(MigrateSetupComplete, CountsSignsOfAnEarlierInstallation) {
  struct Case {
    const char* name;
    // Plants one sign, in the config or in the store. An ASSERT inside such a function leaves only
    // that function, not the test.
    std::function<void(config::Config&, state::Store&)> prepare;
  };
  const Case cases[] = {
      {"an account record",
       [](config::Config&, state::Store& st) {
         ASSERT_TRUE(state::Save(st, "accounts", "alice", model::Account{}));
       }},
      {"mail installed", [](config::Config& c, state::Store&) { c.Mail.Installed = true; }},
      {"antivirus installed",
       [](config::Config& c, state::Store&) { c.Antivirus.Installed = true; }},
      {"database server record",
       [](config::Config&, state::Store& st) {
         // An empty account serves as the record, so only its place in the store, db/server, marks
         // a database server.
         ASSERT_TRUE(state::Save(st, "db", "server", model::Account{}));
       }},
      {"dns server record",
       [](config::Config&, state::Store& st) {
         ASSERT_TRUE(state::Save(st, "dns", "server", model::Account{}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto cfg = config::Load(dir.path.string());
    ASSERT_TRUE(cfg);
    auto st = state::Store::Open(dir.path.string());
    ASSERT_TRUE(st);
    c.prepare(*cfg, **st);
    migrateSetupComplete(*cfg, **st, *webstackServers());
    EXPECT_TRUE(cfg->Setup.Complete);
    // Loading the config again shows that the flag was written to disk and not just set in memory.
    auto saved = config::Load(dir.path.string());
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->Setup.Complete);
  }
  auto servers = webstackServers();
  // A web server on the host is itself a sign of an earlier installation, so the negative case
  // below can hold only where none of the four is installed. Elsewhere the test ends here as
  // passed, not skipped.
  if (servers->NginxInstalled() || servers->ApacheInstalled() || servers->HAProxyInstalled() ||
      servers->TraefikInstalled())
    return;
  TempDir fresh;
  auto cfg = config::Load(fresh.path.string());
  auto st = state::Store::Open(fresh.path.string());
  ASSERT_TRUE(cfg && st);
  migrateSetupComplete(*cfg, **st, *servers);
  EXPECT_FALSE(cfg->Setup.Complete);
}

TEST(RandToken, GivesDistinctLowerCaseHexTokens) {
  // Duplicates collapse in the set, so it reaches 8 only if all tokens differ.
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string t = randToken();
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(BuildVersion, IsDevUntilTheEntryStoresOne) {
  EXPECT_EQ(BuildVersion(), "dev");
  SetBuildVersion("0.7.0-5");
  EXPECT_EQ(BuildVersion(), "0.7.0-5");
  // The version is shared by the whole process, so it is put back for tests that run later. The
  // checks above are EXPECTs, so this line is reached even when one fails.
  SetBuildVersion("dev");
}

// The uptime probes see every site the sites pages list, disabled ones too, with its owner.
TEST(UptimeSites, ListsEverySiteRecordWithItsOwner) {
  servertest::Panel panel;
  // static_cast checks nothing at run time, so this relies on New having put a SiteServices behind
  // sites.
  const site::Manager& sites = static_cast<SiteServices&>(*panel.srv->sites).sites;
  EXPECT_TRUE(uptimeSites(sites)->empty());
  // The first element spells out std::tuple and thereby fixes the element type; the braced ones
  // after it are converted to that type.
  for (auto [id, owner, enabled] : {std::tuple{"a.example", "alice", true},
                                    {"b.example", "bob", false},
                                    {"c.example", "", true}}) {
    model::Site site;
    site.ID = site.Domain = id;
    site.Owner = owner;
    site.Enabled = enabled;
    ASSERT_TRUE(state::Save(*panel.srv->store, "sites", id, site));
  }
  auto probes = uptimeSites(sites);
  ASSERT_TRUE(probes) << probes.error().message();
  std::vector<std::string> got;
  for (const health::SiteProbe& p : *probes) got.push_back(p.ID + " " + p.Owner + " " + p.Domain);
  // Order counts here as well. The site without an owner leaves an empty middle part, hence the
  // two spaces in its line, and b.example is expected although it was saved as disabled.
  EXPECT_EQ(got, (std::vector<std::string>{"a.example alice a.example", "b.example bob b.example",
                                           "c.example  c.example"}));
}

}  // namespace
}  // namespace panel::server
