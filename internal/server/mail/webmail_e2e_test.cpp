// Webmail host certificates end to end: pebble as the CA on loopback, the acme.sh stand-in over
// lego, BIND serving the accounts' zones, nginx serving the shared webroot on port 80 and the
// panel listening for the DNS-01 hook's callback, all in private mount, process and network
// namespaces started by the test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/acme/acme.h"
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

#ifndef PANEL_ACME_STANDIN
#error "PANEL_ACME_STANDIN names the acme.sh stand-in of the source tree"
#endif

namespace panel::server {
namespace {

using dns::testing::Capture;
using servertest::Panel;
using system::testing::WriteFile;

const std::string kWMScratch = "/run/webmail-e2e";

bool wmWaitFor(const std::string& test) {
  for (int i = 0; i < 100; ++i) {
    if (std::system((test + " >/dev/null 2>&1").c_str()) == 0) return true;
    ::usleep(50000);
  }
  return false;
}

void wmStartPebbleAndNginx() {
  ASSERT_EQ(std::system(("mkdir -p " + kWMScratch +
                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                         "-nodes -keyout " +
                         kWMScratch + "/pebble.key -out " + kWMScratch +
                         "/pebble.crt -days 2 -subj /CN=localhost -addext "
                         "subjectAltName=IP:127.0.0.1,DNS:localhost >/dev/null 2>&1")
                            .c_str()),
            0);
  WriteFile(kWMScratch + "/pebble.json",
            R"({"pebble": {"listenAddress": "127.0.0.1:14000",
 "managementListenAddress": "127.0.0.1:15000", "certificate": ")" +
                kWMScratch + R"(/pebble.crt", "privateKey": ")" + kWMScratch +
                R"(/pebble.key", "httpPort": 80, "tlsPort": 5001, "ocspResponderURL": "",
 "externalAccountBindingRequired": false}})");
  ASSERT_EQ(std::system(("PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 setsid pebble -config " +
                         kWMScratch + "/pebble.json -dnsserver 127.0.0.1:53 >" + kWMScratch +
                         "/pebble.log 2>&1 </dev/null &")
                            .c_str()),
            0);
  ASSERT_TRUE(
      wmWaitFor("curl -sf --cacert " + kWMScratch + "/pebble.crt https://127.0.0.1:14000/dir"));
  WriteFile(kWMScratch + "/nginx.conf",
            "pid " + kWMScratch + "/nginx.pid;\nerror_log " + kWMScratch +
                "/nginx.err;\nevents {}\nhttp {\n  access_log off;\n  server {\n"
                "    listen 127.0.0.1:80;\n    root " +
                acme::kWebroot + ";\n  }\n}\n");
  ASSERT_EQ(std::system(("mkdir -p " + std::string(acme::kWebroot) +
                         " && chmod o+x /var/lib/panel && nginx -c " + kWMScratch + "/nginx.conf")
                            .c_str()),
            0);
  ASSERT_TRUE(wmWaitFor("curl -s -o /dev/null http://127.0.0.1:80/"));
}

std::string issuerOf(const std::string& certPath) {
  return Capture("openssl x509 -noout -issuer -ext subjectAltName -in " + certPath + " 2>&1");
}

TEST(WebmailHostsEndToEnd, LetsEncryptByDNS01AndHTTP01ThroughPebble) {
  system::testing::InSandbox(
      [] {
        system::testing::FakeTools tools;
        tools.Add("systemctl", dns::testing::kFakeSystemctl);
        ASSERT_EQ(std::system("mkdir -p /var/lib/bind /var/cache/bind /run/named && "
                              "chown bind:bind /var/cache/bind /run/named && "
                              "chown root:bind /var/lib/bind && chmod 0775 /var/lib/bind"),
                  0);
        wmStartPebbleAndNginx();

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

        ASSERT_EQ(std::system((std::string(PANEL_ACME_STANDIN) + " --install --home " +
                               acme::kHome + " >/dev/null")
                                  .c_str()),
                  0);
        WriteFile(std::string(acme::kHome) + "/standin.conf",
                  "letsencrypt=https://127.0.0.1:14000/dir\nletsencrypt_test="
                  "https://127.0.0.1:14000/dir\nca_bundle=" +
                      kWMScratch + "/pebble.crt\nresolver=127.0.0.1:53\n");
        base::StringWriter regLog;
        ASSERT_TRUE(p.srv->acme->RegisterAccount("admin@example.test", false, regLog))
            << regLog.str();
        ASSERT_TRUE(acme::writeHook());

        mail::WebmailHosts& hosts = *p.srv->webmailHosts;
        int webApplies = 0;
        certs::WebmailHostCerts certs(
            {.cfg = p.srv->cfg,
             .dns = dns,
             .client = *p.srv->acme,
             .challenges = *p.srv->acmeChallenges,
             .callback =
                 [&] {
                   return acme::Callback{webrender::WebApplier::panelUpstream(*p.srv->cfg.Get()) +
                                             "/internal/acme/dns",
                                         p.srv->acmeDNSToken};
                 },
             .publishDNS =
                 [&hosts](const model::WebmailHost& rec, base::Writer& log) {
                   return hosts.ensureWebmailHostDNS(rec.Host, rec.Owner, log);
                 },
             // nginx serves the webroot already; the web front's own rebuild is not under test.
             .applyWeb = [&webApplies](base::Writer&) -> base::Result<void> {
               ++webApplies;
               return {};
             },
             .certPaths =
                 [&p](std::string_view h) {
                   return mail::webmailHostCertPaths(p.srv->cfg.Root(), h);
                 },
             .loadRecord = [&hosts](std::string_view h) { return hosts.Get(h); },
             .deleteRecord = [&hosts](std::string_view h) { return hosts.Delete(h); },
             .acmeRelied = {}});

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
        // Renewals stop writing files of the host that is gone.
        EXPECT_NE(gone.str().find("webmail.example.test was removed"), std::string::npos)
            << gone.str();
        (void)std::system("rndc stop >/dev/null 2>&1");
        listener.Close();
        serving.join();
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::server
