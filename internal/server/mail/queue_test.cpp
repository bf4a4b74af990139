/*
 * Checks the queue console at three levels: pure parsing and grouping of fixed text, operations
 * run against fake tools that record their command lines, and a real Exim working on a queue of
 * its own. The fake tools let a test assert both what was run and that a refused request ran
 * nothing. The live test builds its queue step by step, so its blocks depend on their order. The
 * page test calls the handlers directly with a made-up request and session, so the routes' own
 * login wrapper plays no part.
 */
#include "internal/server/mail/queue.h"

#include <gtest/gtest.h>

#include "internal/httpd/test_server.h"
#include "internal/mail/mail_testing.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::server {
namespace {

using mail::testing::Sh;

// Serves a string as a request body in pieces of the size the reader asks for. A ten-byte form
// read four bytes at a time gives 4, 4, 2 and then 0, which marks the end. Since pos never passes
// the size, the subtraction cannot wrap around.
class queueBody : public httpd::BodyReader {
 public:
  explicit queueBody(std::string s) : text(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, text.size() - pos);
    std::memcpy(buf, text.data() + pos, k);
    pos += k;
    return k;
  }

 private:
  std::string text;
  size_t pos = 0;
};

// The body and its content type are set only when there is a form, so a GET case goes out without
// either.
std::unique_ptr<httpd::Request> queueRequest(const std::string& method, const std::string& target,
                                             const std::string& form = "") {
  auto r = httpd::httptest::NewRequest(method, target);
  if (!form.empty()) {
    r->Header.Set("Content-Type", "application/x-www-form-urlencoded");
    r->Body = std::make_unique<queueBody>(form);
  }
  return r;
}

// The handlers decide by Role alone; the user name only makes the session plausible.
auth::Session queueSession(const std::string& role) {
  auth::Session s;
  s.User = role == "admin" ? "admin" : "alice";
  s.Role = role;
  return s;
}

