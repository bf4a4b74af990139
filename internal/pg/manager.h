#pragma once
// The host's one PostgreSQL cluster ("main" of one major from apt): the catalog of installable
// majors, the install record that says which one is in service, install and uninstall, the
// managed configuration files (the tuning drop-in, pg_hba.conf, pg_ident.conf), the accounts'
// owner group roles, login roles and databases with their access levels, the password files
// ~/.pgpass, whole-cluster dumps, the major upgrade and the account backup operations.
//
// SQL runs as the cluster's superuser through "sudo -u postgres psql" with the script on the
// client's standard input; every name from outside is checked against the PostgreSQL name
// pattern and the ownership rule before it reaches SQL, and is quoted as PostgreSQL parses it.
// Nothing is kept in memory but the per-account locks: the records in the state store and the
// cluster itself are the truth.
//
//   pg::Manager m(*store, root + "/var/backup/pg");
//   TRY(m.Install("postgres-15", jobLog));     // inside a job of the lane "pg"
//   TRY(m.CreateDatabase("ann", "shop", out));  // ann_shop, owned by the role ann

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"
#include "internal/base/watch.h"
#include "internal/osrel/osrel.h"
#include "internal/pg/activity.h"
#include "internal/pg/metaguard.h"
#include "internal/pg/sqlui.h"
#include "internal/state/state.h"
#include "internal/system/process.h"

namespace panel::pg {

inline constexpr std::string_view kCluster = "main";
inline constexpr std::string_view kSocketDir = "/var/run/postgresql";
inline constexpr int kPort = 5432;
inline constexpr std::string_view kKeyringDir = "/etc/apt/keyrings";
inline constexpr std::string_view kKeyring = "/etc/apt/keyrings/panel-postgres.gpg";
inline constexpr std::string_view kListFile = "/etc/apt/sources.list.d/panel-postgres.list";
inline constexpr std::string_view kConfRoot = "/etc/postgresql";
inline constexpr std::string_view kDataRoot = "/var/lib/postgresql";

// The configuration and data directories of a major's cluster, and the socket file.
std::string ConfDir(std::string_view major);
std::string DataDir(std::string_view major);
std::string SocketFile();

// One installable major.
struct Version {
  std::string Key;      // "postgres-17"
  std::string Major;    // "17"
  std::string Title;    // "PostgreSQL 17"
  std::string Package;  // "postgresql-17"
  std::string Service;  // "postgresql@17-main"
};

// The supported majors, newest first: 17, 16, 15, 14.
std::vector<Version> Catalog();
std::pair<Version, bool> VersionByKey(std::string_view key);

// The install record, "pg"/"server": present exactly while PostgreSQL is installed.
struct Record {
  std::string Key;
  std::string Major;
  std::string Service;
  std::string DataDir;
  base::Time InstalledAt;

  template <class V>
  void fields(V& v) {
    v("Key", Key, "key");
    v("Major", Major, "major");
    v("Service", Service, "service");
    v("DataDir", DataDir, "data_dir");
    v("InstalledAt", InstalledAt, "installed_at");
  }
};

// Where the PostgreSQL project's apt repository is ("pg"/"repo" when stored, else these
// defaults). With an empty repository address no list is written and apt installs the
// distribution's own packages. The downloaded signing key is used only when its primary key's
// fingerprint equals KeyFingerprint.
struct Repo {
  std::string KeyURL = "https://www.postgresql.org/media/keys/ACCC4CF8.asc";
  std::string RepoURL = "https://apt.postgresql.org/pub/repos/apt";
  std::string KeyFingerprint = "B97B0AFCAA1A47F044F244A07FCC7D46ACCC4CF8";

