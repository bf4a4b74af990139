/*
 * Checks the host administration calls by their visible effect: the user database, password,
 * shadow and hosts files, directory owners and modes, and the exact command lines. Tests that
 * change accounts or files below "/etc" do so inside InSandbox, where the real user tools run.
 * Where running the tool is not the point, FakeTools puts recording scripts in its place and the
 * test compares the recorded calls. Most input rules are tables of cases, each run under
 * SCOPED_TRACE so that a failure names its row. Steps within one test often build on each other,
 * so their order matters, above all in the account lifecycle.
 */
#include "internal/system/admin.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/system/home.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/process.h"

namespace panel::system {
namespace {

using testing::FakeTools;
using testing::InSandbox;
using testing::ReadText;
using testing::TempDir;
using testing::WriteFile;

// The table sits on both sides of each limit: 32 characters pass and 33 fail, a leading underscore
// passes and a leading digit fails.
TEST(ValidUsername, FollowsTheUserNameRule) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {{"_svc", true},  {"a", true},    {"web-1", true}, {std::string(32, 'a'), true},
               {"1web", false}, {"Web", false}, {"a.b", false},  {std::string(33, 'a'), false},
               {"", false},     {"a:b", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ValidUsername(c.name);
    EXPECT_EQ(bool(r), c.valid);
    // The error exists only on a refused name, so the message is compared only then; it must quote
    // the name as it was given.
    if (!r) {
      EXPECT_EQ(r.error().message(),
                "invalid username \"" + c.name +
                    "\" (lowercase letter/underscore start, then a-z0-9_-, max 32)");
    }
  }
}

TEST(ReservedUsername, MatchesServiceUsersAndTheExtraListInAnyCase) {
  EXPECT_TRUE(ReservedUsername("Postgres", {}));
  // The extra entry "  Bob " matches "bob" only if it is both trimmed and compared without regard
  // to case.
  EXPECT_TRUE(ReservedUsername("bob", {"alice", "  Bob "}));
  EXPECT_FALSE(ReservedUsername("bob", {"alice"}));
  auto all = ReservedServiceUsers();
  // Pins the size of the built-in list, so adding or removing a reserved name means changing this
  // number and the one in the header.
  EXPECT_EQ(all.size(), 35u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(all.front(), "acme");
}

TEST(Users, LifecycleWithTheHostTools) {
  InSandbox([] {
    // Ids of its own: userdel refuses a user whose uid runs processes, and tests of other
    // packages run processes as the first account ids of their own sandboxes.
    std::ofstream("/etc/login.defs", std::ios::app)
        << "\nUID_MIN 61200\nUID_MAX 61249\nGID_MIN 61200\nGID_MAX 61249\n";
    // One account goes through its whole life here; every later step relies on the state the step
    // before it left behind.
    ASSERT_TRUE(CreateUser("alice", "/bin/bash", "/home/alice"));
    ASSERT_TRUE(Exists("alice"));
    auto ids = Lookup("alice");
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(ids->Home, "/home/alice");
    EXPECT_GE(ids->UID, 1000);
    EXPECT_EQ(CurrentShell("alice"), "/bin/bash");
    ASSERT_TRUE(SetShell("alice", "/usr/sbin/nologin"));
    EXPECT_EQ(CurrentShell("alice"), "/usr/sbin/nologin");
    // Caged, the entry names the cage; the home is where it always was.
    ASSERT_EQ(std::system("usermod -d /var/lib/panel/jails/alice/./home/alice alice"), 0);
    // The text after the "/./" mark is the home as seen from inside the cage, so Lookup must not
    // return the raw entry.
    EXPECT_EQ(Lookup("alice")->Home, "/home/alice");
    ASSERT_EQ(std::system("usermod -d /home/alice alice"), 0);

    // A second creation of the same name makes useradd itself fail. The error shows the full
    // argument list, with "--" ending the options before the name; the exit number is left open.
    auto created = CreateUser("alice", "/bin/bash", "/home/alice");
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().message().starts_with(
        "useradd [--create-home --user-group --home-dir /home/alice --shell /bin/bash -- alice]: "
        "exit status "))
        << created.error().message();

    // chpasswd takes "name:password" lines and splits at the first colon, so a password may itself
    // hold colons and blanks.
    ASSERT_TRUE(SetPassword("alice", "s3cret: with spaces"));
    // This hash is the reference for the lock, unlock and restore steps below.
    ShadowEntry set = ShadowHash("alice");
    ASSERT_TRUE(set.Found);
    EXPECT_TRUE(set.Hash.starts_with("$")) << set.Hash;

    // The expiry date: field 8 of alice's line in the shadow file.
    auto shadowExpiry = [] {
      std::string text = ReadText("/etc/shadow");
      // The leading line feed ties the match to the start of a line, so a user such as "malice" is
      // not taken for alice.
      auto at = text.find("\nalice:");
      // "?" equals neither expected value, "1" nor "", so a missing entry fails the comparison
      // instead of passing as no expiry.
      if (at == std::string::npos) return std::string("?");
      std::string entry = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
      size_t pos = 0;
      // Each round moves past one colon. For "alice:h:1:0:99999:7::1:" seven rounds skip the name,
      // the hash and five ageing fields and stop at the "1".
      for (int i = 0; i < 7; ++i) pos = entry.find(':', pos) + 1;
      return entry.substr(pos, entry.find(':', pos) - pos);
    };
    ASSERT_TRUE(SetLogin("alice", false));
    // Locking puts "!" before the stored hash and keeps the rest, which is why unlocking can bring
    // the same password back.
    EXPECT_EQ(ShadowHash("alice").Hash, "!" + set.Hash);
    // The field counts days from 1 January 1970, so 1 is a date long past and the account counts
    // as expired.
    EXPECT_EQ(shadowExpiry(), "1");
    EXPECT_TRUE(SetLogin("alice", false)) << "an already locked login still succeeds";
    ASSERT_TRUE(SetLogin("alice", true));
    EXPECT_EQ(ShadowHash("alice").Hash, set.Hash);
    EXPECT_EQ(shadowExpiry(), "");

    // A locked hash is restored as it is.
    ASSERT_TRUE(SetPasswordHash("alice", "  !" + set.Hash + "\n"));
    // The blanks and the line feed around the given hash are gone, while the "!" stays: restoring
    // a locked account does not unlock it.
    EXPECT_EQ(ShadowHash("alice").Hash, "!" + set.Hash);

    ASSERT_TRUE(DeleteUser("alice"));
    EXPECT_FALSE(Exists("alice"));
    auto gone = Lookup("alice");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "user: unknown user alice");
    EXPECT_FALSE(ShadowHash("alice").Found);
  });
}

// Only an entry with the "/./" mark is shortened; plain homes outside "/home" and the empty entry
// come back unchanged.
TEST(HostHome, TheInnerPathOfACageEntry) {
  struct Case {
    const char* entry;
    const char* home;
  } cases[] = {
      {"/home/alice", "/home/alice"},
      {"/var/lib/panel/jails/alice/./home/alice", "/home/alice"},
      {"/srv/sites/bob", "/srv/sites/bob"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(HostHome(c.entry), c.home);
  }
}

// A name that a tool would read as an option, or that is no user name at all, never reaches it.
TEST(Users, WrappersRefuseNamesThatAreNotUserNames) {
  InSandbox([] {
    ASSERT_TRUE(CreateUser("alice", "/bin/sh", "/home/alice"));
    for (std::string name : {"-r", "--help", "-ualice", "Alice", "a b", ""}) {
      SCOPED_TRACE(name);
      std::vector<base::Result<void>> results;
      results.push_back(CreateUser(name, "/bin/sh", "/home/x"));
      results.push_back(DeleteUser(name));
      results.push_back(SetShell(name, "/bin/bash"));
      results.push_back(SetLogin(name, false));
      // For a valid name this call would succeed without doing anything where "/" has no user
      // quotas, so the failure shows that the name is checked before the mounts are.
      results.push_back(SetDiskQuota(name, "/", 100));
      for (const auto& r : results) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with("invalid username")) << r.error().message();
      }
    }
    // Had a refused name got through, "-r" or "-ualice" could have acted as an option; alice must
    // still be there with her first shell.
    EXPECT_TRUE(Exists("alice"));
    EXPECT_EQ(CurrentShell("alice"), "/bin/sh");
  });
}

