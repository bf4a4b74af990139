/*
 * Keeps migration runs as records in the state store and carries each one out as a job. A start
 * saves the run as running and gives the job a copy; the job calls the transfer it was configured
 * with and then records the end through the same save. The lane, made from the run's id, is how
 * deletion and stop requests find out whether a job is live. The journal is a separate text file
 * per run, appended to line by line and read back as a map by path. Stop requests are ids in a set
 * under a mutex, which the running transfer can ask about.
 */
#include "internal/migration/runs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <utility>

#include "internal/auth/secret.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace panel::migration {
namespace {

constexpr std::string_view kRunKind = "migrations";
// Separates the runs' at-rest key from every other key derived from the session secret.
constexpr std::string_view kRunKeyLabel = "brelvane migration run secret at rest v1";
// The longest journal line read; a longer one ends the reading.
constexpr size_t kJournalLineLimit = size_t{4} << 20;

// Ties a sealed password to its run: a value copied into another run's record does not open there.
// A change to this format would make the stored passwords unreadable.
std::string runAAD(std::string_view id) { return "migrun:" + std::string(id); }

// The last path element of id: a journal name never leaves its directory.
std::string lastElement(std::string_view id) {
  // "../../etc/r1" gives "r1", while "a/" and ".." give "_".
  size_t slash = id.rfind('/');
  std::string base(slash == std::string_view::npos ? id : id.substr(slash + 1));
  if (base.empty() || base == "." || base == "..") return "_";
  return base;
}

}  // namespace

// The key is derived from deps and not from d, which has been moved from by then. This relies on
// deps being declared before atRestKey in the class, since members are initialised in that order.
MigrationRuns::MigrationRuns(MigrationRunsDeps d)
    : deps(std::move(d)), atRestKey(base::HMACSHA256(deps.sessionSecret, kRunKeyLabel)) {}

std::vector<model::MigrationRun> MigrationRuns::listMigrationRuns(std::string_view owner) const {
  std::vector<model::MigrationRun> out;
  auto names = deps.store.List(kRunKind);
  // A store that cannot be listed looks the same to the caller as one without runs.
  if (!names) return out;
  for (const std::string& n : *names) {
    if (auto run = getMigrationRun(owner, n)) out.push_back(std::move(*run));
  }
  // Runs created within the same second keep the order in which the store listed them.
  std::stable_sort(out.begin(), out.end(),
                   [](const model::MigrationRun& a, const model::MigrationRun& b) {
                     return a.Created.Unix() > b.Created.Unix();
                   });
  return out;
}

std::optional<model::MigrationRun> MigrationRuns::getMigrationRun(std::string_view owner,
                                                                  std::string_view id) const {
  // The id is used as a name in the store, so one that could lead to another place is refused
  // before anything is loaded.
  if (id.empty() || id.find('/') != std::string_view::npos || id == "." || id == "..")
    return std::nullopt;
  auto run = state::Load<model::MigrationRun>(deps.store, kRunKind, id);
  // Another owner's run is answered like a missing one, so the caller cannot tell that it exists.
  if (!run || (!owner.empty() && run->Owner != owner)) return std::nullopt;
  return std::move(*run);
}

base::Result<void> MigrationRuns::saveMigrationRun(model::MigrationRun& run) {
  base::Time now = base::Time::Now();
  if (run.ID.empty()) {
    run.ID = base::HexEncode(TRY(base::TryRandomBytes(6)));
    run.Created = now;
  }
  run.Updated = now;
  // The job id is not kept in the record; runningJob finds the live job by its lane instead.
  run.JobID.clear();
  // A value that already has the sealed prefix is left alone, so a record that is loaded and saved
  // again is not sealed twice.
  if (auto pv = run.Resolutions.find(std::string(kPassval));
      pv != run.Resolutions.end() && !pv->second.empty() &&
      !pv->second.starts_with(auth::kSealedPrefix)) {
    // The seal is bound to the run's id, so a new run must have been given its id above before
    // this step. If sealing fails, nothing is saved.
    pv->second = TRY(auth::SealAtRest(atRestKey, pv->second, runAAD(run.ID)));
  }
  return state::Save(deps.store, kRunKind, run.ID, run);
}

base::Result<std::string> MigrationRuns::openPassval(const model::MigrationRun& run) const {
  auto pv = run.Resolutions.find(std::string(kPassval));
  if (pv == run.Resolutions.end() || pv->second.empty()) return std::string();
  return auth::OpenAtRest(atRestKey, pv->second, runAAD(run.ID));
}

bool MigrationRuns::deleteMigrationRun(std::string_view owner, std::string_view id) {
  // A run that is missing or belongs to someone else counts as success, so deleting twice does no
  // harm.
  if (!getMigrationRun(owner, id)) return true;
  if (runningJob(id)) return false;
  (void)deps.store.Delete(kRunKind, id);  // failures are not reported
  migProgressReset(id);
  return true;
}

std::string MigrationRuns::migProgressPath(std::string_view id) const {
  return deps.root + "/var/migrations/" + lastElement(id) + ".log";
}

