#pragma once
// The profile page (section "profile", "/app/profile") of every signed-in user: contact
// details and interface language, the user's own system password, which notifications reach
// the user, the user's personal API keys and, where allowed, two-factor enrolment. The page
// always acts on the signed-in login itself.
//
//   ProfilePage page(deps);
//   page.handleProfilePage(w, r, appPageFor(&r, s, "profile", "Profile"));

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/codec/codec.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/model/user.h"
#include "internal/server/access/api_page.h"
#include "internal/server/access/apikey.h"
#include "internal/server/access/signin_throttle.h"
#include "internal/server/userprefs.h"
#include "internal/state/state.h"
#include "internal/web/nav.h"
#include "internal/web/page.h"
#include "internal/web/views.h"

namespace panel::server {

// The trimmed tab when it is "api", "health", "security" or "notifications", else "profile".
std::string profileTab(std::string_view tab);

// The outcome of one POST of the profile page, which the page turns into its reply. The
// two-factor actions fill the enrolment fields.
struct profileOutcome {
  std::string Flash;
  std::string Err;
  std::string NewKeyToken;  // a key created by this very request
  std::string Tab;          // empty: the form value "tab"
  std::string TwoFASecret;
  std::string TwoFAURI;
  std::string TwoFAQR;  // data URI of the QR image, or empty
  std::vector<std::string> TwoFARecovery;
  bool Finished = false;  // answer with a redirect unless Err is set
};

// The body of the template "profile".
struct ProfileView {
  std::string User;
  bool IsAdmin = false;
  model::Profile Profile;
  std::string Tab;
  std::string Flash;
  std::string Err;
  std::vector<web::LangOption> Languages;
  std::vector<APIKeyRow> APIKeys;
  std::string NewKeyToken;
  bool TwoFAEnabled = false;
  bool TwoFAAllowed = false;
  bool TwoFARequired = false;
  std::string TwoFASecret;
  std::string TwoFAURI;
  std::string TwoFAQR;
  std::vector<std::string> TwoFARecovery;
};
tmpl::Value ToValue(const ProfileView& v);

// What the profile page uses of the rest of the panel.
struct ProfileDeps {
  const config::Store* cfg = nullptr;
  state::Store* store = nullptr;
  APIKeyStore* keys = nullptr;
  // Writes the named template with the page.
  std::function<void(httpd::ResponseWriter&, std::string_view name, const web::Page&)> render;
  // The translator of a page language.
  std::function<web::Translate(std::string_view lang)> translator;
  // The action dispatcher of every POST. The two-factor one handles "twofa-*" and hands every
  // other action to ProfilePage::profileAction; empty means profileAction alone.
  std::function<profileOutcome(httpd::Request&, std::string_view user, bool isAdmin,
                               const web::Translate&)>
      handleProfileAction;
  // Whether user has active two-factor authentication; empty: nobody has.
  std::function<bool(std::string_view user)> twoFAActive;
  // The two-factor policy: whether a login may enrol, and whether it must; empty: neither.
  std::function<bool(bool isAdmin)> twoFAAllowed;
  std::function<bool(bool isAdmin)> twoFARequired;
  // The PAM check; empty means auth::Authenticate.
  PasswordCheck authenticate;
  // The password guesses of the whole panel, which the current-password check counts in; null:
  // the page's own.
  SignInThrottle* guesses = nullptr;
  // Sets a system password; empty means system::SetPassword.
  std::function<base::Result<void>(std::string_view user, std::string_view password)> setPassword;
  // notifyUser of the notification service; empty sends nothing.
  std::function<void(std::string_view user, std::string_view category, std::string_view level,
                     std::string_view title, std::string_view text)>
      notifyUser;
  // After a password change: ends every session of the login and signs this browser in again.
  std::function<void(httpd::ResponseWriter&, std::string_view user, bool isAdmin)> renewSessions;
};

class ProfilePage {
 public:
  explicit ProfilePage(ProfileDeps deps);

  // GET renders the page; POST runs the action and redirects or renders its result.
  void handleProfilePage(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // The actions of this page: "apikey-create" renders at once on the "api" tab, every other
  // action goes to profilePost and finishes with a redirect.
  profileOutcome profileAction(httpd::Request& r, std::string_view user, bool isAdmin,
                               const web::Translate& T);
  // "profile", "password", "notify", "notify-health" and "apikey-revoke".
  FormOutcome profilePost(httpd::Request& r, std::string_view user, bool isAdmin,
                          const web::Translate& T);
  FormOutcome saveProfileForm(httpd::Request& r, std::string_view user, const web::Translate& T);
  FormOutcome changeOwnPassword(httpd::Request& r, std::string_view user);
  // The new key text, notice and error of "apikey-create".
  profileOutcome profileCreateAPIKey(httpd::Request& r, std::string_view user);

 private:
  FormOutcome saveSwitches(httpd::Request& r, std::string_view user, bool health,
                           const web::Translate& T);
  void notify(std::string_view user, std::string_view title, std::string_view text);

  ProfileDeps deps;
  std::unique_ptr<SignInThrottle> ownGuesses;  // when deps bring none
};

}  // namespace panel::server
