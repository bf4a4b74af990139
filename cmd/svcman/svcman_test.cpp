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
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/temp_dir_testing.h"

namespace {

namespace fs = std::filesystem;

struct Output {
  int status = -1;
  std::string out;
  std::string err;
};

// A temporary unit root and state directory; stops whatever a test left running.
class Sandbox {
 public:
  Sandbox() {
    chmod(dir.path().c_str(), 0755);  // services running as nobody read from here
    fs::create_directories(dir / "root/etc/systemd/system");
    fs::create_directories(dir / "root/lib/systemd/system");
    fs::create_directories(dir / "state");
  }
  ~Sandbox() {
    if (fs::exists(dir / "state/units")) {
      for (const auto& e : fs::directory_iterator(dir / "state/units")) {
        Run("systemctl", {"stop", e.path().filename().string()});
      }
    }
  }

  std::string Path(const std::string& rel) const { return dir / rel; }

  void Write(const std::string& rel, const std::string& text, mode_t mode = 0644) const {
    chmod(dir.write(rel, text).c_str(), mode);
  }
  void Unit(const std::string& name, const std::string& text) const {
    Write("root/etc/systemd/system/" + name, text);
  }

  // Runs one of the commands (or any program) with the sandbox's environment.
  Output Run(const std::string& cmd, const std::vector<std::string>& args) const {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      std::string path = std::string(SVCMAN_BIN_DIR) + ":" + std::getenv("PATH");
      setenv("PATH", path.c_str(), 1);
      setenv("SVCMAN_ROOT", Path("root").c_str(), 1);
      setenv("SVCMAN_STATE", Path("state").c_str(), 1);
      std::vector<char*> argv;
      std::vector<std::string> all = {cmd};
      all.insert(all.end(), args.begin(), args.end());
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp(cmd.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Output o;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0 && poll(fds, 2, 30000) > 0) {
      for (int i = 0; i < 2; i++) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof(buf));
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          open--;
        } else {
          (i == 0 ? o.out : o.err).append(buf, n);
        }
      }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o;
  }

  // Properties from "systemctl show" as a map.
  std::map<std::string, std::string> Show(const std::string& unit) const {
    std::map<std::string, std::string> props;
    std::istringstream in(Run("systemctl", {"show", unit}).out);
    for (std::string line; std::getline(in, line);) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) props[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return props;
  }

  std::string Journal(const std::string& unit) const {
    return Run("journalctl", {"-u", unit, "--no-pager", "-o", "cat"}).out;
  }

 private:
  panel::base::TempDir dir{"svcman-test"};
};

// Waits up to 10 s for cond.
bool Eventually(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

bool Alive(const std::string& pid) {
  return !pid.empty() && pid != "0" && kill(std::stoi(pid), 0) == 0;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A python service that prints a line at start and on every signal it is sent.
constexpr const char* kEchoService = R"unit([Unit]
Description=Echo test service
[Service]
ExecStart=/usr/bin/python3 -u -c "import signal,time\nprint('hello', flush=True)\nfor s in (signal.SIGHUP, signal.SIGUSR1):\n  signal.signal(s, lambda n, f: print('got', n, flush=True))\nwhile True: time.sleep(1)"
)unit";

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
  EXPECT_EQ(props["MemoryCurrent"], "[not set]");
  EXPECT_EQ(props["LoadState"], "loaded");
  EXPECT_NE(props["CPUUsageNSec"], "[not set]");
  std::string pid = props["MainPID"];
  EXPECT_TRUE(Alive(pid));
  EXPECT_EQ(sb.Run("systemctl", {"show", "echo", "-p", "MainPID", "--value"}).out, pid + "\n");
  EXPECT_TRUE(Eventually([&] { return Contains(sb.Journal("echo"), "hello\n"); }));

  ASSERT_EQ(sb.Run("systemctl", {"stop", "echo"}).status, 0);
  EXPECT_FALSE(Alive(pid));
  auto inactive = sb.Run("systemctl", {"is-active", "echo"});
  EXPECT_EQ(inactive.out, "inactive\n");
  EXPECT_EQ(inactive.status, 3);
  EXPECT_EQ(sb.Show("echo")["MainPID"], "0");
}

