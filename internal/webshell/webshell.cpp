/*
 * Keeps one shell per user on a pseudo-terminal and shares it between the clients attached to it.
 * getOrCreate forks the shell and starts two detached threads: pump copies terminal output to the
 * scrollback and the clients, idleReaper ends the session when rights or activity lapse. attach
 * runs on the caller's thread and feeds client messages to handle. Every way to end a session
 * leads to shutdown, which acts once. The registry's lock may be held while a session's mu is
 * taken, never the other way round; io separately guards writes to the terminal against its
 * closing.
 */
#include "internal/webshell/webshell.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/json_parse.h"
#include "internal/system/process.h"

namespace panel::webshell {

// Shared by the manager, its sessions and their threads, so a thread that outlasts the manager
// still finds a valid lock and task count.
struct shellSession::Registry {
  mutable std::mutex mu;  // guards sessions and tasks; held while a shell starts
  std::map<std::string, std::shared_ptr<shellSession>> sessions;
  int tasks = 0;  // pumps and reapers still running
  std::condition_variable tasksDone;
};

namespace {

// Writes to a non-blocking terminal, so a partial write is normal and the loop goes on with the
// rest. The caller holds the session's io lock, which a stuck shell can therefore keep busy for
// the 5 seconds of each wait.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The terminal is full while the shell does not read: wait a while, then drop the rest.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 5000) > 0) continue;
      return;
    }
    if (n <= 0) return;  // input the terminal does not take is dropped
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// The cast cuts off part minutes: a timeout of 90 seconds reads as 1 min, one of 30 seconds as 0
// min.
std::string idleNotice(std::chrono::milliseconds timeout) {
  auto mins = std::chrono::duration_cast<std::chrono::minutes>(timeout).count();
  return "\r\n\x1b[33m*** WebShell closed after " + std::to_string(mins) +
         " min of inactivity ***\x1b[0m\r\n";
}

shellSession::shellSession(std::string key, std::chrono::milliseconds timeout,
                           std::shared_ptr<Registry> mgr, std::chrono::milliseconds tick)
    : userKey(std::move(key)),
      mgr(std::move(mgr)),
      tick(tick),
      lastActive(std::chrono::steady_clock::now()),
      timeout(timeout) {}

// After pump has ended, ptmx is already -1 and only the wake descriptor is left to close.
shellSession::~shellSession() {
  if (wakeFd >= 0) ::close(wakeFd);
  if (ptmx >= 0) ::close(ptmx);
}

bool shellSession::closed() const {
  std::scoped_lock lock(mu);
  return closedFlag;
}

void shellSession::touch() {
  std::scoped_lock lock(mu);
  lastActive = std::chrono::steady_clock::now();
}

// The only reader of the terminal, and the one that closes it while the session runs. It ends when
// the shell's side is gone or shutdown signals wakeFd, and calls shutdown itself in either case.
void shellSession::pump() {
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    pollfd fds[2] = {{ptmx, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the terminal, so a shell that keeps printing cannot delay the end. The
    // event is never read back and stays signalled.
    if (fds[1].revents != 0) break;
    // The terminal hands out its output a few KiB at a time; what is there already is taken
    // with it, up to one chunk, so a fast producer costs one message per 32 KiB.
    size_t have = 0;
    bool ended = false;
    while (have < chunk.size()) {
      ssize_t n = ::read(ptmx, chunk.data() + have, chunk.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {  // EIO: the shell has exited
        // Bytes read before the end are still delivered below; the loop stops only after that.
        ended = true;
        break;
      }
      have += static_cast<size_t>(n);
    }
    if (have == 0) {
      if (ended) break;
      continue;
    }
    std::string_view data(chunk.data(), have);
    // Collected first because erasing from clients inside the loop over it would break the
    // iteration. Close is called after the lock is released.
    std::vector<std::shared_ptr<Client>> failed;
    {
      std::scoped_lock lock(mu);
      lastActive = std::chrono::steady_clock::now();
      // The oldest bytes go in batches, not on every chunk, so that a fast producer does not pay
      // for moving the whole scrollback each time; a replay sends only the last kScrollback.
      buf.append(data);
      // The buffer grows past twice kScrollback before it is cut back to the last kScrollback
      // bytes, so about one scrollback's worth of new output pays for one move.
      if (buf.size() > 2 * kScrollback) buf.erase(0, buf.size() - kScrollback);
      for (const auto& c : clients)
        if (!c->Send(data)) failed.push_back(c);
      for (const auto& c : failed) clients.erase(c);
    }
    for (const auto& c : failed) c->Close();
    if (ended) break;
  }
  {
    // Closing and setting -1 under io keeps handle from writing to or resizing a descriptor number
    // that has since been given to something else.
    std::scoped_lock lock(io);
    ::close(ptmx);
    ptmx = -1;
  }
  shutdown();
}

void shellSession::idleReaper() {
  for (;;) {
    Allowed allowed;
    bool idle = false;
    {
      std::unique_lock lock(mu);
      // Sleeps one tick, but shutdown's notify ends the wait at once. The predicate also covers a
      // session closed before the wait began.
      reaperWake.wait_for(lock, tick, [this] { return closedFlag; });
      if (closedFlag) return;
      // Copied so that the rights check runs without mu; a slow check would otherwise hold up
      // output and attaching clients.
      allowed = allowedNow;
      // Output counts as activity as well as input, since pump also sets lastActive. A timeout of
      // 0 or less turns the idle limit off.
      idle = timeout.count() > 0 && std::chrono::steady_clock::now() - lastActive >= timeout;
    }
    // Lost rights come before idleness and end the session without the inactivity notice.
    if (allowed && !allowed()) return shutdown();
    if (idle) return closeIdle();
  }
}

void shellSession::closeIdle() {
  {
    std::scoped_lock lock(mu);
    if (closedFlag) return;
    std::string notice = idleNotice(timeout);
    for (const auto& c : clients) (void)c->Send(notice);
  }
  shutdown();
}

// May be called from pump, the reaper and the manager at the same time; the flag lets one caller
// through, so the child is killed and reaped once. mu is released before the registry's lock is
// taken, because getOrCreate takes them in the opposite order.
void shellSession::shutdown() {
  std::set<std::shared_ptr<Client>> taken;
  {
    std::scoped_lock lock(mu);
    if (closedFlag) return;
    closedFlag = true;
    taken.swap(clients);
  }
  reaperWake.notify_all();
  uint64_t one = 1;
  (void)!::write(wakeFd, &one, sizeof one);
  // forkpty makes the child a session leader, so the negative pid reaches its whole process group.
  // The pid cannot have been reused, as the child is not reaped until the wait below.
  if (child > 0) {
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  std::shared_ptr<shellSession> self;  // the registry's reference may be the last but ours
  {
    std::scoped_lock lock(mgr->mu);
    auto it = mgr->sessions.find(userKey);
    // A new session may already stand under this user, since getOrCreate replaces a closed one;
    // that entry must stay.
    if (it != mgr->sessions.end() && it->second.get() == this) {
      self = std::move(it->second);
      mgr->sessions.erase(it);
    }
  }
  // Out of the registry first, so that a client that sees its connection end and comes back
  // gets a fresh shell.
  for (const auto& c : taken) c->Close();
}

// Blocks until the client's Read gives nothing more. Rights are checked before anything is
// replayed, and a client refused here or meeting a closed session just returns.
void shellSession::attach(const std::shared_ptr<Client>& client, Allowed allowed) {
  if (allowed && !allowed()) return;
  {
    std::scoped_lock lock(mu);
    if (closedFlag) return;
    // The latest client's check replaces the earlier one for the whole session, and the reaper
    // uses it from its next round.
    if (allowed) allowedNow = std::move(allowed);
    lastActive = std::chrono::steady_clock::now();
    // Replay and insertion share one hold of mu, so pump cannot slip output in between: the client
    // neither misses a chunk nor gets it twice.
    if (!buf.empty()) {
      std::string_view replay = buf;
      if (replay.size() > kScrollback) replay.remove_prefix(replay.size() - kScrollback);
      (void)client->Send(replay);
    }
    clients.insert(client);
  }
  while (auto msg = client->Read()) handle(*msg);
  detach(client);
}

void shellSession::detach(const std::shared_ptr<Client>& client) {
  std::scoped_lock lock(mu);
  clients.erase(client);
}

// The first byte selects the kind: "i" is followed by raw input, "r" by a JSON size such as
// {"Cols":120,"Rows":40}. Other kinds are ignored and do not count as activity.
void shellSession::handle(std::string_view msg) {
  if (msg.empty()) return;
  char kind = msg.front();
  msg.remove_prefix(1);
  if (kind == 'i') {
    touch();
    std::scoped_lock lock(io);
    if (ptmx >= 0) writeAll(ptmx, msg);
    return;
  }
  if (kind != 'r') return;
  touch();
  auto j = base::ParseJSONText(msg, false);
  if (j.is_discarded() || !j.is_object()) return;
  auto dim = [&](const char* name) -> uint64_t {
    auto it = j.find(name);
    // A missing, negative or fractional number becomes 0, as does one that would not fit the
    // 16-bit field, such as 70000; a 0 in either dimension drops the whole message.
    if (it == j.end() || !it->is_number_unsigned()) return 0;
    uint64_t v = it->get<uint64_t>();
    return v > 65535 ? 0 : v;
  };
  uint64_t cols = dim("Cols"), rows = dim("Rows");
  if (cols == 0 || rows == 0) return;
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  std::scoped_lock lock(io);
  if (ptmx >= 0) ::ioctl(ptmx, TIOCSWINSZ, &ws);
}

shellManager::shellManager(std::chrono::milliseconds tick)
    : reg(std::make_shared<shellSession::Registry>()), tick(tick) {}

shellManager::~shellManager() {
  // Copied out because shutdown takes the registry's lock itself and erases from the map.
  std::vector<std::shared_ptr<shellSession>> all;
  {
    std::scoped_lock lock(reg->mu);
    for (auto& [k, s] : reg->sessions) all.push_back(s);
  }
  for (auto& s : all) s->shutdown();
  // The tasks reach what the sessions' rights checks capture: wait until they have ended.
  std::unique_lock lock(reg->mu);
  reg->tasksDone.wait_for(lock, std::chrono::seconds(5), [this] { return reg->tasks == 0; });
}

std::shared_ptr<shellSession> shellManager::find(const std::string& user) const {
  std::scoped_lock lock(reg->mu);
  auto it = reg->sessions.find(user);
  return it == reg->sessions.end() ? nullptr : it->second;
}

// The pointer is compared so that a caller with an old session cannot drop its successor.
void shellManager::remove(const std::string& user, const shellSession* session) {
  std::scoped_lock lock(reg->mu);
  auto it = reg->sessions.find(user);
  if (it != reg->sessions.end() && it->second.get() == session) reg->sessions.erase(it);
}

// Holds the registry's lock throughout, so two simultaneous requests for a user cannot start two
// shells. For a session still open, the timeout, builder and check passed in are not used.
base::Result<std::shared_ptr<shellSession>> shellManager::getOrCreate(
    const std::string& user, std::chrono::milliseconds timeout, const CommandBuilder& build,
    Allowed allowed) {
  std::scoped_lock lock(reg->mu);
  if (auto it = reg->sessions.find(user); it != reg->sessions.end() && !it->second->closed())
    return it->second;

  Command cmd = TRY(build());
  std::string path = TRY(system::findCmd(cmd.path));
  std::vector<std::string> argvS = {path};
  argvS.insert(argvS.end(), cmd.args.begin(), cmd.args.end());
  // The pointers refer into argvS and cmd.env, which must stay unchanged until execve. They are
  // built before the fork to spare the child from allocating memory, which is unsafe after forking
  // a threaded process.
  std::vector<char*> argv, envp;
  for (std::string& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : cmd.env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child reports a failed exec through a pipe that a successful exec closes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Err("pipe: {}", std::strerror(errno));
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return base::Err("start {}: {}", cmd.path, std::strerror(err));
  }
  if (pid == 0) {
    ::close(report[0]);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The working directory is optional: if it cannot be entered, the shell starts in the root
    // directory. The descriptors after this are only marked close-on-exec, not closed, because the
    // report pipe is still needed if execve fails.
    if (!cmd.dir.empty() && ::chdir(cmd.dir.c_str()) != 0) (void)!::chdir("/");
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(path.c_str(), argv.data(), cmd.env.empty() ? environ : envp.data());
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int childErr = 0;
  ssize_t got;
  // Blocks until the exec is decided: end of file, 0 bytes, means it succeeded, while a stored
  // errno means it failed and the child still has to be reaped.
  while ((got = ::read(report[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got > 0) {
    ::close(master);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return base::Err("fork/exec {}: {}", path, std::strerror(childErr));
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

  auto s = std::shared_ptr<shellSession>(new shellSession(user, timeout, reg, tick));
  s->ptmx = master;
  s->child = pid;
  s->wakeFd = ::eventfd(0, EFD_CLOEXEC);
  s->allowedNow = std::move(allowed);
  reg->sessions[user] = s;
  // Counted before the threads start, so the manager's destructor cannot see 0 while they are
  // about to run.
  reg->tasks += 2;
  auto run = [r = reg](std::shared_ptr<shellSession> s, void (shellSession::*task)()) {
    ((*s).*task)();
    // The thread's reference goes before the count drops, so a session that dies here has released
    // its rights check by the time the destructor stops waiting.
    s.reset();
    std::scoped_lock done(r->mu);
    if (--r->tasks == 0) r->tasksDone.notify_all();
  };
  std::thread(run, s, &shellSession::pump).detach();
  std::thread(run, s, &shellSession::idleReaper).detach();
  return s;
}

}  // namespace panel::webshell