  template <class V>
  void fields(V& v) {
    v("KeyURL", KeyURL, "key_url");
    v("RepoURL", RepoURL, "repo_url");
    v("KeyFingerprint", KeyFingerprint, "key_fingerprint");
  }
};

// The apt source line for a repository address and release codename.
std::string sourceList(std::string_view repoURL, std::string_view codename);
// The packages that "apt-cache policy" output shows with an installation candidate.
std::vector<std::string> aptCandidatesIn(std::string_view policy);
// The major of the candidate of the "postgresql" package in that output ("15" of "15+248");
// empty when it has none.
std::string distroMajorIn(std::string_view policy);

// ---- SQL quoting and names ----

// An identifier as PostgreSQL reads it: in double quotes, inner double quotes doubled.
std::string quoteIdent(std::string_view s);
// A string literal as PostgreSQL reads it whatever standard_conforming_strings says: in
// apostrophes with inner apostrophes doubled, and with an E prefix and doubled backslashes when
// it holds a backslash (quote_literal's form).
std::string quoteLiteral(std::string_view s);
// "^[a-z][a-z0-9_]{0,47}$".
bool validName(std::string_view name);
// An account name that can carry an owner group role: a valid name, neither "postgres" nor
// one of the server's reserved "pg_" names.
bool validAccount(std::string_view account);
bool isSystemDB(std::string_view name);
// Whether name belongs to account among accounts: it begins with account + "_" and no longer
// account name whose own prefix begins with it claims it (equals it or begins with its prefix).
bool ownedBy(std::string_view name, std::string_view account,
             const std::vector<std::string>& accounts);

// 24 characters of A-Z, a-z and 0-9, each equally likely, from the system's random source.
base::Result<std::string> genPassword();

// ---- ~/.pgpass ----

// One line for a role: "*:5432:*:<role>:<password>", ':' and '\' escaped as libpq reads them.
std::string pgpassLine(std::string_view role, std::string_view password);
// The fields of a .pgpass line with the escapes undone.
std::vector<std::string> pgpassFields(std::string_view line);
// The password of role in a .pgpass text; empty when none.
std::string pgpassPasswordIn(std::string_view text, std::string_view role);
// The password from home's .pgpass (a link or a file with other names counts as none).
std::string ReadPgpassPassword(const std::string& home, std::string_view role);

// ---- access levels ----

struct Privs {
  bool Select = false, Insert = false, Update = false, Delete = false, Truncate = false,
       DDL = false, Temp = false;

  bool any() const { return Select || Insert || Update || Delete || Truncate || DDL || Temp; }
  std::string summary() const;
  bool operator==(const Privs&) const = default;

  template <class V>
  void fields(V& v) {
    v("Select", Select, "select", {.json = "Select"});
    v("Insert", Insert, "insert", {.json = "Insert"});
    v("Update", Update, "update", {.json = "Update"});
    v("Delete", Delete, "delete", {.json = "Delete"});
    v("Truncate", Truncate, "truncate", {.json = "Truncate"});
    v("DDL", DDL, "ddl", {.json = "DDL"});
    v("Temp", Temp, "temp", {.json = "Temp"});
  }
};

using AccessLevel = std::string;
// The privilege set of a named level; custom (any other level) takes flags.
Privs privsFor(std::string_view level, const Privs& flags);

struct DBGrant {
  std::string Role;
  std::string DB;
  AccessLevel Level;
  Privs P;

  std::string Label() const;
  std::string ShortLabel() const;