TEST(Systemctl, ReloadsWithExecReloadOrSighup) {
  struct Case {
    const char* name;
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

TEST(Systemctl, ReportsMissingUnitsAsSystemctlDoes) {
  Sandbox sb;
  auto start = sb.Run("systemctl", {"start", "nosuch"});
  EXPECT_EQ(start.status, 5);
  EXPECT_EQ(start.err, "Failed to start nosuch.service: Unit nosuch.service not found.\n");
  auto active = sb.Run("systemctl", {"is-active", "nosuch"});
  EXPECT_EQ(active.out, "inactive\n");
  EXPECT_EQ(active.status, 3);
  EXPECT_EQ(sb.Run("systemctl", {"is-enabled", "nosuch"}).out, "not-found\n");
  EXPECT_EQ(sb.Show("nosuch.service")["LoadState"], "not-found");
  EXPECT_EQ(sb.Run("systemctl", {"reload", "nosuch"}).status, 5);
}

TEST(Systemctl, RunsUnitsWithTheirEnvironmentIdentityAndDropIns) {
  Sandbox sb;
  sb.Write("env", "FROM_FILE=\"file value\"\n# comment\n");
  sb.Write("root/lib/systemd/system/greet@.service",
           "[Service]\nType=oneshot\nUser=nobody\nWorkingDirectory=/\n"
           "Environment=GREETING=hi \"QUOTED=a b\"\nEnvironmentFile=" +
               sb.Path("env") +
               "\nEnvironmentFile=-/nonexistent\n"
               "ExecStart=/bin/sh -c 'echo \"$GREETING %i %n $QUOTED $FROM_FILE $EXTRA $(pwd) "
               "$(id -un)\"'\n");
  sb.Unit("greet@.service.d/extra.conf", "[Service]\nEnvironment=EXTRA=dropin\n");
  ASSERT_EQ(sb.Run("systemctl", {"start", "greet@alice"}).status, 0);
  EXPECT_TRUE(Contains(sb.Journal("greet@alice.service"),
                       "hi alice greet@alice.service a b file value dropin / nobody\n"))
      << sb.Journal("greet@alice.service");
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "greet@alice"}).out, "inactive\n");
  auto cat = sb.Run("systemctl", {"cat", "greet@alice"}).out;
  EXPECT_TRUE(Contains(cat, "# /lib/systemd/system/greet@.service\n"));
  EXPECT_TRUE(Contains(cat, "# /etc/systemd/system/greet@.service.d/extra.conf\n"));
}

TEST(Systemctl, EnablesThroughWantedByLinks) {
  Sandbox sb;
  sb.Unit("web.service",
          "[Service]\nExecStart=/bin/sleep 1000\n[Install]\nWantedBy=multi-user.target\n");
  sb.Unit("helper.service", "[Service]\nExecStart=/bin/sleep 1000\n");
  std::string link = sb.Path("root/etc/systemd/system/multi-user.target.wants/web.service");

  EXPECT_EQ(sb.Run("systemctl", {"is-enabled", "web"}).out, "disabled\n");
  EXPECT_EQ(sb.Run("systemctl", {"is-enabled", "helper"}).out, "static\n");
  auto enable = sb.Run("systemctl", {"enable", "--now", "web"});
  EXPECT_EQ(enable.status, 0);
  EXPECT_TRUE(Contains(enable.err, "Created symlink /etc/systemd/system/multi-user.target.wants/"));
  EXPECT_EQ(fs::read_symlink(link), "/etc/systemd/system/web.service");
  EXPECT_EQ(sb.Run("systemctl", {"is-enabled", "web"}).out, "enabled\n");
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "web"}).out, "active\n");
  EXPECT_EQ(sb.Show("web")["UnitFileState"], "enabled");

  EXPECT_EQ(sb.Run("systemctl", {"disable", "--now", "web"}).status, 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(sb.Run("systemctl", {"is-enabled", "web"}).out, "disabled\n");
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "web"}).out, "inactive\n");
}

TEST(Systemctl, RecordsFailures) {
  Sandbox sb;
  sb.Unit("crash.service", "[Service]\nExecStart=/bin/sh -c 'echo boom; exit 3'\n");
  sb.Unit("badpre.service", "[Service]\nExecStartPre=/bin/false\nExecStart=/bin/sleep 1000\n");
  sb.Unit("noexec.service", "[Service]\nExecStart=/nonexistent/program\n");

  EXPECT_EQ(sb.Run("systemctl", {"start", "crash"}).status, 0);  // a simple service has started
  EXPECT_TRUE(Eventually([&] { return sb.Run("systemctl", {"is-failed", "crash"}).status == 0; }));
  auto props = sb.Show("crash");
  EXPECT_EQ(props["Result"], "exit-code");
  EXPECT_EQ(props["ExecMainStatus"], "3");
  EXPECT_TRUE(Contains(sb.Journal("crash"), "boom\n"));

  for (const char* unit : {"badpre", "noexec"}) {
    SCOPED_TRACE(unit);
    auto start = sb.Run("systemctl", {"start", unit});
    EXPECT_EQ(start.status, 1);
    EXPECT_TRUE(Contains(start.err, std::string("Job for ") + unit + ".service failed"));
    EXPECT_EQ(sb.Run("systemctl", {"is-active", unit}).out, "failed\n");
    EXPECT_EQ(sb.Run("systemctl", {"reset-failed", unit}).status, 0);
    EXPECT_EQ(sb.Run("systemctl", {"is-active", unit}).out, "inactive\n");
  }
  auto failed = sb.Run("systemctl", {"--failed", "--no-legend", "--plain", "--no-pager"});
  EXPECT_TRUE(Contains(failed.out, "crash.service loaded failed failed"));
}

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
  for (const char* unit : {"usr1", "stubborn"}) {
    ASSERT_EQ(sb.Run("systemctl", {"start", unit}).status, 0);
    ASSERT_TRUE(Eventually([&] { return Contains(sb.Journal(unit), "up\n"); }));
  }
  std::string stubbornPid = sb.Show("stubborn")["MainPID"];
  EXPECT_EQ(sb.Run("systemctl", {"stop", "usr1"}).status, 0);
  EXPECT_TRUE(Contains(sb.Journal("usr1"), "bye 10\n"));
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(sb.Run("systemctl", {"stop", "stubborn"}).status, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900));
  EXPECT_FALSE(Alive(stubbornPid));
}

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

