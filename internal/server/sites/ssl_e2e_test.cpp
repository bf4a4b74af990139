// Let's Encrypt for a site and for a mail domain's own host end to end: pebble as the CA on
// loopback, the acme.sh stand-in over lego, BIND serving the account's zone, the panel's own
// nginx from its real web apply (HTTP-01 through the site's challenge location on port 80,
// nginx -t and the served certificate after each activation), the DNS-01 hook calling back
// into the panel's listener for the wildcard and the mail host, and an edit of the site's TLS
// options racing the issuance. All of it in private mount, process and network namespaces.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/acme/acme.h"
#include "internal/acme/pebble_testing.h"
#include "internal/base/file.h"
#include "internal/dns/bind_testing.h"
#include "internal/dns/manager.h"
#include "internal/httpd/server.h"
#include "internal/mail/manager.h"
#include "internal/server/server_test_fixture.h"
#include "internal/server/sites/site_facts.h"
#include "internal/state/state.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/testkit/regex.h"
#include "internal/tlsutil/tlsutil.h"
#include "internal/webstack/engine.h"

#ifndef PANEL_ACME_STANDIN
#error "PANEL_ACME_STANDIN names the acme.sh stand-in of the source tree"
#endif

namespace panel::server {
namespace {

using testkit::Regex;

using servertest::Panel;
using servertest::Reply;

const std::string kSSLSite = "shop.example.test";
const std::string kSSLScratch = "/run/site-ssl-e2e";

// Takes the job id out of the redirect target: "/app/sites/x?tab=ssl&job=j12" gives "j12". A reply
// without a Location, or one whose target names no job, gives an empty string, which callers treat
// as "no job was started".
std::string jobInLocation(const Reply& r) {
  std::string loc = r.header.Get("Location");
  testkit::Groups m = Regex("job=(j[0-9]+)").Search(loc);
  return m.empty() ? "" : m[1];
}

TEST(SiteSSLEndToEnd, LetsEncryptForASiteAndAMailHostThroughPebble) {
  // The callable captures nothing, so all it needs is built inside it or is a namespace constant.
  // It returns void, as the ASSERT macros require: a failed one leaves the lambda at once and runs
  // the destructors of what was built so far.
  system::testing::InSandbox(
      [] {
        system::testing::FakeTools tools;
        // The fake systemctl has to be in place before the panel applies anything, because service
        // control for nginx goes through that name.
        tools.Add("systemctl", acme::testing::kFakeSystemctlWeb);
        acme::testing::PrepareBindDirs();
        acme::testing::StartPebble(kSSLScratch);
        // The system user must exist besides the panel account of the same name: the group check
        // on the mail key near the end looks bob up with getpwnam.
        ASSERT_EQ(std::system("useradd -m -s /bin/bash bob >/dev/null 2>&1"), 0);
        ASSERT_EQ(std::system("mkdir -p /var/log/nginx"), 0);

        Panel p;
        p.AddAccount("bob");
        auto cfg = p.srv->cfg.Get();
        std::string certPath = cfg->Path(cfg->TLS.Cert), keyPath = cfg->Path(cfg->TLS.Key);
        // The listener below reads this pair from the same two paths, so it has to be on disk
        // before the server is built.
        ASSERT_TRUE(
            tlsutil::EnsureSelfSigned(certPath, keyPath, "panel.example.test", {"127.0.0.1"}));
        // The panel's listener, where the DNS-01 hook calls back.
        httpd::Server listener({.Addr = "127.0.0.1:0",
                                .Handler = p.srv->Handler(),
                                .GetCertificate = tlsutil::ReloadingCert(certPath, keyPath)});
        // Listen comes before the thread starts and before Addr is read: with port 0 the kernel
        // picks a free port, known only once the socket is bound.
        ASSERT_TRUE(listener.Listen());
        std::thread serving([&] { (void)listener.Serve(); });
        // A failed assertion returns early: the listener still stops.
        struct Stop {
          // Holds references, so the guard must be declared after the server and the thread.
          // Locals are destroyed in reverse order, which makes the guard run first, while both
          // still exist.
          httpd::Server& l;
          std::thread& t;
          ~Stop() {
            // Close comes first because it is what ends Serve; joining before it would wait for a
            // loop that has no reason to return. The join itself is required, since destroying a
            // joinable std::thread terminates the process.
            l.Close();
            if (t.joinable()) t.join();
          }
        } stop{listener, serving};
        std::string port = listener.Addr().substr(listener.Addr().rfind(':') + 1);
        // The port is known only now, so the configuration is changed after the listener is up.
        // Without this the hook would be given an address where nothing of this test listens.
        ASSERT_TRUE(p.srv->cfg.Update([&](config::Config& c) {
          c.Panel.Listen = "127.0.0.1:" + port;
          c.Panel.MainIP = "127.0.0.1";
          c.ACME.Email = "admin@example.test";
          // No mail stack here: its applies fail at once and change nothing.
          c.Mail.Stack = "none";
        }));
        webstack::Manifest web;
        web.Module = "web";
        web.Variant = "nginx";
        // The stored manifest names nginx as the web variant, so creating the site below leads to
        // real nginx configuration.
        ASSERT_TRUE(state::Save(*p.srv->store, "modules", "web", web));

        // bob's zone in BIND, the site's name on loopback.
        dns::Manager& dns = static_cast<SiteServices&>(*p.srv->sites).dns;
        // The engine record says that BIND runs on this host under the service name "named". It is
        // stored before the nameserver, the BIND apply and the zone, which build on it.
        dns::Record engine;
        engine.Family = "bind";
        engine.Mode = "local";
        engine.Service = "named";
        ASSERT_TRUE(state::Save(*p.srv->store, "dns", "server", engine));
        ASSERT_TRUE(dns.AddNameserver("ns1.example.test", "127.0.0.1"));
        base::StringWriter bindLog;
        // The apply writes its progress into bindLog, so a failure prints what BIND's setup
        // reported and not just a false result.
        ASSERT_TRUE(dns.applyBind(bindLog, std::vector<std::string>{})) << bindLog.str();
        auto zone = dns.CreateMasterZone("example.test", "bob");
        ASSERT_TRUE(zone) << zone.error().message();

        // Uses the same scratch directory as StartPebble above, which ties the client to the CA of
        // this run. It has to precede the account registration, which already runs the client.
        acme::testing::InstallStandin(PANEL_ACME_STANDIN, kSSLScratch);
        base::StringWriter regLog;
        ASSERT_TRUE(p.srv->acme->RegisterAccount("admin@example.test", false, regLog))
            << regLog.str();

        std::string admin = p.Cookie("root", "admin"), bob = p.Cookie("bob", "user");
        // The CSRF token is derived for the cookie in use, so one helper serves admin and bob
        // alike. The form text is appended after it and must already be in URL-encoded form.
        auto post = [&](const std::string& cookie, const std::string& path,
                        const std::string& form) {
          return p.Do("POST", path,
                      {"-H", "Cookie: " + cookie, "--data", "csrf=" + p.CSRF(cookie) + "&" + form});
        };
        auto finish = [&](const std::string& id) {
          // EXPECT and an explicit return stand here because the lambda returns a string, and
          // ASSERT works only in void functions. An empty id thus marks the test failed without
          // waiting for a job that does not exist.
          EXPECT_FALSE(id.empty());
          if (id.empty()) return std::string();
          (void)p.srv->jobs->Wait(id);
          // The log is read after Wait, so it covers the finished job, and the checks that follow
          // see the state the job left behind.
          return p.srv->jobs->Log(id).value_or("");
        };
        // Reads the record afresh at each call and dereferences the result unchecked, so the site
        // must exist; the assertion after its creation establishes that.
        auto site = [&] { return *static_cast<SiteServices&>(*p.srv->sites).sites.Get(kSSLSite); };

        std::string log = finish(jobInLocation(post(
            admin, "/app/sites",
            "action=create&domain=" + kSSLSite + "&owner=bob&ip=all&type=static&enabled=on")));
        ASSERT_TRUE(static_cast<SiteServices&>(*p.srv->sites).sites.Get(kSSLSite)) << log;
        // Rows named "shop" are relative to the zone, so this is shop.example.test. The old ones
        // are removed first: with a second A record left beside the new one, the CA could connect
        // to an address where no challenge is served.
        ASSERT_TRUE(dns.ModifyRecords("example.test", [](std::vector<dns::RR>& rows) {
          std::erase_if(rows, [](const dns::RR& rr) { return rr.Name == "shop"; });
          rows.push_back({"shop", "A", 0, "127.0.0.1"});
          return base::Result<void>();
        }));
        // Compares the whole output, so a further A record would fail here too, not just a wrong
        // one.
        ASSERT_EQ(dns::testing::Dig(kSSLSite, "A"), "127.0.0.1\n");
        // With -f curl fails on an HTTP error status, so this waits until the site itself answers
        // on port 80. The CA will fetch the challenge over the same port.
        ASSERT_TRUE(acme::testing::WaitFor("curl -sf -o /dev/null -H 'Host: " + kSSLSite +
                                           "' http://127.0.0.1/"))
            << log;

        // The token must never stand in a command line while acme.sh, lego, the hook and curl
        // run.
        std::atomic<bool> watching{true}, seen{false};
        // Polls the command lines about every 2 ms while the issuances below run. Both flags are
        // atomic because this thread and the test body share them without a lock.
        std::thread watch([&] {
          while (watching) {
            if (acme::testing::InSomeCmdline(p.srv->acmeDNSToken)) seen = true;
            ::usleep(2000);
          }
        });

        // HTTP-01 through the site's own challenge location, activated: served at once.
        log = finish(jobInLocation(post(
            bob, "/app/sites", "action=ssl-letsencrypt&id=" + kSSLSite + "&activate=on&autorenew=on")));
        // The closing bracket right after the name matters: a request that also carried the
        // wildcard would log a space and "*.shop.example.test" there.
        EXPECT_NE(log.find("requesting a certificate for: [" + kSSLSite + "]"), std::string::npos)
            << log;
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        model::Site s = site();
        ASSERT_EQ(s.TLS.Certs.size(), 1u) << log;
        EXPECT_EQ(s.TLS.Certs[0].Type, "letsencrypt");
        EXPECT_EQ(s.TLS.ActiveID, s.TLS.Certs[0].ID);
        // rfind with start position 0 can match only at the beginning, so this is a prefix test:
        // the file lies in bob's directory for this site, whatever its file name.
        EXPECT_EQ(s.TLS.CertFile.rfind("/etc/panel/accounts/bob/ssl/" + kSSLSite + "/", 0), 0u);
        EXPECT_EQ(std::system("nginx -t -q"), 0);
        std::string got = acme::testing::AwaitServed("443", kSSLSite, "Pebble Intermediate");
        EXPECT_NE(got.find("Pebble Intermediate"), std::string::npos) << got;
        // No wildcard name may be served yet. That makes the wildcard seen later proof of the
        // second issuance.
        EXPECT_EQ(got.find("*." + kSSLSite), std::string::npos) << got;

        // The wildcard through DNS-01, with an edit of the TLS options posted while it is
        // issued: both survive.
        std::string issue = jobInLocation(post(
            bob, "/app/sites", "action=ssl-letsencrypt&id=" + kSSLSite + "&wildcard=on&activate=on"));
        // Posted without waiting for the issuance, whose id was merely noted. The two jobs can
        // overlap, so a job that wrote back a whole record read before the other's change would
        // lose either the options or the certificate.
        std::string options = jobInLocation(
            post(bob, "/app/sites",
                 "action=ssl-options&id=" + kSSLSite + "&hsts=on&hsts_max_age=600&min_tls=1.2"));
        // Both jobs must be finished before the record is read again; the order of the two waits
        // does not matter for that.
        std::string optLog = finish(options);
        log = finish(issue);
        EXPECT_NE(log.find("requesting a certificate for: [" + kSSLSite + " *." + kSSLSite + "]"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        // acme.sh renews one certificate per domain: the wildcard takes the place of the
        // HTTP-01 certificate (entry and files) instead of leaving it to expire unrenewed.
        EXPECT_NE(log.find("this replaces the earlier Let's Encrypt certificate of " +
                           kSSLSite + " (Let's Encrypt)"),
                  std::string::npos)
            << log;
        // Taken from the old copy before s is read again; afterwards the values to compare with
        // would be gone.
        std::string firstID = s.TLS.Certs[0].ID, firstFile = s.TLS.Certs[0].CertFile;
        s = site();
        ASSERT_EQ(s.TLS.Certs.size(), 1u) << log << optLog;
        // Same id and same file path as the HTTP-01 entry, yet a new label: the entry was renewed
        // in place, so whatever refers to the id or the path stays valid.
        EXPECT_EQ(s.TLS.Certs[0].ID, firstID);
        EXPECT_EQ(s.TLS.Certs[0].CertFile, firstFile);
        EXPECT_EQ(s.TLS.Certs[0].Label, "Let's Encrypt (wildcard)");
        EXPECT_EQ(s.TLS.ActiveID, s.TLS.Certs[0].ID);
        // The label above shows that the issuance was stored, and HSTS with 600 seconds that the
        // edit was. Together they show that neither job overwrote the other.
        EXPECT_TRUE(s.TLS.HSTS) << optLog;
        EXPECT_EQ(s.TLS.HSTSMaxAge, 600);
        EXPECT_EQ(std::system("nginx -t -q"), 0);
        // The file path did not change, so only the served certificate can show that nginx loaded
        // the new contents.
        got = acme::testing::AwaitServed("443", kSSLSite, "DNS:*." + kSSLSite);
        EXPECT_NE(got.find("DNS:*." + kSSLSite), std::string::npos) << got;
        // An empty answer means the hook took its challenge record out of the zone again after
        // validation.
        EXPECT_EQ(dns::testing::Dig("_acme-challenge." + kSSLSite, "TXT"), "");

        // The mail domain's own host through DNS-01 into bob's zone, installed in the
        // root-owned tree.
        model::MailDomain md;
        // The record is written straight to the store under the domain's name, the key it is
        // loaded by after the job. Owner ties it to bob, whose zone and certificate directory are
        // used.
        md.Domain = "example.test";
        md.Owner = "bob";
        md.Mode = "own";
        md.MailHost = "mail.example.test";
        ASSERT_TRUE(state::Save(*p.srv->store, mail::kDomainKind, md.Domain, md));
        // Sent as a fetch request, so the job id is taken from the reply by the fixture's jobOf
        // and not by jobInLocation.
        Reply r = p.Do("POST", "/app/mailsettings",
                       {"-H", "Cookie: " + bob, "-H", "X-Requested-With: fetch", "--data",
                        "csrf=" + p.CSRF(bob) + "&action=cert-le&domain=example.test"});
        log = finish(servertest::jobOf(r));
        EXPECT_NE(log.find("requesting a certificate for mail.example.test (DNS-01)"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("mail certificate installed"), std::string::npos) << log;
        auto stored = state::Load<model::MailDomain>(*p.srv->store, mail::kDomainKind,
                                                     "example.test");
        ASSERT_TRUE(stored);
        std::string dir = "/etc/panel/accounts/bob/mail-ssl/example.test";
        EXPECT_EQ(stored->Cert, "Let's Encrypt");
        EXPECT_EQ(stored->CertFile, dir + "/cert.crt");
        // Certificate and key are two separate files, so the check is made on what was stored on
        // disk: the key must belong to the certificate.
        EXPECT_TRUE(tlsutil::CheckPairFiles(stored->CertFile, stored->KeyFile));
        got = dns::testing::Capture("openssl x509 -noout -issuer -ext subjectAltName -in " +
                                    stored->CertFile);
        EXPECT_NE(got.find("Pebble Intermediate"), std::string::npos) << got;
        EXPECT_NE(got.find("DNS:mail.example.test"), std::string::npos) << got;
        struct stat st {};
        // lstat does not follow a symbolic link, so the owner and mode checked are those of the
        // path itself.
        ASSERT_EQ(::lstat(stored->KeyFile.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, ::getpwnam("bob")->pw_gid);
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of
        // them may be set. 0640 lets root write, bob's group read and others do nothing.
        EXPECT_EQ(st.st_mode & 07777, 0640u);

        // Stopped after the last issuance, so the watch spans all three. The join comes before
        // seen is read, so a hit in the final round still counts.
        watching = false;
        watch.join();
        EXPECT_FALSE(seen) << "the callback token stood in a process's command line";
        // The token must stay out of the job logs as well, since the panel shows them to users.
        // The title tells which job leaked it.
        for (const auto& info : p.srv->jobs->AllJobs())
          EXPECT_EQ(p.srv->jobs->Log(info.ID).value_or("").find(p.srv->acmeDNSToken),
                    std::string::npos)
              << info.Title;

        acme::testing::StopNginx();
        (void)std::system("rndc stop >/dev/null 2>&1");
      },
      /*net=*/true);
}

// A certificate of one site reused by another of the account, edited from the site that reuses it
// and then from the one it came from: each edit changes the one pair of files both sites use,
// nginx (the panel's real web apply) passes its test and serves the edited certificate for both.
TEST(SiteSSLEndToEnd, EditingAReusedCertificateChangesItForBothSites) {
  // No CA, BIND or listener is needed here, as the certificates are generated in the test. The
  // network namespace still is, because nginx serves on port 443.
  system::testing::InSandbox(
      [] {
        system::testing::FakeTools tools;
        tools.Add("systemctl", acme::testing::kFakeSystemctlWeb);
        ASSERT_EQ(std::system("useradd -m -s /bin/bash bob >/dev/null 2>&1"), 0);
        ASSERT_EQ(std::system("mkdir -p /var/log/nginx"), 0);
        Panel p;
        p.AddAccount("bob");
        ASSERT_TRUE(p.srv->cfg.Update([](config::Config& c) {
          c.Panel.MainIP = "127.0.0.1";
          c.Mail.Stack = "none";
        }));
        webstack::Manifest web;
        web.Module = "web";
        web.Variant = "nginx";
        ASSERT_TRUE(state::Save(*p.srv->store, "modules", "web", web));
        std::string admin = p.Cookie("root", "admin"), bob = p.Cookie("bob", "user");
        auto run = [&](const std::string& cookie, const std::string& form) {
          std::string id = jobInLocation(
              p.Do("POST", "/app/sites",
                   {"-H", "Cookie: " + cookie, "--data", "csrf=" + p.CSRF(cookie) + "&" + form}));
          // The form is printed on failure, which tells the many posts of this test apart.
          EXPECT_FALSE(id.empty()) << form;
          if (id.empty()) return std::string();
          (void)p.srv->jobs->Wait(id);
          return p.srv->jobs->Log(id).value_or("");
        };
        // A reference into the running panel, so reads through it see what the jobs have stored.
        site::Manager& sites = static_cast<SiteServices&>(*p.srv->sites).sites;
        // An unknown site gives an empty record, so the following comparison fails with a message
        // where a plain dereference would be undefined.
        auto site = [&](const std::string& id) { return sites.Get(id).value_or(model::Site{}); };
        // Percent-encodes text for a form body. PEM needs it: a raw "+" would be decoded as a
        // space, while here it becomes "%2B" and a newline "%0A". The unsigned char keeps isalnum
        // defined and the hex at two digits for bytes above 127.
        auto enc = [](const std::string& text) {
          std::string out;
          for (unsigned char c : text) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.')
              out += static_cast<char>(c);
            else
              out += fmt::format("%{:02X}", c);
          }
          return out;
        };

        const std::string shop = "shop.example.test", blog = "blog.example.test";
        for (const std::string& d : {shop, blog}) {
          std::string log =
              run(admin, "action=create&domain=" + d + "&owner=bob&ip=all&type=static&enabled=on");
          ASSERT_TRUE(sites.Get(d)) << log;
        }
        // The wildcard covers both sites, so one certificate suits either. The second name serves
        // as a marker that identifies this particular certificate.
        auto first = *tlsutil::GenerateSelfSigned({"*.example.test", "first.example.test"});
        std::string log = run(bob, "action=ssl-custom&id=" + shop + "&cert=" + enc(first.cert) +
                                       "&key=" + enc(first.key));
        model::Site source = site(shop);
        ASSERT_EQ(source.TLS.Mode, "custom") << log;
        // Copies, kept for the whole test: each later check compares with the paths from before
        // the first edit.
        const std::string certFile = source.TLS.CertFile, keyFile = source.TLS.KeyFile;
        log = run(bob, "action=ssl-reuse&id=" + blog + "&source=" + shop +
                           "&cert_id=" + source.TLS.ActiveID);
        // Reuse shares the path and makes no copy of the files, which is what lets one edit reach
        // both sites.
        ASSERT_EQ(site(blog).TLS.CertFile, certFile) << log;

        // The cases run in this order on the same state: the second edit starts from the
        // certificate the first one left.
        struct Case {
          const char* name;
          std::string from;  // the site whose SSL tab saves the edit
          std::string marker;
        } cases[] = {
            {"edited from the site that reuses it", blog, "second.example.test"},
            {"edited from the site it came from", shop, "third.example.test"},
        };
        for (const Case& c : cases) {
          SCOPED_TRACE(c.name);
          auto pem = *tlsutil::GenerateSelfSigned({"*.example.test", c.marker});
          // The entry id comes from the record of the site that saves, read again in each round,
          // since an edit names an entry in that site's own list.
          std::string entry = site(c.from).TLS.ActiveID;
          log = run(bob, "action=ssl-save&id=" + c.from + "&cert_id=" + entry +
                             "&cert=" + enc(pem.cert) + "&key=" + enc(pem.key));
          EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
          for (const std::string& d : {shop, blog}) {
            SCOPED_TRACE(d);
            model::Site s = site(d);
            // Still one entry: the edit changed it and did not add a second one beside it.
            ASSERT_EQ(s.TLS.Certs.size(), 1u);
            const model::SiteCert& e = s.TLS.Certs[0];
            EXPECT_EQ(e.CertFile, certFile);
            EXPECT_EQ(e.KeyFile, keyFile);
            EXPECT_EQ(s.TLS.CertFile, certFile);
            EXPECT_EQ(s.TLS.KeyFile, keyFile);
            std::string vhosts =
                httpd::httptest::RunCommand("cat " + system::AccountWebDir("bob", d) + "/*.conf")
                    .out;
            // The semicolon closes the directive, so the whole path must match and not just its
            // beginning.
            EXPECT_NE(vhosts.find("ssl_certificate " + certFile + ";"), std::string::npos)
                << vhosts;
            EXPECT_NE(vhosts.find("ssl_certificate_key " + keyFile + ";"), std::string::npos);
            // The marker is new in each round, so a certificate left from the round before cannot
            // match: after the second edit "third.example.test" must be served, and
            // "second.example.test" is not enough.
            std::string served = acme::testing::AwaitServed("443", d, "DNS:" + c.marker);
            EXPECT_NE(served.find("DNS:" + c.marker), std::string::npos) << served;
          }
          // Byte for byte the posted key, which also shows that the encoding survived the trip
          // through the form.
          EXPECT_EQ(*base::ReadFile(keyFile), pem.key);
          EXPECT_EQ(std::system("nginx -t -q"), 0);
        }
        acme::testing::StopNginx();
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::server
