// Webmail host certificates end to end: pebble as the CA on loopback, the acme.sh stand-in over
// lego, BIND serving the accounts' zones, the panel's own nginx from its real web apply
// (checked with nginx -t and asked for each host's certificate) and the panel listening for
// the DNS-01 hook's callback, all in private mount, process and network namespaces started by
// the test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/acme/acme.h"
#include "internal/acme/pebble_testing.h"
#include "internal/certs/webmailhost.h"
#include "internal/dns/bind_testing.h"
#include "internal/dns/manager.h"
#include "internal/httpd/server.h"
#include "internal/mail/webmailhosts.h"
#include "internal/server/server_test_fixture.h"
#include "internal/server/sites/site_facts.h"
#include "internal/state/state.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/tlsutil/tlsutil.h"
#include "internal/webrender/webapply.h"
#include "internal/webstack/engine.h"

#ifndef PANEL_ACME_STANDIN
#error "PANEL_ACME_STANDIN names the acme.sh stand-in of the source tree"
#endif

namespace panel::server {
namespace {

using dns::testing::Capture;
using servertest::Panel;

const std::string kWMScratch = "/run/webmail-e2e";

std::string issuerOf(const std::string& certPath) {
  return Capture("openssl x509 -noout -issuer -ext subjectAltName -in " + certPath + " 2>&1");
}

TEST(WebmailHostsEndToEnd, LetsEncryptByDNS01AndHTTP01ThroughPebble) {
  system::testing::InSandbox(
      [] {
        system::testing::FakeTools tools;
        tools.Add("systemctl", acme::testing::kFakeSystemctlWeb);
        acme::testing::PrepareBindDirs();
        ASSERT_EQ(std::system("mkdir -p /var/log/nginx"), 0);
        acme::testing::StartPebble(kWMScratch);

        Panel p;
        auto cfg = p.srv->cfg.Get();
        std::string certPath = cfg->Path(cfg->TLS.Cert), keyPath = cfg->Path(cfg->TLS.Key);
        ASSERT_TRUE(
            tlsutil::EnsureSelfSigned(certPath, keyPath, "panel.example.test", {"127.0.0.1"}));
        httpd::Server listener({.Addr = "127.0.0.1:0",
                                .Handler = p.srv->Handler(),
                                .GetCertificate = tlsutil::ReloadingCert(certPath, keyPath)});
        ASSERT_TRUE(listener.Listen());
        std::thread serving([&] { (void)listener.Serve(); });
        std::string port = listener.Addr().substr(listener.Addr().rfind(':') + 1);
        ASSERT_TRUE(p.srv->cfg.Update([&](config::Config& c) {
          c.Panel.Listen = "127.0.0.1:" + port;
          c.Panel.MainIP = "127.0.0.1";
          c.ACME.Email = "admin@example.test";
        }));

        // alice's zones: example.test (its webmail host is issued through DNS-01) and
        // apex.test, whose apex is the host itself (HTTP-01).
        dns::Manager& dns = static_cast<SiteServices&>(*p.srv->sites).dns;
        dns::Record engine;
        engine.Family = "bind";
        engine.Mode = "local";
        engine.Service = "named";
        ASSERT_TRUE(state::Save(*p.srv->store, "dns", "server", engine));
        ASSERT_TRUE(dns.AddNameserver("ns1.example.test", "127.0.0.1"));
        base::StringWriter bindLog;
        ASSERT_TRUE(dns.applyBind(bindLog, std::vector<std::string>{})) << bindLog.str();
        ASSERT_TRUE(dns.CreateMasterZone("example.test", "alice"));
        ASSERT_TRUE(dns.CreateMasterZone("apex.test", "alice"));

        acme::testing::InstallStandin(PANEL_ACME_STANDIN, kWMScratch);
        base::StringWriter regLog;
        ASSERT_TRUE(p.srv->acme->RegisterAccount("admin@example.test", false, regLog))
            << regLog.str();

        // The panel's own web front: nginx from its real web apply, with webmail on, so every
        // webmail host has its server block with the challenge location on port 80.
        webstack::Manifest web;
        web.Module = "web";
        web.Variant = "nginx";
        ASSERT_TRUE(state::Save(*p.srv->store, "modules", "web", web));
        ASSERT_TRUE(p.srv->cfg.Update([](config::Config& c) { c.Webmail.Enabled = true; }));
        base::StringWriter webLog;
        ASSERT_TRUE(p.srv->applyWeb(webLog)) << webLog.str();
        ASSERT_TRUE(acme::testing::WaitFor("curl -s -o /dev/null http://127.0.0.1:80/"))
            << webLog.str();

        mail::WebmailHosts& hosts = *p.srv->webmailHosts;
        certs::WebmailHostCerts& certs = *p.srv->webmailCerts;
        struct Case {
          const char* host;
          const char* how;
        } cases[] = {
            {"webmail.example.test", "(DNS-01)"},
            {"apex.test", "(HTTP-01"},
        };
        for (const Case& c : cases) {
          SCOPED_TRACE(c.host);
          model::WebmailHost rec;
          rec.Host = c.host;
          rec.Owner = "alice";
          rec.Domain = c.host;
          rec.CertMode = "le";
          rec.Enabled = true;
          ASSERT_TRUE(hosts.Save(rec));
          base::StringWriter log;
          auto r = certs.applyWebmailHost(rec, "", "", log);
          ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
          EXPECT_NE(log.str().find(c.how), std::string::npos) << log.str();
          EXPECT_EQ(log.str().find("!! DNS for"), std::string::npos) << log.str();
          EXPECT_EQ(log.str().find("!! Let's Encrypt for"), std::string::npos) << log.str();
          EXPECT_EQ(dns::testing::Dig(c.host, "A"), "127.0.0.1\n");
          auto [cert, key] = mail::webmailHostCertPaths(p.srv->cfg.Root(), c.host);
          std::string got = issuerOf(cert);
          EXPECT_NE(got.find("Pebble Intermediate"), std::string::npos) << got;
          EXPECT_NE(got.find(std::string("DNS:") + c.host), std::string::npos) << got;
          EXPECT_TRUE(tlsutil::CheckPairFiles(cert, key));
          // What the apply rendered passes nginx's own check and serves the new certificate.
          EXPECT_EQ(std::system("nginx -t -q"), 0);
          got = acme::testing::AwaitServed("443", c.host, std::string("DNS:") + c.host);
          EXPECT_NE(got.find("Pebble Intermediate"), std::string::npos) << got;
          EXPECT_NE(got.find(std::string("DNS:") + c.host), std::string::npos) << got;
        }
        // The challenge record is gone again.
        EXPECT_EQ(dns::testing::Dig("_acme-challenge.webmail.example.test", "TXT"), "");

        // Removal: files, record and the acme.sh registration go.
        auto [cert, key] = mail::webmailHostCertPaths(p.srv->cfg.Root(), "webmail.example.test");
        base::StringWriter gone;
        ASSERT_TRUE(certs.removeWebmailHostFull("webmail.example.test", gone)) << gone.str();
        EXPECT_FALSE(system::testing::PathExists(cert));
        EXPECT_FALSE(system::testing::PathExists(key));
        EXPECT_FALSE(hosts.Exists("webmail.example.test"));
        EXPECT_EQ(dns::testing::Dig("webmail.example.test", "A"), "");
        // Renewals stop writing files of the host that is gone.
        EXPECT_NE(gone.str().find("webmail.example.test was removed"), std::string::npos)
            << gone.str();
        // The rebuilt web front no longer names the host and still passes its check.
        EXPECT_EQ(std::system("nginx -t -q"), 0);
        EXPECT_EQ(Capture("grep -rl 'server_name webmail.example.test;' /etc/nginx"), "");
        acme::testing::StopNginx();
        (void)std::system("rndc stop >/dev/null 2>&1");
        listener.Close();
        serving.join();
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::server
