#pragma once
// Hosting accounts: a system user of the host with a record of kind "accounts" (named by the
// user name) that ties it to a plan, slice limits, a cage choice and a suspension state. The
// Manager owns the record and the host objects behind it: the user and its private group, the
// home layout, the slice unit "hosting-<user>.slice", the disk quota and the login shell. It
// keeps the decoded records in memory while their stored text is unchanged
// (state::DecodedRecords). Address grants and revocations load, change and save under the
// manager's grant lock, so that two grants at once never lose one another; every other write
// loads, changes and saves one record through the state store, the later save winning.
//
//   account::Manager accounts(store, cfg, plans, neighbours);
//   model::Account a = TRY(accounts.Create("alice", "Gold", std::nullopt, ""));
//   model::Plan effective = accounts.EffectivePlan(a);
//
// Only users whose id lies in [1000, 65000) can be adopted, changed or deleted: the host's own
// service accounts (root, daemon, www-data, ...) are out of reach whatever record names them.
// Nothing done to a home follows a symbolic link inside it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/account/holdings.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/model/account.h"
#include "internal/plan/plan.h"
#include "internal/state/decoded.h"
#include "internal/state/state.h"

namespace panel::account {

inline constexpr std::string_view kKind = "accounts";
inline constexpr std::string_view kNoLogin = "/usr/sbin/nologin";
inline constexpr std::string_view kCageShell = "/usr/sbin/jk_chrootsh";
inline constexpr std::string_view kBash = "/bin/bash";
// The range of user ids an account may have.
inline constexpr int64_t kFirstUID = 1000;
inline constexpr int64_t kEndUID = 65000;

// The plan of an account whose plan record is missing, and of a user without an account:
// "Default", language "en", 10 forward destinations, everything else unlimited or not allowed.
model::Plan BuiltinPlan();

// The login shell of an account state under a plan: nologin when suspended or without shell
// access, else the cage shell for a jailed account and bash for any other.
std::string LoginShell(bool suspended, bool jailed, const model::Plan& plan);

// Whether the account lives in a cage: its jailed flag is set, it is not suspended and its
// effective plan grants a shell. Everything that builds, enters or releases a cage (the cage
// job, cron, the applications) asks this one rule, so that no part runs an account in a cage
// another part never builds.
bool Caged(const model::Account& acct, const model::Plan& effective);

// The checks of a new account's user name, before anything is made: the user-name rule, no
// underscore, not a reserved service name, no such system user and no such record.
base::Result<void> CheckNewUsername(std::string_view user, const state::Store& store);

// The work of neighbouring subsystems that an account change needs. The stand-in PendingWork
// does nothing and says so in the log it is given.
class Neighbours {
 public:
  virtual ~Neighbours() = default;
  // Removes the account's cron schedule file and cron data.
  virtual base::Result<void> RemoveCron(base::Writer& log, const std::string& user) = 0;
  // Rewrites the account's cron schedule from its record: a suspension takes the schedule away
  // at once and lifting it brings the schedule back.
  virtual base::Result<void> ApplyCron(base::Writer& log, const std::string& user) = 0;
};

class PendingWork : public Neighbours {
 public:
  base::Result<void> RemoveCron(base::Writer& log, const std::string& user) override;
  base::Result<void> ApplyCron(base::Writer& log, const std::string& user) override;
};

// What Update changes; every member left empty keeps the account's value.
struct Change {
  std::string Plan;
  std::string PHPVersion;
  std::string JailProfile;
  std::optional<bool> Jailed;
  // Setting it also clears the traffic suspension.
  std::optional<bool> Suspended;
  // The overrides plan and the TOML keys taken from it; given with no keys, the overrides go.
  struct OverrideSet {
    std::optional<model::Plan> Values;
    std::vector<std::string> Keys;
  };
  std::optional<OverrideSet> Overrides;
  std::string Password;
};

class Manager {
 public:
  // neighbours may be null: the stand-in is used.
  Manager(state::Store& store, config::Store& cfg, plan::Manager& plans,
          Neighbours* neighbours = nullptr);

  // Every account record, sorted by user name. One unreadable record fails the whole list.
  base::Result<std::vector<model::Account>> List() const;
  // As List, shared with other readers (no copy of the records).
  base::Result<std::shared_ptr<const std::vector<model::Account>>> All() const;
  // The user names of every account (the record names), sorted; reads no record.
  base::Result<std::vector<std::string>> Names() const;
  // As Names, shared with other readers (no copy of the names).
  base::Result<std::shared_ptr<const std::vector<std::string>>> SharedNames() const;
  // The record of a user name; a name that is no valid record name fails before any file read.
  base::Result<model::Account> Get(std::string_view user) const;
  // The home of the account: its record's, else "/home/<user>".
  std::string OwnerHome(std::string_view user) const;
  // The account's plan with its overrides applied; BuiltinPlan when the plan record is missing.
  model::Plan EffectivePlan(const model::Account& acct) const;
  // As EffectivePlan, over the plan record the caller has read already (null: none), so that a
  // list of every account reads each plan once, not once per account.
  static model::Plan EffectivePlan(const model::Account& acct, const model::Plan* stored);
  // Caged over the account's effective plan.
  bool Caged(const model::Account& acct) const;

