/*
 * Drives InstallQueue with installers that install nothing: each one notes its call and sets a
 * flag that the matching presence check reads back. The first test covers the catalogue lookup
 * alone. The second sends three threads with the same resolutions through one queue and expects
 * one install of each prerequisite, then uses the same queue for runs that have no installs or
 * must be refused.
 */
#include "internal/migration/installs.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace panel::migration {
namespace {

db::Engine engine(std::string key, std::string family, std::string version = "") {
  db::Engine e;
  e.Key = std::move(key);
  e.Family = std::move(family);
  e.Version = std::move(version);
  return e;
}

// Installers that record what they are asked and then count as present.
struct recordingInstallers {
  // The installers run on the threads of the runs, so each lambda takes this lock for itself.
  std::mutex mu;  // guards calls and the installed flags
  std::vector<std::string> calls;
  bool db = false, pg = false, dns = false;
  std::set<std::string> runtimes;

  // The lambdas keep a pointer to this object, which therefore has to outlive the queue built from
  // them.
  Installers make() {
    Installers in;
    // The mysql entries stand newest first, the order newestDBEngineKey depends on; mariadb has no
    // version and is found through the fallback.
    in.dbCatalog = [] {
      return std::vector<db::Engine>{engine("mariadb", "mariadb"),
                                     engine("mysql-8.4", "mysql", "8.4"),
                                     engine("mysql-8.0", "mysql", "8.0")};
    };
    in.dbInstalled = [this] {
      std::scoped_lock l(mu);
      return db;
    };
    in.installDB = [this](const std::string& key, base::Writer&) -> base::Result<void> {
      // The pause comes before the lock, leaving dbInstalled free to answer "no" meanwhile.
      // Without the queue's own mutex, several runs would get that answer and install twice.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // an install takes a while
      std::scoped_lock l(mu);
      calls.push_back("db " + key);
      db = true;
      return {};
    };
    in.pgVersions = [] { return std::vector<std::string>{"postgres-17", "postgres-16"}; };
    in.pgInstalled = [this] {
      std::scoped_lock l(mu);
      return pg;
    };
    in.installPG = [this](const std::string& key, base::Writer&) -> base::Result<void> {
      std::scoped_lock l(mu);
      calls.push_back("pg " + key);
      pg = true;
      return {};
    };
    in.dnsInstalled = [this] {
      std::scoped_lock l(mu);
      return dns;
    };
    in.installDNS = [this](base::Writer&) -> base::Result<void> {
      std::scoped_lock l(mu);
      calls.push_back("dns");
      dns = true;
      return {};
    };
    in.runtimeInstalled = [this](const std::string& rt, const std::string& s) {
      std::scoped_lock l(mu);
      // Runtime and series are joined just as installRuntime stores them, such as "node 18".
      return runtimes.contains(rt + " " + s);
    };
    in.installRuntime = [this](const std::string& rt, const std::string& s,
                               base::Writer&) -> base::Result<void> {
      std::scoped_lock l(mu);
      calls.push_back("runtime " + rt + " " + s);
      runtimes.insert(rt + " " + s);
      return {};
    };
    return in;
  }
};

TEST(MigrationInstalls, NewestEngineOfAFamily) {
  std::vector<db::Engine> catalog = {engine("mariadb", "mariadb"),
                                     engine("mysql-8.4", "mysql", "8.4")};
  EXPECT_EQ(newestDBEngineKey(catalog, "MariaDB"), "mariadb");
  EXPECT_EQ(newestDBEngineKey(catalog, "mysql"), "mysql-8.4");
  EXPECT_EQ(newestDBEngineKey(catalog, "percona"), "");
}

TEST(MigrationInstalls, RunsSharingAPrerequisiteInstallItOnce) {
  recordingInstallers rec;
  InstallQueue queue(rec.make());
  backup::Manifest m;
  // The uneven blanks check that App is split into words and not cut at a single space.
  m.Items = {{.Kind = "site", .Name = "shop", .App = " node  18 "}};
  std::vector<std::thread> runs;
  // Sized up front: each thread writes only its own slot, and nothing is reallocated while they
  // run.
  std::vector<base::Result<void>> results(3);
  std::vector<std::string> logs(3);
  for (int i = 0; i < 3; i++) {
    // The index is captured by value because the loop goes on changing it; the rest is shared by
    // reference and outlives the threads, which are joined below.
    runs.emplace_back([&, i] {
      model::MigrationRun run;
      run.Resolutions = {
          {"dbengine", "install:MariaDB"}, {"pg", "install"}, {"app.shop", "install"}};
      base::StringWriter log;
      results[static_cast<size_t>(i)] = queue.runMigrationInstalls(run, m, log, nullptr);
      logs[static_cast<size_t>(i)] = log.str();
      EXPECT_EQ(run.Phase, "install");
    });
  }
  for (auto& t : runs) t.join();
  for (auto& r : results) EXPECT_TRUE(r) << r.error().message();
  // One call per prerequisite for three runs, in the order of the sorted tokens: "app:" before
  // "engine:" before "pg". Reading calls without its lock is fine once the threads are joined.
  EXPECT_EQ(rec.calls,
            (std::vector<std::string>{"runtime node 18", "db mariadb", "pg postgres-17"}));

  // A run without installs is not touched; PHP stops the run with advice; an unknown site too.
  model::MigrationRun none;
  // A phase other than "install", so that a change would show.
  none.Phase = "files";
  base::StringWriter log;
  ASSERT_TRUE(queue.runMigrationInstalls(none, m, log, nullptr));
  EXPECT_EQ(none.Phase, "files");
  model::MigrationRun php;
  php.Resolutions = {{"php.7.4", "install:7.4"}};
  auto refused = queue.runMigrationInstalls(php, m, log, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "install (php:7.4): install PHP 7.4 under Web Stack → PHP, then re-run the migration");
  model::MigrationRun app;
  app.Resolutions = {{"app.blog", "install"}};
  // The manifest lists only shop, so the lookup for blog comes back empty; the queue then puts the
  // token in front of the message.
  EXPECT_EQ(queue.runMigrationInstalls(app, m, log, nullptr).error().message(),
            "install (app:blog): unknown runtime for blog");
  // The two runs after the first found everything in place.
  int skipped = 0;
  // Which thread comes first is open, so the logs are counted, not checked by index: one run
  // installs PostgreSQL, the other two find it there.
  for (const std::string& l : logs)
    skipped += l.find("-- PostgreSQL is already installed") != l.npos;
  EXPECT_EQ(skipped, 2);
}

}  // namespace
}  // namespace panel::migration
