/*
 * Checks the account pickers at three depths: suggestNames and unknownOwner called directly, the
 * suggest endpoint over HTTP, and the pages that embed a picker. The two function tests run tables
 * of cases on plain name lists. The endpoint test swaps the server's picker for one that reads a
 * temporary password file, then asks as an administrator, as an account and signed out. The last
 * test fills a panel with sixty accounts and reads the HTML to see that pickers became search
 * fields and that an unknown owner is refused.
 */
#include "internal/server/accounts/account_pick.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/temp_dir_testing.h"
#include "internal/codec/codec.h"
#include "internal/i18n/i18n.h"
#include "internal/server/accounts/importable.h"
#include "internal/server/server_test_fixture.h"

namespace panel::server {
namespace {

using servertest::Panel;
using servertest::Reply;

TEST(SuggestNames, StartingNamesFirstEachInNaturalOrderCutToTheCap) {
  // For "shop" the names starting with it are shop10, Shop2 and shop1, in natural order 1, 2, 10,
  // and those only holding it are bigshop3 and myshop; "other" drops out. Five names match, so a
  // max of 2 cuts three and sets more, while a max of 5 cuts none and leaves it false.
  std::vector<std::string> all = {"shop10", "Shop2", "myshop", "shop1", "bigshop3", "other"};
  struct Case {
    const char* name;
    // Given already in lower case, as suggestNames expects; the names keep their own case in the
    // answer, so "shop2" finds "Shop2".
    const char* lowered;
    size_t max;
    // With nothing typed every name starts with the text, so there is one group and bigshop3 comes
    // first.
    std::vector<std::string> want;
    bool more;
  } cases[] = {
      {"starting before holding",
       "shop",
       10,
       {"shop1", "Shop2", "shop10", "bigshop3", "myshop"},
       false},
      {"in any case", "shop2", 10, {"Shop2"}, false},
      {"cut with more", "shop", 2, {"shop1", "Shop2"}, true},
      {"exactly the cap is not more",
       "shop",
       5,
       {"shop1", "Shop2", "shop10", "bigshop3", "myshop"},
       false},
      {"nothing typed lists all",
       "",
       10,
       {"bigshop3", "myshop", "other", "shop1", "Shop2", "shop10"},
       false},
      {"nothing found", "zz", 10, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Suggestions got = suggestNames(all, c.lowered, c.max);
    EXPECT_EQ(got.names, c.want);
    EXPECT_EQ(got.more, c.more);
  }
}

// What the pickers' endpoint answers whom: an administrator every account (and "admin" or the
// host's users where asked), capped; an account user its own name only, and no other kind.
// The search field takes any text: only a name the picker offers passes, as typed.
TEST(UnknownOwner, OnlyAnOfferedNamePasses) {
  const std::vector<std::string> offered = {"alice", "bob"};
  using enum PickOwners;
  struct Case {
    const char* name;
    const char* typed;
    PickOwners owners;
    // nullopt means the name is accepted. A refusal repeats the text exactly as typed, so "Bob" is
    // refused with its capital although "bob" is offered, and an empty text leaves nothing before
    // the full stop.
    std::optional<std::string> want;
  } cases[] = {
      {"an account", "bob", accounts, std::nullopt},
      {"an account where the administrator owns too", "alice", accountsAndAdmin, std::nullopt},
      {"the administrator where it owns", "admin", accountsAndAdmin, std::nullopt},
      {"the administrator where accounts alone own", "admin", accounts,
       "There is no account named admin."},
      {"an account in another case", "Bob", accounts, "There is no account named Bob."},
      {"the start of an account", "al", accountsAndAdmin, "There is no account named al."},
      {"nothing", "", accountsAndAdmin, "There is no account named ."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The English catalog is passed because the expected refusals are spelled out in English.
    EXPECT_EQ(unknownOwner(offered, c.typed, *i18n::For("en"), c.owners), c.want);
  }
}

TEST(AccountPicker, AnswersEachSessionFromItsOwnScopeAndCaps) {
  Panel p;
  // Sixty names hold "user", three times kPickSuggestMax, so a search for it must be cut to user1
  // to user20 with more set.
  for (int i = 1; i <= 60; ++i) p.AddAccount("user" + std::to_string(i));
  // Does not hold "user", so a search for that as alice must come back empty rather than with the
  // other accounts.
  p.AddAccount("alice");
  // Host users: two without account, one with, one below the accounts' ids.
  base::TempDir etc("pick-passwd");
  std::string passwdPath = etc.path() + "/passwd";
  // The unnamed stream closes at the end of the statement, so the lines are on disk before
  // anything reads the file. Only legacy1 and legacy2 should be offered: root and daemonish have
  // ids too low, and user7 is already an account.
  std::ofstream(passwdPath) << "root:x:0:0:root:/root:/bin/bash\n"
                               "daemonish:x:999:999::/var/lib/d:/usr/sbin/nologin\n"
                               "legacy1:x:2001:2001::/home/legacy1:/bin/bash\n"
                               "user7:x:2007:2007::/home/user7:/bin/bash\n"
                               "legacy2:x:2002:2002::/home/legacy2:/bin/bash\n";
  system::PasswdFile passwd(passwdPath, system::ParsePasswd);
  ImportableCache importable(*p.srv->accountMgr, passwd);
  // Replaces the server's own picker so that the answers don't depend on the users of the machine
  // running the test. The deps hold references, so importable has to stay alive for every request
  // below.
  p.srv->accountPicker = std::make_unique<AccountPicker>(
      AccountPickerDeps{.accounts = *p.srv->accountMgr, .importable = importable});
  std::string admin = p.Cookie("root", "admin"), alice = p.Cookie("alice", "user");

  struct Case {
    const char* name;
    // A reference to one of the two cookies made above, which outlive the table.
    const std::string& cookie;
    std::string query;
    int status;
    std::vector<std::string> names;  // checked when status is 200
    bool more;
  } cases[] = {
      {"an administrator's search",
       admin,
       "q=USER5",
       200,
       {"user5", "user50", "user51", "user52", "user53", "user54", "user55", "user56", "user57",
        "user58", "user59"},
       false},
      {"holding after starting",
       admin,
       "q=r1",
       200,
       {"user1", "user10", "user11", "user12", "user13", "user14", "user15", "user16", "user17",
        "user18", "user19"},
       false},
      {"the answer is capped",
       admin,
       "q=user",
       200,
       {"user1",  "user2",  "user3",  "user4",  "user5",  "user6",  "user7",
        "user8",  "user9",  "user10", "user11", "user12", "user13", "user14",
        "user15", "user16", "user17", "user18", "user19", "user20"},
       true},
      {"owners hold the administrator's own", admin, "kind=owners&q=adm", 200, {"admin"}, false},
      {"accounts do not", admin, "kind=accounts&q=adm", 200, {}, false},
      {"the host's users without account",
       admin,
       "kind=system&q=leg",
       200,
       {"legacy1", "legacy2"},
       false},
      {"and no account or service user among them",
       admin,
       "kind=system",
       200,
       {"legacy1", "legacy2"},
       false},
      {"an account finds itself", alice, "q=ali", 200, {"alice"}, false},
      {"and no other account", alice, "q=user", 200, {}, false},
      {"nor with nothing typed", alice, "", 200, {"alice"}, false},
      {"an account asks for no other kind", alice, "kind=system", 403, {}, false},
      {"nor for the host users by name", alice, "kind=system&q=legacy", 403, {}, false},
      {"nor for the owners", alice, "kind=owners&q=adm", 403, {}, false},
      {"an unknown kind", admin, "kind=files", 400, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply rep = p.Do("GET", "/app/accounts/suggest?" + c.query, {"-H", "Cookie: " + c.cookie});
    ASSERT_EQ(rep.status, c.status) << rep.body;
    // Checked before the status is looked at, so the 403 and 400 answers must be JSON as well.
    EXPECT_TRUE(rep.header.Get("Content-Type").starts_with("application/json"));
    // A refusal carries no suggestions, so there is nothing to decode.
    if (c.status != 200) continue;
    Suggestions got;
    ASSERT_TRUE(codec::DecodeJSON(rep.body, got)) << rep.body;
    EXPECT_EQ(got.names, c.names);
    EXPECT_EQ(got.more, c.more);
  }
  // Without a cookie the exact status is left open; what counts is that it is not 200 and that no
  // account name is in the body.
  Reply signedOut = p.Do("GET", "/app/accounts/suggest?q=user");
  EXPECT_NE(signedOut.status, 200);
  EXPECT_EQ(signedOut.body.find("user1"), std::string::npos);

  // The host users follow the password file and the accounts: a user added to the file is
  // offered, an adopted one is not.
  std::ofstream(passwdPath, std::ios::app) << "legacy3:x:2003:2003::/home/legacy3:/bin/bash\n";
  // Adoption must take legacy1 out of the offer although its line is still in the password file.
  p.AddAccount("legacy1");
  Reply changed = p.Do("GET", "/app/accounts/suggest?kind=system", {"-H", "Cookie: " + admin});
  Suggestions got;
  ASSERT_TRUE(codec::DecodeJSON(changed.body, got)) << changed.body;
  // The same ImportableCache answered the earlier cases with legacy1 and legacy2, so this fails if
  // it keeps serving that list.
  EXPECT_EQ(got.names, (std::vector<std::string>{"legacy2", "legacy3"}));
}

// The pages whose pickers name an account, on a host of sixty: each picker is a search field
// that asks for its names (none listed), and a page that acts on the account typed refuses one
// that is none beside what was typed.
TEST(AccountPicker, PagesPastFiftyAccountsAskForTheirNames) {
  Panel p;
  // Enough accounts to push the pickers past kPickSelectMax, where a select gives way to the text
  // field.
  for (int i = 1; i <= 60; ++i) p.AddAccount("user" + std::to_string(i));
  std::string admin = p.Cookie("root", "admin");
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> fields;  // the pickers' ids
  } cases[] = {
      {"cron", "/app/cron?owner=user7", {"cron-owner"}},
      {"shell", "/app/shell?user=user7", {"shell-user"}},
      {"jobs", "/app/jobs", {"jobs-user"}},
      {"antivirus", "/app/mailav?tab=scan", {"av-scan-user", "av-sched-user"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply rep = p.Do("GET", c.path, {"-H", "Cookie: " + admin});
    ASSERT_EQ(rep.status, 200);
    for (const std::string& id : c.fields) {
      size_t at = rep.body.find("id=\"" + id + "\"");
      ASSERT_NE(at, std::string::npos) << id;
      // Walks back from the id to the "<" that opens its tag, since the id is not the tag's first
      // attribute.
      size_t tag = rep.body.rfind('<', at);
      // The 19 characters are the length of the expected text, so a select with the same id would
      // fail here.
      EXPECT_EQ(rep.body.substr(tag, 19), R"(<input class="input)") << id;
      EXPECT_NE(rep.body.find(R"(data-account-suggest="accounts")", tag), std::string::npos);
    }
    // user59 stands for the whole list: one option with its name would mean the page still builds
    // what it should leave to the endpoint.
    EXPECT_EQ(rep.body.find(R"(<option value="user59")"), std::string::npos);
  }
  for (const char* path : {"/app/cron?owner=ghost", "/app/shell?user=ghost"}) {
    SCOPED_TRACE(path);
    Reply rep = p.Do("GET", path, {"-H", "Cookie: " + admin});
    // The refusal has to come with the field still holding "ghost" and marked invalid, so the
    // typed name can be corrected in place.
    EXPECT_TRUE(servertest::has(rep, "There is no account named ghost."))
        << rep.body.substr(0, 300);
    EXPECT_TRUE(servertest::has(rep, R"(value="ghost")"));
    EXPECT_TRUE(servertest::has(rep, R"(aria-invalid="true")"));
  }
}

}  // namespace
}  // namespace panel::server