// A path unit starts its oneshot after a change in the watched directory, once the directory
// exists; what the oneshot changes there itself starts it no second time; a stopped path unit
// starts nothing.
TEST(Systemctl, PathUnitStartsItsServiceOnAChange) {
  Sandbox sb;
  std::string dir = sb.Path("watched"), count = sb.Path("count");
  sb.Unit("panel-watch.service", "[Service]\nType=oneshot\nExecStart=/bin/sh -c 'chmod 0600 " +
                                     dir + "/*; ls " + dir + " | wc -l >> " + count + "'\n");
  sb.Unit("panel-watch.path", "[Path]\nPathModified=" + dir +
                                  "\nUnit=panel-watch.service\n[Install]\n"
                                  "WantedBy=multi-user.target\n");
  ASSERT_EQ(sb.Run("systemctl", {"start", "panel-watch.path"}).status, 0);
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "panel-watch.path"}).out, "active\n");
  fs::create_directories(dir);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the watch is laid
  EXPECT_FALSE(fs::exists(count));
  sb.Write("watched/a", "");
  EXPECT_TRUE(Eventually([&] { return Contains(ReadText(count), "1\n"); }));
  // A change made while the service still runs is its own; the next one counts once the path
  // unit waits again.
  auto waiting = [&] { return sb.Show("panel-watch.path")["SubState"] == "waiting"; };
  EXPECT_TRUE(Eventually(waiting));
  sb.Write("watched/b", "");
  EXPECT_TRUE(Eventually([&] { return Contains(ReadText(count), "2\n"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string settled = ReadText(count);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(ReadText(count), settled);
  EXPECT_TRUE(Contains(sb.Journal("panel-watch.path"), "Triggering panel-watch.service."));
  ASSERT_EQ(sb.Run("systemctl", {"stop", "panel-watch.path"}).status, 0);
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "panel-watch.path"}).out, "inactive\n");
  sb.Write("watched/c", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(ReadText(count), settled);
}

TEST(Systemctl, UsesTheSysvScriptWhereTheUnitNeedsSystemd) {
  Sandbox sb;
  std::string log = sb.Path("script.log");
  sb.Write("root/lib/systemd/system/legacy.service",
           "[Service]\nType=notify\nExecStart=/usr/sbin/legacyd --foreground\n");
  sb.Write("root/etc/init.d/legacy", "#!/bin/sh\necho \"$1\" >> " + log + "\n", 0755);
  ASSERT_EQ(sb.Run("systemctl", {"start", "legacy"}).status, 0);
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "legacy"}).out, "active\n");
  EXPECT_EQ(sb.Run("systemctl", {"reload", "legacy"}).status, 0);
  EXPECT_EQ(sb.Run("systemctl", {"stop", "legacy"}).status, 0);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "start\nreload\nstop\n");
}

int FreeLoopbackPort() {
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
  std::string nginx = "/usr/sbin/nginx -e " + d + "/error.log -c " + d + "/nginx.conf";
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
  std::string pid = sb.Show("nginx-test")["MainPID"];
  std::ifstream pidFile(d + "/nginx.pid");
  std::string filePid;
  pidFile >> filePid;
  EXPECT_EQ(pid, filePid);
  EXPECT_EQ(sb.Run("curl", {"-s", url}).out, "first\n");

  conf("second");
  ASSERT_EQ(sb.Run("systemctl", {"reload", "nginx-test"}).status, 0);
  EXPECT_TRUE(Eventually([&] { return sb.Run("curl", {"-s", url}).out == "second\n"; }));
  EXPECT_EQ(sb.Show("nginx-test")["MainPID"], pid);

  ASSERT_EQ(sb.Run("systemctl", {"stop", "nginx-test"}).status, 0);
  EXPECT_FALSE(Alive(pid));
  EXPECT_NE(sb.Run("curl", {"-s", url}).status, 0);
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "nginx-test"}).out, "inactive\n");
}

