/*
 * Tests the destination parser on its own, then the forwarders page through posted forms and
 * fetched pages. The page tests set up accounts and mail domains first, and write some records
 * straight into the store to reach states the form would refuse. The second test is one long
 * sequence in which later steps rely on the forwarder saved earlier, with runs and fail on the
 * fixture used to count applies and to make one fail.
 */
#include "internal/server/mail/forwarders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/server/server_test_fixture.h"
#include "internal/server/mail/mail_pages_testing.h"

namespace panel::server {
namespace {

using mailtest::Form;
using mailtest::MailPages;
using servertest::Reply;

TEST(ForwardDests, LinesAreCleanedAndChecked) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {"X@Other.TEST\n\n  x@other.test \r\ny+tag@b.example\nx@other.test",
       {"x@other.test", "y+tag@b.example"},
       ""},
      {"", {}, ""},
      {"a@b.example\nnot-an-address", {}, "Invalid destination address: not-an-address"},
      {"a@localhost", {}, "Invalid destination address: a@localhost"},
      {"a@b@c.example", {}, "Invalid destination address: a@b@c.example"},
      {"a b@c.example", {}, "Invalid destination address: a b@c.example"},
      {"SALES@a.example",
       {},
       "A forwarder can't point to itself — use the “keep a local copy” option instead."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [dests, err] = parseForwardDests(c.text, "sales@a.example");
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(dests, c.want);
  }
}

// An account forwards only from its own mail-enabled domains, cannot take over an address of
// another account, and sees a failed apply; refused forms come back with what was typed.
TEST(ForwardersPage, SaveRefusalsOwnershipAndApply) {
  MailPages m;
  m.panel->AddAccount("alice");
  m.panel->AddAccount("bob");
  m.Domain("a.example", "alice", "server", "alice");
  m.Domain("ext.example", "alice", "external", "alice");
  m.Domain("b.example", "bob", "server", "bob");
  // An address on bob's domain that alice's records still hold.
  model::Forward old;
  // Bob owns the domain, so he passes the domain check, and it is the owner of this record that
  // stops him.
  old.Source = "old@b.example";
  old.Local = "old";
  old.Domain = "b.example";
  old.Owner = "alice";
  old.Dests = {"x@other.test"};
  ASSERT_TRUE(
      state::Save(*m.panel->srv->store, mail::kForwardKind, mail::RecordName(old.Source), old));
  // This address has a mailbox and no forwarder, which leads to the second ownership check and its
  // other message.
  model::Mailbox box;
  box.Address = "box@b.example";
  box.Local = "box";
  box.Domain = "b.example";
  box.Owner = "alice";
  ASSERT_TRUE(
      state::Save(*m.panel->srv->store, mail::kMailboxKind, mail::RecordName(box.Address), box));

  // Eleven different addresses, d0 to d10: one over the limit of 10, and none lost as a repeat.
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += "d" + std::to_string(i) + "@other.test\n";
  // Ordered as forwardSave makes its checks; each row is valid up to the check it aims at. The
  // expected texts are as they stand in the page, so the apostrophe in "can't" appears as an
  // entity.
  struct Case {
    const char* who;
    const char* local;
    const char* domain;
    std::string dests;
    const char* keep;
    std::string err;
  } refused[] = {
      {"alice", "Bad name!", "a.example", "x@other.test", "", "Invalid name"},
      {"alice", "sales", "b.example", "x@other.test", "",
       "You can only forward from your own mail-enabled domains"},
      {"alice", "sales", "ext.example", "x@other.test", "",
       "You can only forward from your own mail-enabled domains"},
      {"alice", "sales", "a.example", "sales@a.example", "",
       "A forwarder can&#39;t point to itself"},
      {"alice", "sales", "a.example", "\n\n", "", "Add at least one destination address."},
      {"alice", "sales", "a.example", eleven, "",
       "Too many destinations — your plan allows up to 10 per forwarder."},
      {"alice", "sales", "a.example", "x@other.test", "on",
       "“Keep a local copy” needs an existing mailbox sales@a.example"},
      {"bob", "old", "b.example", "x@bob.test", "", "That address is used by another account."},
      {"bob", "box", "b.example", "x@bob.test", "", "That address belongs to another account."},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.who) + " " + c.local + "@" + c.domain);
    Reply rep = m.Post(c.who, "forwarders",
                       Form({{"action", "save"},
                             {"local", c.local},
                             {"domain", c.domain},
                             {"dests", c.dests},
                             {"keep_local", c.keep}}));
    EXPECT_EQ(rep.status, 422);
    EXPECT_NE(rep.body.find(c.err), std::string::npos) << rep.body;
    EXPECT_NE(rep.body.find(std::string("value=\"") + c.local + "\""), std::string::npos);
  }
  // The refusals left the stored forwarder as it was and never reached an apply.
  EXPECT_EQ(m.mail().GetForward("old@b.example")->Dests, std::vector<std::string>{"x@other.test"});
  EXPECT_FALSE(m.mail().ForwardExists("sales@a.example"));
  EXPECT_EQ(m.runs, 0);

  Reply rep = m.Post("alice", "forwarders",
                     Form({{"action", "save"},
                           {"local", "Sales"},
                           {"domain", "a.example"},
                           {"dests", "X@Other.test\n\nx@other.test\ny@other.test"}}));
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_NE(rep.body.find("Forwarder created."), std::string::npos);
  auto fwd = m.mail().GetForward("sales@a.example");
  ASSERT_TRUE(fwd);
  EXPECT_EQ(fwd->Owner, "alice");
  EXPECT_EQ(fwd->Dests, (std::vector<std::string>{"x@other.test", "y@other.test"}));
  EXPECT_EQ(m.runs, 1);
  // Naming another owner in the query gives an account user nothing of that owner's.
  EXPECT_EQ(m.Get("bob", "forwarders?owner=alice").body.find("sales@a.example"), std::string::npos);

  // The administrator edits it for another owner: the first owner and time stay.
  rep = m.Post("root", "forwarders",
               Form({{"action", "save"},
                     {"owner", "alice"},
                     {"local", "sales"},
                     {"domain", "a.example"},
                     {"dests", "z@other.test"}}));
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_NE(rep.body.find("Forwarder updated."), std::string::npos);
  auto edited = m.mail().GetForward("sales@a.example");
  EXPECT_EQ(edited->Owner, "alice");
  // Created would be the time of this edit if forwardSave did not copy it from the stored record.
  EXPECT_EQ(edited->Created, fwd->Created);
  EXPECT_EQ(edited->Dests, std::vector<std::string>{"z@other.test"});

  // A failed apply keeps the forwarder and says so.
  m.fail = true;
  rep = m.Post("alice", "forwarders",
               Form({{"action", "save"},
                     {"local", "team"},
                     {"domain", "a.example"},
                     {"dests", "t@other.test"}}));
  // An apply error sets the same 422 as a refused form; the status alone does not tell whether the
  // record was stored.
  EXPECT_EQ(rep.status, 422);
  EXPECT_NE(rep.body.find("Saved, but applying the mail config failed: reload failed"),
            std::string::npos)
      << rep.body;
  EXPECT_TRUE(m.mail().ForwardExists("team@a.example"));
  m.fail = false;

  // Bob cannot remove alice's forwarder; alice can.
  rep = m.Post("bob", "forwarders", Form({{"action", "delete"}, {"source", "sales@a.example"}}));
  // The attempt is ignored without an error text, so the stored record is the real check.
  EXPECT_EQ(rep.status, 200);
  EXPECT_TRUE(m.mail().ForwardExists("sales@a.example"));
  rep = m.Post("alice", "forwarders", Form({{"action", "delete"}, {"source", "sales@a.example"}}));
  EXPECT_NE(rep.body.find("Forwarder removed."), std::string::npos);
  EXPECT_FALSE(m.mail().ForwardExists("sales@a.example"));
}

