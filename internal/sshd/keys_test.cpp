#include "internal/sshd/keys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::sshd {
namespace {

using system::testing::ReadText;
using system::testing::TempDir;
using system::testing::WriteFile;

// A key text as ssh-keygen writes one: Base64 of a blob naming its type.
std::string keyText(std::string_view seed) {
  std::string blob = "\0\0\0\x0bssh-ed25519\0\0\0\x20" + std::string(seed);
  blob.resize(51, 'k');
  return base::Base64Encode(blob);
}

TEST(SSHKeys, ParseSSHKey) {
  const std::string k = keyText("a");
  struct Case {
    const char* name;
    std::string line;
    bool ok;
    std::string type, comment;
  };
  const Case cases[] = {
      {"plain", "ssh-ed25519 " + k, true, "ssh-ed25519", ""},
      {"comment words single-spaced", "ssh-ed25519 " + k + "  bob@laptop \t work  key", true,
       "ssh-ed25519", "bob@laptop work key"},
      {"options read past", "from=\"10.0.0.1\",no-pty ssh-ed25519 " + k + " c", true, "ssh-ed25519",
       "c"},
      {"security key type", "sk-ssh-ed25519@openssh.com " + k, true, "sk-ssh-ed25519@openssh.com",
       ""},
      {"unknown type", "ssh-foo " + k, false, "", ""},
      {"type without key", "ssh-rsa", false, "", ""},
      {"not base64", "ssh-rsa AAAA$$$$", false, "", ""},
      {"missing padding", "ssh-rsa " + k.substr(0, k.size() - 1), false, "", ""},
      {"empty", "", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedKey got = parseSSHKey(c.line);
    EXPECT_EQ(got.ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got.type, c.type);
    EXPECT_EQ(got.key, k);
    EXPECT_EQ(got.comment, c.comment);
  }
}

TEST(SSHKeys, ListPreviewsAndSkipsWhatIsNoKey) {
  TempDir dir("sshkeys");
  std::string shortKey = base::Base64Encode(std::string(18, 'x'));  // 24 characters
  std::string exact = base::Base64Encode(std::string(19, 'x'));     // 28 with padding
  std::string k = keyText("b");
  WriteFile(dir / "ak", "# a comment\n\n  ssh-rsa " + shortKey +
                            "  \nssh-foo AAAA\nno-pty ssh-ed25519 " + k + " me@there\n");
  auto rows = listSSHKeys(dir / "ak");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Preview, shortKey);
  EXPECT_EQ(rows[0].Comment, "");
  EXPECT_EQ(rows[1].ID, k);
  EXPECT_EQ(rows[1].Line, "ssh-ed25519 " + k + " me@there");
  EXPECT_EQ(rows[1].Preview, k.substr(0, 14) + "…" + k.substr(k.size() - 8));
  EXPECT_EQ(listSSHKeys(dir / "missing").size(), 0u);
  // Padded Base64 comes in fours: 28 characters is the shortest text that is cut.
  WriteFile(dir / "ak28", "ssh-rsa " + exact + "\n");
  EXPECT_EQ(listSSHKeys(dir / "ak28").at(0).Preview,
            exact.substr(0, 14) + "…" + exact.substr(exact.size() - 8));
}

TEST(SSHKeys, AddEditDeleteKeepOtherLines) {
  TempDir dir("sshkeys");
  std::string path = dir / "home/.ssh/authorized_keys";
  std::string a = keyText("a"), b = keyText("b"), c = keyText("c");
  WriteFile(path, "# keep me\ncommand=\"x\" ssh-ed25519 " + a + " old\nssh-foo ZZZZ\n", 0640);

  EXPECT_EQ(addSSHKey(path, 0, 0, "garbage").error().message(),
            "that doesn't look like an SSH public key");
  EXPECT_EQ(addSSHKey(path, 0, 0, "ssh-ed25519 " + a).error().message(),
            "this key is already installed");
  ASSERT_TRUE(addSSHKey(path, 0, 0, "  from=\"1.2.3.4\" ssh-ed25519 " + b + " new   key\n"));
  EXPECT_EQ(ReadText(path), "# keep me\ncommand=\"x\" ssh-ed25519 " + a +
                                " old\nssh-foo ZZZZ\nssh-ed25519 " + b + " new key\n");

  EXPECT_EQ(editSSHKey(path, 0, 0, c, "ssh-ed25519 " + c).error().message(), "key not found");
  EXPECT_EQ(editSSHKey(path, 0, 0, "ZZZZ", "ssh-ed25519 " + c).error().message(), "key not found");
  ASSERT_TRUE(editSSHKey(path, 0, 0, a, "ssh-ed25519 " + c + " renamed"));
  EXPECT_EQ(ReadText(path), "# keep me\nssh-ed25519 " + c + " renamed\nssh-foo ZZZZ\nssh-ed25519 " +
                                b + " new key\n");

  ASSERT_TRUE(deleteSSHKey(path, 0, 0, "unknown"));
  ASSERT_TRUE(deleteSSHKey(path, 0, 0, c));
  ASSERT_TRUE(deleteSSHKey(path, 0, 0, b));
  EXPECT_EQ(ReadText(path), "# keep me\nssh-foo ZZZZ\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "an existing file keeps its mode";

  WriteFile(path, "ssh-ed25519 " + a + "\n");
  ASSERT_TRUE(deleteSSHKey(path, 0, 0, a));
  EXPECT_EQ(ReadText(path), "");
}

TEST(SSHKeys, NewFileAndDirectoryGoToTheAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  TempDir dir("sshkeys");
  std::string path = dir / "bob/.ssh/authorized_keys";
  ASSERT_TRUE(addSSHKey(path, 4321, 4322, "ssh-ed25519 " + keyText("a")));
  struct stat d {
  }, f{};
  ASSERT_EQ(::stat((dir / "bob/.ssh").c_str(), &d), 0);
  ASSERT_EQ(::stat(path.c_str(), &f), 0);
  EXPECT_EQ(d.st_mode & 07777, 0700u);
  EXPECT_EQ(f.st_mode & 07777, 0600u);
  EXPECT_EQ(d.st_uid, 4321u);
  EXPECT_EQ(d.st_gid, 4322u);
  EXPECT_EQ(f.st_uid, 4321u);
  EXPECT_EQ(f.st_gid, 4322u);
}

// The account owns its home: a link it puts in place of ".ssh" or of the file must not steer
// root's write, and a file that is there but unreadable is not silently replaced.
TEST(SSHKeys, WritesNeverFollowLinksNorReplaceUnreadableFiles) {
  TempDir dir("sshkeys");
  std::string elsewhere = dir / "elsewhere";
  WriteFile(elsewhere + "/authorized_keys", "precious\n");
  std::string key = "ssh-ed25519 " + keyText("a");

  std::string home1 = dir / "h1";
  ::mkdir(home1.c_str(), 0755);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (home1 + "/.ssh").c_str()), 0);
  EXPECT_FALSE(addSSHKey(home1 + "/.ssh/authorized_keys", 0, 0, key));

