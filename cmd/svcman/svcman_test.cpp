// Drives systemctl, systemd-run and journalctl through their links, with real services, each
// test in its own temporary unit root and state directory.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/svcman/svcman_testing.h"

namespace {

using namespace svcman_testing;
namespace fs = std::filesystem;

// Whether some process holds an inotify watch on path, as its fdinfo tells.
bool Watched(const std::string& path) {
  // A watch is tied to an inode, not to a name, so the path is first turned into its inode number.
  // A path that does not exist yet has no watch, which lets callers poll this before and after the
  // directory is made.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  std::ostringstream ino;
  // The kernel prints the inode in hex. The blanks on both sides keep a number from matching as
  // part of a longer one: " ino:1a " is not found in " ino:1a2 ".
  ino << " ino:" << std::hex << st.st_ino << ' ';
  std::error_code ec;
  // Processes come and go during the scan. With an error_code, opening the directory of one that
  // has just ended gives an empty range instead of an exception.
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    std::error_code fdEc;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fdEc)) {
      std::error_code linkEc;
      // The link text tells an inotify descriptor from files and sockets. If the descriptor was
      // closed meanwhile, read_symlink returns an empty path, which differs too and is skipped.
      if (fs::read_symlink(fd.path(), linkEc) != "anon_inode:inotify") continue;
      std::ifstream in(proc.path() / "fdinfo" / fd.path().filename());
      for (std::string line; std::getline(in, line);) {
        // The blank added to the line lets the number match even if it is the last field.
        if (line.starts_with("inotify wd:") && Contains(line + ' ', ino.str())) return true;
      }
    }
  }
  return false;
}

// A python service that prints a line at start and on every signal it is sent.
constexpr const char* kEchoService = R"unit([Unit]
Description=Echo test service
[Service]
ExecStart=/usr/bin/python3 -u -c "import signal,time\nprint('hello', flush=True)\nfor s in (signal.SIGHUP, signal.SIGUSR1):\n  signal.signal(s, lambda n, f: print('got', n, flush=True))\nwhile True: time.sleep(1)"
)unit";

// Takes one simple service through start, show and stop. The bare name "echo" and the full
// "echo.service" are used in turn, since both must lead to the same unit.
TEST(Systemctl, StartsShowsAndStopsAService) {
  Sandbox sb;
  sb.Unit("echo.service", kEchoService);
  ASSERT_EQ(sb.Run("systemctl", {"start", "echo"}).status, 0);
  auto active = sb.Run("systemctl", {"is-active", "echo.service"});
  EXPECT_EQ(active.out, "active\n");
  EXPECT_EQ(active.status, 0);
  auto props = sb.Show("echo");
  EXPECT_EQ(props["ActiveState"], "active");
  EXPECT_EQ(props["SubState"], "running");
  EXPECT_EQ(props["NRestarts"], "0");
  // Memory is a figure of the unit's control group, and this test does not call UseCgroups as the
  // memory test further down does. CPU time is expected to have a value even so.
  EXPECT_EQ(props["MemoryCurrent"], "[not set]");
  EXPECT_EQ(props["LoadState"], "loaded");
  EXPECT_NE(props["CPUUsageNSec"], "[not set]");
  // Kept while the service runs: after the stop MainPID reads "0", and the check that the process
  // has really gone needs the old number.
  std::string pid = props["MainPID"];
  EXPECT_TRUE(Alive(pid));
  EXPECT_EQ(sb.Run("systemctl", {"show", "echo", "-p", "MainPID", "--value"}).out, pid + "\n");
  // Polled, because the start of a simple service does not wait for the program to print anything.
  EXPECT_TRUE(Eventually([&] { return Contains(sb.Journal("echo"), "hello\n"); }));

  ASSERT_EQ(sb.Run("systemctl", {"stop", "echo"}).status, 0);
  EXPECT_FALSE(Alive(pid));
  auto inactive = sb.Run("systemctl", {"is-active", "echo"});
  EXPECT_EQ(inactive.out, "inactive\n");
  // systemctl reports a unit that is not active by exit status 3 as well as by the word, and
  // callers may test either one.
  EXPECT_EQ(inactive.status, 3);
  EXPECT_EQ(sb.Show("echo")["MainPID"], "0");
}

// Covers both ways to reload. The number the service prints tells which signal arrived: SIGHUP is
// 1 and SIGUSR1 is 10, so a fallback to SIGHUP in the second case would show as "got 1" and fail.
TEST(Systemctl, ReloadsWithExecReloadOrSighup) {
  struct Case {
    const char* name;
    // Appended as it stands to kEchoService, whose last section is [Service], so the line lands in
    // that section. An empty string leaves the unit without ExecReload=.
    const char* reloadLine;
    const char* expect;
  };
  const Case cases[] = {
      {"sighup without ExecReload", "", "got 1\n"},
      {"ExecReload with MAINPID", "ExecReload=/bin/kill -USR1 $MAINPID\n", "got 10\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    sb.Unit("echo.service", std::string(kEchoService) + c.reloadLine);
    ASSERT_EQ(sb.Run("systemctl", {"start", "echo"}).status, 0);
    ASSERT_TRUE(Eventually([&] { return Contains(sb.Journal("echo"), "hello\n"); }));
    EXPECT_EQ(sb.Run("systemctl", {"reload", "echo"}).status, 0);
    EXPECT_TRUE(Eventually([&] { return Contains(sb.Journal("echo"), c.expect); }));
  }
}

// Exit statuses differ by verb for a unit that does not exist: 5 from start and reload, 3 from
// is-active, which still prints "inactive" as for a unit that is merely stopped.
TEST(Systemctl, ReportsMissingUnitsAsSystemctlDoes) {
  Sandbox sb;
  auto start = sb.Run("systemctl", {"start", "nosuch"});
  EXPECT_EQ(start.status, 5);
  // The message is compared whole. The bare "nosuch" must come back completed to "nosuch.service".
  EXPECT_EQ(start.err, "Failed to start nosuch.service: Unit nosuch.service not found.\n");
  auto active = sb.Run("systemctl", {"is-active", "nosuch"});
  EXPECT_EQ(active.out, "inactive\n");
  EXPECT_EQ(active.status, 3);
  EXPECT_EQ(sb.Run("systemctl", {"is-enabled", "nosuch"}).out, "not-found\n");
  EXPECT_EQ(sb.Show("nosuch.service")["LoadState"], "not-found");
  EXPECT_EQ(sb.Run("systemctl", {"reload", "nosuch"}).status, 5);
}

// Runs one instance of a template unit whose settings come from several places, and has the
// command print them, so that a single journal line proves how they were merged.
TEST(Systemctl, RunsUnitsWithTheirEnvironmentIdentityAndDropIns) {
  Sandbox sb;
  // The value is quoted and a comment line follows: the quotes must not reach the variable, and
  // the comment must not be taken for an assignment.
  sb.Write("env", "FROM_FILE=\"file value\"\n# comment\n");
  // The echoed words show one setting after another: "hi" from Environment=, "alice" from %i, the
  // full unit name from %n, "a b" from the quoted assignment, "file value" from the file, "dropin"
  // from the drop-in, "/" from WorkingDirectory= and "nobody" from User=. The leading "-" makes
  // the missing second environment file no error.
  sb.Write("root/lib/systemd/system/greet@.service",
           "[Service]\nType=oneshot\nUser=nobody\nWorkingDirectory=/\n"
           "Environment=GREETING=hi \"QUOTED=a b\"\nEnvironmentFile=" +
               sb.Path("env") +
               "\nEnvironmentFile=-/nonexistent\n"
               "ExecStart=/bin/sh -c 'echo \"$GREETING %i %n $QUOTED $FROM_FILE $EXTRA $(pwd) "
               "$(id -un)\"'\n");
  // The drop-in directory is named after the template, greet@.service.d, yet has to apply to the
  // instance greet@alice.
  sb.Unit("greet@.service.d/extra.conf", "[Service]\nEnvironment=EXTRA=dropin\n");
  // The start of a oneshot returns after its command has ended, so the journal can be read right
  // away without polling.
  ASSERT_EQ(sb.Run("systemctl", {"start", "greet@alice"}).status, 0);
  EXPECT_TRUE(Contains(sb.Journal("greet@alice.service"),
                       "hi alice greet@alice.service a b file value dropin / nobody\n"))
      << sb.Journal("greet@alice.service");
  // Without RemainAfterExit=yes a oneshot that succeeded goes back to inactive; that is not a
  // failure.
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "greet@alice"}).out, "inactive\n");
  // The paths in the headings are those inside the unit root: the file written to
  // root/lib/systemd/system is shown as /lib/systemd/system, without the sandbox's directory in
  // front.
  auto cat = sb.Run("systemctl", {"cat", "greet@alice"}).out;
  EXPECT_TRUE(Contains(cat, "# /lib/systemd/system/greet@.service\n"));
  EXPECT_TRUE(Contains(cat, "# /etc/systemd/system/greet@.service.d/extra.conf\n"));
}

