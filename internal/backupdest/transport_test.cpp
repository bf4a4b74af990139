/*
 * Builds backup transports from destination records and checks which records are refused and with
 * what text, which rclone sections are written for them, and what uploading, listing and removing
 * do on disk. The refusal tests are tables read through errorOf(), where an empty expected text
 * means the destination is accepted. The local and NFS tests share exercise(), which takes one
 * transport through a full round and leaves archives behind that the callers then inspect. The NFS
 * test swaps the real mount for a BindMounter, so the export is an ordinary folder whose content
 * can be read directly.
 */
#include "internal/backupdest/transport.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/backupdest/conns.h"
#include "internal/backupdest/dest_testing.h"
#include "internal/backupdest/mount_testing.h"
#include "internal/backupdest/nfs.h"
#include "internal/backupdest/rclone.h"
#include "internal/base/strings.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::backupdest {
namespace {

namespace fs = std::filesystem;
using model::BackupDest;
using system::testing::ReadText;
using system::testing::TempDir;
using system::testing::WriteFile;
using testing::BindMounter;
using testing::Dest;

// Tests that run the rclone program ask this first and skip themselves when it is not on the host.
bool haveRclone() { return static_cast<bool>(system::lookPath("rclone")); }

// Folds the outcome into one string, the error's text or "" when a transport was built, so that
// one table can hold accepted and refused destinations. The transport is dropped at once: nothing
// is uploaded or listed here.
std::string errorOf(const BackupDest& d, const DestScope& scope = {}) {
  auto t = newBackupTransport(d, scope);
  return t ? "" : t.error().message();
}

// Runs with the default scope, under which a local path is accepted; the restricted scope has its
// own test below.
TEST(NewBackupTransport, RefusesWhatCannotWork) {
  TempDir tmp("backupdest");
  struct Case {
    const char* name;
    BackupDest d;
    // The whole error text, compared exactly, so rewording a message means changing its case here.
    // Empty when the destination must be accepted.
    std::string want;
  } cases[] = {
      {"empty type with a path is local", Dest("", {{"path", tmp.str()}}), ""},
      {"local needs a path", Dest("local", {{"path", "  "}}),
       "local destination needs a directory path"},
      {"local path is absolute", Dest("local", {{"path", "relative/dir"}}),
       "local destination path \"relative/dir\" is relative: give the full path, starting with /"},
      {"types are exact", Dest("FTP", {{"host", "h"}, {"user", "u"}}),
       "unknown destination type \"FTP\""},
      {"home is the caller's", Dest("home"), "unknown destination type \"home\""},
      {"ftp host and user", Dest("ftp", {{"host", "h"}}),
       "FTP destination needs a host and username"},
      {"sftp host and user", Dest("sftp", {{"user", "u"}}),
       "SFTP destination needs a host and username"},
      {"sftp password or key", Dest("sftp", {{"host", "h"}, {"user", "u"}}),
       "SFTP destination needs a password or a private key file"},
      {"sftp key must exist",
       Dest("sftp", {{"host", "h"}, {"user", "u"}, {"key_file", "/nonexistent/k"}}),
       "SFTP key file not readable: /nonexistent/k"},
      {"sftp user no option",
       Dest("sftp", {{"host", "h"}, {"user", "-oProxyCommand=x"}, {"password", "p"}}),
       "SFTP user and host may not begin with \"-\""},
      {"sftp user names no host",
       Dest("sftp", {{"host", "h"}, {"user", "127.0.0.1:x"}, {"password", "p"}}),
       "SFTP user may not hold \":\""},
      {"nfs host and export", Dest("nfs", {{"host", "h"}}),
       "NFS destination needs a host and an export path"},
      {"s3 keys", Dest("s3", {{"bucket", "b"}, {"access_key", "a"}}),
       "cloud (S3) destination needs a bucket, access key and secret key"},
      {"s3 where", Dest("s3", {{"bucket", "b"}, {"access_key", "a"}, {"secret_key", "s"}}),
       "cloud (S3) destination needs a region or an endpoint"},
      {"s3 endpoint alone",
       Dest("s3", {{"bucket", "b"},
                   {"endpoint", "http://s3.example"},
                   {"access_key", "a"},
                   {"secret_key", "s"}}),
       ""},
      {"smb host and share", Dest("smb", {{"host", "h"}}),
       "SMB destination needs a host and a share name"},
      {"webdav url", Dest("webdav"), "WebDAV destination needs a URL"},
      {"rclone remote path", Dest("rclone", {{"path", "folder"}}),
       "rclone destination needs a remote path like remote:folder"},
      {"a line break in a path", Dest("ftp", {{"path", "a\nDELE x"}, {"host", "h"}, {"user", "u"}}),
       "destination path holds a line break or another control character"},
      {"a line break in a password",
       Dest("smb", {{"host", "h"}, {"password", "p\n[evil]"}, {"share", "s"}}),
       "destination password holds a line break or another control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(c.d), c.want);
  }
}

// Needs the right to change a file's owner, since the key file is handed to another uid halfway
// through. The steps after the table build on each other: the key is first somebody else's, then
// the user's own, then the user's own with a second name.
TEST(NewBackupTransport, AccountUsersReachOnlyPublicHostsAndTheirOwnFiles) {
  TempDir tmp("backupdest");
  // restricted turns on the refusals tested here, and ownerUID is the number a key file's owner is
  // compared with: the same key is refused before the chown to 4242 below and accepted after it.
  DestScope user{.root = tmp.str(), .owner = "bob", .restricted = true, .ownerUID = 4242};
  std::string key = tmp.str() + "/key";
  WriteFile(key, "k", 0600);  // root's file, not bob's
  struct Case {
    const char* name;
    BackupDest d;
    // Only the beginning is compared, because some of these messages go on after the part given
    // here.
    std::string wantPrefix;
  } cases[] = {
      {"local", Dest("local", {{"path", tmp.str()}}),
       "this destination type is for administrators only"},
      {"empty type", Dest("", {{"path", tmp.str()}}),
       "this destination type is for administrators only"},
      {"rclone", Dest("rclone", {{"path", "r:x"}}),
       "this destination type is for administrators only"},
      {"ftp to loopback", Dest("ftp", {{"host", "127.0.0.1"}, {"user", "u"}}),
       "127.0.0.1 points at a private"},
      {"sftp to a private net",
       Dest("sftp", {{"host", "10.1.2.3"}, {"user", "u"}, {"password", "p"}}),
       "10.1.2.3 points at a private"},
      {"smb", Dest("smb", {{"host", "192.168.1.2"}, {"share", "s"}}),
       "192.168.1.2 points at a private"},
      {"nfs", Dest("nfs", {{"host", "localhost"}, {"export", "/x"}}),
       "localhost points at a private"},
      {"webdav", Dest("webdav", {{"url", "http://u@127.0.0.1:80/dav"}}),
       "127.0.0.1 points at a private"},
      {"s3 endpoint",
       Dest("s3", {{"bucket", "b"},
                   {"endpoint", "http://[::1]:9000"},
                   {"access_key", "a"},
                   {"secret_key", "s"}}),
       "::1 points at a private"},
      {"someone else's key",
       Dest("sftp", {{"host", "203.0.113.9"}, {"user", "u"}, {"key_file", key}}),
       "SFTP key file " + key + " must be a file of your own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(errorOf(c.d, user).starts_with(c.wantPrefix)) << errorOf(c.d, user);
  }
  // A link to a key is never followed, and the same holds for the rclone section.
  fs::create_symlink(key, tmp.str() + "/link");
  // The key still has the wrong owner at this point, yet the expected text is "not readable" and
  // not "must be a file of your own": the link itself is what stops the check, before any owner is
  // compared.
  BackupDest viaLink =
      Dest("sftp", {{"host", "203.0.113.9"}, {"user", "u"}, {"key_file", tmp.str() + "/link"}});
  EXPECT_EQ(errorOf(viaLink, user), "SFTP key file not readable: " + tmp.str() + "/link");
  // Asked directly, without going through newBackupTransport, so the refusal has to come from
  // connRemoteFor as well.
  EXPECT_FALSE(connRemoteFor(viaLink, user));
  // With the owner changed and nothing else, the destination from the table's last case is
  // accepted, so the owner was the only objection to it.
  ASSERT_EQ(::chown(key.c_str(), 4242, 4242), 0);
  EXPECT_EQ(
      errorOf(Dest("sftp", {{"host", "203.0.113.9"}, {"user", "u"}, {"key_file", key}}), user), "");
  // A second hard link leaves the owner and the mode of the key as they were and only raises its
  // link count from 1 to 2, and that alone must bring the refusal back. Keep this step last: the
  // key stays refused from here on.
  ASSERT_EQ(::link(key.c_str(), (tmp.str() + "/hard").c_str()), 0);
  EXPECT_NE(
      errorOf(Dest("sftp", {{"host", "203.0.113.9"}, {"user", "u"}, {"key_file", key}}), user), "");
}

// The texts rclone reads for each type, with the obscured password replaced by its plain value
// as rclone itself reveals it.
TEST(RcloneConfig, WritesTheSectionsRcloneReads) {
  if (!haveRclone()) GTEST_SKIP() << "no rclone";
  TempDir tmp("backupdest");
  // Only the root is set. It becomes the start of the known_hosts path in the sftp case, and as no
  // owner is named the file there is called _admin.
  DestScope admin{.root = tmp.str()};
  // Obscuring gives a different text each time, so a section with a password cannot be compared as
  // it stands. This cuts out what lies between "pass = " (7 characters) and the end of that line,
  // lets rclone reveal it and puts it back in angle brackets: the line for "secret" becomes "pass
  // = <secret>". A section without a password comes back unchanged. TrimSpace drops the line end
  // that rclone prints, while the blank inside "p w" survives.
  auto reveal = [](std::string text) {
    size_t at = text.find("pass = ");
    if (at == std::string::npos) return text;
    size_t end = text.find('\n', at);
    std::string obscured = text.substr(at + 7, end - at - 7);
    auto plain = system::RunOutput("rclone", {"reveal", "--", obscured});
    EXPECT_TRUE(plain) << obscured;
    return text.replace(at + 7, end - at - 7, "<" + std::string(base::TrimSpace(*plain)) + ">");
  };
  struct Case {
    const char* name;
    const char* section;
    BackupDest d;
    // The complete section, so the order of the keys and the final line break are checked too.
    std::string want;
  } cases[] = {
      {"s3 on AWS", "panels3",
       Dest("s3",
            {{"bucket", "b"}, {"region", "eu-west-1"}, {"access_key", "AK"}, {"secret_key", "SK"}}),
       "[panels3]\ntype = s3\nprovider = AWS\naccess_key_id = AK\nsecret_access_key = SK\n"
       "region = eu-west-1\n"},
      {"s3 at an endpoint asks by path", "panels3",
       Dest("s3", {{"bucket", "b"},
                   {"endpoint", "http://203.0.113.21:4568"},
                   {"access_key", "AK"},
                   {"secret_key", "SK"}}),
       "[panels3]\ntype = s3\nprovider = Other\naccess_key_id = AK\nsecret_access_key = SK\n"
       "endpoint = http://203.0.113.21:4568\n"},
      {"smb defaults", "panelsmb", Dest("smb", {{"host", "h"}, {"share", "s"}}),
       "[panelsmb]\ntype = smb\nhost = h\nuser = guest\n"},
      {"smb in full", "panelsmb",
       Dest("smb", {{"host", "h"},
                    {"port", "4445"},
                    {"user", "u"},
                    {"password", "secret"},
                    {"share", "s"},
                    {"domain", "WG"}}),
       "[panelsmb]\ntype = smb\nhost = h\nuser = u\npass = <secret>\ndomain = WG\nport = 4445\n"},
      {"webdav", "panelwebdav",
       Dest("webdav", {{"user", "u"}, {"password", "p w"}, {"url", "http://h/dav"}}),
       "[panelwebdav]\ntype = webdav\nurl = http://h/dav\nvendor = other\nuser = u\npass = <p "
       "w>\n"},
      {"ftp", "panelremote", Dest("ftp", {{"host", "h"}, {"port", "2121"}}),
       "[panelremote]\ntype = ftp\nhost = h\nuser = anonymous\nport = 2121\n"},
      {"sftp keeps host keys per owner", "panelremote",
       Dest("sftp", {{"host", ""}, {"user", "u"}, {"key_file", "/root/k"}}),
       "[panelremote]\ntype = sftp\nhost = \nuser = u\nknown_hosts_file = " + tmp.str() +
           "/var/known_hosts/_admin\nkey_file = /root/k\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = rcloneRemoteConfig(c.section, c.d, admin);
    ASSERT_TRUE(text) << text.error().message();
    // The second member of the result tells whether the destination has an rclone section at all,
    // the first is its text.
    EXPECT_TRUE(text->second);
    EXPECT_EQ(reveal(text->first), c.want);
  }
  // Restored records never passed a constructor: the writers check again.
  EXPECT_FALSE(rcloneRemoteConfig("panelsmb",
                                  Dest("smb", {{"host", "h\nuser = x"}, {"share", "s"}}), admin));
  // A local folder needs no section, and that is not an error: the call succeeds with the flag
  // false.
  EXPECT_FALSE(rcloneRemoteConfig("panelremote", Dest("local"), admin)->second);
}

// Both obscured texts must differ and still reveal the same password, which is why no test may
// compare an obscured value with a fixed string.
TEST(RcloneObscure, RcloneRevealsThePassword) {
  if (!haveRclone()) GTEST_SKIP() << "no rclone";
  std::string a = rcloneObscure("secret"), b = rcloneObscure("secret");
  EXPECT_NE(a, b);
  for (const std::string& o : {a, b}) {
    // An obscured value is base64url and starts with "-" one time in 64: after "--" it is
    // never read as an option.
    auto plain = system::RunOutput("rclone", {"reveal", "--", o});
    ASSERT_TRUE(plain) << o;
    EXPECT_EQ(base::TrimSpace(*plain), "secret");
  }
  EXPECT_EQ(rcloneObscure(""), "");
}

// rclone takes settings, even whole remotes, from variables beginning with RCLONE_, so one left in
// the panel's own environment could change what a backup does. The check lists what may be passed
// on instead of looking for the two names planted here, so a variable of any other name fails it
// too.
TEST(ToolEnv, NoneOfThePanelsVariables) {
  ::setenv("RCLONE_CONFIG_EVIL_TYPE", "local", 1);
  ::setenv("AWS_CA_BUNDLE", "/nonexistent", 1);
  for (const std::string& e : toolEnv({"SSHPASS=x"})) {
    EXPECT_TRUE(e.starts_with("PATH=") || e.starts_with("HOME=") || e.starts_with("LANG=") ||
                e.starts_with("TMPDIR=") || e == "SSHPASS=x")
        << e;
  }
  ::unsetenv("RCLONE_CONFIG_EVIL_TYPE");
  ::unsetenv("AWS_CA_BUNDLE");
}

// Upload, a prefixed listing, removal and a missing folder on any transport.
void exercise(backupTransport& t, const std::string& scratch) {
  // One source file serves for all three names. It is left in the scratch folder, and the NFS test
  // uploads it again from there. A failed ASSERT in this function returns only from here: the
  // calling test goes on.
  WriteFile(scratch + "/a.tar.gz", "archive-a");
  // Neither caller has created the destination folder yet, and listing it must still succeed.
  // value_or turns an error into a list of one name, so a failed listing is not mistaken for an
  // empty one.
  EXPECT_TRUE(t.list("bob-").value_or(std::vector<std::string>{"error"}).empty());
  // "bob-x-" begins with "bob-" as well. The listing matches the plain prefix and cannot tell
  // where an account's name ends, so it returns both archives; only alice's is left out.
  for (const char* n : {"bob-20240301-010000.tar.gz", "bob-x-20240301-010000.tar.gz",
                        "alice-20240301-010000.tar.gz"}) {
    auto up = t.upload(scratch + "/a.tar.gz", n, *new base::NullWriter);
    ASSERT_TRUE(up) << n << ": " << up.error().message();
  }
  auto names = t.list("bob-");
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"bob-20240301-010000.tar.gz",
                                              "bob-x-20240301-010000.tar.gz"}));
  ASSERT_TRUE(t.remove("bob-20240301-010000.tar.gz"));
  // Removal takes the exact name: the other archive that begins with "bob-" stays.
  EXPECT_EQ(*t.list("bob-"), (std::vector<std::string>{"bob-x-20240301-010000.tar.gz"}));
  EXPECT_FALSE(t.remove("../etc/passwd"));
}

TEST(LocalDest, StoresListsAndRemoves) {
  TempDir tmp("backupdest");
  // Neither "new" nor "dir" exists, so the transport has to create both levels.
  auto t = newBackupTransport(Dest("local", {{"path", tmp.str() + "/new/dir"}}));
  ASSERT_TRUE(t);
  exercise(**t, tmp.str());
  struct stat st {};
  ASSERT_EQ(::stat((tmp.str() + "/new/dir/alice-20240301-010000.tar.gz").c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600. Archives are for
  // their owner alone, and the folder created for them gives its group reading and entering but
  // others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp.str() + "/new/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// A copy that fails partway leaves nothing under the archive's name, and an archive of that
// name already there keeps its content: the copy is named only when whole.
TEST(LocalDest, ACopyCutShortLeavesNoArchive) {
  struct Case {
    const char* name;
    std::string before;  // empty: no archive of the name yet
  } cases[] = {{"a new name", ""}, {"over an archive of the name", "the older archive"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp("backupdest");
    std::string dir = tmp.str() + "/dest";
    auto t = newBackupTransport(Dest("local", {{"path", dir}}));
    ASSERT_TRUE(t);
    // Created ahead of the upload because the older archive is written into it, and because the
    // directory_iterator below throws when the folder is missing.
    fs::create_directories(dir);
    std::string target = dir + "/alice-20240301-010000.tar.gz";
    if (!c.before.empty()) WriteFile(target, c.before);
    // A folder as the source: the copy's first read fails.
    fs::create_directories(tmp.str() + "/src");
    base::NullWriter log;
    EXPECT_FALSE((*t)->upload(tmp.str() + "/src", "alice-20240301-010000.tar.gz", log));
    if (c.before.empty()) {
      EXPECT_FALSE(fs::exists(target));
    } else {
      EXPECT_EQ(ReadText(target), c.before);
    }
    // Counts whatever is in the folder, so a partial copy left under some temporary name fails the
    // test just like one under the archive's own name.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}),
              c.before.empty() ? 0 : 1);
  }
}

TEST(NFSDest, WorksBelowTheMountPointOnly) {
  system::testing::InPrivateNamespaces([] {
    // exp plays the server's export, scratch receives the mount points through TMPDIR, and outside
    // holds the source files and is where the escaping link leads.
    TempDir exp("backupdest"), scratch("backupdest"), outside("backupdest");
    ::setenv("TMPDIR", scratch.str().c_str(), 1);
    // Records its calls and can be told to fail a mount or an unmount. The scope below keeps a
    // plain pointer to it, so it has to outlive the transports made with that scope.
    BindMounter m(exp.str());
    DestScope admin{.mounter = &m};
    BackupDest d =
        Dest("nfs", {{"path", "backups/web1/"}, {"host", "nfs.example"}, {"export", "/srv/x"}});
    auto t = newBackupTransport(d, admin);
    ASSERT_TRUE(t);
    exercise(**t, outside.str());
    // Read from the export's side and not through the mount point, which shows that the archive
    // went to the server's folder and not into the bare folder beneath the mount.
    EXPECT_EQ(ReadText(exp.str() + "/backups/web1/alice-20240301-010000.tar.gz"), "archive-a");
    struct stat st {};
    ASSERT_EQ(::stat((exp.str() + "/backups/web1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    // The record names no mount options, so the defaults appear here.
    EXPECT_EQ(m.calls.front(), "mount vers=4,soft,timeo=150,retrans=2 nfs.example:/srv/x");

    // "/" and "" keep archives at the export's root.
    for (const char* root : {"/", ""}) {
      d.Path = root;
      ASSERT_TRUE((*newBackupTransport(d, admin))
                      ->upload(outside.str() + "/a.tar.gz", "r.tar.gz", *new base::NullWriter));
      // The archive is removed again on each turn, so the second root cannot pass on the file left
      // by the first.
      EXPECT_TRUE(fs::exists(exp.str() + "/r.tar.gz"));
      fs::remove(exp.str() + "/r.tar.gz");
    }

    // A folder that is a link out of the export is never entered.
    fs::create_directory_symlink(outside.str(), exp.str() + "/escape");
    d.Path = "escape";
    auto bad = (*newBackupTransport(d, admin))
                   ->upload(outside.str() + "/a.tar.gz", "e.tar.gz", *new base::NullWriter);
    EXPECT_FALSE(bad);
    // Now the link is an inner part of the path, where creating the missing folder "deeper" would
    // already write outside the export. The checks below therefore look for that folder as well as
    // for the archive.
    d.Path = "escape/deeper";
    EXPECT_FALSE((*newBackupTransport(d, admin))
                     ->upload(outside.str() + "/a.tar.gz", "e.tar.gz", *new base::NullWriter));
    EXPECT_FALSE(fs::exists(outside.str() + "/e.tar.gz"));
    EXPECT_FALSE(fs::exists(outside.str() + "/deeper"));
    // A missing folder lists as empty.
    d.Path = "missing";
    EXPECT_TRUE((*newBackupTransport(d, admin))->list("").value().empty());

    // When the unmount fails nothing under the mount point is deleted and the point remains.
    d.Path = "";
    m.failUnmount = true;
    // The listing itself still succeeds: a failed unmount does not turn a finished operation into
    // an error.
    ASSERT_TRUE((*newBackupTransport(d, admin))->list(""));
    m.failUnmount = false;
    int left = 0;
    for (const auto& e : fs::directory_iterator(scratch.str())) {
      EXPECT_TRUE(e.path().filename().string().starts_with("panelnfs-"));
      // The mount left over is taken down by hand first, as the folder cannot be removed while
      // something is mounted on it. scratch has to end up empty for the last check of this test.
      EXPECT_EQ(::umount(e.path().c_str()), 0);
      fs::remove(e.path());
      ++left;
    }
    // Exactly one mount point remains, the one whose unmount failed. A higher count would mean
    // that an earlier operation had left its folder behind.
    EXPECT_EQ(left, 1);
    // The mount was still in place when the transport cleaned up, so deleting below the mount
    // point would have reached the export and taken this archive.
    EXPECT_TRUE(fs::exists(exp.str() + "/backups/web1/alice-20240301-010000.tar.gz"));

    m.failMount = true;
    auto refused = (*newBackupTransport(d, admin))->list("");
    ASSERT_FALSE(refused);
    // The mounter's own message is kept, after the host and the export it concerns.
    EXPECT_EQ(refused.error().message(),
              "nfs mount nfs.example:/srv/x: mount.nfs: access denied by server");
    // The folder made for a mount that then fails has to be removed too.
    EXPECT_TRUE(fs::is_empty(scratch.str()));
  });
}

TEST(NFSDest, AccountUsersMountWithoutDevicesOrPrograms) {
  BackupDest d = Dest(
      "nfs", {{"host", "h"},
              {"export", "/x"},
              {"mount_opts", "vers=3,hard,suid,dev,exec,remount,port=2049,proto=tcp,timeo=10"}});
  // Of the ten options suid, dev, exec and remount are dropped, the other five keep their order,
  // and the three restrictions are added at the end.
  EXPECT_EQ(nfsMountOptions(d, true),
            "vers=3,hard,port=2049,proto=tcp,timeo=10,nosuid,nodev,noexec");
  // Without the restriction the options pass through exactly as written.
  EXPECT_EQ(nfsMountOptions(d, false), d.MountOpts);
  d.MountOpts = "";
  // With no options given, the restrictions are added to the defaults.
  EXPECT_EQ(nfsMountOptions(d, true), "vers=4,soft,timeo=150,retrans=2,nosuid,nodev,noexec");
}

}  // namespace
}  // namespace panel::backupdest
