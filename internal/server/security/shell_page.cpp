/*
 * Serves the shell page and its terminal socket for a signed-in panel session. A page request
 * resolves one target account, applies a posted key change to that account's authorized_keys and
 * only then lists the keys, so the rendered page reflects the change. A socket request passes its
 * origin and shell checks before the upgrade, then gets or creates a webshell session under the
 * panel user's name and attaches a WSClient to it. ShellPage holds nothing but its dependencies,
 * so whatever outlasts a request lives in the objects they refer to.
 */
#include "internal/server/security/shell_page.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/httpd/websocket.h"
#include "internal/i18n/i18n.h"
#include "internal/server/accounts/account_pick.h"
#include "internal/server/facts.h"
#include "internal/server/page_kit.h"
#include "internal/system/admin.h"
#include "internal/system/process.h"

namespace panel::server {
namespace {

// A browser connection of the terminal, its sends bounded by the session's deadline. Close may
// come from the session's output task while the request's handler still reads, so it runs on a
// task of its own that holds the connection.
class WSClient : public webshell::Client {
 public:
  explicit WSClient(std::shared_ptr<httpd::WebSocket> ws) : ws(std::move(ws)) {
    // The parameter hides the member and has already been moved from, so this-> is required here;
    // plain ws would be a null pointer.
    this->ws->SetWriteTimeout(webshell::kSendDeadline);
  }
  base::Result<std::string> Read() override {
    auto m = ws->Read();
    if (!m) return base::Err(m.error());
    return std::move(m->Data);
  }
  base::Result<void> Send(std::string_view data) override {
    // Terminal output is raw bytes and a chunk may end inside a UTF-8 sequence, which a text
    // message may not contain.
    return ws->Write(httpd::WebSocket::MessageType::Binary, data);
  }
  void Close() override {
    // The exchange lets exactly one caller start the closing task; later calls return at once.
    if (closed.exchange(true)) return;
    std::thread([ws = ws] { (void)ws->Close(); }).detach();
  }

 private:
  std::shared_ptr<httpd::WebSocket> ws;
  std::atomic<bool> closed = false;
};

bool realShell(std::string_view shell) {
  shell = base::TrimSpace(shell);
  return !shell.empty() && shell != "/usr/sbin/nologin" && shell != "/bin/false" &&
         shell != "/sbin/nologin";
}

}  // namespace

bool sameOrigin(std::string_view origin, std::string_view host) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return false;
  std::string_view rest = origin.substr(scheme + 3);
  if (rest.empty() || rest.find_first_of("/?#@ ") != std::string_view::npos) return false;
  return base::EqualFold(rest, host);
}

tmpl::Value ToValue(const sshd::SSHKeyRow& k) {
  return tmpl::Map{{"ID", k.ID},           {"Type", k.Type},       {"Options", k.Options},
                   {"Comment", k.Comment}, {"Preview", k.Preview}, {"Line", k.Line}};
}

tmpl::Value ToValue(const ShellView& v) {
  tmpl::List keys;
  for (const sshd::SSHKeyRow& k : v.SSHKeys) keys.push_back(ToValue(k));
  return tmpl::Map{{"IsAdmin", v.IsAdmin},
                   {"Accounts", tmpl::List(v.Accounts.begin(), v.Accounts.end())},
                   {"Target", v.Target},
                   {"HasTarget", v.HasTarget},
                   {"TargetJailed", v.TargetJailed},
                   {"SSHKeys", std::move(keys)},
                   {"SSHHost", v.SSHHost},
                   {"SSHPort", v.SSHPort},
                   {"ShellRoot", v.ShellRoot},
                   {"ShellWho", v.ShellWho},
                   {"Timeout", v.Timeout},
                   {"Flash", v.Flash},
                   {"Err", v.Err},
                   {"Pubkey", v.Pubkey}};
}

// A failed lookup of the names gives an empty list, so the page still renders.
std::vector<std::string> ShellPage::shellAccounts(const auth::Session& s) {
  if (!s.IsAdmin()) return {};
  auto names = deps.accounts.accountNames();
  return names ? *names : std::vector<std::string>{};
}

// ok becomes true only when the name is a loadable panel account, a system user and has a home
// directory. Callers must test it before using path, uid or gid, which otherwise keep their
// defaults.
ShellPage::AuthContext ShellPage::userAuthContext(const std::string& user) {
  AuthContext c;
  if (user.empty()) return c;
  auto acct = deps.accounts.loadAccount(user);
  if (!acct) return c;
  auto ids = system::Lookup(user);
  if (!ids) return c;
  // The account's own home wins; the system user's entry is the fallback.
  std::string home = acct->Home.empty() ? ids->Home : acct->Home;
  if (home.empty()) return c;
  c.path = home + "/.ssh/authorized_keys";
  c.uid = ids->UID;
  c.gid = ids->GID;
  c.jailed = acct->Jailed;
  c.ok = true;
  return c;
}

webshell::Command ShellPage::shellCommand(const auth::Session& s) {
  if (s.IsAdmin()) {
    return {.path = "bash",
            .args = {"-l"},
            .env = system::mergeEnv(system::inheritedEnv(), {"TERM=xterm-256color", "HOME=/root",
                                                             "USER=root", "LOGNAME=root"}),
            .dir = "/root"};
  }
  // The "-" makes su start a login shell, which sets HOME, USER and LOGNAME itself and enters the
  // user's home; TERM is the variable it keeps, so it is supplied here.
  return {.path = "su",
          .args = {"--pty", "-", s.User},
          .env = system::mergeEnv(system::inheritedEnv(), {"TERM=xterm-256color"}),
          .dir = "/"};
}

