#include "internal/svcman/runtime.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "internal/base/error.h"
#include "internal/svcman/exec.h"
#include "internal/svcman/mount.h"
#include "internal/svcman/notify.h"
#include "internal/svcman/sysv.h"

namespace panel::svcman {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kDefaultStartTimeout = std::chrono::seconds(90);
constexpr auto kDefaultStopTimeout = std::chrono::seconds(10);
constexpr auto kSysvStatusTimeout = std::chrono::seconds(30);
constexpr auto kDefaultRestartDelay = std::chrono::milliseconds(100);
// Restart= gives up after this many restarts within kRestartWindow, as StartLimitBurst does.
constexpr int kRestartBurst = 5;
constexpr auto kRestartWindow = std::chrono::seconds(10);

std::string commandDir;

int64_t nowUsec() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Result<void> mkdirAll(const std::string& path, mode_t mode) {
  std::string cur;
  std::istringstream parts(path);
  if (!path.empty() && path[0] == '/') cur = "";
  for (std::string part; std::getline(parts, part, '/');) {
    if (part.empty()) continue;
    cur += "/" + part;
    if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      return base::Err(base::ErrnoError("mkdir " + cur));
    }
  }
  return {};
}

base::Result<void> writeFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Err(base::ErrnoError("create " + tmp));
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = base::ErrnoError("write " + path);
    unlink(tmp.c_str());
    return base::Err(err);
  }
  return {};
}

// Whether the unit's lock is held by a live supervisor.
bool lockHeld(const std::string& lockPath) {
  int fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  bool held = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  close(fd);
  return held;
}

// One process as /proc shows it.
struct ProcInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = 0;
  uint64_t cpuTicks = 0;       // utime + stime
  uint64_t childCpuTicks = 0;  // cutime + cstime of reaped children
};

std::optional<ProcInfo> readProc(pid_t pid) {
  auto text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  size_t close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
  std::istringstream in(text->substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; in >> w && f.size() < 16;) f.push_back(w);
  if (f.size() < 16) return std::nullopt;
  ProcInfo p;
  p.pid = pid;
  p.state = f[0][0];
  p.ppid = std::atoi(f[1].c_str());
  p.cpuTicks =
      std::strtoull(f[11].c_str(), nullptr, 10) + std::strtoull(f[12].c_str(), nullptr, 10);
  p.childCpuTicks =
      std::strtoull(f[13].c_str(), nullptr, 10) + std::strtoull(f[14].c_str(), nullptr, 10);
  return p;
}

// The live (not zombie) descendants of root: the processes of a unit, since the supervisor is a
// subreaper and keeps every process that its children leave behind. A unit started from inside
// another (a package's script restarting a service during an update) has its supervisor
// reparented to that unit's: fences are such supervisors, and neither they nor what lies below
// them count, as systemd keeps each unit in its own control group.
std::vector<ProcInfo> descendants(pid_t root, const std::set<pid_t>& fences = {}) {
  std::map<pid_t, ProcInfo> procs;
  for (const auto& n : ListDir("/proc")) {
    if (n.empty() || !std::all_of(n.begin(), n.end(), ::isdigit)) continue;
    if (auto p = readProc(std::atoi(n.c_str()))) procs[p->pid] = *p;
  }
  std::vector<ProcInfo> out;
  for (const auto& [pid, info] : procs) {
    if (info.state == 'Z' || pid == root || fences.contains(pid)) continue;
    pid_t cur = info.ppid;
    for (int depth = 0; depth < 64 && cur > 1 && !fences.contains(cur); depth++) {
      if (cur == root) {
        out.push_back(info);
        break;
      }
      auto it = procs.find(cur);
      if (it == procs.end()) break;
      cur = it->second.ppid;
    }
  }
  return out;
}

bool processAlive(pid_t pid) {
  if (pid <= 0) return false;
  auto p = readProc(pid);
  return p && p->state != 'Z';
}

// The supervisors of the running units other than self's.
std::set<pid_t> otherSupervisors(const Runtime& rt, pid_t self) {
  std::set<pid_t> out;
  for (const auto& u : rt.KnownUnits()) {
    pid_t pid = rt.State(u).supervisorPid;
    if (pid > 0 && pid != self && processAlive(pid)) out.insert(pid);
  }
  return out;
}

// The processes of the unit whose supervisor is pid.
std::vector<ProcInfo> unitProcesses(const Runtime& rt, pid_t supervisor) {
  return descendants(supervisor, otherSupervisors(rt, supervisor));
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return fmt::format("code=exited, status={}/{}", code, code == 0 ? "SUCCESS" : "FAILURE");
  }
  if (WIFSIGNALED(status)) {
    const char* abbrev = sigabbrev_np(WTERMSIG(status));
    return fmt::format("code=killed, status={}/{}", WTERMSIG(status), abbrev ? abbrev : "?");
  }
  return "code=unknown";
}

bool truthy(std::string_view v) { return v == "yes" || v == "true" || v == "1" || v == "on"; }

// Whether one path condition holds for the path; nullopt for a condition the stand-in does not
// check (the virtualisation, kernel, security and other host facts systemd tests).
std::optional<bool> pathCondition(std::string_view kind, const std::string& path) {
  struct stat st {};
  if (kind == "PathExists") return ::stat(path.c_str(), &st) == 0;
  if (kind == "PathExistsGlob") {
    glob_t g{};
    bool any = ::glob(path.c_str(), GLOB_NOSORT | GLOB_BRACE, nullptr, &g) == 0 && g.gl_pathc > 0;
    ::globfree(&g);
    return any;
  }
  if (kind == "PathIsDirectory") return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (kind == "PathIsSymbolicLink") return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  if (kind == "FileNotEmpty") {
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  }
  if (kind == "FileIsExecutable") {
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  }
  if (kind == "DirectoryNotEmpty") {
    DIR* d = ::opendir(path.c_str());
    if (!d) return false;
    bool any = false;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") any = true;
    }
    ::closedir(d);
    return any;
  }
  return std::nullopt;
}

}  // namespace

std::string FailedCondition(const Unit& unit) {
  // An empty assignment of any condition resets the list, as in systemd.
  std::vector<const Assignment*> conditions;
  for (const auto& a : unit.assignments) {
    if (a.section != "Unit" || !a.key.starts_with("Condition")) continue;
    if (a.value.empty()) {
      conditions.clear();
    } else {
      conditions.push_back(&a);
    }
  }
  std::string firstFailed, failedTrigger;
  bool anyTrigger = false, triggerHeld = false;
  for (const Assignment* a : conditions) {
    std::string_view v = a->value;
    bool trigger = v.starts_with('|');
    if (trigger) v.remove_prefix(1);
    bool negate = v.starts_with('!');
    if (negate) v.remove_prefix(1);
    auto held = pathCondition(std::string_view(a->key).substr(9), std::string(v));
    bool ok = !held || *held != negate;
    std::string shown = a->key + "=" + a->value;
    if (trigger) {
      anyTrigger = true;
      triggerHeld = triggerHeld || ok;
      if (!ok && failedTrigger.empty()) failedTrigger = shown;
    } else if (!ok && firstFailed.empty()) {
      firstFailed = shown;
    }
  }
  if (!firstFailed.empty()) return firstFailed;
  return anyTrigger && !triggerHeld ? failedTrigger : "";
}

