#include "internal/mail/sendercheck.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/mail/frommilter.h"

namespace panel::mail {

namespace {

// Connections served at once; Postfix keeps a few open per smtpd and cleanup process.
constexpr int kMaxConnections = 256;
// An idle policy connection is closed after this long; Postfix reconnects when it needs to.
constexpr int kPolicyIdleMs = 100 * 1000;
// A milter connection lasts the SMTP session, whose client may wait up to smtpd_timeout
// (300 s) between commands.
constexpr int kMilterIdleMs = 600 * 1000;
// Postfix sends a header or a body chunk of at most some 100 KiB in one packet.
constexpr uint32_t kMaxMilterPacket = 1 << 20;

// Appends what fd has to buf; false when it closed, failed or said nothing for idleMs.
bool readMore(int fd, std::string& buf, int idleMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, idleMs) <= 0) return false;
  char chunk[4096];
  ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

int requestPort(const std::map<std::string, std::string>& request, const char* name) {
  auto it = request.find(name);
  if (it == request.end()) return 0;
  int p = 0;
  auto r = std::from_chars(it->second.data(), it->second.data() + it->second.size(), p);
  return r.ec == std::errc() && p > 0 && p <= 65535 ? p : 0;
}

std::string requestValue(const std::map<std::string, std::string>& request, const char* name) {
  auto it = request.find(name);
  return it == request.end() ? std::string() : it->second;
}

}  // namespace

LocalSenders ParseLocalSenders(std::string_view text) {
  LocalSenders out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string login(base::TrimSpace(line.substr(0, colon)));
    std::vector<std::string>& domains = out[login];
    std::string_view rest = line.substr(colon + 1);
    while (!rest.empty()) {
      size_t sep = rest.find(':');
      std::string_view d = base::TrimSpace(rest.substr(0, sep));
      if (!d.empty()) domains.push_back(base::ToLower(d));
      if (sep == std::string_view::npos) break;
      rest = rest.substr(sep + 1);
    }
  }
  return out;
}

bool MaySendAs(const LocalSenders& senders, std::string_view login, std::string_view domain) {
  auto it = senders.find(login);
  if (it == senders.end()) it = senders.find("*");
  if (it == senders.end()) return false;
  std::string want = base::ToLower(domain);
  for (const std::string& d : it->second) {
    if (d == "*" || d == want) return true;
  }
  return false;
}

bool MaySendAsAddress(const LocalSenders& senders, std::string_view login, std::string_view local,
                      std::string_view domain) {
  if (MaySendAs(senders, login, "*")) return true;
  auto hosts = senders.find("*");
  bool hostName = domain.empty() || (hosts != senders.end() &&
                                     std::find(hosts->second.begin(), hosts->second.end(),
                                               base::ToLower(domain)) != hosts->second.end());
  // The login behind an unknown client names no address of its own.
  if (hostName) return login != "*" && base::EqualFold(local, login);
  return MaySendAs(senders, login, domain);
}

SuspendedLogins ParseSuspendedLogins(std::string_view text) {
  SuspendedLogins out;
  for (std::string_view line : base::Lines(text)) {
    std::string_view login = base::TrimSpace(line);
    if (!login.empty()) out.emplace(login);
  }
  return out;
}

std::string LocalSenderAction(const std::map<std::string, std::string>& request,
                              const LoginOf& loginOf, const LocalSenders& senders,
                              const SuspendedLogins& suspended) {
  std::string clientAddr = requestValue(request, "client_address");
  std::string sender = requestValue(request, "sender");
  size_t at = sender.rfind('@');
  std::string domain = at == std::string::npos ? std::string() : sender.substr(at + 1);
  int client = requestPort(request, "client_port"), server = requestPort(request, "server_port");
  auto whoIs = [&]() -> std::string {
    if (client == 0 || server == 0 || !HostAddress(clientAddr)) return "unknown";
    auto l = loginOf({clientAddr, client}, {requestValue(request, "server_address"), server});
    return l ? *l : "unknown";
  };
  if (server == kDeliveryPort) {
    std::string login = whoIs();
    if (!login.ends_with(kDeliveryMark)) {
      return "REJECT Delivery channel not permitted for local user " + login;
    }
    login.resize(login.size() - kDeliveryMark.size());
    if (sender.empty() || (!domain.empty() && MaySendAs(senders, login, domain))) return "OK";
    return "REJECT Sender address not permitted for local user " + login;
  }
  if (!requestValue(request, "sasl_username").empty()) return "DUNNO";
  if (!HostAddress(clientAddr)) return "DUNNO";
  // A suspended account's programs send nothing, bounces included.
  std::string login = whoIs();
  if (login != "unknown" && suspended.contains(login))
    return "REJECT Sending suspended for local user " + login;
  if (sender.empty()) return "DUNNO";  // a bounce names no sender to check
  if (!domain.empty() &&
      MaySendAsAddress(senders, login == "unknown" ? "*" : login, sender.substr(0, at), domain)) {
    return "DUNNO";
  }
  return "REJECT Sender address not permitted for local user " + login;
}

struct SenderPolicyService::Impl {
  // One socket of the service; fd is -1 while it is not there.
  struct Listener {
    std::string path;
    int fd = -1;
  };
  Options opts;
  Listener policy, milter;
  int wake = -1;  // an eventfd written to stop the loop
  std::atomic<int> inFlight{0};
  std::jthread loopThread;

