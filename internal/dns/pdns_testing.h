#pragma once
// Test support for the PowerDNS engines: a sandbox in which BIND, a local PowerDNS on a real
// mariadbd and a second PowerDNS on SQLite (the "remote", on 127.0.0.2) can all run; a fake
// systemctl that runs the real named and pdns_server there (pdns as its own user, as its unit
// does); and a fake apt-get that "installs" an engine by putting back its packaged files.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "internal/db/server_testing.h"
#include "internal/dns/bind_testing.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::dns::testing {

inline constexpr const char* kRemoteURL = "http://127.0.0.2:8081";
inline constexpr const char* kRemoteKey = "remote-api-key-for-tests";

// systemctl for named and pdns; the unit is the last argument.
inline constexpr const char* kFakeEngineSystemctl = R"(
for a; do unit=$a; done
pidf=/run/pdns-test.pid
stop_pdns() {
  if [ -f $pidf ]; then
    kill $(cat $pidf) 2>/dev/null
    while kill -0 $(cat $pidf) 2>/dev/null; do sleep 0.05; done
    rm -f $pidf
  fi
}
stop_named() {
  if [ -f /run/named/test.pid ]; then
    rndc stop >/dev/null 2>&1
    kill $(cat /run/named/test.pid) 2>/dev/null
    while kill -0 $(cat /run/named/test.pid) 2>/dev/null; do sleep 0.05; done
    rm -f /run/named/test.pid
  fi
}
case "$1:$unit" in
  restart:named)
    stop_named
    mkdir -p /run/named && chown bind:bind /run/named
    setsid named -g -u bind -c /etc/bind/named.conf >>/run/named/named.log 2>&1 < /dev/null &
    echo $! > /run/named/test.pid ;;
  is-active:named) exec rndc status >/dev/null 2>&1 ;;
  disable:named|stop:named) stop_named ;;
  restart:pdns)
    stop_pdns
    mkdir -p /run/pdns && chown pdns:pdns /run/pdns
    setsid setpriv --reuid=pdns --regid=pdns --init-groups --inh-caps=+net_bind_service \
      --ambient-caps=+net_bind_service pdns_server --daemon=no --guardian=no --disable-syslog \
      --write-pid=no >>/run/pdns-test.log 2>&1 < /dev/null &
    echo $! > $pidf
    i=0
    while [ $i -lt 200 ]; do
      kill -0 $(cat $pidf) 2>/dev/null || { rm -f $pidf; exit 1; }
      curl -s -o /dev/null http://127.0.0.1:8081/ && exit 0
      sleep 0.05; i=$((i+1))
    done
    exit 1 ;;
  is-active:pdns) [ -f $pidf ] && kill -0 $(cat $pidf) 2>/dev/null ;;
  disable:pdns|stop:pdns) stop_pdns ;;
esac
)";

// apt-get: an install of an engine's packages puts back the files the package ships.
inline constexpr const char* kFakeAptGet = R"(
case " $* " in
  *" install "*)
    case "$*" in *bind9*|*brelvane-bind*)
      cp -a /run/stash/bind /etc/ && mkdir -p /var/lib/bind /var/cache/bind &&
      chown bind:bind /var/cache/bind && chown root:bind /var/lib/bind &&
      chmod 0775 /var/lib/bind ;;
    esac
    case "$*" in *pdns-server*|*brelvane-powerdns*) cp -a /run/stash/powerdns /etc/ ;; esac ;;
esac
exit 0
)";

