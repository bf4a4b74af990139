/*
 * Checks the time span parsing on its own and the Mail tab through requests to a test panel. The
 * MailStats fixture saves domain, mailbox and forwarder records straight into the server's store
 * and writes day files where its collector looks for them, then get asks for pages with the cookie
 * of a chosen user. The tests cover who may see which domain, the figures in the list and in the
 * JSON, and a list of 500 domains.
 */
#include "internal/server/stats/statistics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/base/json_parse.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/mail/manager.h"
#include "internal/mailstats/collector.h"
#include "internal/model/mail.h"
#include "internal/server/server_test_fixture.h"
#include "internal/state/state.h"

namespace panel::server {
namespace {

using servertest::has;
using servertest::Panel;
using servertest::Reply;

// Runs statsRange against a fixed clock, so the expected times are exact. The limits are tested on
// both sides: 1691200 - 1000000 = 691200 seconds is exactly 8 days and stays hourly, and one
// second more turns daily. A far end is first cut to a day after now, and the start is then
// counted 3,660 days back from that cut end, not from the end asked for.
TEST(StatsRange, FromQueryValues) {
  const int64_t now = 1'800'000'000;
  struct Case {
    const char* name;
    const char* query;
    int64_t from, to;
    bool daily;
  } cases[] = {
      {"default is 7 days", "", now - 7 * 86400, now, false},
      {"24h", "range=24h", now - 86400, now, false},
      {"30d", "range=30d", now - 30 * 86400, now, true},
      {"90d", "range=90d", now - 90 * 86400, now, true},
      {"unknown range is 7 days", "range=1y", now - 7 * 86400, now, false},
      {"from=0 leaves it to range", "from=0&to=5&range=24h", now - 86400, now, false},
      {"from not a number", "from=12x&range=30d", now - 30 * 86400, now, true},
      {"from without to ends now", "from=1700000000", 1'700'000'000, now, true},
      {"exactly 8 days is hourly", "from=1000000&to=1691200", 1'000'000, 1'691'200, false},
      {"8 days and a second is daily", "from=1000000&to=1691201", 1'000'000, 1'691'201, true},
      {"a start after the end stands", "from=2000&to=1000", 2000, 1000, false},
      {"only the first value counts", "from=3000&from=9&to=7000", 3000, 7000, false},
      {"the end is at most a day ahead", "from=1&to=1000000000000000", now + 86400 - 3660 * 86400,
       now + 86400, true},
      {"the span is at most 3,660 days", "from=1&to=1700000000", 1'700'000'000 - 3660 * 86400,
       1'700'000'000, true},
      {"3,660 days stand", "from=1000000&to=317224000", 1'000'000, 317'224'000, true},
  };
  for (const Case& c : cases) {
    // Puts the case's name into any failure message, since the checks below are shared by the
    // whole table.
    SCOPED_TRACE(c.name);
    auto [q, bad] = httpd::ParseQuery(c.query);
    // A query that does not parse would make the case test something else, so the test stops here.
    ASSERT_FALSE(bad);
    StatsRange r = statsRange(q, base::Time::FromUnix(now));
    EXPECT_EQ(r.From.Unix(), c.from);
    EXPECT_EQ(r.To.Unix(), c.to);
    EXPECT_EQ(r.Daily, c.daily);
  }
}

// A panel with mail domains of alice and bob (and one hosted elsewhere), their mailboxes and
// forwarders, and day files of the statistics collector.
class MailStats {
 public:
  // Gives alice and bob an account and a user's cookie, and root an administrator's cookie without
  // adding an account. These three names are the ones get can be called with.
  MailStats() {
    for (const char* who : {"alice", "bob"}) {
      panel.AddAccount(who);
      cookies[who] = panel.Cookie(who, "user");
    }
    cookies["root"] = panel.Cookie("root", "admin");
  }

  // Saves the record directly, without the mail manager. In the list test below, modes "server"
  // and "own" are listed and "external" is not. The ASSERT needs a void function and leaves only
  // this helper, so a failed save is reported while the calling test goes on.
  void domain(const std::string& name, const std::string& owner, const std::string& mode) {
    model::MailDomain md;
    md.Domain = name;
    md.Owner = owner;
    md.Mode = mode;
    ASSERT_TRUE(state::Save(store(), mail::kDomainKind, name, md));
  }
  void box(const std::string& addr, const std::string& owner, const std::string& maildir = "",
           int64_t quota = 0) {
    model::Mailbox b;
    b.Address = addr;
    b.Local = addr.substr(0, addr.find('@'));
    b.Domain = addr.substr(addr.find('@') + 1);
    b.Owner = owner;
    b.Maildir = maildir;
    b.QuotaMB = quota;
    ASSERT_TRUE(state::Save(store(), mail::kMailboxKind, mail::RecordName(addr), b));
  }
  // Splits the address as box does; the list counts forwarders by the Domain set here, not by
  // where they deliver.
  void fwd(const std::string& addr, const std::string& owner) {
    model::Forward f;
    f.Source = addr;
    f.Local = addr.substr(0, addr.find('@'));
    f.Domain = addr.substr(addr.find('@') + 1);
    f.Owner = owner;
    f.Dests = {"far@remote.test"};
    ASSERT_TRUE(state::Save(store(), mail::kForwardKind, mail::RecordName(addr), f));
  }
  // A day file of domain daysAgo days back from today (UTC).
  void day(const std::string& domain, int daysAgo, int64_t recv, int64_t sent) {
    // Integer division drops the time of day, which leaves midnight UTC. For a clock of 1800000000
    // that is day 20833, so daysAgo 1 gives 20832 * 86400 = 1799884800.
    int64_t t = (std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                         .count() /
                     86400 -
                 daysAgo) *
                86400;
    std::time_t tt = t;
    char date[16];
    // gmtime keeps the date in UTC to match the division above; local time could name the
    // neighbouring day's file.
    std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&tt));
    mailstats::Day d;
    // Received mail goes to hour 9 and sent mail to hour 10, so the hourly figure for 9 can be
    // checked against the received count alone.
    for (int64_t i = 0; i < recv; ++i) d.addRecv("info@" + domain, 2048, 9);
    for (int64_t i = 0; i < sent; ++i) d.addSent("info@" + domain, 100, 10);
    // Fixed whatever recv and sent are, so a day file with no mail would still report 2 rejected
    // and 1 spam.
    d.Rejected = 2;
    d.Spam = 1;
    // The path comes from the running server's own collector, so the file lands where the request
    // will read it.
    ASSERT_TRUE(mailstats::saveDay(panel.srv->mailStats->dayPath(domain, date), d));
  }

  // Sends the request as who, with the cookie put ahead of the caller's own arguments. A name the
  // constructor did not set up would be sent with an empty cookie, because the map lookup adds the
  // missing entry.
  Reply get(const std::string& who, const std::string& target,
            std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"-H", "Cookie: " + cookies[who]});
    return panel.Do("GET", "/app/" + target, extra);
  }
  // The store the server itself uses, so records saved through it are what the handlers load.
  state::Store& store() { return *panel.srv->store; }

