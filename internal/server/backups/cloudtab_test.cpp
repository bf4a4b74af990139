/*
 * Drives the two backup pages through HTTP requests against a CloudPanel, which each test builds
 * for itself, so no state passes from one test to the next. Provider apps and drive connections
 * are set up first, then page texts, replies and the stores behind them are checked. For
 * downloads, a file written below p.drive is copied by a job into var/restore-uploads under the
 * reference given in the reply. That copy may be read, or opened on the restore tab, only after
 * Wait has returned for the job.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/backup/crypt.h"
#include "internal/restore/restore_testing.h"
#include "internal/server/backups/backups.h"
#include "internal/server/backups/cloud_panel_test.h"

namespace panel::server {
namespace {

using servertest::CloudPanel;
using servertest::has;
using servertest::jobOf;
using servertest::Reply;
using system::testing::ReadText;
using system::testing::WriteFile;

TEST(BackupsStorageTab, CloudProvidersAndConnections) {
  CloudPanel p;
  Reply page = p.get(p.admin, "/app/backups?tab=cloud");
  ASSERT_EQ(page.status, 200) << page.body;
  // The texts are compared with the raw HTML, so quotes around Create app have to be given in
  // their escaped form, &#34;.
  for (const char* text : {"Cloud providers", "Dropbox", "Google Drive", "OneDrive",
                           "Open the Dropbox App Console and click &#34;Create app&#34;.",
                           "/app/cloud/oauth/callback", "Not set up"}) {
    EXPECT_TRUE(has(page, text)) << text;
  }
  EXPECT_EQ(page.body.find("bka."), std::string::npos) << "a raw catalogue key";
  // The Connect link depends on a stored provider app. The same address is expected further down,
  // once the app has been saved.
  EXPECT_FALSE(has(page, "/app/cloud/oauth/start?provider=drive")) << "no app, no Connect";

  // Setting up an app; a blank secret keeps the stored one; unknown providers are refused.
  Reply saved = servertest::Followed(p.panel, p.admin,
                                     p.post(p.admin, "/app/backups",
                                            {"action=cloud-app", "ca_provider=drive",
                                             "ca_client_id=cid", "ca_client_secret=top-secret"}));
  EXPECT_TRUE(has(saved, "Provider saved — accounts can now Connect.")) << saved.body;
  // The form gives back the client ID but must not carry the stored secret.
  EXPECT_FALSE(has(saved, "top-secret"));
  EXPECT_TRUE(has(saved, "value=\"cid\""));
  // The return address is percent-encoded so that its own "?" and "=" stay inside the one
  // parameter: /app/backups?tab=storage becomes %2Fapp%2Fbackups%3Ftab%3Dstorage. The separators
  // of the outer query appear as &amp; because the link stands in HTML.
  EXPECT_TRUE(
      has(saved,
          "/app/cloud/oauth/"
          "start?provider=drive&amp;owner=root&amp;return=%2Fapp%2Fbackups%3Ftab%3Dstorage"))
      << saved.body;
  // The client ID changes to cid2 while the secret is sent blank. This has to be an ASSERT, since
  // the next check dereferences the stored app.
  ASSERT_TRUE(has(servertest::Followed(p.panel, p.admin,
                                       p.post(p.admin, "/app/backups",
                                              {"action=cloud-app", "ca_provider=drive",
                                               "ca_client_id=cid2", "ca_client_secret="})),
                  "Provider saved"));
  // Read from the store, because the page does not show whether the secret survived.
  EXPECT_EQ(p.clouds().getCloudApp("drive")->ClientSecret, "top-secret");
  EXPECT_TRUE(has(
      p.post(p.admin, "/app/backups", {"action=cloud-app", "ca_provider=box", "ca_client_id=x"}),
      "unknown provider"));
  EXPECT_TRUE(has(servertest::Followed(p.panel, p.admin,
                                       p.post(p.admin, "/app/backups",
                                              {"action=cloud-app-delete", "ca_provider=drive"})),
                  "Provider app removed."));
  EXPECT_FALSE(p.clouds().getCloudApp("drive"));

  // The administrator's own drives are listed and disconnected; another user's stay.
  model::CloudConn mine = p.connect("root", "onedrive");
  // Bob's connection is the counterpart: the administrator's own listing must leave it out, and
  // the disconnect below must not remove it.
  model::CloudConn bobs = p.connect("bob", "dropbox");
  Reply listed = p.get(p.admin, "/app/backups?tab=storage&flash=OneDrive+connected.");
  EXPECT_TRUE(has(listed, "OneDrive connected.")) << listed.body;
  EXPECT_TRUE(has(listed, "Cloud account"));
  EXPECT_TRUE(has(listed, "value=\"" + mine.ID + "\""));
  EXPECT_FALSE(has(listed, bobs.ID));
  EXPECT_TRUE(has(p.get(p.admin, "/app/backups?tab=restore"), "data-conn-browser"));
  // The reply is "Cloud disconnected." for another user's connection too, so only the store lookup
  // that follows tells whether anything was removed.
  EXPECT_TRUE(has(servertest::Followed(
                      p.panel, p.admin,
                      p.post(p.admin, "/app/backups", {"action=cloud-delete", "id=" + bobs.ID})),
                  "Cloud disconnected."));
  EXPECT_TRUE(p.clouds().getCloudConn("bob", bobs.ID));
  EXPECT_TRUE(has(servertest::Followed(
                      p.panel, p.admin,
                      p.post(p.admin, "/app/backups", {"action=cloud-delete", "id=" + mine.ID})),
                  "Cloud disconnected."));
  EXPECT_FALSE(p.clouds().getCloudConn("root", mine.ID));
}

TEST(BackupsStorageTab, DownloadForRestoreAnswersWithTheJob) {
  CloudPanel p;
  model::CloudConn bobs = p.connect("bob", "dropbox");
  // The download copies bytes without decrypting them, so the content need not be a real archive
  // here.
  WriteFile(p.drive + "/dir/x.tar.gz.enc", "Salted__sealed");
  // An administrator reaches any owner's connection.
  Reply started = p.post(p.admin, "/app/backups",
                         {"action=analyze-cloud", "conn=" + bobs.ID, "path=dir/x.tar.gz.enc"},
                         /*script=*/true);
  std::string job = jobOf(started);
  ASSERT_FALSE(job.empty()) << started.body;
  std::string prefix = "/app/backups?tab=restore\\u0026dl=";
  size_t at = started.body.find(prefix);
  ASSERT_NE(at, std::string::npos) << started.body;
  // The reference is taken as the 32 characters after the prefix, so this has to follow any change
  // in the length of the token.
  std::string ref = started.body.substr(at + prefix.size(), 32);
  ASSERT_TRUE(p.panel.srv->jobs->Wait(job));
  // The staged file is named after the reference plus .tar.gz, even though the source ended in
  // .tar.gz.enc.
  EXPECT_EQ(ReadText(p.panel.srv->cfg.Path("var/restore-uploads/" + ref + ".tar.gz")),
            "Salted__sealed");
  // The name alone decides: dir/readme.txt was never created on the drive, and the refusal comes
  // before any connection is looked up.
  EXPECT_TRUE(has(p.post(p.admin, "/app/backups",
                         {"action=analyze-conn", "conn=" + bobs.ID, "path=dir/readme.txt"}),
                  "Pick a .tar.gz backup from the connection."));
}

}  // namespace
}  // namespace panel::server

