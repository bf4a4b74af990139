#pragma once
// The administrators' Users page ("/app/users", section "users"): the hosting accounts
// searched, sorted and paged on the server, and the three actions posted to the same path:
// create (a job whose log shows each step), adopt an existing system user, and delete with the
// typed confirmation. The account manager does the host work, the deletion of everything that
// names the account included; this page adds the profile e-mail, the welcome mail, the audit
// notifications and the cage job of a jailed account.
//
//   UsersPage users(deps);
//   users.handleUsers(w, r, kit.appPageFor(&r, s, "users", "Users"));

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/account/account.h"
#include "internal/auth/session.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/job/manager.h"
#include "internal/model/account.h"
#include "internal/model/site.h"
#include "internal/plan/plan.h"
#include "internal/server/accounts/importable.h"
#include "internal/server/respond.h"
#include "internal/state/state.h"
#include "internal/system/admin.h"
#include "internal/tmpl/tmpl.h"
#include "internal/usage/usage.h"
#include "internal/web/page.h"

namespace panel::server {

class PageKit;

inline constexpr int64_t kUsersPerPage = 25;

// The work of subsystems an account change reaches into. PendingAccountWork stands in for
// those not built yet: it changes nothing and says so in the log it is given.
class AccountWork {
 public:
  virtual ~AccountWork() = default;
  // Removes a site: its record, web configuration files and application.
  virtual base::Result<void> deleteSite(base::Writer& log, const model::Site& site) = 0;
  // Builds (jailed) or releases (not jailed) the account's cage; saves the account it is given.
  virtual base::Result<void> applyJail(base::Writer& log, const model::Account& acct) = 0;
  virtual base::Result<void> removeCage(base::Writer& log, const std::string& user) = 0;
  virtual base::Result<void> removeCron(base::Writer& log, const std::string& user) = 0;
  // Rebuilds and applies the web configuration of every site.
  virtual base::Result<void> applyWeb(base::Writer& log) = 0;
};

class PendingAccountWork : public AccountWork {
 public:
  using WebApply = std::function<base::Result<void>(base::Writer& log)>;
  using CronRemove = std::function<void(const std::string& user)>;
  // The web apply and the cron removal are the panel's own; the rest stands in.
  explicit PendingAccountWork(WebApply web, CronRemove cron = {})
      : web(std::move(web)), cron(std::move(cron)) {}
  base::Result<void> deleteSite(base::Writer& log, const model::Site& site) override;
  base::Result<void> applyJail(base::Writer& log, const model::Account& acct) override;
  base::Result<void> removeCage(base::Writer& log, const std::string& user) override;
  base::Result<void> removeCron(base::Writer& log, const std::string& user) override;
  base::Result<void> applyWeb(base::Writer& log) override;

 private:
  WebApply web;
  CronRemove cron;
};

// The list's plain steps.
// Accounts whose user name or plan name contains text, both lower-cased; all when text is empty.
// The list points into accounts.
std::vector<const model::Account*> filterAccounts(const std::vector<model::Account>& accounts,
                                                  std::string_view text);
struct SortChoice {
  std::string key;  // "user", "plan", "disk", "traffic" or "created"
  bool desc = false;
};
SortChoice usersSortOf(const httpd::Request& r);
// A stable sort; descending swaps the operands, so ties keep their order both ways. accounts
// come in user-name order (the records' order), which the default sort keeps.
void sortAccounts(std::vector<const model::Account*>& accounts, const SortChoice& sort,
                  const std::function<const model::Plan&(const model::Account&)>& effective);
// 25 a page; the page parameter (blanks ignored, bad text 1) held within [1, pages].
inline Paging pageOf(int64_t total, std::string_view pageParam) {
  return pageOf(total, pageParam, kUsersPerPage);
}
// One line of the Users list. Each cell's text is made here, for the shown page's rows only, so
// that the template writes values rather than calling a sub-template per cell.
struct UserRow {
  // An allowance's cell: "used / allowed" ("∞" when unlimited), and from 90 % of the
  // allowance its level ("near" or "over") with the level's tone.
  struct Amount {
    std::string Class;  // "amount", "amount near" or "amount over"
    std::string Text;
    std::string Level, Tone;
    template <class V>
    void fields(V& v) {
      v("Class", Class);
      v("Text", Text);
      v("Level", Level);
      v("Tone", Tone);
    }
  };
  std::string Username;
  int64_t UID = 0;
  std::string Plan;  // "—" without one
  bool Jailed = false;
  bool Suspended = false;
  bool TrafficSuspended = false;
  bool HasOverrides = false;
  std::string CPU, Memory;  // the caps, "∞" when uncapped
  Amount Disk, Traffic;
  std::string Created;
  template <class V>
  void fields(V& v) {
    v("Username", Username);
    v("UID", UID);
    v("Plan", Plan);
    v("Jailed", Jailed);
    v("Suspended", Suspended);
    v("TrafficSuspended", TrafficSuspended);
    v("HasOverrides", HasOverrides);
    v("CPU", CPU);
    v("Memory", Memory);
    v("Disk", Disk);
    v("Traffic", Traffic);
    v("Created", Created);
  }
};
// The line of account a, whose effective plan is eff and whose usage is fig.
UserRow userRowOf(const model::Account& a, const model::Plan& eff, const usage::Figures& fig);

struct ImpactRow {
  std::string Label;
  int64_t Count = 0;
  std::string Href;
};

struct UsersPageDeps {
  config::Store& cfg;
  state::Store& store;
  job::Manager& jobs;
  PageKit& kit;
  account::Manager& accounts;
  // The host users the adopt form offers.
  const ImportableCache& importable;
  plan::Manager& plans;
  const usage::Collector& usage;
  AccountWork& work;
  // notifyAdmins(category, level, title, text)
  std::function<void(std::string_view, std::string_view, std::string_view, std::string_view)>
      notifyAdmins;
  std::function<base::Result<void>(std::string_view name, std::string_view address)> sendWelcome;
};

class UsersPage {
 public:
  explicit UsersPage(UsersPageDeps deps) : deps(std::move(deps)) {}

  // "/app/users": administrators only.
  void handleUsersExact(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  // The list, after running a POST through usersPost.
  void handleUsers(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);

  struct Outcome {
    std::string flash, err, target;
    std::string job;  // the create job
  };
  Outcome createAccount(httpd::Request& r, std::string_view actor);
  Outcome importAccount(httpd::Request& r, std::string_view actor);
  Outcome deleteAccount(httpd::Request& r, std::string_view actor);
  // The account page with the cage job of a jailed account ("" when not jailed); an unfinished
  // job in the account's lane is pointed at instead of starting a second.
  std::string startJailBuildRedirect(const model::Account& acct);
  // What the deletion of owner removes, kind by kind, each with the page that lists it.
  std::vector<ImpactRow> accountImpact(const web::Translate& T, std::string_view owner);

 private:
  // The create job's work.
  base::Result<void> runCreate(job::Job& j, const std::string& user, const std::string& plan,
                               bool jailed, const std::string& password, const std::string& email,
                               bool welcome, const std::string& actor);
  // true when the POST was answered.
  bool usersPost(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page,
                 std::string& err);

  UsersPageDeps deps;
};

}  // namespace panel::server
