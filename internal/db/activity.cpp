/*
 * Reads statement and table activity of the MySQL-family server out of performance_schema, for the
 * whole server or for the schemas of one account. Each query method builds its SQL from shared
 * fragments, opens a connection and turns the text cells into typed rows through activityInt and
 * activityFloat. An empty prefix means the whole server; a prefix that validOwner refuses gives an
 * empty list before any connection is opened. A cell that does not parse fails the whole call, so
 * callers get a complete list or an error.
 */
#include "internal/db/activity.h"

#include <charconv>
#include <string>
#include <vector>

#include "internal/db/dbadmin.h"
#include "internal/db/manager.h"

namespace panel::db {
namespace {

// Goes right after a column name. For a NULL schema NOT IN yields NULL, which WHERE treats as no
// match, so queries that want such rows have to ask for them.
constexpr std::string_view kNotSystem =
    "NOT IN ('mysql','sys','information_schema','performance_schema')";

// scanDigests reads these eleven columns by position, so both must change together. Timers are in
// picoseconds, and dividing by 1e9 gives milliseconds: 2500000000 becomes 2.50.
constexpr std::string_view kDigestColumns =
    "SELECT COALESCE(SCHEMA_NAME,''), COALESCE(DIGEST_TEXT,''), COUNT_STAR,\n"
    "  ROUND(AVG_TIMER_WAIT/1e9,2), ROUND(SUM_TIMER_WAIT/1e9,2), SUM_ROWS_EXAMINED, "
    "SUM_ROWS_SENT,\n"
    "  SUM_NO_INDEX_USED, SUM_CREATED_TMP_DISK_TABLES, SUM_SELECT_FULL_JOIN, SUM_SELECT_SCAN\n"
    "  FROM performance_schema.events_statements_summary_by_digest\n";

// The schemas of an account: its name, "_", anything. The caller has checked the name.
std::string accountPattern(std::string_view prefix) { return quote(std::string(prefix) + "\\_%"); }

// A negative LIMIT is a syntax error in MySQL, so -5 becomes 0 and yields no rows.
std::string limitOf(int limit) { return std::to_string(limit < 0 ? 0 : limit); }

base::Result<std::vector<MyDigest>> scanDigests(const std::string& sql) {
  auto c = TRY(open());
  auto rows = TRY(c->Query(sql));
  std::vector<MyDigest> out;
  for (const std::vector<std::string>& r : rows) {
    MyDigest d;
    // The size is tested first; the || chain then stops before any index beyond a short row.
    if (r.size() != 11 || !activityInt(r[2], d.Count) || !activityFloat(r[3], d.AvgMs) ||
        !activityFloat(r[4], d.TotalMs) || !activityInt(r[5], d.RowsExam) ||
        !activityInt(r[6], d.RowsSent) || !activityInt(r[7], d.NoIndex) ||
        !activityInt(r[8], d.TmpDisk) || !activityInt(r[9], d.FullJoin) ||
        !activityInt(r[10], d.FullScan))
      return base::Err("read digest row: unexpected value");
    d.Schema = r[0];
    d.Query = r[1];
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

// The whole cell has to be a number: "12ab" stops at the "a" and fails, as do an empty cell, a
// leading space and an overflow. After a failure out may already be changed (12 in this example),
// so use it only on true.
bool activityInt(std::string_view cell, int64_t& out) {
  if (cell.empty()) return false;
  auto [p, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), out);
  return ec == std::errc() && p == cell.data() + cell.size();
}

bool activityFloat(std::string_view cell, double& out) {
  if (cell.empty()) return false;
  auto [p, ec] = std::from_chars(cell.data(), cell.data() + cell.size(), out);
  return ec == std::errc() && p == cell.data() + cell.size();
}

// False also covers a failed connection or query, so it does not prove that collection is switched
// off.
bool Manager::CollectsStatements() const {
  auto c = open();
  if (!c) return false;
  auto rows = (*c)->Query("SELECT @@performance_schema");
  return rows && !rows->empty() && !rows->front().empty() && rows->front()[0] == "1";
}

base::Result<std::vector<MySchemaActivity>> Manager::SchemaActivity(std::string_view prefix,
                                                                    int limit) const {
  if (!prefix.empty() && !validOwner(prefix)) return std::vector<MySchemaActivity>{};
  // The average is total time over total count, not a mean of the digests' averages: 10 ms over 4
  // statements is 2.50. GREATEST keeps the divisor at 1 or more.
  std::string sql =
      "SELECT SCHEMA_NAME, SUM(COUNT_STAR),\n"
      "  ROUND(SUM(SUM_TIMER_WAIT)/1e9,1), "
      "ROUND(SUM(SUM_TIMER_WAIT)/1e9/GREATEST(SUM(COUNT_STAR),1),2),\n"
      "  SUM(SUM_ROWS_EXAMINED)\n"
      "  FROM performance_schema.events_statements_summary_by_digest WHERE ";
  // For "alice" the pattern takes in alice_shop but not alicex_shop.
  sql += prefix.empty() ? "SCHEMA_NAME IS NOT NULL AND SCHEMA_NAME " + std::string(kNotSystem)
                        : "SCHEMA_NAME LIKE " + accountPattern(prefix);
  sql += "\n  GROUP BY SCHEMA_NAME ORDER BY SUM(SUM_TIMER_WAIT) DESC LIMIT " + limitOf(limit);
  auto c = TRY(open());
  auto rows = TRY(c->Query(sql));
  std::vector<MySchemaActivity> out;
  for (const std::vector<std::string>& r : rows) {
    MySchemaActivity a;
    if (r.size() != 5 || !activityInt(r[1], a.Queries) || !activityFloat(r[2], a.TotalMs) ||
        !activityFloat(r[3], a.AvgMs) || !activityInt(r[4], a.RowsExam))
      return base::Err("read schema activity row: unexpected value");
    a.Schema = r[0];
    out.push_back(std::move(a));
  }
  return out;
}

base::Result<std::vector<MyTableActivity>> Manager::TableActivity(std::string_view prefix,
                                                                  int limit) const {
  if (!prefix.empty() && !validOwner(prefix)) return std::vector<MyTableActivity>{};
  std::string sql =
      "SELECT OBJECT_SCHEMA, OBJECT_NAME, COUNT_STAR\n"
      "  FROM performance_schema.table_io_waits_summary_by_table\n  WHERE ";
  sql += prefix.empty() ? "OBJECT_SCHEMA " + std::string(kNotSystem)
                        : "OBJECT_SCHEMA LIKE " + accountPattern(prefix);
  // Either condition above is a single term, so this AND can follow both. Tables without any
  // access are left out.
  sql += " AND COUNT_STAR>0 ORDER BY COUNT_STAR DESC LIMIT " + limitOf(limit);
  auto c = TRY(open());
  auto rows = TRY(c->Query(sql));
  std::vector<MyTableActivity> out;
  for (const std::vector<std::string>& r : rows) {
    MyTableActivity t;
    if (r.size() != 3 || !activityInt(r[2], t.Accesses))
      return base::Err("read table activity row: unexpected value");
    t.Schema = r[0];
    t.Table = r[1];
    out.push_back(std::move(t));
  }
  return out;
}

// Statements run without a default schema have a NULL schema and are kept by the explicit IS NULL.
// The brackets around that OR are needed, since AND binds tighter and the text filters would
// otherwise not apply to both sides.
base::Result<std::vector<MyDigest>> Manager::SlowDigests(int limit) const {
  return scanDigests(std::string(kDigestColumns) +
                     "  WHERE DIGEST_TEXT IS NOT NULL AND DIGEST_TEXT NOT LIKE 'SHOW%' AND "
                     "DIGEST_TEXT NOT LIKE 'SET %'\n"
                     "  AND DIGEST_TEXT NOT LIKE 'COMMIT%' AND DIGEST_TEXT NOT LIKE 'ROLLBACK%'\n"
                     "  AND (SCHEMA_NAME IS NULL OR SCHEMA_NAME " +
                     std::string(kNotSystem) + ")\n  ORDER BY SUM_TIMER_WAIT DESC LIMIT " +
                     limitOf(limit));
}

// LIKE never matches a NULL schema, so an account does not see statements run without one. SHOW,
// SET, COMMIT and ROLLBACK are not filtered here, unlike in SlowDigests.
base::Result<std::vector<MyDigest>> Manager::SlowDigestsScoped(std::string_view prefix,
                                                               int limit) const {
  if (prefix.empty()) return SlowDigests(limit);
  if (!validOwner(prefix)) return std::vector<MyDigest>{};
  return scanDigests(
      std::string(kDigestColumns) + "  WHERE SCHEMA_NAME LIKE " + accountPattern(prefix) +
      " AND DIGEST_TEXT IS NOT NULL\n  ORDER BY SUM_TIMER_WAIT DESC LIMIT " + limitOf(limit));
}

}  // namespace panel::db
