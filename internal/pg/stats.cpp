// The statistics layer over the cluster: databases and their sizes, vitals, pg_stat_database
// sums, the largest tables, unused indexes and active backends, read through psql as the
// postgres user. Nothing here writes to the cluster; a database that cannot be queried in a
// walk is skipped.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/pg/manager.h"
#include "internal/pg/sqlui.h"
#include "internal/pg/util.h"
#include "internal/pg/walk.h"

namespace panel::pg {
namespace {

// Reads cluster and per-database statistics as text rows and turns them into typed records. Each
// query goes through walkRows, which yields one string per row with cells joined by "|"; callers
// cut it with split and convert numbers with statInt. Multi-database walks gather rows from each
// database, then sort and trim the combined list. Walks over the whole cluster stop after
// kStatWalkLimit databases, and since AllDatabases orders by size descending, the smallest ones
// are left out. Connections are shared through thread-local state while a WalkSession lives.
constexpr size_t kStatWalkLimit = 30;

// Accepts a value only if the whole text is one integer: "42" gives 42, while "", "42x" and an
// out-of-range number all give 0. Callers therefore cannot tell a real 0 from an unparsable cell.
int64_t statInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// The six columns must stay in the order parsePGTable reads them. GREATEST skips NULLs, so one
// known vacuum time is enough, and COALESCE turns "never" into 0. PostgreSQL rejects a negative
// LIMIT, which makes the read of that database fail.
std::string tableQuery(int limit) {
  return fmt::format(
      "SELECT relname, n_live_tup, n_dead_tup, pg_total_relation_size(relid),\n"
      "  COALESCE(extract(epoch from GREATEST(last_vacuum,last_autovacuum))::bigint,0),\n"
      "  COALESCE(extract(epoch from last_analyze)::bigint,0)\n"
      "  FROM pg_stat_user_tables ORDER BY pg_total_relation_size(relid) DESC LIMIT {}",
      limit);
}

}  // namespace

// Builds a quoted libpq connection string, so spaces and "=" in a name stay part of the name
// instead of starting another option. Only backslash and quote need escaping inside the quotes:
// it's becomes dbname='it\'s'.
std::string dbConninfo(std::string_view name) {
  std::string out = "dbname='";
  for (char c : name) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

namespace {

// How many WalkSessions this thread is inside, and their connections by database.
thread_local int walkDepth = 0;
// The transparent std::less<> lets walkRows look up a string_view without building a std::string.
// The map is filled only while walkDepth is above 0.
thread_local std::map<std::string, std::unique_ptr<UIConn>, std::less<>> walkConns;

}  // namespace

WalkSession::WalkSession() { ++walkDepth; }

// Only the outermost session brings the depth back to 0 and closes the connections; an inner one
// leaves them for the sessions around it.
WalkSession::~WalkSession() {
  if (--walkDepth == 0) walkConns.clear();
}

// Looks for a connection kept by this thread's session, else opens one, and falls back to psql if
// connecting fails. The fallback caches nothing, so the next read of that database tries to
// connect again.
base::Result<std::vector<std::string>> walkRows(std::string_view name, std::string_view query) {
  // Owns the connection when no session is active, closing it on return. Inside a session
  // ownership moves to walkConns, and conn stays valid because moving a unique_ptr does not move
  // the object it points to.
  std::unique_ptr<UIConn> own;
  UIConn* conn = nullptr;
  if (walkDepth > 0) {
    if (auto it = walkConns.find(name); it != walkConns.end()) conn = it->second.get();
  }
  if (conn == nullptr) {
    auto c = uiConnect(uiDeadline(std::chrono::seconds(30)), Identity{.Admin = true}, name);
    if (!c) return Manager::psqlExec(dbConninfo(name), query);
    own = std::move(*c);
    conn = own.get();
    if (walkDepth > 0) walkConns[std::string(name)] = std::move(own);
  }
  auto r = conn->Query(query, {}, SIZE_MAX);
  if (!r) {
    // A connection that failed once is not asked again.
    if (walkDepth > 0) walkConns.erase(std::string(name));
    // Inside a session conn now dangles, as the erase destroyed its connection, so it must not be
    // used past this point. The error lives in r and is still readable.
    return base::Err(r.error());
  }
  std::vector<std::string> rows;
  for (const std::vector<Cell>& row : r->Rows ? *r->Rows : std::vector<std::vector<Cell>>{}) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += '|';
      // A NULL cell adds no text but keeps its separator, so later columns hold their positions:
      // "a", NULL, "3" gives "a||3".
      if (row[i]) line += *row[i];
    }
    rows.push_back(std::move(line));
  }
  return rows;
}

// Short lines are padded to six cells, so missing trailing numbers become 0 instead of an
// out-of-range access. db is only a label: LargestTables passes the full name, TablesOf the short
// one.
PGTable parsePGTable(std::string_view db, std::string_view line) {
  std::vector<std::string> f = split(line, '|');
  while (f.size() < 6) f.emplace_back();
  PGTable t;
  t.DB = std::string(db);
  t.Name = f[0];
  t.Rows = statInt(f[1]);
  t.DeadRows = statInt(f[2]);
  t.SizeBytes = statInt(f[3]);
  t.LastVacuum = statInt(f[4]);
  t.LastAnalyze = statInt(f[5]);
  return t;
}

