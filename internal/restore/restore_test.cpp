/*
 * Runs account restores end to end against real users, homes and files inside a sandbox, and
 * judges each by its result, its log text and what is left on disk. A test sets up a Live root,
 * fills an ArchiveBuilder, writes the archive and hands its path, or an open descriptor, to the
 * Engine taken from that Live. Hooks on live.svc are set before engine() is called, and changes to
 * the builder are made before write(), since write() computes the manifest from the stage as it
 * then stands. Restores stage under the scratch directory, or beside the homes for an owner, so a
 * leftover "panelrestore-" entry there means a stage was not removed.
 */
#include "internal/restore/restore.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/backup/crypt.h"
#include "internal/backup/staging.h"
#include "internal/job/job.h"
#include "internal/model/site.h"
#include "internal/restore/accounthold.h"
#include "internal/restore/restore_testing.h"
#include "internal/system/admin.h"
#include "internal/system/dirfd.h"

namespace panel::restore {
namespace {

using system::testing::InSandbox;
using system::testing::PathExists;
using testing::ArchiveBuilder;
using testing::entriesWithPrefix;
using testing::InRestoreSandbox;
using testing::Live;
using testing::ReadText;
using testing::TempDir;
using testing::WriteFile;

// Compared only as text, never checked against a password, so any string without a line break, NUL
// or colon would serve. Archives carry it with a newline after it, while the tests expect it back
// without one.
constexpr char kHash[] =
    "$6$saltsaltsaltsalt$3GzW0m2VJ4UarnFFHzK0F9.HnSboGzhvVxKDa7tXbwrrxZ6pQ2uSxk0";

// Uses lstat so that a symlink is reported as itself and not as its target. A failed call is
// recorded without stopping the test and leaves the struct zeroed, so a missing path reads as
// owned by root; the recorded failure is what gives it away.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// alice's archive: a home with files of several owners, a site, a password hash.
void aliceArchive(ArchiveBuilder& b) {
  b.homeFile("www/index.html", "alice's page");
  b.homeFile("www/shared.txt", "web server's file");
  b.homeFile("www/root.txt", "root's file");
  b.homeFile("www/stranger.txt", "another server's user");
  b.homeFile("backups/old-archive.tar.gz", "an archive of the source");
  b.homeFile("mail/alice.example/info/cur/1", "a message");
  std::string h = b.homeDir();
  // The owners are set after the files are written, because homeFile leaves them with the ids of
  // the test process. 3001 is the uid and gid that ArchiveBuilder writes into the account record,
  // so it stands for the source account; 4242 matches nobody in the archive. An ASSERT here ends
  // this helper only, and the calling test goes on.
  ASSERT_EQ(::chown((h + "/www/index.html").c_str(), 3001, 3001), 0);
  ASSERT_EQ(::chown((h + "/www").c_str(), 3001, 33), 0);
  ASSERT_EQ(::chown((h + "/www/shared.txt").c_str(), 33, 33), 0);
  ASSERT_EQ(::chown((h + "/www/root.txt").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown((h + "/www/stranger.txt").c_str(), 4242, 4242), 0);
  // The newline after the hash is part of the ordinary member and has to be accepted;
  // ShadowHashCannotAddLines covers a break followed by more text.
  b.file(kShadowMember, std::string(kHash) + "\n");
  model::Site s;
  s.ID = "alice-example";
  s.Domain = "alice.example";
  s.Owner = "alice";
  b.record("sites", "alice-example", s);
}

// Follows one archive through the whole path into an account that does not exist yet: creation,
// home, password, ownership and removal of the stage.
TEST(RestoreFull, AliceAsNewBob) {
  InRestoreSandbox([](const std::string& scratch) {
    Live live;
    Engine e = live.engine();
    TempDir dir{"restore-test"};
    ArchiveBuilder b("alice");
    aliceArchive(b);
    std::string archive = b.write(dir.str() + "/alice.tar.gz");

    base::StringWriter log;
    auto r = e.restoreAccount(archive, log, {.AsUser = "bob", .Full = true});
    ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
    // Looked up after the restore because the uid exists only once the restore has created the
    // user. The sandbox hands out ids from 2100 to 2199, so bob's cannot coincide with the
    // archive's 3001, 33 or 4242, and a file left with its old owner shows up below.
    auto ids = system::Lookup("bob");
    ASSERT_TRUE(ids);
    EXPECT_NE(log.str().find("==> full restore alice → bob\n"), std::string::npos) << log.str();
    EXPECT_NE(log.str().find(fmt::format("==> created account bob (uid {})\n", ids->UID)),
              std::string::npos)
        << log.str();
    // No CleanMode was given, so this line also pins the default to a clean replace.
    EXPECT_NE(log.str().find("==> restoring home /home/bob (clean replace)\n"), std::string::npos);
    EXPECT_NE(log.str().find("==> restored login password\n"), std::string::npos) << log.str();
    EXPECT_EQ(system::ShadowHash("bob").Hash, kHash);
    EXPECT_TRUE(log.str().ends_with("==> restore complete\n")) << log.str();

    EXPECT_EQ(ReadText("/home/bob/www/index.html"), "alice's page");
    EXPECT_FALSE(PathExists("/home/bob/backups/old-archive.tar.gz"))
        << "an archive's backups are never extracted";
    // Owners: the source's and every foreign id become bob's; the web servers' stay.
    struct Case {
      const char* path;
      int64_t uid, gid;
    } cases[] = {
        {"/home/bob/www/index.html", ids->UID, ids->GID},
        {"/home/bob/www/shared.txt", 33, 33},
        {"/home/bob/www/root.txt", ids->UID, ids->GID},
        {"/home/bob/www/stranger.txt", ids->UID, ids->GID},
        {"/home/bob/www", ids->UID, ids->GID},
        {"/home/bob/mail/alice.example/info/cur/1", ids->UID, ids->GID},
        {"/home/bob/mail", 0, ids->GID},
        {"/home/bob/backups", 0, ids->GID},
    };
    // Two rows differ from a plain change of owner. The folders mail and backups belong to root
    // with bob's group, although the message inside mail is bob's own. The www folder came as
    // 3001:33 and ends with bob's group, so a group of 33 is not kept when the user is the source
    // account.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      struct stat st = statOf(c.path);
      EXPECT_EQ(st.st_uid, c.uid);
      EXPECT_EQ(st.st_gid, c.gid);
    }
    // The stage directory is made under TMPDIR, which the sandbox points at scratch, so an empty
    // result shows that the finished restore cleaned up after itself.
    EXPECT_TRUE(entriesWithPrefix(scratch, "panelrestore-").empty());
  });
}

// A restore asked to make its account makes it and hands it over; one of that name that is
// here by then (made since the restore was asked for) is left as it is and the restore refused.
TEST(RestoreFull, ARestoreThatMakesItsAccountTakesNoneThatIsThere) {
  for (bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "the name taken" : "the name free");
    InRestoreSandbox([&](const std::string&) {
      Live live;
      Engine e = live.engine();
      // Creating bob before the call stands for an account made while the restore was waiting. The
      // restore learns that it must make the account itself from the NewAccount callback; without
      // one, an existing bob is simply restored over, as HomeModesOverAnExistingHome shows.
      if (taken) {
        ASSERT_TRUE(live.accounts->Create("bob", "", false, ""));
        WriteFile("/home/bob/www/index.html", "bob's page");
      }
      TempDir dir{"restore-test"};
      ArchiveBuilder b("alice");
      aliceArchive(b);
      std::string archive = b.write(dir.str() + "/alice.tar.gz");
      std::vector<model::Account> made;
      base::StringWriter log;
      auto r = e.restoreAccount(
          archive, log, {.AsUser = "bob", .Full = true, .NewAccount = [&](const model::Account& a) {
                           // Keeps a copy, since the record is examined after the restore has
                           // returned. The vector also counts the calls: one for a new account,
                           // none for a refused restore.
                           made.push_back(a);
                         }});
      auto ids = system::Lookup("bob");
      ASSERT_TRUE(ids);
      if (taken) {
        ASSERT_FALSE(r) << log.str();
        EXPECT_EQ(r.error().message(),
                  "account bob was made here meanwhile — nothing was "
                  "restored over it");
        EXPECT_TRUE(made.empty());
        EXPECT_EQ(ReadText("/home/bob/www/index.html"), "bob's page");
        // Leaves the sandbox body only, not the test, so the checks for a free name below are
        // skipped for this pass alone.
        return;
      }
      ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
      ASSERT_EQ(made.size(), 1u);
      // The record handed to the callback has to describe the account that was really made, so its
      // uid is compared with the system's and its creation time with the stored record's.
      EXPECT_EQ(made[0].UID, ids->UID);
      auto rec = live.accounts->Get("bob");
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->Created.Unix(), made[0].Created.Unix());
      EXPECT_EQ(ReadText("/home/bob/www/index.html"), "alice's page");
    });
  }
}

