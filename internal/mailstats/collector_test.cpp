// The collector over logs the real MTAs wrote (testdata/postfix-maillog from Postfix's
// maillog_file and testdata/exim-mainlog from Exim, both captured by the mail package's live
// test). Where a case needs a line those runs do not produce, it is made from one of theirs by
// changing a field, as noted at the case.

#include "internal/mailstats/collector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "internal/base/file.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/mailstats/civil.h"

namespace panel::mailstats {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string and no failure here, so a missing capture
// first shows where a caller looks for something in the text.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(MAILSTATS_TESTDATA) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The line ends are dropped, so callers put a "\n" back after the lines they write to a log.
std::vector<std::string> fixtureLines(const std::string& name) {
  std::vector<std::string> out;
  std::istringstream in(fixture(name));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The first fixture line holding all of needles.
std::string lineWith(const std::string& name, std::initializer_list<std::string> needles) {
  for (const std::string& l : fixtureLines(name)) {
    bool all = true;
    // A needle may stand anywhere in the line and the needles in any order. Fixture order decides
    // between several matching lines, because the first one wins.
    for (const std::string& n : needles) all &= l.find(n) != std::string::npos;
    if (all) return l;
  }
  // An ASSERT cannot be used in a function that returns a value, so this records the failure and
  // lets the caller go on with an empty line.
  ADD_FAILURE() << "no line of " << name << " holds the needles";
  return "";
}

// Replaces every occurrence and resumes the search behind the inserted text, so a replacement that
// contains the searched text is not replaced again. The searched text must not be empty: find
// would match at every step and the loop would not end. Without a match the string comes back
// unchanged and nothing reports it.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The search moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Seconds since 1970 in UTC, matching the collector's day files. With hour 23 the result lies 23 *
// 3600 = 82800 seconds after that day's midnight.
int64_t unixOf(int64_t y, int m, int d, int hh = 0, int mm = 0) {
  return daysFromCivil(y, m, d) * 86400 + hh * 3600 + mm * 60;
}

// A collector with its own directory and log. The hooks capture this and read the members when
// called, so a test may change the dialect, the local domains or the clock between passes without
// reopening. The collector is the last member and therefore destroyed first, before anything its
// hooks refer to.
struct StatsFixture {
  base::TempDir tmp{"mailstats-test"};
  std::string log = tmp / "mail.log";
  std::string mta = "postfix";
  std::set<std::string, std::less<>> local = {"example.test"};
  // Late on the day of the captured Postfix lines. Their stamps carry no year, and with this clock
  // they resolve to 2026 instead of a year back.
  int64_t now = unixOf(2026, 12, 16, 23);
  std::unique_ptr<Collector> c;

  StatsFixture() { reopen(); }
  // Stands for a restart: the new collector knows only what the directory holds, while unfinished
  // messages and remembered sums of the old one are gone. The clock has to be set again because a
  // new collector starts with the system's.
  void reopen() {
    c = std::make_unique<Collector>(
        tmp / "mailstats",
        [this] {
          return Source{log, mta};
        },
        [this] { return local; });
    c->setNow([this] { return base::Time::FromUnix(now); });
  }
  void write(const std::string& text, bool append = false) {
    // Truncating keeps the file's inode, which makes it differ from a rotation. No newline is
    // added, so a caller can leave the last line unfinished. The temporary stream closes at the
    // end of the statement, so the text is in the file before the next pass.
    std::ofstream(log, append ? std::ios::app : std::ios::trunc) << text;
  }
  Day day(const std::string& domain, const std::string& date) const {
    // Reads the file on disk instead of asking the collector, so a count is seen only once the
    // pass has saved it. A day without a file reads as zeros.
    return loadDay(c->dayPath(domain, date));
  }
};

// Local deliveries among lines.
int64_t localDeliveries(const std::string& text) {
  int64_t n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    // The comparison as a whole is added, 1 when both texts are in the line and 0 otherwise.
    n += l.find("to=<info@example.test>") != std::string::npos &&
         l.find("status=sent") != std::string::npos;
  }
  return n;
}

// The cases share one fixture and build on each other, so their order matters and each expected
// count is a running total. The unfinished line shows this: first only the deliveries before the
// last line are added to 2 * all, then the lone newline completes that line and brings the total
// to 3 * all.
TEST(Collector, FollowsTheLogAcrossPasses) {
  const std::string text = fixture("postfix-maillog");
  const int64_t all = localDeliveries(text);
  // With a single delivery, reading the whole text could not be told from reading only the head,
  // which adds 1.
  ASSERT_GT(all, 1);
  // The log up to the end of its first delivery line.
  size_t firstLine = text.find('\n', text.find("status=sent"));
  // Keeps the newline, so the delivery line is complete. Being shorter than the log it replaces,
  // this text puts the saved offset beyond the end of the file.
  const std::string head = text.substr(0, firstLine + 1);
  StatsFixture f;
  struct Case {
    const char* name;
    std::function<void()> change;
    int64_t recv;  // RecvCount of the day after the pass
  } cases[] = {
      {"first pass reads the existing log whole", [&] { f.write(text); }, all},
      {"no growth reads nothing", [] {}, all},
      {"appended lines only", [&] { f.write(text, true); }, 2 * all},
      {"a line not ended yet waits", [&] { f.write(text.substr(0, text.size() - 1), true); },
       2 * all + localDeliveries(text.substr(0, text.rfind('\n', text.size() - 2) + 1))},
      {"its end then counts once", [&] { f.write("\n", true); }, 3 * all},
      {"rotated: a new file is read from its start",
       [&] {
         // The old file is renamed and not deleted, so its inode stays in use and the new log must
         // get a different one.
         fs::rename(f.log, f.log + ".1");
         f.write(text);
       },
       4 * all},
      {"truncated: read from its start", [&] { f.write(head); }, 4 * all + 1},
      {"an over-long line is passed over, the lines behind it counted",
       [&] { f.write(std::string((1 << 20) + 4096, 'x') + "\n" + text, true); }, 5 * all + 1},
      {"restart: the saved offset holds", [&] { f.reopen(); }, 5 * all + 1},
  };
  // The restart case writes nothing. If the offset were lost, the log would be read again from its
  // start and add the head's delivery and those of the text, giving 6 * all + 2 instead of 5 * all
  // + 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    f.c->Collect();
    EXPECT_EQ(f.day("example.test", "2026-12-16").RecvCount, c.recv);
  }
  struct stat st {};
  ASSERT_EQ(::stat(f.log.c_str(), &st), 0);
  // The offset has to reach the very end of the log, which includes the over-long line that
  // counted nothing.
  EXPECT_EQ(f.c->offsetOf(f.log).Off, st.st_size);
  EXPECT_EQ(f.c->offsetOf(f.log).Ino, st.st_ino);
}

