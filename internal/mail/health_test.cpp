// Mail health rows: the zone rows over a record table, and the live checks in a network
// namespace with only loopback, where named is the "public" resolver (with the reverse zone of
// the sending address) and the installed stack's Dovecot and Exim serve a certificate made here.

#include "internal/mail/health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "internal/dns/manager.h"
#include "internal/ledger/ledger.h"
#include "internal/mail/mail_testing.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::mail {
namespace {

namespace fs = std::filesystem;
using testing::MailFixture;
using testing::Sh;

std::string keys(const std::vector<HealthRow>& rows) {
  std::string out;
  for (const HealthRow& r : rows) {
    out +=
        r.Label.Key + "=" + r.Status + ":" + (r.Detail.Key.empty() ? r.Detail.Raw : r.Detail.Key);
    out += "\n";
  }
  return out;
}

std::string arg(const HealthText& t, const std::string& name) {
  for (const auto& [k, v] : t.Args)
    if (k == name) return v;
  return "<none>";
}

TEST(MailHealth, ZoneRows) {
  MailFixture f;
  dns::Manager dns(*f.store);
  MailHealth h({.cfg = f.cfg, .dns = dns, .mail = *f.mail, .queryUnit = {}, .sendIP = {}});
  struct RR {
    std::string name, type, content;
  };
  std::vector<RR> full = {
      {"@", "MX", "10 mail.example.test."},
      {"@", "TXT", "\"v=spf1 mx -all\""},
      {"mail._domainkey", "TXT", "\"v=DKIM1; k=rsa; p=AAAA\""},
      {"_dmarc", "TXT", "\"v=DMARC1; p=none\""},
      {"autoconfig", "A", "192.0.2.10"},
      {"autodiscover", "A", "192.0.2.10"},
      {"_autodiscover._tcp", "SRV", "0 0 443 mail.example.test."},
      {"_imaps._tcp", "SRV", "0 0 993 mail.example.test."},
      {"_submission._tcp", "SRV", "0 0 587 mail.example.test."},
  };
  auto without = [&](const std::string& name, const std::string& type) {
    std::vector<RR> out;
    for (const RR& r : full)
      if (!(r.name == name && r.type == type)) out.push_back(r);
    return out;
  };
  std::vector<RR> otherMX = without("@", "MX");
  otherMX.push_back({"@", "MX", "10 mx.elsewhere.test."});
  std::vector<RR> otherSel = without("mail._domainkey", "TXT");
  otherSel.push_back({"s1._domainkey", "TXT", "\"v=DKIM1; p=AAAA\""});
  struct Case {
    const char* name;
    std::vector<RR> records;
    bool dkimKey;
    std::string selector;
    std::string want;
  } cases[] = {
      {"all published", full, true, "",
       "mh.l_mx=ok:10 mail.example.test.\nmh.l_spf=ok:mh.published\nmh.l_dkim=ok:mh.dkim_ok\n"
       "mh.l_dmarc=ok:mh.published\nmh.l_ac_a=ok:mh.ac_ok\nmh.l_ac_srv=ok:mh.srv_ok\n"},
      {"MX of another host", otherMX, true, "",
       "mh.l_mx=err:mh.mx_err\nmh.l_spf=ok:mh.published\nmh.l_dkim=ok:mh.dkim_ok\n"
       "mh.l_dmarc=ok:mh.published\nmh.l_ac_a=ok:mh.ac_ok\nmh.l_ac_srv=ok:mh.srv_ok\n"},
      {"key without its record", otherSel, true, "",
       "mh.l_mx=ok:10 mail.example.test.\nmh.l_spf=ok:mh.published\n"
       "mh.l_dkim=warn:mh.dkim_unpub\nmh.l_dmarc=ok:mh.published\nmh.l_ac_a=ok:mh.ac_ok\n"
       "mh.l_ac_srv=ok:mh.srv_ok\n"},
      {"record at the stored selector", otherSel, true, "s1",
       "mh.l_mx=ok:10 mail.example.test.\nmh.l_spf=ok:mh.published\nmh.l_dkim=ok:mh.dkim_ok\n"
       "mh.l_dmarc=ok:mh.published\nmh.l_ac_a=ok:mh.ac_ok\nmh.l_ac_srv=ok:mh.srv_ok\n"},
      {"no key, nothing else",
       {},
       false,
       "",
       "mh.l_mx=err:mh.mx_err\nmh.l_spf=warn:mh.spf_none\nmh.l_dkim=warn:mh.dkim_nokey\n"
       "mh.l_dmarc=warn:mh.dmarc_none\nmh.l_ac_a=warn:mh.ac_miss\nmh.l_ac_srv=warn:mh.srv_miss\n"},
      {"one SRV missing", without("_imaps._tcp", "SRV"), true, "",
       "mh.l_mx=ok:10 mail.example.test.\nmh.l_spf=ok:mh.published\nmh.l_dkim=ok:mh.dkim_ok\n"
       "mh.l_dmarc=ok:mh.published\nmh.l_ac_a=ok:mh.ac_ok\nmh.l_ac_srv=warn:mh.srv_miss\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::MailDomain rec;
    rec.Domain = "example.test";
    rec.Mode = "server";
    rec.DKIMKey = c.dkimKey ? "-----BEGIN RSA PRIVATE KEY-----" : "";
    rec.DKIMSelector = c.selector;
    RecordFinder find = [&](std::string_view name, std::string_view type,
                            std::string_view text) -> std::optional<std::string> {
      for (const RR& r : c.records)
        if (r.type == type && r.name == name &&
            (text.empty() || r.content.find(text) != std::string::npos))
          return r.content;
      return std::nullopt;
    };
    auto rows = h.mailZoneDNSRows(rec, "mail.example.test", {}, find);
    EXPECT_EQ(keys(rows), c.want);
  }
  model::MailDomain rec;
  rec.Domain = "example.test";
  auto none = h.mailZoneDNSRows(rec, "mail.example.test", base::Err("no zone"),
                                [](auto, auto, auto) { return std::optional<std::string>(); });
  EXPECT_EQ(keys(none), "mh.l_dns_zone=warn:mh.dns_zone_d\n");
}

TEST(MailHealth, ReverseName) {
  EXPECT_EQ(reverseName("192.0.2.10"), "10.2.0.192.in-addr.arpa");
  EXPECT_EQ(reverseName("2001:db8::1"),
            "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa");
  EXPECT_EQ(reverseName("mail.example.test"), "");
}

// named on 127.0.0.1:53 serving example.test, a second zone and the reverse zone of 192.0.2.0/24.
void startNamed(const std::string& dir) {
  system::testing::WriteFile(dir + "/example.test.zone",
                             "$TTL 300\n@ IN SOA ns1.example.test. root.example.test. 1 3600 600 "
                             "86400 300\n@ IN NS ns1.example.test.\nns1 IN A 127.0.0.1\n"
                             "@ IN MX 10 mail.example.test.\nmail IN A 192.0.2.10\n"
                             "autoconfig IN A 192.0.2.10\n");
  system::testing::WriteFile(dir + "/other.test.zone",
                             "$TTL 300\n@ IN SOA ns1.example.test. root.example.test. 1 3600 600 "
                             "86400 300\n@ IN NS ns1.example.test.\n"
                             "@ IN MX 20 mx2.elsewhere.test.\n@ IN MX 10 mx1.elsewhere.test.\n");
  system::testing::WriteFile(dir + "/rev.zone",
                             "$TTL 300\n@ IN SOA ns1.example.test. root.example.test. 1 3600 600 "
                             "86400 300\n@ IN NS ns1.example.test.\n"
                             "10 IN PTR MAIL.Example.Test.\n11 IN PTR other.example.test.\n");
  system::testing::WriteFile(
      dir + "/named.conf",
      "options { directory \"" + dir +
          "\"; listen-on port 53 { 127.0.0.1; }; listen-on-v6 "
          "{ none; }; recursion no; pid-file \"" +
          dir +
          "/named.pid\"; };\n"
          "zone \"example.test\" { type master; file \"example.test.zone\"; };\n"
          "zone \"other.test\" { type master; file \"other.test.zone\"; };\n"
          "zone \"2.0.192.in-addr.arpa\" { type master; file \"rev.zone\"; };\n");
  int st = 0;
  std::string out = Sh(
      "chown bind " + dir + " && named -c " + dir + "/named.conf -u bind -L " + dir + "/named.log",
      &st);
  ASSERT_EQ(st, 0) << out;
  for (int i = 0; i < 600; ++i) {
    if (Sh("dig +short @127.0.0.1 example.test MX").find("mail.example.test") != std::string::npos)
      return;
    ::usleep(50000);
  }
  FAIL() << "named did not answer";
}

TEST(MailHealth, LiveServerAndDomainChecks) {
  system::testing::InSandbox(
      [] {
        // Under /etc/bind (a copy in here), where named may read.
        const std::string zones = "/etc/bind/mail-health";
        fs::create_directories(zones);
        startNamed(zones);
        MailFixture f(true);
        ledger::Init(*f.store);
        f.set([](config::Config& c) {
          c.Mail.Hostname = "";
          c.Panel.Hostname = "mail.example.test";
          c.Panel.MainIP = "192.0.2.10";
          c.Mail.VerifySenderHeaders = false;
        });
        auto c = f.cfg.Get();
        std::string cert = c->Path(c->TLS.Cert), key = c->Path(c->TLS.Key);
        fs::create_directories(fs::path(cert).parent_path());
        int st = 0;
        std::string out =
            Sh("openssl req -x509 -newkey rsa:2048 -nodes -days 90 "
               "-subj /CN=mail.example.test -addext "
               "subjectAltName=DNS:mail.example.test -keyout " +
                   key + " -out " + cert,
               &st);
        ASSERT_EQ(st, 0) << out;
        Sh("install -d -o redis -g redis /var/log/redis /run/redis; "
           "install -d -o Debian-exim -g adm /var/log/exim4; "
           "install -d -o _rspamd -g _rspamd /var/log/rspamd");
        testing::WriteFileForTest("/etc/systemd/system/exim4.service",
                                  "[Unit]\nDescription=LSB: exim Mail Transport Agent\n"
                                  "[Service]\nType=forking\nRemainAfterExit=yes\n"
                                  "ExecStart=/etc/init.d/exim4 start\n"
                                  "ExecStop=/etc/init.d/exim4 stop\n"
                                  "ExecReload=/etc/init.d/exim4 reload\n");
        system::testing::FakeTools tools;
        tools.Add("apt-get");
        base::StringWriter log;
        auto r = f.mail->Install(log);
        ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
        for (int i = 0; i < 300 && Sh("ss -Hltn").find(":465 ") == std::string::npos; ++i)
          ::usleep(100000);

        dns::Manager dns(*f.store);
        auto unit = [](const std::string& u) {
          std::string show = Sh("systemctl show -p LoadState -p ActiveState " + u);
          return UnitStatus{.Known = show.find("LoadState=loaded") != std::string::npos,
                            .Active = show.find("ActiveState=active") != std::string::npos};
        };
        MailHealth h({.cfg = f.cfg,
                      .dns = dns,
                      .mail = *f.mail,
                      .queryUnit = unit,
                      .sendIP = [] { return std::string("192.0.2.10"); },
                      .publicResolver = "127.0.0.1",
                      // The first resolver does not answer; the second decides.
                      .ptrResolvers = {"127.0.0.2", "127.0.0.1"},
                      .dnsPort = 53,
                      .probeAddr = "127.0.0.1"});

        model::MailDomain rec;
        rec.Domain = "example.test";
        rec.Mode = "server";
        MailHealthDomain d = h.checkMailDomain(rec);
        // The zone is not one of this panel's: only live DNS and the certificate are checked.
        EXPECT_EQ(keys(d.Rows),
                  "mh.l_dns_zone=warn:mh.dns_zone_d\nmh.l_mx_world=ok:mh.mx_world_ok\n"
                  "mh.l_ac_world=ok:mh.ac_world_ok\nmh.l_tls=ok:mh.tls_ok\n");
        ASSERT_EQ(d.Rows.size(), 4u);
        EXPECT_EQ(arg(d.Rows[3].Detail, "host"), "mail.example.test");
        EXPECT_EQ(d.OK, 3);
        EXPECT_EQ(d.Warn, 1);

        // Another domain: the public MX names other hosts, in preference order.
        HealthRow mx = h.mxWorldRow(std::chrono::steady_clock::now() + std::chrono::seconds(5),
                                    "other.test", "mail.example.test");
        EXPECT_EQ(mx.Status, "warn");
        EXPECT_EQ(arg(mx.Detail, "got"), "mx1.elsewhere.test, mx2.elsewhere.test");
        HealthRow missing = h.mxWorldRow(std::chrono::steady_clock::now() + std::chrono::seconds(5),
                                         "none.test", "m.test");
        EXPECT_EQ(missing.Status, "err");

        auto server = h.checkMailServer();
        EXPECT_EQ(keys(server),
                  "mh.l_mta=ok:mh.svc_running\nmh.dovecot_lbl=ok:mh.svc_running\n"
                  "mh.l_rspamd=ok:mh.svc_running\nmh.l_ports=ok:mh.ports_ok\n"
                  "mh.l_tls_smtps=ok:mh.tls_ok\nmh.l_ptr=ok:mh.ptr_ok\n")
            << Sh("ss -Hltn");
        ASSERT_FALSE(server.empty());
        EXPECT_EQ(arg(server[0].Label, "n"), "Exim");

        // With Dovecot stopped its ports are named and its row fails.
        Sh("systemctl stop dovecot");
        for (int i = 0; i < 300 && Sh("ss -Hltn").find(":993 ") != std::string::npos; ++i)
          ::usleep(100000);
        auto stopped = h.checkMailServer();
        ASSERT_GE(stopped.size(), 4u);
        EXPECT_EQ(stopped[1].Status, "err");
        EXPECT_EQ(stopped[1].Detail.Key, "mh.svc_notrunning");
        EXPECT_EQ(stopped[3].Status, "err");
        EXPECT_EQ(arg(stopped[3].Detail, "down"), "IMAP 143, IMAPS 993, POP3S 995");
        HealthRow tls = h.certHealthRow({"mh.l_tls", {}, ""}, "mail.example.test", 993);
        EXPECT_EQ(tls.Status, "err");
        EXPECT_EQ(tls.Detail.Key, "mh.tls_fail");

        Sh("systemctl stop exim4 rspamd redis-server");
        Sh("kill $(cat " + zones + "/named.pid)");
      },
      true);
}

// The service rows follow the active stack's catalogue entry; nothing listens here.
TEST(MailHealth, ServerRowsFollowTheStack) {
  system::testing::InPrivateNamespaces(
      [] {
        struct Case {
          const char* stack;
          bool clamav;
          std::string want;
        } cases[] = {
            {"postfix-lean", false,
             "mh.l_mta:postfix mh.dovecot_lbl:dovecot mh.l_ports "
             "mh.l_tls_smtps mh.l_ptr"},
            {"exim-rspamd", false,
             "mh.l_mta:exim4 mh.dovecot_lbl:dovecot mh.l_rspamd:rspamd "
             "mh.l_ports mh.l_tls_smtps mh.l_ptr"},
            {"postfix-rspamd", true,
             "mh.l_mta:postfix mh.dovecot_lbl:dovecot "
             "mh.l_rspamd:rspamd mh.l_clamav:clamav-daemon mh.l_ports "
             "mh.l_tls_smtps mh.l_ptr"},
            {"", false,
             "mh.l_mta:exim4 mh.dovecot_lbl:dovecot mh.l_rspamd:rspamd mh.l_ports "
             "mh.l_tls_smtps mh.l_ptr"},
            {"postfixish", false,
             "mh.l_mta:exim4 mh.dovecot_lbl:dovecot mh.l_rspamd:rspamd "
             "mh.l_ports mh.l_tls_smtps mh.l_ptr"},
        };
        for (const Case& c : cases) {
          SCOPED_TRACE(c.stack);
          MailFixture f;
          f.set([&](config::Config& cfg) {
            cfg.Mail.Stack = c.stack;
            cfg.Mail.ClamAV = c.clamav;
          });
          dns::Manager dns(*f.store);
          std::vector<std::string> asked;
          MailHealth h({.cfg = f.cfg,
                        .dns = dns,
                        .mail = *f.mail,
                        .queryUnit =
                            [&](const std::string& u) {
                              asked.push_back(u);
                              // Known and running, but dovecot is not installed.
                              return UnitStatus{.Known = u != "dovecot", .Active = true};
                            },
                        .sendIP = {}});
          auto rows = h.checkMailServer();
          std::string got;
          size_t unit = 0;
          for (const HealthRow& r : rows) {
            got += (got.empty() ? "" : " ") + r.Label.Key;
            if (r.Label.Key != "mh.l_ports" && r.Label.Key != "mh.l_tls_smtps" &&
                r.Label.Key != "mh.l_ptr" && unit < asked.size())
              got += ":" + asked[unit++];
          }
          EXPECT_EQ(got, c.want);
          ASSERT_GE(rows.size(), 2u);
          EXPECT_EQ(rows[0].Status, "ok");
          EXPECT_EQ(rows[1].Detail.Key, "mh.svc_notinstalled");
          EXPECT_EQ(arg(rows[0].Label, "n"),
                    std::string(c.stack).starts_with("postfix-") ? "Postfix" : "Exim");
          EXPECT_EQ(rows.back().Detail.Key, "mh.ptr_noip");
        }
      },
      /*net=*/true);
}

TEST(MailHealth, UnansweredProbesEndWithinTheirBounds) {
  system::testing::InPrivateNamespaces(
      [] {
        // A resolver that reads every question and answers none.
        int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        MailFixture f;
        f.set([](config::Config& c) { c.Panel.MainIP = "192.0.2.10"; });
        dns::Manager dns(*f.store);
        MailHealth h({.cfg = f.cfg,
                      .dns = dns,
                      .mail = *f.mail,
                      .queryUnit = {},
                      .sendIP = [] { return std::string("192.0.2.10"); },
                      .publicResolver = "127.0.0.1",
                      .ptrResolvers = {"127.0.0.1"},
                      .dnsPort = 53,
                      .publicLookupLimit = std::chrono::milliseconds(400),
                      .probeAddr = "127.0.0.1"});
        model::MailDomain rec;
        rec.Domain = "example.test";
        rec.Mode = "server";
        auto start = std::chrono::steady_clock::now();
        MailHealthDomain d = h.checkMailDomain(rec);
        auto took = std::chrono::steady_clock::now() - start;
        // Proves the public lookups' time-out (400 ms here; the bound is five times it): the
        // silent resolver would hold them for good. The lower bound leaves room for the
        // resolver's waits, which round their time-outs down to whole milliseconds.
        EXPECT_GE(took, std::chrono::milliseconds(350));
        EXPECT_LT(took, std::chrono::seconds(2));
        EXPECT_EQ(keys(d.Rows),
                  "mh.l_dns_zone=warn:mh.dns_zone_d\nmh.l_mx_world=err:mh.mx_world_err\n"
                  "mh.l_ac_world=warn:mh.ac_world_warn\nmh.l_tls=err:mh.tls_fail\n");
        ::close(silent);
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::mail