namespace {

int signalNumber(std::string_view name, int fallback) {
  if (name.empty()) return fallback;
  std::string n(name);
  if (n.rfind("SIG", 0) == 0) n = n.substr(3);
  for (int s = 1; s < NSIG; s++) {
    const char* a = sigabbrev_np(s);
    if (a && n == a) return s;
  }
  int num = std::atoi(n.c_str());
  return num > 0 && num < NSIG ? num : fallback;
}

std::chrono::microseconds timeoutOf(const Unit& u, std::string_view key,
                                    std::chrono::microseconds fallback) {
  std::string v = u.Get("Service", key);
  if (v.empty()) v = u.Get("Service", "TimeoutSec");
  if (v.empty()) return fallback;
  auto t = ParseTimespan(v);
  if (!t || t->count() == 0) return fallback;  // 0 means no limit; keep the default bound
  return *t;
}

// The directories a unit asks for, by the key that names them and where they go.
struct UnitDirectoryKind {
  std::string_view key;
  std::string_view base;
};
constexpr UnitDirectoryKind kUnitDirectories[] = {{"RuntimeDirectory", "/run"},
                                                  {"StateDirectory", "/var/lib"}};

// Gives dir and everything below it to uid:gid without following links.
base::Result<void> chownTree(const std::string& dir, uid_t uid, gid_t gid) {
  static thread_local std::pair<uid_t, gid_t> owner;
  static thread_local bool failed;
  owner = {uid, gid};
  failed = false;
  auto visit = [](const char* path, const struct stat*, int, FTW*) {
    if (lchown(path, owner.first, owner.second) != 0) failed = true;
    return 0;
  };
  if (nftw(dir.c_str(), visit, 16, FTW_PHYS | FTW_MOUNT) != 0 || failed) {
    return base::Err(base::ErrnoError("chown " + dir));
  }
  return {};
}

// Removes dir with everything in it, without following links.
void removeTree(const std::string& dir) {
  auto visit = [](const char* path, const struct stat*, int, FTW*) {
    remove(path);
    return 0;
  };
  nftw(dir.c_str(), visit, 16, FTW_PHYS | FTW_DEPTH | FTW_MOUNT);
}

// Turns captured output into journal lines.
class LineSink {
 public:
  LineSink(const Runtime& rt, std::string unit) : rt(rt), unit(std::move(unit)) {}

  void Feed(std::string_view data, std::string_view ident, int64_t pid) {
    pending.append(data);
    size_t last = pending.rfind('\n');
    if (last == std::string::npos && pending.size() < kMaxLine) return;
    size_t cut = last == std::string::npos ? pending.size() : last + 1;
    rt.AppendJournal(unit, ident, pid, pending.substr(0, cut));
    pending.erase(0, cut);
  }
  void Flush(std::string_view ident, int64_t pid) {
    if (!pending.empty()) rt.AppendJournal(unit, ident, pid, pending);
    pending.clear();
  }

