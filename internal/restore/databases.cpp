// The database restore: the MySQL-family dumps of db/ with the users of db/users.json, renamed
// into the target account and optionally normalised for this server's engine, and the
// PostgreSQL roles and dumps of pgdb/. The database managers do the work; every import runs as
// the target account, so a dump can reach no database but the account's own.

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "internal/backup/fdstream.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/codec/codec.h"
#include "internal/db/dump.h"
#include "internal/db/manager.h"
#include "internal/pg/manager.h"
#include "internal/restore/restore.h"
#include "internal/system/dirfd.h"

namespace panel::restore {
namespace {

// Write errors are dropped, so a log that can no longer be written to does not stop a restore half
// way.
void dbSay(base::Writer& log, std::string_view line) {
  base::Ignore(log.Write(std::string(line) + "\n"));
}

// Seven characters long; cutting them off a dump's file name leaves the database name.
constexpr std::string_view kDumpSuffix = ".sql.gz";

// One entry of users.json under the keys of the archive format.
struct archivedUser {
  std::string Name, Host, Plugin, Auth;
  std::vector<std::string> Grants;
  template <class V>
  void fields(V& v) {
    v("Name", Name, "name", {.json = "name"});
    v("Host", Host, "host", {.json = "host"});
    v("Plugin", Plugin, "plugin", {.json = "plugin"});
    v("Auth", Auth, "auth", {.json = "auth"});
    v("Grants", Grants, "grants", {.json = "grants"});
  }
};

// The users of a users.json text; false when it is not a JSON list of users.
bool parseUsers(std::string_view text, std::vector<db::BackupUser>& out) {
  // Decoded into a local list first, so a text that fails to parse leaves out untouched.
  std::vector<archivedUser> list;
  if (!codec::DecodeJSON(text, list)) return false;
  for (archivedUser& u : list)
    out.push_back({std::move(u.Name), std::move(u.Host), std::move(u.Plugin), std::move(u.Auth),
                   std::move(u.Grants)});
  return true;
}

}  // namespace

// Imports each dump of db/ and then the users. The names the target already owns are collected
// once, before any import, so a database made during this run is not taken for one that was there
// before.
void Engine::restoreDatabases(const Stage& st, const std::string& source, const std::string& target,
                              base::Writer& log, const RestoreOptions& opts) {
  if (!d.mysql || !stagedDirExists(st.Dir, "db")) return;
  std::set<std::string> existing;
  // When the listing fails the set stays empty and each database counts as new, so the skip and
  // replace modes do not come into play.
  if (auto dbs = d.mysql->Databases(target)) {
    for (const db::Database& x : *dbs)
      if (x.Owner == target) existing.insert(x.Name);
  }
  for (const std::string& file : listStaged(st.Dir, "db")) {
    // The suffix check also passes over users.json, which lies in the same directory.
    if (file.size() <= 6 || !file.ends_with(kDumpSuffix)) continue;
    restoreOneDatabase(st, file, source, target, opts, existing, log);
  }
  // Runs whatever became of the dumps: with every database skipped, the users are still restored.
  restoreDBUsers(st, source, target, log);
}

void Engine::restoreDBUsers(const Stage& st, const std::string& source, const std::string& target,
                            base::Writer& log) {
  if (!d.mysql) return;
  auto text = readStaged(st.Dir, "db/users.json", 16 << 20);
  if (!text) return;
  std::vector<db::BackupUser> users;
  // A text that does not parse, or an empty list, ends the step without a log line.
  if (!parseUsers(*text, users) || users.empty()) return;
  users = db::RemapUsers(users, source, target);
  // RestoreUsers keeps each user and grant inside the target's namespace.
  d.mysql->RestoreUsers(target, users, log);
  dbSay(log, fmt::format("==> restored {} database user(s)", users.size()));
}

// Restores one dump in a fixed order: rename, deal with a database already here, create, convert
// if asked, import. A failure is logged and ends this database only; the caller's loop goes on to
// the next file.
void Engine::restoreOneDatabase(const Stage& st, const std::string& file, const std::string& source,
                                const std::string& target, const RestoreOptions& opts,
                                const std::set<std::string>& existing, base::Writer& log) {
  // "alice_shop.sql.gz" has 17 characters; less the 7 of the suffix, "alice_shop" remains.
  std::string archiveName = file.substr(0, file.size() - kDumpSuffix.size());
  // From alice to bob, "alice_shop" becomes "bob_shop"; a bare "shop" is not in alice's namespace
  // and is refused.
  auto [here, inNamespace] = db::RemapIdent(archiveName, source, target);
  if (!inNamespace) {
    dbSay(log, fmt::format("!! skipping database {} (not in the account namespace)", archiveName));
    return;
  }
  // Must come before EnsureDatabase: replace drops the old database, and the call below then makes
  // an empty one.
  if (prepExistingDB(here, existing, log, opts)) return;
  // EnsureDatabase wants the name without the account prefix: for target "bob", "bob_shop" is cut
  // at 3 + 1 and gives "shop". This relies on RemapIdent having put the target and one separator
  // in front.
  std::string shortName = here.substr(target.size() + 1);
  if (auto r = d.mysql->EnsureDatabase(target, shortName, ""); !r) {
    dbSay(log, fmt::format("!! create db {}: {}", here, r.error().message()));
    return;
  }

  // The file to import: the staged dump, or its conversion when asked for.
  std::string rel = "db/" + file;
  std::string converted;
  // The choice is looked up under the name in the archive, not the renamed one, which
  // prepExistingDB uses for its own lookup.
  if (auto it = opts.ConvertDBs.find(archiveName); it != opts.ConvertDBs.end() && it->second) {
    auto conv = convertDump(st.Dir + "/" + rel);
    if (!conv) {
      dbSay(log, fmt::format("!! convert db {}: {} — importing as-is", archiveName,
                             conv.error().message()));
    } else {
      if (conv->Sequence)
        dbSay(log, fmt::format("!! convert db {}: contains a sequence (not portable) — import may "
                               "fail",
                               archiveName));
      if (!conv->Changes.empty())
        dbSay(log,
              fmt::format("==> converted {} ({})", archiveName, fmt::join(conv->Changes, "; ")));
      converted = conv->Path;
    }
  }
  // convertDump returns a whole path, so only its last part is kept and opened again below the
  // stage. The converted file is plain SQL while the staged dump is gzipped, so the import has to
  // accept both.
  auto fd = converted.empty()
                ? openStaged(st.Dir, rel)
                : openStaged(st.Dir, "db/" + converted.substr(converted.rfind('/') + 1));
  if (fd) {
    system::Fd held(*fd);
    backup::FdReader in(held.get());
    if (auto r = d.mysql->ImportAsAccount(target, here, in); !r)
      dbSay(log, fmt::format("!! restore db {}: {}", here, r.error().message()));
    else if (here == archiveName)
      dbSay(log, fmt::format("==> restored database {}", here));
    else
      dbSay(log, fmt::format("==> restored database {} → {}", archiveName, here));
  }
  // The conversion is a temporary copy and goes whether or not the import worked. converted is set
  // only on success; convertDump removes its own unfinished file.
  if (!converted.empty()) ::unlink(converted.c_str());
}

// True tells the caller to leave the database alone. "skip" gives true; "replace" drops the
// database and gives false; another mode, such as "merge", just gives false, so the dump is
// imported over the tables that are there.
bool Engine::prepExistingDB(const std::string& name, const std::set<std::string>& existing,
                            base::Writer& log, const RestoreOptions& opts) {
  if (!existing.contains(name)) return false;
  // Asked under the name the database has here, so a choice for one item reads "database:bob_shop"
  // even when the archive says alice_shop.
  std::string mode = opts.cleanFor("database", name);
  if (mode == "skip") {
    dbSay(log, fmt::format("==> skipped database {} (already exists — keep as-is)", name));
    return true;
  }
  if (mode == "replace") {
    if (auto r = d.mysql->DropDatabase(name); !r)
      dbSay(log, fmt::format("!! clean db {}: {}", name, r.error().message()));
  }
  return false;
}

// Writes a version of the dump adapted to the installed engine's family into a new file beside it.
// On success the caller owns the file at Path and must unlink it; on error nothing is left behind.
base::Result<Engine::ConvertedDump> Engine::convertDump(const std::string& dumpPath) const {
  if (!d.mysql) return base::Err("no database engine");
  auto [rec, ok] = d.mysql->Installed();
  if (!ok) return base::Err("no database engine");
  // "/s/db/a.sql.gz" splits into "/s/db" and "a.sql.gz"; a path with no slash is taken from the
  // current directory.
  size_t slash = dumpPath.rfind('/');
  std::string dir = slash == std::string::npos ? "." : dumpPath.substr(0, slash);
  std::string leaf = slash == std::string::npos ? dumpPath : dumpPath.substr(slash + 1);
  system::Fd in(TRY(openStaged(dir, leaf)));
  backup::FdReader raw(in.get());
  db::MaybeGunzipReader plain(&raw);

  ConvertedDump out;
  // The directory is held open so that creating the file and removing it on failure act on the
  // same directory, even if its path changes meanwhile. O_NOFOLLOW refuses a symbolic link as its
  // last component.
  system::Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd.ok()) return base::Err(base::ErrnoError("open " + dir));
  system::Fd conv;
  std::string name;
  // Six random bytes give names like "conv-" plus 12 hex digits plus ".sql". O_EXCL refuses a name
  // already in use; that case alone is tried again, up to 16 times, and any other error ends the
  // conversion.
  for (int i = 0; i < 16 && !conv.ok(); ++i) {
    name = "conv-" + base::HexEncode(base::RandomBytes(6)) + ".sql";
    conv = system::Fd(::openat(dirFd.get(), name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!conv.ok() && errno != EEXIST) return base::Err(base::ErrnoError("create " + name));
  }
  if (!conv.ok()) return base::Err(base::ErrnoError("create " + name));
  out.Path = dir + "/" + name;
  backup::FdWriter w(conv.get());
  db::NormalizeResult res;
  auto r = db::Normalize(plain, w, rec.Family, res);
  // A reader that breaks off can look to Normalize like a normal end of input, so its own status
  // is checked too; otherwise a dump cut short would pass as converted.
  if (r && !plain.status()) r = plain.status();
  // Closes the output before it is either removed or handed to the caller.
  conv = system::Fd();
  if (!r) {
    ::unlinkat(dirFd.get(), name.c_str(), 0);
    return base::Err(r.error());
  }
  out.Changes = res.Notes;
  out.Sequence = res.Sequence;
  return out;
}

// A roles file that is absent or does not parse gives an empty list, so the databases are still
// restored, only without an owner role or grants.
std::vector<pg::BackupRole> pgReadBackupRoles(const Stage& st) {
  auto text = readStaged(st.Dir, "pgdb/roles.json", 16 << 20);
  if (!text) return {};
  auto roles = pg::parseBackupRolesJSON(*text);
  return roles ? *roles : std::vector<pg::BackupRole>{};
}

// The order matters: roles first, because pgRestoreOneDB makes one of them owner before its
// import; grants last, when the databases they name have been created.
void Engine::restorePGDatabases(const Stage& st, const std::string& target, base::Writer& log) {
  if (!d.pg || !d.pg->Installed().second || !stagedDirExists(st.Dir, "pgdb")) return;
  std::vector<pg::BackupRole> roles = pgReadBackupRoles(st);
  if (!roles.empty()) {
    if (auto r = d.pg->RestoreRoles(target, roles, log); !r)
      dbSay(log, "!! restore pg roles: " + r.error().message());
    else
      dbSay(log, fmt::format("==> restored {} pg role(s)", roles.size()));
  }
  for (const std::string& file : listStaged(st.Dir, "pgdb")) {
    if (file.size() < 7 || !file.ends_with(kDumpSuffix)) continue;
    // Files here carry the short name, "shop.sql.gz", so there is no source prefix to remap as
    // there is for db/.
    pgRestoreOneDB(st, target, file.substr(0, file.size() - kDumpSuffix.size()), log, roles);
  }
  if (!roles.empty()) d.pg->RestoreGrants(target, roles, log);
}

void Engine::pgRestoreOneDB(const Stage& st, const std::string& target,
                            const std::string& shortName, base::Writer& log,
                            const std::vector<pg::BackupRole>& roles) {
  if (auto r = d.pg->EnsureDatabase(target, shortName, log); !r) {
    dbSay(log, fmt::format("!! create pg db {}_{}: {}", target, shortName, r.error().message()));
    return;
  }
  std::string full = target + "_" + shortName;
  // The first role in archive order with a DDL grant on this database becomes owner: role "app"
  // with DDL on "shop" gives "bob_app" for target bob. With none, owner stays empty and is passed
  // on so.
  std::string owner;
  for (const pg::BackupRole& role : roles) {
    for (const pg::RoleGrant& g : role.Grants)
      if (g.DB == shortName && g.P.DDL && owner.empty()) owner = target + "_" + role.Login;
  }
  // Done before the import, which runs with this role, so that the restored tables belong to it.
  if (!owner.empty()) {
    base::NullWriter quiet;
    base::Ignore(d.pg->GrantDatabase(target, owner, full, "owner", pg::Privs{}, quiet));
  }
  auto fd = openStaged(st.Dir, "pgdb/" + shortName + std::string(kDumpSuffix));
  if (!fd) return;
  system::Fd held(*fd);
  backup::FdReader in(held.get());
  if (auto r = d.pg->RestoreImport(target, owner, full, d.accounts.OwnerHome(target), in); !r)
    dbSay(log, fmt::format("!! restore pg db {}: {}", full, r.error().message()));
  else
    dbSay(log, fmt::format("==> restored pg database {}", full));
}

}  // namespace panel::restore
