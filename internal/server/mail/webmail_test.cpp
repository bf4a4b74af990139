/*
 * Drives the webmail pages against a test panel and checks what they answer, store and start as
 * jobs. WebmailPanel swaps the server's page object for one whose DNS, web front and systemctl
 * steps only append a line to a shared list, so a test compares the order of side effects without
 * causing them. Requests go through the panel's routes as a signed-in account, or straight into a
 * handler with a recorder. Jobs append to the list while they run, so a test waits for its job
 * before it reads the steps or the records.
 */
#include "internal/server/mail/webmail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/acme/acme.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/certs/challenge.h"
#include "internal/certs/webmailhost.h"
#include "internal/job/manager.h"
#include "internal/mail/webmail.h"
#include "internal/mail/webmailhosts.h"
#include "internal/plan/plan.h"
#include "internal/server/mail/mail_pages_testing.h"
#include "internal/server/page_kit.h"
#include "internal/server/sites/site_facts.h"
#include "internal/ssotoken/ssotoken.h"

namespace panel::server {
namespace {

using mailtest::Form;
using mailtest::MailPages;
using servertest::jobOf;
using servertest::Reply;
using ::testing::HasSubstr;

// The mail pages with webmail host jobs that only record what they would do.
struct WebmailPanel : MailPages {
  // Empty settings and a command runner that reports success without running anything: no acme.sh
  // process starts from here.
  acme::Client client{acme::Settings{},
                      [](system::Cmd, const std::function<int64_t()>&, std::chrono::nanoseconds,
                         std::chrono::nanoseconds) { return base::Result<void>(); }};
  // Declared before certs, which is built from it, and so destroyed after it.
  certs::Challenges challenges;
  // Lines such as "dns webmail.shop.test le", "web" or "systemctl restart", in the order they ran.
  // Tests read and clear the list without the lock, which holds only while no job is running.
  std::vector<std::string> steps;
  std::mutex mu;
  // The replaced pages keep a reference to this object, so it has to live as long as they answer
  // requests.
  std::unique_ptr<certs::WebmailHostCerts> certs;

