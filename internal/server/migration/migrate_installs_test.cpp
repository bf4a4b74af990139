// The prerequisite installs of migration runs between two hosts (twohost_testing.h), through
// installers that record what they are asked (the package repositories are out of reach).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/migration/installs.h"
#include "internal/migration/launch.h"
#include "internal/server/migration/twohost_runs_testing.h"
#include "internal/server/migration/twohost_testing.h"

namespace panel::server {
namespace {

// Installers that record each install and how many ran at once, and then count it as present.
// The first install holds until gate() says so (or another install starts beside it), so
// that the other runs meet it under way.
struct recordingInstallers {
  std::mutex mu;  // guards all below
  std::vector<std::string> calls;
  std::set<std::string> present;
  int inFlight = 0, mostAtOnce = 0;
  std::function<bool()> gate;

  base::Result<void> install(const std::string& what, const std::string& family) {
    bool first = false;
    {
      std::scoped_lock l(mu);
      first = calls.empty();
      calls.push_back(what);
      mostAtOnce = std::max(mostAtOnce, ++inFlight);
    }
    // Polled, as the other runs come at the machine's pace; an install beside this one ends
    // the hold at once.
    auto overlapped = [this] {
      std::scoped_lock l(mu);
      return inFlight > 1;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (first && gate && !gate() && !overlapped() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::scoped_lock l(mu);
    present.insert(family);
    --inFlight;
    return {};
  }
  bool has(const std::string& family) {
    std::scoped_lock l(mu);
    return present.contains(family);
  }
  void into(migration::Installers& in) {
    in.dbInstalled = [this] { return has("db"); };
    in.installDB = [this](const std::string& key, base::Writer&) {
      return install("db " + key, "db");
    };
    in.pgInstalled = [this] { return has("pg"); };
    in.installPG = [this](const std::string& key, base::Writer&) {
      return install("pg " + key, "pg");
    };
    in.dnsInstalled = [this] { return has("dns"); };
    in.installDNS = [this](base::Writer&) { return install("dns", "dns"); };
  }
};

// The source with alice, and the destination with the recording installers, driven by its
// administrator over a saved connection.
struct installHosts {
  servertest::SourceHost src{[](servertest::Panel& p) { return servertest::hostAlice(p); }};
  recordingInstallers rec;
  servertest::Panel dest{
      true, Options{.MigrationInstallers = [this](migration::Installers& in) { rec.into(in); }}};
  servertest::MigrateAdmin admin{dest};
  std::string conn = admin.save(src.URL(), src.text("rootkey"));
};

TEST(MigrationInstallsTwoHosts, RunsSharingPrerequisitesInstallEachOnceInTurn) {
  servertest::InUserSandbox(
      45000,
      [] {
        installHosts h;
        recordingInstallers& rec = h.rec;
        servertest::Panel& dest = h.dest;
        servertest::MigrateAdmin& admin = h.admin;
        const std::string& conn = h.conn;
        migration::MigrationRuns& runs = *dest.srv->migrationRuns;
        rec.gate = [&runs] {
          auto all = runs.listMigrationRuns("");
          return all.size() == 3 && std::all_of(all.begin(), all.end(),
                                                [](const auto& r) { return r.Phase == "install"; });
        };

        std::vector<migration::Launched> launched;
        for (const char* local : {"alice1", "alice2", "alice3"}) {
          auto l = migration::launchMigration(
              runs, {.owner = "root",
                     .connID = conn,
                     .connLabel = "old box",
                     .sourceAccount = "alice",
                     .localAccount = local,
                     .method = "archive",
                     .resolutions = {
                         {"pg", "install"}, {"dbengine", "install:mariadb"}, {"dns", "install"}}});
          ASSERT_TRUE(l) << l.error().message();
          launched.push_back(*l);
        }
        int skippedDB = 0;
        for (const migration::Launched& l : launched) {
          std::string log = admin.finish(l.job);
          EXPECT_NE(log.find("migration complete"), std::string::npos) << log;
          skippedDB += log.find("-- a database engine is already installed") != std::string::npos;
        }
        EXPECT_EQ(skippedDB, 2);
        {
          std::scoped_lock l(rec.mu);
          ASSERT_EQ(rec.calls.size(), 3u);
          // In key order: dns, engine:..., pg.
          EXPECT_EQ(rec.calls[0], "dns");
          EXPECT_TRUE(rec.calls[1].starts_with("db mariadb")) << rec.calls[1];
          EXPECT_EQ(rec.calls[2], "pg postgres-17");
          EXPECT_EQ(rec.mostAtOnce, 1) << "installs of different runs overlapped";
        }

        // A run started again finds its prerequisites in place and goes through.
        auto again =
            migration::migRunAgain(runs, "", launched[0].run.ID, migration::RunAction::resume);
        ASSERT_TRUE(again && !again->empty());
        std::string log = admin.finish(*again);
        for (const char* line :
             {"-- a DNS engine is already installed", "-- a database engine is already installed",
              "-- PostgreSQL is already installed", "migration complete"})
          EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        std::scoped_lock l(rec.mu);
        EXPECT_EQ(rec.calls.size(), 3u);
      },
      /*net=*/true);
}

// A destination lacking the source's PHP series and its database engine: the engine is
// installed before anything moves, and a PHP series (which this panel builds under Web Stack,
// not on a run's way) stops the run before the transfer with what to do.
TEST(MigrationInstallsTwoHosts, AMissingPHPSeriesStopsTheRunBeforeTheTransfer) {
  servertest::InUserSandbox(
      45000,
      [] {
        installHosts h;
        auto started = h.admin.start(
            h.conn, "alice", "alice",
            {"method=archive", "res.dbengine=install:mariadb", "res.php.7.4=install:7.4"});
        std::string log = h.admin.finish(started.job);
        EXPECT_NE(log.find("!! migration failed: install (php:7.4): install PHP 7.4 under Web "
                           "Stack → PHP, then re-run the migration"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("downloading archive"), std::string::npos) << log;
        std::scoped_lock l(h.rec.mu);
        ASSERT_EQ(h.rec.calls.size(), 1u);
        EXPECT_TRUE(h.rec.calls[0].starts_with("db mariadb")) << h.rec.calls[0];
        EXPECT_FALSE(state::Load<model::Account>(*h.dest.srv->store, "accounts", "alice"));
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::server