// Each row names an operation, the error expected and the exact command line expected. Refused
// rows expect an empty call list, which shows that the check comes before any tool is started. The
// row with blanks around its identifier shows that the trimmed form reaches the tool.
TEST(MailQueueActions, CommandsAndRefusals) {
  struct Case {
    const char* name;
    bool postfix;
    const char* op;
    const char* id;
    const char* err;   // empty: success
    const char* call;  // the command line run; empty: none
  } cases[] = {
      {"path in the id", true, "delete", "../x", "invalid message id", ""},
      {"dot in the id", false, "delete", "1abc.2", "invalid message id", ""},
      {"empty id", true, "hold", " ", "invalid message id", ""},
      {"unknown op", true, "explode", "ABCDEF1234", "unknown action", ""},
      {"postfix delete", true, "delete", " ABCDEF1234 ", "", "postsuper -d ABCDEF1234"},
      {"postfix hold", true, "hold", "ABCDEF1234", "", "postsuper -h ABCDEF1234"},
      {"postfix release", true, "release", "ABCDEF1234", "", "postsuper -H ABCDEF1234"},
      {"postfix flush one", true, "flush", "ABCDEF1234", "", "postqueue -i ABCDEF1234"},
      {"postfix requeue deferred", true, "requeue-deferred", "", "", "postsuper -r ALL deferred"},
      {"bulk ignores the id", true, "delete-all", "../x", "", "postsuper -d ALL"},
      {"exim hold freezes", false, "hold", "1vXyZa-000AbC-12", "", "exim -Mf 1vXyZa-000AbC-12"},
      {"exim release thaws", false, "release", "1vXyZa-000AbC-12", "", "exim -Mt 1vXyZa-000AbC-12"},
      {"exim delete", false, "delete", "1vXyZa-000AbC-12", "", "exim -Mrm 1vXyZa-000AbC-12"},
      {"exim flush all", false, "flush-all", "", "", "exim -qf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new set of tools for each row starts with an empty call record, so the comparison below
    // sees this row's commands only.
    system::testing::FakeTools tools;
    for (const char* t : {"postsuper", "postqueue", "exim"}) tools.Add(t);
    auto r = mailQueueAct(c.postfix, c.op, c.id);
    if (*c.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
    // The whole record is compared, so an extra command fails the row just as a wrong one does.
    EXPECT_EQ(tools.calls(), *c.call ? std::string(c.call) + "\n" : "");
  }
  // A failing command reports its name and the first line it printed.
  system::testing::FakeTools tools;
  // The fake prints two lines and fails. The expected text says "postsuper: " twice because
  // mailCmd puts the command's name before a line that already begins with it.
  tools.Add("postsuper",
            "echo 'postsuper: warning: ABCDEF1234: no such message'; echo more; exit 1");
  auto r = mailQueueAct(true, "delete", "ABCDEF1234");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "postsuper: postsuper: warning: ABCDEF1234: no such message");
}

// What "exim -bp" lists: one message waiting after a failed attempt, one not yet tried, one of
// them with a delivered recipient.
constexpr const char* kEximBp =
    " 0m   1.2K 1vXyZa-000AbC-12 <info@example.test>\n"
    "          far@remote.test\n"
    "\n"
    " 2m    512 1vXyZb-000AbD-34 <>\n"
    "  *** Frozen ***\n"
    "        D done@remote.test\n"
    "          Other@Remote.test\n"
    "\n";

// Follows one listing from raw text through the parser to the filter, then checks the two other
// sources of a message's state: the frozen mark on the head line and the message log.
TEST(MailQueueListing, EximParseFilterAndBulk) {
  auto msgs = parseEximBp(kEximBp);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].ID, "1vXyZa-000AbC-12");
  EXPECT_EQ(msgs[0].Sender, "info@example.test");
  EXPECT_EQ(msgs[0].Queue, "active");
  EXPECT_EQ(msgs[0].Rcpts, std::vector<std::string>{"far@remote.test"});
  EXPECT_EQ(msgs[1].Sender, "<>");
  // The mark stands here on a line of its own below the head, which the parser reads as deferred.
  // Only the lower-case mark on the head line itself means held, as the live sample further down
  // shows.
  EXPECT_EQ(msgs[1].Queue, "deferred");
  // The "D" of the delivered recipient is gone, while the capitals of the other address are kept;
  // lowering happens only while filtering.
  EXPECT_EQ(msgs[1].Rcpts, (std::vector<std::string>{"done@remote.test", "Other@Remote.test"}));

  struct Case {
    const char* filter;
    const char* status;
    size_t want;
  } cases[] = {
      {"", "all", 2},
      {"", "", 2},
      {"", "deferred", 1},
      {"other@remote", "deferred", 1},
      {"other@remote", "active", 0},
      {"example.test", "", 1},
      {"1vxyza", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + "/" + c.status);
    EXPECT_EQ(filterQueue(msgs, c.filter, c.status).size(), c.want);
  }

  // A frozen message as Exim lists it (taken from a live queue) is held.
  auto live = parseEximBp(
      " 0m   871 1xdu7b-0001C2-0f <info@example.test> *** frozen ***\n"
      "          far@remote.test\n\n");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].Queue, "hold");
  EXPECT_EQ(live[0].Rcpts, std::vector<std::string>{"far@remote.test"});

  // A message log says whether, and why, Exim kept a message it tried.
  struct LogCase {
    const char* name;
    const char* log;
    const char* reason;
  } logs[] = {
      {"not tried yet",
       "2026-12-25 14:54:05 Received from info@example.test U=root P=local S=304\n", ""},
      {"tried and kept",
       "2026-12-25 14:54:05 Received from info@example.test U=root P=local S=305\n"
       "2026-12-25 14:54:06 H=127.0.0.1 [127.0.0.1] Connection refused\n"
       "2026-12-25 14:54:06 far@remote.test R=relay T=smtp defer (111): Connection refused\n",
       "Connection refused"},
      {"the last deferral counts",
       "2026-12-25 14:54:06 a@remote.test R=dnslookup defer (-1): host lookup did not complete\n"
       "2026-12-25 15:09:06 a@remote.test R=relay T=smtp defer (111): Connection refused\n",
       "Connection refused"},
  };
  // In the second log the "Connection refused" line without " defer (" is passed over; the reason
  // comes from the line after it. In the third log the later deferral replaces the host lookup
  // failure.
  for (const LogCase& c : logs) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(eximDeferral(c.log), c.reason);
  }
}

