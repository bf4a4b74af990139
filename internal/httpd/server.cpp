#include "internal/httpd/server.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "internal/allocator/allocator.h"
#include "internal/base/cpus.h"
#include "internal/base/log.h"
#include "internal/httpd/conn.h"

namespace panel::httpd {

namespace {

constexpr std::string_view kServerClosed = "http: Server closed";
constexpr auto kIdleWorker = std::chrono::seconds(60);

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Err(base::ErrnoError("open " + path));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits "host:port" ("[::1]:443", ":8443").
Result<asio::ip::tcp::endpoint> parseAddr(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return base::Err("listen {}: missing port in address", addr);
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 0 || p > 65535)
    return base::Err("listen {}: invalid port", addr);
  ErrorCode ec;
  asio::ip::address ip = host.empty() ? asio::ip::address(asio::ip::address_v6::any())
                                      : asio::ip::make_address(host, ec);
  if (ec) return base::Err("listen {}: invalid address {}", addr, host);
  return asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(p));
}

std::string formatEndpoint(const asio::ip::tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // Server preference: h2 when the client offers it, else http/1.1.
  for (std::string_view want : {std::string_view("h2"), std::string_view("http/1.1")}) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;  // no common protocol: go on as HTTP/1.1 without ALPN
}

}  // namespace

struct Certificate::Impl {
  X509* leaf = nullptr;
  STACK_OF(X509) * chain = nullptr;
  EVP_PKEY* key = nullptr;
  ~Impl() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

Certificate::Certificate(std::unique_ptr<Impl> p) : pimpl(std::move(p)) {}
Certificate::~Certificate() = default;

Result<std::shared_ptr<const Certificate>> Certificate::FromPEM(std::string_view chainPEM,
                                                                std::string_view keyPEM) {
  auto impl = std::make_unique<Impl>();
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
      BIO_new_mem_buf(chainPEM.data(), static_cast<int>(chainPEM.size())), BIO_free);
  impl->leaf = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr);
  if (impl->leaf == nullptr) {
    ERR_clear_error();
    return base::Err("tls: failed to find any PEM data in certificate input");
  }
  impl->chain = sk_X509_new_null();
  while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) {
    sk_X509_push(impl->chain, extra);
  }
  ERR_clear_error();  // the end of the input reads as an error
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
      BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())), BIO_free);
  impl->key = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
  if (impl->key == nullptr) {
    ERR_clear_error();
    return base::Err("tls: failed to find any PEM data in key input");
  }
  if (X509_check_private_key(impl->leaf, impl->key) != 1) {
    ERR_clear_error();
    return base::Err("tls: private key does not match public key");
  }
  return std::shared_ptr<const Certificate>(new Certificate(std::move(impl)));
}

Result<std::shared_ptr<const Certificate>> Certificate::LoadFiles(const std::string& certFile,
                                                                  const std::string& keyFile) {
  std::string cert = TRY(readFile(certFile));
  std::string key = TRY(readFile(keyFile));
  return FromPEM(cert, key);
}

bool IsServerClosed(const base::Error& e) { return e.message() == kServerClosed; }

void WorkerPool::Submit(std::function<void()> task) {
  Worker* w = nullptr;
  {
    std::scoped_lock lock(mu);
    if (!idle.empty()) {
      w = idle.back();
      idle.pop_back();
    } else if (threads < maxThreads) {
      ++threads;
    } else {
      queued.push_back(std::move(task));
      return;
    }
  }
  if (w == nullptr) {
    std::thread([this, task = std::move(task)]() mutable { work(std::move(task)); }).detach();
    return;
  }
  w->task = std::move(task);
  w->ready.release();
}

int WorkerPool::Threads() {
  std::scoped_lock lock(mu);
  return threads;
}

void WorkerPool::work(std::function<void()> first) {
  Worker self;
  std::function<void()> task = std::move(first);
  for (;;) {
    task();
    task = nullptr;  // drop what the task holds before the pool may be torn down
    {
      std::scoped_lock lock(mu);
      if (!queued.empty()) {
        task = std::move(queued.front());
        queued.pop_front();
        continue;
      }
      if (stopping) break;
      idle.push_back(&self);
    }
    constexpr auto kQuiet = allocator::QuietCollector::kQuietPeriod;
    bool woken = self.ready.try_acquire_for(kQuiet);
    if (!woken) {
      allocator::ReturnFreeMemory();
      woken = self.ready.try_acquire_for(kIdleWorker - kQuiet);
    }
    if (!woken) {
      std::unique_lock lock(mu);
      auto it = std::find(idle.begin(), idle.end(), &self);
      if (it != idle.end()) {
        idle.erase(it);
        break;
      }
      // Taken off idle just now: the task is on its way.
      lock.unlock();
      self.ready.acquire();
    }
    if (!self.task) break;  // Stop
    task = std::move(self.task);
    self.task = nullptr;
  }
  std::scoped_lock lock(mu);
  --threads;
  allDone.notify_all();
}

void WorkerPool::Stop() {
  std::unique_lock lock(mu);
  stopping = true;
  for (Worker* w : idle) w->ready.release();
  idle.clear();
  allDone.wait(lock, [&] { return threads == 0; });
}