  ~Impl() {
    if (wake >= 0) {
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    }
    if (loopThread.joinable()) loopThread.join();
    while (inFlight.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (Listener* l : {&policy, &milter}) {
      if (l->fd >= 0) ::close(l->fd);
    }
    if (wake >= 0) ::close(wake);
  }

  // The socket at l.path when its directory exists and the socket does not; the directory's
  // owner (Postfix) owns it.
  static void ensureSocket(Listener& l) {
    std::string dir = l.path.substr(0, l.path.rfind('/'));
    struct stat ds {};
    if (::stat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) return;
    struct stat ss {};
    if (l.fd >= 0 && ::lstat(l.path.c_str(), &ss) == 0 && S_ISSOCK(ss.st_mode)) {
      // Still there; its directory may have changed hands since (the package's set-up makes it
      // as root and gives it to postfix later).
      if (ss.st_uid != ds.st_uid || ss.st_gid != ds.st_gid) {
        (void)!::lchown(l.path.c_str(), ds.st_uid, ds.st_gid);
      }
      return;
    }
    if (l.fd >= 0) {
      ::close(l.fd);
      l.fd = -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (l.path.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, l.path.c_str(), l.path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::unlink(l.path.c_str());
    mode_t old = ::umask(0177);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(old);
    if (!ok || ::listen(fd, 64) != 0 || ::chown(l.path.c_str(), ds.st_uid, ds.st_gid) != 0) {
      ::close(fd);
      return;
    }
    l.fd = fd;
  }

  LoginOf loginOf() const {
    return [this](const Endpoint& client, const Endpoint& server) {
      return HostSocketLogin(client, server, opts.ProcNet, opts.ProcRoot);
    };
  }

  // One policy connection: requests until the client goes or stays idle.
  void servePolicy(int fd) {
    std::string buf;
    std::map<std::string, std::string> request;
    for (;;) {
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) {
          size_t eq = line.find('=');
          if (eq != std::string::npos) request[line.substr(0, eq)] = line.substr(eq + 1);
          continue;
        }
        LocalSenders senders;
        if (auto text = base::ReadFile(opts.SendersPath)) senders = ParseLocalSenders(*text);
        SuspendedLogins suspended;
        if (auto text = base::ReadFile(opts.SuspendedPath)) suspended = ParseSuspendedLogins(*text);
        std::string reply =
            "action=" + LocalSenderAction(request, loginOf(), senders, suspended) + "\n\n";
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
        request.clear();
      }
      if (buf.size() > 64 * 1024) return;  // no request is that long
      if (!readMore(fd, buf, kPolicyIdleMs)) return;
    }
  }

  // One milter connection: packets (a length, a command byte, its data) until Postfix quits.
  void serveMilter(int fd) {
    FromMilter m([this](const MessageOrigin& origin, const std::vector<std::string>& from) {
      FromRules rules;
      if (auto text = base::ReadFile(opts.SendersPath)) rules.Local = ParseLocalSenders(*text);
      if (auto text = base::ReadFile(opts.LoginsPath)) rules.Logins = ParseSenderLogins(*text);
      if (auto text = base::ReadFile(opts.HostedPath)) rules.Hosted = ParseHostedDomains(*text);
      return LocalFromRefusal(origin, from, loginOf(), rules);
    });
    std::string buf;
    for (;;) {
      while (buf.size() >= 4) {
        uint32_t len = 0;
        std::memcpy(&len, buf.data(), sizeof len);
        len = ntohl(len);
        if (len == 0 || len > kMaxMilterPacket) return;
        if (buf.size() < 4 + len) break;
        std::string_view data = std::string_view(buf).substr(5, len - 1);
        for (const FromMilter::Reply& r : m.Handle(buf[4], data)) {
          uint32_t out = htonl(static_cast<uint32_t>(r.Data.size() + 1));
          std::string packet(reinterpret_cast<const char*>(&out), sizeof out);
          packet += r.Command;
          packet += r.Data;
          if (::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) < 0) return;
        }
        buf.erase(0, 4 + len);
        if (m.Done()) return;
      }
      if (!readMore(fd, buf, kMilterIdleMs)) return;
    }
  }

  void loop() {
    for (;;) {
      ensureSocket(policy);
      ensureSocket(milter);
      // poll passes over a listener that is not there (-1).
      pollfd fds[3] = {{wake, POLLIN, 0}, {policy.fd, POLLIN, 0}, {milter.fd, POLLIN, 0}};
      int n = ::poll(fds, 3, opts.RecheckMs);
      if (n < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      for (int i : {1, 2}) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (inFlight.load() >= kMaxConnections) {
          ::close(c);
          continue;
        }
        inFlight++;
        bool isMilter = i == 2;
        std::thread([this, c, isMilter] {
          if (isMilter) {
            serveMilter(c);
          } else {
            servePolicy(c);
          }
          ::close(c);
          inFlight--;
        }).detach();
      }
    }
  }
};

base::Result<std::unique_ptr<SenderPolicyService>> SenderPolicyService::Start(Options opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  impl->policy.path = impl->opts.SocketPath;
  impl->milter.path = impl->opts.MilterSocketPath;
  impl->wake = ::eventfd(0, EFD_CLOEXEC);
  if (impl->wake < 0) return base::Err(base::ErrnoError("sender check: eventfd"));
  impl->loopThread = std::jthread([p = impl.get()] { p->loop(); });
  return std::unique_ptr<SenderPolicyService>(new SenderPolicyService(std::move(impl)));
}

SenderPolicyService::SenderPolicyService(std::unique_ptr<Impl> i) : impl(std::move(i)) {}
SenderPolicyService::~SenderPolicyService() = default;

}  // namespace panel::mail
