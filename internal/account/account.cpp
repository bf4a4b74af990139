/*
 * Creates, adopts, changes and deletes hosting accounts, keeping the stored record, the system
 * user and the host's configuration in step. A change is built on a model::Account in memory,
 * saved through Save, and then carried to the host by applySystem and the shell, login and
 * password calls. Limits and login shell are derived from the plan and the account's overrides, so
 * code that changes a plan, a jail or a suspension must derive them again. Create and Import take
 * back their own work when a later step fails, while Update and SetTrafficSuspended leave the new
 * record stored. Delete runs the other way round and drops the record last, so a failed deletion
 * can be tried again.
 */
#include "internal/account/account.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/reconcile/account.h"
#include "internal/system/admin.h"
#include "internal/system/proc.h"
#include "internal/system/remove_tree.h"
#include "internal/system/system.h"

namespace panel::account {
namespace {

using base::Quote;

std::string homeFor(std::string_view user) { return "/home/" + std::string(user); }

// Half open: kFirstUID is an account's id, kEndUID is not. Import and checkManageable use it to
// keep the host's own users out.
bool inRange(int64_t uid) { return uid >= kFirstUID && uid < kEndUID; }

// The effective plan's resources with the disk quota from its disk_mb.
model::Limits limitsOf(const model::Plan& eff) {
  model::Limits l = eff.Resources;
  l.DiskQuotaMB = eff.DiskMB;
  return l;
}

// An error whose text already names its step is passed on as it is, else wrapped with it.
base::Error withStep(const base::Error& e, std::string_view step) {
  // With the step "home layout", the text "home layout: no space" stays as it is, while "no space"
  // gets the step put before it, so a step is never named twice.
  if (e.message().starts_with(std::string(step) + ": ")) return e;
  return e.Wrap(step);
}

}  // namespace

// Syntax is checked first, so the later lookups work on a well-formed name. This covers the name
// alone; CheckNewName adds the check for things left behind by an earlier account.
base::Result<void> CheckNewUsername(std::string_view user, const state::Store& store) {
  TRY(system::ValidUsername(user));
  if (user.find('_') != std::string_view::npos) {
    return base::Err(
        "username {} can't contain an underscore — use a hyphen (it prefixes your "
        "database names)",
        Quote(user));
  }
  if (system::ReservedUsername(user, {})) {
    return base::Err("username {} is reserved for a system service — choose another", Quote(user));
  }
  // The host and the store are asked separately, since a user can exist without a record, and a
  // record can outlive its user.
  if (system::Exists(user)) return base::Err("system user {} already exists", Quote(user));
  if (store.Exists(kKind, user)) return base::Err("account {} already exists", Quote(user));
  return {};
}

namespace {

// The processes of /proc whose real or effective user id is uid.
std::vector<pid_t> processesOf(int64_t uid) {
  // When /proc can't be opened the list is empty, which KillUserProcesses takes as nothing left to
  // kill.
  std::vector<pid_t> pids;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return pids;
  while (struct dirent* e = ::readdir(d)) {
    pid_t pid = 0;
    std::string_view n = e->d_name;
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), pid);
    // The whole name has to be a number: "12ab" stops the parser at the "a" and is skipped, and
    // "self" doesn't parse at all. The panel's own process is left out so that it can't end up
    // killing itself.
    if (ec != std::errc() || p != n.data() + n.size() || pid <= 0 || pid == ::getpid()) continue;
    // A process may end between the directory read and this one; without ids it is passed over.
    // Matching either id also finds a program that the user started but that runs under another
    // effective id, and the reverse.
    auto ids = system::ReadProcessUIDs("/proc/" + std::string(n));
    if (ids && (ids->real == uid || ids->effective == uid)) pids.push_back(pid);
  }
  ::closedir(d);
  return pids;
}

}  // namespace

// Stands in when an account's plan can't be read, so that EffectivePlan has a result in every
// case. Fields not set here keep the defaults of model::Plan.
model::Plan BuiltinPlan() {
  model::Plan p;
  p.Name = "Default";
  p.Language = "en";
  p.MaxForwardDests = 10;
  return p;
}

// Suspension and a plan without shell access outrank the jail: an account that is jailed but has
// no ShellAccess gets kNoLogin, and only with both a jail and ShellAccess does it get kCageShell.
std::string LoginShell(bool suspended, bool jailed, const model::Plan& plan) {
  if (suspended || !plan.ShellAccess) return std::string(kNoLogin);
  return std::string(jailed ? kCageShell : kBash);
}