  // Makes a new account: the system user (home /home/<user>), the home layout, the record, the
  // slice and quota, and the password when not empty. plan empty means "Default"; jailed absent
  // means the provisioning default. A failure after the user exists undoes the user, the home
  // when this call made it, and the record.
  base::Result<model::Account> Create(std::string_view user, std::string_view plan,
                                      std::optional<bool> jailed, std::string_view password);
  // Adopts an existing system user (id in [1000, 65000), not an administrator login, not a
  // reserved or restricted name). A failure never removes the user or its home.
  base::Result<model::Account> Import(std::string_view user, std::string_view plan,
                                      std::optional<bool> jailed, std::string_view password);
  // Applies a change: record, login shell, login lock, password, slice and quota, and the cron
  // schedule when the suspension changes. A failure after the record is saved leaves it saved.
  base::Result<model::Account> Update(std::string_view user, const Change& change);
  // Sets or lifts the automatic traffic suspension (both suspension flags follow on), with the
  // cron schedule.
  base::Result<model::Account> SetTrafficSuspended(std::string_view user, bool on);
  // Removes everything of the other subsystems that names the account (the owned kinds, in
  // their order), stops its processes, removes its slice, its system user, its home when asked
  // (only a directory /home/<name>) and its record, and returns what it removed, in order. A
  // home that is kept moves to /home/<name>.deleted-<UTC time>, closed to everyone but root, where
  // no later account of the name takes it over. The first kind that fails to go keeps the
  // account with its record, so that the deletion can be repeated; what went stays gone.
  base::Result<std::vector<std::string>> Delete(std::string_view user, bool removeHome,
                                                base::Writer* log = nullptr);
  // The other subsystems' records of an account, removed by Delete in this order and checked by
  // CheckNewName. Set once while the server is wired, before any request.
  void SetOwnedKinds(std::vector<OwnedKind> kinds) { owned = std::move(kinds); }
  // What names user, kind by kind in the owned kinds' order; kinds holding nothing are left out.
  std::vector<Holding> Holdings(std::string_view user) const;
  // CheckNewUsername, and then a refusal naming what the name still owns of an earlier account.
  base::Result<void> CheckNewName(std::string_view user) const;
  // The accounts on a plan (by identifier), in List order; empty on any failure.
  std::vector<model::Account> PlanUsers(std::string_view plan) const;
  // As PlanUsers, but a failing list is an error, for callers that need "not in use" for sure.
  base::Result<std::vector<model::Account>> PlanUsersChecked(std::string_view plan) const;
  // Re-applies a plan to each of its accounts: limits, login shell, cron permission, slice and
  // quota. Returns the number done and the first failure ("<user>: <error>").
  std::pair<int, base::Result<void>> ReapplyPlan(std::string_view plan,
                                                 base::Writer* log = nullptr);
  // Deletes a plan that no account uses; refused when the accounts cannot be listed.
  base::Result<void> DeletePlan(std::string_view plan);
  // Writes the record as it stands; no host change.
  base::Result<void> Save(const model::Account& acct);

  // Lets the account bind sites to ip: nothing when its effective plan allows every address or
  // lists ip already, else ip joins the account's own allowed_ips override (started from the
  // effective plan's list). The load or save error is returned.
  base::Result<void> GrantIP(std::string_view user, std::string_view ip);
  // Takes ip out of every plan's allowed list, then out of every account's override (the
  // override stays, even when empty). A listing error ends that half silently.
  void RevokeIPEverywhere(std::string_view ip);

 private:
  base::Result<model::Account> adopt(std::string_view user, const model::Plan& plan,
                                     std::optional<bool> jailed, bool created);
  base::Result<void> applySystem(const model::Account& acct);
  base::Result<void> checkManageable(std::string_view user) const;
  void cleanupFailed(const std::string& user, bool homeCreated);

  state::Store& store;
  state::DecodedRecords<model::Account> records;
  config::Store& cfg;
  plan::Manager& plans;
  Neighbours* neighbours;
  PendingWork pending;
  std::vector<OwnedKind> owned;
  std::mutex grantMu;  // serialises the load, change and save of GrantIP and RevokeIPEverywhere
};

// Removes the home directory of an account: only a path that is lexically /home/<one name>
// (not ".", "..") and is a real directory, not a symbolic link; entries inside are removed
// through directory handles without following any link. Mounts inside are detached first.
base::Result<void> RemoveHome(std::string_view home);

// Ends every process whose real or effective user id is uid; the number signalled. Ids below
// kFirstUID are refused.
int KillUserProcesses(int64_t uid);

}  // namespace panel::account
