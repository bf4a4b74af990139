/*
 * Holds one rclone run to a single checked address. A restricted destination's URL becomes a host,
 * port and resolved address; starting the proxy then makes a listener inside a fresh network
 * namespace and a thread accepting on it. Each connection gets a worker that reads the request
 * head, compares the host and port asked for with the target, dials the stored address and copies
 * bytes both ways. A socket stays in the namespace where it was made, so the panel's threads can
 * accept from the confined side and dial from their own. One eventfd, polled beside the sockets,
 * ends all the threads.
 */
#include "internal/backupdest/pinproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/backupdest/lines.h"
#include "internal/base/go_format.h"
#include "internal/base/netaddr.h"
#include "internal/base/strings.h"
#include "internal/files/ftp_client.h"
#include "internal/system/dirfd.h"

namespace panel::backupdest {

namespace {

// How long a client may take to send its request head, and the proxy to reach the target.
constexpr int kHeadMillis = 30'000;
constexpr int kDialMillis = 15'000;
// Tested before each read of up to 4096 bytes, so the buffer can end somewhat above 16384.
constexpr size_t kMaxHead = 16 << 10;

// Compares text without regard to ASCII case. The sizes are compared first because std::equal
// would otherwise read past a shorter b.
bool sameHost(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// "host:port", "[v6]:port" or "host" (defaultPort); port 0 when unreadable.
PinnedTarget authorityTarget(std::string_view auth, int defaultPort) {
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) auth.remove_prefix(at + 1);
  PinnedTarget t;
  std::string_view rest;
  if (auth.starts_with('[')) {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return {};
    t.host = std::string(auth.substr(1, close - 1));
    rest = auth.substr(close + 1);
  } else {
    // IPv6 needs its brackets: a bare "::1" is cut at the first colon, leaves an empty host and
    // yields no target.
    size_t colon = auth.find(':');
    t.host = std::string(auth.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : auth.substr(colon);
  }
  if (t.host.empty()) return {};
  if (rest.empty()) {
    t.port = defaultPort;
    return t;
  }
  // A colon and one to five digits, so the number is at most 99999 and cannot overflow. A number
  // out of range, such as 99999, keeps the host but gives port 0.
  if (!rest.starts_with(':') || rest.size() < 2 || rest.size() > 6) return {};
  int port = 0;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return {};
    port = port * 10 + (c - '0');
  }
  t.port = port >= 1 && port <= 65535 ? port : 0;
  return t;
}

// Repeats after partial sends and expects a blocking socket, since EAGAIN counts as a failure.
// MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void refuse(int fd, std::string_view status) {
  sendAll(fd, fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status));
}

// A fresh network namespace with its loopback up and a socket listening on its 127.0.0.1 at a
// free port: {namespace, listener}. Made on a thread of its own, since a namespace is entered
// per thread; the thread ends there, the panel's other threads stay where they are.
base::Result<std::pair<system::Fd, system::Fd>> confinedListener() {
  system::Fd ns;
  system::Fd listener;
  std::string failed;
  int err = 0;
  std::thread maker([&] {
    auto fail = [&](const char* what) {
      // errno belongs to the thread, so it is carried out in a variable and put back after the
      // join for ErrnoError to read.
      err = errno;
      failed = what;
    };
    if (::unshare(CLONE_NEWNET) != 0) return fail("unshare the network namespace");
    // Must be thread-self: /proc/self would give the main thread's namespace. The open descriptor
    // keeps the new namespace alive once this thread has ended.
    ns = system::Fd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!ns.ok()) return fail("open the network namespace");
    system::Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (!s.ok() || ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return fail("read the loopback");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) return fail("bring the loopback up");
    listener = system::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays 0, so the kernel picks a free one; PinProxy::port asks for it later.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!listener.ok() ||
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener.get(), 64) != 0) {
      return fail("listen");
    }
  });
  maker.join();
  if (!failed.empty()) {
    errno = err;
    return base::Err(base::ErrnoError("confine the transfer: " + failed));
  }
  return std::pair<system::Fd, system::Fd>{std::move(ns), std::move(listener)};
}

}  // namespace

PinnedTarget urlTarget(std::string_view url) {
  int port = 443;
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    std::string s(url.substr(0, scheme));
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    port = s == "http" ? 80 : 443;
    url.remove_prefix(scheme + 3);
  }
  // The authority is cut off before it is parsed, so an "@" or ":" in the path or query cannot
  // change the host.
  return authorityTarget(url.substr(0, url.find_first_of("/?#")), port);
}

