/*
 * Exercises the functions that parse, list, add, edit and delete lines of an authorized_keys file,
 * and checks both the text left on disk and the reasons given for refusals. The first tests feed
 * single lines to the parsers; later ones work on real files in a temporary directory, then on
 * files owned by another account, and the last logs in through a running sshd. keyText makes the
 * sample keys, where different one-letter seeds give different keys. Tests that change owners or
 * enter namespaces need root and skip themselves without it.
 */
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
#include "internal/base/strings.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::sshd {
namespace {

using system::testing::ReadText;
using system::testing::TempDir;
using system::testing::WriteFile;

// A key text as ssh-keygen writes one: Base64 of a blob naming its type.
std::string keyText(std::string_view seed) {
  // An array keeps the zero bytes that would end a plain C string, and sizeof less one drops the
  // closing NUL. The head is 19 bytes: a four-byte length of 11, the 11 letters of the type, and a
  // four-byte length of 32.
  static constexpr char kHead[] = "\0\0\0\x0bssh-ed25519\0\0\0\x20";
  std::string blob = std::string(kHead, sizeof kHead - 1) + std::string(seed);
  // 19 head bytes and 32 key bytes make 51: the seed comes first and 'k' fills the rest. As 51
  // divides by three, the Base64 text is 68 characters with no "=" at its end.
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
  // The security key row passes although its blob names ssh-ed25519: parseSSHKey does not compare
  // the type word with the blob, which addSSHKey does further down. The padding row cuts 68
  // characters to 67, which is no multiple of four.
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
    // The key field is the Base64 text alone, whatever options stood before it or comment after
    // it.
    EXPECT_EQ(got.key, k);
    EXPECT_EQ(got.comment, c.comment);
  }
}

// sshd applies the options in front of a key; each is kept as sshd reads it, or the line is
// refused with the reason, so that no key is stored with fewer restrictions than it was given.
TEST(SSHKeys, OptionsAreKeptAsSshdReadsThemOrRefused) {
  const std::string k = keyText("a");
  struct Case {
    const char* name;
    std::string options;  // written in front of "ssh-ed25519 <key> c"
    std::string kept;     // the stored options, or the refusal's text
    bool ok;
  };
  // Option names match in either case and are stored in sshd's own spelling, while quoted values
  // are kept byte for byte. The row with ssh-rsa inside command= shows that the search for the key
  // type must skip quoted text.
  const Case cases[] = {
      {"the attack's options", "command=\"/bin/date\",from=\"10.0.0.0/8\",no-pty",
       "command=\"/bin/date\",from=\"10.0.0.0/8\",no-pty", true},
      {"names in sshd's spelling", "NO-PTY,Restrict,no-x11-forwarding",
       "no-pty,restrict,no-X11-forwarding", true},
      {"blanks and commas inside quotes", "command=\"echo a, b ssh-rsa x\",no-pty",
       "command=\"echo a, b ssh-rsa x\",no-pty", true},
      {"escaped quotes stay escaped", "command=\"say \\\"hi\\\"\"", "command=\"say \\\"hi\\\"\"",
       true},
      {"a backslash before a quote", "environment=\"A=\\\\\"\"", "environment=\"A=\\\\\"\"", true},
      {"unknown option", "no-pty,permit-everything",
       "\"permit-everything\" is not a key option sshd knows", false},
      {"value without quotes", "from=10.0.0.0/8",
       "the value of key option from must be in double quotes", false},
      {"no closing quote", "command=\"/bin/date", "a double quote in the key options is not closed",
       false},
      {"control character", "command=\"/bin/date\x01\"",
       "the value of key option command holds a control character", false},
      {"flag given a value", "no-pty=\"1\"", "key option \"no-pty\" takes no value", false},
      {"valued option bare", "command", "key option \"command\" needs a value", false},
      {"no comma", "no-pty\"x\"", "\"no-pty\\\"x\\\"\" is not a key option sshd knows", false},
      {"trailing comma", "no-pty,", "the key options end with a comma", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseKeyLine(c.options + " ssh-ed25519 " + k + " c");
    // A mismatch has to end the test here, since the lines below read either the value or the
    // error, and only one of them is there.
    ASSERT_EQ(bool(got), c.ok) << (got ? got->options : got.error().message());
    if (!c.ok) {
      EXPECT_EQ(got.error().message(), c.kept);
      continue;
    }
    EXPECT_EQ(got->options, c.kept);
    EXPECT_EQ(got->key, k);
    EXPECT_EQ(got->comment, "c");
    // What is stored reads back the same.
    auto again = parseKeyLine(got->options + " ssh-ed25519 " + k);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->options, got->options);
  }
}