 private:
  static constexpr size_t kMaxLine = 64 * 1024;
  const Runtime& rt;
  std::string unit;
  std::string pending;
};

std::string identOf(const Unit& u) {
  std::string ident = u.Get("Service", "SyslogIdentifier");
  if (!ident.empty()) return ident;
  auto cmds = ParseExecLine(u.Get("Service", "ExecStart"), {});
  if (cmds && !cmds->empty()) return BaseName((*cmds)[0].path);
  return u.name.prefix;
}

// A notified status as one line of the state file.
std::string oneLine(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

std::string describe(const Unit& u) {
  std::string d = u.Get("Unit", "Description");
  return d.empty() ? u.name.full : d;
}

// The supervisor of one started unit; see the header for its part.
class Supervisor {
 public:
  Supervisor(Runtime& rt, Unit unit, int reportFd)
      : rt(rt),
        unit(std::move(unit)),
        name(this->unit.name.full),
        reportFd(reportFd),
        sink(rt, name),
        ident(identOf(this->unit)) {}

  int Run() {
    if (!acquireLock()) {
      report("");  // a supervisor already runs this unit
      return 0;
    }
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    sigFd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    signal(SIGPIPE, SIG_IGN);
    int logPipe[2];
    if (sigFd < 0 || pipe2(logPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      report("supervisor setup failed");
      return 1;
    }
    logRead = logPipe[0];
    logWrite = logPipe[1];
    st.supervisorPid = getpid();
    st.slice = unit.Get("Service", "Slice");
    if (std::string failed = FailedCondition(unit); !failed.empty()) {
      journal(fmt::format("{} was skipped because of an unmet condition check ({}).",
                          describe(unit), failed));
      finish("inactive", "success");
      report("");
      return 0;
    }
    if (unit.name.suffix == "timer") return runTimer();
    if (unit.name.suffix == "path") return runPath();

    prctl(PR_SET_CHILD_SUBREAPER, 1);
    auto ctx = BuildExecContext(unit);
    if (!ctx) {
      journal(fmt::format("{}: {}", name, ctx.error().message()));
      finish("failed", "resources");
      report(ctx.error().message());
      return 1;
    }
    exec = std::move(*ctx);
    joinGroup();
    type = unit.Get("Service", "Type");
    if (type.empty()) type = "simple";
    remainAfterExit = truthy(unit.Get("Service", "RemainAfterExit"));
    notifyAccess = unit.Get("Service", "NotifyAccess");
    if (notifyAccess.empty()) notifyAccess = isNotifyType() ? "main" : "none";
    if (notifyAccess != "none") {
      auto sock = NotifySocket::Open();
      if (!sock) {
        journal(fmt::format("{}: {}", name, sock.error().message()));
        finish("failed", "resources");
        report(sock.error().message());
        return 1;
      }
      notify.emplace(std::move(*sock));
    }

    while (true) {
      auto started = startPhase();
      if (!started) {
        journal(fmt::format("{}: {}", name, started.error().message()));
        journal(fmt::format("Failed to start {}.", describe(unit)));
        stopProcesses(SIGTERM, "control-group", kDefaultStopTimeout);
        Ignore(runControls("ExecStopPost", {}));
        finish("failed", failResult.empty() ? "exit-code" : failResult);
        report(started.error().message());
        return 1;
      }
      report("");
      if (!superviseRunning()) return 0;  // stopped or ended for good
      // Restart requested by Restart=.
      auto now = Clock::now();
      restarts.push_back(now);
      while (!restarts.empty() && now - restarts.front() > kRestartWindow) {
        restarts.erase(restarts.begin());
      }
      if (static_cast<int>(restarts.size()) > kRestartBurst) {
        journal(fmt::format("{}: Start request repeated too quickly.", name));
        finish("failed", "start-limit-hit");
        return 1;
      }
      st.nRestarts++;
      journal(
          fmt::format("{}: Scheduled restart job, restart counter is at {}.", name, st.nRestarts));
      auto delay = kDefaultRestartDelay;
      if (auto d = ParseTimespan(unit.Get("Service", "RestartSec"));
          d && !unit.Get("Service", "RestartSec").empty()) {
        delay = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
      }
      auto until = Clock::now() + delay;
      while (Clock::now() < until && !stopRequested) pump(50);
      if (stopRequested) {
        finish("inactive", "success");
        return 0;
      }
    }
  }

 private:
  bool acquireLock() {
    std::string dir = rt.UnitDir(name);
    if (!mkdirAll(dir, 0755)) return false;
    lockFd = open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0) return false;
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return fcntl(lockFd, F_OFD_SETLK, &fl) == 0;
  }

  void report(const std::string& error) {
    if (reportFd < 0) return;
    std::string line = error.empty() ? "ok\n" : "err " + error + "\n";
    ssize_t ignored = write(reportFd, line.data(), line.size());
    (void)ignored;
    close(reportFd);
    reportFd = -1;
  }

  void journal(const std::string& text) { rt.AppendJournal(name, "svcman", getpid(), text + "\n"); }

  void save() { Ignore(rt.WriteState(name, st)); }

  void setState(std::string active, std::string sub) {
    if (active == "active" && st.activeState != "active") st.activeEnterUsec = nowUsec();
    st.activeState = std::move(active);
    st.subState = std::move(sub);
    save();
  }

  // Makes the unit's control group and has its commands join it, as systemd runs a service in
  // its own group under its slice. A group that cannot be made is journaled; the unit runs
  // without, and its memory and I/O read as not set.
  void joinGroup() {
    const Cgroups& cg = rt.cgroups();
    if (!cg.Enabled()) return;
    std::string rel = CgroupOf(unit.name, st.slice);
    if (auto made = cg.Make(rel); !made) {
      journal(fmt::format("{}: no control group: {}", name, made.error().message()));
      return;
    }
    exec.cgroupProcs = cg.ProcsFiles(rel);
    st.controlGroup = rel;
  }

  // Final state; collects a transient unit that is done with.
  void finish(const std::string& active, const std::string& result) {
    reapEnded();
    drainLog();
    removeRuntimeDirectories();
    if (!st.controlGroup.empty()) {
      // Its processes are gone: a group still busy (a process that escaped the stop) stays.
      rt.cgroups().Remove(st.controlGroup);
      st.controlGroup.clear();
    }
    st.result = result;
    st.mainPid = 0;
    st.statusText.clear();
    setState(active, active == "failed" ? "failed" : "dead");
    if (active == "failed") {
      journal(fmt::format("{}: Failed with result '{}'.", name, result));
    }
    bool collect = unit.Get("Unit", "CollectMode") == "inactive-or-failed";
    // The state stays (inactive, with the main process's exit status) for systemd-run --wait
    // and for queries; only the unit file goes.
    if (unit.transient && (active == "inactive" || collect)) {
      unlink((rt.paths().TransientDir() + "/" + name).c_str());
    }
  }

  void reap() {
    int status;
    for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) exited[pid] = status;
  }

  int64_t outputPid() const { return controlPid ? controlPid : mainPid; }

  void drainLog() {
    char buf[65536];
    for (ssize_t n; (n = read(logRead, buf, sizeof(buf))) > 0;) {
      sink.Feed(std::string_view(buf, n), ident, outputPid());
    }
    sink.Flush(ident, outputPid());
  }

  // Waits up to timeoutMs for output, a signal or a notification and handles what came.
  void pump(int timeoutMs) {
    pollfd fds[3] = {
        {logRead, POLLIN, 0}, {sigFd, POLLIN, 0}, {notify ? notify->fd() : -1, POLLIN, 0}};
    if (poll(fds, 3, timeoutMs) > 0) {
      if (fds[0].revents & POLLIN) {
        char buf[65536];
        ssize_t n = read(logRead, buf, sizeof(buf));
        if (n > 0) sink.Feed(std::string_view(buf, n), ident, outputPid());
      }
      if (fds[1].revents & POLLIN) {
        signalfd_siginfo si;
        while (read(sigFd, &si, sizeof(si)) == sizeof(si)) {
          if (si.ssi_signo != SIGCHLD) stopRequested = true;
        }
      }
      if (fds[2].revents & POLLIN) {
        for (const auto& m : notify->Receive()) takeNotification(m);
      }
    }
    reap();
  }

  bool isNotifyType() const { return type == "notify" || type == "notify-reload"; }

  // Whether NotifyAccess= lets this sender speak for the unit.
  bool mayNotify(pid_t sender) const {
    if (notifyAccess == "all") return isUnitProcess(sender);
    if (notifyAccess == "exec") return sender == mainPid || (controlPid && sender == controlPid);
    return notifyAccess == "main" && mainPid > 0 && sender == mainPid;
  }

  bool isUnitProcess(pid_t pid) const {
    if (pid <= 0) return false;
    for (const auto& p : unitProcesses(rt, getpid())) {
      if (p.pid == pid) return true;
    }
    return false;
  }

  void takeNotification(const NotifyMessage& m) {
    if (!mayNotify(m.sender)) {
      // Any process can write to the socket: a few lines tell, a flood fills no journal.
      if (refusedNotifications++ < kLoggedRefusals) {
        journal(
            fmt::format("{}: Got notification message from PID {}, but reception only "
                        "permitted for main PID {}",
                        name, m.sender, mainPid));
      }
      return;
    }
    bool changed = false;
    if (auto it = m.fields.find("MAINPID"); it != m.fields.end()) {
      pid_t pid = std::atoi(it->second.c_str());
      // A main process elsewhere would let the unit's stop signal a stranger.
      if (pid != mainPid && isUnitProcess(pid)) {
        mainPid = pid;
        st.mainPid = pid;
        changed = true;
      } else if (pid != mainPid) {
        journal(fmt::format("{}: New main PID {} does not belong to service. Refusing.", name,
                            it->second));
      }
    }
    if (auto it = m.fields.find("STATUS"); it != m.fields.end()) {
      st.statusText = it->second;
      changed = true;
    }
    if (auto it = m.fields.find("READY"); it != m.fields.end() && it->second == "1") ready = true;
    if (changed) save();
  }

  std::optional<int> waitFor(pid_t pid, std::chrono::microseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (true) {
      if (auto it = exited.find(pid); it != exited.end()) {
        int status = it->second;
        exited.erase(it);
        return status;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      pump(100);
    }
  }

  Env mainEnv() const {
    Env env;
    if (mainPid) env["MAINPID"] = std::to_string(mainPid);
    return env;
  }

  // Runs the commands of every line of key, one after the other.
  // For the ExecStart= lines of a oneshot service, which are its main processes, main is set:
  // SuccessExitStatus= counts for them.
  base::Result<void> runControls(std::string_view key, const Env& extra, bool main = false) {
    auto timeout = timeoutOf(
        unit, key.find("Stop") != std::string_view::npos ? "TimeoutStopSec" : "TimeoutStartSec",
        key.find("Stop") != std::string_view::npos ? kDefaultStopTimeout : kDefaultStartTimeout);
    Env env = exec.env;
    for (const auto& [k, v] : extra) env[k] = v;
    for (const auto& line : unit.GetAll("Service", key)) {
      auto cmds = TRY(ParseExecLine(line, env));
      for (const auto& cmd : cmds) {
        TRY(runControl(cmd, extra, timeout, main));
      }
    }
    return {};
  }

  base::Result<void> runControl(const ExecCommand& cmd, const Env& extra,
                                std::chrono::microseconds timeout, bool main = false) {
    auto pid = Spawn(exec, cmd, logWrite, extra);
    if (!pid) {
      if (cmd.ignoreFailure) return {};
      return base::Err(pid.error());
    }
    controlPid = *pid;
    auto status = waitFor(*pid, timeout);
    drainLog();
    controlPid = 0;
    if (!status) {
      kill(-*pid, SIGKILL);
      waitFor(*pid, std::chrono::seconds(5));
      failResult = "timeout";
      return base::Err("Control process {} timed out", cmd.path);
    }
    if (*status != 0 && !cmd.ignoreFailure && !(main && cleanExit(*status))) {
      journal(fmt::format("{}: Control process exited, {}", name, describeStatus(*status)));
      return base::Err("Control process exited with error code ({})", describeStatus(*status));
    }
    return {};
  }

  // RuntimeDirectory= under /run and StateDirectory= under /var/lib, with their modes, owned by
  // the unit's user. A state directory that another owner holds is given to the unit's user
  // with everything in it, as systemd does when User= changed.
  base::Result<void> createDirectories() {
    for (const auto& kind : kUnitDirectories) {
      std::string modeText = unit.Get("Service", std::string(kind.key) + "Mode");
      mode_t mode = modeText.empty() ? 0755 : std::strtoul(modeText.c_str(), nullptr, 8) & 07777;
      for (const auto& dir : unitDirectories(kind)) {
        TRY(mkdirAll(dir, 0755));
        // The directory, not what a link there points to: a nested one sits in a directory that
        // the service's user owns.
        int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return base::Err(base::ErrnoError("open " + dir));
        struct stat at;
        bool ok = fstat(fd, &at) == 0 && fchmod(fd, mode) == 0;
        close(fd);
        if (!ok) return base::Err(base::ErrnoError("chmod " + dir));
        if (!exec.setUser || (at.st_uid == exec.uid && at.st_gid == exec.gid)) continue;
        TRY(chownTree(dir, exec.uid, exec.gid));
      }
    }
    return {};
  }

  // The directories of one kind that the unit names; names that would leave the base are
  // left out.
  std::vector<std::string> unitDirectories(const UnitDirectoryKind& kind) const {
    std::vector<std::string> dirs;
    for (const auto& line : unit.GetAll("Service", kind.key)) {
      std::istringstream names(line);
      for (std::string n; names >> n;) {
        bool escapes = n[0] == '/' || n == ".." || n.rfind("../", 0) == 0 ||
                       n.find("/../") != std::string::npos ||
                       (n.size() >= 3 && n.compare(n.size() - 3, 3, "/..") == 0);
        if (!escapes) dirs.push_back(std::string(kind.base) + "/" + n);
      }
    }
    return dirs;
  }

  // Runtime directories go when the unit stops, unless RuntimeDirectoryPreserve=yes.
  void removeRuntimeDirectories() {
    if (truthy(unit.Get("Service", "RuntimeDirectoryPreserve"))) return;
    for (const auto& dir : unitDirectories(kUnitDirectories[0])) removeTree(dir);
  }

  pid_t guessMainPid() {
    auto procs = unitProcesses(rt, getpid());
    for (const auto& p : procs) {
      if (p.ppid == getpid()) return p.pid;
    }
    return procs.empty() ? 0 : procs.front().pid;
  }

  base::Result<void> startPhase() {
    failResult.clear();
    mainPid = 0;
    st.mainPid = 0;
    st.result = "success";
    setState("activating", "start");
    journal(fmt::format("Starting {}...", describe(unit)));
    TRY(createDirectories());
    TRY(runControls("ExecStartPre", {}));
    auto lines = unit.GetAll("Service", "ExecStart");
    if (type == "oneshot") {
      TRY(runControls("ExecStart", {}, true));
    } else {
      if (lines.size() != 1) {
        failResult = "resources";
        return base::Err(
            "Service has {} ExecStart= settings, which is only allowed for "
            "Type=oneshot services.",
            lines.empty() ? "no" : "more than one");
      }
      auto cmds = TRY(ParseExecLine(lines[0], exec.env));
      auto deadline = Clock::now() + timeoutOf(unit, "TimeoutStartSec", kDefaultStartTimeout);
      if (type == "forking") {
        TRY(runControl(cmds[0], {}, timeoutOf(unit, "TimeoutStartSec", kDefaultStartTimeout)));
        mainPid = TRY(forkedMainPid(deadline));
      } else {
        Env extra;
        if (notify) extra["NOTIFY_SOCKET"] = notify->address();
        ready = false;
        mainPid = TRY(Spawn(exec, cmds[0], logWrite, extra));
        if (isNotifyType()) TRY(awaitReady(deadline));
      }
    }
    st.mainPid = mainPid;
    st.execMainCode.clear();
    st.execMainStatus = 0;
    if (type == "oneshot" && !remainAfterExit) {
      Ignore(runControls("ExecStartPost", {}));
      journal(fmt::format("Finished {}.", describe(unit)));
      return {};
    }
    setState("active", mainPid ? "running" : "exited");
    TRY(runControls("ExecStartPost", mainEnv()));
    journal(fmt::format("Started {}.", describe(unit)));
    return {};
  }

  // Waits for READY=1 from the main process; fails when it ends first or the start time-out
  // passes.
  base::Result<void> awaitReady(Clock::time_point deadline) {
    while (!ready) {
      if (stopRequested) return {};  // the supervision that follows stops the unit
      if (auto status = mainExit()) {
        recordMainExit(*status);
        mainPid = 0;
        return base::Err("Main process exited before it was ready, {}", describeStatus(*status));
      }
      if (Clock::now() >= deadline) {
        failResult = "timeout";
        return base::Err("Start operation timed out. Terminating.");
      }
      pump(100);
    }
    return {};
  }

  // The main process of a forking service once its starter has exited: the PID file's process
  // (which a daemon may write a moment later, so it is waited for until the start time-out, for
  // as long as the unit has processes), or a guess without a PID file unless GuessMainPID=no.
  base::Result<pid_t> forkedMainPid(Clock::time_point deadline) {
    std::string file = unit.Get("Service", "PIDFile");
    if (file.empty()) {
      std::string guess = unit.Get("Service", "GuessMainPID");
      return guess.empty() || truthy(guess) ? guessMainPid() : 0;
    }
    while (true) {
      if (pid_t pid = pidFromFile(file)) return pid;
      if (unitProcesses(rt, getpid()).empty()) {
        failResult = "protocol";
        return base::Err(
            "Can't open PID file {} (yet?) after start, and the unit has no "
            "processes left",
            file);
      }
      if (Clock::now() >= deadline) {
        failResult = "timeout";
        return base::Err("Start operation timed out waiting for PID file {}.", file);
      }
      pump(50);
    }
  }

  // The live process a PID file names, when it is the unit's or the file is root's: a file that
  // a service's user may write must not make the unit's stop signal another process.
  pid_t pidFromFile(const std::string& file) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;
    struct stat at;
    char buf[32] = {};
    bool rootOwned = fstat(fd, &at) == 0 && at.st_uid == 0;
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    pid_t pid = n > 0 ? std::atoi(buf) : 0;
    if (pid <= 0 || !processAlive(pid)) return 0;
    if (!rootOwned && !isUnitProcess(pid)) {
      journal(
          fmt::format("{}: New main PID {} does not belong to service, and PID file is not "
                      "owned by root. Refusing.",
                      name, pid));
      return 0;
    }
    return pid;
  }

  void recordMainExit(int status) {
    st.execMainCode = WIFEXITED(status) ? "exited" : "killed";
    st.execMainStatus = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
  }

  // The main process's wait status once it has ended.
  std::optional<int> mainExit() {
    reap();
    if (auto it = exited.find(mainPid); it != exited.end()) {
      int status = it->second;
      exited.erase(it);
      return status;
    }
    if (processAlive(mainPid)) return std::nullopt;
    int status = 0;
    // Ended between the reap and the look at /proc; or a daemon that is not our child, whose
    // status nobody can know.
    if (waitpid(mainPid, &status, 0) == mainPid) return status;
    return 0;
  }

  bool mainAlive() { return mainPid > 0 && !exited.count(mainPid) && processAlive(mainPid); }

  // Signals the unit's processes per KillMode and waits for them to go, then SIGKILLs.
  void stopProcesses(int sig, const std::string& mode, std::chrono::microseconds timeout) {
    if (mode == "none") return;
    bool mainOnly = mode == "process" || (mode == "mixed" && mainAlive());
    auto send = [&](int s, bool onlyMain) {
      if (onlyMain) {
        if (mainAlive()) kill(mainPid, s);
        return;
      }
      if (mainAlive()) kill(mainPid, s);
      for (const auto& p : unitProcesses(rt, getpid())) kill(p.pid, s);
    };
    auto remaining = [&] {
      reap();
      return mode == "process" ? mainAlive() : !unitProcesses(rt, getpid()).empty();
    };
    send(sig, mainOnly);
    send(SIGCONT, mainOnly);
    auto deadline = Clock::now() + timeout;
    while (remaining() && Clock::now() < deadline) pump(20);
    if (!remaining()) {
      reapEnded();
      return;
    }
    journal(fmt::format("{}: State 'stop-sigterm' timed out. Killing.", name));
    send(SIGKILL, mode == "process");
    deadline = Clock::now() + std::chrono::seconds(5);
    while (remaining() && Clock::now() < deadline) pump(20);
    reapEnded();
  }

  // Reaps children that have ended (zombies), so none outlives the supervisor unreaped.
  void reapEnded() {
    reap();
    if (mainPid > 0 && !exited.count(mainPid) && !processAlive(mainPid)) {
      int status;
      if (waitpid(mainPid, &status, 0) == mainPid) exited[mainPid] = status;
    }
  }

  void stopUnit() {
    journal(fmt::format("Stopping {}...", describe(unit)));
    setState("deactivating", "stop");
    auto timeout = timeoutOf(unit, "TimeoutStopSec", kDefaultStopTimeout);
    Ignore(runControls("ExecStop", mainEnv()));
    std::string mode = unit.Get("Service", "KillMode");
    int sig = signalNumber(unit.Get("Service", "KillSignal"), SIGTERM);
    stopProcesses(sig, mode.empty() ? "control-group" : mode, timeout);
    Ignore(runControls("ExecStopPost", {}));
    journal(fmt::format("Stopped {}.", describe(unit)));
    finish("inactive", "success");
  }

  // Supervises an active unit. Returns true when Restart= asks for a new start.
  bool superviseRunning() {
    if (type == "oneshot" && !remainAfterExit) {
      finish("inactive", "success");
      return false;
    }
    while (true) {
      if (stopRequested) {
        stopUnit();
        return false;
      }
      std::optional<int> status = mainPid ? mainExit() : std::nullopt;
      if (!status) {
        pump(500);
        continue;
      }
      bool clean = cleanExit(*status);
      recordMainExit(*status);
      journal(fmt::format("{}: Main process exited, {}", name, describeStatus(*status)));
      mainPid = 0;
      st.mainPid = 0;
      if (remainAfterExit && clean) {
        setState("active", "exited");
        continue;
      }
      setState("deactivating", "stop-sigterm");
      stopProcesses(signalNumber(unit.Get("Service", "KillSignal"), SIGTERM), "control-group",
                    timeoutOf(unit, "TimeoutStopSec", kDefaultStopTimeout));
      Ignore(runControls("ExecStopPost", {}));
      std::string restart = unit.Get("Service", "Restart");
      bool again = (restart == "always" || (restart == "on-failure" && !clean) ||
                    (restart == "on-success" && clean) ||
                    (restart == "on-abnormal" && WIFSIGNALED(*status))) &&
                   !restartPrevented(*status);
      if (again && !stopRequested) return true;
      if (clean) {
        journal(fmt::format("{}: Deactivated successfully.", name));
        finish("inactive", "success");
      } else {
        finish("failed", WIFSIGNALED(*status) ? "signal" : "exit-code");
      }
      return false;
    }
  }

  // A main process that ended well: exit code 0, or a code or signal SuccessExitStatus= lists.
  bool cleanExit(int status) const {
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
           statusListed("SuccessExitStatus", status);
  }

  // RestartPreventExitStatus=: exit codes and signal names after which Restart= does not act.
  bool restartPrevented(int status) const {
    return statusListed("RestartPreventExitStatus", status);
  }

  // Whether a list of exit codes and signal names (key) names how a process ended.
  bool statusListed(std::string_view key, int status) const {
    for (const auto& line : unit.GetAll("Service", key)) {
      std::istringstream words(line);
      for (std::string w; words >> w;) {
        if (WIFEXITED(status) && w == std::to_string(WEXITSTATUS(status))) return true;
        if (WIFSIGNALED(status) && signalNumber(w, 0) == WTERMSIG(status) &&
            !std::all_of(w.begin(), w.end(), ::isdigit)) {
          return true;
        }
      }
    }
    return false;
  }

  // A timer: waits for OnActiveSec= (from its start), then starts its unit; or, with
  // OnCalendar=, starts it at every event of the calendar and ends once none is left.
  int runTimer() {
    std::string onActive = unit.Get("Timer", "OnActiveSec");
    if (onActive.empty()) onActive = unit.Get("Timer", "OnBootSec");
    if (onActive.empty()) onActive = unit.Get("Timer", "OnStartupSec");
    std::string onCalendar = onActive.empty() ? unit.Get("Timer", "OnCalendar") : "";
    std::optional<Clock::time_point> deadline;
    bool ended = false;
    auto nextEvent = [&]() -> bool {
      auto next = NextCalendarElapse(onCalendar, std::time(nullptr));
      if (!next) {
        finish("failed", "resources");
        report(next.error().message());
        return false;
      }
      ended = !*next;
      if (*next) deadline = Clock::now() + std::chrono::seconds(**next - std::time(nullptr));
      return true;
    };
    if (!onActive.empty()) {
      auto span = ParseTimespan(onActive);
      if (!span) {
        finish("failed", "resources");
        report(span.error().message());
        return 1;
      }
      deadline = Clock::now() + *span;
    } else if (!onCalendar.empty() && !nextEvent()) {
      return 1;
    }
    setState("active", "waiting");
    report("");
    while (!ended) {
      while (!stopRequested) {
        int wait = 1000;
        if (deadline) {
          auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
          if (left.count() <= 0) break;
          wait = static_cast<int>(std::min<int64_t>(left.count(), 1000));
        }
        pump(wait);
      }
      if (stopRequested) {
        forgetUnstartedTarget();
        break;
      }
      fire();
      if (onCalendar.empty() || !nextEvent()) break;
    }
    finish("inactive", "success");
    return 0;
  }

  // A path unit: watches each PathChanged= and PathModified= path (for a directory, the entries
  // made, removed, renamed, written or given other owners or modes in it) and starts its Unit=
  // after a change. As systemd does, it watches nothing while the unit it started runs: the
  // changes that unit makes itself start it no second time. A path that is missing is watched
  // from the moment it appears.
  int runPath() {
    std::vector<std::string> paths = unit.GetAll("Path", "PathChanged");
    for (auto& p : unit.GetAll("Path", "PathModified")) paths.push_back(std::move(p));
    int watchFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watchFd < 0) {
      finish("failed", "resources");
      report("inotify_init1 failed");
      return 1;
    }
    constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_MODIFY |
                               IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
    std::map<int, std::string> watches;
    auto watchMissing = [&] {
      for (const auto& p : paths) {
        bool held = std::any_of(watches.begin(), watches.end(),
                                [&](const auto& w) { return w.second == p; });
        if (held) continue;
        int wd = inotify_add_watch(watchFd, p.c_str(), kMask);
        if (wd >= 0) watches[wd] = p;
      }
    };
    watchMissing();
    setState("active", "waiting");
    report("");
    while (!stopRequested) {
      pollfd fds[2] = {{sigFd, POLLIN, 0}, {watchFd, POLLIN, 0}};
      if (poll(fds, 2, 1000) > 0 && (fds[0].revents & POLLIN)) {
        signalfd_siginfo si;
        while (read(sigFd, &si, sizeof(si)) == sizeof(si)) {
          if (si.ssi_signo != SIGCHLD) stopRequested = true;
        }
      }
      reap();
      if (stopRequested) break;
      if (drainChanges(watchFd, watches)) {
        // "running" while the unit it started runs; "waiting" again once what that unit
        // changed itself has been passed over.
        setState("active", "running");
        fire();
        (void)drainChanges(watchFd, watches);
        setState("active", "waiting");
      }
      watchMissing();
    }
    close(watchFd);
    finish("inactive", "success");
    return 0;
  }

