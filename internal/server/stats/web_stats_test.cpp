/*
 * Checks the statistics Web tab, a site's analytics report and the dashboard's visit counts from
 * outside, by requesting pages of a test panel and reading the HTML or JSON that comes back. The
 * fixture holds the panel and a session cookie per user; site records go into the panel's state
 * store and traffic into day files, and requests then go out as one of those users. Small parsers
 * turn the markup into pager targets, listed sites and offered owners, so that expectations are
 * plain values. Within a test the steps share one panel and build on the records left by earlier
 * steps.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "internal/analytics/collector.h"
#include "internal/base/file.h"
#include "internal/base/json_parse.h"
#include "internal/codec/codec.h"
#include "internal/model/site.h"
#include "internal/server/server_test_fixture.h"
#include "internal/server/stats/statistics.h"
#include "internal/site/manager.h"
#include "internal/state/state.h"

namespace panel::server {
namespace {

// A panel with sites of alice and bob and day files of the web analytics.
class WebStats {
 public:
  WebStats() {
    for (const char* who : {"alice", "bob"}) {
      panel.AddAccount(who);
      cookies[who] = panel.Cookie(who, "user");
    }
    // root gets an administrator's session but no account record here, unlike alice and bob.
    cookies["root"] = panel.Cookie("root", "admin");
  }

  // The domain doubles as the record's ID, so a second call with the same domain and another owner
  // overwrites the record; the tests move a site between owners this way. A failed ASSERT_TRUE
  // leaves only this helper, and the calling test goes on.
  void addSite(const std::string& domain, const std::string& owner) {
    model::Site s;
    s.ID = s.Domain = domain;
    s.Owner = owner;
    s.Enabled = true;
    s.Root = "/home/" + owner + "/www/" + domain;
    ASSERT_TRUE(state::Save(*panel.srv->store, site::kKind, s.ID, s));
  }

  // Three requests of this hour: Googlebot, no agent, and Chrome timed at 0.0125 s.
  void traffic(const std::string& id) {
    // The clock is read once, so the stamp in the log lines, the hour slot and the day file all
    // belong to the same moment even if the hour turns while this runs.
    std::time_t now = std::time(nullptr);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%d/%b/%Y:%H:00:00 +0000", std::gmtime(&now));
    analytics::dayRoll day;
    for (const std::string& line :
         {std::string("1.1.1.1 - - [") + stamp +
              "] \"GET / HTTP/1.1\" 200 10 \"-\" \"Mozilla/5.0 (compatible; Googlebot/2.1)\"",
          std::string("1.1.1.2 - - [") + stamp + "] \"GET / HTTP/1.1\" 200 10 \"-\" \"-\"",
          std::string("1.1.1.3 - - [") + stamp +
              "] \"GET /a HTTP/1.1\" 200 10 \"-\" \"Mozilla/5.0 Chrome/120\" 0.0125"}) {
      auto hit = analytics::parseLine(line);
      ASSERT_TRUE(hit) << line;
      // The slot is the hour in UTC, matching the gmtime stamp: at 13:45 UTC, 49,500 seconds into
      // the day, 49500 / 3600 gives slot 13.
      day.Hours[static_cast<int>((now % 86400) / 3600)].add(*hit);
    }
    // This writes the stored day directly and does not hand the hits to the running collector,
    // which is why the dashboard check further down has to start the collector's loop first.
    ASSERT_TRUE(analytics::saveDay(panel.srv->analytics->dayPath(id, now), day));
  }

  // The target is given without its leading "/app/". A name with no cookie yet gets an empty one
  // through operator[], so a user's session must be stored in cookies before the first call.
  servertest::Reply get(const std::string& who, const std::string& target) {
    return panel.Do("GET", "/app/" + target, {"-H", "Cookie: " + cookies[who]});
  }

  servertest::Panel panel;
  std::map<std::string, std::string> cookies;
};

// 26 sites are one more than a page holds, so the second page has exactly one row and a boundary
// that is off by one shows. Page numbers that are zero, negative or not a number must give the
// first page, and one past the end the last.
TEST(WebStatsList, PagesOfTwentyFiveForWhoMaySeeThem) {
  WebStats m;
  for (int i = 0; i < 26; i++) {
    // The zero keeps text order equal to number order: without it a10.test would sort before
    // a2.test, and a24.test and a25.test would not sit on either side of the page boundary.
    m.addSite("a" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".test", "alice");
  }
  // With this site the store holds 27, so a count of 26 for alice also shows that bob's site is
  // not counted for her.
  m.addSite("bravo.test", "bob");
  struct Case {
    const char* name;
    const char* who;
    const char* query;
    const char* count;
    std::vector<std::string> listed, unlisted;
  } cases[] = {
      {"first page",
       "alice",
       "",
       "1–25 of 26",
       {"a00.test", "a24.test"},
       {"a25.test", "bravo.test"}},
      {"second page", "alice", "&p=2", "26–26 of 26", {"a25.test"}, {"a00.test"}},
      {"p=0", "alice", "&p=0", "1–25 of 26", {"a00.test"}, {"a25.test"}},
      {"p=-3", "alice", "&p=-3", "1–25 of 26", {"a00.test"}, {"a25.test"}},
      {"p=abc", "alice", "&p=abc", "1–25 of 26", {"a00.test"}, {"a25.test"}},
      {"p=99 is the last page", "alice", "&p=99", "26–26 of 26", {"a25.test"}, {"a00.test"}},
      {"owner is ignored for an account user",
       "alice",
       "&owner=bob&p=2",
       "26–26 of 26",
       {"a25.test"},
       {"bravo.test"}},
      {"administrator filters by owner",
       "root",
       "&owner=bob",
       "1–1 of 1",
       {"bravo.test"},
       {"a00.test"}},
      {"search in capitals", "root", "&q=BRAV", "1–1 of 1", {"bravo.test"}, {"a00.test"}},
      {"nothing left", "bob", "&q=zzz", "0 sites", {}, {"bravo.test"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    servertest::Reply r = m.get(c.who, std::string("statistics?tab=web") + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(servertest::has(r, c.count)) << r.body.substr(r.body.find("st-web-count"), 120);
    // The closing quote is part of the text searched for, so an identifier matches only where the
    // link ends with it, not as the beginning of a longer one.
    for (const std::string& d : c.listed) EXPECT_TRUE(servertest::has(r, "site=" + d + "\"")) << d;
    for (const std::string& d : c.unlisted)
      EXPECT_FALSE(servertest::has(r, "site=" + d + "\"")) << d;
  }
  EXPECT_TRUE(servertest::has(m.get("bob", "statistics?q=zzz"), "No sites yet"));

  // The pager's links keep the search and the owner they were drawn with: bob's 30 sites with an
  // "x" in their names, among 36 of bob's and one more of alice's.
  for (int i = 0; i < 30; i++) m.addSite(fmt::format("x{:02}.test", i), "bob");
  // Together with bravo.test bob now has 30 + 5 + 1 = 36 sites. A link that lost the search would
  // count 36, and one that lost the owner would count 31 because of ax.test, so both slips differ
  // from the expected 30.
  for (int i = 0; i < 5; i++) m.addSite(fmt::format("c{:02}.test", i), "bob");
  m.addSite("ax.test", "alice");
  // Finds the label, then searches backwards for the nearest href before it. The 11 skipped
  // characters are href="/app/, which leaves a target that get() accepts. A label without a link
  // yields "none", whose page cannot carry the expected count.
  auto linkOf = [](const std::string& body, const std::string& label) {
    size_t end = body.find("\">" + label + "</a>");
    size_t start = body.rfind("href=\"/app/", end);
    if (end == std::string::npos || start == std::string::npos) return std::string("none");
    std::string href = body.substr(start + 11, end - start - 11);
    // The href is escaped for HTML; without undoing that, the server would see a parameter named
    // "amp;owner" instead of "owner".
    for (size_t amp; (amp = href.find("&amp;")) != std::string::npos;) href.replace(amp, 5, "&");
    return href;
  };
  // The capital X has to match the small x in the names. The 30 matches fill one page of 25 and
  // one of 5, so Next and Last both lead to 26–30.
  const char* filtered = "statistics?tab=web&owner=bob&q=X";
  servertest::Reply first = m.get("root", filtered);
  struct Link {
    const char* label;
    const char* count;
  } links[] = {{"Next", "26–30 of 30"}, {"Last", "26–30 of 30"}, {"First", "1–25 of 30"}};
  for (const Link& l : links) {
    SCOPED_TRACE(l.label);
    servertest::Reply r = m.get("root", linkOf(first.body, l.label));
    EXPECT_TRUE(servertest::has(r, l.count)) << r.body.substr(r.body.find("st-web-count"), 120);
  }
  // Previous is taken from the second page, so the links drawn on a page that was itself reached
  // by a link must keep the filter too.
  servertest::Reply back =
      m.get("root", linkOf(m.get("root", linkOf(first.body, "Next")).body, "Previous"));
  EXPECT_TRUE(servertest::has(back, "1–25 of 30"));
}

// The site identifiers the Web tab lists, in order, and the owners its administrator's filter
// offers.
struct WebTabList {
  std::vector<std::string> sites, owners;
};
// Works on text positions inside the tab's section. A failed find gives npos, the largest size_t,
// so each loop's upper bound also ends it when nothing more is found, and a page without the
// section yields two empty lists.
WebTabList webTabList(const std::string& body) {
  WebTabList out;
  size_t at = body.find("id=\"st-web\"");
  size_t end = body.find("</section>", at);
  for (size_t i = body.find("<tr>", body.find("<tbody>", at)); i < end;
       i = body.find("<tr>", i + 1)) {
    const std::string link = "href=\"/app/statistics?site=";
    size_t l = body.find(link, i);
    // A link found beyond the section belongs to something else on the page, so the row at hand
    // has none and the scan stops.
    if (l >= end) break;
    l += link.size();
    out.sites.push_back(body.substr(l, body.find('"', l) - l));
  }
  size_t pick = body.find("id=\"st-web-owner\"", at);
  size_t pickEnd = body.find("</select>", pick);
  const std::string option = "<option value=\"";
  // Where the page has no owner filter, pick is npos or lies past the section, and the check
  // against end keeps options of other selects out of owners.
  for (size_t o = body.find(option, pick); pick < end && o < pickEnd;
       o = body.find(option, o + 1)) {
    size_t v = o + option.size();
    std::string owner = body.substr(v, body.find('"', v) - v);
    // An option with an empty value names no owner.
    if (!owner.empty()) out.owners.push_back(owner);
  }
  return out;
}

// Each change of the site records, by this panel or by hand, shows at the next view, for the
// administrator (whole and by owner) and for each owner, whose list never holds another's site.
TEST(WebStatsList, EachChangeOfTheSitesShowsAtTheNextView) {
  WebStats m;
  // carol starts without a site, so her view has to be empty until a later case gives her one.
  m.panel.AddAccount("carol");
  m.cookies["carol"] = m.panel.Cookie("carol", "user");
  m.addSite("a1.test", "alice");
  m.addSite("b1.test", "bob");
  state::Store& store = *m.panel.srv->store;
  using Sites = std::vector<std::string>;
  // The cases are cumulative: each change runs in the loop below, on the store as the cases before
  // it left it, and the lists give the whole state afterwards. Reordering or removing a case
  // changes what the later ones must expect.
  struct Case {
    const char* name;
    std::function<void()> change;
    Sites root, alice, bob, carol;
    std::vector<std::string> owners;
  } cases[] = {
      {"as seeded", [] {}, {"a1.test", "b1.test"}, {"a1.test"}, {"b1.test"}, {}, {"alice", "bob"}},
      {"a site added",
       [&] { m.addSite("a0.test", "alice"); },
       {"a0.test", "a1.test", "b1.test"},
       {"a0.test", "a1.test"},
       {"b1.test"},
       {},
       {"alice", "bob"}},
      {"a site deleted",
       [&] { ASSERT_TRUE(store.Delete(site::kKind, "a1.test")); },
       {"a0.test", "b1.test"},
       {"a0.test"},
       {"b1.test"},
       {},
       {"alice", "bob"}},
      {"the last of an owner's sites moved to another owner",
       [&] { m.addSite("a0.test", "bob"); },
       {"a0.test", "b1.test"},
       {},
       {"a0.test", "b1.test"},
       {},
       {"bob"}},
      {"a site of a new owner",
       [&] { m.addSite("c1.test", "carol"); },
       {"a0.test", "b1.test", "c1.test"},
       {},
       {"a0.test", "b1.test"},
       {"c1.test"},
       {"bob", "carol"}},
      {"a site given back",
       [&] { m.addSite("b1.test", "alice"); },
       {"a0.test", "b1.test", "c1.test"},
       {"b1.test"},
       {"a0.test"},
       {"c1.test"},
       {"alice", "bob", "carol"}},
      {"a record written by another writer, renamed into place",
       [&] {
         // This change goes around state::Save and writes the record's file itself, so the tab has
         // to notice it without the store having been told.
         model::Site s = *state::Load<model::Site>(store, site::kKind, "c1.test");
         s.Owner = "alice";
         std::string path =
             m.panel.dir.path.string() + "/state/" + std::string(site::kKind) + "/c1.test.toml";
         ASSERT_TRUE(base::WriteFileAtomic(path, codec::EncodeTOML(s), 0600));
       },
       {"a0.test", "b1.test", "c1.test"},
       {"b1.test", "c1.test"},
       {"a0.test"},
       {},
       {"alice", "bob"}},
      {"every site deleted",
       [&] {
         for (const char* id : {"a0.test", "b1.test", "c1.test"}) {
           ASSERT_TRUE(store.Delete(site::kKind, id));
         }
       },
       {},
       {},
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // The filtered views of root expect the same lists as the owners' own views. The last view has
    // alice ask for bob's sites and still expects hers.
    struct View {
      const char *who, *query;
      const Sites& want;
    } views[] = {
        {"root", "", c.root},
        {"alice", "", c.alice},
        {"bob", "", c.bob},
        {"carol", "", c.carol},
        {"root", "&owner=alice", c.alice},
        {"root", "&owner=bob", c.bob},
        {"root", "&owner=carol", c.carol},
        {"alice", "&owner=bob", c.alice},
    };
    for (const View& v : views) {
      SCOPED_TRACE(std::string(v.who) + v.query);
      servertest::Reply r = m.get(v.who, std::string("statistics?tab=web") + v.query);
      ASSERT_EQ(r.status, 200) << r.body;
      WebTabList got = webTabList(r.body);
      // The comparison includes the order of the rows, not just which sites are present.
      EXPECT_EQ(got.sites, v.want);
      if (std::string_view(v.who) == "root") {
        // The full set of owners is expected in the filtered views as well: choosing one owner
        // must not remove the others from the filter.
        EXPECT_EQ(got.owners, c.owners);
      } else {
        EXPECT_TRUE(got.owners.empty()) << "an account user is offered no owner";
      }
    }
  }
}

TEST(WebStatsSite, AnswersTheReportOnlyToTheOwnerOrAnAdministrator) {
  WebStats m;
  m.addSite("alpha.test", "alice");
  m.addSite("bravo.test", "bob");
  m.traffic("alpha.test");

  for (const char* who : {"alice", "root"}) {
    SCOPED_TRACE(who);
    servertest::Reply r = m.get(who, "statistics?site=alpha.test&data=1");
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = base::ParseJSONText(r.body);
    // Googlebot and the request without an agent are the two bots among the three hits. Only the
    // Chrome line carries a time, 0.0125 s or 12.5 ms, reported as 12; counting the untimed lines
    // as zero would bring the average down to about 4.
    EXPECT_EQ(j["hits"], 3);
    EXPECT_EQ(j["bots"], 2);
    EXPECT_EQ(j["lat_avg_ms"], 12);
    EXPECT_EQ(j["lat_p50"], 10);
    auto dim =
        base::ParseJSONText(m.get(who, "statistics?site=alpha.test&data=1&dim=browsers").body);
    ASSERT_TRUE(dim["cats"].is_array());
    EXPECT_LE(dim["cats"].size(), 8u);
    EXPECT_EQ(dim["cats"][0]["key"], "Chrome");
  }
  // Another owner's site, a missing one and an identifier that decodes to "../x" must all get the
  // same redirect, so bob cannot tell from the answer whether a site exists.
  for (const char* target : {"statistics?site=alpha.test", "statistics?site=alpha.test&data=1",
                             "statistics?site=missing.test", "statistics?site=..%2Fx"}) {
    SCOPED_TRACE(target);
    servertest::Reply r = m.get("bob", target);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header.Get("Location"), "/app/statistics");
  }

  servertest::Reply page = m.get("alice", "statistics?site=alpha.test");
  ASSERT_EQ(page.status, 200) << page.body;
  for (const char* part :
       {"data-st-card=\"human\"", "data-st-card=\"bots\"", "data-st-chart=\"traffic\"",
        "data-st-chart=\"bytes\"", "data-st-panel=\"browsers\"", "Visitor analytics"}) {
    EXPECT_TRUE(servertest::has(page, part)) << part;
  }
  EXPECT_FALSE(servertest::has(page, "data-st-panel=\"geo\"")) << "no country table is placed";

  // The list shows one visit; the dashboard ranks the site with it.
  servertest::Reply list = m.get("alice", "statistics");
  // Cutting the page from the site's link to the end of its row keeps a "1" elsewhere on the page
  // from satisfying the check.
  std::string row = list.body.substr(list.body.find("site=alpha.test\""));
  row = row.substr(0, row.find("</tr>"));
  EXPECT_NE(row.find(">1</td>"), std::string::npos) << row;
  // The dashboard ranks sites by the visits the collector keeps in memory, which its loop reads
  // from the stored days when it starts.
  {
    analytics::Collector& c = *m.panel.srv->analytics;
    // The jthread's destructor requests a stop and joins, so the loop has ended when this block
    // closes, before the dashboard is requested and before the panel is destroyed.
    std::jthread loop([&c](std::stop_token st) { c.Run(std::chrono::hours(1), st); });
    const int64_t now = std::time(nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The loop loads on its own thread, so the test polls until the visit appears, for at most 30
    // seconds. The assertion after it fails on a timeout and also on more than one visit.
    while (c.KeptVisits("alpha.test", now - 30 * 86400, now + 3600) < 1 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(c.KeptVisits("alpha.test", now - 30 * 86400, now + 3600), 1);
  }
  EXPECT_TRUE(servertest::has(m.get("root", "dashboard"), "1 visits"));
  EXPECT_TRUE(servertest::has(m.get("alice", "dashboard"), "1 visits"));
}

}  // namespace
}  // namespace panel::server