// Exim itself in a private mount and network namespace, with a configuration of the test's own
// whose only route is a smarthost nobody listens on: a message it tries stays queued, deferred.
class EximQueue {
 public:
  // Must run inside private namespaces: the mounts cover the system's own Exim directories, and
  // outside they would hide the real configuration and queue.
  EximQueue() {
    for (const char* dir : {"/etc/exim4", "/var/spool/exim4", "/var/log/exim4"})
      system::testing::MountTmpfs(dir);
    // The new mounts start out owned by root, but Exim works under its own user and has to write
    // its spool and logs there.
    Sh("chown Debian-exim:Debian-exim /var/spool/exim4 /var/log/exim4");
    system::testing::WriteFile("/etc/exim4/exim4.conf",
                               "primary_hostname = mail.example.test\n"
                               "exim_user = Debian-exim\nexim_group = Debian-exim\n"
                               "spool_directory = /var/spool/exim4\n"
                               "log_file_path = /var/log/exim4/%slog\n"
                               "keep_environment =\n"
                               "begin routers\n"
                               "relay:\n  driver = manualroute\n"
                               "  route_list = * 127.0.0.1::2599\n  transport = smtp\n"
                               "  self = send\n"
                               "begin transports\nsmtp:\n  driver = smtp\n"
                               "begin retry\n* * F,1d,15m\n");
  }
  // Queues n messages for recipient without trying them.
  static void queue(int n, const std::string& rcpt) {
    // With -odq Exim accepts the message and leaves it untried, which gives the "active" state the
    // test starts from. The loop stops at the first submission that fails.
    Sh("for i in $(seq " + std::to_string(n) +
       "); do printf 'Subject: q\\n\\nhi\\n' | exim -odq -f info@example.test " + rcpt +
       " || exit 1; done");
  }
  // The command prints the number of messages followed by a newline, which stoi ignores.
  static int count() { return std::stoi(Sh("exim -bpc")); }
};

