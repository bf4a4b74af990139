#pragma once
// The limit on guessed mailbox passwords over IMAP, POP3 and ManageSieve. Exim counts failed
// SMTP logins per client address itself; Dovecot has no such count of its own, so it asks this
// service, over its authentication policy protocol (HTTP with a JSON body), before each login
// whether the client's address may try, and tells it afterwards whether the login failed. An
// address with 10 failed logins within the last hour is refused until the oldest of them is an
// hour old; the right password from another address still logs in.
//
//   auto policy = TRY(mail::LoginPolicyService::Start({.KeyPath = cfg.Path(...)}));
//   // dovecot.conf: auth_policy_server_url = http://127.0.0.1:<kLoginPolicyPort>/
//   //               auth_policy_server_api_header = X-API-Key: <the key>
//
// The service listens on a privileged loopback port, so no account can stand in for it,
// answers only requests that carry the key, which only root can read, so no account can have
// another's address refused, and keeps only connections of root and Dovecot's user, so no
// account can hold every connection it answers. A login whose check fails (the panel down, no
// answer in time) is refused: mailbox logins wait for the panel.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace panel::mail {

// The loopback port of the policy service.
inline constexpr int kLoginPolicyPort = 950;
// The key file under the panel root, read by the service and written into Dovecot's settings.
inline constexpr std::string_view kLoginPolicyKeyFile = "etc/mail-login-policy.key";
// The header that carries the key.
inline constexpr std::string_view kLoginPolicyHeader = "X-API-Key";

// The key in the file at path, made (64 hex digits, mode 0600) when the file is missing or
// empty.
base::Result<std::string> LoginPolicyKey(const std::string& path);

// Failed logins per client address over a sliding window. Safe for concurrent use.
class LoginGuard {
 public:
  struct Options {
    int Limit = 10;               // failures that close the address
    int64_t WindowSec = 3600;     // how long a failure counts
    size_t MaxAddresses = 65536;  // addresses tracked at once; the stalest go first beyond it
  };
  LoginGuard() : LoginGuard(Options{}) {}
  explicit LoginGuard(Options o) : opts(o) {}

  // Whether the address has Limit failures within the window before now (Unix seconds).
  bool Refused(const std::string& addr, int64_t now);
  // Counts one failed login of the address at now.
  void Failed(const std::string& addr, int64_t now);

 private:
  void prune(int64_t now);
  Options opts;
  std::mutex mu;                                                      // guards failures
  std::map<std::string, std::vector<int64_t>, std::less<>> failures;  // oldest first
};

// The JSON answer to one policy request: command is "allow" (may the address try?) or
// "report" (how a login ended), body the request's JSON (the fields "remote", "login" and
// "user", and "success" and "policy_reject" of a report). A refusal is status -1. A login
// through the webmail's master user (user "webmail" for another login name) is neither refused
// nor counted, since every webmail user signs in from the same loopback address. Nor is a
// failed login of a mailbox suspended says is suspended: Dovecot refuses it whatever the
// password, so its client retrying the right one guesses nothing, and must not close the
// address to the others behind it.
std::string LoginPolicyAnswer(std::string_view command, std::string_view body, LoginGuard& guard,
                              int64_t now,
                              const std::function<bool(std::string_view user)>& suspended);

// Whether a client whose socket owner is owner may ask the service: root or the dovecot user,
// whom Dovecot's authentication process runs as. nullopt (no such socket) may not.
bool DovecotMayAsk(std::optional<uid_t> owner);

// The service on 127.0.0.1 (by default); stops when destroyed. A connection from a program of
// another owner than MayAsk admits is closed as it is accepted: the key keeps such a program
// from asking, and this keeps its idle connections from taking the slots Dovecot needs.
class LoginPolicyService {
 public:
  struct Options {
    std::string Address = "127.0.0.1";
    int Port = kLoginPolicyPort;  // 0: any free port
    std::string KeyPath;          // the key file; the key is read again when it changes
    // The suspended mailboxes, one address a line (the mail writers' file), read at each
    // failed login.
    std::string SuspendedPath = "/etc/dovecot/panel.suspended";
    LoginGuard::Options Guard;
    std::function<bool(std::optional<uid_t>)> MayAsk = DovecotMayAsk;
    std::string ProcNet = "/proc/net";  // where the kernel's socket tables are read
  };
  static base::Result<std::unique_ptr<LoginPolicyService>> Start(Options opts);
  ~LoginPolicyService();
  LoginPolicyService(const LoginPolicyService&) = delete;
  LoginPolicyService& operator=(const LoginPolicyService&) = delete;

  // The port listened on.
  int Port() const;

 private:
  struct Impl;
  explicit LoginPolicyService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl;
};

}  // namespace panel::mail