  template <class V>
  void fields(V& v) {
    v("Role", Role, "role");
    v("DB", DB, "db");
    v("Level", Level, "level");
    v("Privs", P, "privs");
  }
};

struct grantStore {
  std::vector<DBGrant> Grants;
  template <class V>
  void fields(V& v) {
    v("Grants", Grants, "grants");
  }
};

// The two halves of a database's rebuild: the statements that strip every right of roles on
// the database (and the default privileges the creators give them), and those that grant
// roles of one privilege set, with default privileges of the owners' future objects.
void writeStrip(std::string& out, std::string_view db, const std::vector<std::string>& roles,
                const std::vector<std::string>& creators);
void writeGrant(std::string& out, std::string_view db, const std::vector<std::string>& roles,
                const Privs& p, const std::vector<std::string>& owners);
// The statements that bring every role's rights on the schema's tables and sequences to its
// privilege set, touching only objects whose rights differ.
void writeObjectSync(std::string& out, const std::vector<std::pair<std::string, Privs>>& roles);

// ---- cluster settings and access rules ----

using Kind = std::string;  // "int", "mem", "float" or "ms"

struct Directive {
  std::string Key, Label, Help;
  Kind K;
  bool Restart = false;
  std::string Unit;
  double recPct = 0;
  std::string recFixed;
};
std::vector<Directive> TuningDirectives();
const Directive* directive(std::string_view key);
std::string Recommend(int64_t ramMiB, const Directive& d);

struct Settings {
  std::map<std::string, std::string> Values;
  bool AllowRemote = false;

  template <class V>
  void fields(V& v) {
    v("Values", Values, "values");
    v("AllowRemote", AllowRemote, "allow_remote");
  }
};
std::string quoteVal(std::string_view v);
std::string renderConf(const Settings& s);
bool needsRestart(const Settings& cur, const Settings& next);

struct RemoteRule {
  std::string Owner, Role, CIDR, Label;
  template <class V>
  void fields(V& v) {
    v("Owner", Owner, "owner");
    v("Role", Role, "role");
    v("CIDR", CIDR, "cidr");
    v("Label", Label, "label");
  }
};
struct remoteStore {
  std::vector<RemoteRule> Rules;
  template <class V>
  void fields(V& v) {
    v("Rules", Rules, "rules");
  }
};
// Whether text is an IPv4 or IPv6 network in address/prefix-length form.
bool validCIDR(std::string_view text);
// pg_hba.conf for the settings and the stored rules.
std::string renderHBA(const Settings& s, const std::vector<RemoteRule>& rules);

// ---- listings ----

struct DB {
  std::string Name, Full;
  int64_t SizeBytes = 0;
};
// Statistics (stats.cpp): one user table, one index, one active backend, the cluster-wide
// sums of pg_stat_database, and the vitals and server facts.
struct PGTable {
  std::string DB, Name;
  int64_t Rows = 0, DeadRows = 0, SizeBytes = 0, LastVacuum = 0, LastAnalyze = 0;
};
struct PGIndex {
  std::string DB, Table, Name;
  int64_t SizeBytes = 0;
};
struct PGBackend {
  int PID = 0;
  std::string User, DB, State;
  int64_t Seconds = 0;
  std::string Query;
};
struct PGStatTotals {
  int64_t Commits = 0, Rollbacks = 0, BlksHit = 0, BlksRead = 0, TupInserted = 0, TupUpdated = 0,
          TupDeleted = 0, TupReturned = 0, TupFetched = 0, Deadlocks = 0, TempFiles = 0,
          TempBytes = 0, Conflicts = 0;
};
struct PGVitals {
  int Backends = 0, MaxConns = 0;
  int64_t Xacts = 0;  // committed plus rolled back, cumulative
};
struct PGServerInfo {
  std::string Version;
  int64_t Uptime = 0;  // seconds
};
// One line of the table query as a table of db.
PGTable parsePGTable(std::string_view db, std::string_view line);
// list by size, largest first, cut to n.
void topPGTables(std::vector<PGTable>& list, size_t n);
// The psql database argument for a name: the conninfo "dbname='...'" with quotes and
// backslashes escaped, so that a name holding "=" or a URI prefix stays a database name.
std::string dbConninfo(std::string_view name);
struct Role {
  std::string Name, Full;
  int ConnLim = 0;
};

// ---- local dumps and the account backups ----

struct Snapshot {
  std::string ID, File;
  int64_t Size = 0;
  std::string Major, Note;
  base::Time Created;
  template <class V>
  void fields(V& v) {
    v("ID", ID, "id");
    v("File", File, "file");
    v("Size", Size, "size");
    v("Major", Major, "major");
    v("Note", Note, "note");
    v("Created", Created, "created");
  }
};

struct RoleGrant {
  std::string DB, Level;
  Privs P;
};
struct BackupRole {
  std::string Login;
  int ConnLim = 0;
  std::string Password;  // the server's verifier, never a clear-text password
  std::vector<RoleGrant> Grants;
};
// roles.json of an account archive, and back.
std::string backupRolesJSON(const std::vector<BackupRole>& roles);
base::Result<std::vector<BackupRole>> parseBackupRolesJSON(std::string_view text);

// Whether an error line of a whole-cluster restore is one a restore over a live cluster always
// shows (roles that exist, the running superuser).
bool benignRestoreError(std::string_view line);
// The line of a client tool's output that says what went wrong: the first one holding
// "ERROR:" (from there on, without psql's "psql:<stdin>:N: " place), else the first holding
// "error:", else the first line that is not empty.
std::string firstErrorLine(std::string_view output);

// How the cluster's commands run: the package tools through apt, the rest directly. Tests
// replace entries to record or fake the host.
struct Host {
  std::function<base::Result<void>(base::Writer&, const std::vector<std::string>&)> aptInstall,
      aptPurge;
};

class Manager {
 public:
  Manager(state::Store& store, std::string backupDir);

