/*
 * Drives the mail settings of a whole panel by posting form bodies, then checks the returned
 * sentence, the configuration in memory and the file on disk. Messages go to an SMTP server on
 * loopback that records the login, the envelope and the text. Jobs run on their own, so a test
 * waits for one by its ID before it looks at the log or the delivered mail. Once a test has
 * blocked the configuration file, its panel can't save any more, so the checks of failing saves
 * come last.
 */
#include "internal/server/system/mail_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/config/config.h"
#include "internal/notify/smtp_server_test.h"
#include "internal/server/server_test_fixture.h"

namespace panel::server {
namespace {

using servertest::Panel;
using servertest::Recorder;
using servertest::Request;

// Bodies are written URL-encoded: + is a blank, %40 an @ and %0D%0A a line break. That is how the
// cases post outer blanks and control characters.
std::unique_ptr<httpd::Request> Post(std::string body) {
  return Request("POST", "/app/settings", std::move(body));
}

// The fields are taken by position, so two swapped strings still compile and show up only as a
// failed comparison.
config::MailerConfig Settings(std::string from, std::string transport, std::string host,
                              int64_t port, std::string security, std::string user,
                              std::string password) {
  config::MailerConfig m;
  m.From = std::move(from);
  m.Transport = std::move(transport);
  m.Host = std::move(host);
  m.Port = port;
  m.Security = std::move(security);
  m.Username = std::move(user);
  m.Password = std::move(password);
  return m;
}

// What the configuration file holds now, read back from disk.
config::Config OnDisk(Panel& panel) {
  // Loading from the panel's root goes around the store's memory, so a save that never reached the
  // file is noticed. A failed load marks the test as failed and gives an empty configuration, so
  // the caller can go on comparing.
  auto c = config::Load(panel.srv->cfg.Root());
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return c ? std::move(*c) : config::Config();
}

// Makes every later configuration save fail: the file's place is taken by a directory that a
// rename cannot replace.
void BreakConfigSaves(Panel& panel) {
  std::string file = panel.srv->cfg.Path("etc/config.toml");
  // The file has to go first, because create_directories can't make a directory where a regular
  // file stands. The inner directory keeps the new one from being empty.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file + "/keep");
}

TEST(MailerForm, ReadsTheFormAndRefusesWithItsMessage) {
  Panel panel;
  // With a password stored beforehand, the rows show where theirs came from: a blank or absent
  // mail_pass must give "stored", while the first row must give the typed one.
  ASSERT_TRUE(panel.srv->cfg.Update([](config::Config& c) { c.Mailer.Password = "stored"; }));
  const std::string from =
      "The From address doesn't look valid (for example: Panel "
      "<panel@example.com>).";
  struct Case {
    const char* name;
    std::string body;
    std::string message;
    config::MailerConfig want;  // checked when the form is accepted
  };
  // The first row shows what is trimmed: host and user lose their outer blanks, the password " s3
  // " keeps them. In the second, "SMTP" fails on its case alone and reads as off, "ssl" reads as
  // starttls and port -5 as 0. The port 25x also gives 0 and not 25, since a number with trailing
  // text is bad as a whole.
  const Case cases[] = {
      {"smtp with everything",
       "mail_from=+Panel+%3Cpanel%40example.com%3E+&mail_transport=smtp&mail_host=+smtp.example."
       "com+&mail_port=2525&mail_security=tls&mail_user=+ada%40example.com+&mail_pass=+s3+",
       "",
       Settings("Panel <panel@example.com>", "smtp", "smtp.example.com", 2525, "tls",
                "ada@example.com", " s3 ")},
      {"unknown choices fall back, blank password keeps the stored one",
       "mail_transport=SMTP&mail_security=ssl&mail_port=-5&mail_pass=+++", "",
       Settings("", "off", "", 0, "starttls", "", "stored")},
      {"a port that is not a number", "mail_transport=local&mail_port=25x", "",
       Settings("", "local", "", 0, "starttls", "", "stored")},
      {"local needs no host", "mail_transport=local&mail_from=a%40example.com", "",
       Settings("a@example.com", "local", "", 0, "starttls", "", "stored")},
      {"from is not an address", "mail_from=panel+at+example&mail_transport=local", from, {}},
      {"from holds a control character",
       "mail_from=Panel%01+%3Cpanel%40example.com%3E&mail_transport=local",
       from,
       {}},
      {"smtp without host",
       "mail_transport=smtp&mail_host=++",
       "Enter the SMTP server host for the SMTP transport.",
       {}},
      {"host with a line break",
       "mail_transport=smtp&mail_host=smtp.example.com%0D%0AX",
       "The SMTP server host must not contain control characters.",
       {}},
      {"user with a line break",
       "mail_transport=smtp&mail_host=h&mail_user=a%0Ab",
       "The SMTP username must not contain control characters.",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post(c.body);
    mailerForm got = panel.srv->mailSettings->mailerFromForm(*r);
    EXPECT_EQ(got.Message, c.message);
    // Only the sentence matters for a refused form, so those rows leave want empty and stop here.
    if (!c.message.empty()) continue;
    EXPECT_EQ(got.Mailer.From, c.want.From);
    EXPECT_EQ(got.Mailer.Transport, c.want.Transport);
    EXPECT_EQ(got.Mailer.Host, c.want.Host);
    EXPECT_EQ(got.Mailer.Port, c.want.Port);
    EXPECT_EQ(got.Mailer.Security, c.want.Security);
    EXPECT_EQ(got.Mailer.Username, c.want.Username);
    EXPECT_EQ(got.Mailer.Password, c.want.Password);
  }
}

TEST(MailerSave, StoresTheWholeSectionOrNothing) {
  Panel panel;
  ASSERT_TRUE(panel.srv->cfg.Update([](config::Config& c) {
    c.Mailer = Settings("old@example.com", "smtp", "old.example.com", 465, "tls", "old", "keep-me");
  }));
  auto refused = Post("mail_transport=smtp&mail_host=");
  EXPECT_EQ(panel.srv->mailSettings->saveMailer(*refused),
            "Enter the SMTP server host for the SMTP transport.");
  // The file is read back to show that the refusal came before any write.
  EXPECT_EQ(OnDisk(panel).Mailer.Host, "old.example.com");

  // This post names no port, so the old 465 must give way to 0: the section is replaced, not
  // merged. The blank password is the exception and must still be "keep-me" afterwards.
  auto ok = Post(
      "mail_from=Panel+%3Cp%40example.com%3E&mail_transport=smtp&mail_host=new."
      "example.com&mail_security=none&mail_user=new&mail_pass=");
  EXPECT_EQ(panel.srv->mailSettings->saveMailer(*ok), "Email settings saved.");
  config::MailerConfig m = OnDisk(panel).Mailer;
  EXPECT_EQ(m.From, "Panel <p@example.com>");
  EXPECT_EQ(m.Transport, "smtp");
  EXPECT_EQ(m.Host, "new.example.com");
  EXPECT_EQ(m.Port, 0);
  EXPECT_EQ(m.Security, "none");
  EXPECT_EQ(m.Username, "new");
  EXPECT_EQ(m.Password, "keep-me");
  // The store's memory has to follow the file, because the rest of the panel reads its settings
  // through Get.
  EXPECT_EQ(panel.srv->cfg.Get()->Mailer.Host, "new.example.com");

  BreakConfigSaves(panel);
  auto failing = Post("mail_transport=local");
  EXPECT_TRUE(panel.srv->mailSettings->saveMailer(*failing).starts_with("Could not save: "));
  // The post asked for local, so smtp here shows that a failed save leaves the memory as it was.
  EXPECT_EQ(panel.srv->cfg.Get()->Mailer.Transport, "smtp");
}

TEST(NotifyThresholds, ClampsEachFieldAndKeepsABadLoadFigure) {
  Panel panel;
  // The starting figure differs from the 3.5 of the first row, so the later rows can tell the last
  // saved load from the initial one.
  ASSERT_TRUE(panel.srv->cfg.Update([](config::Config& c) { c.Notify.LoadPerCore = 2.5; }));
  struct Case {
    const char* name;
    std::string body;
    config::NotifyConfig want;
  };
  // Free disk and free memory stop at 99 while the limit and the database connections may reach
  // 100, so a posted 100 comes back as 99 for the first two. In the third row mail_queue_max is
  // left out and "soon" is no number; both land on 1. The last row posts nothing but the load, so
  // every other field becomes 1.
  const Case cases[] = {
      {"values in range",
       "limit_pct=90&disk_free_pct=15&mem_free_pct=7&cert_days=30&db_conn_pct=70&mail_queue_max="
       "500&load_per_core=+3.5+",
       {.LimitPct = 90,
        .DiskFreePct = 15,
        .LoadPerCore = 3.5,
        .MemFreePct = 7,
        .CertExpiryDays = 30,
        .DBConnPct = 70,
        .MailQueueMax = 500}},
      {"above the bounds",
       "limit_pct=250&disk_free_pct=100&mem_free_pct=100&cert_days=9999&db_conn_pct=101&mail_"
       "queue_max=1000000&load_per_core=abc",
       {.LimitPct = 100,
        .DiskFreePct = 99,
        .LoadPerCore = 3.5,
        .MemFreePct = 99,
        .CertExpiryDays = 365,
        .DBConnPct = 100,
        .MailQueueMax = 100000}},
      {"zero, negative, empty and words land on the lower bound",
       "limit_pct=0&disk_free_pct=-3&mem_free_pct=&cert_days=soon&db_conn_pct=0&load_per_core=0",
       {.LimitPct = 1,
        .DiskFreePct = 1,
        .LoadPerCore = 3.5,
        .MemFreePct = 1,
        .CertExpiryDays = 1,
        .DBConnPct = 1,
        .MailQueueMax = 1}},
      {"a load that is not finite is kept out",
       "load_per_core=inf",
       {.LimitPct = 1,
        .DiskFreePct = 1,
        .LoadPerCore = 3.5,
        .MemFreePct = 1,
        .CertExpiryDays = 1,
        .DBConnPct = 1,
        .MailQueueMax = 1}},
  };
  // Rows run in order: the first stores 3.5, which the later bad load figures keep.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post(c.body);
    // Figures out of range are corrected and not refused, so each row must report success.
    EXPECT_EQ(panel.srv->mailSettings->saveNotifyThresholds(*r), "Notification thresholds saved.");
    config::NotifyConfig n = OnDisk(panel).Notify;
    EXPECT_EQ(n.LimitPct, c.want.LimitPct);
    EXPECT_EQ(n.DiskFreePct, c.want.DiskFreePct);
    EXPECT_EQ(n.MemFreePct, c.want.MemFreePct);
    EXPECT_EQ(n.CertExpiryDays, c.want.CertExpiryDays);
    EXPECT_EQ(n.DBConnPct, c.want.DBConnPct);
    EXPECT_EQ(n.MailQueueMax, c.want.MailQueueMax);
    EXPECT_DOUBLE_EQ(n.LoadPerCore, c.want.LoadPerCore);
  }
}

TEST(NotifyThresholds, SavedValuesReadThroughTheGettersAndFailedSavesSay) {
  Panel panel;
  auto r = Post("limit_pct=100&disk_free_pct=99&cert_days=1&load_per_core=0.5");
  ASSERT_EQ(panel.srv->mailSettings->saveNotifyThresholds(*r), "Notification thresholds saved.");
  const config::NotifyConfig& n = panel.srv->cfg.Get()->Notify;
  // The stored values sit at the ends of their ranges, 100, 99 and 1, and the getters must hand
  // them back unchanged instead of taking them for unset.
  EXPECT_EQ(n.LimitThreshold(), 100);
  EXPECT_EQ(n.DiskFreeThreshold(), 99);
  EXPECT_EQ(n.CertExpiryWindow(), 1);
  EXPECT_DOUBLE_EQ(n.LoadThreshold(), 0.5);
  // A fresh section holds zeros, which the getters replace with their fallbacks.
  EXPECT_EQ(config::NotifyConfig{}.MemFreeThreshold(), 5);
  EXPECT_EQ(config::NotifyConfig{}.MailQueueThreshold(), 200);

  BreakConfigSaves(panel);
  auto failing = Post("limit_pct=50");
  EXPECT_TRUE(
      panel.srv->mailSettings->saveNotifyThresholds(*failing).starts_with("Could not save: "));
  // Memory still holds the 100 saved above and not the posted 50, because the failed save changed
  // nothing.
  EXPECT_EQ(panel.srv->cfg.Get()->Notify.LimitPct, 100);
}

TEST(PanelURL, HostNameElseMainAddressWithThePanelsPort) {
  Panel panel;
  // The first host name carries blanks that must be trimmed; the second consists of a blank alone
  // and counts as missing, so the main address is used. The IPv6 row needs both the brackets and
  // the port after the last colon, and the last row leaves out 443 because https implies it.
  struct Case {
    const char* name;
    std::string hostname, mainIP, listen, url;
  } cases[] = {
      {"default listen", "  panel.example.com ", "192.0.2.10", "0.0.0.0:8443",
       "https://panel.example.com:8443"},
      {"no host name", " ", "192.0.2.10", "0.0.0.0:8443", "https://192.0.2.10:8443"},
      {"an IPv6 address", "", "2001:db8::10", "[::]:9443", "https://[2001:db8::10]:9443"},
      {"the HTTPS port", "panel.example.com", "", ":443", "https://panel.example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One panel serves all rows, so each row sets all three fields, empty ones included, and
    // nothing is left over from the row before.
    ASSERT_TRUE(panel.srv->cfg.Update([&](config::Config& cfg) {
      cfg.Panel.Hostname = c.hostname;
      cfg.Panel.MainIP = c.mainIP;
      cfg.Panel.Listen = c.listen;
    }));
    EXPECT_EQ(panel.srv->mailSettings->panelURL(), c.url);
  }
}

// A panel whose mailer talks plain SMTP to the test server on loopback.
void UseServer(Panel& panel, const notify::test::SMTPServer& smtp) {
  // The port comes from the running server, so that has to be created first. A failed ASSERT in a
  // helper returns from the helper only; the calling test goes on.
  ASSERT_TRUE(panel.srv->cfg.Update([&](config::Config& c) {
    c.Mailer = Settings("Brelvane Panel <panel@example.com>", "smtp", "127.0.0.1", smtp.port,
                        "none", "", "");
  }));
}

TEST(WelcomeEmail, SendsTheAccountNameAndThePanelAddress) {
  notify::test::SMTPServer smtp("none", "PLAIN", "", "");
  Panel panel;
  UseServer(panel, smtp);
  // This second update touches the Panel section alone, so the mailer settings made by UseServer
  // stay in place.
  ASSERT_TRUE(panel.srv->cfg.Update([](config::Config& c) {
    c.Panel.Hostname = "cp.example";
    c.Panel.Listen = "0.0.0.0:8443";
  }));
  ASSERT_TRUE(panel.srv->mailSettings->sendWelcomeEmail("alice", "Alice <alice@example.net>"));
  auto got = smtp.delivered();
  ASSERT_EQ(got.size(), 1u);
  // The envelope takes the bare address; the display name Alice must not end up in the SMTP
  // command.
  EXPECT_EQ(got[0].to, std::vector<std::string>{"<alice@example.net>"});
  EXPECT_NE(got[0].data.find("\r\nSubject: Your account has been created\r\n"), std::string::npos)
      << got[0].data;
  // The body's line feeds arrive as CRLF, as SMTP requires, and the link has taken 8443 from the
  // listen address. The match starts at the blank line after the headers, so it covers the whole
  // body.
  EXPECT_TRUE(got[0].data.ends_with(
      "\r\n\r\nHello,\r\n\r\nYour hosting account \"alice\" has been created and is ready to "
      "use.\r\n\r\nSign in to the control panel here:\r\nhttps://cp.example:8443\r\n\r\nIf you "
      "didn't "
      "expect this message, please contact your administrator.\r\n"))
      << got[0].data;
}

TEST(TestMailJob, SendsWithTheFormSettingsAndSavesNothing) {
  notify::test::SMTPServer smtp("none", "PLAIN LOGIN", "ada", "stored-pw");
  Panel panel;
  // The form below posts a blank password, so the login recorded by the server proves that the
  // stored one was filled in.
  ASSERT_TRUE(panel.srv->cfg.Update([](config::Config& c) { c.Mailer.Password = "stored-pw"; }));
  std::string form =
      "test_to=+bob%40example.net+&mail_from=Panel+%3Cpanel%40example.com%3E&mail_"
      "transport=smtp&mail_host=127.0.0.1&mail_port=" +
      std::to_string(smtp.port) + "&mail_security=none&mail_user=ada&mail_pass=";
  auto r = Post(form);
  // This header gets the job's ID as JSON; without it the same call answers with a redirect, as
  // the end of the test shows.
  r->Header.Set("X-Requested-With", "fetch");
  Recorder w;
  panel.srv->mailSettings->sendTestMailJob(w, *r);
  ASSERT_EQ(w.Code, 200);
  ASSERT_TRUE(w.Body.starts_with(R"({"job":")")) << w.Body;
  // The ID follows the 8 characters of {"job":" and is followed by a quote and a brace, so 8 + 2 =
  // 10 characters come off the length.
  std::string id = w.Body.substr(8, w.Body.size() - 10);
  // The mail is sent by the job and not by the request, so the log and the delivered messages are
  // complete only after this wait.
  ASSERT_TRUE(panel.srv->jobs->Wait(id)) << panel.srv->jobs->Log(id).value_or("");
  std::shared_ptr<job::Job> j = panel.srv->jobs->Get(id);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->Title, "Send test email");
  EXPECT_EQ(j->Ref, "mailtest");
  EXPECT_EQ(j->Owner, "");
  std::string log = j->Log();
  EXPECT_NE(log.find("sending test email to bob@example.net via the \"smtp\" transport\u2026"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("using the settings currently on the form (save them to keep them)"),
            std::string::npos);
  EXPECT_NE(log.find("sent successfully to bob@example.net"), std::string::npos);

  auto got = smtp.delivered();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].user, "ada");
  EXPECT_EQ(got[0].password, "stored-pw");
  EXPECT_TRUE(got[0].from.starts_with("<panel@example.com>")) << got[0].from;
  EXPECT_EQ(got[0].to, std::vector<std::string>{"<bob@example.net>"});
  EXPECT_NE(got[0].data.find("\r\nSubject: Brelvane Panel \u2014 test email\r\n"),
            std::string::npos);
  EXPECT_TRUE(got[0].data.ends_with(
      "\r\n\r\nThis is a test message from your Brelvane Panel.\r\n\r\nIf you received this, the "
      "system email settings are working.\r\n"))
      << got[0].data;
  // File and memory still show the empty transport and host of a fresh section: the posted
  // settings were used for the message and then dropped.
  EXPECT_EQ(OnDisk(panel).Mailer.Transport, "");
  EXPECT_EQ(panel.srv->cfg.Get()->Mailer.Host, "");

  // The form's own submission gets the settings page with the job.
  auto plain = Post(form);
  Recorder redirect;
  panel.srv->mailSettings->sendTestMailJob(redirect, *plain);
  // A 303 makes the browser fetch the page with GET, so reloading it doesn't send another test
  // message.
  EXPECT_EQ(redirect.Code, 303);
  std::string location = redirect.Sent.Get("Location");
  EXPECT_TRUE(location.starts_with("/app/settings?tab=email&job=j")) << location;
  // The ID is what follows "job=", 4 characters on. Waiting here also keeps the second job from
  // running on while the server and the panel it uses are torn down.
  ASSERT_TRUE(panel.srv->jobs->Wait(location.substr(location.find("job=") + 4)));
}

TEST(TestMailJob, FailsBeforeSendingOnBadInput) {
  Panel panel;
  struct Case {
    const char* name;
    std::string body;
    std::string err;
  };
  // The rows follow the order of the job's checks: recipient, form, transport. The first one also
  // has smtp without a host, so it shows that the recipient's message wins.
  const Case cases[] = {
      {"no recipient, whatever the settings", "test_to=+&mail_transport=smtp",
       "enter a valid recipient address"},
      {"recipient not an address", "test_to=bob&mail_transport=local",
       "enter a valid recipient address"},
      {"the form's message", "test_to=bob%40example.net&mail_transport=smtp",
       "Enter the SMTP server host for the SMTP transport."},
      {"mail turned off", "test_to=bob%40example.net&mail_transport=off",
       "email is off \u2014 choose Local or SMTP above, then test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post(c.body);
    // HX-Request also asks for the JSON reply, with the ID in the same place as in the test above.
    r->Header.Set("HX-Request", "true");
    Recorder w;
    panel.srv->mailSettings->sendTestMailJob(w, *r);
    // The request succeeds in every row, since the error belongs to the job and comes out of Wait.
    ASSERT_EQ(w.Code, 200);
    std::string id = w.Body.substr(8, w.Body.size() - 10);
    auto done = panel.srv->jobs->Wait(id);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.err);
  }
}

}  // namespace
}  // namespace panel::server