TEST(Users, PasswordLinesCannotReachAnotherUser) {
  InSandbox([] {
    ASSERT_TRUE(CreateUser("alice", "/bin/sh", "/home/alice"));
    // Root's hash is kept to show at the end that no injected line changed another user's
    // password.
    std::string rootHash = ShadowHash("root").Hash;
    struct Case {
      const char* name;
      std::string user;
      // A std::string and not a C string, because the NUL case holds six characters, "x", NUL and
      // "root", and would otherwise end after "x".
      std::string secret;
      bool hash;
    } cases[] = {
        {"line feed in password", "alice", "x\nroot:owned", false},
        {"carriage return in password", "alice", "x\rroot:owned", false},
        {"NUL in password", "alice", std::string("x\0root", 6), false},
        {"colon in name", "root:x", "pw", false},
        {"line feed in name", "alice\nroot", "pw", false},
        {"line feed in hash", "alice", "$6$a$b\nroot:$6$c$d", true},
        {"colon in hash", "alice", "$6$a$b:0:0:99999", true},
        {"empty hash", "alice", " ", true},
        {"unusable hash", "alice", "!", true},
        {"star hash", "alice", "*", true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = c.hash ? SetPasswordHash(c.user, c.secret) : SetPassword(c.user, c.secret);
      ASSERT_FALSE(r);
      // "owned" is part of two of the refused passwords, so finding it in the message would mean
      // that the error repeats the secret.
      EXPECT_EQ(r.error().message().find("owned"), std::string::npos) << "secret leaked";
    }
    EXPECT_EQ(SetPasswordHash("alice", "!").error().message(),
              "no usable password hash to restore");
    EXPECT_EQ(ShadowHash("root").Hash, rootHash);
    // The name is well formed but has no account, so it passes the checks made beforehand and
    // chpasswd itself reports the failure.
    auto missing = SetPassword("nobody-here", "pw");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("chpasswd: exit status "))
        << missing.error().message();
  });
}