  // ---- the cluster (install record, install, uninstall) ----
  std::pair<Record, bool> Installed() const;
  base::Result<Record> Install(std::string_view key, base::Writer& log);
  base::Result<void> Uninstall(base::Writer& log);
  // Whether the recorded cluster runs: its unit is active, or pg_ctlcluster reports it running
  // (a cluster started without the service manager). Every page that shows the state asks this.
  bool Running() const;

  // ---- superuser SQL (sudo -u postgres psql) ----
  // A failure of psqlSuper and psqlSuperDB is what psql said, trimmed (its exit status when it
  // said nothing), whatever out keeps.
  static base::Result<void> psqlSuper(base::Writer& out, std::string_view script);
  static base::Result<void> psqlSuperDB(base::Writer& out, std::string_view db,
                                        std::string_view script);
  static base::Result<std::vector<std::string>> psqlExec(std::string_view db,
                                                         std::string_view query);
  // The rows of a catalog query as the superuser over the panel's own connection on the socket
  // (peer authentication as postgres: no client program starts), each row's cells as text,
  // null as empty; psqlExec's rows cut at "|" when that connection cannot be had.
  static base::Result<std::vector<std::vector<std::string>>> superRows(std::string_view db,
                                                                       std::string_view query);

  // Shared command helpers.
  static base::Result<void> sh(base::Writer& log, std::string_view prog,
                               const std::vector<std::string>& args);
  static base::Result<void> writeFile(const std::string& path, std::string_view content,
                                      mode_t mode);
  base::Result<void> setupRepo(base::Writer& log);
  // Whether apt can install every one of the packages from the repositories it has.
  static bool installable(const std::vector<std::string>& pkgs);
  base::Result<void> ensureCluster(base::Writer& log, const Version& v);
  base::Result<void> bootstrap(base::Writer& log, const Version& v);
  static bool clusterReady();
  static base::Result<void> waitForSocket(int checks);
  base::Result<void> saveRecord(const Record& r);
  void recordLedger(const Version& v);
  Repo loadRepo() const;