SocketWatcher::SocketWatcher(Clock::duration idlePeriod)
    : epfd(epoll_create1(EPOLL_CLOEXEC)),
      wakefd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      idlePeriod(idlePeriod > Clock::duration::zero() ? idlePeriod : std::chrono::seconds(1)),
      nextWake(Clock::now() + this->idlePeriod) {
  if (epfd < 0 || wakefd < 0) base::Fatalf("http: socket watcher: {}", std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev);
  thread = std::thread([this] { run(); });
}

SocketWatcher::~SocketWatcher() {
  Stop();
  ::close(wakefd);
  ::close(epfd);
}

void SocketWatcher::Stop() {
  {
    std::scoped_lock lock(mu);
    stopping = true;
  }
  uint64_t one = 1;
  (void)!::write(wakefd, &one, sizeof one);
  if (thread.joinable()) thread.join();
}

uint64_t SocketWatcher::Add(Target* t) {
  std::scoped_lock lock(mu);
  uint64_t id = nextId++;
  entries.emplace(id, Entry{t});
  return id;
}

uint64_t SocketWatcher::Add(int fd, Target* t) {
  uint64_t id = Add(t);
  // Edge-triggered on the hang-up alone: arriving data wakes nobody.
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLET;
  ev.data.u64 = id;
  epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
  return id;
}

void SocketWatcher::Remove(uint64_t id, int fd) {
  if (fd >= 0) epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
  std::unique_lock lock(mu);
  delivered.wait(lock, [&] { return delivering != id; });
  auto it = entries.find(id);
  if (it == entries.end()) return;
  eraseDeadline(it->second, id);
  entries.erase(it);
}

void SocketWatcher::SetDeadline(uint64_t id, Clock::time_point at) {
  bool wake = false;
  {
    std::scoped_lock lock(mu);
    auto it = entries.find(id);
    if (it == entries.end()) return;
    it->second.target->wanted = at.time_since_epoch().count();
    it->second.target->held = at.time_since_epoch().count();
    eraseDeadline(it->second, id);
    it->second.deadline = at;
    deadlines.emplace(at, id);
    if (at < nextWake) {
      nextWake = at;
      wake = true;
    }
  }
  if (wake) {
    uint64_t one = 1;
    (void)!::write(wakefd, &one, sizeof one);
  }
}

void SocketWatcher::ClearDeadline(uint64_t id) {
  std::scoped_lock lock(mu);
  auto it = entries.find(id);
  if (it == entries.end()) return;
  it->second.target->wanted = Target::kNone;
  it->second.target->held = Target::kNone;
  eraseDeadline(it->second, id);
}

void SocketWatcher::MoveDeadline(uint64_t id, Target& t, Clock::time_point at) {
  // Sequentially consistent, as the watcher's take-up (run): either this thread sees what the
  // watcher holds once it took the old wish up, or the watcher sees the new wish.
  t.wanted = at.time_since_epoch().count();
  if (at.time_since_epoch().count() < t.held) SetDeadline(id, at);
}

void SocketWatcher::eraseDeadline(Entry& e, uint64_t id) {
  if (e.deadline == Clock::time_point::max()) return;
  deadlines.erase({e.deadline, id});
  e.deadline = Clock::time_point::max();
}

template <class Fn>
void SocketWatcher::deliver(uint64_t id, Fn fn) {
  Target* t;
  {
    std::scoped_lock lock(mu);
    auto it = entries.find(id);
    if (it == entries.end()) return;
    t = it->second.target;
    delivering = id;
  }
  fn(*t);
  {
    std::scoped_lock lock(mu);
    delivering = 0;
  }
  delivered.notify_all();
}

void SocketWatcher::run() {
  std::array<epoll_event, 64> events;
  std::vector<uint64_t> due;
  for (;;) {
    int timeoutMs;
    {
      std::scoped_lock lock(mu);
      if (stopping) return;
      auto now = Clock::now();
      while (!deadlines.empty() && deadlines.begin()->first <= now) {
        uint64_t id = deadlines.begin()->second;
        Entry& e = entries.at(id);
        eraseDeadline(e, id);
        // The target may have moved its deadline on since (MoveDeadline): hold the one it wants
        // now, looking again if it moves meanwhile.
        for (;;) {
          Clock::rep want = e.target->wanted;
          if (want <= now.time_since_epoch().count()) {
            e.target->held = Target::kNone;
            due.push_back(id);
            break;
          }
          e.target->held = want;
          if (e.target->wanted != want) continue;
          if (want != Target::kNone) {
            e.deadline = Clock::time_point(Clock::duration(want));
            deadlines.emplace(e.deadline, id);
          }
          break;
        }
      }
      nextWake = deadlines.empty() ? now + idlePeriod : deadlines.begin()->first;
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextWake - now);
      timeoutMs = static_cast<int>(std::min<int64_t>(wait.count(), 60'000));
    }
    for (uint64_t id : due) deliver(id, [](Target& t) { t.DeadlinePassed(); });
    due.clear();
    int n = epoll_wait(epfd, events.data(), static_cast<int>(events.size()), timeoutMs);
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == 0) {
        uint64_t ignored;
        (void)!::read(wakefd, &ignored, sizeof ignored);
        continue;
      }
      deliver(id, [](Target& t) { t.HungUp(); });
    }
  }
}

