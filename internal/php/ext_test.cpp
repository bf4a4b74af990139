/*
 * Exercises the PHP extension and ini functions against throwaway directories and sandboxed system
 * paths, comparing the files they write with exact expected text. The server tests build a Build
 * whose paths lie under a temporary directory, while the account tests create a user and work in
 * the real /etc/panel tree, so they run inside InSandbox. Steps within a test build on each other:
 * later checks read the switches and settings that earlier calls left on disk, so reordering calls
 * changes what is expected. The last part installs the command-line wrappers and checks which
 * series each version list gives.
 */
#include "internal/php/ext.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/system.h"

namespace panel::php {
namespace {

namespace fs = std::filesystem;
using system::testing::InPrivateNamespaces;
using system::testing::InSandbox;
using system::testing::MountTmpfs;
using system::testing::ReadText;
using system::testing::WriteFile;

// The key matches in any case and with blanks or a tab around it, while a commented-out extension
// line stays. The content flag is about what is left: memory_limit or extension_dir sets it,
// comments and blank lines alone do not. The text ends in exactly one newline, so even empty input
// gives "\n".
TEST(StripExtLinesTest, Table) {
  struct Case {
    const char* in;
    const char* out;
    bool content;
  } cases[] = {
      {"Extension = redis.so\nmemory_limit=512M", "memory_limit=512M\n", true},
      {"; only a comment\nzend_extension=xdebug.so\r\n", "; only a comment\n", false},
      {";extension=gd.so\n\n  EXTENSION\t= x.so", ";extension=gd.so\n", false},
      {"extension_dir=/opt/x\r\n", "extension_dir=/opt/x\n", true},
      // PHP ends a line at a bare carriage return too.
      {"memory_limit = 1G\rextension=/home/x/evil.so\r", "memory_limit = 1G\n", true},
      {"", "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Stripped s = StripExtLines(c.in);
    EXPECT_EQ(s.text, c.out);
    EXPECT_EQ(s.content, c.content);
  }
}

// Only fills in paths and creates nothing on disk. ConfD therefore does not exist until some call
// writes to it, which the tests rely on to tell a fresh build from one already configured.
Build fakeBuild(const std::string& dir, bool zts = false) {
  return Build{.Series = zts ? "8.3-zts" : "8.3",
               .Dir = dir,
               .FPM = dir + "/sbin/php-fpm",
               .CLI = dir + "/bin/php",
               .CGI = dir + "/bin/php-cgi",
               .LibDir = dir + "/lib",
               .ConfD = dir + "/etc/conf.d",
               .ExtDir = dir + "/lib/php/extensions/no-debug-20230831",
               .ZTS = zts,
               .Distro = false};
}

TEST(ServerExtensionsTest, FilesAndDefaults) {
  system::testing::TempDir dir("php-test");
  for (const char* d : {"8.3.14", "8.3.14-zts"}) {
    for (const char* so : {"gd", "opcache", "ioncube_loader", "snmp", "intl", "redis"}) {
      // The modules are empty files, so the listing can depend only on their names and place. The
      // directory has to match the ExtDir that fakeBuild composes.
      WriteFile(dir / (std::string(d) + "/lib/php/extensions/no-debug-20230831/" + so + ".so"), "");
    }
  }
  Build b = fakeBuild(dir / "8.3.14");
  Build z = fakeBuild(dir / "8.3.14-zts", true);
  EXPECT_EQ(AvailableExtensions(b),
            (std::vector<std::string>{"gd", "intl", "ioncube_loader", "opcache", "redis", "snmp"}));
  // snmp.so is on disk for this build too, but a thread-safe build must not offer it.
  EXPECT_EQ(AvailableExtensions(z),
            (std::vector<std::string>{"gd", "intl", "ioncube_loader", "opcache", "redis"}));

  // The number in the file name sets the load order, since PHP reads its scan directory
  // alphabetically: ioncube_loader at 00 comes ahead of opcache at 20. Those two are loaded with
  // zend_extension, gd with plain extension.
  struct Case {
    const char* name;
    const char* file;
    const char* text;
  } cases[] = {
      {"ioncube_loader", "00-ioncube_loader.ini",
       "; Panel-managed\nzend_extension=ioncube_loader.so\n"},
      {"opcache", "20-opcache.ini", "; Panel-managed\nzend_extension=opcache.so\n"},
      {"gd", "20-gd.ini", "; Panel-managed\nextension=gd.so\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(EnableServer(b, c.name, true));
    EXPECT_EQ(ReadText(b.ConfD + "/" + c.file), c.text);
  }
  EXPECT_EQ(ServerEnabled(b), (std::set<std::string>{"gd", "ioncube_loader", "opcache"}));
  // Leaves b with ioncube_loader and opcache on and gd off, the state the EnableDefaults check on
  // b needs further down.
  ASSERT_TRUE(EnableServer(b, "gd", false));
  ASSERT_TRUE(EnableServer(b, "gd", false));  // already gone: no error
  // Names with a hyphen, a capital, nothing at all or a path part are refused. They are tried on
  // z, which has no ConfD yet, so any file written for them would show.
  for (auto bad : {"pdo-mysql", "Intl", "", "../x"}) {
    SCOPED_TRACE(bad);
    auto r = EnableServer(z, bad, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid argument");
  }
  // Also the precondition for the next step: z must still be untouched to count as a fresh build.
  EXPECT_FALSE(fs::exists(z.ConfD));

  // A fresh build gets the defaults it ships; one with any switch set keeps its choice.
  base::StringWriter log;
  // Of the five extensions z offers, gd, intl and opcache are switched on; ioncube_loader and
  // redis stay off.
  EnableDefaults(z, &log);
  EXPECT_EQ(log.str(), "==> enabled default extensions: gd intl opcache\n");
  EXPECT_TRUE(fs::exists(z.ConfD + "/30-mysql.ini"));
  EXPECT_NE(
      ReadText(z.ConfD + "/35-tls.ini").find("curl.cainfo = /etc/ssl/certs/ca-certificates.crt\n"),
      std::string::npos);
  // A null log is accepted. gd, switched off above, must not come back, yet the MySQL ini file is
  // still written.
  EnableDefaults(b, nullptr);
  EXPECT_EQ(ServerEnabled(b), (std::set<std::string>{"ioncube_loader", "opcache"}));
  EXPECT_TRUE(fs::exists(b.ConfD + "/30-mysql.ini"));

  EXPECT_TRUE(ReadServerIni(b).starts_with("; Server-wide PHP 8.3 default directives"));
  // An extension line is dropped without an error here, unlike in an account's php.ini, where it
  // makes the whole save fail.
  ASSERT_TRUE(WriteServerIni(b, "extension=evil.so\nmemory_limit = 1G\n"));
  EXPECT_EQ(ReadServerIni(b), "memory_limit = 1G\n");
  // Once the extension line is gone only a comment is left, so the file is removed instead of
  // being kept without directives.
  ASSERT_TRUE(WriteServerIni(b, "; nothing\nextension=x.so"));
  EXPECT_FALSE(fs::exists(b.ConfD + "/50-panel-defaults.ini"));
}

// The distribution's PHP names its ini files by priority (10-opcache.ini, 10-pdo.ini,
// 20-curl.ini), each a link into mods-available: all of them count as enabled, switching one on
// again adds no second file, and switching it off removes the link only.
TEST(ServerExtensionsTest, TheDistributionsIniFilesCount) {
  std::string debian;
  // There is no break, so the last match wins: with 8.2 and 8.4 both installed, 8.4 is used.
  for (const char* v : {"8.2", "8.3", "8.4"})
    if (fs::exists(std::string("/etc/php/") + v + "/cli/conf.d/10-opcache.ini"))
      debian = std::string("/etc/php/") + v + "/cli/conf.d";
  if (debian.empty()) GTEST_SKIP() << "no Debian PHP here";
  system::testing::TempDir dir("php-debian");
  Build b = fakeBuild(dir / "8.2.0");
  fs::create_directories(b.ConfD);
  // The links have to be copied as links; following them would leave plain files, and read_symlink
  // below would fail.
  fs::copy(debian, b.ConfD, fs::copy_options::copy_symlinks | fs::copy_options::recursive);
  std::set<std::string> shipped;
  for (const auto& e : fs::directory_iterator(b.ConfD)) {
    std::string n = e.path().filename();
    // Drops the three-byte "NN-" prefix and the four-byte ".ini": "10-opcache.ini" has 14 bytes,
    // so 7 are taken from offset 3, giving "opcache".
    shipped.insert(n.substr(3, n.size() - 7));
  }
  ASSERT_TRUE(shipped.count("opcache") && shipped.count("pdo"));
  ASSERT_TRUE(EnsureMySQLSocket(b));
  ASSERT_TRUE(WriteServerIni(b, "memory_limit = 1G\n"));
  // The set was taken before the two calls above, so this shows that the panel's own ini files are
  // not counted as extensions.
  EXPECT_EQ(ServerEnabled(b), shipped);

  ASSERT_TRUE(EnableServer(b, "opcache", true));
  EXPECT_FALSE(fs::exists(b.ConfD + "/20-opcache.ini"));
  // Read before the switch-off, because the link is gone afterwards.
  std::string target = fs::read_symlink(b.ConfD + "/10-pdo.ini");
  ASSERT_TRUE(EnableServer(b, "pdo", false));
  // symlink_status looks at the link itself. A plain exists follows it and would also report a
  // dangling link as missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(b.ConfD + "/10-pdo.ini")));
  // If the target is absolute, the path operator discards ConfD and uses the target alone; a
  // relative one is resolved against ConfD.
  EXPECT_TRUE(fs::exists(fs::path(b.ConfD) / target)) << "the distribution's file stays";
  EXPECT_FALSE(ServerEnabled(b).count("pdo"));
  EXPECT_TRUE(ServerEnabled(b).count("opcache"));
}

TEST(UserIniTest, AllowListAndRootOwnedTree) {
  InSandbox([] {
    MountTmpfs("/usr/local/bin");
    ASSERT_TRUE(system::CreateUser("bob", "/bin/sh", "/home/bob"));
    auto ids = *system::Lookup("bob");
    EXPECT_TRUE(ReadUserIni("bob", "8.2").starts_with("; Per-user PHP 8.2 settings"));
    struct Case {
      const char* text;
      const char* err;  // expected in the error; empty: saved
    } cases[] = {
        {"memory_limit = 77M\nDisplay_Errors=On\n; extension_dir=/x\n", ""},
        {"extension=evil.so\nmemory_limit=77M",
         "line 1 (\"extension=evil.so\"): extensions can't be loaded from php.ini; switch them "
         "on with the extension toggles"},
        {"memory_limit = 77M\rextension=/home/bob/evil.so", "line 1 ("},
        {"extension_dir = /home/bob/lib", "\"extension_dir\" can't be set per account"},
        {"open_basedir = /", "\"open_basedir\" can't be set per account"},
        {"auto_prepend_file=/home/bob/x.php", "\"auto_prepend_file\" can't be set per account"},
        {"session.save_path=/etc", "\"session.save_path\" can't be set per account"},
        {"[HOST=x]\nmemory_limit=1G", "line 1 (\"[HOST=x]\"): sections"},
        {"memory_limit=${HOME}", "line 1 (\"memory_limit=${HOME}\"): \"$\" is not allowed"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      std::string before = ReadUserIni("bob", "8.2");
      auto r = WriteUserIni("bob", "8.2", c.text);
      std::string err = r ? "" : r.error().message();
      // Only the first case saves. Each later one must leave that text as it was, which is why the
      // check after the loop can still expect it.
      if (*c.err == 0) {
        EXPECT_EQ(err, "");
      } else {
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
        EXPECT_EQ(ReadUserIni("bob", "8.2"), before);
      }
    }
    // Saved in the panel's own form, outside the directory the root master reads.
    EXPECT_EQ(ReadUserIni("bob", "8.2"),
              "memory_limit = 77M\ndisplay_errors = On\n; extension_dir=/x\n");
    std::string dir = UserIniDir("bob", "8.2");
    EXPECT_EQ(dir, "/etc/panel/accounts/bob/php/8.2/conf.d");
    EXPECT_EQ(UserSettingsDir("bob", "8.2"), "/etc/panel/accounts/bob/php/8.2/user.d");
    EXPECT_FALSE(fs::exists(dir + "/90-user.ini"));
    struct stat st {};
    ASSERT_EQ(::stat((UserSettingsDir("bob", "8.2") + "/90-user.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_TRUE(EnableUser("bob", "8.2", "opcache", true));
    for (const std::string& d : {dir, UserSettingsDir("bob", "8.2")}) {
      ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_gid, (gid_t)ids.GID);
      // Root owns the directories and the account's group may read and enter them but not write,
      // so the account can't add ini files itself. The mask keeps the setuid, setgid and sticky
      // bits in the comparison.
      EXPECT_EQ(st.st_mode & 07777, 0750u);
    }
    EXPECT_EQ(ReadText(dir + "/20-opcache.ini"),
              "; Panel-managed (per-user)\nzend_extension=opcache.so\n");
    EXPECT_EQ(UserEnabled("bob", "8.2"), (std::set<std::string>{"opcache"}));
    EXPECT_FALSE(EnableUser("bob", "../8.2", "gd", true));
    EXPECT_FALSE(EnableUser("../bob", "8.2", "gd", true));
    ASSERT_TRUE(EnableUser("bob", "8.2", "opcache", false));
    ASSERT_TRUE(WriteUserIni("bob", "8.2", "memory_limit = 77M\n"));
    EXPECT_EQ(LoadUserIni("bob", "8.2").Settings.size(), 1u);

    // The account's own command-line PHP reads its directories through the wrapper.
    auto distro = ResolveBuild("8.2");
    // Without a PHP 8.2 on the machine the wrapper part is left out and the test still passes.
    if (!distro) return;
    base::StringWriter log;
    ASSERT_TRUE(InstallCLIWrappers({{"8.2", distro->Dir, distro->CLI}}, "8.2", log));
    auto out = system::RunOutput("runuser", {"-u", "bob", "--", "/usr/local/bin/php8.2", "-r",
                                             "echo ini_get('memory_limit');"});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "77M");
    // Run as root, the default wrapper must not pick up bob's 77M.
    auto root = system::RunOutput("/usr/local/bin/php", {"-r", "echo ini_get('memory_limit');"});
    ASSERT_TRUE(root);
    EXPECT_NE(*root, "77M");
  });
}

// Directives an earlier version kept in the master's scan directory move out of it before a
// master reads it again: to the account's settings when they pass, else set aside unread.
TEST(UserIniTest, EarlierFilesLeaveTheMastersDirectory) {
  InSandbox([] {
    ASSERT_TRUE(system::CreateUser("bob", "/bin/sh", "/home/bob"));
    std::string legacy = UserIniDir("bob", "8.2") + "/90-user.ini";
    struct Case {
      const char* name;
      const char* old;
      size_t settings;
      bool setAside;
    } cases[] = {
        {"passes", "memory_limit=300M\n", 1, false},
        {"refused", "memory_limit=300M\rextension=/home/bob/evil.so\n", 0, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case starts without the settings or set-aside file of the one before.
      fs::remove_all("/etc/panel/accounts/bob");
      WriteFile(legacy, c.old);
      // Loading is what triggers the move. In the refused case the text has a single "\n", so the
      // parser sees one line, and the carriage return in it refuses all of it: no setting, not
      // even memory_limit, and one problem.
      AccountIni got = LoadUserIni("bob", "8.2");
      EXPECT_FALSE(fs::exists(legacy));
      EXPECT_EQ(got.Settings.size(), c.settings);
      std::string aside = "/etc/panel/accounts/bob/php/8.2/90-user.ini.refused";
      EXPECT_EQ(fs::exists(aside), c.setAside);
      EXPECT_EQ(got.Problems.empty(), !c.setAside) << JoinProblems(got.Problems);
      // The editor shows what was there, for the account to put right.
      EXPECT_NE(ReadUserIni("bob", "8.2").find("memory_limit"), std::string::npos);
      if (c.setAside) {
        EXPECT_EQ(ReadText(aside), c.old);
        // A successful save replaces the refused text, so the set-aside file goes away.
        ASSERT_TRUE(WriteUserIni("bob", "8.2", "memory_limit = 300M\n"));
        EXPECT_FALSE(fs::exists(aside));
      }
    }
  });
}

TEST(CLIWrappersTest, DefaultAndThreadSafeSeries) {
  InPrivateNamespaces([] {
    MountTmpfs("/usr/local/bin");
    struct Case {
      std::vector<CLIVersion> versions;
      std::string def;
      std::vector<std::string> files;
      std::string phpRuns;  // series /usr/local/bin/php runs; empty: not written
      std::string line;
    } cases[] = {
        {{{"8.2", "/opt/panel/php/8.2.30", ""},
          {"8.3", "/opt/panel/php/8.3.14", ""},
          {"8.3-zts", "/opt/panel/php/8.3.14-zts", ""}},
         "8.2",
         {"php", "php8.2", "php8.3"},
         "8.2",
         "==> php CLI wrappers installed for [8.2 8.3] (default php → 8.2)\n"},
        {{{"8.2", "/opt/panel/php/8.2.30", ""}, {"8.3", "/opt/panel/php/8.3.14", ""}},
         "",
         {"php", "php8.2", "php8.3"},
         "8.3",
         "==> php CLI wrappers installed for [8.2 8.3] (default php → 8.3)\n"},
        {{{"8.3-zts", "/opt/panel/php/8.3.14-zts", ""}},
         "8.3-zts",
         {},
         "",
         "==> php CLI wrappers installed for [] (default php → 8.3-zts)\n"},
    };
    // A thread-safe series gets no wrapper. With no default given, php runs 8.3 of the two listed;
    // with only 8.3-zts nothing is written, though the log still names it as default.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.line);
      for (const auto& e : fs::directory_iterator("/usr/local/bin")) fs::remove(e.path());
      base::StringWriter log;
      ASSERT_TRUE(InstallCLIWrappers(c.versions, c.def, log));
      EXPECT_EQ(log.str(), c.line);
      std::vector<std::string> files;
      for (const auto& e : fs::directory_iterator("/usr/local/bin")) {
        files.push_back(e.path().filename().string());
        EXPECT_EQ(fs::status(e.path()).permissions(), fs::perms(0755));
      }
      // Directory iteration has no fixed order, so the names are sorted before comparing.
      std::sort(files.begin(), files.end());
      EXPECT_EQ(files, c.files);
      if (!c.phpRuns.empty()) {
        EXPECT_NE(ReadText("/usr/local/bin/php").find("series='" + c.phpRuns + "'"),
                  std::string::npos);
      }
    }
    // Depends on the zts-only case being last in the table, and on ReadText giving an empty string
    // for a file that does not exist.
    std::string text = ReadText("/usr/local/bin/php8.3");
    if (!text.empty()) FAIL() << "the zts-only case must leave nothing";
    // With the third field empty, the program is taken from the build directory as bin/php. The
    // quoted "$@" passes arguments containing blanks on unsplit.
    EXPECT_TRUE(WrapperText({"8.3", "/opt/panel/php/8.3.14", ""})
                    .ends_with("exec '/opt/panel/php/8.3.14/bin/php' \"$@\"\n"));
  });
}

}  // namespace
}  // namespace panel::php
