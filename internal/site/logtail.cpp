#include "internal/site/logtail.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/site/logs.h"
#include "internal/system/admin.h"

namespace panel::site {
namespace {

struct LogFd {
  int fd = -1;
  explicit LogFd(int f) : fd(f) {}
  ~LogFd() {
    if (fd >= 0) ::close(fd);
  }
  LogFd(const LogFd&) = delete;
  LogFd& operator=(const LogFd&) = delete;
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Opens every element of the absolute directory path without following a link.
int openDirNoFollow(const std::string& dir) {
  if (dir.empty() || dir.front() != '/') return -1;
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t pos = 1;
  while (fd >= 0 && pos < dir.size()) {
    size_t end = dir.find('/', pos);
    if (end == std::string::npos) end = dir.size();
    std::string part = dir.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    if (part == "..") {
      ::close(fd);
      return -1;
    }
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

}  // namespace

std::vector<std::string> SiteLogDirs(std::string_view owner) {
  return {system::AccountLogDir(owner), JailRoot(owner) + "/logs"};
}

base::Result<int> OpenSiteLog(const std::string& path, std::string_view owner) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 >= path.size()) {
    return base::Err("log {} is not a file path", path);
  }
  std::string dir = path.substr(0, slash), name = path.substr(slash + 1);
  bool allowed = false;
  for (const auto& d : SiteLogDirs(owner)) allowed = allowed || d == dir;
  if (!allowed || name == "." || name == "..") {
    return base::Err("log {} is outside the account's log directory", path);
  }
  LogFd dfd(openDirNoFollow(dir));
  if (dfd.fd < 0) return base::Err("no log yet");
  struct stat st {};
  if (::fstat(dfd.fd, &st) != 0 || st.st_uid != 0) {
    return base::Err("log directory {} is not root's", dir);
  }
  LogFd fd(::openat(dfd.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return base::Err("no log yet");
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
    return base::Err("log {} is not a file", path);
  return fd.release();
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxLine = 1 << 20;

// What a line past kMaxLine does: a program's output ends there (the journal's reader stops), a
// file's line is cut at kMaxLine and the rest of it dropped, so one huge line does not end the
// view of a log that goes on.
enum class LongLine { End, Cut };

// Cuts appended bytes into lines.
class Lines {
 public:
  explicit Lines(LongLine onLong) : onLong(onLong) {}
  // Drops what is held; with skipFirst the bytes before the next line feed are dropped too
  // (a window that began inside a line).
  void Reset(bool skipFirst) {
    partial.clear();
    skipping = skipFirst;
  }
  // Appends data and emits the complete non-empty lines; false once emit answers false or, for
  // LongLine::End, the unfinished line passes kMaxLine.
  bool Add(std::string_view data, const EmitLine& emit) {
    partial.append(data);
    size_t start = 0;
    if (skipping) {
      size_t nl = partial.find('\n');
      if (nl == std::string::npos) {
        partial.clear();
        return true;
      }
      skipping = false;
      start = nl + 1;
    }
    for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(partial.data() + start, std::min(nl - start, kMaxLine));
      if (!line.empty() && !emit(line)) return false;
    }
    partial.erase(0, start);
    if (partial.size() > kMaxLine) {
      if (onLong == LongLine::End) return false;
      if (!emit(std::string_view(partial).substr(0, kMaxLine))) return false;
      // The rest of the line up to its line feed is dropped, however many reads it takes.
      partial.clear();
      skipping = true;
    }
    // An idle tail keeps no buffer.
    if (partial.empty()) partial.shrink_to_fit();
    return true;
  }

 private:
  LongLine onLong;
  std::string partial;
  bool skipping = false;
};

// The read buffer of the tail thread.
char readBuf[65536];

class FileTail : public Tail {
 public:
  FileTail(std::function<base::Result<int>()> open, EmitLine emit, size_t window)
      : open(std::move(open)), emit(std::move(emit)), window(window) {}

 protected:
  bool step() override {
    auto fd = open();
    if (!fd) {
      // A file missing when the tail starts is new when it comes: it is sent whole.
      started = true;
      return true;
    }
    LogFd f(*fd);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return true;
    if (!started) {
      sent = st.st_size > static_cast<off_t>(window) ? st.st_size - window : 0;
      lines.Reset(sent > 0);
    } else if (st.st_dev != dev || st.st_ino != ino || st.st_size < sent) {
      sent = 0;
      lines.Reset(false);
    }
    started = true;
    dev = st.st_dev;
    ino = st.st_ino;
    while (sent < st.st_size && !stopped) {
      size_t want = std::min<off_t>(sizeof readBuf, st.st_size - sent);
      ssize_t n = ::pread(f.fd, readBuf, want, sent);
      if (n <= 0) break;
      sent += n;
      if (!lines.Add(std::string_view(readBuf, static_cast<size_t>(n)), emit)) return false;
    }
    return true;
  }

 private:
  std::function<base::Result<int>()> open;
  EmitLine emit;
  size_t window;
  bool started = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t sent = 0;
  Lines lines{LongLine::Cut};
};

class CommandTail : public Tail {
 public:
  CommandTail(std::unique_ptr<system::Process> proc, int out, EmitLine emit,
              std::function<void()> ended)
      : proc(std::move(proc)), out(out), emit(std::move(emit)), ended(std::move(ended)) {}
  ~CommandTail() override { finish(); }

 protected:
  int fd() const override { return out; }
  void finish() override {
    // The process is killed and reaped before its pipe closes.
    proc.reset();
    if (out >= 0) ::close(out);
    out = -1;
  }
  bool step() override {
    for (;;) {
      ssize_t n = ::read(out, readBuf, sizeof readBuf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      if (n > 0 && lines.Add(std::string_view(readBuf, static_cast<size_t>(n)), emit)) continue;
      if (!stopped && ended) ended();
      return false;
    }
  }

 private:
  std::unique_ptr<system::Process> proc;
  int out;
  EmitLine emit;
  std::function<void()> ended;
  Lines lines{LongLine::End};
};

}  // namespace

// The one thread of every tail: it waits on an epoll set of the programs' pipes and a wake-up
// descriptor, with a time-out at the next due file poll.
class Tails {
 public:
  static Tails& Get() {
    // Never destroyed: tails may be stopped from other statics at the process's exit.
    static auto* t = new Tails;
    return *t;
  }
  void Add(std::shared_ptr<Tail> t, std::chrono::milliseconds period) {
    {
      std::scoped_lock lock(mu);
      added.push_back({std::move(t), Clock::now(), period});
    }
    Wake();
  }
  void Wake() {
    uint64_t one = 1;
    // A counter that is already set wakes the thread all the same.
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  }

 private:
  struct Entry {
    std::shared_ptr<Tail> tail;
    Clock::time_point due;
    std::chrono::milliseconds period;  // zero for a tail woken by its descriptor
    bool over = false;
  };

  Tails() : ep(::epoll_create1(EPOLL_CLOEXEC)), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event ev{.events = EPOLLIN, .data = {.ptr = nullptr}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::list<Entry> tails;
    epoll_event evs[64];
    for (;;) {
      int timeout = -1;
      auto now = Clock::now();
      for (const auto& e : tails) {
        if (e.period.count() == 0) continue;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(e.due - now).count();
        timeout = timeout < 0 ? std::max<int>(0, ms) : std::min<int>(timeout, std::max<int>(0, ms));
      }
      int n = ::epoll_wait(ep, evs, 64, timeout);
      for (int i = 0; i < n; ++i) {
        auto* e = static_cast<Entry*>(evs[i].data.ptr);
        if (!e) {
          uint64_t count;
          [[maybe_unused]] ssize_t got = ::read(wake, &count, sizeof count);
          takeAdded(tails);
        } else if (!e->tail->stopped && !e->tail->step()) {
          e->over = true;
        }
      }
      now = Clock::now();
      for (auto it = tails.begin(); it != tails.end();) {
        Entry& e = *it;
        if (!e.over && !e.tail->stopped && e.period.count() != 0 && e.due <= now) {
          e.over = !e.tail->step();
          e.due = now + e.period;
        }
        if (!e.over && !e.tail->stopped) {
          ++it;
          continue;
        }
        if (e.tail->fd() >= 0) ::epoll_ctl(ep, EPOLL_CTL_DEL, e.tail->fd(), nullptr);
        e.tail->finish();
        it = tails.erase(it);
      }
    }
  }

  void takeAdded(std::list<Entry>& tails) {
    std::vector<Entry> fresh;
    {
      std::scoped_lock lock(mu);
      fresh.swap(added);
    }
    for (auto& e : fresh) {
      tails.push_back(std::move(e));
      Entry& in = tails.back();
      if (in.tail->fd() < 0) continue;
      epoll_event ev{.events = EPOLLIN, .data = {.ptr = &in}};
      if (::epoll_ctl(ep, EPOLL_CTL_ADD, in.tail->fd(), &ev) != 0) in.over = true;
    }
  }

  const int ep, wake;
  std::mutex mu;  // guards added
  std::vector<Entry> added;
};

void Tail::Stop() {
  stopped = true;
  Tails::Get().Wake();
}

std::shared_ptr<Tail> FollowLog(std::function<base::Result<int>()> open, EmitLine emit,
                                TailOptions opt) {
  auto t = std::make_shared<FileTail>(std::move(open), std::move(emit), opt.window);
  Tails::Get().Add(t, opt.poll);
  return t;
}

base::Result<std::shared_ptr<Tail>> FollowCommand(system::Cmd cmd, EmitLine emit,
                                                  std::function<void()> ended) {
  int out = -1;
  cmd.Stdout = nullptr;
  cmd.StdoutPipe = &out;
  auto proc = TRY(system::Process::Start(cmd));
  auto t = std::make_shared<CommandTail>(std::move(proc), out, std::move(emit), std::move(ended));
  Tails::Get().Add(t, std::chrono::milliseconds(0));
  return std::shared_ptr<Tail>(std::move(t));
}

}  // namespace panel::site
