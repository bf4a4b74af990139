#include "internal/phpfpm/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/php/build.h"
#include "internal/php/ext.h"
#include "internal/system/admin.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/process.h"
#include "internal/system/system.h"

namespace panel::phpfpm {
namespace {

namespace fs = std::filesystem;
using system::testing::InPrivateNamespaces;
using system::testing::InSandbox;
using system::testing::MountTmpfs;
using system::testing::ReadText;
using system::testing::WriteFile;

// Guards the tests that dereference php::ResolveBuild("8.2") without a check of their own; such a
// test has to skip first when this is false.
bool haveDistroFPM() { return php::ResolveBuild("8.2").has_value(); }

// php-fpm -t on a configuration text, as the master would read it.
system::Output fpmTest(const std::string& text, const system::testing::TempDir& dir) {
  // A second call with the same directory overwrites the first text. In the returned Output, err
  // converts to true when the command succeeded, so EXPECT_TRUE(out.err) means that php-fpm
  // accepted the configuration.
  std::string conf = dir / "pool.conf";
  WriteFile(conf, text);
  return system::RunOutputFull(php::ResolveBuild("8.2")->FPM, {"-t", "--fpm-config", conf});
}

// With maxChildren left at 0 the pool gets the default sizing of 10 children, 2 at start and 1 to
// 4 spare. LogDir, Home and Chroot stay empty, which means the account's log directory and no
// cage.
Pool pool(const std::string& slug, int64_t maxChildren = 0) {
  Pool p;
  p.Slug = slug;
  p.PHP.FPMMaxChildren = maxChildren;
  return p;
}

// For 20 the quarter and the half give 5 and 10, so the pool starts with 5. For 1 the count is
// raised to 2, both spare limits become 1, and the start value of 2 is clamped down to 1. 1000 is
// capped at 512, and zero or less takes the defaults.
TEST(PoolSizingTest, TableAndPHPFPMRule) {
  struct Case {
    int64_t m;
    Sizing want;
  } cases[] = {
      {-5, {10, 2, 1, 4}}, {0, {10, 2, 1, 4}},   {1, {2, 1, 1, 1}},
      {2, {2, 1, 1, 1}},   {3, {3, 1, 1, 1}},    {4, {4, 2, 1, 2}},
      {8, {8, 2, 2, 4}},   {20, {20, 5, 5, 10}}, {1000, {512, 128, 128, 256}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m);
    EXPECT_EQ(PoolSizing(c.m), c.want);
  }
  // Running to 600 crosses the cap of 512, so the ordering is checked for the small counts, where
  // the integer divisions round to zero, as well as for the capped ones.
  for (int64_t m = 1; m <= 600; ++m) {
    Sizing z = PoolSizing(m);
    ASSERT_TRUE(z.MinSpare <= z.StartServers && z.StartServers <= z.MaxSpare &&
                z.MaxSpare <= z.MaxChildren)
        << m;
  }
}

TEST(RenderTest, ConfigPassesPHPFPMCheck) {
  if (!haveDistroFPM()) GTEST_SKIP() << "php-fpm8.2 is not installed";
  system::testing::TempDir dir("phpfpm-test");
  std::vector<Pool> pools;
  // The counts cover the smallest sizings, the default (0) and a larger pool. Each pool has its
  // own slug, because the slug names both the section and the socket.
  for (int64_t m : {1, 2, 3, 0, 40}) {
    pools.push_back(pool("s" + std::to_string(m) + ".example", m));
    // The temporary directory exists, so the log paths in the text point somewhere real.
    // RenderConfig also takes the master's error_log directory from the first pool, which the
    // error_log check below relies on.
    pools.back().LogDir = dir.path();
  }
  pools[0].PHP.MemoryLimitMB = 128;
  pools[0].PHP.DateTimezone = "Europe/Berlin";
  std::string text = RenderConfig("www-data", "8.2", dir.path(), pools);
  auto out = fpmTest(text, dir);
  EXPECT_TRUE(out.err) << out.text << "\n" << text;
  EXPECT_NE(text.find("[s1.example]\nuser = www-data\ngroup = www-data\nlisten = "
                      "/run/panel/php/www-data/s1.example.sock\n"),
            std::string::npos);
  EXPECT_NE(text.find("error_log = " + dir.path() + "/php-fpm-8.2.log\n"), std::string::npos);
  EXPECT_NE(text.find("php_admin_value[memory_limit] = 128M\nphp_admin_value[display_errors] = "
                      "Off\nphp_admin_value[date.timezone] = Europe/Berlin\n"),
            std::string::npos);

  // php-fpm really refuses what the sizing must avoid, so the check above means something.
  std::string bad = text;
  // The first match belongs to s1.example, whose sizing is 2 children with start, minimum and
  // maximum spare all 1. Starting 2 exceeds the maximum spare of 1. The searched text is exactly
  // 20 characters long, so only that value changes.
  bad.replace(bad.find("pm.start_servers = 1"), 20, "pm.start_servers = 2");
  EXPECT_FALSE(fpmTest(bad, dir).err);
}

// PHP-FPM reads each account setting from its pool line as exactly the value that was checked.
TEST(RenderTest, AccountSettingsReachThePoolAsChecked) {
  if (!haveDistroFPM()) GTEST_SKIP() << "php-fpm8.2 is not installed";
  system::testing::TempDir dir("phpfpm-test");
  // The values carry quotes, an ampersand, a semicolon, a hash sign, braces, brackets and a tilde,
  // characters where quoting decides how an ini parser reads them. None of them may be reported as
  // a problem, or the comparison below would miss a setting.
  php::AccountIni ini = php::ParseAccountIni(
      "memory_limit = 256M\ndisplay_errors = Off\nhtml_errors = yes\n"
      "error_reporting = E_ALL & ~E_DEPRECATED & ~E_STRICT\ndate.timezone = 'Europe/Berlin'\n"
      "session.cookie_samesite = \"Lax\"\narg_separator.output = \"&amp;\"\n"
      "user_agent = \"Mozilla/5.0 (X11; Linux) #1 {x} [y] ~z\"\nxdebug.mode = debug,develop\n");
  ASSERT_TRUE(ini.Problems.empty()) << php::JoinProblems(ini.Problems);
  Pool p = pool("a.example");
  p.LogDir = dir.path();
  std::string text = RenderConfig("www-data", "8.2", dir.path(), {p}, ini.Settings);
  // The account's lines come after the pool's own php_admin_value lines, in the order in which the
  // account wrote them.
  EXPECT_NE(text.find("php_admin_value[session.save_path] = " + dir.path() +
                      "/tmp\nphp_admin_value[display_errors] = Off\n"
                      "php_value[memory_limit] = 256M\n"),
            std::string::npos)
      << text;
  std::string conf = dir / "pool.conf";
  WriteFile(conf, text);
  // With -tt php-fpm prints the configuration as it understood it. RenderConfig writes each
  // setting's Text, while the loop looks for its Value, so a quoting mistake in the written form
  // shows up as a difference.
  auto tt = system::RunOutputFull(php::ResolveBuild("8.2")->FPM, {"-tt", "--fpm-config", conf});
  ASSERT_TRUE(tt.err) << tt.text;
  for (const auto& s : ini.Settings) {
    SCOPED_TRACE(s.Key);
    EXPECT_NE(tt.text.find("php_value[" + s.Key + "] = " + s.Value + "\n"), std::string::npos)
        << tt.text;
  }
}

// RenderConfig takes the home as an argument and does not look at the pool's Home, so the caller
// passes the path as seen inside the cage: /home/jo, the part after "/." of the recorded one.
// chdir, open_basedir and the temporary directories must all use that inner path.
TEST(RenderTest, JailedPoolAndUnit) {
  Pool p = pool("j.example");
  p.Home = "/var/lib/panel/jails/jo/./home/jo";
  p.Chroot = "/var/lib/panel/jails/jo";
  std::string text = RenderConfig("jo", "8.3", "/home/jo", {p});
  EXPECT_NE(text.find("chroot = /var/lib/panel/jails/jo\nchdir = /home/jo\n"
                      "php_admin_value[open_basedir] = /home/jo/:/tmp/\n"
                      "php_admin_value[upload_tmp_dir] = /home/jo/tmp\n"),
            std::string::npos);

  system::testing::TempDir dir("phpfpm-test");
  // /bin/true stands for the php-fpm program because systemd-analyze also checks that the
  // ExecStart command exists and can be executed.
  std::string unit =
      RenderUnit("alice", "8.2", "/bin/true", "/x/conf.d:/y/conf.d", "/etc/panel/pool.conf");
  EXPECT_NE(unit.find("Environment=PHP_INI_SCAN_DIR=/x/conf.d:/y/conf.d\n"
                      "ExecStart=/bin/true --nodaemonize --fpm-config /etc/panel/pool.conf\n"),
            std::string::npos);
  EXPECT_NE(unit.find("Slice=hosting-alice.slice\nRuntimeDirectory=panel/php/alice\n"),
            std::string::npos);
  // Without the tool the test ends here and still passes, since the text checks above have already
  // run.
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) return;
  // The file has to carry the real unit name, as systemd-analyze takes the unit's name and type
  // from it.
  WriteFile(dir / UnitName("alice", "8.2"), unit);
  auto ok = system::RunOutputFull("systemd-analyze", {"verify", dir / UnitName("alice", "8.2")});
  EXPECT_TRUE(ok.err) << ok.text;
  // A warning can leave the exit status at success, so the output must be empty too.
  EXPECT_EQ(ok.text, "");
  // The tool does reject a broken unit.
  WriteFile(dir / "phpfpm-x-8.2.service", "[Service]\nExecStart=relative/php-fpm\n");
  auto bad = system::RunOutputFull("systemd-analyze", {"verify", dir / "phpfpm-x-8.2.service"});
  EXPECT_FALSE(bad.err);
}

// Installed cuts the name at the last dash after setting a "-zts" ending aside: "bob-x-8.2-zts"
// becomes "bob-x" and "8.2", and the ending is put back on the series. "8.3" has no dash and
// "-8.3" has nothing before it, so both are passed over, and nginx.service does not match the
// pattern.
TEST(InstalledTest, UnitNamesParse) {
  InPrivateNamespaces([] {
    // The empty mount hides the units of the host, so the result can be compared as a whole.
    MountTmpfs("/etc/systemd/system");
    for (auto n : {"phpfpm-bob-8.3.service", "phpfpm-bob-x-8.2-zts.service", "phpfpm-8.3.service",
                   "phpfpm--8.3.service", "nginx.service"}) {
      WriteFile(std::string("/etc/systemd/system/") + n, "");
    }
    auto got = Installed();
    std::sort(got.begin(), got.end());
    std::vector<Master> want = {{"bob", "8.3"}, {"bob-x", "8.2-zts"}};
    EXPECT_EQ(got, want);
  });
}

// The PATH entries and environment that send systemctl to the stand-in.
void useServiceManager(const std::string& state) {
  // For the tests that need a running master. SVCMAN_BIN_DIR must be defined by the build, and the
  // state directory must live as long as the test that passes it.
  system::SetServiceManagerStandIn(SVCMAN_BIN_DIR);
  ::setenv("SVCMAN_STATE", state.c_str(), 1);
}

TEST(ApplyTest, RestartsReloadsAndRollsBack) {
  if (!haveDistroFPM()) GTEST_SKIP() << "php-fpm8.2 is not installed";
  InSandbox([] {
    MountTmpfs("/run");
    ASSERT_TRUE(system::CreateUser("alice", "/bin/sh", "/home/alice"));
    system::SetServiceManagerStandIn("");
    system::testing::FakeTools tools;
    // Because is-enabled fails every time, each successful Apply goes on to call enable, also for
    // a unit enabled before. All other systemctl calls succeed without doing anything, so no
    // master runs in this test.
    tools.Add("systemctl", "[ \"$1\" = is-enabled ] && exit 1; exit 0");
    Manager fpm;
    base::StringWriter log;
    auto first = fpm.Apply("alice", "8.2", {pool("a.example")}, log);
    ASSERT_TRUE(first) << first.error().message() << log.str();
    EXPECT_TRUE(*first);
    // The unit file is new, so systemd has to read it before the unit can be enabled or started,
    // and the changed unit calls for a full restart.
    EXPECT_EQ(tools.calls(),
              "systemctl daemon-reload\nsystemctl is-enabled phpfpm-alice-8.2.service\n"
              "systemctl enable phpfpm-alice-8.2.service\n"
              "systemctl restart phpfpm-alice-8.2.service\n");
    EXPECT_NE(log.str().find("==> php-fpm 8.2 for alice: 1 pool(s)\n"), std::string::npos);
    std::string conf = ConfigPath("alice", "8.2");
    EXPECT_EQ(conf, "/etc/panel/accounts/alice/php/8.2/pool.conf");
    struct stat st {};
    ASSERT_EQ(::stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(::stat(IniDir("alice", "8.2").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_FALSE(fs::exists("/home/alice/configs"));  // nothing generated in the home

    std::string goodConf = ReadText(conf);
    std::string goodUnit = ReadText(UnitPath("alice", "8.2"));
    std::string calls = tools.calls();
    // A second pool changes pool.conf but not the unit, whose text does not depend on the pools.
    // So there is no daemon-reload, and the master is reloaded instead of restarted.
    ASSERT_TRUE(fpm.Apply("alice", "8.2", {pool("a.example"), pool("b.example", 3)}, log));
    EXPECT_EQ(tools.calls().substr(calls.size()),
              "systemctl is-enabled phpfpm-alice-8.2.service\n"
              "systemctl enable phpfpm-alice-8.2.service\n"
              "systemctl reload-or-restart phpfpm-alice-8.2.service\n");

    // A configuration php-fpm refuses (a cage that is not there) leaves both files as they
    // were and restarts nothing.
    goodConf = ReadText(conf);
    // Taken after the second Apply, so that the comparison below covers only the refused one.
    // goodUnit still holds from the first Apply because the second left the unit as it was.
    calls = tools.calls();
    Pool jailed = pool("a.example");
    jailed.Home = "/var/lib/panel/jails/alice/./home/alice";
    jailed.Chroot = "/var/lib/panel/jails/alice";
    auto bad = fpm.Apply("alice", "8.2", {jailed}, log);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(
        bad.error().message().starts_with("php-fpm config invalid (kept previous config): "))
        << bad.error().message();
    EXPECT_EQ(ReadText(conf), goodConf);
    EXPECT_EQ(ReadText(UnitPath("alice", "8.2")), goodUnit);
    // Apply runs the php-fpm check before its first systemctl call, so a refusal leaves the
    // service manager untouched.
    EXPECT_EQ(tools.calls(), calls);

    // The same refusal for a master that never existed leaves no files at all.
    ASSERT_TRUE(system::CreateUser("dave", "/bin/sh", "/home/dave"));
    jailed.Chroot = "/var/lib/panel/jails/dave";
    EXPECT_FALSE(fpm.Apply("dave", "8.2", {jailed}, log));
    // There was no earlier file to save, so restoring means unlinking what Apply had just written.
    EXPECT_FALSE(fs::exists(ConfigPath("dave", "8.2")));
    EXPECT_FALSE(fs::exists(UnitPath("dave", "8.2")));
  });
}

TEST(ReconcileTest, StopsOnlyWhatIsNotWanted) {
  if (!haveDistroFPM()) GTEST_SKIP() << "php-fpm8.2 is not installed";
  InSandbox([] {
    MountTmpfs("/run");
    // One name is the other plus a dash and a suffix, so matching units by prefix instead of by
    // exact user and series would stop the wrong master.
    for (auto u : {"bob", "bob-x"})
      ASSERT_TRUE(system::CreateUser(u, "/bin/sh", std::string("/home/") + u));
    system::SetServiceManagerStandIn("");
    system::testing::FakeTools tools;
    tools.Add("systemctl");
    Manager fpm;
    base::StringWriter log;
    ASSERT_TRUE(fpm.Apply("bob", "8.2", {pool("b.example")}, log));
    ASSERT_TRUE(fpm.Apply("bob-x", "8.2", {pool("x.example")}, log));
    // The content does not matter: Installed goes by the file name alone, and Stop needs only the
    // user and the series.
    WriteFile(UnitPath("bob", "7.4"), "# old master\n");

    std::map<Master, std::vector<Pool>> want;
    want[{"bob-x", "8.2"}] = {pool("x.example")};
    // This master sorts before the 8.2 one in the map, so its failure comes first and shows that
    // Reconcile carries on. Apply gives up on it before writing any file, because no 7.4 build
    // resolves; the test expects a host without one.
    want[{"bob-x", "7.4"}] = {pool("y.example")};
    fpm.Reconcile(want, log);
    EXPECT_NE(log.str().find("!! php-fpm 7.4 for bob-x: PHP 7.4 is not installed\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(UnitPath("bob", "8.2")));
    EXPECT_FALSE(fs::exists(UnitPath("bob", "7.4")));
    EXPECT_FALSE(fs::exists(ConfigPath("bob", "8.2")));
    EXPECT_TRUE(fs::is_directory(IniDir("bob", "8.2")));  // the account's ini files stay
    EXPECT_TRUE(fs::exists(UnitPath("bob-x", "8.2")));
    EXPECT_NE(tools.calls().find("systemctl disable --now phpfpm-bob-8.2.service\n"),
              std::string::npos);
    // The search includes "-x" so that the expected stop of bob's own masters does not match.
    EXPECT_EQ(tools.calls().find("disable --now phpfpm-bob-x"), std::string::npos);
    EXPECT_NE(log.str().find("==> php-fpm 8.2 for bob stopped\n"), std::string::npos);
  });
}

TEST(LiveTest, MasterServesStatusAndScripts) {
  if (!haveDistroFPM()) GTEST_SKIP() << "php-fpm8.2 is not installed";
  if (::access("/usr/bin/cgi-fcgi", X_OK) != 0) GTEST_SKIP() << "cgi-fcgi is not installed";
  InSandbox([] {
    MountTmpfs("/run");
    system::testing::TempDir state("phpfpm-test");
    useServiceManager(state.path());
    ASSERT_TRUE(system::CreateUser("alice", "/bin/sh", "/home/alice"));
    ::chmod("/home/alice", 0711);
    // The script echoes its query and two ini values, so a single response proves that the request
    // parameters arrived, that the pool's memory limit applies and that open_basedir is set.
    WriteFile("/home/alice/www/a.example/index.php",
              "<?php echo 'hello ', $_GET['who'] ?? '', ' ', ini_get('memory_limit'), ' ', "
              "ini_get('open_basedir');");
    Manager fpm;
    base::StringWriter log;
    Pool p = pool("a.example", 2);
    p.PHP.MemoryLimitMB = 64;
    auto r = fpm.Apply("alice", "8.2", {p}, log);
    ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();

    std::string sock = SocketPath("alice", "a.example");
    // Starting with an error lets the loop run at least once. Apply may return before the master
    // has opened its socket, so the status is asked up to 300 times with 100 ms between, about 30
    // seconds.
    base::Result<PoolStatus> st = base::Err("not yet");
    for (int i = 0; i < 300 && !st; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      st = FetchStatus(sock);
    }
    ASSERT_TRUE(st) << st.error().message() << "\n" << log.str();
    EXPECT_GE(st->Total, 1);
    EXPECT_GE(st->Idle + st->Active, 1);

    // cgi-fcgi builds the request from its own environment, which is why env sets the CGI
    // variables. The path is the real one, as this pool has no chroot.
    auto out = system::RunOutput(
        "env", {"SCRIPT_FILENAME=/home/alice/www/a.example/index.php", "REQUEST_METHOD=GET",
                "QUERY_STRING=who=world", "cgi-fcgi", "-bind", "-connect", sock});
    ASSERT_TRUE(out) << out.error().message();
    // The blank line that ends the headers is part of the searched text, so the match has to begin
    // at the start of the body.
    EXPECT_NE(out->find("\r\n\r\nhello world 64M /home/alice/:/tmp/"), std::string::npos) << *out;
    auto after = FetchStatus(sock);
    ASSERT_TRUE(after);
    // The script request and the second status request are connections of their own, so the
    // counter must have grown since the first answer.
    EXPECT_GT(after->Accepted, st->Accepted);

    // A plain reload keeps serving.
    ASSERT_TRUE(fpm.Apply("alice", "8.2", {p}, log));
    ASSERT_TRUE(fpm.Stop("alice", "8.2", log));
    bool gone = false;
    // Stopping may take a moment as well, so the loop waits for the first failed status request,
    // within the same 30 seconds.
    for (int i = 0; i < 300 && !gone; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      gone = !FetchStatus(sock);
    }
    EXPECT_TRUE(gone);
    EXPECT_TRUE(Installed().empty());
  });
}

// One request for the script through the pool's socket; the body after the headers.
std::string serve(const std::string& sock, const std::string& script) {
  // A failed run comes back as text starting with "!! " instead of ending the test, so callers can
  // poll until the pool answers. Four characters are skipped for the blank line, and an answer
  // without one is returned whole.
  auto out = system::RunOutput("env", {"SCRIPT_FILENAME=" + script, "REQUEST_METHOD=GET",
                                       "cgi-fcgi", "-bind", "-connect", sock});
  if (!out) return "!! " + out.error().message();
  size_t body = out->find("\r\n\r\n");
  return body == std::string::npos ? *out : out->substr(body + 4);
}

// The probe: a shared library that records, as its constructor runs, the user id it runs as.
// Whatever loads it (an extension line, a Zend extension line) leaves the marker.
void buildProbe(const std::string& so, const std::string& marker) {
  std::string src = so + ".c";
  WriteFile(src,
            "#include <stdio.h>\n#include <unistd.h>\n"
            "__attribute__((constructor)) static void probe(void) {\n"
            "  FILE* f = fopen(\"" +
                marker +
                "\", \"a\");\n"
                "  if (f) { fprintf(f, \"uid %d\\n\", (int)getuid()); fclose(f); }\n}\n");
  // A constructor runs as soon as the library is loaded, before PHP can find that it is no PHP
  // extension, so the marker appears even when PHP then rejects it. The ASSERT leaves only this
  // helper, not the calling test.
  auto cc = system::RunOutputFull("cc", {"-shared", "-fPIC", "-o", so, src});
  ASSERT_TRUE(cc.err) << cc.text;
}

// An account's php.ini text never makes the root master, or the root configuration check,
// load anything: not when it is saved (refused, naming the line), and not when an earlier
// version left it in the master's scan directory (moved aside before the master reads it),
// while its plain settings still reach the pool.
TEST(AccountIniTest, NoAccountTextLoadsInTheRootMaster) {
  if (!haveDistroFPM()) GTEST_SKIP() << "php-fpm8.2 is not installed";
  if (::access("/usr/bin/cgi-fcgi", X_OK) != 0) GTEST_SKIP() << "cgi-fcgi is not installed";
  if (::access("/usr/bin/cc", X_OK) != 0) GTEST_SKIP() << "no C compiler for the probe";
  InSandbox([] {
    MountTmpfs("/run");
    system::testing::TempDir state("phpfpm-test");
    useServiceManager(state.path());
    ASSERT_TRUE(system::CreateUser("alice", "/bin/sh", "/home/alice"));
    ::chmod("/home/alice", 0711);
    const std::string evil = "/home/alice/evil.so";
    const std::string marker = "/run/probe/marker";
    // The directory is made writable for every user, so that a probe loaded by one of alice's
    // workers could leave its marker just as one loaded by root would.
    fs::create_directories("/run/probe");
    ::chmod("/run/probe", 01777);
    buildProbe(evil, marker);
    ASSERT_EQ(::chown(evil.c_str(), system::Lookup("alice")->UID, system::Lookup("alice")->GID), 0);
    WriteFile("/home/alice/www/a.example/index.php",
              "<?php echo ini_get('memory_limit'), ' ', ini_get('open_basedir');");
    Manager fpm;
    base::StringWriter log;
    // The pool sets no memory limit of its own, which leaves room for the account's value at the
    // end of the test.
    Pool p = pool("a.example", 2);
    // This first Apply creates the configuration and the ini directory that the checks below read.
    auto first = fpm.Apply("alice", "8.2", {p}, log);
    ASSERT_TRUE(first) << first.error().message() << "\n" << log.str();
    std::string fpmProgram = php::ResolveBuild("8.2")->FPM;
    std::string conf = ConfigPath("alice", "8.2");
    std::string scan = php::ResolveBuild("8.2")->ConfD + ":" + IniDir("alice", "8.2");

    // What php-fpm -t as root makes of the text in a scan directory it reads.
    system::testing::TempDir raw("phpfpm-test");
    // The text sits alone in a separate scan directory, apart from the master's. The marker is
    // removed before the run so that an old one cannot count, and after it so that the later
    // checks for an empty marker concern only what Apply, the check and the pool did.
    auto rootCheckLoads = [&](const std::string& text) {
      fs::remove(marker);
      WriteFile(raw / "90-user.ini", text);
      (void)system::RunOutputFull(
          "env", {"PHP_INI_SCAN_DIR=" + raw.path(), fpmProgram, "-t", "--fpm-config", conf});
      bool loaded = ReadText(marker).find("uid 0") != std::string::npos;
      fs::remove(marker);
      return loaded;
    };

    // Where loadsRaw is false, PHP does not take the extension line as a startup directive: it
    // lies inside a quoted value, or in a PATH or HOST section, which applies only to matching
    // requests. Saving must refuse those texts as well.
    struct Case {
      std::string name;
      std::string text;
      std::string line;  // the line the refusal names
      bool loadsRaw;     // whether PHP, reading the text as it stands, loads the probe
    } cases[] = {
        {"the attack: a bare carriage return", "memory_limit = 256M\rextension=" + evil, "line 1 (",
         true},
        {"carriage return and line feed", "memory_limit = 256M\r\nextension=" + evil, "line 1 (",
         true},
        {"a line of its own", "memory_limit = 256M\nextension=" + evil, "line 2 (", true},
        {"another case and spacing", "memory_limit = 256M\n  EXTENSION   =   " + evil, "line 2 (",
         true},
        {"a Zend extension", "zend_extension=" + evil, "line 1 (", true},
        {"a backslash at the line end", "memory_limit = 256M \\\nextension=" + evil,
         "line 2 (\"extension=", true},
        {"a quoted value over two lines", "date.timezone = \"UTC\nextension=" + evil + "\nx=\"",
         "line 1 (", false},
        {"a quote left open", "date.timezone = \"UTC\n\"\nextension=" + evil, "line 1 (", true},
        {"a section of its own", "[php]\nextension=" + evil, "line 1 (", true},
        {"a path section", "[PATH=/]\nextension=" + evil, "line 1 (", false},
        {"a host section", "[HOST=x]\nextension=" + evil, "line 1 (", false},
        {"an expansion of an earlier line", "x = /home/alice\nextension=${x}/evil.so", "line 1 (",
         true},
    };
    std::string sock = SocketPath("alice", "a.example");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The probe works: the text as it stands, read by root, loads it or not.
      EXPECT_EQ(rootCheckLoads(c.text), c.loadsRaw);

      auto saved = php::WriteUserIni("alice", "8.2", c.text);
      ASSERT_FALSE(saved);
      EXPECT_TRUE(saved.error().message().starts_with("line ")) << saved.error().message();
      EXPECT_NE(saved.error().message().find(c.line), std::string::npos) << saved.error().message();

      // Left in the master's scan directory by an earlier version, the text is moved aside
      // before the check and the restart read it.
      WriteFile(IniDir("alice", "8.2") + "/90-user.ini", c.text);
      // A fresh log for each case, so a problem line from an earlier round cannot satisfy the
      // search.
      log = base::StringWriter();
      auto r = fpm.Apply("alice", "8.2", {p}, log);
      ASSERT_TRUE(r) << r.error().message() << "\n" << log.str();
      EXPECT_NE(log.str().find("!! php.ini of alice (PHP 8.2): "), std::string::npos) << log.str();
      EXPECT_FALSE(fs::exists(IniDir("alice", "8.2") + "/90-user.ini"));
      // Repeats the configuration check with the same scan directories that Apply uses, so the
      // empty marker below covers this run too.
      auto check = system::RunOutputFull(
          "env", {"PHP_INI_SCAN_DIR=" + scan, fpmProgram, "-t", "--fpm-config", conf});
      EXPECT_TRUE(check.err) << check.text;
      std::string out;
      // Waits for an answer that contains the open_basedir value, since the pool may still be
      // reloading when Apply returns.
      for (int i = 0; i < 300; ++i) {
        out = serve(sock, "/home/alice/www/a.example/index.php");
        if (out.find("/home/alice/") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_NE(out.find(" /home/alice/:/tmp/"), std::string::npos) << out;
      // Here the marker must be empty altogether, not just free of "uid 0": neither the master nor
      // a worker running as alice may have loaded the probe.
      EXPECT_EQ(ReadText(marker), "");
    }

    // A plain setting still takes effect, as a php_value line of the pool.
    ASSERT_TRUE(php::WriteUserIni("alice", "8.2", "memory_limit = 256M\n"));
    log = base::StringWriter();
    ASSERT_TRUE(fpm.Apply("alice", "8.2", {p}, log)) << log.str();
    EXPECT_EQ(log.str().find("!! "), std::string::npos) << log.str();
    auto tt = system::RunOutputFull(
        "env", {"PHP_INI_SCAN_DIR=" + scan, fpmProgram, "-tt", "--fpm-config", conf});
    EXPECT_NE(tt.text.find("php_value[memory_limit] = 256M"), std::string::npos) << tt.text;
    std::string out;
    // During a reload a worker with the old settings may still answer, so the loop waits for the
    // new limit rather than for the first reply.
    for (int i = 0; i < 300; ++i) {
      out = serve(sock, "/home/alice/www/a.example/index.php");
      if (out.starts_with("256M ")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The comparison is exact, so a PHP warning printed into the body would fail it too.
    EXPECT_EQ(out, "256M /home/alice/:/tmp/");
    EXPECT_EQ(ReadText(marker), "");
    ASSERT_TRUE(fpm.Stop("alice", "8.2", log));
  });
}

// Needs neither php-fpm nor the sandbox: the directory itself is missing, so connecting fails, and
// the system's reason must reach the caller's message.
TEST(FetchStatusTest, MissingSocket) {
  auto r = FetchStatus("/nonexistent/dir/x.sock");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("no such file or directory"), std::string::npos)
      << r.error().message();
}

}  // namespace
}  // namespace panel::phpfpm