  // Reads the pending events of a path unit's watches; whether one was a change. A watch the
  // kernel dropped (its path removed) is forgotten.
  static bool drainChanges(int watchFd, std::map<int, std::string>& watches) {
    bool changed = false;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(watchFd, buf, sizeof(buf))) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->mask & IN_IGNORED) {
          watches.erase(e->wd);
        } else {
          changed = true;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return changed;
  }

  // The unit a timer or path unit starts: its Unit=, else the service of the same name.
  std::string triggerTarget() const {
    std::string target = unit.Get(unit.name.suffix == "path" ? "Path" : "Timer", "Unit");
    return target.empty() ? unit.name.prefix + ".service" : target;
  }

  // A transient timer stopped before it fired takes its never-started transient service along.
  void forgetUnstartedTarget() {
    if (!unit.transient) return;
    std::string target = triggerTarget();
    if (target.find('/') != std::string::npos || rt.Running(target)) return;
    unlink((rt.paths().TransientDir() + "/" + target).c_str());
  }

  void fire() {
    std::string target = triggerTarget();
    auto name = ParseUnitName(target);
    if (!name) return;
    auto loaded = LoadRunnableUnit(rt.paths(), *name);
    if (!loaded || !*loaded) {
      journal(fmt::format("{}: Failed to queue unit startup job: Unit {} not found.",
                          unit.name.full, target));
      return;
    }
    journal(fmt::format("{}: Triggering {}.", unit.name.full, name->full));
    if (auto r = rt.Start(**loaded); !r) journal(r.error().message());
  }

  Runtime& rt;
  Unit unit;
  std::string name;
  int reportFd;
  LineSink sink;
  std::string ident;
  ExecContext exec;
  std::string type;
  bool remainAfterExit = false;
  std::string notifyAccess;
  std::optional<NotifySocket> notify;
  bool ready = false;
  static constexpr int kLoggedRefusals = 5;
  int refusedNotifications = 0;
  UnitState st;
  int lockFd = -1;
  int sigFd = -1;
  int logRead = -1;
  int logWrite = -1;
  pid_t mainPid = 0;
  pid_t controlPid = 0;
  std::map<pid_t, int> exited;  // reaped children not yet looked at
  bool stopRequested = false;
  std::string failResult;
  std::vector<Clock::time_point> restarts;
};