  // ---- accounts: owner groups, databases, login roles ----
  base::Result<void> ensureOwnerGroup(base::Writer& out, std::string_view account) const;
  base::Result<void> CreateDatabase(std::string_view account, std::string_view shortName,
                                    base::Writer& out);
  base::Result<void> DropDatabase(std::string_view account, std::string_view shortName,
                                  base::Writer& out);
  // The account's databases, sorted by short name, with their sizes; DatabaseNames without
  // them (SizeBytes 0), for a view that takes its sizes from the size collector's sample.
  base::Result<std::vector<DB>> Databases(std::string_view account) const;
  base::Result<std::vector<DB>> DatabaseNames(std::string_view account) const;
  base::Result<void> CreateRole(std::string_view account, std::string_view login,
                                std::string_view password, int connLimit, const std::string& home,
                                int64_t uid, int64_t gid, base::Writer& out);
  base::Result<void> SetRolePassword(std::string_view account, std::string_view login,
                                     std::string_view password, const std::string& home,
                                     int64_t uid, int64_t gid, base::Writer& out);
  base::Result<void> DropRole(std::string_view account, std::string_view login,
                              const std::string& home, base::Writer& out);
  base::Result<std::vector<Role>> Roles(std::string_view account) const;
  // Everything of the cluster that an account's name owns, for the account's deletion: its
  // login roles (with their password lines under home), its databases, its remote access rules
  // and its owner group, so that a later account of the name starts with none of them.
  base::Result<void> RemoveAccount(std::string_view account, const std::string& home,
                                   base::Writer& out);
  // Whether name belongs to account among the current account names.
  bool owns(std::string_view account, std::string_view name) const;
  // Total database size per account among names; nothing when the cluster does not answer.
  std::optional<std::map<std::string, int64_t>> StorageByOwner(
      const std::vector<std::string>& names) const;

  // ---- statistics (stats.cpp) ----
  // Every connectable non-template database but the system ones, largest first.
  base::Result<std::vector<DB>> AllDatabases() const;
  // The same databases' names alone: sizing walks every file of a database, and the listing
  // does not.
  base::Result<std::vector<std::string>> AllDatabaseNames() const;
  // The sizes of the named databases in one query; a name the cluster does not hold is missing.
  base::Result<std::map<std::string, int64_t>> DatabaseSizes(
      const std::vector<std::string>& names) const;
  std::optional<PGVitals> Vitals() const;
  std::optional<PGServerInfo> ServerInfo() const;
  std::optional<PGStatTotals> StatDatabase() const;
  // The largest user tables of the 30 largest databases, and how many were examined.
  base::Result<std::pair<std::vector<PGTable>, int>> LargestTables(int limit) const;
  // The largest tables of one account's databases, under their short names.
  base::Result<std::vector<PGTable>> OwnerTables(std::string_view account, int limit) const;
  // The same of the given databases alone (walked under their full names); a database that
  // does not answer adds nothing.
  std::vector<PGTable> TablesOf(const std::vector<DB>& dbs, int limit) const;
  // Never-scanned indexes (no "_pkey" ones) of the 30 largest databases, largest first.
  base::Result<std::pair<std::vector<PGIndex>, int>> UnusedIndexes(int limit) const;
  // Backends doing something, oldest query first.
  base::Result<std::vector<PGBackend>> Activity() const;

  // ---- activity and diagnostics (activity.cpp, diag.cpp) ----
  // Per-database activity, busiest first; an account's view holds only the databases the
  // ownership rule gives it among accountNames.
  base::Result<std::vector<PGDBActivity>> DBActivity(std::string_view account, int limit) const;
  base::Result<std::vector<PGSlow>> SlowStatements(int limit) const;
  base::Result<std::vector<PGSlow>> SlowStatementsForDBs(const std::vector<std::string>& names,
                                                         int limit) const;
  base::Result<std::vector<PGLongTx>> LongTransactions(int limit) const;
  bool StatStatementsReady() const;
  // Preloads pg_stat_statements beside the libraries already preloaded, restarts the cluster
  // (putting the earlier list back when it does not come up) and creates the extension.
  base::Result<void> EnableStatStatements(base::Writer& log);
  std::vector<PGConnState> ConnStates() const;
  // Tables of the 30 largest databases read mostly by sequential scans, and how many
  // databases were examined.
  base::Result<std::pair<std::vector<PGSeqTable>, int>> SeqScanTables(int limit) const;
  base::Result<std::vector<PGLock>> Locks(int limit) const;
  std::pair<PGBgWriter, bool> BgWriter() const;

