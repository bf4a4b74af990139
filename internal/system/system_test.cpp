#include "internal/system/system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::system {
namespace {

using namespace std::chrono_literals;
using testing::FakeTools;
using testing::TempDir;

bool systemdRunsHere() { return SystemdRuns(); }

// A fake service manager installed as the stand-in for the length of a test.
class FakeServiceManager {
 public:
  FakeServiceManager() : previous(ServiceManagerStandIn()) {
    SetServiceManagerStandIn(tools.path().str());
  }
  // The destructor body runs before tools is destroyed, so the global setting no longer names its
  // directory by then.
  ~FakeServiceManager() { SetServiceManagerStandIn(previous); }
  FakeTools tools;

 private:
  std::string previous;
};

// The start-up check that spares the panel a debconf-set-selections run: only a stanza of the
// question itself, with that value, counts.
TEST(DebconfHolds, FindsTheQuestionsOwnValue) {
  // The base:: is needed: the using declaration above makes the bare name mean testing::TempDir.
  base::TempDir dir{"debconf"};
  std::string path = dir.path() + "/config.dat";
  // A blank line ends a stanza. In "not answered" the "Value: false" belongs to the stanza "other"
  // and must not be taken as the answer; in "answered" the "Value: x" of a/b comes first and must
  // be passed over.
  struct Case {
    const char* name;
    std::string text;
    bool want;
  } cases[] = {
      {"answered",
       "Name: a/b\nValue: x\n\nName: man-db/auto-update\nTemplate: man-db/auto-update\n"
       "Value: false\nOwners: man-db\n",
       true},
      {"not answered",
       "Name: man-db/auto-update\nTemplate: man-db/auto-update\nOwners: man-db\n\n"
       "Name: other\nValue: false\n",
       false},
      {"other answer", "Name: man-db/auto-update\nValue: true\n", false},
      {"longer name", "Name: man-db/auto-update-x\nValue: false\n", false},
      {"crlf", "Name: man-db/auto-update\r\nValue: false\r\n", true},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same path, so the check has to read the file anew on each call.
    ASSERT_TRUE(base::WriteFileAtomic(path, c.text, 0600));
    EXPECT_EQ(DebconfHolds(path, "man-db/auto-update", "false"), c.want);
  }
  // A file that is not there counts as the value not being held.
  EXPECT_FALSE(DebconfHolds(dir.path() + "/missing.dat", "man-db/auto-update", "false"));
}

TEST(RunOutput, ReturnsOutputUntrimmed) {
  auto out = RunOutput("printf", {"active\n"});
  ASSERT_TRUE(out) << out.error().message();
  // The line end stays, so a caller that compares the answer with a word has to trim it first.
  EXPECT_EQ(*out, "active\n");
}

TEST(RunOutput, FailureNamesCommandAndKeepsOutput) {
  if (systemdRunsHere()) GTEST_SKIP() << "the stand-in is off while systemd runs";
  FakeServiceManager svc;
  // The script prints before it fails, so both halves of the Output are filled: err has the
  // command, its arguments in brackets and the status, while text keeps what was printed.
  svc.tools.Add("systemctl", "echo inactive; exit 3");
  Output out = RunOutputFull("systemctl", {"is-active", "x"});
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.err.error().message(), "systemctl [is-active x]: exit status 3");
  EXPECT_EQ(out.text, "inactive\n");
}

