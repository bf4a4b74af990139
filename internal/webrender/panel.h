#pragma once
// The web apply over the panel's own records: the variant from the web module's record, the
// sites from the site manager, suspension, cages and plan switches from the account records,
// the default certificate from the TLS helpers and the PHP-FPM masters from the phpfpm
// manager. Every change that can alter a vhost (a site created, saved or deleted, a certificate,
// an account suspended) ends in one call:
//
//   webrender::PanelSources web;
//   web.Config = &srv.cfg;
//   web.Store = srv.store.get();
//   web.Sites = &siteManager;
//   web.Accounts = &accountManager;
//   TRY(webrender::applyPanelWeb(web, jobLog));

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/model/site.h"
#include "internal/phpfpm/manager.h"
#include "internal/state/state.h"
#include "internal/webrender/webapply.h"

namespace panel::account {
class Manager;
}  // namespace panel::account
namespace panel::site {
class Manager;
}  // namespace panel::site

namespace panel::webrender {

struct PanelSources {
  config::Store* Config = nullptr;  // required
  state::Store* Store = nullptr;    // required: the web module's record
  site::Manager* Sites = nullptr;   // required
  // Absent: no account records, so nobody is suspended or caged and every owner has the
  // built-in plan.
  account::Manager* Accounts = nullptr;
  const WebmailHostSource* Webmail = nullptr;         // absent: no further webmail hosts
  std::function<std::vector<std::string>()> NSHosts;  // the system name servers' host names
  // Absent until the certificate subsystem assigns certificates to the host name: none.
  std::function<std::optional<std::pair<std::string, std::string>>()> HostnameCert;
  std::function<std::string()> WebmailMainHost;  // absent: webmail.host
};

// The PHP-FPM masters and pools the sites need: one pool per enabled PHP-FPM site with a PHP
// version and the "fpm" handler whose owner is not suspended, on the master (owner, version),
// in list order. The pool is phpfpm::PoolFor with the server-wide defaults, so the web apply
// and the account PHP page write the same pool file; a jailed owner's pool runs in the cage.
std::map<phpfpm::Master, std::vector<phpfpm::Pool>> neededFPM(
    const std::vector<model::Site>& sites, const std::map<std::string, bool>& suspended,
    const std::map<std::string, std::string>& jailed, const model::PHPSettings& defaults);

// The WebApplier dependencies over the sources.
WebApplyDeps PanelDeps(const PanelSources& src);

// Rebuilds and applies the web configuration of the whole host into the job's log.
base::Result<void> applyPanelWeb(const PanelSources& src, base::Writer& log);

}  // namespace panel::webrender