// Whether a service unit works only under systemd itself: D-Bus activation, systemd's own
// helper programs, or an umbrella unit whose ExecStart does nothing while systemd pulls in the
// real units (postgresql.service).
bool needsSystemd(const Unit& u) {
  if (u.Get("Service", "Type") == "dbus") return true;
  for (const char* key : {"ExecStartPre", "ExecStart", "ExecStartPost", "ExecReload", "ExecStop"}) {
    for (const auto& line : u.GetAll("Service", key)) {
      auto cmds = ParseExecLine(line, {});
      if (!cmds) continue;
      for (const auto& c : *cmds) {
        std::string base = BaseName(c.path);
        bool systemdTool =
            c.path.find("/lib/systemd/") != std::string::npos || base == "systemctl" ||
            (base.rfind("systemd-", 0) == 0 && c.path.find('/') == std::string::npos) ||
            c.path.rfind("/bin/systemd-", 0) == 0 || c.path.rfind("/usr/bin/systemd-", 0) == 0;
        if (systemdTool) return true;
        if (std::string_view(key) == "ExecStart" && base == "true") return true;
      }
    }
  }
  return false;
}

}  // namespace

void SetCommandDir(std::string dir) { commandDir = std::move(dir); }
const std::string& CommandDir() { return commandDir; }

