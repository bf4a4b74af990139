#pragma once
// Test support: a real mariadbd of the host's packages inside a private mount and network
// namespace, over empty data, socket and /root directories, with /root/.my.cnf naming its root
// password as an install leaves it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/base/time.h"
#include "internal/db/manager.h"
#include "internal/state/state.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::db::testing {

inline bool HaveMariaDB() { return ::access("/usr/sbin/mariadbd", X_OK) == 0; }

// Mounts the server's directories empty; the data directory and the socket's belong to mysql.
inline void MountServerDirs() {
  for (const char* d : {"/var/lib/mysql", "/run/mysqld", "/root"}) {
    std::filesystem::create_directories(d);
    system::testing::MountTmpfs(d);
  }
  if (std::system("chown mysql:mysql /var/lib/mysql /run/mysqld") != 0) {
    system::testing::FailChild("chown");
  }
  // Temporary files of servers and of their bootstrap go to the sandbox's own directory, also
  // for a server a test lets the packaged unit start: servers of tests that run at the same
  // time have the same process ids and would clash in a shared /tmp.
  std::filesystem::create_directories("/etc/mysql/mariadb.conf.d");
  system::testing::WriteFile("/etc/mysql/mariadb.conf.d/00-test-tmpdir.cnf",
                             "[mysqld]\ntmpdir = /run/mysqld\n", 0644);
}

// Waits until the data directory's last change is over two seconds old: a kept inventory reads
// the server again at each view while its stamp is younger than that.
inline void WaitForASettledDataDir() {
  auto changedNs = [] { return base::StampOf(std::string(kDataDir)).ChangedNs(); };
  while (base::Time::Now().UnixNano() - changedNs() <= 2'100'000'000) ::usleep(100'000);
}

// apt-get and dpkg record their calls; an install lays out a fresh data directory as the
// package's scripts do, so that Debian's mariadb unit then starts a real server.
inline void RecordingPackageTools(system::testing::FakeTools& tools) {
  tools.Add("apt-get",
            "case \" $* \" in *' install '*) exec mariadb-install-db --user=mysql "
            "--datadir=/var/lib/mysql --skip-test-db >/dev/null 2>&1;; esac; exit 0");
  tools.Add("dpkg", "[ \"$1\" = -s ] && exit 1; exit 0");
}

// Starts mariadbd on the fixed socket, with further server options when given, and waits
// for it; false when it does not come up.
inline bool StartMariaDB(const std::string& options = "") {
  // Temporary files go to the sandbox's own directory: servers of tests that run at the same
  // time have the same process ids and would clash in a shared /tmp.
  if (std::system("mariadb-install-db --user=mysql --datadir=/var/lib/mysql --skip-test-db "
                  "--tmpdir=/run/mysqld > /run/mysqld/install.log 2>&1") != 0) {
    return false;
  }
  if (std::system((std::string("mariadbd --user=mysql --datadir=/var/lib/mysql ") +
                   "--socket=/run/mysqld/mysqld.sock --skip-networking --tmpdir=/run/mysqld "
                   "--pid-file=/run/mysqld/mysqld.pid --log-error=/run/mysqld/error.log " +
                   options + " &")
                      .c_str()) != 0) {
    return false;
  }
  for (int i = 0; i < 200; ++i) {
    if (std::system("mariadb --protocol=socket -u root -e 'SELECT 1' >/dev/null 2>&1") == 0) {
      return true;
    }
    ::usleep(100 * 1000);
  }
  return false;
}

// Inside a sandbox: the server started over empty directories (with the further server
// options), with the root password that /root/.my.cnf names, as an install leaves it; false
// when either failed.
inline bool StartMariaDBWithRootPassword(const std::string& options = "") {
  MountServerDirs();
  if (!StartMariaDB(options)) return false;
  std::string pw = generateRootPassword();
  base::NullWriter log;
  if (!Manager::runSQLSocket(log, "mariadb",
                             "ALTER USER 'root'@'localhost' IDENTIFIED BY '" + pw + "';"))
    return false;
  system::testing::WriteFile(std::string(kRootMyCnf), rootMyCnf(pw), 0600);
  return true;
}

// As StartMariaDBWithRootPassword, a failure failing the test with the server's logs.
inline void StartMariaDBAsInstalled(const std::string& options = "") {
  ASSERT_TRUE(StartMariaDBWithRootPassword(options))
      << system::testing::ReadText("/run/mysqld/error.log")
      << system::testing::ReadText("/run/mysqld/install.log");
}

// Runs body with a started server (with the further server options) whose root password is in
// /root/.my.cnf, and the state store the manager keeps its records in.
inline void WithMariaDBStore(const std::function<void(Manager&, state::Store&)>& body,
                             const std::string& options = "") {
  if (!HaveMariaDB()) GTEST_SKIP() << "mariadb-server is not installed";
  base::TempDir stateDir("db-test");
  system::testing::InSandbox(
      [&] {
        StartMariaDBAsInstalled(options);
        if (::testing::Test::HasFatalFailure()) return;
        auto store = state::Store::Open(stateDir.path());
        ASSERT_TRUE(store);
        Record rec{"mariadb", "mariadb", "", "mariadb", base::Time::Now()};
        ASSERT_TRUE(state::Save(**store, "db", "server", rec));
        Manager m(**store, stateDir.path() + "/var/backup/db");
        body(m, **store);
      },
      true);
}

inline void WithMariaDB(const std::function<void(Manager&)>& body) {
  WithMariaDBStore([&](Manager& m, state::Store&) { body(m); });
}

}  // namespace panel::db::testing
