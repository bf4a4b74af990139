#include "internal/server/pgsql/pgsnap.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "internal/backup/crypt.h"
#include "internal/backup/stamp.h"
#include "internal/backup/task.h"
#include "internal/backupdest/mount_testing.h"
#include "internal/backupdest/remote_host_testing.h"
#include "internal/base/file.h"
#include "internal/base/gzip.h"
#include "internal/pg/cluster_testing.h"
#include "internal/pg/snapshot.h"
#include "internal/server/backups/cloud_panel_test.h"
#include "internal/server/backups/restore_tab.h"
#include "internal/server/pgsql/pgserver.h"
#include "internal/server/server_test_fixture.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/testkit/regex.h"

namespace panel::server {
namespace {

using testkit::Regex;

using servertest::Panel;
using servertest::Reply;

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

std::string fileText(const std::string& path) { return base::ReadFile(path).value_or(""); }

void putFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// The panel of a sandbox with PostgreSQL 15 installed, its host name "DB Node_1", and the
// administrator's requests.
struct SnapPanel {
  Panel panel;
  std::string admin;

  SnapPanel() {
    pg::Repo none{"", "", ""};
    EXPECT_TRUE(state::Save(*panel.srv->store, "pg", "repo", none));
    pg::Manager& m = *panel.srv->pgMgr;
    m.os.ID = "debian";
    m.os.Codename = "bookworm";
    base::StringWriter log;
    auto installed = m.Install("postgres-15", log);
    EXPECT_TRUE(installed) << log.str();
    EXPECT_TRUE(panel.srv->cfg.Update([](config::Config& c) { c.Panel.Hostname = "DB Node_1"; }));
    admin = panel.Cookie("root", "admin");
  }

