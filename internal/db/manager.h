#pragma once
// The host's one MySQL-family server (MariaDB, MySQL or Percona Server from apt): the catalog of
// installable engines, the install record that says which one is in service, install and
// uninstall, the root credentials file /root/.my.cnf every other operation reads to act as the
// server's root, and the command helpers the rest of the package shares. Nothing is kept in
// memory: the record in the state store and the files on the host are the truth.
//
//   db::Manager m(*store, root + "/var/backup/db");
//   TRY(m.Install("mariadb", jobLog));        // inside a job of the lane "db"
//   auto [rec, ok] = m.Installed();

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"
#include "internal/db/activity.h"
#include "internal/db/admin.h"
#include "internal/db/dbadmin.h"
#include "internal/db/dump.h"
#include "internal/db/grants.h"
#include "internal/db/settings.h"
#include "internal/db/snapshot.h"
#include "internal/db/sqlui.h"
#include "internal/db/status.h"
#include "internal/osrel/osrel.h"
#include "internal/state/decoded.h"
#include "internal/state/state.h"
#include "internal/system/process.h"

namespace panel::db {

inline constexpr std::string_view kRootMyCnf = "/root/.my.cnf";
inline constexpr std::string_view kDebianCnf = "/etc/mysql/debian.cnf";
inline constexpr std::string_view kDataDir = "/var/lib/mysql";
inline constexpr std::string_view kSocket = "/run/mysqld/mysqld.sock";
inline constexpr std::string_view kConfDir = "/etc/mysql/conf.d";
// Where the drop-in lived before it moved to DropinPath; an apply removes it.
inline constexpr std::string_view kDropin = "/etc/mysql/conf.d/zz-panel.cnf";
inline constexpr std::string_view kMyCnf = "/etc/mysql/my.cnf";

// The managed drop-in: "zz-panel.cnf" in the directory that the server's option file
// (/etc/mysql/my.cnf) includes last, so that it is read after every file of the distribution
// (Debian's mariadb.conf.d/50-server.cnf sets bind-address); kDropin when that file names none.
std::string DropinPath();
// DropinPath over the text of my.cnf: the last "!includedir" line's directory.
std::string dropinPathIn(std::string_view myCnf);
inline constexpr std::string_view kListFile = "/etc/apt/sources.list.d/panel-db.list";
inline constexpr std::string_view kKeyringDir = "/etc/apt/keyrings";
inline constexpr std::string_view kMariaDBKeyring = "/etc/apt/keyrings/panel-mariadb.gpg";
inline constexpr std::string_view kMySQLKeyring = "/etc/apt/keyrings/panel-mysql.gpg";

// One installable engine of the catalog.
struct Engine {
  std::string Key;      // "mariadb", "mariadb-11.4", "mysql-8.4", ...
  std::string Family;   // "mariadb", "mysql" or "percona"
  std::string Version;  // vendor series; empty for the distribution's own MariaDB
  std::string Title;
  std::vector<std::string> Packages;
  std::string Service;  // systemd unit
};

// The engines offered on a distribution, newest first within a family: on Debian MariaDB only
// as the distribution's package, elsewhere three vendor MariaDB series; MySQL and Percona always.
std::vector<Engine> CatalogFor(const osrel::Info& os);
// CatalogFor the running host.
std::vector<Engine> Catalog();

// The install record, "db"/"server": present exactly while a server is installed.
struct Record {
  std::string Key;
  std::string Family;
  std::string Version;
  std::string Service;
  base::Time InstalledAt;

