/*
 * Stores, checks and runs backup tasks. Saves and restores end in commit, which checks the
 * destination, computes the next run and seals secrets before writing. A run loads the task with
 * its secrets opened, resolves a transport, then makes either one server archive or an archive per
 * account, and finishTask writes the outcome to the history and the stored record. The start time
 * travels between markTaskStart and finishTask through the marks map, guarded by marksMu, so a
 * start has to be marked before the finish.
 */
#include "internal/backup/task.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>

#include "internal/backup/crypt.h"
#include "internal/backup/runs.h"
#include "internal/backup/staging.h"
#include "internal/backup/stamp.h"
#include "internal/backupdest/lines.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"

namespace panel::backup {

namespace {

void logLine(base::Writer& log, std::string_view text) {
  // The job's log: a failed write there is no reason to stop the run.
  (void)log.Write(std::string(text) + "\n");
}

// Uppercase digits fail. An empty string passes, so callers check the length as well.
bool hexDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Kinds that produce one archive through deps.backupServer; other kinds are run account by
// account.
bool singleArchiveKind(std::string_view kind) {
  return kind == "system" || kind == "full" || kind == "full-server" || kind == "pg-snapshot";
}

// Removes the scratch file on every way out of a run.
struct scratchFile {
  std::string path;
  ~scratchFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

// The password and secret key are taken untrimmed, because spaces at their ends may belong to the
// secret.
model::BackupDest parseBackupDest(const std::function<std::string(std::string_view)>& field) {
  auto trimmed = [&](std::string_view name) { return std::string(base::TrimSpace(field(name))); };
  model::BackupDest d;
  d.Type = field("dest_type");
  d.Path = trimmed("dest_path");
  d.Host = trimmed("dest_host");
  std::string port = trimmed("dest_port");
  char* end = nullptr;
  long long p = std::strtoll(port.c_str(), &end, 10);
  // The whole text has to be a number: "22" gives 22, while "22x" and an empty field give 0.
  d.Port = !port.empty() && end && *end == 0 ? p : 0;
  d.User = trimmed("dest_user");
  d.Password = field("dest_password");
  d.KeyFile = trimmed("dest_key_file");
  d.Provider = trimmed("dest_provider");
  d.Bucket = trimmed("dest_bucket");
  d.Region = trimmed("dest_region");
  d.Endpoint = trimmed("dest_endpoint");
  d.AccessKey = trimmed("dest_access_key");
  d.SecretKey = field("dest_secret_key");
  d.CloudConnID = trimmed("dest_cloud_conn");
  d.ConnID = trimmed("dest_conn");
  d.Share = trimmed("dest_share");
  d.Domain = trimmed("dest_domain");
  d.Export = trimmed("dest_export");
  d.MountOpts = trimmed("dest_mount_opts");
  d.URL = trimmed("dest_url");
  d.Vendor = trimmed("dest_vendor");
  return d;
}

// Two shapes pass: 12 lowercase hex digits, or "pgsnap-" (7 characters) plus 32 hex digits, which
// is 16 random bytes written as hex.
bool validTaskID(std::string_view id) {
  if (id.starts_with("pgsnap-")) return id.size() == 7 + 32 && hexDigits(id.substr(7));
  return id.size() == 12 && hexDigits(id);
}

// The other members are built from deps, not d, since d has been moved from by then. Members are
// initialised in declaration order, so deps has to be declared before them in the class.
BackupTasks::BackupTasks(BackupTasksDeps d)
    : deps(std::move(d)),
      creds(deps.root),
      records(*deps.store, std::string(kTasksKind)),
      history(*deps.store) {}

base::Time BackupTasks::now() const { return deps.now ? deps.now() : base::Time::Now(); }

backupdest::DestScope BackupTasks::taskScope() const {
  return {.root = deps.root, .mounter = deps.mounter};
}

// A task without an owner gets the server's own scope. An owned task must come out restricted,
// whatever the connection lookup returns.
backupdest::DestScope BackupTasks::scopeOf(const model::BackupTask& t) const {
  if (t.Owner.empty()) return taskScope();
  backupdest::DestScope scope = taskScope();
  scope.owner = t.Owner;
  if (deps.conns) scope = deps.conns->ownerScope(t.Owner, scope);
  if (!scope.restricted) {
    // The account is gone, or unknown here: its rules still hold, and no key file is its own.
    scope.restricted = true;
    // uid_t is unsigned, so -1 becomes its largest value, which no real account has.
    scope.ownerUID = static_cast<uid_t>(-1);
  }
  return scope;
}

// Direct destinations are judged by type within the task's scope. For "saved" and "cloud" the task
// holds just a connection id, so the connection's owner is compared instead.
base::Result<void> BackupTasks::checkDest(const model::BackupTask& t) const {
  const model::BackupDest& d = t.Dest;
  if (d.Type != "saved" && d.Type != "cloud") {
    return backupdest::destTypeAllowed(d, scopeOf(t));
  }
  if (!deps.conns) return base::Err("saved connection not found");
  std::string owner = TRY(deps.conns->connOwner(d.Type == "saved" ? d.ConnID : d.CloudConnID));
  // An ownerless task accepts a connection whose owner's scope is unrestricted; an owned task
  // needs the same owner name. A task of "ann" pointing at a connection of "bob" is refused.
  bool fits = t.Owner.empty() ? !deps.conns->ownerScope(owner, {}).restricted : owner == t.Owner;
  if (!fits) {
    return base::Err(
        "that connection is another account's: a task uses its own account's connections or an "
        "administrator's");
  }
  return {};
}

// Newest first, with ties left in the order the store gave. A failed read yields an empty list,
// and secrets are not opened here as they are in loadTask.
std::vector<model::BackupTask> BackupTasks::backupTasks() const {
  std::vector<model::BackupTask> out;
  if (auto all = records.Readable()) out = **all;
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.Created > b.Created; });
  return out;
}

// A malformed id, a missing record and a failed read give the same error. The result carries
// opened secrets, so it is meant for running the task.
base::Result<model::BackupTask> BackupTasks::loadTask(std::string_view id) const {
  if (!validTaskID(id)) return base::Err("no such backup task");
  auto t = state::Load<model::BackupTask>(*deps.store, kTasksKind, id);
  if (!t) return base::Err("no such backup task");
  TRY(creds.openTask(*t));
  return t;
}

// An empty ID creates a task; any other ID must name a stored one. On an edit, blank secrets mean
// "keep the stored value".
base::Result<void> BackupTasks::saveBackupTask(model::BackupTask t) {
  if (t.ID.empty()) {
    // Snapshot tasks carry their kind in their id.
    t.ID = t.Kind == "pg-snapshot" ? "pgsnap-" + base::HexEncode(base::RandomBytes(16))
                                   : backupdest::newRecordID();
    t.Created = now().UTC();
  } else {
    if (!validTaskID(t.ID)) return base::Err("no such backup task");
    auto stored = state::Load<model::BackupTask>(*deps.store, kTasksKind, t.ID);
    if (!stored) return base::Err("no such backup task");
    if (t.Created.IsZero()) t.Created = stored->Created;
    // The owner comes from the stored record, so an edit cannot move a task to another account.
    t.Owner = stored->Owner;
    // Sealed values are taken over as they are.
    if (t.Passphrase.empty()) t.Passphrase = stored->Passphrase;
    // Credentials carry over while the destination type is unchanged; after a change of type, the
    // old ones are not passed on to the new destination.
    if (stored->Dest.Type == t.Dest.Type) {
      if (t.Dest.Password.empty()) t.Dest.Password = stored->Dest.Password;
      if (t.Dest.SecretKey.empty()) t.Dest.SecretKey = stored->Dest.SecretKey;
    }
  }
  return commit(std::move(t));
}

// Accepts secrets both plain and sealed. The destination check comes first, so a refused task
// leaves the store untouched.
base::Result<void> BackupTasks::commit(model::BackupTask t) {
  TRY(checkDest(t));
  t.NextRun = model::nextBackupRun(t.Schedule, now());
  // Values carried over from the stored record already begin with "enc1:"; skipping them avoids
  // sealing them twice.
  if (!t.Passphrase.starts_with("enc1:")) t.Passphrase = TRY(creds.seal(t.Passphrase));
  if (!t.Dest.Password.starts_with("enc1:")) t.Dest.Password = TRY(creds.seal(t.Dest.Password));
  if (!t.Dest.SecretKey.starts_with("enc1:")) t.Dest.SecretKey = TRY(creds.seal(t.Dest.SecretKey));
  return state::Save(*deps.store, kTasksKind, t.ID, t);
}

// An id already in the store is refused, so a restore cannot overwrite an existing task. Owner,
// kind and account list are then forced, whatever the incoming record says, limiting the task to
// this one account.
base::Result<void> BackupTasks::restoreAccountTask(model::BackupTask t, const std::string& owner) {
  if (!validTaskID(t.ID) || t.ID.starts_with("pgsnap-")) return base::Err("no such backup task");
  if (deps.store->Exists(kTasksKind, t.ID)) {
    return base::Err("a backup task of that id exists here");
  }
  t.Owner = owner;
  t.Kind = "accounts";
  t.AllAccounts = false;
  t.Accounts = {owner};
  // Secrets and the last result are dropped. saveBackupTask can fill the secrets in later; until a
  // passphrase is set, archives are named .tar.gz.
  t.Passphrase.clear();
  t.Dest.Password.clear();
  t.Dest.AccessKey.clear();
  t.Dest.SecretKey.clear();
  t.LastStatus.clear();
  t.LastError.clear();
  t.LastJobID.clear();
  if (t.Created.IsZero()) t.Created = now().UTC();
  return commit(std::move(t));
}

// An invalid or unknown id counts as success, so deleting twice is harmless.
base::Result<void> BackupTasks::deleteTask(std::string_view id) {
  if (!validTaskID(id) || !deps.store->Exists(kTasksKind, id)) return {};
  return deps.store->Delete(kTasksKind, id);
}

// Accounts that no longer exist are dropped silently and the task's own order is kept: with ann
// and bob present, a list of bob, zed gives bob. The sort is required by binary_search below.
std::vector<std::string> BackupTasks::resolveTaskAccounts(const model::BackupTask& t) const {
  std::vector<std::string> all = deps.accounts ? deps.accounts() : std::vector<std::string>{};
  std::sort(all.begin(), all.end());
  if (t.AllAccounts) return all;
  std::vector<std::string> out;
  for (const std::string& u : t.Accounts) {
    if (std::binary_search(all.begin(), all.end(), u)) out.push_back(u);
  }
  return out;
}

// Without a connection store, just the destinations described in full by the task itself can be
// resolved.
base::Result<backupdest::Transport> BackupTasks::resolve(const model::BackupTask& t) const {
  if (deps.conns) return deps.conns->resolveTaskTransport(t.Dest, scopeOf(t));
  if (t.Dest.Type == "saved" || t.Dest.Type == "cloud") {
    return base::Err("saved connection not found");
  }
  return backupdest::newBackupTransport(t.Dest, scopeOf(t));
}

base::Result<void> BackupTasks::runBackupTask(std::string_view id, base::Writer& log,
                                              std::string_view jobID) {
  model::BackupTask t = TRY(loadTask(id));
  // Marked before the destination is resolved, so a failure there still enters the history with a
  // start time. A failed load returns earlier and records nothing.
  markTaskStart(t.ID);
  auto dest = resolve(t);
  if (!dest) {
    finishTask(t, "error", dest.error().message(), jobID);
    return base::Err(dest.error());
  }
  std::string label = t.Dest.Label();
  if (singleArchiveKind(t.Kind)) {
    if (t.Kind == "pg-snapshot") {
      logLine(log, fmt::format("==> PostgreSQL snapshot task {} → {}", base::Quote(t.Name), label));
    } else {
      logLine(log, fmt::format("==> backup task {} → {}", base::Quote(t.Name), label));
    }
    // runSingleTask marks the start again, replacing the mark above. Capturing dest by reference
    // works because the body is called before this function returns.
    return runSingleTask(
        t, log,
        [&](base::Writer& w) -> base::Result<void> {
          if (!deps.backupServer) {
            return base::Err("{} archives are not available on this server", t.Kind);
          }
          return deps.backupServer(t, **dest, w);
        },
        jobID);
  }
  // Worked out at run time, so a task for all accounts picks up accounts added since it was saved.
  std::vector<std::string> users = resolveTaskAccounts(t);
  if (users.empty()) {
    finishTask(t, "error", "no accounts to back up", jobID);
    return base::Err("task {} has no accounts to back up", base::Quote(t.Name));
  }
  logLine(log, fmt::format("==> backup task {} → {} · {} account(s)", base::Quote(t.Name), label,
                           users.size()));
  std::vector<std::string> failed;
  // One failing account does not stop the others; failures are collected and turn the final status
  // into an error.
  for (const std::string& u : users) {
    if (auto r = backupAccountToDest(u, **dest, t.Retention, t.Passphrase, log); !r) {
      logLine(log, fmt::format("!! {}: {}", u, r.error().message()));
      failed.push_back(u);
    }
  }
  if (failed.empty()) {
    finishTask(t, "ok", "", jobID);
    logLine(log, "==> task complete");
    return {};
  }
  std::string joined;
  for (const std::string& u : failed) joined += (joined.empty() ? "" : ", ") + u;
  // With ann and bob failing out of five, this reads "2 of 5 account(s) failed: ann, bob".
  std::string msg =
      fmt::format("{} of {} account(s) failed: {}", failed.size(), users.size(), joined);
  finishTask(t, "error", msg, jobID);
  logLine(log, "==> task finished with errors: " + msg);
  return base::Err("{}", msg);
}

base::Result<void> BackupTasks::runSingleTask(
    const model::BackupTask& t, base::Writer& log,
    const std::function<base::Result<void>(base::Writer&)>& body, std::string_view jobID) {
  markTaskStart(t.ID);
  if (auto r = body(log); !r) {
    finishTask(t, "error", r.error().message(), jobID);
    logLine(log, "==> task failed: " + r.error().message());
    return r;
  }
  finishTask(t, "ok", "", jobID);
  logLine(log, "==> task complete");
  return {};
}

// Builds the archive in a local scratch file, encrypts it there, uploads it and then prunes old
// ones. An error before the prune returns at once, so a failed upload never costs an older
// archive.
base::Result<void> BackupTasks::backupAccountToDest(const std::string& user,
                                                    backupdest::backupTransport& dest,
                                                    int64_t retention, std::string_view passphrase,
                                                    base::Writer& log) {
  StagedFile staged = TRY(stageFile("panelbak-*.tar.gz"));
  // Has to exist before the returns below, so that each of them removes the file. The descriptor
  // is closed because later steps work by path.
  scratchFile scratch{staged.Path};
  ::close(staged.Fd);
  if (!deps.backupAccount) return base::Err("account archives are not available on this server");
  TRY(deps.backupAccount(user, staged.Path, log));
  if (auto r = encryptFileInPlace(staged.Path, passphrase); !r) {
    return base::Err(r.error().Wrap("encrypt archive"));
  }
  // A passphrase of nothing but spaces counts as none. This picks the file extension, so it must
  // agree with what encryptFileInPlace did.
  bool encrypted = !base::TrimSpace(passphrase).empty();
  // pruneRetention relies on this shape: the user name and a dash select the series, and the stamp
  // puts it in order.
  std::string name =
      fmt::format("{}-{}{}", user, stampOf(now().UTC()), encrypted ? ".tar.gz.enc" : ".tar.gz");
  logLine(log, "==> uploading " + name);
  TRY(dest.upload(staged.Path, name, log));
  pruneRetention(dest, user, retention, log);
  return {};
}

// Keeps the newest archives of one series. A retention below 1 keeps everything, and failures are
// logged without failing the backup, which is already uploaded.
void pruneRetention(backupdest::backupTransport& dest, std::string_view series, int64_t retention,
                    base::Writer& log) {
  if (retention < 1) return;
  auto names = dest.list(std::string(series) + "-");
  if (!names) {
    logLine(log, "!! retention: list failed: " + names.error().message());
    return;
  }
  std::vector<std::string> members;
  for (const std::string& n : *names) {
    // The prefix alone is too wide: listing "bob-" also returns archives of an account called
    // "bob-smith".
    if (backupdest::seriesMember(n, series)) members.push_back(n);
  }
  if (members.size() <= static_cast<size_t>(retention)) return;
  // Descending names put the latest stamps first, so removal starts at index retention: with five
  // members and a retention of 3, indexes 3 and 4 go.
  std::sort(members.begin(), members.end(), std::greater<>());
  for (size_t i = static_cast<size_t>(retention); i < members.size(); ++i) {
    // An archive that could not be removed stays listed and is tried again at the next prune.
    if (auto r = dest.remove(members[i]); !r) {
      logLine(log, fmt::format("!! retention: could not remove {}: {}", members[i],
                               r.error().message()));
      continue;
    }
    logLine(log, "==> retention: removed old " + members[i]);
  }
}

void BackupTasks::finishTask(const model::BackupTask& t, std::string_view status,
                             std::string_view error, std::string_view jobID) {
  base::Time started = takeTaskStart(t.ID);
  base::Time end = now();
  // Written before the record is reloaded, so the run of a task deleted meanwhile still reaches
  // the history.
  history.record(t, started, status, error, jobID, end);
  // The fresh record, sealed as stored: an edit made during the run stays, a deleted task is
  // not written back.
  auto fresh = state::Load<model::BackupTask>(*deps.store, kTasksKind, t.ID);
  if (!fresh) return;
  fresh->LastRun = end.UTC();
  fresh->LastStatus = std::string(status);
  fresh->LastError = std::string(error);
  // Without a job id, the one from an earlier run stays.
  if (!jobID.empty()) fresh->LastJobID = std::string(jobID);
  // Uses the reloaded schedule, so a change made during the run takes effect.
  fresh->NextRun = model::nextBackupRun(fresh->Schedule, end);
  (void)state::Save(*deps.store, kTasksKind, fresh->ID, *fresh);
}

void BackupTasks::markTaskStart(std::string_view id) {
  base::Time t = now().UTC();
  std::scoped_lock lock(marksMu);
  marks.insert_or_assign(std::string(id), t);
}

// Removes the mark as it reads it, so it cannot serve a later run. Without a mark the current time
// stands in, and the run appears to have taken almost no time.
base::Time BackupTasks::takeTaskStart(std::string_view id) {
  std::scoped_lock lock(marksMu);
  auto it = marks.find(id);
  if (it == marks.end()) return now().UTC();
  base::Time t = it->second;
  marks.erase(it);
  return t;
}

}  // namespace panel::backup
