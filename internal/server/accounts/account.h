#pragma once
// The page of one hosting account ("/app/users/<name>", administrators only): its plan,
// default PHP version, password, cage and suspension, the per-account plan overrides, the
// owner's profile and notification switches, what the account owns, and the live log of a
// cage job a change started. The record change is the account manager's Update; this page adds
// what the change means for the host: the cage job, the web configuration and process kill of
// a suspension change, and the audit and owner notifications.
//
//   AccountPage page(deps);
//   page.handleUserSub(w, r, session);

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/account/account.h"
#include "internal/auth/session.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/job/manager.h"
#include "internal/plan/catalog.h"
#include "internal/plan/plan.h"
#include "internal/state/state.h"
#include "internal/web/page.h"

namespace panel::server {

class PageKit;
class UsersPage;
class AccountWork;

// The parsed form's values by field name, as the plan form reader takes them; the request
// must outlive the function.
plan::FormValues formValuesOf(httpd::Request& r);

// The overrides of an account form: the values read with the plan form reader and the ticked
// "ov_<key>" boxes in record order; no values when none is ticked.
struct ParsedOverrides {
  std::optional<model::Plan> values;
  std::vector<std::string> keys;
};
ParsedOverrides parseOverrides(httpd::Request& r);

// Whether the account is an administrator login: in auth.admin_users, or "root" when that list
// is empty.
bool isAdminAccount(const config::Config& cfg, std::string_view user);

struct AccountPageDeps {
  config::Store& cfg;
  state::Store& store;
  job::Manager& jobs;
  PageKit& kit;
  account::Manager& accounts;
  plan::Manager& plans;
  UsersPage& users;
  AccountWork& work;
  // notify(category, level, title, text), to every administrator or to one user.
  std::function<void(std::string_view, std::string_view, std::string_view, std::string_view)>
      notifyAdmins;
  std::function<void(std::string_view, std::string_view, std::string_view, std::string_view,
                     std::string_view)>
      notifyUser;
  // The mail side of a suspension change (the account's mailboxes, its mail and its
  // programs' sending); nothing when unset.
  std::function<base::Result<void>(base::Writer& log, const std::string& user, bool suspended)>
      applyMailSuspension{};
  // Stops every process of a unit; "systemctl kill" unless replaced.
  std::function<void(const std::string& unit)> killUnit;
  // Runs a change that may alter which applications may run, then starts the job that follows
  // it (the change alone when unset).
  std::function<void(const std::string& title, const std::function<void()>& change)>
      governReconcile{};
};

class AccountPage {
 public:
  explicit AccountPage(AccountPageDeps deps) : deps(std::move(deps)) {}

  void handleUserSub(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  // The host side of a suspension change: the web and mail configuration, and when suspended
  // the kill of the account's slice; the owner is told either way.
  void applySuspendChange(const std::string& user, bool suspended);

 private:
  bool handleUserTabPost(httpd::ResponseWriter& w, httpd::Request& r, const std::string& user);
  void handleUserAccountUpdate(httpd::ResponseWriter& w, httpd::Request& r,
                               const model::Account& acct);
  bool maybeRebuildJail(httpd::ResponseWriter& w, httpd::Request& r, const model::Account& acct,
                        bool wasJailed, const std::string& oldProfile);
  base::Result<void> runJailRebuild(job::Job& log, const model::Account& acct);
  void render(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s,
              const model::Account& acct);

  AccountPageDeps deps;
};

}  // namespace panel::server