  template <class V>
  void fields(V& v) {
    v("Key", Key, "key");
    v("Family", Family, "family");
    v("Version", Version, "version");
    v("Service", Service, "service");
    v("InstalledAt", InstalledAt, "installed_at");
  }
};

// The client program of a family ("mariadb" or "mysql") and its server program for checks.
std::string clientFor(std::string_view family);
std::string serverFor(std::string_view family);

// The root password from /root/.my.cnf: the first line starting "password", its value after
// "=" trimmed and stripped of quotes at both ends; empty when the file or the line is missing.
std::string RootPassword();
// RootPassword over a file's content.
std::string rootPasswordFrom(std::string_view text);
// 24 characters of an alphabet without look-alikes, quotes, backslash or blank, drawn from the
// system's random source by rejection sampling (no character more likely than another).
std::string generateRootPassword();
// The content of /root/.my.cnf and /etc/mysql/debian.cnf for a password.
std::string rootMyCnf(std::string_view password);
std::string debianCnf(std::string_view password);

// The vendor addresses of the apt repositories ("db"/"vendors" when stored, else these
// defaults); only their paths are fixed. A downloaded signing key file is used only when the
// fingerprint of every primary key in it is one of the family's fingerprints.
struct Vendors {
  std::string MariaDBKey = "https://mariadb.org/mariadb_release_signing_key.pgp";
  std::string MariaDBRepo = "https://dlm.mariadb.com";
  std::string MySQLRepo = "http://repo.mysql.com";
  std::string MySQLKeyHost = "https://repo.mysql.com";
  std::string PerconaRelease = "https://repo.percona.com";
  // "MariaDB Signing Key <signing-key@mariadb.org>".
  std::vector<std::string> MariaDBKeyFingerprints = {"177F4010FE56CA3336300305F1656F24C74CD1D8"};
  // "MySQL Release Engineering <mysql-build@oss.oracle.com>" (the 2023 key).
  std::vector<std::string> MySQLKeyFingerprints = {"BCA43417C3B485DD128EC6D4B7B3B788A8D3785C"};

  template <class V>
  void fields(V& v) {
    v("MariaDBKey", MariaDBKey, "mariadb_key");
    v("MariaDBRepo", MariaDBRepo, "mariadb_repo");
    v("MySQLRepo", MySQLRepo, "mysql_repo");
    v("MySQLKeyHost", MySQLKeyHost, "mysql_key_host");
    v("PerconaRelease", PerconaRelease, "percona_release");
    v("MariaDBKeyFingerprints", MariaDBKeyFingerprints, "mariadb_key_fingerprints");
    v("MySQLKeyFingerprints", MySQLKeyFingerprints, "mysql_key_fingerprints");
  }
};

// The fingerprints of the primary keys in gpg's "--with-colons" listing, upper case.
std::vector<std::string> primaryFingerprints(std::string_view colons);

// One database user in an account backup ("users.json").
struct BackupUser {
  std::string Name;
  std::string Host;
  std::string Plugin;
  std::string Auth;
  std::vector<std::string> Grants;

  template <class V>
  void fields(V& v) {
    v("Name", Name, "name");
    v("Host", Host, "host");
    v("Plugin", Plugin, "plugin");
    v("Auth", Auth, "auth");
    v("Grants", Grants, "grants");
  }
};

// A name of the old account's namespace renamed into the new one's, and whether it was in it.
std::pair<std::string, bool> RemapIdent(std::string_view name, std::string_view oldAccount,
                                        std::string_view newAccount);
// The users renamed into the new account, with the names inside their grant lines.
std::vector<BackupUser> RemapUsers(const std::vector<BackupUser>& users,
                                   std::string_view oldAccount, std::string_view newAccount);

class Manager {
 public:
  Manager(state::Store& store, std::string backupDir)
      : store(store), backupDir(std::move(backupDir)), serverRecord(store, "db") {}

  // The install record and true when "db"/"server" loads; otherwise an empty record and false.
  std::pair<Record, bool> Installed() const;
  // Installs and secures the catalog engine with that key, writing progress to log.
  base::Result<void> Install(std::string_view key, base::Writer& log);
  // Removes the installed server with all its data.
  base::Result<void> Uninstall(base::Writer& log);

  // The distribution facts the catalog and the repositories go by (the host's by default).
  osrel::Info os = osrel::Current();
  // The vendor settings when none are stored.
  Vendors vendors;
  // The stored vendor settings, else vendors.
  Vendors loadVendors() const;
  // Downloads the key files into a private directory and writes those whose primary keys all
  // have one of the fingerprints, dearmored, to keyring; fails when none qualifies.
  static base::Result<void> fetchSigningKeys(base::Writer& log,
                                             const std::vector<std::string>& urls,
                                             const std::vector<std::string>& fingerprints,
                                             std::string_view keyring);