// Enablement is nothing but the link in the target's .wants directory. web has an [Install]
// section and moves between "disabled" and "enabled"; helper has none, so it can only be "static".
TEST(Systemctl, EnablesThroughWantedByLinks) {
  Sandbox sb;
  sb.Unit("web.service",
          "[Service]\nExecStart=/bin/sleep 1000\n[Install]\nWantedBy=multi-user.target\n");
  sb.Unit("helper.service", "[Service]\nExecStart=/bin/sleep 1000\n");
  std::string link = sb.Path("root/etc/systemd/system/multi-user.target.wants/web.service");

  EXPECT_EQ(sb.Run("systemctl", {"is-enabled", "web"}).out, "disabled\n");
  EXPECT_EQ(sb.Run("systemctl", {"is-enabled", "helper"}).out, "static\n");
  // With --now the same call also starts the unit, which the is-active check below relies on, as
  // there is no separate start. The disable below stops it in the same way.
  auto enable = sb.Run("systemctl", {"enable", "--now", "web"});
  EXPECT_EQ(enable.status, 0);
  EXPECT_TRUE(Contains(enable.err, "Created symlink /etc/systemd/system/multi-user.target.wants/"));
  // The link points to the path as seen inside the unit root, not to the file's real place under
  // the sandbox.
  EXPECT_EQ(fs::read_symlink(link), "/etc/systemd/system/web.service");
  EXPECT_EQ(sb.Run("systemctl", {"is-enabled", "web"}).out, "enabled\n");
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "web"}).out, "active\n");
  EXPECT_EQ(sb.Show("web")["UnitFileState"], "enabled");

  EXPECT_EQ(sb.Run("systemctl", {"disable", "--now", "web"}).status, 0);
  // symlink_status looks at the link itself. Following it would lead to
  // /etc/systemd/system/web.service on the host, which need not exist, so a link left behind could
  // pass for a removed one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(sb.Run("systemctl", {"is-enabled", "web"}).out, "disabled\n");
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "web"}).out, "inactive\n");
}

// Separates two kinds of failure. crash starts and fails later, so its start succeeds; badpre and
// noexec never get a main process running, so the start itself returns 1.
TEST(Systemctl, RecordsFailures) {
  Sandbox sb;
  sb.Unit("crash.service", "[Service]\nExecStart=/bin/sh -c 'echo boom; exit 3'\n");
  sb.Unit("badpre.service", "[Service]\nExecStartPre=/bin/false\nExecStart=/bin/sleep 1000\n");
  sb.Unit("noexec.service", "[Service]\nExecStart=/nonexistent/program\n");

  EXPECT_EQ(sb.Run("systemctl", {"start", "crash"}).status, 0);  // a simple service has started
  // is-failed exits with 0 when the unit has failed. It is polled because the shell may still be
  // running when start returns.
  EXPECT_TRUE(Eventually([&] { return sb.Run("systemctl", {"is-failed", "crash"}).status == 0; }));
  auto props = sb.Show("crash");
  EXPECT_EQ(props["Result"], "exit-code");
  EXPECT_EQ(props["ExecMainStatus"], "3");
  EXPECT_TRUE(Contains(sb.Journal("crash"), "boom\n"));

  // For these two the start has already waited for the outcome, so the state is read without
  // polling. reset-failed must then turn "failed" back into "inactive".
  for (const char* unit : {"badpre", "noexec"}) {
    SCOPED_TRACE(unit);
    auto start = sb.Run("systemctl", {"start", unit});
    EXPECT_EQ(start.status, 1);
    EXPECT_TRUE(Contains(start.err, std::string("Job for ") + unit + ".service failed"));
    EXPECT_EQ(sb.Run("systemctl", {"is-active", unit}).out, "failed\n");
    EXPECT_EQ(sb.Run("systemctl", {"reset-failed", unit}).status, 0);
    EXPECT_EQ(sb.Run("systemctl", {"is-active", unit}).out, "inactive\n");
  }
  // crash was not reset, unlike the two units of the loop, so it is the one of the three still to
  // be listed.
  auto failed = sb.Run("systemctl", {"--failed", "--no-legend", "--plain", "--no-pager"});
  EXPECT_TRUE(Contains(failed.out, "crash.service loaded failed failed"));
}

// Covers two ways in which something that looks like a failure is none: a unit skipped by its
// conditions, and an exit status the unit lists as success.
TEST(Systemctl, SkipsAUnitWhoseConditionsFailAndTakesListedExitStatusesAsSuccess) {
  Sandbox sb;
  // A prefix, not a file: each unit touches its own ran-<unit>, so a marker left by one case
  // cannot be taken for that of the next.
  std::string ran = sb.Path("ran-");
  // Plain conditions must all hold, "!" negates one, and of those marked "|" at least one must
  // hold. So "one-trigger-holds" runs because / is a directory although /nonexistent/a is missing,
  // while "no-trigger-holds" is skipped because /dev/null does not count as a non-empty file. In
  // "reset" the empty assignment drops the condition before it. The last row expects the unit to
  // run whatever the host is.
  const struct {
    const char* unit;
    const char* conditions;
    bool runs;
  } cases[] = {
      {"missing", "ConditionPathExists=/nonexistent/x\n", false},
      {"negated", "ConditionPathExists=!/nonexistent/x\n", true},
      {"one-trigger-holds", "ConditionPathExists=|/nonexistent/a\nConditionPathIsDirectory=|/\n",
       true},
      {"no-trigger-holds",
       "ConditionPathExists=|/nonexistent/a\nConditionFileNotEmpty=|/dev/null\n", false},
      {"reset", "ConditionPathExists=/nonexistent/x\nConditionPathExists=\n", true},
      {"glob", "ConditionPathExistsGlob=/etc/pass*\nConditionDirectoryNotEmpty=/etc\n", true},
      {"host-fact", "ConditionVirtualization=container\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    sb.Unit(std::string(c.unit) + ".service",
            std::string("[Unit]\n") + c.conditions +
                "[Service]\nType=oneshot\nRemainAfterExit=yes\nExecStart=/usr/bin/touch " + ran +
                c.unit + "\n");
    // The exit status is 0 for skipped units too, so it says nothing about whether the command
    // ran; the marker file does.
    EXPECT_EQ(sb.Run("systemctl", {"start", c.unit}).status, 0);
    EXPECT_EQ(std::filesystem::exists(ran + c.unit), c.runs);
    // RemainAfterExit=yes in the unit keeps a oneshot that ran at "active". Without it both
    // outcomes would read "inactive".
    EXPECT_EQ(sb.Run("systemctl", {"is-active", c.unit}).out, c.runs ? "active\n" : "inactive\n");
  }
  EXPECT_TRUE(Contains(sb.Journal("missing"),
                       "was skipped because of an unmet condition check "
                       "(ConditionPathExists=/nonexistent/x)."));

  // The first two units are simple, so their result shows in the state after the start. The two
  // oneshots show it in the exit status of start itself: 6 is success for the one that lists it
  // and a failure for the other.
  sb.Unit("listed.service",
          "[Service]\nSuccessExitStatus=5 SIGUSR1\nExecStart=/bin/sh -c 'exit 5'\n");
  sb.Unit("unlisted.service", "[Service]\nSuccessExitStatus=5\nExecStart=/bin/sh -c 'exit 6'\n");
  sb.Unit("oneshot-listed.service",
          "[Service]\nType=oneshot\nSuccessExitStatus=6\nExecStart=/bin/sh -c 'exit 6'\n");
  sb.Unit("oneshot-unlisted.service", "[Service]\nType=oneshot\nExecStart=/bin/sh -c 'exit 6'\n");
  for (const char* unit : {"listed", "unlisted"}) {
    ASSERT_EQ(sb.Run("systemctl", {"start", unit}).status, 0);
    // ExecMainStatus reads "0" until the main process has ended. The commands exit with 5 and 6,
    // so any other value means that the exit has been recorded.
    EXPECT_TRUE(Eventually([&] { return sb.Show(unit)["ExecMainStatus"] != "0"; })) << unit;
  }
  EXPECT_TRUE(Eventually([&] { return sb.Show("listed")["ActiveState"] == "inactive"; }));
  // Result tells how the exit was judged, not what it was: "success" here, although the process
  // returned 5.
  EXPECT_EQ(sb.Show("listed")["Result"], "success");
  EXPECT_TRUE(Eventually([&] { return sb.Show("unlisted")["ActiveState"] == "failed"; }));
  EXPECT_EQ(sb.Run("systemctl", {"start", "oneshot-listed"}).status, 0);
  EXPECT_EQ(sb.Run("systemctl", {"start", "oneshot-unlisted"}).status, 1);
}

