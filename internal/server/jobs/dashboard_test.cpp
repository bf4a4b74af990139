// The dashboard through a started panel: the administrator's and the account user's views,
// the server information rows, the live payload route, and the "dash" topic of the event
// stream fed by its producer.

#include "internal/server/jobs/dashboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/temp_dir_testing.h"
#include "internal/ftp/ftp.h"
#include "internal/model/mail.h"
#include "internal/model/site.h"
#include "internal/model/user.h"
#include "internal/server/server_test_fixture.h"
#include "internal/site/manager.h"
#include "internal/webstack/detect.h"
#include "internal/webstack/engine.h"

namespace panel::server {
namespace {

using servertest::Panel;

// One panel is taken through three states in a fixed order: nothing but accounts, then site
// records, then a main address and an installed web stack. The absence checks at the start ("Main
// IP" missing, "No web server installed" shown) hold only before the later saves, so the steps
// cannot be reordered.
TEST(DashboardPanel, AdministratorAndAccountViews) {
  Panel p;
  p.AddAccount("alice");
  p.AddAccount("bob");
  std::string admin = p.Cookie("root", "admin");
  std::string alice = p.Cookie("alice", "user");

  auto page = p.Do("GET", "/app/dashboard", {"-H", "Cookie: " + admin});
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Server overview for"), std::string::npos);
  EXPECT_NE(page.body.find(
                R"(<span class="stat-label">Accounts</span><strong class="stat-value">2</strong>)"),
            std::string::npos);
  EXPECT_NE(page.body.find("Server information"), std::string::npos);
  EXPECT_NE(page.body.find("Panel version"), std::string::npos);
  // The row is left out while no main address is configured. The same search is made the other way
  // round once the address is set below.
  EXPECT_EQ(page.body.find("Main IP"), std::string::npos);
  EXPECT_NE(page.body.find(R"(x-data="dashLive")"), std::string::npos);
  // Nothing is installed: the stacks say so, the web stack's row leads to the page that
  // installs one, and no top list invents rows.
  EXPECT_NE(page.body.find("Not installed"), std::string::npos);
  EXPECT_NE(page.body.find("No web server installed</strong>"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/app/stack\">Install one on the Web stack page →</a>"),
            std::string::npos);
  EXPECT_NE(page.body.find("None yet."), std::string::npos);
  // The limits section belongs to the account user's view, so the administrator must not get it.
  // The heading is searched in its HTML-escaped form.
  EXPECT_EQ(page.body.find("Usage &amp; limits"), std::string::npos);
  // The services card leads nowhere that is not built.
  EXPECT_EQ(page.body.find("Manage services"), std::string::npos);
  // The leader board's metrics are tabs of one tab list.
  EXPECT_NE(page.body.find(R"(role="tab" id="dash-m-cpu" aria-selected="true")"),
            std::string::npos);
  EXPECT_EQ(page.body.find(R"(<th></th>)"), std::string::npos) << "an empty header cell";

  // The site manager's sites are counted, the applications among them too; the account view
  // counts its own.
  for (auto [id, owner, app] :
       {std::tuple{"a-example-test", "alice", false}, std::tuple{"b-example-test", "alice", true},
        std::tuple{"c-example-test", "bob", false}}) {
    // The records go straight into the store of the running panel, so the next request must notice
    // new files without a restart.
    model::Site site;
    site.ID = id;
    site.Owner = owner;
    // The domain takes the first letter of the identifier, so "a-example-test" becomes
    // "a.example.test".
    site.Domain = std::string(id).substr(0, 1) + ".example.test";
    if (app) {
      // A proxy backend together with a runtime is what makes the dashboard count a site as an
      // application. Here that is b alone, which is why the cards below show 3 sites and 1
      // application.
      site.Backend.Type = "proxy";
      site.App.Runtime = "node";
    }
    ASSERT_TRUE(state::Save(*p.srv->store, "sites", id, site));
  }
  page = p.Do("GET", "/app/dashboard", {"-H", "Cookie: " + admin});
  EXPECT_NE(page.body.find(
                R"(<span class="stat-label">Sites</span><strong class="stat-value">3</strong>)"),
            std::string::npos);
  EXPECT_NE(
      page.body.find(
          R"(<span class="stat-label">Applications</span><strong class="stat-value">1</strong>)"),
      std::string::npos);

  // A configured main address and an installed web variant the catalogue does not know.
  ASSERT_TRUE(p.srv->cfg.Update([](config::Config& c) { c.Panel.MainIP = "192.0.2.10"; }));
  // The installed arrangement is read from the record "web" of kind "modules", and its variant
  // decides the web stack row. With no catalogue entry for the variant, the page has to fall back
  // on the raw name instead of claiming that nothing is installed.
  webstack::Manifest m;
  m.Module = "web";
  m.Variant = "mystery-stack";
  ASSERT_TRUE(state::Save(*p.srv->store, "modules", "web", m));
  page = p.Do("GET", "/app/dashboard", {"-H", "Cookie: " + admin});
  EXPECT_NE(page.body.find("Main IP"), std::string::npos);
  EXPECT_NE(page.body.find("mystery-stack"), std::string::npos);
  EXPECT_EQ(page.body.find("No web server installed"), std::string::npos);

  page = p.Do("GET", "/app/dashboard", {"-H", "Cookie: " + alice});
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Welcome, alice."), std::string::npos);
  // Alice owns two of the three sites, so her row starts with 2, and the limit after the slash is
  // left open. The search spans a line break and its indentation, so reformatting the template
  // breaks it.
  EXPECT_NE(page.body.find("Sites</span>\n      <strong class=\"mono\">2 / "), std::string::npos)
      << page.body.substr(page.body.find("Usage &amp;"), 600);
  // An account user is not sent to the administrators' stack page.
  EXPECT_EQ(page.body.find("href=\"/app/stack\""), std::string::npos);
  EXPECT_NE(page.body.find("Usage &amp; limits"), std::string::npos);
  EXPECT_NE(page.body.find("Disk"), std::string::npos);
  EXPECT_NE(page.body.find("used · no limit"), std::string::npos);
  EXPECT_NE(page.body.find("Server information"), std::string::npos);
  // The administrator's heading and the server-wide account count must not reach an account user,
  // while the server information checked above is shown to both.
  EXPECT_EQ(page.body.find("Server overview for"), std::string::npos);
  EXPECT_EQ(page.body.find("Accounts</span>"), std::string::npos);
}

TEST(DashboardPanel, LivePayloadForAdministratorsOnly) {
  Panel p;
  p.AddAccount("alice");
  // A valid session without the administrator role gets 403, so the refusal comes from the role
  // and not from a missing sign-in.
  auto refused = p.Do("GET", "/app/dashboard/live", {"-H", "Cookie: " + p.Cookie("alice", "user")});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "forbidden\n");
  // Two addresses on the block list and one FTP account: the vitals count both.
  ASSERT_TRUE(p.srv->cfg.Update([](config::Config& c) {
    // Blocked entries are counted, not the addresses they cover: one single address and one /24
    // network give 2.
    c.Firewall.Blocklist = {"203.0.113.7", "198.51.100.0/24"};
  }));
  model::FTPUser ftpUser;
  ftpUser.Name = "alice_up";
  ftpUser.Owner = "alice";
  ASSERT_TRUE(state::Save(*p.srv->store, ftp::kKind, ftpUser.Name, ftpUser));
  std::string admin = p.Cookie("root", "admin");
  auto live = p.Do("GET", "/app/dashboard/live", {"-H", "Cookie: " + admin});
  ASSERT_EQ(live.status, 200);
  EXPECT_EQ(live.header.Get("Content-Type"), "application/json");
  // The leader board lists the accounts, zeros included.
  for (const char* key :
       {R"("metrics":{"uptime":")", R"("cores":)", R"("dnsQps":"—")", R"("blockedIps":2,)",
        R"("ftpAccts":1,)", R"("services":[)", R"("topAccounts":{"activity":[{"label":"alice")",
        R"("traffic":[{"label":"alice","sub":"","value":"0 B","pct":0}])"}) {
    // The searched pieces are raw JSON, so they also pin field names and order, such as "uptime"
    // coming first in "metrics". The comma after a number ends it: "blockedIps":2, would not match
    // 20.
    SCOPED_TRACE(key);
    EXPECT_NE(live.body.find(key), std::string::npos) << live.body;
  }

