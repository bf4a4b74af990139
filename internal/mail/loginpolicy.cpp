#include "internal/mail/loginpolicy.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <thread>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/codec/codec.h"
#include "internal/mail/files.h"
#include "internal/mail/listen.h"
#include "internal/mail/localident.h"
#include "internal/system/passwd.h"

namespace panel::mail {

namespace {

// A request is a few hundred bytes; a client that stalls within one longer than this is
// dropped.
constexpr int kPolicyReadTimeoutMs = 2000;
constexpr size_t kPolicyMaxRequest = 32 * 1024;
// Requests answered at once; more are closed unanswered (Dovecot then refuses the login).
constexpr int kPolicyMaxInFlight = 32;
constexpr std::string_view kWebmailMaster = "webmail";

// The fields of a request body the answer depends on (Dovecot sends the attributes that the
// settings ask for, and "success" and "policy_reject" with a report).
struct policyRequest {
  std::string Remote;
  std::string Login;  // the name the client gave
  std::string User;   // the user Dovecot checks: the master user in a master login
  bool Success = false;
  bool PolicyReject = false;
  template <class V>
  void fields(V& v) {
    v("Remote", Remote, "-", {.json = "remote"});
    v("Login", Login, "-", {.json = "login"});
    v("User", User, "-", {.json = "user"});
    v("Success", Success, "-", {.json = "success"});
    v("PolicyReject", PolicyReject, "-", {.json = "policy_reject"});
  }
};

std::string policyJSON(int status, std::string_view msg) {
  return fmt::format("{{\"status\":{},\"msg\":\"{}\"}}", status, msg);
}

}  // namespace

base::Result<std::string> LoginPolicyKey(const std::string& path) {
  if (auto text = base::ReadFile(path)) {
    std::string_view key = base::TrimSpace(*text);
    if (!key.empty()) return std::string(key);
  }
  std::string key = base::HexEncode(TRY(base::TryRandomBytes(32)));
  base::Ignore(base::MkdirAll(path.substr(0, path.rfind('/')), 0755));
  TRY(writeAtomicOwned(path, key + "\n", 0600, 0));
  return key;
}

void LoginGuard::prune(int64_t now) {
  for (auto it = failures.begin(); it != failures.end();) {
    auto& times = it->second;
    times.erase(times.begin(), std::find_if(times.begin(), times.end(),
                                            [&](int64_t t) { return t > now - opts.WindowSec; }));
    it = times.empty() ? failures.erase(it) : std::next(it);
  }
}

bool LoginGuard::Refused(const std::string& addr, int64_t now) {
  std::scoped_lock lock(mu);
  auto it = failures.find(addr);
  if (it == failures.end()) return false;
  auto recent = std::count_if(it->second.begin(), it->second.end(),
                              [&](int64_t t) { return t > now - opts.WindowSec; });
  return recent >= opts.Limit;
}

void LoginGuard::Failed(const std::string& addr, int64_t now) {
  std::scoped_lock lock(mu);
  if (failures.size() >= opts.MaxAddresses && !failures.contains(addr)) {
    prune(now);
    // Still full: the address whose last failure is oldest makes room.
    if (failures.size() >= opts.MaxAddresses) {
      failures.erase(std::min_element(failures.begin(), failures.end(), [](auto& a, auto& b) {
        return a.second.back() < b.second.back();
      }));
    }
  }
  auto& times = failures[addr];
  times.push_back(now);
  // Only the last Limit failures decide; older ones need not be kept.
  if (times.size() > static_cast<size_t>(opts.Limit)) {
    times.erase(times.begin(), times.end() - opts.Limit);
  }
}

std::string LoginPolicyAnswer(std::string_view command, std::string_view body, LoginGuard& guard,
                              int64_t now,
                              const std::function<bool(std::string_view user)>& suspended) {
  policyRequest req;
  if (!codec::DecodeJSON(body, req) || req.Remote.empty() ||
      (req.User == kWebmailMaster && req.Login != req.User)) {
    return policyJSON(0, "");
  }
  if (command == "allow") {
    if (guard.Refused(req.Remote, now))
      return policyJSON(-1, "Too many failed logins from your address");
    return policyJSON(0, "");
  }
  // A login the policy refused was never tried: it does not count again.
  if (command == "report" && !req.Success && !req.PolicyReject &&
      !suspended(req.User.empty() ? req.Login : req.User)) {
    guard.Failed(req.Remote, now);
  }
  return policyJSON(0, "");
}

struct LoginPolicyService::Impl {
  Options opts;
  LoginGuard guard;
  int listener = -1;
  int wake = -1;  // an eventfd written to stop the accept loop
  int port = 0;
  std::atomic<int> inFlight{0};
  std::mutex keyMu;  // guards key
  std::string key;
  std::jthread acceptor;

  explicit Impl(Options o) : opts(std::move(o)), guard(opts.Guard) {}

