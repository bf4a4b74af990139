// The access area: the sign-in's password throttle, two-factor and the sign-in flow, API keys
// with their guard and page, the profile and the login protection page.

#include <utility>

#include "internal/auth/pam.h"
#include "internal/i18n/i18n.h"
#include "internal/server/access/api.h"
#include "internal/server/access/api_page.h"
#include "internal/server/access/apikey.h"
#include "internal/server/access/login.h"
#include "internal/server/access/loginprotect.h"
#include "internal/server/access/profile.h"
#include "internal/server/access/profile_twofa.h"
#include "internal/server/access/signin_throttle.h"
#include "internal/server/access/twofa_store.h"
#include "internal/server/facts.h"
#include "internal/server/page_kit.h"
#include "internal/server/server.h"
#include "internal/server/version.h"
#include "internal/server/wire/wire.h"

namespace panel::server {

// Copies the throttle's pointer as it is now, so s.guesses must exist before this is called.
// notifyUser is left unset for the caller to fill in, as wireAccess does.
TwoFADeps twoFADepsOf(Server& s) {
  TwoFADeps d;
  d.store = s.store.get();
  d.cfg = &s.cfg;
  d.sessionSecret = s.sessionSecret;
  d.guesses = s.guesses.get();
  return d;
}

// Two kinds of dependencies meet here. The sessions, store and throttle pointers are taken at once
// and must be set already, while the lambdas look up s.kit and s.twofa when they run, so those
// need to exist only by the first request.
LoginDeps loginDepsOf(Server& s) {
  LoginDeps d;
  d.cfg = &s.cfg;
  d.sessions = s.sessions.get();
  d.store = s.store.get();
  // The session secret also keys the captcha, so changing the one changes the other.
  d.captchaKey = s.sessionSecret;
  d.guesses = s.guesses.get();
  d.render = [&s](httpd::ResponseWriter& w, const web::Page& page) {
    s.kit->render(w, "login", page);
  };
  d.twoFAActive = [&s](std::string_view user) { return s.twofa->twoFAActive(user); };
  d.twoFALocked = [&s](std::string_view user) { return s.twofa->twoFALocked(user); };
  d.checkTwoFACode = [&s](std::string_view user, std::string_view code) {
    return checkTwoFACode(*s.twofa, user, code);
  };
  d.notifyUser = [&s](std::string_view user, std::string_view category, std::string_view level,
                      std::string_view title,
                      std::string_view text) { s.notifyUser(user, category, level, title, text); };
  d.notifyAdmins = [&s](std::string_view category, std::string_view level, std::string_view title,
                        std::string_view text) { s.notifyAdmins(category, level, title, text); };
  return d;
}

// Goes through the same throttle as the sign-in, so password guesses made on a settings form count
// there too. The returned function keeps a reference to the server and must not outlive it.
AdminPasswordCheck passwordRecheck(Server& s) {
  return [&s](const httpd::Request& r, std::string_view user, std::string_view password) {
    // Read at each check, so a changed PAM service or proxy setting applies without new wiring;
    // one snapshot serves both values.
    auto cfg = s.cfg.Get();
    return recheckPassword(*s.guesses, auth::Authenticate, cfg->Auth.PAMService, user, password,
                           clientIP(r, cfg->Panel.FrontProxy));
  };
}

// Reduces the check's result to right or not right; a caller that needs to know more about a
// refusal has to use checkPassword itself.
bool adminPasswordRight(Server& s, httpd::Request& r, const std::string& user,
                        const std::string& password) {
  return s.twofa->checkPassword(r, user, password).Right;
}

// Uses the same proxy setting as the password recheck, so both see one address for a request.
std::string requestClientIP(Server& s, const httpd::Request& r) {
  return clientIP(r, s.cfg.Get()->Panel.FrontProxy);
}

// The order matters. The throttle comes first because the dependencies of the two-factor and
// sign-in objects copy its pointer; the key store precedes the guard, the API page and the
// profile, which copy its pointer too. The store, sessions, jobs, kit, accounts and host
// protection must have been set up before this call.
void wireAccess(Server& s, const Options& opts) {
  s.guesses = std::make_unique<SignInThrottle>(opts.SignInClock,
                                               [&s](std::string_view user, std::string_view addr) {
                                                 return knownLoginIP(*s.store, user, addr);
                                               });
  auto notifyUser = [&s](std::string_view user, std::string_view category, std::string_view level,
                         std::string_view title, std::string_view text) {
    s.notifyUser(user, category, level, title, text);
  };
  TwoFADeps twoFADeps = twoFADepsOf(s);
  // Has to be set before the move in the next statement, which hands the dependencies over.
  twoFADeps.notifyUser = notifyUser;
  s.twofa = std::make_unique<TwoFA>(std::move(twoFADeps));
  s.login = std::make_unique<LoginFlow>(loginDepsOf(s));
  s.apiKeys = std::make_unique<APIKeyStore>(*s.store, s.apiKeyPepper);
  // The lookup reaches the account manager when it is called, not here.
  s.apiKeys->setOwnerAccounts(ownerAccountsOf(s));

  auto render = [&s](httpd::ResponseWriter& w, std::string_view name, const web::Page& page) {
    s.kit->render(w, name, page);
  };
  APIDeps api;
  api.cfg = &s.cfg;
  api.keys = s.apiKeys.get();
  api.loadAccount = [&s](std::string_view user) { return s.accounts->loadAccount(user); };
  api.version = [] { return BuildVersion(); };
  s.apiGuard = std::make_unique<APIGuard>(std::move(api));
  APIPageDeps apiPage;
  apiPage.cfg = &s.cfg;
  apiPage.store = s.store.get();
  apiPage.keys = s.apiKeys.get();
  apiPage.render = render;
  apiPage.accountNames = [&s] { return s.accounts->accountNames(); };
  s.apiPage = std::make_unique<APIPage>(std::move(apiPage));

  ProfileDeps profile;
  profile.cfg = &s.cfg;
  profile.store = s.store.get();
  profile.keys = s.apiKeys.get();
  profile.render = render;
  profile.translator = [](std::string_view lang) -> web::Translate {
    // The closure holds the catalog itself, so the translation function stays usable after this
    // call and looks the language up just once.
    return [catalog = i18n::For(lang)](std::string_view key) { return catalog->T(key); };
  };
  profile.handleProfileAction = [&s](httpd::Request& r, std::string_view user, bool isAdmin,
                                     const web::Translate& T) {
    // Two-factor gets the first look at an action; an empty result means the action is not its own
    // and goes on to the profile page. s.profilePage is created further down, which is fine
    // because this runs only when a form is handled.
    if (auto done = twoFAProfileAction(*s.twofa, r, user, isAdmin, T)) return *done;
    return s.profilePage->profileAction(r, user, isAdmin, T);
  };
  profile.twoFAActive = [&s](std::string_view user) { return s.twofa->twoFAActive(user); };
  profile.twoFAAllowed = [&s](bool isAdmin) { return s.twofa->twoFAAllowed(isAdmin); };
  profile.twoFARequired = [&s](bool isAdmin) { return s.twofa->twoFARequired(isAdmin); };
  profile.notifyUser = notifyUser;
  profile.guesses = s.guesses.get();
  profile.renewSessions = [&s](httpd::ResponseWriter& w, std::string_view user, bool isAdmin) {
    // The old sessions must end before the new one is created, or the new one would end with them.
    // The browser that made the change thus gets a fresh session while the account's others are
    // closed.
    s.endSessions(user);
    s.sessions->Create(w, user, isAdmin ? "admin" : "user");
  };
  s.profilePage = std::make_unique<ProfilePage>(std::move(profile));

  // These dependencies are dereferenced right here, so unlike the lambdas above they need their
  // objects, the two-factor one included, to exist already.
  s.loginProtect =
      std::make_unique<LoginProtectPage>(LoginProtectDeps{.cfg = s.cfg,
                                                          .store = *s.store,
                                                          .jobs = *s.jobs,
                                                          .kit = *s.kit,
                                                          .twofa = *s.twofa,
                                                          .accounts = *s.accounts,
                                                          .protection = *s.hostProtection});
}

// What this area holds for an account, for the account's removal: List names what there is, Remove
// takes it away. wireAccountRemoval puts these kinds ahead of those of the other areas.
std::vector<account::OwnedKind> accessOwnedKinds(Server& s) {
  return {
      {.Kind = "API keys",
       .List = [&s](std::string_view owner) { return s.apiKeys->keysNaming(owner); },
       .Remove = [&s](std::string_view owner,
                      base::Writer&) { return s.apiKeys->revokeKeysNaming(owner); }},
      {.Kind = "two-factor sign-in",
       .List = [&s](std::string_view owner) -> base::Result<std::vector<std::string>> {
         // An account has at most one such record, stored under its own name, so the list is
         // either empty or that name.
         if (!s.store->Exists(kTwoFAKind, owner)) return std::vector<std::string>{};
         return std::vector<std::string>{std::string(owner)};
       },
       .Remove = [&s](std::string_view owner,
                      base::Writer&) { return deleteIfThere(*s.store, kTwoFAKind, owner); }},
      // The generation record stays and only grows, so that no cookie of the account comes
      // back to life with a later account of the name: nothing to list.
      {.Kind = "sessions",
       .List = {},
       .Remove = [&s](std::string_view owner, base::Writer&) -> base::Result<void> {
         s.endSessions(owner);
         return {};
       }},
  };
}
}  // namespace panel::server
