#pragma once
// The account PHP page (section "mods", "/app/mods"): per installed series, which of the
// extensions the administrator offers load for the account's sites, and the account's own
// php.ini directives. An account user works on their own account, an administrator on any.
// Saving writes the account's ini files and then rewrites and restarts that account's PHP-FPM
// master of the series; nothing an account chooses ever reaches another account.
//
//   ModsPage page({.store = store, .jobs = jobs, .kit = kit, ...});
//   section("mods", page(modsPage, &ModsPage::handlePHPMods));

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/job/manager.h"
#include "internal/phpfpm/manager.h"
#include "internal/site/manager.h"
#include "internal/state/state.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::server {

class AccountFacts;
class PageKit;

struct PHPModRow {
  std::string Name;
  bool On = false;      // loaded for this account
  bool Server = false;  // enabled server-wide
};
struct PHPModSeries {
  std::string Series;
  std::vector<PHPModRow> Exts;
  std::string Ini;
};

// The body of the template "phpmods".
struct PHPModsView {
  // Whether a PHP series has extensions open to accounts; HasPHP: whether any series is there.
  bool Installed = false;
  bool HasPHP = false;
  bool IsAdmin = false;
  std::vector<std::string> Accounts;
  std::string SelectedUser;
  std::vector<PHPModSeries> Series;
  std::string JobID, JobTitle;
  std::string ActiveSeries;  // the open series tab
};
tmpl::Value ToValue(const PHPModsView& v);

// Whether series names an installed build: ^[0-9]+\.[0-9]+(-zts)?$ and its build resolves.
bool validPHPSeries(const std::string& series);

// Writes the account's extension files of one series: of the allowed extensions, those ticked
// and not on server-wide load for the account. An extension that must load before all others
// cannot have an account file; a tick for it is reported and left to the administrator.
void applyUserExts(const std::string& user, const std::string& series,
                   const std::set<std::string>& allowed, const std::set<std::string>& ticked,
                   base::Writer& log);

struct ModsPageDeps {
  config::Store& cfg;
  state::Store& store;
  job::Manager& jobs;
  PageKit& kit;
  AccountFacts& accounts;
  site::Manager& sites;
  // The cage home of a jailed account; empty for any other.
  std::function<std::string(const std::string& user)> jailedHome;
  // Whether the account is suspended (its masters stay stopped).
  std::function<bool(const std::string& user)> suspended;
  // Rewrites, tests and restarts one master with its pools.
  std::function<base::Result<void>(const std::string& user, const std::string& series,
                                   const std::vector<phpfpm::Pool>& pools, base::Writer& log)>
      applyMaster;
};

class ModsPage {
 public:
  explicit ModsPage(ModsPageDeps deps) : deps(std::move(deps)) {}

  void handlePHPMods(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // The pools of the account's sites that run on series through PHP-FPM.
  std::vector<phpfpm::Pool> userFPMPools(const std::string& user, const std::string& series);

  ModsPageDeps& pageDeps() { return deps; }

 private:
  std::string targetUser(httpd::Request& r, const web::Page& page);
  void phpUserExtSaveAction(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page,
                            const std::string& user);
  void phpIniSaveAction(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page,
                        const std::string& user);
  std::string answerURL(const web::Page& page, httpd::Request& r, const std::string& series,
                        const std::string& user, const std::string& job);
  base::Result<void> applyPools(const std::string& user, const std::string& series,
                                std::string_view noneLine, base::Writer& log);
  PHPModsView buildPHPModsView(httpd::Request& r, const web::Page& page, const std::string& user,
                               bool found);
  PHPModSeries phpModSeriesView(const std::string& user, bool found, const std::string& series,
                                const std::set<std::string>& allowed);

  ModsPageDeps deps;
};

}  // namespace panel::server