TEST(SSHKeys, ListPreviewsAndSkipsWhatIsNoKey) {
  TempDir dir("sshkeys");
  std::string shortKey = base::Base64Encode(std::string(18, 'x'));  // 24 characters
  std::string exact = base::Base64Encode(std::string(19, 'x'));     // 28 with padding
  std::string k = keyText("b");
  // Five lines give two rows: the comment, the blank line and the unknown type are passed over,
  // and blanks around the ssh-rsa line do not count.
  WriteFile(dir / "ak", "# a comment\n\n  ssh-rsa " + shortKey +
                            "  \nssh-foo AAAA\nno-pty ssh-ed25519 " + k + " me@there\n");
  auto rows = listSSHKeys(dir / "ak");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Preview, shortKey);
  EXPECT_EQ(rows[0].Comment, "");
  EXPECT_EQ(rows[1].ID, k);
  EXPECT_EQ(rows[1].Options, "no-pty");
  EXPECT_EQ(rows[1].Line, "no-pty ssh-ed25519 " + k + " me@there");
  // The cut preview shows 14 + 8 of the 68 characters. In an ed25519 key the first 14 come from
  // the fixed head, so it is the tail that tells two such keys apart.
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
  // The mode 0640 differs from the 0600 a new file gets, so the check near the end can tell a kept
  // mode from a default one.
  WriteFile(path, "# keep me\ncommand=\"x\" ssh-ed25519 " + a + " old\nssh-foo ZZZZ\n", 0640);

  EXPECT_EQ(addSSHKey(path, 0, 0, "garbage").error().message(),
            "that doesn't look like an SSH public key");
  // The installed line carries a command and a comment and the pasted one has neither, so a
  // duplicate is judged by the key text alone.
  EXPECT_EQ(addSSHKey(path, 0, 0, "ssh-ed25519 " + a).error().message(),
            "this key is already installed");
  // A key cut short, or named with another type than its blob's, is no key sshd would take.
  struct Bad {
    const char* name;
    std::string pasted, why;
  } bad[] = {
      {"truncated", "ssh-rsa AAAA", "that is not a valid ssh-rsa key"},
      {"type of another key", "ssh-rsa " + c, "that is not a valid ssh-rsa key"},
      {"options sshd does not know", "no-pty,allow-all ssh-ed25519 " + c,
       "\"allow-all\" is not a key option sshd knows"},
  };
  // "AAAA" is well-formed Base64 but decodes to three bytes, too few even for the four-byte length
  // that opens a blob. The full text compared after the next add also shows that no refused line
  // reached the file.
  for (const Bad& x : bad) {
    SCOPED_TRACE(x.name);
    auto r = addSSHKey(path, 0, 0, x.pasted);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), x.why);
  }
  // The new line goes to the end. Outer blanks are dropped and the run of spaces in the comment
  // becomes one, while the options stay in front.
  ASSERT_TRUE(addSSHKey(path, 0, 0, "  from=\"1.2.3.4\" ssh-ed25519 " + b + " new   key\n"));
  EXPECT_EQ(ReadText(path), "# keep me\ncommand=\"x\" ssh-ed25519 " + a +
                                " old\nssh-foo ZZZZ\nfrom=\"1.2.3.4\" ssh-ed25519 " + b +
                                " new key\n");

  EXPECT_EQ(editSSHKey(path, 0, 0, c, "ssh-ed25519 " + c).error().message(), "key not found");
  // ZZZZ does stand in the file, but behind a type that is not recognised, so it cannot be
  // addressed as a key.
  EXPECT_EQ(editSSHKey(path, 0, 0, "ZZZZ", "ssh-ed25519 " + c).error().message(), "key not found");
  // An edit replaces the whole line where it stands: the new text has no options, so command="x"
  // and the old comment go with the old key.
  ASSERT_TRUE(editSSHKey(path, 0, 0, a, "ssh-ed25519 " + c + " renamed"));
  EXPECT_EQ(ReadText(path), "# keep me\nssh-ed25519 " + c +
                                " renamed\nssh-foo ZZZZ\nfrom=\"1.2.3.4\" ssh-ed25519 " + b +
                                " new key\n");
  // An edit keeps the options it is given.
  ASSERT_TRUE(editSSHKey(path, 0, 0, c, "restrict,command=\"/bin/true\" ssh-ed25519 " + c));
  // Index 1 is the file's second line, because rawSSHLines counts the comment line too.
  EXPECT_EQ(rawSSHLines(path).at(1), "restrict,command=\"/bin/true\" ssh-ed25519 " + c);
  EXPECT_FALSE(editSSHKey(path, 0, 0, c, "command=/bin/true ssh-ed25519 " + c));

  // Deleting a key that is not there succeeds, as the wanted state already holds.
  ASSERT_TRUE(deleteSSHKey(path, 0, 0, "unknown"));
  ASSERT_TRUE(deleteSSHKey(path, 0, 0, c));
  ASSERT_TRUE(deleteSSHKey(path, 0, 0, b));
  EXPECT_EQ(ReadText(path), "# keep me\nssh-foo ZZZZ\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 drops the file type bits from st_mode and keeps the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "an existing file keeps its mode";

  WriteFile(path, "ssh-ed25519 " + a + "\n");
  // Taking out the last key must leave no stray blank line behind.
  ASSERT_TRUE(deleteSSHKey(path, 0, 0, a));
  EXPECT_EQ(ReadText(path), "");
}

