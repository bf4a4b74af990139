// Let's Encrypt for the host name end to end, as on a real server: pebble as the CA on
// loopback, the acme.sh stand-in over lego, BIND serving the panel's zones, nginx serving the
// shared webroot on port 80, and the panel itself listening with its reloading certificate,
// where the DNS-01 hook calls back. All of it runs in private mount, process and network
// namespaces started by the test.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/acme/acme.h"
#include "internal/base/file.h"
#include "internal/certs/renewal.h"
#include "internal/dns/bind_testing.h"
#include "internal/dns/manager.h"
#include "internal/httpd/server.h"
#include "internal/server/server_test_fixture.h"
#include "internal/state/state.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/tlsutil/tlsutil.h"

#ifndef PANEL_ACME_STANDIN
#error "PANEL_ACME_STANDIN names the acme.sh stand-in of the source tree"
#endif

namespace panel::server {
namespace {

using dns::testing::Capture;
using servertest::Panel;
using servertest::Reply;
using servertest::jobOf;
using system::testing::WriteFile;

const std::string kHost = "host.example.test";
const std::string kScratch = "/run/acme-e2e";

// Waits until a shell test succeeds, at most five seconds.
bool waitFor(const std::string& test) {
  for (int i = 0; i < 100; ++i) {
    if (std::system((test + " >/dev/null 2>&1").c_str()) == 0) return true;
    ::usleep(50000);
  }
  return false;
}

// Starts pebble on 127.0.0.1:14000, validating HTTP-01 on port 80 and asking 127.0.0.1:53.
void startPebble() {
  ASSERT_EQ(std::system(("mkdir -p " + kScratch +
                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                         "-nodes -keyout " +
                         kScratch + "/pebble.key -out " + kScratch +
                         "/pebble.crt -days 2 -subj /CN=localhost -addext "
                         "subjectAltName=IP:127.0.0.1,DNS:localhost >/dev/null 2>&1")
                            .c_str()),
            0);
  WriteFile(kScratch + "/pebble.json",
            R"({"pebble": {"listenAddress": "127.0.0.1:14000",
 "managementListenAddress": "127.0.0.1:15000", "certificate": ")" +
                kScratch + R"(/pebble.crt", "privateKey": ")" + kScratch +
                R"(/pebble.key", "httpPort": 80, "tlsPort": 5001, "ocspResponderURL": "",
 "externalAccountBindingRequired": false}})");
  ASSERT_EQ(std::system(("PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 setsid pebble -config " +
                         kScratch + "/pebble.json -dnsserver 127.0.0.1:53 >" + kScratch +
                         "/pebble.log 2>&1 </dev/null &")
                            .c_str()),
            0);
  ASSERT_TRUE(waitFor("curl -sf --cacert " + kScratch + "/pebble.crt https://127.0.0.1:14000/dir"));
}

// nginx serving the shared webroot on port 80.
void startNginx() {
  WriteFile(kScratch + "/nginx.conf",
            "pid " + kScratch + "/nginx.pid;\nerror_log " + kScratch +
                "/nginx.err;\nevents {}\nhttp {\n  access_log off;\n  server {\n"
                "    listen 127.0.0.1:80;\n    root " +
                acme::kWebroot + ";\n  }\n}\n");
  // The web servers' workers pass through /var/lib/panel, as every web apply lets them.
  ASSERT_EQ(std::system(("mkdir -p " + std::string(acme::kWebroot) +
                         " && chmod o+x /var/lib/panel && nginx -c " + kScratch + "/nginx.conf")
                            .c_str()),
            0);
  ASSERT_TRUE(waitFor("curl -s -o /dev/null http://127.0.0.1:80/"));
}

// BIND's directories as named needs them, over the sandbox's throw-away trees.
void prepareBind() {
  ASSERT_EQ(std::system("mkdir -p /var/lib/bind /var/cache/bind /run/named && "
                        "chown bind:bind /var/cache/bind /run/named && "
                        "chown root:bind /var/lib/bind && chmod 0775 /var/lib/bind"),
            0);
}

// The certificate a TLS server on 127.0.0.1:port presents for the host name: "openssl x509
// -noout -issuer -serial -ext subjectAltName" of it.
std::string served(const std::string& port) {
  return Capture("echo | openssl s_client -connect 127.0.0.1:" + port + " -servername " + kHost +
                 " 2>/dev/null | openssl x509 -noout -issuer -serial -ext subjectAltName 2>&1");
}