TEST(Users, SystemUsersKeepsTheAccountRange) {
  InSandbox([] {
    // The added lines lie around the limits: 999 and 65000 fall just outside, 1000 and 64999 just
    // inside. "12a" is no number and "short" lacks fields; both lines are skipped without failing
    // the read.
    std::string passwd = ReadText("/etc/passwd");
    passwd +=
        "low:x:999:999::/home/low:/bin/sh\nfirst:x:1000:1000::/home/first:/bin/bash\n"
        "last:x:64999:64999::/home/last:/bin/sh\nbroken:x:12a:1::/:/bin/sh\n"
        "short:x:1001\nhigh:x:65000:65000::/:/bin/sh\n";
    WriteFile("/etc/passwd", passwd);
    auto users = SystemUsers(1000);
    ASSERT_TRUE(users) << users.error().message();
    std::vector<std::string> names;
    for (const auto& u : *users) names.push_back(u.Username);
    // The machine's own account users come first; the added lines follow in file order.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
              (std::vector<std::string>{"first", "last"}));
    for (const char* out : {"root", "nobody", "low", "broken", "short", "high"})
      EXPECT_EQ(std::find(names.begin(), names.end(), out), names.end()) << out;
    // The names were collected in the order of the users, so the last but one entry is "first"
    // here too.
    const SysUser& first = (*users)[users->size() - 2];
    EXPECT_EQ(first.Home, "/home/first");
    EXPECT_EQ(first.Shell, "/bin/bash");
    EXPECT_EQ(users->back().UID, 64999);
  });
}

