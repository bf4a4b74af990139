/*
 * Drives the mail server page through a test panel, with the work on the mail stack replaced by
 * functions that record their calls. The first test calls the parsing helpers directly. The others
 * post forms as root, wait for the job named in the reply, and then compare the stored
 * configuration, the job log, the recorded calls or the rendered page. One test runs the real mail
 * apply in a sandbox to check what happens when settings are saved while a job is still running.
 */
#include "internal/server/mail/mailserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/job/manager.h"
#include "internal/mail/mail_testing.h"
#include "internal/server/mail/mail_pages_testing.h"

namespace panel::server {
namespace {

using mailtest::Form;
using mailtest::MailPages;
using servertest::has;
using servertest::Reply;

TEST(MailServerPage, CleanTrustedNets) {
  struct Case {
    const char* in;
    std::vector<std::string> clean, bad;
  } cases[] = {
      {"10.0.0.5, 192.168.1.77/24;2001:db8::1", {"10.0.0.5", "192.168.1.0/24", "2001:db8::1"}, {}},
      {"  \n\t ", {}, {}},
      {"2001:DB8:0:0::1/64 10.1.2.3/8", {"2001:db8::/64", "10.0.0.0/8"}, {}},
      {"10.0.0.0/33 mail.example.com 10.0.0.1/ 10.0.0.1/x 1.2.3.4",
       {"1.2.3.4"},
       {"10.0.0.0/33", "mail.example.com", "10.0.0.1/", "10.0.0.1/x"}},
      {"::ffff:10.0.0.1 0.0.0.0/0", {"::ffff:10.0.0.1", "0.0.0.0/0"}, {}},
  };
  for (const Case& c : cases) {
    // Names the input in a failure message, since the cases share the same two checks.
    SCOPED_TRACE(c.in);
    auto [clean, bad] = cleanTrustedNets(c.in);
    EXPECT_EQ(clean, c.clean);
    EXPECT_EQ(bad, c.bad);
  }
  // The build date in this text also starts with a digit, but 4.96 comes first and the date has no
  // dot.
  EXPECT_EQ(mailStackVersion("Exim version 4.96 #2 built 12-Feb-2024"), "4.96");
  EXPECT_EQ(mailStackVersion("3.7.11\n"), "3.7.11");
  EXPECT_EQ(mailStackVersion("Postfix (v3.7.11),"), "3.7.11");
  // The 4 starts with a digit but has no dot, so it is not taken for a version.
  EXPECT_EQ(mailStackVersion("no version here 4"), "");
  // Ports just below and well above the range are refused, and so is a line break at the end,
  // which must not be trimmed away by the check itself.
  for (auto [host, ok] :
       {std::pair{"smtp.example.net", true}, std::pair{"smtp.example.net:587", true},
        std::pair{"smtp.example.net:0", false}, std::pair{"smtp.example.net:70000", false},
        std::pair{"smtp example.net", false}, std::pair{"smtp.example.net\r\n", false}}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(validSmarthost(host), ok);
  }
}

// The page over recorders of the mail stack's work.
struct ServerPage : MailPages {
  // Names of the calls in the order they were made. Jobs append while the test thread reads, so
  // access goes through record and seen, which take mu.
  std::vector<std::string> calls;
  std::mutex mu;
  // Set: the mail apply runs it instead of being recorded.
  std::function<base::Result<void>(base::Writer&)> applyWith;
  void record(const std::string& what) {
    std::scoped_lock l(mu);
    calls.push_back(what);
  }
  // Returns a copy made under the lock, so the caller can compare it while jobs go on recording.
  std::vector<std::string> seen() {
    std::scoped_lock l(mu);
    return calls;
  }
  ServerPage() {
    Server& s = *panel->srv;
    // Replaces the server's own page with one that uses the recorders; its store, job manager and
    // page kit stay those of the panel, so saves and jobs are real.
    s.mailServerPage = std::make_unique<MailServerPage>(MailServerPageDeps{
        .mail = *s.mail,
        .cfg = s.cfg,
        .jobs = *s.jobs,
        .kit = *s.kit,
        .installed = [] { return true; },
        .running = [] { return true; },
        .run = [](const std::string& cmd,
                  const std::vector<std::string>&) -> base::Result<std::string> {
          // Postfix's postconf would fail here, so a version on the page shows that the exim4
          // branch was taken.
          if (cmd == "exim4") return std::string("Exim version 4.96 #2 built");
          return base::Err("no {}", cmd);
        },
        .hostIPs =
            [] {
              return std::vector<std::string>{"192.0.2.10", "192.0.2.11"};
            },
        .checkPassword =
            [](httpd::Request&, const std::string& user, const std::string& password) {
              return user == "root" && password == "right";
            },
        .install = [this](base::Writer&) -> base::Result<void> {
          record("install");
          return {};
        },
        .apply = [this](base::Writer& log) -> base::Result<void> {
          // With applyWith set, the call is not recorded and its result is the job's.
          if (applyWith) return applyWith(log);
          record("apply");
          // Fails on purpose: the tests can then see that a setting stays saved, and that the
          // binding job goes on, after a failed apply.
          return base::Err("exim refused");
        },
        .uninstall = [this](base::Writer&) -> base::Result<void> {
          record("uninstall");
          return {};
        },
        .switchStack = [this](const std::string& key, base::Writer&) -> base::Result<void> {
          record("switch " + key);
          return {};
        },
        .reapplyMailDNS = [this](base::Writer&) { record("dns"); },
        .reapplyFirewall = [this](base::Writer&) { record("firewall"); },
        .sendIP = [] { return std::string("192.0.2.10"); },
        .checkBlacklists =
            [](const std::vector<std::string>& ips, const std::vector<std::string>& zones) {
              std::vector<mail::BLRow> rows;
              for (const std::string& z : zones) {
                mail::BLRow row;
                row.IP = ips.empty() ? "" : ips.front();
                row.Zone = z;
                // The zone is compared in lower case, so a match for the posted "Listed.TEST"
                // depends on the zones being normalised before the check.
                row.Listed = z == "listed.test";
                row.Detail = row.Listed ? "spam source" : "";
                rows.push_back(row);
              }
              return rows;
            },
        .extraTabs = {},
        .webmailView = {},
        .extraPost = {}});
  }
  // The job a reply names, waited for.
  std::string waitJob(const Reply& r) {
    std::string id = servertest::jobOf(r);
    if (id.empty()) return "";
    // Waits up to 3000 times 20 ms, that is 60 seconds. After that the log is returned as it
    // stands, so a job that hangs shows up as a failed check and not as an endless test.
    for (int i = 0; i < 3000; ++i) {
      auto j = panel->srv->jobs->Get(id);
      if (!j || j->Done()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return panel->srv->jobs->Log(id).value_or("");
  }
  // Posts as root with the session cookie and the csrf token, marked as a fetch request. form is
  // appended as it is, so it must already be encoded.
  Reply postJS(const std::string& form) {
    return panel->Do("POST", "/app/mailserver",
                     {"-H", "Cookie: " + cookies["root"], "-H", "X-Requested-With: fetch", "--data",
                      "csrf=" + csrfs["root"] + "&" + form});
  }
};

TEST(MailServerPage, SettingsAreCheckedBeforeTheyAreSaved) {
  ServerPage p;
  std::string hostBefore = p.panel->srv->cfg.Get()->Mail.Hostname;
  // Gives the settings known values, so that a save which should not happen, or a field that is
  // wrongly overwritten, can be noticed.
  ASSERT_TRUE(p.panel->srv->cfg.Update([](config::Config& c) {
    c.Mail.SmarthostPass = "old-secret";
    c.Mail.TrustedNets = "10.9.9.9";
    c.Mail.MaxMessageMB = 25;
  }));
  Reply r = p.Answer("root", "mailserver",
                     Form({{"action", "relay"}, {"trusted_nets", "10.0.0.5, mail.example.com"}}));
  EXPECT_EQ(r.status, 303);
  EXPECT_TRUE(r.header.Get("Location").find("err=") != std::string::npos);
  EXPECT_EQ(p.panel->srv->cfg.Get()->Mail.TrustedNets, "10.9.9.9");
  // Drops the five characters of "/app/" from the redirect, because Get is given the path after
  // them.
  r = p.Get("root", r.header.Get("Location").substr(5));
  EXPECT_TRUE(has(r, "Not an address or a network: mail.example.com. Nothing was saved."))
      << r.body;

  // Each form breaks one rule and leaves the other fields out, so a refusal can be traced to that
  // rule.
  struct Bad {
    const char* name;
    std::string form;
  } bad[] = {
      {"relay host with a line break",
       Form({{"action", "relay"}, {"smarthost", "smtp.example.net\nbcc: x"}})},
      {"relay host with a bad port",
       Form({{"action", "relay"}, {"smarthost", "smtp.example.net:99999"}})},
      {"relay user with a control character",
       Form({{"action", "relay"}, {"smarthost_user", "a\x01"}})},
      {"relay password with a line break",
       Form({{"action", "relay"}, {"smarthost_pass", "pw\nx"}})},
      {"host name not a host name", Form({{"action", "save"}, {"hostname", "mail example"}})},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.name);
    r = p.Answer("root", "mailserver", c.form);
    EXPECT_EQ(r.status, 303);
    EXPECT_TRUE(r.header.Get("Location").find("err=") != std::string::npos);
    // A refused form must not start a job, as there is nothing new to apply.
    EXPECT_TRUE(servertest::jobOf(r).empty());
  }
  auto cfg = p.panel->srv->cfg.Get();
  EXPECT_EQ(cfg->Mail.Smarthost, "");
  EXPECT_EQ(cfg->Mail.SmarthostPass, "old-secret");
  EXPECT_EQ(cfg->Mail.Hostname, hostBefore);

  r = p.postJS(Form({{"action", "relay"},
                     {"trusted_nets", "10.0.0.5, 192.168.1.77/24;2001:db8::1"},
                     {"smarthost", " smtp.example.net:587 "},
                     {"smarthost_pass", ""}}));
  // Waiting here lets the apply job finish before the next steps. It fails in this fixture, yet
  // the checks below expect the settings to stay saved.
  std::string log = p.waitJob(r);
  cfg = p.panel->srv->cfg.Get();
  EXPECT_EQ(cfg->Mail.TrustedNets, "10.0.0.5 192.168.1.0/24 2001:db8::1");
  EXPECT_EQ(cfg->Mail.Smarthost, "smtp.example.net:587");
  // The form sent a blank password, which must leave the stored one in place.
  EXPECT_EQ(cfg->Mail.SmarthostPass, "old-secret");
  r = p.Get("root", "mailserver?tab=settings&sec=relay");
  EXPECT_FALSE(has(r, "old-secret")) << "the relay password reached the page";

  // The two numbers are bad in different ways: the limit falls to 0, the message size keeps its
  // 25. The SPF box is missing from the form and so must read as off.
  r = p.postJS(Form({{"action", "policy"},
                     {"send_limit_per_hour", "-5"},
                     {"max_message_mb", "abc"},
                     {"reject_on_quota", "on"}}));
  p.waitJob(r);
  cfg = p.panel->srv->cfg.Get();
  EXPECT_EQ(cfg->Mail.SendLimitPerHour, 0);
  EXPECT_EQ(cfg->Mail.MaxMessageMB, 25);
  EXPECT_TRUE(cfg->Mail.RejectOnQuota);
  EXPECT_FALSE(cfg->Mail.RejectOnSPFFail);
}

// Mail programs on the host that the panel has not set up are offered "Set up", not a
// regeneration of a configuration the panel never wrote.
// Host names saved while the first save's mail apply still runs (held once it has written the
// configuration): once the lane is idle, the Exim template the real Exim checked names the last
// one, and the later saves were answered with the job that wrote it.
TEST(MailServerPage, HostNamesSavedWhileTheFirstSaveAppliesReachEximsConfiguration) {
  system::testing::InSandbox(
      [] {
        ServerPage p;
        // The real apply runs in this test, so certificate files are put at the configured TLS
        // paths first.
        auto c = p.panel->srv->cfg.Get();
        mail::testing::SelfSigned("mail.example.test", c->Path(c->TLS.Cert), c->Path(c->TLS.Key));
        // The two promises fix the order: written tells the test that the first apply has done its
        // work, and gate keeps that job running until the later saves have been posted.
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        std::promise<void> written;
        std::atomic<int> applies = 0;
        p.applyWith = [&](base::Writer& log) {
          auto done = p.mail().Apply(log);
          // Just the first apply waits. A later one that waited too would call set_value a second
          // time, which throws.
          if (applies++ == 0) {
            written.set_value();
            opened.wait();
          }
          return done;
        };
        auto save = [&](const char* host) {
          return servertest::jobOf(
              p.postJS(Form({{"action", "save"}, {"tab", "settings"}, {"hostname", host}})));
        };
        std::vector<std::string> jobs{save("mx1.example.test")};
        // Without this wait the second save could land before the first apply has read the
        // configuration, and the test would no longer cover the case it is meant for.
        written.get_future().wait();
        for (const char* host : {"mx2.example.test", "mx3.example.test"})
          jobs.push_back(save(host));
        gate.set_value();
        // mx2 cannot join the running job, which has already written mx1, so it gets a new one.
        // mx3 arrives while that one is still queued and shares it, because the apply reads the
        // configuration when it runs.
        EXPECT_NE(jobs[1], jobs[0]);
        EXPECT_EQ(jobs[2], jobs[1]);
        EXPECT_TRUE(p.panel->srv->jobs->Wait(jobs[2])) << *p.panel->srv->jobs->Log(jobs[2]);
        // Both jobs must have ended before this block is left, since applyWith refers to its local
        // promises and counter.
        EXPECT_TRUE(p.panel->srv->jobs->Wait(jobs[0])) << *p.panel->srv->jobs->Log(jobs[0]);
        std::string tmpl = system::testing::ReadText("/etc/exim4/exim4.conf.template");
        EXPECT_TRUE(has(tmpl, "primary_hostname = mx3.example.test\n")) << tmpl.substr(0, 2000);
      },
      true);
}

// The fixture reports the programs as installed in both cases, so the setting Mail.Installed alone
// decides which button is shown.
TEST(MailServerPage, ProgramsThePanelHasNotSetUpAreOfferedSetUp) {
  ServerPage p;
  struct Case {
    const char* name;
    bool setUp;
    const char* shows;
    const char* hides;
  } cases[] = {
      {"found on the host", false, ">Set up mail server</button>", "Regenerate mail configuration"},
      {"set up by the panel", true, ">Regenerate mail configuration</button>",
       "Set up mail server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(
        p.panel->srv->cfg.Update([&](config::Config& cfg) { cfg.Mail.Installed = c.setUp; }));
    Reply r = p.Get("root", "mailserver");
    EXPECT_EQ(r.status, 200);
    // The expected text includes the button's markup, while the unwanted text is searched for
    // without it, so it is caught in other places too.
    EXPECT_TRUE(has(r, c.shows)) << r.body;
    EXPECT_FALSE(has(r, c.hides));
  }
}

TEST(MailServerPage, JobsAndBlocklists) {
  ServerPage p;
  // A wrong password removes nothing.
  Reply r =
      p.Answer("root", "mailserver", Form({{"action", "uninstall"}, {"admin_password", "wrong"}}));
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header.Get("Location"), "/app/mailserver?tab=stack&err=wrong-password");
  // A missing password gets the same answer as a wrong one.
  r = p.Answer("root", "mailserver", Form({{"action", "uninstall"}}));
  EXPECT_EQ(r.header.Get("Location"), "/app/mailserver?tab=stack&err=wrong-password");
  r = p.Get("root", "mailserver?tab=stack&err=wrong-password");
  EXPECT_TRUE(has(r, "Wrong password — nothing was removed.")) << r.body;
  // Neither attempt reached the uninstall function.
  EXPECT_TRUE(p.seen().empty());