// Sorts largest first, then cuts to n; a shorter list keeps its length. Tables of equal size come
// in no fixed order, as std::sort is not stable.
void topPGTables(std::vector<PGTable>& list, size_t n) {
  std::sort(list.begin(), list.end(),
            [](const PGTable& a, const PGTable& b) { return a.SizeBytes > b.SizeBytes; });
  if (list.size() > n) list.resize(n);
}

// The descending order matters to callers: LargestTables and UnusedIndexes take databases from the
// front until their limit. Templates and databases that refuse connections are excluded in SQL,
// system ones here. The full name fills both name fields.
base::Result<std::vector<DB>> Manager::AllDatabases() const {
  auto rows = TRY(walkRows("",
                           "SELECT datname, pg_database_size(datname) FROM pg_database\n"
                           "  WHERE datistemplate = false AND datallowconn ORDER BY "
                           "pg_database_size(datname) DESC"));
  std::vector<DB> out;
  for (const std::string& row : rows) {
    auto parts = split(row, '|', 2);
    if (isSystemDB(parts[0])) continue;
    out.push_back(DB{parts[0], parts[0], parts.size() > 1 ? statInt(parts[1]) : 0});
  }
  return out;
}

// Applies the same filters as AllDatabases but asks for no sizes, which PostgreSQL has to compute
// from each database's files, and sorts by name.
base::Result<std::vector<std::string>> Manager::AllDatabaseNames() const {
  auto rows = TRY(walkRows("",
                           "SELECT datname FROM pg_database\n"
                           "  WHERE datistemplate = false AND datallowconn ORDER BY datname"));
  std::vector<std::string> out;
  for (const std::string& row : rows)
    if (!row.empty() && !isSystemDB(row)) out.push_back(row);
  return out;
}

// A name the cluster does not hold, or one that refuses connections, is absent from the map rather
// than present with 0.
base::Result<std::map<std::string, int64_t>> Manager::DatabaseSizes(
    const std::vector<std::string>& names) const {
  std::map<std::string, int64_t> out;
  // An empty list would produce "IN ()", which is a syntax error in PostgreSQL.
  if (names.empty()) return out;
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : ",") + quoteLiteral(n);
  auto rows = TRY(walkRows("",
                           "SELECT datname, pg_database_size(datname) FROM pg_database\n"
                           "  WHERE datallowconn AND datname IN (" +
                               list + ")"));
  for (const std::string& row : rows) {
    auto parts = split(row, '|', 2);
    if (parts.size() == 2) out[parts[0]] = statInt(parts[1]);
  }
  return out;
}

// Returns nullopt on a failed query or a short row, so a caller can tell "no reading" from real
// zeros.
std::optional<PGVitals> Manager::Vitals() const {
  auto rows =
      walkRows("",
               "SELECT\n"
               "  COALESCE((SELECT sum(numbackends) FROM pg_stat_database),0),\n"
               "  (SELECT setting::int FROM pg_settings WHERE name='max_connections'),\n"
               "  COALESCE((SELECT sum(xact_commit+xact_rollback) FROM pg_stat_database),0)");
  if (!rows || rows->empty()) return std::nullopt;
  auto f = split(rows->front(), '|');
  if (f.size() < 3) return std::nullopt;
  return PGVitals{static_cast<int>(statInt(f[0])), static_cast<int>(statInt(f[1])), statInt(f[2])};
}

std::optional<PGServerInfo> Manager::ServerInfo() const {
  auto rows = walkRows(
      "", "SELECT extract(epoch from now()-pg_postmaster_start_time())::bigint, version()");
  if (!rows || rows->empty()) return std::nullopt;
  // The version text comes last and the split stops at two parts, so it is kept whole whatever it
  // contains.
  auto f = split(rows->front(), '|', 2);
  return PGServerInfo{f.size() > 1 ? f[1] : "", statInt(f[0])};
}

std::optional<PGStatTotals> Manager::StatDatabase() const {
  auto rows = walkRows(
      "",
      "SELECT COALESCE(sum(xact_commit),0), COALESCE(sum(xact_rollback),0),\n"
      "  COALESCE(sum(blks_hit),0), COALESCE(sum(blks_read),0),\n"
      "  COALESCE(sum(tup_inserted),0), COALESCE(sum(tup_updated),0), "
      "COALESCE(sum(tup_deleted),0),\n"
      "  COALESCE(sum(tup_returned),0), COALESCE(sum(tup_fetched),0),\n"
      "  COALESCE(sum(deadlocks),0), COALESCE(sum(temp_files),0), COALESCE(sum(temp_bytes),0),\n"
      "  COALESCE(sum(conflicts),0) FROM pg_stat_database");
  if (!rows || rows->empty()) return std::nullopt;
  auto f = split(rows->front(), '|');
  if (f.size() < 13) return std::nullopt;
  PGStatTotals t;
  // The order of these pointers mirrors the columns of the query. A new counter has to be added in
  // the query, here, in the size check and in the loop bound together.
  int64_t* fields[] = {&t.Commits,    &t.Rollbacks,  &t.BlksHit,     &t.BlksRead,   &t.TupInserted,
                       &t.TupUpdated, &t.TupDeleted, &t.TupReturned, &t.TupFetched, &t.Deadlocks,
                       &t.TempFiles,  &t.TempBytes,  &t.Conflicts};
  for (size_t i = 0; i < 13; ++i) *fields[i] = statInt(f[i]);
  return t;
}

