/*
 * Answers ident queries by finding the asking connection's client socket in the kernel's TCP
 * tables and naming its owner. The accept loop hands each connection to a detached thread, which
 * reads one line, checks that the peer is this host and passes the line to IdentReply. That parses
 * the two ports and calls back into HostSocketLogin, which matches a table row, turns its uid into
 * a name and, on the delivery port, also walks the process table. Addresses of both families are
 * compared in one 16-byte form. The threads share one Impl, which must outlive them all, so its
 * destructor waits for them.
 */
#include "internal/mail/localident.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/base/strings.h"
#include "internal/mail/listen.h"
#include "internal/system/proc.h"

namespace panel::mail {

namespace {

// A server port outside this list gets NO-USER from IdentReply without a table lookup.
constexpr int kMailPorts[] = {25, 465, 587, kDeliveryPort};
constexpr char kEstablished[] = "01";
// A query is one short line; a client that says nothing within this time is dropped.
constexpr int kReadTimeoutMs = 2000;
// Connections answered at once; more are closed unanswered, so a flood costs a few threads.
constexpr int kMaxInFlight = 32;

// An address in one form for both families: an IPv4 one as its IPv6 mapped form.
using Addr16 = std::array<unsigned char, 16>;

Addr16 mapped(const in_addr& a) {
  Addr16 out{};
  out[10] = out[11] = 0xff;
  std::memcpy(out.data() + 12, &a.s_addr, 4);
  return out;
}

Addr16 of6(const in6_addr& a) {
  Addr16 out{};
  std::memcpy(out.data(), &a, 16);
  return out;
}

std::optional<Addr16> parseAddr(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) return mapped(a4);
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) return of6(a6);
  return std::nullopt;
}

bool loopback(const Addr16& a) {
  static const Addr16 v6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bool v4mapped = std::all_of(a.begin(), a.begin() + 10, [](unsigned char c) { return c == 0; }) &&
                  a[10] == 0xff && a[11] == 0xff;
  return a == v6 || (v4mapped && a[12] == 127);
}

bool parseHex(std::string_view s, uint32_t& out) {
  // The whole text must be consumed, or "19zz" would pass as 0x19. Empty text and values over 32
  // bits fail as well.
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "0100007F:0019" (IPv4) or 32 hex digits and a port (IPv6): the address as the kernel printed
// it, one native 32-bit word after another, and the port.
bool parseEndpoint(std::string_view text, bool v6, Addr16& addr, int& port) {
  // The kernel prints IPv6 addresses here without colons, so the first colon is the one before the
  // port.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = text.substr(0, colon);
  uint32_t p = 0;
  if (!parseHex(text.substr(colon + 1), p) || p > 65535) return false;
  // The port is printed as a plain number, not in network order: "0019" is 25, with no ntohs.
  port = static_cast<int>(p);
  if (!v6) {
    uint32_t word = 0;
    if (hex.size() != 8 || !parseHex(hex, word)) return false;
    in_addr a{};
    // On a little-endian machine "0100007F" parses to 0x0100007F, which lies in memory as 7f 00 00
    // 01, that is 127.0.0.1. Copying the native word undoes the kernel's printing on either byte
    // order.
    std::memcpy(&a.s_addr, &word, sizeof word);
    addr = mapped(a);
    return true;
  }
  if (hex.size() != 32) return false;
  in6_addr a{};
  for (int i = 0; i < 4; i++) {
    uint32_t word = 0;
    if (!parseHex(hex.substr(i * 8, 8), word)) return false;
    std::memcpy(reinterpret_cast<char*>(&a) + i * 4, &word, sizeof word);
  }
  addr = of6(a);
  return true;
}

// Looks for the client's own row, so the table's local end is compared with client and its remote
// end with server. The server's row of the same connection has the ends swapped and does not
// match. A table that cannot be opened yields no lines and so nullopt.
std::optional<HostSocket> findIn(const std::string& path, bool v6, const Addr16& client,
                                 int clientPort, const Addr16& server, int serverPort) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the column headings
  while (std::getline(in, line)) {
    // sl local rem st queues timer retransmits uid timeout inode ...
    std::vector<std::string> f = base::Fields(line);
    // The inode in f[9] is the last field read, hence at least ten.
    if (f.size() < 10 || f[3] != kEstablished) continue;
    Addr16 local{}, remote{};
    int lport = 0, rport = 0;
    if (!parseEndpoint(f[1], v6, local, lport) || !parseEndpoint(f[2], v6, remote, rport)) {
      continue;
    }
    if (lport != clientPort || rport != serverPort || local != client || remote != server) continue;
    uint32_t uid = 0;
    uint64_t inode = 0;
    // Unlike the endpoints, uid and inode are printed in decimal.
    auto r = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    auto i = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
    if (r.ec != std::errc() || i.ec != std::errc()) continue;
    return HostSocket{static_cast<uid_t>(uid), inode};
  }
  return std::nullopt;
}