// True in just the cases where LoginShell picks kCageShell, so the two conditions have to be
// changed together.
bool Caged(const model::Account& acct, const model::Plan& effective) {
  return acct.Jailed && !acct.Suspended && effective.ShellAccess;
}

namespace {
// The login shell an account starts with. A jailed account's login stays closed until its cage
// job has built the cage and named the chroot shell: until then a shell would run on the host.
std::string firstShell(bool jailed, const model::Plan& plan) {
  return jailed ? std::string(kNoLogin) : LoginShell(false, false, plan);
}
}  // namespace

// The fallback neighbour touches no file: it only tells the log so, and fails only when the log
// can't be written.
base::Result<void> PendingWork::RemoveCron(base::Writer& log, const std::string& user) {
  return log.Write("-- cron jobs are not managed on this server yet: no cron file of " + user +
                   " to remove\n");
}

base::Result<void> PendingWork::ApplyCron(base::Writer& log, const std::string& user) {
  return log.Write("-- cron jobs are not managed on this server yet: no cron file of " + user +
                   " to change\n");
}

// Without neighbours the manager points at its own pending member, so later calls need no null
// check. A neighbours object passed in is held by plain pointer and must outlive the manager.
Manager::Manager(state::Store& store, config::Store& cfg, plan::Manager& plans,
                 Neighbours* neighbours)
    : store(store),
      records(store, std::string(kKind)),
      cfg(cfg),
      plans(plans),
      neighbours(neighbours ? neighbours : &pending) {}

base::Result<std::vector<model::Account>> Manager::List() const { return records.List(); }

base::Result<std::shared_ptr<const std::vector<model::Account>>> Manager::All() const {
  return records.All();
}

base::Result<std::vector<std::string>> Manager::Names() const { return records.Names(); }

base::Result<std::shared_ptr<const std::vector<std::string>>> Manager::SharedNames() const {
  return records.SharedNames();
}

base::Result<model::Account> Manager::Get(std::string_view user) const { return records.Get(user); }

// Can't fail: a missing record or one with an empty home falls back to the usual path under /home.
// The result says nothing about whether the directory exists.
std::string Manager::OwnerHome(std::string_view user) const {
  if (auto a = Get(user); a && !a->Home.empty()) return a->Home;
  return "/home/" + std::string(user);
}

// A plan that can't be loaded is no error here: the null pointer makes the other overload start
// from BuiltinPlan, and the account's overrides are still laid over it.
model::Plan Manager::EffectivePlan(const model::Account& acct) const {
  auto p = plans.Get(acct.Plan);
  return EffectivePlan(acct, p ? &*p : nullptr);
}

model::Plan Manager::EffectivePlan(const model::Account& acct, const model::Plan* stored) {
  return model::EffectivePlan(stored ? *stored : BuiltinPlan(), acct.Overrides, acct.Overridden);
}

bool Manager::Caged(const model::Account& acct) const {
  return account::Caged(acct, EffectivePlan(acct));
}

// Guards the calls that change an existing account, in case a record names one of the host's own
// users. A name with no system user passes, which lets Delete finish a deletion that had already
// removed the user.
base::Result<void> Manager::checkManageable(std::string_view user) const {
  if (system::ReservedUsername(user, {})) {
    return base::Err("{} is a system account and can't be managed by the panel", Quote(user));
  }
  if (auto ids = system::Lookup(user); ids && !inRange(ids->UID)) {
    return base::Err("{} is a system account (uid {}) and can't be managed by the panel",
                     Quote(user), ids->UID);
  }
  return {};
}

// Brings the host in line with the record as passed in; it doesn't save anything itself, so
// callers save first.
base::Result<void> Manager::applySystem(const model::Account& acct) {
  reconcile::Plan plan = TRY(reconcile::AccountPlan(acct));
  reconcile::Applied applied = plan.Apply();
  TRY(applied.Status);
  // systemd keeps using the unit definitions it has loaded until it is told to reload, so changed
  // files need this; when nothing changed the reload is skipped.
  if (plan.DaemonReload && !applied.Changed.empty()) TRY(system::Systemctl({"daemon-reload"}));
  TRY_WRAP(system::SetDiskQuota(acct.Username, acct.Home, acct.Limits.DiskQuotaMB),
           "set disk quota");
  int64_t gid = acct.GID;
  // A gid of zero or less counts as not recorded and is looked up. If that gives nothing either,
  // the directories are skipped rather than set up with root's group.
  if (gid <= 0)
    if (auto ids = system::Lookup(acct.Username)) gid = ids->GID;
  if (gid > 0)
    TRY_WRAP(system::EnsureAccountDirs(acct.Username, gid), "account configuration directories");
  return {};
}

