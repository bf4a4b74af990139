// The accounts area: the account work with its fall-back, the Users, account and plans pages,
// cron and the jails page.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/account/account.h"
#include "internal/appsvc/governance.h"
#include "internal/cron/cron.h"
#include "internal/db/dbadmin.h"
#include "internal/db/manager.h"
#include "internal/dns/manager.h"
#include "internal/dns/zone.h"
#include "internal/ftp/ftp.h"
#include "internal/mail/manager.h"
#include "internal/mail/webmailhosts.h"
#include "internal/pg/manager.h"
#include "internal/server/accounts/account.h"
#include "internal/server/accounts/account_pick.h"
#include "internal/server/accounts/account_work.h"
#include "internal/server/accounts/cron.h"
#include "internal/server/accounts/jails.h"
#include "internal/server/accounts/plans.h"
#include "internal/server/accounts/users.h"
#include "internal/server/page_kit.h"
#include "internal/server/server.h"
#include "internal/server/userprefs.h"
#include "internal/server/wire/wire.h"
#include "internal/site/lifecycle.h"
#include "internal/site/manager.h"

namespace panel::server {

// The cast holds because wireAccounts stores a PanelAccountWork in s.accountWork. Putting another
// type there would make this and the two functions below undefined, and so would a call before
// wireAccounts has run.
void refreshJailsPHP(Server& s, base::Writer& log) {
  static_cast<PanelAccountWork&>(*s.accountWork).refreshJailsPHP(log);
}

void refreshJailsPostgres(Server& s, base::Writer& log) {
  static_cast<PanelAccountWork&>(*s.accountWork).refreshJailsPostgres(log);
}

void unmountJailsPostgres(Server& s, base::Writer& log) {
  static_cast<PanelAccountWork&>(*s.accountWork).unmountJailsPostgres(log);
}

// Objects are created in the order in which they use each other: the account work first, then the
// cache of importable users, the users page and the account page that refers to it. The page
// dependencies are mostly references bound here, so the store, jobs, kit, plans, usage, cron and
// account managers must exist before this call.
void wireAccounts(Server& s) {
  // Looks up the governance object when a change is made, not at wiring. Its result is dropped, so
  // the pages learn nothing from this hook about how the reconcile went.
  auto governReconcile = [&s](const std::string& title, const std::function<void()>& change) {
    (void)s.governance->governReconcile(title, change);
  };
  // The work owns its fall-back object. Site deletion calls siteLife for each request instead of
  // keeping what it returns.
  auto work = std::make_unique<PanelAccountWork>(AccountWorkDeps{
      .store = *s.store,
      .accounts = *s.accountMgr,
      .deleteSite = [&s](const std::string& id,
                         base::Writer& log) { return siteLife(s).DeleteSite(id, log); },
      .fallback = std::make_unique<PendingAccountWork>(
          s.applyWeb, [&s](const std::string& user) { s.crons->removeAccountCron(user); })});
  // Taken before the move because the jails page needs the concrete type, which s.accountWork no
  // longer shows. Moving a unique_ptr leaves the object where it is, so the reference holds as
  // long as s.accountWork keeps this object.
  PanelAccountWork& jailWork = *work;
  s.accountWork = std::move(work);
  auto notifyAdmins = [&s](std::string_view category, std::string_view level,
                           std::string_view title,
                           std::string_view text) { s.notifyAdmins(category, level, title, text); };
  // One cache serves both the users page and the account picker, so the two offer the same users.
  s.importableUsers = std::make_unique<ImportableCache>(*s.accountMgr);
  s.usersPage = std::make_unique<UsersPage>(
      UsersPageDeps{.cfg = s.cfg,
                    .store = *s.store,
                    .jobs = *s.jobs,
                    .kit = *s.kit,
                    .accounts = *s.accountMgr,
                    .importable = *s.importableUsers,
                    .plans = *s.plans,
                    .usage = *s.usage,
                    .work = *s.accountWork,
                    .notifyAdmins = notifyAdmins,
                    .sendWelcome = [&s](std::string_view name, std::string_view address) {
                      return sendWelcomeMail(s, name, address);
                    }});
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
            // The page's hook takes the log first, the mail manager takes it last.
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

namespace panel::server {
namespace {

using Names = base::Result<std::vector<std::string>>;

// The daemons of a subsystem take the records' removal when they apply them; a failed apply is
// the subsystem's next apply's to heal, the records being gone already.
void applyAfterRemoval(base::Writer& log, std::string_view what, base::Result<void> applied) {
  // Writes a line such as "mail: apply: " followed by the error and does not report the failure to
  // the caller, so the removal goes on. A log that cannot be written is ignored as well.
  if (!applied)
    base::Ignore(log.Write(fmt::format("{}: apply: {}\n", what, applied.error().message())));
}

// One entry for each kind of thing an account can own. A Remove may run again after an earlier try
// failed halfway, so it has to succeed when part or all of its things are gone. An empty List
// marks a kind that is removed without being shown.
std::vector<account::OwnedKind> accountsOwnedKinds(Server& s) {
  // Databases and their users go together; the second kind finds nothing left to do.
  auto removeMySQL = [&s](std::string_view owner, base::Writer&) -> base::Result<void> {
    // The second value tells whether the server is installed. Without it there is nothing to
    // remove, and that counts as success, so accounts can be deleted on a host that never had
    // MySQL.
    if (!s.mysql->Installed().second) return {};
    return s.mysql->RemoveAccount(owner);
  };
  auto removePostgres = [&s](std::string_view owner, base::Writer& log) -> base::Result<void> {
    if (!s.pgMgr->Installed().second) return {};
    // Unlike the MySQL removal this one also needs the account's home directory and the log.
    return s.pgMgr->RemoveAccount(owner, s.accountMgr->OwnerHome(owner), log);
  };
  return {
      {.Kind = "sites",
       .List = [&s](std::string_view owner) -> Names {
         std::vector<std::string> out;
         // A failed read leaves through TRY as an error and is not shown as an empty list, which
         // would look like an account without sites.
         for (const model::Site& site : TRY(siteRecords(s).ListByOwner(owner)))
           out.push_back(site.Domain);
         return out;
       },
       .Remove = [&s](std::string_view owner, base::Writer& log) -> base::Result<void> {
         // Every site is tried; the first failure keeps the account for another try.
         base::Result<void> first;
         for (const model::Site& site : TRY(siteRecords(s).ListByOwner(owner))) {
           // `first` is true until an error is put in it, so later failures do not replace it. If
           // sites a, b and c are tried and b and c fail, c is still attempted and the result
           // names b.
           if (auto done = s.accountWork->deleteSite(log, site); !done && first)
             first = base::Err("site {}: {}", site.Domain, done.error().message());
         }
         return first;
       }},
      {.Kind = "cage",
       .List = {},
       .Remove =
           [&s](std::string_view owner, base::Writer& log) {
             return s.accountWork->removeCage(log, std::string(owner));
           }},
      {.Kind = "cron jobs",
       .List = [&s](std::string_view owner) -> Names {
         std::vector<std::string> out;
         // A cron job is shown by its schedule and command, for example "0 3 * * * /bin/true".
         for (const model::CronJob& j : s.crons->listCronJobs(owner))
           out.push_back(j.Schedule + " " + j.Command);
         return out;
       },
       .Remove = [&s](std::string_view owner,
                      base::Writer&) { return s.crons->deleteAccountCron(owner); }},
      {.Kind = "mail forwarders",
       .List = [&s](std::string_view owner) -> Names {
         std::vector<std::string> out;
         for (const model::Forward& f : TRY(s.mail->ListForwardsByOwner(owner)))
           out.push_back(f.Source);
         return out;
       },
       .Remove = [&s](std::string_view owner, base::Writer& log) -> base::Result<void> {
         auto forwards = TRY(s.mail->ListForwardsByOwner(owner));
         // Unlike the sites, this stops at the first failure and skips the apply. The forward that
         // failed is still listed on the next try, so that try has something to delete and its
         // apply also covers those deleted before.
         for (const model::Forward& f : forwards) TRY(s.mail->DeleteForward(f.Source));
         // Applied once after the deletions, and not at all for an account without forwards, so
         // that its removal leaves the mail daemons alone.
         if (!forwards.empty()) applyAfterRemoval(log, "mail", s.mail->Apply(log));
         return {};
       }},
      {.Kind = "mailboxes",
       .List = [&s](std::string_view owner) -> Names {
         std::vector<std::string> out;
         for (const model::Mailbox& b : TRY(s.mail->ListByOwner(owner))) out.push_back(b.Address);
         return out;
       },
       .Remove = [&s](std::string_view owner, base::Writer& log) -> base::Result<void> {
         auto boxes = TRY(s.mail->ListByOwner(owner));
         // Follows the forwarders' pattern: delete one by one, stop at a failure, apply once at
         // the end.
         for (const model::Mailbox& b : boxes) TRY(s.mail->Delete(b.Address));
         if (!boxes.empty()) applyAfterRemoval(log, "mail", s.mail->Apply(log));
         return {};
       }},
      {.Kind = "mail domains",
       .List = [&s](std::string_view owner) -> Names {
         std::vector<std::string> out;
         for (const model::MailDomain& d : s.mail->ListDomainsByOwner(owner))
           out.push_back(d.Domain);
         return out;
       },
       .Remove = [&s](std::string_view owner, base::Writer&) -> base::Result<void> {
         // Deletes the records straight from the store, where a domain's name is its key. A record
         // that vanished since the list was read is no error, and no apply follows here.
         for (const model::MailDomain& d : s.mail->ListDomainsByOwner(owner))
           TRY(deleteIfThere(*s.store, mail::kDomainKind, d.Domain));
         return {};
       }},
      {.Kind = "FTP accounts",
       .List = [&s](std::string_view owner) -> Names {
         std::vector<std::string> out;
         for (const model::FTPUser& u : TRY(s.ftp->ListByOwner(owner))) out.push_back(u.Name);
         return out;
       },
       .Remove = [&s](std::string_view owner, base::Writer& log) -> base::Result<void> {
         auto users = TRY(s.ftp->ListByOwner(owner));
         for (const model::FTPUser& u : users) TRY(s.ftp->Delete(u.Name));
         // As with mail, a failed apply only reaches the log, while a failed deletion above ends
         // the removal with an error.
         if (!users.empty()) applyAfterRemoval(log, "FTP", s.ftp->Apply(log));
         return {};
       }},
      {.Kind = "MySQL databases",
       .List = [&s](std::string_view owner) -> Names {
         std::vector<std::string> out;
         // A missing server gives an empty list, in step with removeMySQL, which then has nothing
         // to do.
         if (!s.mysql->Installed().second) return out;
         for (const db::Database& d : TRY(s.mysql->Databases(owner))) out.push_back(d.Name);
         return out;
       },
       .Remove = removeMySQL},
      {.Kind = "MySQL users",
       .List = [&s](std::string_view owner) -> Names {
         std::vector<std::string> out;
         if (!s.mysql->Installed().second) return out;
         // MySQL tells users apart by name and host together, so one name allowed from two hosts
         // gives two entries.
         for (const db::DBUser& u : TRY(s.mysql->DBUsers(owner)))
           out.push_back(u.Name + "@" + u.Host);
         return out;
       },
       .Remove = removeMySQL},
      {.Kind = "PostgreSQL databases",
       .List = [&s](std::string_view owner) -> Names {
         std::vector<std::string> out;
         if (!s.pgMgr->Installed().second) return out;
         // Databases and, below, roles are shown by the Full field of their records.
         for (const pg::DB& d : TRY(s.pgMgr->DatabaseNames(owner))) out.push_back(d.Full);
         return out;
       },
       .Remove = removePostgres},
      {.Kind = "PostgreSQL roles",
       .List = [&s](std::string_view owner) -> Names {
         std::vector<std::string> out;
         // The same question as in removePostgres, so the list and the removal agree on a host
         // without PostgreSQL.
         if (!s.pgMgr->Installed().second) return out;
         for (const pg::Role& r : TRY(s.pgMgr->Roles(owner))) out.push_back(r.Full);
         return out;
       },
       .Remove = removePostgres},
      {.Kind = "webmail hosts",
       .List = [&s](std::string_view owner) -> Names {
         std::vector<std::string> out;
         for (const model::WebmailHost& h : s.webmailHosts->listWebmailHosts(owner))
           out.push_back(h.Host);
         return out;
       },
       .Remove = [&s](std::string_view owner, base::Writer& log) -> base::Result<void> {
         auto hosts = s.webmailHosts->listWebmailHosts(owner);
         for (const model::WebmailHost& h : hosts) TRY(s.webmailHosts->Delete(h.Host));
         // Webmail hosts are served by the web server, so it is the web configuration that is
         // applied, and only when a host was deleted.
         if (!hosts.empty()) applyAfterRemoval(log, "web", s.applyWeb(log));
         return {};
       }},
      {.Kind = "DNS zones",
       .List = [&s](std::string_view owner) -> Names {
         std::vector<std::string> out;
         // The zones come from siteZones, which the removal below asks as well, so both work on
         // the same set.
         for (const dns::Zone& z : siteZones(s).Zones(owner)) out.push_back(z.Name);
         return out;
       },
       .Remove = [&s](std::string_view owner,
                      base::Writer&) { return siteZones(s).DeleteOwnerZones(owner); }},
      {.Kind = "profile",
       .List = [&s](std::string_view owner) -> Names {
         std::vector<std::string> out;
         // Both records are stored under the account's name, so the kind is listed instead: at
         // most two entries, one for the profile and one for the preferences.
         for (std::string_view kind : {kProfileKind, kUserPrefsKind})
           if (s.store->Exists(kind, owner)) out.push_back(std::string(kind));
         return out;
       },
       .Remove = [&s](std::string_view owner, base::Writer&) -> base::Result<void> {
         // If this deletion fails the preferences stay for now; on the next try a profile that is
         // already gone does not stop their removal.
         TRY(deleteIfThere(*s.store, kProfileKind, owner));
         return deleteIfThere(*s.store, kUserPrefsKind, owner);
       }},
  };
}

}  // namespace

// A lookup that fails gives nullopt whatever the reason, so a caller cannot tell a missing account
// from one that could not be read. The returned function refers to the server and must not outlive
// it.
model::OwnerAccountOf ownerAccountsOf(Server& s) {
  return [&s](std::string_view owner) -> std::optional<model::Account> {
    auto acct = s.accountMgr->Get(owner);
    if (!acct) return std::nullopt;
    return std::move(*acct);
  };
}

// Hands the account manager the complete list in one call, so a new kind belongs in one of the
// functions gathered here. The account manager must exist; what the kinds work on is looked up
// when an account is listed or removed.
void wireAccountRemoval(Server& s) {
  // The keys and sessions go first, so that nothing of the account is used while the rest goes.
  std::vector<account::OwnedKind> kinds = accessOwnedKinds(s);
  // The functions share one signature, so their addresses can be looped over. The kinds are
  // appended in this order: accounts, backups, migration.
  for (auto* more : {&accountsOwnedKinds, &backupsOwnedKinds, &migrationOwnedKinds})
    for (account::OwnedKind& k : (*more)(s)) kinds.push_back(std::move(k));
  s.accountMgr->SetOwnedKinds(std::move(kinds));
}

base::Result<void> deleteIfThere(state::Store& store, std::string_view kind,
                                 std::string_view name) {
  // Tries the deletion and forgives just the "does not exist" error, instead of asking Exists
  // first, so a record that disappears in between is no failure. Other errors go back to the
  // caller. This is what lets an account's removal be repeated.
  if (auto gone = store.Delete(kind, name); !gone && !base::IsNotExist(gone.error())) return gone;
  return {};
}

}  // namespace panel::server