  // The certificate jobs are built first because the pages take *certs. Config, host records and
  // job manager are the panel's own, so what a test reads back from them is what the pages stored.
  // The callbacks capture this, so the fixture must not be moved.
  WebmailPanel() {
    Server& s = *panel->srv;
    mail::WebmailHosts* hosts = s.webmailHosts.get();
    certs = std::make_unique<certs::WebmailHostCerts>(certs::WebmailHostCertsDeps{
        .cfg = s.cfg,
        .dns = static_cast<const dns::Manager&>(*dnsOf(s)),
        .client = client,
        .challenges = challenges,
        .callback = [] { return acme::Callback{}; },
        .publishDNS = [this](const model::WebmailHost& h, base::Writer&) -> base::Result<void> {
          // The mode is part of the line, so a test also sees the cleaned value: a posted
          // "letsencrypt" arrives here as "le".
          record("dns " + h.Host + " " + h.CertMode);
          return {};
        },
        .applyWeb = [this](base::Writer&) -> base::Result<void> {
          // The pages' own applyWeb below records the same word, so the list does not tell which
          // of the two ran.
          record("web");
          return {};
        },
        .certPaths =
            [&s](std::string_view h) { return mail::webmailHostCertPaths(s.cfg.Root(), h); },
        .loadRecord = [hosts](std::string_view h) { return hosts->Get(h); },
        .deleteRecord = [hosts](std::string_view h) { return hosts->Delete(h); },
        .acmeRelied = {}});
    s.webmailPages = std::make_unique<WebmailPages>(WebmailPagesDeps{
        .cfg = s.cfg,
        .mail = *s.mail,
        .webmail = *s.webmail,
        .hosts = *s.webmailHosts,
        .hostCerts = *certs,
        .scope = *s.mailScope,
        .kit = *s.kit,
        .jobs = *s.jobs,
        .systemctl = [this](base::Writer&,
                            const std::vector<std::string>& args) -> base::Result<void> {
          // Only the first argument is kept, so args must not be empty and whatever follows
          // "restart" goes unchecked.
          record("systemctl " + args[0]);
          return {};
        },
        .applyWeb = [this](base::Writer&) -> base::Result<void> {
          record("web");
          return {};
        },
        .program = "/nonexistent/fernwick"});
  }
  static const dns::Manager* dnsOf(Server& s);
  // Jobs may call this while another step is being recorded, hence the lock.
  void record(const std::string& step) {
    std::lock_guard lock(mu);
    steps.push_back(step);
  }
  // The host is set even when on is false. A failed ASSERT ends only this helper, not the test
  // that called it.
  void webmail(bool on) {
    ASSERT_TRUE(panel->srv->cfg.Update([on](config::Config& c) {
      c.Webmail.Enabled = on;
      c.Webmail.Host = "webmail.example.test";
    }));
  }
  void mailbox(const std::string& address, const std::string& owner) {
    model::Mailbox b;
    b.Address = address;
    b.Local = address.substr(0, address.find('@'));
    b.Domain = address.substr(address.find('@') + 1);
    b.Owner = owner;
    ASSERT_TRUE(state::Save(*panel->srv->store, mail::kMailboxKind, mail::RecordName(address), b));
  }
  // Copies the plan "Default" under the name "Webmail", adds the right and moves the account to
  // it, so accounts not passed here stay without the right. A second call saves the same plan
  // again. The account must exist: the loaded result is dereferenced unchecked.
  void allowHosts(const std::string& user) {
    model::Plan p = *panel->srv->plans->Get("Default");
    p.Name = "Webmail";
    p.AllowWebmailHost = true;
    ASSERT_TRUE(panel->srv->plans->Save(p));
    model::Account a = *state::Load<model::Account>(*panel->srv->store, "accounts", user);
    a.Plan = "Webmail";
    ASSERT_TRUE(state::Save(*panel->srv->store, "accounts", user, a));
  }
};

// The static_cast is unchecked, so s.sites must really hold a SiteServices. The server keeps
// ownership of the manager.
const dns::Manager* WebmailPanel::dnsOf(Server& s) {
  return &static_cast<SiteServices&>(*s.sites).dns;
}

// The payload of a token, decoded.
std::string payloadOf(const std::string& token) {
  // A token is the payload, a '.' and the signature, both in unpadded URL base64. A payload that
  // does not decode becomes "<bad>", which fails the caller's prefix check with a readable value.
  auto p = base::Base64Decode(token.substr(0, token.find('.')), base::Base64Alphabet::kURL,
                              base::Padding::kNone);
  return p ? *p : "<bad>";
}

TEST(WebmailSSO, RedirectsOnlyToOwnMailboxesWithAShortToken) {
  WebmailPanel m;
  m.panel->AddAccount("alice");
  m.panel->AddAccount("bob");
  m.mailbox("info@example.test", "alice");
  // Asked for a mailbox that exists and by its owner, so this 404 can only come from the webmail
  // switch.
  Reply off = m.Get("alice", "webmail-sso?address=info@example.test");
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, "webmail is not enabled\n");