// The queue changes as follows: three untried messages, one of them tried and refused, that one
// deleted, 150 added to the two left, and finally none. Each step relies on the count left by the
// one before.
TEST(MailQueueLive, EximDeferredMessagesAndBulkActionsOnItsRealQueue) {
  system::testing::InPrivateNamespaces(
      [] {
        // Constructing the object mounts the directories and writes the configuration, so it has
        // to come before the first message is queued.
        EximQueue exim;
        EximQueue::queue(2, "fresh@remote.test");
        EximQueue::queue(1, "tried@remote.test");
        auto listed = readEximQueue();
        ASSERT_TRUE(listed) << listed.error().message();
        ASSERT_EQ(listed->size(), 3u);
        std::string tried;
        // Exim chooses the identifiers itself, so the message to be tried is found by its
        // recipient, which no other message has.
        for (const mailQueueMsg& m : *listed)
          if (m.Rcpts == std::vector<std::string>{"tried@remote.test"}) tried = m.ID;
        ASSERT_FALSE(tried.empty());
        // Not tried yet, nothing is deferred; tried and refused, it is.
        EXPECT_EQ(queueView(false, "", "deferred").Shown, 0);
        // The attempt is expected to fail and its result is ignored; the count of 3 shows that the
        // message stayed in the queue.
        EXPECT_EQ(Sh("exim -M " + tried + " >/dev/null 2>&1; exim -bpc"), "3\n");
        mailQueueView v = queueView(false, "", "deferred");
        ASSERT_EQ(v.Shown, 1) << Sh("exim -bp");
        EXPECT_EQ(v.Msgs[0].ID, tried);
        // The reason can only come from the message log, since the parser of the listing never
        // sets one. This also covers finding the spool directory and reading the log.
        EXPECT_EQ(v.Msgs[0].Reason, "Connection refused");
        ASSERT_EQ(v.Reasons.size(), 1u);
        EXPECT_EQ(v.Reasons[0].Count, 1);
        // The two messages nobody tried have no deferral in their logs and remain active.
        EXPECT_EQ(queueView(false, "", "active").Shown, 2);

        // Retried, it is still refused and still deferred; removed, only it goes.
        ASSERT_TRUE(mailQueueAct(false, "requeue-deferred", ""));
        EXPECT_EQ(EximQueue::count(), 3);
        auto removed = mailQueueAct(false, "delete-deferred", "");
        ASSERT_TRUE(removed) << removed.error().message();
        EXPECT_EQ(EximQueue::count(), 2);
        EXPECT_EQ(queueView(false, "", "deferred").Shown, 0);

        // Every message goes, more than one batch of them, and an empty queue is no error.
        EximQueue::queue(150, "many@remote.test");
        ASSERT_EQ(EximQueue::count(), 152);
        // In the second round no identifiers are collected, so no removal command runs and nothing
        // is left to complain about.
        for (const char* round : {"a full queue", "an empty queue"}) {
          SCOPED_TRACE(round);
          auto all = mailQueueAct(false, "delete-all", "");
          ASSERT_TRUE(all) << all.error().message();
          EXPECT_EQ(EximQueue::count(), 0) << Sh("exim -bp | head");
        }
      },
      /*net=*/true);
}

