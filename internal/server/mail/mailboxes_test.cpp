/*
 * Runs the rule cleaner and the name checks directly on tables of input, then drives the mailboxes
 * page through GET and POST requests. The page tests set up accounts, zones and mail domains
 * first, send requests as an account or as root, and compare the reply's HTML with the stored
 * records. The one test that makes and moves Maildirs runs in a user sandbox with real system
 * users; the others write records only. Steps inside a page test build on each other: the mailbox
 * created early is later resized, renamed, filtered and deleted, so their order matters.
 */
#include "internal/server/mail/mailboxes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/codec/codec.h"
#include "internal/server/mail/mail_pages_testing.h"
#include "internal/server/server_test_fixture.h"
#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::server {
namespace {

using mailtest::Form;
using mailtest::MailPages;
using servertest::Reply;

// Puts a mailbox record in place through the mail manager without making its Maildir, so tests
// that only list or edit records need no system user. It returns void because ASSERT_TRUE may only
// stand in a void function; a failed save ends this helper, not the calling test.
void saveBox(MailPages& m, const std::string& local, const std::string& domain,
             const std::string& owner) {
  // The address and its two parts are stored side by side and have to agree; the path follows the
  // /home/<owner>/mail/<domain>/<local> layout that the page shortens to "~/mail/...".
  model::Mailbox box;
  box.Address = local + "@" + domain;
  box.Local = local;
  box.Domain = domain;
  box.Owner = owner;
  box.Maildir = "/home/" + owner + "/mail/" + domain + "/" + local;
  ASSERT_TRUE(m.mail().Save(box));
}

// Takes the same JSON the filter form posts. A decode failure is recorded with the text and the
// test goes on with whatever was decoded, since a function returning a value cannot use ASSERT.
std::vector<model::MailRule> rulesOf(const std::string& json) {
  std::vector<model::MailRule> rules;
  EXPECT_TRUE(codec::DecodeJSON(json, rules)) << json;
  return rules;
}

// Checks what the cleaner keeps, drops and rewrites. A rule vanishes when its action is unknown,
// its argument is invalid or no usable condition is left; a match word other than the accepted
// spelling becomes "all", as "ANY" does here while "any" stays.
TEST(MailboxRules, PostedRulesAreCleaned) {
  // The blanks around the value are deliberate: the loop below expects "boss" from it in the rules
  // that survive.
  std::string cond = R"({"field":"from","op":"contains","value":" boss "})";
  std::string eleven;
  // Joins eleven copies, one over the limit of ten conditions, with a comma before all but the
  // first so that the list stays valid JSON.
  for (int i = 0; i < 11; ++i) eleven += (i ? "," : "") + cond;
  // "rules" is the number of rules expected to survive; match, arg and conds are compared only
  // when it is not 0, so the dropped rows leave them empty.
  struct Case {
    std::string name, json;
    size_t rules;
    std::string match, arg;
    size_t conds;
  } cases[] = {
      {"kept, trimmed",
       "[{\"match\":\"ANY\",\"conds\":[" + cond +
           "],\"action\":\"fileinto\",\"arg\":\" Work/Boss \"}]",
       1, "all", "Work/Boss", 1},
      {"unknown action", "[{\"conds\":[" + cond + "],\"action\":\"pipe\",\"arg\":\"x\"}]", 0, "",
       "", 0},
      {"blank values only",
       R"([{"conds":[{"field":"from","op":"is","value":"  "}],"action":"keep"}])", 0, "", "", 0},
      {"unknown field or op",
       R"([{"conds":[{"field":"body","op":"is","value":"a"},{"field":"to","op":"regex","value":"a"}],"action":"keep"}])",
       0, "", "", 0},
      {"folder with a leading dot",
       "[{\"conds\":[" + cond + "],\"action\":\"fileinto\",\"arg\":\"../x\"}]", 0, "", "", 0},
      {"redirect without a domain",
       "[{\"conds\":[" + cond + "],\"action\":\"redirect\",\"arg\":\"boss@localhost\"}]", 0, "", "",
       0},
      {"redirect kept",
       "[{\"match\":\"any\",\"conds\":[" + cond +
           "],\"action\":\"redirect\",\"arg\":\"Boss@Example.COM\"}]",
       1, "any", "Boss@Example.COM", 1},
      {"eleventh condition dropped", "[{\"conds\":[" + eleven + "],\"action\":\"seen\"}]", 1, "all",
       "", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = sanitizeRules(rulesOf(c.json));
    ASSERT_EQ(got.size(), c.rules);
    // Nothing is left to look at when the rule was dropped, and got[0] would read past the end of
    // an empty vector.
    if (!c.rules) continue;
    EXPECT_EQ(got[0].Match, c.match);
    EXPECT_EQ(got[0].Arg, c.arg);
    EXPECT_EQ(got[0].Conds.size(), c.conds);
    // Holds for the surviving rows because they are all built from the one condition above, whose
    // value " boss " is trimmed.
    EXPECT_EQ(got[0].Conds[0].Value, "boss");
  }
  std::string many;
  // Builds 31 valid rules, one more than the limit, so that exactly 30 must come back; with fewer
  // the limit would not be reached.
  for (int i = 0; i < 31; ++i)
    many += (i ? "," : "") + ("{\"conds\":[" + cond + "],\"action\":\"keep\"}");
  EXPECT_EQ(sanitizeRules(rulesOf("[" + many + "]")).size(), 30u);
}

// Tries the edges of both name rules, which are checked on the text as given: no trimming or
// lowercasing happens before them here.
TEST(MailboxNames, LocalPartsAndDomains) {
  EXPECT_TRUE(validMailLocal("info"));
  EXPECT_TRUE(validMailLocal("a.b_c-d"));
  EXPECT_FALSE(validMailLocal("-info"));
  // The pattern is one leading character plus at most 62 more, so 64 characters fail and the 63 on
  // the next line are the longest that pass.
  EXPECT_FALSE(validMailLocal(std::string(64, 'a')));
  EXPECT_TRUE(validMailLocal(std::string(63, 'a')));
  EXPECT_FALSE(validMailLocal("in fo"));
  EXPECT_TRUE(validMailDomain("mail.example.test"));
  // Each name breaks one rule: a single label, a hyphen at the start or end of a label, an empty
  // label in the middle, a digit in the last label, a trailing dot that leaves an empty last
  // label, and a letter outside a-z.
  for (const char* bad : {"example", "-a.test", "a-.test", "a..test", "a.t3", "a.test.", "ä.test"})
    EXPECT_FALSE(validMailDomain(bad)) << bad;
}

struct Ids {
  uid_t uid;
  gid_t gid;
};
// Gives the ids in the types that stat reports, for comparing file owners. An unknown user fails
// the test and yields 0 and 0, which are root's ids, so the ownership checks that follow would
// fail as well.
Ids idsOf(const std::string& user) {
  auto ids = system::Lookup(user);
  EXPECT_TRUE(ids) << user;
  return ids ? Ids{static_cast<uid_t>(ids->UID), static_cast<gid_t>(ids->GID)} : Ids{0, 0};
}

// An account creates, renames and re-passwords its own mailboxes; refusals come back inline
// with what was typed; another account's names and mailboxes stay out of reach.
TEST(MailboxesPage, AccountActsOnlyOnItsOwnMailboxes) {
  // The body is a lambda without captures, so everything it uses is made inside it, after the
  // sandbox is in place; it adds users and writes below /home.
  mailtest::InUserSandbox(24000, [] {
    // The users come first: -m makes the home directories in which the mail tree is planted below,
    // and idsOf looks the account up by name.
    for (const char* who : {"alice", "bob"})
      ASSERT_TRUE(system::RunOutput("useradd", {"-m", who})) << who;
    MailPages m;
    m.panel->AddAccount("alice");
    m.panel->AddAccount("bob");
    // The arguments are the domain, the zone's owner, the mail mode and the owner of the mail.
    // linked.example is as valid as a.example, so its refusal below can only come from the link on
    // disk, and off.example differs in its mode alone.
    m.Domain("a.example", "alice", "server", "alice");
    m.Domain("linked.example", "alice", "server", "alice");
    m.Domain("off.example", "alice", "off", "alice");
    m.Domain("b.example", "bob", "server", "bob");
    // A zone of bob's whose mail alice holds: the mail package refuses bob's names on it.
    m.Domain("held.example", "bob", "server", "alice");
    // Looked up once here, to compare with the owner of the files and the UID of the record after
    // the create.
    Ids alice = idsOf("alice");

    // What alice planted in her mail tree: a link to a root file, and a link for a domain.
    ASSERT_EQ(::mkdir("/home/alice/mail", 0755), 0);
    // The sandbox's setup writes it as root, and the check after the create expects it to be still
    // owned by uid 0.
    system::testing::WriteFile("/home/root-owned", "secret");
    ASSERT_EQ(::symlink("/home/root-owned", "/home/alice/mail/evil"), 0);
    ASSERT_EQ(::mkdir("/home/outside", 0755), 0);
    // This link stands exactly where the domain's directory would be made. Following it would put
    // the new Maildir at /home/outside/info, which is checked after the refusals.
    ASSERT_EQ(::symlink("/home/outside", "/home/alice/mail/linked.example"), 0);

    // Each row is meant to fail at a different check, from the name through the domain, its mode
    // and the password to the directory. Bob's row passes the own-domain check because the zone is
    // his, and is stopped only by the mail package. "err" is the text the page has to show.
    struct Case {
      const char* who;
      const char* local;
      const char* domain;
      const char* password;
      std::string err;
    } refused[] = {
        {"alice", "-info", "a.example", "12345678", "Invalid local part"},
        {"alice", "info", "b.example", "12345678",
         "You can only create mailboxes on your own domains."},
        {"alice", "info", "off.example", "12345678", "Enable mail for this domain first"},
        {"alice", "info", "a.example", "1234567", "Password must be at least 8 characters."},
        {"alice", "info", "linked.example", "12345678", "Could not create the mail directory."},
        {"bob", "info", "held.example", "12345678",
         "mail domain held.example belongs to another account"},
    };
    for (const Case& c : refused) {
      SCOPED_TRACE(std::string(c.who) + " " + c.local + "@" + c.domain);
      Reply rep = m.Post(c.who, "mailboxes",
                         Form({{"action", "create"},
                               {"local", c.local},
                               {"domain", c.domain},
                               {"password", c.password},
                               {"quota_mb", "250"}}));
      // A refusal brings the form back with the local part and the quota as typed, while the
      // password sent must not occur anywhere in the page.
      EXPECT_EQ(rep.status, 422);
      EXPECT_NE(rep.body.find(c.err), std::string::npos) << rep.body;
      EXPECT_NE(rep.body.find(std::string("value=\"") + c.local + "\""), std::string::npos);
      EXPECT_NE(rep.body.find("value=\"250\""), std::string::npos);
      EXPECT_EQ(rep.body.find(c.password), std::string::npos);
    }
    // Refused creates leave nothing behind: no record, also where the failure came as late as the
    // directory or the mail package, no directory behind the link, and no reload.
    EXPECT_TRUE(m.mail().List()->empty());
    EXPECT_FALSE(base::Exists("/home/outside/info"));
    EXPECT_EQ(m.runs, 0);

    Reply rep = m.Post("alice", "mailboxes",
                       Form({{"action", "create"},
                             {"local", " Info "},
                             {"domain", "A.example"},
                             {"password", " pass word "}}));
    ASSERT_EQ(rep.status, 200) << rep.body;
    EXPECT_NE(rep.body.find("Mailbox info@a.example created."), std::string::npos);
    EXPECT_NE(rep.body.find("~/mail/a.example/info"), std::string::npos);
    // Searches for the password without its outer blanks, so it is found whether or not those were
    // trimmed on the way.
    EXPECT_EQ(rep.body.find("pass word"), std::string::npos);
    EXPECT_EQ(m.runs, 1);
    auto box = m.mail().Get("info@a.example");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->Owner, "alice");
    EXPECT_EQ(box->UID, alice.uid);
    EXPECT_EQ(box->Maildir, "/home/alice/mail/a.example/info");
    // "$6$" is the crypt prefix of SHA-512, and {CRYPT} names the scheme for the mail server; the
    // record holds this hash, not the password.
    EXPECT_TRUE(box->PassHash.starts_with("{CRYPT}$6$")) << box->PassHash;
    // The first mailbox gives the domain somewhere to deliver: its postmaster and abuse
    // addresses, which the mode's save could not make without one, now lead to it.
    for (const char* address : {"postmaster@a.example", "abuse@a.example"}) {
      SCOPED_TRACE(address);
      auto fwd = m.mail().GetForward(address);
      ASSERT_TRUE(fwd);
      EXPECT_EQ(fwd->Dests, std::vector<std::string>{"info@a.example"});
      EXPECT_EQ(fwd->Owner, "alice");
    }
    // The empty suffix is the Maildir itself, followed by its three subdirectories. lstat is used
    // so that a link in their place would be seen as a link, and the mask 07777 compares the
    // permission bits with setuid, setgid and sticky included, without the file type.
    for (const char* dir : {"", "/new", "/cur", "/tmp"}) {
      SCOPED_TRACE(dir);
      struct stat st {};
      ASSERT_EQ(::lstat((box->Maildir + dir).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(st.st_uid, alice.uid);
      EXPECT_EQ(st.st_gid, alice.gid);
    }
    // The planted link is re-owned itself; what it points at keeps its owner.
    struct stat st {};
    // lstat reads the owner of the link, stat that of the file it leads to; the two calls have to
    // differ here for the check to say anything.
    ASSERT_EQ(::lstat("/home/alice/mail/evil", &st), 0);
    EXPECT_EQ(st.st_uid, alice.uid);
    ASSERT_EQ(::stat("/home/root-owned", &st), 0);
    EXPECT_EQ(st.st_uid, 0u);

    // Same address again, now with a password that passes, so the existing record is the only
    // reason left to refuse.
    rep = m.Post("alice", "mailboxes",
                 Form({{"action", "create"},
                       {"local", "info"},
                       {"domain", "a.example"},
                       {"password", "12345678"}}));
    EXPECT_EQ(rep.status, 422);
    EXPECT_NE(rep.body.find("A mailbox with that address already exists."), std::string::npos);

    // Bob neither sees alice's mailbox nor changes it, whatever owner he names.
    rep = m.Get("bob", "mailboxes?owner=alice");
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.body.find("info@a.example"), std::string::npos);
    rep = m.Post("bob", "mailboxes",
                 Form({{"action", "passwd"},
                       {"owner", "alice"},
                       {"address", "info@a.example"},
                       {"password", "taken-over"}}));
    EXPECT_EQ(rep.status, 422);
    EXPECT_NE(rep.body.find("No such mailbox, or you don&#39;t have access to it."),
              std::string::npos);
    // Unlike the password change above, these two on a foreign mailbox answer 200 with neither a
    // success nor an error notice. The unchanged record read afterwards is what shows that nothing
    // was done.
    for (const char* action : {"delete", "set-quota"}) {
      SCOPED_TRACE(action);
      rep = m.Post("bob", "mailboxes",
                   Form({{"action", action}, {"address", "info@a.example"}, {"quota_mb", "1"}}));
      EXPECT_EQ(rep.status, 200);
      EXPECT_EQ(rep.body.find("notice ok"), std::string::npos);
      EXPECT_EQ(rep.body.find("notice err"), std::string::npos);
    }
    box = m.mail().Get("info@a.example");
    ASSERT_TRUE(box);
    // Still 0 and not the 1 bob posted; that the record exists at all shows that his delete did
    // nothing.
    EXPECT_EQ(box->QuotaMB, 0);
    // Kept to compare after the rename, which must carry the same hash over to the new address.
    std::string hash = box->PassHash;

    // A reload that fails says what was saved and why.
    m.fail = true;
    // The record is saved before the reload runs, so a failed reload answers 422 although the
    // quota of 50 stands. The error therefore has to say both, and the record is read to confirm
    // it.
    rep =
        m.Post("alice", "mailboxes",
               Form({{"action", "set-quota"}, {"address", "info@a.example"}, {"quota_mb", "50"}}));
    EXPECT_EQ(rep.status, 422);
    EXPECT_NE(rep.body.find("Mailbox quota updated. The mail server didn&#39;t reload"),
              std::string::npos)
        << rep.body;
    EXPECT_NE(rep.body.find("doveadm: configuration refused"), std::string::npos);
    EXPECT_EQ(m.mail().Get("info@a.example")->QuotaMB, 50);
    // Reset before the next request: the rename is expected to answer 200, which needs a reload
    // that goes through.
    m.fail = false;

    // A rename keeps the password and moves the Maildir.
    rep =
        m.Post("alice", "mailboxes",
               Form({{"action", "rename"}, {"address", "info@a.example"}, {"new_local", "Hello"}}));
    ASSERT_EQ(rep.status, 200) << rep.body;
    EXPECT_NE(rep.body.find("Mailbox renamed to hello@a.example."), std::string::npos);
    EXPECT_FALSE(m.mail().Exists("info@a.example"));
    box = m.mail().Get("hello@a.example");
    ASSERT_TRUE(box);
    EXPECT_EQ(box->PassHash, hash);
    // The quota saved during the failed reload moves along too, so the rename carries over the
    // record rather than starting a fresh one.
    EXPECT_EQ(box->QuotaMB, 50);
    EXPECT_EQ(box->Maildir, "/home/alice/mail/a.example/hello");
    // Looking for "cur" at the new path shows that the directory was moved with its contents, and
    // the missing old path that it was not copied.
    EXPECT_TRUE(base::Exists("/home/alice/mail/a.example/hello/cur"));
    EXPECT_FALSE(base::Exists("/home/alice/mail/a.example/info"));
    rep = m.Post(
        "alice", "mailboxes",
        Form({{"action", "rename"}, {"address", "hello@a.example"}, {"new_local", "hello"}}));
    EXPECT_EQ(rep.status, 422);
    EXPECT_NE(rep.body.find("That is already the address."), std::string::npos);

    // Filters the script cannot carry are refused with the reason, nothing stored, and the
    // form comes back open with what was posted.
    const std::string good =
        R"([{"conds":[{"field":"subject","op":"contains","value":"x"},{"field":"from","op":"is","value":" "}],"action":"discard"}])";
    // Each row is wrong in one field only. The trailing comma is made by cutting the closing
    // bracket off the good rules and adding ",]", which ends the text in "},]" and is no longer
    // JSON. Apostrophes in "err" are written as &#39; because the text is searched in HTML.
    struct Refused {
      const char* name;
      std::string rules, subject, from, err;
    } refusedFilters[] = {
        {"a rule without a condition",
         R"([{"conds":[{"field":"subject","op":"contains","value":"x"}],"action":"discard"},{"conds":[],"action":"keep"}])",
         "Away", "", "Rule 2: add at least one condition with a text to match."},
        {"a trailing comma", good.substr(0, good.size() - 1) + ",]", "Away", "",
         "The filter rules could not be read: "},
        {"an unknown action",
         R"([{"conds":[{"field":"subject","op":"contains","value":"x"}],"action":"pipe"}])", "Away",
         "", "Rule 1: choose what to do with the message."},
        {"a bad folder",
         R"([{"conds":[{"field":"subject","op":"contains","value":"x"}],"action":"fileinto","arg":"../x"}])",
         "Away", "", "Rule 1: the folder name must begin with a letter or digit"},
        {"a redirect to no address",
         R"([{"conds":[{"field":"subject","op":"contains","value":"x"}],"action":"redirect","arg":"boss"}])",
         "Away", "", "Rule 1: redirecting needs a full email address (user@domain)."},
        {"a subject of two lines", good, "Away\r\nBcc: x@evil.example", "",
         "The auto-reply subject must be a single line."},
        {"a first day that is no date", good, "Away", "17/12/2026",
         "Give the auto-reply&#39;s first and last day as dates"},
    };
    // The steps after the loop need these posts to leave the mailbox as it was, so the record is
    // read again after every row.
    for (const Refused& c : refusedFilters) {
      SCOPED_TRACE(c.name);
      rep = m.Post("alice", "mailboxes",
                   Form({{"action", "save-filters"},
                         {"address", "hello@a.example"},
                         {"vac_subject", c.subject},
                         {"vac_from", c.from},
                         {"vac_message", "Back soon"},
                         {"rules_json", c.rules}}));
      EXPECT_EQ(rep.status, 422) << rep.body;
      EXPECT_NE(rep.body.find(c.err), std::string::npos) << rep.body;
      EXPECT_NE(rep.body.find("Manage <span class=\"mono\">hello@a.example</span>"),
                std::string::npos);
      EXPECT_NE(rep.body.find("Back soon"), std::string::npos);
      // The posted rules come back in the form with their quotes escaped as &#34;. All rows begin
      // with the same [{"conds": so one prefix fits them, the unreadable JSON included.
      EXPECT_NE(rep.body.find("value=\"[{&#34;conds&#34;:"), std::string::npos) << rep.body;
      box = m.mail().Get("hello@a.example");
      // Neither half of the form is stored when the other is at fault: good rules with a bad
      // subject are dropped together, and the count of written scripts stays 0.
      EXPECT_FALSE(box->Vacation);
      EXPECT_TRUE(box->Rules.empty());
      EXPECT_EQ(m.sieves, 0);
    }

    // Filters: the rules are cleaned, the script written, the auto-reply kept while off.
    rep = m.Post("alice", "mailboxes",
                 Form({{"action", "save-filters"},
                       {"address", "hello@a.example"},
                       {"vac_subject", " Away "},
                       {"rules_json", good}}));
    ASSERT_EQ(rep.status, 200) << rep.body;
    EXPECT_NE(rep.body.find("Filters updated for hello@a.example."), std::string::npos);
    box = m.mail().Get("hello@a.example");
    ASSERT_TRUE(box->Vacation);
    EXPECT_FALSE(box->Vacation->Enabled);
    EXPECT_EQ(box->Vacation->Subject, "Away");
    EXPECT_EQ(box->Vacation->Days, 7);
    // The rule survives with its blank condition cleaned away, where a rule having only blank ones
    // would have been refused.
    ASSERT_EQ(box->Rules.size(), 1u);
    EXPECT_EQ(box->Rules[0].Action, "discard");
    EXPECT_EQ(m.sieves, 1);

    // The administrator picks the owner; "admin" comes first.
    rep = m.Get("root", "mailboxes");
    EXPECT_EQ(rep.status, 200);
    // Compares positions in the page. If the "admin" option were missing or not selected, find
    // would give npos, the largest value, and the comparison would fail.
    EXPECT_LT(rep.body.find("<option value=\"admin\" selected>"),
              rep.body.find("<option value=\"alice\">"));
    rep = m.Get("root", "mailboxes?owner=alice");
    EXPECT_NE(rep.body.find("hello@a.example"), std::string::npos);

    rep =
        m.Post("alice", "mailboxes", Form({{"action", "delete"}, {"address", "hello@a.example"}}));
    EXPECT_EQ(rep.status, 200);
    EXPECT_NE(rep.body.find("Mailbox removed."), std::string::npos);
    EXPECT_FALSE(m.mail().Exists("hello@a.example"));
    // Deleting removes the record only; the mail on disk stays.
    EXPECT_TRUE(base::Exists("/home/alice/mail/a.example/hello"));
  });
}

// The list is paged, searched and in natural order on the server, its rows carry no form of
// their own (one delete form serves the page), and the editor of one mailbox opens from the
// list for the owner's mailboxes only.
TEST(MailboxesPage, ListsAPageOfTheOwnersMailboxesInNaturalOrder) {
  // No sandbox is needed, as the records are written without Maildirs and the requests here only
  // read, refuse or delete records.
  MailPages m;
  m.panel->AddAccount("alice");
  m.panel->AddAccount("bob");
  m.Domain("a.example", "alice", "server", "alice");
  m.Domain("b.example", "bob", "server", "bob");
  for (int i = 1; i <= servertest::kListedRows; ++i)
    saveBox(m, "box" + std::to_string(i), "a.example", "alice");
  // Shares its local part with one of alice's mailboxes, so that only the domain and the owner
  // tell the two apart in the list, the editor and the delete below.
  saveBox(m, "box7", "b.example", "bob");

  servertest::ExpectPagedSearchedInNaturalOrder(
      [&](const std::string& query) { return m.Get("alice", "mailboxes?" + query); }, "box",
      "@a.example");

  Reply page = m.Get("alice", "mailboxes");
  EXPECT_EQ(page.body.find(servertest::RowMark("box7@b.example")), std::string::npos);
  // Counts the occurrences in the page, moving on by one character after each hit so that the same
  // one is not found again.
  size_t deletes = 0;
  for (size_t at = page.body.find("value=\"delete\""); at != std::string::npos;
       at = page.body.find("value=\"delete\"", at + 1))
    ++deletes;
  EXPECT_EQ(deletes, 1u);
  // The rules field belongs to the editor, which must stay closed while the query has no "edit".
  EXPECT_EQ(page.body.find("name=\"rules_json\""), std::string::npos);

  // An administrator pages the account it picked, and the pager keeps the pick.
  Reply admin = m.Get("root", "mailboxes?owner=alice&page=2");
  // box51 is the 51st address in natural order and belongs on the second page. The pager's links
  // are searched with &amp; because they stand in HTML attributes.
  EXPECT_NE(admin.body.find(servertest::RowMark("box51@a.example")), std::string::npos);
  EXPECT_NE(admin.body.find("owner=alice&amp;page=3"), std::string::npos);
  EXPECT_NE(admin.body.find("owner=alice&amp;page=1"), std::string::npos);

  // "editor" tells whether the target should open the editor. A mailbox that is missing or belongs
  // to another account gives the plain list with status 200, not an error.
  struct Case {
    const char* name;
    const char* who;
    const char* target;
    bool editor;
  } cases[] = {
      {"the owner's mailbox", "alice", "mailboxes?edit=box7@a.example", true},
      {"in any case", "alice", "mailboxes?edit=BOX7@a.example", true},
      {"another account's mailbox", "alice", "mailboxes?edit=box7@b.example", false},
      {"a mailbox of none", "alice", "mailboxes?edit=none@a.example", false},
      {"bob never opens alice's", "bob", "mailboxes?edit=box7@a.example&owner=alice", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply rep = m.Get(c.who, c.target);
    ASSERT_EQ(rep.status, 200);
    // Two marks are compared, the editor's own element and its rules field, so that an editor
    // opened only in part fails in either direction.
    EXPECT_EQ(rep.body.find("id=\"mailbox-edit\"") != std::string::npos, c.editor);
    EXPECT_EQ(rep.body.find("name=\"rules_json\"") != std::string::npos, c.editor);
  }

  // A refused change brings its mailbox's editor back with what was typed.
  Reply refused = m.Post("alice", "mailboxes",
                         Form({{"action", "rename"},
                               {"address", "box9@a.example"},
                               {"new_local", "-bad"},
                               {"new_domain", "a.example"}}));
  EXPECT_EQ(refused.status, 422);
  EXPECT_NE(refused.body.find("id=\"mailbox-edit\""), std::string::npos);
  EXPECT_NE(refused.body.find("Manage <span class=\"mono\">box9@a.example</span>"),
            std::string::npos);
  // The refused name is put back into the field as typed, while the heading above it keeps the
  // address the mailbox still has.
  EXPECT_NE(refused.body.find("value=\"-bad\""), std::string::npos);

  // The one delete form takes the row's address from the button.
  Reply gone =
      m.Post("alice", "mailboxes", Form({{"action", "delete"}, {"address", "box120@a.example"}}));
  EXPECT_EQ(gone.status, 200);
  EXPECT_FALSE(m.mail().Exists("box120@a.example"));
  // Bob's record is untouched by the requests made above.
  EXPECT_TRUE(m.mail().Exists("box7@b.example"));
}

// The rows a Mailboxes page shows, as "address dir quota", and the domains its create form
// offers.
struct ShownMailboxes {
  // Both keep the order of the page, so comparing them checks the sorting as well as the content.
  std::vector<std::string> rows, domains;
  // Compares both lists member by member, which lets a test check a whole page with one EXPECT_EQ.
  bool operator==(const ShownMailboxes&) const = default;
};
// Reads the page back out of its HTML, so it depends on the template's markup: if the cells
// change, the patterns find no rows and the comparisons fail until they are adapted. A status
// other than 200 is recorded as a failure.
ShownMailboxes shownMailboxes(const Reply& page) {
  EXPECT_EQ(page.status, 200);
  ShownMailboxes out;
  // Captures the address, the directory and the quota from three neighbouring cells. [^<]* ends a
  // capture at the next tag, and [^\n]* lets other markup follow the address on its own line only.
  // Being static, the pattern is compiled once.
  static const std::regex row(
      R"(<strong class="mono">([^<]*)</strong>[^\n]*</td>\s*<td data-label="[^"]*"><code class="mono muted">([^<]*)</code></td>\s*<td data-label="[^"]*">([^<]*)</td>)");
  for (std::sregex_iterator it(page.body.begin(), page.body.end(), row), end; it != end; ++it)
    out.rows.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str());
  size_t select = page.body.find("<select class=\"input\" name=\"domain\">");
  // The end of this select limits the search below; without it the options of later selects on the
  // page would be counted as domains.
  size_t closed = page.body.find("</select>", select);
  static const std::regex option(R"re(<option value="([^"]*)")re");
  // Without the select the domains stay empty. The guard also keeps npos from being used as an
  // offset into the body, which would be out of range.
  if (select != std::string::npos)
    for (std::sregex_iterator it(page.body.begin() + static_cast<std::ptrdiff_t>(select),
                                 page.body.begin() + static_cast<std::ptrdiff_t>(closed), option),
         end;
         it != end; ++it)
      out.domains.push_back((*it)[1].str());
  return out;
}

// Each view shows the owner's mailboxes and mail domains as their records are at that moment,
// however the records were changed (through the mail manager or written straight into the
// store, as another process would) and however soon after the last view: an owner never sees
// another's mailbox, nor a row as it was before a change.
TEST(MailboxesPage, EachViewShowsTheOwnersMailboxesAsTheyAreNow) {
  MailPages m;
  m.panel->AddAccount("alice");
  m.panel->AddAccount("bob");
  m.Domain("a.example", "alice", "server", "alice");
  m.Domain("a2.example", "alice", "server", "alice");
  m.Domain("b.example", "bob", "server", "bob");
  // The store the server itself works on, so a record written here is what the next request finds.
  state::Store& store = *m.panel->srv->store;
  // Builds the record without saving it, so a case can change the quota or the Maildir first and
  // then choose how it is written.
  auto box = [](const std::string& local, const std::string& domain, const std::string& owner) {
    model::Mailbox b;
    b.Address = local + "@" + domain;
    b.Local = local;
    b.Domain = domain;
    b.Owner = owner;
    b.Maildir = "/home/" + owner + "/mail/" + domain + "/" + local;
    return b;
  };
  // Written as another process writes a record: straight into the store, no check.
  auto write = [&](const model::Mailbox& b) {
    // Uses the manager's own kind and record name, so a box with an address already present
    // replaces that record instead of adding a second one. The manager is not told, so a page
    // built from anything it remembered would show the old row.
    ASSERT_TRUE(state::Save(store, mail::kMailboxKind, mail::RecordName(b.Address), b));
  };
  // Loads the record and changes only the mode, which keeps the domain's owner; a fresh record
  // would lose it.
  auto mode = [&](const std::string& domain, const std::string& to) {
    auto md = state::Load<model::MailDomain>(store, mail::kDomainKind, domain);
    ASSERT_TRUE(md);
    md->Mode = to;
    ASSERT_TRUE(state::Save(store, mail::kDomainKind, domain, *md));
  };
  const std::vector<std::string> aliceDomains{"a.example", "a2.example"};

  // The changes add up: each case starts from the records the one before it left, so rows cannot
  // be reordered or removed alone. "alice" and "bob" are the full pages expected after the change.
  // A quota of 0 reads "no limit" and 2048 reads "2048 MB"; a Maildir below the owner's home is
  // shortened to "~/...", while /srv/mail/box1 is shown whole. box2 given to bob is listed for him
  // although a2.example stays among alice's domains, so the record's owner decides.
  struct Case {
    const char* name;
    std::function<void()> change;
    ShownMailboxes alice, bob;
  } cases[] = {
      {"mailboxes of both saved through the manager",
       [&] {
         ASSERT_TRUE(m.mail().Save(box("box1", "a.example", "alice")));
         ASSERT_TRUE(m.mail().Save(box("box10", "a.example", "alice")));
         ASSERT_TRUE(m.mail().Save(box("box1", "b.example", "bob")));
       },
       {{"box1@a.example ~/mail/a.example/box1 no limit",
         "box10@a.example ~/mail/a.example/box10 no limit"},
        aliceDomains},
       {{"box1@b.example ~/mail/b.example/box1 no limit"}, {"b.example"}}},
      {"one added, in natural order",
       [&] { write(box("box2", "a2.example", "alice")); },
       {{"box1@a.example ~/mail/a.example/box1 no limit",
         "box2@a2.example ~/mail/a2.example/box2 no limit",
         "box10@a.example ~/mail/a.example/box10 no limit"},
        aliceDomains},
       {{"box1@b.example ~/mail/b.example/box1 no limit"}, {"b.example"}}},
      {"one resized",
       [&] {
         // Rebuilt with the same address as the saved one, so the write replaces it and only the
         // quota differs.
         model::Mailbox b = box("box10", "a.example", "alice");
         b.QuotaMB = 2048;
         write(b);
       },
       {{"box1@a.example ~/mail/a.example/box1 no limit",
         "box2@a2.example ~/mail/a2.example/box2 no limit",
         "box10@a.example ~/mail/a.example/box10 2048 MB"},
        aliceDomains},
       {{"box1@b.example ~/mail/b.example/box1 no limit"}, {"b.example"}}},
      {"one's Maildir moved",
       [&] {
         model::Mailbox b = box("box1", "a.example", "alice");
         b.Maildir = "/srv/mail/box1";
         write(b);
       },
       {{"box1@a.example /srv/mail/box1 no limit",
         "box2@a2.example ~/mail/a2.example/box2 no limit",
         "box10@a.example ~/mail/a.example/box10 2048 MB"},
        aliceDomains},
       {{"box1@b.example ~/mail/b.example/box1 no limit"}, {"b.example"}}},
      {"one moved to another account",
       [&] { write(box("box2", "a2.example", "bob")); },
       {{"box1@a.example /srv/mail/box1 no limit",
         "box10@a.example ~/mail/a.example/box10 2048 MB"},
        aliceDomains},
       {{"box1@b.example ~/mail/b.example/box1 no limit",
         "box2@a2.example ~/mail/a2.example/box2 no limit"},
        {"b.example"}}},
      {"one deleted",
       [&] { ASSERT_TRUE(m.mail().Delete("box1@a.example")); },
       {{"box10@a.example ~/mail/a.example/box10 2048 MB"}, aliceDomains},
       {{"box1@b.example ~/mail/b.example/box1 no limit",
         "box2@a2.example ~/mail/a2.example/box2 no limit"},
        {"b.example"}}},
      {"a mail domain switched off",
       [&] { mode("a2.example", "off"); },
       {{"box10@a.example ~/mail/a.example/box10 2048 MB"}, {"a.example"}},
       {{"box1@b.example ~/mail/b.example/box1 no limit",
         "box2@a2.example ~/mail/a2.example/box2 no limit"},
        {"b.example"}}},
      {"and on again",
       [&] { mode("a2.example", "server"); },
       {{"box10@a.example ~/mail/a.example/box10 2048 MB"}, aliceDomains},
       {{"box1@b.example ~/mail/b.example/box1 no limit",
         "box2@a2.example ~/mail/a2.example/box2 no limit"},
        {"b.example"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs once, and the pages are read straight after it, with no wait in which an old view could
    // expire.
    c.change();
    EXPECT_EQ(shownMailboxes(m.Get("alice", "mailboxes")), c.alice);
    EXPECT_EQ(shownMailboxes(m.Get("bob", "mailboxes")), c.bob);
    // Whatever an account names, it is shown its own; the administrator sees what it does.
    EXPECT_EQ(shownMailboxes(m.Get("bob", "mailboxes?owner=alice")), c.bob);
    // The administrator's page for alice has to equal her own, rows and offered domains alike.
    EXPECT_EQ(shownMailboxes(m.Get("root", "mailboxes?owner=alice")), c.alice);
  }
}

// The domains an owner's create form offers, and those a create may use, follow the zones and
// the mail domain records as they change: a zone given to the owner, taken away or handed to
// another account, mail switched on or off, a server zone's mail given to an account. Each is
// seen at the first view after the change and stays so at the second.
TEST(MailboxesPage, TheOfferedDomainsFollowTheZonesAndTheirMail) {
  MailPages m;
  m.panel->AddAccount("alice");
  m.panel->AddAccount("bob");
  m.Domain("a.example", "alice", "server", "alice");
  m.Domain("b.example", "bob", "server", "bob");
  // An empty owner stands for the server itself; the cases expect this domain on offer to the
  // administrator under "admin" and to neither account.
  m.Domain("host.example", "", "server", "");
  state::Store& store = *m.panel->srv->store;
  // Writes the zone straight into the store. Saving an existing name again with another owner is
  // how a zone is handed over, and its mail record is left as it was.
  auto zoneOf = [&](const std::string& name, const std::string& owner) {
    dns::Zone zone;
    zone.Name = name;
    zone.Owner = owner;
    zone.Type = "master";
    ASSERT_TRUE(state::Save(store, "dnszones", name, zone));
  };
  // Replaces the whole mail record, owner and mode together. The lambda shares its name with the
  // namespace, but mail::kDomainKind still works because a name before :: is looked up among
  // namespaces and types only.
  auto mail = [&](const std::string& name, const std::string& owner, const std::string& mode) {
    model::MailDomain md;
    md.Domain = name;
    md.Owner = owner;
    md.Mode = mode;
    ASSERT_TRUE(state::Save(store, mail::kDomainKind, name, md));
  };
  // Keeps only the domains of the create form; the list of mailboxes is empty throughout this
  // test.
  auto offered = [&](const std::string& who, const std::string& target) {
    return shownMailboxes(m.Get(who, target)).domains;
  };
  // Whether a create of who on domain gets past the check that the domain is who's own, which
  // comes before every other (the password sent is too short: nothing is ever made).
  auto ownDomain = [&](const std::string& who, const std::string& domain) {
    // Five characters are under the minimum of eight, so a domain that passes the first check
    // still fails later, with another text. Only the absence of this one text counts as owning the
    // domain.
    Reply rep = m.Post(
        who, "mailboxes",
        Form({{"action", "create"}, {"local", "info"}, {"domain", domain}, {"password", "short"}}));
    return rep.body.find("You can only create mailboxes on your own domains.") == std::string::npos;
  };
  using Names = std::vector<std::string>;

  // The cases build on each other. Names are what each create form offers; aliceOwns is whether a
  // create gets past the own-domain check, which is wider: d.example without mail, or with mail
  // off, is not offered but still hers. For the accounts the zone's owner decides: c.example moves
  // to bob while its mail record still names alice, and host.example is not hers although its mail
  // is. It leaves the administrator's list meanwhile and returns with the mail.
  struct Case {
    const char* name;
    std::function<void()> change;
    Names alice, bob, admin;
    const char* aliceTries;  // a domain alice then asks a mailbox on
    bool aliceOwns;
  } cases[] = {
      {"as made", [] {}, {"a.example"}, {"b.example"}, {"host.example"}, "c.example", false},
      {"a zone with mail given to alice",
       [&] {
         zoneOf("c.example", "alice");
         mail("c.example", "alice", "server");
       },
       {"a.example", "c.example"},
       {"b.example"},
       {"host.example"},
       "c.example",
       true},
      {"a zone of alice's without mail",
       [&] { zoneOf("d.example", "alice"); },
       {"a.example", "c.example"},
       {"b.example"},
       {"host.example"},
       "d.example",
       true},
      {"its mail switched on",
       [&] { mail("d.example", "alice", "own"); },
       {"a.example", "c.example", "d.example"},
       {"b.example"},
       {"host.example"},
       "d.example",
       true},
      {"and off",
       [&] { mail("d.example", "alice", "off"); },
       {"a.example", "c.example"},
       {"b.example"},
       {"host.example"},
       "d.example",
       true},
      {"a zone of alice's handed to bob",
       [&] { zoneOf("c.example", "bob"); },
       {"a.example"},
       {"b.example", "c.example"},
       {"host.example"},
       "c.example",
       false},
      {"a zone of alice's removed",
       [&] { ASSERT_TRUE(store.Delete("dnszones", "d.example")); },
       {"a.example"},
       {"b.example", "c.example"},
       {"host.example"},
       "d.example",
       false},
      {"a server zone's mail given to alice",
       [&] { mail("host.example", "alice", "server"); },
       {"a.example"},
       {"b.example", "c.example"},
       {},
       "host.example",
       false},
      {"and back to the server",
       [&] { mail("host.example", "", "server"); },
       {"a.example"},
       {"b.example", "c.example"},
       {"host.example"},
       "host.example",
       false},
      {"a server zone with no mail record",
       [&] { zoneOf("plain.example", ""); },
       {"a.example"},
       {"b.example", "c.example"},
       {"host.example"},
       "a.example",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // The change is made once and the pages are read twice, so a first view that remembers
    // something wrong shows up in the second.
    for (const char* view : {"first view", "second view"}) {
      SCOPED_TRACE(view);
      EXPECT_EQ(offered("alice", "mailboxes"), c.alice);
      EXPECT_EQ(offered("bob", "mailboxes"), c.bob);
      EXPECT_EQ(offered("root", "mailboxes?owner=alice"), c.alice);
      EXPECT_EQ(offered("root", "mailboxes?owner=admin"), c.admin);
    }
    // Asked after the views, so the create is tested against the state they have just shown; for a
    // zone handed away or removed it must be refused at once.
    EXPECT_EQ(ownDomain("alice", c.aliceTries), c.aliceOwns) << c.aliceTries;
  }
  // Confirms that the attempts above, including those on domains alice owns, stored no mailbox.
  EXPECT_TRUE(m.mail().List()->empty());
}

}  // namespace
}  // namespace panel::server