  // The "dash" producer runs for the stream and opens it with the same picture.
  std::string cmd = "curl -skN --http1.1 --max-time 3 -H " +
                    servertest::shellQuote("Cookie: " + admin) + " " +
                    servertest::shellQuote(p.https->URL("/app/events?t=dash"));
  // An event stream stays open, so curl's three-second limit is what ends the command. Only the
  // output is looked at, since curl reports a timeout as a failure even after it has received
  // events. The -N option passes events on without buffering, and -k accepts the panel's
  // certificate unverified.
  std::string stream = httpd::httptest::RunCommand(cmd).out;
  EXPECT_NE(stream.find("event: dash\ndata: {\"services\":"), std::string::npos) << stream;
}

// The counts, the three top lists of other subsystems and the leader board over stand-ins of
// those subsystems: mailboxes measured on disk, applications by their service's memory,
// databases of both engines with their owners, and CPU and memory from the account metrics.
TEST(DashboardPanel, CountsTopListsAndLeaderBoardFromTheSubsystems) {
  Panel p;
  p.AddAccount("alice");
  p.AddAccount("bob");
  base::TempDir mail("dash-maildirs");
  // Creates a Maildir holding one message of exactly the given size, so the expected figures
  // follow directly: 4096 bytes show as 4.0 KiB.
  auto maildir = [&](const std::string& name, size_t bytes) {
    std::string dir = mail.path() + "/" + name;
    std::filesystem::create_directories(dir + "/cur");
    std::ofstream(dir + "/cur/1", std::ios::binary) << std::string(bytes, 'x');
    return dir;
  };
  std::vector<model::Mailbox> boxes(3);
  boxes[0].Address = "a@example.test", boxes[0].Owner = "alice",
  boxes[0].Maildir = maildir("a", 4096);
  boxes[1].Address = "b@example.test", boxes[1].Owner = "bob",
  boxes[1].Maildir = maildir("b", 8192);
  // This mailbox has a record but no directory on disk. It counts towards the totals (3 for the
  // server, 2 for bob) and stays out of the size ranking.
  boxes[2].Address = "gone@example.test", boxes[2].Owner = "bob",
  boxes[2].Maildir = mail.path() + "/missing";
  // As the mail manager shares them: one list until a record changes.
  auto boxList = std::make_shared<const std::vector<model::Mailbox>>(boxes);
  // The vector is filled below, before the page first asks for it. The callback then hands out the
  // same pointer on each call, which the page takes as an unchanged list.
  auto sites = std::make_shared<std::vector<model::Site>>(3);
  // The last value picks the kind of site: above 0 an application with memory, 0 an application
  // without any, and -1 a plain site. The memory itself is reported by the service status
  // callback, not stored in the record.
  for (auto [i, id, owner, mem] :
       {std::tuple{0, "shop", "alice", int64_t{64 << 20}}, std::tuple{1, "api", "bob", int64_t{0}},
        std::tuple{2, "blog", "bob", int64_t{-1}}}) {
    model::Site& site = (*sites)[i];
    site.ID = id;
    site.Owner = owner;
    site.Domain = std::string(id) + ".example.test";
    if (mem >= 0) {
      site.Backend.Type = "proxy";
      site.App.Runtime = "node";
    }
  }
  int statusRuns = 0;
  // The callbacks capture locals by reference, and the page's worker thread reads the Maildirs
  // under the temporary directory. Those are declared before the page, so the page is destroyed
  // first and joins its worker while they still exist. The empty directory reader makes the page
  // use the host's own, so the Maildirs are really measured.
  DashboardPage page(
      {.cfg = p.srv->cfg,
       .store = *p.srv->store,
       .accounts = *p.srv->accounts,
       .databases = *p.srv->databases,
       .kit = *p.srv->kit,
       .phpSeries = {},
       .sites = [&] { return sites; },
       .usage = {},
       .siteVisits = {},
       .accountSeries =
           [](int64_t from, int64_t, int) {
             metrics::Series s;
             // The three points start at whatever time the page asks from, so the result does not
             // depend on the clock.
             s.T = {from, from + 60, from + 120};
             // Bob is missing from the series on purpose. The leader board must cope with an
             // account that has no samples at all.
             s.Users = {"alice"};
             s.CPU["alice"] = {3, 12.4, 0};  // the newest bucket has no sample yet
             // The leader board takes the last figure above 0. Memory is therefore 100, shown as
             // 100.0 MiB, and CPU is 12.4, shown as 12%; the final zeros are passed over.
             s.Mem["alice"] = {0, 100, 0};
             return s;
           },
       .mysqlDatabases =
           [](std::string_view owner) {
             // The tally needs its databases in name order, and "alice_wp" comes before "orphan".
             // An empty owner takes both, while bob matches neither and gets a count of 0.
             DashDBTally t;
             for (const DashDB& d :
                  {DashDB{"alice_wp", "alice", 3 << 20}, DashDB{"orphan", "", 1 << 20}})
               if (owner.empty() || d.owner == owner) tallyDatabase(t, d);
             return t;
           },
       .pgDatabases =
           [](std::string_view owner) {
             // For a single owner the engine lists short names, for the whole server full ones.
             // The same database is thus "shop" here and "alice_shop" below.
             if (!owner.empty()) return std::vector<DashDB>{{"shop", std::string(owner), 2 << 20}};
             return std::vector<DashDB>{{"alice_shop", "alice", 2 << 20}, {"_tmp", "", 1 << 10}};
           },
       .mailboxes = [&] { return boxList; },
       .ftpAccounts = [](std::string_view owner) { return owner.empty() ? 5 : 2; },
       .dnsZones = [](std::string_view owner) { return owner.empty() ? 4 : 1; },
       .forwarders = [](std::string_view) { return int64_t{3}; },
       .appStatuses =
           [&](const std::vector<metrics::AppRef>& refs) {
             // Counts calls, not applications, so that a page asking for each service separately
             // would be noticed.
             ++statusRuns;
             std::map<std::string, appsvc::Status> out;
             for (const metrics::AppRef& r : refs)
               out[r.ID].MemoryBytes = r.ID == "shop" ? 64 << 20 : 0;
             return out;
           },
       .dirSize = {},
       .live = {}});
  // Returning the key unchanged lets the checks below compare translation keys instead of wording
  // in some language.
  auto T = [](std::string_view key) { return std::string(key); };
  auto rowsOf = [](const dashboard::TopList& l) {
    std::vector<std::string> out;
    for (const dashboard::RankRow& r : l.Rows) out.push_back(r.Label + "|" + r.Sub + "|" + r.Value);
    return out;
  };
  auth::Session admin;
  admin.User = "root";
  admin.Role = "admin";
  dashboard::Dashboard d = page.buildDashboard(admin, T);
  // The lists have fixed places: busiest sites at 0, applications at 1, mailboxes at 2 and
  // databases at 3.
  ASSERT_EQ(d.Tops.size(), 4u);
  EXPECT_TRUE(d.Tops[2].Rows.empty()) << "mailboxes are measured away from the view";
  // The measurement in the background ends; the next views read it.
  for (int i = 0; i < 500 && d.Tops[2].Rows.size() < 2; i++) {
    // Each build is a snapshot, so the page must be built again to see the finished measurement.
    // The loop waits 500 times 10 ms, about five seconds, at most, and ends at two rows because
    // the third mailbox has nothing to measure.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    d = page.buildDashboard(admin, T);
  }
  // The builds above have already asked for service states, so the counter starts afresh for a
  // single build.
  statusRuns = 0;
  d = page.buildDashboard(admin, T);
  EXPECT_EQ(rowsOf(d.Tops[1]), std::vector<std::string>{"shop.example.test|node|64.0 MiB"})
      << "an application without memory is left out";
  EXPECT_EQ(statusRuns, 1) << "one service-manager run for every application";
  // Larger comes first: 8192 bytes before 4096. The administrator's rows carry the owner in the
  // middle column.
  EXPECT_EQ(rowsOf(d.Tops[2]), (std::vector<std::string>{"b@example.test|bob|8.0 KiB",
                                                         "a@example.test|alice|4.0 KiB"}));
  // Both engines are merged into one ranking by size, with "(pg)" marking the PostgreSQL ones and
  // a dash standing for a missing owner.
  EXPECT_EQ(rowsOf(d.Tops[3]),
            (std::vector<std::string>{"alice_wp|alice|3.0 MiB", "alice_shop (pg)|alice|2.0 MiB",
                                      "orphan|\u2014|1.0 MiB", "_tmp (pg)|\u2014|1.0 KiB"}));
  std::map<std::string, std::string> cards;
  for (const dashboard::Card& c : d.Stats) cards[c.K] = c.V;
  EXPECT_EQ(cards["dash.card.databases"], "2");
  EXPECT_EQ(cards["dash.card.mailboxes"], "3");

  auth::Session bob;
  bob.User = "bob";
  bob.Role = "user";
  d = page.buildDashboard(bob, T);
  std::map<std::string, int64_t> used;
  for (const dashboard::LimitRow& r : d.Limits) used[r.Label] = r.Used;
  // PostgreSQL databases are listed but not counted here: bob has one in his top list below, and
  // still uses 0 of his limit.
  EXPECT_EQ(used["dash.lim.databases"], 0);
  EXPECT_EQ(used["dash.lim.mailboxes"], 2);
  // The callback gives 2 for a named owner and 5 for the whole server, so this fails if the owner
  // is not passed on.
  EXPECT_EQ(used["dash.lim.ftp"], 2);
  EXPECT_EQ(used["dash.lim.dns"], 1);
  EXPECT_EQ(used["dash.lim.forwarders"], 3);
  // In an account's own view the owner column stays empty, since each row belongs to the viewer.
  EXPECT_EQ(rowsOf(d.Tops[3]), std::vector<std::string>{"shop (pg)||2.0 MiB"});
  EXPECT_EQ(rowsOf(d.Tops[2]), std::vector<std::string>{"b@example.test||8.0 KiB"});

  // A new list (a mailbox added, one removed) shows in the counts and lists at once; the new
  // mailbox ranks once its Maildir has been measured.
  boxes.erase(boxes.begin() + 1);
  boxes.push_back(model::Mailbox{});
  boxes.back().Address = "c@example.test", boxes.back().Owner = "alice",
  boxes.back().Maildir = maildir("c", 16384);
  boxes.push_back(model::Mailbox{});
  // This mailbox has no Maildir set, so it raises the count and does not appear among the largest.
  boxes.back().Address = "d@example.test", boxes.back().Owner = "alice";
  // Handing out a new list object is what tells the page that records changed. The list now holds
  // a, gone, c and d, hence the count of 4.
  boxList = std::make_shared<const std::vector<model::Mailbox>>(boxes);
  d = page.buildDashboard(admin, T);
  cards.clear();
  for (const dashboard::Card& c : d.Stats) cards[c.K] = c.V;
  EXPECT_EQ(cards["dash.card.mailboxes"], "4");
  EXPECT_EQ(rowsOf(d.Tops[2]), std::vector<std::string>{"a@example.test|alice|4.0 KiB"});
  for (int i = 0; i < 500 && d.Tops[2].Rows.size() < 2; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    d = page.buildDashboard(admin, T);
  }
  EXPECT_EQ(rowsOf(d.Tops[2]), (std::vector<std::string>{"c@example.test|alice|16.0 KiB",
                                                         "a@example.test|alice|4.0 KiB"}));
  // Bob is left with the mailbox whose directory does not exist, so he has a record but nothing to
  // rank.
  d = page.buildDashboard(bob, T);
  EXPECT_TRUE(d.Tops[2].Rows.empty()) << "bob's measured mailbox is gone with its record";

  auto board = page.livePayload().TopAccounts;
  // The board is optional in the payload, so the test stops here rather than read an empty one.
  ASSERT_TRUE(board.has_value());
  ASSERT_FALSE((*board)["cpu"].empty());
  EXPECT_EQ((*board)["cpu"][0].Label, "alice");
  EXPECT_EQ((*board)["cpu"][0].Value, "12%");
  EXPECT_EQ((*board)["mem"][0].Value, "100.0 MiB");
  // The two metrics treat a missing figure differently: memory leaves the account out, while CPU
  // keeps it with 0%. Hence one row here and a second CPU row below.
  EXPECT_EQ((*board)["mem"].size(), 1u) << "bob has no memory figure";
  EXPECT_EQ((*board)["cpu"][1].Value, "0%") << "bob has no figures";
}