// Feeds made-up Postfix listings through the parser, the grouping of reasons and the size cap, and
// ends with a tool that fails without a word.
TEST(MailQueueListing, PostfixJSONAndReasons) {
  std::string json;
  const char* reasons[] = {
      "connect to 127.0.0.1[127.0.0.1]:2525: Connection refused",
      "connect to 127.0.0.1[127.0.0.2]:2525: Connection refused",
      "host mx.remote.test[192.0.2.1] said: 451 4.7.1 Try again later; from=<x>",
      "host mx.remote.test[192.0.2.9] said: 451 4.7.1 Try again later",
      "lost connection with mx.remote.test[192.0.2.1] while receiving the initial server greeting",
      "Host or domain name not found. Name service error for name=remote.test type=MX",
      "delivery temporarily suspended: connect to 127.0.0.1[127.0.0.1]:2525: Connection refused",
      "conversation with mx.remote.test timed out",
  };
  // The first six messages get reason 0 and the next four reason 2. The last ten walk through
  // reasons 2 to 7, giving 2 and 3 two each, 4 and 5 one each, 6 and 7 two each.
  for (int i = 0; i < 20; ++i) {
    json += "{\"queue_name\": \"deferred\", \"queue_id\": \"" + std::to_string(1000 + i) +
            "ABC\", \"arrival_time\": 1765900000, \"message_size\": 431, \"forced_expire\": "
            "false, \"sender\": \"info@example.test\", \"recipients\": [{\"address\": "
            "\"far@remote.test\", \"delay_reason\": \"" +
            reasons[i < 6 ? 0 : (i < 10 ? 2 : 2 + (i % 6))] + "\"}]}\n";
  }
  // Adds a line that must be skipped and an active message with an empty sender and no reason. The
  // parser therefore returns 21 messages, while the grouping counts only 20.
  json +=
      "not json\n{\"queue_name\": \"active\", \"queue_id\": \"ZZZZ1\", \"sender\": \"\", "
      "\"recipients\": [{\"address\": \"a@b.test\"}]}\n";
  auto msgs = parsePostqueueJSON(json);
  ASSERT_EQ(msgs.size(), 21u);
  EXPECT_EQ(msgs[20].Sender, "<>");
  EXPECT_EQ(msgs[0].Arrival, 1765900000);
  EXPECT_EQ(msgs[0].Reason, reasons[0]);
  // Six distinct reasons once brackets and what follows a ";" are set aside.
  auto agg = aggregateReasons(msgs);
  ASSERT_EQ(agg.size(), 6u);
  EXPECT_EQ(agg[0].Reason, "host mx.remote.test said: 451 4.7.1 Try again later");
  // Reasons 2 and 3 differ only in the bracketed address and the text after the semicolon, so they
  // fall together: 4 + 2 + 2 = 8.
  EXPECT_EQ(agg[0].Count, 8);
  EXPECT_EQ(agg[1].Reason, "connect to 127.0.0.1:2525: Connection refused");
  EXPECT_EQ(agg[1].Count, 6);
  int64_t total = 0;
  for (const auto& a : agg) total += a.Count;
  EXPECT_EQ(total, 20);
  // Counts never rise along the list, and reasons with equal counts stand in alphabetical order.
  for (size_t i = 1; i < agg.size(); ++i) {
    EXPECT_TRUE(agg[i - 1].Count > agg[i].Count ||
                (agg[i - 1].Count == agg[i].Count && agg[i - 1].Reason < agg[i].Reason));
  }
  EXPECT_EQ(shortReason("connect to 127.0.0.1[127.0.0.1]:2525: Connection refused"),
            "connect to 127.0.0.1:2525: Connection refused");
  EXPECT_EQ(shortReason(std::string(200, 'a')).size(), 80u);
  // Cutting at a semicolon in first place would leave an empty reason, so the text is kept whole.
  EXPECT_EQ(shortReason(";x"), ";x");

  // The listing caps what it sends, not what it counts.
  system::testing::FakeTools tools;
  std::string many;
  // 2100 messages are 100 more than kQueueListCap, enough to tell the counts from the list that is
  // sent.
  for (int i = 0; i < 2100; ++i) {
    many += "{\"queue_name\":\"deferred\",\"queue_id\":\"Q" + std::to_string(10000 + i) +
            "\",\"sender\":\"s@example.test\",\"recipients\":[{\"address\":\"r@remote.test\"}]}\n";
  }
  system::testing::WriteFile(tools.path() / "listing", many);
  tools.Add("postqueue", "cat " + (tools.path() / "listing"));
  mailQueueView v = queueView(true, "", "deferred");
  EXPECT_EQ(v.Total, 2100);
  EXPECT_EQ(v.Shown, 2100);
  EXPECT_TRUE(v.Capped);
  EXPECT_EQ(v.Msgs.size(), kQueueListCap);
  // An empty queue for which the tool prints nothing and fails.
  tools.Add("postqueue", "exit 69");
  v = queueView(true, "", "");
  EXPECT_EQ(v.Total, 0);
  EXPECT_EQ(v.Err, "");
}