namespace {

// Moves a kept home out of the name's way; "" when there is no home directory.
base::Result<std::string> keepHomeAside(const std::string& home) {
  struct stat st;
  // lstat looks at the entry itself, so a home that is a symbolic link or a plain file is not
  // moved and counts as no home.
  if (::lstat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
  // A dot never stands in a user name, so no account's home is ever this path; the account's
  // id, which a later account may be given, gets no way in.
  std::string stamp =
      base::Time::Wall(base::Time::Now().UTC().ToCivil(), base::Clock::Seconds, 'T');
  // Only the separators go: a time of 01:02:03 ends up as 010203, which keeps the directory name
  // plain.
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  std::string aside = home + ".deleted-" + stamp;
  if (::rename(home.c_str(), aside.c_str()) != 0)
    return base::Err(base::ErrnoError("keep " + home + " as " + aside));
  // Only the top directory changes hands. The files inside keep their old owner id, and the closed
  // top is what stops a later user with that id from reaching them.
  if (::lchown(aside.c_str(), 0, 0) != 0 || ::chmod(aside.c_str(), 0700) != 0)
    return base::Err(base::ErrnoError("close " + aside));
  return aside;
}

}  // namespace

// Best effort: errors are dropped so that the caller can report the one that started the undo.
// homeCreated must be false for a home that was there before, or its files would be deleted with
// the failed account.
void Manager::cleanupFailed(const std::string& user, bool homeCreated) {
  base::Ignore(system::DeleteUser(user));
  if (homeCreated) base::Ignore(RemoveHome(homeFor(user)));
}

// A kind whose list can't be read is entered with the error in Unread instead of being left out,
// so that refuseHeld treats "unknown" like "still owned". Kinds with no List function can't be
// asked and are skipped.
std::vector<Holding> Manager::Holdings(std::string_view user) const {
  std::vector<Holding> held;
  for (const OwnedKind& k : owned) {
    if (!k.List) continue;
    auto names = k.List(user);
    if (!names) {
      held.push_back({.Kind = k.Kind, .Unread = names.error().message()});
    } else if (!names->empty()) {
      held.push_back({.Kind = k.Kind, .Names = std::move(*names)});
    }
  }
  return held;
}

namespace {

base::Result<void> refuseHeld(std::string_view user, const std::vector<Holding>& held) {
  // Any entry refuses the name, also one that holds no names but only a read error.
  if (held.empty()) return {};
  return base::Err(
      "the name {} still owns what an earlier account of it left — {}; remove them before the "
      "name is given again",
      Quote(user), DescribeHoldings(held));
}

}  // namespace

base::Result<void> Manager::CheckNewName(std::string_view user) const {
  TRY(CheckNewUsername(user, store));
  return refuseHeld(user, Holdings(user));
}

// Until Save succeeds an error takes back the user and a newly made home; after it, the record as
// well. The plan is resolved before anything on the host is touched, so an unknown plan leaves no
// trace.
base::Result<model::Account> Manager::Create(std::string_view user, std::string_view planName,
                                             std::optional<bool> jailed,
                                             std::string_view password) {
  TRY(CheckNewName(user));
  std::string wanted = planName.empty() ? "Default" : std::string(planName);
  auto plan = plans.Get(wanted);
  if (!plan) return base::Err("unknown plan {}", Quote(wanted));

  std::string name(user), home = homeFor(user);
  struct stat st;
  // Has to be asked before CreateUser, since afterwards a home made by that call looks the same as
  // one that was already there.
  bool homeExisted = ::lstat(home.c_str(), &st) == 0;
  auto cfgNow = cfg.Get();
  bool caged = jailed.value_or(cfgNow->Provisioning.JailDefault);
  TRY(system::CreateUser(name, firstShell(caged, *plan), home));
  bool homeCreated = !homeExisted;
  // record says whether the descriptor has been saved yet: false up to and including a failing
  // Save, true for the steps after it. The first error is what the caller gets back.
  auto undo = [&](const base::Error& e, bool record) {
    cleanupFailed(name, homeCreated);
    if (record) base::Ignore(store.Delete(kKind, name));
    return base::Err(e);
  };

  auto ids = system::Lookup(name);
  if (!ids) return undo(ids.error(), false);
  if (auto r = system::HomeLayout(ids->Home, ids->UID, ids->GID); !r) {
    return undo(withStep(r.error(), "home layout"), false);
  }
  model::Account a;
  a.Username = name;
  a.UID = ids->UID;
  a.GID = ids->GID;
  a.Home = ids->Home;
  a.Shell = firstShell(caged, *plan);
  a.Jailed = caged;
  a.JailProfile = cfgNow->Provisioning.DefaultJailProfile;
  a.PHPVersion = cfgNow->Provisioning.DefaultPHP;
  a.Plan = plan->Name;
  a.Limits = limitsOf(*plan);
  a.Created = base::Time::Now().UTC();
  if (auto r = Save(a); !r) return undo(r.error().Wrap("save descriptor"), false);
  if (auto r = applySystem(a); !r) return undo(r.error().Wrap("apply system config"), true);
  // The password comes last, so logging in with it becomes possible only after the configuration
  // is in place. An empty one means none is set here.
  if (!password.empty()) {
    if (auto r = system::SetPassword(name, password); !r) {
      return undo(r.error().Wrap("set password"), true);
    }
  }
  return a;
}

// Takes over a system user that already exists. Its failures take back only the record: the user
// and its home were there before, so unlike Create this never deletes them.
base::Result<model::Account> Manager::Import(std::string_view user, std::string_view planName,
                                             std::optional<bool> jailed,
                                             std::string_view password) {
  TRY(system::ValidUsername(user));
  auto cfgNow = cfg.Get();
  // Stricter than CheckNewUsername, which passes an empty list: the names restricted in the
  // configuration are refused here too.
  if (system::ReservedUsername(user, cfgNow->RestrictedUsernames)) {
    return base::Err(
        "username {} is reserved for a system service and can't be managed as an account",
        Quote(user));
  }
  if (cfgNow->Auth.IsAdmin(user)) {
    return base::Err("user {} is a panel administrator and can't be managed as an account",
                     Quote(user));
  }
  if (!system::Exists(user)) return base::Err("system user {} does not exist", Quote(user));
  if (store.Exists(kKind, user)) {
    return base::Err("account {} is already managed by the panel", Quote(user));
  }
  TRY(refuseHeld(user, Holdings(user)));
  std::string wanted = planName.empty() ? "Default" : std::string(planName);
  auto plan = plans.Get(wanted);
  if (!plan) return base::Err("unknown plan {}", Quote(wanted));

  std::string name(user);
  auto ids = TRY(system::Lookup(name));
  if (!inRange(ids.UID)) {
    return base::Err(
        "system user {} (uid {}) is a system account and can't be managed as an "
        "account",
        Quote(user), ids.UID);
  }
  // The layout changes owners and modes of the home: a home that is the root or a top-level
  // directory of the host ("/", "/var", "/nonexistent") is not an account's to take.
  std::string home = base::CleanPath(ids.Home);
  // Counting slashes on the cleaned path measures depth: "/" and "/var" have one and are refused,
  // "/srv/bob" has two and passes.
  if (!home.starts_with("/") || std::count(home.begin(), home.end(), '/') < 2) {
    return base::Err("system user {} has the home {}, which can't be an account's home",
                     Quote(user), Quote(ids.Home));
  }
  if (auto r = system::HomeLayout(home, ids.UID, ids.GID); !r) {
    return base::Err(withStep(r.error(), "home layout"));
  }
  model::Account a;
  a.Username = name;
  a.UID = ids.UID;
  a.GID = ids.GID;
  a.Home = ids.Home;
  a.Jailed = jailed.value_or(cfgNow->Provisioning.JailDefault);
  a.Shell = firstShell(a.Jailed, *plan);
  a.JailProfile = cfgNow->Provisioning.DefaultJailProfile;
  a.PHPVersion = cfgNow->Provisioning.DefaultPHP;
  a.Plan = plan->Name;
  a.Limits = limitsOf(*plan);
  a.Created = base::Time::Now().UTC();
  TRY_WRAP(Save(a), "save descriptor");
  // Used for the steps after the descriptor is saved; without it a failed import would leave the
  // name marked as managed, and the next try would be refused.
  auto dropRecord = [&](const base::Error& e) {
    base::Ignore(store.Delete(kKind, name));
    return base::Err(e);
  };
  if (auto r = system::SetShell(name, a.Shell); !r) return dropRecord(r.error().Wrap("set shell"));
  if (!password.empty()) {
    if (auto r = system::SetPassword(name, password); !r) {
      return dropRecord(r.error().Wrap("set password"));
    }
  }
  if (auto r = applySystem(a); !r) return dropRecord(r.error().Wrap("apply system config"));
  return a;
}

// Empty strings and unset optionals in change mean "leave as it is". The changes go into a copy,
// so that loaded still holds the old suspension flags for the comparison at the end.
base::Result<model::Account> Manager::Update(std::string_view user, const Change& change) {
  auto loaded = Get(user);
  if (!loaded) return base::Err("no such account {}", Quote(user));
  TRY(checkManageable(user));
  model::Account a = *loaded;
  if (!change.Plan.empty()) {
    if (!plans.Get(change.Plan)) return base::Err("unknown plan {}", Quote(change.Plan));
    a.Plan = change.Plan;
  }
  if (change.Overrides) {
    // Three cases: no Overrides keeps the present ones, Overrides without keys clears them, and
    // Overrides with keys replaces both values and keys as a whole, without merging into the old
    // set.
    if (change.Overrides->Keys.empty()) {
      a.Overrides.reset();
      a.Overridden.clear();
    } else {
      a.Overrides = change.Overrides->Values;
      a.Overridden = change.Overrides->Keys;
    }
  }
  if (!change.PHPVersion.empty()) a.PHPVersion = change.PHPVersion;
  if (!change.JailProfile.empty()) a.JailProfile = change.JailProfile;
  if (change.Jailed) a.Jailed = *change.Jailed;
  if (change.Suspended) {
    a.Suspended = *change.Suspended;
    // A suspension set or lifted here is no longer the traffic one, so that mark is cleared either
    // way.
    a.TrafficSuspended = false;
  }
  // Worked out only after every field above is settled, since the plan, the overrides, the jail
  // and the suspension all feed into the limits or the shell.
  model::Plan eff = EffectivePlan(a);
  a.Limits = limitsOf(eff);
  a.Shell = LoginShell(a.Suspended, a.Jailed, eff);
  TRY_WRAP(Save(a), "save descriptor");
  TRY_WRAP(system::SetShell(a.Username, a.Shell), "set shell");
  TRY_WRAP(system::SetLogin(a.Username, !a.Suspended), "set login");
  if (!change.Password.empty())
    TRY_WRAP(system::SetPassword(a.Username, change.Password), "set password");
  TRY_WRAP(applySystem(a), "apply system config");
  // The cron schedule depends on the suspension, so it is applied again only when one of the two
  // flags has flipped.
  if (a.Suspended != loaded->Suspended || a.TrafficSuspended != loaded->TrafficSuspended) {
    base::NullWriter discard;
    TRY_WRAP(neighbours->ApplyCron(discard, a.Username), "apply cron schedule");
  }
  return a;
}

// Sets both flags to on, whatever they held before, where Update sets Suspended alone and clears
// the traffic mark. The limits stay as stored because neither the plan nor the overrides change.
base::Result<model::Account> Manager::SetTrafficSuspended(std::string_view user, bool on) {
  model::Account a = TRY(Get(user));
  TRY(checkManageable(user));
  a.Suspended = on;
  a.TrafficSuspended = on;
  a.Shell = LoginShell(a.Suspended, a.Jailed, EffectivePlan(a));
  TRY_WRAP(Save(a), "save descriptor");
  TRY_WRAP(system::SetShell(a.Username, a.Shell), "set shell");
  TRY_WRAP(system::SetLogin(a.Username, !a.Suspended), "set login");
  TRY_WRAP(applySystem(a), "apply system config");
  base::NullWriter discard;
  TRY_WRAP(neighbours->ApplyCron(discard, a.Username), "apply cron schedule");
  return a;
}

// The result lists what went, in the order it went. The system user is deleted only after its
// processes, and a home is moved or removed only once the user is gone.
base::Result<std::vector<std::string>> Manager::Delete(std::string_view user, bool removeHome,
                                                       base::Writer* log) {
  auto loaded = Get(user);
  if (!loaded) return base::Err("no such account {}", Quote(user));
  TRY(checkManageable(user));
  const model::Account& a = *loaded;
  std::vector<std::string> removed;
  std::string slice = "hosting-" + a.Username + ".slice";
  base::NullWriter discard;
  base::Writer& w = log ? *log : discard;

  // userdel refuses a user that still runs processes: stop the account's PHP-FPM masters (a
  // master respawns the workers killed below) and its slice, then whatever of the user's id runs
  // outside them (a cron job, a login), by id so that a name reused elsewhere is never hit.
  // A master that is still running (a stop that timed out leaves its unit deactivating) keeps
  // the account: userdel would refuse only if it came between the kill of the workers and their
  // respawn, and a user deleted under a running master leaves its workers a free id that the
  // next account is given.
  auto kept = [&removed](const std::string& why) {
    // Reads removed at the moment of the call, so the message names the steps finished so far;
    // with none finished that part is left out.
    return base::Err(
        "{} — the account, its home and its record are kept{}", why,
        removed.empty() ? "" : "; done so far: " + fmt::format("{}", fmt::join(removed, ", ")));
  };
  // What else names the account goes before the account: a record left behind would be the next
  // account's of the name.
  for (const OwnedKind& k : owned) {
    // The names are read before Remove, as afterwards there would be nothing left to list. A
    // failed listing costs only the entry in the result, while a failed removal stops the
    // deletion.
    auto names = k.List ? k.List(a.Username) : base::Result<std::vector<std::string>>{};
    if (auto r = k.Remove(a.Username, w); !r) {
      return kept(fmt::format("removing its {} failed: {}", k.Kind, r.error().message()));
    }
    if (names && !names->empty()) {
      removed.push_back(fmt::format("{} ({})", k.Kind, fmt::join(*names, ", ")));
    }
  }
  std::vector<std::string> running;
  for (const std::string& unit : reconcile::PoolUnits(a.Username)) {
    // A failed stop isn't an error yet: the state asked for below decides whether the unit still
    // counts as running.
    if (system::Systemctl({"stop", unit})) removed.push_back("stopped " + unit);
    // The states of a unit whose processes may still run.
    static constexpr std::string_view kRunning[] = {"active", "reloading", "activating",
                                                    "deactivating", "refreshing"};
    system::Output state = system::RunOutputFull("systemctl", {"is-active", unit});
    // The printed state is compared rather than the exit status, because is-active exits with an
    // error for stopped units. "inactive" and "failed" aren't in the table and let the deletion go
    // on.
    if (std::ranges::find(kRunning, base::TrimSpace(state.text)) != std::end(kRunning))
      running.push_back(unit);
  }
  if (!running.empty()) return kept(fmt::format("{} still running", fmt::join(running, ", ")));
  base::Ignore(system::Systemctl({"stop", slice}));
  if (auto ids = system::Lookup(a.Username)) {
    if (int n = KillUserProcesses(ids->UID); n > 0) {
      removed.push_back(fmt::format("{} running process{}", n, n == 1 ? "" : "es"));
    }
  }

  std::string slicePath = reconcile::SlicePath(a.Username);
  if (::unlink(slicePath.c_str()) == 0) {
    removed.push_back("slice unit " + slicePath);
  } else if (errno != ENOENT) {
    // A slice file that is already missing is fine, so a repeated deletion gets past this point.
    return base::Err(base::ErrnoError("remove " + slicePath));
  }
  base::Ignore(system::Systemctl({"daemon-reload"}));
  if (system::Exists(a.Username)) {
    // Nothing more goes while the user stays: its home and record are kept for another try.
    if (auto gone = system::DeleteUser(a.Username); !gone) return kept(gone.error().message());
    removed.push_back("system user " + a.Username);
  }
  for (const std::string& dir : TRY(system::RemoveAccountDirs(a.Username)))
    removed.push_back("directory " + dir);
  std::string home = base::CleanPath(a.Home);
  // "/home/" is six characters long, so the search starts at the name: "/home/bob" passes,
  // "/home/a/bob" and "/srv/bob" don't. A home anywhere else is neither removed nor moved,
  // whatever removeHome says.
  bool underHome = home.starts_with("/home/") && home.find('/', 6) == std::string::npos;
  if (removeHome && underHome) {
    struct stat st;
    // Asked beforehand because RemoveHome also succeeds when there is nothing to remove, and the
    // list should name only a home that was there.
    bool present = ::lstat(home.c_str(), &st) == 0;
    TRY(RemoveHome(home));
    if (present) removed.push_back("home " + home);
  } else if (underHome) {
    if (std::string aside = TRY(keepHomeAside(home)); !aside.empty())
      removed.push_back("home kept as " + aside);
  }
  // Until this line Get still finds the account, which is what allows Delete to be called again
  // after an error above.
  TRY(store.Delete(kKind, a.Username));
  removed.push_back("account record");
  return removed;
}

// Plans are compared by plan::ID, not by the text as typed. A name whose id is empty matches
// nobody, rather than every account whose own plan has an empty id.
base::Result<std::vector<model::Account>> Manager::PlanUsersChecked(std::string_view plan) const {
  std::string id = plan::ID(plan);
  if (id.empty()) return std::vector<model::Account>{};
  std::vector<model::Account> out;
  for (const auto& a : *TRY(All())) {
    if (plan::ID(a.Plan) == id) out.push_back(a);
  }
  return out;
}

// A list that can't be read comes back as no users. Code that must tell the two apart needs
// PlanUsersChecked.
std::vector<model::Account> Manager::PlanUsers(std::string_view plan) const {
  auto users = PlanUsersChecked(plan);
  return users ? std::move(*users) : std::vector<model::Account>{};
}

// One account's failure doesn't stop the others. With three accounts of which the second fails,
// the result is a count of 2 and the second one's error.
std::pair<int, base::Result<void>> Manager::ReapplyPlan(std::string_view plan, base::Writer* log) {
  base::NullWriter discard;
  base::Writer& w = log ? *log : discard;
  int done = 0;
  base::Result<void> first;
  auto remember = [&](const model::Account& a, const base::Error& e) {
    // first starts out as success and is replaced once; later errors are dropped, and each is
    // prefixed with its account's name.
    if (first) first = base::Err(e.Wrap(a.Username));
  };
  for (model::Account a : PlanUsers(plan)) {
    if (auto r = checkManageable(a.Username); !r) {
      remember(a, r.error());
      continue;
    }
    model::Plan eff = EffectivePlan(a);
    a.Limits = limitsOf(eff);
    // A plan that no longer grants a shell or cron takes them away at once.
    a.Shell = LoginShell(a.Suspended, a.Jailed, eff);
    if (auto r = Save(a); !r) {
      remember(a, r.error().Wrap("save descriptor"));
      continue;
    }
    base::Result<void> step;
    // Compared with the shell the host has now, not the one in the old record, so a shell changed
    // outside the panel is put right and a matching one isn't written again.
    if (system::CurrentShell(a.Username) != a.Shell) {
      step = system::SetShell(a.Username, a.Shell);
      if (!step) step = base::Err(step.error().Wrap("set shell"));
    }
    // Each step runs only while step still holds success, so the first error skips the rest for
    // this account and is the one remembered.
    if (step && !eff.AllowCron) step = neighbours->RemoveCron(w, a.Username);
    if (step) {
      step = applySystem(a);
      if (!step) step = base::Err(step.error().Wrap("apply system config"));
    }
    if (step) {
      ++done;
    } else {
      remember(a, step.error());
    }
  }
  return {done, first};
}

base::Result<void> Manager::DeletePlan(std::string_view plan) {
  // The checked list matters here: if the accounts can't be read the plan stays, instead of
  // looking unused and being deleted from under them.
  auto users = TRY_WRAP(PlanUsersChecked(plan), "list accounts");
  if (!users.empty()) {
    return base::Err("plan {} is used by {} account{}", Quote(plan), users.size(),
                     users.size() == 1 ? "" : "s");
  }
  return plans.Delete(plan);
}

// Writes the record only, under the user name as key. The host follows when applySystem and the
// shell and login calls run.
base::Result<void> Manager::Save(const model::Account& acct) {
  return state::Save(store, kKind, acct.Username, acct);
}

namespace {
constexpr std::string_view kAllowedIPsKey = "allowed_ips";

bool listsIP(const std::vector<std::string>& ips, std::string_view ip) {
  return std::find(ips.begin(), ips.end(), ip) != ips.end();
}

// Removes every occurrence of ip; whether any went.
bool removeIP(std::vector<std::string>& ips, std::string_view ip) {
  auto n = std::erase(ips, std::string(ip));
  return n > 0;
}
}  // namespace

// The lock spans reading, changing and saving. Without it two grants at once could both start from
// the same list, and the later save would lose the other's address.
base::Result<void> Manager::GrantIP(std::string_view user, std::string_view ip) {
  std::scoped_lock lock(grantMu);
  model::Account a = TRY(Get(user));
  model::Plan eff = EffectivePlan(a);
  if (eff.AllIPs || listsIP(eff.AllowedIPs, ip)) return {};
  if (!a.Overrides) a.Overrides = model::Plan{};
  // The override holds the complete list, not just the addition: with A and B allowed by the plan,
  // granting C stores A, B and C. Storing C alone would lose the other two.
  a.Overrides->AllowedIPs = eff.AllowedIPs;
  a.Overrides->AllowedIPs.emplace_back(ip);
  // The key marks the field as overridden; a second grant finds it present and doesn't add it
  // twice.
  if (!listsIP(a.Overridden, kAllowedIPsKey)) a.Overridden.emplace_back(kAllowedIPsKey);
  return Save(a);
}

// Both places have to be cleaned, because GrantIP copies a plan's addresses into the account's
// override. It shares GrantIP's lock, and a failed save is passed over so that the remaining plans
// and accounts still get their turn.
void Manager::RevokeIPEverywhere(std::string_view ip) {
  std::scoped_lock lock(grantMu);
  if (auto list = plans.List()) {
    for (model::Plan p : *list) {
      bool had = !p.AllowedIPs.empty();
      removeIP(p.AllowedIPs, ip);
      if (had) base::Ignore(plans.Save(p));
    }
  }
  auto accts = List();
  if (!accts) return;
  for (model::Account a : *accts) {
    // Accounts without overrides, or whose list never held the address, are not saved again.
    if (!a.Overrides || !removeIP(a.Overrides->AllowedIPs, ip)) continue;
    base::Ignore(Save(a));
  }
}

base::Result<void> RemoveHome(std::string_view home) {
  std::string clean = base::CleanPath(home);
  // An empty leaf stands for any path outside /home: "/srv/bob" gives "" and "/home/a/b" gives
  // "a/b", and both are refused below.
  std::string leaf = clean.starts_with("/home/") ? clean.substr(6) : "";
  if (leaf.empty() || leaf.find('/') != std::string::npos || leaf == "." || leaf == "..") {
    return base::Err("refusing to remove {}: not a directory directly under /home", Quote(home));
  }
  // Keeping /home open lets the check and the removal start from the same directory, even if the
  // path were replaced in between. O_NOFOLLOW refuses a /home that is a symbolic link.
  int homes = ::open("/home", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (homes < 0) return base::Err(base::ErrnoError("open /home"));
  struct stat st;
  base::Result<void> result;
  // A home that is a symbolic link is judged as the link and refused as no directory, so its
  // target isn't touched. A missing home counts as success.
  if (::fstatat(homes, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) result = base::Err(base::ErrnoError("stat " + clean));
  } else if (!S_ISDIR(st.st_mode)) {
    result = base::Err("refusing to remove {}: not a directory", Quote(clean));
  } else {
    // Deleting through a mount would destroy files that live elsewhere, so mounts are taken off
    // first. Those that stay are read again and handed to RemoveTreeAt together with the home's
    // own device number.
    system::UnmountUnder(clean);
    std::vector<std::string> left = system::MountsUnder(clean);
    result = system::RemoveTreeAt(homes, leaf, clean, st.st_dev, {left.begin(), left.end()});
  }
  ::close(homes);
  return result;
}

// Ids below kFirstUID are refused with 0, so a wrong id can't sweep away root's or a service's
// processes. It may return while some still live, once the rounds are used up.
int KillUserProcesses(int64_t uid) {
  if (uid < kFirstUID) return 0;
  int signalled = 0;
  // A process may fork while the list is read: go round until none is left, for a while.
  for (int round = 0; round < 100; ++round) {
    bool living = false;
    for (pid_t pid : processesOf(uid)) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      // In the stat text the state letter follows the name's closing parenthesis. A zombie is
      // already dead and only waits for its parent, so counting it as living would use up all the
      // rounds; an empty text means the process has gone.
      if (text.empty() || text.find(") Z") != std::string::npos) continue;
      living = true;
      // Only the first round counts, so a process that takes more than one round to go isn't
      // counted twice. Processes forked later are killed but not counted.
      if (::kill(pid, SIGKILL) == 0 && round == 0) ++signalled;
    }
    if (!living) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return signalled;
}

}  // namespace panel::account
