/*
 * Drives HomeArchives against the homes of planted accounts inside a sandbox, with jobs run to
 * their end and archives checked through tar, openssl, jq and inotify. Homes wires the class to a
 * fixture and to a clock that the tests move by hand, which makes archive names predictable. The
 * first tests cover writing: names, owners, modes, encryption and the moment the name appears. The
 * rest cover links, listing order, name and reference resolution, and deletion.
 */
#include "internal/backup/homearchives.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/backup/crypt.h"
#include "internal/backup/stage_testing.h"
#include "internal/backup/stamp.h"
#include "internal/base/crypto.h"
#include "internal/job/manager.h"

namespace panel::backup {
namespace {

using system::testing::ReadText;
using system::testing::WriteFile;
using testing::sh;
using testing::StageFixture;

// The home archives over a fixture, named at a fixed time.
struct Homes {
  // The clock lambda holds this, and homes holds references to jobs and the fixture, so a Homes
  // must not be copied or moved, and jobs must stay declared before homes.
  explicit Homes(StageFixture& f) : f(f) {}
  StageFixture& f;
  job::Manager jobs{nullptr};
  // Each backup gets this second in its name until a test moves it on.
  base::Time at = base::Time::FromCivil({2026, 12, 17, 15, 4, 5, 0}, 0);
  HomeArchives homes{{.accounts = *f.accounts,
                      .jobs = jobs,
                      .stager = *f.stager,
                      .uploadDir = f.root / "var/restore-uploads",
                      .now = [this] { return at; }}};

  // Runs a backup to its end (a polled state, with a deadline far beyond what one needs).
  job::Info backUp(const std::string& user, const std::string& passphrase) {
    auto id = homes.startAccountBackup(user, passphrase);
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    if (!id) return {};
    auto j = jobs.Get(*id);
    // A job that hangs fails the Done check after 60 seconds instead of blocking the test run
    // forever.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!j->Done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(j->Done());
    lastLog = j->Log();
    return j->Info();
  }
  std::string lastLog{};
};

// Four backups in two clock seconds: two plain ones in the first, which collide and force a "-2"
// name, then a blank and a real passphrase in the next.
TEST(HomeArchives, BackUpNowWritesTheAccountsOwnArchiveIntoItsHome) {
  system::testing::InSandbox([] {
    StageFixture f;
    model::Account a = f.Plant("alice");
    WriteFile("/home/alice/www/index.html", "hello");
    Homes h(f);
    std::string dir = "/home/alice/backups";
    // With no directory yet, the mode and owner checked below are those the job gives it.
    ASSERT_FALSE(std::filesystem::exists(dir));

    job::Info first = h.backUp("alice", "");
    ASSERT_EQ(first.Err, "") << h.lastLog;
    EXPECT_EQ(first.Title, "Backup account alice");
    EXPECT_EQ(first.Owner, "alice");
    std::string name = "account-alice-" + stampOf(h.at.Local()) + ".tar.gz";
    std::string path = dir + "/" + name;
    // The job's log shows each "==> " line with its time.
    EXPECT_TRUE(h.lastLog.ends_with("==> " + h.lastLog.substr(h.lastLog.rfind("==> ") + 4, 8) +
                                    "  saved: " + path + "\n"))
        << h.lastLog;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The 07777 mask takes in the setuid, setgid and sticky bits too, so none of them may be set.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(a.UID));
    EXPECT_EQ(st.st_gid, static_cast<gid_t>(a.GID));
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(a.UID));
    EXPECT_EQ(sh("tar -xzOf " + path + " manifest.json | jq -c '[.schema,.kind,.panel_ver]'"),
              "[1,\"account\",\"\"]\n");

    // The same second again: a name of its own, the first archive untouched.
    std::string before = ReadText(path);
    ASSERT_EQ(h.backUp("alice", "").Err, "") << h.lastLog;
    EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/account-alice-" + stampOf(h.at.Local()) +
                                                 "-2.tar.gz"));
    EXPECT_EQ(ReadText(path), before);