  m.webmail(true);
  // The padded, capitalised address must reach the same mailbox as the plain one. root may open
  // alice's mailbox, while bob gets 403 for one that exists and an unknown or empty address gets
  // 404.
  struct Case {
    const char* who;
    const char* address;
    int status;
    const char* body;  // for refusals
  } cases[] = {
      {"alice", "info@example.test", 303, ""},
      {"alice", "%20INFO@Example.Test%20", 303, ""},
      {"root", "info@example.test", 303, ""},
      {"bob", "info@example.test", 403, "forbidden\n"},
      {"alice", "nobody@example.test", 404, "unknown mailbox\n"},
      {"alice", "", 404, "unknown mailbox\n"},
  };
  // Loaded to recompute each signature, which covers the decoded payload and not its base64 text.
  auto key = ssotoken::LoadKey(m.panel->srv->cfg.Root());
  ASSERT_TRUE(key);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.who) + " " + c.address);
    Reply r = m.Get(c.who, std::string("webmail-sso?address=") + c.address);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 303) {
      EXPECT_EQ(r.body, c.body);
      continue;
    }
    std::string loc = r.header.Get("Location");
    const std::string prefix = "https://webmail.example.test/sso?token=";
    ASSERT_THAT(loc, ::testing::StartsWith(prefix));
    std::string token = loc.substr(prefix.size());
    std::string payload = payloadOf(token);
    ASSERT_THAT(payload, ::testing::StartsWith("info@example.test|"));
    // The number after '|' is the expiry in Unix seconds.
    int64_t expiry = std::stoll(payload.substr(payload.find('|') + 1));
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // The clock is read after the reply, so the difference can only have shrunk: a token issued at
    // 1000 expires at 1060, and read at 1001 it has 59 left. The lower bound allows two seconds
    // for a slow request.
    EXPECT_GE(expiry - now, 58);
    EXPECT_LE(expiry - now, 60);
    // Signed under the key the webmail program reads.
    EXPECT_EQ(token.substr(token.find('.') + 1),
              base::Base64Encode(ssotoken::sign(*key, payload), base::Base64Alphabet::kURL,
                                 base::Padding::kNone));
  }

  // The redirect itself, without the transport.
  auto started = std::chrono::steady_clock::now();
  // The session is built by hand, so sign-in and routing stay out of the timing. The average is
  // printed and not checked, so a slow machine does not fail the test.
  for (int i = 0; i < 50; ++i) {
    auto req = servertest::Request("GET", "/app/webmail-sso?address=info@example.test");
    httpd::httptest::Recorder rec;
    auth::Session alice;
    alice.User = "alice";
    alice.Role = "user";
    m.panel->srv->webmailPages->handleWebmailSSO(rec, *req, alice);
    ASSERT_EQ(rec.Code, 303);
  }
  auto each = (std::chrono::steady_clock::now() - started) / 50;
  std::printf("SSO redirect: %.3f ms each\n",
              std::chrono::duration<double, std::milli>(each).count());
}