  ~Impl() {
    if (wake >= 0) {
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    }
    if (acceptor.joinable()) acceptor.join();
    while (inFlight.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (listener >= 0) ::close(listener);
    if (wake >= 0) ::close(wake);
  }

  // Whether the request's key is the file's; the file is read again on a mismatch, so a key
  // made anew after the service started is taken up.
  bool keyMatches(std::string_view given) {
    std::scoped_lock lock(keyMu);
    if (!key.empty() && base::ConstantTimeEqual(given, key)) return true;
    auto text = base::ReadFile(opts.KeyPath);
    if (!text) return false;
    key = std::string(base::TrimSpace(*text));
    return !key.empty() && base::ConstantTimeEqual(given, key);
  }

  // Whether the suspended mailboxes' file lists user (in any case).
  bool isSuspended(std::string_view user) const {
    auto text = base::ReadFile(opts.SuspendedPath);
    if (!text) return false;
    for (std::string_view line : base::Lines(*text)) {
      if (base::EqualFold(base::TrimSpace(line), user)) return true;
    }
    return false;
  }

  static void reply(int fd, std::string_view status, std::string_view body, bool last) {
    std::string out = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}\r\n{}", status,
        body.size(), last ? "Connection: close\r\n" : "", body);
    (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }

  // Reads one request from fd into head and body (the bytes after it stay in in): false when
  // the client closed, stalled within a request, sent too much, or the service stops. Between
  // requests a connection may idle until the service stops: Dovecot keeps its connections.
  bool readRequest(int fd, std::string& in, std::string& head, std::string& body) {
    char buf[4096];
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      size_t headEnd = in.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        std::string lower = base::ToLower(std::string_view(in).substr(0, headEnd));
        size_t bodyLen = 0;
        if (size_t cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
          size_t from = cl + 17;
          std::string_view v = base::TrimSpace(
              std::string_view(lower).substr(from, lower.find("\r\n", from) - from));
          std::from_chars(v.data(), v.data() + v.size(), bodyLen);
        }
        if (bodyLen > kPolicyMaxRequest) return false;
        if (in.size() >= headEnd + 4 + bodyLen) {
          head = in.substr(0, headEnd);
          body = in.substr(headEnd + 4, bodyLen);
          in.erase(0, headEnd + 4 + bodyLen);
          return true;
        }
      }
      if (in.size() > kPolicyMaxRequest) return false;
      int wait = in.empty() ? -1 : kPolicyReadTimeoutMs;
      if (::poll(p, 2, wait) <= 0 || p[1].revents != 0) return false;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
  }

  void serve(int fd) {
    std::string in, head, body;
    while (readRequest(fd, in, head, body)) {
      // The request line: POST <path>?command=<allow|report> HTTP/1.1
      std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
      std::string_view command;
      if (size_t c = line.find("command="); c != std::string_view::npos) {
        command = line.substr(c + 8);
        command = command.substr(0, command.find_first_of("& "));
      }
      std::string givenKey;
      for (std::string_view rest = std::string_view(head).substr(line.size()); !rest.empty();) {
        rest.remove_prefix(std::min<size_t>(2, rest.size()));
        std::string_view h = rest.substr(0, rest.find("\r\n"));
        rest.remove_prefix(h.size());
        size_t colon = h.find(':');
        if (colon != std::string_view::npos &&
            base::EqualFold(h.substr(0, colon), kLoginPolicyHeader)) {
          givenKey = std::string(base::TrimSpace(h.substr(colon + 1)));
        }
      }
      if (!line.starts_with("POST ") || !keyMatches(givenKey)) {
        reply(fd, "403 Forbidden", policyJSON(0, ""), true);
        break;
      }
      int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
      reply(fd, "200 OK",
            LoginPolicyAnswer(command, body, guard, now,
                              [this](std::string_view user) { return isSuspended(user); }),
            false);
    }
    ::close(fd);
  }

  void loop() {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Closed before it takes one of the slots, so that idle connections of an account's
      // program cannot fill them and have every mailbox login refused.
      auto peer = PeerSocketOwner(c, opts.ProcNet);
      if (!opts.MayAsk(peer ? std::optional<uid_t>(peer->Owner) : std::nullopt)) {
        ::close(c);
        continue;
      }
      if (inFlight.load() >= kPolicyMaxInFlight) {
        ::close(c);
        continue;
      }
      inFlight++;
      std::thread([this, c] {
        serve(c);
        inFlight--;
      }).detach();
    }
  }
};

bool DovecotMayAsk(std::optional<uid_t> owner) {
  if (!owner) return false;
  if (*owner == 0) return true;
  auto dovecot = system::FindPasswdEntry(system::HostPasswd(), "dovecot");
  return dovecot && *dovecot && (*dovecot)->UID == static_cast<int64_t>(*owner);
}

base::Result<std::unique_ptr<LoginPolicyService>> LoginPolicyService::Start(Options opts) {
  TRY(LoginPolicyKey(opts.KeyPath));
  auto impl = std::make_unique<Impl>(std::move(opts));
  base::Error err("login policy: no address");
  impl->listener = ListenTCP(impl->opts.Address, impl->opts.Port, "login policy", err);
  if (impl->listener < 0) return base::Err(err);
  impl->port = BoundPort(impl->listener);
  impl->wake = ::eventfd(0, EFD_CLOEXEC);
  if (impl->wake < 0) return base::Err(base::ErrnoError("login policy: eventfd"));
  impl->acceptor = std::jthread([p = impl.get()] { p->loop(); });
  return std::unique_ptr<LoginPolicyService>(new LoginPolicyService(std::move(impl)));
}

LoginPolicyService::LoginPolicyService(std::unique_ptr<Impl> i) : impl(std::move(i)) {}
LoginPolicyService::~LoginPolicyService() = default;

int LoginPolicyService::Port() const { return impl->port; }

}  // namespace panel::mail
