// The section dispatcher: most pages live at "/app/" followed by a section key. handleApp finds
// the section in the navigation tree, applies the setup redirect and the administrator-only
// rule, builds the page frame and hands the request to the section's page handler.

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "internal/server/server.h"
#include "internal/web/nav.h"

namespace panel::server {
namespace {

using PageMethod = void (Server::*)(httpd::ResponseWriter&, httpd::Request&, web::Page);

// The page handler of every section that has one; built once, read concurrently.
const std::map<std::string, SectionHandler, std::less<>>& sectionHandlers() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, SectionHandler, std::less<>>;
    const std::pair<const char*, PageMethod> methods[] = {
        {"settings", &Server::handleSettings},
        {"profile", &Server::handleProfilePage},
        {"mybackups", &Server::handleMyBackups},
        {"cron", &Server::handleCron},
        {"backups", &Server::handleBackups},
        {"users", &Server::handleUsers},
        {"loginprotect", &Server::handleLoginProtect},
        {"jails", &Server::handleJails},
        {"statistics", &Server::handleStats},
        {"ftp", &Server::handleFTPUsers},
        {"ftpserver", &Server::handleFTPServer},
        {"memcached", &Server::handleMemcached},
        {"observability", &Server::handleObservability},
        {"svccontrol", &Server::handleServiceControl},
        {"healthcheck", &Server::handleHealthCheck},
        {"syssettings", &Server::handleCoreSettings},
        {"network", &Server::handleNetwork},
        {"api", &Server::handleAPIPage},
        {"firewall", &Server::handleFirewall},
        {"ssh", &Server::handleSSH},
        {"sysreboot", &Server::handleSysReboot},
        {"updates", &Server::handleUpdates},
        {"applications", &Server::handleApplications},
        {"mailsettings", &Server::handleMailSettings},
        {"mailboxes", &Server::handleMailboxes},
        {"forwarders", &Server::handleForwarders},
        {"mail-auth", &Server::handleMailAuth},
        {"mail-health", &Server::handleMailHealth},
        {"webmailhosts", &Server::handleWebmailHostsPage},
        {"mailserver", &Server::handleMailServer},
        {"mailav", &Server::handleAntivirus},
        {"plans", &Server::handlePlans},
        {"stack", &Server::handleStack},
        {"defvhosts", &Server::handleDefaultVhosts},
        {"ssl", &Server::handleSSL},
        {"svcssl", &Server::handleSvcSSL},
        {"jobs", &Server::handleJobsPage},
        {"nginx", &Server::handleNginx},
        {"traefik", &Server::handleTraefik},
        {"haproxy", &Server::handleHAProxy},
        {"sites", &Server::handleSites},
        {"php", &Server::handlePHP},
        {"dbserver", &Server::handleDBServer},
        {"pgserver", &Server::handlePgServer},
        {"dnssys", &Server::handleDNSSys},
        {"databases", &Server::handleDatabases},
        {"pgdatabases", &Server::handlePgDatabases},
        {"sql", &Server::handleSQL},
        {"pgsql", &Server::handlePgSQL},
        {"mods", &Server::handlePHPMods},
    };
    for (const auto& [key, method] : methods)
      t->emplace(key, [method](Server& s, httpd::ResponseWriter& w, httpd::Request& r,
                               web::Page page) { (s.*method)(w, r, std::move(page)); });
    for (std::string_view variant : {"waf", "apache"})
      t->emplace(variant,
                 [variant](Server& s, httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
                   s.apachePage(w, r, std::move(page), variant);
                 });
    return t;
  }();
  return *table;
}

}  // namespace

void Server::handleApp(httpd::ResponseWriter& w, httpd::Request& r, const Session& s) {
  std::string_view key = r.URL.Path;
  key.remove_prefix(std::min(key.size(), std::string_view("/app/").size()));
  if (key.empty()) {
    httpd::Redirect(w, r, "/app/dashboard", 303);
    return;
  }
  if (s.IsAdmin() && !cfg.Get()->Setup.Complete && key != "setup") {
    httpd::Redirect(w, r, "/app/setup", 303);
    return;
  }
  std::optional<web::NavSection> section = web::SectionByKey(key);
  if (!section) {
    httpd::NotFound(w, r);
    return;
  }
  if (section->AdminOnly && !s.IsAdmin()) {
    httpd::Error(w, "forbidden", 403);
    return;
  }
  web::Page page = appPageFor(&r, s, key, section->Title);
  if (key == "dashboard") {
    renderDashboard(w, std::move(page), s);
    return;
  }
  const auto& handlers = sectionHandlers();
  if (auto it = handlers.find(key); it != handlers.end()) {
    it->second(*this, w, r, std::move(page));
    return;
  }
  renderSection(w, std::move(page));
}

void Server::renderSection(httpd::ResponseWriter& w, web::Page page) {
  std::optional<web::NavSection> section = web::SectionByKey(page.Active);
  tmpl::Map view{{"Description", "Section scaffold."},
                 {"Icon", section ? section->Icon : ""},
                 {"PerUser", section && section->PerUser},
                 {"AdminOnly", section && section->AdminOnly}};
  page.Body = tmpl::Value(std::move(view));
  (void)render->Render(w, "section", page);
}

void Server::handleUsersExact(httpd::ResponseWriter& w, httpd::Request& r, const Session& s) {
  if (!s.IsAdmin()) {
    httpd::Error(w, "forbidden", 403);
    return;
  }
  handleUsers(w, r, appPageFor(&r, s, "users", "Users"));
}

void Server::handleSQLPage(httpd::ResponseWriter& w, httpd::Request& r, const Session& s) {
  handleSQL(w, r, appPageFor(&r, s, "sql", "SQL"));
}

void Server::handlePgSQLPage(httpd::ResponseWriter& w, httpd::Request& r, const Session& s) {
  handlePgSQL(w, r, appPageFor(&r, s, "pgsql", "PostgreSQL"));
}

}  // namespace panel::server