// A package's script restarting a service during an update: the service's supervisor is
// reparented to the updater's, yet belongs to its own unit and outlives the updater.
TEST(Systemctl, AUnitStartedFromInsideAnotherOutlivesIt) {
  Sandbox sb;
  sb.Unit("daemon.service", "[Service]\nExecStart=/bin/sleep 1000\n");
  sb.Unit("updater.service", "[Service]\nExecStart=/bin/sh -c 'systemctl start daemon'\n");
  ASSERT_EQ(sb.Run("systemctl", {"start", "updater"}).status, 0);
  // The order of the two waits matters. Once daemon is active the updater has done its work, and
  // only after the updater has ended does a live daemon prove that it outlives it.
  EXPECT_TRUE(Eventually([&] { return sb.Show("daemon")["ActiveState"] == "active"; }));
  EXPECT_TRUE(Eventually([&] { return sb.Show("updater")["ActiveState"] == "inactive"; }));
  std::string pid = sb.Show("daemon")["MainPID"];
  EXPECT_NE(pid, "0");
  EXPECT_TRUE(Alive(pid));
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "daemon"}).out, "active\n");
  // The unit must still be under control after its starter has gone: the stop has to reach the
  // process, not just change the recorded state.
  EXPECT_EQ(sb.Run("systemctl", {"stop", "daemon"}).status, 0);
  EXPECT_FALSE(Alive(pid));
}

// usr1 ends by itself on the signal its unit names. stubborn ignores SIGTERM, so only the SIGKILL
// sent after TimeoutStopSec= can end it.
TEST(Systemctl, StopsWithKillSignalAndEscalatesToSigkill) {
  Sandbox sb;
  sb.Unit("usr1.service",
          "[Service]\nKillSignal=SIGUSR1\nExecStart=/usr/bin/python3 -u -c \"import signal,sys,"
          "time\\nsignal.signal(signal.SIGUSR1, lambda n, f: (print('bye', n, flush=True), "
          "sys.exit(0)))\\nprint('up', flush=True)\\nwhile True: time.sleep(1)\"\n");
  sb.Unit("stubborn.service",
          "[Service]\nTimeoutStopSec=1\nExecStart=/usr/bin/python3 -c \"import signal,time\\n"
          "signal.signal(signal.SIGTERM, signal.SIG_IGN)\\nprint('up', flush=True)\\n"
          "while True: time.sleep(1)\"\n");
  // Both programs install their signal handling before they print "up". A stop sent earlier would
  // meet the default action: stubborn would die of SIGTERM at once, and usr1 would end without its
  // "bye".
  for (const char* unit : {"usr1", "stubborn"}) {
    ASSERT_EQ(sb.Run("systemctl", {"start", unit}).status, 0);
    ASSERT_TRUE(Eventually([&] { return Contains(sb.Journal(unit), "up\n"); }));
  }
  // Read before the stop, since the unit no longer names this process afterwards.
  std::string stubbornPid = sb.Show("stubborn")["MainPID"];
  EXPECT_EQ(sb.Run("systemctl", {"stop", "usr1"}).status, 0);
  // 10 is SIGUSR1, so the line proves that KillSignal= was sent and that the handler had time to
  // finish.
  EXPECT_TRUE(Contains(sb.Journal("usr1"), "bye 10\n"));
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(sb.Run("systemctl", {"stop", "stubborn"}).status, 0);
  // TimeoutStopSec=1 means about a second passes before SIGKILL. The bound is 900 ms to leave room
  // for rounding; a much shorter stop would mean that the time-out was not honoured.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900));
  EXPECT_FALSE(Alive(stubbornPid));
}

// The first run finds no marker, creates it and exits with 1. The restart 50 ms later finds it and
// becomes sleep through exec. The unit therefore fails exactly once, and NRestarts settles at 1.
TEST(Systemctl, RestartsOnFailureAndCountsRestarts) {
  Sandbox sb;
  std::string marker = sb.Path("ran-once");
  sb.Unit("flaky.service",
          "[Service]\nRestart=on-failure\nRestartSec=50ms\nExecStart=/bin/sh -c "
          "'if [ -e " +
              marker + " ]; then exec sleep 1000; fi; touch " + marker + "; exit 1'\n");
  ASSERT_EQ(sb.Run("systemctl", {"start", "flaky"}).status, 0);
  EXPECT_TRUE(Eventually([&] { return sb.Show("flaky")["NRestarts"] == "1"; }));
  EXPECT_TRUE(Eventually([&] { return sb.Show("flaky")["SubState"] == "running"; }));
}

// A slice has no process of its own here: start and stop just change its state. Without UseCgroups
// there is no group to read either, so its memory is "[not set]".
TEST(Systemctl, SlicesOnlyCarryAState) {
  Sandbox sb;
  sb.Unit("hosting-bob.slice",
          "[Unit]\nDescription=Hosting account bob\n[Slice]\nCPUAccounting=yes\n");
  EXPECT_EQ(sb.Run("systemctl", {"start", "hosting-bob.slice"}).status, 0);
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "hosting-bob.slice"}).out, "active\n");
  EXPECT_EQ(
      sb.Run("systemctl", {"show", "hosting-bob.slice", "-p", "MemoryCurrent", "--value"}).out,
      "[not set]\n");
  EXPECT_EQ(sb.Run("systemctl", {"stop", "hosting-bob.slice"}).status, 0);
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "hosting-bob.slice"}).out, "inactive\n");
}

// The figure of one key of a group's file: "Write" summed over the devices of a blkio file,
// "wbytes" of an io.stat one, or the file's one number.
uint64_t GroupFigure(const std::string& path, const std::string& key) {
  // The file is read word by word, with the word before kept in prev, so that one loop serves both
  // layouts. In "8:0 Write 4096 8:16 Write 1024" the number follows the key, giving 5120 for
  // "Write". In "8:0 rbytes=0 wbytes=4096" it is part of the word, giving 4096 for "wbytes". A
  // text without a match gives 0.
  std::istringstream in(ReadText(path));
  uint64_t sum = 0;
  for (std::string w, prev; in >> w; prev = w) {
    // An empty key stands for a file that holds a single number, such as memory.current: its first
    // word is the answer.
    if (key.empty()) return std::stoull(w);
    if (prev == key) sum += std::stoull(w);
    if (w.starts_with(key + "=")) sum += std::stoull(w.substr(key.size() + 1));
  }
  return sum;
}

