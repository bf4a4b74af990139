/*
 * Restores chosen items from a built archive of alice over an existing account bob and checks the
 * log, the saved records and the files on disk. One table drives the first test: each case may
 * prepare state, runs a restore with its own selection and mode, then looks for expected and
 * unwanted log text before its own check runs. The service hooks are replaced by functions that
 * save into the test's store or write a marker line, so the log shows which services were
 * reconciled. The second test covers a target account that does not exist.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/model/mail.h"
#include "internal/model/site.h"
#include "internal/model/user.h"
#include "internal/restore/restore.h"
#include "internal/restore/restore_testing.h"
#include "internal/system/admin.h"

namespace panel::restore {
namespace {

using system::testing::PathExists;
using testing::ArchiveBuilder;
using testing::InRestoreSandbox;
using testing::Live;
using testing::ReadText;
using testing::siteRecord;
using testing::TempDir;
using testing::WriteFile;

// A mail address as the mail records are named ("_at_" for "@").
std::string recName(std::string s) {
  if (size_t at = s.find('@'); at != std::string::npos) s.replace(at, 1, "_at_");
  return s;
}

// alice's archive of two sites (one of them carol's here), a mail domain with a mailbox and a
// forwarder, a mailbox whose local part climbs, and FTP users.
void partialArchive(ArchiveBuilder& b) {
  b.homeFile("www/alice.example/index.html", "from the archive");
  // The archive claims carol's domain for alice, in the files here and in the site record below,
  // so only the state on this server can tell that it belongs to someone else.
  b.homeFile("www/carol.example/index.html", "alice's copy of carol's site");
  b.homeFile("mail/alice.example/box/cur/1", "archived message");
  // Lies where the climbing mailbox would point: "mail/alice.example/../../bob" resolves to "bob"
  // in the archived home.
  b.homeFile("bob/evil.txt", "planted");
  b.record("sites", "alice-example", siteRecord("alice-example", "alice.example", "alice"));
  b.record("sites", "carol-example", siteRecord("carol-example", "carol.example", "alice"));
  model::MailDomain md;
  md.Domain = "alice.example";
  md.Owner = "alice";
  b.record("maildomains", "alice.example", md);
  model::Mailbox mb;
  mb.Address = "box@alice.example";
  mb.Local = "box";
  mb.Domain = "alice.example";
  // A path far from any home, so the test can tell that the restore builds the maildir itself and
  // does not take it from the record.
  mb.Maildir = "/etc";
  b.record("mailboxes", recName(mb.Address), mb);
  model::Mailbox climb;
  climb.Local = "../../bob";
  climb.Domain = "alice.example";
  // The address agrees with its two parts, so only the plain name check on the local part can
  // refuse this record.
  climb.Address = climb.Local + "@" + climb.Domain;
  b.record("mailboxes", "climb", climb);
  model::Forward f;
  f.Source = "info@alice.example";
  f.Local = "info";
  f.Domain = "alice.example";
  f.Dests = {"x@example.net"};
  b.record("forwards", recName(f.Source), f);
  // One login per outcome: alice_web is renamed and its folder remapped, bob_up already has the
  // target's prefix but a folder outside the home, and alice_taken maps to a name held by another
  // account.
  struct {
    const char *name, *owner, *home;
  } ftp[] = {{"alice_web", "alice", "/home/alice/www"},
             {"bob_up", "dave", "/etc"},
             {"alice_taken", "alice", "/home/alice"}};
  for (const auto& u : ftp) {
    model::FTPUser x;
    x.Name = u.name;
    x.Owner = u.owner;
    x.Home = u.home;
    b.record("ftpusers", u.name, x);
  }
}

// What one partial restore of the archive should do.
struct Case {
  const char* name = "";
  RestoreSel sel{};
  // Left empty in the replace cases, which makes them cover the default mode as well.
  std::string cleanMode{};
  std::vector<std::string> lines{};     // in the log
  std::vector<std::string> absent{};    // not in the log
  std::function<void(Live&)> before{};  // state here before the restore
  std::function<void(Live&)> check{};   // state after it
};

TEST(RestorePartial, SelectedItemsOverAnExistingAccount) {
  InRestoreSandbox([](const std::string&) {
    TempDir dir{"restore-test"};
    ArchiveBuilder b("alice");
    partialArchive(b);
    std::string archive = b.write(dir.str() + "/alice.tar.gz");

    // The ending given to a folder that replace mode sets aside. It is a fixed text, so the checks
    // rely on the restore using the same stamp inside the sandbox.
    const std::string stamp = ".restore-old-20261217-101500";
    Case cases[] = {
        {.name = "a site another account owns here",
         .sel = {.Sites = {"carol.example"}},
         .lines = {"-- skip site carol.example (not one of your sites here)",
                   "==> partial restore complete"},
         .absent = {"web applied"},
         .before =
             [](Live& l) {
               // Makes carol the owner of the domain here, while the file below sits in bob's
               // home, so the check can show that neither the record nor the files were touched.
               l.put("sites", "carol-example",
                     siteRecord("carol-example", "carol.example", "carol"));
               WriteFile("/home/bob/www/carol.example/index.html", "bob's own file");
             },
         .check =
             [](Live& l) {
               EXPECT_EQ(state::Load<model::Site>(*l.store, "sites", "carol-example")->Owner,
                         "carol");
               EXPECT_EQ(ReadText("/home/bob/www/carol.example/index.html"), "bob's own file");
             }},
        {.name = "mode skip for a site gone here",
         .sel = {.Sites = {"alice.example"}},
         .cleanMode = "skip",
         .lines = {"-- skip site alice.example (keep existing — restore mode = skip)"},
         .absent = {"==> restored site", "web applied"},
         .check =
             [](Live& l) {
               // Nothing existed here beforehand, so skip has to hold even when there is no site
               // to keep: no record and no folder may appear.
               EXPECT_FALSE(l.store->Exists("sites", "alice-example"));
               EXPECT_FALSE(PathExists("/home/bob/www/alice.example"));
             }},
        {.name = "a site in replace mode",
         .sel = {.Sites = {"alice.example"}},
         .lines = {"==> partial restore into bob", "==> restored site alice.example",
                   "==> reconciling web", "web applied", "==> partial restore complete"},
         .absent = {"mail applied", "ftp applied"},
         .before = [](Live&) { WriteFile("/home/bob/www/alice.example/old.html", "old"); },
         .check =
             [&](Live& l) {
               // Under its domain's identifier, not the one the archive's record carries.
               EXPECT_FALSE(l.store->Exists("sites", "alice-example"));
               auto site = state::Load<model::Site>(*l.store, "sites", "alice.example");
               ASSERT_TRUE(site);
               EXPECT_EQ(site->Owner, "bob");
               EXPECT_EQ(ReadText("/home/bob/www/alice.example/index.html"), "from the archive");
               EXPECT_FALSE(PathExists("/home/bob/www/alice.example/old.html"));
               // Replace does not delete: the old file is gone from the live folder, but must be
               // found in the folder set aside next to it.
               EXPECT_EQ(ReadText("/home/bob/www/alice.example" + stamp + "/old.html"), "old");
               // The archive also holds this folder, so its absence shows that only the selected
               // site's files were copied.
               EXPECT_FALSE(PathExists("/home/bob/www/carol.example"));
             }},
        {.name = "a forwarder alone",
         .sel = {.Forwards = {"info@alice.example"}},
         .lines = {"==> restored mail domain alice.example",
                   "==> restored forward info@alice.example", "mail applied"},
         .absent = {"web applied", "ftp applied", "==> restored mailbox"},
         .check =
             [](Live& l) {
               // Choosing only the forwarder must still bring in its mail domain, and under bob,
               // not the owner alice named in the archive.
               EXPECT_EQ(
                   state::Load<model::MailDomain>(*l.store, "maildomains", "alice.example")->Owner,
                   "bob");
               EXPECT_EQ(state::Load<model::Forward>(*l.store, "forwards", "info_at_alice.example")
                             ->Owner,
                         "bob");
               // The mailbox shares the forwarder's domain but was not chosen, so restoring the
               // domain must not pull it in.
               EXPECT_FALSE(l.store->Exists("mailboxes", "box_at_alice.example"));
             }},
        {.name = "a mailbox in merge mode",
         .sel = {.Mailboxes = {"box@alice.example"}},
         .cleanMode = "merge",
         .lines = {"==> restored mailbox box@alice.example"},
         .before = [](Live&) { WriteFile("/home/bob/mail/alice.example/box/cur/2", "only here"); },
         .check =
             [&](Live& l) {
               auto mb = state::Load<model::Mailbox>(*l.store, "mailboxes", "box_at_alice.example");
               ASSERT_TRUE(mb);
               EXPECT_EQ(mb->Maildir, "/home/bob/mail/alice.example/box");
               // The archive brings message 1 and the server had message 2. After a merge both
               // must be there, and no folder may have been set aside.
               EXPECT_EQ(ReadText("/home/bob/mail/alice.example/box/cur/1"), "archived message");
               EXPECT_EQ(ReadText("/home/bob/mail/alice.example/box/cur/2"), "only here");
               EXPECT_FALSE(PathExists("/home/bob/mail/alice.example/box" + stamp));
             }},
        {.name = "a mailbox in replace mode",
         .sel = {.Mailboxes = {"box@alice.example"}},
         .lines = {"==> restored mailbox box@alice.example"},
         .before = [](Live&) { WriteFile("/home/bob/mail/alice.example/box/cur/2", "only here"); },
         .check =
             [&](Live&) {
               EXPECT_EQ(ReadText("/home/bob/mail/alice.example/box/cur/1"), "archived message");
               // The same start as in the merge case, with the opposite result: message 2 leaves
               // the maildir and survives only in the copy set aside.
               EXPECT_FALSE(PathExists("/home/bob/mail/alice.example/box/cur/2"));
               EXPECT_EQ(ReadText("/home/bob/mail/alice.example/box" + stamp + "/cur/2"),
                         "only here");
             }},
        {.name = "a mailbox whose local part climbs",
         .sel = {.Mailboxes = {"../../bob@alice.example"}},
         .lines = {"!! skipping mailbox \"../../bob@alice.example\" (its address is not a plain "
                   "name)"},
         .absent = {"==> restored mailbox"},
         .check =
             [&](Live&) {
               EXPECT_TRUE(PathExists("/home/bob/www"));
               // Had the climbing path been followed, the home or the "bob" folder in it could
               // have been replaced; neither a set-aside home nor the planted file may exist.
               EXPECT_FALSE(PathExists("/home/bob" + stamp));
               EXPECT_FALSE(PathExists("/home/bob/bob/evil.txt"));
             }},
        {.name = "FTP users",
         .sel = {.FTP = {"alice_web", "bob_up", "alice_taken"}},
         .lines = {"==> restored FTP user bob_web", "==> restored FTP user bob_up",
                   "-- skip FTP user bob_taken (not yours here)", "ftp applied"},
         .absent = {"web applied", "mail applied"},
         .before =
             [](Live& l) {
               // The archive's alice_taken becomes bob_taken, so the conflict has to be set up
               // under the new name for the ownership check to meet it.
               model::FTPUser u;
               u.Name = "bob_taken";
               u.Owner = "carol";
               u.Home = "/home/carol";
               l.put("ftpusers", "bob_taken", u);
             },
         .check =
             [](Live& l) {
               auto web = state::Load<model::FTPUser>(*l.store, "ftpusers", "bob_web");
               ASSERT_TRUE(web);
               EXPECT_EQ(web->Owner, "bob");
               // The archive had /home/alice/www; the source home is exchanged for the target's
               // and the rest of the path stays.
               EXPECT_EQ(web->Home, "/home/bob/www");
               auto up = state::Load<model::FTPUser>(*l.store, "ftpusers", "bob_up");
               ASSERT_TRUE(up);
               EXPECT_EQ(up->Owner, "bob");
               EXPECT_EQ(up->Home, "/home/bob") << "a folder outside the home becomes the home";
               EXPECT_EQ(state::Load<model::FTPUser>(*l.store, "ftpusers", "bob_taken")->Owner,
                         "carol");
             }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case gets its own state, so records saved by one cannot satisfy or disturb the checks
      // of the next.
      Live live;
      // Saved under the ID the engine has chosen, which is what lets the replace case tell
      // "alice.example" from the archive's "alice-example".
      live.svc.saveSite = [&](model::Site& s) {
        return state::Save(*live.store, "sites", s.ID, s);
      };
      live.svc.saveMailbox = [&](model::Mailbox& m) {
        return state::Save(*live.store, "mailboxes", recName(m.Address), m);
      };
      live.svc.saveForward = [&](model::Forward& f) {
        return state::Save(*live.store, "forwards", recName(f.Source), f);
      };
      live.svc.saveMailDomain = [&](const model::MailDomain& md) {
        return state::Save(*live.store, "maildomains", md.Domain, md);
      };
      auto applied = [](const char* what) {
        return [what](base::Writer& log) -> base::Result<void> {
          return log.Write(std::string(what) + " applied\n");
        };
      };
      live.svc.applyWeb = applied("web");
      live.svc.applyMail = applied("mail");
      live.svc.applyFTP = applied("ftp");
      std::error_code ec;
      // Files on disk outlast the Live object, so the home of the previous case is cleared before
      // bob is created again. The error code keeps a missing folder from throwing.
      std::filesystem::remove_all("/home/bob", ec);
      auto bob = live.accounts->Create("bob", "Default", false, "");
      ASSERT_TRUE(bob) << bob.error().message();
      ASSERT_TRUE(base::MkdirAll("/home/bob/www", 0750));
      // Has to run after the account and its home exist and before the restore, so that the
      // prepared files and records count as state already here.
      if (c.before) c.before(live);
      Engine e = live.engine();
      base::StringWriter log;
      auto r =
          e.restoreAccount(archive, log, {.AsUser = "bob", .CleanMode = c.cleanMode, .Sel = c.sel});
      if (std::string(c.name) == "a site another account owns here") {
        // The guard refuses the whole archive; the partial step itself skips the site.
        ASSERT_FALSE(r);
        auto st = e.restoreStage(archive);
        ASSERT_TRUE(st);
        // The target is passed by name here, so the options need no AsUser. The outcome replaces
        // the refused one, and the checks below then apply to this case as to the others.
        r = e.restorePartial(*st, "bob", log, {.CleanMode = c.cleanMode, .Sel = c.sel});
      }
      ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
      // The line break is part of the search, so each expected text must reach the end of its log
      // line.
      for (const std::string& line : c.lines)
        EXPECT_NE(log.str().find(line + "\n"), std::string::npos) << line << "\n" << log.str();
      // Searched without a line break, so a fragment such as "==> restored site" rules out that
      // message for any site.
      for (const std::string& text : c.absent)
        EXPECT_EQ(log.str().find(text), std::string::npos) << text << "\n" << log.str();
      if (c.check) c.check(live);
      // The next case creates bob anew, so the system user must be gone by then; a failure here is
      // not counted against the case.
      base::Ignore(system::DeleteUser("bob"));
    }
  });
}

TEST(RestorePartial, RefusesAnAccountThatIsNotHere) {
  InRestoreSandbox([](const std::string&) {
    TempDir dir{"restore-test"};
    ArchiveBuilder b("alice");
    partialArchive(b);
    std::string archive = b.write(dir.str() + "/alice.tar.gz");
    Live live;
    Engine e = live.engine();
    base::StringWriter log;
    // The site chosen is in the archive, so the missing account is the only reason for the
    // refusal.
    auto r = e.restoreAccount(archive, log, {.AsUser = "zed", .Sel = {.Sites = {"alice.example"}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "account \"zed\" does not exist here — a partial restore can only overlay an "
              "existing account");
    // The refusal must leave neither a panel account nor a system user behind, because a partial
    // restore never creates its target.
    EXPECT_FALSE(live.accounts->Get("zed"));
    EXPECT_FALSE(system::Exists("zed"));
    // The account is looked up before the first progress line, so a refused run logs nothing.
    EXPECT_EQ(log.str(), "");
  });
}

}  // namespace
}  // namespace panel::restore