namespace panel::server {
namespace {

TEST(MyBackupsConnections, OwnDrivesConnectAndDownload) {
  servertest::CloudPanel p;
  // Only Dropbox gets an app. Alice's existing Google Drive connection must not make a Connect
  // button for that provider appear on Bob's page.
  ASSERT_TRUE(p.clouds().saveCloudApp("dropbox", "cid", "cs"));
  model::CloudConn bobs = p.connect("bob", "dropbox");
  model::CloudConn alices = p.connect("alice", "drive");
  servertest::Reply tab = p.get(p.bob, "/app/mybackups?tab=cloud");
  ASSERT_EQ(tab.status, 200) << tab.body;
  EXPECT_TRUE(servertest::has(tab, "Connect Dropbox")) << tab.body;
  EXPECT_TRUE(servertest::has(
      tab,
      "/app/cloud/oauth/"
      "start?provider=dropbox&amp;owner=bob&amp;return=%2Fapp%2Fmybackups%3Fowner%3Dbob"));
  EXPECT_FALSE(servertest::has(tab, "Connect Google Drive")) << "no app";
  EXPECT_TRUE(servertest::has(tab, "value=\"" + bobs.ID + "\""));
  EXPECT_FALSE(servertest::has(tab, alices.ID));
  // The boot data carries the scripts' texts under their keys; the page itself shows none.
  std::string shown = tab.body;
  // Cuts from the boot element's id up to its closing script tag, so that keys inside the boot
  // data do not trip the check below.
  if (auto boot = shown.find("id=\"panel-boot\""); boot != std::string::npos)
    shown.erase(boot, shown.find("</script>", boot) - boot);
  EXPECT_EQ(shown.find("bk."), std::string::npos) << "a raw catalogue key";
  EXPECT_TRUE(servertest::has(p.get(p.bob, "/app/mybackups?flash=Dropbox+connected."),
                              "Dropbox connected."));

  WriteFile(p.drive + "/x.tar.gz", "plain");
  // Another owner's connection is not the viewer's.
  servertest::Reply refused =
      p.post(p.bob, "/app/mybackups",
             {"action=backup-analyze-cloud", "conn=" + alices.ID, "path=x.tar.gz"});
  EXPECT_TRUE(servertest::has(refused, "Cloud connection not found — connect a cloud first."))
      << refused.body;
  servertest::Reply started = p.post(
      p.bob, "/app/mybackups", {"action=backup-analyze-cloud", "conn=" + bobs.ID, "path=x.tar.gz"},
      /*script=*/true);
  std::string job = servertest::jobOf(started);
  ASSERT_FALSE(job.empty()) << started.body;
  EXPECT_TRUE(servertest::has(started, "/app/mybackups?owner=bob\\u0026tab=restore\\u0026dl="))
      << started.body;
  EXPECT_TRUE(p.panel.srv->jobs->Wait(job));
  // The job belongs to the user whose session started it.
  EXPECT_EQ(p.panel.srv->jobs->Get(job)->Owner, "bob");

  EXPECT_TRUE(servertest::has(
      servertest::Followed(
          p.panel, p.bob,
          p.post(p.bob, "/app/mybackups", {"action=cloud-delete", "id=" + alices.ID})),
      "Cloud disconnected."));
  EXPECT_TRUE(p.clouds().getCloudConn("alice", alices.ID));
  p.post(p.bob, "/app/mybackups", {"action=cloud-delete", "id=" + bobs.ID});
  EXPECT_FALSE(p.clouds().getCloudConn("bob", bobs.ID));
}

}  // namespace
}  // namespace panel::server