// A service that holds 64 MiB and has written 8 MiB past the page cache: its memory and I/O,
// and its slice's, are those of the groups the stand-in ran it in; once stopped, its group is
// gone and its memory reads as not set.
TEST(Systemctl, MemoryAndIOAreTheFiguresOfTheUnitsGroup) {
  Sandbox sb;
  // Without a hierarchy to create groups in there are no figures to compare, so the test is
  // skipped instead of failing.
  if (!sb.UseCgroups()) GTEST_SKIP() << "no writable memory hierarchy on this host";
  // 64 << 20 is 67108864 bytes and 8 << 20 is 8388608. The script gets the second as kWritten >>
  // 20, that is 8 writes of one MiB.
  constexpr uint64_t kHeld = 64 << 20, kWritten = 8 << 20;
  // The held bytes are non-zero, so the memory is really filled. The buffer is an mmap because
  // O_DIRECT needs page alignment; a file system that refuses O_DIRECT gets ordinary writes, which
  // the fsync then pushes to the device. The "ready" file comes last, when the memory is held and
  // the data is written.
  sb.Write("load.py",
           "import mmap, os, time\n"
           "held = bytearray(b'\\x01') * " +
               std::to_string(kHeld) +
               "\n"
               "buf = mmap.mmap(-1, 1 << 20)\n"
               "buf.write(b'\\x02' * (1 << 20))\n"
               "try:\n"
               "    fd = os.open('" +
               sb.Path("data") +
               "', os.O_WRONLY | os.O_CREAT | os.O_DIRECT)\n"
               "except OSError:\n"
               "    fd = os.open('" +
               sb.Path("data") +
               "', os.O_WRONLY | os.O_CREAT)\n"
               "for _ in range(" +
               std::to_string(kWritten >> 20) +
               "):\n"
               "    os.write(fd, buf)\n"
               "os.fsync(fd)\n"
               "open('" +
               sb.Path("ready") +
               "', 'w').close()\n"
               "while True: time.sleep(1)\n");
  sb.Unit("hosting-bob.slice", "[Unit]\nDescription=Hosting account bob\n");
  sb.Unit("load.service", "[Service]\nSlice=hosting-bob.slice\nExecStart=/usr/bin/python3 " +
                              sb.Path("load.py") + "\n");
  // The slice is started as a unit of its own as well, because its figures are asked for by name
  // below.
  ASSERT_EQ(sb.Run("systemctl", {"start", "hosting-bob.slice", "load.service"}).status, 0);
  // simple services count as started at once, so the figures mean something only after the script
  // has created this file.
  ASSERT_TRUE(Eventually([&] { return fs::exists(sb.Path("ready")); }));

  // cgroup.controllers exists in the unified hierarchy. If it does not list memory, the
  // controllers are looked for in hierarchies of their own, and directories, file names and keys
  // all change together.
  const bool unified =
      ReadText("/sys/fs/cgroup/cgroup.controllers").find("memory") != std::string::npos;
  const std::string memDir = sb.CgroupDir(unified ? "" : "memory");
  const std::string ioDir = sb.CgroupDir(unified ? "" : "blkio");
  const std::string memFile = unified ? "/memory.current" : "/memory.usage_in_bytes";
  const std::string ioFile = unified ? "/io.stat" : "/blkio.throttle.io_service_bytes_recursive";
  const std::string readKey = unified ? "rbytes" : "Read", writeKey = unified ? "wbytes" : "Write";
  struct Case {
    const char* name;
    const char* unit;
    const char* group;
  };
  // A dash in a slice's name states its parent, so hosting-bob.slice lies inside hosting.slice,
  // and the service inside its slice. The slice's figures therefore include those of the service,
  // and the same lower bounds hold for both rows.
  const Case cases[] = {
      {"the service", "load.service", "/hosting.slice/hosting-bob.slice/load.service"},
      {"its slice", "hosting-bob.slice", "/hosting.slice/hosting-bob.slice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One call fetches the three properties, so that they belong to nearly the same moment; the
    // lines are cut at the first "=" into name and value.
    auto props = [&] {
      std::map<std::string, std::string> out;
      std::istringstream in(sb.Run("systemctl", {"show", c.unit, "-p", "MemoryCurrent", "-p",
                                                 "IOReadBytes", "-p", "IOWriteBytes"})
                                .out);
      for (std::string line; std::getline(in, line);)
        out[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
      return out;
    }();
    // The group's file is read after show has answered, yet must give the same number. That works
    // because the script does nothing but sleep once it has made its "ready" file.
    const uint64_t mem = GroupFigure(memDir + c.group + memFile, "");
    EXPECT_EQ(props["MemoryCurrent"], std::to_string(mem));
    EXPECT_GE(mem, kHeld);
    const uint64_t written = GroupFigure(ioDir + c.group + ioFile, writeKey);
    EXPECT_EQ(props["IOReadBytes"], std::to_string(GroupFigure(ioDir + c.group + ioFile, readKey)));
    EXPECT_EQ(props["IOWriteBytes"], std::to_string(written));
    // Where the kernel counts this device's I/O at all (a legacy blkio hierarchy counts it only
    // once throttling has been set up on the device), it counts every byte written.
    if (written > 0) {
      EXPECT_GE(written, kWritten);
    }
  }

  // Stopping must remove the group too. show then has nothing to read and answers "[not set]"
  // instead of the last figure.
  ASSERT_EQ(sb.Run("systemctl", {"stop", "load.service"}).status, 0);
  EXPECT_FALSE(fs::exists(memDir + "/hosting.slice/hosting-bob.slice/load.service"));
  EXPECT_EQ(sb.Run("systemctl", {"show", "load.service", "-p", "MemoryCurrent", "--value"}).out,
            "[not set]\n");
}

// A path unit starts its oneshot after a change in the watched directory, once the directory
// exists; what the oneshot changes there itself starts it no second time; a stopped path unit
// starts nothing.
TEST(Systemctl, PathUnitStartsItsServiceOnAChange) {
  // The count file lies beside the watched directory, not in it, so that writing the result is not
  // itself a change that the path unit sees.
  Sandbox sb;
  std::string dir = sb.Path("watched"), count = sb.Path("count");
  // The chmod makes the service touch the files it is watching over, which is the case that could
  // lead to an endless loop. The appended number is how many files it found: 1 after the first
  // write and 2 after the second.
  sb.Unit("panel-watch.service", "[Service]\nType=oneshot\nExecStart=/bin/sh -c 'chmod 0600 " +
                                     dir + "/*; ls " + dir + " | wc -l >> " + count + "'\n");
  sb.Unit("panel-watch.path", "[Path]\nPathModified=" + dir +
                                  "\nUnit=panel-watch.service\n[Install]\n"
                                  "WantedBy=multi-user.target\n");
  // The directory does not exist at this point. The path unit must start and read as active all
  // the same, and pick the directory up later.
  ASSERT_EQ(sb.Run("systemctl", {"start", "panel-watch.path"}).status, 0);
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "panel-watch.path"}).out, "active\n");
  fs::create_directories(dir);
  // A file written before the watch is in place could go unnoticed, so the test waits for the
  // kernel to list it. The check that follows shows that making the directory alone started
  // nothing.
  ASSERT_TRUE(Eventually([&] { return Watched(dir); }));
  EXPECT_FALSE(fs::exists(count));
  sb.Write("watched/a", "");
  EXPECT_TRUE(Eventually([&] { return Contains(ReadText(count), "1\n"); }));
  // A change made while the service still runs is its own; the next one counts once the path
  // unit waits again.
  auto waiting = [&] { return sb.Show("panel-watch.path")["SubState"] == "waiting"; };
  EXPECT_TRUE(Eventually(waiting));
  sb.Write("watched/b", "");
  EXPECT_TRUE(Eventually([&] { return Contains(ReadText(count), "2\n"); }));
  // The half second lets the second run finish and be recorded. If the service's own chmod
  // triggered it again, the file would keep growing during the full second that follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string settled = ReadText(count);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(ReadText(count), settled);
  EXPECT_TRUE(Contains(sb.Journal("panel-watch.path"), "Triggering panel-watch.service."));
  ASSERT_EQ(sb.Run("systemctl", {"stop", "panel-watch.path"}).status, 0);
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "panel-watch.path"}).out, "inactive\n");
  // With the path unit stopped this write has to go unseen, so the count still equals the text
  // taken before.
  sb.Write("watched/c", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(ReadText(count), settled);
}

// An init script that logs each verb but "status" and keeps its daemon's state in a file, as
// LSB scripts answer "status": 0 running, 3 stopped.
std::string InitScript(const std::string& header, const std::string& log,
                       const std::string& running, const std::string& extra = "") {
  return "#!/bin/sh\n" + header + "case \"$1\" in\n  status) [ -e " + running +
         " ] && exit 0; exit 3;;\nesac\necho \"${0##*/} $1\" >> " + log + "\n" + extra +
         "case \"$1\" in\n  start) touch " + running + ";;\n  stop) rm -f " + running +
         ";;\n  reload) ;;\n  *) exit 2;;\nesac\n";
}

// The unit is Type=dbus and an init script of the same name lies beside it. The script has to be
// used, so the program named in ExecStart= does not need to exist.
TEST(Systemctl, UsesTheSysvScriptWhereTheUnitNeedsSystemd) {
  Sandbox sb;
  std::string log = sb.Path("script.log");
  sb.Write("root/lib/systemd/system/legacy.service",
           "[Service]\nType=dbus\nBusName=org.example.Legacy\nExecStart=/usr/sbin/legacyd\n");
  sb.Write("root/etc/init.d/legacy", InitScript("", log, sb.Path("running")), 0755);
  ASSERT_EQ(sb.Run("systemctl", {"start", "legacy"}).status, 0);
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "legacy"}).out, "active\n");
  EXPECT_EQ(sb.Run("systemctl", {"reload", "legacy"}).status, 0);
  EXPECT_EQ(sb.Run("systemctl", {"stop", "legacy"}).status, 0);
  // Compared whole: the three verbs in order, one line for each command, with nothing run twice.
  EXPECT_EQ(ReadText(log), "legacy start\nlegacy reload\nlegacy stop\n");
}