bool IsPassiveUnit(const UnitName& name) {
  return name.suffix != "service" && name.suffix != "timer" && name.suffix != "path";
}

base::Result<std::optional<Unit>> LoadRunnableUnit(const Paths& paths, const UnitName& name) {
  auto loaded = TRY(LoadUnit(paths, name));
  if (!loaded || loaded->masked || loaded->name.suffix != "service" ||
      !loaded->sysvScript.empty() || !needsSystemd(*loaded)) {
    return loaded;
  }
  auto script = SysvScript(paths, loaded->name);
  if (!script) return loaded;
  // The script's [Service] in place of the unit's; the unit's own [Unit] stays.
  loaded->sysvScript = *script;
  loaded->generatedText = SysvUnitText(*script, TRY_WRAP(ReadFile(*script), "read {}", *script));
  std::vector<Assignment> generated, kept;
  ParseUnitText(loaded->generatedText, generated);
  for (auto& a : loaded->assignments) {
    if (a.section != "Service") kept.push_back(std::move(a));
  }
  for (auto& a : generated) {
    if (a.section == "Service") kept.push_back(std::move(a));
  }
  loaded->assignments = std::move(kept);
  return loaded;
}

namespace {

// A boot empties /run, and before any service starts systemd lays out what the packages'
// tmpfiles.d ask for there (mariadb's /run/mysqld, named's /run/named, ...). The stand-in does
// the same once for its state directory, which itself lives under /run: only entries under /run,
// only creating and fixing them up (nothing is removed, and the entries for the boot alone, such
// as /run/nologin, are left out). Returns what failed, for the start that follows to show.
std::string applyRunTmpfiles(const Paths& p) {
  std::string marker = p.state + "/run-tmpfiles";
  if (access(marker.c_str(), F_OK) == 0) return "";
  std::string failure;
  std::string program;
  for (const char* candidate : {"/usr/bin/systemd-tmpfiles", "/bin/systemd-tmpfiles"}) {
    if (access(candidate, X_OK) == 0) {
      program = candidate;
      break;
    }
  }
  if (!program.empty()) {
    std::vector<std::string> args = {program, "--create", "--prefix=/run"};
    if (!p.root.empty() && p.root != "/") args.push_back("--root=" + p.root);
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      failure = fmt::format("{} --create --prefix=/run failed ({})", program,
                            pid < 0 ? std::string("fork") : describeStatus(status));
    }
  }
  if (mkdirAll(p.state, 0755)) base::Ignore(writeFileAtomic(marker, "", 0644));
  return failure;
}

}  // namespace

Runtime::Runtime(Paths paths)
    : p(std::move(paths)), cg(Cgroups::Detect("/sys/fs/cgroup", p.cgroup)) {}

std::string Runtime::UnitDir(const std::string& unit) const { return p.state + "/units/" + unit; }

UnitState Runtime::readState(const std::string& unit) const {
  UnitState st;
  auto text = ReadFile(UnitDir(unit) + "/state");
  if (!text) return st;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    int64_t n = std::atoll(v.c_str());
    if (k == "ActiveState") st.activeState = v;
    if (k == "SubState") st.subState = v;
    if (k == "Result") st.result = v;
    if (k == "MainPID") st.mainPid = n;
    if (k == "SupervisorPID") st.supervisorPid = n;
    if (k == "NRestarts") st.nRestarts = n;
    if (k == "ExecMainStatus") st.execMainStatus = n;
    if (k == "ExecMainCode") st.execMainCode = v;
    if (k == "Slice") st.slice = v;
    if (k == "ActiveEnterTimestamp") st.activeEnterUsec = n;
    if (k == "StatusText") st.statusText = v;
    if (k == "ControlGroup") st.controlGroup = v;
  }
  return st;
}

base::Result<void> Runtime::WriteState(const std::string& unit, const UnitState& st) const {
  TRY(mkdirAll(UnitDir(unit), 0755));
  std::string text = fmt::format(
      "ActiveState={}\nSubState={}\nResult={}\nMainPID={}\nSupervisorPID={}\nNRestarts={}\n"
      "ExecMainStatus={}\nExecMainCode={}\nSlice={}\nActiveEnterTimestamp={}\nStatusText={}\n"
      "ControlGroup={}\n",
      st.activeState, st.subState, st.result, st.mainPid, st.supervisorPid, st.nRestarts,
      st.execMainStatus, st.execMainCode, st.slice, st.activeEnterUsec, oneLine(st.statusText),
      st.controlGroup);
  return writeFileAtomic(UnitDir(unit) + "/state", text, 0644);
}

bool Runtime::Running(const std::string& unit) const { return lockHeld(UnitDir(unit) + "/lock"); }

UnitState Runtime::State(const std::string& unit) const {
  UnitState st = readState(unit);
  if (auto name = ParseUnitName(unit); name && IsMountUnitName(*name)) {
    // A mount unit is what the mount table says, whatever was recorded.
    bool mounted = IsMounted(MountPathOfUnit(unit));
    st.activeState = mounted ? "active" : "inactive";
    st.subState = mounted ? "mounted" : "dead";
    return st;
  }
  bool live = st.activeState != "inactive" && st.activeState != "failed";
  if (live && st.supervisorPid != 0 && !Running(unit)) {
    // The supervisor died without recording an end (killed, or the host's /run was reset).
    st.activeState = "failed";
    st.subState = "failed";
    st.result = "signal";
    st.mainPid = 0;
  }
  return st;
}