base::Result<PinnedTarget> rclonePinFor(const model::BackupDest& d, const DestScope& scope) {
  if (!scope.restricted) return PinnedTarget{};
  std::string_view url;
  if (d.Type == "webdav") url = d.URL;
  if (d.Type == "s3") url = d.Endpoint;
  if (url.empty()) return PinnedTarget{};
  PinnedTarget t = urlTarget(url);
  // An unreadable URL has to be an error: an empty target means "not pinned", and the run would go
  // ahead unconfined.
  if (t.host.empty() || t.port == 0) return base::Err("no host in {}", base::Quote(url));
  // The address is stored here and dialled later as it is, so a name that changes its answer
  // afterwards has no effect on the run.
  t.addr = TRY(files::ftpTargetAllowed(t.host, scope.ownAddrs)).front();
  return t;
}

// Shared by the acceptor and the workers. The target and the two descriptors are set before the
// acceptor starts and then only read; mu guards workers and open.
struct PinProxy::impl {
  PinnedTarget target;
  system::Fd netns;  // the run's namespace, where the listener is
  int listenFd = -1;
  int stopFd = -1;  // readable once the proxy stops
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::thread> workers;
  std::vector<int> open;  // client and target sockets in use

  ~impl() {
    // Nobody reads the eventfd, so after this one write it stays readable for every thread that
    // polls it.
    uint64_t one = 1;
    (void)!::write(stopFd, &one, sizeof one);
    // The acceptor goes first: once it has ended, no worker can be added while the list is being
    // joined.
    if (acceptor.joinable()) acceptor.join();
    {
      // Unblocks a worker inside send().
      std::lock_guard lock(mu);
      for (int fd : open) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without holding mu, because a worker takes it in release before it ends.
    for (std::thread& t : workers) t.join();
    ::close(listenFd);
    ::close(stopFd);
  }

  void track(int fd) {
    std::lock_guard lock(mu);
    open.push_back(fd);
  }
  // Takes the descriptor off the list before closing it; otherwise the destructor could shut down
  // an unrelated socket that had been given the same number.
  void release(int fd) {
    {
      std::lock_guard lock(mu);
      open.erase(std::remove(open.begin(), open.end(), fd), open.end());
    }
    ::close(fd);
  }

  // Waits for fd to become ready for events; false on the stop, a time-out or an error.
  bool wait(int fd, short events, int millis) {
    pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0},
                     {.fd = stopFd, .events = POLLIN, .revents = 0}};
    for (;;) {
      int n = ::poll(fds, 2, millis);
      if (n < 0 && errno == EINTR) continue;
      // The stop wins even when fd is ready too. An error or hang-up on fd counts as ready, and
      // the caller's next call on the socket reports it.
      return n > 0 && fds[1].revents == 0 && fds[0].revents != 0;
    }
  }

  void acceptLoop() {
    while (wait(listenFd, POLLIN, -1)) {
      int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Before the lock below, since track takes the same non-recursive mutex.
      track(c);
      std::lock_guard lock(mu);
      workers.emplace_back([this, c] {
        // serve leaves the client socket open on every path; it is released here.
        serve(c);
        release(c);
      });
    }
  }

  // The request head, with whatever of the body came along; empty when none arrived in time.
  std::string readHead(int c, size_t& headEnd) {
    std::string buf;
    // One deadline for the whole head, so a client that sends a byte at a time does not renew it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeadMillis);
    while (buf.size() < kMaxHead) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0 || !wait(c, POLLIN, static_cast<int>(left))) return "";
      char chunk[4096];
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "";
      buf.append(chunk, static_cast<size_t>(n));
      if (size_t end = buf.find("\r\n\r\n"); end != std::string::npos) {
        // Just past the blank line: for "CONNECT dav.example:443 HTTP/1.1" the line ends at 32, so
        // headEnd is 36 and anything from there on belongs to the body.
        headEnd = end + 4;
        return buf;
      }
    }
    return "";
  }

  // The socket to the checked address, or -1.
  int dial() {
    auto sa = base::SockAddrOf(target.addr, target.port);
    if (!sa) return -1;
    // Non-blocking, so that connect returns at once and wait can bound the attempt and notice the
    // stop.
    int fd = ::socket(sa->Family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    track(fd);
    int r = ::connect(fd, sa->Ptr(), sa->Len);
    int err = 0;
    socklen_t len = sizeof err;
    // A failed connect also makes the socket writable, so SO_ERROR decides whether it succeeded.
    if ((r != 0 && errno != EINPROGRESS) ||
        (r != 0 && (!wait(fd, POLLOUT, kDialMillis) ||
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0))) {
      release(fd);
      return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Blocking again by now, as sendAll requires; the caller hands the socket to release.
    return fd;
  }

  void serve(int c) {
    size_t headEnd = 0;
    std::string head = readHead(c, headEnd);
    if (head.empty()) return;
    std::string_view line(head.data(), head.find("\r\n"));
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    // "garbage" has no space, and a line with a single space has sp1 equal to sp2; both get the
    // 400.
    if (sp1 == std::string_view::npos || sp2 <= sp1) return refuse(c, "400 Bad Request");
    std::string_view method = line.substr(0, sp1);
    std::string_view uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
    bool tunnel = method == "CONNECT";
    PinnedTarget asked;
    if (tunnel) {
      // CONNECT has no default port: without one the port is 0, which matches no target from
      // rclonePinFor.
      asked = authorityTarget(uri, 0);
    } else if (uri.size() > 7 && sameHost(uri.substr(0, 7), "http://")) {
      asked = urlTarget(uri);
    }
    // Compared with the name in the URL, not with the address, and before dialling, so a refused
    // request never opens a connection to the target. A request such as "GET /dav/" left asked
    // empty and ends here too.
    if (asked.port != target.port || !sameHost(asked.host, target.host)) {
      return refuse(c, fmt::format("403 {}", kOtherHostRefused));
    }
    int t = dial();
    if (t < 0) return refuse(c, "502 Bad Gateway");
    // A tunnel starts after the proxy's answer; a plain request goes on as it came.
    bool ok = tunnel ? sendAll(c, "HTTP/1.1 200 Connection established\r\n\r\n") &&
                           sendAll(t, std::string_view(head).substr(headEnd))
                     : sendAll(t, head);
    // Later requests on this connection are not parsed, but they travel over the same socket and
    // so to the same address.
    if (ok) relay(c, t);
    release(t);
  }

  // Copies both ways until both sides have finished (or the proxy stops).
  void relay(int a, int b) {
    // Each direction ends by itself: a client that has finished sending is passed on as a
    // half-close, and the answer still flows back.
    bool openA = true;
    bool openB = true;
    char buf[1 << 16];
    while (openA || openB) {
      // poll ignores a negative descriptor and leaves its revents 0, so a finished side is neither
      // waited for nor read again.
      pollfd fds[3] = {{.fd = openA ? a : -1, .events = POLLIN, .revents = 0},
                       {.fd = openB ? b : -1, .events = POLLIN, .revents = 0},
                       {.fd = stopFd, .events = POLLIN, .revents = 0}};
      int n = ::poll(fds, 3, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        int from = i == 0 ? a : b;
        int to = i == 0 ? b : a;
        ssize_t got = ::recv(from, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          ::shutdown(to, SHUT_WR);
          (i == 0 ? openA : openB) = false;
          continue;
        }
        if (!sendAll(to, std::string_view(buf, static_cast<size_t>(got)))) return;
      }
    }
  }
};

base::Result<PinProxy> PinProxy::Start(const PinnedTarget& target) {
  PinProxy proxy;
  // The proxy then has no impl, which port, netns and net report as 0, -1 and an empty
  // environment.
  if (!target.pinned()) return proxy;
  auto p = std::make_unique<impl>();
  p->target = target;
  p->stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (p->stopFd < 0) return base::Err(base::ErrnoError("start the destination proxy"));
  auto [ns, listener] = TRY(confinedListener());
  p->netns = std::move(ns);
  p->listenFd = listener.release();
  // Moving a PinProxy moves only the unique_ptr, so this address stays valid for the thread, which
  // starts last, when everything it reads is set.
  impl* raw = p.get();
  p->acceptor = std::thread([raw] { raw->acceptLoop(); });
  proxy.p = std::move(p);
  return proxy;
}

PinProxy::PinProxy(PinProxy&&) noexcept = default;
// Assigning over a running proxy destroys its impl, which stops and joins its threads.
PinProxy& PinProxy::operator=(PinProxy&&) noexcept = default;
PinProxy::~PinProxy() = default;

int PinProxy::port() const {
  if (!p) return 0;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(p->listenFd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

int PinProxy::netns() const { return p ? p->netns.get() : -1; }

// The namespace descriptor is lent, not handed over: the proxy must live until the rclone run has
// ended.
RcloneNet PinProxy::net(bool owner) const {
  if (!p) return {.env = {}, .netns = -1, .owner = owner};
  std::string url = fmt::format("http://127.0.0.1:{}", port());
  return {.env = {"HTTPS_PROXY=" + url, "HTTP_PROXY=" + url, "https_proxy=" + url,
                  "http_proxy=" + url, "NO_PROXY=", "no_proxy="},
          .netns = p->netns.get(),
          .owner = owner};
}

}  // namespace panel::backupdest