  // ---- access levels ----
  // An entry of the record whose role or database the cluster lacks (after a reinstall) is
  // stale: the rebuild leaves it out, so that it blocks no other assignment, and revoking it
  // removes it. A new assignment names a role the cluster has.
  base::Result<void> GrantDatabase(std::string_view account, std::string_view role,
                                   std::string_view db, std::string_view level, const Privs& flags,
                                   base::Writer& out);
  base::Result<void> RevokeDatabase(std::string_view account, std::string_view role,
                                    std::string_view db, base::Writer& out);
  std::vector<std::string> DatabasesForRole(std::string_view account, std::string_view role) const;
  std::map<std::string, std::string> GrantLevels(std::string_view account,
                                                 std::string_view role) const;
  grantStore loadGrants(std::string_view account) const;
  base::Result<void> reconcileDB(std::string_view account, std::string_view db,
                                 const std::vector<DBGrant>& list);
  // The reconcile script of one database (what reconcileDB runs).
  base::Result<std::string> reconcileScript(std::string_view account, std::string_view db,
                                            const std::vector<DBGrant>& list) const;

  // ---- settings and remote rules ----
  Settings LoadSettings() const;
  base::Result<void> Apply(Settings next, base::Writer& log);
  base::Result<void> writeHBA(std::string_view major, const Settings& s, base::Writer& log);
  std::vector<RemoteRule> RemoteRules() const;
  std::vector<RemoteRule> RemoteRulesFor(std::string_view account) const;
  base::Result<void> SetRemoteRules(std::string_view account, const std::vector<RemoteRule>& rules,
                                    base::Writer& log);
  base::Result<void> reloadHBA(base::Writer& log);

  // ---- whole-cluster dumps and the major upgrade ----
  base::Result<void> DumpAll(base::Writer& w) const;
  base::Result<void> DumpAllRaw(base::Writer& w) const;
  base::Result<void> RestoreFull(system::Reader& in, base::Writer& log) const;
  base::Result<Snapshot> CreateSnapshot(std::string_view note, base::Writer& log);
  std::vector<Version> UpgradeTargets() const;
  base::Result<void> Upgrade(std::string_view key, base::Writer& log);

  // ---- account backups ----
  base::Result<void> DumpForBackup(std::string_view db, base::Writer& w) const;
  std::vector<BackupRole> BackupRoles(std::string_view account) const;
  base::Result<void> EnsureDatabase(std::string_view account, std::string_view shortName,
                                    base::Writer& out);
  base::Result<void> RestoreImport(std::string_view account, std::string_view role,
                                   std::string_view db, const std::string& home,
                                   system::Reader& in);
  base::Result<void> RestoreRoles(std::string_view account, const std::vector<BackupRole>& roles,
                                  base::Writer& out);
  void RestoreGrants(std::string_view account, const std::vector<BackupRole>& roles,
                     base::Writer& out);
  // The studio's import of plain SQL from in: psql over the socket as the identity, for an
  // account as the account's system user (sysUser). An administrator's import into a database
  // of an account runs as that account (importConfined into its owner group), one into a
  // database of no account as postgres. No psql client command of the input runs. The import
  // is one transaction: one that fails, is refused or whose input breaks off changes nothing,
  // and its error is the client's whole output, trimmed.
  base::Result<void> UIImport(const Identity& id, std::string_view db, system::Reader& in,
                              std::string_view sysUser) const;

