#include "internal/system/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/go_format.h"
#include "internal/system/proc.h"

extern char** environ;

namespace panel::system {

namespace {

constexpr std::string_view kDefaultPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kFallbackDirs[] = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};

// The configured stand-in directory; the default is worked out at first use.
struct StandIn {
  std::mutex mu;  // guards dir and initialised
  std::string dir;
  bool initialised = false;
};

StandIn& standIn() {
  static StandIn s;
  return s;
}

std::string defaultStandInDir() {
  if (const char* env = std::getenv("PANEL_SVCMAN_DIR")) return env;
  std::string exe = OwnProgram();
  if (exe.empty()) return "";
  // Beside the program in a build tree (build/cmd/panel/panel, build/svcman-bin) or an
  // installed root (root/bin/panel, root/svcman-bin).
  std::error_code ec;
  auto dir = std::filesystem::path(exe).parent_path();
  for (int up = 0; up < 3 && !dir.empty(); ++up, dir = dir.parent_path()) {
    auto candidate = dir / "svcman-bin";
    if (std::filesystem::is_directory(candidate, ec)) return candidate.string();
    if (dir == dir.root_path()) break;
  }
  return "";
}

base::Error notFound(std::string_view name) {
  return base::Error(fmt::format("command {} not found", base::Quote(name)),
                     std::make_error_code(std::errc::no_such_file_or_directory));
}

// Whether path is something other than a directory; with executable also that some execute bit
// is set.
bool isProgram(const std::string& path, bool executable) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return !executable || (st.st_mode & 0111) != 0;
}

std::string effectivePath() {
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  std::string dir = ServiceManagerStandIn();
  if (dir.empty()) return path;
  return path.empty() ? dir : dir + ":" + path;
}

// The value of key in env, if any.
std::optional<std::string> envValue(const std::vector<std::string>& env, std::string_view key) {
  for (const auto& e : env)
    if (e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=')
      return e.substr(key.size() + 1);
  return std::nullopt;
}

std::vector<std::string> childEnv(const Cmd& cmd) {
  std::vector<std::string> env = cmd.Env.empty() ? inheritedEnv() : cmd.Env;
  std::string dir = ServiceManagerStandIn();
  if (dir.empty()) return env;
  std::string path = envValue(env, "PATH").value_or(std::string(kDefaultPath));
  if (path != dir && !path.starts_with(dir + ":")) path = dir + ":" + path;
  return mergeEnv(std::move(env), {"PATH=" + path});
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
    std::string text = "signal: " + name;
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status {}", status);
}

// A pipe whose ends close themselves.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void closeRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

}  // namespace

base::Result<size_t> StringReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), text.size() - pos);
  std::memcpy(buf.data(), text.data() + pos, n);
  pos += n;
  return n;
}

