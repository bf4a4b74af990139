#include "internal/server/pending.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/strings.h"
#include "internal/firewall/fail2ban.h"
#include "internal/httpd/mux.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/sshd/probes.h"
#include "internal/system/system.h"

namespace panel::server {

const char kNotBuiltText[] = "not implemented";

namespace {

void notBuilt(httpd::ResponseWriter& w) { httpd::Error(w, kNotBuiltText, 501); }

// Public routes of subsystems not built yet.
constexpr const char* kPublic[] = {
    "/branding/logo",
};

// Guarded routes of subsystems not built yet.
constexpr const char* kGuarded[] = {
    "/app/updates/selfupdate-stream",
    "/app/observability-log",
    "/app/observability-top",
    "/app/observability-syslog",
    "/app/observability-conns",
    "/app/observability-metrics",
    "/app/observability-mysql",
    "/app/observability-pg",
    "/app/observability-pg-enable",
    "/app/observability-dbmetrics",
    "/app/observability-ports",
    "/app/integrity-data",
    "/app/integrity-repair",
    "/app/backups/download",
    "/app/backups/test-dest",
    "/app/backups/browse",
    "/app/backups/cloud-browse",
    "/app/backups/conn-browse",
    "/app/logs/stream",
    "/app/logs/rotations",
    "/app/logs/read",
    "/app/logs/search",
    "/app/backups/sysdownload",
    "/app/cloud/oauth/start",
    "/app/cloud/oauth/callback",
    "/app/migrate/detail",
};

// API routes of subsystems not built yet, with whether they need write access.
constexpr std::pair<const char*, bool> kAPI[] = {
    {"/api/v1/migration/accounts", false}, {"/api/v1/migration/manifest", false},
    {"/api/v1/migration/backup", false},   {"/api/v1/migration/server", false},
    {"/api/v1/migration/state", false},    {"/api/v1/migration/files", false},
    {"/api/v1/migration/file", false},     {"/api/v1/migration/db", false},
    {"/api/v1/migration/suspend", true},   {"/api/v1/migration/dns/addip", true},
    {"/api/v1/migration/access", false},
};

// fail2ban is the firewall's answer; the SSH server's settings come from the sshd package.
class HostTools : public HostProtectionFacts {
 public:
  bool f2bActive() override {
    return firewall::f2bActive();
  }

  base::Result<std::map<std::string, std::string, std::less<>>> sshEffective() override {
    auto settings = TRY(sshd::sshEffective());
    return std::map<std::string, std::string, std::less<>>(settings.begin(), settings.end());
  }
};

}  // namespace

std::unique_ptr<HostProtectionFacts> pendingHostProtectionFacts() {
  return std::make_unique<HostTools>();
}

base::Result<void> pendingGrantIP(const std::string&, const std::string&) {
  return base::Err("address grants are not available yet");
}

base::Result<void> pendingRevokeIPEverywhere(const std::string&) {
  return base::Err("address revocations are not available yet");
}

httpd::Handler PendingPages::scaffold(const Routes& r, std::string key, std::string title,
                                      bool adminOnly) {
  return r.requireAuth([this, key = std::move(key), title = std::move(title), adminOnly](
                           httpd::ResponseWriter& w, httpd::Request& req, const Session& s) {
    if (adminOnly && !s.IsAdmin()) return renderError(kit, w, req, &s, 403);
    kit.renderSection(w, kit.appPageFor(&req, s, key, title));
  });
}

void PendingPages::routes(const Routes& r) {
  for (const char* path : kPublic)
    r.handle(path, [](httpd::ResponseWriter& w, httpd::Request&) { notBuilt(w); });
  // A browser that opens one of them gets the page that says so, in the frame.
  for (const char* path : kGuarded)
    r.handle(path, r.requireAuth([this](httpd::ResponseWriter& w, httpd::Request& req,
                                        const Session& s) { renderError(kit, w, req, &s, 501); }));
  for (const auto& [path, write] : kAPI)
    r.handle(path, r.apiRoute([](httpd::ResponseWriter& w, httpd::Request&,
                                 const apiSession&) { notBuilt(w); },
                              write));

  r.handle("/app/migrate",
           r.requireAuth([this](httpd::ResponseWriter& w, httpd::Request& req, const Session& s) {
             if (!s.IsAdmin()) return httpd::Redirect(w, req, "/app/mybackups?tab=migrate", 303);
             kit.renderSection(w, kit.appPageFor(&req, s, "migrate", "Migration"));
           }));
  r.handle("/app/migrate/api", r.requireAuth([](httpd::ResponseWriter& w, httpd::Request&,
                                                const Session& s) {
    if (!s.IsAdmin())
      return writeJSONStatus(w, 403, std::map<std::string, std::string>{{"error", "admins only"}});
    notBuilt(w);
  }));
}

}  // namespace panel::server
