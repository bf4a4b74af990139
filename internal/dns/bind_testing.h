#pragma once
// Test support for the BIND engine: a sandbox with private copies of BIND's directories and a
// private network, a fake systemctl that runs the real named there, and small dig and key-state
// helpers.

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "internal/base/io.h"
#include "internal/dns/dnssec_keys.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/process.h"

namespace panel::dns::testing {

using system::testing::FailChild;
using system::testing::MountTmpfs;
using system::testing::ReadText;
using system::testing::WriteFile;

// The output of a shell line (stdout only).
inline std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// "dig +short" of name and type at server.
inline std::string Dig(const std::string& name, const std::string& type,
                       const std::string& server = "127.0.0.1") {
  // dig reports failures on standard output too, as ";;" lines.
  return Capture("dig +short +norec +time=2 +tries=1 @" + server + " " + name + " " + type +
                 " | grep -v '^;;'");
}

// What BIND's key manager says of a signed zone ("rndc dnssec -status"): the tags of its keys,
// and whether any of them is being rolled or retired.
struct KeyManagerView {
  std::set<int> tags;
  bool rolling = false;
  std::string text;
};
inline KeyManagerView KeyManagerStatus(const std::string& zone) {
  KeyManagerView v;
  v.text = Capture("rndc dnssec -status " + zone + " 2>&1");
  std::istringstream in(v.text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("key: ")) v.tags.insert(std::atoi(line.c_str() + 5));
    for (const char* roll : {"retire", "Rollover is due", "Next rollover", "removed"}) {
      v.rolling = v.rolling || line.find(roll) != std::string::npos;
    }
  }
  return v;
}

// The key tags of the DNSKEY records server gives for the zone.
inline std::set<int> ServedKeyTags(const std::string& zone,
                                   const std::string& server = "127.0.0.1") {
  std::set<int> out;
  std::istringstream in(Dig(zone, "DNSKEY", server));
  for (std::string line; std::getline(in, line);) {
    if (int tag = dnskeyTag(line); tag >= 0) out.insert(tag);
  }
  return out;
}

// Runs body as root in private mount and network namespaces in which /etc/bind is a copy of
// the host's, /var/lib/bind, /var/cache/bind and /run/named are empty, and loopback is up.
inline void InBindSandbox(const std::function<void()>& body) {
  system::testing::TempDir copy("dns-test");
  system::testing::InPrivateNamespaces(
      [&] {
        MountTmpfs(copy.path());
        if (std::system(("cp -a /etc/bind/. " + copy.path() + "/").c_str()) != 0) {
          FailChild("copy /etc/bind");
        }
        MountTmpfs("/etc/bind");
        if (std::system(("cp -a " + copy.path() + "/. /etc/bind/").c_str()) != 0) {
          FailChild("fill /etc/bind");
        }
        for (const char* d : {"/var/lib/bind", "/var/cache/bind", "/run/named"}) {
          ::mkdir(d, 0775);
          MountTmpfs(d);
        }
        if (std::system("chown bind:bind /var/cache/bind /run/named && "
                        "chown root:bind /var/lib/bind && chmod 0775 /var/lib/bind") != 0) {
          FailChild("chown bind dirs");
        }
        body();
        // named must not outlive the sandbox: the namespaces live as long as it does.
        if (std::system("rndc stop >/dev/null 2>&1") == 0) {
          for (int i = 0; i < 100 && std::system("rndc status >/dev/null 2>&1") == 0; ++i) {
            ::usleep(50000);
          }
        }
        std::string pid = ReadText("/run/named/test.pid");
        if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
      },
      /*net=*/true);
}

// A fake systemctl for the sandbox: "restart named" (re)starts the real named in the
// foreground mode with its log in /run/named/named.log, "is-active named" asks rndc.
// Install it with FakeTools::Add("systemctl", kFakeSystemctl).
inline constexpr const char* kFakeSystemctl = R"(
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
)";

}  // namespace panel::dns::testing