// Runs body as root in a sandbox (InSandbox with a network namespace) with empty BIND and
// MariaDB directories, a started mariadbd whose root password is in /root/.my.cnf, and
// /usr/sbin a throw-away overlay (the installs write policy-rc.d there).
inline void InEngineSandbox(const std::function<void()>& body) {
  if (!db::testing::HaveMariaDB()) GTEST_SKIP() << "mariadb-server is not installed";
  if (::access("/usr/sbin/pdns_server", X_OK) != 0) GTEST_SKIP() << "pdns-server missing";
  system::testing::InSandbox(
      [&] {
        ::mkdir("/run/stash", 0700);
        MountTmpfs("/run/stash");
        system::testing::MountThrowAwayOverlay("/run/stash", "/usr/sbin");
        if (std::system("cp -a /etc/bind /etc/powerdns /run/stash/ && "
                        "rm -rf /var/lib/bind/* /var/cache/bind/* && mkdir -p /run/named && "
                        "chown bind:bind /var/cache/bind /run/named && "
                        "chown root:bind /var/lib/bind && chmod 0775 /var/lib/bind") != 0) {
          FailChild("prepare engine directories");
        }
        db::testing::MountServerDirs();
        if (!db::testing::StartMariaDB()) {
          FailChild(("mariadbd: " + ReadText("/run/mysqld/error.log")).c_str());
        }
        std::string pw = db::generateRootPassword();
        base::NullWriter log;
        if (!db::Manager::runSQLSocket(
                log, "mariadb", "ALTER USER 'root'@'localhost' IDENTIFIED BY '" + pw + "';")) {
          FailChild("set the root password");
        }
        WriteFile(std::string(db::kRootMyCnf), db::rootMyCnf(pw), 0600);
        body();
      },
      /*net=*/true);
}

// Starts the "remote" PowerDNS: SQLite, DNS and API on addr (127.0.0.2), key kRemoteKey, its
// process ID in /run/remote-pdns/pid (/run/remote-pdns-<addr>/pid for another address). With a
// delay it starts that much later and this returns at once, as a host that is still booting
// would answer. Unless it takesZones, its database refuses every new zone.
inline bool StartRemotePDNS(double delaySeconds = 0, const std::string& addr = "127.0.0.2",
                            bool takesZones = true) {
  std::string dir = "/run/remote-pdns" + (addr == "127.0.0.2" ? "" : "-" + addr);
  ::mkdir(dir.c_str(), 0755);
  WriteFile(dir + "/pdns.conf",
            "launch=gsqlite3\n"
            "gsqlite3-database=" +
                dir +
                "/pdns.sqlite3\n"
                "gsqlite3-dnssec=yes\n"
                "api=yes\napi-key=" +
                std::string(kRemoteKey) +
                "\n"
                "webserver=yes\nwebserver-address=" +
                addr +
                "\nwebserver-port=8081\n"
                "webserver-allow-from=127.0.0.0/8\n"
                "local-address=" +
                addr + "\nsocket-dir=" + dir + "\n");
  std::string db = dir + "/pdns.sqlite3";
  if (::access(db.c_str(), F_OK) != 0 &&
      std::system(("sqlite3 " + db + " < /usr/share/pdns-backend-sqlite3/schema/schema.sqlite3.sql")
                      .c_str()) != 0) {
    return false;
  }
  // A database that refuses every new zone, as a full or broken backend would.
  if (!takesZones &&
      std::system(("sqlite3 " + db +
                   " \"CREATE TRIGGER IF NOT EXISTS nozones BEFORE INSERT ON domains BEGIN "
                   "SELECT RAISE(ABORT, 'no zones here'); END;\"")
                      .c_str()) != 0) {
    return false;
  }
  std::string start =
      "exec pdns_server --config-dir=" + dir + " --daemon=no --guardian=no --disable-syslog";
  if (delaySeconds > 0) start = "sleep " + std::to_string(delaySeconds) + "; " + start;
  if (std::system(("setsid sh -c '" + start + "' >>" + dir + "/log 2>&1 </dev/null & echo $! >" +
                   dir + "/pid")
                      .c_str()) != 0) {
    return false;
  }
  if (delaySeconds > 0) return true;
  for (int i = 0; i < 200; ++i) {
    if (std::system(("curl -s -o /dev/null http://" + addr + ":8081/").c_str()) == 0) return true;
    ::usleep(50 * 1000);
  }
  return false;
}

// Stops the remote PowerDNS started by StartRemotePDNS and waits until it is gone.
inline void StopRemotePDNS() {
  std::string pid = ReadText("/run/remote-pdns/pid");
  if (pid.empty()) return;
  pid_t p = std::stoi(pid);
  ::kill(p, SIGTERM);
  for (int i = 0; i < 400 && ::kill(p, 0) == 0; ++i) ::usleep(50 * 1000);
}

}  // namespace panel::dns::testing