namespace {

// How often the monitor looks for stalled shards while any is busy, and how long it goes on
// once all are quiet before it sleeps until a shard gets busy again. Under a steady load some
// shard is nearly always busy, so that the monitor ticks for as long as the load lasts: each
// tick costs the handling of a connection or two a thread switch, and the tick is only as
// fine as the tasks of After need.
constexpr auto kMonitorTick = std::chrono::milliseconds(3);
constexpr auto kAfterTick = std::chrono::milliseconds(1);
constexpr auto kMonitorQuiet = std::chrono::milliseconds(100);
// How long a shard's threads must all have been busy without delivering a report before it gets
// a standby thread: more than a thread preempted on a loaded machine commonly waits for a
// processor, so that the standby threads are for handlers that block.
constexpr auto kStall = std::chrono::milliseconds(3);

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_release(void* addr);
extern "C" void __tsan_acquire(void* addr);
#endif

// ThreadSanitizer takes EPOLL_CTL_ADD for a release and epoll_wait for an acquire, but not
// EPOLL_CTL_MOD, which the kernel orders as well: a target re-armed, a connection's next stage
// among them, is handed to the thread that reports it explicitly.
void publishTarget([[maybe_unused]] void* target) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(target);
#endif
}
void receiveTarget([[maybe_unused]] void* target) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(target);
#endif
}

}  // namespace

bool InputPoller::Shard::inputWaits() const {
  // An epoll set polls readable while a report waits in it, and polling takes nothing out.
  pollfd p{.fd = epfd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) > 0;
}