// Postfix spreads a message over several lines joined by the queue identifier: the qmgr line has
// sender and size, the delivery line recipient and status. The cases combine live lines of
// different messages by writing one identifier into the others.
TEST(Collector, PostfixCounting) {
  std::string lmtp = lineWith("postfix-maillog", {"postfix/lmtp", "status=sent"});
  std::string qmgr = lineWith("postfix-maillog", {"postfix/qmgr", "from=<info@example.test>"});
  std::string reject = lineWith("postfix-maillog", {"NOQUEUE: reject", "to=<info@example.test>"});
  std::string deferred = lineWith("postfix-maillog", {"status=deferred", "far@remote.test"});
  std::string sasl = lineWith("postfix-maillog", {"sasl_username=info@example.test"});
  std::string cleanup = lineWith("postfix-maillog", {"postfix/cleanup", "message-id="});
  // Cuts out what stands between "]: " and ": to=". With these found at 40 and 50, the identifier
  // starts at 43 and is 50 - 40 - 3 = 7 characters long. The qmgr line must carry the same
  // identifier: the first case pairs the two as they are, and later cases replace it there.
  std::string qid = lmtp.substr(lmtp.find("]: ") + 3, lmtp.find(": to=") - lmtp.find("]: ") - 3);
  std::string outQid =
      deferred.substr(deferred.find("]: ") + 3, deferred.find(": to=") - deferred.find("]: ") - 3);
  std::string saslQid =
      sasl.substr(sasl.find("]: ") + 3, sasl.find(": client=") - sasl.find("]: ") - 3);
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string domain;
    std::function<void(const Day&)> check;
  } cases[] = {
      {"from outside to a local mailbox: received for the recipient",
       {replaced(qmgr, "info@example.test", "someone@outside.test"), lmtp},
       "example.test",
       [](const Day& d) {
         EXPECT_EQ(d.RecvCount, 1);
         EXPECT_EQ(d.Delivered, 1);
         EXPECT_EQ(d.SentCount, 0);
         ASSERT_EQ(d.Boxes.count("info@example.test"), 1u);
         EXPECT_EQ(d.Boxes.at("info@example.test").Recv, 1);
         // The delivery line has no size, so a count of bytes shows that the qmgr line was joined
         // to it.
         EXPECT_GT(d.RecvBytes, 0);
       }},
      {"rejected at RCPT for a local recipient",
       {reject},
       "example.test",
       [](const Day& d) {
         EXPECT_EQ(d.Rejected, 1);
         EXPECT_EQ(d.Spam, 0);
       }},
      // The live rejection with its reason worded as a spam refusal.
      {"a rejection that mentions spam in any case",
       {replaced(reject, "Sender address rejected", "Rejected as SPAM")},
       "example.test",
       [](const Day& d) {
         EXPECT_EQ(d.Rejected, 1);
         // Spam is counted in addition to Rejected, not instead of it.
         EXPECT_EQ(d.Spam, 1);
       }},
      // The cleanup line of a milter refusal, made from the live cleanup line of the message.
      {"every milter-reject is spam",
       {cleanup.substr(0, cleanup.find("message-id=")) +
        "milter-reject: END-OF-MESSAGE from localhost[127.0.0.1]: 5.7.1 Rejected; "
        "from=<a@outside.test> to=<info@example.test>"},
       "example.test",
       [](const Day& d) {
         EXPECT_EQ(d.Rejected, 1);
         // The text added to the cleanup line does not contain the word spam, so the milter-reject
         // itself has to decide.
         EXPECT_EQ(d.Spam, 1);
       }},
      {"a deferred delivery from a local sender counts only as deferred",
       {replaced(qmgr, qid, outQid), deferred},
       "example.test",
       [](const Day& d) {
         // The recipient's domain is not local here, so the deferral is booked on the sender's
         // domain.
         EXPECT_EQ(d.Deferred, 1);
         EXPECT_EQ(d.SentCount, 0);
         EXPECT_EQ(d.RecvCount, 0);
       }},
      // The deferred delivery of the authenticated submission, as it reads once delivered.
      {"submitted by a local login to outside: sent for its mailbox",
       {sasl, replaced(qmgr, qid, saslQid),
        replaced(replaced(deferred, outQid, saslQid), "status=deferred", "status=sent")},
       "example.test",
       [](const Day& d) {
         EXPECT_EQ(d.SentCount, 1);
         EXPECT_EQ(d.Delivered, 1);
         ASSERT_EQ(d.Boxes.count("info@example.test"), 1u);
         EXPECT_EQ(d.Boxes.at("info@example.test").Sent, 1);
       }},
      {"an RFC 3339 stamp is not read",
       {"2026-12-16T18:16:55.000000+00:00" + lmtp.substr(15)},
       "example.test",
       [](const Day& d) { EXPECT_EQ(d.RecvCount, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case keeps counts and half-read messages of one case out of the next, so
    // the checks can use absolute numbers.
    StatsFixture f;
    std::string text;
    for (const std::string& l : c.lines) text += l + "\n";
    f.write(text);
    f.c->Collect();
    c.check(f.day(c.domain, "2026-12-16"));
  }
}

TEST(Collector, EximCounting) {
  StatsFixture f;
  f.mta = "exim";
  std::string text = fixture("exim-mainlog");
  std::string arrival = lineWith("exim-mainlog", {" <= info@example.test"});
  std::string delivery = lineWith("exim-mainlog", {" => info <info@example.test>"});
  // Stops here because substr(20) of an empty line would throw. The 20 characters are Exim's stamp
  // with the space behind it: 10 for the date, 8 for the time and 2 spaces.
  ASSERT_FALSE(arrival.empty());
  // The same pair with a process number between the stamp and the identifier is not read.
  f.write(arrival.substr(0, 20) + "[4242] " + arrival.substr(20) + "\n" + delivery.substr(0, 20) +
          "[4242] " + delivery.substr(20) + "\n");
  f.c->Collect();
  // Exim's stamp includes the year, so the day comes from the line and does not depend on the
  // fixture's clock.
  std::string date = delivery.substr(0, 10);
  EXPECT_EQ(f.day("example.test", date).RecvCount, 0);

  f.write(text);
  f.c->Collect();
  Day d = f.day("example.test", date);
  // The expected numbers are counted in the capture itself, so they follow it when it is captured
  // anew.
  EXPECT_EQ(d.RecvCount, static_cast<int64_t>(count(text, " => info <info@example.test>")));
  EXPECT_EQ(d.Rejected, static_cast<int64_t>(count(text, "rejected RCPT <nobody@example.test>")));
  EXPECT_GT(d.RecvBytes, 0);
  EXPECT_EQ(d.Deferred, static_cast<int64_t>(count(text, " == far@remote.test")));
  // Frozen and bounced markers from the same delivery line.
  f.write(replaced(arrival, "info@example.test", "someone@outside.test") + "\n" +
              replaced(delivery, " => ", " ** ") + "\n",
          true);
  f.c->Collect();
  // The counters of a day add up over passes, so the bounce shows as one more than in d, which was
  // read before the line was appended.
  EXPECT_EQ(f.day("example.test", date).Bounced, d.Bounced + 1);
}

TEST(Collector, DatesMailboxesAndNames) {
  std::string lmtp = lineWith("postfix-maillog", {"postfix/lmtp", "status=sent"});
  {
    SCOPED_TRACE("a December line read in January");
    StatsFixture f;
    // Read as 2027, December 31 would lie almost a year ahead of this clock, far more than the one
    // day allowed, so the line belongs to 2026.
    f.now = unixOf(2027, 1, 5, 8);
    // A syslog stamp such as "Dec 31 23:59:58" is 15 characters long, so substr(15) keeps the rest
    // of the line with its leading space.
    f.write("Dec 31 23:59:58" + lmtp.substr(15) + "\n");
    f.c->Collect();
    EXPECT_EQ(f.day("example.test", "2026-12-31").RecvCount, 1);
    EXPECT_EQ(f.day("example.test", "2026-12-31").Hourly[23], 1);
  }
  {
    SCOPED_TRACE("the 501st mailbox of a day");
    StatsFixture f;
    std::string text;
    for (int i = 0; i < 501; ++i) {
      std::string to = "box" + std::to_string(i) + "@example.test";
      text += replaced(lmtp, "to=<info@example.test>", "to=<" + to + ">") + "\n";
      // Gives box7 two messages where the others have one, so it cannot be the mailbox that is
      // dropped.
      if (i == 7) text += replaced(lmtp, "to=<info@example.test>", "to=<" + to + ">") + "\n";
    }
    f.write(text);
    f.c->Collect();
    Day d = f.day("example.test", "2026-12-16");
    // 501 mailboxes and one extra message make 502. Dropping a mailbox from the file does not take
    // its messages out of the day's total.
    EXPECT_EQ(d.RecvCount, 502);
    EXPECT_EQ(d.Boxes.size(), 500u);
    EXPECT_EQ(d.Boxes.count("box7@example.test"), 1u) << "the busiest stays";
  }
  {
    SCOPED_TRACE("a domain that is not a host name names no directory");
    StatsFixture f;
    // Both names are made local, so only the host name check can keep them from becoming
    // directories.
    f.local.insert("..");
    f.local.insert("a/b");
    f.write(replaced(lmtp, "to=<info@example.test>", "to=<x@..>") + "\n" +
            replaced(lmtp, "to=<info@example.test>", "to=<x@a/b>") + "\n");
    f.c->Collect();
    EXPECT_FALSE(fs::exists(f.tmp / "mailstats/domains/.."
                                    "/2026-12-16.json.gz"));
    // This is where "domains/.." would lead, asked for directly because the path above cannot
    // resolve while the domains directory does not exist.
    EXPECT_FALSE(fs::exists(f.tmp / "mailstats/2026-12-16.json.gz"));
    EXPECT_FALSE(fs::exists(f.tmp / "mailstats/domains")) << "nothing was touched";
  }
}

TEST(Collector, QueriesAndFiles) {
  std::string lmtp = lineWith("postfix-maillog", {"postfix/lmtp", "status=sent"});
  StatsFixture f;
  f.write("Dec 15 23:30:00" + lmtp.substr(15) + "\nDec 16 00:30:00" + lmtp.substr(15) + "\n" +
          "Dec 16 00:40:00" + lmtp.substr(15) + "\n");
  f.c->Collect();
  // Noon to noon touches two calendar days. The series has one point for each, stamped with
  // midnight and not with the start of the range.
  Report r = f.c->Query("example.test", base::Time::FromUnix(unixOf(2026, 12, 15, 12)),
                        base::Time::FromUnix(unixOf(2026, 12, 16, 12)));
  ASSERT_EQ(r.Series.size(), 2u);
  EXPECT_EQ(r.Series[0].T, unixOf(2026, 12, 15));
  EXPECT_EQ(r.Series[0].Recv, 1);
  EXPECT_EQ(r.Series[1].Recv, 2);
  EXPECT_EQ(r.Recv, 3);
  // Hours are summed over the days of the range: 00:30 and 00:40 fall into hour 0, and 23:30 of
  // the day before into hour 23.
  EXPECT_EQ(r.Hourly[0], 2);
  EXPECT_EQ(r.Hourly[23], 1);
  ASSERT_EQ(r.Boxes.size(), 1u);
  // The mailbox appears once, with its 1 and 2 messages of the two days added up.
  EXPECT_EQ(r.Boxes[0].Recv, 3);
  auto sum = f.c->Summary("example.test", base::Time::FromUnix(unixOf(2026, 12, 15, 12)),
                          base::Time::FromUnix(unixOf(2026, 12, 16, 12)));
  EXPECT_EQ(sum, std::make_pair(int64_t{3}, int64_t{0}));
  // A later pass moves the summary on.
  f.write("Dec 16 01:00:00" + lmtp.substr(15) + "\n", true);
  f.c->Collect();
  sum = f.c->Summary("example.test", base::Time::FromUnix(unixOf(2026, 12, 15, 12)),
                     base::Time::FromUnix(unixOf(2026, 12, 16, 12)));
  // The summary was already asked for before this pass, so a sum remembered from then would still
  // give 3.
  EXPECT_EQ(sum.first, 4);
  // A range that ends before it starts gives an empty report.
  EXPECT_TRUE(f.c->Query("example.test", base::Time::FromUnix(unixOf(2026, 12, 17)),
                         base::Time::FromUnix(unixOf(2026, 12, 16)))
                  .Series.empty());
  std::string json = reportJSON(r);
  // Also pins that "<" and the dash are written as they are and not as escapes.
  EXPECT_NE(json.find("\"sizeLabels\":[\"<1 KB\",\"1–10 KB\""), std::string::npos) << json;
  // Searching backwards from position 0 can match only there, so this tests how the text begins.
  EXPECT_EQ(json.rfind("{\"series\":[{\"t\":", 0), 0u) << json;

  // The day file is gzip JSON holding "rc"; a broken one reads as an empty day.
  std::string path = f.c->dayPath("example.test", "2026-12-16");
  // The shell returns the status of grep, the last command of the pipe, which is 0 only on a
  // match. The day holds 3 by now: two messages from the first pass and one from the second.
  int st = std::system(("gzip -dc " + path + " | grep -q '\"rc\":3'").c_str());
  EXPECT_EQ(st, 0);
  std::ofstream(path) << "not gzip";
  EXPECT_EQ(loadDay(path).RecvCount, 0);
  // Offsets that are not JSON mean the log is read again from its start.
  std::ofstream(f.c->offsetsPath()) << "{broken";
  // The running collector has its offsets in memory, so only a new one reads the broken file.
  f.reopen();
  EXPECT_EQ(f.c->offsetOf(f.log).Off, 0);
}

// The summary reads a day file again once it was replaced outside the collector (by a restore,
// a migration or a copy), counts nothing for one that is gone, and a later pass of the
// collector moves it on from what the file holds then.
TEST(Collector, SummaryFollowsDayFilesReplacedOutsideTheCollector) {
  std::string lmtp = lineWith("postfix-maillog", {"postfix/lmtp", "status=sent"});
  StatsFixture f;
  f.write("Dec 16 00:30:00" + lmtp.substr(15) + "\n");
  f.c->Collect();
  auto summary = [&] {
    return f.c->Summary("example.test", base::Time::FromUnix(unixOf(2026, 12, 15, 12)),
                        base::Time::FromUnix(unixOf(2026, 12, 16, 12)));
  };
  // This first call also makes the collector remember the day's sum, so the steps below test
  // whether it notices a change and not merely whether it can read a file.
  ASSERT_EQ(summary(), std::make_pair(int64_t{1}, int64_t{0}));
  std::string day16 = f.c->dayPath("example.test", "2026-12-16");
  std::string day15 = f.c->dayPath("example.test", "2026-12-15");
  auto counted = [](int64_t recv, int64_t sent) {
    Day d;
    d.RecvCount = recv;
    d.SentCount = sent;
    return d;
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    std::pair<int64_t, int64_t> want;
  };
  // The steps run in order on the files the previous one left. Copying in the other day gives 41 +
  // 2 = 43, and removing the 16th leaves 2. The next pass then starts that day from nothing and
  // gives 2 + 1 = 3, where counters kept in memory would bring the 41 back. The second replacement
  // can have the same size as the first, so size alone cannot reveal it. An ASSERT in a step
  // leaves only its lambda, and the loop goes on.
  const Step steps[] = {
      {"replaced by a restore", [&] { ASSERT_TRUE(saveDay(day16, counted(40, 7))); }, {40, 7}},
      {"replaced again at once, the same size",
       [&] { ASSERT_TRUE(saveDay(day16, counted(41, 8))); },
       {41, 8}},
      {"another day of the range copied in",
       [&] { ASSERT_TRUE(saveDay(day15, counted(2, 0))); },
       {43, 8}},
      {"removed", [&] { fs::remove(day16); }, {2, 0}},
      {"the collector's next pass",
       [&] {
         f.write("Dec 16 01:00:00" + lmtp.substr(15) + "\n", true);
         f.c->Collect();
       },
       {3, 0}},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    st.change();
    EXPECT_EQ(summary(), st.want);
    // The first call may have to read the changed file, while the second can answer from the
    // remembered sum. Both must agree.
    EXPECT_EQ(summary(), st.want) << "asked again";
    Report r = f.c->Query("example.test", base::Time::FromUnix(unixOf(2026, 12, 15, 12)),
                          base::Time::FromUnix(unixOf(2026, 12, 16, 12)));
    // Query serves as the reference: the summary must not differ from the totals of a report over
    // the same range.
    EXPECT_EQ(std::make_pair(r.Recv, r.Sent), st.want) << "as Query reads the same days";
  }
}

}  // namespace
}  // namespace panel::mailstats