bool deliveryProgram(std::string_view exe) {
  for (std::string_view p : kDeliveryPrograms) {
    if (exe == p) return true;
  }
  return false;
}

// Whether a descriptor of the process at dir is the socket inode.
bool holdsSocket(const std::string& dir, uint64_t inode) {
  // Compared in full, so that inode 4242 does not match "socket:[42420]".
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  DIR* fds = ::opendir((dir + "/fd").c_str());
  if (fds == nullptr) return false;
  bool found = false;
  char target[64];
  while (dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    // readlinkat adds no terminator, so the length goes with the text. A target cut at 64 bytes
    // cannot match by accident, since want has at most 29 characters.
    ssize_t n = ::readlinkat(::dirfd(fds), e->d_name, target, sizeof target);
    if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == want) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

// The address of a socket's end as text.
std::string addrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  }
  return buf;
}

// The end of a socket as an Endpoint.
Endpoint endpointOf(const sockaddr_storage& ss) {
  int port = 0;
  if (ss.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  if (ss.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  return {.Addr = addrText(ss), .Port = port};
}

bool parsePort(std::string_view s, int& out) {
  // Spaces around the number are accepted, but " 25 : x" fails because digits must reach the end.
  s = base::TrimSpace(s);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && out >= 1 && out <= 65535;
}

bool isMailPort(int port) {
  for (int p : kMailPorts) {
    if (p == port) return true;
  }
  return false;
}

}  // namespace

bool HostAddress(std::string_view addr) {
  std::optional<Addr16> want = parseAddr(addr);
  if (!want) return false;
  if (loopback(*want)) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null pointer here.
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      found = mapped(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr) == *want;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      found = of6(reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr) == *want;
    }
  }
  ::freeifaddrs(list);
  return found;
}

std::optional<HostSocket> HostSocketOwner(const Endpoint& client, const Endpoint& server,
                                          const std::string& procNet) {
  std::optional<Addr16> c = parseAddr(client.Addr), s = parseAddr(server.Addr);
  if (!c || !s) return std::nullopt;
  if (auto uid = findIn(procNet + "/tcp", false, *c, client.Port, *s, server.Port)) return uid;
  // An IPv6 socket that talks IPv4 is listed here with mapped addresses, so an IPv4 pair missing
  // from tcp can still be found.
  return findIn(procNet + "/tcp6", true, *c, client.Port, *s, server.Port);
}

std::optional<HostSocket> PeerSocketOwner(int fd, const std::string& procNet) {
  sockaddr_storage own{}, peer{};
  socklen_t ownLen = sizeof own, peerLen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
    return std::nullopt;
  // The peer goes in as client, since the row wanted is that of the socket at the other end, whose
  // local address is our peer.
  return HostSocketOwner(endpointOf(peer), endpointOf(own), procNet);
}

bool DeliveryAgentHolds(uint64_t inode, const std::string& procRoot) {
  DIR* procs = ::opendir(procRoot.c_str());
  if (procs == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(procs)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string dir = procRoot + "/" + e->d_name;
    // The program first: one readlink for each process, and the rest only for the few that run
    // a delivery program.
    if (!deliveryProgram(system::ProcessProgram(dir))) continue;
    auto ids = system::ReadProcessUIDs(dir);
    // The real uid is tested before the descriptors are listed, and a process whose fd directory
    // cannot be opened counts as not holding the socket.
    if (!ids || ids->real != 0 || !holdsSocket(dir, inode)) continue;
    found = true;
    break;
  }
  ::closedir(procs);
  return found;
}

std::optional<std::string> HostSocketLogin(const Endpoint& client, const Endpoint& server,
                                           const std::string& procNet,
                                           const std::string& procRoot) {
  auto sock = HostSocketOwner(client, server, procNet);
  if (!sock) return std::nullopt;
  std::string login = LoginName(sock->Owner);
  // The port test comes first, so other mail ports never pay for the process walk. A client here
  // that is not the agent still gets its plain login, without the mark.
  if (server.Port == kDeliveryPort && DeliveryAgentHolds(sock->Inode, procRoot)) {
    login += kDeliveryMark;
  }
  return login;
}

std::string IdentReply(std::string_view query, std::string_view clientAddr,
                       std::string_view serverAddr, const LoginOf& loginOf) {
  while (!query.empty() && (query.back() == '\n' || query.back() == '\r')) query.remove_suffix(1);
  size_t comma = query.find(',');
  int local = 0, remote = 0;
  if (comma == std::string_view::npos || !parsePort(query.substr(0, comma), local) ||
      !parsePort(query.substr(comma + 1), remote)) {
    // Without two valid ports there is no pair to echo, so zeros take its place.
    return "0 , 0 : ERROR : INVALID-PORT";
  }
  // Printed from the parsed numbers, so "40000,25" comes back as "40000 , 25".
  std::string ports = fmt::format("{} , {}", local, remote);
  std::optional<std::string> login;
  if (isMailPort(remote)) {
    login = loginOf({std::string(clientAddr), local}, {std::string(serverAddr), remote});
  }
  if (!login) return ports + " : ERROR : NO-USER";
  return ports + " : USERID : UNIX : " + *login;
}

