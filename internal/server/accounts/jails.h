#pragma once
// The administrators' jails page (section "jails", "/app/jails"): the jail profiles with the
// accounts that use them, adding, editing and deleting profiles, the profile for new accounts,
// the rebuild of a profile's cages after every save, and the bulk cage and PHP updates of the
// jailed accounts. Every change that reaches a cage runs as a job: a saved profile rebuilds
// its accounts one by one in their own lanes "jail:<user>", the bulk update runs in the lane
// "jails-update".
//
//   JailsPage jails(deps);
//   jails.handleJails(w, r, kit.appPageFor(&r, s, "jails", "Shell jails"));

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/account/account.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/job/manager.h"
#include "internal/model/account.h"
#include "internal/state/state.h"
#include "internal/web/page.h"

namespace panel::server {

class PageKit;
class PanelAccountWork;

struct JailsPageDeps {
  config::Store& cfg;
  state::Store& store;
  job::Manager& jobs;
  PageKit& kit;
  account::Manager& accounts;
  PanelAccountWork& work;
};

// One requested bulk update.
struct jailUpdate {
  std::string user;
  bool doJail = false;
  bool doPHP = false;
};

class JailsPage {
 public:
  explicit JailsPage(JailsPageDeps deps) : deps(deps) {}

  void handleJails(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);

  // The steps behind the page's actions, for the handler and the tests.
  std::string saveJailProfile(httpd::Request& r);                            // error text
  std::pair<std::string, std::string> deleteJailProfile(httpd::Request& r);  // flash, error
  int jailProfileUsers(std::string_view name);
  std::vector<model::Account> jailProfileAccounts(std::string_view name);
  std::shared_ptr<job::Job> rebuildJailProfile(const std::string& name);
  base::Result<void> runJailUpdatesJob(const std::vector<jailUpdate>& updates, base::Writer& log);

 private:
  void applyJailUpdates(httpd::ResponseWriter& w, httpd::Request& r);
  void redirJails(httpd::ResponseWriter& w, httpd::Request& r, std::string_view tab,
                  std::string_view flash, std::string_view err);

  JailsPageDeps deps;
};

}  // namespace panel::server