TEST(WebmailHostsPage, GatesAddRulesAndRemoval) {
  WebmailPanel m;
  m.panel->AddAccount("alice");
  m.panel->AddAccount("bob");
  m.Domain("shop.test", "alice", "server", "alice");
  // bob's zone lies beneath alice's shop.test, so her label "x.bob" under shop.test makes
  // x.bob.shop.test, a name in his zone.
  m.Domain("bob.shop.test", "bob", "server", "bob");
  m.Domain("bob.test", "bob", "server", "bob");
  auto add = [](const std::string& label, const std::string& domain, const std::string& mode,
                const std::string& cert = "", const std::string& key = "") {
    return Form({{"action", "add"},
                 {"hostlabel", label},
                 {"domain", domain},
                 {"cert_mode", mode},
                 {"cert", cert},
                 {"key", key}});
  };
  auto& hosts = *m.panel->srv->webmailHosts;

  // The same form is posted with webmail off, then without the plan's right, so each reply shows
  // one gate. The disabled page comes back as 200, unlike the 422 of a refused field.
  Reply off = m.Answer("alice", "webmailhosts", add("webmail", "shop.test", "le"));
  EXPECT_EQ(off.status, 200);
  EXPECT_TRUE(
      servertest::has(off, "The administrator hasn&#39;t enabled webmail on this server yet."))
      << off.body;
  m.webmail(true);
  Reply plan = m.Answer("alice", "webmailhosts", add("webmail", "shop.test", "le"));
  EXPECT_TRUE(servertest::has(plan, "Your plan doesn&#39;t include registering webmail hosts."));
  // Neither of the two attempts left a record.
  EXPECT_TRUE(hosts.allWebmailHosts().empty());

  m.allowHosts("alice");
  m.allowHosts("bob");
  // The cases share one store and their order matters: ".WebMail." under "SHOP.TEST." is
  // registered as webmail.shop.test, and the last case then collides with it.
  struct Case {
    const char* name;
    std::string form;
    const char* err;  // "" when a job starts
  } cases[] = {
      {"no label", add(" . ", "shop.test", "le"), "Enter a host name"},
      {"another account's domain", add("webmail", "bob.test", "le"),
       "Choose one of your own domains."},
      {"a name in another account's zone", add("x.bob", "shop.test", "le"),
       "Choose one of your own domains."},
      {"bad label", add("web_mail", "shop.test", "le"), "That host name isn"},
      {"the main host", add("WEBMAIL", "Example.Test", "le"), "Choose one of your own domains."},
      {"own with the certificate only", add("mx", "shop.test", "own", "-----BEGIN", ""),
       "Paste both the certificate and the private key"},
      {"cleaned label and domain", add(".WebMail.", "SHOP.TEST.", "letsencrypt"), ""},
      {"registered already", add("webmail", "shop.test", "default"),
       "That host is already registered."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = m.Answer("alice", "webmailhosts", c.form);
    if (*c.err) {
      EXPECT_EQ(r.status, 422);
      // On failure, prints 300 characters from the page's notice, or from its start if it has
      // none.
      size_t at = r.body.find("notice");
      EXPECT_TRUE(servertest::has(r, c.err))
          << (at == std::string::npos ? r.body.substr(0, 300) : r.body.substr(at, 300));
      continue;
    }
    EXPECT_EQ(r.status, 303) << r.body.substr(0, 400);
    // The redirect names only the page, so the job is found through AllJobs below.
    EXPECT_EQ(r.header.Get("Location"), "/app/webmailhosts");
  }
  auto all = hosts.allWebmailHosts();
  // Eight posts, one record: the seven refusals stored nothing.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Host, "webmail.shop.test");
  EXPECT_EQ(all[0].Owner, "alice");
  EXPECT_EQ(all[0].Domain, "shop.test");
  EXPECT_EQ(all[0].CertMode, "le");
  EXPECT_FALSE(hosts.Exists("mx.shop.test"));
  // The setup job: the address record, the web front for HTTP-01, the issue (acme.sh is not
  // set up here, so the host keeps the default certificate), the web front again.
  for (const job::Info& j : m.panel->srv->jobs->AllJobs()) {
    // The wait has to come before m.steps is read. The title check holds for every job, so a job
    // started by a refused form would show up here.
    EXPECT_TRUE(m.panel->srv->jobs->Wait(j.ID));
    EXPECT_EQ(j.Title, "Webmail host webmail.shop.test");
    EXPECT_EQ(j.Owner, "alice");
  }
  EXPECT_EQ(m.steps, (std::vector<std::string>{"dns webmail.shop.test le", "web", "web"}));
  Reply list = m.Get("alice", "webmailhosts");
  EXPECT_TRUE(servertest::has(list, "https://webmail.shop.test"));
  // No certificate was issued, so its files do not exist and the host still counts as provisioning
  // after its job has ended.
  EXPECT_TRUE(servertest::has(list, "provisioning"));

  // The main host's own name is refused whatever its case, also when it lies under a domain of
  // the account's.
  ASSERT_TRUE(
      m.panel->srv->cfg.Update([](config::Config& c) { c.Webmail.Host = "Mail.Shop.Test"; }));
  // "MAIL" under shop.test becomes mail.shop.test. The domain is alice's own, so the ownership
  // rule that stopped the earlier main host case does not apply and the main host rule itself is
  // tested.
  Reply main = m.Answer("alice", "webmailhosts", add("MAIL", "shop.test", "le"));
  EXPECT_EQ(main.status, 422);
  EXPECT_TRUE(servertest::has(main, "the server&#39;s main webmail address"))
      << main.body.substr(0, 300);

  // Bob cannot remove alice's host, even by posting its name; alice can.
  Reply theft =
      m.Post("bob", "webmailhosts", Form({{"action", "remove"}, {"host", "webmail.shop.test"}}));
  EXPECT_EQ(theft.status, 422);
  EXPECT_TRUE(servertest::has(theft, "That host isn&#39;t registered to your account."));
  EXPECT_TRUE(hosts.Exists("webmail.shop.test"));
  Reply gone =
      m.panel->Do("POST", "/app/webmailhosts",
                  {"-H", "Cookie: " + m.cookies["alice"], "-H", "X-Requested-With: fetch", "--data",
                   "csrf=" + m.csrfs["alice"] + "&" +
                       Form({{"action", "remove"}, {"host", "WebMail.Shop.Test."}})});
  // The fetch header makes the reply carry the job's id. The posted "WebMail.Shop.Test." is
  // cleaned to the stored name first.
  std::string id = jobOf(gone);
  ASSERT_FALSE(id.empty()) << gone.body;
  // Removal runs as a job, so the record is looked up only after the wait.
  EXPECT_TRUE(m.panel->srv->jobs->Wait(id));
  EXPECT_FALSE(hosts.Exists("webmail.shop.test"));
  auto info = m.panel->srv->jobs->JobInfo(id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Title, "Remove webmail host webmail.shop.test");
  EXPECT_EQ(info->Owner, "alice");
}

}  // namespace
}  // namespace panel::server