TEST(HomeLayout, CreatesTheDirectoriesWithOwnersAndModes) {
  TempDir root("system-test");
  std::string home = root / "alice";
  // The home exists beforehand with mode 0755, so the test also shows that an existing directory
  // gets the layout's owner and mode.
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  // The ids need no account behind them, and they differ from each other so that a swapped owner
  // and group would show. Giving files away needs root.
  ASSERT_TRUE(HomeLayout(home, 12345, 12346));
  struct Case {
    const char* dir;
    uid_t uid;
  } cases[] = {{"", 12345},     {"/www", 12345}, {"/tmp", 12345}, {"/logs", 0},
               {"/configs", 0}, {"/mail", 0},    {"/backups", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    struct stat st;
    ASSERT_EQ(::lstat((home + c.dir).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, 12346u);
    // The mask 07777 takes in the setuid, setgid and sticky bits, so none of them may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
  }
}

TEST(HomeLayout, RefusesASymbolicLinkAndLeavesItsTargetAlone) {
  TempDir root("system-test");
  std::string home = root / "alice", elsewhere = root / "elsewhere";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  // Mode 0711 differs from the layout's 0750, so a change made through the link would be seen.
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0711), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (home + "/www").c_str()), 0);
  auto r = HomeLayout(home, 12345, 12346);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "home layout: " + home + "/www is a symbolic link");
  struct stat st;
  ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
  // The refused "www" ends the layout before "logs" is made.
  EXPECT_FALSE(std::filesystem::exists(home + "/logs"));
}

TEST(DiskQuota, SetsBlockLimitsOnlyWhereUserQuotasAreOn) {
  FakeTools tools;
  tools.Add("setquota");
  // Mount options and the file system's own (after " - ") both count; a mount point with a
  // blank is escaped as the kernel writes it.
  const std::vector<Mount> mounts = ParseMountinfo(
      "20 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
      "21 20 8:2 / /home rw,relatime shared:5 - ext4 /dev/sda2 rw,usrquota\n"
      "22 21 8:3 / /home/big\\040disk rw - xfs /dev/sdb1 rw\n"
      "23 20 8:4 / /srv rw,usrquota - ext4 /dev/sdc1 rw\n"
      "garbage line\n");
  // Five lines go in and four mounts come out: the line that is not in mountinfo form is dropped.
  ASSERT_EQ(mounts.size(), 4u);
  // "\040" is the octal code of a blank; it has to be read back before paths can be compared with
  // the mount point.
  EXPECT_EQ(mounts[2].Target, "/home/big disk");
  struct Case {
    const char* name;
    const char* path;
    bool active;
    // The expected call, empty when nothing may run. 1024 MiB are 1024 * 1024 = 1048576 blocks of
    // 1 KiB, given as soft and hard limit; the two zeros leave the number of files unlimited.
    const char* setquota;
  } cases[] = {
      {"the file system's own option", "/home/alice", true,
       "setquota -u -- alice 1048576 1048576 0 0 /home\n"},
      {"empty means /home", "", true, "setquota -u -- alice 1048576 1048576 0 0 /home\n"},
      {"a mount without quotas below it", "/home/big disk/alice", false, ""},
      {"a name that only starts like a mount", "/srvx/alice", false, ""},
      {"the mount option", "/srv/alice", true, "setquota -u -- alice 1048576 1048576 0 0 /srv\n"},
      {"the root without quotas", "/var/alice", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows with each call, so it is emptied to compare this row's calls alone.
    WriteFile(tools.path() / "calls.log", "");
    // Success is expected on every row, also where quotas are off and setquota is not run.
    EXPECT_TRUE(SetDiskQuota("alice", c.path, 1024, mounts));
    EXPECT_EQ(QuotaActive(mounts, c.path), c.active);
    EXPECT_EQ(tools.calls(), c.setquota);
  }
  EXPECT_EQ(MountHolding({}, "/home"), nullptr);
  // The host's own table has at least its root.
  const std::vector<Mount> host = ReadMounts();
  const Mount* root = MountHolding(host, "/");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->Target, "/");
}