bool SystemdIsInit(const std::string& root) {
  std::string comm;
  if (std::FILE* f = std::fopen((root + "/proc/1/comm").c_str(), "re")) {
    char buf[64] = {};
    if (std::fgets(buf, sizeof(buf), f)) comm = buf;
    std::fclose(f);
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != "systemd") return false;
  }
  // Without /proc, only the directory that systemd makes at boot is left to go by.
  struct stat st;
  return ::stat((root + "/run/systemd/system").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool SystemdRuns() {
  // Decided once: whether PID 1 is systemd does not change while the panel runs, but the
  // directory does (the first "netplan generate" in a container creates it).
  static const bool runs = SystemdIsInit("");
  return runs;
}

void SetServiceManagerStandIn(std::string dir) {
  auto& s = standIn();
  std::scoped_lock lock(s.mu);
  s.dir = std::move(dir);
  s.initialised = true;
}

std::string ServiceManagerStandIn() {
  if (SystemdRuns()) return "";
  auto& s = standIn();
  std::scoped_lock lock(s.mu);
  if (!s.initialised) {
    s.dir = defaultStandInDir();
    s.initialised = true;
  }
  return s.dir;
}

std::vector<std::string> inheritedEnv() {
  std::vector<std::string> env;
  for (char** e = ::environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> mergeEnv(std::vector<std::string> base,
                                  const std::vector<std::string>& overrides) {
  for (const auto& o : overrides) {
    std::string_view key = std::string_view(o).substr(0, o.find('='));
    bool replaced = false;
    for (auto& e : base) {
      if (e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=') {
        if (!replaced)
          e = o;
        else
          e.clear();  // a later duplicate of the key; dropped below
        replaced = true;
      }
    }
    if (!replaced) base.push_back(o);
    std::erase(base, std::string());
  }
  return base;
}

base::Result<std::string> lookPath(std::string_view name) {
  if (name.empty()) return base::Err(notFound(name));
  if (name.find('/') != std::string_view::npos) {
    if (isProgram(std::string(name), true)) return std::string(name);
    return base::Err(notFound(name));
  }
  std::string path = effectivePath();
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    // Relative entries would make a root process run whatever sits in its working directory.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + std::string(name);
    if (isProgram(candidate, true)) return candidate;
  }
  return base::Err(notFound(name));
}

base::Result<std::string> findCmd(std::string_view name) {
  auto found = lookPath(name);
  if (found || name.empty() || name.find('/') != std::string_view::npos) return found;
  for (const char* dir : kFallbackDirs) {
    std::string candidate = std::string(dir) + "/" + std::string(name);
    if (isProgram(candidate, false)) return candidate;
  }
  return base::Err(notFound(name));
}

struct Process::State {
  pid_t pid = -1;
  bool group = false;
  base::Context ctx;

  std::mutex mu;  // guards exited, finished, killedByCtx and copyError
  std::condition_variable cv;
  bool exited = false;    // the program itself has ended
  bool finished = false;  // its output pipes are closed too: nothing is left to signal
  bool killedByCtx = false;
  std::optional<base::Error> copyError;

  std::vector<std::thread> copiers;
  std::thread deadlineWatch;
  std::shared_ptr<void> cancelHook;
  bool waited = false;
  base::Result<void> result;

  // A group is still signalled after its leader has exited: a child that keeps an output pipe
  // open would otherwise hold Wait until it ends by itself. While a member lives, the group's id
  // cannot be handed to a new process.
  void signal(int sig, bool byCtx) {
    std::scoped_lock lock(mu);
    if (finished || (exited && !group)) return;
    if (byCtx) killedByCtx = true;
    ::kill(group ? -pid : pid, sig);
  }

  void noteCopyError(base::Error e) {
    std::scoped_lock lock(mu);
    if (!copyError) copyError = std::move(e);
  }

  // Copies what the program writes to fd into w until the program closes its end. After a
  // writer failure the rest is still read, so the program is never blocked on a full pipe.
  void copyOut(int fd, base::Writer* w) {
    char buf[32 * 1024];
    bool failed = false;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (failed) continue;
      if (auto r = w->Write(std::string_view(buf, static_cast<size_t>(n))); !r) {
        noteCopyError(r.error());
        failed = true;
      }
    }
    ::close(fd);
  }

  // Feeds r into the program's standard input. SIGPIPE stays blocked in this thread: a program
  // that exits without reading all of its input must not end the panel.
  void feedIn(int fd, Reader* r) {
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
    char buf[32 * 1024];
    for (bool done = false; !done;) {
      auto n = r->Read(std::span<char>(buf, sizeof buf));
      if (!n) {
        noteCopyError(n.error());
        break;
      }
      if (*n == 0) break;
      for (size_t off = 0; off < *n;) {
        ssize_t w = ::write(fd, buf + off, *n - off);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          if (errno != EPIPE) noteCopyError(base::ErrnoError("write stdin"));
          done = true;
          break;
        }
        off += static_cast<size_t>(w);
      }
    }
    ::close(fd);
    const timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
    }
  }
};

Process::Process(std::unique_ptr<State> s) : state(std::move(s)) {}

Process::~Process() {
  if (state && !state->waited) {
    state->signal(SIGKILL, false);
    base::Ignore(Wait());
  }
}

pid_t Process::Pid() const { return state->pid; }

void Process::Signal(int sig) { state->signal(sig, false); }

