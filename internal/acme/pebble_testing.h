#pragma once
// Test support for Let's Encrypt end to end inside a private mount and network namespace:
// pebble as the CA on loopback (HTTP-01 on port 80, names asked of 127.0.0.1:53), nginx serving
// only the shared webroot, BIND's directories, the acme.sh stand-in installed and pointed at
// pebble, what a TLS server presents for a name, and a watch of every process's command line.
//
//   acme::testing::StartPebble(scratch);
//   std::string conf = acme::testing::InstallStandin(PANEL_ACME_STANDIN, scratch);
//   ASSERT_TRUE(client.RegisterAccount("admin@example.test", false, log));

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/acme/acme.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::acme::testing {

// The output of a shell line (standard output only).
inline std::string Shell(const std::string& line) {
  std::string out;
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Waits until a shell test succeeds, at most five seconds.
inline bool WaitFor(const std::string& test) {
  for (int i = 0; i < 100; ++i) {
    if (std::system((test + " >/dev/null 2>&1").c_str()) == 0) return true;
    ::usleep(50000);
  }
  return false;
}

// Starts pebble on 127.0.0.1:14000; its own TLS certificate is scratch + "/pebble.crt".
inline void StartPebble(const std::string& scratch) {
  ASSERT_EQ(std::system(("mkdir -p " + scratch +
                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                         "-nodes -keyout " +
                         scratch + "/pebble.key -out " + scratch +
                         "/pebble.crt -days 2 -subj /CN=localhost -addext "
                         "subjectAltName=IP:127.0.0.1,DNS:localhost >/dev/null 2>&1")
                            .c_str()),
            0);
  system::testing::WriteFile(scratch + "/pebble.json",
                             R"({"pebble": {"listenAddress": "127.0.0.1:14000",
 "managementListenAddress": "127.0.0.1:15000", "certificate": ")" +
                                 scratch + R"(/pebble.crt", "privateKey": ")" + scratch +
                                 R"(/pebble.key", "httpPort": 80, "tlsPort": 5001,
 "ocspResponderURL": "", "externalAccountBindingRequired": false}})");
  ASSERT_EQ(std::system(("PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 setsid pebble -config " +
                         scratch + "/pebble.json -dnsserver 127.0.0.1:53 >" + scratch +
                         "/pebble.log 2>&1 </dev/null &")
                            .c_str()),
            0);
  ASSERT_TRUE(WaitFor("curl -sf --cacert " + scratch + "/pebble.crt https://127.0.0.1:14000/dir"));
}

// nginx serving only the shared webroot on 127.0.0.1:80, for tests without a web apply.
inline void StartWebrootNginx(const std::string& scratch) {
  system::testing::WriteFile(scratch + "/nginx.conf",
                             "pid " + scratch + "/nginx.pid;\nerror_log " + scratch +
                                 "/nginx.err;\nevents {}\nhttp {\n  access_log off;\n  server {\n"
                                 "    listen 127.0.0.1:80;\n    root " +
                                 kWebroot + ";\n  }\n}\n");
  // The web servers' workers pass through /var/lib/panel, as every web apply lets them.
  ASSERT_EQ(std::system(("mkdir -p " + std::string(kWebroot) +
                         " && chmod o+x /var/lib/panel && nginx -c " + scratch + "/nginx.conf")
                            .c_str()),
            0);
  ASSERT_TRUE(WaitFor("curl -s -o /dev/null http://127.0.0.1:80/"));
}

// BIND's directories as named needs them, over the sandbox's throw-away trees.
inline void PrepareBindDirs() {
  ASSERT_EQ(std::system("mkdir -p /var/lib/bind /var/cache/bind /run/named && "
                        "chown bind:bind /var/cache/bind /run/named && "
                        "chown root:bind /var/lib/bind && chmod 0775 /var/lib/bind"),
            0);
}

// Installs the stand-in acme.sh at kHome (through its own --install) and points both CAs at
// pebble; the text of its configuration, to which a test may add "renew_all=1".
inline std::string InstallStandin(const std::string& standin, const std::string& scratch) {
  EXPECT_EQ(std::system((standin + " --install --home " + kHome + " >/dev/null").c_str()), 0);
  std::string conf =
      "letsencrypt=https://127.0.0.1:14000/dir\nletsencrypt_test="
      "https://127.0.0.1:14000/dir\nca_bundle=" +
      scratch + "/pebble.crt\nresolver=127.0.0.1:53\n";
  system::testing::WriteFile(std::string(kHome) + "/standin.conf", conf);
  EXPECT_TRUE(writeHook());
  return conf;
}

// What a TLS server on 127.0.0.1:port presents for name: "-issuer -serial -ext
// subjectAltName" of openssl x509.
inline std::string Served(const std::string& port, const std::string& name) {
  return Shell("echo | openssl s_client -connect 127.0.0.1:" + port + " -servername " + name +
               " 2>/dev/null | openssl x509 -noout -issuer -serial -ext subjectAltName 2>&1");
}

// Served, asked again until its text holds want or ten seconds have passed: a reload of nginx
// returns before the new workers answer, so the first handshake after it may meet an old one.
inline std::string AwaitServed(const std::string& port, const std::string& name,
                                     const std::string& want) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string got = Served(port, name);
  while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    got = Served(port, name);
  }
  return got;
}

// A fake systemctl for a sandbox with the panel's real web apply: nginx and named run as the
// real daemons ("reload-or-restart nginx" starts or reloads nginx from /etc/nginx, "restart
// <unit>" runs named in the foreground mode with its log in /run/named/named.log, as
// dns::testing::kFakeSystemctl does), "is-active" asks them; every other call succeeds.
// Install it with FakeTools::Add("systemctl", ...).
inline constexpr const char* kFakeSystemctlWeb = R"SH(
nginx_up() { [ -f /run/nginx.pid ] && kill -0 "$(cat /run/nginx.pid)" 2>/dev/null; }
if [ "$2" = nginx ] || [ "$2" = nginx.service ]; then
  case "$1" in
    is-active) nginx_up; exit $? ;;
    stop) nginx_up && nginx -s quit; exit 0 ;;
    start|restart|reload|reload-or-restart)
      mkdir -p /var/log/nginx
      if nginx_up; then exec nginx -s reload; fi
      exec nginx ;;
  esac
  exit 0
fi
case "$1" in
  restart)
    if [ -f /run/named/test.pid ]; then
      rndc stop >/dev/null 2>&1
      kill $(cat /run/named/test.pid) 2>/dev/null
      while kill -0 $(cat /run/named/test.pid) 2>/dev/null; do sleep 0.05; done
    fi
    setsid named -g -u bind -c /etc/bind/named.conf >>/run/named/named.log 2>&1 < /dev/null &
    echo $! > /run/named/test.pid
    ;;
  is-active)
    exec rndc status >/dev/null 2>&1 ;;
esac
exit 0
)SH";

// Stops the nginx a web apply started (the namespaces live as long as it runs).
inline void StopNginx() {
  (void)std::system("[ -f /run/nginx.pid ] && nginx -s quit >/dev/null 2>&1; sleep 0.2");
}

// Whether any process's command line holds text.
inline bool InSomeCmdline(const std::string& text) {
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // A process may end while it is read: what was read counts.
    int fd = ::open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY);
    if (fd < 0) continue;
    std::string line;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      line.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (line.find(text) != std::string::npos) found = true;
  }
  ::closedir(d);
  return found;
}

}  // namespace panel::acme::testing
