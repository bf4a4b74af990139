#pragma once
// The source side of account migration: the endpoints under "/api/v1/migration/" through
// which another panel reads an account (its description, manifest, archive, state bundle,
// database dumps and home files) and, at cut-over, suspends it or adds addresses to its sites'
// zones. Every endpoint sits behind the API guard and names an account only as its key may: an
// administrator's key any account, an owner's key its own. Everything the caller sends is
// outside input; answers are JSON or a stream.
//
//   MigrationAPI api(deps);
//   api.routes(handle, apiRoute);

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/manifest.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/migration/records.h"
#include "internal/model/account.h"
#include "internal/server/access/api.h"
#include "internal/state/state.h"

namespace panel::account {
class Manager;
}
namespace panel::backup {
class Stager;
}
namespace panel::cron {
class Manager;
}
namespace panel::db {
class Manager;
}
namespace panel::dns {
class Manager;
}
namespace panel::ftp {
class Manager;
}
namespace panel::mail {
class Manager;
class WebmailHosts;
}  // namespace panel::mail
namespace panel::pg {
class Manager;
}
namespace panel::site {
class Manager;
}

namespace panel::server {

class AccountFacts;

struct MigrationAPIDeps {
  const config::Store& cfg;
  account::Manager& accounts;
  AccountFacts& facts;
  backup::Stager& stager;
  const site::Manager& sites;
  const mail::Manager& mail;
  const ftp::Manager& ftp;
  const cron::Manager& crons;
  dns::Manager& dns;
  const db::Manager& mysql;
  const pg::Manager& pg;
  // The webmail host records; none where webmail is not wired.
  const mail::WebmailHosts* webmailHosts = nullptr;
  // Whether PostgreSQL is installed.
  std::function<bool()> pgInstalled;
  // The installed web-server arrangement, empty when none.
  std::function<std::string()> webVariant;
  // The host side of a suspension: the web configuration, the slice's processes, the owner's
  // notice.
  std::function<void(const std::string& user)> applySuspend;
  // The address the request came from.
  std::function<std::string(const httpd::Request&)> clientIP;
  // The build version of this panel.
  std::function<std::string()> version;
};

class MigrationAPI {
 public:
  using Handle = std::function<void(std::string, httpd::Handler)>;
  using APIRoute = std::function<httpd::Handler(APIGuard::APIHandler, bool write)>;

  explicit MigrationAPI(MigrationAPIDeps deps) : deps(std::move(deps)) {}

  // Registers the twelve endpoints.
  void routes(const Handle& handle, const APIRoute& apiRoute);

  void apiMigrationServer(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a);
  void apiMigrationAccounts(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a);
  void apiMigrationManifest(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a);
  void apiMigrationBackup(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a);
  void apiMigrationState(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a);
  void apiMigrationDB(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a);
  void apiMigrationFiles(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a);
  void apiMigrationFile(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a);
  // Many home files in one answer (see migration/filetar.h), with the single file's checks.
  void apiMigrationFilesTar(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a);
  void apiMigrationSuspend(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a);
  void apiMigrationSiteDNS(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a);
  void apiMigrationAccess(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a);

  // The description of this server; never fails.
  migration::MigrateServerInfo collectServerInfo() const;
  // Fills php_ext and php_enabled from the php list.
  void enrichServerInfoPHP(migration::MigrateServerInfo& info) const;
  // One row of the account list; each count is 0 when its source fails.
  migration::migAccount migAccountInfo(const std::string& user) const;
  // The manifest of the account from its live records, or the failure to read its record.
  base::Result<backup::Manifest> manifestOnly(const std::string& user) const;
  // The access report, or nothing when the account record cannot be read.
  std::optional<migration::MigrateAccessReport> accessReportFor(const std::string& user) const;
  std::vector<migration::MigrateCert> accountCerts(const std::string& user) const;
  // The zone of the account's master zones that holds domain and the label in it.
  std::pair<std::string, std::string> zoneAndLabel(const std::string& account,
                                                   std::string_view domain) const;
  // Adds the addresses at label in zone under the zone's lock; the number added.
  base::Result<int> appendZoneIPs(const std::string& zone, const std::string& label,
                                  const std::vector<std::string>& ips);

 private:
  void exportStage(httpd::ResponseWriter& w, httpd::Request& r, const apiSession& a, bool withHome);
  void manifestSites(backup::Manifest& m, const std::string& user, const std::string& home,
                     const std::string& stack, bool& hasSite) const;
  void manifestMailFTP(backup::Manifest& m, const std::string& user, const std::string& home) const;
  void manifestDNS(backup::Manifest& m, const std::string& user) const;
  void manifestDatabases(backup::Manifest& m, const std::string& user) const;

  MigrationAPIDeps deps;
};

}  // namespace panel::server