TEST(HostIdentity, RewritesTheHostsFile) {
  struct Case {
    const char* name;
    const char* ip;
    const char* host;
    const char* before;
    const char* after;
  } cases[] = {
      {"main IP", "10.0.0.5", " web.example ",
       "127.0.0.1 localhost\n127.0.1.1 old.example old\n::1 localhost ip6-localhost\n"
       "10.0.0.9 web.example web\n",
       "127.0.0.1\tlocalhost localhost.localdomain\n10.0.0.5\tweb.example web\n"
       "::1 localhost ip6-localhost\n"},
      {"no main IP", "", "web.example", "127.0.0.1 localhost\n# web server\n",
       "127.0.0.1\tlocalhost localhost.localdomain\n127.0.1.1\tweb.example web\n"},
      {"no dot", "2001:db8::5", "web", "127.0.0.1 localhost\n",
       "127.0.0.1\tlocalhost localhost.localdomain\n2001:db8::5\tweb\n"},
      {"no loopback line", "10.0.0.5", "web.example", "::1 localhost\n",
       "::1 localhost\n\n10.0.0.5\tweb.example web\n"},
      {"loopback aliases", "10.0.0.5", "web.example",
       "127.0.0.1\tlocalhost db.local web cache # local services\n",
       "127.0.0.1\tlocalhost localhost.localdomain db.local cache\n10.0.0.5\tweb.example web\n"},
  };
  InSandbox([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      WriteFile("/etc/hosts", c.before);
      auto r = SetHostIdentity(c.ip, c.host);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(ReadText("/etc/hosts"), c.after);
    }
  });
}

TEST(HostIdentity, RefusesBadInputAndWritesNothing) {
  struct Case {
    const char* ip;
    // A line feed in the name would start a further line in the hosts file, which is how "evil"
    // could map a foreign name to an address.
    const char* host;
    const char* err;
  } cases[] = {
      {"10.0.0.5", "  ", "hostname is required"},
      {"10.0.0.5", "evil\n10.6.6.6 bank.example", "invalid hostname"},
      {"10.0.0.5", "-web.example", "invalid hostname"},
      {"10.0.0.300", "web.example", "invalid main IP \"10.0.0.300\""},
      {"10.0.0.5\tx", "web.example", "invalid main IP \"10.0.0.5\\tx\""},
  };
  InSandbox([&] {
    const char* before = "127.0.0.1 localhost\n";
    WriteFile("/etc/hosts", before);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.err);
      auto r = SetHostIdentity(c.ip, c.host);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      // Checked after every row, so a refusal that came only after part of the file was written
      // would fail here.
      EXPECT_EQ(ReadText("/etc/hosts"), before);
    }
  });
}

TEST(HostIdentity, SetHostnameAndTimezoneCheckBeforeRunningTheTools) {
  FakeTools tools;
  tools.Add("hostnamectl");
  tools.Add("timedatectl");
  std::string label = std::string(63, 'a') + ".";
  // Three labels of 63 characters with their dots make 192, and 61 more make 253, the longest name
  // allowed. One more "c" gives 254 while the last label has only 62, so the total length alone is
  // what refuses it.
  std::string name253 = label + label + label + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  struct Case {
    std::string value;
    bool zone;
    bool ok;
  } cases[] = {
      {name253, false, true},
      {name253 + "c", false, false},
      {"-web.example", false, false},
      {"web..example", false, false},
      {"Europe/Berlin", true, true},
      {"Etc/GMT+3", true, true},
      {"UTC", true, true},
      {"Europe/Ber lin", true, false},
      {"UTC;reboot", true, false},
  };
  // Collects the calls of accepted values only; the comparison at the end thus also shows that
  // refused ones never reached a tool.
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = c.zone ? SetTimezone(c.value) : SetHostname(c.value);
    EXPECT_EQ(bool(r), c.ok);
    if (c.ok)
      expected +=
          (c.zone ? "timedatectl set-timezone " : "hostnamectl set-hostname ") + c.value + "\n";
    else
      EXPECT_EQ(r.error().message(), c.zone ? "invalid timezone" : "invalid hostname");
  }
  ASSERT_TRUE(SetNTP(false));
  EXPECT_EQ(tools.calls(), expected + "timedatectl set-ntp false\n");
}

