/*
 * Checks the Users page on two levels. The UsersList tests call the plain steps (filter, sort,
 * page, build a row) on values made in memory, and one of them goes on through the users_table
 * template to compare the finished HTML. The UsersPageTest tests send requests to a whole Panel
 * and look at the reply, the stored records and, where a user is created or adopted, the host's
 * users inside InUserSandbox. Those tests call Start before their first request, because the
 * panel, the session cookie and the CSRF token that Post and Get rely on come from it.
 */
#include "internal/server/accounts/users.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/account/account.h"
#include "internal/base/strings.h"
#include "internal/codec/template.h"
#include "internal/cron/cron.h"
#include "internal/dns/zone.h"
#include "internal/httpd/test_server.h"
#include "internal/model/site.h"
#include "internal/model/user.h"
#include "internal/server/accounts/users_testing.h"
#include "internal/server/server_test_fixture.h"
#include "internal/server/userprefs.h"
#include "internal/state/state.h"
#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/process.h"
#include "internal/web/templates_testing.h"

namespace panel::server {
namespace {

using servertest::Panel;
using servertest::Reply;
using userstest::FakeHostTools;
using userstest::InUserSandbox;

// created is an offset in seconds from 1,700,000,000, which is 2023-11-14 22:13:20 UTC. The rows
// below therefore show 2023-11-14 by default and 2023-11-15 for an offset of 86400. The UID is
// left at its default, which the rows print as 0.
model::Account acct(std::string user, std::string plan = "Default", int64_t created = 0) {
  model::Account a;
  a.Username = std::move(user);
  a.Plan = std::move(plan);
  a.Created = base::Time::FromUnix(1'700'000'000 + created);
  return a;
}

// Reduces the list to names, so that a failed comparison prints the order instead of pointers. The
// accounts pointed into must still be alive.
std::vector<std::string> names(const std::vector<const model::Account*>& list) {
  std::vector<std::string> out;
  for (const model::Account* a : list) out.push_back(a->Username);
  return out;
}

TEST(UsersList, SearchMatchesNameOrPlanInAnyCase) {
  std::vector<model::Account> all = {acct("alice", "gold-2"), acct("bob", "Silver"),
                                     acct("goldsmith", "Default")};
  // The blanks around the text and its case are ignored: alice is found by her plan gold-2,
  // goldsmith by the name, and bob on Silver by neither.
  EXPECT_EQ(names(filterAccounts(all, " GOLD ")), (std::vector<std::string>{"alice", "goldsmith"}));
  EXPECT_EQ(names(filterAccounts(all, "")).size(), 3u);
  EXPECT_TRUE(filterAccounts(all, "platinum").empty());
}

TEST(UsersList, SortKeysAndDirections) {
  // disk_mb per plan: the allowance decides, not the disk in use; 0 (unlimited) sorts first.
  std::map<std::string, model::Plan> plans;
  plans["Big"].DiskMB = 1000;
  plans["Big"].TrafficMB = 5;
  plans["Free"].DiskMB = 0;
  plans["Free"].TrafficMB = 50;
  // The written return type matters: without it the lambda would return a copy, and the reference
  // sortAccounts receives would dangle. The map's operator[] adds a missing plan, so both plan
  // names are filled in above.
  auto effective = [&](const model::Account& a) -> const model::Plan& { return plans[a.Plan]; };
  // In user-name order, as the records come. Two accounts share each plan, which gives the plan,
  // disk and traffic sorts ties to settle, and the creation offsets 3, 1, 2, 4 differ from the
  // name order.
  std::vector<model::Account> start = {acct("ann", "Big", 3), acct("bea", "Free", 1),
                                       acct("cid", "Big", 2), acct("dan", "Free", 4)};
  // An unknown key such as "size" falls back to the user-name order. The descending cases differ
  // in their ties: by plan, dan comes before bea, so accounts of one plan are reversed as well,
  // while by disk ann stays before cid, since equal allowances keep the order they came in.
  struct Case {
    const char* query;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"ann", "bea", "cid", "dan"}},
      {"sort=size", {"ann", "bea", "cid", "dan"}},
      {"sort=user&dir=desc", {"dan", "cid", "bea", "ann"}},
      {"sort=plan", {"ann", "cid", "bea", "dan"}},
      {"sort=plan&dir=desc", {"dan", "bea", "cid", "ann"}},
      {"sort=disk", {"bea", "dan", "ann", "cid"}},
      {"sort=disk&dir=desc", {"ann", "cid", "bea", "dan"}},
      {"sort=traffic", {"ann", "cid", "bea", "dan"}},
      {"sort=created", {"bea", "cid", "ann", "dan"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = httpd::httptest::NewRequest("GET", std::string("/app/users?") + c.query, {});
    std::vector<const model::Account*> list;
    // Filled anew for each case: the sort is stable, so an order left by the previous case would
    // show through in the ties.
    for (const model::Account& a : start) list.push_back(&a);
    sortAccounts(list, usersSortOf(*r), effective);
    EXPECT_EQ(names(list), c.want);
  }
}

// from and to form a half-open range of row indexes: page 2 of 60 is rows 25 up to but not
// including 50, and page 3 stops at 60. No rows still make one page with an empty range, and
// exactly 25 rows don't open a second page.
TEST(UsersList, PagingHoldsThePageInRange) {
  struct Case {
    int64_t total;
    const char* page;
    int64_t wantPage, wantPages, from, to;
  } cases[] = {
      {0, "", 1, 1, 0, 0},     {60, "", 1, 3, 0, 25},    {60, " 2 ", 2, 3, 25, 50},
      {60, "3", 3, 3, 50, 60}, {60, "9", 3, 3, 50, 60},  {60, "0", 1, 3, 0, 25},
      {60, "-4", 1, 3, 0, 25}, {60, "two", 1, 3, 0, 25}, {25, "2", 1, 1, 0, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " page " + c.page);
    // This overload fixes the page size at kUsersPerPage, so 60 rows make 3 pages. A page past the
    // end becomes the last one, and 0, a negative number or a word becomes page 1.
    Paging p = pageOf(c.total, c.page);
    EXPECT_EQ(p.page, c.wantPage);
    EXPECT_EQ(p.pages, c.wantPages);
    EXPECT_EQ(p.from, c.from);
    EXPECT_EQ(p.to, c.to);
  }
}

TEST(UsersList, ImportableUsersAreHostUsersInRangeWithoutAccount) {
  std::vector<system::SysUser> host = {{"sys", 999, "/var/sys", "/bin/sh"},
                                       {"first", 1000, "/home/first", "/bin/bash"},
                                       {"taken", 1001, "/home/taken", "/bin/bash"},
                                       {"last", 64999, "/home/last", "/bin/sh"},
                                       {"edge", 65000, "/home/edge", "/bin/sh"},
                                       {"nobody", 65534, "/nonexistent", "/usr/sbin/nologin"}};
  // Both ends of the UID range are tested from either side: 1000 and 64999 are offered, 999 and
  // 65000 are not. "taken" is in range and drops out because an account already has that name. The
  // result keeps the host's order.
  std::vector<ImportableUser> got = importableUsers(host, {acct("taken")});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Username, "first");
  EXPECT_EQ(got[0].UID, 1000);
  EXPECT_EQ(got[1].Username, "last");
}

// Each line of the list as the page writes it, for every way an account's cells differ: the
// amounts against unlimited, near and reached allowances, the state pills, no plan, no
// creation time, overrides, a cage and a name the page must escape in text and in a link.
TEST(UsersList, EachLineShowsItsAccountsStateAndAmounts) {
  // Plans count allowances in units of 1048576 bytes while usage::Figures counts bytes, so the
  // usage figures below are multiplied by this.
  constexpr int64_t kMB = 1048576;
  // A 0 stands for no limit and is shown as ∞, which is why the CPU and memory caps default to it.
  auto planOf = [](int64_t diskMB, int64_t trafficMB, int64_t cpu = 0, int64_t memMB = 0) {
    model::Plan p;
    p.DiskMB = diskMB;
    p.TrafficMB = trafficMB;
    p.Resources.CPUQuotaPercent = cpu;
    p.Resources.MemoryMaxMB = memMB;
    return p;
  };
  // Takes the account by value and returns the changed copy, so that a case can set further fields
  // inside the array's initialiser.
  auto with = [](model::Account a, auto change) {
    change(a);
    return a;
  };
  struct Case {
    const char* name;
    model::Account account;
    model::Plan plan;
    usage::Figures used;
    // The whole row as it stands between the tbody tags, inner line breaks and indentation
    // included, so a change of white space in the template's row fails here too.
    std::string want;
  };
  // The levels are tested at their edges: 900 of 1000 MiB is exactly 90 % and already "near", and
  // 10 of 10 MiB is already "over". Units change at 1024, so 1000 stays "1000.0 MiB" while 10000
  // becomes 10000 / 1024 = "9.8 GiB"; the 300 odd bytes above 5 MiB vanish in the rounding to one
  // decimal.
  const Case cases[] = {
      {"unlimited, nothing used",
       acct("alice"),
       planOf(0, 0),
       {},
       R"(<tr>
    <td><a href="/app/users/alice"><strong>alice</strong></a></td>
    <td class="mono">0</td>
    <td>Default</td>
    <td>no</td>
    <td>∞</td>
    <td>∞</td>
    <td><span class="amount">0 B / ∞</span></td>
    <td><span class="amount">0 B / ∞</span></td>
    <td class="mono">2023-11-14</td>
    <td><a class="btn sm" href="/app/users/alice">Edit</a></td>
  </tr>)"},
      {"within the allowances",
       acct("bob", "Gold", 86400),
       planOf(1000, 10000),
       {.Traffic = 1536 * kMB, .Disk = 5 * kMB + 300},
       R"(<tr>
    <td><a href="/app/users/bob"><strong>bob</strong></a></td>
    <td class="mono">0</td>
    <td>Gold</td>
    <td>no</td>
    <td>∞</td>
    <td>∞</td>
    <td><span class="amount">5.0 MiB / 1000.0 MiB</span></td>
    <td><span class="amount">1.5 GiB / 9.8 GiB</span></td>
    <td class="mono">2023-11-15</td>
    <td><a class="btn sm" href="/app/users/bob">Edit</a></td>
  </tr>)"},
      {"near the disk allowance",
       acct("carol", "Gold"),
       planOf(1000, 10000),
       {.Traffic = 0, .Disk = 900 * kMB},
       R"(<tr>
    <td><a href="/app/users/carol"><strong>carol</strong></a></td>
    <td class="mono">0</td>
    <td>Gold</td>
    <td>no</td>
    <td>∞</td>
    <td>∞</td>
    <td><span class="amount near">900.0 MiB / 1000.0 MiB <span class="pill warn">near</span></span></td>
    <td><span class="amount">0 B / 9.8 GiB</span></td>
    <td class="mono">2023-11-14</td>
    <td><a class="btn sm" href="/app/users/carol">Edit</a></td>
  </tr>)"},
      {"traffic allowance reached, disk over",
       acct("dave", "Gold"),
       planOf(1, 10),
       {.Traffic = 10 * kMB, .Disk = 3 * kMB},
       R"(<tr>
    <td><a href="/app/users/dave"><strong>dave</strong></a></td>
    <td class="mono">0</td>
    <td>Gold</td>
    <td>no</td>
    <td>∞</td>
    <td>∞</td>
    <td><span class="amount over">3.0 MiB / 1.0 MiB <span class="pill err">over</span></span></td>
    <td><span class="amount over">10.0 MiB / 10.0 MiB <span class="pill err">over</span></span></td>
    <td class="mono">2023-11-14</td>
    <td><a class="btn sm" href="/app/users/dave">Edit</a></td>
  </tr>)"},
      {"suspended",
       with(acct("erin"), [](auto& a) { a.Suspended = true; }),
       planOf(0, 0),
       {},
       R"(<tr>
    <td><a href="/app/users/erin"><strong>erin</strong></a> <span class="pill warn">suspended</span></td>
    <td class="mono">0</td>
    <td>Default</td>
    <td>no</td>
    <td>∞</td>
    <td>∞</td>
    <td><span class="amount">0 B / ∞</span></td>
    <td><span class="amount">0 B / ∞</span></td>
    <td class="mono">2023-11-14</td>
    <td><a class="btn sm" href="/app/users/erin">Edit</a></td>
  </tr>)"},
      {"suspended for its traffic",
       with(acct("frank"),
            [](auto& a) {
              // Both flags are set, yet the row is expected to carry the "over traffic" pill
              // alone: the more specific reason replaces the plain "suspended" one.
              a.Suspended = true;
              a.TrafficSuspended = true;
            }),
       planOf(0, 10),
       {.Traffic = 11 * kMB},
       R"(<tr>
    <td><a href="/app/users/frank"><strong>frank</strong></a> <span class="pill err" title="Auto-suspended — over the monthly traffic limit">over traffic</span></td>
    <td class="mono">0</td>
    <td>Default</td>
    <td>no</td>
    <td>∞</td>
    <td>∞</td>
    <td><span class="amount">0 B / ∞</span></td>
    <td><span class="amount over">11.0 MiB / 10.0 MiB <span class="pill err">over</span></span></td>
    <td class="mono">2023-11-14</td>
    <td><a class="btn sm" href="/app/users/frank">Edit</a></td>
  </tr>)"},
      {"no plan and no creation time",
       with(acct("gina", ""), [](auto& a) { a.Created = base::Time(); }),
       planOf(0, 0),
       {},
       R"(<tr>
    <td><a href="/app/users/gina"><strong>gina</strong></a></td>
    <td class="mono">0</td>
    <td>—</td>
    <td>no</td>
    <td>∞</td>
    <td>∞</td>
    <td><span class="amount">0 B / ∞</span></td>
    <td><span class="amount">0 B / ∞</span></td>
    <td class="mono"></td>
    <td><a class="btn sm" href="/app/users/gina">Edit</a></td>
  </tr>)"},
      {"overrides, caps and a cage",
       with(acct("hank", "Silver"),
            [](auto& a) {
              // One overridden section is enough for the pill that links to the overrides. The
              // caps in the row, 150% and 512 MB, come from the effective plan passed beside the
              // account, not from the account's own fields.
              a.Overridden = {"resources"};
              a.Jailed = true;
              a.UID = 10042;
            }),
       planOf(0, 0, 150, 512),
       {},
       R"(<tr>
    <td><a href="/app/users/hank"><strong>hank</strong></a> <a class="pill info" href="/app/users/hank?sec=overrides" title="Has plan overrides">override</a></td>
    <td class="mono">10042</td>
    <td>Silver</td>
    <td>jailed</td>
    <td>150%</td>
    <td>512 MB</td>
    <td><span class="amount">0 B / ∞</span></td>
    <td><span class="amount">0 B / ∞</span></td>
    <td class="mono">2023-11-14</td>
    <td><a class="btn sm" href="/app/users/hank">Edit</a></td>
  </tr>)"},
      {"a name to escape",
       acct("o'k&<b>"),
       planOf(0, 0),
       {},
       R"(<tr>
    <td><a href="/app/users/o%27k&amp;%3cb%3e"><strong>o&#39;k&amp;&lt;b&gt;</strong></a></td>
    <td class="mono">0</td>
    <td>Default</td>
    <td>no</td>
    <td>∞</td>
    <td>∞</td>
    <td><span class="amount">0 B / ∞</span></td>
    <td><span class="amount">0 B / ∞</span></td>
    <td class="mono">2023-11-14</td>
    <td><a class="btn sm" href="/app/users/o%27k&amp;%3cb%3e">Edit</a></td>
  </tr>)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UserRow> rows = {userRowOf(c.account, c.plan, c.used)};
    // The values the table reads besides its rows: the sort key for the headings and the totals
    // for the pager. One account on one page keeps the pager at its simplest.
    tmpl::Value data =
        tmpl::Map{{"Body", tmpl::Map{{"Accounts", codec::TemplateValue(std::move(rows))},
                                     {"Sort", "user"},
                                     {"Total", int64_t{1}},
                                     {"Page", int64_t{1}},
                                     {"Pages", int64_t{1}}}}};
    // Renders the table's template alone, without the page around it, so no panel or session is
    // needed.
    std::string page =
        web::webtest::render(R"({{template "users_table" .}})", data, {"users.html"});
    // The search for the opening tag is asserted before its position is used in the arithmetic
    // below, where 7 is the length of "<tbody>".
    size_t from = page.find("<tbody>"), to = page.find("</tbody>");
    ASSERT_NE(from, std::string::npos) << page;
    EXPECT_EQ(base::TrimSpace(std::string_view(page).substr(from + 7, to - from - 7)), c.want);
  }
}

// Fake service manager and quota tools, made before the panel so that its tasks never see the
// PATH change. The user tools are the host's own: tests that create users run in InSandbox.
class UsersPageTest : public ::testing::Test {
 protected:
  // Called by each test rather than from SetUp, because some tests must first enter the sandbox or
  // add host users. The cookie comes before the token, which is issued for that session.
  void Start() {
    panel = std::make_unique<Panel>();
    cookie = panel->Cookie("root", "admin");
    csrf = panel->CSRF(cookie);
  }
  // form must already be URL-encoded; the token is put in front of it. extra takes further
  // arguments, such as the headers that mark an htmx request.
  Reply Post(const std::string& form, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-H", "Cookie: " + cookie, "--data",
                                     "csrf=" + csrf + "&" + form};
    args.insert(args.end(), extra.begin(), extra.end());
    return panel->Do("POST", "/app/users", args);
  }
  // query brings its own question mark, and an empty one asks for the plain list.
  Reply Get(const std::string& query = "", std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-H", "Cookie: " + cookie};
    args.insert(args.end(), extra.begin(), extra.end());
    return panel->Do("GET", "/app/users" + query, args);
  }
  // Lets the server's own request parser split and decode a redirect address, so tests compare the
  // readable message rather than its percent-encoded form.
  static std::string queryParam(const std::string& url, const std::string& key) {
    auto u = httpd::httptest::NewRequest("GET", url, {});
    return u->URL.Query().Get(key);
  }

