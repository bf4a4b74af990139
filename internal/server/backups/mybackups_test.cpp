/*
 * Drives the My Backups section over HTTP as alice, bob and the administrator root, and checks the
 * answers against what is really on disk, in the job manager and in the connection store. A backup
 * runs as a job that outlives the request that started it, so the tests poll for the job, the file
 * or the file's owner before they look at the result. Steps inside a test build on each other: an
 * archive or connection made early is listed, fetched, asked for by the wrong account and finally
 * deleted. The tab rules alone are tested by a direct call, without a panel.
 */
#include "internal/server/backups/mybackups.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/backupdest/remote_host_testing.h"
#include "internal/job/manager.h"
#include "internal/server/server_test_fixture.h"

namespace panel::server {
namespace {

using servertest::AccountsPanel;
using servertest::Reply;

namespace fs = std::filesystem;

// The archive names in the account's backups directory.
std::vector<std::string> archivesOf(const std::string& user) {
  // The error_code overload turns a directory that can't be opened, such as one not created yet,
  // into an empty list instead of an exception. Names come in no particular order and may include
  // an archive still being written, so callers first check that there is exactly one.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/home/" + user + "/backups", ec))
    out.push_back(e.path().filename());
  return out;
}

// Waits for the job to end (a polled state; the deadline is far beyond what a backup needs).
bool jobEnds(Server& srv, const std::string& id) {
  // An unknown identifier counts as a failed job, so a post that returned no usable job fails the
  // caller's assertion.
  auto j = srv.jobs->Get(id);
  if (!j) return false;
  // The steady clock keeps the deadline right even if the system time is changed during the run.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!j->Done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // False covers both a job that ended with an error and one still running at the deadline;
  // callers that need to tell them apart print the job's log.
  return j->Done() && j->Info().Err.empty();
}

// An account owner backs up, lists, downloads and deletes only its own archives; an
// administrator reaches any account's; a refused form starts nothing and keeps its choice.
TEST(MyBackups, AnOwnerBacksUpDownloadsAndDeletesOnlyItsOwnArchives) {
  servertest::InUserSandbox(130000, [] {
    AccountsPanel p;
    Reply page = p.Get("alice", "/app/mybackups");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_TRUE(servertest::has(page, "Back up your account"));
    EXPECT_TRUE(servertest::has(page, "No backups stored yet."));
    // The boot data carries the scripts' texts under their keys; the page itself shows none.
    std::string shown = page.body;
    // The boot block is cut out first, because the keys it carries would match the search below.
    // Without the npos check, erase would throw on a page that has no such block.
    if (auto boot = shown.find("id=\"panel-boot\""); boot != std::string::npos)
      shown.erase(boot, shown.find("</script>", boot) - boot);
    // A key showing in the visible page would mean that a text was not looked up.
    EXPECT_EQ(shown.find("bk."), std::string::npos);

    // The passphrase is two spaces: a blank one counts as none, so encryption is refused.
    Reply refused = p.Post("alice", "/app/mybackups",
                           {"action=backup-run", "dest_type=home", "encrypt=1", "passphrase=  "});
    // A refusal answers 200 with the page itself, not a redirect, because the ticked box and the
    // message have to come back with the form.
    EXPECT_EQ(refused.status, 200);
    EXPECT_TRUE(servertest::has(
        refused, "Enter a passphrase to encrypt the backup (or turn encryption off)."));
    EXPECT_TRUE(servertest::has(refused, "name=\"encrypt\" value=\"1\" checked"));
    EXPECT_TRUE(archivesOf("alice").empty());

    // A script's post gets the job; bob's "owner" is ignored: the archive is bob's own.
    Reply started =
        p.panel.Do("POST", "/app/mybackups",
                   {"-H", "Cookie: " + p.cookies["bob"], "-H", "X-CSRF-Token: " + p.csrfs["bob"],
                    "-H", "X-Requested-With: fetch", "--data-urlencode", "action=backup-run",
                    "--data-urlencode", "dest_type=home", "--data-urlencode", "owner=alice",
                    "--data-urlencode", "encrypt=1", "--data-urlencode", "passphrase= pw "});
    // With the X-Requested-With header the answer is 200 and names the job, which can then be
    // awaited directly. The plain form post further down gets a 303 instead.
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_TRUE(jobEnds(*p.panel.srv, servertest::jobOf(started)));
    EXPECT_TRUE(archivesOf("alice").empty());
    // Fatal on purpose: the next step takes element 0 of the list.
    ASSERT_EQ(archivesOf("bob").size(), 1u);
    // A sealed archive is no gzip stream to the browser.
    const std::string sealed = archivesOf("bob")[0];
    EXPECT_TRUE(sealed.ends_with(".tar.gz.enc")) << sealed;
    Reply sealedDL = p.Get("bob", "/app/backups/download?file=" + sealed);
    ASSERT_EQ(sealedDL.status, 200) << sealedDL.body;
    EXPECT_EQ(sealedDL.header.Get("Content-Type"), "application/octet-stream");
    // These eight bytes open a salted file in the format of the openssl enc command, so the
    // download is the stored sealed file and was not decrypted on the way.
    EXPECT_EQ(sealedDL.body.substr(0, 8), "Salted__");

    // The redirect carries no job identifier, so the test has to watch the directory to learn that
    // the archive exists.
    Reply byForm = p.Post("alice", "/app/mybackups", {"action=backup-run", "dest_type=home"});
    EXPECT_EQ(byForm.status, 303);
    EXPECT_EQ(byForm.header.Get("Location"), "/app/mybackups?owner=alice");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::string> names;
    // The assignment inside the condition keeps the last listing, so names holds the archive once
    // the loop ends. The file may be incomplete at this point; only its name is used so far.
    while ((names = archivesOf("alice")).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(names.size(), 1u);
    const std::string name = names[0];
    EXPECT_TRUE(name.starts_with("account-alice-") && name.ends_with(".tar.gz")) << name;
    // The archive is created 0600 and handed to its account once it is complete.
    const uid_t alice = system::Lookup("alice")->UID;
    // A fresh deadline, since the wait for the name may have used up part of the first one. The
    // change of owner is the sign that the archive is complete, and the download's size is only
    // worth comparing after that.
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Zeroed so that the checks below fail plainly, with mode 0, if stat did not succeed before
    // the deadline.
    struct stat st {};
    while ((::stat(("/home/alice/backups/" + name).c_str(), &st) != 0 || st.st_uid != alice) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, alice);

    page = p.Get("alice", "/app/mybackups?tab=restore");
    EXPECT_TRUE(servertest::has(page, name)) << page.body;

    Reply dl = p.Get("alice", "/app/backups/download?file=" + name);
    ASSERT_EQ(dl.status, 200) << dl.body;
    EXPECT_EQ(dl.header.Get("Content-Type"), "application/gzip");
    EXPECT_EQ(dl.header.Get("Content-Disposition"), "attachment; filename=\"" + name + "\"");
    // Equal sizes show that the whole archive was sent; the two bytes checked next are the gzip
    // signature.
    EXPECT_EQ(dl.body.size(), fs::file_size("/home/alice/backups/" + name));
    EXPECT_EQ(dl.body.substr(0, 2), "\x1f\x8b");

    // The download refuses a foreign "user" outright with 403, whereas the page ignores a foreign
    // "owner" and acts on the signed-in account.
    Reply foreign = p.Get("bob", "/app/backups/download?user=alice&file=" + name);
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.body, "forbidden\n");
    // A name that climbs out of the backups directory gets the plain 404 answer, which says
    // nothing about whether the target exists.
    Reply escape = p.Get("alice", "/app/backups/download?file=../../etc/passwd");
    EXPECT_EQ(escape.status, 404);
    EXPECT_EQ(escape.body, "not found\n");
    EXPECT_EQ(p.Get("root", "/app/backups/download?user=alice&file=" + name).status, 200);

    // No owner is given, so the administrator gets the first account, alice.
    Reply admin = p.Get("root", "/app/mybackups");
    EXPECT_TRUE(servertest::has(admin, "Back up alice")) << admin.body;
    EXPECT_TRUE(servertest::has(p.Get("root", "/app/mybackups?owner=bob"), "Back up bob"));
    // The administrators' Backups page lists the newest archives of every account.
    Reply newest = p.Get("root", "/app/backups?tab=tasks");
    // The link is looked for as it stands in the HTML, where the ampersand between the parameters
    // is escaped.
    EXPECT_TRUE(servertest::has(newest, "/app/backups/download?user=alice&amp;file=" + name))
        << newest.body;
    EXPECT_TRUE(servertest::has(newest, sealed));
    EXPECT_TRUE(servertest::has(newest, "/app/mybackups?owner=bob"));

    // Since "owner" is ignored for bob, the name is looked up among his own archives. It isn't
    // there, hence the message about the file and not about permission.
    Reply notHers =
        p.Post("bob", "/app/mybackups", {"action=backup-delete", "owner=alice", "file=" + name});
    EXPECT_TRUE(servertest::has(notHers, "Invalid backup file."));
    EXPECT_EQ(archivesOf("alice").size(), 1u);
    Reply posted =
        p.Post("alice", "/app/mybackups", {"action=backup-delete", "tab=restore", "file=" + name});
    ASSERT_EQ(posted.status, 303) << posted.body;
    // The redirect keeps the posted tab and carries the message in the query, so reloading the
    // resulting page does not post the deletion again.
    EXPECT_EQ(posted.header.Get("Location"),
              "/app/mybackups?owner=alice&tab=restore&flash=Backup+deleted.");
    Reply deleted = p.Get("alice", posted.header.Get("Location"));
    EXPECT_TRUE(servertest::has(deleted, "Backup deleted.")) << deleted.body;
    EXPECT_TRUE(archivesOf("alice").empty());
  });
}

// The last row shows the precedence: the query asks for "backup" and an analysis is present, yet
// an edited connection wins and gives "conn". The row before it has no tab in the query, and the
// analysis alone gives "restore". The plan and the passphrase question stay unset in all rows.
TEST(MyBackups, ResolveBackupTabFollowsTheRequestThenThePagesState) {
  struct Case {
    const char* query;
    bool analysis;
    bool editing;
    const char* want;
  } cases[] = {
      {"", false, false, "backup"},
      {"tab=restore", false, false, "restore"},
      {"tab=cloud", false, false, "conn"},
      {"tab=nonsense", false, false, "backup"},
      {"tab=migrate", false, false, "migrate"},
      {"", true, false, "restore"},
      {"tab=backup", true, true, "conn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = httpd::httptest::NewRequest("GET", std::string("/app/mybackups?") + c.query);
    EXPECT_EQ(MyBackupsPage::resolveBackupTab(*r, c.analysis, false, "", c.editing), c.want);
  }
}

// ---- saved connections and backups to remote destinations ----

// The one saved connection of user, which must exist.
std::string onlyConnOf(AccountsPanel& p, const std::string& user) {
  auto conns = p.panel.srv->remoteConns->listRemoteConns(user);
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
  // void. The check for an empty list below then keeps a failed count from indexing past the end.
  EXPECT_EQ(conns.size(), 1u) << user;
  return conns.empty() ? "" : conns[0].ID;
}

TEST(MyBackupsConnections, OwnRowsAndEditorWithRefusalsInPlace) {
  servertest::InUserSandbox(131000, [] {
    AccountsPanel p;
    Reply empty = p.Get("bob", "/app/mybackups?tab=conn");
    ASSERT_EQ(empty.status, 200) << empty.body;
    EXPECT_TRUE(servertest::has(empty, "No connection saved yet."));
    EXPECT_TRUE(servertest::has(empty, "Add a connection"));

    // An account user's hosts must be public: the editor comes back with what was typed (the
    // password left out) on the Connections tab.
    struct Refusal {
      // Each row holds the posted fields, a part of the expected message, and the piece of HTML
      // proving that a typed value came back in the editor.
      std::vector<std::string> fields;
      std::string message, kept;
    } refusals[] = {
        {{"dest_type=sftp", "dest_host=127.0.0.1", "dest_user=me", "dest_password=hunter2",
          "conn_label=Loopback"},
         "127.0.0.1 points at a private or internal address (127.0.0.1): an account reaches only "
         "servers on the public internet, never this server or a private network",
         "value=\"127.0.0.1\""},
        {{"dest_type=webdav", "dest_url=http://10.1.2.3/dav", "conn_label=Inside"},
         "private or internal address",
         "value=\"http://10.1.2.3/dav\""},
        {{"dest_type=sftp", "dest_host=192.0.2.10", "dest_user=me", "dest_key_file=/etc/shadow",
          "conn_label=Keyed"},
         "must be a file of your own",
         "value=\"/etc/shadow\""},
        {{"dest_type=local", "dest_path=/", "conn_label=Root"},
         "unsupported connection type",
         "value=\"Root\""},
    };
    for (const Refusal& c : refusals) {
      SCOPED_TRACE(c.message);
      // The table is read through a const reference, so the fields are copied before the action
      // and tab go in front of them.
      std::vector<std::string> fields = c.fields;
      fields.insert(fields.begin(), {"action=conn-save", "tab=conn"});
      Reply refused = p.Post("bob", "/app/mybackups", fields);
      EXPECT_EQ(refused.status, 200);
      EXPECT_TRUE(servertest::has(refused, c.message)) << refused.body;
      EXPECT_TRUE(servertest::has(refused, c.kept)) << refused.body;
      // The call may stand in the page with its quotes escaped or plain; either form shows that
      // the Connections tab is the one opened.
      EXPECT_TRUE(servertest::has(refused, "panelTabs(&#34;conn&#34;)") ||
                  servertest::has(refused, "panelTabs(\"conn\")"))
          << refused.body;
      // Only the first row posts this password, but the check holds for the others as well.
      EXPECT_FALSE(servertest::has(refused, "hunter2"));
    }
    EXPECT_TRUE(p.panel.srv->remoteConns->listRemoteConns("bob").empty());

    // The save answers with the tab to load: loading it again saves nothing twice.
    Reply posted = p.Post(
        "bob", "/app/mybackups",
        {"action=conn-save", "tab=conn", "conn_label=Offsite", "dest_type=ftp",
         "dest_host=192.0.2.10", "dest_user=me", "dest_password=hunter2", "dest_path=backups"});
    ASSERT_EQ(posted.status, 303) << posted.body;
    EXPECT_EQ(posted.header.Get("Location"),
              "/app/mybackups?owner=bob&tab=conn&flash=Connection+saved.");
    Reply saved = p.Get("bob", posted.header.Get("Location"));
    EXPECT_TRUE(servertest::has(saved, "Connection saved.")) << saved.body;
    // The same address is loaded a second time, and the count that follows must still be one.
    EXPECT_TRUE(servertest::has(p.Get("bob", posted.header.Get("Location")), "Offsite"));
    EXPECT_EQ(p.panel.srv->remoteConns->listRemoteConns("bob").size(), 1u);
    std::string id = onlyConnOf(p, "bob");
    Reply rows = p.Get("bob", "/app/mybackups?tab=conn");
    EXPECT_TRUE(servertest::has(rows, "Offsite"));
    EXPECT_TRUE(servertest::has(rows, "editconn=" + id)) << rows.body;
    // The backup form offers it, and the restore tab's browser lists it.
    EXPECT_TRUE(servertest::has(rows, "<option value=\"" + id + "\"")) << rows.body;
    EXPECT_TRUE(servertest::has(rows, "data-browse-conn"));
    // Neither another account nor an administrator (who works with their own) sees it.
    EXPECT_FALSE(servertest::has(p.Get("alice", "/app/mybackups?tab=conn"), "Offsite"));
    // Choosing bob as owner changes whose archives root handles, not whose connections are shown.
    EXPECT_FALSE(servertest::has(p.Get("root", "/app/mybackups?owner=bob&tab=conn"), "Offsite"));

    // Editing opens the Connections tab whatever tab was asked for, without the password; a
    // blank password keeps the stored one.
    Reply edit = p.Get("bob", "/app/mybackups?tab=backup&editconn=" + id);
    // The query asks for tab=backup, but the open editor takes precedence.
    EXPECT_TRUE(servertest::has(edit, "Edit connection")) << edit.body;
    EXPECT_TRUE(servertest::has(edit, "name=\"conn_id\" value=\"" + id + "\""));
    EXPECT_FALSE(servertest::has(edit, "hunter2"));
    EXPECT_TRUE(
        servertest::has(p.PostFollowed("bob", "/app/mybackups",
                                       {"action=conn-save", "conn_id=" + id, "conn_label=Renamed",
                                        "dest_type=ftp", "dest_host=192.0.2.10", "dest_user=me"}),
                        "Connection saved."));
    // The edit above sent no dest_password at all, so this value can only come from the first
    // save, while the label shows that the edit itself was stored.
    EXPECT_EQ(p.panel.srv->remoteConns->getRemoteConn("bob", id)->Dest.Password, "hunter2");
    EXPECT_EQ(p.panel.srv->remoteConns->getRemoteConn("bob", id)->Label, "Renamed");
    // Another account's id names nothing of alice's: neither an edit nor a removal reaches it.
    EXPECT_FALSE(
        servertest::has(p.Get("alice", "/app/mybackups?editconn=" + id), "Edit connection"));
    Reply forged = p.Post("alice", "/app/mybackups",
                          {"action=conn-save", "conn_id=" + id, "conn_label=Mine", "dest_type=ftp",
                           "dest_host=192.0.2.10", "dest_user=x"});
    EXPECT_TRUE(servertest::has(forged, "no such connection")) << forged.body;
    // The answer is not looked at; what counts is that bob's connection is still there afterwards.
    p.Post("alice", "/app/mybackups", {"action=conn-delete", "id=" + id});
    EXPECT_TRUE(p.panel.srv->remoteConns->getRemoteConn("bob", id));

    // An administrator's connection saved from My Backups is the administrator's own.
    EXPECT_TRUE(servertest::has(
        p.PostFollowed("root", "/app/mybackups",
                       {"action=conn-save", "owner=bob", "conn_label=Admin's", "dest_type=sftp",
                        "dest_host=127.0.0.1", "dest_user=u", "dest_password=x"}),
        "Connection saved."));
    EXPECT_EQ(onlyConnOf(p, "root").size(), 12u);
    EXPECT_EQ(p.panel.srv->remoteConns->listRemoteConns("bob").size(), 1u);

    // The backup form refuses a destination in place, keeping the type and fields typed.
    Reply local = p.Post("bob", "/app/mybackups",
                         {"action=backup-run", "dest_type=sftp", "dest_host=127.0.0.1",
                          "dest_user=me", "dest_password=hunter2"});
    EXPECT_TRUE(servertest::has(local, "private or internal address")) << local.body;
    EXPECT_TRUE(servertest::has(local, "<option value=\"sftp\" selected>"));
    EXPECT_TRUE(servertest::has(local, "value=\"127.0.0.1\""));
    EXPECT_FALSE(servertest::has(local, "hunter2"));
    EXPECT_FALSE(servertest::has(local, "Only this server"));
    // The identifier is real but belongs to root, so for bob it is answered as not found.
    Reply notMine =
        p.Post("bob", "/app/mybackups",
               {"action=backup-run", "dest_type=saved", "dest_conn=" + onlyConnOf(p, "root")});
    EXPECT_TRUE(servertest::has(notMine, "saved connection not found")) << notMine.body;
    for (const char* type : {"dest_type=local", "dest_type=rclone"}) {
      EXPECT_TRUE(servertest::has(
          p.Post("bob", "/app/mybackups", {"action=backup-run", type, "dest_path=/srv"}),
          "for administrators only"))
          << type;
    }
    // No backup in this test got past its form, so the job list of this panel must still be empty.
    EXPECT_TRUE(p.panel.srv->jobs->AllJobs().empty());

    EXPECT_TRUE(servertest::has(
        p.PostFollowed("bob", "/app/mybackups", {"action=conn-delete", "tab=conn", "id=" + id}),
        "Connection removed."));
    EXPECT_TRUE(p.panel.srv->remoteConns->listRemoteConns("bob").empty());
  });
}

// A backup to a saved SFTP connection on another host (203.0.113.21, a public address as an
// account user may reach): the archive lands there under the account's series name.
TEST(MyBackupsConnections, BackupToASavedSFTPConnection) {
  // Checked in the test body, outside the lambda, since GTEST_SKIP only returns from the function
  // it stands in.
  for (const char* tool : {"/usr/sbin/sshd", "sshpass"}) {
    if (!backupdest::testing::have(tool)) GTEST_SKIP() << "no " << tool;
  }
  servertest::InUserSandbox(
      132000,
      [] {
        // Declared before the panel, so it is destroyed after it and the remote host stays up as
        // long as the panel may use it.
        backupdest::testing::RemoteHost remote;
        remote.sshd();
        AccountsPanel p;
        Reply saved = p.PostFollowed(
            "bob", "/app/mybackups",
            {"action=conn-save", "conn_label=Remote", "dest_type=sftp",
             fmt::format("dest_host={}", backupdest::testing::kRemote), "dest_port=2222",
             "dest_user=remote", "dest_password=secret", "dest_path=backups/mine"});
        ASSERT_TRUE(servertest::has(saved, "Connection saved.")) << saved.body;
        std::string id = onlyConnOf(p, "bob");
        // Posted as a script would, to get the job identifier. The form names only the saved
        // connection; host, password and path have to come from the store.
        Reply started = p.panel.Do(
            "POST", "/app/mybackups",
            {"-H", "Cookie: " + p.cookies["bob"], "-H", "X-CSRF-Token: " + p.csrfs["bob"], "-H",
             "X-Requested-With: fetch", "--data-urlencode", "action=backup-run", "--data-urlencode",
             "dest_type=saved", "--data-urlencode", "dest_conn=" + id});
        ASSERT_EQ(started.status, 200) << started.body;
        std::string job = servertest::jobOf(started);
        ASSERT_TRUE(jobEnds(*p.panel.srv, job)) << p.panel.srv->jobs->Get(job)->Log();
        job::Info info = p.panel.srv->jobs->Get(job)->Info();
        // The title uses the general words for a saved connection and not its label, "Remote".
        EXPECT_EQ(info.Title, "Back up bob → Saved connection");
        EXPECT_EQ(info.Owner, "bob");
        std::vector<std::string> names;
        // The saved path backups/mine is relative, and the archive is found below /srv/home on the
        // remote side. This overload throws if the directory is missing, which also fails the
        // test.
        for (const auto& e : fs::directory_iterator("/srv/home/backups/mine"))
          names.push_back(e.path().filename());
        ASSERT_EQ(names.size(), 1u);
        // Remote archives begin with the account name alone, unlike those in the home, which begin
        // with "account-" and then the name.
        EXPECT_TRUE(names[0].starts_with("bob-") && names[0].ends_with(".tar.gz")) << names[0];
        EXPECT_GT(fs::file_size("/srv/home/backups/mine/" + names[0]), 0u);
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::server
