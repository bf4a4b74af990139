/*
 * Exercises browsing of saved remote and cloud connections, and staging of a cloud archive,
 * against a test panel with a fake cloud drive. The browse tests send GET requests with a user's
 * cookie and compare the JSON, while the download test calls ConnBrowse directly with a hand-made
 * session and follows the job it starts. The files written under the panel's drive folder are what
 * the listings and downloads then find. Who asks matters throughout: another owner is refused, and
 * an administrator may use an account's connection but not escape the rules tied to it.
 */
#include "internal/server/backups/connbrowse.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "internal/account/account.h"
#include "internal/server/backups/cloud_panel_test.h"
#include "internal/state/state.h"

namespace panel::server {
namespace {

namespace fs = std::filesystem;
using servertest::CloudPanel;
using servertest::Reply;
using system::testing::ReadText;
using system::testing::WriteFile;

// Sets just the user and role, for calls that go to ConnBrowse directly and so pass through no
// login or cookie.
auth::Session sessionOf(std::string user, std::string role) {
  auth::Session s;
  s.User = std::move(user);
  s.Role = std::move(role);
  return s;
}

TEST(ConnBrowse, OwnersSeeTheirOwnConnectionsOnly) {
  CloudPanel p;
  model::CloudConn alices = p.connect("alice", "drive");
  // The cookie picks who asks, and want is the body without the newline that the reply ends with.
  struct Case {
    const char* name;
    std::string cookie, path, want;
  } cases[] = {
      {"another owner's id", p.bob, "/app/backups/conn-browse?conn=" + alices.ID,
       R"({"entries":[],"error":"Connection not found."})"},
      {"another owner's cloud", p.bob, "/app/backups/cloud-browse?conn=" + alices.ID,
       R"({"entries":[],"error":"Cloud connection not found."})"},
      {"no id", p.bob, "/app/backups/conn-browse",
       R"({"entries":[],"error":"Connection not found."})"},
      {"the owner, the folder empty and missing: the top", p.alice,
       "/app/backups/conn-browse?conn=" + alices.ID,
       R"({"at_root":true,"entries":[],"path":"","provider":"Google Drive","up":""})"},
      {"an administrator", p.admin, "/app/backups/cloud-browse?conn=" + alices.ID,
       R"({"at_root":true,"entries":[],"path":"","provider":"Google Drive","up":""})"},
  };
  // Refusals are also status 200 with JSON: the page learns of them from the "error" field, so a
  // change to 403 or 404 would break this contract.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = p.get(c.cookie, c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.want + "\n");
  }
}

// An account's saved connection whose host points at this machine by now (its name was
// checked when saved): an administrator's browse through it keeps the account's rules.
TEST(ConnBrowse, AnAccountsConnectionKeepsItsRulesForAnAdministrator) {
  // The record is written straight into the store, as saving it through the form would run the
  // destination check on the loopback host first.
  CloudPanel p;
  model::RemoteConn c;
  c.ID = "0123456789ab";
  c.Owner = "alice";
  c.Dest.Type = "sftp";
  c.Dest.Host = "127.0.0.1";
  c.Dest.User = "alice";
  c.Dest.Password = "x";
  ASSERT_TRUE(state::Save(*p.panel.srv->store, "remoteconns", c.ID, c));
  // Both viewers must get the same refusal. The record's owner, alice, decides which hosts are
  // allowed, not the role of whoever is browsing.
  for (const std::string* who : {&p.alice, &p.admin}) {
    Reply r = p.get(*who, "/app/backups/conn-browse?conn=" + c.ID);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("127.0.0.1 points at a private or internal"), std::string::npos)
        << r.body;
  }
}