// A service with only an init script (Debian's exim4) runs as systemd's SysV generator makes
// it: start, stop and reload through the script, its state from the script's "status" (so a
// daemon the package's own scripts started outside the stand-in is seen, reloaded and
// restarted), its LSB dependencies as ordering, and its enablement in the runlevel links.
TEST(Systemctl, RunsServicesThatHaveOnlyAnInitScript) {
  Sandbox sb;
  std::string log = sb.Path("script.log"), running = sb.Path("running");
  // The header feeds the unit that cat shows below. $remote_fs, $named, $network and $time become
  // the four targets in After=, $syslog adds nothing, and spamd becomes spamd.service. The short
  // description becomes the unit's, with "LSB: " before it.
  const std::string header =
      "### BEGIN INIT INFO\n# Provides:          mta\n"
      "# Required-Start:    $remote_fs $syslog $named $network $time\n"
      "# Should-Start:      spamd\n# Default-Start:     2 3 4 5\n"
      "# Short-Description: mail transport agent\n# Description:       delivers\n"
      "#                    mail\n### END INIT INFO\n";
  sb.Write("root/etc/init.d/mta", InitScript(header, log, running), 0755);
  sb.Write("root/etc/init.d/spamd", InitScript("", log, sb.Path("spamd-running")), 0755);
  // Fails whatever it is asked and says so, which gives a start that must be reported as failed
  // and whose output must reach the journal.
  sb.Write("root/etc/init.d/broken", "#!/bin/sh\necho \"cannot $1\"; exit 1\n", 0755);

  // There is no unit file to show: the text is made from the script, under the path where
  // systemd's own generator would put it.
  auto cat = sb.Run("systemctl", {"cat", "mta"});
  EXPECT_EQ(cat.status, 0);
  EXPECT_TRUE(Contains(cat.out, "# /run/systemd/generator.late/mta.service\n")) << cat.out;
  EXPECT_TRUE(Contains(cat.out, "Description=LSB: mail transport agent\n"));
  EXPECT_TRUE(Contains(cat.out,
                       "After=remote-fs.target nss-lookup.target network-online.target "
                       "time-sync.target spamd.service\n"))
      << cat.out;
  EXPECT_TRUE(Contains(cat.out, "Wants=network-online.target\n"));
  auto props = sb.Show("mta");
  EXPECT_EQ(props["LoadState"], "loaded");
  EXPECT_EQ(props["Type"], "forking");
  EXPECT_EQ(props["CanReload"], "yes");
  EXPECT_EQ(props["SourcePath"], "/etc/init.d/mta");
  // Nothing was started, so the script's "status" answers 3, which is read as inactive.
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "mta"}).out, "inactive\n");

  // Ordering: the script that mta should start after starts first, whatever the order given.
  ASSERT_EQ(sb.Run("systemctl", {"start", "mta", "spamd"}).status, 0);
  EXPECT_EQ(ReadText(log), "spamd start\nmta start\n");
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "mta"}).out, "active\n");
  EXPECT_EQ(sb.Run("systemctl", {"reload", "mta"}).status, 0);

  // The daemon stopped behind the stand-in's back, then started again the same way.
  fs::remove(running);
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "mta"}).out, "inactive\n");
  EXPECT_EQ(sb.Run("systemctl", {"reload", "mta"}).status, 1);
  sb.Write("running", "");
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "mta"}).out, "active\n");
  fs::remove(log);
  // A restart is made of the script's "stop" and "start", not of a "restart" verb, which this
  // script would refuse with status 2. The log was removed just before, so it holds these calls
  // alone.
  ASSERT_EQ(sb.Run("systemctl", {"restart", "mta"}).status, 0);
  ASSERT_EQ(sb.Run("systemctl", {"stop", "mta"}).status, 0);
  EXPECT_EQ(ReadText(log), "mta stop\nmta start\nmta stop\n");
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "mta"}).out, "inactive\n");
  EXPECT_TRUE(Contains(sb.Journal("mta"), "Started LSB: mail transport agent."));

  // The script exits with 1, so the start fails as a job, in contrast to status 5 for a name that
  // has neither unit nor script.
  auto broken = sb.Run("systemctl", {"start", "broken"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(Contains(broken.err, "Job for broken.service failed")) << broken.err;
  EXPECT_TRUE(Contains(sb.Journal("broken"), "cannot start"));
  EXPECT_EQ(sb.Run("systemctl", {"is-failed", "broken"}).out, "failed\n");

  // Enablement: the S and K links of the runlevels.
  EXPECT_EQ(sb.Run("systemctl", {"is-enabled", "mta"}).out, "disabled\n");
  ASSERT_EQ(sb.Run("systemctl", {"enable", "mta"}).status, 0);
  // The runlevels of Default-Start, 2 to 5, get S links, while a runlevel outside them, such as 0,
  // gets a K link. The target is relative, so it stays valid inside the unit root.
  EXPECT_EQ(fs::read_symlink(sb.Path("root/etc/rc2.d/S01mta")), "../init.d/mta");
  EXPECT_TRUE(fs::is_symlink(sb.Path("root/etc/rc0.d/K01mta")));
  EXPECT_EQ(sb.Run("systemctl", {"is-enabled", "mta"}).out, "enabled\n");
  ASSERT_EQ(sb.Run("systemctl", {"disable", "mta"}).status, 0);
  // Disabling turns the S link into a K link instead of removing the service from the runlevel.
  EXPECT_TRUE(fs::is_symlink(sb.Path("root/etc/rc2.d/K01mta")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(sb.Path("root/etc/rc2.d/S01mta"))));
  EXPECT_EQ(sb.Run("systemctl", {"is-enabled", "mta"}).out, "disabled\n");
  EXPECT_EQ(sb.Run("systemctl", {"start", "nosuch"}).status, 5);
}

// A Type=notify service in python: sd_notify by hand, as the daemons' libsystemd does it.
std::string NotifyService(const std::string& body, const std::string& extra = "") {
  // Body is Python inside a double-quoted argument of a unit file: "\\n" here is \n in the unit
  // and a line break for Python, and the code keeps to single quotes. A socket name that begins
  // with "@" is an abstract one, whose real address starts with a zero byte. The extra lines go
  // before ExecStart=, still in [Service].
  return "[Service]\nType=notify\n" + extra +
         "ExecStart=/usr/bin/python3 -u -c \"import os,socket,sys,time\\n"
         "def notify(m):\\n"
         "  a = os.environ['NOTIFY_SOCKET']\\n"
         "  s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\\n"
         "  s.sendto(m.encode(), chr(0) + a[1:] if a[0] == '@' else a)\\n" +
         body + "\"\n";
}

// start and restart return once the service said READY=1 (the service marks the moment it
// does), or fail when it ends first, when only another process of it speaks, or when the start
// time-out passes; STATUS= and MAINPID= are taken from the main process.
TEST(Systemctl, WaitsForNotifyServicesToBeReady) {
  // Each row gives a unit that replaces the one before under the same name n.service. The result
  // and journal fields are compared only for rows whose start is to fail.
  struct Case {
    const char* name;
    std::string unit;
    bool starts;
    std::string result;   // Result= after a failed start
    std::string journal;  // a line the journal holds
  };
  Sandbox sb;
  std::string marker = sb.Path("ready");
  // The marker is written just before READY=1 is sent. If start returned without waiting, the file
  // would still be missing because of the second of sleep before it. The four backslashes leave a
  // \n for Python's own string, so one message carries two assignments.
  const std::string ready = "time.sleep(1)\\nopen('" + marker +
                            "', 'w').close()\\nnotify('STATUS=Serving\\\\nREADY=1')\\n"
                            "while True: time.sleep(1)\\n";
  // In "ready from a child" the forked process speaks and ends while the main one sleeps. The
  // message is refused, so the start runs into its one-second time-out just as when nobody speaks.
  const Case cases[] = {
      {"ready", NotifyService(ready), true, "", ""},
      {"ends before ready", NotifyService("print('no config', flush=True)\\nsys.exit(3)\\n"), false,
       "exit-code", "no config"},
      // TimeoutStartSec=1 is the time-out this proves; the start fails well within the wait.
      {"never ready", NotifyService("while True: time.sleep(1)\\n", "TimeoutStartSec=1\n"), false,
       "timeout", "Start operation timed out"},
      {"ready from a child",
       NotifyService("if os.fork() == 0:\\n  notify('READY=1')\\n  os._exit(0)\\n"
                     "while True: time.sleep(1)\\n",
                     "TimeoutStartSec=1\n"),
       false, "timeout", "reception only permitted for main PID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker from an earlier row would make the readiness check pass without any waiting.
    fs::remove(marker);
    sb.Unit("n.service", c.unit);
    auto start = sb.Run("systemctl", {"start", "n"});
    auto props = sb.Show("n");
    if (c.starts) {
      EXPECT_EQ(start.status, 0) << start.err;
      EXPECT_TRUE(fs::exists(marker));
      EXPECT_EQ(props["ActiveState"], "active");
      EXPECT_EQ(props["StatusText"], "Serving");
      // Removed again so that the restart has to prove its own wait, with a file written by the
      // new process.
      fs::remove(marker);
      ASSERT_EQ(sb.Run("systemctl", {"restart", "n"}).status, 0);
      EXPECT_TRUE(fs::exists(marker));
      EXPECT_NE(sb.Show("n")["MainPID"], props["MainPID"]);
      EXPECT_EQ(sb.Run("systemctl", {"stop", "n"}).status, 0);
      // The status text belongs to the process that sent it and must not outlive the stop.
      EXPECT_EQ(sb.Show("n")["StatusText"], "");
    } else {
      EXPECT_EQ(start.status, 1);
      EXPECT_TRUE(Contains(start.err, "Job for n.service failed")) << start.err;
      EXPECT_EQ(props["ActiveState"], "failed");
      EXPECT_EQ(props["Result"], c.result);
      EXPECT_TRUE(Contains(sb.Journal("n"), c.journal)) << sb.Journal("n");
      // Clears the failed state, so that the next row starts from a clean unit.
      EXPECT_EQ(sb.Run("systemctl", {"reset-failed", "n"}).status, 0);
    }
  }
}

// MAINPID= moves the main process to another process of the unit; one outside it is refused.
TEST(Systemctl, TakesTheMainPidANotifyServiceNames) {
  Sandbox sb;
  // The parent first names PID 1, which is not part of the unit, and then its own child together
  // with READY=1. The first must be refused without ending the start, and the second taken.
  sb.Unit("n.service",
          NotifyService("pid = os.fork()\\nif pid == 0:\\n  while True: time.sleep(1)\\n"
                        "notify('MAINPID=1')\\nnotify('MAINPID=%d\\\\nREADY=1' % pid)\\n"
                        "while True: time.sleep(1)\\n"));
  ASSERT_EQ(sb.Run("systemctl", {"start", "n"}).status, 0);
  std::string child = sb.Show("n")["MainPID"];
  EXPECT_TRUE(Alive(child));
  EXPECT_TRUE(Contains(ReadText("/proc/" + child + "/status"), "PPid:\t"));
  EXPECT_TRUE(Contains(sb.Journal("n"), "New main PID 1 does not belong to service"));
  // The stop has to end the child that is now the main process, not just the program that was
  // started first.
  EXPECT_EQ(sb.Run("systemctl", {"stop", "n"}).status, 0);
  EXPECT_FALSE(Alive(child));
}

// A forking service is started once its PID file names a process of the unit; a PID file that
// the service's user could write and that names another process is refused.
TEST(Systemctl, WaitsForTheServicePidFile) {
  Sandbox sb;
  std::string pidFile = sb.Path("d.pid");
  // The command itself exits at once, while a background shell starts sleep, writes its number to
  // a side file and renames that a second later. $$! is $! once the unit's own escape is undone.
  // The rename makes the PID file appear complete, and a start that did not wait would find none.
  sb.Unit("late.service", "[Service]\nType=forking\nPIDFile=" + pidFile +
                              "\nExecStart=/bin/sh -c '(sleep 1000 & echo $$! > " + pidFile +
                              ".new; sleep 1; mv " + pidFile + ".new " + pidFile + ") & exit 0'\n");
  ASSERT_EQ(sb.Run("systemctl", {"start", "late"}).status, 0);
  std::string pid = sb.Show("late")["MainPID"];
  // Read without polling: when start has returned, the file must exist and name the main process.
  EXPECT_EQ(ReadText(pidFile), pid + "\n");
  EXPECT_EQ(sb.Run("systemctl", {"stop", "late"}).status, 0);

  // The service runs as nobody, whose PID file names PID 1.
  fs::remove(pidFile);
  fs::create_directories(sb.Path("piddir"));
  // 65534 is nobody on Debian. The directory must belong to that user, or the service could not
  // write its PID file there.
  chown(sb.Path("piddir").c_str(), 65534, 65534);
  std::string foreign = sb.Path("piddir/d.pid");
  // The file belongs to nobody and names a process outside the unit. It is refused, no acceptable
  // one follows, and the start ends after TimeoutStartSec=1 with the result "timeout".
  sb.Unit("liar.service",
          "[Service]\nType=forking\nUser=nobody\nTimeoutStartSec=1\nPIDFile=" + foreign +
              "\nExecStart=/bin/sh -c 'echo 1 > " + foreign + "; sleep 1000 & exit 0'\n");
  EXPECT_EQ(sb.Run("systemctl", {"start", "liar"}).status, 1);
  EXPECT_TRUE(Contains(sb.Journal("liar"), "PID file is not owned by root. Refusing."));
  EXPECT_EQ(sb.Show("liar")["Result"], "timeout");
}

// User= with ambient capabilities binds a privileged port without root; the bounding set,
// UMask=, LimitNOFILE=, the runtime and state directories with their modes and owner, and a
// "+" command that keeps root's identity. In namespaces of the test's own, for port 80, /run
// and /var/lib.
TEST(Systemctl, RunsServicesWithTheirIdentityCapabilitiesAndDirectories) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
  // Made before the sandbox: what the test starts from here on inherits the namespaces, and the
  // paths under /run and /var/lib below are the private ones.
  PrivateHost host;
  ASSERT_TRUE(host.ok) << host.failure();
  ASSERT_TRUE(host.Tmpfs("/var/lib"));
  // A state directory that root left from an earlier time, with a file in it. The service runs as
  // nobody, so both must change owner, while the content of the file has to stay.
  fs::create_directories("/var/lib/capdemo");
  std::ofstream("/var/lib/capdemo/old") << "kept";  // root's, from before
  Sandbox sb;
  std::string marker = sb.Path("post-uid");
  // The parts lean on one another: binding port 80 as nobody needs the ambient capability, writing
  // to /run/capdemo/sub needs the runtime directories to be nobody's, and the file made there
  // shows the umask. The "+" command writes its user id to a place that is checked for root's 0.
  sb.Unit("capdemo.service",
          "[Service]\nUser=nobody\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n"
          "CapabilityBoundingSet=CAP_NET_BIND_SERVICE CAP_CHOWN\nCapabilityBoundingSet=~CAP_CHOWN "
          "CAP_SYS_ADMIN\nUMask=0027\nLimitNOFILE=4096\n"
          "RuntimeDirectory=capdemo capdemo/sub\nRuntimeDirectoryMode=0750\n"
          "StateDirectory=capdemo\nStateDirectoryMode=0700\n"
          "ExecStart=/usr/bin/python3 -u -c \"import socket\\n"
          "open('/run/capdemo/sub/made', 'w').close()\\n"
          "s = socket.socket()\\ns.bind(('127.0.0.1', 80))\\ns.listen()\\n"
          "while True:\\n  c, _ = s.accept()\\n  c.sendall(b'hello')\\n  c.close()\"\n"
          "ExecStartPost=+/bin/sh -c 'id -u > " +
              marker + "'\n");
  ASSERT_EQ(sb.Run("systemctl", {"start", "capdemo"}).status, 0) << sb.Journal("capdemo");
  EXPECT_TRUE(Eventually([] { return Exchange("tcp:80", "", "hello") == "hello"; }))
      << sb.Journal("capdemo");
  std::string status = ReadText("/proc/" + sb.Show("capdemo")["MainPID"] + "/status");
  // CAP_NET_BIND_SERVICE is bit 10. The two bounding lines merge: {CAP_NET_BIND_SERVICE,
  // CAP_CHOWN} and everything but CAP_CHOWN and CAP_SYS_ADMIN (bit 21) leave all but the latter.
  auto field = [](const std::string& text, const std::string& key) {
    // Skips the key, the colon and the tab, then reads the 16 hex digits of a capability mask. A
    // key that is not there gives 0.
    size_t at = text.find(key + ":\t");
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + key.size() + 2, 16), 0, 16);
  };
  // The four numbers are the real, effective, saved and file-system user ids: none of them may
  // still be root's.
  EXPECT_TRUE(Contains(status, "Uid:\t65534\t65534\t65534\t65534\n")) << status;
  // Bit 10 alone is 1 << 10, or 0x400: the service holds the one capability it was given and
  // nothing besides.
  EXPECT_EQ(field(status, "CapEff"), 0x400u);
  EXPECT_EQ(field(status, "CapAmb"), 0x400u);
  // Measured against the test's own bounding set, not a full one, because the host may already
  // have been given a smaller set.
  EXPECT_EQ(field(status, "CapBnd"),
            field(ReadText("/proc/self/status"), "CapBnd") & ~(1ull << 21));
  EXPECT_EQ(ReadText(marker), "0\n");
  std::string limits = ReadText("/proc/" + sb.Show("capdemo")["MainPID"] + "/limits");
  // A single number in LimitNOFILE= sets the soft and the hard limit alike.
  EXPECT_TRUE(Contains(limits, "Max open files            4096                 4096")) << limits;
  struct Dir {
    const char* path;
    mode_t mode;
  };
  // The first two modes come from the unit. The old file keeps its 0644, as only its owner
  // changes. The new file is 0666 without the umask's bits: 0666 & ~0027 is 0640.
  for (const Dir& d : {Dir{"/run/capdemo/sub", 0750}, Dir{"/var/lib/capdemo", 0700},
                       Dir{"/var/lib/capdemo/old", 0644}, Dir{"/run/capdemo/sub/made", 0640}}) {
    SCOPED_TRACE(d.path);
    struct stat st;
    ASSERT_EQ(stat(d.path, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, d.mode);
    EXPECT_EQ(st.st_uid, 65534u);
  }
  ASSERT_EQ(sb.Run("systemctl", {"stop", "capdemo"}).status, 0);
  // The runtime directory goes with the service, whereas the state directory and what it holds
  // stay.
  EXPECT_FALSE(fs::exists("/run/capdemo"));
  EXPECT_EQ(ReadText("/var/lib/capdemo/old"), "kept");
}