base::Result<void> Runtime::Start(const Unit& unit) {
  const std::string& name = unit.name.full;
  if (!IsPassiveUnit(unit.name)) {
    if (std::string failure = applyRunTmpfiles(p); !failure.empty())
      AppendJournal(name, "svcman", getpid(), failure + "\n");
  }
  if (!unit.sysvScript.empty()) return startSysv(unit);
  if (IsPassiveUnit(unit.name)) {
    if (IsMountUnitName(unit.name)) TRY(StartMount(unit));
    if (unit.name.suffix == "slice" && cg.Enabled()) Ignore(cg.Make(CgroupOf(unit.name, "")));
    UnitState st = readState(name);
    if (st.activeState != "active") st.activeEnterUsec = nowUsec();
    st.activeState = "active";
    st.subState = "active";
    st.result = "success";
    return WriteState(name, st);
  }
  if (Running(name)) return {};
  TRY(mkdirAll(UnitDir(name), 0755));
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return base::Err(base::ErrnoError("pipe"));
  pid_t pid = fork();
  if (pid < 0) return base::Err(base::ErrnoError("fork"));
  if (pid == 0) {
    close(report[0]);
    setsid();
    if (fork() != 0) _exit(0);
    // The supervisor: nothing of the caller's stays open, so a caller reading our output never
    // waits for the service's end.
    dup2(report[1], 3);
    fcntl(3, F_SETFD, FD_CLOEXEC);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    close_range(4, ~0U, 0);
    Supervisor sup(*this, unit, 3);
    _exit(sup.Run());
  }
  close(report[1]);
  waitpid(pid, nullptr, 0);
  std::string reply;
  char c;
  while (read(report[0], &c, 1) == 1 && c != '\n') reply += c;
  close(report[0]);
  if (reply == "ok") return {};
  if (reply.rfind("err ", 0) == 0) return base::Err("{}", reply.substr(4));
  return base::Err("supervisor of {} ended without starting it", name);
}

base::Result<void> Runtime::Stop(const std::string& unit) {
  UnitState st = readState(unit);
  if (auto name = ParseUnitName(unit); name && IsMountUnitName(*name)) TRY(StopMount(unit));
  if (!Running(unit)) {
    if (st.activeState != "inactive" && st.activeState != "failed") {
      st.activeState = "inactive";
      st.subState = "dead";
      st.mainPid = 0;
      TRY(WriteState(unit, st));
    }
    return {};
  }
  if (st.supervisorPid <= 0 || kill(st.supervisorPid, SIGTERM) != 0) {
    return base::Err("cannot signal the supervisor of {}", unit);
  }
  // The supervisor bounds every step of the stop; this only guards against a hung one.
  auto deadline = Clock::now() + std::chrono::minutes(5);
  while (Running(unit)) {
    if (Clock::now() > deadline) return base::Err("timed out stopping {}", unit);
    usleep(10000);
  }
  return {};
}

base::Result<void> Runtime::Reload(const Unit& unit) {
  const std::string& name = unit.name.full;
  UnitState st = Query(unit);
  if (st.activeState != "active") {
    return base::Err("Unit {} is not active, cannot reload.", name);
  }
  if (IsPassiveUnit(unit.name)) return {};
  if (unit.GetAll("Service", "ExecReload").empty()) {
    if (st.mainPid <= 0 || kill(st.mainPid, SIGHUP) != 0) {
      return base::Err("Job type reload is not applicable for unit {}.", name);
    }
    return {};
  }
  std::map<std::string, std::string> extra;
  if (st.mainPid > 0) extra["MAINPID"] = std::to_string(st.mainPid);
  if (auto r = runLines(unit, "ExecReload", extra, true); !r) {
    AppendJournal(name, "svcman", getpid(), fmt::format("Reload failed for {}.\n", describe(unit)));
    return r;
  }
  AppendJournal(name, "svcman", getpid(), fmt::format("Reloaded {}.\n", describe(unit)));
  return {};
}

base::Result<void> Runtime::runLines(const Unit& unit, std::string_view key,
                                     const std::map<std::string, std::string>& extra,
                                     bool journaled) const {
  const std::string& name = unit.name.full;
  ExecContext ctx = TRY(BuildExecContext(unit));
  Env env = ctx.env;
  for (const auto& [k, v] : extra) env[k] = v;
  bool stopping = key.find("Stop") != std::string_view::npos;
  auto timeout = timeoutOf(unit, stopping ? "TimeoutStopSec" : "TimeoutStartSec",
                           stopping ? kDefaultStopTimeout : kDefaultStartTimeout);
  for (const auto& line : unit.GetAll("Service", key)) {
    for (const auto& cmd : TRY(ParseExecLine(line, env))) {
      auto status = runCommand(unit, ctx, cmd, extra, timeout, journaled);
      if (!status && cmd.ignoreFailure) continue;
      if (!status) return base::Err(status.error());
      if (*status != 0 && !cmd.ignoreFailure) {
        AppendJournal(
            name, "svcman", getpid(),
            fmt::format("{}: Control process exited, {}\n", name, describeStatus(*status)));
        return base::Err("Control process exited with error code ({})", describeStatus(*status));
      }
    }
  }
  return {};
}

