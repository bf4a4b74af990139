#pragma once
// Account databases, database users and grants on the host's MySQL-family server, acted on as
// its root over the local socket. An account's objects are named with the account name, "_"
// and a short name; the owner of a name is the text before its first "_". Every call opens its
// own connection and closes it before it returns.
//
//   TRY(m.CreateDatabase("bob", "shop", ""));           // bob_shop, utf8mb4
//   TRY(m.CreateDBUser("bob", "web", "", pw, limits));  // bob_web@localhost, ~bob/.my.cnf
//   TRY(m.Grant("bob_shop", "bob_web", "localhost", "select, insert"));

#include <mysql.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file.h"

namespace panel::db {

struct Database {
  std::string Name;
  std::string Owner;
  int64_t SizeBytes = 0;
  int Tables = 0;
};

struct DBUser {
  std::string Name;
  std::string Host;
  std::string Owner;
};

// Per-user resource limits; values of 0 or less mean unlimited.
struct UserLimits {
  int64_t MaxQueriesPerHour = 0;
  int64_t MaxUpdatesPerHour = 0;
  int64_t MaxConnectionsPerHour = 0;
  int64_t MaxUserConnections = 0;
};

// The grantable privileges, in the order the page shows them.
const std::vector<std::string>& GrantablePrivileges();
// Whether name is one of the server's own databases.
bool isSystemDB(std::string_view name);
// Whether the user is one the server or the distribution keeps for itself.
bool isProtectedUser(std::string_view name);
// Whether name is a valid owner or short name (1 to 48 letters, digits or "_").
bool validName(std::string_view name);
// Whether an account name may own MySQL objects: a valid name without "_", since the owner of
// a name is the text before its first "_" and an account "ann_x" would share "ann"'s names.
bool validOwner(std::string_view owner);

// The text before the first "_"; empty without "_" or when the name starts with it.
std::string ownerOf(std::string_view name);
// Empty scope: every name; "admin": the names without owner; otherwise the names of that owner.
bool inScope(std::string_view name, std::string_view scope);
// Whether a database user of that name is listed in scope: as inScope, but "admin" holds none
// and the server's own users are never listed.
bool userInScope(std::string_view name, std::string_view scope);
// A string literal in apostrophes, backslashes doubled and apostrophes escaped.
std::string quote(std::string_view s);
// An identifier in backticks, inner backticks doubled.
std::string ident(std::string_view s);
// " WITH MAX_QUERIES_PER_HOUR ..." or empty when every limit is unlimited.
std::string withClause(const UserLimits& l);
// The privilege text reduced to whitelisted privileges, or "ALL PRIVILEGES".
std::string safePrivs(std::string_view privs);
// Whether a grant's database part (as SHOW GRANTS prints it) covers the database.
bool grantMatches(std::string_view dbPart, std::string_view database);
// The privilege and database parts of a "GRANT ... ON db.* TO" line; false when it is none.
bool parseGrant(std::string_view line, std::string& privs, std::string& dbPart);
// The content of an account's .my.cnf.
std::string userMyCnf(std::string_view user, std::string_view password);

// One root connection to the server; closed with the object.
class Conn {
 public:
  explicit Conn(MYSQL* h) : h(h) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs a statement; the server's error text on failure.
  base::Result<void> Exec(std::string_view sql);
  // Runs a query; each row's cells as text, with null as empty text.
  base::Result<std::vector<std::vector<std::string>>> Query(std::string_view sql);
  // Runs a query of columns columns, giving each row's cells to row as they are read (views
  // valid for the call, null as empty text) rather than keeping them: for the long listings.
  base::Result<void> Each(std::string_view sql, unsigned columns,
                          const std::function<void(std::span<const std::string_view>)>& row);
  // Whether a statement on it failed: the session's state is then not known.
  bool Failed() const { return failed; }
  // Whether the server still answers on it (a ping).
  bool Sound() { return mysql_ping(h) == 0; }
  // The server's version as it gave it when the connection was made.
  std::string ServerVersion() const { return mysql_get_server_info(h); }

 private:
  MYSQL* h;
  bool failed = false;
};

// A root connection lent from the few the process keeps open between requests, for reads that
// leave the session as they found it (the listings below): a view would otherwise pay for a
// connection's set-up and log-in each time. It goes back when the lease ends unless a statement
// on it failed; one idle for a minute, five minutes old or that no longer answers a ping is
// closed, not lent (kept_conns.h).
class ConnLease {
 public:
  ConnLease(ConnLease&&) noexcept = default;
  ConnLease& operator=(ConnLease&&) noexcept = default;
  ~ConnLease();

  Conn& operator*() const { return *conn; }
  Conn* operator->() const { return conn.get(); }
  Conn* get() const { return conn.get(); }

