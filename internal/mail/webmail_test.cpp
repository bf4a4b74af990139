// The webmail service: the main host and port rules, the unit as systemd reads it, and enable
// and disable running the webmail stand-in as the unit "fernwick" under the service-manager
// stand-in; webmail host records with their A records in a real named.

#include "internal/mail/webmail.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "internal/base/file.h"
#include "internal/dns/bind_testing.h"
#include "internal/dns/manager.h"
#include "internal/ledger/ledger.h"
#include "internal/mail/localident.h"
#include "internal/mail/mail_testing.h"
#include "internal/mail/webmailhosts.h"
#include "internal/ssotoken/ssotoken.h"
#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::mail {
namespace {

using ::testing::HasSubstr;

TEST(Webmail, MasterDomainFrom) {
  struct Case {
    const char* zone;
    const char* mailHost;
    const char* panelHost;
    const char* want;
  } cases[] = {
      {"example.test", "mail.shop.test", "srv1.example.test", "example.test"},
      {"", "mail.shop.test", "srv1.example.test", "shop.test"},
      {"", " mail.shop.test ", "srv1.example.test", "shop.test"},
      {"", "mail.", "srv1.example.test", "example.test"},  // "mail." alone is no host
      {"", "mx.shop.test", "srv1.example.test", "example.test"},
      {"", "", "srv1.example.test.", "example.test"},
      {"", "", "example.test", "example.test"},  // two labels stay
      {"", "", "a.b.example.test", "b.example.test"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + "|" + c.mailHost + "|" + c.panelHost);
    EXPECT_EQ(masterDomainFrom(c.zone, c.mailHost, c.panelHost), c.want);
  }
}

TEST(Webmail, PortValue) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"8091", 8091}, {" 8091 ", 8091}, {"1024", 1024}, {"65535", 65535}, {"1023", 0},
      {"80", 0},      {"65536", 0},     {"70000", 0},   {"abc", 0},       {"80a", 0},
      {"", 0},        {"-8091", 0},     {"+8091", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(webmailPortValue(c.text), c.want);
  }
}

struct Calls {
  std::vector<std::string> seen;
  base::Result<void> ok(const std::string& what) {
    seen.push_back(what);
    return {};
  }
};

struct WebmailFixture {
  testing::MailFixture f;
  dns::Manager dns{*f.store};
  Calls calls;
  std::vector<ledger::Entry> recorded;
  std::string program = std::string(kFernwickProgram);
  std::string systemdDir = "/etc/systemd/system";

  Webmail make() {
    return Webmail({
        .cfg = f.cfg,
        .dns = dns,
        .applyMail = [this](base::Writer&) { return calls.ok("mail"); },
        .applyWeb = [this](base::Writer&) { return calls.ok("web"); },
        .publishDNS = [this](const std::string& host, base::Writer&) -> base::Result<void> {
          calls.seen.push_back("dns " + host);
          return base::Err("no panel-managed zone for {}", host);
        },
        .issueHostCert = [this](const std::string& host, const std::string&, const std::string&,
                                const std::string&, base::Writer&) -> base::Result<void> {
          calls.seen.push_back("issue " + host);
          return base::Err("Let's Encrypt not set up (Settings)");
        },
        .installOwnCert = {},
        .program = program,
        .systemdDir = systemdDir,
        .record = [this](const ledger::Entry& e) -> base::Result<void> {
          recorded.push_back(e);
          return {};
        },
    });
  }
};

TEST(Webmail, HostRule) {
  WebmailFixture w;
  struct Case {
    const char* name;
    const char* host;
    const char* mailHost;
    const char* panelHost;
    const char* want;
  } cases[] = {
      {"stored host wins", " webmail.shop.test ", "mail.other.test", "srv1.a.test",
       "webmail.shop.test"},
      {"main domain from the mail host", "", "mail.shop.test", "srv1.a.test", "webmail.shop.test"},
      {"panel host one level up", "", "", "srv1.a.test", "webmail.a.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.f.set([&](config::Config& cfg) {
      cfg.Webmail.Host = c.host;
      cfg.Mail.Hostname = c.mailHost;
      cfg.Panel.Hostname = c.panelHost;
    });
    EXPECT_EQ(w.make().webmailHost(), c.want);
  }
}