  Reply post(const std::string& form) {
    return panel.Do("POST", "/app/pgserver",
                    {"-H", "Cookie: " + admin, "--data", "csrf=" + panel.CSRF(admin) + "&" + form});
  }
  Reply upload(const std::string& file, const std::string& passphrase = "") {
    return panel.Do(
        "POST", "/app/pgserver",
        {"-H", "Cookie: " + admin, "-F", "csrf=" + panel.CSRF(admin), "-F",
         "action=snap-analyze-upload", "-F", "passphrase=" + passphrase, "-F", "file=@" + file});
  }
  Reply get(const std::string& target) {
    return panel.Do("GET", target, {"-H", "Cookie: " + admin});
  }
  // The job a reply started, waited for; its log.
  std::string waitJob(const Reply& r, bool wantOK = true) {
    std::string loc = r.header.Get("Location");
    testkit::Groups m = Regex("job=(j[0-9]+)").Search(loc);
    if (m.empty()) {
      ADD_FAILURE() << r.status << " " << loc << r.body.substr(0, 500);
      return "";
    }
    std::string id = m[1];
    base::Ignore(panel.srv->jobs->Wait(id));
    std::string log = panel.srv->jobs->Log(id).value_or("");
    EXPECT_EQ(panel.srv->jobs->JobInfo(id)->Err.empty(), wantOK) << log;
    return log;
  }
  std::string uploads() { return panel.dir.path.string() + "/var/restore-uploads"; }
};

void inCluster(const std::function<void(SnapPanel&)>& body) {
  if (!pg::testing::HavePostgres()) GTEST_SKIP() << "postgresql-15 and sudo are not installed";
  system::testing::TempDir svc("pgsnap-page-test");
  pg::testing::InClusterSandbox(svc.path(), [&](system::testing::FakeTools&) {
    SnapPanel p;
    body(p);
  });
}

std::string previewLocation(const Reply& r) {
  std::string loc = r.header.Get("Location");
  EXPECT_EQ(r.status, 303) << r.body.substr(0, 500);
  EXPECT_TRUE(loc.starts_with("/app/pgserver?tab=restore&preview=")) << loc;
  return loc;
}

// "Take a snapshot now" writes a signed full snapshot to a local destination; uploaded, it
// previews as verified and restores without the tick, replacing a changed table, and its staged
// copy is gone afterwards. The same file with one body byte changed is tampered and refused
// without the tick; a dump that pipes COPY to a program is blocked; an encrypted upload without
// its passphrase leaves nothing behind; a file on the server previews in place.
TEST(PGSnapshotPages, TakeUploadVerifyAndRestore) {
  inCluster([](SnapPanel& p) {
    ASSERT_TRUE(pg::Manager::psqlExec("postgres", "CREATE DATABASE snapdb"));
    ASSERT_TRUE(pg::Manager::psqlExec("snapdb",
                                      "CREATE TABLE t (v text); INSERT INTO t VALUES ('before')"));
    std::string dest = p.panel.tmp.path.string() + "/dest";
    std::filesystem::create_directories(dest);
    Reply now = p.post("action=snapshot-now&variant=full&dest_type=local&dest_path=" + dest);
    ASSERT_EQ(now.status, 303);
    EXPECT_TRUE(now.header.Get("Location").starts_with("/app/pgserver?tab=snapshots&job="));
    p.waitJob(now);
    std::vector<std::string> names = filesIn(dest);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(Regex(R"(pg-full-db-node-1-\d{8}-\d{6}\.sql\.gz)").Matches(names[0])) << names[0];
    std::string snap = dest + "/" + names[0];

    Reply up = p.upload(snap);
    std::string preview = previewLocation(up);
    EXPECT_TRUE(filesIn(p.uploads()).size() == 1 && filesIn(p.uploads())[0].starts_with("pgsnap-"));
    Reply shown = p.get(preview);
    ASSERT_EQ(shown.status, 200);
    EXPECT_NE(shown.body.find("Verified: created by this panel"), std::string::npos);
    EXPECT_NE(shown.body.find("No dangerous statements found."), std::string::npos);
    EXPECT_EQ(shown.body.find("name=\"trust\""), std::string::npos);
    EXPECT_NE(shown.body.find("snapdb"), std::string::npos);
    testkit::Groups ref = Regex("name=\"ref\" value=\"([^\"]+)\"").Search(shown.body);
    ASSERT_FALSE(ref.empty());
    ASSERT_TRUE(pg::Manager::psqlExec("snapdb", "UPDATE t SET v = 'after'"));
    Reply go = p.post("action=snap-restore-go&name=" + names[0] + "&ref=" + ref[1]);
    ASSERT_EQ(go.status, 303) << go.body;
    EXPECT_TRUE(go.header.Get("Location").starts_with("/app/pgserver?tab=restore&job="));
    std::string log = p.waitJob(go);
    EXPECT_NE(log.find("restore complete"), std::string::npos) << log;
    EXPECT_EQ(pg::testing::Query("snapdb", "SELECT v FROM t"), "before");
    EXPECT_TRUE(filesIn(p.uploads()).empty());
    EXPECT_NE(p.get(preview).body.find("Snapshot file not found — it may have expired."),
              std::string::npos);

    // One body byte changed under the old header.
    std::string data = fileText(snap);
    std::string body = *base::GunzipBytes(data);
    body[body.size() / 2] ^= 1;
    std::string tampered = p.panel.tmp.path.string() + "/tampered.sql.gz";
    putFile(tampered, data.substr(0, data.find('\0', 10) + 1) + base::GzipBytes(body).substr(10));
    std::string tp = previewLocation(p.upload(tampered));
    Reply t = p.get(tp);
    EXPECT_NE(t.body.find("Tampered: the file has this panel"), std::string::npos);
    EXPECT_NE(t.body.find("name=\"trust\""), std::string::npos);
    ref = Regex("name=\"ref\" value=\"([^\"]+)\"").Search(t.body);
    ASSERT_FALSE(ref.empty());
    Reply refused = p.post("action=snap-restore-go&name=tampered.sql.gz&ref=" + ref[1]);
    ASSERT_EQ(refused.status, 303);
    std::string loc = refused.header.Get("Location");
    EXPECT_TRUE(loc.starts_with(tp)) << loc;
    EXPECT_NE(p.get(loc).body.find("Tick “I trust this file” to restore an unverified or flagged "
                                   "snapshot."),
              std::string::npos);

    // A dump that pipes to a program.
    std::string hostile = p.panel.tmp.path.string() + "/hostile.sql.gz";
    putFile(hostile, base::GzipBytes("--\n-- PostgreSQL database cluster dump\n--\n"
                                     "-- Dumped from database version 14.2\n"
                                     "COPY t TO PROGRAM 'x';\n"));
    Reply h = p.get(previewLocation(p.upload(hostile)));
    EXPECT_NE(h.body.find("COPY … TO PROGRAM — runs a shell command on the server"),
              std::string::npos);
    EXPECT_NE(h.body.find("name=\"blocked\" value=\"1\""), std::string::npos);
    EXPECT_NE(h.body.find("This snapshot is from PostgreSQL 14, but the running cluster is 15"),
              std::string::npos);
    // Signed by this panel and flagged: a restore whose form leaves out the flag and the tick is
    // refused by the job, which checks the copy it would run.
    std::string signedHostile = p.panel.tmp.path.string() + "/signed-hostile.sql.gz";
    ASSERT_TRUE(p.panel.srv->pgServerPage->snapshots()->snapshots().writeSignedSnapshot(
        signedHostile, "full", [](base::Writer& w) {
          return w.Write("--\n-- PostgreSQL database cluster dump\n--\nCOPY t TO PROGRAM 'x';\n");
        }));
    Reply sh = p.get(previewLocation(p.upload(signedHostile)));
    EXPECT_NE(sh.body.find("Verified: created by this panel"), std::string::npos);
    EXPECT_NE(sh.body.find("name=\"trust\""), std::string::npos);
    ref = Regex("name=\"ref\" value=\"([^\"]+)\"").Search(sh.body);
    ASSERT_FALSE(ref.empty());
    std::string stopped =
        p.waitJob(p.post("action=snap-restore-go&name=x.sql.gz&ref=" + ref[1]), false);
    EXPECT_NE(stopped.find("no longer verified or is flagged"), std::string::npos) << stopped;

    // Encrypted, without its passphrase: back to the tab, nothing staged.
    for (const std::string& f : filesIn(p.uploads()))
      std::filesystem::remove(p.uploads() + "/" + f);
    std::string enc = p.panel.tmp.path.string() + "/snap.sql.gz.enc";
    std::filesystem::copy_file(snap, enc);
    ASSERT_TRUE(backup::encryptFileInPlace(enc, "pw"));
    Reply locked = p.upload(enc);
    ASSERT_EQ(locked.status, 303);
    EXPECT_EQ(locked.header.Get("Location"),
              "/app/pgserver?tab=restore&rerr=" +
                  httpd::QueryEscape("this snapshot is encrypted — enter its passphrase"));
    EXPECT_TRUE(filesIn(p.uploads()).empty());
    EXPECT_NE(p.get(previewLocation(p.upload(enc, "pw"))).body.find("Verified"), std::string::npos);

    // A file on the server is previewed from a staged copy.
    Reply server = p.post("action=snap-analyze-server&path=" + snap);
    EXPECT_NE(previewLocation(server).find("preview=stage%3A"), std::string::npos);
    // Backups → Restore names a snapshot it is given and links to this tab's preview.
    ForeignFile foreign = p.panel.srv->restoreTab->analyzeForeignFile(snap, "");
    EXPECT_EQ(foreign.Link, pgPreviewURL("file:" + snap, names[0]));
    EXPECT_EQ(p.panel.srv->restoreTab->analyzeForeignFile(signedHostile + ".missing", "").Link, "");
    Reply missing = p.post("action=snap-analyze-server&path=relative/x");
    EXPECT_EQ(missing.header.Get("Location"),
              "/app/pgserver?tab=restore&rerr=" + httpd::QueryEscape("Pick a file on the server."));
  });
}

// A snapshot task keeps its id and history, runs as a task of the backup subsystem, and with
// retention 3 run five times keeps this host's three newest snapshots; another host's stay.
TEST(PGSnapshotPages, ScheduledTasksAndRetention) {
  inCluster([](SnapPanel& p) {
    Reply blank = p.get("/app/pgserver?tab=snapshots&new=1");
    ASSERT_EQ(blank.status, 200);
    EXPECT_NE(blank.body.find("value=\"snap-task-save\""), std::string::npos);
    EXPECT_NE(blank.body.find("<option value=\"daily\" selected>"), std::string::npos);
    EXPECT_NE(blank.body.find("name=\"retention\""), std::string::npos);
    EXPECT_NE(blank.body.find("value=\"14\""), std::string::npos);

    Reply noName = p.post("action=snap-task-save&kind=pg-snapshot&dest_type=local&dest_path=/tmp");
    EXPECT_EQ(noName.header.Get("Location"), "/app/pgserver?tab=snapshots&new=1&err=" +
                                                 httpd::QueryEscape("Give the task a name."));

    std::string dest = p.panel.tmp.path.string() + "/dest";
    std::filesystem::create_directories(dest);
    for (const char* other :
         {"pg-full-elsewhere-20200101-000000.sql.gz", "pg-full-elsewhere-20200102-000000.sql.gz"}) {
      putFile(dest + "/" + other, "theirs");
    }
    Reply saved = p.post(
        "action=snap-task-save&kind=pg-snapshot&name=Nightly&variant=full&freq=off"
        "&retention=3&enabled=1&dest_type=local&dest_path=" +
        dest);
    ASSERT_EQ(saved.status, 303);
    EXPECT_EQ(saved.header.Get("Location"), "/app/pgserver?tab=snapshots");
    auto ids = *p.panel.srv->store->List("backuptasks");
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(Regex("pgsnap-[0-9a-f]{32}").Matches(ids[0])) << ids[0];
    std::set<std::string> taken;
    for (int i = 0; i < 5; ++i) {
      std::string log = p.waitJob(p.post("action=snap-task-run&id=" + ids[0]));
      EXPECT_NE(log.find("PostgreSQL snapshot task \"Nightly\" → "), std::string::npos) << log;
      for (const std::string& n : filesIn(dest)) taken.insert(n);
      // Snapshot names have a stamp to the second: the next run starts in the next one.
      for (std::string stamp = backup::restoreStamp(); backup::restoreStamp() == stamp;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    std::vector<std::string> left = filesIn(dest);
    std::vector<std::string> mine;
    for (const std::string& n : taken) {
      if (n.starts_with("pg-full-db-node-1-")) mine.push_back(n);
    }
    ASSERT_EQ(mine.size(), 5u);
    std::vector<std::string> want = {"pg-full-elsewhere-20200101-000000.sql.gz",
                                     "pg-full-elsewhere-20200102-000000.sql.gz", mine[2], mine[3],
                                     mine[4]};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left, want);

    // Encryption asked for without a passphrase fails the job at once.
    Reply locked = p.post(
        "action=snapshot-now&variant=full&encrypt=1&passphrase=+&dest_type=local"
        "&dest_path=" +
        dest);
    std::string failed = p.waitJob(locked, false);
    EXPECT_NE(failed.find("Enter a passphrase to encrypt the backup (or turn encryption off)."),
              std::string::npos)
        << failed;
    // Another kind's task is no schedule of this tab.
    model::BackupTask other;
    other.Name = "Accounts";
    other.Kind = "accounts";
    other.AllAccounts = true;
    other.Dest.Type = "local";
    other.Dest.Path = dest;
    ASSERT_TRUE(p.panel.srv->backupTasks->saveBackupTask(other));
    std::string otherID;
    for (const model::BackupTask& t : p.panel.srv->backupTasks->backupTasks()) {
      if (t.Kind == "accounts") otherID = t.ID;
    }
    ASSERT_TRUE(backup::validTaskID(otherID)) << otherID.size();
    Reply notMine = p.get("/app/pgserver?tab=snapshots&edit=" + otherID);
    EXPECT_EQ(notMine.body.find("value=\"snap-task-save\""), std::string::npos);
    EXPECT_NE(notMine.body.find("Take a snapshot now"), std::string::npos);
    ASSERT_TRUE(p.panel.srv->backupTasks->deleteTask(otherID));

    Reply tab = p.get("/app/pgserver?tab=snapshots");
    EXPECT_NE(tab.body.find("Nightly"), std::string::npos);
    Reply edit = p.get("/app/pgserver?tab=snapshots&edit=" + ids[0]);
    EXPECT_NE(edit.body.find("name=\"id\" value=\"" + ids[0] + "\""), std::string::npos);
    EXPECT_EQ(p.post("action=snap-task-delete&id=pgsnap-00000000000000000000000000000000")
                  .header.Get("Location"),
              "/app/pgserver?tab=snapshots");
    ASSERT_EQ(p.post("action=snap-task-delete&id=" + ids[0]).status, 303);
    EXPECT_TRUE(p.panel.srv->store->List("backuptasks")->empty());
  });
}

// Snapshots go to a saved WebDAV connection and to an SFTP server of another host; the
// connection lists its snapshots, one is downloaded and staged by the verify job, whose reply
// names the preview before the job ends; the SFTP one previews from the server's file and
// restores (an infrastructure snapshot brings a dropped database back).
TEST(PGSnapshotPages, ConnectionsAndRemoteDestinations) {
  for (const char* tool : {"/usr/sbin/sshd", "sshpass", "rclone", "apache2"}) {
    if (!backupdest::testing::have(tool)) GTEST_SKIP() << "no " << tool;
  }
  inCluster([](SnapPanel& p) {
    backupdest::testing::RemoteHost remote;
    remote.webdav();
    remote.sshd();
    model::RemoteConn dav;
    dav.Owner = "root";
    dav.Label = "Offsite DAV";
    dav.Dest.Type = "webdav";
    dav.Dest.URL = std::string("http://") + backupdest::testing::kRemote + ":8080/dav";
    dav.Dest.User = "remote";
    dav.Dest.Password = "secret";
    dav.Dest.Path = "pg";
    ASSERT_TRUE(p.panel.srv->remoteConns->saveRemoteConn(dav));
    std::string conn = p.panel.srv->remoteConns->listRemoteConns("root").at(0).ID;
    p.waitJob(p.post("action=snapshot-now&variant=full&dest_type=saved&dest_conn=" + conn));
    std::vector<std::string> there = filesIn("/srv/dav/root/dav/pg");
    ASSERT_EQ(there.size(), 1u);

    Reply listing = p.get("/app/pgserver?tab=restore&rconn=" + conn);
    EXPECT_NE(listing.body.find(there[0]), std::string::npos) << listing.body.substr(0, 200);
    EXPECT_NE(listing.body.find("value=\"snap-analyze-conn\""), std::string::npos);
    Reply noName = p.post("action=snap-analyze-conn&conn=" + conn + "&name=");
    EXPECT_EQ(noName.header.Get("Location"), "/app/pgserver?tab=restore&rconn=" + conn + "&rerr=" +
                                                 httpd::QueryEscape("Pick a file to verify."));
    Reply verify =
        p.panel.Do("POST", "/app/pgserver",
                   {"-H", "Cookie: " + p.admin, "-H", "X-Requested-With: fetch", "--data",
                    "csrf=" + p.panel.CSRF(p.admin) + "&action=snap-analyze-conn&conn=" + conn +
                        "&name=" + there[0]});
    testkit::Groups m = Regex(R"re(\{"job":"(j[0-9]+)","url":"([^"]+)"\})re").Search(verify.body);
    ASSERT_FALSE(m.empty()) << verify.body;
    std::string url = Regex(R"(\\u0026)").Replace(m[2], "&");
    EXPECT_TRUE(url.starts_with("/app/pgserver?tab=restore&preview=stage%3A")) << url;
    base::Ignore(p.panel.srv->jobs->Wait(m[1]));
    EXPECT_TRUE(p.panel.srv->jobs->JobInfo(m[1])->Err.empty())
        << p.panel.srv->jobs->Log(m[1]).value_or("");
    EXPECT_NE(p.get(url).body.find("Verified: created by this panel"), std::string::npos);

    p.panel.AddAccount("ann");
    base::NullWriter quiet;
    ASSERT_TRUE(p.panel.srv->pgMgr->CreateDatabase("ann", "keep", quiet));
    std::string sftp = "/srv/home/backups/sftp";
    p.waitJob(p.post(std::string("action=snapshot-now&variant=infra&dest_type=sftp&dest_host=") +
                     backupdest::testing::kRemote +
                     "&dest_port=2222&dest_user=remote&dest_password=secret&dest_path=" + sftp));
    there = filesIn(sftp);
    ASSERT_EQ(there.size(), 1u);
    EXPECT_TRUE(there[0].starts_with("pg-infra-db-node-1-")) << there[0];
    std::string preview =
        previewLocation(p.post("action=snap-analyze-server&path=" + sftp + "/" + there[0]));
    Reply shown = p.get(preview);
    EXPECT_NE(shown.body.find("Verified: created by this panel"), std::string::npos);
    EXPECT_NE(shown.body.find("No user data — roles"), std::string::npos);
    EXPECT_NE(shown.body.find("ann"), std::string::npos);
    testkit::Groups ref = Regex("name=\"ref\" value=\"([^\"]+)\"").Search(shown.body);
    ASSERT_FALSE(ref.empty());
    ASSERT_TRUE(p.panel.srv->pgMgr->DropDatabase("ann", "keep", quiet));
    std::string log =
        p.waitJob(p.post("action=snap-restore-go&name=" + there[0] + "&ref=" + ref[1]));
    EXPECT_NE(log.find("restored PostgreSQL structure for ann (0 roles, 1 databases)"),
              std::string::npos)
        << log;
    EXPECT_EQ(pg::testing::Query("postgres",
                                 "SELECT count(*) FROM pg_database WHERE datname = 'ann_keep'"),
              "1");
    // A file on the server stays where it is.
    EXPECT_EQ(filesIn(sftp).size(), 1u);
  });
}

// A file the snapshot tests sign with the panel's key: a full body whose dump header makes it a
// cluster snapshot.
void signedSnapshot(Panel& panel, const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(panel.srv->pgServerPage->snapshots()->snapshots().writeSignedSnapshot(
      path, "full", [](base::Writer& w) {
        return w.Write("--\n-- PostgreSQL database cluster dump\n--\nCREATE ROLE ann;\n");
      }));
}

std::string restoreErr(std::string_view msg) {
  return "/app/pgserver?tab=restore&rerr=" + httpd::QueryEscape(msg);
}

// Records PostgreSQL 15 as installed, so that the page shows its tabs, and saves a snapshot task
// writing to the folder dir; the task's id.
std::string snapshotTaskTo(Panel& panel, const std::string& name, const std::string& variant,
                           const std::string& dir) {
  pg::Record installed;
  installed.Major = "15";
  EXPECT_TRUE(state::Save(*panel.srv->store, "pg", "server", installed));
  model::BackupTask task;
  task.Name = name;
  task.Kind = "pg-snapshot";
  task.Variant = variant;
  task.Dest.Type = "local";
  task.Dest.Path = dir;
  EXPECT_TRUE(panel.srv->backupTasks->saveBackupTask(task));
  for (const model::BackupTask& t : panel.srv->backupTasks->backupTasks()) {
    if (t.Name == name) return t.ID;
  }
  return "";
}

// The Restore tab's server-file picker: the browser with kind "pgsnap" lists folders and the
// snapshots' own names only, the tab opens it in the folders the snapshot tasks write to, and a
// link, a name outside the snapshots' naming, a pipe or a relative path is refused.
TEST(PGSnapshotPages, ServerFilePickerOffersSnapshotsOnly) {
  Panel panel;
  std::string admin = panel.Cookie("root", "admin");
  std::string dir = panel.tmp.path.string() + "/snaps";
  std::string full = dir + "/pg-full-db-20260102-000000.sql.gz";
  signedSnapshot(panel, full);
  putFile(dir + "/pg-infra-db-20260101-000000.json.gz.enc", "Salted__x");
  putFile(dir + "/bob-20260101-000000.tar.gz", "archive");
  putFile(dir + "/dump.sql.gz", "not a snapshot name");
  std::filesystem::create_directories(dir + "/older");
  std::string link = dir + "/pg-full-db-20260103-000000.sql.gz";
  std::filesystem::create_symlink(full, link);
  std::string fifo = dir + "/pg-full-db-20260104-000000.sql.gz";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto browse = [&](const std::string& q) {
    return panel.Do("GET", "/app/backups/browse?dir=" + httpd::QueryEscape(dir) + q,
                    {"-H", "Cookie: " + admin});
  };
  auto listed = [](const Reply& r) {
    std::vector<std::string> out;
    Regex name("\"name\":\"([^\"]+)\"");
    for (const testkit::Groups& m : name.SearchAll(r.body)) out.push_back(m[1]);
    return out;
  };
  // Links and pipes are listed as the browser lists every name; the choice refuses them.
  EXPECT_EQ(
      listed(browse("&kind=pgsnap")),
      (std::vector<std::string>{
          "older", "pg-infra-db-20260101-000000.json.gz.enc", "pg-full-db-20260104-000000.sql.gz",
          "pg-full-db-20260103-000000.sql.gz", "pg-full-db-20260102-000000.sql.gz"}));
  EXPECT_EQ(listed(browse("")), (std::vector<std::string>{"older", "bob-20260101-000000.tar.gz"}));
  panel.AddAccount("bob");
  EXPECT_EQ(panel
                .Do("GET", "/app/backups/browse?kind=pgsnap",
                    {"-H", "Cookie: " + panel.Cookie("bob", "user")})
                .status,
            403);

  auto choose = [&](const std::string& path) {
    return PostForm(panel, admin, "/app/pgserver",
                    {"action=snap-analyze-server", "path=" + path, "passphrase="})
        .header.Get("Location");
  };
  const std::string kStaged = "a staged copy";
  PGSnapshots& snaps = *panel.srv->pgServerPage->snapshots();
  std::string badName =
      "Pick a PostgreSQL snapshot file (pg-full-….sql.gz or pg-infra-….json.gz, "
      ".enc when encrypted).";
  struct Case {
    const char* name;
    std::string path, location;
  } cases[] = {
      {"a snapshot", full, kStaged},
      {"through a cleaned path", dir + "/older/../pg-full-db-20260102-000000.sql.gz", kStaged},
      {"a link to it", link,
       restoreErr("That path is a symbolic link — pick the snapshot file itself.")},
      {"a pipe", fifo, restoreErr(badName)},
      {"another name", dir + "/dump.sql.gz", restoreErr(badName)},
      {"an archive", dir + "/bob-20260101-000000.tar.gz", restoreErr(badName)},
      {"a folder", dir + "/older", restoreErr("Pick a file on the server.")},
      {"relative", "snaps/" + std::string("pg-full-db-20260102-000000.sql.gz"),
       restoreErr("Pick a file on the server.")},
      {"encrypted without its passphrase", dir + "/pg-infra-db-20260101-000000.json.gz.enc",
       restoreErr("this snapshot is encrypted — enter its passphrase")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = choose(c.path);
    if (c.location != kStaged) {
      EXPECT_EQ(got, c.location);
      continue;
    }
    // The preview, and the restore after it, read a copy staged now: the file itself could
    // be replaced between the two.
    testkit::Groups m = Regex("(.*preview=)stage%3A([0-9a-f]+)(&name=.*)").Match(got);
    ASSERT_FALSE(m.empty()) << got;
    EXPECT_EQ(m[1], "/app/pgserver?tab=restore&preview=");
    EXPECT_EQ(m[3], "&name=" + httpd::QueryEscape("pg-full-db-20260102-000000.sql.gz"));
    EXPECT_TRUE(snaps.pgResolveRef("stage:" + m[2]));
  }
  // A reference to a link or a pipe does not resolve, so no preview reads through either.
  EXPECT_TRUE(snaps.pgResolveRef("file:" + full));
  EXPECT_FALSE(snaps.pgResolveRef("file:" + link));
  EXPECT_FALSE(snaps.pgResolveRef("file:" + fifo));
  EXPECT_EQ(snaps.pgAnalyzeSnapshot("file:" + link, "x").Err,
            "Snapshot file not found — it may have expired. Pick it again.");

  // The tab's picker opens in the folder of a snapshot task writing to this server.
  snapshotTaskTo(panel, "Nightly", "full", dir + "/");
  Reply tab = panel.Do("GET", "/app/pgserver?tab=restore", {"-H", "Cookie: " + admin});
  ASSERT_EQ(tab.status, 200);
  EXPECT_NE(tab.body.find("data-needs=\"serverpick\""), std::string::npos);
  EXPECT_NE(tab.body.find("data-kind=\"pgsnap\" data-field=\"path\" data-start=\"" + dir + "\""),
            std::string::npos)
      << tab.body.substr(tab.body.find("data-server-picker"), 300);
  EXPECT_NE(tab.body.find("data-picker-go=\"" + dir + "\""), std::string::npos);
  EXPECT_EQ(tab.body.find("pgs.rs_pick"), std::string::npos);
}

// Snapshots download from a cloud drive and an NFS export as the backup downloads do: the cloud
// drive's snapshot lists, downloads through the verify job and previews as verified with nothing
// left but the staged copy; the NFS read stays below the connection's folder, takes no link, and
// stops once the panel root's file system would have under 5 % free.
TEST(PGSnapshotPages, DownloadsFromCloudDrivesAndNFS) {
  {
    servertest::CloudPanel p;
    model::CloudConn c = p.connect("root", "dropbox");
    std::string name = "pg-full-db-20260102-000000.sql.gz";
    signedSnapshot(p.panel, p.drive + "/BrelvanePanel/backups/" + name);
    putFile(p.drive + "/BrelvanePanel/backups/notes.txt", "n");
    PGSnapshots& snaps = *p.panel.srv->pgServerPage->snapshots();
    auto rows = snaps.pgConnSnapshots(c.ID);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].Name, name);

    Reply verify = p.post(p.admin, "/app/pgserver",
                          {"action=snap-analyze-conn", "conn=" + c.ID, "name=" + name}, true);
    testkit::Groups m = Regex(R"re(\{"job":"(j[0-9]+)","url":"([^"]+)"\})re").Search(verify.body);
    ASSERT_FALSE(m.empty()) << verify.body;
    ASSERT_TRUE(p.panel.srv->jobs->Wait(m[1])) << p.panel.srv->jobs->Log(m[1]).value_or("");
    std::string url = Regex(R"(\\u0026)").Replace(m[2], "&");
    testkit::Groups ref = Regex("preview=stage%3A([0-9a-f]+)").Search(url);
    ASSERT_FALSE(ref.empty());
    PGRestoreView v = snaps.pgAnalyzeSnapshot("stage:" + ref[1], name);
    EXPECT_EQ(v.Err, "");
    EXPECT_EQ(v.Verify, "verified");
    std::string uploads = p.panel.srv->cfg.Path("var/restore-uploads");
    EXPECT_EQ(filesIn(uploads), (std::vector<std::string>{"pgsnap-" + ref[1]}));

    // A file the drive does not have fails the job and leaves nothing behind; an unknown
    // connection is not found.
    base::StringWriter log;
    std::string local = uploads + "/pgraw-test";
    EXPECT_FALSE(snaps.pgConnDownload(c.ID, "pg-full-db-20990101-000000.sql.gz", local, log));
    EXPECT_FALSE(std::filesystem::exists(local) && fileText(local) != "");
    std::filesystem::remove(local);
    auto unknown = snaps.pgConnDownload("000000000000", name, local, log);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "connection not found");
  }

  system::testing::TempDir exp("pgsnap-nfs"), small("pgsnap-nfs");
  system::testing::InPrivateNamespaces([&] {
    Panel panel;
    backupdest::testing::BindMounter mounter(exp.path());
    model::RemoteConn nfs;
    nfs.Owner = "root";
    nfs.Label = "Filer";
    nfs.Dest.Type = "nfs";
    nfs.Dest.Host = "nfs.example";
    nfs.Dest.Export = "/x";
    nfs.Dest.Path = "pg";
    ASSERT_TRUE(panel.srv->remoteConns->saveRemoteConn(nfs));
    std::string id = panel.srv->remoteConns->listRemoteConns("root").at(0).ID;
    std::string name = "pg-full-db-20260102-000000.sql.gz";
    signedSnapshot(panel, exp.path() + "/pg/" + name);
    putFile(exp.path() + "/elsewhere.sql.gz", "beside the folder");
    std::filesystem::create_symlink("../elsewhere.sql.gz",
                                    exp.path() + "/pg/pg-full-db-20260103-000000.sql.gz");
    // The staging area on a file system of its own, 4 MiB large.
    ASSERT_EQ(::mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=4m"), 0);
    ConnBrowse fetch({.conns = *panel.srv->remoteConns,
                      .clouds = *panel.srv->cloudConns,
                      .jobs = *panel.srv->jobs,
                      .accounts = *panel.srv->accountMgr,
                      .uploadDir = small.path(),
                      .root = small.path(),
                      .scopeFor = [&](std::string_view, bool) {
                        return backupdest::DestScope{.root = panel.dir.path.string(),
                                                     .mounter = &mounter};
                      }});
    base::StringWriter log;
    std::string local = small.path() + "/pgraw-nfs";
    ASSERT_TRUE(fetch.downloadForAdmin(id, name, local, log)) << log.str();
    EXPECT_EQ(fileText(local), fileText(exp.path() + "/pg/" + name));
    EXPECT_EQ(panel.srv->pgServerPage->snapshots()->snapshots().pgVerifyAndClassify(local).Verify,
              "verified");
    for (const char* hostile : {"pg-full-db-20260103-000000.sql.gz", "../elsewhere.sql.gz"}) {
      SCOPED_TRACE(hostile);
      std::filesystem::remove(local);
      EXPECT_FALSE(fetch.downloadForAdmin(id, hostile, local, log));
      EXPECT_FALSE(std::filesystem::exists(local) && fileText(local) != "");
    }
    // 4 MiB would leave under 5 % of the 4 MiB free.
    putFile(exp.path() + "/pg/pg-full-db-20260104-000000.sql.gz", std::string(4 << 20, 'b'));
    std::filesystem::remove(local);
    auto big = fetch.downloadForAdmin(id, "pg-full-db-20260104-000000.sql.gz", local, log);
    ASSERT_FALSE(big);
    EXPECT_NE(big.error().message().find("max transfer limit reached"), std::string::npos)
        << big.error().message();
  });
}

// The Snapshots tab's task table is the Backups page's: the snapshot tasks with their contents
// and this tab's actions here, among the server tasks there, edited on this tab from both.
TEST(PGSnapshotPages, TaskTableIsTheBackupsPagesOne) {
  Panel panel;
  std::string admin = panel.Cookie("root", "admin");
  std::string id = snapshotTaskTo(panel, "Structure only", "infra", panel.tmp.path.string());
  auto row = [&](const std::string& page) {
    std::string body = panel.Do("GET", page, {"-H", "Cookie: " + admin}).body;
    size_t at = body.find("Structure only");
    if (at == std::string::npos) return std::string();
    return body.substr(at, body.find("</tr>", at) - at);
  };
  std::string edit = "/app/pgserver?tab=snapshots&amp;edit=" + id;
  std::string here = row("/app/pgserver?tab=snapshots");
  for (const std::string& want : {std::string("No user data"), std::string("snap-task-run"),
                                  std::string("snap-task-delete"), edit}) {
    EXPECT_NE(here.find(want), std::string::npos) << want << "\n" << here;
  }
  EXPECT_EQ(here.find("value=\"task-run\""), std::string::npos) << here;
  std::string there = row("/app/backups?tab=system");
  for (const std::string& want :
       {std::string("PostgreSQL cluster"), std::string("value=\"task-run\""), edit}) {
    EXPECT_NE(there.find(want), std::string::npos) << want << "\n" << there;
  }
}

TEST(PGSnapshotPages, ReferencesResolveOnlyInsideTheStagingArea) {
  Panel panel;
  PGSnapshots* snaps = panel.srv->pgServerPage->snapshots();
  ASSERT_NE(snaps, nullptr);
  std::string dir = panel.dir.path.string() + "/var/restore-uploads";
  std::filesystem::create_directories(dir);
  putFile(dir + "/pgsnap-abc123", "x");
  putFile(panel.dir.path.string() + "/var/x", "x");
  struct Case {
    std::string ref;
    bool resolves;
  } cases[] = {
      {"stage:abc123", true},
      {"stage:../x", false},
      {"stage:", false},
      {"stage:abc123/", false},
      {"file:relative/path", false},
      {"file:" + dir + "/pgsnap-abc123", true},
      {"file:" + dir, false},
      {"other:abc123", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(snaps->pgResolveRef(c.ref).has_value(), c.resolves);
  }
  EXPECT_EQ(pgPreviewURL("stage:ab", "a b&c"),
            "/app/pgserver?tab=restore&preview=stage%3Aab&name=a+b%26c");
}

}  // namespace
}  // namespace panel::server
