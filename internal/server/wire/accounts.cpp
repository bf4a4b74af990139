// The accounts area: the account work with its fall-back, the Users, account and plans pages,
// cron and the jails page.

#include <utility>

#include "internal/account/account.h"
#include "internal/appsvc/governance.h"
#include "internal/cron/cron.h"
#include "internal/dns/manager.h"
#include "internal/mail/manager.h"
#include "internal/server/accounts/account.h"
#include "internal/server/accounts/account_pick.h"
#include "internal/server/accounts/account_work.h"
#include "internal/server/accounts/cron.h"
#include "internal/server/accounts/jails.h"
#include "internal/server/accounts/plans.h"
#include "internal/server/accounts/users.h"
#include "internal/server/page_kit.h"
#include "internal/server/server.h"
#include "internal/server/wire/wire.h"
#include "internal/site/lifecycle.h"
#include "internal/site/manager.h"

namespace panel::server {

void refreshJailsPHP(Server& s, base::Writer& log) {
  static_cast<PanelAccountWork&>(*s.accountWork).refreshJailsPHP(log);
}

void refreshJailsPostgres(Server& s, base::Writer& log) {
  static_cast<PanelAccountWork&>(*s.accountWork).refreshJailsPostgres(log);
}

void unmountJailsPostgres(Server& s, base::Writer& log) {
  static_cast<PanelAccountWork&>(*s.accountWork).unmountJailsPostgres(log);
}

void wireAccounts(Server& s) {
  auto governReconcile = [&s](const std::string& title, const std::function<void()>& change) {
    (void)s.governance->governReconcile(title, change);
  };
  auto work = std::make_unique<PanelAccountWork>(AccountWorkDeps{
      .store = *s.store,
      .accounts = *s.accountMgr,
      .deleteSite = [&s](const std::string& id,
                         base::Writer& log) { return siteLife(s).DeleteSite(id, log); },
      .fallback = std::make_unique<PendingAccountWork>(
          s.applyWeb, [&s](const std::string& user) { s.crons->removeAccountCron(user); })});
  PanelAccountWork& jailWork = *work;
  s.accountWork = std::move(work);
  auto notifyAdmins = [&s](std::string_view category, std::string_view level,
                           std::string_view title,
                           std::string_view text) { s.notifyAdmins(category, level, title, text); };
  s.importableUsers = std::make_unique<ImportableCache>(*s.accountMgr);
  s.usersPage = std::make_unique<UsersPage>(UsersPageDeps{
      .cfg = s.cfg,
      .store = *s.store,
      .sites = siteRecords(s),
      .dns = siteZones(s),
      .crons = *s.crons,
      .jobs = *s.jobs,
      .kit = *s.kit,
      .accounts = *s.accountMgr,
      .importable = *s.importableUsers,
      .plans = *s.plans,
      .usage = *s.usage,
      .work = *s.accountWork,
      .notifyAdmins = notifyAdmins,
      .sendWelcome = [&s](std::string_view name,
                          std::string_view address) { return sendWelcomeMail(s, name, address); },
      .endSessions = [&s](std::string_view user) { s.endSessions(user); }});
  s.accountPicker = std::make_unique<AccountPicker>(
      AccountPickerDeps{.accounts = *s.accountMgr, .importable = *s.importableUsers});
  s.accountPage = std::make_unique<AccountPage>(AccountPageDeps{
      .cfg = s.cfg,
      .store = *s.store,
      .jobs = *s.jobs,
      .kit = *s.kit,
      .accounts = *s.accountMgr,
      .plans = *s.plans,
      .users = *s.usersPage,
      .work = *s.accountWork,
      .notifyAdmins = notifyAdmins,
      .notifyUser =
          [&s](std::string_view user, std::string_view category, std::string_view level,
               std::string_view title,
               std::string_view text) { s.notifyUser(user, category, level, title, text); },
      .applyMailSuspension =
          [&s](base::Writer& log, const std::string& user, bool suspended) {
            return s.mail->ApplySuspension(user, suspended, log);
          },
      .killUnit = {},
      .governReconcile = governReconcile});
  s.plansPage = std::make_unique<PlansPage>(PlansPageDeps{.cfg = s.cfg,
                                                          .kit = *s.kit,
                                                          .accounts = *s.accountMgr,
                                                          .plans = *s.plans,
                                                          .jobs = *s.jobs,
                                                          .governReconcile = governReconcile});
  s.cronPages = std::make_unique<CronPages>(
      CronPagesDeps{.jobs = *s.jobs, .kit = *s.kit, .accounts = *s.accountMgr, .crons = *s.crons});
  s.jailsPage = std::make_unique<JailsPage>(JailsPageDeps{.cfg = s.cfg,
                                                          .store = *s.store,
                                                          .jobs = *s.jobs,
                                                          .kit = *s.kit,
                                                          .accounts = *s.accountMgr,
                                                          .work = jailWork});
}

}  // namespace panel::server
