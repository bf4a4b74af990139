#include "internal/db/dbadmin.h"

#include <errmsg.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/db/kept_conns.h"
#include "internal/db/manager.h"
#include "internal/system/admin.h"

namespace panel::db {
namespace {

const RE2& namePattern() {
  static const RE2 re("^[A-Za-z0-9_]{1,48}$");
  return re;
}
const RE2& charsetPattern() {
  static const RE2 re("^[a-z0-9]+$");
  return re;
}
const RE2& grantLinePattern() {
  static const RE2 re("(?i)^GRANT (.+?) ON [`']?([^`'.]+)[`']?\\.\\* TO ");
  return re;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string_view> splitComma(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    size_t c = s.find(',');
    out.push_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

std::string account(std::string_view user, std::string_view host) {
  return ident(user) + "@" + quote(host);
}

}  // namespace

const std::vector<std::string>& GrantablePrivileges() {
  static const std::vector<std::string> v{
      "SELECT",      "INSERT",         "UPDATE",
      "DELETE",      "CREATE",         "DROP",
      "INDEX",       "ALTER",          "CREATE TEMPORARY TABLES",
      "LOCK TABLES", "EXECUTE",        "CREATE VIEW",
      "SHOW VIEW",   "CREATE ROUTINE", "ALTER ROUTINE",
      "EVENT",       "TRIGGER",        "REFERENCES"};
  return v;
}

std::string patternPrivileges() {
  std::vector<std::string> privs;
  for (const std::string& p : GrantablePrivileges())
    if (p != "CREATE") privs.push_back(p);
  return fmt::format("{}", fmt::join(privs, ", "));
}

base::Result<void> syncOwnerGrants(Conn& c, std::string_view owner) {
  if (!validOwner(owner)) return base::Err("invalid owner");
  std::string pattern = std::string(owner) + "\\_%";
  auto users =
      TRY(c.Query("SELECT User, Host, Create_priv FROM mysql.db WHERE Db = " + quote(pattern) +
                  " ORDER BY User, Host"));
  if (users.empty()) return {};
  auto dbs =
      TRY(c.Query("SELECT schema_name FROM information_schema.schemata WHERE schema_name "
                  "LIKE " +
                  quote(pattern) + " ORDER BY schema_name"));
  for (const auto& u : users) {
    if (u.size() != 3 || isProtectedUser(u[0])) continue;
    std::string who = account(u[0], u[1]);
    for (const auto& d : dbs) {
      if (d.size() == 1) TRY(c.Exec("GRANT ALL PRIVILEGES ON " + ident(d[0]) + ".* TO " + who));
    }
    if (u[2] == "Y") TRY(c.Exec("REVOKE CREATE ON " + ident(pattern) + ".* FROM " + who));
  }
  base::Ignore(c.Exec("FLUSH PRIVILEGES"));
  return {};
}

bool isSystemDB(std::string_view name) {
  return name == "mysql" || name == "sys" || name == "information_schema" ||
         name == "performance_schema";
}

bool isProtectedUser(std::string_view name) {
  // "mysql"@"localhost" owns the data directory's files on MariaDB; it is the server's own.
  return name == "root" || name == "mysql" || name == "debian-sys-maint" || name == "mariadb.sys" ||
         name == "mysql.sys" || name == "mysql.session" || name == "mysql.infoschema" ||
         name.starts_with("mysql.");
}

bool validName(std::string_view name) { return RE2::FullMatch(name, namePattern()); }

bool validOwner(std::string_view owner) {
  return validName(owner) && owner.find('_') == std::string_view::npos;
}

std::string ownerOf(std::string_view name) {
  size_t u = name.find('_');
  if (u == std::string_view::npos || u == 0) return "";
  return std::string(name.substr(0, u));
}

bool inScope(std::string_view name, std::string_view scope) {
  if (scope.empty()) return true;
  if (scope == "admin") return ownerOf(name).empty();
  // An account whose name holds "_" owns nothing here: its prefix would take in the names of
  // the account named by the text before its "_".
  if (scope.find('_') != std::string_view::npos) return false;
  return name.size() > scope.size() && name.starts_with(scope) && name[scope.size()] == '_';
}

bool userInScope(std::string_view name, std::string_view scope) {
  if (name.empty() || isProtectedUser(name)) return false;
  if (scope.empty()) return true;
  return scope.find('_') == std::string_view::npos && name.size() > scope.size() &&
         name.starts_with(scope) && name[scope.size()] == '_';
}

std::string quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string ident(std::string_view s) {
  std::string out = "`";
  for (char c : s) {
    out += c;
    if (c == '`') out += '`';
  }
  return out + "`";
}

std::string withClause(const UserLimits& l) {
  if (l.MaxQueriesPerHour <= 0 && l.MaxUpdatesPerHour <= 0 && l.MaxConnectionsPerHour <= 0 &&
      l.MaxUserConnections <= 0) {
    return "";
  }
  auto nn = [](int64_t v) { return v < 0 ? 0 : v; };
  return fmt::format(
      " WITH MAX_QUERIES_PER_HOUR {} MAX_UPDATES_PER_HOUR {} MAX_CONNECTIONS_PER_HOUR {} "
      "MAX_USER_CONNECTIONS {}",
      nn(l.MaxQueriesPerHour), nn(l.MaxUpdatesPerHour), nn(l.MaxConnectionsPerHour),
      nn(l.MaxUserConnections));
}

std::string safePrivs(std::string_view privs) {
  const auto& g = GrantablePrivileges();
  std::string out;
  for (std::string_view piece : splitComma(privs)) {
    std::string p = upper(base::TrimSpace(piece));
    if (p != "ALL PRIVILEGES" && std::find(g.begin(), g.end(), p) == g.end()) continue;
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out.empty() ? "ALL PRIVILEGES" : out;
}

bool grantMatches(std::string_view dbPart, std::string_view database) {
  std::string p;
  for (size_t i = 0; i < dbPart.size(); ++i) {
    if (dbPart[i] == '\\' && i + 1 < dbPart.size() && dbPart[i + 1] == '_') {
      p += '_';
      ++i;
    } else {
      p += dbPart[i];
    }
  }
  if (p.ends_with('%')) return database.starts_with(std::string_view(p).substr(0, p.size() - 1));
  return p == database;
}

bool parseGrant(std::string_view line, std::string& privs, std::string& dbPart) {
  return RE2::PartialMatch(line, grantLinePattern(), &privs, &dbPart);
}

std::string userMyCnf(std::string_view user, std::string_view password) {
  return fmt::format("# Generated by Panel — DO NOT EDIT.\n[client]\nuser={}\npassword={}\n", user,
                     password);
}

Conn::~Conn() { mysql_close(h); }

base::Result<void> Conn::Exec(std::string_view sql) {
  int failure = mysql_real_query(h, sql.data(), sql.size());
  inventoryChanged();
  if (failure != 0) {
    failed = true;
    return base::Err("{}", mysql_error(h));
  }
  // A statement that returns rows (SHOW, SELECT) must have them read before the next one.
  if (MYSQL_RES* res = mysql_store_result(h)) mysql_free_result(res);
  return {};
}

base::Result<std::vector<std::vector<std::string>>> Conn::Query(std::string_view sql) {
  std::vector<std::vector<std::string>> rows;
  TRY(Each(sql, 0, [&rows](std::span<const std::string_view> cells) {
    rows.emplace_back(cells.begin(), cells.end());
  }));
  return rows;
}

base::Result<void> Conn::Each(std::string_view sql, unsigned columns,
                              const std::function<void(std::span<const std::string_view>)>& row) {
  if (mysql_real_query(h, sql.data(), sql.size()) != 0) {
    failed = true;
    return base::Err("{}", mysql_error(h));
  }
  MYSQL_RES* res = mysql_store_result(h);
  if (!res) {
    if (mysql_field_count(h) != 0) {
      failed = true;
      return base::Err("{}", mysql_error(h));
    }
    return {};
  }
  unsigned n = mysql_num_fields(res);
  if (columns != 0 && n != columns) {
    mysql_free_result(res);
    return base::Err("unexpected row of {} columns", n);
  }
  std::vector<std::string_view> cells(n);
  while (MYSQL_ROW r = mysql_fetch_row(res)) {
    unsigned long* len = mysql_fetch_lengths(res);
    for (unsigned i = 0; i < n; ++i)
      cells[i] = r[i] ? std::string_view(r[i], len[i]) : std::string_view();
    row(cells);
  }
  mysql_free_result(res);
  return {};
}

namespace {

int refuseFileInit(void** data, const char*, void*) {
  *data = nullptr;
  return 1;
}
int refuseFileRead(void*, char*, unsigned int) { return -1; }
void refuseFileEnd(void*) {}
int refuseFileError(void*, char* msg, unsigned int len) {
  std::snprintf(msg, len, "%s", "LOCAL INFILE is refused by the panel");
  return CR_UNKNOWN_ERROR;
}

}  // namespace

void refuseLocalFiles(MYSQL* h) {
  unsigned off = 0;
  mysql_options(h, MYSQL_OPT_LOCAL_INFILE, &off);
  mysql_set_local_infile_handler(h, refuseFileInit, refuseFileRead, refuseFileEnd, refuseFileError,
                                 nullptr);
}

base::Result<std::unique_ptr<Conn>> open() {
  std::string pw = RootPassword();
  if (pw.empty()) return base::Err("root password unavailable");
  MYSQL* h = mysql_init(nullptr);
  if (!h) return base::Err("mysql: out of memory");
  auto conn = std::make_unique<Conn>(h);
  unsigned timeout = 5;
  mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  refuseLocalFiles(h);
  // Agreed in the handshake rather than by a SET NAMES after it: one round trip less for
  // every connection.
  mysql_options(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // No option files: the connection is exactly what is asked here.
  std::string socket(kSocket);
  if (!mysql_real_connect(h, "localhost", "root", pw.c_str(), nullptr, 0, socket.c_str(), 0)) {
    return base::Err("{}", mysql_error(h));
  }
  // Literals are escaped with backslashes (quote), which NO_BACKSLASH_ESCAPES would make plain
  // characters: the session's mode never carries it, whatever the server's default is. A
  // session's setting changes nothing an inventory holds: sent as a query, not through Exec.
  TRY(conn->Query(
      "SET SESSION sql_mode = TRIM(BOTH ',' FROM REPLACE(CONCAT(',', @@SESSION.sql_mode, "
      "','), ',NO_BACKSLASH_ESCAPES,', ','))"));
  return conn;
}

namespace {

KeptConns<Conn>& keptConns() {
  static auto* k = new KeptConns<Conn>(4, 4);  // never destroyed: a lease may end during the exit
  return *k;
}

}  // namespace

ConnLease::~ConnLease() {
  if (conn && !conn->Failed()) keptConns().Give("", std::move(conn), opened);
}

base::Result<ConnLease> lease() {
  if (auto [kept, opened] = keptConns().Take(""); kept) return ConnLease(std::move(kept), opened);
  return ConnLease(TRY(open()), std::chrono::steady_clock::now());
}

base::Result<std::vector<Database>> Manager::Databases(std::string_view scope) const {
  auto c = TRY(open());
  auto rows = TRY(c->Query(
      "SELECT s.schema_name, COALESCE(SUM(t.data_length+t.index_length),0) AS sz, "
      "COUNT(t.table_name) AS tn FROM information_schema.schemata s LEFT JOIN "
      "information_schema.tables t ON t.table_schema = s.schema_name GROUP BY s.schema_name"));
  std::vector<Database> out;
  for (const auto& r : rows) {
    if (r.size() != 3) return base::Err("unexpected row of {} columns", r.size());
    if (isSystemDB(r[0]) || !inScope(r[0], scope)) continue;
    Database d;
    d.Name = r[0];
    d.Owner = ownerOf(r[0]);
    d.SizeBytes = std::stoll(r[1].empty() ? "0" : r[1]);
    d.Tables = std::stoi(r[2].empty() ? "0" : r[2]);
    out.push_back(std::move(d));
  }
  std::sort(out.begin(), out.end(),
            [](const Database& a, const Database& b) { return a.Name < b.Name; });
  return out;
}

std::vector<std::string> listCharsets(Conn* c) {
  const std::vector<std::string> fallback{"utf8mb4", "utf8mb3", "latin1",
                                          "ascii",   "utf16",   "binary"};
  if (c == nullptr) return fallback;
  static std::mutex mu;
  static std::map<std::string, std::vector<std::string>> byVersion;
  std::string version = c->ServerVersion();
  {
    std::lock_guard lock(mu);
    if (auto it = byVersion.find(version); it != byVersion.end()) return it->second;
  }
  auto rows = c->Query(
      "SELECT CHARACTER_SET_NAME FROM information_schema.CHARACTER_SETS ORDER BY "
      "CHARACTER_SET_NAME");
  if (!rows) return fallback;
  std::vector<std::string> out{"utf8mb4"};
  for (const auto& r : *rows) {
    if (r.size() == 1 && r[0] != "utf8mb4") out.push_back(r[0]);
  }
  if (out.size() == 1) return fallback;
  std::lock_guard lock(mu);
  byVersion[version] = out;
  return out;
}

std::vector<std::string> Manager::Charsets() const {
  // A kept connection: the list is cached per server version, which only a connection tells.
  auto c = lease();
  return listCharsets(c ? c->get() : nullptr);
}

namespace {

// The rows of the two listings, "d" with a database's name or "u" with a user and its host,
// as bytes: the view's one statement is both joined, whose columns would otherwise take one
// collation for both.
constexpr std::string_view kDatabasesSQL =
    "SELECT 'd', CAST(schema_name AS BINARY), '' FROM information_schema.schemata";
constexpr std::string_view kUsersSQL =
    "SELECT 'u', CAST(User AS BINARY), CAST(Host AS BINARY) FROM mysql.user";

// Whether a database of that name is in scope.
bool databaseShown(std::string_view name, std::string_view scope) {
  return !isSystemDB(name) && inScope(name, scope);
}

void sortListing(Listing& l) {
  std::sort(l.Databases.begin(), l.Databases.end(),
            [](const Database& a, const Database& b) { return a.Name < b.Name; });
  std::sort(l.Users.begin(), l.Users.end(), [](const DBUser& a, const DBUser& b) {
    return std::tie(a.Name, a.Host) < std::tie(b.Name, b.Host);
  });
}

// The databases and users of sql's rows that are in scope, each sorted by name (and host).
base::Result<Listing> listing(Conn& c, std::string_view scope, std::string_view sql) {
  Listing out;
  TRY(c.Each(sql, 3, [&](std::span<const std::string_view> r) {
    std::string_view name = r[1];
    if (r[0] == "d") {
      if (databaseShown(name, scope))
        out.Databases.push_back({.Name = std::string(name), .Owner = ownerOf(name)});
    } else if (userInScope(name, scope)) {
      out.Users.push_back({std::string(name), std::string(r[2]), ownerOf(name)});
    }
  }));
  sortListing(out);
  return out;
}

}  // namespace

base::Result<std::vector<Database>> listDatabases(Conn& c, std::string_view scope) {
  return TRY(listing(c, scope, kDatabasesSQL)).Databases;
}

namespace {

std::atomic<uint64_t> inventoryGeneration{0};

// The inventory's one statement: the rows of the listings, "g" with user@host and the database
// part of a row of the grant tables that gives access (one that holds only the grant option
// gives none; the columns are those of both families), and "x" with the data directory.
constexpr std::string_view kGrantsSQL =
    "SELECT 'g', CONCAT(CAST(User AS BINARY), '@', CAST(Host AS BINARY)), CAST(Db AS BINARY) "
    "FROM mysql.db WHERE 'Y' IN (Select_priv, Insert_priv, Update_priv, Delete_priv, "
    "Create_priv, Drop_priv, References_priv, Index_priv, Alter_priv, Create_tmp_table_priv, "
    "Lock_tables_priv, Create_view_priv, Show_view_priv, Create_routine_priv, "
    "Alter_routine_priv, Execute_priv, Event_priv, Trigger_priv)";
constexpr std::string_view kDataDirSQL = "SELECT 'x', CAST(@@datadir AS BINARY), ''";

}  // namespace

void inventoryChanged() { inventoryGeneration.fetch_add(1); }

base::Result<Inventory> readInventory(Conn& c) {
  Inventory out;
  static const std::string sql = fmt::format("{} UNION ALL {} UNION ALL {} UNION ALL {}",
                                             kDatabasesSQL, kUsersSQL, kGrantsSQL, kDataDirSQL);
  TRY(c.Each(sql, 3, [&](std::span<const std::string_view> r) {
    std::string_view name = r[1];
    if (r[0] == "d") {
      if (databaseShown(name, ""))
        out.Databases.push_back({.Name = std::string(name), .Owner = ownerOf(name)});
    } else if (r[0] == "u") {
      if (userInScope(name, ""))
        out.Users.push_back({std::string(name), std::string(r[2]), ownerOf(name)});
    } else if (r[0] == "g") {
      if (!r[2].empty()) out.Grants[std::string(name)].emplace_back(r[2]);
    } else {
      // The server names it with a "/" at its end.
      out.DataDir = std::string(name.ends_with('/') ? name.substr(0, name.size() - 1) : name);
    }
  }));
  Listing sorted{std::move(out.Databases), std::move(out.Users)};
  sortListing(sorted);
  out.Databases = std::move(sorted.Databases);
  out.Users = std::move(sorted.Users);
  out.Charsets = listCharsets(&c);
  return out;
}

Listing scoped(const Inventory& c, std::string_view scope) {
  Listing out;
  for (const Database& d : c.Databases)
    if (databaseShown(d.Name, scope)) out.Databases.push_back(d);
  for (const DBUser& u : c.Users)
    if (userInScope(u.Name, scope)) out.Users.push_back(u);
  return out;
}

KeptInventory::KeptInventory(std::chrono::seconds maxAgeIn, Clock nowIn)
    : maxAge(maxAgeIn), now(std::move(nowIn)) {
  if (!now) now = std::chrono::steady_clock::now;
}

base::Result<std::shared_ptr<const Inventory>> KeptInventory::Get(bool fresh) {
  std::lock_guard lock(mu);
  uint64_t changes = inventoryGeneration.load();
  std::chrono::steady_clock::time_point t = now();
  if (!fresh && kept && changes == generation && t - readAt < maxAge &&
      dataDir.Holds(base::StampOf(kept->DataDir)))
    return kept;
  // The data directory is stamped before the reading: a database made while it runs changes
  // the stamp again, and the next view reads once more.
  std::string dir = kept ? kept->DataDir : std::string(kDataDir);
  base::FileStamp before = base::StampOf(dir);
  auto c = TRY(lease());
  auto read = std::make_shared<const Inventory>(TRY(readInventory(*c)));
  // A stamp is trusted where it names the directory the server reports, and where it is not
  // from the last two seconds: a change within the file system's clock tick of the stamp leaves
  // it as it was.
  dataDir.Mark(before, std::chrono::system_clock::now(), std::chrono::seconds(2));
  if (before.missing || read->DataDir != dir) dataDir.Forget();
  kept = std::move(read);
  generation = changes;
  readAt = t;
  return kept;
}

namespace {

// One figure per named database from information_schema.tables, select being the figure's
// expression over the database's rows: a part per name, each naming its database by equality,
// which MariaDB answers from that database's directory alone where any other condition (IN
// included) has it read every database's. Names without a row are 0.
base::Result<std::map<std::string, int64_t>> perDatabase(Conn& c,
                                                         const std::vector<std::string>& names,
                                                         std::string_view select) {
  std::map<std::string, int64_t> out;
  if (names.empty()) return out;
  std::string sql;
  for (const std::string& n : names) {
    if (!sql.empty()) sql += " UNION ALL ";
    sql += fmt::format("SELECT {0}, {1} FROM information_schema.tables WHERE table_schema = {0}",
                       quote(n), select);
    out[n] = 0;
  }
  TRY(c.Each(sql, 2, [&out](std::span<const std::string_view> r) {
    int64_t n = 0;
    std::from_chars(r[1].data(), r[1].data() + r[1].size(), n);
    if (auto it = out.find(std::string(r[0])); it != out.end()) it->second = n;
  }));
  return out;
}

}  // namespace

base::Result<std::map<std::string, int64_t>> tableCounts(Conn& c,
                                                         const std::vector<std::string>& names) {
  return perDatabase(c, names, "COUNT(*)");
}

base::Result<std::map<std::string, int64_t>> databaseSizes(Conn& c,
                                                           const std::vector<std::string>& names) {
  return perDatabase(c, names, "COALESCE(SUM(data_length+index_length),0)");
}

namespace {

base::Result<std::string> createStatement(std::string_view verb, std::string_view owner,
                                          std::string_view shortName, std::string_view charset) {
  if (!validOwner(owner) || !validName(shortName)) return base::Err("invalid name");
  std::string cs = charset.empty() ? "utf8mb4" : std::string(charset);
  if (!RE2::FullMatch(cs, charsetPattern())) return base::Err("invalid character set");
  return fmt::format("{} {} CHARACTER SET {}", verb,
                     ident(std::string(owner) + "_" + std::string(shortName)), cs);
}

}  // namespace

base::Result<void> Manager::CreateDatabase(std::string_view owner, std::string_view shortName,
                                           std::string_view charset) const {
  std::string sql = TRY(createStatement("CREATE DATABASE", owner, shortName, charset));
  auto c = TRY(open());
  TRY(c->Exec(sql));
  return syncOwnerGrants(*c, owner);
}

base::Result<void> Manager::EnsureDatabase(std::string_view owner, std::string_view shortName,
                                           std::string_view charset) const {
  std::string sql =
      TRY(createStatement("CREATE DATABASE IF NOT EXISTS", owner, shortName, charset));
  auto c = TRY(open());
  TRY(c->Exec(sql));
  return syncOwnerGrants(*c, owner);
}

base::Result<void> Manager::DropDatabase(std::string_view name) const {
  if (name.empty() || isSystemDB(name) || ownerOf(name).empty()) {
    return base::Err("refusing to drop {} (service or system database)", base::Quote(name));
  }
  auto c = TRY(open());
  return c->Exec("DROP DATABASE " + ident(name));
}

base::Result<std::vector<DBUser>> listDBUsers(Conn& c, std::string_view scope) {
  return TRY(listing(c, scope, kUsersSQL)).Users;
}

base::Result<std::vector<DBUser>> Manager::DBUsers(std::string_view scope) const {
  auto c = TRY(open());
  return listDBUsers(*c, scope);
}

base::Result<void> Manager::CreateDBUser(std::string_view owner, std::string_view shortName,
                                         std::string_view host, std::string_view password,
                                         const UserLimits& limits) const {
  if (!validOwner(owner) || !validName(shortName)) return base::Err("invalid name");
  std::string user = std::string(owner) + "_" + std::string(shortName);
  std::string h = host.empty() ? "localhost" : std::string(host);
  auto c = TRY(open());
  TRY(c->Exec("CREATE USER " + account(user, h) + " IDENTIFIED BY " + quote(password) +
              withClause(limits)));
  TRY(c->Exec("GRANT " + patternPrivileges() + " ON " + ident(std::string(owner) + "\\_%") +
              ".* TO " + account(user, h)));
  TRY(syncOwnerGrants(*c, owner));
  base::Ignore(writeUserMyCnf(owner, user, password));
  return {};
}

base::Result<void> Manager::RemoveAccount(std::string_view owner) const {
  if (!validOwner(owner)) return base::Err("invalid owner");
  // The users first: none of them may sign in to a database while it is being dropped.
  for (const DBUser& u : TRY(DBUsers(owner))) TRY(DropDBUser(u.Name, u.Host));
  for (const Database& d : TRY(Databases(owner))) TRY(DropDatabase(d.Name));
  return {};
}

base::Result<void> Manager::DropDBUser(std::string_view user, std::string_view host) const {
  auto c = TRY(open());
  auto dropped = c->Exec("DROP USER " + account(user, host));
  // The server lets sessions of a dropped user go on: the studio's kept ones go now.
  dropKeptAs(user);
  return dropped;
}

base::Result<void> Manager::SetDBUserPassword(std::string_view user, std::string_view host,
                                              std::string_view password) const {
  auto c = TRY(open());
  TRY(c->Exec("ALTER USER " + account(user, host) + " IDENTIFIED BY " + quote(password)));
  dropKeptAs(user);
  std::string owner = ownerOf(user);
  if (host == "localhost" && !owner.empty()) base::Ignore(writeUserMyCnf(owner, user, password));
  return {};
}

base::Result<void> Manager::Grant(std::string_view database, std::string_view user,
                                  std::string_view host, std::string_view privs) const {
  std::string dbOwner = ownerOf(database), userOwner = ownerOf(user);
  if (dbOwner.empty() || dbOwner != userOwner) {
    return base::Err("database and user must belong to the same account ({}_ … / {}_ …)", dbOwner,
                     userOwner);
  }
  std::string p = safePrivs(privs);
  auto c = TRY(open());
  // The server takes the most specific database row of a user, not the union of all rows
  // that match: a first grant on bob_shop alone would hide what the pattern grant bob\_% gives
  // there. What the user holds on the database already is granted again with the new set, so
  // a grant only ever adds.
  if (p != "ALL PRIVILEGES") {
    auto rows = TRY(c->Query("SHOW GRANTS FOR " + account(user, host)));
    std::set<std::string> held;
    for (std::string_view piece : splitComma(p)) held.insert(std::string(base::TrimSpace(piece)));
    bool all = false;
    for (const auto& r : rows) {
      std::string privText, dbPart;
      if (r.size() != 1 || !parseGrant(r[0], privText, dbPart) || dbPart == "*") continue;
      if (!grantMatches(dbPart, database)) continue;
      std::string up = upper(base::TrimSpace(privText));
      if (up.starts_with("ALL PRIVILEGES")) all = true;
      for (std::string_view piece : splitComma(up)) {
        std::string q(base::TrimSpace(piece));
        if (q.ends_with(" WITH GRANT OPTION")) q.resize(q.size() - 18);
        if (q != "USAGE" && q != "GRANT OPTION") held.insert(q);
      }
    }
    std::vector<std::string> list(held.begin(), held.end());
    p = all ? "ALL PRIVILEGES" : safePrivs(fmt::format("{}", fmt::join(list, ",")));
  }
  TRY(c->Exec("GRANT " + p + " ON " + ident(database) + ".* TO " + account(user, host)));
  base::Ignore(c->Exec("FLUSH PRIVILEGES"));
  return {};
}

namespace {

// The privileges one grant line gives, upper case, without USAGE and GRANT OPTION; ALL
// PRIVILEGES stands for every grantable one.
std::vector<std::string> privilegesOf(std::string_view privText,
                                      const std::vector<std::string>& grantable) {
  std::string up = upper(base::TrimSpace(privText));
  if (up.starts_with("ALL PRIVILEGES")) return grantable;
  std::vector<std::string> privs;
  for (std::string_view piece : splitComma(privText)) {
    std::string p = upper(base::TrimSpace(piece));
    if (p.empty() || p == "USAGE" || p == "GRANT OPTION") continue;
    privs.push_back(p);
  }
  return privs;
}

// The names of sorted that a database part of a grant matches: the names starting with its
// prefix when it ends in "%" (a range of the sorted list), else the one equal name.
template <class F>
void eachMatch(std::string_view dbPart, const std::vector<Database>& sorted, F&& f) {
  std::string p;
  for (size_t i = 0; i < dbPart.size(); ++i) {
    if (dbPart[i] == '\\' && i + 1 < dbPart.size() && dbPart[i + 1] == '_') ++i;
    p += dbPart[i];
  }
  bool prefix = p.ends_with('%');
  if (prefix) p.pop_back();
  auto it = std::lower_bound(sorted.begin(), sorted.end(), p,
                             [](const Database& d, const std::string& v) { return d.Name < v; });
  for (; it != sorted.end(); ++it) {
    if (prefix ? !it->Name.starts_with(p) : it->Name != p) break;
    f(it->Name);
  }
}

}  // namespace

base::Result<std::map<std::string, std::map<std::string, std::vector<std::string>>>>
Manager::GrantsByUser(std::string_view scope, const std::vector<std::string>& databases,
                      const std::vector<std::string>& grantable) const {
  auto users = TRY(DBUsers(scope));
  auto c = TRY(open());
  std::map<std::string, std::map<std::string, std::vector<std::string>>> out;
  for (const DBUser& u : users) {
    std::map<std::string, std::set<std::string>> m;
    auto rows = c->Query("SHOW GRANTS FOR " + account(u.Name, u.Host));
    if (rows) {
      for (const auto& r : *rows) {
        if (r.size() != 1) continue;
        std::string privText, dbPart;
        if (!parseGrant(r[0], privText, dbPart) || dbPart == "*") continue;
        std::vector<std::string> privs = privilegesOf(privText, grantable);
        if (dbPart.empty() || privs.empty()) continue;
        for (const std::string& d : databases) {
          if (grantMatches(dbPart, d)) m[d].insert(privs.begin(), privs.end());
        }
      }
    }
    auto& dst = out[u.Name + "@" + u.Host];
    for (auto& [d, set] : m) dst[d] = std::vector<std::string>(set.begin(), set.end());
  }
  return out;
}

base::Result<std::vector<std::string>> Manager::PrivilegesOn(
    std::string_view database, std::string_view user, std::string_view host,
    const std::vector<std::string>& grantable) const {
  auto c = TRY(open());
  auto rows = TRY(c->Query("SHOW GRANTS FOR " + account(user, host)));
  std::set<std::string> held;
  for (const auto& r : rows) {
    std::string privText, dbPart;
    if (r.size() != 1 || !parseGrant(r[0], privText, dbPart) || dbPart.empty() || dbPart == "*")
      continue;
    if (!grantMatches(dbPart, database)) continue;
    for (std::string& p : privilegesOf(privText, grantable)) held.insert(std::move(p));
  }
  return std::vector<std::string>(held.begin(), held.end());
}

std::map<std::string, std::vector<std::string>> databasesByUser(
    const Inventory& c, const std::vector<const DBUser*>& users,
    const std::vector<Database>& databases) {
  std::map<std::string, std::vector<std::string>> out;
  for (const DBUser* u : users) {
    std::string who = u->Name + "@" + u->Host;
    auto rows = c.Grants.find(who);
    if (rows == c.Grants.end()) continue;
    std::vector<std::string> names;
    for (const std::string& dbPart : rows->second)
      eachMatch(dbPart, databases, [&](const std::string& d) { names.push_back(d); });
    if (names.empty()) continue;
    // A user's rows may cover a database twice (a pattern and the database's own row).
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    out[who] = std::move(names);
  }
  return out;
}

base::Result<void> writeUserMyCnf(std::string_view owner, std::string_view user,
                                  std::string_view password) {
  if (!validOwner(owner)) return base::Err("invalid name");
  auto ids = TRY(system::Lookup(owner));
  // The home is the account's: open it without following a link at its last component and
  // work relative to that handle, so that nothing the account renames or links is followed.
  int dir = ::open(ids.Home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return base::Err("open {}: {}", ids.Home, std::strerror(errno));
  std::string tmp = ".my.cnf.panel-" + base::HexEncode(base::RandomBytes(8));
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    ::close(dir);
    return base::Err("create {}/.my.cnf: {}", ids.Home, std::strerror(e));
  }
  std::string text = userMyCnf(user, password);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fchmod(fd, 0600) == 0 &&
            ::fchown(fd, static_cast<uid_t>(ids.UID), static_cast<gid_t>(ids.GID)) == 0 &&
            ::fsync(fd) == 0;
  int e = errno;
  ::close(fd);
  // rename replaces the name itself: a link planted there is replaced, its target untouched.
  if (ok && ::renameat(dir, tmp.c_str(), dir, ".my.cnf") == 0) {
    ::close(dir);
    return {};
  }
  if (ok) e = errno;
  ::unlinkat(dir, tmp.c_str(), 0);
  ::close(dir);
  return base::Err("write {}/.my.cnf: {}", ids.Home, std::strerror(e));
}

}  // namespace panel::db