TEST(RunOutput, AFailureWithTheOutputDroppedEndsWithTheToolsLastLine) {
  if (systemdRunsHere()) GTEST_SKIP() << "the stand-in is off while systemd runs";
  FakeServiceManager svc;
  // In the first case "Stopping" is written before the "Unit" line, and only the latter joins the
  // message. A silent tool leaves the message ending at the status, without a trailing colon.
  struct Case {
    const char* name;
    const char* script;
    const char* err;
  } cases[] = {
      {"last line", "echo Stopping; echo 'Unit x.service not loaded.' >&2; exit 5",
       "systemctl [stop x]: exit status 5: Unit x.service not loaded."},
      {"silent", "exit 5", "systemctl [stop x]: exit status 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Adding the same name again has to replace the script of the previous case.
    svc.tools.Add("systemctl", c.script);
    auto r = Systemctl({"stop", "x"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(RunOutput, MissingProgramRunsNothing) {
  // The lookup fails before anything starts, so the message names the program alone, with neither
  // arguments nor an exit status.
  Output out = RunOutputFull("no-such-program-here", {"a"});
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.err.error().message(), "command \"no-such-program-here\" not found");
  EXPECT_EQ(out.text, "");
}

TEST(RunOutput, FallsBackToSystemDirectories) {
  // With PATH pointing at an empty directory, ip can be found only by a lookup that also tries
  // system directories by itself.
  TempDir empty("system-test");
  // The old value is put back before the first ASSERT, because a failing ASSERT leaves the test at
  // once and later tests would run with the empty PATH.
  std::string old = std::getenv("PATH");
  ::setenv("PATH", empty.str().c_str(), 1);
  auto out = RunOutput("ip", {"-V"});  // /usr/sbin/ip
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->find("ip"), std::string::npos);
}

TEST(RunStream, InterleavesBothStreamsAndAddsAptVariables) {
  ::setenv("DEBIAN_FRONTEND", "dialog", 1);
  // The "dialog" set in the test's own environment must lose to the value given to the command.
  // The script ends with cat, which returns at once only because its input is empty; on an
  // inherited terminal it would wait.
  base::StringWriter w;
  auto r = RunStream(
      w, "sh", {"-c", "echo out; echo err >&2; echo $DEBIAN_FRONTEND $NEEDRESTART_MODE; cat"});
  ::unsetenv("DEBIAN_FRONTEND");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(w.str(), "out\nerr\nnoninteractive a\n");  // cat sees an empty input
}

TEST(RunStream, ReportsTheProcessErrorBare) {
  // Here the message is the status alone, without the command and arguments that RunOutputFull
  // puts in front. In the second case the shell signals itself, so there is no exit status and the
  // signal is named instead.
  struct Case {
    const char* name;
    const char* script;
    const char* err;
  } cases[] = {
      {"exit status", "echo partial; exit 7", "exit status 7"},
      {"signal", "kill -TERM $$", "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::StringWriter w;
    auto r = Shell(w, c.script);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(RunStream, ContextEndsTheWholeProcessGroup) {
  struct Case {
    const char* name;
    bool cancel;
    const char* err;
  } cases[] = {{"cancel", true, "context canceled"},
               {"deadline", false, "context deadline exceeded"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases differ in what ends the context: a second thread that calls cancel after 300 ms,
    // or the context's own 300 ms timeout.
    auto [ctx, cancel] =
        c.cancel ? base::Context().WithCancel() : base::Context().WithTimeout(300ms);
    std::thread canceller;
    if (c.cancel)
      canceller = std::thread([&] {
        std::this_thread::sleep_for(300ms);
        cancel();
      });
    TempDir dir("system-test");
    base::StringWriter w;
    auto start = std::chrono::steady_clock::now();
    // The shell starts a sleep in the background, writes its process id to a file and waits.
    // Ending the shell alone would leave that sleep running, which the check of the pid file would
    // notice.
    auto r = RunStream(w, "sh", {"-c", "sleep 30 & echo $! > " + (dir / "pid") + "; wait"}, ctx);
    // Joined before the first ASSERT: leaving the scope with a joinable thread would terminate the
    // whole test program.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
    // Proves the deadline or the cancel (after 300 ms) ends a command that would run 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The background sleep was in the group.
    EXPECT_TRUE(testing::ProcessEnds(dir / "pid"));
  }
}

TEST(Process, ProgramThatIgnoresItsInputDoesNotHurtThePanel) {
  // 8 << 20 is 8 MiB, far more than a pipe holds, so true exits while input is still left to
  // write. That failed write must neither kill the caller nor turn the command's success into an
  // error.
  StringReader big(std::string(8 << 20, 'x'));
  auto r = RunCmd(Cmd{.Path = "true", .Stdin = &big});
  EXPECT_TRUE(r) << r.error().message();
}

// Extra descriptors arrive as 3, 4, ... in order, here given in the reverse order of their
// numbers; nothing beyond them is inherited.
TEST(Process, ExtraFilesArriveFromDescriptorThree) {
  // With O_CLOEXEC the command inherits none of the four pipe ends by accident, which would change
  // the count of descriptors below.
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  // These few bytes fit into the pipe's buffer, so writing needs no reader yet. The write ends are
  // then closed so that each cat reaches the end of its input.
  ASSERT_EQ(::write(a[1], "first", 5), 5);
  ASSERT_EQ(::write(b[1], "second", 6), 6);
  ::close(a[1]);
  ::close(b[1]);
  base::StringWriter out;
  // b[0] is listed first and so becomes descriptor 3, which holds "second"; a[0] becomes 4 and
  // holds "first".
  auto r = RunCmd(Cmd{.Path = "sh",
                      .Args = {"-c", "cat <&3; echo; cat <&4; echo; ls /proc/self/fd | wc -l"},
                      .Stdout = &out,
                      .ExtraFiles = {b[0], a[0]}});
  ::close(a[0]);
  ::close(b[0]);
  ASSERT_TRUE(r) << r.error().message();
  // "second\n" and "first\n" are 7 + 6 = 13 characters; the rest is the count that wc prints.
  EXPECT_EQ(out.str().substr(0, 13), "second\nfirst\n");
  // 0, 1, 2, 3, 4 and the descriptor ls opens for the listing.
  EXPECT_EQ(base::TrimSpace(out.str().substr(13)), "6");
}

// In a container the first "netplan generate" creates /run/systemd/system although PID 1 is
// something else: only PID 1's name tells.
TEST(SystemdIsInit, GoesByTheNameOfPidOne) {
  // Where the name can be read, both the name systemd and the directory are needed: bash with the
  // directory gives false, and so does systemd without it. Without /proc the directory alone
  // decides.
  struct Case {
    const char* name;
    const char* comm;  // nullptr: no /proc
    bool runDir;
    bool want;
  } cases[] = {
      {"systemd host", "systemd\n", true, true},
      {"container after netplan generate", "bash\n", true, false},
      {"container", "tini\n", false, false},
      {"systemd without its directory yet", "systemd\n", false, false},
      {"no /proc, directory present", nullptr, true, true},
      {"no /proc, no directory", nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir root{"systemd-init"};
    if (c.comm) {
      std::filesystem::create_directories(root.path() + "/proc/1");
      testing::WriteFile(root.path() + "/proc/1/comm", c.comm);
    }
    if (c.runDir) std::filesystem::create_directories(root.path() + "/run/systemd/system");
    EXPECT_EQ(SystemdIsInit(root.path()), c.want);
  }
}

TEST(ServiceManagerStandIn, ComesFirstOnThePathOfCommands) {
  if (systemdRunsHere()) GTEST_SKIP() << "the stand-in is off while systemd runs";
  FakeServiceManager svc;
  // The script prints the PATH it was started with, which shows what the command itself sees.
  svc.tools.Add("systemctl", "echo \"$PATH\"");
  auto out = RunOutput("systemctl", {"status"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->starts_with(svc.tools.path().str() + ":")) << *out;
  // A shell line finds it through the PATH as well.
  base::StringWriter w;
  ASSERT_TRUE(Shell(w, "systemctl daemon-reload"));
  EXPECT_EQ(svc.tools.calls(), "systemctl status\nsystemctl daemon-reload\n");

  // This changes the setting behind the fixture's back; svc still puts the earlier value back when
  // it goes out of scope.
  SetServiceManagerStandIn("");
  EXPECT_EQ(ServiceManagerStandIn(), "");
}

TEST(SvcEnabled, AcceptsOnlyTheEnabledAnswers) {
  if (systemdRunsHere()) GTEST_SKIP() << "the stand-in is off while systemd runs";
  FakeServiceManager svc;
  std::string answer = svc.tools.path() / "answer";
  // The script is installed once and reads the answer file at each call, so the loop changes only
  // that file. printf takes the content as its format, which turns a backslash and n into a line
  // end.
  svc.tools.Add("systemctl", "printf \"$(cat " + answer + ")\"; [ \"$(cat " + answer +
                                 ")\" = disabled ] && exit 1; exit 0");
  // Blanks around the word are ignored, as "  alias  " shows, but the answer as a whole must be
  // one accepted word: "enabled" and "static" on two lines are refused.
  struct Case {
    const char* answer;
    bool enabled;
  } cases[] = {{"enabled\\n", true},          {"static\\n", true},
               {"indirect\\n", true},         {"transient\\n", true},
               {"  alias  \\n", true},        {"disabled\\n", false},
               {"masked\\n", false},          {"", false},
               {"enabled\\nstatic\\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    testing::WriteFile(answer, c.answer);
    EXPECT_EQ(SvcEnabled("x.service"), c.enabled);
  }
}

TEST(EnableIfNeeded, EnablesOnlyWhatIsNotEnabledInOneCall) {
  if (systemdRunsHere()) GTEST_SKIP() << "the stand-in is off while systemd runs";
  FakeServiceManager svc;
  // Unit a answers enabled and c static; any other unit answers disabled with status 1. Every call
  // that is not a query prints "enabling", so each enable run would leave one such line.
  svc.tools.Add("systemctl",
                "case \"$1 $2\" in \"is-enabled a\") echo enabled;; \"is-enabled c\") echo "
                "static;; is-enabled*) echo disabled; exit 1;; *) echo enabling;; esac");
  base::StringWriter quiet;
  // Both units count as enabled, so the two queries are the only calls and nothing is written.
  EnableIfNeeded(quiet, {"a", "c"});
  EXPECT_EQ(quiet.str(), "");
  EXPECT_EQ(svc.tools.calls(), "systemctl is-enabled a\nsystemctl is-enabled c\n");

  base::StringWriter w;
  EnableIfNeeded(w, {"b", "a", "d"});
  EXPECT_EQ(w.str(), "enabling\n");
  // Searched for, not compared as a whole, because the log still holds the calls of the first
  // half. Unit a is left out, and b and d keep their order.
  EXPECT_NE(svc.tools.calls().find("systemctl enable b d\n"), std::string::npos);
}

TEST(Apt, RunsAptGetWithAnArgumentVector) {
  FakeTools tools;
  tools.Add("apt-get", "echo \"$DEBIAN_FRONTEND $NEEDRESTART_MODE\"");
  base::StringWriter w;
  // The names cover each accepted form: plain, with an architecture after ":", with a version
  // after "=", and with both.
  ASSERT_TRUE(AptInstall(w, {"nginx", "php8.3-fpm", "libc6:amd64", "nginx=1.22.1-9+deb12u1",
                             "libstdc++6:i386=12.2.0-14"}));
  ASSERT_TRUE(AptPurge(w, {"g++"}));
  // An empty list still runs apt-get, just without names at the end.
  ASSERT_TRUE(AptUpgradePkgs(w, {}));
  ASSERT_TRUE(AptUpdate(w));
  EXPECT_EQ(tools.calls(),
            "apt-get install -y --no-install-recommends -o Dpkg::Options::=--force-confold nginx "
            "php8.3-fpm libc6:amd64 nginx=1.22.1-9+deb12u1 libstdc++6:i386=12.2.0-14\n"
            "apt-get purge -y g++\n"
            "apt-get install -y --only-upgrade -o Dpkg::Options::=--force-confold\n"
            "apt-get update\n");
  EXPECT_EQ(w.str(), "noninteractive a\nnoninteractive a\nnoninteractive a\nnoninteractive a\n");
}

TEST(Apt, RefusesWhatIsNotAPackageName) {
  FakeTools tools;
  tools.Add("apt-get");
  // The first entry begins with a dash, which apt-get would read as an option. Others have a
  // blank, a capital, nothing after ":" or "=", a version without a digit, or two architectures.
  const char* bad[] = {"-oDpkg::Pre-Invoke::=touch /tmp/x",
                       "nginx; reboot",
                       "Nginx",
                       "",
                       "nginx:",
                       "nginx=",
                       "nginx=abc",
                       "a b",
                       "nginx:amd64:x"};
  for (const char* name : bad) {
    SCOPED_TRACE(name);
    base::StringWriter w;
    // The valid curl comes first to show that one bad name refuses the whole list; the empty call
    // log at the end proves that not even curl was passed on.
    auto r = AptInstall(w, {"curl", name});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("invalid package name \"")) << r.error().message();
    EXPECT_FALSE(AptPurge(w, {name}));
  }
  EXPECT_EQ(tools.calls(), "");
}

TEST(ServerIPs, ListsOwnAddressesWithoutLoopbackAndLinkLocal) {
  testing::InSandbox(
      [] {
        for (const char* a :
             {"192.168.1.2/24", "10.0.0.5/8", "169.254.3.3/16", "fe80::1/64", "2001:db8::5/64"})
          ASSERT_EQ(std::system((std::string("ip addr add ") + a + " dev lo").c_str()), 0) << a;
        EXPECT_EQ(ServerIPs(), (std::vector<std::string>{"10.0.0.5", "192.168.1.2"}));
        EXPECT_EQ(ServerIP6s(), (std::vector<std::string>{"2001:db8::5"}));
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::system
