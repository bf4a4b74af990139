// The transports against real servers: ProFTPD, OpenSSH's sshd, Samba's smbd, Apache with
// mod_dav and an S3 fake, all on 203.0.113.21 in a network namespace of their own behind a veth
// pair, as another host would be (account users may not reach the panel's own or private
// addresses).

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/backupdest/browse.h"
#include "internal/backupdest/conns.h"
#include "internal/backupdest/dest_testing.h"
#include "internal/backupdest/rclone.h"
#include "internal/backupdest/remote_host_testing.h"
#include "internal/backupdest/transport.h"
#include "internal/base/strings.h"
#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::backupdest {
namespace {

namespace fs = std::filesystem;
using model::BackupDest;
using system::testing::ReadText;
using system::testing::WriteFile;
using testing::Dest;
using testing::have;
using testing::kRemote;
using testing::RemoteHost;

// Uploads want a log to write to; the round trips have no use for its text.
base::NullWriter quiet;

// Upload into a fresh folder, a listing by prefix that keeps bob's and bob-x's archives apart
// from other names, removal, and a missing folder.
void roundTrip(const std::string& what, const BackupDest& d, const DestScope& scope,
               const std::string& storedAt) {
  // The helper runs for many destinations, and without this a failure would not tell which one. An
  // ASSERT in here leaves only the helper, so the caller goes on with the next destination.
  SCOPED_TRACE(what);
  auto t = newBackupTransport(d, scope);
  ASSERT_TRUE(t) << t.error().message();
  WriteFile("/srv/local/a.tar.gz", "archive-a");
  // Two archives of bob, one of bob-x and one of alice, all with the same content. Nothing creates
  // the target folder beforehand, so the first upload to a new path has to do it.
  for (const char* n : {"bob-20240301-010000.tar.gz", "bob-20240302-010000.tar.gz",
                        "bob-x-20240301-010000.tar.gz", "alice-20240301-010000.tar.gz"}) {
    auto up = (*t)->upload("/srv/local/a.tar.gz", n, quiet);
    ASSERT_TRUE(up) << n << ": " << up.error().message();
  }
  // Read from the server's own disk rather than through the transport, so an upload to the wrong
  // folder can't go unnoticed.
  EXPECT_EQ(ReadText(storedAt + "/bob-20240301-010000.tar.gz"), "archive-a");
  // "bob-" is also the start of "bob-x-20240301-010000.tar.gz", so three of the four names come
  // back. list compares plain prefixes; telling bob from bob-x is left to its caller.
  auto names = (*t)->list("bob-");
  ASSERT_TRUE(names) << names.error().message();
  // Servers list in orders of their own, so the names are sorted before the comparison.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names,
            (std::vector<std::string>{"bob-20240301-010000.tar.gz", "bob-20240302-010000.tar.gz",
                                      "bob-x-20240301-010000.tar.gz"}));
  // Removal goes by full name: the checks below want this file gone and bob-x's archive of the
  // same time still there.
  auto removed = (*t)->remove("bob-20240301-010000.tar.gz");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(fs::exists(storedAt + "/bob-20240301-010000.tar.gz"));
  EXPECT_TRUE(fs::exists(storedAt + "/bob-x-20240301-010000.tar.gz"));
  // Three archives stay behind. A second call on the same folder, as for SMB as bob, writes the
  // same four names over them, so its counts still come out right.
  EXPECT_EQ((*t)->list("alice-")->size(), 1u);
}

// The same destination with a wrong password fails with the server's words, and a folder that
// does not exist cannot be listed.
void refusals(const std::string& what, BackupDest d, const DestScope& scope,
              const std::string& wantPrefix) {
  SCOPED_TRACE(what);
  // A copy, so that d keeps its existing path and the second attempt can fail only because of its
  // password.
  BackupDest missing = d;
  missing.Path = "no/such/folder";
  auto lm = (*newBackupTransport(missing, scope))->list("");
  // Servers differ on a missing folder, so both an error and an empty list will do; what must not
  // happen is a list with names in it.
  EXPECT_TRUE(!lm || lm->empty());
  d.Password = "wrong";
  auto bad = (*newBackupTransport(d, scope))->list("");
  ASSERT_FALSE(bad);
  // An empty wantPrefix matches every message. The SMB and WebDAV calls use that, since for them
  // only the failure itself counts.
  EXPECT_TRUE(bad.error().message().starts_with(wantPrefix)) << bad.error().message();
  // "wrong" is the password set above, so this checks that the message does not repeat it. It also
  // means the message can't use the word in any other sense.
  EXPECT_EQ(bad.error().message().find("wrong"), std::string::npos);
}

