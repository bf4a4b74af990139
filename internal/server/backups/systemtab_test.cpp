/*
 * Drives the System backup tab through a whole panel with real requests, from the form post to the
 * files on disk. The first test follows one archive through its life: refused attempts, a backup
 * job run to its end, the listing, the download and the deletion. The other two cover refusals
 * that must leave no trace: a scheduled task with a remote destination in the clear, and a system
 * restore that fails its checks. Each test builds its own SystemPanel, so no archives, tasks or
 * jobs carry over.
 */
#include "internal/server/backups/systemtab.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/backup/manifest.h"
#include "internal/backup/system.h"
#include "internal/backup/task.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/config/config.h"
#include "internal/job/manager.h"
#include "internal/server/server_test_fixture.h"

namespace panel::server {
namespace {

namespace fs = std::filesystem;
using servertest::has;
using servertest::jobOf;
using servertest::Panel;
using servertest::Reply;
using system::testing::WriteFile;

// The panel as wired, with an administrator and an account user.
struct SystemPanel {
  // Must stay the first member: the cookies below are made from it, and members are initialised in
  // the order they are declared.
  Panel panel;
  std::string admin = panel.Cookie("root", "admin");
  std::string bob = panel.Cookie("bob", "user");

  SystemPanel() { panel.AddAccount("bob"); }
  // Posts to the Backups page with the CSRF token that belongs to the same cookie. With script set
  // the request says it comes from a fetch call, and the test then reads the job's id from the
  // reply.
  Reply post(const std::string& cookie, std::vector<std::string> fields, bool script = false) {
    std::vector<std::string> args = {"-H", "Cookie: " + cookie, "-H",
                                     "X-CSRF-Token: " + panel.CSRF(cookie)};
    if (script) args.insert(args.end(), {"-H", "X-Requested-With: fetch"});
    for (std::string& f : fields) {
      // Each field is passed as "name=value" and encoded on the way, so spaces and slashes in the
      // values arrive intact.
      args.push_back("--data-urlencode");
      args.push_back(std::move(f));
    }
    return panel.Do("POST", "/app/backups", args);
  }
  Reply get(const std::string& cookie, const std::string& path) {
    return panel.Do("GET", path, {"-H", "Cookie: " + cookie});
  }
  std::string dir() const { return panel.srv->serverArchives->backupDir(); }
};

TEST(SystemBackupTab, BacksUpNowListsDownloadsAndDeletes) {
  SystemPanel p;
  // Refusals before any job: a destination elsewhere in the clear, a blank passphrase.
  struct Case {
    // Shown through SCOPED_TRACE, so a failure inside the loop tells which case it was.
    const char* name;
    std::vector<std::string> fields;
    std::string want;
  } refused[] = {
      {"remote in the clear",
       {"action=server-backup-now", "kind=system", "dest_type=sftp", "dest_host=192.0.2.7",
        "dest_user=u", "dest_password=p"},
       "encrypt them with a passphrase"},
      {"another folder in the clear",
       {"action=server-backup-now", "kind=full", "dest_type=local", "dest_path=/srv/elsewhere"},
       "encrypt them with a passphrase"},
      {"blank passphrase",
       {"action=server-backup-now", "kind=system", "encrypt=1", "passphrase=  ", "dest_type=local"},
       "Enter a passphrase to encrypt the backup"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Reply r = p.post(p.admin, c.fields);
    // A refusal is the page itself with a message, not an error status, so the text is what tells
    // the cases apart.
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r, c.want)) << r.body;
  }
  // Holds when the folder is absent as well as when it is empty: the refusals may not have left an
  // archive, but creating the folder is not required.
  EXPECT_FALSE(fs::exists(p.dir()) && !fs::is_empty(p.dir()));