  // ---- the SQL studio (sqlui.h): every call connects as id and closes before it returns ----
  std::vector<std::string> UICollations(const Identity& id) const;
  // Administrators only: every database but the system ones, of scope's account when given.
  base::Result<std::vector<std::string>> UIDatabasesScoped(std::string_view scope) const;
  base::Result<std::vector<UITable>> UITables(const Identity& id, std::string_view db) const;
  base::Result<std::map<std::string, std::vector<std::string>>> UISchema(const Identity& id,
                                                                         std::string_view db) const;
  base::Result<std::pair<std::vector<UIColumn>, std::vector<UIIndex>>> UIStructure(
      const Identity& id, std::string_view db, std::string_view table) const;
  struct UIPage {
    UIResult Result;
    std::vector<std::string> PK;
    int64_t Total = 0;
  };
  base::Result<UIPage> UIBrowse(const Identity& id, std::string_view db, std::string_view table,
                                int64_t page, int64_t per, std::string_view sort,
                                std::string_view dir, std::string_view filter) const;
  // A script on one connection for 60 s: one result per statement up to the first failure,
  // which ends the list as "Error: ..."; an open transaction is rolled back at the end.
  base::Result<std::vector<UIResult>> UIScript(const Identity& id, std::string_view db,
                                               std::string_view script) const;
  base::Result<UIResult> UIQuery(const Identity& id, std::string_view db,
                                 std::string_view stmt) const;
  base::Result<void> UIInsertRow(const Identity& id, std::string_view db,
                                 const std::map<std::string, std::string>& vals,
                                 std::string_view table,
                                 const std::map<std::string, bool>& nulls) const;
  base::Result<void> UIUpdateRow(const Identity& id, std::string_view db,
                                 const std::map<std::string, std::string>& vals,
                                 std::string_view table, const std::map<std::string, bool>& nulls,
                                 const std::map<std::string, std::string>& key) const;
  base::Result<void> UIDeleteRow(const Identity& id, std::string_view db,
                                 const std::map<std::string, std::string>& key,
                                 std::string_view table) const;
  base::Result<std::map<std::string, UIFKTarget>> UIForeignKeyMap(const Identity& id,
                                                                  std::string_view db,
                                                                  std::string_view table) const;
  base::Result<std::vector<std::string>> UIFKOptions(const Identity& id, std::string_view db,
                                                     std::string_view refTable,
                                                     std::string_view refColumn) const;

  // Table design.
  base::Result<void> UICreateTable(const Identity& id, std::string_view db, std::string_view name,
                                   const std::vector<UINewColumn>& cols) const;
  base::Result<void> UIModifyColumn(const Identity& id, std::string_view db, std::string_view table,
                                    std::string_view oldName, const UINewColumn& c) const;
  base::Result<void> UIRenameTable(const Identity& id, std::string_view db, std::string_view table,
                                   std::string_view newName) const;
  base::Result<void> UICopyTable(const Identity& id, std::string_view db, bool withData,
                                 std::string_view table, std::string_view newName) const;
  base::Result<void> UIAddColumn(const Identity& id, std::string_view db, std::string_view table,
                                 const UINewColumn& c) const;
  base::Result<void> UIDropColumn(const Identity& id, std::string_view db, std::string_view table,
                                  std::string_view column) const;
  base::Result<void> UIAddIndex(const Identity& id, std::string_view db, bool unique,
                                std::string_view table, std::string_view name,
                                std::string_view method,
                                const std::vector<std::string>& cols) const;
  base::Result<void> UIDropIndex(const Identity& id, std::string_view db,
                                 std::string_view name) const;
  base::Result<void> UIAddForeignKey(const Identity& id, std::string_view db,
                                     std::string_view table, std::string_view name,
                                     const std::vector<std::string>& cols,
                                     std::string_view refTable,
                                     const std::vector<std::string>& refCols,
                                     std::string_view onDelete, std::string_view onUpdate) const;
  // Drops any named constraint of the table (a foreign key or a check).
  base::Result<void> UIDropForeignKey(const Identity& id, std::string_view db,
                                      std::string_view table, std::string_view name) const;
  base::Result<std::vector<UIForeignKey>> UIForeignKeys(const Identity& id, std::string_view db,
                                                        std::string_view table) const;
  base::Result<std::vector<UIForeignKey>> UIChecks(const Identity& id, std::string_view db,
                                                   std::string_view table) const;
  base::Result<void> UIDropTable(const Identity& id, std::string_view db,
                                 std::string_view table) const;
  base::Result<void> UITruncateTable(const Identity& id, std::string_view db,
                                     std::string_view table) const;
  base::Result<void> UIAlterTableComment(const Identity& id, std::string_view db,
                                         std::string_view table, std::string_view comment) const;
  base::Result<void> UIMaintain(const Identity& id, std::string_view db, std::string_view table,
                                std::string_view op) const;
  base::Result<void> UIAddCheck(const Identity& id, std::string_view db, std::string_view table,
                                std::string_view name, std::string_view expr) const;
  // pg_dump's schema-only text of the table.
  base::Result<std::string> UIShowCreate(const Identity& id, std::string_view db,
                                         std::string_view table) const;