// Before the first service after a boot, the run-time entries of tmpfiles.d are laid out as
// systemd does at boot (a boot empties /run): once, only under /run, and without the entries
// meant for the boot alone.
TEST(Systemctl, LaysOutTmpfilesRunDirectoriesOnceBeforeTheFirstService) {
  // The test depends on the host's systemd-tmpfiles program and is skipped where it is not
  // installed.
  if (!fs::exists("/usr/bin/systemd-tmpfiles")) GTEST_SKIP() << "systemd-tmpfiles is missing";
  Sandbox sb;
  // Only the first entry is to be carried out. The "!" marks the second as one for boot time
  // alone, and the third lies outside /run.
  sb.Write("root/usr/lib/tmpfiles.d/demo.conf",
           "d /run/demo 0750 root root -\n"
           "f+! /run/demo-boot-only 0644 root root -\n"
           "d /var/lib/demo-elsewhere 0755 root root -\n");
  sb.Unit("demo.slice", "[Unit]\nDescription=Demo\n");
  sb.Unit("echo.service", kEchoService);
  // A slice runs no program, so it must not use up the one time the directories are laid out; the
  // service started next does.
  ASSERT_EQ(sb.Run("systemctl", {"start", "demo.slice"}).status, 0);
  EXPECT_FALSE(fs::exists(sb.Path("root/run/demo"))) << "a slice starts nothing";
  ASSERT_EQ(sb.Run("systemctl", {"start", "echo"}).status, 0) << sb.Journal("echo");
  struct stat st;
  // Looked up inside the unit root: the entry's /run is that of the sandbox, not the host's.
  ASSERT_EQ(stat(sb.Path("root/run/demo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_FALSE(fs::exists(sb.Path("root/run/demo-boot-only")));
  EXPECT_FALSE(fs::exists(sb.Path("root/var/lib/demo-elsewhere")));
  // Once per boot: a later start leaves /run as the services made it.
  fs::remove(sb.Path("root/run/demo"));
  // The restart starts a service again in the same boot. The directory removed just before must
  // stay away, which shows that the layout is not repeated.
  ASSERT_EQ(sb.Run("systemctl", {"restart", "echo"}).status, 0);
  EXPECT_FALSE(fs::exists(sb.Path("root/run/demo")));
}

int FreeLoopbackPort() {
  // Port 0 in the zeroed address asks the kernel to choose a free one, and getsockname tells which
  // it was. The socket never listened, so closing it leaves the port for nginx to bind. The result
  // is in host byte order.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// nginx as Debian ships its unit (Type=forking with a pid file), on a loopback port.
TEST(Systemctl, StartsReloadsAndStopsNginx) {
  Sandbox sb;
  int port = FreeLoopbackPort();
  std::string d = sb.Path("nginx");
  fs::create_directories(d + "/tmp");
  // Writes the whole configuration again with another answer text, so a request shows which
  // version nginx has loaded. PID file, log and temporary directories all point into the sandbox,
  // away from those of an installed nginx.
  auto conf = [&](const std::string& body) {
    sb.Write("nginx/nginx.conf",
             "pid " + d + "/nginx.pid;\nerror_log " + d +
                 "/error.log;\nevents {}\nhttp {\n"
                 "  access_log off;\n  client_body_temp_path " +
                 d + "/tmp;\n  proxy_temp_path " + d + "/tmp;\n  fastcgi_temp_path " + d +
                 "/tmp;\n  uwsgi_temp_path " + d + "/tmp;\n  scgi_temp_path " + d +
                 "/tmp;\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                 ";\n    location / { return 200 \"" + body + "\\n\"; }\n  }\n}\n");
  };
  conf("first");
  // The error log is also given with -e, because nginx opens a log before it has read the
  // configuration that names one.
  std::string nginx = "/usr/sbin/nginx -e " + d + "/error.log -c " + d + "/nginx.conf";
  // Start, test and reload share the same command and differ in their last options. The "-" before
  // the stop command makes its failure harmless, and KillMode=mixed then sends the first signal to
  // the main process alone.
  sb.Unit("nginx-test.service",
          "[Service]\nType=forking\nPIDFile=" + d + "/nginx.pid\nExecStartPre=" + nginx +
              " -t -q -g 'daemon on; master_process on;'\nExecStart=" + nginx +
              " -g 'daemon on; master_process on;'\nExecReload=" + nginx +
              " -g 'daemon on; master_process on;' -s reload\nExecStop=-/sbin/start-stop-daemon "
              "--quiet --stop --retry QUIT/5 --pidfile " +
              d +
              "/nginx.pid\nTimeoutStopSec=5\n"
              "KillMode=mixed\n");
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

  ASSERT_EQ(sb.Run("systemctl", {"start", "nginx-test"}).status, 0);
  // nginx puts itself in the background, so the process that was started is not the one that
  // stays. The main PID has to come from the PID file, which the test reads for comparison.
  std::string pid = sb.Show("nginx-test")["MainPID"];
  std::ifstream pidFile(d + "/nginx.pid");
  std::string filePid;
  pidFile >> filePid;
  EXPECT_EQ(pid, filePid);
  EXPECT_EQ(sb.Run("curl", {"-s", url}).out, "first\n");

  conf("second");
  ASSERT_EQ(sb.Run("systemctl", {"reload", "nginx-test"}).status, 0);
  // "-s reload" just signals the master, which changes its workers a little later, so the new
  // answer is polled for.
  EXPECT_TRUE(Eventually([&] { return sb.Run("curl", {"-s", url}).out == "second\n"; }));
  // The same master must still be there: a reload that replaced it would have been a restart.
  EXPECT_EQ(sb.Show("nginx-test")["MainPID"], pid);

  ASSERT_EQ(sb.Run("systemctl", {"stop", "nginx-test"}).status, 0);
  EXPECT_FALSE(Alive(pid));
  // Besides the master being gone, nothing may accept connections on the port any longer, as a
  // worker left behind would.
  EXPECT_NE(sb.Run("curl", {"-s", url}).status, 0);
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "nginx-test"}).out, "inactive\n");
}

// One call makes two units, a timer and the service it starts, both named after --unit.
TEST(SystemdRun, TimerFiresItsTransientService) {
  Sandbox sb;
  std::string marker = sb.Path("fired");
  auto run = sb.Run("systemd-run", {"--unit=panel-once", "--on-active=1s", "--collect", "/bin/sh",
                                    "-c", "echo fired > " + marker});
  ASSERT_EQ(run.status, 0) << run.err;
  // The announcement goes to the error stream and is compared whole; --quiet leaves it out in the
  // tests below.
  EXPECT_EQ(run.err,
            "Running timer as unit: panel-once.timer\nWill run service as unit: "
            "panel-once.service\n");
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "panel-once.timer"}).out, "active\n");
  // Checked within the second before the timer is due: a command run at once would already have
  // left its marker.
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(Eventually([&] { return fs::exists(marker); }));
  // A timer with a single event has nothing left to wait for and must end by itself, without a
  // stop.
  EXPECT_TRUE(Eventually([&] {
    return sb.Run("systemctl", {"is-active", "panel-once.timer"}).out == "inactive\n";
  }));
}