  // Shared command helpers.
  static base::Result<void> sh(base::Writer& log, std::string_view prog,
                               const std::vector<std::string>& args);
  static base::Result<void> shc(base::Writer& log, std::string_view line);
  static base::Result<void> aptInstall(base::Writer& log, const std::vector<std::string>& pkgs);
  static base::Result<void> aptPurge(base::Writer& log, const std::vector<std::string>& pkgs);
  // Runs the client as root with /root/.my.cnf, "-N -B", the SQL on standard input.
  static base::Result<std::string> runSQLRoot(std::string_view family, std::string_view sql);
  // Runs the client over the socket as the system root (socket authentication).
  static base::Result<void> runSQLSocket(base::Writer& log, std::string_view family,
                                         std::string_view sql);
  static base::Result<void> validateConfig(std::string_view family);
  static base::Result<void> restartDB(std::string_view unit, base::Writer& log);
  static void waitForSocket(base::Writer& log);
  static void harden(base::Writer& log, std::string_view family);

  base::Result<void> setupRepo(const Engine& e, base::Writer& log);
  static base::Result<void> preseedRootPw(const Engine& e, std::string_view password,
                                          base::Writer& log);
  base::Result<void> startAndSecure(std::string_view password, const Engine& e, base::Writer& log);

  // Account databases and users. Callers check that full names belong to the acting account.
  base::Result<std::vector<Database>> Databases(std::string_view scope) const;
  base::Result<void> CreateDatabase(std::string_view owner, std::string_view shortName,
                                    std::string_view charset) const;
  base::Result<void> EnsureDatabase(std::string_view owner, std::string_view shortName,
                                    std::string_view charset) const;
  base::Result<void> DropDatabase(std::string_view name) const;
  base::Result<std::vector<DBUser>> DBUsers(std::string_view scope) const;
  base::Result<void> CreateDBUser(std::string_view owner, std::string_view shortName,
                                  std::string_view host, std::string_view password,
                                  const UserLimits& limits) const;
  base::Result<void> DropDBUser(std::string_view user, std::string_view host) const;
  // Every database and database user that an account's name prefixes, for the account's
  // deletion: a later account of the name gets none of them, nor their grants.
  base::Result<void> RemoveAccount(std::string_view owner) const;
  base::Result<void> SetDBUserPassword(std::string_view user, std::string_view host,
                                       std::string_view password) const;
  base::Result<void> Grant(std::string_view database, std::string_view user, std::string_view host,
                           std::string_view privs) const;
  // user@host -> database -> sorted privileges, for the given databases.
  base::Result<std::map<std::string, std::map<std::string, std::vector<std::string>>>> GrantsByUser(
      std::string_view scope, const std::vector<std::string>& databases,
      const std::vector<std::string>& grantable) const;
  // What user@host holds on one database, sorted (ALL PRIVILEGES as every grantable one).
  base::Result<std::vector<std::string>> PrivilegesOn(
      std::string_view database, std::string_view user, std::string_view host,
      const std::vector<std::string>& grantable) const;
  std::vector<std::string> Charsets() const;

  // Server-wide reads. The counters and variables by name (fixed names of the calling code);
  // no map when the server cannot be reached, and a name that does not read as an integer is
  // absent.
  std::optional<std::map<std::string, int64_t>> GlobalStatus(
      const std::vector<std::string>& names) const;
  std::optional<std::map<std::string, int64_t>> GlobalVariables(
      const std::vector<std::string>& names) const;
  // Every connection, longest-running first.
  base::Result<std::vector<ProcessRow>> Processlist() const;
  // Version, comment and uptime, and whether the version is known.
  std::pair<MyServerInfo, bool> ServerInfo() const;
  // The n largest base tables outside the system schemas, of every owner or of one account.
  base::Result<std::vector<MyTable>> LargestTables(int n) const;
  base::Result<std::vector<MyTable>> OwnerTables(std::string_view account, int n) const;
  // Load and health from the server's own instrumentation (activity.h). An empty prefix covers
  // every schema outside the system ones; an account name only the schemas named with it and
  // "_", and nothing for a name that cannot own MySQL objects.
  // Whether the server collects statement statistics (performance_schema on); false also when
  // it cannot be asked.
  bool CollectsStatements() const;
  base::Result<std::vector<MySchemaActivity>> SchemaActivity(std::string_view prefix,
                                                             int limit) const;
  base::Result<std::vector<MyTableActivity>> TableActivity(std::string_view prefix,
                                                           int limit) const;
  base::Result<std::vector<MyDigest>> SlowDigestsScoped(std::string_view prefix, int limit) const;
  base::Result<std::vector<MyDigest>> SlowDigests(int limit) const;
  base::Result<std::vector<MyLockWait>> LockWaits(int limit) const;
  base::Result<std::vector<MyTrx>> LongTransactions(int limit) const;
  base::Result<std::vector<MyIndexRow>> UnusedIndexes(int limit) const;
  base::Result<std::vector<MySchemaTable>> NoPKTables(int limit) const;
  base::Result<std::vector<MySchemaTable>> FragmentedTables(int limit) const;
  MyDeep Deep() const;
  // The collation names of the server; a fixed list when it cannot tell.
  std::vector<std::string> Collations() const;