    // Blanks only are no passphrase; " pw " is one, used as typed.
    h.at = h.at.Add(std::chrono::seconds(1));
    ASSERT_EQ(h.backUp("alice", "   ").Err, "") << h.lastLog;
    std::string plain = dir + "/account-alice-" + stampOf(h.at.Local()) + ".tar.gz";
    // 1f 8b is the gzip signature, so a passphrase of blanks has left the archive unencrypted.
    EXPECT_EQ(sh("head -c 2 " + plain + " | od -An -tx1"), " 1f 8b\n");
    // Same second as the plain archive, yet no "-2": the ".enc" ending already makes the name a
    // free one.
    ASSERT_EQ(h.backUp("alice", " pw ").Err, "") << h.lastLog;
    std::string sealed = plain + ".enc";
    // openssl enc starts a salted file with this mark. The fuller check follows: it decrypts with
    // the blanks kept in the passphrase and finds the manifest in the listing.
    EXPECT_EQ(sh("head -c 8 " + sealed), "Salted__");
    EXPECT_NE(sh("openssl enc -d -aes-256-cbc -pbkdf2 -iter 200000 -salt -pass 'pass: pw ' -in " +
                 sealed + " | tar -tzf -")
                  .find("manifest.json"),
              std::string::npos);

    std::vector<BackupFileRow> rows = h.homes.listAccountBackups("alice");
    // The first archive, its "-2", the blank-passphrase one and the encrypted one.
    ASSERT_EQ(rows.size(), 4u);
    int encrypted = 0;
    for (const BackupFileRow& r : rows) encrypted += r.Encrypted;
    EXPECT_EQ(encrypted, 1);
  });
}

// The archive gets its name in ~/backups only when it is whole: a reader of the folder (and a
// backup cut short by a killed panel) never meets a partial file under an archive's name.
TEST(HomeArchives, TheArchiveIsNamedOnlyWhenWhole) {
  system::testing::InSandbox([] {
    StageFixture f;
    model::Account a = f.Plant("alice");
    // Random bytes hardly compress, so the archive stays around 4 MiB, and writing it would show
    // as IN_MODIFY events if the file had its name by then.
    WriteFile("/home/alice/www/big.bin", base::RandomBytes(4 << 20));
    // Made beforehand, since a watch needs an existing directory.
    ASSERT_EQ(::mkdir("/home/alice/backups", 0750), 0);
    ASSERT_EQ(::chown("/home/alice/backups", a.UID, a.GID), 0);
    // Non-blocking, so the read loop below ends once the queued events are used up.
    int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, "/home/alice/backups", IN_CREATE | IN_MODIFY | IN_MOVED_TO),
              0);
    Homes h(f);
    ASSERT_EQ(h.backUp("alice", "").Err, "") << h.lastLog;
    std::string name = "account-alice-" + stampOf(h.at.Local()) + ".tar.gz";
    std::vector<std::pair<uint32_t, std::string>> events;
    alignas(inotify_event) char buf[64 * 1024];
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;)
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        // "#<inode>" is how the kernel names the writes to an unnamed file: no listing shows it.
        if (e->len && e->name[0] != '#')
          events.emplace_back(e->mask & (IN_CREATE | IN_MODIFY | IN_MOVED_TO),
                              e->len ? std::string(e->name) : std::string());
        // Records vary in length: the fixed header is followed by len bytes of name, padding
        // included.
        p += sizeof(inotify_event) + e->len;
      }
    ::close(in);
    // Every event names the archive, and the first one is its arrival, whole.
    ASSERT_FALSE(events.empty());
    // A link made in the directory reports IN_CREATE, a rename into it IN_MOVED_TO; either way of
    // publishing passes.
    EXPECT_TRUE(events.front().first == IN_CREATE || events.front().first == IN_MOVED_TO);
    for (const auto& [mask, n] : events) {
      EXPECT_EQ(n, name);
      EXPECT_NE(mask, static_cast<uint32_t>(IN_MODIFY)) << "written after it had its name";
    }
    // -A lists dot files too, so a leftover temporary file would fail this.
    EXPECT_EQ(sh("ls -A /home/alice/backups"), name + "\n");
    EXPECT_NE(sh("tar -tzf /home/alice/backups/" + name).find("home.tar.gz"), std::string::npos);
  });
}