std::string LoginName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    // pw_name points into buf, so the name is copied into the returned string before buf goes
    // away.
    return found->pw_name;
  }
  return std::to_string(uid);
}

// opts, listeners and wake are set before the acceptor starts and only read while threads run, so
// they need no lock; inFlight is the one member that several threads change.
struct IdentService::Impl {
  Options opts;
  std::vector<int> listeners;
  int wake = -1;  // an eventfd written to stop the accept loop
  int port = 0;
  std::atomic<int> inFlight{0};
  std::jthread acceptor;

  ~Impl() {
    // When Start fails, wake may still be -1 and no thread is running, so both are checked.
    if (wake >= 0) {
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    }
    // Joined before the count is watched, since the accept loop is what raises it; descriptors are
    // closed only once nobody polls them.
    if (acceptor.joinable()) acceptor.join();
    // Answering threads hold no listener; wait for them so none outlives the options they read.
    while (inFlight.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int fd : listeners) ::close(fd);
    if (wake >= 0) ::close(wake);
  }

  void answer(int fd) {
    std::string query;
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    while (query.size() < 512 && query.find('\n') == std::string::npos) {
      if (::poll(&p, 1, kReadTimeoutMs) <= 0) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      query.append(buf, static_cast<size_t>(n));
    }
    // The mail server asks from its own address to the client's: this connection's two ends.
    sockaddr_storage own{}, peer{};
    socklen_t ownLen = sizeof own, peerLen = sizeof peer;
    bool ends = ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLen) == 0 &&
                ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0;
    // Who sends from this host is no business of another host's.
    if (ends && HostAddress(addrText(peer)) && query.find('\n') != std::string::npos) {
      // Only the first line is answered; anything read after it is dropped.
      std::string reply =
          IdentReply(query.substr(0, query.find('\n')), addrText(own), addrText(peer),
                     [this](const Endpoint& client, const Endpoint& server) {
                       return HostSocketLogin(client, server, opts.ProcNet, opts.ProcRoot);
                     }) +
          "\r\n";
      (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
  }

  // The stop token is ignored because a blocked poll would not notice it; the wake eventfd ends
  // the loop instead.
  void loop(std::stop_token) {
    std::vector<pollfd> fds;
    for (int fd : listeners) fds.push_back({fd, POLLIN, 0});
    // wake must stay last: the check of fds.back() and the bound of the loop over listeners rely
    // on it.
    fds.push_back({wake, POLLIN, 0});
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds.back().revents != 0) return;
      for (size_t i = 0; i + 1 < fds.size(); i++) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Only this thread raises the count, so it cannot pass the limit between this check and
        // the increment.
        if (inFlight.load() >= kMaxInFlight) {
          ::close(c);
          continue;
        }
        // Raised before the thread exists; if the thread counted itself, the destructor could see
        // zero while one was about to start.
        inFlight++;
        std::thread([this, c] {
          answer(c);
          inFlight--;
        }).detach();
      }
    }
  }
};

base::Result<std::unique_ptr<IdentService>> IdentService::Start(Options opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  base::Error last("ident: no address to listen on");
  int port = impl->opts.Port;
  for (const std::string& addr : impl->opts.Addresses) {
    int fd = ListenTCP(addr, port, "ident", last);
    // An address that cannot be bound is skipped, so a host without IPv6 still serves its IPv4
    // address.
    if (fd < 0) continue;
    if (impl->listeners.empty()) {
      impl->port = BoundPort(fd);
      port = impl->port;  // every address answers on the same port
    }
    impl->listeners.push_back(fd);
  }
  if (impl->listeners.empty()) return base::Err(last);
  // From here on a failed return destroys impl, which closes the listeners.
  impl->wake = ::eventfd(0, EFD_CLOEXEC);
  if (impl->wake < 0) return base::Err(base::ErrnoError("ident: eventfd"));
  // The thread keeps a plain pointer, which stays valid when the unique_ptr moves into the
  // IdentService, as the Impl itself does not move.
  impl->acceptor = std::jthread([p = impl.get()](std::stop_token st) { p->loop(st); });
  return std::unique_ptr<IdentService>(new IdentService(std::move(impl)));
}

IdentService::IdentService(std::unique_ptr<Impl> i) : impl(std::move(i)) {}
// Defaulted here, where Impl is complete; it blocks until answers under way have finished.
IdentService::~IdentService() = default;

int IdentService::Port() const { return impl->port; }

}  // namespace panel::mail