TEST(SSHKeys, NewFileAndDirectoryGoToTheAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  TempDir dir("sshkeys");
  // Neither bob nor .ssh exists yet, so addSSHKey has to make the directories as well as the file.
  // The uid and gid differ so that swapping them would show.
  std::string path = dir / "bob/.ssh/authorized_keys";
  ASSERT_TRUE(addSSHKey(path, 4321, 4322, "ssh-ed25519 " + keyText("a")));
  struct stat d {
  }, f{};
  ASSERT_EQ(::stat((dir / "bob/.ssh").c_str(), &d), 0);
  ASSERT_EQ(::stat(path.c_str(), &f), 0);
  // With StrictModes on, sshd ignores a key file when it or its directory is writable by others,
  // so the modes decide whether the key works at all.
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

  // The directory is the link here and the last path component is a regular file, so looking at
  // the last component alone would miss it.
  std::string home1 = dir / "h1";
  ::mkdir(home1.c_str(), 0755);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (home1 + "/.ssh").c_str()), 0);
  EXPECT_FALSE(addSSHKey(home1 + "/.ssh/authorized_keys", 0, 0, key));

  // Now .ssh is a real directory and the file is the link. writeSSHKeys is also called directly,
  // so that the write itself must refuse and not just the steps addSSHKey takes before it.
  std::string home2 = dir / "h2";
  ::mkdir(home2.c_str(), 0755);
  ::mkdir((home2 + "/.ssh").c_str(), 0700);
  ASSERT_EQ(::symlink((elsewhere + "/authorized_keys").c_str(),
                      (home2 + "/.ssh/authorized_keys").c_str()),
            0);
  EXPECT_FALSE(addSSHKey(home2 + "/.ssh/authorized_keys", 0, 0, key));
  EXPECT_FALSE(writeSSHKeys(home2 + "/.ssh/authorized_keys", 0, 0, {key}));
  EXPECT_EQ(ReadText(elsewhere + "/authorized_keys"), "precious\n");

  // A directory plays the unreadable file because permission bits do not stop root. Deleting an
  // absent key normally succeeds, so a failure here shows that a failed read is not taken for an
  // empty list.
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
  // The child leaves through _exit, which runs no exit handlers or destructors, so the test runner
  // and the temporary directory's cleanup stay with the parent.
  if (pid == 0) {
    f();
    ::_exit(0);
  }
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // WNOHANG makes this a poll, repeated about every 20 ms; when it returns the pid, the child
    // has also been reaped.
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

  // A hard link is the same inode as the secret, so there is no symbolic link to detect; only
  // opening it with the account's rights can refuse it.
  WriteFile(dir / "secret", "ssh-ed25519 " + keyText("s") + " root's\n", 0600);
  ASSERT_EQ(::link((dir / "secret").c_str(), path.c_str()), 0);
  // No line holds "x", so a success would mean that the file had been read.
  EXPECT_FALSE(deleteSSHKey(path, uid, gid, "x"));
  EXPECT_FALSE(addSSHKey(path, uid, gid, key));
  EXPECT_TRUE(listSSHKeys(path, uid, gid).empty());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the link is left as it is";
  ::unlink(path.c_str());

  // A plain open of a pipe for reading waits until a writer appears, hence the child process and
  // the ten-second limit.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
  EXPECT_TRUE(returnsWithin(std::chrono::seconds(10), [&] { listSSHKeys(path, uid, gid); }));
  EXPECT_TRUE(returnsWithin(std::chrono::seconds(10), [&] {
    if (addSSHKey(path, uid, gid, key)) ::_exit(1);
  }));
  ::unlink(path.c_str());

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // This sets a size of 64 MiB without writing any data. Listing answers with no rows, while
  // adding reports the reason.
  ASSERT_EQ(::ftruncate(fd, off_t{64} << 20), 0);
  ::close(fd);
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
  EXPECT_TRUE(listSSHKeys(path, uid, gid).empty());
  auto big = addSSHKey(path, uid, gid, key);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("too large"), std::string::npos) << big.error().message();
  ::unlink(path.c_str());

  // With nothing in the way the same call works, so the refusals above came from what stood at the
  // path.
  ASSERT_TRUE(addSSHKey(path, uid, gid, key));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(ReadText(path), key + "\n");
}