// The counts, applications and busiest sites a view reads are kept per list of site records:
// they follow each change of the records (added, renamed, moved to another owner, removed),
// and a page made again over the same store (a restart) shows the same.
// A tally counts every database and keeps the five largest, an earlier one ahead among equals.
TEST(DashboardPanel, ATallyKeepsTheFiveLargestInTheOrderOfTheirNames) {
  struct Case {
    const char* name;
    std::vector<int64_t> sizes;  // of databases d0, d1, ... in their order
    // The names expected in rank order. In "a later larger one enters", d0 to d4 fill the five
    // places with size 1, then d5 with 9 goes to the front and pushes out d4; d6 with 1 only
    // equals the last one and stays out.
    std::vector<std::string> largest;
  } cases[] = {
      {"none", {}, {}},
      {"fewer than five", {1, 3, 2}, {"d1", "d2", "d0"}},
      {"ties keep their order", {2, 2, 2, 2, 2, 2, 2}, {"d0", "d1", "d2", "d3", "d4"}},
      {"a later larger one enters", {1, 1, 1, 1, 1, 9, 1}, {"d5", "d0", "d1", "d2", "d3"}},
      {"a later equal one stays out", {5, 4, 3, 2, 1, 1}, {"d0", "d1", "d2", "d3", "d4"}},
      {"every one smaller", {0, 0, 0, 0, 0, 0}, {"d0", "d1", "d2", "d3", "d4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DashDBTally t;
    // Numbering by position gives names in ascending order, as the tally requires. That holds up
    // to d9, and the longest case has seven databases.
    for (size_t i = 0; i < c.sizes.size(); ++i)
      tallyDatabase(t, {"d" + std::to_string(i), "", c.sizes[i]});
    // The count goes on past the five kept: seven equal databases give a count of 7 and five
    // names.
    EXPECT_EQ(t.count, static_cast<int64_t>(c.sizes.size()));
    std::vector<std::string> names;
    for (const DashDB& d : t.largest) names.push_back(d.name);
    EXPECT_EQ(names, c.largest);
  }
}

// One page lives through all the changes, so each case checks that the figures it kept from the
// case before are replaced. A second page, built at the end over a new site manager, starts with
// nothing kept and must agree with the first.
TEST(DashboardPanel, TheKeptSiteFiguresFollowTheRecords) {
  Panel p;
  p.AddAccount("alice");
  p.AddAccount("bob");
  // Visits belong to the site identifier, so they survive a rename or a change of owner. The tie
  // between b and c at 20 shows that equal sites keep the order of the list.
  const std::map<std::string, int64_t> visits = {{"a", 30}, {"b", 20}, {"c", 20}, {"d", 5}};
  // The page's callback keeps a reference to the manager, so the manager passed in must outlive
  // the returned page.
  auto pageOver = [&](site::Manager& sites) {
    return std::make_unique<DashboardPage>(
        DashboardPageDeps{.cfg = p.srv->cfg,
                          .store = *p.srv->store,
                          .accounts = *p.srv->accounts,
                          .databases = *p.srv->databases,
                          .kit = *p.srv->kit,
                          .phpSeries = {},
                          .sites = [&sites]() -> std::shared_ptr<const std::vector<model::Site>> {
                            // A failed read becomes a null list, which the page accepts as sites
                            // that cannot be read.
                            auto all = sites.All();
                            return all ? *all : nullptr;
                          },
                          .usage = {},
                          .siteVisits = [&](std::string_view id, int64_t, int64_t) -> int64_t {
                            auto it = visits.find(std::string(id));
                            return it == visits.end() ? 0 : it->second;
                          },
                          .accountSeries = {},
                          .mysqlDatabases = {},
                          .pgDatabases = {},
                          .mailboxes = {},
                          .ftpAccounts = {},
                          .dnsZones = {},
                          .forwarders = {},
                          .appStatuses =
                              [](const std::vector<metrics::AppRef>& refs) {
                                // Each application reports the same 1 MiB, so none is dropped for
                                // lack of memory and their order is that of the list.
                                std::map<std::string, appsvc::Status> out;
                                for (const metrics::AppRef& r : refs)
                                  out[r.ID].MemoryBytes = 1 << 20;
                                return out;
                              },
                          .dirSize = [](const std::string&) { return int64_t{0}; },
                          .live = {}});
  };
  auto T = [](std::string_view key) { return std::string(key); };
  // What one view shows of the sites: the counts, the busiest sites and the applications.
  auto shown = [&](DashboardPage& page, const std::string& user) {
    auth::Session s;
    s.User = user;
    s.Role = user == "root" ? "admin" : "user";
    dashboard::Dashboard d = page.buildDashboard(s, T);
    // Puts the counts and both lists into one string, so a single comparison covers a whole view.
    // An administrator's view contributes the cards and an account user's the limits, which is why
    // the expected strings hold one kind or the other.
    std::string out;
    for (const dashboard::Card& c : d.Stats)
      if (c.K == "dash.card.sites" || c.K == "dash.card.apps") out += c.K + "=" + c.V + " ";
    for (const dashboard::LimitRow& r : d.Limits)
      if (r.Label == "dash.lim.sites" || r.Label == "dash.lim.apps")
        out += r.Label + "=" + std::to_string(r.Used) + " ";
    // Place 0 holds the busiest sites and place 1 the applications; the other lists are not part
    // of this test.
    for (size_t i : {0, 1})
      for (const dashboard::RankRow& r : d.Tops[i].Rows)
        out += "| " + r.Label + " " + r.Sub + " " + r.Value + " ";
    return out;
  };
  auto save = [&](const char* id, const char* domain, const char* owner, bool app) {
    // Writes the whole record under its identifier. Saving an existing identifier again therefore
    // replaces it, which is how the cases below rename a site or move it to another owner.
    model::Site site;
    site.ID = id;
    site.Domain = domain;
    site.Owner = owner;
    if (app) {
      site.Backend.Type = "proxy";
      site.App.Runtime = "node";
    }
    return state::Save(*p.srv->store, "sites", id, site);
  };
  struct Case {
    const char* name;
    std::function<base::Result<void>()> change;
    std::string root, alice, bob;
  };
  // The cases build on one another and must keep their order. Moving a to bob, for instance,
  // leaves alice with c alone and gives bob two applications, and removing b then takes one of
  // them away.
  const Case cases[] = {
      {"sites added",
       [&]() -> base::Result<void> {
         // A failed save returns its error from the lambda at once, so the assertion in the loop
         // reports it before any view is compared.
         TRY(save("a", "a.test", "alice", false));
         TRY(save("b", "b.test", "bob", true));
         return save("c", "c.test", "alice", false);
       },
       "dash.card.sites=3 dash.card.apps=1 | a.test alice 30 visits | b.test bob 20 visits "
       "| c.test alice 20 visits | b.test node 1.0 MiB ",
       "dash.lim.sites=2 dash.lim.apps=0 | a.test  30 visits | c.test  20 visits ",
       "dash.lim.sites=1 dash.lim.apps=1 | b.test  20 visits | b.test node 1.0 MiB "},
      {"a site renamed", [&] { return save("c", "shop.test", "alice", false); },
       "dash.card.sites=3 dash.card.apps=1 | a.test alice 30 visits | b.test bob 20 visits "
       "| shop.test alice 20 visits | b.test node 1.0 MiB ",
       "dash.lim.sites=2 dash.lim.apps=0 | a.test  30 visits | shop.test  20 visits ",
       "dash.lim.sites=1 dash.lim.apps=1 | b.test  20 visits | b.test node 1.0 MiB "},
      {"a site moved to another owner", [&] { return save("a", "a.test", "bob", true); },
       "dash.card.sites=3 dash.card.apps=2 | a.test bob 30 visits | b.test bob 20 visits "
       "| shop.test alice 20 visits | a.test node 1.0 MiB | b.test node 1.0 MiB ",
       "dash.lim.sites=1 dash.lim.apps=0 | shop.test  20 visits ",
       "dash.lim.sites=2 dash.lim.apps=2 | a.test  30 visits | b.test  20 visits "
       "| a.test node 1.0 MiB | b.test node 1.0 MiB "},
      {"a site removed", [&] { return p.srv->store->Delete("sites", "b"); },
       "dash.card.sites=2 dash.card.apps=1 | a.test bob 30 visits | shop.test alice 20 visits "
       "| a.test node 1.0 MiB ",
       "dash.lim.sites=1 dash.lim.apps=0 | shop.test  20 visits ",
       "dash.lim.sites=1 dash.lim.apps=1 | a.test  30 visits | a.test node 1.0 MiB "},
  };
  // The manager reads the same store the cases write to, and is declared before the page because
  // the page refers to it.
  site::Manager sites(*p.srv->store);
  auto page = pageOver(sites);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.change());
    EXPECT_EQ(shown(*page, "root"), c.root);
    EXPECT_EQ(shown(*page, "alice"), c.alice);
    EXPECT_EQ(shown(*page, "bob"), c.bob);
  }
  site::Manager reread(*p.srv->store);
  auto restarted = pageOver(reread);
  EXPECT_EQ(shown(*restarted, "root"), shown(*page, "root"));
  EXPECT_EQ(shown(*restarted, "alice"), shown(*page, "alice"));
  // Each owner's requests of the day, over the sites the owner has now.
  auto board = restarted->livePayload().TopAccounts;
  ASSERT_TRUE(board.has_value());
  std::vector<std::string> activity;
  for (const dashboard::RankRow& r : (*board)["activity"])
    activity.push_back(r.Label + " " + r.Value);
  // After the last case a (30) belongs to bob and c (20) to alice, while the requests of the
  // removed b count for nobody.
  EXPECT_EQ(activity, (std::vector<std::string>{"bob 30 hits", "alice 20 hits"}));
}

