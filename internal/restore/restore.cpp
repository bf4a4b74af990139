// The account restore driver: staging and integrity, the gate and the guard, then the full
// restore of plan, record, password and home, followed by the components.

#include "internal/restore/restore.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "internal/backup/account.h"
#include "internal/backup/checksum.h"
#include "internal/backup/fdstream.h"
#include "internal/backup/staging.h"
#include "internal/backup/tar.h"
#include "internal/base/encoding.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/dns/manager.h"
#include "internal/dns/zone.h"
#include "internal/files/files.h"
#include "internal/job/job.h"
#include "internal/pg/manager.h"
#include "internal/restore/accounthold.h"
#include "internal/restore/planoverrides.h"
#include "internal/system/admin.h"
#include "internal/system/dirfd.h"

namespace panel::restore {
namespace {

using base::Quote;

// Plan limits and free space are counted in MiB, member sizes in bytes. As an int64_t the factor
// keeps the products 64-bit.
constexpr int64_t kMiB = 1024 * 1024;

// The newline goes out in the same Write as the text, so that a line starting with "!! " can be
// told apart and counted by its start. A failed log write is dropped, since it must not stop a
// restore.
void say(base::Writer& log, std::string_view line) {
  base::Ignore(log.Write(std::string(line) + "\n"));
}

// The components of a member name; false when one climbs (".."), or the name is empty.
bool memberParts(std::string_view rel, std::vector<std::string>& parts) {
  parts.clear();
  size_t start = 0;
  // Splits at each "/" and drops empty and "." parts: "/mail/./a.example/" gives "mail" and
  // "a.example", so a leading slash never makes the name absolute.
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    std::string_view p =
        rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    // A ".." is refused wherever it stands, even in "a/../b", which would stay inside. The parts
    // gathered before it are left in the vector.
    if (p == "..") return false;
    if (!p.empty() && p != ".") parts.emplace_back(p);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return !parts.empty();
}

// The lower-case hexadecimal SHA-256 of what fd holds from its current offset on.
base::Result<std::string> digestOf(int fd) {
  backup::SHA256Writer digest;
  // The file is read in pieces of 64 KiB, so the size of a member does not decide how much memory
  // its digest takes.
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err(base::ErrnoError("read"));
    if (n == 0) break;
    TRY(digest.Write(std::string_view(buf.data(), static_cast<size_t>(n))));
  }
  return digest.Hex();
}

}  // namespace

bool RestoreSel::any() const {
  // A list added to RestoreSel has to be added here as well, or a selection holding only that kind
  // counts as empty.
  return !Sites.empty() || !Mailboxes.empty() || !Forwards.empty() || !Databases.empty() ||
         !PGDatabases.empty() || !Zones.empty() || !FTP.empty();
}

std::string normalCleanMode(std::string_view mode) {
  if (mode == "skip" || mode == "merge") return std::string(mode);
  return "replace";
}

// The item's own mode wins over CleanMode, even when its value is unknown: that becomes "replace"
// and does not fall back to CleanMode. With CleanMode "merge" and the entry "site:a.example" set
// to "skip", that site is skipped and every other item is merged.
std::string RestoreOptions::cleanFor(std::string_view kind, std::string_view name) const {
  std::string key = std::string(kind) + ":" + std::string(name);
  if (auto it = ItemClean.find(key); it != ItemClean.end()) return normalCleanMode(it->second);
  return normalCleanMode(CleanMode);
}

// The exchange leaves the source's Dir and Root empty for certain, which a plain string move does
// not promise. The destructor of the source then returns early instead of deleting the directory
// the new object owns.
Stage::Stage(Stage&& o) noexcept
    : Dir(std::exchange(o.Dir, {})),
      Root(std::exchange(o.Root, {})),
      Store(std::move(o.Store)),
      Manifest(std::move(o.Manifest)),
      Room(o.Room) {}

Stage::~Stage() {
  if (Dir.empty() && Root.empty()) return;
  // The store was opened on the directory about to go, so it is let go first.
  Store.reset();
  std::error_code ec;
  // Root contains Dir when it is set, so removing the outer one takes both. The error code form
  // does not throw on a failed removal, and the failure is ignored.
  std::filesystem::remove_all(Root.empty() ? Dir : Root, ec);
}