// One test covers all transports, so the servers start only once. The order matters: refusals runs
// after a round trip has created the folder, and the later parts change s3 and the environment.
TEST(RemoteDestinations, EveryTransportAgainstARealServer) {
  for (const char* tool :
       {"proftpd", "/usr/sbin/sshd", "sshpass", "rclone", "smbd", "apache2", "python3"}) {
    if (!have(tool)) GTEST_SKIP() << "no " << tool;
  }
  // The body adds a user, makes network devices and writes to /srv, /opt and /root, so it has to
  // run in the sandbox. The last argument gives it a network of its own, which RemoteHost needs.
  system::testing::InSandbox(
      [] {
        RemoteHost remote;
        remote.ftp();
        remote.sshd();
        remote.smbd();
        remote.webdav();
        remote.s3();
        fs::create_directories("/srv/local");
        fs::create_directories("/opt/panel/etc");
        // The same destinations run under two scopes: admin has no owner, while bob is restricted,
        // which brings in the address check tried at the end of this test.
        DestScope admin{.root = "/opt/panel"};
        DestScope bob{.root = "/opt/panel", .owner = "bob", .restricted = true};

        // FTP, as the administrator and as an account user (a public address).
        BackupDest ftp = Dest("ftp", {{"host", kRemote},
                                      {"user", "remote"},
                                      {"password", "secret"},
                                      {"path", "backups/ftp"}});
        fs::create_directories("/srv/home/backups");
        roundTrip("ftp", ftp, admin, "/srv/home/backups/ftp");
        // Another folder than the administrator's, so that the upload as bob has to create it as
        // well.
        ftp.Path = "backups/ftp-bob";
        roundTrip("ftp as bob", ftp, bob, "/srv/home/backups/ftp-bob");
        refusals("ftp", ftp, admin, "Access denied");

        // SFTP with a password (sshpass) and with a key; host keys per owner.
        BackupDest sftp = Dest("sftp", {{"host", kRemote},
                                        {"port", "2222"},
                                        {"user", "remote"},
                                        {"password", "secret"},
                                        {"path", "/srv/home/backups/sftp"}});
        roundTrip("sftp password", sftp, admin, "/srv/home/backups/sftp");
        // A scope without an owner keeps its host keys in "_admin". OpenSSH writes a host as
        // "[address]:port" when the port is not 22.
        EXPECT_NE(ReadText("/opt/panel/var/known_hosts/_admin").find("[203.0.113.21]:2222"),
                  std::string::npos);
        // Root's own known_hosts must not learn the server. The file may not exist at all, so that
        // is asked first.
        EXPECT_FALSE(fs::exists("/root/.ssh/known_hosts") &&
                     ReadText("/root/.ssh/known_hosts").find("203.0.113.21") != std::string::npos);
        // No password is given, so only the client key made by RemoteHost::sshd can log in.
        BackupDest keyed = Dest("sftp", {{"host", kRemote},
                                         {"port", "2222"},
                                         {"user", "remote"},
                                         {"key_file", "/srv/conf/clientkey"},
                                         {"path", "/srv/home/backups/sftp-key"}});
        roundTrip("sftp key", keyed, admin, "/srv/home/backups/sftp-key");
        // This path is relative, unlike the administrator's above: the server resolves it from the
        // login's home, so backups/sftp-bob ends up in /srv/home/backups/sftp-bob.
        roundTrip("sftp as bob",
                  Dest("sftp", {{"host", kRemote},
                                {"port", "2222"},
                                {"user", "remote"},
                                {"password", "secret"},
                                {"path", "backups/sftp-bob"}}),
                  bob, "/srv/home/backups/sftp-bob");
        // bob has a file of his own, apart from the administrator's.
        EXPECT_NE(ReadText("/opt/panel/var/known_hosts/bob").find("203.0.113.21"),
                  std::string::npos);
        refusals("sftp", sftp, admin, "sftp: ");

        // SMB and WebDAV through rclone.
        BackupDest smb = Dest("smb", {{"host", kRemote},
                                      {"user", "remote"},
                                      {"password", "secret"},
                                      {"share", "backups"},
                                      {"path", "/nested/smb/"}});
        roundTrip("smb", smb, admin, "/srv/smbshare/nested/smb");
        roundTrip("smb as bob", smb, bob, "/srv/smbshare/nested/smb");
        refusals("smb", smb, admin, "");
        BackupDest dav = Dest("webdav", {{"url", fmt::format("http://{}:8080/dav", kRemote)},
                                         {"user", "remote"},
                                         {"password", "secret"},
                                         {"path", "web/dav"}});
        // The URL's /dav is the folder /srv/dav/root/dav and the path follows below it, hence dav
        // twice in the expected place.
        roundTrip("webdav", dav, admin, "/srv/dav/root/dav/web/dav");
        refusals("webdav", dav, admin, "");

        // S3 at an endpoint of its own, path-style; a wrong access key gets the server's error
        // code and words, not the request-id line after them.
        BackupDest s3 = Dest("s3", {{"bucket", "backups"},
                                    {"endpoint", fmt::format("http://{}:9000", kRemote)},
                                    {"access_key", "AK"},
                                    {"secret_key", "SK"},
                                    {"path", "/nested/s3/"}});
        // The bucket is the directory /srv/s3/backups and the path becomes the start of each key,
        // so an archive lies in nested/s3 below it.
        roundTrip("s3", s3, admin, "/srv/s3/backups/nested/s3");
        roundTrip("s3 as bob", s3, bob, "/srv/s3/backups/nested/s3");
        // Named "AWS" (as the editor used to fill in), at an endpoint it is still path-style.
        BackupDest aws = s3;
        // Amazon's usual addressing puts the bucket into the host name, which can't work with a
        // numeric address, and the fake reads the bucket from the path. The round trip therefore
        // passes only with path-style requests.
        aws.Provider = "AWS";
        aws.Path = "aws";
        roundTrip("s3 named AWS at an endpoint", aws, bob, "/srv/s3/backups/aws");

        // "Test connection" of a folder or bucket the first backup creates: reachable, on every
        // server; a wrong secret is not.
        {
          auto store = *state::Store::Open("/opt/panel");
          RemoteConns conns(*store, "/opt/panel");
          // These two hide the smb and dav above inside this block and start without a path, since
          // the loop sets one for every case.
          BackupDest smb = Dest("smb", {{"host", kRemote},
                                        {"share", "backups"},
                                        {"user", "remote"},
                                        {"password", "secret"}});
          BackupDest dav = Dest("webdav", {{"url", fmt::format("http://{}:8080/dav", kRemote)},
                                           {"user", "remote"},
                                           {"password", "secret"}});
          // Copied while s3 still has its good access key; that is spoiled only after this block.
          BackupDest bucket = s3;
          bucket.Bucket = "not-made-yet";
          // Each case holds a copy of its destination, so the loop can change it without touching
          // the variables used later.
          struct Case {
            std::string name;
            BackupDest d;
          } cases[] = {{"ftp", ftp},
                       {"smb", smb},
                       {"webdav", dav},
                       {"s3 folder", s3},
                       {"s3 bucket", bucket}};
          for (Case& c : cases) {
            SCOPED_TRACE(c.name);
            // No server has this folder, so a test that passes shows that a missing folder alone
            // does not count as a failure.
            c.d.Path = "not/made/yet";
            auto tested = conns.testDest(c.d, "", admin);
            EXPECT_TRUE(tested) << tested.error().message();
            // Both secrets are spoiled in every case: FTP, SMB and WebDAV log in with the
            // password, S3 with the access key, and so one loop serves them all.
            c.d.Password = "wrong";
            c.d.AccessKey = "BAD";
            EXPECT_FALSE(conns.testDest(c.d, "", admin));
          }
          // A bucket name the server refuses is refused by the test too, in the server's code,
          // as every backup to it would be.
          for (const char* name : {"b_", "bk"}) {
            SCOPED_TRACE(name);
            // Both names have two characters, and the fake wants at least three, so it answers
            // InvalidBucketName. "not-made-yet" above meets the name rule and gets NoSuchBucket
            // instead, which still counts as reachable.
            BackupDest refused = s3;
            refused.Bucket = name;
            auto tested = conns.testDest(refused, "", admin);
            ASSERT_FALSE(tested);
            EXPECT_NE(tested.error().message().find("InvalidBucketName"), std::string::npos)
                << tested.error().message();
          }
        }

        // From here on s3 itself is spoiled; the copies taken above keep the good key.
        s3.AccessKey = "BAD";
        auto badKey = (*newBackupTransport(s3, admin))->list("");
        ASSERT_FALSE(badKey);
        // The fake sends the code and the message as separate XML elements, and the error is
        // expected to join them as "code: message".
        EXPECT_NE(badKey.error().message().find("InvalidAccessKeyId: The access key is not known"),
                  std::string::npos)
            << badKey.error().message();
        EXPECT_EQ(badKey.error().message().find("request id"), std::string::npos);
        // "SK" is the secret key, which must not turn up in the error.
        EXPECT_EQ(badKey.error().message().find("SK"), std::string::npos);

        // An rclone remote of the administrator's own configuration, on that WebDAV server.
        ::setenv("HOME", "/srv/adminhome", 1);
        // rclone looks for its configuration below HOME, which toolEnv hands on, so moving HOME
        // makes this file the administrator's. The password has to be in rclone's obscured form,
        // and rcloneObscure takes a fresh IV each time, so the text differs from run to run.
        WriteFile("/srv/adminhome/.config/rclone/rclone.conf",
                  fmt::format("[mydav]\ntype = webdav\nurl = http://{}:8080/dav\nvendor = other\n"
                              "user = remote\npass = {}\n",
                              kRemote, rcloneObscure("secret")));
        // For this kind the path carries both remote and folder: "mydav:" picks the section above
        // and viarclone is the folder below its URL.
        roundTrip("rclone remote", Dest("rclone", {{"path", "mydav:viarclone/"}}), admin,
                  "/srv/dav/root/dav/viarclone");
        // The panel's own variables never add or override a remote.
        ::setenv("RCLONE_CONFIG_MYDAV_URL", "http://127.0.0.1:1/", 1);
        ::setenv("AWS_CA_BUNDLE", "/nonexistent", 1);
        // If the URL variable reached rclone, mydav would point at port 1 of this host and the
        // listing would fail. Both variables are removed right afterwards, so they can't affect
        // anything that follows.
        EXPECT_TRUE(
            (*newBackupTransport(Dest("rclone", {{"path", "mydav:viarclone"}}), admin))->list(""));
        ::unsetenv("RCLONE_CONFIG_MYDAV_URL");
        ::unsetenv("AWS_CA_BUNDLE");

        // Account users never reach the panel's own host.
        BackupDest local =
            Dest("sftp", {{"host", "127.0.0.1"}, {"user", "remote"}, {"password", "secret"}});
        // The refusal comes from newBackupTransport itself, before anything is listed or uploaded.
        // The scope decides it: bob is restricted.
        auto refused = newBackupTransport(local, bob);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().message().find("private or internal address"), std::string::npos);
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::backupdest

namespace panel::backupdest {
namespace {

// The filter the test below hands to browse. A name ending in ".tar.gz.enc" does not end in
// ".tar.gz", so both endings have to be asked for.
bool restoreArchiveName(std::string_view n) {
  return n.ends_with(".tar.gz") || n.ends_with(".tar.gz.enc");
}

// An FTP server that takes logins only over TLS refuses the plain login: the destination says
// why, in the server's words, not as a bare code.
TEST(RemoteDestinations, AnFTPServerRequiringTLSSaysSo) {
  if (!have("proftpd")) GTEST_SKIP() << "no proftpd";
  system::testing::InSandbox(
      [] {
        RemoteHost remote;
        remote.ftp(/*requireTLS=*/true);
        // No path is set, as the login is refused before a folder could matter.
        BackupDest ftp =
            Dest("ftp", {{"host", kRemote}, {"user", "remote"}, {"password", "secret"}});
        // Run as the administrator and as bob, who have to get the same words. The trace below is
        // empty for the administrator, who has no owner name.
        for (const DestScope& scope :
             {DestScope{.root = "/opt/panel"},
              DestScope{.root = "/opt/panel", .owner = "bob", .restricted = true}}) {
          SCOPED_TRACE(scope.owner);
          auto listed = (*newBackupTransport(ftp, scope))->list("");
          ASSERT_FALSE(listed);
          // Compared in full, not by prefix: the panel's "Access denied: " followed by ProFTPD's
          // reply with its code.
          EXPECT_EQ(listed.error().message(),
                    "Access denied: 550 SSL/TLS required on the control channel");
        }
      },
      /*net=*/true);
}

// Saved connections browse and download with real rclone against WebDAV and SFTP, and with the
// panel's FTP client against ProFTPD.
TEST(RemoteDestinations, SavedConnectionsBrowseAndDownload) {
  // sshpass is not asked for although SFTP uses a password here: rclone speaks SFTP itself.
  for (const char* tool : {"/usr/sbin/sshd", "rclone", "apache2", "proftpd"}) {
    if (!have(tool)) GTEST_SKIP() << "no " << tool;
  }
  system::testing::InSandbox(
      [] {
        RemoteHost remote;
        remote.sshd();
        remote.webdav();
        remote.ftp();
        fs::create_directories("/opt/panel/etc");
        fs::create_directories("/srv/local");
        DestScope bob{.root = "/opt/panel", .owner = "bob", .restricted = true};
        // The content only has to come back byte for byte; nothing in this test decrypts it.
        WriteFile("/srv/dav/root/dav/web/dir/x.tar.gz.enc", "Salted__sealed");
        // A file the name filter must drop, next to a folder, older, that has to be listed
        // although its name does not pass the filter either.
        WriteFile("/srv/dav/root/dav/web/dir/readme.txt", "r");
        fs::create_directories("/srv/dav/root/dav/web/dir/older");
        // The files were written by the test, so they are handed over to the account Apache runs
        // as. The same goes for remote and the SFTP and FTP files below.
        ASSERT_EQ(std::system("chown -R www-data:www-data /srv/dav/root"), 0);
        WriteFile("/srv/home/backups/browse/bob-20260101-000000.tar.gz", std::string(3000, 'a'));
        ASSERT_EQ(std::system("chown -R remote /srv/home/backups"), 0);
        // folder and file are relative to the destination's own path: with path "/web/" and folder
        // "dir", WebDAV shows /srv/dav/root/dav/web/dir. names is what browse has to return for
        // that folder.
        struct Case {
          const char* name;
          BackupDest dest;
          std::string folder, file, content;
          std::vector<std::string> names;
        } cases[] = {
            {"webdav",
             Dest("webdav", {{"url", fmt::format("http://{}:8080/dav", kRemote)},
                             {"user", "remote"},
                             {"password", "secret"},
                             {"path", "/web/"}}),
             "dir",
             "dir/x.tar.gz.enc",
             "Salted__sealed",
             {"older", "x.tar.gz.enc"}},
            {"sftp",
             Dest("sftp", {{"host", kRemote},
                           {"port", "2222"},
                           {"user", "remote"},
                           {"password", "secret"},
                           {"path", "backups"}}),
             "browse",
             "browse/bob-20260101-000000.tar.gz",
             std::string(3000, 'a'),
             {"bob-20260101-000000.tar.gz"}},
            {"ftp",
             Dest("ftp", {{"host", kRemote},
                          {"user", "remote"},
                          {"password", "secret"},
                          {"path", "/backups/"}}),
             "browse",
             "browse/bob-20260101-000000.tar.gz",
             std::string(3000, 'a'),
             {"bob-20260101-000000.tar.gz"}},
        };
        for (const Case& c : cases) {
          SCOPED_TRACE(c.name);
          // One handle serves the browsing and both downloads of a case.
          auto h = connRemoteFor(c.dest, bob);
          ASSERT_TRUE(h) << h.error().message();
          // The folder is passed with a slash at both ends, which browse has to accept; the
          // missing folder below comes without them.
          auto entries = browse(*h, bob, "/" + c.folder + "/", restoreArchiveName);
          ASSERT_TRUE(entries) << entries.error().message();
          std::vector<std::string> names;
          for (const cloudEntry& e : *entries) names.push_back(e.name);
          // Not sorted first, so the order counts too: older comes before x.tar.gz.enc.
          EXPECT_EQ(names, c.names);
          auto missing = browse(*h, bob, "no/such/folder", restoreArchiveName);
          // Unlike a transport's list, where refusals accepts an error as well, browsing a missing
          // folder has to succeed with no entries.
          ASSERT_TRUE(missing) << missing.error().message();
          EXPECT_TRUE(missing->empty());

          // Collects what the download reports, so that a failure can show it along with the
          // error.
          base::StringWriter log;
          auto got = downloadStream(*h, bob, c.file, "/srv/local/staged.tar.gz", log);
          ASSERT_TRUE(got) << got.error().message() << log.str();
          EXPECT_EQ(ReadText("/srv/local/staged.tar.gz"), c.content);
          // Cleared away so that the second download starts without a file at its target.
          fs::remove("/srv/local/staged.tar.gz");
          // The contents are 14 and 3000 bytes long, so a limit of 4 is exceeded in every case and
          // the download has to fail instead of keeping a cut-off file as a success.
          EXPECT_FALSE(
              downloadStream(*h, bob, c.file, "/srv/local/staged.tar.gz", log, {.maxBytes = 4}));
        }
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::backupdest