  std::string home2 = dir / "h2";
  ::mkdir(home2.c_str(), 0755);
  ::mkdir((home2 + "/.ssh").c_str(), 0700);
  ASSERT_EQ(::symlink((elsewhere + "/authorized_keys").c_str(),
                      (home2 + "/.ssh/authorized_keys").c_str()),
            0);
  EXPECT_FALSE(addSSHKey(home2 + "/.ssh/authorized_keys", 0, 0, key));
  EXPECT_FALSE(writeSSHKeys(home2 + "/.ssh/authorized_keys", 0, 0, {key}));
  EXPECT_EQ(ReadText(elsewhere + "/authorized_keys"), "precious\n");

  std::string home3 = dir / "h3";
  ::mkdir(home3.c_str(), 0755);
  ::mkdir((home3 + "/.ssh").c_str(), 0700);
  ::mkdir((home3 + "/.ssh/authorized_keys").c_str(), 0700);  // there, but not readable as a file
  EXPECT_FALSE(deleteSSHKey(home3 + "/.ssh/authorized_keys", 0, 0, "x"));
  EXPECT_FALSE(addSSHKey(home3 + "/.ssh/authorized_keys", 0, 0, key));
}

// Whether f returns within the time, run in a child process (a hung open cannot be stopped
// in a thread).
bool returnsWithin(std::chrono::seconds limit, const std::function<void()>& f) {
  pid_t pid = ::fork();
  if (pid == 0) {
    f();
    ::_exit(0);
  }
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

// An account's key file is read and written with the account's own rights: a hard link to a
// file it may not read is not copied out to it, and a pipe or an endless file in the key
// file's place neither holds nor floods the panel.
TEST(SSHKeys, AnAccountsFileIsReadWithItsOwnRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  const uid_t uid = 4321;
  const gid_t gid = 4322;
  TempDir dir("sshkeys");
  std::string home = dir / "bob", ssh = home + "/.ssh", path = ssh + "/authorized_keys";
  ::mkdir(home.c_str(), 0700);
  ::mkdir(ssh.c_str(), 0700);
  ASSERT_EQ(::chown(home.c_str(), uid, gid), 0);
  ASSERT_EQ(::chown(ssh.c_str(), uid, gid), 0);
  std::string key = "ssh-ed25519 " + keyText("a");

  WriteFile(dir / "secret", "ssh-ed25519 " + keyText("s") + " root's\n", 0600);
  ASSERT_EQ(::link((dir / "secret").c_str(), path.c_str()), 0);
  EXPECT_FALSE(deleteSSHKey(path, uid, gid, "x"));
  EXPECT_FALSE(addSSHKey(path, uid, gid, key));
  EXPECT_TRUE(listSSHKeys(path, uid, gid).empty());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the link is left as it is";
  ::unlink(path.c_str());

  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
  EXPECT_TRUE(returnsWithin(std::chrono::seconds(10), [&] { listSSHKeys(path, uid, gid); }));
  EXPECT_TRUE(returnsWithin(std::chrono::seconds(10), [&] {
    if (addSSHKey(path, uid, gid, key)) ::_exit(1);
  }));
  ::unlink(path.c_str());

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{64} << 20), 0);
  ::close(fd);
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
  EXPECT_TRUE(listSSHKeys(path, uid, gid).empty());
  auto big = addSSHKey(path, uid, gid, key);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("too large"), std::string::npos) << big.error().message();
  ::unlink(path.c_str());

  ASSERT_TRUE(addSSHKey(path, uid, gid, key));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(ReadText(path), key + "\n");
}

}  // namespace
}  // namespace panel::sshd
