#pragma once
// The shell page ("/app/shell"): an account's SSH connection facts and authorized keys, and the
// browser terminal ("WebShell") on the WebSocket "/app/shell/ws". Administrators get a root
// login shell and may manage any account's keys; an account owner gets a login shell as their
// own system user (in the cage when the account is jailed) and manages only their own keys. The
// shells themselves are webshell sessions, kept per panel user across connections; one ends when
// its user loses shell access or the panel session that opened it is revoked.
//
//   ShellPage shell({.cfg = cfg, .kit = kit, .accounts = accounts, .shells = shells,
//                    .sessions = sessions});
//   handle("/app/shell", requireAuth(guarded(shellPage, &ShellPage::handleShellPage)));

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/auth/session.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/sshd/keys.h"
#include "internal/tmpl/tmpl.h"
#include "internal/webshell/webshell.h"

namespace panel::server {

class AccountFacts;
class PageKit;

// The body of the template "shell".
struct ShellView {
  bool IsAdmin = false;
  std::vector<std::string> Accounts;
  std::string Target;
  bool HasTarget = false;
  bool TargetJailed = false;
  std::vector<sshd::SSHKeyRow> SSHKeys;
  std::string SSHHost;
  int64_t SSHPort = 22;
  bool ShellRoot = false;
  std::string ShellWho;
  int64_t Timeout = 0;
  std::string Flash, Err;
  std::string Pubkey;  // what a refused key form sent
};
tmpl::Value ToValue(const ShellView& v);
tmpl::Value ToValue(const sshd::SSHKeyRow& k);

struct ShellPageDeps {
  const config::Store& cfg;
  PageKit& kit;
  AccountFacts& accounts;
  webshell::shellManager& shells;
  const auth::Manager& sessions;
  std::function<std::vector<int>()> sshPorts = [] { return std::vector<int>{22}; };
};

class ShellPage {
 public:
  explicit ShellPage(ShellPageDeps deps) : deps(std::move(deps)) {}

  void handleShellPage(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  void handleShellSub(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  void handleShellWS(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

  // The account names an administrator may pick; none for anyone else.
  std::vector<std::string> shellAccounts(const auth::Session& s);
  struct AuthContext {
    std::string path;
    int64_t uid = 0, gid = 0;
    bool jailed = false;
    bool ok = false;
  };
  AuthContext userAuthContext(const std::string& user);
  // The shell the session gets: a root login shell, or su to the user's own login shell.
  static webshell::Command shellCommand(const auth::Session& s);

 private:
  ShellPageDeps deps;
};

// Whether origin (an Origin header) names exactly the request's host, port included.
bool sameOrigin(std::string_view origin, std::string_view host);

}  // namespace panel::server