// O_NOFOLLOW covers only the last component of a path, so the name is walked one component at a
// time, each opened relative to the directory before it. The caller owns the returned descriptor
// and must close it.
base::Result<int> openStaged(const std::string& dir, std::string_view rel) {
  std::vector<std::string> parts;
  if (!memberParts(rel, parts)) return base::Err("member {} is outside the archive", Quote(rel));
  system::Fd cur(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!cur.ok()) return base::Err(base::ErrnoError("open " + dir));
  // Runs over all parts but the last: for "db/users.json" it opens "db" and leaves "users.json" to
  // the open below. Writing i + 1 on the left avoids an unsigned subtraction from the size.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    system::Fd next(
        ::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) return base::Err(base::ErrnoError("open " + std::string(rel)));
    cur = std::move(next);
  }
  // The type is not known until fstat, and opening a FIFO for reading would wait for a writer.
  // O_NONBLOCK makes the open return at once so the type check can refuse it.
  system::Fd f(
      ::openat(cur.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.ok()) return base::Err(base::ErrnoError("open " + std::string(rel)));
  struct stat st {};
  // The check is made on the open descriptor rather than the path, so the file checked is the very
  // file the caller reads.
  if (::fstat(f.get(), &st) != 0) return base::Err(base::ErrnoError("stat " + std::string(rel)));
  if (!S_ISREG(st.st_mode)) return base::Err("member {} is not a regular file", Quote(rel));
  // The flag was needed only for the open. It is taken off so that callers get an ordinary
  // blocking descriptor, and a failure here is ignored because the file is known to be regular.
  int flags = ::fcntl(f.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(f.get(), F_SETFL, flags & ~O_NONBLOCK);
  return f.release();
}

namespace {
// Opens the staged directory rel of dir, following no link.
base::Result<system::Fd> openStagedDir(const std::string& dir, std::string_view rel) {
  std::vector<std::string> parts;
  // The result is not looked at because an empty name is allowed here: it gives no parts, the loop
  // does not run, and dir itself is opened.
  memberParts(rel, parts);
  system::Fd cur(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!cur.ok()) return base::Err(base::ErrnoError("open " + dir));
  for (const std::string& p : parts) {
    system::Fd next(
        ::openat(cur.get(), p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) return base::Err(base::ErrnoError("open " + std::string(rel)));
    cur = std::move(next);
  }
  return cur;
}
}  // namespace

bool stagedDirExists(const std::string& dir, std::string_view rel) {
  // The directory is really opened and let go again, so any failure to open it, not just its
  // absence, gives false.
  return openStagedDir(dir, rel).has_value();
}

std::vector<std::string> listStaged(const std::string& dir, std::string_view rel, bool dirs) {
  auto fd = openStagedDir(dir, rel);
  if (!fd) return {};
  // The stream takes over the descriptor, hence the release: closedir closes it, and a second
  // owner would close it twice.
  DIR* d = ::fdopendir(fd->release());
  if (!d) return {};
  std::vector<std::string> out;
  while (struct dirent* e = ::readdir(d)) {
    struct stat st {};
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // The entry itself is examined, not what it points to. A symbolic link is neither a regular
    // file nor a directory by this test, so it is left out, as is an entry whose stat fails.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (dirs ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)))
      out.emplace_back(n);
  }
  ::closedir(d);
  // readdir gives no particular order; sorting makes a restore take its items in the same order
  // each time.
  std::sort(out.begin(), out.end());
  return out;
}

// Too large a member is an error, never a shortened text. A member of exactly maxBytes passes.
base::Result<std::string> readStaged(const std::string& dir, std::string_view rel,
                                     size_t maxBytes) {
  system::Fd f(TRY(openStaged(dir, rel)));
  std::string out;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(f.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err(base::ErrnoError("read " + std::string(rel)));
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
    // Checked after each piece, so at most one buffer of 64 KiB is held beyond the limit before
    // the read is given up.
    if (out.size() > maxBytes)
      return base::Err("member {} is larger than {} bytes", Quote(rel), maxBytes);
  }
  return out;
}

// Gathers the digests from the staged files and leaves the judgement to the other overload, so
// both ways of checking give the same messages.
base::Result<void> verifyMembers(const std::string& dir, const backup::Manifest& m) {
  std::map<std::string, std::string> digests;
  for (const auto& [name, want] : m.Checksums) {
    auto fd = openStaged(dir, name);
    // A member that cannot be opened or read simply gets no digest; the comparison then reports it
    // as missing or unreadable.
    if (!fd) continue;
    if (auto got = digestOf(*fd)) digests[backup::PlacedName(name)] = *got;
    ::close(*fd);
  }
  return verifyMembers(m, digests);
}

base::Result<void> verifyMembers(const backup::Manifest& m,
                                 const std::map<std::string, std::string>& digests) {
  for (const auto& [name, want] : m.Checksums) {
    // The manifest's name is turned into the placed name before the lookup, since the map is keyed
    // that way. Whoever fills the map has to use the same form, or every renamed member looks
    // missing.
    auto got = digests.find(backup::PlacedName(name));
    if (got == digests.end())
      return base::Err(
          "backup integrity: member {} is missing or unreadable — the archive is incomplete, "
          "nothing was restored",
          Quote(name));
    // The digests are compared as text, so the manifest's must be written in lower-case
    // hexadecimal. The first member that fails ends the check.
    if (got->second != want)
      return base::Err(
          "backup integrity: member {} is corrupt (checksum mismatch) — nothing was restored",
          Quote(name));
  }
  return {};
}

// Once staged, the archive is no longer needed, so the descriptor is closed on success and failure
// alike. No owner is passed: the stage is the general scratch directory.
base::Result<Stage> Engine::restoreStage(const std::string& archive) const {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Err(base::ErrnoError("open archive: open " + archive));
  auto st = restoreStage(fd);
  ::close(fd);
  return st;
}

int64_t Engine::ownerRoom(const model::Account& acct) const {
  int64_t limitMB = d.accounts.EffectivePlan(acct).DiskMB;
  // Zero is the answer for "no limit", which is why a used-up limit may not come out as zero
  // below.
  if (limitMB <= 0) return 0;
  int64_t used =
      backup::treeSize(acct.Home.empty() ? d.accounts.OwnerHome(acct.Username) : acct.Home);
  // With a limit of 100 and 30 MiB in use this gives 73400320 bytes. With 100 or more in use the
  // difference is zero or negative and becomes 1, which still bounds the extraction where 0 would
  // lift the bound.
  return std::max<int64_t>(limitMB * kMiB - used, 1);
}

namespace {

// The bound of an extraction: the smallest of those given, zero counting as none.
int64_t tighter(int64_t a, int64_t b) {
  // For example 0 and 500 give 500, 300 and 500 give 300, and two zeros give 0, which is again no
  // bound.
  if (a <= 0) return b;
  if (b <= 0) return a;
  return std::min(a, b);
}

// Makes the stage of an owner's archive on the file system of the owner's home, where the
// owner's disk quota counts it: a directory of root's (0700) below a root-only holder beside
// the homes, holding the owner's own directory "m" the archive is written into with the
// owner's ids. The owner can reach neither, so what was checked stays what is restored.
base::Result<std::pair<std::string, system::Fd>> ownerStage(const model::Account& acct,
                                                            const std::string& home,
                                                            std::string& root) {
  // The caller's string is set before any later step can fail. It is the Root of a Stage, so an
  // error further down still gets the directory removed by the Stage's destructor.
  root = TRY(backup::stageDirIn(backup::ownerStageRoot(home), "panelrestore-"));
  system::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return base::Err(base::ErrnoError("open " + root));
  if (::mkdirat(dir.get(), "m", 0700) != 0) return base::Err(base::ErrnoError("mkdir " + root));
  // The ownership is changed through the descriptor, so it applies to the directory opened here.
  // That same descriptor is handed back for the extraction, which need not look the path up again.
  system::Fd m(::openat(dir.get(), "m", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!m.ok() || ::fchown(m.get(), static_cast<uid_t>(acct.UID), static_cast<gid_t>(acct.GID)) != 0)
    return base::Err(base::ErrnoError("prepare " + root + "/m"));
  return std::pair{root + "/m", std::move(m)};
}

}  // namespace

// The order matters: the manifest is read first, its figures bound the extraction, the result is
// compared with the manifest and digests, and only then are the records opened. Any return before
// the end destroys the local Stage and with it all that was staged.
base::Result<Stage> Engine::restoreStage(int fd, const model::Account* owner) const {
  // The descriptor comes from the caller and may have been read already, so its offset is not
  // relied on.
  if (::lseek(fd, 0, SEEK_SET) < 0) return base::Err(base::ErrnoError("open archive: seek"));
  // An encrypted archive reaches the engine only decrypted: one that comes as it is was given
  // no passphrase, or a wrong one.
  char magic[8] = {};
  // pread leaves the offset at the start for the manifest reader. A file shorter than eight bytes
  // does not match and is left for that reader to refuse.
  if (::pread(fd, magic, sizeof magic, 0) == sizeof magic &&
      std::string_view(magic, sizeof magic) == "Salted__")
    return base::Err(
        "open archive: the archive is encrypted — enter its passphrase (a wrong one cannot "
        "open it)");
  // The manifest leads the archive: what it declares bounds the extraction before anything is
  // written, so an archive of a few MB that unpacks to GB stops at what it claims.
  backup::Manifest declared;
  {
    backup::FdReader head(fd);
    declared = TRY_WRAP(backup::InspectManifest(head), "archive manifest");
  }
  TRY_WRAP(backup::CheckArchiveEnd(fd, declared), "open archive");
  // Reading the manifest moved the offset of the shared descriptor; the extraction has to begin at
  // the first byte again.
  if (::lseek(fd, 0, SEEK_SET) < 0) return base::Err(base::ErrnoError("open archive: seek"));
  backup::DeclaredBounds bounds = backup::declaredBounds(declared);
  Stage st;
  system::Fd dest;
  if (owner) {
    auto made = ownerStage(
        *owner, owner->Home.empty() ? d.accounts.OwnerHome(owner->Username) : owner->Home, st.Root);
    if (!made) return base::Err(made.error().Wrap("open archive: stage"));
    st.Dir = made->first;
    dest = std::move(made->second);
  } else {
    // Root stays empty in this case, because Dir is itself the scratch directory to remove.
    st.Dir = TRY(backup::stageDir("panelrestore-"));
    dest = system::Fd(::open(st.Dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dest.ok()) return base::Err(base::ErrnoError("open " + st.Dir));
  }
  // The free space is asked of the file system the stage lies on: that of the homes for an owner,
  // otherwise that of the scratch directory.
  std::string fsPath = owner ? st.Root : st.Dir;
  // Unknown free space comes as 0 and stays 0 in bytes, which tighter takes as no bound rather
  // than as a full disk.
  int64_t freeBytes = (d.svc.freeMB ? d.svc.freeMB(fsPath) : freeDiskMB(fsPath)) * kMiB;
  int64_t room = owner ? tighter(ownerRoom(*owner), freeBytes) : freeBytes;
  std::map<std::string, std::string> digests;
  // No member of the outer archive may be a link: every staged file is what the archive wrote.
  backup::UntarLimits limits{.MaxBytes = tighter(bounds.MaxBytes, room),
                             .MaxMembers = bounds.MaxMembers,
                             .RefuseLinks = true,
                             .Digests = &digests};
  backup::FdReader in(fd);
  base::Result<void> unpacked;
  {
    // An owner's stage is written with the owner's ids, so the kernel holds it to the quota.
    std::optional<files::AsOwner> as;
    // The ids are taken on only for the extraction and given back at the end of the block, before
    // the manifest and records are read. The writing goes through dest, opened beforehand, because
    // the owner cannot pass the root-only directory above it.
    if (owner) as.emplace(owner->UID, owner->GID);
    unpacked = backup::UntarGzSelectAt(in, dest.get(), nullptr, nullptr, limits);
  }
  if (!unpacked) return base::Err(unpacked.error().Wrap("open archive"));
  // Only the checks of readStaged are wanted here, not the text: the manifest must be a regular
  // file of at most 1 MiB, the default limit, before it is decoded.
  auto text = readStaged(st.Dir, backup::kManifestName);
  if (!text) return base::Err(text.error().Wrap("archive manifest"));
  // ReadManifest decodes the same file; it was checked to be a regular file just now, and the
  // scratch directory is the panel's own.
  st.Manifest = TRY_WRAP(backup::ReadManifest(st.Dir), "archive manifest");
  // A second manifest further on would replace the first, whose figures bounded the staging.
  if (st.Manifest.Sizes != declared.Sizes || st.Manifest.Entries != declared.Entries ||
      st.Manifest.Checksums != declared.Checksums)
    return base::Err(
        "backup integrity: the archive holds more than one manifest — nothing was "
        "restored");
  // These digests were taken as the members were written, so the staged files need not be read a
  // second time.
  TRY(verifyMembers(st.Manifest, digests));
  st.Store = TRY(state::Store::Open(st.Dir));
  if (owner && room > 0) {
    // What the stage occupies counts against the same limit as the home to come. With 100 MiB of
    // room and members of 60 MiB together, 40 MiB remain. The result is kept at 1 or more, since 0
    // would mean no bound.
    st.Room = room;
    for (const auto& [name, size] : st.Manifest.Sizes) st.Room -= size;
    st.Room = std::max<int64_t>(st.Room, 1);
  }
  return st;
}

namespace {

// The words naming the work a restore runs in: its job when it runs in one.
std::string runningWork(base::Writer& log) {
  // This works only on the job's own writer, so it has to be asked before the log is wrapped in
  // the counting writer.
  if (auto* j = dynamic_cast<job::Job*>(&log))
    return fmt::format("job {} {}", j->ID, Quote(j->Title));
  return "another restore";
}

}  // namespace

base::Result<void> Engine::restoreAccount(const std::string& archive, base::Writer& log,
                                          RestoreOptions opts) {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Err(base::ErrnoError("open archive: open " + archive));
  auto done = restoreAccount(fd, log, std::move(opts));
  ::close(fd);
  return done;
}

base::Result<void> Engine::restoreAccount(int fd, base::Writer& log, RestoreOptions opts) {
  // One restore into an account at a time, held before anything is staged when the target is
  // named, else once the archive names it.
  std::string by = runningWork(log);
  // Declared at function level so that the hold lasts until the restore returns, whichever of the
  // two places below takes it.
  AccountHold hold;
  if (!opts.AsUser.empty()) hold = TRY(HoldAccount(opts.AsUser, by));
  // An owner's archive is staged as the owner's, within the owner's quota.
  std::optional<model::Account> owner;
  // An owner's restore needs AsUser to name an account that exists, because its ids, home and plan
  // shape the stage. It is looked up under the hold.
  if (opts.AsOwner) {
    auto a = d.accounts.Get(opts.AsUser);
    if (!a) return base::Err("no such account {}", Quote(opts.AsUser));
    owner = std::move(*a);
  }
  Stage st = TRY(restoreStage(fd, owner ? &*owner : nullptr));
  std::string target = opts.AsUser.empty() ? st.Manifest.Account : opts.AsUser;
  // The archive's account name is known only now. The condition is the opposite of the one above,
  // so the hold is taken exactly once.
  if (opts.AsUser.empty()) hold = TRY(HoldAccount(target, by));
  // The gate reads the same descriptor as the staging did, so both judge the same archive. Gate
  // and guard come before the first change to the server; of the two, only the gate is given the
  // options and can be overridden.
  TRY(compatGate(fd, opts));
  auto conflicts = domainConflicts(occupancy->build(), stagedResources(*st.Store), target);
  if (!conflicts.empty()) return base::Err(base::Error(conflictRefusal(conflicts)));
  // Both kinds of restore write through this wrapper, while the closing warning goes to the plain
  // log and so does not count itself.
  ProblemCountingWriter counted(log);
  // An error here returns at once without the closing warning. Problems that were merely counted
  // leave the restore successful.
  TRY(opts.Full ? restoreFull(st, target, counted, opts)
                : restorePartial(st, target, counted, opts));
  // Each record refused or changed on the way is a "!! " line above; the verdict says that not
  // everything came back as archived rather than ending as if it had.
  if (counted.problems() > 0)
    say(log, fmt::format("!! warning: {} item(s) of the archive were not restored as they were "
                         "archived — the lines marked \"!!\" above name each and why",
                         counted.problems()));
  return {};
}

base::Result<void> Engine::restoreFull(const Stage& st, const std::string& target,
                                       base::Writer& log, const RestoreOptions& opts) {
  const std::string& sourceName = st.Manifest.Account;
  auto source = state::Load<model::Account>(*st.Store, account::kKind, sourceName);
  if (sourceName.empty() || !source) return base::Err("archive is missing the account descriptor");
  say(log, fmt::format("==> full restore {} → {}", sourceName, target));
  // The steps build on one another: the account is created on the plan, the home needs the
  // account's ids, and the components need both the account and its home.
  std::string planName = restorePlan(st, log, opts);
  model::Account acct = TRY(restoreAccountRecord(st, target, planName, *source, opts, log));
  TRY(restoreHomeClean(st, acct, source->UID, opts.CleanMode, log));
  return restoreComponents(st, *source, acct, sourceName, opts, log);
}

// Three sources are tried in turn: a recreated plan under a new name, the plan chosen in PlanMap,
// then the archive's own plan name.
std::string Engine::restorePlan(const Stage& st, base::Writer& log, const RestoreOptions& opts) {
  // A plan is server-wide: an owner's own restore never creates one.
  std::string recreate(base::TrimSpace(opts.PlanRecreateAs));
  // When the recreation does not succeed, for instance because the archive holds no such plan, the
  // choice falls through to PlanMap and then to the archive's name.
  if (!opts.AsOwner && !recreate.empty() && recreatePlanAs(st, st.Manifest.Plan, recreate, log))
    return recreate;
  if (!opts.PlanMap.empty()) return opts.PlanMap;
  const std::string& name = st.Manifest.Plan;
  // A plan that exists here is used with this server's values and is not overwritten by the
  // archive's. For an owner the name is returned without a look at whether it exists.
  if (opts.AsOwner || name.empty() || d.plans.Exists(name)) return name;
  auto staged = state::Load<model::Plan>(*st.Store, "plans", plan::ID(name));
  if (staged && d.plans.Save(*staged))
    say(log, fmt::format("==> recreated plan {} from the backup", Quote(name)));
  return name;
}

bool Engine::recreatePlanAs(const Stage& st, const std::string& sourcePlan,
                            const std::string& newName, base::Writer& log) {
  auto staged = state::Load<model::Plan>(*st.Store, "plans", plan::ID(sourcePlan));
  // Both failures return without a log line; the false sends restorePlan on to its next choice.
  if (!staged) return false;
  staged->Name = newName;
  if (!d.plans.Save(*staged)) return false;
  say(log, fmt::format("==> recreated plan {} (from source plan {})", Quote(newName),
                       Quote(sourcePlan)));
  return true;
}

base::Result<model::Account> Engine::restoreAccountRecord(
    const Stage& st, const std::string& target, const std::string& planName,
    const model::Account& source, const RestoreOptions& opts, base::Writer& log) {
  // The system user and the account record are asked for separately, since either can exist
  // without the other and each case is handled differently below.
  bool sysUser = d.svc.userExists ? d.svc.userExists(target) : system::Exists(target);
  auto rec = d.accounts.Get(target);
  if (!sysUser && !rec) {
    auto made = d.accounts.Create(target, planName, source.Jailed, "");
    if (!made) return base::Err(made.error().Wrap("create account"));
    say(log, fmt::format("==> created account {} (uid {})", target, made->UID));
    // Called before any further step, so the caller knows about the new account even if the rest
    // of the restore fails.
    if (opts.NewAccount) opts.NewAccount(*made);
    // Plan overrides, suspension and password come from the archive, so they are not applied when
    // owners restore for themselves.
    if (!opts.AsOwner) restoreNewUserEntitlements(st, target, planName, source, opts, log);
    // The entitlements changed the stored record after it was made, so it is read again; the first
    // copy serves if that fails.
    auto now = d.accounts.Get(target);
    return now ? *now : *made;
  }
  if (opts.NewAccount) {
    return base::Err("account {} was made here meanwhile — nothing was restored over it", target);
  }
  say(log, fmt::format("==> account {} already exists — restoring over it (password left "
                       "unchanged)",
                       target));
  // An existing record is returned as it is: planName and the archive's settings do not touch it.
  // Only a system user without a record goes on to be imported.
  if (rec) return *rec;
  auto adopted = d.accounts.Import(target, planName, source.Jailed, "");
  if (!adopted) return base::Err(adopted.error().Wrap("adopt user"));
  return *adopted;
}

void Engine::restoreNewUserEntitlements(const Stage& st, const std::string& target,
                                        const std::string& planName, const model::Account& source,
                                        const RestoreOptions& opts, base::Writer& log) {
  account::Change ch;
  ch.Plan = planName;
  ch.PHPVersion = source.PHPVersion;
  ch.JailProfile = source.JailProfile;
  ch.Jailed = source.Jailed;
  ch.Suspended = source.Suspended;
  // A plan that is not found is passed on as null, so the merge has to work without one.
  auto given = d.plans.Get(planName);
  auto [values, keys] = mergePlanOverrides(source, opts.PlanOverrides, given ? &*given : nullptr);
  account::Change::OverrideSet ov{std::move(values), std::move(keys)};
  ch.Overrides = ov;
  // A refused update is logged and does not end the function, so the password is still restored.
  if (auto r = d.accounts.Update(target, ch); !r)
    say(log, "!! update account: " + r.error().message());
  if (!opts.PlanOverrides.empty())
    say(log, fmt::format("==> applied {} per-account limit/permission override(s)",
                         opts.PlanOverrides.size()));
  restoreLoginPassword(st, target, planName, source.Suspended, opts, log);
}

void Engine::restoreLoginPassword(const Stage& st, const std::string& target,
                                  const std::string& planName, bool suspended,
                                  const RestoreOptions& opts, base::Writer& log) {
  std::string pw(base::TrimSpace(opts.NewPassword));
  bool done = false;
  // The length is counted in bytes after trimming. A password of five characters between spaces
  // counts as 5 and falls back to the archive's hash, as an empty one does without a message.
  if (pw.size() >= 8) {
    if (auto r = system::SetPassword(target, pw); !r)
      say(log, "!! set password: " + r.error().message());
    else
      say(log, "==> set a new login password");
    // Set even when the system refused the password: once a new one was asked for, the source's is
    // not brought back in its place.
    done = true;
  } else if (!pw.empty()) {
    say(log, "!! new password too short (min 8) — restoring the source password instead");
  }
  if (!done) {
    auto hash = readStaged(st.Dir, kShadowMember, 4096);
    // Nothing was written to the password field on this path, so the suspension already applied
    // with the entitlements stands.
    if (!hash) return;
    // The hash is one field of the shadow file: SetPasswordHash refuses line breaks and colons.
    if (auto r = system::SetPasswordHash(target, *hash); !r) {
      say(log, "!! password: " + r.error().message());
      return;
    }
    say(log, "==> restored login password");
  }
  // Setting a password or hash replaces the whole password field, including a lock that may have
  // been kept in it. The suspension is therefore applied once more, after the password.
  if (suspended) {
    account::Change ch;
    ch.Plan = planName;
    ch.Suspended = true;
    if (auto r = d.accounts.Update(target, ch); !r)
      say(log, "!! suspend account: " + r.error().message());
  }
}

void Engine::grantMigratedIPs(const std::string& target, base::Writer& log,
                              const RestoreOptions& opts) {
  std::set<std::string> done;
  for (const auto& [site, ip] : opts.RemapIP) {
    // The map is keyed by site and several sites may share one address; the set lets each address
    // be granted once. An empty address means none was chosen.
    if (ip.empty() || !done.insert(ip).second) continue;
    if (auto r = d.accounts.GrantIP(target, ip); !r)
      say(log, fmt::format("!! grant ip {} to {}: {}", ip, target, r.error().message()));
  }
}

base::Result<void> Engine::restoreComponents(const Stage& st, const model::Account& source,
                                             const model::Account& target,
                                             const std::string& sourceName,
                                             const RestoreOptions& opts, base::Writer& log) {
  // Must be taken before the first step that writes records: a change made earlier would already
  // be in the counts and its service would not be applied.
  ReconcileMark mark = markReconcile();
  restoreDatabases(st, sourceName, target.Username, log, opts);
  restorePGDatabases(st, target.Username, log);
  restoreResourceState(st, source, target, log, opts);
  restoreAccountExtras(st, sourceName, target.Username, log, opts);
  // An owner's own restore may use only the addresses its plan already allows.
  if (!opts.AsOwner) grantMigratedIPs(target.Username, log, opts);
  // PHP settings are not among the record kinds counted by the mark, so a staged "php" directory
  // stands for them.
  reconcile(mark, stagedDirExists(st.Dir, "php"), target, log);
  // Checked after the services are applied, so what did come back is live even when a missing item
  // makes the restore fail. The completion line is then not written.
  TRY(everyItemRestored(st, target.Username, opts, log));
  say(log, "==> restore complete");
  return {};
}

// Looks at what the server holds now rather than at what the steps reported, so an item lost
// without a message is found too.
std::vector<std::string> Engine::itemsNotRestored(const Stage& st, const std::string& target,
                                                  const RestoreOptions& opts) const {
  std::vector<std::string> missing;
  std::set<std::string> pgHere;
  // Without an installed PostgreSQL the set stays empty, and every selected dump in the archive is
  // reported as missing.
  if (d.pg && d.pg->Installed().second) {
    if (auto dbs = d.pg->Databases(target))
      for (const pg::DB& db : *dbs) pgHere.insert(db.Full);
  }
  constexpr std::string_view kPGDump = ".sql.gz";
  for (const std::string& file : listStaged(st.Dir, "pgdb")) {
    // A file named just ".sql.gz" has no database name and is passed over. "shop.sql.gz" is cut to
    // "shop" and looked for as "bob_shop" when the target is bob.
    if (file.size() <= kPGDump.size() || !file.ends_with(kPGDump)) continue;
    std::string shortName = file.substr(0, file.size() - kPGDump.size());
    if (!plainName(shortName) || !restoreItemSelected(opts.Full, "pgdatabase", shortName, opts.Sel))
      continue;
    std::string full = target + "_" + shortName;
    if (!pgHere.contains(full)) missing.push_back("PostgreSQL database " + full);
  }
  eachStaged<dns::Zone>(*st.Store, "dnszones", [&](const std::string&, const dns::Zone& z) {
    std::string name = dns::canon(z.Name);
    // Slave zones are the server's, and a name that is no host name is never restored.
    if (z.Type != "master" || !dns::ValidHostname(name) ||
        !restoreItemSelected(opts.Full, "zone", z.Name, opts.Sel))
      return;
    // Without a DNS manager there is no zone data, so each selected master zone counts as missing.
    // A zone that exists but belongs to another account counts as missing as well.
    auto meta = d.dns ? d.dns->ZoneMeta(name) : std::nullopt;
    if (!meta || meta->Owner != target) missing.push_back("DNS zone " + name);
  });
  return missing;
}

base::Result<void> Engine::everyItemRestored(const Stage& st, const std::string& target,
                                             const RestoreOptions& opts, base::Writer& log) const {
  std::vector<std::string> missing = itemsNotRestored(st, target, opts);
  if (missing.empty()) return {};
  std::string list = fmt::format("{}", fmt::join(missing, ", "));
  // The list goes both into the log and into the error, since the error ends restoreAccount before
  // its closing warning could point to the line.
  say(log, "!! not restored: " + list);
  return base::Err("not restored: {}", list);
}

namespace {

// The record kinds each service reads.
constexpr std::string_view kWebKinds[] = {"sites", "webmailhosts"};
// These tables serve both the mark and the comparison. A record kind a service reads but that is
// in none of them does not cause an apply when a restore changes it.
constexpr std::string_view kMailKinds[] = {"maildomains", "mailboxes", "forwards"};
constexpr std::string_view kFTPKinds[] = {"ftpusers"};

}  // namespace

Engine::ReconcileMark Engine::markReconcile() const {
  ReconcileMark m;
  for (auto kinds :
       {std::span<const std::string_view>(kWebKinds), std::span<const std::string_view>(kMailKinds),
        std::span<const std::string_view>(kFTPKinds)})
    for (std::string_view k : kinds) m.writes[std::string(k)] = d.live.Writes(k);
  return m;
}

void Engine::reconcile(const ReconcileMark& mark, bool phpSettings, const model::Account& target,
                       base::Writer& log) {
  auto changed = [&](std::span<const std::string_view> kinds) {
    for (std::string_view k : kinds) {
      // A kind without a count in the mark is taken as changed: an apply too many costs time, one
      // too few leaves the service on old data.
      auto it = mark.writes.find(k);
      if (it == mark.writes.end() || d.live.Writes(k) != it->second) return true;
    }
    return false;
  };
  // Each apply rewrites and reloads a whole service; one the restore gave nothing new to read
  // would only cost its time (module checks, configuration tests, reloads).
  bool web = changed(kWebKinds) || phpSettings;
  bool mail = changed(kMailKinds), ftp = changed(kFTPKinds);
  std::vector<std::string> what;
  if (web) what.emplace_back("web");
  if (mail) what.emplace_back("mail");
  if (ftp) what.emplace_back("ftp");
  // The jail depends on the account being jailed, not on the write counts, so a jailed target has
  // it applied after every full restore.
  if (target.Jailed) what.emplace_back("jail");
  if (what.empty()) {
    say(log, "==> reconciling: nothing the services read changed");
    return;
  }
  say(log, fmt::format("==> reconciling {}", fmt::join(what, " / ")));
  // A service without its callback is skipped. The results are ignored so that one failed apply
  // neither stops the others nor fails the restore.
  if (web && d.svc.applyWeb) base::Ignore(d.svc.applyWeb(log));
  if (mail && d.svc.applyMail) base::Ignore(d.svc.applyMail(log));
  if (ftp && d.svc.applyFTP) base::Ignore(d.svc.applyFTP(log));
  if (target.Jailed && d.svc.applyJail) base::Ignore(d.svc.applyJail(target.Username, log));
  if (web && d.svc.reapplyOwnerApps) d.svc.reapplyOwnerApps(target.Username, log);
}

}  // namespace panel::restore