InputPoller::InputPoller(int n) : stopfd(eventfd(0, EFD_CLOEXEC)) {
  if (stopfd < 0) base::Fatalf("http: input poller: {}", std::strerror(errno));
  for (int i = 0; i < n; ++i) {
    auto sh = std::make_unique<Shard>();
    sh->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (sh->epfd < 0) base::Fatalf("http: input poller: {}", std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(sh->epfd, EPOLL_CTL_ADD, stopfd, &ev);
    sh->free = 1;
    shards.push_back(std::move(sh));
  }
  for (int i = 0; i < n; ++i) running.emplace_back([this, i] { run(i); });
  running.emplace_back([this] { monitor(); });
}

InputPoller::~InputPoller() {
  Stop();
  ::close(stopfd);
  for (auto& sh : shards) ::close(sh->epfd);
}

void InputPoller::Stop() {
  uint64_t one = 1;
  (void)!::write(stopfd, &one, sizeof one);  // stays readable: every shard's threads see it
  {
    std::scoped_lock lock(mu);
    stopping = true;
  }
  adoptions.notify_all();
  monitorWake.notify_all();
  // The monitor may still start a thread until it has seen stopping; it has once joined.
  std::vector<std::thread> all;
  for (;;) {
    {
      std::scoped_lock lock(mu);
      if (running.empty()) break;
      all.swap(running);
    }
    for (auto& t : all) t.join();
    all.clear();
  }
  std::vector<std::function<void()>> next, due;  // dropped outside the lock
  std::scoped_lock lock(mu);
  next.swap(afterNext);
  due.swap(afterDue);
}

void InputPoller::Arm(int fd, Target* t, bool output) {
  epoll_event ev{};
  // A client that has half-closed its side may still read: for output, only a full hang-up
  // (reported always) ends the wait, else every arming would report at once.
  ev.events = (output ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
  ev.data.ptr = t;
  int epfd = shardOf(fd).epfd;
  publishTarget(t);
  if (epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) {
    epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
  }
}

void InputPoller::Remove(int fd) { epoll_ctl(shardOf(fd).epfd, EPOLL_CTL_DEL, fd, nullptr); }

void InputPoller::Listen(int fd, Target* t) {
  epoll_event ev{};
  // Level-triggered: a thread that accepts one connection finds the next one waiting when it
  // asks for input again, and threads that wait meanwhile are woken one at a time.
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = t;
  publishTarget(t);
  for (auto& sh : shards) epoll_ctl(sh->epfd, EPOLL_CTL_ADD, fd, &ev);
}

void InputPoller::Unlisten(int fd) {
  for (auto& sh : shards) epoll_ctl(sh->epfd, EPOLL_CTL_DEL, fd, nullptr);
}

bool InputPoller::TryBeginBlocking() {
  if (blocking.fetch_add(1, std::memory_order_relaxed) < shardCount()) return true;
  blocking.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void InputPoller::EndBlocking() { blocking.fetch_sub(1, std::memory_order_relaxed); }

void InputPoller::run(size_t shard) {
  for (;;) {
    if (!serve(*shards[shard])) return;
    auto next = awaitAdoption();
    if (!next) return;
    shard = *next;
  }
}

bool InputPoller::serve(Shard& sh) {
  allocator::QuietCollector quiet;
  for (;;) {
    epoll_event ev{};
    int n = epoll_wait(sh.epfd, &ev, 1, static_cast<int>(quiet.Wait().count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) base::Fatalf("http: input poller: {}", std::strerror(errno));
    if (n == 0) {
      quiet.Collect();
      continue;
    }
    if (ev.data.ptr == nullptr) return false;
    receiveTarget(ev.data.ptr);
    // Seen by the monitor after it has gone to sleep (both sides sequentially consistent).
    if (sh.free.fetch_sub(1) == 1 && monitorParked.load()) wakeMonitor();
    sh.reports.fetch_add(1, std::memory_order_relaxed);
    static_cast<Target*>(ev.data.ptr)->InputReady();
    sh.free.fetch_add(1);
    quiet.Worked();
    // A standby thread took over while this one was busy: with another one free, this one is
    // surplus now.
    int free = sh.free.load();
    while (free > 1) {
      if (sh.free.compare_exchange_weak(free, free - 1)) {
        std::scoped_lock lock(mu);
        --rescues;
        return true;
      }
    }
  }
}

std::optional<size_t> InputPoller::awaitAdoption() {
  // What the thread allocated while it served (handshakes among it) goes back as it waits, as
  // a serving thread's does once quiet.
  allocator::QuietCollector quiet;
  std::unique_lock lock(mu);
  ++standing;
  while (!adoptions.wait_for(lock, quiet.Wait(), [&] { return stopping || !toAdopt.empty(); })) {
    lock.unlock();
    quiet.Collect();
    lock.lock();
  }
  --standing;
  if (stopping) return std::nullopt;
  size_t shard = toAdopt.front();
  toAdopt.pop_front();
  return shard;
}

void InputPoller::wakeMonitor() {
  {
    std::scoped_lock lock(mu);
    monitorParked = false;
  }
  monitorWake.notify_one();
}

void InputPoller::After(std::function<void()> task) {
  bool wake;
  {
    std::scoped_lock lock(mu);
    // The first task turns the monitor's tick to the finer one.
    wake = monitorParked || (afterNext.empty() && afterDue.empty());
    afterNext.push_back(std::move(task));
    monitorParked = false;
  }
  if (wake) monitorWake.notify_one();
}

void InputPoller::monitor() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu);
  auto activeAt = Clock::now();  // when a shard was last seen busy or a task waited
  std::vector<std::function<void()>> due;
  while (!stopping) {
    bool tasks = !afterNext.empty() || !afterDue.empty();
    monitorWake.wait_for(lock, tasks ? kAfterTick : kMonitorTick,
                         [&] { return stopping || (!tasks && !afterNext.empty()); });
    if (!afterDue.empty()) {
      due.swap(afterDue);
      lock.unlock();
      for (auto& task : due) task();
      due.clear();
      lock.lock();
    }
    afterDue.swap(afterNext);
    bool busy = !afterDue.empty();
    auto now = Clock::now();
    for (size_t i = 0; i < shards.size() && !stopping; ++i) {
      Shard& sh = *shards[i];
      uint64_t reports = sh.reports.load(std::memory_order_relaxed);
      bool shardBusy = sh.free.load() == 0;
      busy = busy || shardBusy;
      bool progress = !shardBusy || reports != sh.seenReports;
      sh.seenReports = reports;
      if (progress) sh.progressAt = now;
      if (now - sh.progressAt < kStall || rescues >= shardCount() || !sh.inputWaits()) continue;
      // Counted here, so that the next tick sees the shard attended.
      sh.progressAt = now;
      ++rescues;
      sh.free.fetch_add(1);
      if (standing > static_cast<int>(toAdopt.size())) {
        toAdopt.push_back(i);
        adoptions.notify_one();
      } else {
        running.emplace_back([this, i] { run(i); });
      }
    }
    if (busy) activeAt = now;
    if (now - activeAt < kMonitorQuiet) continue;
    monitorParked = true;
    // A shard that got busy before it could see the monitor asleep is caught here.
    bool anyBusy = std::any_of(shards.begin(), shards.end(),
                               [](const auto& sh) { return sh->free.load() == 0; });
    if (anyBusy) {
      monitorParked = false;
    } else {
      monitorWake.wait(lock, [&] { return stopping || !monitorParked; });
    }
    activeAt = Clock::now();
  }
}

namespace {

// The processors the server may keep busy (its affinity mask and its cgroup's CPU bandwidth), not
// every processor of the host.
int processors() {
  static const int n = base::UsableCPUs();
  return n;
}

int handlerBound(const ServerOptions& o) {
  return o.MaxHandlers > 0 ? o.MaxHandlers : kHandlersPerProcessor * processors();
}

// What the descriptors and the memory allow: the descriptor limit is raised to its hard limit
// first, a few are kept for files and clients of the process's own, and a connection is
// reckoned at the most a client can make it hold before it has sent a request
// (kConnectionMemory).
int connectionBound(const ServerOptions& o) {
  if (o.MaxConnections > 0) return o.MaxConnections;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
    (void)getrlimit(RLIMIT_NOFILE, &lim);
  }
  uint64_t byFiles = lim.rlim_cur == RLIM_INFINITY ? 1 << 20 : lim.rlim_cur;
  byFiles = byFiles > 512 ? byFiles - 256 : byFiles / 2;
  long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  uint64_t byMemory =
      pages > 0 && pageSize > 0
          ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) / 4 / kConnectionMemory
          : 16384;
  return static_cast<int>(std::clamp<uint64_t>(std::min(byFiles, byMemory), 64, 1 << 20));
}

}  // namespace

