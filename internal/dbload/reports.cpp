/*
 * Builds one JSON document per database engine out of many separate reads of its manager. Each
 * report first writes all its keys with zero, empty or null values and returns that skeleton when
 * the engine is not installed; otherwise the reads overwrite the keys one group at a time. A read
 * that fails therefore costs its own figures and not the whole report. Rows from the managers are
 * either encoded as they are or copied into the small row types of the header, then pass through
 * the list helpers, which decide between null and an empty array.
 */
#include "internal/dbload/reports.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/json_parse.h"
#include "internal/codec/codec.h"
#include "internal/db/manager.h"
#include "internal/pg/manager.h"
#include "internal/pg/walk.h"

namespace panel::dbload {
namespace {

using ojson = nlohmann::ordered_json;

// Goes through text: the codec writes the value and the ordered parser reads it back, so an
// object's keys keep the order in which the codec wrote them.
template <class T>
ojson asJSON(const T& value) {
  return base::ParseOrderedJSONText(codec::EncodeJSON(value));
}

// A list member: its rows, or null when the read failed or found nothing.
template <class T>
ojson listOrNull(const base::Result<std::vector<T>>& rows) {
  // The failure test must come first, since rows may be dereferenced only on success. A reader of
  // the report cannot tell a failed read from an empty one.
  if (!rows || rows->empty()) return nullptr;
  return asJSON(*rows);
}
// For lists put together in this code, where a failed read has already become an empty vector.
template <class T>
ojson listOrNull(const std::vector<T>& rows) {
  return rows.empty() ? ojson(nullptr) : asJSON(rows);
}
// A list member the page always draws as a table: an array, empty when nothing was read.
template <class T>
ojson listAlways(const std::vector<T>& rows) {
  // The empty case is spelled out so that the member is an array however the codec writes an empty
  // vector.
  return rows.empty() ? ojson::array() : asJSON(rows);
}

// Writes the document on one line. The replace handler swaps invalid UTF-8 for the replacement
// character, where the default handler would throw and lose the whole report over one bad byte.
std::string dumpReport(const ojson& j) {
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Gives 0 both when the whole read failed and when the server did not return that name, so the
// callers need no checks of their own.
int64_t counter(const std::optional<std::map<std::string, int64_t>>& m, const char* name) {
  if (!m) return 0;
  auto it = m->find(name);
  return it == m->end() ? 0 : it->second;
}

// Overwrites the counter keys that myDiagData has already placed. Status counters and variables
// come from two reads, and either may fail without hurting the other.
void myDiagCounters(const db::Manager& my, ojson& out) {
  // A counter used below has to be asked for in this list as well; counter() would quietly turn a
  // forgotten name into 0.
  auto st = my.GlobalStatus({"Uptime",
                             "Questions",
                             "Threads_connected",
                             "Threads_running",
                             "Max_used_connections",
                             "Aborted_connects",
                             "Connection_errors_max_connections",
                             "Com_select",
                             "Com_insert",
                             "Com_update",
                             "Com_delete",
                             "Slow_queries",
                             "Created_tmp_disk_tables",
                             "Select_full_join",
                             "Select_scan",
                             "Sort_merge_passes",
                             "Handler_read_rnd_next",
                             "Innodb_buffer_pool_read_requests",
                             "Innodb_buffer_pool_reads",
                             "Innodb_row_lock_waits",
                             "Innodb_row_lock_time"});
  auto vars = my.GlobalVariables({"max_connections", "innodb_buffer_pool_size"});
  const int64_t uptime = counter(st, "Uptime"), questions = counter(st, "Questions");
  const int64_t reqs = counter(st, "Innodb_buffer_pool_read_requests");
  out["conns"] = counter(st, "Threads_connected");
  out["max_conns"] = counter(vars, "max_connections");
  out["max_used"] = counter(st, "Max_used_connections");
  out["running"] = counter(st, "Threads_running");
  out["aborted"] = counter(st, "Aborted_connects");
  out["conn_errors"] = counter(st, "Connection_errors_max_connections");
  out["questions"] = questions;
  // An average over the whole uptime and not the current rate: 7200 questions in 3600 seconds give
  // 2.0. The guard avoids dividing by zero when the status read failed.
  out["qps"] = uptime > 0 ? static_cast<double>(questions) / static_cast<double>(uptime) : 0.0;
  out["com_select"] = counter(st, "Com_select");
  // Adds up three statement kinds: 10 inserts, 5 updates and 1 delete give 16.
  out["com_write"] =
      counter(st, "Com_insert") + counter(st, "Com_update") + counter(st, "Com_delete");
  out["slow"] = counter(st, "Slow_queries");
  out["tmp_disk"] = counter(st, "Created_tmp_disk_tables");
  out["full_join"] = counter(st, "Select_full_join");
  out["full_scan"] = counter(st, "Select_scan");
  out["sort_merge"] = counter(st, "Sort_merge_passes");
  out["rnd_next"] = counter(st, "Handler_read_rnd_next");
  // The share of buffer pool requests answered without a disk read: 50 reads for 1000 requests
  // give (1 - 0.05) * 100 = 95. With no requests the rate is 0 and not 100.
  out["buf_hit"] = reqs > 0 ? (1 - static_cast<double>(counter(st, "Innodb_buffer_pool_reads")) /
                                       static_cast<double>(reqs)) *
                                  100
                            : 0.0;
  out["buf_size"] = counter(vars, "innodb_buffer_pool_size");
  out["row_lock_waits"] = counter(st, "Innodb_row_lock_waits");
  out["row_lock_ms"] = counter(st, "Innodb_row_lock_time");
}

void myDiagSizing(const db::Manager& my, ojson& out) {
  // A failed read counts as no databases, so the totals below become 0.
  std::vector<db::Database> dbs = my.Databases("").value_or(std::vector<db::Database>{});
  int64_t total = 0;
  for (const db::Database& d : dbs) total += d.SizeBytes;
  out["db_count"] = dbs.size();
  out["size_bytes"] = total;
  out["size"] = base::humanBytes(total);
  // The vector is moved away here, so the count and the total above have to be taken first.
  out["largest_dbs"] = listAlways(topMyDBs(std::move(dbs), 8));
  // Each size goes out twice, as readable text and as plain bytes.
  std::vector<tableInfo> tables;
  if (auto list = my.LargestTables(12))
    for (const db::MyTable& t : *list)
      tables.push_back({t.Schema, t.Name, t.Rows, base::humanBytes(t.SizeBytes()), t.SizeBytes()});
  out["largest_tables"] = listOrNull(tables);
}

// Lists the connections that are running a statement. Idle ones (Sleep) and those without
// statement text are dropped, and a failed read gives an empty list.
std::vector<myProc> myDiagProcs(const db::Manager& my) {
  std::vector<myProc> out;
  auto list = my.Processlist();
  if (!list) return out;
  for (const db::ProcessRow& p : *list)
    if (p.Command != "Sleep" && !p.Info.empty())
      out.push_back({p.ID, p.User, p.DB, p.Command, p.Time, p.Info});
  return out;
}

// The PostgreSQL counterpart of myDiagSizing, with dead rows and the last vacuum and analyze added
// for each table.
void pgDiagSizing(const pg::Manager& pg, ojson& out) {
  std::vector<pg::DB> dbs = pg.AllDatabases().value_or(std::vector<pg::DB>{});
  int64_t total = 0;
  for (const pg::DB& d : dbs) total += d.SizeBytes;
  out["db_count"] = dbs.size();
  out["size_bytes"] = total;
  out["size"] = base::humanBytes(total);
  // topPGDBs does not sort, so this list is right only while AllDatabases returns the largest
  // first.
  out["largest_dbs"] = listAlways(topPGDBs(dbs, 8));
  std::vector<pgTbl> tables;
  // The result is a pair, and the table rows are its first half.
  if (auto list = pg.LargestTables(12))
    for (const pg::PGTable& t : list->first)
      tables.push_back({t.DB, t.Name, t.Rows, t.DeadRows, base::humanBytes(t.SizeBytes),
                        t.SizeBytes, t.LastVacuum, t.LastAnalyze});
  out["largest_tables"] = listOrNull(tables);
}

// Returns an empty list on a failed read; the caller writes it as an empty array.
std::vector<pgIdx> pgDiagUnused(const pg::Manager& pg, int limit) {
  std::vector<pgIdx> out;
  if (auto list = pg.UnusedIndexes(limit))
    for (const pg::PGIndex& i : list->first)
      out.push_back({i.DB, i.Table, i.Name, base::humanBytes(i.SizeBytes)});
  return out;
}

std::vector<pgProc> pgDiagActivity(const pg::Manager& pg) {
  std::vector<pgProc> out;
  if (auto list = pg.Activity())
    for (const pg::PGBackend& b : *list)
      out.push_back({b.PID, b.User, b.DB, b.State, b.Seconds, b.Query});
  return out;
}

}  // namespace

// Takes the list by value because it sorts it; a caller's own copy keeps its order. Schemas of
// equal size come in no fixed order, and an n beyond the list's length returns everything.
std::vector<dbInfo> topMyDBs(std::vector<db::Database> dbs, size_t n) {
  std::sort(dbs.begin(), dbs.end(),
            [](const db::Database& a, const db::Database& b) { return a.SizeBytes > b.SizeBytes; });
  std::vector<dbInfo> out;
  for (size_t i = 0; i < dbs.size() && i < n; ++i)
    out.push_back(
        {dbs[i].Name, base::humanBytes(dbs[i].SizeBytes), dbs[i].SizeBytes, dbs[i].Tables});
  return out;
}

// Keeps the order it is given and cuts after n. The table count is set to 0, as these rows carry
// none.
std::vector<dbInfo> topPGDBs(const std::vector<pg::DB>& dbs, size_t n) {
  std::vector<dbInfo> out;
  for (size_t i = 0; i < dbs.size() && i < n; ++i)
    out.push_back({dbs[i].Full, base::humanBytes(dbs[i].SizeBytes), dbs[i].SizeBytes, 0});
  return out;
}

std::string myDiagData(const db::Manager* my) {
  // An ordered object keeps keys where they were first inserted, and a later assignment changes
  // the value in place. Setting every key up front thus fixes both the set and the order of keys
  // for each way out of this method.
  ojson out;
  // The null test comes first, so Installed() is not called without a handle.
  const bool installed = my && my->Installed().second;
  out["installed"] = installed;
  out["version"] = "";
  out["distro"] = "";
  out["uptime"] = 0;
  for (const char* key :
       {"conns", "max_conns", "max_used", "running", "aborted", "conn_errors", "questions"})
    out[key] = 0;
  out["qps"] = 0.0;
  for (const char* key : {"com_select", "com_write", "slow", "tmp_disk", "full_join", "full_scan",
                          "sort_merge", "rnd_next"})
    out[key] = 0;
  out["buf_hit"] = 0.0;
  for (const char* key : {"buf_size", "row_lock_waits", "row_lock_ms", "db_count", "size_bytes"})
    out[key] = 0;
  out["size"] = "";
  out["largest_dbs"] = nullptr;
  out["largest_tables"] = nullptr;
  out["deep"] = asJSON(db::MyDeep{});
  out["perf_schema"] = false;
  for (const char* key : {"schema_act", "table_act", "slow_queries", "lock_waits", "long_trx",
                          "unused_idx", "no_pk", "fragmented", "procs"})
    out[key] = nullptr;
  if (!installed) return dumpReport(out);

  // If the server does not answer, the version, distro and uptime keep their defaults.
  if (auto [info, ok] = my->ServerInfo(); ok) {
    out["version"] = info.Version;
    out["distro"] = info.Comment;
    out["uptime"] = info.Uptime;
  }
  myDiagCounters(*my, out);
  myDiagSizing(*my, out);
  out["deep"] = asJSON(my->Deep());
  // Lets a reader tell activity lists that are empty for lack of traffic from those of a server
  // that counts no statements.
  out["perf_schema"] = my->CollectsStatements();
  out["schema_act"] = listOrNull(my->SchemaActivity("", 20));
  out["table_act"] = listOrNull(my->TableActivity("", 20));
  out["slow_queries"] = listOrNull(my->SlowDigests(50));
  out["lock_waits"] = listOrNull(my->LockWaits(20));
  out["long_trx"] = listOrNull(my->LongTransactions(20));
  out["unused_idx"] = listOrNull(my->UnusedIndexes(50));
  out["no_pk"] = listOrNull(my->NoPKTables(30));
  out["fragmented"] = listOrNull(my->FragmentedTables(20));
  // An array whenever MySQL is installed, though the skeleton returned above holds null for this
  // key.
  out["procs"] = listAlways(myDiagProcs(*my));
  return dumpReport(out);
}

// Works like myDiagData: a full skeleton, an early return, then one read after another.
std::string pgDiagData(const pg::Manager* pg) {
  ojson out;
  const bool installed = pg && pg->Installed().second;
  out["installed"] = installed;
  out["version"] = "";
  for (const char* key : {"uptime", "conns", "max_conns"}) out[key] = 0;
  out["conn_states"] = nullptr;
  out["cache_hit"] = 0.0;
  out["rollback_ratio"] = 0.0;
  for (const char* key :
       {"commits", "rollbacks", "deadlocks", "temp_files", "temp_bytes", "db_count", "size_bytes"})
    out[key] = 0;
  out["size"] = "";
  for (const char* key : {"largest_dbs", "largest_tables", "db_activity", "long_tx"})
    out[key] = nullptr;
  out["pgss_ready"] = false;
  out["slow_queries"] = nullptr;
  out["seq_scan"] = nullptr;
  out["seq_scanned"] = 0;
  out["unused_idx"] = nullptr;
  out["locks"] = nullptr;
  out["bgwriter"] = asJSON(pg::PGBgWriter{});
  out["activity"] = nullptr;
  if (!installed) return dumpReport(out);

  // One connection per database for every read below: the sizing, scan and index walks visit
  // the same databases.
  pg::WalkSession keep;
  // Each optional read below changes its keys on success only.
  if (auto info = pg->ServerInfo()) {
    out["version"] = info->Version;
    out["uptime"] = info->Uptime;
  }
  if (auto v = pg->Vitals()) {
    out["conns"] = v->Backends;
    out["max_conns"] = v->MaxConns;
  }
  out["conn_states"] = listOrNull(pg->ConnStates());
  if (auto t = pg->StatDatabase()) {
    // Hits as a share of all block accesses: 900 hits and 100 reads give 90. With no accesses yet
    // the key keeps its 0.0.
    if (t->BlksHit + t->BlksRead > 0)
      out["cache_hit"] =
          static_cast<double>(t->BlksHit) / static_cast<double>(t->BlksHit + t->BlksRead) * 100;
    // Rollbacks as a share of all finished transactions: 5 rollbacks beside 95 commits give 5.
    if (t->Commits + t->Rollbacks > 0)
      out["rollback_ratio"] =
          static_cast<double>(t->Rollbacks) / static_cast<double>(t->Commits + t->Rollbacks) * 100;
    out["commits"] = t->Commits;
    out["rollbacks"] = t->Rollbacks;
    out["deadlocks"] = t->Deadlocks;
    out["temp_files"] = t->TempFiles;
    out["temp_bytes"] = t->TempBytes;
  }
  pgDiagSizing(*pg, out);
  out["db_activity"] = listOrNull(pg->DBActivity("", 20));
  out["long_tx"] = listOrNull(pg->LongTransactions(15));
  out["pgss_ready"] = pg->StatStatementsReady();
  out["slow_queries"] = listOrNull(pg->SlowStatements(50));
  // The pair holds the table rows and a count. On failure both keys keep their defaults, null and
  // 0.
  if (auto seq = pg->SeqScanTables(30)) {
    out["seq_scan"] = listOrNull(seq->first);
    out["seq_scanned"] = seq->second;
  }
  out["unused_idx"] = listAlways(pgDiagUnused(*pg, 50));
  out["locks"] = listOrNull(pg->Locks(15));
  out["bgwriter"] = asJSON(pg->BgWriter().first);
  out["activity"] = listAlways(pgDiagActivity(*pg));
  return dumpReport(out);
}

}  // namespace panel::dbload