void ShellPage::handleShellPage(httpd::ResponseWriter& w, httpd::Request& r,
                                const auth::Session& s) {
  if (!deps.kit.hasShellAccess(s)) return renderError(deps.kit, w, r, &s, 403);
  web::Page page = deps.kit.appPageFor(&r, s, "shell", "Shell");
  ShellView v;
  v.IsAdmin = s.IsAdmin();
  v.Accounts = shellAccounts(s);
  if (!s.IsAdmin()) {
    v.Target = s.User;  // an account user acts on their own keys, whatever the form says
  } else {
    v.Target = std::string(base::TrimSpace(r.FormValue("user")));
    if (v.Target.empty() && !v.Accounts.empty()) v.Target = v.Accounts.front();
  }
  AuthContext ctx = userAuthContext(v.Target);
  v.HasTarget = ctx.ok;
  if (s.IsAdmin() && !ctx.ok && !v.Target.empty())
    if (auto unknown = unknownOwner(v.Accounts, v.Target, *i18n::For(page.Lang))) v.Err = *unknown;
  v.TargetJailed = ctx.jailed;
  bool refused = false;
  // Without a resolved account there is no file to change, so the post is not applied and the page
  // renders as for a GET.
  if (r.Method == "POST" && ctx.ok) {
    std::string form = r.PostFormValue("form");
    std::string pubkey = r.PostFormValue("pubkey");
    std::string id = r.PostFormValue("id");
    base::Result<void> done;
    std::string flash;
    if (form == "ssh-add") {
      done = sshd::addSSHKey(ctx.path, ctx.uid, ctx.gid, pubkey);
      flash = "SSH key added.";
    } else if (form == "ssh-edit") {
      done = sshd::editSSHKey(ctx.path, ctx.uid, ctx.gid, id, pubkey);
      flash = "SSH key updated.";
    } else if (form == "ssh-delete") {
      done = sshd::deleteSSHKey(ctx.path, ctx.uid, ctx.gid, id);
      flash = "SSH key removed.";
    }
    if (!done) {
      v.Err = done.error().message();
      v.Pubkey = pubkey;
      refused = true;
    } else {
      v.Flash = flash;
    }
  }
  auto c = deps.cfg.Get();
  v.SSHHost = c->Panel.Hostname.empty() ? c->Panel.MainIP : c->Panel.Hostname;
  std::vector<int> ports = deps.sshPorts();
  v.SSHPort = ports.empty() ? 22 : ports.front();
  v.ShellRoot = s.IsAdmin();
  v.ShellWho = s.IsAdmin() ? "root" : s.User;
  v.Timeout = c->Panel.ShellTimeout;
  if (ctx.ok) v.SSHKeys = sshd::listSSHKeys(ctx.path, ctx.uid, ctx.gid);
  page.Body = ToValue(v);
  // xterm.js styles its rows and cursor through style elements it builds at run time: this one
  // page lets styles (never scripts) come from the page itself.
  w.Header().Set("Content-Security-Policy",
                 "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                 "frame-ancestors 'none'; object-src 'none'; base-uri 'none'; form-action 'self'");
  // Status and type must be settled before render writes the body.
  if (refused) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(422);
  }
  deps.kit.render(w, "shell", page);
}

void ShellPage::handleShellSub(httpd::ResponseWriter& w, httpd::Request& r,
                               const auth::Session& s) {
  if (r.URL.Path == "/app/shell/ws") return handleShellWS(w, r, s);
  httpd::Error(w, "404 page not found", 404);
}

void ShellPage::handleShellWS(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s) {
  // A browser always names the page that opens a socket; one without an Origin, or with a
  // foreign one, is not the panel's own page.
  if (!sameOrigin(r.Header.Get("Origin"), r.Host)) return httpd::Error(w, "forbidden origin", 403);
  if (!s.IsAdmin()) {
    auto acct = deps.accounts.loadAccount(s.User);
    if (!acct || !realShell(acct->Shell)) return httpd::Error(w, "forbidden", 403);
  }
  auto minutes = deps.cfg.Get()->Panel.ShellTimeout;
  // A negative setting is clamped to zero; 15 minutes becomes 900000 ms.
  std::chrono::milliseconds timeout = std::chrono::minutes(std::max<int64_t>(0, minutes));

  // The rights are checked again while the shell runs: the session cookie this connection came
  // with must stay live and the user must keep shell access.
  auto probe = std::make_shared<httpd::Request>();
  for (const std::string& c : r.Header.Values("Cookie")) probe->Header.Add("Cookie", c);
  const auth::Manager& sessions = deps.sessions;
  PageKit& kit = deps.kit;
  std::string user = s.User;
  // The user name is copied, while the session manager and kit are held by reference and must
  // outlive every shell using this check. Comparing names stops a cookie that now belongs to
  // another user from passing.
  webshell::Allowed allowed = [probe, &sessions, &kit, user] {
    auto now = sessions.FromRequest(*probe);
    return now && now->User == user && kit.hasShellAccess(*now);
  };

  auto upgraded = httpd::UpgradeWebSocket(w, r);
  if (!upgraded) return;
  std::shared_ptr<httpd::WebSocket> ws(std::move(*upgraded));
  auto session = deps.shells.getOrCreate(
      s.User, timeout, [&s] { return base::Result<webshell::Command>(shellCommand(s)); }, allowed);
  // After the upgrade no HTTP status can be sent, so the failure is written as terminal text.
  if (!session) {
    (void)ws->Write(httpd::WebSocket::MessageType::Binary,
                    "\r\n*** failed to start shell: " + session.error().message() + "\r\n");
    (void)ws->Close();
    return;
  }
  // The check is passed again because an existing shell may have been opened with a different
  // cookie.
  auto client = std::make_shared<WSClient>(ws);
  (*session)->attach(client, allowed);
  client->Close();
}

}  // namespace panel::server