  // An empty path with the local type means this server's own folder, the one destination in this
  // test that needs no passphrase.
  Reply started =
      p.post(p.admin, {"action=server-backup-now", "kind=system", "dest_type=local", "dest_path="},
             /*script=*/true);
  ASSERT_EQ(started.status, 200) << started.body;
  std::string id = jobOf(started);
  // The job is asserted before use, since the id comes from the reply and the lookup may find
  // nothing.
  auto j = p.panel.srv->jobs->Get(id);
  ASSERT_TRUE(j) << started.body;
  EXPECT_EQ(j->Title, "System backup");
  // A polled state with a deadline far beyond what one archive needs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // Polls every 20 ms, so at most about 6000 times in the 120 seconds. The loop also ends at the
  // deadline, which is why Done is asserted again afterwards.
  while (!j->Done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(j->Done());
  EXPECT_NE(j->Log().find("system backup complete"), std::string::npos) << j->Log();

  auto rows = p.panel.srv->serverArchives->listSystemBackups();
  // Exactly one archive also confirms that the three refused attempts stored nothing.
  ASSERT_EQ(rows.size(), 1u);
  std::string name = rows[0].Name;
  EXPECT_TRUE(name.starts_with("system-")) << name;
  // The folder must be 0700 and the archive 0600, so that other users of the server can neither
  // list nor read the backups.
  EXPECT_EQ(fs::status(p.dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(p.dir() + "/" + name).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  Reply tab = p.get(p.admin, "/app/backups?tab=system");
  ASSERT_EQ(tab.status, 200);
  EXPECT_TRUE(has(tab, name)) << tab.body;
  EXPECT_TRUE(has(tab, "System configuration (no accounts)"));
  EXPECT_TRUE(has(tab, "Stored on this server"));
  // Message keys start with "bks." or "bka.", so finding either in the page means a text was not
  // translated.
  EXPECT_FALSE(has(tab, "bks.")) << "a raw catalogue key";
  EXPECT_FALSE(has(tab, "bka."));

  Reply dl = p.get(p.admin, "/app/backups/sysdownload?file=" + name);
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.header.Get("Content-Type"), "application/gzip");
  // The name is sent in quotes, without the folder it is stored in.
  EXPECT_EQ(dl.header.Get("Content-Disposition"), "attachment; filename=\"" + name + "\"");
  // These two bytes open every gzip file, which shows that the archive itself was sent and not a
  // page.
  EXPECT_TRUE(dl.body.starts_with("\x1f\x8b"));
  // The account user asks for a file that does exist and still gets 403, so the role is checked
  // before the file. A path outside the folder and a name that is gone both answer 404, with
  // nothing to tell them apart.
  struct Bad {
    const char* name;
    std::string cookie, query;
    int status;
    std::string body;
  } bad[] = {
      {"password file", p.admin, "file=../../etc/passwd", 404, "not found"},
      {"account user", p.bob, "file=" + name, 403, "forbidden"},
      {"gone", p.admin, "file=system-x-20240101-000000.tar.gz", 404, "not found"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    Reply r = p.get(b.cookie, "/app/backups/sysdownload?" + b.query);
    EXPECT_EQ(r.status, b.status);
    // Trimmed, so a line break at the end of the error text does not matter.
    EXPECT_EQ(base::TrimSpace(r.body), b.body);
  }

  // The same path that the download refused must be refused for deletion as well.
  Reply invalid = p.post(p.admin, {"action=system-delete", "file=../../etc/passwd"});
  EXPECT_TRUE(has(invalid, "Invalid backup file.")) << invalid.body;
  // The message of a successful deletion is read through Followed, while the refusal above stands
  // in the direct reply.
  Reply deleted = servertest::Followed(p.panel, p.admin,
                                       p.post(p.admin, {"action=system-delete", "file=" + name}));
  EXPECT_TRUE(has(deleted, "System backup deleted.")) << deleted.body;
  // The message alone would not prove the deletion, so the disk is checked too.
  EXPECT_FALSE(fs::exists(p.dir() + "/" + name));
}

TEST(SystemBackupTab, ServerTaskEditorRefusesARemoteDestinationInTheClear) {
  SystemPanel p;
  // The kind in the query must reach the form's own field, or the task would be saved with another
  // kind.
  Reply editor = p.get(p.admin, "/app/backups?tab=system&new=1&kind=full-server");
  ASSERT_EQ(editor.status, 200);
  EXPECT_TRUE(has(editor, "name=\"kind\" value=\"full-server\"")) << editor.body;
  // Complete apart from encryption, so the missing passphrase is the reason left for refusing it.
  Reply r = p.post(p.admin,
                   {"action=task-save", "name=Nightly server", "kind=full-server", "dest_type=sftp",
                    "dest_host=192.0.2.7", "dest_user=u", "dest_password=p", "freq=daily"});
  EXPECT_TRUE(has(r, "encrypt them with a passphrase")) << r.body;
  // A refused task must not be stored, or it would later run and send the archive in the clear.
  EXPECT_TRUE(p.panel.srv->backupTasks->backupTasks().empty());
  // This server's own folder needs none.
  Reply ok = servertest::Followed(
      p.panel, p.admin,
      p.post(p.admin, {"action=task-save", "name=Local server", "kind=system", "dest_type=local",
                       "dest_path=" + p.dir(), "freq=daily"}));
  // The folder is given by its full path here, not left empty, and is still recognised as this
  // server's own.
  EXPECT_TRUE(has(ok, "Backup task saved.")) << ok.body;
}

TEST(SystemBackupTab, SystemRestoreRefusesBeforeAnyJob) {
  SystemPanel p;
  // The capitals matter: they let the first case below differ from the host name in case alone.
  ASSERT_TRUE(
      p.panel.srv->cfg.Update([](config::Config& c) { c.Panel.Hostname = "Web1.Example"; }));
  base::TempDir d{"systemtab-restore"};
  // Builds a small but real archive of the given kind: a manifest written to a folder of its own,
  // then packed from inside that folder so it lies at the top of the archive.
  auto archive = [&](const std::string& kind) {
    backup::Manifest m;
    m.Kind = kind;
    // Only an account archive names an account; for other kinds the field stays empty.
    m.Account = kind == "account" ? "alice" : "";
    fs::create_directories(d.path() + "/" + kind);
    EXPECT_TRUE(m.Write(d.path() + "/" + kind));
    std::string file = d.path() + "/" + kind + ".tar.gz";
    EXPECT_EQ(std::system(("tar -czf " + file + " -C " + d.path() + "/" + kind + " .").c_str()), 0);
    return file;
  };
  std::string account = archive("account");
  // The first two cases use the same archive and differ in the host name. The wrong case is
  // refused for the name, so that check comes before the archive's kind. Spaces around the right
  // name do no harm, since the second case gets as far as the kind. The third has a good name but
  // a reference that leads to no archive.
  struct Case {
    const char* name;
    std::string confirm, ref, want;
  } cases[] = {
      {"host name in another case", "web1.example", "file:" + account,
       "Type this server&#39;s hostname exactly to confirm a system restore."},
      {"an account archive", " Web1.Example ", "file:" + account,
       "That archive is not a system or full-server backup."},
      {"an unknown reference", "Web1.Example", "upload:0123abcd",
       "Backup archive not found (it may have expired — re-analyze)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r =
        p.post(p.admin, {"action=restore-system", "confirm_host=" + c.confirm, "ref=" + c.ref});
    // As with the backup form, a refusal comes back as a normal page that carries the reason.
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(has(r, c.want)) << r.body;
  }
  // Looked up once after all the cases: none of them may have left a system restore running.
  EXPECT_FALSE(p.panel.srv->jobs->RunningRef("system-restore"));
}

}  // namespace
}  // namespace panel::server