TEST(SystemdRun, TimerFiresItsTransientService) {
  Sandbox sb;
  std::string marker = sb.Path("fired");
  auto run = sb.Run("systemd-run", {"--unit=panel-once", "--on-active=1s", "--collect", "/bin/sh",
                                    "-c", "echo fired > " + marker});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err,
            "Running timer as unit: panel-once.timer\nWill run service as unit: "
            "panel-once.service\n");
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "panel-once.timer"}).out, "active\n");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(Eventually([&] { return fs::exists(marker); }));
  EXPECT_TRUE(Eventually([&] {
    return sb.Run("systemctl", {"is-active", "panel-once.timer"}).out == "inactive\n";
  }));
}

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

TEST(SystemdRun, RunsCommandsDirectlyOrAsTransientServices) {
  Sandbox sb;
  auto pipe = sb.Run("systemd-run", {"--pipe", "--quiet", "--collect", "/bin/sh", "-c",
                                     "echo out; echo err >&2; exit 7"});
  EXPECT_EQ(pipe.status, 7);
  EXPECT_EQ(pipe.out, "out\n");
  EXPECT_EQ(pipe.err, "err\n");
  EXPECT_EQ(sb.Run("systemd-run", {"--quiet", "--collect", "--scope", "--slice=hosting-bob.slice",
                                   "nice", "-n", "10", "true"})
                .status,
            0);

  auto wait = sb.Run("systemd-run",
                     {"--unit", "job", "--wait", "--quiet", "--collect", "--setenv=A=b c", "-p",
                      "WorkingDirectory=/tmp", "/bin/sh", "-c", "echo \"$A\" 100% $(pwd)"});
  EXPECT_EQ(wait.status, 0) << wait.err;
  EXPECT_TRUE(Contains(sb.Journal("job"), "b c 100% /tmp\n")) << sb.Journal("job");
  EXPECT_EQ(sb.Run("systemctl", {"is-active", "job"}).out, "inactive\n");

  ASSERT_EQ(sb.Run("systemd-run", {"--unit=long", "--quiet", "/bin/sleep", "1000"}).status, 0);
  auto again = sb.Run("systemd-run", {"--unit=long", "/bin/sleep", "1000"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(Contains(again.err, "Unit long.service was already loaded"));
  EXPECT_EQ(sb.Run("systemctl", {"stop", "long"}).status, 0);
}

TEST(Journalctl, SelectsFormatsAndFollows) {
  Sandbox sb;
  sb.Unit("lines.service",
          "[Service]\nType=oneshot\nExecStart=/bin/sh -c 'echo one; echo two; "
          "echo three'\n");
  ASSERT_EQ(sb.Run("systemctl", {"start", "lines"}).status, 0);
  EXPECT_EQ(sb.Run("journalctl", {"-u", "lines", "-g", "^t", "-o", "cat", "--no-pager"}).out,
            "two\nthree\n");
  EXPECT_EQ(sb.Run("journalctl", {"-u", "lines", "-n", "1", "-o", "cat"}).out.find("Finished"), 0u);
  auto iso = sb.Run("journalctl",
                    {"--no-pager", "-o", "short-iso", "-g", "two", "-n", "40", "-u", "lines"});
  // "2024-05-01T12:00:00+0000 host sh[123]: two"
  ASSERT_GT(iso.out.size(), 25u) << iso.out;
  EXPECT_EQ(iso.out[10], 'T') << iso.out;
  EXPECT_EQ(iso.out.substr(iso.out.size() - 6), ": two\n") << iso.out;
  EXPECT_TRUE(Contains(iso.out, " sh[")) << iso.out;
  EXPECT_EQ(sb.Run("journalctl", {"-xeu", "nosuch", "-n", "40", "--no-pager"}).out, "");
  EXPECT_EQ(sb.Run("journalctl", {"-u", "lines", "--since", "1 hour ago", "-o", "cat"}).out,
            sb.Journal("lines"));
  EXPECT_EQ(sb.Run("journalctl", {"-u", "lines", "--since", "+1h", "-o", "cat"}).out, "");

  // Follow: lines written after journalctl started reach it.
  sb.Unit("ticker.service",
          "[Service]\nExecStart=/bin/sh -c 'while :; do echo tick; sleep 0.1; done'\n");
  ASSERT_EQ(sb.Run("systemctl", {"start", "ticker"}).status, 0);
  auto follow = sb.Run(
      "timeout", {"1", "journalctl", "-u", "ticker", "-n", "0", "-f", "-o", "cat", "--no-pager"});
  EXPECT_TRUE(Contains(follow.out, "tick\n")) << follow.out;
}

}  // namespace