// The link's target holds a file with a valid archive name, so listing, resolving or deleting
// through the link would succeed and show up here.
TEST(HomeArchives, ABackupsLinkFailsTheJobAndIsNeverFollowed) {
  system::testing::InSandbox([] {
    StageFixture f;
    f.Plant("alice");
    std::string elsewhere = f.root / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    WriteFile(elsewhere + "/account-alice-x.tar.gz", "not alice's to reach");
    ASSERT_EQ(::symlink(elsewhere.c_str(), "/home/alice/backups"), 0);
    Homes h(f);
    EXPECT_NE(h.backUp("alice", "").Err, "");
    EXPECT_EQ(sh("ls " + elsewhere), "account-alice-x.tar.gz\n");
    EXPECT_TRUE(h.homes.listAccountBackups("alice").empty());
    EXPECT_FALSE(h.homes.backupPath("alice", "account-alice-x.tar.gz"));
    EXPECT_EQ(h.homes.deleteBackupFile("alice", "account-alice-x.tar.gz"), "Invalid backup file.");
    EXPECT_TRUE(std::filesystem::exists(elsewhere + "/account-alice-x.tar.gz"));
    EXPECT_EQ(h.homes.startAccountBackup("nobody", "").error().message(), "No such account.");
  });
}

// Sets both times to t, on a link itself and not its target. A failed ASSERT leaves only this
// helper, but still fails the test.
void touchAt(const std::string& path, time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Plants valid names, a wrong ending, a directory and links, then runs them through listing, name
// lookup, reference lookup and deletion. Deletion comes last because it removes a.tar.gz, which
// the earlier cases need.
TEST(HomeArchives, ListsRegularArchivesNewestFirstAndResolvesOnlyInsideTheirDirectory) {
  system::testing::InSandbox([] {
    StageFixture f;
    f.Plant("alice");
    f.Plant("bob");
    std::string dir = "/home/alice/backups";
    WriteFile(dir + "/a.tar.gz", std::string(512, 'a'));
    WriteFile(dir + "/B.TAR.GZ", std::string(1536, 'b'));
    WriteFile(dir + "/c.tar.gz.ENC", "c");
    WriteFile(dir + "/d.tar.gz.enc", "d");
    WriteFile(dir + "/.tar.gz", "bare");
    WriteFile(dir + "/notes.txt", "n");
    std::filesystem::create_directories(dir + "/e.tar.gz");
    ASSERT_EQ(::symlink("a.tar.gz", (dir + "/f.tar.gz").c_str()), 0);
    ASSERT_EQ(::symlink("/etc/shadow", (dir + "/shadow.tar.gz").c_str()), 0);
    WriteFile("/home/bob/backups/bob.tar.gz", "bob");
    time_t t = 1'700'000'000;
    int i = 0;
    // Times rise by 100 seconds in this order, from a.tar.gz at t to .tar.gz at t + 400, so newest
    // first is the reverse. Bob's file at t + 50 is the second oldest of all six.
    for (const char* n : {"a.tar.gz", "B.TAR.GZ", "c.tar.gz.ENC", "d.tar.gz.enc", ".tar.gz"})
      touchAt(dir + "/" + n, t + 100 * i++);
    touchAt("/home/bob/backups/bob.tar.gz", t + 50);
    Homes h(f);

    std::vector<std::string> names;
    for (const BackupFileRow& r : h.homes.listAccountBackups("alice"))
      names.push_back(r.Name + (r.Encrypted ? "+enc" : ""));
    // c.tar.gz.ENC carries no "+enc": archive endings match in either case, while Encrypted looks
    // for a lower-case ".enc".
    EXPECT_EQ(names, (std::vector<std::string>{".tar.gz", "d.tar.gz.enc+enc", "c.tar.gz.ENC",
                                               "B.TAR.GZ", "a.tar.gz"}));
    std::vector<BackupFileRow> rows = h.homes.listAccountBackups("alice");
    // 512 bytes stay below one KiB; 1536 / 1024 gives the 1.5 of the next line.
    EXPECT_EQ(rows.back().Size, "512 B");
    EXPECT_EQ(rows[3].Size, "1.5 KiB");
    // A time written like "2006-01-02 15:04" has 16 characters.
    EXPECT_EQ(rows.back().Modified.size(), 16u);
    EXPECT_TRUE(h.homes.listAccountBackups("nobody").empty());

    std::vector<std::string> across;
    for (const AccountArchiveRow& r : h.homes.listAccountArchives(3))
      across.push_back(r.Owner + "/" + r.Name);
    EXPECT_EQ(across, (std::vector<std::string>{"alice/.tar.gz", "alice/d.tar.gz.enc",
                                                "alice/c.tar.gz.ENC"}));
    // Five of alice and one of bob; the directory, the links and notes.txt don't count.
    EXPECT_EQ(h.homes.listAccountArchives(0).size(), 6u);
    EXPECT_EQ(h.homes.accountUsernames(), (std::vector<std::string>{"alice", "bob"}));

    struct Case {
      const char* file;
      const char* want;  // the resolved name, "" for none
    } names2[] = {
        {"a.tar.gz", "a.tar.gz"},
        {"  a.tar.gz ", "a.tar.gz"},
        {"x/y/a.tar.gz", "a.tar.gz"},
        {".tar.gz", ".tar.gz"},
        {"../../etc/passwd", ""},
        {"notes.txt", ""},
        {"e.tar.gz", ""},
        {"f.tar.gz", ""},
        {"shadow.tar.gz", ""},
        {"", ""},
        {"..", ""},
        {"missing.tar.gz", ""},
    };
    for (const Case& c : names2) {
      SCOPED_TRACE(c.file);
      auto p = h.homes.backupPath("alice", c.file);
      EXPECT_EQ(p.value_or(""), *c.want ? dir + "/" + c.want : "");
      // Opening must agree with resolving, case by case.
      EXPECT_EQ(h.homes.openBackupFile("alice", c.file).has_value(), *c.want != '\0');
    }

    std::string uploads = f.root / "var/restore-uploads";
    // Of these uploads only 0a1b has an owner on record; 0c has none, and dd is a directory whose
    // name holds a valid id.
    WriteFile(uploads + "/0a1b.tar.gz", "u");
    ASSERT_TRUE(backup::recordUploadOwner(uploads, "0a1b", "bob"));
    WriteFile(uploads + "/0c.tar.gz", "an administrator's upload");
    std::filesystem::create_directories(uploads + "/dd.tar.gz");
    struct Ref {
      const char* ref;
      const char* owner;
      bool all;
      std::string want;
    } refs[] = {
        {"stored:alice:a.tar.gz", "alice", false, dir + "/a.tar.gz"},
        {"stored:alice:a.tar.gz", "bob", false, ""},
        {"stored:alice:a.tar.gz", "bob", true, dir + "/a.tar.gz"},
        {"stored:alice:../../etc/passwd", "alice", false, ""},
        {"stored:alice", "alice", false, ""},
        {"upload:0a1b", "bob", false, uploads + "/0a1b.tar.gz"},
        {"upload:../../x/0a1b", "bob", false, uploads + "/0a1b.tar.gz"},
        // A copy made for bob is bob's alone; one without an owner is an administrator's.
        {"upload:0a1b", "alice", false, ""},
        {"upload:0a1b", "", false, ""},
        {"upload:0a1b", "admin", true, uploads + "/0a1b.tar.gz"},
        {"upload:0c", "bob", false, ""},
        {"upload:0c", "admin", true, uploads + "/0c.tar.gz"},
        {"upload:0A1B", "bob", false, ""},
        {"upload:dd", "bob", false, ""},
        {"upload:", "bob", false, ""},
        {"file:/home/bob/backups/bob.tar.gz", "admin", true, "/home/bob/backups/bob.tar.gz"},
        {"file:/home/bob/backups/../backups/bob.tar.gz", "admin", true,
         "/home/bob/backups/bob.tar.gz"},
        {"file:/home/bob/backups/bob.tar.gz", "alice", false, ""},
        {"file:home/bob/backups/bob.tar.gz", "admin", true, ""},
        {"file:/home/alice/backups/notes.txt", "admin", true, ""},
        {"other:x", "admin", true, ""},
    };
    for (const Ref& r : refs) {
      SCOPED_TRACE(r.ref);
      EXPECT_EQ(h.homes.resolveArchiveRef(r.ref, r.owner, r.all).value_or(""), r.want);
    }

    // Only the last element counts, so this removes a.tar.gz in backups. The second attempt finds
    // nothing, and B.TAR.GZ, still in alice's directory, isn't found through bob.
    EXPECT_EQ(h.homes.deleteBackupFile("alice", "../a.tar.gz"), "");
    EXPECT_FALSE(std::filesystem::exists(dir + "/a.tar.gz"));
    EXPECT_EQ(h.homes.deleteBackupFile("alice", "a.tar.gz"), "Invalid backup file.");
    EXPECT_EQ(h.homes.deleteBackupFile("bob", "B.TAR.GZ"), "Invalid backup file.");
  });
}

}  // namespace
}  // namespace panel::backup