TEST(ConnBrowse, CloudPayloadPaths) {
  CloudPanel p;
  model::CloudConn c = p.connect("bob", "dropbox");
  // 2048 bytes give the "2.0 KiB" expected below; the one-byte files give "1 B".
  WriteFile(p.drive + "/BrelvanePanel/backups/bob-20260102-000000.tar.gz", std::string(2048, 'x'));
  // An empty file is still listed, but its entry carries no "size" key at all.
  WriteFile(p.drive + "/BrelvanePanel/backups/bob-20260101-000000.tar.gz.enc", "");
  WriteFile(p.drive + "/a/b/c/deep.tar.gz", "d");
  // This file and the "snap-" dump below appear in none of the expected listings. The "pg-full-"
  // dump appears just when the query asks for kind=pgsnap.
  WriteFile(p.drive + "/notes.txt", "n");
  WriteFile(p.drive + "/snap-20260101-000000.sql.gz", "s");
  WriteFile(p.drive + "/pg-full-db-20260101-000000.sql.gz", "s");
  std::string base = "/app/backups/cloud-browse?conn=" + c.ID;
  struct Case {
    const char* name;
    std::string query, want;
  } cases[] = {
      {"no path: the backup folder", "",
       R"({"at_root":false,"entries":[{"name":"bob-20260102-000000.tar.gz","path":"BrelvanePanel/)"
       R"(backups/bob-20260102-000000.tar.gz","is_dir":false,"size":"2.0 KiB"},{"name":)"
       R"("bob-20260101-000000.tar.gz.enc","path":"BrelvanePanel/backups/)"
       R"(bob-20260101-000000.tar.gz.enc","is_dir":false}],"path":"BrelvanePanel/backups",)"
       R"("provider":"Dropbox","up":"BrelvanePanel"})"},
      {"/ is the top folder", "&path=%2F",
       R"({"at_root":true,"entries":[{"name":"BrelvanePanel","path":"BrelvanePanel","is_dir":true},)"
       R"({"name":"a","path":"a","is_dir":true}],"path":"","provider":"Dropbox","up":""})"},
      {"a/b/c has the parent a/b", "&path=a%2Fb%2Fc%2F",
       R"({"at_root":false,"entries":[{"name":"deep.tar.gz","path":"a/b/c/deep.tar.gz","is_dir":)"
       R"(false,"size":"1 B"}],"path":"a/b/c","provider":"Dropbox","up":"a/b"})"},
      // Only the snapshots' own names: a dump named otherwise is left out.
      {"snapshots", "&path=&kind=pgsnap",
       R"({"at_root":true,"entries":[{"name":"BrelvanePanel","path":"BrelvanePanel","is_dir":true},)"
       R"({"name":"a","path":"a","is_dir":true},{"name":"pg-full-db-20260101-000000.sql.gz","path":)"
       R"("pg-full-db-20260101-000000.sql.gz","is_dir":false,"size":"1 B"}],"path":"","provider":)"
       R"("Dropbox","up":""})"},
  };
  // The first two cases differ by the path parameter alone: leaving it out opens the backup
  // folder, while "/" opens the top. A trailing slash, as in "a/b/c/", is dropped from the path
  // sent back.
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(p.get(p.bob, base + cs.query).body, cs.want + "\n");
  }
  // A cloud connection's id given to conn-browse gets the cloud payload.
  EXPECT_EQ(p.get(p.bob, "/app/backups/conn-browse?conn=" + c.ID + "&path=a%2Fb%2Fc").body,
            p.get(p.bob, base + "&path=a/b/c").body);
  // The tool's message ends in a newline; the reply must show it trimmed and with "cloud: " in
  // front.
  p.rclone.failWith("Failed to lsjson: 401 unauthorized\n");
  EXPECT_EQ(p.get(p.bob, base).body,
            R"({"entries":[],"error":"cloud: Failed to lsjson: 401 unauthorized"})"
            "\n");
}