  // Objects and administration.
  base::Result<std::map<std::string, std::vector<std::string>>> UIObjects(
      const Identity& id, std::string_view db) const;
  base::Result<std::string> UIObjectDDL(const Identity& id, std::string_view db,
                                        std::string_view kind, std::string_view name) const;
  base::Result<std::vector<UIProcess>> UIProcesses(const Identity& id) const;
  base::Result<void> UIKill(const Identity& id, std::string_view pid) const;
  base::Result<std::pair<std::vector<std::string>, std::vector<UIRelation>>> UIRelations(
      const Identity& id, std::string_view db) const;
  base::Result<std::vector<std::string>> UIGrants(const Identity& id, std::string_view db) const;

  // A database or one table as SQL through pg_dump into out, gzip-compressed when asked.
  base::Result<void> UIExport(const Identity& id, std::string_view db, std::string_view table,
                              const UIExportOptions& o, std::string_view encoding, bool gzip,
                              base::Writer& out) const;

  // The account names the ownership rule goes by (the account records by default).
  std::function<std::vector<std::string>()> accountNames;
  // The host's release facts for the repository line.
  osrel::Info os = osrel::Current();
  Host host;
  // The unit probe of Running (systemctl is-active by default).
  std::function<bool(std::string_view)> unitActive;

 private:
  // Databases and DatabaseNames.
  base::Result<std::vector<DB>> accountDatabases(std::string_view account, bool sized) const;
  // The lock that serialises one account's read-change-write steps.
  std::unique_lock<std::mutex> lockAccount(std::string_view account) const;
  void removeRoleGrants(std::string_view account, std::string_view role);
  void removeDBGrants(std::string_view account, std::string_view db);
  base::Result<void> writePgpass(const std::string& home, int64_t uid, int64_t gid,
                                 std::string_view role, std::string_view password);
  void removePgpass(const std::string& home, std::string_view role);
  base::Result<void> dumpAll(base::Writer& w, bool gzip) const;
  // psql over the socket as login into db, run as sysUser (the panel itself when empty), the
  // preamble and then in as its script, through a GuardedScript, in one transaction.
  base::Result<void> importAs(std::string_view login, std::string_view password,
                              std::string_view db, std::string_view preamble,
                              std::string_view sysUser, system::Reader& in) const;
  // importAs through a temporary login role of no account that is a member of target (an
  // identity of account) and of nothing else, as account's system user; the role is gone
  // afterwards and what the script made belongs to target.
  base::Result<void> importConfined(std::string_view account, std::string_view target,
                                    std::string_view database, system::Reader& in) const;

  struct accountLocks {
    std::mutex mu;
    std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> perAccount;
  };

  // The install record as last read, kept while nothing its file's path depends on changed:
  // the menu of every page asks whether PostgreSQL is installed.
  struct keptInstall {
    std::once_flag followed;
    base::PathWatch::Id file = 0;
    base::WatchedAnswer<std::pair<Record, bool>> answer;
  };

  state::Store& store;
  std::string backupDir;
  std::shared_ptr<accountLocks> locks = std::make_shared<accountLocks>();
  std::shared_ptr<keptInstall> install = std::make_shared<keptInstall>();
};

}  // namespace panel::pg