base::Result<int> Runtime::runCommand(const Unit& unit, const ExecContext& ctx,
                                      const ExecCommand& cmd,
                                      const std::map<std::string, std::string>& extra,
                                      std::chrono::microseconds timeout, bool journaled) const {
  const std::string& name = unit.name.full;
  TRY(mkdirAll(UnitDir(name), 0755));
  // The output goes to an unnamed file rather than a pipe: a daemon that the command leaves
  // behind with it still open neither holds us up nor dies of SIGPIPE once we stop reading.
  int out = open(UnitDir(name).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (out < 0) return base::Err(base::ErrnoError("output file in " + UnitDir(name)));
  auto pid = Spawn(ctx, cmd, out, extra);
  if (!pid) {
    close(out);
    return base::Err(pid.error());
  }
  bool timedOut = false;
  int pidFd = static_cast<int>(syscall(SYS_pidfd_open, *pid, 0));
  if (pidFd >= 0) {
    pollfd fd = {pidFd, POLLIN, 0};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    timedOut = poll(&fd, 1, static_cast<int>(std::min<int64_t>(ms, INT32_MAX))) == 0;
    close(pidFd);
  }
  if (timedOut) kill(-*pid, SIGKILL);
  int status = 0;
  waitpid(*pid, &status, 0);
  if (journaled) {
    LineSink sink(*this, name);
    std::string ident = identOf(unit);
    char buf[65536];
    for (off_t at = 0;;) {
      ssize_t n = pread(out, buf, sizeof(buf), at);
      if (n <= 0) break;
      sink.Feed(std::string_view(buf, n), ident, *pid);
      at += n;
    }
    sink.Flush(ident, *pid);
  }
  close(out);
  if (timedOut) {
    AppendJournal(name, "svcman", getpid(),
                  fmt::format("{}: Control process {} timed out. Killing.\n", name, cmd.path));
    return base::Err("Control process {} timed out", cmd.path);
  }
  return status;
}

// An init script runs under the stand-in with its lines as the unit has them; the init
// functions must not hand "start" back to systemctl (they do where /run/systemd/system exists),
// and a systemctl they call about the same unit must not run its "status" again.
constexpr const char* kSysvUnitVariable = "SVCMAN_SYSV_UNIT";

std::map<std::string, std::string> sysvEnv(const Unit& unit) {
  return {{"SYSTEMCTL_SKIP_REDIRECT", "1"}, {kSysvUnitVariable, unit.name.full}};
}

base::Result<void> Runtime::startSysv(const Unit& unit) {
  const std::string& name = unit.name.full;
  AppendJournal(name, "svcman", getpid(), fmt::format("Starting {}...\n", describe(unit)));
  auto started = runLines(unit, "ExecStart", sysvEnv(unit), true);
  UnitState st = readState(name);
  st.mainPid = 0;
  st.supervisorPid = 0;
  if (!started) {
    st.activeState = "failed";
    st.subState = "failed";
    st.result =
        started.error().message().find("timed out") != std::string::npos ? "timeout" : "exit-code";
    Ignore(WriteState(name, st));
    AppendJournal(name, "svcman", getpid(),
                  fmt::format("{}: Failed with result '{}'.\nFailed to start {}.\n", name,
                              st.result, describe(unit)));
    return started;
  }
  if (st.activeState != "active") st.activeEnterUsec = nowUsec();
  st.activeState = "active";
  st.subState = "exited";
  st.result = "success";
  TRY(WriteState(name, st));
  AppendJournal(name, "svcman", getpid(), fmt::format("Started {}.\n", describe(unit)));
  return {};
}

base::Result<void> Runtime::Stop(const Unit& unit) {
  if (unit.sysvScript.empty()) return Stop(unit.name.full);
  const std::string& name = unit.name.full;
  AppendJournal(name, "svcman", getpid(), fmt::format("Stopping {}...\n", describe(unit)));
  auto stopped = runLines(unit, "ExecStop", sysvEnv(unit), true);
  UnitState st = readState(name);
  st.activeState = stopped ? "inactive" : "failed";
  st.subState = stopped ? "dead" : "failed";
  st.result = stopped ? "success" : "exit-code";
  TRY(WriteState(name, st));
  if (!stopped) return stopped;
  AppendJournal(name, "svcman", getpid(), fmt::format("Stopped {}.\n", describe(unit)));
  return {};
}

UnitState Runtime::Query(const Unit& unit) const {
  UnitState st = State(unit.name.full);
  const char* inside = std::getenv(kSysvUnitVariable);
  if (unit.sysvScript.empty() || (inside && inside == unit.name.full)) return st;
  // LSB status codes: 0 running, 1 and 2 dead with a pid or lock file left, 3 not running; 4
  // (unknown) or a script without "status" leaves what the stand-in recorded.
  int code = 4;
  if (auto ctx = BuildExecContext(unit)) {
    ExecCommand cmd{unit.sysvScript, {unit.sysvScript, "status"}};
    auto status = runCommand(unit, *ctx, cmd, sysvEnv(unit), kSysvStatusTimeout, false);
    if (status && WIFEXITED(*status)) code = WEXITSTATUS(*status);
  }
  if (code == 0) {
    st.activeState = "active";
    st.subState = "exited";
  } else if (code == 3) {
    st.activeState = "inactive";
    st.subState = "dead";
  } else if (code == 1 || code == 2) {
    st.activeState = "failed";
    st.subState = "failed";
  }
  return st;
}

base::Result<void> Runtime::Kill(const std::string& unit, int sig, bool mainOnly) {
  auto name = TRY(ParseUnitName(unit));
  if (name.suffix == "slice") {
    for (const auto& u : KnownUnits()) {
      if (u != unit && readState(u).slice == unit) TRY(Kill(u, sig, mainOnly));
    }
    return {};
  }
  if (!Running(unit)) return {};
  UnitState st = readState(unit);
  if (st.mainPid > 0) kill(st.mainPid, sig);
  if (!mainOnly) {
    for (const auto& proc : unitProcesses(*this, st.supervisorPid)) kill(proc.pid, sig);
  }
  return {};
}

void Runtime::ResetFailed(const std::string& unit) {
  if (State(unit).activeState != "failed") return;
  // A supervisor records the failure before it tells the starter, and then only exits: one
  // still holding the unit is on its way out, so it is waited for rather than the reset lost.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       Running(unit) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (Running(unit)) return;
  UnitState st = State(unit);
  if (st.activeState != "failed") return;
  unlink((p.TransientDir() + "/" + unit).c_str());  // a failed transient unit is forgotten
  st.activeState = "inactive";
  st.subState = "dead";
  st.result = "success";
  Ignore(WriteState(unit, st));
}

std::vector<std::string> Runtime::KnownUnits() const { return ListDir(p.state + "/units"); }

std::optional<uint64_t> Runtime::CPUUsageNSec(const std::string& unit) const {
  static const uint64_t ticks = sysconf(_SC_CLK_TCK);
  auto name = ParseUnitName(unit);
  if (name && name->suffix == "slice") {
    std::optional<uint64_t> total;
    for (const auto& u : KnownUnits()) {
      if (u == unit || readState(u).slice != unit) continue;
      if (auto n = CPUUsageNSec(u)) total = total.value_or(0) + *n;
    }
    return total;
  }
  if (!Running(unit)) return std::nullopt;
  UnitState st = readState(unit);
  auto sup = readProc(st.supervisorPid);
  if (!sup) return std::nullopt;
  uint64_t sum = sup->childCpuTicks;
  for (const auto& proc : unitProcesses(*this, st.supervisorPid)) sum += proc.cpuTicks;
  return sum * (1000000000ULL / ticks);
}

std::optional<std::string> Runtime::groupOf(const std::string& unit) const {
  if (!cg.Enabled()) return std::nullopt;
  auto name = ParseUnitName(unit);
  if (!name) return std::nullopt;
  // A slice's group is there from the start of the slice or of the first unit in it (systemd
  // starts a unit's slice with it).
  if (name->suffix == "slice") return CgroupOf(*name, "");
  if (!Running(unit)) return std::nullopt;
  std::string rel = readState(unit).controlGroup;
  if (rel.empty()) return std::nullopt;
  return rel;
}

std::optional<uint64_t> Runtime::MemoryCurrent(const std::string& unit) const {
  auto rel = groupOf(unit);
  return rel ? cg.Memory(*rel) : std::nullopt;
}

std::optional<IOCounters> Runtime::IO(const std::string& unit) const {
  auto rel = groupOf(unit);
  return rel ? cg.IO(*rel) : std::nullopt;
}

bool Runtime::EnabledRecord(const std::string& unit) const {
  return access((p.state + "/enabled/" + unit).c_str(), F_OK) == 0;
}

base::Result<void> Runtime::SetEnabledRecord(const std::string& unit, bool enabled) {
  std::string dir = p.state + "/enabled";
  if (!enabled) {
    unlink((dir + "/" + unit).c_str());
    return {};
  }
  TRY(mkdirAll(dir, 0755));
  return writeFileAtomic(dir + "/" + unit, "", 0644);
}

base::Result<void> Runtime::WriteTransient(const std::string& unit, std::string_view content) {
  TRY(mkdirAll(p.TransientDir(), 0755));
  return writeFileAtomic(p.TransientDir() + "/" + unit, content, 0644);
}

void Runtime::AppendJournal(const std::string& unit, std::string_view identifier, int64_t pid,
                            std::string_view text) const {
  std::string dir = p.state + "/journal";
  if (!mkdirAll(dir, 0750)) return;
  std::string out;
  int64_t usec = nowUsec();
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    out += fmt::format("{}\t{}\t{}\t{}\n", usec, identifier, pid, text.substr(start, end - start));
    start = end + 1;
  }
  if (out.empty()) return;
  // Service output may hold secrets: the journal is for root (and the adm group) only.
  int fd =
      open((dir + "/" + unit + ".log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return;
  ssize_t ignored = write(fd, out.data(), out.size());
  (void)ignored;
  close(fd);
}

std::optional<JournalEntry> Runtime::ParseJournalLine(std::string_view unit,
                                                      std::string_view line) {
  size_t t1 = line.find('\t');
  size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
  size_t t3 = t2 == std::string_view::npos ? t2 : line.find('\t', t2 + 1);
  if (t3 == std::string_view::npos) return std::nullopt;
  JournalEntry e;
  e.unit = std::string(unit);
  e.usec = std::atoll(std::string(line.substr(0, t1)).c_str());
  e.identifier = std::string(line.substr(t1 + 1, t2 - t1 - 1));
  e.pid = std::atoll(std::string(line.substr(t2 + 1, t3 - t2 - 1)).c_str());
  e.message = std::string(line.substr(t3 + 1));
  return e;
}

std::vector<std::string> Runtime::JournalFiles(const std::vector<std::string>& units) const {
  std::string dir = p.state + "/journal";
  std::vector<std::string> files;
  if (units.empty()) {
    for (const auto& f : ListDir(dir)) {
      if (f.size() > 4 && f.substr(f.size() - 4) == ".log") files.push_back(dir + "/" + f);
    }
  } else {
    for (const auto& u : units) files.push_back(dir + "/" + u + ".log");
  }
  return files;
}

std::vector<JournalEntry> Runtime::ReadJournal(const std::vector<std::string>& units) const {
  std::vector<JournalEntry> entries;
  for (const auto& file : JournalFiles(units)) {
    auto text = ReadFile(file);
    if (!text) continue;
    std::string unit = BaseName(file);
    unit = unit.substr(0, unit.size() - 4);
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      if (auto e = ParseJournalLine(unit, line)) entries.push_back(std::move(*e));
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.usec < b.usec; });
  return entries;
}

}  // namespace panel::svcman