TEST(ConnBrowse, CloudDownloadsStageTheArchive) {
  CloudPanel p;
  model::CloudConn c = p.connect("bob", "drive");
  WriteFile(p.drive + "/dir/x.tar.gz.enc", "Salted__sealed archive");
  ConnBrowse& browse = *p.panel.srv->connBrowse;
  auto bob = sessionOf("bob", "user");
  struct Refusal {
    const char* file;
    std::string id, want;
  } refused[] = {
      {"", c.ID, "Pick a .tar.gz backup from the cloud."},
      {"dir/notes.txt", c.ID, "Pick a .tar.gz backup from the cloud."},
      {"dir/x.tar.gz.enc", "000000000000", "Cloud connection not found — connect a cloud first."},
  };
  // A refused download gives a message and an empty Job, so callers can tell from Job whether
  // anything was started.
  for (const Refusal& r : refused) {
    SCOPED_TRACE(r.file);
    auto d = browse.startCloudDownload(bob, r.id, r.file);
    EXPECT_EQ(d.Message, r.want);
    EXPECT_EQ(d.Job, "");
  }
  // Alice names a real id of bob's and gets the same words as for an unknown id, so the reply
  // doesn't reveal that the connection exists.
  EXPECT_EQ(browse.startCloudDownload(sessionOf("alice", "user"), c.ID, "dir/x.tar.gz.enc").Message,
            "Cloud connection not found — connect a cloud first.");

  // A saved connection's download hands an unknown id on to the cloud drives.
  auto d = browse.startConnDownload(bob, c.ID, " /dir/x.tar.gz.enc/ ");
  // The path was given with spaces and slashes around it, and is accepted once they are stripped.
  ASSERT_FALSE(d.Job.empty()) << d.Message;
  ASSERT_EQ(d.Ref.size(), 32u);
  // The job runs on its own, so the staged file and the log can be checked only after it has
  // ended.
  ASSERT_TRUE(p.panel.srv->jobs->Wait(d.Job));
  auto info = p.panel.srv->jobs->JobInfo(d.Job);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Title, "Download backup — x.tar.gz.enc");
  EXPECT_EQ(p.panel.srv->jobs->Get(d.Job)->Owner, "bob");
  // The staged name is the reference plus ".tar.gz" even though the source ended in ".tar.gz.enc".
  // The bytes are copied as they are, still sealed.
  std::string staged = p.panel.srv->cfg.Path("var/restore-uploads/" + d.Ref + ".tar.gz");
  EXPECT_EQ(ReadText(staged), "Salted__sealed archive");
  struct stat st {};
  ASSERT_EQ(::stat(p.panel.srv->cfg.Path("var/restore-uploads").c_str(), &st), 0);
  // The staging folder holds users' archives, so group and others get no access to it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string log = p.panel.srv->jobs->Log(d.Job).value_or("");
  EXPECT_NE(log.find("downloading x.tar.gz.enc from Google Drive"), std::string::npos) << log;
  EXPECT_NE(log.find("download complete — analyzing…"), std::string::npos);

  // Past the account's disk quota the download fails and leaves nothing under its reference.
  auto a = *p.panel.srv->accountMgr->Get("bob");
  model::Plan small;
  // A limit of 1 MB against the 3 MiB file written below (3 << 20 is 3145728 bytes), so the
  // transfer must hit it. The override is listed by key in Overridden as well as set in Overrides.
  small.DiskMB = 1;
  a.Overrides = small;
  a.Overridden = {"disk_mb"};
  ASSERT_TRUE(state::Save(*p.panel.srv->store, "accounts", "bob", a));
  WriteFile(p.drive + "/dir/big.tar.gz", std::string(3 << 20, 'b'));
  auto big = browse.startCloudDownload(bob, c.ID, "dir/big.tar.gz");
  // The quota doesn't stop the job from being started; the failure comes from the job itself,
  // through Wait.
  ASSERT_FALSE(big.Job.empty()) << big.Message;
  auto failed = p.panel.srv->jobs->Wait(big.Job);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("download failed: max transfer limit reached"),
            std::string::npos)
      << failed.error().message();
  EXPECT_FALSE(fs::exists(p.panel.srv->cfg.Path("var/restore-uploads/" + big.Ref + ".tar.gz")));
  // An administrator has no such limit.
  auto admins = browse.startCloudDownload(sessionOf("root", "admin"), c.ID, "dir/big.tar.gz");
  // Same connection and same file as the failed download: only the session differs.
  EXPECT_TRUE(p.panel.srv->jobs->Wait(admins.Job));
}

}  // namespace
}  // namespace panel::server