  // The binding job logs the binding as the page names it, applies (its failure is only a
  // line), re-publishes DNS and goes on.
  ASSERT_TRUE(p.panel->srv->cfg.Update([](config::Config& c) { c.Panel.MainIP = "192.0.2.10"; }));
  struct Bind {
    const char* posted;
    const char* stored;
    const char* logged;
  };
  const Bind binds[] = {
      {"192.0.2.99", "", " mail bind: All IPs\n"},
      {" main ", "main", " mail bind: Main IP (192.0.2.10)\n"},
      {" 192.0.2.11 ", "192.0.2.11", " mail bind: 192.0.2.11\n"},
  };
  for (const Bind& b : binds) {
    SCOPED_TRACE(b.posted);
    r = p.postJS(Form({{"action", "mail-bind"}, {"mail_bind", b.posted}}));
    std::string log = p.waitJob(r);
    EXPECT_EQ(p.panel->srv->cfg.Get()->Network.MailBind, b.stored);
    EXPECT_TRUE(log.find(b.logged) != std::string::npos) << log;
    EXPECT_TRUE(log.find("!! mail apply: exim refused") != std::string::npos) << log;
    // The apply failed in the log above, but the job as a whole must not count as failed.
    EXPECT_NE(p.panel->srv->jobs->JobResult(servertest::jobOf(r)), "error");
  }