  // The stored settings; empty ones when absent or unreadable.
  Settings LoadSettings() const;
  // Writes the drop-in, checks it, restarts the server; puts the previous drop-in back when
  // the check fails or the server does not come up, and saves the settings only on success.
  base::Result<void> ApplySettings(const Settings& s, base::Writer& log);
  static base::Result<void> applyRootRemote(std::string_view family, bool on, base::Writer& log);

  // A gzip dump of one database for download (it creates and selects its database) and for
  // backups (it names none). A failed dump leaves the gzip stream unfinished.
  base::Result<void> DumpDatabase(std::string_view database, base::Writer& w) const;
  base::Result<void> DumpForBackup(std::string_view database, base::Writer& w) const;
  // Feeds a plain or gzip SQL stream to the client with a credentials file: as root with
  // /root/.my.cnf, as the file's owner with any other. Client commands of the stream are off.
  base::Result<void> ImportSQL(std::string_view database, const std::string& credentials,
                               system::Reader& input) const;

  // Snapshots of every database and replication seed dumps, newest first.
  std::vector<Snapshot> Snapshots() const;
  base::Result<Snapshot> CreateSnapshot(std::string_view note, base::Writer& log);
  // Replays a snapshot of the installed family over the running server; root keeps the
  // password of /root/.my.cnf whatever the snapshot's user tables say.
  base::Result<void> RestoreSnapshot(std::string_view id, base::Writer& log);
  base::Result<void> DeleteSnapshot(std::string_view id);
  // The file and its download name; false when no record loads.
  struct DumpFile {
    std::string Path, Name;
    bool Found = false;
  };
  DumpFile SnapshotFile(std::string_view id) const;
  std::vector<SlaveDump> SlaveDumps() const;
  base::Result<SlaveDump> PrepareSlave(std::string_view tables, base::Writer& log);
  base::Result<void> DeleteSlaveDump(std::string_view id);
  DumpFile SlaveDumpFile(std::string_view id) const;
  const std::string& dumpDir() const { return backupDir; }

  // Switches the installed engine to the catalog row with that key, moving the user databases
  // and the users with their grants; puts the old engine back when the new one cannot be
  // installed or take the data.
  base::Result<void> Migrate(std::string_view key, base::Writer& log);
  base::Result<void> migrateRollback(const std::string& oldKey, const std::string& oldFamily,
                                     const std::string& dumpPath, bool dumped,
                                     const std::vector<dbUser>& users, const Settings& settings,
                                     base::Writer& log, const base::Error& cause);
  // Applies the settings of the server before a switch to the freshly installed one (which
  // starts from the defaults): all at once when it takes them, else each setting alone, keeping
  // those it takes. Returns the names of the settings it dropped.
  std::vector<std::string> carrySettings(const Settings& s, base::Writer& log);
  // Imports a dump (plain or gzip) into a scratch database that is dropped again: whether it
  // imports, with its DEFINER clauses removed (AsIs) or as it stands (a normalised dump). The
  // dump may come from anywhere: a temporary user that reaches the scratch database only runs
  // it, through the client's sandbox as a system user that owns nothing; the user and the
  // scratch database go whatever the import did.
  base::Result<void> DryRunAsIs(system::Reader& input) const;
  base::Result<void> DryRunImport(system::Reader& input) const;
  // The schemas other than the four system ones, in the server's order; empty on failure.
  static std::vector<std::string> userDatabases(std::string_view family);