TEST(Webmail, UnitRunsTheProgramAsItsOwnUserWithPreparedCopies) {
  std::string text = webmailUnitText("/srv/panel");
  // Every line the unit must hold: who runs it, what runs as root (the "+" steps only), and
  // that the program is pointed at its copies and never at the panel root.
  for (const char* line : {
           "User=fernwick\n",
           "Group=fernwick\n",
           "ExecStartPre=+/bin/rm -rf /run/fernwick\n",
           "ExecStartPre=+/usr/bin/install -d -m 0750 -o root -g fernwick /run/fernwick\n",
           "ExecStartPre=+/usr/bin/install -m 0600 -o fernwick -g fernwick "
           "/srv/panel/etc/fernwick.conf /srv/panel/etc/webmail-sso.key "
           "/srv/panel/etc/webmail-master.pass /run/fernwick/\n",
           "ExecStart=/opt/panel/fernwick -settings /run/fernwick/fernwick.conf -sso-key "
           "/run/fernwick/webmail-sso.key -master-pass /run/fernwick/webmail-master.pass\n",
           "ExecStopPost=+/bin/rm -rf /run/fernwick\n",
           "WorkingDirectory=/\n",
       }) {
    SCOPED_TRACE(line);
    EXPECT_THAT(text, HasSubstr(line));
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    if (line.starts_with("ExecStart=")) EXPECT_EQ(line.find("/srv/panel"), std::string::npos);
    if (line.starts_with("ExecStart")) EXPECT_EQ(line.find("-root"), std::string::npos);
  }
}

TEST(Webmail, SettingsCarryOnlyPlainValues) {
  struct Case {
    const char* name;
    config::WebmailConfig w;
    const char* want;
  } cases[] = {
      {"defaults", {}, "host = \nport = 8091\nai_enabled = false\ncaptcha = \ntwofa = \n"},
      {"set",
       {.Host = " webmail.example.test ",
        .Port = 8092,
        .AIEnabled = true,
        .Captcha = "required",
        .TwoFA = "enabled"},
       "host = webmail.example.test\nport = 8092\nai_enabled = true\ncaptcha = required\n"
       "twofa = enabled\n"},
      // A host that would add a line of its own (where the program logs in) is dropped.
      {"a value with a line break",
       {.Host = "webmail.example.test\nimap = 203.0.113.9:143", .Port = -1},
       "host = \nport = 8091\nai_enabled = false\ncaptcha = \ntwofa = \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(webmailSettingsText(c.w), std::string("# Generated by Panel — DO NOT EDIT.\n") +
                                            c.want + "imap = 127.0.0.1:143\n");
  }
}

TEST(Webmail, UnitPassesSystemdAnalyzeVerify) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
  system::testing::InSandbox([] {
    system::testing::WriteFile(std::string(kFernwickProgram), "#!/bin/sh\n", 0755);
    system::testing::TempDir root("webmail-root");
    std::string text = webmailUnitText(root.str());
    system::testing::TempDir dir("webmail-unit");
    system::testing::WriteFile(dir / "fernwick.service", text);
    int status = 0;
    std::string out =
        testing::Sh("systemd-analyze verify --man=no " + (dir / "fernwick.service"), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "") << text;
  });
}

// The answer of a GET of target on 127.0.0.1:port ("" when nothing listens).
std::string get(int port, const std::string& target) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return "";
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)!::write(s, req.data(), req.size());
  std::string out;
  char buf[1024];
  for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(s);
  return out.substr(0, out.find("\r\n"));
}

