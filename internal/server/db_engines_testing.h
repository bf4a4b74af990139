#pragma once
// Test support: a started panel over both database engines of the host's packages, a real
// MariaDB on its socket and a PostgreSQL 15 cluster installed by the panel's manager, inside a
// private mount and network namespace whose login.defs hands out user ids of their own (so a
// test may add real users). The cluster is stopped afterwards. Skips without either server.
//
//   servertest::WithBothEngines(42000, [](Panel& p) { ... });

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "internal/db/server_testing.h"
#include "internal/pg/cluster_testing.h"
#include "internal/server/server_test_fixture.h"

namespace panel::server::servertest {

inline void WithBothEngines(int64_t uidBase, const std::function<void(Panel&)>& body) {
  if (!db::testing::HaveMariaDB()) GTEST_SKIP() << "mariadb-server is not installed";
  if (!pg::testing::HavePostgres()) GTEST_SKIP() << "postgresql-15 and sudo are not installed";
  InUserSandbox(
      uidBase,
      [&] {
        db::testing::MountServerDirs();
        ASSERT_TRUE(db::testing::StartMariaDB())
            << system::testing::ReadText("/run/mysqld/error.log");
        std::string pw = db::generateRootPassword();
        base::NullWriter quiet;
        ASSERT_TRUE(db::Manager::runSQLSocket(
            quiet, "mariadb", "ALTER USER 'root'@'localhost' IDENTIFIED BY '" + pw + "';"));
        system::testing::WriteFile(std::string(db::kRootMyCnf), db::rootMyCnf(pw), 0600);

        pg::testing::MountClusterDirs();
        system::testing::TempDir svc("engines-test");
        system::SetServiceManagerStandIn(SVCMAN_BIN_DIR);
        ::setenv("SVCMAN_STATE", (svc.path() + "/svcman").c_str(), 1);
        system::testing::FakeTools tools;
        tools.Add("apt-get",
                  "case \" $* \" in *' install '*postgresql-15*) exec pg_createcluster 15 main "
                  ">/dev/null 2>&1;; esac; exit 0");

        Panel p;
        db::Record rec{"mariadb", "mariadb", "", "mariadb", base::Time::Now()};
        ASSERT_TRUE(state::Save(*p.srv->store, "db", "server", rec));
        pg::Repo none{"", "", ""};
        ASSERT_TRUE(state::Save(*p.srv->store, "pg", "repo", none));
        pg::Manager& m = *p.srv->pgMgr;
        m.os.ID = "debian";
        m.os.Codename = "bookworm";
        base::StringWriter log;
        ASSERT_TRUE(m.Install("postgres-15", log)) << log.str();
        body(p);
        base::Ignore(system::RunStream(quiet, "pg_ctlcluster",
                                       {"15", "main", "stop", "--", "-m", "immediate"}));
      },
      true);
}

}  // namespace panel::server::servertest