base::Result<std::unique_ptr<Process>> Process::Start(const Cmd& cmd) {
  if (cmd.Ctx.Done()) return base::Err(cmd.Ctx.Err());
  std::string path = TRY(findCmd(cmd.Path));

  Pipe in, out, errPipe;
  bool shared = cmd.Stdout && cmd.Stdout == cmd.Stderr;
  bool handOut = cmd.StdoutPipe && !cmd.Stdout;
  if ((cmd.Stdin && !in.open()) || ((cmd.Stdout || handOut) && !out.open()) ||
      (cmd.Stderr && !shared && !errPipe.open()))
    return base::Err(base::ErrnoError("pipe"));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto attach = [&fa](int childFd, int pipeFd, int nullFlags) {
    if (pipeFd >= 0)
      posix_spawn_file_actions_adddup2(&fa, pipeFd, childFd);
    else
      posix_spawn_file_actions_addopen(&fa, childFd, "/dev/null", nullFlags, 0);
  };
  attach(0, in.read, O_RDONLY);
  attach(1, out.write, O_WRONLY);
  attach(2, shared ? out.write : errPipe.write, O_WRONLY);
  // Each extra descriptor is first moved above every target number, so that one already
  // numbered 3 + j is not overwritten before it is placed.
  int spare = 3 + static_cast<int>(cmd.ExtraFiles.size());
  for (int fd : cmd.ExtraFiles) spare = std::max(spare, fd + 1);
  for (size_t i = 0; i < cmd.ExtraFiles.size(); i++)
    posix_spawn_file_actions_adddup2(&fa, cmd.ExtraFiles[i], spare + static_cast<int>(i));
  for (size_t i = 0; i < cmd.ExtraFiles.size(); i++)
    posix_spawn_file_actions_adddup2(&fa, spare + static_cast<int>(i), 3 + static_cast<int>(i));
  posix_spawn_file_actions_addclosefrom_np(&fa, 3 + static_cast<int>(cmd.ExtraFiles.size()));

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cmd.Setpgid) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> env = childEnv(cmd);
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(cmd.Path.c_str()));
  for (const auto& a : cmd.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Err(base::ErrnoError("fork/exec " + path, rc));
  in.closeRead();
  out.closeWrite();
  errPipe.closeWrite();

  auto st = std::make_unique<State>();
  st->pid = pid;
  st->group = cmd.Setpgid;
  st->ctx = cmd.Ctx;
  State* raw = st.get();
  // Before the copiers start: a reader that cancels the context on a failure (so that the
  // program ends before its input is closed) must find the program's end already hooked.
  st->cancelHook = cmd.Ctx.OnCancel([raw] { raw->signal(SIGKILL, true); });
  if (cmd.Stdout)
    st->copiers.emplace_back(&State::copyOut, raw, std::exchange(out.read, -1), cmd.Stdout);
  if (handOut) {
    ::fcntl(out.read, F_SETFL, ::fcntl(out.read, F_GETFL) | O_NONBLOCK);
    *cmd.StdoutPipe = std::exchange(out.read, -1);
  }
  if (cmd.Stderr && !shared)
    st->copiers.emplace_back(&State::copyOut, raw, std::exchange(errPipe.read, -1), cmd.Stderr);
  if (cmd.Stdin)
    st->copiers.emplace_back(&State::feedIn, raw, std::exchange(in.write, -1), cmd.Stdin);

  if (auto deadline = cmd.Ctx.Deadline()) {
    st->deadlineWatch = std::thread([raw, when = *deadline] {
      std::unique_lock lock(raw->mu);
      if (raw->cv.wait_until(lock, when, [raw] { return raw->finished; })) return;
      lock.unlock();
      raw->signal(SIGKILL, true);
    });
  }
  return std::unique_ptr<Process>(new Process(std::move(st)));
}

base::Result<void> Process::Wait() {
  State& st = *state;
  if (st.waited) return st.result;
  st.waited = true;

  // Wait without reaping first: until the zombie is reaped its pid (and group id) cannot be
  // reused, so a kill issued before `exited` is set always reaches the right processes.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(st.pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  {
    std::scoped_lock lock(st.mu);
    st.exited = true;
  }
  int status = 0;
  while (::waitpid(st.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The deadline and the cancellation stay armed until the copies end.
  for (auto& t : st.copiers) t.join();
  st.copiers.clear();
  {
    std::scoped_lock lock(st.mu);
    st.finished = true;
  }
  st.cv.notify_all();
  if (st.deadlineWatch.joinable()) st.deadlineWatch.join();
  st.cancelHook.reset();

  if (st.killedByCtx)
    st.result = base::Err(st.ctx.Err());
  else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    st.result = base::Err(base::Error(describeStatus(status)));
  else if (st.copyError)
    st.result = base::Err(*st.copyError);
  return st.result;
}

base::Result<void> RunCmd(const Cmd& cmd) {
  auto p = TRY(Process::Start(cmd));
  return p->Wait();
}

}  // namespace panel::system
