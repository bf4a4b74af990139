/*
 * Serves a signed-in user's own account page and carries out the forms posted from it. A POST goes
 * through the injected dispatcher or profileAction to a handler, and comes back as an outcome of
 * notice, error and tab. A finished outcome without an error becomes a redirect that carries the
 * notice in the query; anything else renders the page in the same reply. The view is built after
 * the action has run, so it shows what is stored by then. Password checks count in a throttle that
 * is either shared through the deps or owned by the page.
 */
#include "internal/server/access/profile.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>

#include "internal/auth/pam.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/codec/codec.h"
#include "internal/httpd/mux.h"
#include "internal/notify/notify.h"
#include "internal/server/access/login.h"
#include "internal/system/admin.h"

namespace panel::server {


namespace {

std::string trimmedForm(httpd::Request& r, std::string_view key) {
  return std::string(base::TrimSpace(r.FormValue(key)));
}

tmpl::Value stringList(const std::vector<std::string>& items) {
  return tmpl::List(items.begin(), items.end());
}


}  // namespace


// The tab comes from the request and goes back into redirects and the template, so anything off
// the list falls back: " api " gives "api", "bogus" gives "profile".
std::string profileTab(std::string_view tab) {
  std::string_view t = base::TrimSpace(tab);
  if (t == "api" || t == "health" || t == "security" || t == "notifications") return std::string(t);
  return "profile";
}

tmpl::Value ToValue(const ProfileView& v) {
  tmpl::List languages;
  for (const web::LangOption& l : v.Languages) languages.push_back(web::ToValue(l));
  return tmpl::Map{{"User", v.User},
                   {"IsAdmin", v.IsAdmin},
                   {"Profile", nodeValue(codec::ToNode(v.Profile))},
                   {"Tab", v.Tab},
                   {"Flash", v.Flash},
                   {"Err", v.Err},
                   {"Languages", std::move(languages)},
                   {"APIKeys", ToValue(v.APIKeys)},
                   {"NewKeyToken", v.NewKeyToken},
                   {"TwoFAEnabled", v.TwoFAEnabled},
                   {"TwoFAAllowed", v.TwoFAAllowed},
                   {"TwoFARequired", v.TwoFARequired},
                   {"TwoFASecret", v.TwoFASecret},
                   {"TwoFAURI", v.TwoFAURI},
                   // A data URI made by the panel itself, which the URL filter would refuse.
                   {"TwoFAQR", tmpl::Value::URL(v.TwoFAQR)},
                   {"TwoFARecovery", stringList(v.TwoFARecovery)}};
}

// The parameter has been moved from, so the test reads the member. Afterwards deps.guesses is set
// either way, and changeOwnPassword can dereference it without a check.
ProfilePage::ProfilePage(ProfileDeps d) : deps(std::move(d)) {
  if (!deps.guesses) {
    ownGuesses = std::make_unique<SignInThrottle>();
    deps.guesses = ownGuesses.get();
  }
}

void ProfilePage::handleProfilePage(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  const std::string& user = page.User;
  web::Translate T = deps.translator(page.Lang);
  profileOutcome result;
  if (r.Method == "POST") {
    result = deps.handleProfileAction ? deps.handleProfileAction(r, user, page.IsAdmin, T)
                                      : profileAction(r, user, page.IsAdmin, T);
    // A redirect keeps a reload from posting the form again. An error renders instead, and so does
    // a new API key, whose token would otherwise have to travel in the URL.
    if (result.Finished && result.Err.empty()) {
      // A stolen session must not outlive the password it was signed in with.
      if (r.FormValue("action") == "password" && deps.renewSessions)
        deps.renewSessions(w, user, page.IsAdmin);
      std::string tab = profileTab(result.Tab.empty() ? r.FormValue("tab") : result.Tab);
      std::string target = "/app/profile?tab=" + httpd::QueryEscape(tab);
      if (!result.Flash.empty()) target += "&flash=" + httpd::QueryEscape(result.Flash);
      return httpd::Redirect(w, r, target, 303);
    }
  }
  httpd::Values query = r.URL.Query();
  // The action's own tab wins, then the form's, then the query's; profileTab below settles an
  // empty or unknown one.
  std::string tab = result.Tab;
  if (tab.empty()) tab = r.FormValue("tab");
  if (tab.empty()) tab = query.Get("tab");
  ProfileView view;
  view.User = user;
  view.IsAdmin = page.IsAdmin;
  // Read from the store after the action, so a form refused for a bad email shows the stored
  // details again, not the typed ones.
  view.Profile = userProfile(*deps.store, user);
  view.Tab = profileTab(tab);
  // After a redirect the notice arrives in the query; a notice from this very request takes
  // precedence.
  view.Flash =
      result.Flash.empty() ? std::string(base::TrimSpace(query.Get("flash"))) : result.Flash;
  view.Err = result.Err;
  view.Languages = web::LanguageOptions();
  view.APIKeys = apiKeyRows(*deps.keys, user);
  view.NewKeyToken = result.NewKeyToken;
  // Calling an empty std::function throws, so each optional hook is tested first and a missing one
  // reads as false.
  view.TwoFAEnabled = deps.twoFAActive && deps.twoFAActive(user);
  view.TwoFAAllowed = deps.twoFAAllowed && deps.twoFAAllowed(page.IsAdmin);
  view.TwoFARequired = deps.twoFARequired && deps.twoFARequired(page.IsAdmin);
  view.TwoFASecret = result.TwoFASecret;
  view.TwoFAURI = result.TwoFAURI;
  view.TwoFAQR = result.TwoFAQR;
  view.TwoFARecovery = result.TwoFARecovery;
  page.Body = ToValue(view);
  deps.render(w, "profile", page);
}

profileOutcome ProfilePage::profileAction(httpd::Request& r, std::string_view user, bool isAdmin,
                                          const web::Translate& T) {
  // The one action here that leaves Finished unset, so its token is rendered at once. The others
  // are marked finished even when they fail, and the page then goes by Err.
  if (r.FormValue("action") == "apikey-create") return profileCreateAPIKey(r, user);
  FormOutcome done = profilePost(r, user, isAdmin, T);
  profileOutcome out;
  out.Flash = std::move(done.Flash);
  out.Err = std::move(done.Err);
  out.Finished = true;
  return out;
}

FormOutcome ProfilePage::profilePost(httpd::Request& r, std::string_view user, bool isAdmin,
                                     const web::Translate& T) {
  std::string action = r.FormValue("action");
  if (action == "profile") return saveProfileForm(r, user, T);
  if (action == "password") return changeOwnPassword(r, user);
  if (action == "notify") return saveSwitches(r, user, false, T);
  // Without the admin role this falls through to the empty outcome at the end, as an unknown
  // action does: nothing is saved and the redirect carries no notice.
  if (action == "notify-health" && isAdmin) return saveSwitches(r, user, true, T);
  if (action == "apikey-revoke") {
    if (auto revoked = deps.keys->revokeAPIKey(user, r.FormValue("id")); !revoked)
      return {"", revoked.error().message()};
    return {"API key revoked.", ""};
  }
  return {};
}

FormOutcome ProfilePage::saveProfileForm(httpd::Request& r, std::string_view user,
                                         const web::Translate& T) {
  std::string email = trimmedForm(r, "email");
  // An empty email skips the check, which is how a user clears the address.
  if (!email.empty() && !validEmailAddr(email)) return {"", T("profile.flash.bad_email")};
  std::string before;
  auto saved = updateProfile(*deps.store, user, [&](model::Profile& p) {
    // Taken inside the update, from the very record being changed, so the comparison below does
    // not rest on an earlier read.
    before = p.Email;
    p.FirstName = trimmedForm(r, "first_name");
    p.LastName = trimmedForm(r, "last_name");
    p.Email = email;
    p.Phone = trimmedForm(r, "phone");
    p.Address = trimmedForm(r, "address");
    p.Language = trimmedForm(r, "language");
    return std::string();
  });
  if (!saved) return {"", saved.error().message()};
  // Reached after a successful save. Clearing the address counts as a change; saving the same one
  // again sends nothing.
  if (email != before)
    notify(user, "Contact email changed",
           "The contact email on your account was changed. If this wasn't you, contact your "
           "administrator.");
  return {T("profile.flash.saved"), ""};
}

FormOutcome ProfilePage::changeOwnPassword(httpd::Request& r, std::string_view user) {
  std::string current = r.FormValue("current");
  std::string next = r.FormValue("new");
  // The form is checked before the current password, so a typo in the new one costs no guess and
  // no PAM call.
  if (next.size() < 8) return {"", "New password must be at least 8 characters."};
  if (next != r.FormValue("confirm")) return {"", "New password and confirmation do not match."};
  auto cfg = deps.cfg->Get();
  auth::PasswordVerdict checked =
      recheckPassword(*deps.guesses, deps.authenticate, cfg->Auth.PAMService, user, current,
                      clientIP(r, cfg->Panel.FrontProxy));
  // Must come before the Right test: while a wait runs the password is not tried, so calling it
  // incorrect would mislead even a user who typed it correctly.
  if (checked.Wait.count() > 0)
    return {"", fmt::format("Too many wrong passwords. Try again in {}.", waitText(checked.Wait))};
  if (!checked.Right) return {"", "Your current password is incorrect."};
  auto set = deps.setPassword ? deps.setPassword(user, next) : system::SetPassword(user, next);
  // The cause goes to the log and the user gets a general message. With Err set, no notice is sent
  // and the sessions stay as they are.
  if (!set) {
    base::Logf("profile: chpasswd {} failed: {}", user, set.error().message());
    return {"", "Could not change your password."};
  }
  base::Logf("profile: password changed by {}", user);
  notify(user, "Password changed",
         "Your account password was just changed. If this wasn't you, contact your "
         "administrator.");
  return {"Password changed.", ""};
}

profileOutcome ProfilePage::profileCreateAPIKey(httpd::Request& r, std::string_view user) {
  profileOutcome out;
  // Set before the label check, so that an error also shows on the tab with the key form.
  out.Tab = "api";
  std::string label = trimmedForm(r, "label");
  if (label.empty()) {
    out.Err = "Give the key a name.";
    return out;
  }
  auto created = deps.keys->createAPIKey(user, label, r.FormValue("access"), base::Time());
  if (!created) {
    out.Err = "Could not create the key: " + created.error().message();
    return out;
  }
  out.NewKeyToken = created->Token;
  out.Flash = "Key created \u2014 copy it now, it won't be shown again.";
  return out;
}

// Each form applies its own group of switches and leaves the other group alone. The role is not
// checked here; profilePost must do that before passing health as true.
FormOutcome ProfilePage::saveSwitches(httpd::Request& r, std::string_view user, bool health,
                                      const web::Translate& T) {
  notify::FormValue form = [&r](std::string_view key) { return r.FormValue(key); };
  auto saved = updateProfile(*deps.store, user, [&](model::Profile& p) {
    if (health)
      notify::applyAdminNotify(p.Notify, form);
    else
      notify::applyUserNotify(p.Notify, form);
    return std::string();
  });
  if (!saved) return {"", saved.error().message()};
  return {T(health ? "profile.flash.health_saved" : "profile.flash.notif_saved"), ""};
}

void ProfilePage::notify(std::string_view user, std::string_view title, std::string_view text) {
  if (deps.notifyUser) deps.notifyUser(user, "acct_security", "warning", title, text);
}

}  // namespace panel::server