// Goes through the handlers in the order of their checks: a user is refused whatever the method,
// an administrator is refused on GET where POST is needed, and a bad identifier is refused after
// that.
TEST(MailQueuePage, AdministratorsAndPostOnly) {
  mail::testing::MailFixture f;
  // This stack makes the page choose Postfix, so the commands expected below are postsuper and
  // postcat.
  f.set([](config::Config& c) { c.Mail.Stack = "postfix-rspamd"; });
  // The page's dependencies hold a reference to the manager, so the fixture has to outlive the
  // page.
  MailQueuePage page({.mail = *f.mail});
  system::testing::FakeTools tools;
  for (const char* t : {"postsuper", "postqueue", "postcat", "rspamc"}) tools.Add(t);
  using H = void (MailQueuePage::*)(httpd::ResponseWriter&, httpd::Request&, const auth::Session&);
  // An empty body in a row means that only the status code is compared.
  struct Case {
    const char* name;
    H handler;
    const char* role;
    const char* method;
    const char* target;
    const char* form;
    int code;
    const char* body;
  } cases[] = {
      {"user: listing", &MailQueuePage::handleObsMailQueue, "user", "GET",
       "/app/observability-mail-queue", "", 403, "forbidden\n"},
      {"user: action", &MailQueuePage::handleObsMailAction, "user", "POST",
       "/app/observability-mail-action", "op=flush-all", 403, "forbidden\n"},
      {"user: message", &MailQueuePage::handleObsMailMsg, "user", "GET",
       "/app/observability-mail-msg?id=ABCDEF1234", "", 403, "forbidden\n"},
      {"user: learn", &MailQueuePage::handleObsMailLearn, "user", "POST",
       "/app/observability-mail-learn", "id=ABCDEF1234&kind=spam", 403, "forbidden\n"},
      {"action by GET", &MailQueuePage::handleObsMailAction, "admin", "GET",
       "/app/observability-mail-action?op=delete-all", "", 405, ""},
      {"learn by GET", &MailQueuePage::handleObsMailLearn, "admin", "GET",
       "/app/observability-mail-learn?id=ABCDEF1234", "", 405, ""},
      {"bad id", &MailQueuePage::handleObsMailAction, "admin", "POST",
       "/app/observability-mail-action", "op=delete&id=..%2Fx", 400, "invalid message id\n"},
      {"delete", &MailQueuePage::handleObsMailAction, "admin", "POST",
       "/app/observability-mail-action", "op=delete&id=ABCDEF1234", 200, "{\"ok\":true}\n"},
      {"message with a bad id", &MailQueuePage::handleObsMailMsg, "admin", "GET",
       "/app/observability-mail-msg?id=a/b/c/d", "", 400, "invalid message id\n"},
      {"message that cannot be read", &MailQueuePage::handleObsMailMsg, "admin", "GET",
       "/app/observability-mail-msg?id=ABCDEF1234", "", 502, "could not read the message\n"},
  };
  // A postcat that fails and prints nothing is the one case in which the message route answers
  // 502. It must be in place before the loop reaches that row.
  tools.Add("postcat", "exit 1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httpd::httptest::Recorder w;
    auto r = queueRequest(c.method, c.target, c.form);
    (page.*c.handler)(w, *r, queueSession(c.role));
    EXPECT_EQ(w.Code, c.code) << w.Body;
    if (*c.body) {
      EXPECT_EQ(w.Body, c.body);
    }
  }
  // The calls of all rows add up in one record, so it is searched here and not compared whole. The
  // form value "..%2Fx" decodes to "../x" and must not have reached postsuper.
  std::string calls = tools.calls();
  EXPECT_EQ(calls.find("postsuper -d .."), std::string::npos);
  EXPECT_NE(calls.find("postsuper -d ABCDEF1234\n"), std::string::npos) << calls;

  // Learning feeds the message the MTA prints to rspamc; "SPAM" is not "spam".
  tools.Add("postcat", "echo 'Subject: hi'");
  // The fake saves its standard input to a file, which makes visible what was handed over for
  // training.
  tools.Add("rspamc", "cat > " + (tools.path() / "learned"));
  httpd::httptest::Recorder w;
  auto r = queueRequest("POST", "/app/observability-mail-learn", "id=ABCDEF1234&kind=SPAM");
  page.handleObsMailLearn(w, *r, queueSession("admin"));
  EXPECT_EQ(w.Code, 200) << w.Body;
  // The two calls must follow each other directly: the message is read with -qbh, without its
  // envelope, and only then passed to rspamc.
  EXPECT_NE(tools.calls().find(
                "postcat -qbh ABCDEF1234\nrspamc -h /run/rspamd/controller.sock learn_ham\n"),
            std::string::npos)
      << tools.calls();
  // The file holds exactly what postcat printed, final newline included, so nothing is trimmed or
  // added on the way to rspamc.
  EXPECT_EQ(system::testing::ReadText(tools.path() / "learned"), "Subject: hi\n");
}

}  // namespace
}  // namespace panel::server