Server::Impl::Impl(ServerOptions o)
    : opts(std::move(o)),
      pool(handlerBound(opts)),
      senders(std::max(2, processors())),
      bodyReaders(std::max(2, handlerBound(opts) / 4)),
      watcher(opts.ReadHeaderTimeout),
      poller(std::max(2, processors())) {
  maxHandlers = handlerBound(opts);
  opts.MaxConnections = connectionBound(opts);
  maxPerClient = opts.MaxConnectionsPerClient > 0   ? opts.MaxConnectionsPerClient
                 : opts.MaxConnectionsPerClient < 0 ? 0
                                                    : std::max(64, opts.MaxConnections / 16);
  int n = opts.IOThreads > 0 ? opts.IOThreads : std::max(1, processors() / 2);
  for (int i = 0; i < n; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  acceptor = std::make_unique<asio::ip::tcp::acceptor>(*contexts[0]);
  SSL_CTX* ctx = ssl.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Forward-secret AEAD suites only for TLS 1.2, which HTTP/2 requires anyway.
  SSL_CTX_set_cipher_list(ctx,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  // TLS's record buffers (some 17 KB each way) go as soon as they are empty, so that an idle
  // connection or an event stream between events keeps none; the allocator keeps their pages
  // for the next record.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // One TLS 1.3 session ticket per connection rather than OpenSSL's two: a browser resumes with
  // one, and each costs the handshake an encoding and an encryption of the session (the second
  // a copy of the session besides); the two took some 8% of a new connection's processor time.
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_alpn_select_cb(ctx, selectALPN, nullptr);
  SSL_CTX_set_cert_cb(
      ctx,
      [](SSL* s, void* arg) -> int {
        auto* self = static_cast<Server::Impl*>(arg);
        if (!self->opts.GetCertificate) return 0;
        const char* name = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
        auto cert = self->opts.GetCertificate(name != nullptr ? name : "");
        if (!cert || !*cert) return 0;
        const Certificate::Impl& c = (*cert)->impl();
        if (SSL_use_certificate(s, c.leaf) != 1 || SSL_use_PrivateKey(s, c.key) != 1 ||
            SSL_set1_chain(s, c.chain) != 1) {
          ERR_clear_error();
          return 0;
        }
        return 1;
      },
      this);
}

ClientKey ClientKeyOf(const asio::ip::address& a) {
  if (a.is_v4() || (a.is_v6() && a.to_v6().is_v4_mapped())) {
    uint32_t v4 = a.is_v4() ? a.to_v4().to_uint()
                            : asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_uint();
    return {0, (uint64_t{0xffff} << 32) | v4};  // as ::ffff:a.b.c.d, apart from every /64 key
  }
  auto bytes = a.to_v6().to_bytes();
  uint64_t hi = 0;
  for (size_t i = 0; i < 8; ++i) hi = hi << 8 | bytes[i];
  return {hi, 0};
}

bool Server::Impl::add(const std::shared_ptr<Conn>& c, ClientKey client) {
  std::scoped_lock lock(mu);
  // A connection accepted as Shutdown began would miss its call to close.
  if (closed || shuttingDown) return false;
  int& held = perClient[client];
  if (maxPerClient > 0 && held >= maxPerClient) return false;
  ++held;
  conns.emplace(c.get(), Entry{c, client});
  return true;
}

void Server::Impl::remove(Conn* c) {
  std::scoped_lock lock(mu);
  if (auto it = conns.find(c); it != conns.end()) {
    auto held = perClient.find(it->second.client);
    if (held != perClient.end() && --held->second <= 0) perClient.erase(held);
    conns.erase(it);
  }
  if (acceptPaused && static_cast<int>(conns.size()) < opts.MaxConnections) {
    acceptPaused = false;
    updateListenerLocked();
  }
  // Only Shutdown and Close wait for the table to empty: Serve, which waits on cv as well,
  // is not to be woken for every connection that ends.
  if (shuttingDown) cv.notify_all();
}

void Server::Impl::replace(Conn* old, const std::shared_ptr<Conn>& c) {
  std::scoped_lock lock(mu);
  ClientKey client;
  if (auto it = conns.find(old); it != conns.end()) {
    client = it->second.client;
    conns.erase(it);
  } else {
    ++perClient[client];  // as add would: remove gives it back
  }
  conns.emplace(c.get(), Entry{c, client});
  if (closed) c->Close();
}

void Server::Impl::evictIdlest() {
  std::vector<std::shared_ptr<Conn>> chosen;
  {
    std::scoped_lock lock(mu);
    int max = opts.MaxConnections;
    if (shuttingDown || static_cast<int>(conns.size()) < max - std::max(1, max / 32)) return;
    std::vector<std::pair<Conn::Clock::rep, Conn*>> idle;
    for (const auto& [c, _] : conns) {
      auto since = c->idleSince.load(std::memory_order_relaxed);
      if (since != Conn::kBusy) idle.emplace_back(since, c);
    }
    auto batch = static_cast<ptrdiff_t>(std::min<size_t>(std::max(1, max / 64), idle.size()));
    std::partial_sort(idle.begin(), idle.begin() + batch, idle.end());
    for (ptrdiff_t i = 0; i < batch; ++i) {
      Conn* c = idle[static_cast<size_t>(i)].second;
      c->MarkBusy();  // not chosen again by the next round while it closes
      chosen.push_back(conns.at(c).conn);
    }
  }
  for (auto& c : chosen) c->Evict();
}

void Server::Impl::reserveHandler() { handlers.fetch_add(1); }

bool Server::Impl::tryTakeSlot() {
  int taken = slots.load();
  while (taken < maxHandlers) {
    if (slots.compare_exchange_weak(taken, taken + 1)) return true;
  }
  return false;
}

std::optional<std::function<void()>> Server::Impl::nextWaitingHandler() {
  std::scoped_lock lock(slotMu);
  if (waitingHandlers.empty()) return std::nullopt;
  std::function<void()> task = std::move(waitingHandlers.front());
  waitingHandlers.pop_front();
  waiting.fetch_sub(1);
  return task;
}

// A slot is taken and given back without a lock while none waits. A task that waits is counted
// before it looks for a free slot once more, and a holder gives its slot back before it looks
// for a waiting task once more, so that one of the two always finds the other.
bool Server::Impl::takeSlot(std::function<void()>& task) {
  if (tryTakeSlot()) {
    reserveHandler();
    return true;
  }
  {
    std::scoped_lock lock(slotMu);
    waitingHandlers.push_back(std::move(task));
    waiting.fetch_add(1);
  }
  // A slot that came free meanwhile goes to the task that has waited longest.
  if (!tryTakeSlot() || !passSlot(task)) return false;
  reserveHandler();
  return true;
}

bool Server::Impl::passSlot(std::function<void()>& task) {
  for (;;) {
    if (waiting.load() > 0) {
      if (auto next = nextWaitingHandler()) {
        task = std::move(*next);
        return true;
      }
    }
    slots.fetch_sub(1);
    if (waiting.load() == 0 || !tryTakeSlot()) return false;
  }
}

void Server::Impl::runHolding(std::function<void()> task) {
  do {
    task();
  } while (passSlot(task));
  releaseHandler();
}

void Server::Impl::releaseHandler() {
  handlers.fetch_sub(1);
  if (stopping) {
    std::scoped_lock lock(mu);
    cv.notify_all();
  }
}

asio::io_context& Server::Impl::nextContext() {
  return *contexts[nextIndex.fetch_add(1, std::memory_order_relaxed) % contexts.size()];
}

bool Server::Impl::runHandler(ResponseWriter& w, Request& r) {
  try {
    opts.Handler(w, r);
    return true;
  } catch (const std::exception& e) {
    base::Logf("http: panic serving {}: {}", r.RemoteAddr, e.what());
  } catch (...) {
    base::Logf("http: panic serving {}: unknown exception", r.RemoteAddr);
  }
  return false;
}

void Server::Impl::updateListenerLocked() {
  bool want = serving && !shuttingDown && !acceptPaused && !acceptBackoff;
  if (want == listenerArmed) return;
  listenerArmed = want;
  if (want) {
    poller.Listen(listenFd, this);
  } else {
    poller.Unlisten(listenFd);
  }
}

void Server::Impl::stopListeningLocked() {
  updateListenerLocked();
  // Clients that connect from now on are refused at once rather than left in the listen queue;
  // the descriptor stays open while a poller thread may still be accepting from it (Close).
  if (listenFd >= 0) ::shutdown(listenFd, SHUT_RDWR);
}

void Server::Impl::InputReady() {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    // Taken by another thread, given up by the client, or the listener shut down.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED ||
        errno == EINVAL) {
      return;
    }
    // Out of descriptors and the like: wait a moment rather than spin.
    std::scoped_lock lock(mu);
    if (acceptBackoff) return;
    acceptBackoff = true;
    updateListenerLocked();
    auto timer = std::make_shared<asio::steady_timer>(*contexts[0]);
    timer->expires_after(std::chrono::milliseconds(50));
    timer->async_wait([self = shared_from_this(), timer](ErrorCode) {
      std::scoped_lock lock(self->mu);
      self->acceptBackoff = false;
      self->updateListenerLocked();
    });
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  asio::ip::tcp::endpoint ep;
  std::memcpy(ep.data(), &peer, std::min<size_t>(len, sizeof peer));
  ep.resize(len);
  evictIdlest();  // before the new one is in: it is not a candidate
  StartConn(shared_from_this(), fd, ep);
  std::scoped_lock lock(mu);
  if (static_cast<int>(conns.size()) >= opts.MaxConnections && !acceptPaused) {
    acceptPaused = true;
    updateListenerLocked();
  }
}

void Server::Impl::startIO() {
  if (!ioThreads.empty()) return;
  for (auto& c : contexts) {
    work.push_back(asio::make_work_guard(*c));
    ioThreads.emplace_back([ctx = c.get()] {
      allocator::QuietCollector quiet;
      while (!ctx->stopped()) {
        if (ctx->run_one_for(quiet.Wait()) > 0) {
          quiet.Worked();
        } else if (!ctx->stopped()) {
          quiet.Collect();
        }
      }
    });
  }
}

void BufferedWriter::setStatus(int code) {
  if (wroteHeader) {
    base::Logf("http: superfluous response.WriteHeader call");
    return;
  }
  wroteHeader = true;
  status = code;
  if (header.Has("Content-Length"))
    declaredLength = ParseContentLength(header.Get("Content-Length"));
}

Result<bool> BufferedWriter::buffer(std::string_view data, std::string* owned) {
  if (!wroteHeader) WriteHeader(200);
  if (!BodyAllowed(status)) {
    return base::Err("http: request method or response status code does not allow body");
  }
  written += static_cast<int64_t>(data.size());
  if (isHead) return false;
  if (declaredLength >= 0 && written > declaredLength) {
    return base::Err("http: wrote more than the declared Content-Length");
  }
  // Room for all that is held before it goes, at once, from the second piece on: a page
  // written in small pieces would otherwise be copied again at every doubling of the buffer,
  // while an answer of one piece takes only its own size.
  if (owned && buf.empty()) {
    buf.swap(*owned);
  } else {
    if (!buf.empty() && buf.capacity() < sendAt) buf.reserve(sendAt);
    buf.append(data);
  }
  return buf.size() >= sendAt;
}

int64_t ParseContentLength(std::string_view s) {
  int64_t v = -1;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return -1;
  return v;
}

const std::string& DateNow() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cachedSecond = now;
    cached = FormatHTTPDate(std::chrono::system_clock::from_time_t(now));
  }
  return cached;
}