namespace panel::server {
namespace {

// A sealed archive downloaded from a drive waits for its passphrase, then shows its analysis; a
// download made on My Backups is the account's own.
TEST(BackupsStorageTab, DownloadedArchiveAsksForItsPassphraseThenAnalyses) {
  servertest::CloudPanel p;
  model::CloudConn mine = p.connect("root", "onedrive");
  model::CloudConn bobs = p.connect("bob", "onedrive");
  restore::testing::ArchiveBuilder b("bob");
  std::filesystem::create_directories(p.drive + "/dir");
  std::string sealed = b.write(p.drive + "/dir/x.tar.gz.enc");
  // Encrypting in place keeps the name, so the drive now holds ciphertext under dir/x.tar.gz.enc.
  ASSERT_TRUE(backup::encryptFileInPlace(sealed, "pw"));

  servertest::Reply started = p.post(
      p.admin, "/app/backups", {"action=analyze-cloud", "conn=" + mine.ID, "path=dir/x.tar.gz.enc"},
      /*script=*/true);
  std::string job = servertest::jobOf(started);
  ASSERT_FALSE(job.empty()) << started.body;
  ASSERT_TRUE(p.panel.srv->jobs->Wait(job));
  // The title carries the base name only, without the "dir/" of the requested path.
  EXPECT_EQ(p.panel.srv->jobs->JobInfo(job)->Title, "Download backup — x.tar.gz.enc");
  // Starting at the separator rather than at the page address lets the same prefix find the
  // reference in My Backups replies below.
  std::string prefix = "\\u0026dl=";
  std::string ref = started.body.substr(started.body.find(prefix) + prefix.size(), 32);
  // An administrator's download has no account, so no owner is recorded for the copy.
  EXPECT_EQ(backup::uploadOwner(p.panel.srv->cfg.Path("var/restore-uploads"), ref), "");
  servertest::Reply ask = p.get(p.admin, "/app/backups?tab=restore&dl=" + ref);
  EXPECT_TRUE(servertest::has(ask, "This backup is encrypted. Enter its passphrase to continue."))
      << ask.body;
  servertest::Reply unlocked =
      p.post(p.admin, "/app/backups?tab=restore&dl=" + ref, {"tab=restore", "passphrase=pw"});
  EXPECT_TRUE(servertest::has(unlocked, "Restore bob")) << unlocked.body;

  servertest::Reply own =
      p.post(p.bob, "/app/mybackups",
             {"action=backup-analyze-cloud", "conn=" + bobs.ID, "path=dir/x.tar.gz.enc"},
             /*script=*/true);
  std::string ownJob = servertest::jobOf(own);
  ASSERT_FALSE(ownJob.empty()) << own.body;
  ASSERT_TRUE(p.panel.srv->jobs->Wait(ownJob));
  std::string ownRef = own.body.substr(own.body.find(prefix) + prefix.size(), 32);
  EXPECT_EQ(backup::uploadOwner(p.panel.srv->cfg.Path("var/restore-uploads"), ownRef), "bob");
  EXPECT_TRUE(servertest::has(p.get(p.bob, "/app/mybackups?tab=restore&dl=" + ownRef),
                              "Unlock &amp; analyze"));
  // Alice knows the right reference, yet gets the same answer as for an expired copy.
  EXPECT_TRUE(servertest::has(p.get(p.alice, "/app/mybackups?tab=restore&dl=" + ownRef),
                              "Downloaded archive not found (it may have expired — try again)."));
}

}  // namespace
}  // namespace panel::server
