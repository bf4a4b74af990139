/*
 * Checks the mail monitoring view at three levels. The text parsers get literal tool output, the
 * address trace runs against a mail fixture with known domains, and the handlers are called
 * directly with a response recorder and sessions of different roles. The last test puts a fake
 * postqueue in place and compares the JSON the page scripts read, for the queue page as well as
 * the summary. The pages hold references to the fixture's manager and the collector, so those are
 * declared before them.
 */
#include "internal/server/mail/observability.h"

#include <gtest/gtest.h>

#include "internal/httpd/test_server.h"
#include "internal/mail/mail_testing.h"
#include "internal/mailstats/collector.h"
#include "internal/server/mail/queue.h"
#include "internal/state/state.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::server {
namespace {

TEST(MailObservability, QueueCountsLogLinesAndCounters) {
  // The cases cover the empty queue, singular and plural summaries, a summary whose count is no
  // number, and an error text without a summary; the last two must give -1, not 0.
  struct Count {
    const char* listing;
    int64_t want;
  } counts[] = {
      {"Mail queue is empty\n", 0},
      {"-Queue ID-  --Size-- ----Arrival Time---- -Sender/Recipient-------\n"
       "81F321220*     432 Wed Dec 16 18:19:05  info@example.test\n"
       "                                         far@remote.test\n\n"
       "-- 5 Kbytes in 1 Request.\n",
       1},
      {"-- 12 Kbytes in 7 Requests.\n", 7},
      {"-- 5 Kbytes in many Requests.\n", -1},
      {"postqueue: fatal: Queue report unavailable\n", -1},
  };
  for (const Count& c : counts) {
    SCOPED_TRACE(c.listing);
    EXPECT_EQ(postfixQueueCount(c.listing), c.want);
  }

  std::string log;
  // Odd numbers carry the suffix, which makes 500 matching lines out of 1000.
  for (int i = 0; i < 1000; ++i) log += "line " + std::to_string(i) + (i % 2 ? " SASL" : "") + "\n";
  std::string kept = lastLogLines(log, "sasl", 400);
  // Keeping 400 of 500 drops the first 100 odd numbers, 1 to 199, so the result opens with 201.
  EXPECT_EQ(kept.substr(0, kept.find('\n')), "line 201 SASL");
  EXPECT_EQ(kept.substr(kept.rfind('\n') + 1), "line 999 SASL");
  EXPECT_EQ(lastLogLines("a\nb\n\n", "", 400), "a\nb");

  // Seven lines go in and five come out: "Results for command" and "Control connections count"
  // have a colon but no exact entry in the label table.
  auto stat = parseRspamcStat(
      "Results for command: stat (0.003 seconds)\nMessages scanned: 12\n"
      "Messages with action reject: 3, 25.00%\nMessages with action no action: x\n"
      "Messages learned: 4\nConnections count: 9\nControl connections count: 2\n");
  // An assertion that stops the test, since the checks below index up to stat[4].
  ASSERT_EQ(stat.size(), 5u);
  EXPECT_EQ(stat[0].Reason, "scanned");
  EXPECT_EQ(stat[0].Count, 12);
  EXPECT_EQ(stat[1].Reason, "reject");
  EXPECT_EQ(stat[1].Count, 3);
  // The count "x" is no number, yet the entry stays, with 0.
  EXPECT_EQ(stat[2].Count, 0);
  EXPECT_EQ(stat[4].Reason, "connections");

  // One hit per phrase: the plain one in mixed case, the SASL one with a mechanism, the login
  // authenticator one, and "sasl authentication failed", which counts through the plain phrase.
  EXPECT_EQ(countAuthFailures("x Authentication FAILED y\nwarning: unknown[1.2.3.4]: SASL LOGIN "
                              "authentication failed: UGFzc3dvcmQ6\nlogin authenticator failed "
                              "for (x)\nsasl authentication failed\n"),
            4);
}

TEST(MailObservability, TraceAndAdministratorsOnly) {
  mail::testing::MailFixture f;
  // This domain has an owner and a catch-all, while bare.test has neither; that lets the cases
  // reach both the catch-all and the rejection sentence.
  f.domain("example.test", "alice", "server", "all@example.test");
  f.domain("bare.test", "", "server");
  f.box("info@example.test");
  f.fwd("sales@example.test", {"a@remote.test", "b@remote.test"});
  // The trace does not query statistics; the collector is here because the page's dependencies
  // hold a reference to one.
  mailstats::Collector stats(
      f.root / "stats", [] { return mailstats::Source{}; },
      [] { return std::set<std::string, std::less<>>{}; });
  MailObsPage page({.mail = *f.mail, .stats = stats});
  // The mixed-case address with outer blanks shows that input is normalised before the lookup, and
  // the mailbox sentence repeats the normalised form.
  struct Case {
    const char* addr;
    std::vector<std::string> want;
  } cases[] = {
      {"nobody", {"Enter a full email address (user@domain)."}},
      {"x@", {"Enter a full email address (user@domain)."}},
      {"x@other.test",
       {"other.test is not a mail domain on this server — mail for it is not accepted "
        "locally."}},
      {" Info@Example.test ",
       {"Domain example.test is hosted here (owner: alice).",
        "Delivers to the mailbox info@example.test (Maildir in the owner's home)."}},
      {"sales@example.test",
       {"Domain example.test is hosted here (owner: alice).",
        "Forwards to: a@remote.test, b@remote.test."}},
      {"else@example.test",
       {"Domain example.test is hosted here (owner: alice).",
        "No mailbox/forwarder — caught by the domain catch-all → all@example.test."}},
      {"x@bare.test",
       {"Domain bare.test is hosted here (owner: —).",
        "No mailbox, forwarder, or catch-all matches — mail would be rejected (user unknown)."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(page.traceAddress(c.addr), c.want);
  }

  using H = void (MailObsPage::*)(httpd::ResponseWriter&, httpd::Request&, const auth::Session&);
  // Runs the four handlers through one member pointer type, so the refusal is checked for each.
  // The query holds a complete address, which leaves the role as the reason for the 403.
  for (H h : {&MailObsPage::handleObsMail, &MailObsPage::handleObsMailLog,
              &MailObsPage::handleObsMailSpam, &MailObsPage::handleObsMailTrace}) {
    httpd::httptest::Recorder w;
    auto r = httpd::httptest::NewRequest("GET", "/app/observability-mail?addr=info@example.test");
    auth::Session s;
    s.User = "alice";
    s.Role = "user";
    (page.*h)(w, *r, s);
    EXPECT_EQ(w.Code, 403);
    EXPECT_EQ(w.Body, "forbidden\n");
  }
  httpd::httptest::Recorder w;
  // The same handler lets an administrator through; an incomplete address is still a 200, with the
  // hint as its single line.
  auto r = httpd::httptest::NewRequest("GET", "/app/observability-mail-trace?addr=x@");
  auth::Session admin;
  admin.User = "admin";
  admin.Role = "admin";
  page.handleObsMailTrace(w, *r, admin);
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.Body, "{\"lines\":[\"Enter a full email address (user@domain).\"]}\n");
}

// The page scripts read the listing and the summary by their lower-case keys.
TEST(MailConsoles, AnswerInLowerCaseKeys) {
  mail::testing::MailFixture f;
  // Selects the Postfix branch, so both pages call the fake postqueue.
  f.set([](config::Config& c) { c.Mail.Stack = "postfix-rspamd"; });
  system::testing::FakeTools tools;
  system::testing::WriteFile(
      tools.path() / "listing",
      "{\"queue_name\": \"deferred\", \"queue_id\": \"ABCDEF1234\", \"arrival_time\": 17, "
      "\"message_size\": 431, \"sender\": \"info@example.test\", \"recipients\": "
      "[{\"address\": \"far@remote.test\", \"delay_reason\": \"connection refused\"}]}\n");
  // The script prints this JSON for the summary's call too. It has no "-- ... Request" line, so
  // the summary's queue count is not a meaningful value there, and only its key is checked below.
  tools.Add("postqueue", "cat " + (tools.path() / "listing"));
  auth::Session admin;
  admin.User = "admin";
  admin.Role = "admin";

  MailQueuePage queue({.mail = *f.mail});
  httpd::httptest::Recorder w;
  auto r = httpd::httptest::NewRequest("GET", "/app/observability-mail-queue?status=all");
  queue.handleObsMailQueue(w, *r, admin);
  EXPECT_EQ(w.Code, 200);
  // The exact body fixes key order and mapping: recipients shrink to their addresses, and the
  // delay reason appears both on the message and in the tally.
  EXPECT_EQ(w.Body,
            "{\"mta\":\"postfix\",\"total\":1,\"shown\":1,\"capped\":false,\"msgs\":[{\"id\":"
            "\"ABCDEF1234\",\"queue\":\"deferred\",\"arrival\":17,\"size\":431,\"sender\":"
            "\"info@example.test\",\"rcpts\":[\"far@remote.test\"],\"reason\":\"connection "
            "refused\"}],\"reasons\":[{\"reason\":\"connection refused\",\"count\":1}]}\n");

  mailstats::Collector stats(
      f.root / "stats", [] { return mailstats::Source{}; },
      [] { return std::set<std::string, std::less<>>{}; });
  MailObsPage obs({.mail = *f.mail, .stats = stats});
  httpd::httptest::Recorder w2;
  auto r2 = httpd::httptest::NewRequest("GET", "/app/observability-mail");
  obs.handleObsMail(w2, *r2, admin);
  EXPECT_EQ(w2.Code, 200);
  // Keys are matched with their punctuation, without values, as unit states depend on the host.
  // The "services" entry needs a first element, which exists only when the mail server counts as
  // installed.
  for (const char* key :
       {"{\"installed\":", ",\"queue\":", ",\"domains\":", ",\"mailboxes\":", ",\"recv\":",
        ",\"sent\":", ",\"recv_bytes\":", ",\"series\":", ",\"top_domains\":",
        ",\"services\":[{\"name\":", ",\"state\":", ",\"queue_deferred\":", ",\"auth_fails\":"}) {
    EXPECT_NE(w2.Body.find(key), std::string::npos) << key << " in " << w2.Body;
  }
}

}  // namespace
}  // namespace panel::server