  // Declared ahead of panel, so it is also destroyed after it: the tools are still in place while
  // the panel shuts down.
  FakeHostTools host;
  std::unique_ptr<Panel> panel;
  std::string cookie, csrf;
};

TEST_F(UsersPageTest, OnlyAdministratorsReachTheList) {
  Start();
  panel->AddAccount("alice");
  std::string user = panel->Cookie("alice", "user");
  // Her session is valid, so the answer is a refusal and not a way to the sign-in. It covers her
  // own account's page under the same path as well.
  EXPECT_EQ(panel->Do("GET", "/app/users", {"-H", "Cookie: " + user}).status, 403);
  EXPECT_EQ(panel->Do("GET", "/app/users/alice", {"-H", "Cookie: " + user}).status, 403);
  Reply rep = Get();
  ASSERT_EQ(rep.status, 200);
  EXPECT_NE(rep.body.find(R"(href="/app/users/alice")"), std::string::npos);
  EXPECT_NE(rep.body.find(R"(id="users-create")"), std::string::npos);
}

TEST_F(UsersPageTest, TablePagesAndSearchAnswerOnlyTheTableToHtmx) {
  Start();
  // Two digits keep the name order equal to the number order, so page 1 ends with user24 and page
  // 2 holds user25 to user29.
  for (int i = 0; i < 30; ++i) panel->AddAccount(fmt::format("user{:02}", i));
  // The second header names the element to be replaced; the reply is then expected to be that
  // table without the page frame or the create card.
  std::vector<std::string> hx = {"-H", "HX-Request: true", "-H", "HX-Target: users-table"};
  Reply rep = Get("?page=2", hx);
  ASSERT_EQ(rep.status, 200);
  EXPECT_TRUE(rep.body.find("<html") == std::string::npos) << rep.body.substr(0, 200);
  EXPECT_EQ(rep.body.find(R"(id="users-create")"), std::string::npos);
  EXPECT_NE(rep.body.find("user29"), std::string::npos);
  // The name is matched between tags, as the row writes it. user24 is the last row of page 1, so
  // its absence shows that the cut falls at 25.
  EXPECT_EQ(rep.body.find(">user24<"), std::string::npos);
  EXPECT_NE(rep.body.find("Page 2 of 2"), std::string::npos);
  // The pager's links carry the sort along, and the ampersand is escaped because it stands in an
  // attribute.
  EXPECT_NE(rep.body.find("/app/users?sort=user&amp;page=1"), std::string::npos);

  // USER0 matches user00 to user09 whatever the case. The pill shows these 10 matches, not the 30
  // accounts of the host.
  rep = Get("?q=USER0&sort=user&dir=desc", hx);
  EXPECT_NE(rep.body.find(R"(<span class="pill">10</span>)"), std::string::npos);
  EXPECT_LT(rep.body.find(">user09<"), rep.body.find(">user00<"));

  // A whole-page request draws the frame around the table.
  EXPECT_NE(Get("?page=2").body.find("<html"), std::string::npos);
}

TEST_F(UsersPageTest, RefusedCreatesAnswerTheCardOrTheListWithTheError) {
  Start();
  ASSERT_TRUE(
      panel->srv->cfg.Update([](config::Config& c) { c.RestrictedUsernames = {"Billing"}; }));
  // In a form "+" is a blank, so the third name arrives with blanks around it and still meets the
  // restricted "Billing", trimmed and in any case. "Nginx" has a capital just as "Alice" does but
  // gets the reserved message, so the reserved names are looked at before the form of the name.
  struct Case {
    const char* username;
    std::string err;
  } cases[] = {
      {"bob_web",
       "Create failed: username &#34;bob_web&#34; can&#39;t contain an underscore — use a hyphen"},
      {"Nginx", "Username &#34;Nginx&#34; is reserved — choose another."},
      {"+billing+", "Username &#34;billing&#34; is reserved — choose another."},
      {"root", "Create failed: system user &#34;root&#34; already exists"},
      {"Alice", "Create failed: invalid username &#34;Alice&#34;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.username);
    // With the htmx header a refusal answers 422 and the create card alone, so the form can show
    // the error without the list being drawn again.
    Reply rep =
        Post(std::string("action=create&username=") + c.username, {"-H", "HX-Request: true"});
    EXPECT_EQ(rep.status, 422);
    EXPECT_NE(rep.body.find(R"(id="users-create")"), std::string::npos);
    EXPECT_EQ(rep.body.find(R"(id="users-table")"), std::string::npos);
    EXPECT_NE(rep.body.find(c.err), std::string::npos) << rep.body;
  }
  // A plain form is sent back to the list with the error in the address.
  Reply rep = Post("action=create&username=www-data");
  EXPECT_EQ(rep.status, 303);
  // Taken from the decoded address, so the quotes are plain here, whereas the card above has them
  // escaped as HTML.
  EXPECT_EQ(queryParam(rep.header.Get("Location"), "err"),
            "Username \"www-data\" is reserved — choose another.");
  // None of the refusals, by htmx or plain form, got as far as starting a job.
  EXPECT_TRUE(panel->srv->jobs->AllJobs().empty());
}

TEST_F(UsersPageTest, DeleteNeedsTheTypedNameAndAnExistingAccount) {
  Start();
  panel->AddAccount("alice");
  // The order of the checks shows in the messages: an empty name first, then a missing account,
  // even when the confirmation matches, and the confirmation last. It is compared exactly, so
  // "Alice" does not confirm "alice".
  struct Case {
    const char* form;
    const char* err;
  } cases[] = {
      {"username=", "No account specified."},
      {"username=nobody&confirm_name=nobody", "No such account: nobody"},
      {"username=alice&confirm_name=Alice",
       "Type the account name exactly to confirm the deletion."},
      {"username=alice", "Type the account name exactly to confirm the deletion."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    Reply rep = Post(std::string("action=delete&") + c.form);
    EXPECT_EQ(rep.status, 303);
    EXPECT_EQ(queryParam(rep.header.Get("Location"), "err"), c.err);
  }
  // Sites that can't be listed can't be removed first: the account stays, and says why.
  ASSERT_TRUE(panel->srv->store->SaveText("sites", "broken.example", "domain = [unclosed"));
  // The record saved above is not valid text for a site, so its owner can't be read. One such
  // record is enough to stop the deletion, although nothing ties it to alice.
  Reply rep = Post("action=delete&username=alice&confirm_name=alice");
  EXPECT_EQ(rep.status, 303);
  // Only the beginning is compared, as the rest is the text of the underlying error.
  EXPECT_TRUE(queryParam(rep.header.Get("Location"), "err")
                  .starts_with("Delete failed: removing its sites failed: "))
      << rep.header.Get("Location");
  EXPECT_TRUE(panel->srv->store->Exists("accounts", "alice"));
}

TEST_F(UsersPageTest, ImportRefusesServiceAccountsAndRestrictedNames) {
  Start();
  ASSERT_TRUE(
      panel->srv->cfg.Update([](config::Config& c) { c.RestrictedUsernames = {"billing"}; }));
  for (const char* name : {"www-data", "BILLING"}) {
    SCOPED_TRACE(name);
    // The page comes back with the adopt form open and the refusal in it.
    Reply rep = Post(std::string("action=import&username=") + name);
    // Unlike a refused create from a plain form, which redirects, a refused adoption answers 422
    // with the page itself, even without the htmx header.
    EXPECT_EQ(rep.status, 422);
    EXPECT_TRUE(servertest::has(
        rep, "is reserved for a system service and can&#39;t be managed as an account."))
        << rep.body;
    EXPECT_TRUE(servertest::has(rep, R"(id="users-adopt" open)"));
  }
  EXPECT_TRUE(panel->srv->store->List("accounts")->empty());
}

// A host with more users to adopt than a select lists: the page names none of them (the form's
// field asks for suggestions), a typed name that is no such user is refused beside what was
// typed, and one that is becomes an account.
TEST_F(UsersPageTest, AdoptFormPastFiftyHostUsersIsASearchFieldTheServerChecks) {
  // The test adds lines to /etc/passwd, so it has to run inside the sandbox. An ASSERT that fails
  // in the lambda leaves the lambda alone, not the whole test.
  InUserSandbox(21000, [&] {
    std::string users;
    // The UIDs run from 30000 to 30059, inside the range that may be adopted, so the number of
    // users is what turns the select into a search field.
    for (int i = 0; i < 60; ++i)
      users += fmt::format("legacy{0}:x:{1}:{1}::/home/legacy{0}:/bin/bash\n", i, 30000 + i);
    // Appends, keeping the users already there. The stream is a temporary, so the lines are
    // flushed and the file closed at the end of this statement, before the panel starts.
    std::ofstream("/etc/passwd", std::ios::app) << users;
    Start();
    Reply page = Get();
    ASSERT_EQ(page.status, 200);
    EXPECT_TRUE(servertest::has(page, R"(data-account-suggest="system")")) << page.body;
    // As a prefix this also rules out legacy10 to legacy19.
    EXPECT_FALSE(servertest::has(page, "legacy1"));

    Reply refused = Post("action=import&username=ghost");
    EXPECT_EQ(refused.status, 422);
    EXPECT_TRUE(servertest::has(refused, "system user &#34;ghost&#34; does not exist"))
        << refused.body;
    EXPECT_TRUE(servertest::has(refused, R"(value="ghost")"));
    EXPECT_TRUE(servertest::has(refused, R"(aria-invalid="true")"));
    EXPECT_TRUE(panel->srv->store->List("accounts")->empty());

    Reply adopted = Post("action=import&username=legacy7");
    EXPECT_EQ(adopted.status, 303) << adopted.body;
    auto acct = panel->srv->accountMgr->Get("legacy7");
    ASSERT_TRUE(acct) << acct.error().message();
    // Adoption keeps the host's UID, here 30000 + 7, rather than assigning a new one.
    EXPECT_EQ(acct->UID, 30007);
  });
}

TEST_F(UsersPageTest, CreateRunsAsAJobAndDeleteRemovesTheUser) {
  InUserSandbox(20000, [&] {
    Start();
    Reply rep = Post("action=create&username=alice&email=alice%40example.com&welcome=on");
    ASSERT_EQ(rep.status, 303) << rep.body;
    std::string job = queryParam(rep.header.Get("Location"), "job");
    ASSERT_FALSE(job.empty()) << rep.header.Get("Location");
    // The redirect comes back once the job is started, so the host user, the home and the profile
    // can be checked only after this wait. The log is printed when the job fails.
    ASSERT_TRUE(panel->srv->jobs->Wait(job)) << *panel->srv->jobs->Log(job);

    auto ids = system::Lookup("alice");
    ASSERT_TRUE(ids) << *panel->srv->jobs->Log(job);
    std::string log = *panel->srv->jobs->Log(job);
    EXPECT_NE(log.find(fmt::format("Account alice created (uid {}).", ids->UID)), std::string::npos)
        << log;
    // The mailer is not set up here: the flash says why no mail went out.
    EXPECT_NE(log.find("Welcome email not sent: "), std::string::npos) << log;
    EXPECT_EQ(system::CurrentShell("alice"), "/usr/sbin/nologin");
    // lstat does not follow links, so a symbolic link in place of the home would be judged by
    // itself. The owner must be the new user, and others may not write there.
    struct stat st {};
    ASSERT_EQ(::lstat("/home/alice", &st), 0);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(ids->UID));
    EXPECT_FALSE(st.st_mode & S_IWOTH);
    // The address from the form ends up in the user's profile, which is kept apart from the
    // account record.
    EXPECT_EQ(userProfile(*panel->srv->store, "alice").Email, "alice@example.com");

    // The list follows the job's log.
    Reply page = Get("?job=" + job);
    EXPECT_NE(page.body.find(R"(id="jobcard")"), std::string::npos);
    EXPECT_NE(page.body.find("Create account alice"), std::string::npos);

    // A second create of the same name is refused in the form, without a job.
    rep = Post("action=create&username=alice", {"-H", "HX-Request: true"});
    EXPECT_EQ(rep.status, 422);
    EXPECT_NE(rep.body.find("Create failed: system user &#34;alice&#34; already exists"),
              std::string::npos);

    // Read before the deletion to have something to compare with. Afterwards the number must be
    // greater, and a failed read counts as -1, so it can't pass for an advance.
    auto generation = panel->srv->sessionGenerations->Current("alice");
    ASSERT_TRUE(generation);
    model::CronJob cronJob;
    cronJob.Owner = "alice";
    cronJob.Schedule = "* * * * *";
    cronJob.Command = "echo hi";
    ASSERT_TRUE(panel->srv->crons->saveCronJob(cronJob));
    rep = Post("action=delete&username=alice&confirm_name=alice", {"-H", "HX-Request: true"});
    // An htmx request gets 204 with the target in HX-Redirect: the browser would follow a 303
    // inside the background request, and htmx would never see the address.
    EXPECT_EQ(rep.status, 204);
    // Her sessions stay ended should the name be given to a new account (the generation moves
    // on with the deletion, and again with the password line the user's removal takes).
    EXPECT_GT(panel->srv->sessionGenerations->Current("alice").value_or(-1), *generation);
    EXPECT_EQ(queryParam(rep.header.Get("HX-Redirect"), "flash"), "Account alice deleted.");
    EXPECT_NE(rep.header.Get("HX-Trigger").find(R"("kind":"ok")"), std::string::npos);
    // The deletion has two sides that must both be gone: the user on the host and the account's
    // record in the store.
    EXPECT_FALSE(system::Exists("alice"));
    EXPECT_FALSE(panel->srv->store->Exists("accounts", "alice"));
    // A later account of the name starts without her cron jobs.
    EXPECT_TRUE(panel->srv->crons->listCronJobs("alice").empty());
    // remove_home was off: the home stays, out of the way of a later account of the name.
    EXPECT_NE(::lstat("/home/alice", &st), 0);
    // The home is renamed with a suffix that the test can't know beforehand, so the directory is
    // searched for the prefix.
    bool kept = false;
    for (const auto& e : std::filesystem::directory_iterator("/home"))
      kept = kept || e.path().filename().string().starts_with("alice.deleted-");
    EXPECT_TRUE(kept);
  });
}

// What an account owns, in the Part's order, each row linking to its list; nobody else's counts.
TEST_F(UsersPageTest, TheImpactCountsWhatTheAccountOwns) {
  Start();
  panel->AddAccount("alice");
  state::Store& store = *panel->srv->store;
  // Returns the key itself, so the expected labels below are translation keys and don't depend on
  // any language's wording.
  auto T = [](std::string_view key) { return std::string(key); };
  // Kinds of which the account owns nothing make no row, so a new account has an empty list
  // instead of rows with a zero.
  EXPECT_TRUE(panel->srv->usersPage->accountImpact(T, "alice").empty());

  for (auto [id, owner] :
       {std::pair{"a.example", "alice"}, {"b.example", "alice"}, {"c.example", "bob"}}) {
    // Two sites belong to alice and one to bob; a count of 3 below would mean that the owner was
    // ignored.
    model::Site site;
    site.ID = site.Domain = id;
    site.Owner = owner;
    ASSERT_TRUE(state::Save(store, "sites", id, site));
  }
  dns::Zone zone;
  zone.Name = "a.example";
  zone.Owner = "alice";
  ASSERT_TRUE(state::Save(store, "dnszones", "a.example", zone));
  model::CronJob job;
  job.ID = "0123456789ab";
  job.Owner = "alice";
  ASSERT_TRUE(state::Save(store, "cronjobs", job.ID, job));

  // Each row is flattened to count, label and link, so that one comparison checks the values,
  // their order and that no further row appears.
  std::vector<std::string> rows;
  for (const ImpactRow& r : panel->srv->usersPage->accountImpact(T, "alice"))
    rows.push_back(fmt::format("{} {} {}", r.Count, r.Label, r.Href));
  EXPECT_EQ(rows, (std::vector<std::string>{"2 ue.impact.sites /app/sites?owner=alice",
                                            "1 ue.impact.zones /app/domains?owner=alice",
                                            "1 ue.impact.cron /app/cron?owner=alice"}));
}

}  // namespace
}  // namespace panel::server