// Stops the timer before its two seconds are up, then waits past the deadline: the marker must
// stay away, so the stop has to cancel the waiting and not just change the state.
TEST(SystemdRun, StoppedTimerNeverFires) {
  Sandbox sb;
  std::string marker = sb.Path("fired");
  ASSERT_EQ(sb.Run("systemd-run",
                   {"--on-active=2s", "--unit=panel-netrevert", "--quiet", "/bin/touch", marker})
                .status,
            0);
  EXPECT_EQ(sb.Run("systemctl", {"stop", "panel-netrevert.timer"}).status, 0);
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "panel-netrevert.timer"}).out, "inactive\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the timer's deadline
  EXPECT_FALSE(fs::exists(marker));
  // Both transient units are gone, so the name can be used again.
  EXPECT_EQ(sb.Run("systemd-run", {"--unit=panel-netrevert", "--quiet", "/bin/true"}).status, 0);
}

// Calendar timers: a transient one at a date fires once and ends; a unit's recurring one waits
// with its next event shown; a specification the stand-in cannot read is refused.
TEST(SystemdRun, CalendarTimersWaitForTheirEvent) {
  Sandbox sb;
  std::string marker = sb.Path("fired");
  // Two seconds ahead, because the date is written in whole seconds: the moment is still to come
  // when the timer starts, and the test stays short.
  std::time_t soon = std::time(nullptr) + 2;
  std::tm tm{};
  // A calendar specification without a time zone means local time, so the date is broken down the
  // same way.
  localtime_r(&soon, &tm);
  char at[32];
  std::strftime(at, sizeof(at), "%Y-%m-%d %H:%M:%S", &tm);
  auto run = sb.Run("systemd-run", {"--on-calendar=" + std::string(at), "--unit=panel-at",
                                    "--quiet", "--collect", "/bin/touch", marker});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Eventually([&] { return fs::exists(marker); }));
  // A full date happens once. With no next event the timer ends by itself, unlike the weekly one
  // below.
  EXPECT_TRUE(Eventually([&] {
    return sb.Run("systemctl", {"is-active", "panel-at.timer"}).out == "inactive\n";
  }));

  sb.Unit("weekly.service", "[Service]\nType=oneshot\nExecStart=/bin/true\n");
  sb.Unit("weekly.timer",
          "[Timer]\nOnCalendar=Sun *-*-* 04:00:00\n\n[Install]\nWantedBy=timers.target\n");
  ASSERT_EQ(sb.Run("systemctl", {"enable", "--now", "weekly.timer"}).status, 0);
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "weekly.timer"}).out, "active\n");
  // The date depends on the day the test runs, so just the weekday and the hour are checked.
  std::string next =
      sb.Run("systemctl", {"show", "weekly.timer", "-p", "NextElapseUSecRealtime", "--value"}).out;
  EXPECT_TRUE(next.starts_with("Sun ") && Contains(next, " 04:00:00 ")) << next;
  // A stopped timer has no next event, which shows below as an empty value and not as the old
  // date.
  ASSERT_EQ(sb.Run("systemctl", {"disable", "--now", "weekly.timer"}).status, 0);
  EXPECT_EQ(
      sb.Run("systemctl", {"show", "weekly.timer", "-p", "NextElapseUSecRealtime", "--value"}).out,
      "\n");

  // A valid time followed by a line break and a unit directive: the text must be refused as a
  // whole, not read up to the break.
  auto bad = sb.Run("systemd-run",
                    {"--on-calendar=04:00\nExecStart=/bin/sh", "--unit=panel-bad", "/bin/true"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(Contains(bad.err, "Failed to parse calendar specification")) << bad.err;
}

TEST(SystemdRun, RunsCommandsDirectlyOrAsTransientServices) {
  Sandbox sb;
  // With --pipe the command's output, error stream and exit status come back to the caller
  // unchanged and apart from each other, so --quiet is needed to keep messages of systemd-run out
  // of the comparison.
  auto pipe = sb.Run("systemd-run", {"--pipe", "--quiet", "--collect", "/bin/sh", "-c",
                                     "echo out; echo err >&2; exit 7"});
  EXPECT_EQ(pipe.status, 7);
  EXPECT_EQ(pipe.out, "out\n");
  EXPECT_EQ(pipe.err, "err\n");
  // The command is given by its bare name and run as a scope, with the exit status of the command
  // as the result.
  EXPECT_EQ(sb.Run("systemd-run", {"--quiet", "--collect", "--scope", "--slice=hosting-bob.slice",
                                   "nice", "-n", "10", "true"})
                .status,
            0);

  // --wait holds the call until the service has ended, so the journal is complete afterwards. The
  // value "b c" must survive with its blank, and "100%" must arrive as typed, although a percent
  // sign begins a specifier in a unit file.
  auto wait = sb.Run("systemd-run",
                     {"--unit", "job", "--wait", "--quiet", "--collect", "--setenv=A=b c", "-p",
                      "WorkingDirectory=/tmp", "/bin/sh", "-c", "echo \"$A\" 100% $(pwd)"});
  EXPECT_EQ(wait.status, 0) << wait.err;
  EXPECT_TRUE(Contains(sb.Journal("job"), "b c 100% /tmp\n")) << sb.Journal("job");
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "job"}).out, "inactive\n");

  // The first service keeps running, so its name is taken: the second call has to be refused with
  // 1 and must not replace it.
  ASSERT_EQ(sb.Run("systemd-run", {"--unit=long", "--quiet", "/bin/sleep", "1000"}).status, 0);
  auto again = sb.Run("systemd-run", {"--unit=long", "/bin/sleep", "1000"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(Contains(again.err, "Unit long.service was already loaded"));
  EXPECT_EQ(sb.Run("systemctl", {"stop", "long"}).status, 0);
}

// -g takes a regular expression over each message: escaped as the log search sends its text,
// lower case matching either case unless --case-sensitive says otherwise.
TEST(Journalctl, GrepSelectsTheMessagesItsPatternMatches) {
  Sandbox sb;
  // Five messages chosen to differ in one respect at a time: a dot or another letter, upper or
  // lower case, and parentheses, which have a meaning in a pattern.
  sb.Unit("words.service",
          "[Service]\nType=oneshot\nExecStart=/bin/sh -c 'echo a.b; echo axb; echo Mixed Case; "
          "echo mixed case; echo \"x (1)\"'\n");
  ASSERT_EQ(sb.Run("systemctl", {"start", "words"}).status, 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // The messages that should be shown, out of the five, in the order in which the loop below
    // looks for them.
    std::string shown;
  } cases[] = {
      {"a dot matches any character", {"-g", "a.b"}, "a.b\naxb\n"},
      {"an escaped dot only itself", {"-g", "a\\.b"}, "a.b\n"},
      {"escaped parentheses", {"-g", "x \\(1\\)"}, "x (1)\n"},
      {"anchored at the start", {"-g", "^M"}, "Mixed Case\n"},
      {"lower case matches either case", {"-g", "mixed"}, "Mixed Case\nmixed case\n"},
      {"an upper-case letter makes it exact", {"-g", "Mixed"}, "Mixed Case\n"},
      {"--case-sensitive on lower case", {"--case-sensitive", "-g", "mixed"}, "mixed case\n"},
      {"--case-sensitive=no on upper case",
       {"--case-sensitive=no", "-g", "MIXED"},
       "Mixed Case\nmixed case\n"},
      {"an alternative", {"-g", "axb|^a\\.b$"}, "a.b\naxb\n"},
      {"nothing matches", {"-g", "^b"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "-o cat" prints the bare messages without time and process, which the comparison needs.
    std::vector<std::string> args = {"-u", "words", "-o", "cat", "--no-pager"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Output got = sb.Run("journalctl", args);
    // This holds for the row without a match too: finding nothing is no error.
    EXPECT_EQ(got.status, 0) << got.err;
    std::string shown;
    // The journal also holds messages about the unit itself, which a pattern may match. So the
    // output is not compared directly: the expected text is rebuilt from those of the five lines
    // that occur in it.
    for (std::string_view line : {"a.b\n", "axb\n", "Mixed Case\n", "mixed case\n", "x (1)\n"}) {
      if (Contains(got.out, std::string(line))) shown += line;
    }
    EXPECT_EQ(shown, c.shown) << got.out;
  }
  // The open parenthesis is not closed, so this is no valid expression. It must be reported with
  // the pattern quoted, and no messages may be shown as if there had been no filter.
  Output bad = sb.Run("journalctl", {"-u", "words", "-g", "a(b", "--no-pager"});
  EXPECT_NE(bad.status, 0);
  EXPECT_TRUE(Contains(bad.err, "Failed to compile pattern \"a(b\"")) << bad.err;
  EXPECT_EQ(bad.out, "");
}

TEST(Journalctl, SelectsFormatsAndFollows) {
  Sandbox sb;
  sb.Unit("lines.service",
          "[Service]\nType=oneshot\nExecStart=/bin/sh -c 'echo one; echo two; "
          "echo three'\n");
  ASSERT_EQ(sb.Run("systemctl", {"start", "lines"}).status, 0);
  // "^t" is tested against the message, not the printed line: "two" and "three" begin with it and
  // "one" does not.
  EXPECT_EQ(sb.Run("journalctl", {"-u", "lines", "-g", "^t", "-o", "cat", "--no-pager"}).out,
            "two\nthree\n");
  // The last entry is not the service's "three" but the message about its end, since the unit's
  // own messages are kept in the same journal.
  EXPECT_EQ(sb.Run("journalctl", {"-u", "lines", "-n", "1", "-o", "cat"}).out.find("Finished"), 0u);
  auto iso = sb.Run("journalctl",
                    {"--no-pager", "-o", "short-iso", "-g", "two", "-n", "40", "-u", "lines"});
  // "2024-05-01T12:00:00+0000 host sh[123]: two"
  ASSERT_GT(iso.out.size(), 25u) << iso.out;
  // "2024-05-01" takes up positions 0 to 9, so the T stands at 10. The size check before it keeps
  // this index and the substr below within the text.
  EXPECT_EQ(iso.out[10], 'T') << iso.out;
  // The last six characters are the colon, the blank, "two" and the line break, so the message
  // ends the line with nothing after it.
  EXPECT_EQ(iso.out.substr(iso.out.size() - 6), ": two\n") << iso.out;
  // The entry is labelled with the program that wrote it, sh, and its process number, not with the
  // name of the unit.
  EXPECT_TRUE(Contains(iso.out, " sh[")) << iso.out;
  // Short options may be joined, with the last of them, u, taking the next argument. A unit that
  // does not exist gives no output.
  EXPECT_EQ(sb.Run("journalctl", {"-xeu", "nosuch", "-n", "40", "--no-pager"}).out, "");
  // The service ran moments ago, so an hour back covers its whole journal, while a start one hour
  // ahead leaves nothing.
  EXPECT_EQ(sb.Run("journalctl", {"-u", "lines", "--since", "1 hour ago", "-o", "cat"}).out,
            sb.Journal("lines"));
  EXPECT_EQ(sb.Run("journalctl", {"-u", "lines", "--since", "+1h", "-o", "cat"}).out, "");

  // Follow: lines written after journalctl started reach it.
  sb.Unit("ticker.service",
          "[Service]\nExecStart=/bin/sh -c 'while :; do echo tick; sleep 0.1; done'\n");
  ASSERT_EQ(sb.Run("systemctl", {"start", "ticker"}).status, 0);
  // Following does not end by itself, so timeout stops it after a second. "-n 0" leaves out what
  // was there before, so a "tick" in the output must have been written while journalctl ran; at
  // one every 0.1 s there are several chances. The exit status is that of the time-out and is not
  // checked.
  auto follow = sb.Run(
      "timeout", {"1", "journalctl", "-u", "ticker", "-n", "0", "-f", "-o", "cat", "--no-pager"});
  EXPECT_TRUE(Contains(follow.out, "tick\n")) << follow.out;
}

}  // namespace
