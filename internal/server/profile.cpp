/*
 * Serves a user's account page and carries out the forms posted from it. A POST goes to the
 * injected action handler or to profileAction, which passes all but API key creation on to
 * profilePost. A finished action without an error ends in a redirect; other results are rendered
 * in place with a freshly loaded profile. Profile edits go through updateProfile, which holds a
 * per-login mutex across load, change and save. A small parser checks the contact email before it
 * is stored, and conversion helpers turn the view into template values.
 */
#include "internal/server/profile.h"

#include <map>
#include <memory>
#include <mutex>

#include "internal/auth/pam.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/codec/codec.h"
#include "internal/httpd/mux.h"
#include "internal/notify/notify.h"
#include "internal/system/admin.h"

namespace panel::server {

// Converts recursively, so nested tables and arrays become template maps and lists. Times become
// RFC 3339 text, and a null, or a kind without a case here, ends as nullptr.
tmpl::Value nodeValue(const codec::Node& n) {
  using K = codec::Node::Kind;
  switch (n.kind) {
    case K::Bool:
      return n.b;
    case K::Int:
      return n.i;
    case K::Float:
      return n.f;
    case K::String:
      return n.s;
    case K::Time:
      return n.t.RFC3339();
    case K::Array: {
      tmpl::List items;
      for (const codec::Node& item : n.items) items.push_back(nodeValue(item));
      return items;
    }
    case K::Table: {
      tmpl::Map members;
      for (const codec::Member& m : n.members) members.emplace(m.field, nodeValue(m.value));
      return members;
    }
    case K::Null:
      break;
  }
  return nullptr;
}

namespace {

std::string trimmedForm(httpd::Request& r, std::string_view key) {
  return std::string(base::TrimSpace(r.FormValue(key)));
}

tmpl::Value stringList(const std::vector<std::string>& items) {
  return tmpl::List(items.begin(), items.end());
}

// One mutex per login, kept for the life of the process: the set of logins is small.
std::mutex& profileLock(std::string_view login) {
  static std::mutex tableMu;  // guards locks
  // The mutexes sit behind unique_ptr and are never erased, so a returned reference stays valid
  // after tableMu is released. std::less<> lets find take the string_view without building a
  // string first.
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  // Held for the lookup alone: the caller locks the returned mutex afterwards, so waiting for one
  // login does not hold up the others.
  std::scoped_lock lock(tableMu);
  auto it = locks.find(login);
  if (it == locks.end())
    it = locks.emplace(std::string(login), std::make_unique<std::mutex>()).first;
  return *it->second;
}

// RFC 5322 address syntax, without comments and obsolete forms.
class addrParser {
 public:
  explicit addrParser(std::string_view s) : s(s) {}

  bool parseSingle() {
    skipSpace();
    if (s.empty()) return false;
    // A '<' anywhere in the text selects the display-name form; without one the text has to be a
    // bare address.
    bool ok = s.find('<') != std::string_view::npos ? nameAddr() : addrSpec();
    skipSpace();
    return ok && s.empty();
  }

 private:
  static bool isAtext(unsigned char c) {
    if (c >= 0x80) return true;  // UTF-8 in addresses (RFC 6532)
    if (std::isalnum(c)) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
           std::string_view::npos;
  }
  void skipSpace() {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  }
  bool consume(char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
  }
  // Takes the longest run of atom characters and fails on an empty run. With dots set, a '.'
  // counts as part of the run, which lets display names hold initials such as "J.".
  bool atom(bool dots) {
    size_t n = 0;
    while (n < s.size() && (isAtext(static_cast<unsigned char>(s[n])) || (dots && s[n] == '.')))
      n++;
    if (n == 0) return false;
    s.remove_prefix(n);
    return true;
  }
  // Needs an atom on both sides of each dot. For "a..b" the first dot is consumed, atom then finds
  // ".b" and takes nothing, so the parse fails; "a." fails the same way.
  bool dotAtom() {
    if (!atom(false)) return false;
    while (consume('.'))
      if (!atom(false)) return false;
    return true;
  }
  bool quotedString() {
    if (!consume('"')) return false;
    while (!s.empty()) {
      char c = s.front();
      s.remove_prefix(1);
      if (c == '"') return true;
      // A backslash takes the next byte with it unread, so an escaped quote does not end the
      // string; a backslash at the very end fails.
      if (c == '\\') {
        if (s.empty()) return false;
        s.remove_prefix(1);
      } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
        return false;
      }
    }
    return false;
  }
  bool domainLiteral() {
    if (!consume('[')) return false;
    size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view inner = s.substr(0, close);
    if (inner.find_first_of("[\\") != std::string_view::npos) return false;
    s.remove_prefix(close + 1);
    return true;
  }
  // Either side picks its form from its first character: a quote for a quoted local part, a
  // bracket for a domain literal, a dot-atom otherwise. The domain needs no dot, so "x@y" passes.
  bool addrSpec() {
    bool local = !s.empty() && s.front() == '"' ? quotedString() : dotAtom();
    if (!local || !consume('@')) return false;
    return !s.empty() && s.front() == '[' ? domainLiteral() : dotAtom();
  }
  // display-name (optional) "<" addr-spec ">"
  bool nameAddr() {
    // For "A. B <x@y>" the loop takes "A.", the space, "B" and the next space, then stops at '<';
    // addrSpec reads "x@y" and the closing '>' is consumed.
    while (!s.empty() && s.front() != '<') {
      bool word = s.front() == '"' ? quotedString() : atom(true);
      if (!word) return false;
      skipSpace();
    }
    if (!consume('<')) return false;
    skipSpace();
    if (!addrSpec()) return false;
    skipSpace();
    return consume('>');
  }