  r = p.postJS(Form({{"action", "uninstall"}, {"admin_password", "right"}}));
  p.waitJob(r);
  // An unknown key still leads to a switch, to the stack that StackByKey returns for it; the list
  // below expects exim-rspamd.
  r = p.postJS(Form({{"action", "switch"}, {"target", "no-such-stack"}}));
  p.waitJob(r);
  // Three bindings give three rounds of apply, dns and firewall in that order, followed by one
  // uninstall and one switch. The refused removals at the start add nothing.
  std::vector<std::string> calls = p.seen();
  EXPECT_EQ(calls, (std::vector<std::string>{"apply", "dns", "firewall", "apply", "dns", "firewall",
                                             "apply", "dns", "firewall", "uninstall",
                                             "switch exim-rspamd"}));

  r = p.Answer(
      "root", "mailserver",
      Form({{"action", "save_blacklists"}, {"blacklists", " Listed.TEST \nclean.test\n"}}));
  // Status 200 and not 303: the blocklist actions render the page themselves instead of
  // redirecting.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(p.panel->srv->cfg.Get()->Mail.Blacklists, "Listed.TEST \nclean.test");
  r = p.Answer("root", "mailserver", Form({{"action", "check_blacklists"}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r, "spam source")) << r.body;
  // Two zones were saved and one of them matches, so one row is listed and none is unavailable.
  EXPECT_TRUE(has(r, "Listed on 1; 0 could not be asked.")) << r.body;
  EXPECT_TRUE(has(r, "4.96"));

  // Account users never reach the page.
  p.panel->AddAccount("alice");
  r = p.Answer("alice", "mailserver", Form({{"action", "install"}}));
  EXPECT_EQ(r.status, 403);
  // The count is the one taken before this request, so an install that had been started would
  // show.
  EXPECT_EQ(p.seen().size(), calls.size());
}

}  // namespace
}  // namespace panel::server