 private:
  friend base::Result<ConnLease> lease();
  ConnLease(std::unique_ptr<Conn> c, std::chrono::steady_clock::time_point opened)
      : conn(std::move(c)), opened(opened) {}
  std::unique_ptr<Conn> conn;
  std::chrono::steady_clock::time_point opened;
};

// Opens a root connection over the server socket with the root password.
base::Result<std::unique_ptr<Conn>> open();
// A root connection for reads alone: a kept one, else a new one from open().
base::Result<ConnLease> lease();

// The listings of the databases page on a connection of the caller's, so that one view asks
// over one connection; the Manager's listings of the same names each open their own.
//
//   auto c = TRY(db::open());
//   auto dbs = TRY(db::listDatabases(*c, "bob"));
//   auto tables = TRY(db::tableCounts(*c, {"bob_shop"}));
//
// The databases in scope with their owners, sorted by name, without their table counts and
// sizes (Tables and SizeBytes 0): one statement that reads no database's directory.
base::Result<std::vector<Database>> listDatabases(Conn& c, std::string_view scope);
// The number of tables and views of each named database, reading those databases' directories
// alone; 0 for one that the server does not have.
base::Result<std::map<std::string, int64_t>> tableCounts(Conn& c,
                                                         const std::vector<std::string>& names);
// The bytes of data and indexes of each named database, opening the tables of those alone; 0
// for one without tables or that the server does not have.
base::Result<std::map<std::string, int64_t>> databaseSizes(Conn& c,
                                                           const std::vector<std::string>& names);
// The databases and the database users of a view.
struct Listing {
  std::vector<Database> Databases;
  std::vector<DBUser> Users;
};
// As Manager's DBUsers and Charsets (null c: the fall-back list; asked of the server once per
// server version, as they change with it alone).
base::Result<std::vector<DBUser>> listDBUsers(Conn& c, std::string_view scope);
std::vector<std::string> listCharsets(Conn* c);

// What the databases page shows of the server, as one statement reads it: every database but
// the server's own, every database user but the protected ones, the database part of each
// user's rows of the grant tables that give access, and the server's data directory.
struct Inventory {
  std::vector<Database> Databases;  // by name, without table counts and sizes
  std::vector<DBUser> Users;        // by name and host
  // user@host -> the database parts ("bob\_%", "bob_shop") of its rows that give access: the
  // "ON db.*" lines of SHOW GRANTS, without those that hold the grant option alone.
  std::map<std::string, std::vector<std::string>> Grants;
  std::vector<std::string> Charsets;  // as listCharsets
  std::string DataDir;
};
base::Result<Inventory> readInventory(Conn& c);
// The databases and users of an inventory in scope, as listDatabases and listDBUsers give them.
Listing scoped(const Inventory& c, std::string_view scope);
// user@host -> the sorted names among databases (sorted by name) that each of users holds
// privileges on by the inventory's grants (users without any absent).
std::map<std::string, std::vector<std::string>> databasesByUser(
    const Inventory& c, const std::vector<const DBUser*>& users,
    const std::vector<Database>& databases);

// Marks every kept inventory as out of date. Each statement the panel sends as root calls it once
// the statement has run, whatever it was (Conn::Exec, Manager::runSQLRoot and runSQLSocket).
void inventoryChanged();

// An inventory kept between views and read again, over a lease, only where it may no longer be the
// server's: after a statement of the panel's own (inventoryChanged), once the data directory
// changed (a database made or dropped by anyone: each is a directory there), and once it is
// maxAge old, which bounds how long a database user or grant made outside the panel goes
// unseen. A reading that starts while the data directory is still changing is not trusted past
// the next view.
//
//   KeptInventory kept;
//   auto inventory = TRY(kept.Get());
//   Listing mine = scoped(**inventory, "bob");
class KeptInventory {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit KeptInventory(std::chrono::seconds maxAge = std::chrono::minutes(1), Clock now = {});

  // The inventory as the server has it; read anew, whatever is kept, when fresh (for an action,
  // which acts on what the server holds).
  base::Result<std::shared_ptr<const Inventory>> Get(bool fresh = false);

 private:
  std::chrono::seconds maxAge;
  Clock now;
  std::mutex mu;  // guards the four below; a reading holds it, so that views wait for one
  std::shared_ptr<const Inventory> kept;
  uint64_t generation = 0;  // of inventoryChanged when kept was read
  std::chrono::steady_clock::time_point readAt;
  base::StampCheck dataDir;  // kept's data directory as it was read
};

// The privileges of the pattern grant `owner\_%`.* that every database user of an account
// holds: every grantable one but CREATE, which on a pattern would let the user create
// databases of any name in it, past the plan's limit (databases come from the panel only).
std::string patternPrivileges();
// Brings the grants of the owner's database users to what they hold: every user with the
// pattern grant gets all privileges on each of the owner's databases (the row the server reads
// for a database that has one of its own), and a pattern grant made with CREATE loses it.
base::Result<void> syncOwnerGrants(Conn& c, std::string_view owner);

// Turns LOAD DATA LOCAL off on a connection before it connects: the client does not offer it,
// and a server that asks for a file all the same gets a refusal, never a byte of one. The panel
// is root, so a file the server names would otherwise be read with root's rights.
void refuseLocalFiles(MYSQL* h);

// Writes the account's .my.cnf (0600, owned by the account) in its home, replacing whatever is
// at that name, a symbolic link included, without following it.
base::Result<void> writeUserMyCnf(std::string_view owner, std::string_view user,
                                  std::string_view password);

}  // namespace panel::db