TEST(RestoreFull, HomeModesOverAnExistingHome) {
  struct Case {
    const char* mode;
    // True where the old home is moved away whole and a new one built, false where the archive is
    // written over the home in place. An empty mode has to behave like "replace".
    bool setAside;
  } cases[] = {{"replace", true}, {"skip", true}, {"merge", false}, {"", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    InRestoreSandbox([&](const std::string&) {
      Live live;
      Engine e = live.engine();
      ASSERT_TRUE(live.accounts->Create("bob", "", false, ""));
      // Three files tell the modes apart: one that the archive also holds, one that only the old
      // home holds, and one of bob's own archives, which has to survive in each mode.
      WriteFile("/home/bob/www/index.html", "bob's page");
      WriteFile("/home/bob/www/extra.html", "only here");
      WriteFile("/home/bob/backups/bob-1.tar.gz", "bob's own archive");
      TempDir dir{"restore-test"};
      ArchiveBuilder b("bob");
      aliceArchive(b);
      std::string archive = b.write(dir.str() + "/bob.tar.gz");

      base::StringWriter log;
      // AsUser is left out, so the account named in the archive, bob, is the target.
      auto r = e.restoreAccount(archive, log, {.CleanMode = c.mode, .Full = true});
      ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
      EXPECT_NE(log.str().find("==> account bob already exists — restoring over it (password "
                               "left unchanged)\n"),
                std::string::npos);
      EXPECT_EQ(ReadText("/home/bob/www/index.html"), "alice's page");
      EXPECT_EQ(ReadText("/home/bob/backups/bob-1.tar.gz"), "bob's own archive");
      // The suffix is the fixed stamp that Live installs in svc.stamp, which makes the name
      // predictable.
      std::string aside = "/home/bob.restore-old-20261217-101500";
      if (c.setAside) {
        // With the old home set aside, its page is found under the new name and extra.html is no
        // longer in the live home. The backups folder is the exception: it is carried over into
        // the new home.
        EXPECT_EQ(ReadText(aside + "/www/index.html"), "bob's page");
        EXPECT_FALSE(PathExists("/home/bob/www/extra.html"));
        EXPECT_NE(log.str().find("==> preserved existing ~/backups\n"), std::string::npos);
        EXPECT_NE(log.str().find("==> previous home kept at " + aside +
                                 " (delete it once the restore is verified)\n"),
                  std::string::npos)
            << log.str();
      } else {
        EXPECT_FALSE(PathExists(aside));
        EXPECT_EQ(ReadText("/home/bob/www/extra.html"), "only here");
        EXPECT_NE(log.str().find("(merge — overwrite in place)"), std::string::npos);
      }
    });
  }
}

// One restore into an account at a time: while one reads its archive, a second (the owner's,
// or an administrator's naming the account or leaving the archive to name it) is refused in
// words naming the first one's job and changes nothing; once the first ends, the next runs.
TEST(RestoreHold, ASecondRestoreOfAnAccountIsRefusedWhileOneRuns) {
  InRestoreSandbox([&](const std::string&) {
    Live live;
    Engine e = live.engine();
    ASSERT_TRUE(live.accounts->Create("bob", "", false, ""));
    WriteFile("/home/bob/www/index.html", "bob's page");
    TempDir dir{"restore-test"};
    ArchiveBuilder b("bob");
    aliceArchive(b);
    std::string archive = b.write(dir.str() + "/bob.tar.gz");

    // The first restore waits at its first line of progress until let go.
    struct HeldJob : job::Job {
      using job::Job::Job;
      // Declared before gone, because members are initialised in order of declaration and gone
      // takes its future from this promise.
      std::promise<void> go;
      std::shared_future<void> gone = go.get_future().share();
      // Blocks the restoring thread at its first write, when the restore is under way but the home
      // is still untouched. Once the promise is set, wait() returns at once, so later writes pass
      // straight through. The future is a shared one because it is waited on at each write.
      base::Result<void> Write(std::string_view data) override {
        gone.wait();
        return job::Job::Write(data);
      }
    } first("j7", "Restore my account", "", "bob");
    // Written by the thread and read here only after join(), which orders the two accesses without
    // a lock.
    base::Result<void> firstDone;
    std::thread running([&] {
      firstDone =
          e.restoreAccount(archive, first, {.AsUser = "bob", .AsOwner = true, .Full = true});
    });
    // Polls until the other thread has claimed the account, for at most 1000 rounds of 10 ms,
    // about 10 seconds. Starting the rivals earlier could let one of them claim bob first.
    // AccountBusy returns an empty string while the account is free.
    for (int i = 0; i < 1000 && AccountBusy("bob").empty(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(AccountBusy("bob").empty());

    struct Case {
      const char* name;
      RestoreOptions opts;
    } cases[] = {
        {"the owner's", {.AsUser = "bob", .AsOwner = true, .Full = true}},
        {"an administrator's naming the account", {.AsUser = "bob", .Full = true}},
        {"an administrator's into the archive's account", {.Full = true}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // This job has its own id, j8, so finding j7 in the refusal proves that the message names
      // the restore that holds the account and not the one being refused.
      job::Job second("j8", "Restore → bob", "", "");
      auto r = e.restoreAccount(archive, second, c.opts);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find("already running (job j7 \"Restore my account\")"),
                std::string::npos)
          << r.error().message();
      // Checked after each refusal while the first restore is still blocked, so a changed page
      // could only come from the refused one.
      EXPECT_EQ(ReadText("/home/bob/www/index.html"), "bob's page");
    }

    // Lets the first restore run on. The join has to follow this, since the thread would otherwise
    // wait for ever in Write.
    first.go.set_value();
    running.join();
    ASSERT_TRUE(firstDone) << firstDone.error().message();
    EXPECT_EQ(ReadText("/home/bob/www/index.html"), "alice's page");
    EXPECT_EQ(AccountBusy("bob"), "");
    // The first restore already left alice's page here. Writing a different text first makes sure
    // that the check at the end sees the work of the second restore.
    WriteFile("/home/bob/www/index.html", "bob's page again");
    base::StringWriter log;
    auto r = e.restoreAccount(archive, log, {.AsUser = "bob", .Full = true});
    ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
    EXPECT_EQ(ReadText("/home/bob/www/index.html"), "alice's page");
  });
}

// A home restore of an owner's archive that fails halfway gives root's folders of the home back
// without what it wrote in them, and the home takes no more than the owner's plan still allows.
TEST(RestoreFull, AnOwnersFailedHomeRestoreKeepsTheLayout) {
  struct Case {
    const char* name;
    std::function<void(ArchiveBuilder&)> shape;
    std::string err;
  } cases[] = {
      {"a member that fails halfway",
       [](ArchiveBuilder& b) {
         b.homeFile("configs/web/a.conf", "a");
         b.homeFile("logs/x.log", "x");
         b.homeFile("mail/bob.example/info/cur/1", "m");
         // Collides with the folder zzz that the test makes in bob's home below, so this member
         // cannot be put in place.
         b.homeFile("zzz", "a file where the home holds a folder");
       },
       "zzz"},
      {"more than the plan allows",
       [](ArchiveBuilder& b) {
         b.homeFile("configs/web/a.conf", "a");
         // Random bytes hardly compress, so about 3 MiB remain in home.tar.gz as well as in the
         // unpacked file, against a plan that allows 2 MB. A run of equal bytes would shrink to
         // almost nothing in the archive.
         b.homeFile("www/big.bin", base::RandomBytes(3 << 20));
       },
       "exceeds its limit of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InRestoreSandbox([&](const std::string&) {
      Live live;
      model::Plan small;
      small.Name = "Small";
      small.DiskMB = 2;
      // The plan has to be stored before the account is created, because Create refers to it by
      // name.
      ASSERT_TRUE(live.plans->Save(small));
      ASSERT_TRUE(live.accounts->Create("bob", "Small", false, ""));
      ASSERT_EQ(::mkdir("/home/bob/zzz", 0755), 0);
      WriteFile("/home/bob/configs/kept.conf", "here before");
      Engine e = live.engine();
      TempDir dir{"restore-test"};
      ArchiveBuilder b("bob");
      c.shape(b);
      std::string archive = b.write(dir.str() + "/bob.tar.gz");
      base::StringWriter log;
      // Merge mode writes into the existing home, so there is no set-aside copy to fall back on
      // and the restore has to take back its own writes when it fails.
      auto r = e.restoreAccount(
          archive, log, {.AsUser = "bob", .AsOwner = true, .CleanMode = "merge", .Full = true});
      ASSERT_FALSE(r) << log.str();
      EXPECT_NE(r.error().message().find(c.err), std::string::npos) << r.error().message();
      // Root has to own these four folders after the failure too. The check uses lstat, so a link
      // put in place of a folder would be judged by its own owner.
      for (const char* d : {"configs", "logs", "mail", "backups"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((std::string("/home/bob/") + d).c_str(), &st), 0) << d;
        EXPECT_EQ(st.st_uid, 0u) << d;
      }
      // What the archive wrote in root's folders goes again; what was there stays.
      for (const char* gone : {"configs/web/a.conf", "configs/web", "logs/x.log"})
        EXPECT_FALSE(PathExists(std::string("/home/bob/") + gone)) << gone;
      EXPECT_EQ(ReadText("/home/bob/configs/kept.conf"), "here before");
    });
  }
}

// A full restore reconciles only the services whose records it changed: an archive of a home
// alone reloads nothing, one with a site applies the web configuration alone.
TEST(RestoreFull, ReconcilesOnlyWhatTheRestoreChanged) {
  struct Case {
    const char* name;
    std::function<void(ArchiveBuilder&)> shape;
    // The services expected to be applied, in order and with repeats counted.
    std::vector<std::string> applied;
  } cases[] = {
      {"a home alone", [](ArchiveBuilder& b) { b.homeFile("notes.txt", "n"); }, {}},
      {"a site",
       [](ArchiveBuilder& b) {
         b.record("sites", "bob-example", siteRecord("bob-example", "bob.example", "bob"));
       },
       {"web"}},
      {"a mailbox",
       [](ArchiveBuilder& b) {
         b.record("maildomains", "bob.example", testing::mailDomainRecord("bob.example", "bob"));
         b.record("mailboxes", "info_at_bob.example",
                  testing::mailboxRecord("info", "bob.example", "bob"));
       },
       {"mail"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InRestoreSandbox([&](const std::string&) {
      Live live;
      std::vector<std::string> applied;
      // Builds a hook that records a service's name instead of reloading it. The name is captured
      // by value because the parameter is gone once the factory returns, whereas applied is
      // captured by reference so that all hooks fill one list.
      auto apply = [&](const char* what) {
        return [&applied, what](base::Writer&) -> base::Result<void> {
          applied.emplace_back(what);
          return {};
        };
      };
      live.svc.applyWeb = apply("web");
      live.svc.applyMail = apply("mail");
      live.svc.applyFTP = apply("ftp");
      // Saves the record straight into the state store in place of a site manager, since Live
      // passes none to the engine.
      live.svc.saveSite = [&](model::Site& s) {
        return state::Save(*live.store, "sites", s.ID, s);
      };
      live.svc.saveMailbox = [&](model::Mailbox& m) {
        // The fixed key is enough because one case alone holds a mailbox, and it matches the name
        // that case gives the record in the archive.
        return state::Save(*live.store, "mailboxes", "info_at_bob.example", m);
      };
      ASSERT_TRUE(live.accounts->Create("bob", "", false, ""));
      Engine e = live.engine();
      TempDir dir{"restore-test"};
      ArchiveBuilder b("bob");
      c.shape(b);
      std::string archive = b.write(dir.str() + "/bob.tar.gz");
      base::StringWriter log;
      auto r = e.restoreAccount(archive, log, {.CleanMode = "merge", .Full = true});
      ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
      // Comparing the whole list also catches a service applied twice: the mailbox case restores a
      // mail domain and a mailbox, two records, and still expects a single "mail".
      EXPECT_EQ(applied, c.applied) << log.str();
      if (c.applied.empty()) {
        EXPECT_NE(log.str().find("==> reconciling: nothing the services read changed"),
                  std::string::npos)
            << log.str();
      }
    });
  }
}

TEST(RestoreFull, SameSecondSetsAsideUnderANewName) {
  InRestoreSandbox([](const std::string&) {
    Live live;
    Engine e = live.engine();
    TempDir dir{"restore-test"};
    ArchiveBuilder b("bob");
    aliceArchive(b);
    std::string archive = b.write(dir.str() + "/bob.tar.gz");
    // The first run creates bob, so the second and third are the ones with an earlier home to move
    // away. Live's stamp does not change between them, so the third finds the second's name taken
    // and has to add "-2" instead of replacing that copy.
    for (int i = 0; i < 3; ++i) {
      base::StringWriter log;
      auto r = e.restoreAccount(archive, log, {.Full = true});
      ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
    }
    EXPECT_TRUE(PathExists("/home/bob.restore-old-20261217-101500"));
    EXPECT_TRUE(PathExists("/home/bob.restore-old-20261217-101500-2"));
  });
}

// A member that fails its digest, or is listed but absent, has to stop the restore before the
// account is created. A name that climbs out of the stage gets the same answer as an absent one.
TEST(RestoreStage, IntegrityRefusesBeforeAnythingChanges) {
  InRestoreSandbox([](const std::string& scratch) {
    Live live;
    Engine e = live.engine();
    TempDir dir{"restore-test"};
    struct Case {
      const char* name;
      std::map<std::string, std::string> digests;
      std::string err;
    } cases[] = {
        {"wrong digest",
         {{kShadowMember, std::string(64, '0')}},
         "backup integrity: member \"shadow.hash\" is corrupt (checksum mismatch) — nothing was "
         "restored"},
        {"missing member",
         {{"db/alice_shop.sql.gz", std::string(64, '0')}},
         "backup integrity: member \"db/alice_shop.sql.gz\" is missing or unreadable — the "
         "archive is incomplete, nothing was restored"},
        {"climbing name",
         {{"../etc/passwd", std::string(64, '0')}},
         "backup integrity: member \"../etc/passwd\" is missing or unreadable — the archive is "
         "incomplete, nothing was restored"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ArchiveBuilder b("alice");
      aliceArchive(b);
      // write() lays these over the digests it has computed. An entry for shadow.hash replaces the
      // right one, and an entry for a name with no file behind it adds a member that cannot be
      // found.
      b.digestOverride = c.digests;
      std::string archive = b.write(dir.str() + "/alice.tar.gz");
      base::StringWriter log;
      auto r = e.restoreAccount(archive, log, {.Full = true});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      // Alice did not exist before, so her absence shows that the digests are checked ahead of
      // account creation.
      EXPECT_FALSE(system::Exists("alice"));
      EXPECT_TRUE(entriesWithPrefix(scratch, "panelrestore-").empty());
    }
    // Without digests the archive passes.
    ArchiveBuilder b("alice");
    b.noDigests = true;
    std::string archive = b.write(dir.str() + "/plain.tar.gz");
    base::StringWriter log;
    EXPECT_TRUE(e.restoreAccount(archive, log, {.Full = true}));
  });
}

// An archive is staged within what its manifest declares and the room there is: one that
// unpacks to more is refused before anything is written, or stops at its bound before it fills
// the disk, and leaves no stage.
TEST(RestoreStage, ExtractionStopsAtWhatTheArchiveDeclares) {
  // Static storage lets the lambda below use it without a capture.
  static const std::string kEndsElsewhere = "does not end where its manifest says";
  InRestoreSandbox([](const std::string& scratch) {
    TempDir dir{"restore-test"};
    struct Case {
      const char* name;
      std::function<void(ArchiveBuilder&)> shape;
      int64_t freeMB = 0;  // 0: as the host says
      std::string err;     // empty: staged
    } cases[] = {
        {"a member far larger than declared",
         [](ArchiveBuilder& b) {
           // 32 MiB of one repeated byte pack into a small archive, so the size of the archive
           // file gives no warning; extraction has to hold to the 1000 bytes declared for the
           // member.
           b.file("db/big.sql.gz", std::string(32 << 20, '\0'));
           b.sizeOverride = {{"db/big.sql.gz", 1000}};
         },
         0, kEndsElsewhere},
        {"more members than declared",
         [](ArchiveBuilder& b) {
           for (int i = 0; i < 40; ++i) b.file(fmt::format("dns/z{}.zone", i), "x");
           // The stage really holds 40 zone files besides the password hash and the account
           // record, against 4 declared.
           b.entriesOverride = 4;
         },
         0, kEndsElsewhere},
        {"a negative size",
         [](ArchiveBuilder& b) {
           b.sizeOverride = {{kShadowMember, -1}};
         },
         0, "exceeds its limit of"},
        {"no sizes declared, more than the disk has room for",
         [](ArchiveBuilder& b) {
           b.file("db/big.sql.gz", std::string(4 << 20, '\0'));
           // With no sizes in the manifest, free disk space is the only bound left: 1 MB free
           // gives a limit of 1048576 bytes, and the member is 4194304.
           b.noSizes = true;
         },
         1, "exceeds its limit of 1048576 bytes"},
        {"declared, more than the disk has room for",
         [](ArchiveBuilder& b) { b.file("db/big.sql.gz", std::string(4 << 20, '\0')); }, 1,
         "exceeds its limit of 1048576 bytes"},
        {"declared and within every bound",
         [](ArchiveBuilder& b) { b.file("db/big.sql.gz", std::string(4 << 20, '\0')); }, 0, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Live live;
      // Installed only where a case sets a figure; otherwise the hook stays unset. It has to be in
      // place before engine() is called on the next line.
      if (c.freeMB > 0) live.svc.freeMB = [&](const std::string&) { return c.freeMB; };
      Engine e = live.engine();
      ArchiveBuilder b("alice");
      b.file(std::string(kShadowMember), "$6$x");
      c.shape(b);
      std::string archive = b.write(dir.str() + "/alice.tar.gz");
      auto st = e.restoreStage(archive);
      if (c.err.empty()) {
        EXPECT_TRUE(st) << st.error().message();
      } else {
        ASSERT_FALSE(st);
        EXPECT_NE(st.error().message().find(c.err), std::string::npos) << st.error().message();
      }
      // On success st still owns its stage at this point, so the directory is rightly there and
      // only failures are checked for leftovers.
      if (!st) {
        EXPECT_TRUE(entriesWithPrefix(scratch, "panelrestore-").empty());
      }
    }
  });
}

// An owner's archive is staged beside the homes, where the owner's quota counts it, out of the
// owner's reach, and within what the owner's plan still allows.
TEST(RestoreStage, AnOwnersArchiveIsStagedWithinTheOwnersRoom) {
  InRestoreSandbox([](const std::string& scratch) {
    Live live;
    model::Plan small;
    small.Name = "Small";
    small.DiskMB = 2;
    ASSERT_TRUE(live.plans->Save(small));
    ASSERT_TRUE(live.accounts->Create("bob", "Small", false, ""));
    auto bob = live.accounts->Get("bob");
    ASSERT_TRUE(bob);
    Engine e = live.engine();
    TempDir dir{"restore-test"};
    std::string holder = backup::ownerStageRoot(bob->Home);
    struct Case {
      const char* name;
      // Size of the one data member, as random bytes so that compression does not bring it under
      // the bound: 3145728 bytes exceed the plan's 2 MB, 65536 fit.
      size_t bytes;
      bool staged;
    } cases[] = {{"beyond the plan's disk", 3 << 20, false}, {"within it", 64 << 10, true}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ArchiveBuilder b("bob");
      b.file("db/data.sql.gz", base::RandomBytes(c.bytes));
      std::string archive = b.write(dir.str() + "/bob.tar.gz");
      system::Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
      // Passing the owner's account along with an open descriptor selects the owner's staging: the
      // holder directory beside the homes and the bound from the plan.
      auto st = e.restoreStage(fd.get(), &*bob);
      ASSERT_EQ(bool(st), c.staged) << (st ? "staged" : st.error().message());
      if (!st) {
        EXPECT_NE(st.error().message().find("exceeds its limit of"), std::string::npos)
            << st.error().message();
        // Also correct if the holder was not created, because entriesWithPrefix yields an empty
        // list for a directory it cannot open.
        EXPECT_TRUE(entriesWithPrefix(holder, "panelrestore-").empty());
        continue;
      }
      EXPECT_TRUE(st->Dir.starts_with(holder + "/panelrestore-")) << st->Dir;
      struct stat hs {
      }, fs{};
      ASSERT_EQ(::stat(holder.c_str(), &hs), 0);
      EXPECT_EQ(hs.st_uid, 0u);
      // The mask covers the permission bits of group and others. With root as owner and none of
      // those bits set, bob cannot pass through the holder, even though the files below carry his
      // uid.
      EXPECT_EQ(hs.st_mode & 077, 0u) << "the owner cannot reach the stage";
      ASSERT_EQ(::stat((st->Dir + "/db/data.sql.gz").c_str(), &fs), 0);
      EXPECT_EQ(fs.st_uid, static_cast<uid_t>(bob->UID)) << "the owner's quota counts it";
      { Stage gone = std::move(*st); }
      // The block above moved the stage into an object that went out of scope at its end, so this
      // checks that destroying a Stage deletes its directory.
      EXPECT_TRUE(entriesWithPrefix(holder, "panelrestore-").empty());
    }
    EXPECT_TRUE(entriesWithPrefix(scratch, "panelrestore-").empty());
  });
}

// Archives refused as they are opened, before anything is staged: an encrypted one handed over
// as it is (restored by its name without, or with a wrong, passphrase) is refused as encrypted,
// not as a broken gzip stream; one with a link member is refused for the link.
TEST(RestoreStage, ArchivesRefusedAsTheyAreOpened) {
  InRestoreSandbox([](const std::string& scratch) {
    Live live;
    Engine e = live.engine();
    struct Case {
      const char* name;
      const char* file;
      std::function<void(ArchiveBuilder&)> build;
      // Works on the finished archive file, whereas build changes the stage before it is packed.
      std::function<void(const std::string& archive)> after;
      const char* err;
    } cases[] = {
        {"encrypted, as it is", "alice.tar.gz.enc", [](ArchiveBuilder&) {},
         [](const std::string& archive) {
           ASSERT_TRUE(backup::encryptFileInPlace(archive, "right"));
         },
         "open archive: the archive is encrypted — enter its passphrase (a wrong one cannot "
         "open it)"},
        {"a link member", "alice.tar.gz",
         [](ArchiveBuilder& b) {
           // The walk in write() that computes digests treats a link to a regular file as a
           // regular file and would read the target. Without digests the link goes into the
           // archive just as it is, under the name of a member that a restore expects.
           b.noDigests = true;
           ASSERT_EQ(::symlink("/etc/shadow", (b.stageDir() + "/home.tar.gz").c_str()), 0);
         },
         [](const std::string&) {},
         "open archive: untar \"home.tar.gz\": link members are not accepted"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TempDir dir{"restore-test"};
      ArchiveBuilder b("alice");
      c.build(b);
      std::string archive = b.write(dir.str() + "/" + c.file);
      c.after(archive);
      base::StringWriter log;
      auto r = e.restoreAccount(archive, log, {.Full = true});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      EXPECT_TRUE(entriesWithPrefix(scratch, "panelrestore-").empty());
    }
  });
}

TEST(RestoreFull, ShadowHashCannotAddLines) {
  InRestoreSandbox([](const std::string&) {
    Live live;
    Engine e = live.engine();
    // Read before the restore, so that the last check can show root's entry unchanged.
    std::string rootBefore = system::ShadowHash("root").Hash;
    TempDir dir{"restore-test"};
    ArchiveBuilder b("alice");
    // The text after the break has the form of a shadow entry for root, which is what would be
    // added if the member were written out as it came.
    b.file(kShadowMember, std::string(kHash) + "\nroot:$6$x$planted");
    std::string archive = b.write(dir.str() + "/alice.tar.gz");
    base::StringWriter log;
    // The restore as a whole still succeeds: a refused password is reported in the log as a "!!"
    // line and does not undo the rest.
    ASSERT_TRUE(e.restoreAccount(archive, log, {.Full = true}));
    EXPECT_NE(log.str().find("!! password: refusing a password hash with a line break, NUL or "
                             "colon\n"),
              std::string::npos)
        << log.str();
    EXPECT_EQ(system::ShadowHash("root").Hash, rootBefore);
  });
}

TEST(RestoreGuard, NamesOfAnotherAccountRefuseWhateverTheOverride) {
  InRestoreSandbox([](const std::string& scratch) {
    Live live;
    model::Site s;
    s.ID = "alice-example";
    s.Domain = "alice.example";
    s.Owner = "alice";
    // Registers the archive's domain to alice in the live store, so a restore into bob would give
    // a name that is in use to a second account.
    live.put("sites", "alice-example", s);
    Engine e = live.engine();
    TempDir dir{"restore-test"};
    ArchiveBuilder b("alice");
    aliceArchive(b);
    std::string archive = b.write(dir.str() + "/alice.tar.gz");
    // The override option must make no difference to this refusal, so both values expect the same
    // text, letter for letter.
    for (bool override : {false, true}) {
      SCOPED_TRACE(override);
      base::StringWriter log;
      auto r =
          e.restoreAccount(archive, log, {.AsUser = "bob", .Override = override, .Full = true});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "restore refused — 1 domain(s)/address(es) already belong to another account "
                "here:\n  • alice.example (site) — owned by \"alice\"\nNothing was changed. "
                "Restore into the same account, or onto a server that doesn't host these names.");
      // The names are checked before the account is made, so a refused restore leaves no empty bob
      // behind.
      EXPECT_FALSE(system::Exists("bob"));
      EXPECT_TRUE(entriesWithPrefix(scratch, "panelrestore-").empty());
    }
    // Into alice herself the names are hers.
    base::StringWriter log;
    EXPECT_TRUE(e.restoreAccount(archive, log, {.Full = true})) << log.str();
  });
}

TEST(RestorePlan, OwnersCreateNoPlan) {
  InRestoreSandbox([](const std::string&) {
    TempDir dir{"restore-test"};
    for (bool asOwner : {false, true}) {
      SCOPED_TRACE(asOwner);
      // A fresh Live for each pass gives an empty plan store, so a "Gold Copy" made in one pass
      // cannot be taken for the result of the other.
      Live live;
      Engine e = live.engine();
      ArchiveBuilder b("alice");
      // Changes the plan named in the manifest only; the account record was written by the
      // builder's constructor and still says "Default".
      b.m.Plan = "Gold";
      model::Plan gold;
      gold.Name = "Gold";
      gold.AllIPs = true;
      b.record("plans", plan::ID("Gold"), gold);
      std::string archive = b.write(dir.str() + "/alice.tar.gz");
      base::StringWriter log;
      // Both passes share one sandbox, where system users outlast a Live, so each restores into a
      // different name. The result itself is not judged; only the plans that exist afterwards
      // count.
      auto r = e.restoreAccount(archive, log,
                                {.AsUser = asOwner ? "carl" : "dora",
                                 .AsOwner = asOwner,
                                 .PlanRecreateAs = "Gold Copy",
                                 .Full = true});
      EXPECT_EQ(live.plans->Exists("Gold Copy"), !asOwner) << log.str();
      EXPECT_FALSE(live.plans->Exists("Gold") && asOwner);
      (void)r;
    }
  });
}

}  // namespace
}  // namespace panel::restore

namespace panel::restore {
namespace {

// Restores a suspended account that has limits of its own into a new one, and checks that
// suspension, limits and password each arrive by the intended rule.
TEST(RestoreFull, NewAccountEntitlementsAndPassword) {
  InRestoreSandbox([](const std::string&) {
    TempDir dir{"restore-test"};
    struct Case {
      const char* name;
      const char* password;
      const char* line;
      // Whether the archive's hash is expected to end up on the new account. "short12" has 7
      // characters, one under the minimum of 8, so the source password is used instead.
      bool sourceHash;
    } cases[] = {
        {"too short", "short12",
         "!! new password too short (min 8) — restoring the source "
         "password instead\n==> restored login password\n",
         true},
        {"new password", "  long enough pw  ", "==> set a new login password\n", false},
    };
    // Numbers the target accounts, new0 and new1, because both cases run in one sandbox and the
    // second must also meet a name that is not in use.
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Live live;
      Engine e = live.engine();
      ArchiveBuilder b("alice");
      model::Account src;
      src.Username = "alice";
      src.UID = 3001;
      src.Home = "/home/alice";
      src.Plan = "Default";
      src.Suspended = true;
      // The optional has to hold a plan before a field can be set through it. Overridden then
      // names the field that counts, since the other fields of this plan are mere defaults.
      src.Overrides = model::Plan{};
      src.Overrides->MaxSites = 3;
      src.Overridden = {"max_sites"};
      // Replaces the plain account record that the builder's constructor wrote for alice under the
      // same name.
      b.record(account::kKind, "alice", src);
      b.file(kShadowMember, std::string(kHash) + "\n");
      std::string archive = b.write(dir.str() + "/alice.tar.gz");
      std::string target = "new" + std::to_string(n++);
      base::StringWriter log;
      auto r = e.restoreAccount(archive, log,
                                {.AsUser = target,
                                 .NewPassword = c.password,
                                 .PlanOverrides = {{"disk_mb", "512"}},
                                 .Full = true});
      ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
      EXPECT_NE(log.str().find(c.line), std::string::npos) << log.str();
      EXPECT_NE(log.str().find("==> applied 1 per-account limit/permission override(s)\n"),
                std::string::npos);
      auto a = live.accounts->Get(target);
      ASSERT_TRUE(a);
      EXPECT_TRUE(a->Suspended) << "a suspended source stays suspended";
      // The effective plan has to combine two sources: 3 sites from the override in the archive's
      // account record and 512 MB from PlanOverrides of this restore. The log counts 1 because
      // only the latter is tallied there.
      model::Plan eff = live.accounts->EffectivePlan(*a);
      EXPECT_EQ(eff.MaxSites, 3);
      EXPECT_EQ(eff.DiskMB, 512);
      // Looks for the hash inside the field instead of comparing for equality, because the account
      // is suspended and a locked Linux password usually has a mark in front of its hash.
      EXPECT_EQ(system::ShadowHash(target).Hash.find(kHash) != std::string::npos, c.sourceHash);
    }
  });
}

}  // namespace
}  // namespace panel::restore