std::string getUntil(int port, const std::string& target, bool up) {
  std::string answer;
  for (int i = 0; i < 1500; ++i) {
    answer = get(port, target);
    if (answer.empty() != up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return answer;
}

// The owner of the process listening on 127.0.0.1:port, by its entry under /proc; -1 when none.
int64_t listenerUID(int port) {
  std::string out = testing::Sh("ss -Hltnp 'sport = :" + std::to_string(port) + "'");
  size_t at = out.find("pid=");
  if (at == std::string::npos) return -1;
  std::string pid = out.substr(at + 4, out.find(',', at) - at - 4);
  struct stat st {};
  return ::stat(("/proc/" + pid).c_str(), &st) == 0 ? st.st_uid : -1;
}

std::string groupName(gid_t gid) {
  struct group* g = ::getgrgid(gid);
  return g ? g->gr_name : std::to_string(gid);
}

// "user:group mode" of path, the mode in octal.
std::string ownerAndMode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  return fmt::format("{}:{} {:o}", LoginName(st.st_uid), groupName(st.st_gid), st.st_mode & 07777);
}

ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(Webmail, EnableAndDisableRunTheProgramAsAUnit) {
  system::testing::InSandbox(
      [] {
        system::testing::TempDir svc("webmail-svc");
        system::SetServiceManagerStandIn(SVCMAN_BIN_DIR);
        ::setenv("SVCMAN_STATE", svc.path().c_str(), 1);
        WebmailFixture w;
        w.f.set([](config::Config& c) {
          c.Panel.Hostname = "srv1.example.test";
          c.Panel.MainIP = "192.0.2.10";
          c.Mail.Hostname = "";
        });
        base::StringWriter missing;
        auto none = w.make().enableWebmail(missing);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().message(),
                  "fernwick binary missing at /opt/panel/fernwick — deploy it first");
        EXPECT_FALSE(w.f.cfg.Get()->Webmail.Enabled);
        EXPECT_TRUE(w.calls.seen.empty());

        ASSERT_TRUE(base::MkdirAll("/opt/panel", 0755));
        std::filesystem::copy_file(FERNWICK_STANDIN, "/opt/panel/fernwick");
        ASSERT_TRUE(w.f.cfg.Get()->Save());
        // What the mail configuration leaves while webmail is on.
        ASSERT_TRUE(base::WriteFileAtomic(w.f.root / "etc/webmail-master.pass", "m4ster\n", 0600));
        Webmail webmail = w.make();

        // A host upgraded from a panel whose webmail unit ran as root: at start the unit is
        // replaced and the program restarted as its own user.
        system::testing::WriteFile(webmail.unitPath(),
                                   "[Unit]\nDescription=old webmail\n[Service]\nType=simple\n"
                                   "ExecStart=/bin/sleep infinity\n");
        ASSERT_EQ(testing::Sh("systemctl enable --now fernwick >/dev/null 2>&1; "
                              "systemctl is-active fernwick"),
                  "active\n");
        w.f.set([](config::Config& c) { c.Webmail.Enabled = true; });
        ASSERT_TRUE(webmail.webmailSSOKey());
        webmail.refreshWebmailUnit();
        EXPECT_EQ(w.f.read(webmail.unitPath()), webmailUnitText(w.f.root.path()));
        std::string bad =
            ssotoken::Mint(std::string(32, 'x'), "info@example.test", std::chrono::seconds(60));
        EXPECT_EQ(getUntil(8091, "/sso?token=" + bad, true), "HTTP/1.1 403 Forbidden");
        auto fernwick = system::Lookup("fernwick");
        ASSERT_TRUE(fernwick);
        EXPECT_EQ(listenerUID(8091), fernwick->UID) << testing::Sh("ss -Hltnp");
        w.f.set([](config::Config& c) { c.Webmail.Enabled = false; });

        base::StringWriter log;
        auto r = webmail.enableWebmail(log);
        ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
        auto c = w.f.cfg.Get();
        EXPECT_TRUE(c->Webmail.Enabled);
        EXPECT_EQ(c->Webmail.Host, "webmail.example.test");
        EXPECT_EQ(c->Webmail.Port, kDefaultWebmailPort);
        EXPECT_THAT(log.str(), HasSubstr("==> webmail host: webmail.example.test (service on "
                                         "127.0.0.1:8091)\n"));
        // The certificate and DNS steps failed and the enable went on.
        EXPECT_THAT(log.str(), HasSubstr("!! webmail cert: Let's Encrypt not set up (Settings) "
                                         "(falling back to the default cert for now)\n"));
        EXPECT_THAT(log.str(), HasSubstr("!! webmail DNS: no panel-managed zone for "
                                         "webmail.example.test (set webmail.example.test A → "
                                         "192.0.2.10 manually)\n"));
        EXPECT_THAT(log.str(), HasSubstr("==> webmail enabled: https://webmail.example.test\n"));
        EXPECT_EQ(w.calls.seen,
                  (std::vector<std::string>{"issue webmail.example.test",
                                            "dns webmail.example.test", "mail", "web"}));
        ASSERT_EQ(w.recorded.size(), 1u);
        EXPECT_EQ(w.recorded[0].Component, "webmail");
        EXPECT_EQ(w.recorded[0].Files,
                  std::vector<std::string>{"/etc/systemd/system/fernwick.service"});
        auto key = ssotoken::LoadKey(w.f.root.path());
        ASSERT_TRUE(key);
        struct stat st {};
        ASSERT_EQ(::stat((w.f.root / "etc/webmail-sso.key").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // The program answers on the loopback port and checks tokens under the panel's key.
        EXPECT_EQ(getUntil(8091, "/sso?token=" + bad, true), "HTTP/1.1 403 Forbidden");
        std::string good = ssotoken::Mint(*key, "info@example.test", std::chrono::seconds(60));
        // No Dovecot runs here: the token passes, the master login does not.
        EXPECT_EQ(get(8091, "/sso?token=" + good), "HTTP/1.1 502 Bad Gateway");
        // It runs as its own user, with copies only it reads, and cannot read the panel's.
        EXPECT_EQ(listenerUID(8091), fernwick->UID) << testing::Sh("ss -Hltnp");
        struct Copy {
          std::string path, owner;
          unsigned mode;
          std::string content;
        } copies[] = {
            {"/run/fernwick", "root:fernwick", 0750, ""},
            {"/run/fernwick/fernwick.conf", "fernwick:fernwick", 0600,
             webmailSettingsText(w.f.cfg.Get()->Webmail)},
            {"/run/fernwick/webmail-sso.key", "fernwick:fernwick", 0600, *key},
            {"/run/fernwick/webmail-master.pass", "fernwick:fernwick", 0600, "m4ster\n"},
        };
        for (const Copy& c : copies) {
          SCOPED_TRACE(c.path);
          EXPECT_EQ(ownerAndMode(c.path), fmt::format("{} {:o}", c.owner, c.mode));
          if (!c.content.empty()) EXPECT_EQ(w.f.read(c.path), c.content);
        }
        int denied = 0;
        std::string out = testing::Sh(
            "setpriv --reuid=fernwick --regid=fernwick --clear-groups "
            "cat " +
                (w.f.root / "etc/config.toml") + " " + (w.f.root / "etc/webmail-sso.key"),
            &denied);
        EXPECT_NE(denied, 0) << out;
        EXPECT_THAT(out, HasSubstr("Permission denied"));

        // A second enable leaves the unit file as it is and restarts the program.
        ino_t before = inode(webmail.unitPath());
        base::StringWriter again;
        ASSERT_TRUE(webmail.enableWebmail(again)) << again.str();
        EXPECT_EQ(inode(webmail.unitPath()), before);
        EXPECT_EQ(getUntil(8091, "/sso?token=" + bad, true), "HTTP/1.1 403 Forbidden");

        base::StringWriter off;
        ASSERT_TRUE(webmail.disableWebmail(off)) << off.str();
        EXPECT_FALSE(w.f.cfg.Get()->Webmail.Enabled);
        EXPECT_THAT(off.str(), HasSubstr("==> webmail disabled\n"));
        EXPECT_EQ(getUntil(8091, "/sso?token=" + bad, false), "");
        // Its copies go with it.
        EXPECT_FALSE(base::Exists("/run/fernwick"));
        // The unit file and the key stay.
        EXPECT_TRUE(base::Exists(webmail.unitPath()));
        EXPECT_TRUE(base::Exists(w.f.root / "etc/webmail-sso.key"));
      },
      /*net=*/true);
}

TEST(Webmail, CertModes) {
  WebmailFixture w;
  struct Case {
    const char* mode;
    bool filesThere;
    const char* wantErr;  // "" when it passes
    bool issued;
  } cases[] = {
      {"own", false, "own certificate selected but none uploaded yet (Mail → Webmail)", false},
      {"own", true, "", false},
      {"default", false, "", false},
      {"", false, "Let's Encrypt not set up (Settings)", true},
      {"le", false, "Let's Encrypt not set up (Settings)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.filesThere ? " with files" : ""));
    w.calls.seen.clear();
    w.f.set([&](config::Config& cfg) {
      cfg.Webmail.CertMode = c.mode;
      cfg.Webmail.Host = "webmail.example.test";
    });
    CertPaths p = mainWebmailCertPaths(w.f.root.path());
    std::filesystem::remove(p.Cert);
    std::filesystem::remove(p.Key);
    if (c.filesThere) {
      testing::WriteFileForTest(p.Cert, "c");
      testing::WriteFileForTest(p.Key, "k");
    }
    base::StringWriter log;
    auto r = w.make().ensureWebmailCert(log);
    EXPECT_EQ(r ? "" : r.error().message(), c.wantErr);
    EXPECT_EQ(!w.calls.seen.empty(), c.issued);
  }
}

// Records and address records in a real named: alice's zone shop.test with bob's zone
// bob.shop.test inside it, and the server's own zone example.test.
struct HostsFixture {
  testing::MailFixture f;
  dns::Manager dns{*f.store};
  system::testing::FakeTools tools;
  std::map<std::string, std::vector<std::string>> sites;

  HostsFixture() {
    dns::Record rec;
    rec.Family = "bind";
    rec.Mode = "local";
    rec.Service = "named";
    EXPECT_TRUE(state::Save(*f.store, "dns", "server", rec));
    EXPECT_TRUE(dns.AddNameserver("ns1.example.test", "127.0.0.1"));
    tools.Add("systemctl", dns::testing::kFakeSystemctl);
    base::StringWriter log;
    auto r = dns.applyBind(log, std::vector<std::string>{});
    EXPECT_TRUE(r) << log.str();
    EXPECT_TRUE(dns.CreateMasterZone("example.test", ""));
    EXPECT_TRUE(dns.CreateMasterZone("shop.test", "alice"));
    EXPECT_TRUE(dns.CreateMasterZone("bob.shop.test", "bob"));
    f.set([](config::Config& c) { c.Panel.MainIP = "192.0.2.10"; });
  }
  WebmailHosts hosts() {
    return WebmailHosts(
        {.store = *f.store,
         .cfg = f.cfg,
         .dns = dns,
         .mail = *f.mail,
         .siteDomains = [this](std::string_view owner) { return sites[std::string(owner)]; }});
  }
};

TEST(WebmailHosts, OwnerRuleAndDomains) {
  dns::testing::InBindSandbox([] {
    HostsFixture h;
    WebmailHosts hosts = h.hosts();
    struct Case {
      const char* host;
      const char* owner;
      bool ok;
    } cases[] = {
        {"webmail.shop.test", "alice", true},      {"Webmail.Shop.Test.", "alice", true},
        {"webmail.bob.shop.test", "alice", false},  // bob's zone inside alice's
        {"webmail.bob.shop.test", "bob", true},    {"webmail.shop.test", "bob", false},
        {"webmail.example.test", "admin", true},  // the server's zone
        {"webmail.example.test", "alice", false},  {"webmail.shop.test", "admin", false},
        {"webmail.external.test", "alice", true},  // no zone here: HTTP-01 decides
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.host) + " for " + c.owner);
      EXPECT_EQ(bool(hosts.checkHostOwner(c.host, c.owner)), c.ok);
    }

    h.sites["alice"] = {"Shop.Test", "x.bob.shop.test", "alice-site.test"};
    h.f.domain("shop.test");
    h.f.domain("mail.alice.test");
    h.f.domain("bob.shop.test", "bob");
    EXPECT_EQ(hosts.accountDomains("alice"),
              (std::vector<std::string>{"alice-site.test", "mail.alice.test", "shop.test"}));

    model::WebmailHost rec;
    rec.Host = "webmail.bob.shop.test";
    rec.Owner = "alice";
    rec.CertMode = "le";
    auto refused = hosts.Save(rec);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "webmail.bob.shop.test lies in a DNS zone of another account");
    EXPECT_FALSE(hosts.Exists("webmail.bob.shop.test"));
    rec.Host = "Webmail.Shop.Test.";
    ASSERT_TRUE(hosts.Save(rec));
    rec.Host = "b.shop.test";
    ASSERT_TRUE(hosts.Save(rec));
    rec.Host = "webmail.bob.shop.test";
    rec.Owner = "bob";
    ASSERT_TRUE(hosts.Save(rec));
    // Only names under the owner's own domains, wherever the record comes from.
    for (const char* host : {"webmail.external.test", "webmail.alice-site.test.x"}) {
      SCOPED_TRACE(host);
      rec.Host = host;
      rec.Owner = "alice";
      EXPECT_FALSE(hosts.Save(rec));
    }
    std::vector<std::string> mine;
    for (const auto& r : hosts.listWebmailHosts("alice")) mine.push_back(r.Host);
    EXPECT_EQ(mine, (std::vector<std::string>{"b.shop.test", "webmail.shop.test"}));
    EXPECT_EQ(hosts.allWebmailHosts().size(), 3u);
  });
}