  // What is left to read: each successful step cuts its match off the front. A failed step does
  // not put text back, so a failure has to end the whole parse.
  std::string_view s;
};

}  // namespace

// When Load yields nothing the caller gets a default profile, so a login without a stored one
// needs no separate case.
model::Profile userProfile(const state::Store& store, std::string_view login) {
  auto profile = state::Load<model::Profile>(store, kProfileKind, login);
  return profile ? std::move(*profile) : model::Profile{};
}

base::Result<void> saveProfile(state::Store& store, std::string_view login,
                               model::Profile profile) {
  profile.Updated = base::Time::Now();
  return state::Save(store, kProfileKind, login, profile);
}

// Runs change on a freshly loaded profile and saves it if change returns an empty string; other
// text is a refusal, returned as the error with nothing saved. The mutex is held throughout, so
// two posts for one login cannot overwrite each other's fields. change must not call updateProfile
// for the same login, because std::mutex is not recursive.
base::Result<void> updateProfile(state::Store& store, std::string_view login,
                                 const std::function<std::string(model::Profile&)>& change) {
  std::scoped_lock lock(profileLock(login));
  model::Profile profile = userProfile(store, login);
  if (std::string refused = change(profile); !refused.empty()) return base::Err("{}", refused);
  return saveProfile(store, login, std::move(profile));
}

bool validEmailAddr(std::string_view text) { return addrParser(text).parseSingle(); }

// Maps unknown or empty input to "profile", so text from a request reaches the page and the
// redirect only as one of five fixed names.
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

void ProfilePage::handleProfilePage(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  const std::string& user = page.User;
  web::Translate T = deps.translator(page.Lang);
  profileOutcome result;
  if (r.Method == "POST") {
    result = deps.handleProfileAction ? deps.handleProfileAction(r, user, page.IsAdmin, T)
                                      : profileAction(r, user, page.IsAdmin, T);
    // An error falls through to the rendering below, because the redirect carries only the tab and
    // the flash text.
    if (result.Finished && result.Err.empty()) {
      // A stolen session must not outlive the password it was signed in with.
      if (r.FormValue("action") == "password" && deps.renewSessions)
        deps.renewSessions(w, user, page.IsAdmin);
      std::string tab = profileTab(result.Tab.empty() ? r.FormValue("tab") : result.Tab);
      std::string target = "/app/profile?tab=" + httpd::QueryEscape(tab);
      if (!result.Flash.empty()) target += "&flash=" + httpd::QueryEscape(result.Flash);
      // 303 makes the browser fetch the target with GET, so reloading the page does not post the
      // form again.
      return httpd::Redirect(w, r, target, 303);
    }
  }
  httpd::Values query = r.URL.Query();
  // The action's own tab wins, then the form's, then the query's; profileTab settles what is left
  // empty or unknown.
  std::string tab = result.Tab;
  if (tab.empty()) tab = r.FormValue("tab");
  if (tab.empty()) tab = query.Get("tab");
  ProfileView view;
  view.User = user;
  view.IsAdmin = page.IsAdmin;
  view.Profile = userProfile(*deps.store, user);
  view.Tab = profileTab(tab);
  view.Flash =
      result.Flash.empty() ? std::string(base::TrimSpace(query.Get("flash"))) : result.Flash;
  view.Err = result.Err;
  view.Languages = web::LanguageOptions();
  view.APIKeys = apiKeyRows(*deps.keys, user);
  view.NewKeyToken = result.NewKeyToken;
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
  // Returned without setting Finished, unlike the actions below: the new token travels in the
  // result, and a redirect would drop it.
  if (r.FormValue("action") == "apikey-create") return profileCreateAPIKey(r, user);
  FormOutcome done = profilePost(r, user, isAdmin, T);
  profileOutcome out;
  out.Flash = std::move(done.Flash);
  out.Err = std::move(done.Err);
  out.Finished = true;
  return out;
}

// An unknown action, or notify-health from a non-admin, changes nothing and gives back two empty
// strings. profileAction marks that finished too, so it ends in a redirect without a message.
FormOutcome ProfilePage::profilePost(httpd::Request& r, std::string_view user, bool isAdmin,
                                     const web::Translate& T) {
  std::string action = r.FormValue("action");
  if (action == "profile") return saveProfileForm(r, user, T);
  if (action == "password") return changeOwnPassword(r, user);
  if (action == "notify") return saveSwitches(r, user, false, T);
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
  if (!email.empty() && !validEmailAddr(email)) return {"", T("profile.flash.bad_email")};
  std::string before;
  // before is read under the login's lock, so the comparison further down is with the value this
  // save replaced. The empty return means no refusal.
  auto saved = updateProfile(*deps.store, user, [&](model::Profile& p) {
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
  if (email != before)
    notify(user, "Contact email changed",
           "The contact email on your account was changed. If this wasn't you, contact your "
           "administrator.");
  return {T("profile.flash.saved"), ""};
}

FormOutcome ProfilePage::changeOwnPassword(httpd::Request& r, std::string_view user) {
  std::string current = r.FormValue("current");
  std::string next = r.FormValue("new");
  if (next.size() < 8) return {"", "New password must be at least 8 characters."};
  if (next != r.FormValue("confirm")) return {"", "New password and confirmation do not match."};
  std::string service = deps.cfg->Get()->Auth.PAMService;
  // The current password has to be proven again; being on the page is not enough. Without an
  // injected authenticate, the check uses the PAM service named in the configuration.
  auto checked = deps.authenticate ? deps.authenticate(service, user, current)
                                   : auth::Authenticate(service, user, current);
  if (!checked) return {"", "Your current password is incorrect."};
  auto set = deps.setPassword ? deps.setPassword(user, next) : system::SetPassword(user, next);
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

// health selects the admin switches. No admin check is made here; profilePost does it before
// passing true.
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
