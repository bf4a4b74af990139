#pragma once
// The administrators' sign-in protection page (section "loginprotect", "/app/loginprotect"):
// the captcha and two-factor modes of the panel's own sign-in with the browser shell's idle
// time-out, the same two modes for the webmail sign-in page, and, read-only, what guards the
// sign-ins the panel does not sit in front of (mail, FTP, SSH). The page only stores the modes;
// the sign-in flow and the webmail program act on them.
//
//   LoginProtectPage page({.cfg = cfg, .store = store, ...});
//   page.handleLoginProtect(w, r, kit.appPageFor(&r, s, "loginprotect", "Sign-in protection"));

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/job/manager.h"
#include "internal/state/state.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::server {

// The longest browser shell idle time-out the page stores, in minutes.
inline constexpr int64_t kMaxShellTimeout = 1440;

// The body of the template "loginprotect".
struct LoginProtectView {
  std::string ActiveTab;  // "panel", "webmail" or "protocols"
  std::string Captcha;    // security.captcha
  std::string TwoFA;      // security.twofa
  int64_t ShellTimeout = 0;
  int64_t Enrolled = 0;    // logins with two-factor authentication on
  int64_t PanelUsers = 0;  // hosting accounts plus one; 0 when the list cannot be read
  bool WebmailOn = false;
  std::string WebmailCaptcha;
  std::string WebmailTwoFA;
  bool Fail2ban = false;
  bool FirewallOn = false;
  std::string SSHRootLogin;  // empty when it cannot be read
  std::string JobID;
  std::string JobTitle;
};
tmpl::Value ToValue(const LoginProtectView& v);

// A posted captcha or two-factor mode as stored: "enabled" or "required" exactly, anything
// else "" (off).
std::string protectMode(std::string_view posted);

// The "permitrootlogin" value of the SSH server's effective settings, trimmed; "" when they
// could not be read or lack the key.
std::string permitRootLogin(
    const base::Result<std::map<std::string, std::string, std::less<>>>& settings);
class AccountFacts;
class HostProtectionFacts;
class PageKit;
class TwoFA;

struct LoginProtectDeps {
  config::Store& cfg;
  state::Store& store;
  job::Manager& jobs;
  PageKit& kit;
  TwoFA& twofa;
  AccountFacts& accounts;
  HostProtectionFacts& protection;
};

class LoginProtectPage {
 public:
  explicit LoginProtectPage(LoginProtectDeps deps) : deps(deps) {}

  // GET renders the page on its tab; POST saves the "panel" or "webmail" form. Administrators
  // only.
  void handleLoginProtect(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // The posted "panel" and "webmail" forms.
  void loginProtectPost(httpd::ResponseWriter& w, httpd::Request& r, const web::Translate& T);
  // The shell time-out of the panel form, held between 0 and kMaxShellTimeout minutes.
  base::Result<void> saveShellTimeout(httpd::Request& r);
  // How many logins have two-factor authentication on.
  int64_t twoFAEnrolled();

 private:
  LoginProtectDeps deps;
};

}  // namespace panel::server