// The options stored are the ones sshd enforces: a real sshd lets the key in from inside
// from= only, and there runs the forced command in place of the one asked for.
TEST(SSHKeys, SshdEnforcesTheStoredOptions) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  system::testing::InPrivateNamespaces(
      [] {
        TempDir dir("sshkeys");
        // Joining stderr to stdout puts what ssh and sshd complain about into text, which the
        // checks print. The err member tests true when the command succeeded.
        auto sh = [](const std::string& cmd) {
          return system::RunOutputFull("sh", {"-c", cmd + " 2>&1"});
        };
        system::testing::MountTmpfs("/run");
        // Both addresses sit on the loopback device, one inside the from= range used below and one
        // outside it, so a client can pick either as its source.
        ASSERT_TRUE(sh("mkdir -m 0755 /run/sshd && ip addr add 10.9.9.9/32 dev lo && "
                       "ip addr add 192.0.2.2/32 dev lo")
                        .err);
        std::string d = dir.str();
        ASSERT_TRUE(sh("ssh-keygen -q -t ed25519 -N '' -f " + d +
                       "/host && ssh-keygen -q -t "
                       "ed25519 -N '' -f " +
                       d + "/id")
                        .err);
        std::string pub = std::string(base::TrimSpace(ReadText(d + "/id.pub")));
        ASSERT_TRUE(addSSHKey(
            d + "/ak", 0, 0, "command=\"/bin/echo restricted\",from=\"10.0.0.0/8\",no-pty " + pub));
        // StrictModes is off because the key file lies in a temporary directory whose owner and
        // modes sshd would otherwise check. Password logins are off too, which leaves the key as
        // the way in.
        WriteFile(d + "/sshd_config", "ListenAddress 127.0.0.1:2222\nHostKey " + d +
                                          "/host\nAuthorizedKeysFile " + d +
                                          "/ak\nStrictModes no\nUsePAM no\n"
                                          "PermitRootLogin prohibit-password\n"
                                          "PasswordAuthentication no\n"
                                          "KbdInteractiveAuthentication no\nPidFile " +
                                          d + "/sshd.pid\n");
        // sshd insists on being started by its absolute path, since it executes itself again. It
        // puts itself in the background, so the call returns while the server runs on.
        auto started = sh("/usr/sbin/sshd -f " + d + "/sshd_config");
        ASSERT_TRUE(started.err) << started.text;
        // The option -b sets the source address that from= is tested against, and BatchMode makes
        // a refused login fail instead of prompting. The command asked for is id, whose output for
        // root would contain "uid=0".
        auto login = [&](const std::string& from) {
          return sh("ssh -F none -i " + d + "/id -b " + from +
                    " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                    "-p 2222 root@127.0.0.1 id");
        };
        system::Output outside = login("192.0.2.2");
        EXPECT_FALSE(outside.err) << outside.text;
        EXPECT_EQ(outside.text.find("uid=0"), std::string::npos) << outside.text;
        system::Output inside = login("10.9.9.9");
        EXPECT_TRUE(inside.err) << inside.text;
        // The login works, but the forced command's text appears and id's does not: the stored
        // command= took its place.
        EXPECT_NE(inside.text.find("restricted"), std::string::npos) << inside.text;
        EXPECT_EQ(inside.text.find("uid=0"), std::string::npos) << inside.text;
      },
      true);
}

}  // namespace
}  // namespace panel::sshd