void BlankLineBreaks(char* p, size_t n) {
  // Eight bytes at a time, as values rarely hold one: the fields of every response pass here.
  constexpr uint64_t kEachByte = 0x0101010101010101;
  auto hasZeroByte = [&](uint64_t x) { return ((x - kEachByte) & ~x & (0x80 * kEachByte)) != 0; };
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, p + i, 8);
    if (!hasZeroByte(x ^ ('\r' * kEachByte)) && !hasZeroByte(x ^ ('\n' * kEachByte))) continue;
    for (size_t j = i; j < i + 8; ++j) {
      if (p[j] == '\r' || p[j] == '\n') p[j] = ' ';
    }
  }
  for (; i < n; ++i) {
    if (p[i] == '\r' || p[i] == '\n') p[i] = ' ';
  }
}

bool BodyAllowed(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

Server::Server(ServerOptions options) : impl(std::make_shared<Impl>(std::move(options))) {}

Server::~Server() { Close(); }

Result<void> Server::Listen() {
  auto endpoint = TRY(parseAddr(impl->opts.Addr));
  ErrorCode ec;
  auto& a = *impl->acceptor;
  a.open(endpoint.protocol(), ec);
  if (!ec && endpoint.address().is_v6()) a.set_option(asio::ip::v6_only(false), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ErrorCode ignored;
    a.close(ignored);
    return base::Err(base::Error(fmt::format("listen tcp {}: {}", impl->opts.Addr, ec.message()),
                                 std::error_code(ec.value(), std::system_category())));
  }
  auto ep = a.local_endpoint(ec);
  std::scoped_lock lock(impl->mu);
  if (!ec) impl->boundAddr = formatEndpoint(ep);
  // Asio lets go of the descriptor, which its reactor would watch too, waking an I/O thread
  // for every connection that comes.
  impl->listenFd = a.release(ec);
  impl->listening = true;
  impl->startIO();
  return {};
}

std::string Server::Addr() const {
  std::scoped_lock lock(impl->mu);
  return impl->boundAddr;
}

Result<void> Server::Serve() {
  {
    std::scoped_lock lock(impl->mu);
    if (!impl->listening) return base::Err("http: Serve called before Listen");
    if (impl->shuttingDown || impl->closed)
      return base::Err(base::Error(std::string(kServerClosed)));
  }
  std::unique_lock lock(impl->mu);
  // Accepted by threads that may race for one connection.
  ::fcntl(impl->listenFd, F_SETFL, ::fcntl(impl->listenFd, F_GETFL) | O_NONBLOCK);
  impl->serving = true;
  impl->updateListenerLocked();
  impl->cv.wait(lock, [&] { return impl->shuttingDown || impl->closed; });
  return base::Err(base::Error(std::string(kServerClosed)));
}

Result<void> Server::ListenAndServeTLS() {
  TRY(Listen());
  return Serve();
}

Result<void> Server::Shutdown(base::Context ctx) {
  std::vector<std::shared_ptr<Conn>> snapshot;
  {
    std::scoped_lock lock(impl->mu);
    impl->shuttingDown = true;
    impl->stopping = true;
    impl->stopListeningLocked();
    impl->cv.notify_all();
    for (const auto& [_, e] : impl->conns) snapshot.push_back(e.conn);
  }
  for (auto& c : snapshot) c->Shutdown();
  std::unique_lock lock(impl->mu);
  // Polled as well as signalled: the context's cancellation has no hook into this wait.
  while (!(impl->conns.empty() && impl->handlers.load() == 0)) {
    if (ctx.Done()) return base::Err(ctx.Err());
    impl->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  return {};
}

void Server::Close() {
  std::vector<std::shared_ptr<Conn>> snapshot;
  {
    std::scoped_lock lock(impl->mu);
    impl->closed = true;
    impl->shuttingDown = true;
    impl->stopping = true;
    impl->stopListeningLocked();
    impl->cv.notify_all();
    for (const auto& [_, e] : impl->conns) snapshot.push_back(e.conn);
  }
  for (auto& c : snapshot) c->Close();
  {
    std::unique_lock lock(impl->mu);
    impl->cv.wait(lock, [&] { return impl->conns.empty() && impl->handlers.load() == 0; });
  }
  impl->pool.Stop();
  impl->bodyReaders.Stop();
  impl->senders.Stop();
  // With every connection gone nothing is pending but completions of closed sockets, so the
  // I/O threads run dry and end.
  impl->work.clear();
  for (auto& t : impl->ioThreads) t.join();
  impl->ioThreads.clear();
  // A connection object can outlive its place in the table (a detached stream holds it) and
  // with it this server's state: were its last reference dropped on a poller or watcher thread,
  // that thread would have to join itself. Their threads end here, on the owner's thread.
  impl->poller.Stop();
  impl->watcher.Stop();
  // No poller thread accepts from the listener any more: its descriptor may go.
  std::scoped_lock lock(impl->mu);
  if (impl->listenFd >= 0) ::close(impl->listenFd);
  impl->listenFd = -1;
}

namespace {

// The TLS handshake stage of a connection; counts as idle for Shutdown. Its input is read
// without blocking, first on the input poller's thread that accepted it, then on the one its
// input wakes, and its deadline is the socket watcher's, so that no thread waits for a
// handshake; the thread that finishes one goes on with the connection's first request. Other
// threads stop it by shutting the socket down: the poller then reports it, and the thread that
// has it finds it shut.
class HandshakeConn : public Conn,
                      public SocketWatcher::Target,
                      public InputPoller::Target,
                      public std::enable_shared_from_this<HandshakeConn> {
 public:
  HandshakeConn(std::shared_ptr<Server::Impl> core, SSL* ssl, int fd, std::string remote)
      : core(std::move(core)),
        tls(ssl, fd, this->core->opts),
        fd(fd),
        remote(std::move(remote)),
        deadline(std::chrono::steady_clock::now() + this->core->opts.ReadHeaderTimeout) {}

  // The client's hello has commonly come with the connection: it is answered here, by the
  // thread that accepted the connection, without a report of the poller's.
  void Start() override {
    watchId = core->watcher.Add(this);
    core->watcher.SetDeadline(watchId, deadline);
    InputReady();
  }
  void Shutdown() override { interrupt(); }
  void Close() override { interrupt(); }
  void Evict() override { interrupt(); }
  void DeadlinePassed() override { interrupt(); }
  void HungUp() override {}  // the poller reports it as input

  void InputReady() override {
    // The poller knows us by a plain pointer and can call while the last owner lets go.
    auto self = weak_from_this().lock();
    if (!self) return;
    char raw[16384];
    ssize_t n = RecvData(fd, raw, sizeof raw, false);
    if (n > 0) {
      tls.Feed(raw, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return closeConn();
    } else {
      return core->poller.Arm(fd, this);  // nothing yet, and nothing new for TLS
    }
    switch (tls.Handshake()) {
      case 0:
        return core->poller.Arm(fd, this);
      case 1:
        return handOver();
      default:
        return closeConn();
    }
  }

 private:
  void interrupt() {
    std::scoped_lock lock(mu);
    if (open) ::shutdown(fd, SHUT_RDWR);
  }

  // By the thread that has the connection.
  void closeConn() {
    core->poller.Remove(fd);
    core->watcher.Remove(watchId);
    {
      std::scoped_lock lock(mu);
      open = false;
      tls.Close();
    }
    core->remove(this);
  }

  void handOver() {
    core->watcher.Remove(watchId);  // the protocol stage watches the socket itself
    // What the handshake's messages filled goes now, input the client sent after them kept: an
    // HTTP/2 connection in use from its start (an event stream whose events come more often
    // than the idle trim) would otherwise hold it for as long as it lives.
    tls.Trim();
    {
      std::scoped_lock lock(mu);
      open = false;  // the next stage's to stop from now on
    }
    bool h2 = tls.Protocol() == "h2";
    auto next = h2 ? NewH2(core, std::move(tls), remote, deadline)
                   : NewH1(core, std::move(tls), remote, deadline);
    // Still waiting for the client's first request, since it connected.
    next->idleSince.store(idleSince.load(std::memory_order_relaxed), std::memory_order_relaxed);
    core->replace(this, next);
    next->Start();
  }

  std::shared_ptr<Server::Impl> core;
  TlsSession tls;  // the thread's that has the connection; moved to the next stage
  int fd;
  std::string remote;
  std::chrono::steady_clock::time_point deadline;
  uint64_t watchId = 0;
  std::mutex mu;     // guards open
  bool open = true;  // the socket is this stage's
};

}  // namespace

void StartConn(const std::shared_ptr<Server::Impl>& core, int fd,
               const asio::ip::tcp::endpoint& peer) {
  ClientKey client = ClientKeyOf(peer.address());
  SSL* ssl = SSL_new(core->ssl.native_handle());
  if (ssl == nullptr) {
    ERR_clear_error();
    ::close(fd);
    return;
  }
  auto c = std::make_shared<HandshakeConn>(core, ssl, fd, formatEndpoint(peer));
  // Closed meanwhile, or the client holds its share: the socket closes with c.
  if (!core->add(c, client)) return;
  c->MarkIdle(std::chrono::steady_clock::now());  // the handshake waits for the client
  c->Start();
}

}  // namespace panel::httpd