// Without systemd hostnamectl cannot reach hostnamed: the first-run setup then kept the old
// name and built the zone and mail for it.
TEST(HostIdentity, SetHostnameWithoutHostnamedWritesTheFileAndTheKernelsName) {
  if (SystemdRuns()) GTEST_SKIP() << "systemd runs: hostnamectl is the way";
  InSandbox([] {
    // A UTS namespace of its own keeps the new host name away from the machine's kernel.
    if (::unshare(CLONE_NEWUTS) != 0) testing::FailChild("unshare UTS");
    FakeTools tools;
    tools.Add("hostnamectl", "echo 'Failed to connect to bus' >&2; exit 1");
    ASSERT_TRUE(SetHostname("panel.example.test"));
    EXPECT_EQ(ReadText("/etc/hostname"), "panel.example.test\n");
    char name[256] = "";
    // Asks the kernel, since the right text in "/etc/hostname" would not show that the running
    // name changed.
    ASSERT_EQ(::gethostname(name, sizeof name), 0);
    EXPECT_STREQ(name, "panel.example.test");
  });
}

TEST(TimeStatus, ReadsTheZoneFromTheLinkOrTheTimezoneFile) {
  InSandbox([] {
    std::string previous = ServiceManagerStandIn();
    FakeTools tools;
    tools.Add("systemctl", "echo active");
    SetServiceManagerStandIn(tools.path().str());

    ::unlink("/etc/localtime");
    // The zone is the part of the link's target below "/usr/share/zoneinfo/".
    ASSERT_EQ(::symlink("/usr/share/zoneinfo/Europe/Berlin", "/etc/localtime"), 0);
    TimeInfo linked = TimeStatus();
    EXPECT_EQ(linked.Zone, "Europe/Berlin");
    EXPECT_TRUE(linked.NTP);

    ::unlink("/etc/localtime");
    // A plain file has no target to read a zone from, so the name must come from "/etc/timezone",
    // without its line feed.
    WriteFile("/etc/localtime", "TZif");
    WriteFile("/etc/timezone", "Europe/Paris\n");
    tools.Add("systemctl", "echo inactive; exit 3");
    TimeInfo plain = TimeStatus();
    EXPECT_EQ(plain.Zone, "Europe/Paris");
    EXPECT_FALSE(plain.NTP);
    SetServiceManagerStandIn(previous);
  });
}

TEST(ListTimezones, OffersRegionZonesAndTopLevelNames) {
  // Without the zone files there is nothing to list, so the test is skipped rather than failed.
  if (!std::filesystem::is_directory("/usr/share/zoneinfo/Europe")) GTEST_SKIP() << "no tzdata";
  auto zones = ListTimezones();
  EXPECT_TRUE(std::is_sorted(zones.begin(), zones.end()));
  auto has = [&](std::string_view z) {
    return std::find(zones.begin(), zones.end(), z) != zones.end();
  };
  // A zone two levels below its region shows that the listing goes into subdirectories.
  EXPECT_TRUE(has("America/Argentina/Buenos_Aires"));
  EXPECT_TRUE(has("Etc/GMT-14"));
  EXPECT_TRUE(has("UTC"));
  for (const auto& z : zones) {
    SCOPED_TRACE(z);
    // "posix/" and "right/" repeat the whole set of zones, and "US/" holds older aliases, so none
    // of them is offered.
    EXPECT_FALSE(z.starts_with("posix/") || z.starts_with("right/") || z.starts_with("US/"));
    // Data files such as "zone.tab" lie beside the zones and are told apart by their dot; the
    // capital first letter checked next keeps out names such as "leapseconds".
    EXPECT_EQ(z.find('.'), std::string::npos);
    EXPECT_TRUE(z[0] >= 'A' && z[0] <= 'Z');
  }
}

}  // namespace
}  // namespace panel::system