// The forwarders are paged, searched (in their addresses and destinations) and in natural
// order on the server; an account sees only its own, and one delete form serves the page.
TEST(ForwardersPage, ListsAPageOfTheOwnersForwardersInNaturalOrder) {
  MailPages m;
  m.panel->AddAccount("alice");
  m.panel->AddAccount("bob");
  m.Domain("a.example", "alice", "server", "alice");
  m.Domain("b.example", "bob", "server", "bob");
  // Saves a record without the form and its checks, and without an apply. ASSERT_TRUE returns only
  // from this lambda, so after a failed save the test goes on.
  auto save = [&](const std::string& local, const std::string& domain, const std::string& owner,
                  const std::string& dest) {
    model::Forward f;
    f.Source = local + "@" + domain;
    f.Local = local;
    f.Domain = domain;
    f.Owner = owner;
    f.Dests = {dest};
    ASSERT_TRUE(
        state::Save(*m.panel->srv->store, mail::kForwardKind, mail::RecordName(f.Source), f));
  };
  for (int i = 1; i <= servertest::kListedRows; ++i)
    save("fw" + std::to_string(i), "a.example", "alice", "out@elsewhere.test");
  // The destination text occurs in none of alice's forwarders, so a search for it as alice would
  // show a leak between owners.
  save("fw7", "b.example", "bob", "bob-only@elsewhere.test");
  // The one record of alice's with this destination, in mixed case to show that the search ignores
  // case.
  save("fw121", "a.example", "alice", "Special@Else.test");

  servertest::ExpectPagedSearchedInNaturalOrder(
      [&](const std::string& query) { return m.Get("alice", "forwarders?" + query); }, "fw",
      "@a.example");

  Reply byDest = m.Get("alice", "forwarders?q=special@else");
  EXPECT_NE(byDest.body.find(servertest::RowMark("fw121@a.example")), std::string::npos);
  EXPECT_EQ(byDest.body.find(servertest::RowMark("fw1@a.example")), std::string::npos);
  Reply bobs = m.Get("alice", "forwarders?q=bob-only");
  EXPECT_NE(bobs.body.find("Nothing in the list matches."), std::string::npos);

  // The reply to the delete is the list itself, read after the change: fw3 is missing and its
  // neighbour fw4 is still there.
  Reply gone =
      m.Post("alice", "forwarders", Form({{"action", "delete"}, {"source", "fw3@a.example"}}));
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body.find(servertest::RowMark("fw3@a.example")), std::string::npos);
  EXPECT_NE(gone.body.find(servertest::RowMark("fw4@a.example")), std::string::npos);
}

}  // namespace
}  // namespace panel::server