// The FTP accounts an account's dashboard counts against its limit follow the FTP records as
// they are saved, moved to another owner, spoilt and removed, at the first view after the
// change and the second; the server's, in the live vitals, counts the same records.
TEST(DashboardPanel, TheFTPCountsFollowTheRecords) {
  Panel p;
  p.AddAccount("alice");
  p.AddAccount("bob");
  state::Store& store = *p.srv->store;
  // The lambda returns nothing because a fatal assertion can only be used in a function without a
  // result.
  auto save = [&](const std::string& name, const std::string& owner) {
    model::FTPUser u;
    u.Name = name;
    u.Owner = owner;
    ASSERT_TRUE(state::Save(store, ftp::kKind, name, u));
  };
  auto T = [](std::string_view key) { return std::string(key); };
  // Asks the panel's own page, with its real FTP subsystem behind it. If the limit row is missing
  // the result is -1, which no case expects, so it cannot pass for a count of 0.
  auto used = [&](const std::string& user) {
    auth::Session s;
    s.User = user;
    s.Role = "user";
    for (const dashboard::LimitRow& r : p.srv->dashboardPage->buildDashboard(s, T).Limits)
      if (r.Label == "dash.lim.ftp") return r.Used;
    return int64_t{-1};
  };
  // Each change starts from the records the previous case left. After the move bob has bob_up and
  // alice_logs, so 2; spoiling bob_up brings him to 1, and removing alice_up leaves alice with 0.
  struct Case {
    const char* name;
    std::function<void()> change;
    int64_t alice, bob;
  } cases[] = {
      {"none yet", [] {}, 0, 0},
      {"two of alice's and one of bob's",
       [&] {
         save("alice_up", "alice");
         save("alice_logs", "alice");
         save("bob_up", "bob");
       },
       2, 1},
      {"one of alice's moved to bob", [&] { save("alice_logs", "bob"); }, 1, 2},
      {"one no longer readable",
       [&] { ASSERT_TRUE(store.SaveText(ftp::kKind, "bob_up", "name = [")); }, 1, 1},
      {"one removed", [&] { ASSERT_TRUE(store.Delete(ftp::kKind, "alice_up")); }, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // The first view has to notice the change, and the second may answer from what the first one
    // kept. Both must give the same figures.
    for (const char* view : {"first view", "second view"}) {
      SCOPED_TRACE(view);
      EXPECT_EQ(used("alice"), c.alice);
      EXPECT_EQ(used("bob"), c.bob);
    }
  }
  // Of the two records left, alice_logs can be read and bob_up cannot, so the server-wide count is
  // 1 as well.
  EXPECT_EQ(p.srv->dashboardPage->livePayload().Metrics.FTPAccts, 1);
}

TEST(DashboardServices, WebServersTheStackDoesNotUseShowAsNotInstalled) {
  // Builds new rows for each case, because the marking changes the groups it is given and would
  // otherwise carry over into the next case.
  auto rows = [] {
    health::PanelSvcGroup g;
    g.Name = "Web";
    // Covers the different outcomes: two stopped web servers that a variant may or may not use, a
    // running one that no variant here names, and a PHP service, which is no web server and keeps
    // its failed state in each case.
    for (auto [unit, active] : {std::pair{"nginx.service", false},
                                {"apache2.service", false},
                                {"haproxy.service", true},
                                {"php8.2-fpm.service", false}}) {
      health::PanelSvcRow r;
      r.Unit = unit;
      r.Active = active;
      r.Status = active ? "Running" : "Stopped";
      r.StatusClass = active ? "ok" : "err";
      g.Svcs.push_back(r);
    }
    return std::vector<health::PanelSvcGroup>{g};
  };
  struct Case {
    const char* variant;
    std::vector<std::string> classes;  // nginx, apache2, haproxy, php-fpm
  };
  const Case cases[] = {
      {"", {"none", "none", "ok", "err"}},
      {"nginx", {"err", "none", "ok", "err"}},
      {"nginx-apache", {"err", "err", "ok", "err"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    // The match is on part of the name, so "nginx-apache" needs both servers on the host and is
    // skipped if either is missing. The empty variant matches neither test and is checked on any
    // host.
    if (std::string_view(c.variant).find("nginx") != std::string_view::npos &&
        !webstack::NginxInstalled()) {
      continue;  // the arrangement counts only the servers present on the host
    }
    if (std::string_view(c.variant).find("apache") != std::string_view::npos &&
        !webstack::ApacheInstalled()) {
      continue;
    }
    auto groups = rows();
    markUninstalledWebServers(groups, c.variant);
    std::vector<std::string> got;
    for (const auto& r : groups[0].Svcs) got.push_back(r.StatusClass);
    EXPECT_EQ(got, c.classes);
    // The text must change together with the class: nginx reads "Not installed" for the empty
    // variant and stays "Stopped" where the variant uses it.
    EXPECT_EQ(groups[0].Svcs[0].Status, c.classes[0] == "none" ? "Not installed" : "Stopped");
  }
}

}  // namespace
}  // namespace panel::server