  Panel panel;
  std::map<std::string, std::string> cookies;
};

// Each case names domains that must appear and domains that must not, so a filter that shows too
// much fails as surely as one that shows too little. The row of alpha.test is then checked for its
// counts.
TEST(MailStatsList, EachSeesTheDomainsItMayWithTheirCountsAndTraffic) {
  MailStats m;
  m.domain("alpha.test", "alice", "server");
  m.domain("own.test", "alice", "own");
  m.domain("away.test", "alice", "external");
  m.domain("bravo.test", "bob", "server");
  m.box("info@alpha.test", "alice");
  m.box("sales@alpha.test", "alice");
  m.fwd("team@alpha.test", "alice");
  m.box("info@bravo.test", "bob");
  m.day("alpha.test", 0, 3, 2);
  // Day 29 still lies within the 30 days and day 40 does not, so the received total is 3 + 1 = 4
  // and the sent total 2 + 0 = 2. The hundreds of day 40 would stand out if they were added.
  m.day("alpha.test", 29, 1, 0);
  m.day("alpha.test", 40, 100, 100);  // outside the last 30 days

  struct Case {
    const char* name;
    const char* who;
    const char* query;
    std::vector<std::string> listed, unlisted;
  } cases[] = {
      {"administrator sees every domain on this server",
       "root",
       "",
       {"alpha.test", "own.test", "bravo.test"},
       {"away.test"}},
      {"account user sees its own",
       "alice",
       "",
       {"alpha.test", "own.test"},
       {"bravo.test", "away.test"}},
      {"owner filter is the administrator's", "root", "&owner=bob", {"bravo.test"}, {"alpha.test"}},
      {"owner filter is ignored for an account user",
       "alice",
       "&owner=bob",
       {"alpha.test"},
       {"bravo.test"}},
      {"search in capitals matches the owner",
       "root",
       "&q=ALI",
       {"alpha.test", "own.test"},
       {"bravo.test"}},
      {"search matches part of the domain", "root", "&q=brav", {"bravo.test"}, {"alpha.test"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = m.get(c.who, std::string("statistics?tab=mail") + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    // The closing quote belongs to the search text, so a longer name that begins the same way is
    // not taken for this one.
    for (const std::string& d : c.listed) EXPECT_TRUE(has(r, "domain=" + d + "\"")) << d;
    for (const std::string& d : c.unlisted) EXPECT_FALSE(has(r, "domain=" + d + "\"")) << d;
  }

  // Mailboxes 2, forwarders 1, received 4 and sent 2 over the last 30 days.
  Reply r = m.get("root", "statistics?tab=mail&q=alpha");
  // Cuts the page from the domain's link to the end of its table row, so that numbers elsewhere on
  // the page cannot satisfy the checks.
  std::string row = r.body.substr(r.body.find("domain=alpha.test\""));
  row = row.substr(0, row.find("</tr>"));
  for (const char* cell : {">2</td>", ">1</td>", ">4</td>"}) {
    EXPECT_NE(row.find(cell), std::string::npos) << cell;
  }
  EXPECT_TRUE(has(r, "1 domain<")) << "one row is counted in the singular";
  EXPECT_TRUE(has(r, "<option value=\"alice\"")) << "the owner selector lists the owners";
  // The names of other accounts must not reach an account user through the owner selector.
  EXPECT_FALSE(has(m.get("alice", "statistics?tab=mail"), "<option value=\"bob\""));

  // bob does have a domain; it is the search that leaves nothing, and the page then shows the text
  // for an empty list.
  Reply none = m.get("bob", "statistics?tab=mail&q=nothing");
  EXPECT_TRUE(has(none, "No mail domains yet"));
  // Every other tab is the same page, the Mail tab built on it too.
  EXPECT_TRUE(has(m.get("alice", "statistics"), "domain=alpha.test\""));
}

// Checks access to the page and to its JSON with the same cases, then reads the figures of one
// day, the storage list and the default span.
TEST(MailStatsDetail, OnlyForTheOwnerOrAnAdministratorWithItsFigures) {
  MailStats m;
  m.domain("alpha.test", "alice", "server");
  m.domain("away.test", "alice", "external");
  m.domain("bravo.test", "bob", "server");
  base::TempDir maildirs("mailstats-maildirs");
  // Fifteen mailboxes are more than the 12 storage rows, so the cut can be seen. Sizes grow with i
  // from 1000 to 2400 bytes, and only the largest has a quota, which shows that the quota stays
  // with its own mailbox.
  for (int i = 0; i < 15; ++i) {
    std::string dir = maildirs.path() + "/box" + std::to_string(i);
    std::filesystem::create_directories(dir + "/cur");
    // The unnamed stream is closed at the end of this statement, so the whole message is written
    // before a request measures the directory.
    std::ofstream(dir + "/cur/msg") << std::string(1000 + i * 100, 'x');
    m.box("u" + std::to_string(i) + "@alpha.test", "alice", dir, i == 14 ? 50 : 0);
  }
  m.day("alpha.test", 0, 3, 2);

  struct Case {
    const char* name;
    const char* who;
    const char* domain;
    int status;
  } cases[] = {
      {"owner", "alice", "alpha.test", 200},
      {"administrator", "root", "bravo.test", 200},
      {"another account's domain", "alice", "bravo.test", 303},
      {"a domain hosted elsewhere opens directly", "alice", "away.test", 200},
      {"no such domain", "root", "gone.test", 303},
      {"not a domain name", "root", "..%2Fx", 303},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply page = m.get(c.who, std::string("statistics?tab=mail&domain=") + c.domain);
    EXPECT_EQ(page.status, c.status);
    // The JSON is asked for separately because data=1 must be refused just as the page is.
    Reply data = m.get(c.who, std::string("statistics?tab=mail&data=1&domain=") + c.domain);
    EXPECT_EQ(data.status, c.status);
    if (c.status == 303) {
      EXPECT_EQ(page.header.Get("Location"), "/app/statistics?tab=mail");
      EXPECT_EQ(data.header.Get("Location"), "/app/statistics?tab=mail");
    } else {
      EXPECT_TRUE(has(page, "data-needs=\"uplot stats\""));
      EXPECT_TRUE(has(page, "Mail activity"));
    }
  }

  // Midnight UTC today, the day that the file written with daysAgo 0 belongs to.
  int64_t start = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count() /
                  86400 * 86400;
  // One hour, from a minute after midnight. It may lie ahead of the clock when the test runs, but
  // the end stays under the limit of one day after now.
  std::string range = "&from=" + std::to_string(start + 60) + "&to=" + std::to_string(start + 3660);
  // The capital letter checks that the name is lowered before the record is looked up.
  Reply data = m.get("alice", "statistics?tab=mail&domain=Alpha.test&data=1" + range,
                     {"-H", "Accept: application/json"});
  ASSERT_EQ(data.status, 200);
  EXPECT_EQ(data.header.Get("Content-Type"), "application/json");
  auto j = base::ParseJSONText(data.body);
  ASSERT_EQ(j["series"].size(), 1u) << "an hour within one day is one point";
  // The point stands at the start of the day, not at from, and the counts below are those of the
  // whole day although only an hour was asked for.
  EXPECT_EQ(j["series"][0]["t"], start);
  EXPECT_EQ(j["recv"], 3);
  EXPECT_EQ(j["sent"], 2);
  EXPECT_EQ(j["rejected"], 2);
  EXPECT_EQ(j["spam"], 1);
  EXPECT_EQ(j["sizeLabels"][1], "1–10 KB");
  EXPECT_EQ(j["hourly"][9], 3);
  ASSERT_EQ(j["storage"].size(), 12u) << "the 12 largest Maildirs";
  EXPECT_EQ(j["storage"][0]["addr"], "u14@alpha.test");
  EXPECT_EQ(j["storage"][0]["bytes"], 1000 + 14 * 100);
  EXPECT_EQ(j["storage"][0]["quotaMB"], 50);
  // Twelve rows down from u14 end at u3, so the three smallest, u0 to u2, are the ones cut.
  EXPECT_EQ(j["storage"][11]["addr"], "u3@alpha.test");

  // Seven days back from now by default: the days of both ends and the six between.
  auto week =
      base::ParseJSONText(m.get("root", "statistics?tab=mail&domain=alpha.test&data=1").body);
  EXPECT_EQ(week["series"].size(), 8u);
}

// Only the administrator can see this list, as its owners u0 to u49 are names on the records
// without accounts. The test checks that the page renders in full and sets no time limit.
TEST(MailStatsList, FiveHundredDomainsRender) {
  MailStats m;
  for (int i = 0; i < 500; ++i) {
    std::string d = "d" + std::to_string(i) + ".test";
    m.domain(d, "u" + std::to_string(i % 50), "server");
    m.box("info@" + d, "u" + std::to_string(i % 50));
    // Writes 50 day files, at 0, 10 or 20 days back, so each of them falls within the 30 days of
    // the list.
    if (i % 10 == 0) m.day(d, i % 30, 2, 1);
  }
  ASSERT_EQ(m.get("root", "statistics?tab=mail").status, 200);  // reads the day files once
  Reply r = m.get("root", "statistics?tab=mail");
  ASSERT_EQ(r.status, 200);
  // A domain this far down the sorted names shows that the Mail tab lists its domains on one page,
  // unlike the Web tab.
  EXPECT_TRUE(has(r, "domain=d499.test\""));
}

}  // namespace
}  // namespace panel::server
