// The two reads and writes of a busy cluster that pages wait on: the listing of one account's
// databases and login roles on a cluster of 500 databases (what /app/pgdatabases reads), and
// the grant rebuild of a database of 5,000 tables for 20 login roles. Runs as root on a real
// PostgreSQL 15 cluster inside a private mount and network namespace, like the tests; prints
// the figures it measures.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "internal/pg/cluster_testing.h"
#include "internal/pg/manager.h"

namespace panel::pg {
namespace {

using Clock = std::chrono::steady_clock;

// Clock is the steady clock, so a change of the system time during a run cannot skew a figure; the
// double period keeps fractions of a millisecond.
double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Ends the whole process on a failed step, so no figure is printed for a cluster that was only
// partly set up.
void must(const base::Result<void>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::abort();
  }
}

// Runs body with PostgreSQL 15 installed by the manager, as the tests' WithCluster does.
void withCluster(const std::function<void(Manager&, state::Store&)>& body) {
  // Declared outside the sandbox call because the store, the dump directory and the
  // service-manager state all live below it while body runs.
  base::TempDir dir("pg-bench");
  testing::InClusterSandbox(dir.path(), [&](system::testing::FakeTools&) {
    auto store = state::Store::Open(dir.path());
    if (!store) std::abort();
    // The empty repository record has to be saved before Install, which then takes PostgreSQL from
    // the host's own packages.
    Repo none{"", "", ""};
    must(state::Save(**store, "pg", "repo", none), "save repo");
    Manager m(**store, dir.path() + "/var/backup/pg");
    // bob is an account name only, while ann also gets a system user, because the benchmarks
    // dereference Lookup("ann") unchecked.
    m.accountNames = [] { return std::vector<std::string>{"ann", "bob"}; };
    testing::AddUser("ann");
    base::StringWriter log;
    if (auto rec = m.Install("postgres-15", log); !rec) {
      std::fprintf(stderr, "install: %s\n%s", rec.error().message().c_str(), log.str().c_str());
      std::abort();
    }
    body(m, **store);
  });
}

// The time the framework reports includes installing the cluster and filling it; the figures to
// read are the printed ones, taken around the reads alone.
void BM_AccountListingOn500Databases(benchmark::State& state) {
  for (auto _ : state) {
    withCluster([](Manager& m, state::Store&) {
      auto ann = *system::Lookup("ann");
      base::NullWriter out;
      for (int i = 0; i < 4; ++i)
        must(m.CreateDatabase("ann", "db" + std::to_string(i), out), "db");
      std::string script;
      // 496 databases, bob_db0 to bob_db495, join ann's four to make 500. One superuser script
      // creates them, without a manager call for each.
      for (int i = 0; i < 496; ++i) script += "CREATE DATABASE bob_db" + std::to_string(i) + ";\n";
      must(Manager::psqlSuper(out, script), "databases");
      for (int i = 0; i < 4; ++i) {
        must(m.CreateRole("ann", "r" + std::to_string(i), "pw-" + std::to_string(i), 0, ann.Home,
                          ann.UID, ann.GID, out),
             "role");
      }
      constexpr int kRounds = 20;
      auto start = Clock::now();
      for (int i = 0; i < kRounds; ++i) {
        // One round is both reads, and a failed read aborts, so the average never counts a call
        // that returned early with an error.
        if (!m.Databases("ann") || !m.Roles("ann")) std::abort();
      }
      double lib = msSince(start) / kRounds;
      // The same two reads through "sudo -u postgres psql", as the listing read them before.
      start = Clock::now();
      for (int i = 0; i < kRounds; ++i) {
        // The pattern reaches SQL as ann\_%, where the backslash makes the underscore literal:
        // ann_db0 matches, a name like annex would not. The role query has no such filter and
        // returns each login role of the cluster.
        if (!Manager::psqlExec("",
                               "SELECT datname, pg_database_size(datname) FROM pg_database "
                               "WHERE datistemplate = false AND datname LIKE 'ann\\_%'") ||
            !Manager::psqlExec("", "SELECT rolname, rolconnlimit FROM pg_roles WHERE rolcanlogin"))
          std::abort();
      }
      double psql = msSince(start) / kRounds;
      std::printf(
          "databases and roles of an account of 4 on 500 databases: %.1f ms "
          "(through two psql runs: %.1f ms)\n",
          lib, psql);
      std::fflush(stdout);
    });
  }
}
// Every iteration installs a cluster anew, so the count is fixed at one and not left to the
// framework.
BENCHMARK(BM_AccountListingOn500Databases)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GrantRebuild20Roles5000Tables(benchmark::State& state) {
  for (auto _ : state) {
    withCluster([](Manager& m, state::Store& store) {
      auto ann = *system::Lookup("ann");
      base::NullWriter out;
      must(m.CreateDatabase("ann", "main", out), "db");
      // SET ROLE makes ann the owner of t1 to t5000, and the single DO block creates them in one
      // transaction.
      must(Manager::psqlSuperDB(out, "ann_main",
                                "SET ROLE ann; DO $$ BEGIN FOR i IN 1..5000 LOOP EXECUTE "
                                "format('CREATE TABLE t%s (id int)', i); "
                                "END LOOP; END $$;\n"),
           "tables");
      grantStore g;
      const char* levels[] = {"owner", "readwrite", "readonly", "custom"};
      for (int i = 0; i < 20; ++i) {
        // The grant carries the full role name, ann_r0, while CreateRole takes the account and the
        // short name r0.
        std::string role = "ann_r" + std::to_string(i);
        must(m.CreateRole("ann", "r" + std::to_string(i), "pw-" + std::to_string(i), 0, ann.Home,
                          ann.UID, ann.GID, out),
             "role");
        // The levels repeat every four roles, so each goes to five of the 20: ann_r0 is owner,
        // ann_r3 custom, ann_r4 owner again.
        std::string level = levels[i % 4];
        g.Grants.push_back(
            {role, "ann_main", level, privsFor(level, Privs{.Select = true, .Insert = true})});
      }
      must(state::Save(store, "pggrants", "ann", g), "save grants");
      auto start = Clock::now();
      must(m.reconcileDB("ann", "ann_main", g.Grants), "first rebuild");
      double first = msSince(start);
      start = Clock::now();
      // The same grants again, to show what a rebuild costs when nothing has changed.
      must(m.reconcileDB("ann", "ann_main", g.Grants), "second rebuild");
      double again = msSince(start);
      // Entry 2 is ann_r2, readonly since 2 % 4 is 2. Level and P are changed together because a
      // grant holds both; reconcileDB takes the list as an argument, and the saved record keeps
      // the old level.
      g.Grants[2].Level = "readwrite";
      g.Grants[2].P = privsFor("readwrite", {});
      start = Clock::now();
      must(m.reconcileDB("ann", "ann_main", g.Grants), "changed rebuild");
      double changed = msSince(start);
      // Each figure is a single run, not an average.
      std::printf(
          "grant rebuild of 5,000 tables for 20 roles: %.0f ms from none, %.0f ms "
          "unchanged, %.0f ms after one role's change\n",
          first, again, changed);
      std::fflush(stdout);
    });
  }
}
BENCHMARK(BM_GrantRebuild20Roles5000Tables)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::pg