TEST(WebmailHosts, AddressRecordReplacesOtherAsOnly) {
  dns::testing::InBindSandbox([] {
    HostsFixture h;
    WebmailHosts hosts = h.hosts();
    ASSERT_TRUE(h.dns.ApplyRecords("shop.test", {
                                                    {"webmail", "A", 300, "198.51.100.1"},
                                                    {"webmail", "A", 300, "198.51.100.2"},
                                                    {"webmail", "TXT", 300, "\"keep me\""},
                                                    {"www", "A", 300, "198.51.100.3"},
                                                }));
    base::StringWriter log;
    auto r = hosts.ensureWebmailHostDNS("WebMail.shop.test.", "alice", log);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(log.str(), "==> publishing webmail.shop.test A → 192.0.2.10\n");
    EXPECT_EQ(dns::testing::Dig("webmail.shop.test", "A"), "192.0.2.10\n");
    EXPECT_EQ(dns::testing::Dig("webmail.shop.test", "TXT"), "\"keep me\"\n");
    EXPECT_EQ(dns::testing::Dig("www.shop.test", "A"), "198.51.100.3\n");

    // Another account's zone is never written, nor a zone that is not here.
    auto other = hosts.ensureWebmailHostDNS("webmail.bob.shop.test", "alice", log);
    ASSERT_FALSE(other);
    EXPECT_EQ(dns::testing::Dig("webmail.bob.shop.test", "A"), "");
    auto none = hosts.ensureWebmailHostDNS("webmail.nowhere.test", "alice", log);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no panel-managed zone for webmail.nowhere.test");
    h.f.set([](config::Config& c) { c.Panel.MainIP = ""; });
    auto noIP = hosts.ensureWebmailHostDNS("webmail.shop.test", "alice", log);
    ASSERT_FALSE(noIP);
    EXPECT_EQ(noIP.error().message(), "no MainIP set");
  });
}