// Whether any process's command line holds text.
bool inSomeCmdline(const std::string& text) {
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

TEST(ACMEEndToEnd, HostNameCertificatesThroughPebble) {
  system::testing::InSandbox(
      [] {
        system::testing::FakeTools tools;
        tools.Add("systemctl", dns::testing::kFakeSystemctl);
        prepareBind();
        startPebble();
        startNginx();

        Panel p;
        auto cfg = p.srv->cfg.Get();
        std::string certPath = cfg->Path(cfg->TLS.Cert), keyPath = cfg->Path(cfg->TLS.Key);
        ASSERT_TRUE(tlsutil::EnsureSelfSigned(certPath, keyPath, kHost, {"127.0.0.1"}));
        // The panel's listener as the program runs it, with the certificate it reloads.
        httpd::Server listener({.Addr = "127.0.0.1:0",
                                .Handler = p.srv->Handler(),
                                .GetCertificate = tlsutil::ReloadingCert(certPath, keyPath)});
        ASSERT_TRUE(listener.Listen());
        std::thread serving([&] { (void)listener.Serve(); });
        std::string port = listener.Addr().substr(listener.Addr().rfind(':') + 1);
        ASSERT_TRUE(p.srv->cfg.Update([&](config::Config& c) {
          c.Panel.Hostname = kHost;
          c.Panel.Listen = "127.0.0.1:" + port;
          c.ACME.Email = "admin@example.test";
        }));

        // BIND with the zone of the host name, whose address is loopback.
        dns::Manager dns(*p.srv->store);
        dns::Record server;
        server.Family = "bind";
        server.Mode = "local";
        server.Service = "named";
        ASSERT_TRUE(state::Save(*p.srv->store, "dns", "server", server));
        ASSERT_TRUE(dns.AddNameserver("ns1.example.test", "127.0.0.1"));
        base::StringWriter bindLog;
        ASSERT_TRUE(dns.applyBind(bindLog, std::vector<std::string>{})) << bindLog.str();
        ASSERT_TRUE(dns.CreateMasterZone("example.test", "root"));
        ASSERT_TRUE(dns.ApplyRecords("example.test", {{"host", "A", 0, "127.0.0.1"}}));
        ASSERT_EQ(dns::testing::Dig(kHost, "A"), "127.0.0.1\n");

        // acme.sh (the stand-in) installed, pointed at pebble and registered.
        ASSERT_EQ(std::system((std::string(PANEL_ACME_STANDIN) + " --install --home " +
                               acme::kHome + " >/dev/null")
                                  .c_str()),
                  0);
        std::string conf =
            "letsencrypt=https://127.0.0.1:14000/dir\nletsencrypt_test="
            "https://127.0.0.1:14000/dir\nca_bundle=" +
            kScratch + "/pebble.crt\nresolver=127.0.0.1:53\n";
        WriteFile(std::string(acme::kHome) + "/standin.conf", conf);
        base::StringWriter regLog;
        ASSERT_TRUE(p.srv->acme->RegisterAccount("admin@example.test", false, regLog))
            << regLog.str();
        ASSERT_TRUE(acme::writeHook());

        std::string admin = p.Cookie("root", "admin");
        std::string csrf = p.CSRF(admin);
        auto run = [&](const std::string& form) {
          Reply r = p.Do("POST", "/app/svcssl",
                         {"-H", "Cookie: " + admin, "-H", "X-CSRF-Token: " + csrf, "-H",
                          "X-Requested-With: fetch", "--data", form});
          std::string id = jobOf(r);
          EXPECT_FALSE(id.empty()) << r.body;
          if (id.empty()) return std::string();
          EXPECT_TRUE(p.srv->jobs->Wait(id));
          return p.srv->jobs->Get(id)->Log();
        };
        // The token must never stand in a command line while acme.sh, lego, the hook and curl
        // run.
        std::atomic<bool> watching{true}, seen{false}, sawLego{false};
        std::thread watch([&] {
          while (watching) {
            if (inSomeCmdline(p.srv->acmeDNSToken)) seen = true;
            if (inSomeCmdline("--dns.resolvers")) sawLego = true;
            ::usleep(2000);
          }
        });

        // HTTP-01 through the webroot, activated for all services: the listener serves it.
        std::string log = run("action=svc-letsencrypt&svc=all&activate=on&autorenew=on");
        EXPECT_NE(log.find("requesting a certificate for: [" + kHost + "]"), std::string::npos)
            << log;
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        std::string got = served(port);
        EXPECT_NE(got.find("Pebble Intermediate"), std::string::npos) << got;
        EXPECT_EQ(got.find("*." + kHost), std::string::npos) << got;

        // DNS-01 with the wildcard through the callback into the zone.
        log = run("action=svc-letsencrypt&svc=all&wildcard=on&activate=on&autorenew=on");
        EXPECT_NE(log.find("requesting a certificate for: [" + kHost + " *." + kHost + "]"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        got = served(port);
        EXPECT_NE(got.find("Pebble Intermediate"), std::string::npos) << got;
        EXPECT_NE(got.find("DNS:*." + kHost), std::string::npos) << got;
        // The challenge record is gone again.
        EXPECT_EQ(dns::testing::Dig("_acme-challenge." + kHost, "TXT"), "");

        // A forced renewal pass: acme.sh renews, the deploy callback re-applies the service
        // certificates, the web servers reload, and the next handshake has a new serial.
        WriteFile(std::string(acme::kHome) + "/standin.conf", conf + "renew_all=1\n");
        std::string before = got.substr(got.find("serial="));
        std::string calls = tools.calls();
        p.srv->renewal->runRenewal();
        EXPECT_EQ(p.srv->renewal->snapshot().Err, "");
        std::string after = served(port);
        EXPECT_NE(after.find("Pebble Intermediate"), std::string::npos) << after;
        EXPECT_NE(after.substr(after.find("serial=")).substr(0, 30), before.substr(0, 30));
        std::string newCalls = tools.calls().substr(calls.size());
        for (const char* unit : {"nginx", "apache2", "haproxy"})
          EXPECT_NE(newCalls.find(std::string("systemctl reload ") + unit), std::string::npos)
              << newCalls;

        watching = false;
        watch.join();
        EXPECT_TRUE(sawLego) << "the watch saw no run of lego";
        EXPECT_FALSE(seen) << "the callback token stood in a process's command line";
        // No job log holds it either.
        auto all = p.srv->jobs->AllJobs();
        EXPECT_GE(all.size(), 2u);
        for (const auto& info : all)
          EXPECT_EQ(p.srv->jobs->Log(info.ID).value_or("").find(p.srv->acmeDNSToken),
                    std::string::npos);

        listener.Close();
        serving.join();
        (void)std::system("rndc stop >/dev/null 2>&1");
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::server