namespace panel::server {
namespace {

// The webmail tab's port and AI actions: saved first, then a job in lane "web"; an invalid port
// saves nothing and starts nothing.
TEST(WebmailTab, PortAndAIActions) {
  WebmailPanel m;
  m.webmail(true);
  // A known starting port, which the refused values must leave in place.
  ASSERT_TRUE(m.panel->srv->cfg.Update([](config::Config& c) { c.Webmail.Port = 8091; }));
  // Calls the tab's handler directly and returns the job id, empty when none started. The handler
  // must answer true for a refused port too, since the action is still its own.
  auto post = [&](const std::string& form) {
    auto req = servertest::Request("POST", "/app/mailserver", form);
    req->Header.Set("X-Requested-With", "fetch");
    httpd::httptest::Recorder rec;
    bool answered =
        m.panel->srv->webmailPages->handleWebmailTabAction(rec, *req, req->PostFormValue("action"));
    EXPECT_TRUE(answered);
    return servertest::jobOf(Reply{.status = rec.Code, .header = rec.Sent, .body = rec.Body});
  };
  // 1023 and 65536 are refused as out of range and "abc" as no number. They come before 8092, so
  // each must leave 8091 stored.
  struct Case {
    const char* port;
    int64_t stored;
    bool job;
  } cases[] = {
      {"1023", 8091, false},
      {"65536", 8091, false},
      {"abc", 8091, false},
      {"8092", 8092, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    // Drops the steps of earlier cases, so the comparison below sees this job's alone.
    m.steps.clear();
    std::string id = post("action=webmail-port&webmail_port=" + std::string(c.port));
    EXPECT_EQ(!id.empty(), c.job);
    if (!id.empty()) {
      EXPECT_TRUE(m.panel->srv->jobs->Wait(id));
    }
    EXPECT_EQ(m.panel->srv->cfg.Get()->Webmail.Port, c.stored);
    if (c.job) {
      // The comparison fixes the order too: the restart comes before the web front is rebuilt.
      EXPECT_EQ(m.steps, (std::vector<std::string>{"systemctl restart", "web"}));
      // The program's settings, which its restart copies, follow.
      auto settings = base::ReadFile(m.panel->srv->cfg.Path("etc/fernwick.conf"));
      // The newlines on both sides match a whole line, so "port = 80921" would not pass for 8092.
      // An unreadable file counts as empty and fails the check.
      EXPECT_NE(settings.value_or("").find("\nport = " + std::to_string(c.stored) + "\n"),
                std::string::npos);
    }
  }
  m.steps.clear();
  std::string ai = post("action=ai&ai_enabled=on");
  ASSERT_FALSE(ai.empty());
  EXPECT_TRUE(m.panel->srv->jobs->Wait(ai));
  EXPECT_TRUE(m.panel->srv->cfg.Get()->Webmail.AIEnabled);
  // The AI switch does not touch the port, so the web front is not rebuilt.
  EXPECT_EQ(m.steps, std::vector<std::string>{"systemctl restart"});
  EXPECT_NE(base::ReadFile(m.panel->srv->cfg.Path("etc/fernwick.conf"))
                .value_or("")
                .find("\nai_enabled = true\n"),
            std::string::npos);
  auto req = servertest::Request("POST", "/app/mailserver", "action=save");
  httpd::httptest::Recorder rec;
  // False leaves the POST to the caller, as "save" is not one of this tab's actions.
  EXPECT_FALSE(m.panel->srv->webmailPages->handleWebmailTabAction(rec, *req, "save"));
}

}  // namespace
}  // namespace panel::server