std::map<std::string, syncFile> MigrationRuns::migProgressLoad(std::string_view id) const {
  std::map<std::string, syncFile> out;
  std::ifstream in(migProgressPath(id));
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kJournalLineLimit) break;
    size_t a = line.find(' ');
    if (a == std::string::npos) continue;
    // Only the first two spaces separate fields; the rest of the line is the path, which may
    // itself contain spaces, as in "www/a b.txt".
    size_t b = line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    syncFile f;
    f.MD5 = line.substr(0, a);
    std::string_view size = std::string_view(line).substr(a + 1, b - a - 1);
    std::string_view mtime;
    // "12:1700000000" gives size 12 and mtime 1700000000; a plain "12" leaves the mtime at 0.
    if (size_t colon = size.find(':'); colon != std::string_view::npos) {
      mtime = size.substr(colon + 1);
      size = size.substr(0, colon);
    }
    auto number = [](std::string_view t) -> int64_t {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      // The whole text must be a number: "12x" or an empty text counts as 0.
      return ec == std::errc() && end == t.data() + t.size() ? n : 0;
    };
    f.Size = number(size);
    f.MTime = mtime.empty() ? 0 : number(mtime);
    f.Path = line.substr(b + 1);
    // A later line for the same path replaces the earlier one. std::move is only a cast, so f.Path
    // is still intact when it serves as the key.
    out[f.Path] = std::move(f);
  }
  return out;
}

void MigrationRuns::migProgressAppend(std::string_view id, std::string_view path, int64_t size,
                                      std::string_view md5, int64_t quickMTime) const {
  std::string dir = deps.root + "/var/migrations";
  ::mkdir((deps.root + "/var").c_str(), 0750);
  ::mkdir(dir.c_str(), 0700);
  // O_APPEND puts each line at the end of the file, and O_NOFOLLOW makes the open fail if the
  // journal's name is a symbolic link.
  int fd = ::open(migProgressPath(id).c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = quickMTime > 0 ? fmt::format("{} {}:{} {}\n", md5, size, quickMTime, path)
                                    : fmt::format("{} {} {}\n", md5, size, path);
  (void)!::write(fd, line.data(), line.size());  // a lost line only costs a fetch again
  ::close(fd);
}

void MigrationRuns::migProgressReset(std::string_view id) const {
  ::unlink(migProgressPath(id).c_str());
}

std::string MigrationRuns::startMigration(model::MigrationRun run) {
  run.Status = "running";
  run.Error.clear();
  run.Warnings.clear();
  run.FailedFiles.clear();
  (void)saveMigrationRun(run);  // an unsaved change only shows later on the page
  std::string title =
      fmt::format("Migrate {} → {} ({})", run.SourceAccount, run.LocalAccount, run.Method);
  std::string lane = std::string(kRunLane) + run.ID;
  std::string owner = run.Owner;
  // While a job of this run is live, the start below may return that job, so a stop already asked
  // of it must stay. Otherwise a leftover request would stop the new job at once.
  if (!deps.jobs.RunningRef(lane)) {
    std::scoped_lock lock(stopMu);
    stopping.erase(run.ID);
  }
  // The lambda copies the run after the save, so the copy has its id and a sealed password. It is
  // mutable because the transfer and finishMigration change that copy.
  auto j = deps.jobs.StartOwnedRef(title, lane, owner,
                                   [this, run](job::Job& log) mutable -> base::Result<void> {
                                     // Without a configured transfer the run ends as failed with
                                     // this text.
                                     base::Result<void> res = base::Err("no transfer");
                                     if (deps.runMigration) res = deps.runMigration(run, log);
                                     // The end is recorded before the job function returns, so
                                     // whoever sees the job as done can already load the final
                                     // record.
                                     finishMigration(run, res, log);
                                     return res;
                                   });
  return j->ID;
}

std::optional<std::string> MigrationRuns::runningJob(std::string_view id) const {
  return deps.jobs.RunningRef(std::string(kRunLane) + std::string(id));
}

void MigrationRuns::finishMigration(model::MigrationRun& run, const base::Result<void>& err,
                                    job::Job& log) {
  base::Time now = base::Time::Now();
  run.Finished = now;
  if (!err) {
    run.Status = "failed";
    run.Error = err.error().message();
    (void)log.Write(fmt::format("!! migration failed: {}\n", run.Error));
  } else {
    run.Status = "done";
    run.Error.clear();
    // LastSync moves only on success; a failed attempt keeps the time of the last good one.
    run.LastSync = now;
    (void)log.Write("==> migration complete\n");
  }
  (void)saveMigrationRun(run);  // the job's own result stands whether or not this lands
}

bool MigrationRuns::requestStop(std::string_view owner, std::string_view id) {
  auto run = getMigrationRun(owner, id);
  // The request only sets a mark, and without a live job nobody would act on it.
  if (!run || !runningJob(run->ID)) return false;
  std::scoped_lock lock(stopMu);
  stopping.insert(run->ID);
  return true;
}

bool MigrationRuns::stopRequested(std::string_view id) const {
  std::scoped_lock lock(stopMu);
  // The set's std::less<> lets a string_view be looked up without building a string.
  return stopping.contains(id);
}

}  // namespace panel::migration
