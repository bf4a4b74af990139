#pragma once
// Test support: a real PostgreSQL 15 cluster of the host's packages, installed by the manager
// inside a private mount and network namespace over empty /etc/postgresql, /var/lib/postgresql
// and /var/run/postgresql, with apt-get recording its calls and the service-manager stand-in
// keeping its state in the test directory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "internal/base/io.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/pg/manager.h"
#include "internal/state/state.h"
#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::pg::testing {

inline bool HavePostgres() {
  return ::access("/usr/lib/postgresql/15/bin/postgres", X_OK) == 0 &&
         ::access("/usr/bin/sudo", X_OK) == 0 && ::access("/usr/bin/pg_createcluster", X_OK) == 0;
}

inline void MountClusterDirs() {
  for (const char* d :
       {"/etc/postgresql", "/var/lib/postgresql", "/run/postgresql", "/var/log/postgresql"}) {
    std::filesystem::create_directories(d);
    system::testing::MountTmpfs(d);
  }
  if (std::system("chown postgres:postgres /etc/postgresql /var/lib/postgresql /run/postgresql "
                  "/var/log/postgresql && chmod 2775 /run/postgresql") != 0) {
    system::testing::FailChild("chown");
  }
}

// Creates a system user with a home under /home (the sandbox's own).
inline system::UserIDs AddUser(const std::string& name) {
  if (std::system(("useradd -m -s /bin/sh " + name + " >/dev/null 2>&1").c_str()) != 0) {
    system::testing::FailChild("useradd");
  }
  auto ids = system::Lookup(name);
  if (!ids) system::testing::FailChild("lookup");
  return *ids;
}

// Runs body with PostgreSQL 15 installed by m.Install and running; the accounts ann and
// ann_shop exist as system users and account names.
struct Cluster {
  Manager& m;
  state::Store& store;
  system::testing::FakeTools& tools;
  std::string dir;
  base::StringWriter& installLog;
};

// Inside a sandbox: the cluster's directories of its own, the service-manager stand-in keeping
// its state below dir, and an apt-get whose install of postgresql-15 creates the cluster.
inline void PrepareClusterSandbox(const std::string& dir, system::testing::FakeTools& tools) {
  MountClusterDirs();
  system::SetServiceManagerStandIn(SVCMAN_BIN_DIR);
  ::setenv("SVCMAN_STATE", (dir + "/svcman").c_str(), 1);
  tools.Add("apt-get",
            "case \" $* \" in *' install '*postgresql-15*) exec pg_createcluster 15 main "
            ">/dev/null 2>&1;; esac; exit 0");
}

// Installs PostgreSQL 15 through m from the host's own packages (no repository of its own) as
// on Debian bookworm, in a sandbox PrepareClusterSandbox made; the install's output in log.
// Callers wrap it in ASSERT_NO_FATAL_FAILURE.
inline void InstallCluster(Manager& m, state::Store& store, base::StringWriter& log) {
  Repo none{"", "", ""};
  ASSERT_TRUE(state::Save(store, "pg", "repo", none));
  m.os.ID = "debian";
  m.os.Codename = "bookworm";
  auto rec = m.Install("postgres-15", log);
  ASSERT_TRUE(rec) << rec.error().message() << "\n" << log.str();
}

// Runs body in a sandbox with its own network whose PostgreSQL directories are empty, under the
// service-manager stand-in (its state in dir), with an apt-get that creates the cluster on an
// install as the package's own scripts do; the cluster is stopped afterwards. The caller skips
// unless HavePostgres().
inline void InClusterSandbox(const std::string& dir,
                             const std::function<void(system::testing::FakeTools&)>& body) {
  system::testing::InSandbox(
      [&] {
        system::testing::FakeTools tools;
        PrepareClusterSandbox(dir, tools);
        body(tools);
        base::NullWriter quiet;
        base::Ignore(system::RunStream(quiet, "pg_ctlcluster",
                                       {"15", "main", "stop", "--", "-m", "immediate"}));
      },
      true);
}

inline void WithCluster(const std::function<void(Cluster&)>& body) {
  if (!HavePostgres()) GTEST_SKIP() << "postgresql-15 and sudo are not installed";
  base::TempDir dir("pg-test");
  InClusterSandbox(dir.path(), [&](system::testing::FakeTools& tools) {
    auto store = state::Store::Open(dir.path());
    ASSERT_TRUE(store);
    Manager m(**store, dir.path() + "/var/backup/pg");
    m.accountNames = [] { return std::vector<std::string>{"ann", "ann_shop"}; };
    AddUser("ann");
    AddUser("ann_shop");
    base::StringWriter log;
    ASSERT_NO_FATAL_FAILURE(InstallCluster(m, **store, log));
    Cluster c{m, **store, tools, dir.path(), log};
    body(c);
  });
}

// Runs sql through psql as the system user sysUser connecting as role over the socket (libpq
// finds the password in the user's ~/.pgpass); the output, or the error with it.
inline base::Result<std::string> PsqlAs(const std::string& sysUser, const std::string& role,
                                        const std::string& db, const std::string& sql) {
  auto ids = system::Lookup(sysUser);
  if (!ids) return base::Err("{}", ids.error().message());
  base::StringWriter out;
  system::Cmd cmd{
      .Path = "setpriv",
      .Args = {"--reuid", std::to_string(ids->UID), "--regid", std::to_string(ids->GID),
               "--init-groups", "--", "psql", "-h", "/var/run/postgresql", "-U", role, "-d", db,
               "-tAqX", "-v", "ON_ERROR_STOP=1", "-c", sql},
      .Env = system::mergeEnv(system::inheritedEnv(), {"HOME=" + ids->Home, "PGCONNECT_TIMEOUT=5"}),
      .Stdout = &out,
      .Stderr = &out};
  if (auto r = system::RunCmd(cmd); !r) return base::Err("{}: {}", r.error().message(), out.str());
  return out.str();
}

// One value of a superuser query, trimmed.
inline std::string Query(const std::string& db, const std::string& sql) {
  auto rows = Manager::psqlExec(db, sql);
  if (!rows) return "ERR " + rows.error().message();
  return rows->empty() ? "" : (*rows)[0];
}

}  // namespace panel::pg::testing
