/*
 * Moves accounts into and out of their cages and keeps each login shell in step with that.
 * applyJail asks caged() which way to go: jailBuild and the PHP setup, with putBackUncaged undoing
 * a failed first build, or a teardown. The resulting shell then goes into the record. Three
 * background tasks repair the same state at start-up, and the fan-outs walk the accounts after PHP
 * and database changes. They share deps.accounts, so a record is read afresh just before it is
 * changed.
 */
#include "internal/server/accounts/account_work.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/go_format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/jail/cage.h"
#include "internal/jail/mounts.h"
#include "internal/jail/profiles.h"
#include "internal/system/admin.h"

namespace panel::server {

using base::Quote;

// The tasks hold this and read deps, so they must end before the members are destroyed. They take
// no notice of a stop request: destruction waits until their walks over the accounts are done.
PanelAccountWork::~PanelAccountWork() {
  for (auto& t : reconcilers)
    if (t.joinable()) t.join();
}

base::Result<void> PanelAccountWork::deleteSite(base::Writer& log, const model::Site& site) {
  return deps.deleteSite(site.ID, log);
}
base::Result<void> PanelAccountWork::removeCron(base::Writer& log, const std::string& user) {
  return deps.fallback->removeCron(log, user);
}
base::Result<void> PanelAccountWork::applyWeb(base::Writer& log) {
  return deps.fallback->applyWeb(log);
}

bool PanelAccountWork::caged(const model::Account& acct) const { return deps.accounts.Caged(acct); }

base::Result<void> PanelAccountWork::jailBuild(const model::Account& acct, base::Writer& log) {
  if (!jail::Installed()) TRY(jail::Install(log));
  model::JailProfile profile = jail::LookupProfile(deps.store, acct.JailProfile);
  std::string home = acct.Home;
  int64_t uid = acct.UID, gid = acct.GID;
  // UID 0 means not recorded here, never root. Both ids are then taken from the system, so that
  // they come from one entry; with a recorded home and UID 0, the home stays and only the ids
  // change.
  if (home.empty() || uid == 0) {
    auto ids = TRY(system::Lookup(acct.Username));
    if (home.empty()) home = ids.Home;
    if (uid == 0) uid = ids.UID, gid = ids.GID;
  }
  return jail::BuildCage(acct.Username, uid, gid, home, profile.Sections, profile.Extra, log);
}

base::Result<void> PanelAccountWork::applyJail(base::Writer& log, const model::Account& given) {
  // The job may have waited in its lane: the record as it is now decides, not the copy taken
  // when the job was queued.
  model::Account acct =
      TRY_WRAP(deps.accounts.Get(given.Username), "load account {}", Quote(given.Username));
  std::string shell = acct.Shell;
  if (caged(acct)) {
    // A cage refused half way (a process keeps the account where it is) must not leave the
    // chroot shell the record's change set in passwd, over a home that never moved.
    const bool hadCage = jail::CageReady(acct.Username);
    if (auto built = jailBuild(acct, log); !built) {
      // Only a first build is undone: for an account already living in a cage the undo would
      // remove that cage and clear its jailed flag. The job fails with the build's error either
      // way.
      if (!hadCage) putBackUncaged(acct, log);
      return built;
    }
    TRY(jail::SetupPHP(acct.Username, acct.PHPVersion, log));
    shell = std::string(jail::kJkChrootsh);
  } else if (jail::Installed() && jail::CageExists(acct.Username)) {
    // Only an account that has or had a cage is released: an ordinary account's home keeps
    // its owner. A record still naming the chroot shell gets the shell its plan gives.
    if (shell == jail::kJkChrootsh) {
      shell = account::LoginShell(acct.Suspended, false, deps.accounts.EffectivePlan(acct));
    }
    std::string home = acct.Home;
    if (home.empty()) home = TRY(system::Lookup(acct.Username)).Home;
    TRY(jail::TeardownCage(acct.Username, acct.GID, home, shell, log));
  } else {
    TRY(log.Write(fmt::format(
        "==> {} runs without a cage (a cage needs the jailed flag, no suspension and a plan "
        "with shell access) — nothing to build or release\n",
        acct.Username)));
  }
  // An unchanged shell needs no write. Otherwise the record is read once more, because Save takes
  // a whole record and writing acct back would undo edits made while the cage was being built.
  if (shell == acct.Shell) return {};
  model::Account now =
      TRY_WRAP(deps.accounts.Get(acct.Username), "load account {}", Quote(acct.Username));
  now.Shell = shell;
  return deps.accounts.Save(now);
}

void PanelAccountWork::putBackUncaged(const model::Account& acct, base::Writer& log) {
  const std::string shell =
      account::LoginShell(acct.Suspended, false, deps.accounts.EffectivePlan(acct));
  jail::RemoveCage(acct.Username, log);
  // Failures are gathered rather than returned, so that a failed SetShell doesn't keep the record
  // from being corrected. The caller already has the build's error to return.
  std::vector<std::string> failed;
  if (auto r = system::SetShell(acct.Username, shell); !r)
    failed.push_back("login shell: " + r.error().message());
  if (auto now = deps.accounts.Get(acct.Username)) {
    // With the flag left set, caged() could still say yes, and reconcileJailShells would put the
    // chroot shell back at the next start.
    now->Jailed = false;
    now->Shell = shell;
    if (auto r = deps.accounts.Save(*now); !r) failed.push_back("record: " + r.error().message());
  } else {
    failed.push_back("record: " + now.error().message());
  }
  if (failed.empty()) {
    base::Ignore(log.Write(fmt::format(
        "==> {} stays uncaged: login shell {} and the record put back\n", acct.Username, shell)));
  } else {
    base::Ignore(log.Write(fmt::format("!! {} could not be put back uncaged: {}\n", acct.Username,
                                       fmt::join(failed, "; "))));
  }
}

base::Result<void> PanelAccountWork::removeCage(base::Writer& log, const std::string& user) {
  // Whatever RemoveCage meets, the caller gets success, so an account deletion can go on to its
  // next step.
  jail::RemoveCage(user, log);
  return {};
}

std::vector<model::Account> PanelAccountWork::jailedShellAccounts() const {
  std::vector<model::Account> out;
  auto all = deps.accounts.List();
  if (!all) return out;
  for (auto& a : *all)
    if (caged(a)) out.push_back(std::move(a));
  return out;
}

void PanelAccountWork::startReconcilers() {
  // The tasks run side by side in no fixed order, and each lists the accounts for itself. Call
  // this once: a second call would add three more tasks.
  reconcilers.emplace_back([this] { reconcileJailShells(); });
  reconcilers.emplace_back([this] { reconcileCages(); });
  reconcilers.emplace_back([this] { reconcileAccountDirs(); });
}

void PanelAccountWork::reconcileAccountDirs() {
  auto all = deps.accounts.List();
  if (!all) return;
  for (const auto& a : *all) {
    if (a.GID <= 0) continue;
    if (auto r = system::EnsureAccountDirs(a.Username, a.GID); !r)
      base::Logf("accounts: the directories of {}: {}", Quote(a.Username), r.error().message());
  }
}

void PanelAccountWork::reconcileJailShells() {
  auto all = deps.accounts.List();
  if (!all) return;
  for (auto& a : *all) {
    if (!caged(a)) continue;
    // The system's shell is compared, not the record's, since the record can name the chroot shell
    // while the login has another. The record is then written only after ConfineLogin has worked.
    std::string found = system::CurrentShell(a.Username);
    if (found == jail::kJkChrootsh) continue;
    base::NullWriter quiet;
    if (auto r = jail::ConfineLogin(a.Username, quiet); !r) {
      base::Logf("jail: heal login shell for {}: {}", Quote(a.Username), r.error().message());
      continue;
    }
    if (auto now = deps.accounts.Get(a.Username)) {
      now->Shell = std::string(jail::kJkChrootsh);
      base::Ignore(deps.accounts.Save(*now));
    }
    base::Logf("jail: restored chroot login shell for {} (was an un-chrooted {})",
               Quote(a.Username), Quote(found));
  }
}

void PanelAccountWork::reconcileCages() {
  auto cagedAccounts = jailedShellAccounts();
  if (cagedAccounts.empty()) return;
  base::StringWriter collected;
  // The cages' LXCFS mounts depend on the host side. When that can't be had, the login slice and
  // both LXCFS steps are skipped, while the mail setup still runs for each cage.
  bool lxcfs = static_cast<bool>(jail::EnsureLXCFS(collected));
  if (lxcfs) jail::EnsureLoginSlice(collected);
  for (const auto& a : cagedAccounts) {
    base::StringWriter discard;
    jail::SetupMail(a.Username, discard);
    if (lxcfs) {
      jail::SetupLXCFS(a.Username, discard);
      jail::RemountLXCFS(a.Username, discard);
    }
  }
  if (std::string_view text = base::TrimSpace(collected.str()); !text.empty())
    base::Logf("reconcileCages: {}", text);
}

void PanelAccountWork::refreshJailsPHP(base::Writer& log) {
  for (const auto& a : jailedShellAccounts())
    base::Ignore(jail::SetupPHP(a.Username, a.PHPVersion, log));
}

void PanelAccountWork::remountJailsMySQL(base::Writer& log) {
  auto all = deps.accounts.List();
  if (!all) return;
  for (const auto& a : *all) {
    // The test reads the record's flag and shell instead of asking caged(), so a jailed account
    // whose record names another shell is passed over, and its plan isn't consulted here.
    if (a.Jailed && a.Shell == jail::kJkChrootsh) base::Ignore(jail::RemountMySQL(a.Username, log));
  }
}

void PanelAccountWork::refreshJailsPostgres(base::Writer& log) {
  for (const auto& a : jailedShellAccounts()) jail::SetupPostgres(a.Username, log);
}

void PanelAccountWork::unmountJailsPostgres(base::Writer& log) {
  for (const auto& a : jailedShellAccounts()) jail::UnmountPostgres(a.Username, log);
}

}  // namespace panel::server