  // The studio's export with the caller's credentials file.
  base::Result<void> UIExport(const std::string& credentials, std::string_view database,
                              std::string_view table, base::Writer& w,
                              const ExportOptions& o) const;
  // The SQL studio, under the identity file of the person who asks (sqlui.h).
  base::Result<std::vector<std::string>> UIListDatabases(const std::string& identity,
                                                         std::string_view scope) const;
  base::Result<std::vector<TableInfo>> UIListTables(const std::string& identity,
                                                    std::string_view database) const;
  base::Result<std::map<std::string, std::vector<std::string>>> Schema(
      const std::string& identity, std::string_view database) const;
  base::Result<std::pair<std::vector<ColumnInfo>, std::vector<IndexInfo>>> Structure(
      const std::string& identity, std::string_view database, std::string_view table) const;
  base::Result<BrowsePage> Browse(const std::string& identity, std::string_view database,
                                  std::string_view table, int64_t page, int64_t per,
                                  std::string_view sort, std::string_view dir,
                                  std::string_view filter) const;
  // The statements of the script one after another on one connection, stopping at the first
  // that fails; the deadline cancels the statement that runs when it passes.
  base::Result<std::vector<QueryResult>> RunScript(
      const std::string& identity, std::string_view database, std::string_view script,
      std::chrono::seconds deadline = std::chrono::seconds(60)) const;
  // The same with each result given to sink as it is read; an error only where no statement
  // ran (no credentials, no connection, no such database, an empty script).
  base::Result<void> RunScript(const std::string& identity, std::string_view database,
                               std::string_view script, ResultSink& sink,
                               std::chrono::seconds deadline = std::chrono::seconds(60)) const;
  base::Result<void> InsertRow(const std::string& identity, std::string_view database,
                               std::string_view table,
                               const std::map<std::string, std::string>& values,
                               const std::map<std::string, bool>& nulls) const;
  base::Result<void> UpdateRow(const std::string& identity, std::string_view database,
                               std::string_view table,
                               const std::map<std::string, std::string>& set,
                               const std::map<std::string, bool>& nulls,
                               const std::map<std::string, std::string>& key) const;
  base::Result<void> DeleteRow(const std::string& identity, std::string_view database,
                               std::string_view table,
                               const std::map<std::string, std::string>& key) const;
  base::Result<std::map<std::string, FKTarget>> ForeignKeyMap(const std::string& identity,
                                                              std::string_view database,
                                                              std::string_view table) const;
  base::Result<std::vector<std::string>> FKOptions(const std::string& identity,
                                                   std::string_view database,
                                                   std::string_view refTable,
                                                   std::string_view refColumn) const;
  // The studio's objects of a database by kind ("views", "triggers", "procedures",
  // "functions", "events"; kinds without objects left out) and one object's CREATE statement.
  base::Result<std::map<std::string, std::vector<std::string>>> UIObjects(
      const std::string& identity, std::string_view database) const;
  base::Result<std::string> UIObjectDDL(const std::string& identity, std::string_view database,
                                        std::string_view kind, std::string_view name) const;
  base::Result<std::vector<UIProcess>> UIProcesses(const std::string& identity) const;
  base::Result<void> UIKill(const std::string& identity, std::string_view id) const;
  base::Result<std::pair<std::vector<std::string>, std::vector<UIRelation>>> UIRelations(
      const std::string& identity, std::string_view database) const;
  base::Result<std::vector<std::string>> UIGrants(const std::string& identity) const;
  base::Result<std::string> ShowCreate(const std::string& identity, std::string_view database,
                                       std::string_view table) const;
  // The engines the server offers; InnoDB and MyISAM when the identity cannot ask.
  std::vector<std::string> Engines(const std::string& identity) const;
  // Table design (admin.h): each statement is built and checked before anything is sent, then
  // run under the identity.
  base::Result<void> CreateTable(const std::string& identity, std::string_view database,
                                 std::string_view table, std::string_view engine,
                                 const std::vector<NewColumn>& cols,
                                 std::string_view charset) const;
  base::Result<void> ModifyColumn(const std::string& identity, std::string_view database,
                                  std::string_view table, std::string_view oldName,
                                  const NewColumn& c, std::string_view position) const;
  base::Result<void> AddColumn(const std::string& identity, std::string_view database,
                               std::string_view table, std::string_view position,
                               const NewColumn& c) const;
  base::Result<void> DropColumn(const std::string& identity, std::string_view database,
                                std::string_view table, std::string_view column) const;
  base::Result<void> RenameTable(const std::string& identity, std::string_view database,
                                 std::string_view table, std::string_view newName) const;
  base::Result<void> CopyTable(const std::string& identity, std::string_view database,
                               std::string_view table, std::string_view newName,
                               bool withData) const;
  base::Result<void> DropTable(const std::string& identity, std::string_view database,
                               std::string_view table) const;
  base::Result<void> TruncateTable(const std::string& identity, std::string_view database,
                                   std::string_view table) const;
  base::Result<void> AddIndex(const std::string& identity, std::string_view database,
                              std::string_view table, std::string_view name, std::string_view kind,
                              const std::vector<std::string>& cols) const;
  base::Result<void> DropIndex(const std::string& identity, std::string_view database,
                               std::string_view table, std::string_view name) const;
  base::Result<void> AddForeignKey(const std::string& identity, std::string_view database,
                                   std::string_view table, std::string_view name,
                                   const std::vector<std::string>& cols, std::string_view refTable,
                                   const std::vector<std::string>& refCols,
                                   std::string_view onDelete, std::string_view onUpdate) const;
  base::Result<void> DropForeignKey(const std::string& identity, std::string_view database,
                                    std::string_view table, std::string_view name) const;
  base::Result<std::vector<ForeignKey>> ListForeignKeys(const std::string& identity,
                                                        std::string_view database,
                                                        std::string_view table) const;
  base::Result<void> AlterTableOptions(const std::string& identity, std::string_view database,
                                       std::string_view table, const TableOptions& o) const;
  // The server's report, one "Msg_type: Msg_text" line per row.
  base::Result<std::string> MaintainTable(const std::string& identity, std::string_view database,
                                          std::string_view table, std::string_view op) const;
  base::Result<void> AddCheck(const std::string& identity, std::string_view database,
                              std::string_view table, std::string_view name,
                              std::string_view expr) const;
  base::Result<void> DropCheck(const std::string& identity, std::string_view database,
                               std::string_view table, std::string_view name) const;
  base::Result<std::vector<ForeignKey>> ListChecks(const std::string& identity,
                                                   std::string_view database,
                                                   std::string_view table) const;
  // An upload into a database (the databases page, the studio) under the credentials of who
  // asks. With the root credentials into a database of one of accounts it runs as that account
  // (ImportForAccount); with an account's identity file it runs as its owner, definers
  // stripped; into a database of no account the root credentials import as they are. The
  // lines by which a downloaded dump creates and selects its own database are left out: the
  // upload lands in database.
  base::Result<void> ImportUpload(std::string_view database, const std::string& credentials,
                                  const std::vector<std::string>& accounts,
                                  system::Reader& input) const;
  // An import into a database of the account as the account, whoever asks: as its own
  // database user with its identity file (AccountIdentity) when it has one, so that what the
  // dump makes is defined by that user; else through ImportAsAccount. Definers are stripped
  // either way: nothing imported runs with the rights of another user.
  base::Result<void> ImportForAccount(std::string_view account, std::string_view database,
                                      system::Reader& input) const;
  // Restores a dump into a database of the account through a temporary user that reaches the
  // account's databases only, with DEFINER clauses removed.
  base::Result<void> ImportAsAccount(std::string_view account, std::string_view database,
                                     system::Reader& input) const;
  // The database users of an account (all with an empty account) for a backup, and their
  // re-creation within the account's names on restore.
  std::vector<BackupUser> BackupUsers(std::string_view account) const;
  void RestoreUsers(std::string_view account, const std::vector<BackupUser>& users,
                    base::Writer& log) const;

 private:
  base::Result<void> dump(std::string_view database, base::Writer& w, bool withName) const;

  state::Store& store;
  std::string backupDir;
  // The server's record, asked for several times on each view of the database pages.
  state::DecodedRecords<Record> serverRecord;
};

// What Normalize changed in a dump.
struct NormalizeResult {
  std::vector<std::string> Notes;  // distinct, in the order they first applied
  bool Sequence = false;           // a line creates or uses a sequence
};
// Rewrites a dump of one engine so that another accepts it, line by line: DEFINER clauses,
// the Aria engine, MariaDB-only table options and the newest collations; sequences are only
// reported. The first write error, else a read error (a line over 16 MiB is one).
base::Result<void> Normalize(system::Reader& in, base::Writer& out, std::string_view family,
                             NormalizeResult& result);
// One line through the rules.
std::string normalizeLine(std::string_view line, NormalizeResult& result);

// Whether the data directory holds a schema of its own (anything beyond the server's system
// databases): data a server the panel did not install may still need.
bool dataDirHasUserSchemas(const std::string& dir);

// The text of validateConfig's verdict over a check's output.
base::Result<void> configVerdict(bool ok, std::string_view output);

}  // namespace panel::db