// Asking each database for its own top rows is enough, since a table in the overall top must also
// be in its database's top. With limit 5 and 30 databases, at most 150 rows are sorted down to 5.
base::Result<std::pair<std::vector<PGTable>, int>> Manager::LargestTables(int limit) const {
  auto dbs = TRY(AllDatabases());
  std::vector<PGTable> all;
  int examined = 0;
  for (const DB& d : dbs) {
    if (static_cast<size_t>(examined) >= kStatWalkLimit) break;
    // Counted before the read, so the returned number includes databases that could not be
    // queried.
    ++examined;
    auto rows = walkRows(d.Full, tableQuery(limit));
    if (!rows) continue;
    for (const std::string& line : *rows) all.push_back(parsePGTable(d.Full, line));
  }
  // A negative limit cast straight to size_t would become a huge number and cut nothing.
  topPGTables(all, static_cast<size_t>(std::max(limit, 0)));
  return std::pair{std::move(all), examined};
}

base::Result<std::vector<PGTable>> Manager::OwnerTables(std::string_view account, int limit) const {
  return TablesOf(TRY(DatabaseNames(account)), limit);
}

// Connects by the full name but labels rows with the short one. Unlike the cluster-wide walks it
// visits the whole list it is given, with no kStatWalkLimit.
std::vector<PGTable> Manager::TablesOf(const std::vector<DB>& dbs, int limit) const {
  std::vector<PGTable> all;
  for (const DB& d : dbs) {
    auto rows = walkRows(d.Full, tableQuery(limit));
    if (!rows) continue;
    for (const std::string& line : *rows) all.push_back(parsePGTable(d.Name, line));
  }
  topPGTables(all, static_cast<size_t>(std::max(limit, 0)));
  return all;
}

base::Result<std::pair<std::vector<PGIndex>, int>> Manager::UnusedIndexes(int limit) const {
  auto dbs = TRY(AllDatabases());
  // The backslash makes the underscore literal in LIKE. Filtering in SQL happens before LIMIT, so
  // primary-key indexes do not use up the rows a database may return.
  const std::string query = fmt::format(
      "SELECT relname, indexrelname, pg_relation_size(indexrelid) FROM pg_stat_user_indexes\n"
      "  WHERE idx_scan = 0 AND indexrelname NOT LIKE '%\\_pkey'\n"
      "  ORDER BY pg_relation_size(indexrelid) DESC LIMIT {}",
      limit);
  std::vector<PGIndex> all;
  int examined = 0;
  for (const DB& d : dbs) {
    if (static_cast<size_t>(examined) >= kStatWalkLimit) break;
    ++examined;
    auto rows = walkRows(d.Full, query);
    if (!rows) continue;
    for (const std::string& line : *rows) {
      auto f = split(line, '|');
      if (f.size() < 3 || std::string_view(f[1]).ends_with("_pkey")) continue;
      all.push_back(PGIndex{d.Full, f[0], f[1], statInt(f[2])});
    }
  }
  std::sort(all.begin(), all.end(),
            [](const PGIndex& a, const PGIndex& b) { return a.SizeBytes > b.SizeBytes; });
  if (all.size() > static_cast<size_t>(std::max(limit, 0))) all.resize(std::max(limit, 0));
  return std::pair{std::move(all), examined};
}

// The query text is the last column and the split stops at six parts, so any "|" inside it
// survives. It is cut to 300 characters and its line breaks and tabs become spaces, keeping each
// backend on one line. Idle backends and the one running this query are left out.
base::Result<std::vector<PGBackend>> Manager::Activity() const {
  auto rows = TRY(
      walkRows("",
               "SELECT pid, COALESCE(usename,''), COALESCE(datname,''), COALESCE(state,''),\n"
               "  COALESCE(extract(epoch from now()-query_start)::bigint,0),\n"
               "  regexp_replace(left(COALESCE(query,''),300), E'[\\\\n\\\\r\\\\t]+', ' ', 'g')\n"
               "  FROM pg_stat_activity WHERE pid<>pg_backend_pid() AND state IS NOT NULL AND "
               "state<>'idle'\n"
               "  ORDER BY query_start"));
  std::vector<PGBackend> out;
  for (const std::string& line : rows) {
    auto f = split(line, '|', 6);
    if (f.size() < 6) continue;
    out.push_back(
        PGBackend{static_cast<int>(statInt(f[0])), f[1], f[2], f[3], statInt(f[4]), f[5]});
  }
  return out;
}

}  // namespace panel::pg
