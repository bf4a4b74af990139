// The page frame of every page: the sidebar built for the signed-in user, the language, the
// CSRF token and the switches of the frame templates.

#include <string>
#include <string_view>

#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"
#include "internal/model/user.h"
#include "internal/server/pending.h"
#include "internal/server/profile.h"
#include "internal/server/server.h"
#include "internal/server/userprefs.h"
#include "internal/web/nav.h"

namespace panel::server {
namespace {

// The sections that show only with their web server, and the web firewall only with Apache.
web::Flags webServersInstalled() {
  bool apache = ApacheInstalled();
  bool nginx = NginxInstalled();
  bool traefik = TraefikInstalled();
  bool haproxy = HAProxyInstalled();
  // The defvhosts flag needs just one of the four servers: with nginx alone it is true while waf
  // stays false.
  return {{"apache", apache},   {"nginx", nginx},
          {"traefik", traefik}, {"haproxy", haproxy},
          {"waf", apache},      {"defvhosts", apache || nginx || traefik || haproxy}};
}

}  // namespace

// Administrators pass without an account lookup. For others, an account that fails to load or a
// shell that is blank after trimming means no access; a shell other than the three refused paths
// counts as access.
bool Server::hasShellAccess(const Session& s) {
  if (s.IsAdmin()) return true;
  auto acct = loadAccount(s.User);
  if (!acct) return false;
  std::string_view shell = base::TrimSpace(acct->Shell);
  return !shell.empty() && shell != "/usr/sbin/nologin" && shell != "/bin/false" &&
         shell != "/sbin/nologin";
}

// For plans MySQL is opt-out and PostgreSQL opt-in: with MySQLOff and AllowPostgres both false,
// the result is mysql true and postgres false. PostgreSQL must also be installed, even for
// administrators.
std::map<std::string, bool, std::less<>> Server::navPerms(const Session& s) {
  if (s.IsAdmin()) return {{"mysql", true}, {"postgres", pgInstalled()}};
  model::Plan p = userPlan(s.User);
  return {{"mysql", !p.MySQLOff}, {"postgres", p.AllowPostgres && pgInstalled()}};
}

// The user's own language wins, then the panel's, then "en"; a null session skips the profile
// lookup.
std::string Server::userLang(const Session* s) {
  if (s != nullptr) {
    std::string language = userProfile(*store, s->User).Language;
    if (!language.empty()) return language;
  }
  std::string lang = cfg.Get()->Panel.Language;
  return lang.empty() ? "en" : lang;
}

std::string Server::reqLang(const httpd::Request& r) {
  std::optional<Session> s = sessions->FromRequest(r);
  // The pointer refers to the local optional, so it is valid only during this call.
  return userLang(s ? &*s : nullptr);
}

bool Server::jobModalOn(const Session& s) {
  std::string level = "raw";
  if (!s.IsAdmin()) {
    std::string view = userPlan(s.User).JobLogView;
    // Any value other than "raw" or "short", including an empty one, falls back to "status". Only
    // "raw" gets past the check below to the user's own preference.
    level = view == "raw" || view == "short" ? view : "status";
  }
  if (level != "raw") return false;
  return !userPrefs(*store, s.User).JobModalOff;
}

web::Page Server::appPageFor(const httpd::Request* r, const Session& s, std::string_view key,
                             std::string_view title) {
  std::string lang = userLang(&s);
  std::shared_ptr<const i18n::Catalog> catalog = i18n::For(lang);
  // Capturing the shared_ptr by value keeps the catalog alive as long as the translator or a copy
  // of it exists.
  web::Translate translate = [catalog](std::string_view k) { return catalog->T(k); };
  bool isAdmin = s.IsAdmin();
  std::vector<web::NavNode> nav =
      web::BuildNav(translate, isAdmin, hasShellAccess(s), key, webServersInstalled(), navPerms(s));
  // This edits nav in place, so it has to run before nav is moved into the page.
  web::SetBlockSubtitle(nav, s.User);
  // Hostname and LogoType are both read from this one result, so they belong to the same
  // configuration.
  auto current = cfg.Get();
  web::Page page;
  page.Title = std::string(title);
  page.Active = std::string(key);
  page.IsAdmin = isAdmin;
  page.User = s.User;
  page.ActingAs = s.User;
  page.Hostname = current->Panel.Hostname;
  page.Nav = std::move(nav);
  page.HasLogo = !current->Panel.LogoType.empty();
  page.JobModal = jobModalOn(s);
  page.Version = BuildVersion();
  page.Lang = lang;
  page.CSRF = csrfFor(r);
  return page;
}

}  // namespace panel::server