// A removed host's address goes with it, and only that: other records at the name, other
// names, another account's host and the zone's apex address stay.
TEST(WebmailHosts, AWithdrawnHostTakesOnlyItsOwnAddressOut) {
  dns::testing::InBindSandbox([] {
    HostsFixture h;
    WebmailHosts hosts = h.hosts();
    ASSERT_TRUE(h.dns.ApplyRecords("shop.test", {
                                                    {"webmail", "TXT", 300, "\"keep me\""},
                                                    {"www", "A", 300, "192.0.2.10"},
                                                }));
    base::StringWriter log;
    ASSERT_TRUE(hosts.ensureWebmailHostDNS("webmail.shop.test", "alice", log));
    ASSERT_TRUE(hosts.ensureWebmailHostDNS("shop.test", "alice", log));
    ASSERT_TRUE(hosts.ensureWebmailHostDNS("webmail.bob.shop.test", "bob", log));
    ASSERT_EQ(dns::testing::Dig("webmail.shop.test", "A"), "192.0.2.10\n");

    struct Case {
      const char* name;
      const char* host;
      const char* owner;
    } cases[] = {
        {"the host", "WebMail.Shop.Test.", "alice"},
        {"the host once more, gone already", "webmail.shop.test", "alice"},
        {"another account's host", "webmail.bob.shop.test", "alice"},
        {"the apex", "shop.test", "alice"},
        {"a name in no zone", "webmail.nowhere.test", "alice"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = hosts.withdrawWebmailHostDNS(c.host, c.owner, log);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(dns::testing::Dig("webmail.shop.test", "A"), "");
      EXPECT_EQ(dns::testing::Dig("webmail.shop.test", "TXT"), "\"keep me\"\n");
      EXPECT_EQ(dns::testing::Dig("www.shop.test", "A"), "192.0.2.10\n");
      EXPECT_EQ(dns::testing::Dig("shop.test", "A"), "192.0.2.10\n");
      EXPECT_EQ(dns::testing::Dig("webmail.bob.shop.test", "A"), "192.0.2.10\n");
    }
    EXPECT_NE(log.str().find("==> withdrawing webmail.shop.test A → 192.0.2.10\n"),
              std::string::npos)
        << log.str();
  });
}

TEST(WebmailHosts, CertPathsIgnoreCaseAndTrailingDot) {
  EXPECT_EQ(webmailHostCertPaths("/opt/panel", "WebMail.Shop.Test."),
            webmailHostCertPaths("/opt/panel", "webmail.shop.test"));
  EXPECT_EQ(webmailHostCertPaths("/opt/panel", "webmail.shop.test").first,
            "/opt/panel/etc/tls/webmail/webmail.shop.test.crt");
  EXPECT_EQ(webmailChainPath("/r/etc/tls/webmail/a.test.crt"), "/r/etc/tls/webmail/a.test.chain");
  EXPECT_EQ(webmailChainPath("/r/a.pem"), "/r/a.pem.chain");
}

}  // namespace
}  // namespace panel::mail
