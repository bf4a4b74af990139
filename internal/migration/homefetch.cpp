#include "internal/migration/homefetch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "internal/base/file.h"
#include "internal/codec/codec.h"
#include "internal/migration/filetar.h"
#include "internal/migration/homesync.h"

namespace panel::migration {
namespace {

constexpr std::string_view kEscapes = "path escapes home";
constexpr int kAttempts = 4;
// The run is saved every 25 entries for the page's progress. Entries the journal vouches for
// cost no request, so a save every 25 of them would cost far more than the entries do: a
// stretch of nothing but such entries is saved every kVouchedSaveEvery entries instead.
constexpr size_t kSaveEvery = 25;
constexpr size_t kVouchedSaveEvery = 5000;

// Closes a descriptor when it goes.
struct heldFd {
  int fd = -1;
  ~heldFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The listed path cleaned below the home, split into its folder and name; nothing for the
// home itself or an empty path.
std::optional<std::pair<std::string, std::string>> placeOf(std::string_view path) {
  if (path.empty()) return std::nullopt;
  std::string clean = base::CleanPath("/" + std::string(path));
  if (clean == "/") return std::nullopt;
  clean.erase(0, 1);
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return std::make_pair(std::string(), clean);
  return std::make_pair(clean.substr(0, slash), clean.substr(slash + 1));
}

// Writes into the temporary file while hashing, and refuses more than the listed size.
class hashingFile : public base::Writer {
 public:
  hashingFile(int fd, int64_t limit) : fd(fd), limit(limit) {}
  base::Result<void> Write(std::string_view d) override {
    if (written + static_cast<int64_t>(d.size()) > limit) {
      failed = true;
      return base::Err("the source sent more than the listed {} bytes", limit);
    }
    digest.add(d);
    written += static_cast<int64_t>(d.size());
    while (!d.empty()) {
      ssize_t n = ::write(fd, d.data(), d.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = true;
        return base::Err(base::ErrnoError("write"));
      }
      d.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  std::string sum() { return digest.hex(); }
  // Whether a write failed here (too much, or the disk): the source did answer.
  bool refused() const { return failed; }

 private:
  bool failed = false;
  int fd;
  int64_t limit;
  int64_t written = 0;
  md5Sum digest;
};

void logLine(base::Writer& log, const std::string& line) { (void)log.Write(line); }

// A listed name holding a line break or a NUL is refused: the journal keeps one file a line and
// is read back so, where such a name from a hostile source would write a line of its own, and
// a NUL would cut the name short at every system call. The log shows it with those as "?".
bool refusedName(const syncFile& f, base::Writer& log) {
  constexpr std::string_view kBreaks("\0\n\r", 3);
  if (f.Path.find_first_of(kBreaks) == std::string::npos) return false;
  std::string shown = f.Path;
  for (char& c : shown)
    if (kBreaks.find(c) != std::string_view::npos) c = '?';
  logLine(log, fmt::format("!! {}: the name holds a line break or NUL\n", shown));
  return true;
}

// Whether the disk of home has bytes more than the free space the transfer keeps; an unknown
// free space passes (the writes themselves will tell).
bool roomFor(const HomeTarget& home, int64_t bytes) {
  struct statvfs s {};
  if (::statvfs(home.Home.c_str(), &s) != 0) return true;
  return static_cast<int64_t>(s.f_bavail) * static_cast<int64_t>(s.f_frsize) >=
         bytes + home.KeepFree;
}

std::string mib(int64_t bytes) { return fmt::format("{} MB", (bytes + (1 << 20) - 1) >> 20); }

// Whether the journal vouches for a listed file: by its digest where the listing gives one,
// else by its size and time where the journal says those may vouch for it.
bool vouched(const std::map<std::string, syncFile>& journal, const syncFile& f) {
  auto j = journal.find(f.Path);
  if (j == journal.end() || j->second.Size != f.Size) return false;
  if (!f.MD5.empty()) return j->second.MD5 == f.MD5;
  return j->second.MTime > 0 && j->second.MTime == f.MTime;
}

// The mtime by which a fetched file may be vouched for later, or 0. A file can change again
// within the second of its listed time without its time showing it: only a file listed as
// older than the second before the listing began (on the source's clock) qualifies, so that
// any later change gives it a later time. A source that gives no clock vouches for nothing.
int64_t quickMTimeOf(const syncFile& f, int64_t listedAt) {
  return listedAt > 0 && f.MTime > 0 && f.MTime < listedAt - 1 ? f.MTime : 0;
}

// The digests of the regular files of a quick listing that the journal does not vouch for,
// asked of the source in a few requests, written into the listing: what is fetched is checked
// against them as against a full listing's.
base::Result<void> addMissingSums(const migClient& client, const std::string& account,
                                  std::vector<syncFile>& files,
                                  const std::map<std::string, syncFile>& journal) {
  std::map<std::string_view, syncFile*> wanted;
  for (syncFile& f : files)
    if (f.Link.empty() && f.MD5.empty() && !vouched(journal, f)) wanted.emplace(f.Path, &f);
  std::vector<std::string> ask;
  size_t askBytes = 0;
  auto flush = [&]() -> base::Result<void> {
    if (ask.empty()) return {};
    for (const syncFile& got : TRY(client.fileSums(account, ask)))
      if (auto it = wanted.find(got.Path); it != wanted.end()) it->second->MD5 = got.MD5;
    ask.clear();
    askBytes = 0;
    return {};
  };
  for (const auto& [path, f] : wanted) {
    if (ask.size() >= kSumsPerAsk || askBytes + path.size() > kSumsAskBytes) TRY(flush());
    ask.emplace_back(path);
    askBytes += path.size() + 4;
  }
  return flush();
}

}  // namespace

base::Result<int> ensureDirOwned(int homefd, const std::string& rel, int64_t uid, int64_t gid) {
  int cur = ::fcntl(homefd, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return base::Err(base::ErrnoError("open home"));
  if (rel.starts_with("..")) {
    ::close(cur);
    return base::Err("{}", kEscapes);
  }
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string comp = rel.substr(start, end - start);
    start = end + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      ::close(cur);
      return base::Err("{}", kEscapes);
    }
    if (::mkdirat(cur, comp.c_str(), 0755) == 0) {
      (void)::fchownat(cur, comp.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid),
                       AT_SYMLINK_NOFOLLOW);  // an ownership failure is not fatal
    } else if (errno != EEXIST) {
      auto err = base::ErrnoError("mkdir " + rel);
      ::close(cur);
      return base::Err(err);
    }
    int next = ::openat(cur, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(cur);
    if (next < 0) return base::Err("{}", kEscapes);
    cur = next;
  }
  return cur;
}

namespace {

// One listed regular file on its way into place: "<name>.sync-tmp" created in its folder, which
// is reached from the home's handle without following links, written through a writer that
// hashes and refuses more than the listed size, and renamed into place by place(). Removed
// when it goes unplaced.
class inbound {
 public:
  // Nothing, with the reason logged, when the file cannot be started.
  static std::unique_ptr<inbound> open(const HomeTarget& home, const syncFile& f,
                                       base::Writer& log) {
    auto where = placeOf(f.Path);
    if (!where) return nullptr;
    heldFd homefd{::open(home.Home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (homefd.fd < 0) {
      logLine(log, fmt::format("!! {}: {}\n", f.Path, kEscapes));
      return nullptr;
    }
    auto dirfd = ensureDirOwned(homefd.fd, where->first, home.UID, home.GID);
    if (!dirfd) {
      logLine(log, fmt::format("!! {}: {}\n", f.Path, dirfd.error().message()));
      return nullptr;
    }
    heldFd d{*dirfd};
    std::string tmp = where->second + ".sync-tmp";
    (void)::unlinkat(d.fd, tmp.c_str(), 0);  // a leftover of a crash; absent as a rule
    int fd =
        ::openat(d.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      logLine(log, fmt::format("!! {}: {}\n", f.Path, base::ErrnoError("create").message()));
      return nullptr;
    }
    return std::unique_ptr<inbound>(
        new inbound(home, f, std::exchange(d.fd, -1), fd, where->second, std::move(tmp)));
  }
  ~inbound() {
    if (!placed) (void)::unlinkat(dir.fd, tmp.c_str(), 0);
  }
  inbound(const inbound&) = delete;
  inbound& operator=(const inbound&) = delete;

  hashingFile& out() { return content; }

  // The file given to the account with its mode and time, then renamed into place.
  FetchResult place(base::Writer& log) {
    // The account's before its mode: a mode is never set on a file root still owns.
    if (::fchown(file.fd, static_cast<uid_t>(home.UID), static_cast<gid_t>(home.GID)) == 0 &&
        f.Mode != 0)
      (void)::fchmod(file.fd, static_cast<mode_t>(f.Mode & 0777));
    if (f.MTime > 0) {
      timespec times[2] = {{.tv_sec = f.MTime, .tv_nsec = 0}, {.tv_sec = f.MTime, .tv_nsec = 0}};
      (void)::futimens(file.fd, times);
    }
    if (::renameat(dir.fd, tmp.c_str(), dir.fd, name.c_str()) != 0) {
      logLine(log, fmt::format("!! {}: {}\n", f.Path, base::ErrnoError("rename").message()));
      return {};
    }
    placed = true;
    return {.md5 = content.sum(), .placed = true};
  }

 private:
  inbound(const HomeTarget& home, const syncFile& f, int dirfd, int fd, std::string name,
          std::string tmp)
      : home(home),
        f(f),
        dir{dirfd},
        file{fd},
        name(std::move(name)),
        tmp(std::move(tmp)),
        content(fd, f.Size) {}

  const HomeTarget& home;
  const syncFile& f;
  heldFd dir, file;
  std::string name, tmp;
  hashingFile content;
  bool placed = false;
};

// Whether a failed request got no answer from the source: an answer reads "remote panel: ...",
// and a write refused here is this side's.
bool noAnswer(const base::Error& e, const hashingFile* out) {
  return !(out && out->refused()) && !e.message().starts_with("remote panel:");
}

}  // namespace

FetchResult fetchRegular(const migClient& client, const std::string& account,
                         const HomeTarget& home, const syncFile& f, base::Writer& log) {
  auto in = inbound::open(home, f, log);
  if (!in) return {};
  migReqFile req{.Account = account, .Path = f.Path};
  auto got = client.stream("/api/v1/migration/file", codec::EncodeJSON(req), in->out(),
                           /*allowEmpty=*/true, /*headerLimit=*/true);
  if (!got) {
    logLine(log, fmt::format("!! fetch {}: {}\n", f.Path, got.error().message()));
    return {.lost = noAnswer(got.error(), &in->out())};
  }
  return in->place(log);
}

BatchResult fetchBatch(const migClient& client, const std::string& account, const HomeTarget& home,
                       const std::vector<const syncFile*>& files, base::Writer& log) {
  BatchResult out;
  std::map<std::string_view, const syncFile*> asked;
  std::vector<std::string> paths;
  for (const syncFile* f : files) {
    asked.emplace(f->Path, f);
    paths.push_back(f->Path);
  }
  std::unique_ptr<inbound> cur;
  const syncFile* curFile = nullptr;
  TarReader reader(
      {.member = [&](const std::string& path, int64_t size) -> base::Result<base::Writer*> {
         auto it = asked.find(path);
         if (it == asked.end()) return base::Err("file batch: {} was not asked for", path);
         curFile = it->second;
         asked.erase(it);  // a second member of the name is not asked for either
         // A file that shrank since the listing is read past and fetched alone; one longer
         // than listed is more than was asked, and ends the batch.
         if (size > curFile->Size) return base::Err("file batch: {} is longer than listed", path);
         if (size != curFile->Size) return nullptr;
         cur = inbound::open(home, *curFile, log);
         return cur ? &cur->out() : nullptr;
       },
       .done = [&](const std::string&, bool whole) -> base::Result<void> {
         if (cur && whole) {
           FetchResult got = cur->place(log);
           if (got.placed && (curFile->MD5.empty() || got.md5 == curFile->MD5))
             out.placed.insert(curFile->Path);
         }
         cur.reset();
         return {};
       }});
  auto got = client.filesTar(account, paths, reader);
  if (got) got = reader.finish();
  if (!got) {
    logLine(log,
            fmt::format("!! fetch of {} files at once: {}\n", files.size(), got.error().message()));
    out.lost = noAnswer(got.error(), nullptr) && !got.error().message().starts_with("file batch:");
  }
  return out;
}

bool fetchFileRetry(model::MigrationRun& run, const migClient& client, const HomeTarget& home,
                    base::Writer& log, const syncFile& f, const RetryWaits& waits, int* lostInRow) {
  int lostHere = 0;
  int& lost = lostInRow ? *lostInRow : lostHere;
  for (int attempt = 1; attempt <= kAttempts && lost < kLostInRowLimit; attempt++) {
    if (attempt > 1 && static_cast<size_t>(attempt - 2) < waits.size())
      std::this_thread::sleep_for(waits[attempt - 2]);
    FetchResult got = fetchRegular(client, run.SourceAccount, home, f, log);
    lost = got.lost ? lost + 1 : 0;
    if (got.placed && (f.MD5.empty() || got.md5 == f.MD5)) return true;
    if (got.placed)
      logLine(log, fmt::format("!! {}: checksum mismatch (attempt {}/{})\n", f.Path, attempt,
                               kAttempts));
  }
  if (lost >= kLostInRowLimit) return false;
  run.Warnings.push_back("could not verify " + f.Path +
                         " (changing on source, or repeated errors)");
  logLine(log, fmt::format("!! gave up on {} after {} attempts\n", f.Path, kAttempts));
  return false;
}

void placeSymlink(const HomeTarget& home, base::Writer& log, const syncFile& f) {
  auto place = placeOf(f.Path);
  if (!place) return;
  const auto& [dir, name] = *place;
  heldFd homefd{::open(home.Home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (homefd.fd < 0) return;
  auto dirfd = ensureDirOwned(homefd.fd, dir, home.UID, home.GID);
  if (!dirfd) return;
  heldFd d{*dirfd};
  struct stat st {};
  if (::fstatat(d.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Only a file, a link or an empty folder gives way: a folder with content stays.
    (void)::unlinkat(d.fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
  }
  if (::symlinkat(f.Link.c_str(), d.fd, name.c_str()) != 0) {
    logLine(log, fmt::format("!! symlink {}: {}\n", f.Path, base::ErrnoError("symlink").message()));
    return;
  }
  (void)::fchownat(d.fd, name.c_str(), static_cast<uid_t>(home.UID), static_cast<gid_t>(home.GID),
                   AT_SYMLINK_NOFOLLOW);
}

base::Result<void> transferHome(model::MigrationRun& run, const migClient& client,
                                const backup::excludeSet* ex, const HomeTarget& home,
                                base::Writer& log, MigrationRuns& runs, const RetryWaits& waits,
                                const std::function<void()>& onSave) {
  run.Phase = "files";
  std::map<std::string, syncFile> journal = runs.migProgressLoad(run.ID);
  // With a journal to judge by, the source need not read every byte of the home: what the
  // journal does not vouch for by size and time gets its digest afterwards.
  auto source = client.listing(run.SourceAccount, ex, /*quick=*/!journal.empty());
  if (source && source->quick) {
    if (auto sums = addMissingSums(client, run.SourceAccount, source->files, journal); !sums)
      source = base::Err(sums.error());
  }
  if (!source) return base::Err("file manifest: {}", source.error().message());
  const int64_t listedAt = source->listedAt;
  const std::vector<syncFile>* listed = &source->files;
  run.FilesTotal = static_cast<int64_t>(listed->size());
  run.FilesDone = 0;
  run.BytesDone = 0;
  (void)runs.saveMigrationRun(run);  // a lost save only shows later on the page
  int64_t toFetch = 0;
  for (const syncFile& f : *listed)
    if (f.Link.empty() && !vouched(journal, f)) toFetch += std::max<int64_t>(f.Size, 0);
  if (!roomFor(home, toFetch))
    return base::Err("not enough free space: the home copy needs {} more", mib(toFetch));
  size_t lastSave = 0;
  bool fetchedSinceSave = false;
  int lostInRow = 0;
  auto saved = [&](size_t i) {
    (void)runs.saveMigrationRun(run);
    if (onSave) onSave();
    lastSave = i;
    fetchedSinceSave = false;
  };
  auto inPlace = [&](const syncFile& f) {
    run.FilesDone++;
    run.BytesDone += f.Size;
    runs.migProgressAppend(run.ID, f.Path, f.Size, f.MD5, quickMTimeOf(f, listedAt));
  };
  auto gone = [&]() -> base::Error {
    (void)runs.saveMigrationRun(run);
    return base::Error(fmt::format(
        "the source stopped answering ({} requests in a row failed) — {} of {} files in place; "
        "continue the run once the source is back",
        lostInRow, run.FilesDone, run.FilesTotal));
  };
  auto alone = [&](const syncFile& f) -> base::Result<void> {
    if (runs.stopRequested(run.ID)) {
      (void)runs.saveMigrationRun(run);
      return base::Err("{}", kStopped);
    }
    // Others write to the same disk while the copy goes: each file looks again.
    if (!roomFor(home, f.Size)) {
      (void)runs.saveMigrationRun(run);
      return base::Err("not enough free space for {} ({})", f.Path, mib(f.Size));
    }
    if (fetchFileRetry(run, client, home, log, f, waits, &lostInRow))
      inPlace(f);
    else if (lostInRow >= kLostInRowLimit)
      return base::Err(gone());
    else
      run.FailedFiles.push_back(f.Path);
    return {};
  };
  // Small files go in batches of one request each; what a batch did not bring is fetched alone.
  std::vector<const syncFile*> batch;
  int64_t batchBytes = 0;
  auto flush = [&](size_t i) -> base::Result<void> {
    if (batch.empty()) return {};
    if (!roomFor(home, batchBytes)) {
      (void)runs.saveMigrationRun(run);
      return base::Err("not enough free space for {} files ({})", batch.size(), mib(batchBytes));
    }
    BatchResult got = fetchBatch(client, run.SourceAccount, home, batch, log);
    lostInRow = got.lost ? lostInRow + 1 : 0;
    for (const syncFile* f : batch) {
      if (got.placed.contains(f->Path))
        inPlace(*f);
      else
        TRY(alone(*f));
    }
    batch.clear();
    batchBytes = 0;
    saved(i);
    return {};
  };
  for (size_t i = 0; i < listed->size(); i++) {
    const syncFile& f = (*listed)[i];
    if (runs.stopRequested(run.ID)) {
      (void)runs.saveMigrationRun(run);
      return base::Err("{}", kStopped);
    }
    if (refusedName(f, log)) {
      run.FailedFiles.push_back(f.Path);
      continue;
    }
    if (!f.Link.empty()) {
      placeSymlink(home, log, f);
      run.FilesDone++;
      continue;
    }
    if (vouched(journal, f)) {
      run.FilesDone++;
      run.BytesDone += f.Size;
      // Vouched for by its digest alone (a line of an earlier version, or only its time
      // changed): a line with its time spares the next start that digest.
      if (int64_t quick = quickMTimeOf(f, listedAt); quick > 0 && journal.at(f.Path).MTime != quick)
        runs.migProgressAppend(run.ID, f.Path, f.Size, f.MD5, quick);
    } else if (f.Size < kAloneFrom) {
      batch.push_back(&f);
      batchBytes += std::max<int64_t>(f.Size, 0);
      if (batch.size() >= kBatchFiles || batchBytes >= kBatchBytes) TRY(flush(i));
      continue;
    } else {
      fetchedSinceSave = true;
      TRY(alone(f));
    }
    if (i % kSaveEvery == 0 && (fetchedSinceSave || i - lastSave >= kVouchedSaveEvery)) saved(i);
  }
  TRY(flush(listed->size()));
  (void)runs.saveMigrationRun(run);
  logLine(log, fmt::format("==> files: {}/{} in place, {} failed\n", run.FilesDone, run.FilesTotal,
                           run.FailedFiles.size()));
  return {};
}

void topupFiles(model::MigrationRun& run, const migClient& client, const backup::excludeSet* ex,
                const HomeTarget& home, base::Writer& log, const RetryWaits& waits) {
  logLine(log, "==> verifying files against the source (md5) …\n");
  auto listed = client.files(run.SourceAccount, ex);
  if (!listed) {
    run.Warnings.push_back("verify skipped — could not list source files: " +
                           listed.error().message());
    return;
  }
  std::map<std::string, std::string> local;
  if (auto mine = listHome(home.Home, true)) {
    for (syncFile& f : *mine) local[f.Path] = std::move(f.MD5);
  }
  int repaired = 0, lostInRow = 0;
  for (const syncFile& f : *listed) {
    if (!f.Link.empty() || refusedName(f, log)) continue;
    auto l = local.find(f.Path);
    if (l != local.end() && !f.MD5.empty() && l->second == f.MD5) continue;
    if (fetchFileRetry(run, client, home, log, f, waits, &lostInRow)) repaired++;
    if (lostInRow >= kLostInRowLimit) {
      run.Warnings.push_back("verify stopped — the source stopped answering");
      break;
    }
  }
  logLine(log, fmt::format("==> verify: repaired {} file(s)\n", repaired));
}

}  // namespace panel::migration
