// Let's Encrypt for the host name end to end, as on a real server: pebble as the CA on
// loopback, the acme.sh stand-in over lego, BIND serving the panel's zones, nginx serving the
// shared webroot on port 80, and the panel itself listening with its reloading certificate,
// where the DNS-01 hook calls back. All of it runs in private mount, process and network
// namespaces started by the test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/acme/acme.h"
#include "internal/acme/pebble_testing.h"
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

using servertest::Panel;
using servertest::Reply;
using servertest::jobOf;
using system::testing::WriteFile;

const std::string kHost = "host.example.test";
const std::string kScratch = "/run/acme-e2e";

// The certificate the listener on 127.0.0.1:port presents for the host name.
std::string served(const std::string& port) { return acme::testing::Served(port, kHost); }

TEST(ACMEEndToEnd, HostNameCertificatesThroughPebble) {
  system::testing::InSandbox(
      [] {
        system::testing::FakeTools tools;
        tools.Add("systemctl", dns::testing::kFakeSystemctl);
        acme::testing::PrepareBindDirs();
        acme::testing::StartPebble(kScratch);
        acme::testing::StartWebrootNginx(kScratch);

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
        std::string conf = acme::testing::InstallStandin(PANEL_ACME_STANDIN, kScratch);
        base::StringWriter regLog;
        ASSERT_TRUE(p.srv->acme->RegisterAccount("admin@example.test", false, regLog))
            << regLog.str();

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
            if (acme::testing::InSomeCmdline(p.srv->acmeDNSToken)) seen = true;
            if (acme::testing::InSomeCmdline("--dns.resolvers")) sawLego = true;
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
