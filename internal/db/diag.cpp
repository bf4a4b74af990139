// The diagnostics half of the instrumentation reads: lock waits, open transactions, unused
// indexes, keyless and fragmented tables, and the status ratios.

#include <map>
#include <string>
#include <vector>

#include "internal/db/activity.h"
#include "internal/db/dbadmin.h"
#include "internal/db/manager.h"

namespace panel::db {
namespace {

// Spliced as raw SQL right after a schema column in three of the queries below, so it has to stay
// a constant with its own quotes and parentheses.
constexpr std::string_view kDiagNotSystem =
    "NOT IN ('mysql','sys','information_schema','performance_schema')";

// MySQL refuses a negative LIMIT, so one becomes 0 and the listing comes back empty instead of
// failing: -5 gives "0", 20 gives "20". Starting from an int, the text can hold nothing but
// digits.
std::string diagLimit(int limit) { return std::to_string(limit < 0 ? 0 : limit); }

// Rows of exactly n text cells.
base::Result<std::vector<std::vector<std::string>>> diagRows(const std::string& sql, size_t n) {
  auto c = TRY(open());
  auto rows = TRY(c->Query(sql));
  // The callers index the cells without a bounds check and rely on this one. A single row of
  // another width fails the whole reading.
  for (const std::vector<std::string>& r : rows)
    if (r.size() != n) return base::Err("read row: {} columns, want {}", r.size(), n);
  return rows;
}

// Cells are placed by position, so the statement must select schema, table and index in that
// order.
base::Result<std::vector<MyIndexRow>> scanSchemaTriples(const std::string& sql) {
  auto rows = TRY(diagRows(sql, 3));
  std::vector<MyIndexRow> out;
  for (std::vector<std::string>& r : rows)
    out.push_back({std::move(r[0]), std::move(r[1]), std::move(r[2])});
  return out;
}

}  // namespace

base::Result<std::vector<MyLockWait>> Manager::LockWaits(int limit) const {
  auto rows =
      TRY(diagRows("SELECT COALESCE(wait_age,''), COALESCE(waiting_query,''),\n"
                   "  COALESCE(blocking_query,''), COALESCE(locked_table,'')\n"
                   "  FROM sys.innodb_lock_waits ORDER BY wait_age_secs DESC LIMIT " +
                       diagLimit(limit),
                   4));
  std::vector<MyLockWait> out;
  for (std::vector<std::string>& r : rows)
    out.push_back({std::move(r[0]), std::move(r[1]), std::move(r[2]), std::move(r[3])});
  return out;
}

base::Result<std::vector<MyTrx>> Manager::LongTransactions(int limit) const {
  // Ascending start time puts the longest-running transaction first. COALESCE gives the two row
  // counts a 0, since Query would hand a null to activityInt as empty text.
  auto rows = TRY(diagRows(
      "SELECT trx_state, TIMESTAMPDIFF(SECOND,trx_started,NOW()),\n"
      "  COALESCE(trx_rows_locked,0), COALESCE(trx_rows_modified,0), COALESCE(trx_query,'')\n"
      "  FROM information_schema.INNODB_TRX ORDER BY trx_started LIMIT " +
          diagLimit(limit),
      5));
  std::vector<MyTrx> out;
  for (std::vector<std::string>& r : rows) {
    MyTrx t;
    // One number that does not parse fails the whole listing, rather than showing a transaction
    // with a made-up 0.
    if (!activityInt(r[1], t.Seconds) || !activityInt(r[2], t.RowsLock) ||
        !activityInt(r[3], t.RowsMod))
      return base::Err("read transaction row: unexpected value");
    t.State = std::move(r[0]);
    t.Query = std::move(r[4]);
    out.push_back(std::move(t));
  }
  return out;
}

base::Result<std::vector<MyIndexRow>> Manager::UnusedIndexes(int limit) const {
  // The server counts from its last start or statistics reset, so soon after a restart an index
  // can be listed merely because nothing has needed it yet. Rows with a null INDEX_NAME stand for
  // access without an index and are left out.
  return scanSchemaTriples(
      "SELECT OBJECT_SCHEMA, OBJECT_NAME, INDEX_NAME\n"
      "  FROM performance_schema.table_io_waits_summary_by_index_usage\n"
      "  WHERE INDEX_NAME IS NOT NULL AND INDEX_NAME<>'PRIMARY' AND COUNT_STAR=0\n"
      "  AND OBJECT_SCHEMA " +
      std::string(kDiagNotSystem) + " ORDER BY OBJECT_SCHEMA, OBJECT_NAME LIMIT " +
      diagLimit(limit));
}

base::Result<std::vector<MySchemaTable>> Manager::NoPKTables(int limit) const {
  // An anti-join: a table without a primary key finds no partner and keeps a null constraint_name.
  // The constraint_type test must stay in the ON clause, as in WHERE it would discard exactly
  // those rows. The BASE TABLE test keeps views out.
  auto rows = TRY(diagRows(
      "SELECT t.table_schema, t.table_name\n"
      "  FROM information_schema.tables t\n"
      "  LEFT JOIN information_schema.table_constraints c\n"
      "  ON c.table_schema=t.table_schema AND c.table_name=t.table_name AND "
      "c.constraint_type='PRIMARY KEY'\n"
      "  WHERE c.constraint_name IS NULL AND t.table_type='BASE TABLE' AND t.table_schema " +
          std::string(kDiagNotSystem) + "\n  ORDER BY t.table_schema, t.table_name LIMIT " +
          diagLimit(limit),
      2));
  std::vector<MySchemaTable> out;
  for (std::vector<std::string>& r : rows) out.push_back({std::move(r[0]), std::move(r[1]), 0});
  return out;
}

base::Result<std::vector<MySchemaTable>> Manager::FragmentedTables(int limit) const {
  // The threshold is 1 MiB of free space and is strict, so a table with exactly 1048576 bytes is
  // not listed.
  auto rows = TRY(diagRows(
      "SELECT table_schema, table_name, COALESCE(DATA_FREE,0)\n"
      "  FROM information_schema.tables\n"
      "  WHERE table_type='BASE TABLE' AND COALESCE(DATA_FREE,0) > 1048576 AND table_schema " +
          std::string(kDiagNotSystem) + "\n  ORDER BY DATA_FREE DESC LIMIT " + diagLimit(limit),
      3));
  std::vector<MySchemaTable> out;
  for (std::vector<std::string>& r : rows) {
    MySchemaTable t{std::move(r[0]), std::move(r[1]), 0};
    if (!activityInt(r[2], t.Bytes)) return base::Err("read table row: unexpected value");
    out.push_back(std::move(t));
  }
  return out;
}

MyDeep deepFrom(const std::map<std::string, int64_t>& st) {
  // A counter absent from the map reads as 0, which the guards on the divisors below turn into a
  // skipped ratio. Returning double keeps those divisions from truncating.
  auto get = [&](const char* name) {
    auto it = st.find(name);
    return it == st.end() ? 0.0 : static_cast<double>(it->second);
  };
  MyDeep d;
  const double created = get("Threads_created"), conns = get("Connections");
  // The share of connections served without creating a thread: 25 created over 1000 connections
  // gives 97.5.
  if (conns > 0) d.ThreadCacheHit = 100 * (1 - created / conns);
  const double hits = get("Table_open_cache_hits"), misses = get("Table_open_cache_misses");
  if (hits + misses > 0) d.TableCacheHit = hits / (hits + misses) * 100;
  const double tmp = get("Created_tmp_tables"), tmpDisk = get("Created_tmp_disk_tables");
  // With 50 of 200 temporary tables on disk this is 25; with none created the field keeps its
  // default.
  if (tmp > 0) d.TmpDiskRatio = tmpDisk / tmp * 100;
  const double total = get("Innodb_buffer_pool_pages_total");
  // Both percentages are of the whole pool, not of its used part: 8192 pages with 2048 free and
  // 1024 dirty give 75 used and 12.5 dirty.
  if (total > 0) {
    d.BufPoolUsedPct = (1 - get("Innodb_buffer_pool_pages_free") / total) * 100;
    d.BufPoolDirty = get("Innodb_buffer_pool_pages_dirty") / total * 100;
  }
  d.OpenFiles = static_cast<int64_t>(get("Open_files"));
  d.LogWaits = static_cast<int64_t>(get("Innodb_log_waits"));
  d.AbortedClients = static_cast<int64_t>(get("Aborted_clients"));
  return d;
}

MyDeep Manager::Deep() const {
  // These names must match the ones deepFrom looks up; a counter read there but not requested here
  // would count as 0.
  auto st = GlobalStatus({"Threads_created", "Connections", "Table_open_cache_hits",
                          "Table_open_cache_misses", "Created_tmp_tables",
                          "Created_tmp_disk_tables", "Innodb_buffer_pool_pages_total",
                          "Innodb_buffer_pool_pages_free", "Innodb_buffer_pool_pages_dirty",
                          "Open_files", "Innodb_log_waits", "Aborted_clients"});
  // A failed status read is not reported: deepFrom gets an empty map, so the ratios keep their
  // defaults and the plain counts are 0.
  return deepFrom(st.value_or(std::map<std::string, int64_t>{}));
}

}  // namespace panel::db
