#pragma once
// What the server's own instrumentation says of its load and health: statement digests and
// table I/O per schema (performance_schema), lock waits (sys), open transactions, unused
// indexes, tables without a primary key and fragmented tables (information_schema), and a few
// status ratios. Read only; every call opens its own connection. An account's view covers the
// schemas named with the account and "_" only, and nothing for a name that cannot own MySQL
// objects.
//
//   auto load = TRY(m.SchemaActivity("bob", 20));   // bob_shop, bob_x; never bobby_db or bob
//   auto slow = TRY(m.SlowDigests(25));

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace panel::db {

struct MySchemaActivity {
  std::string Schema;
  int64_t Queries = 0;
  double TotalMs = 0;
  double AvgMs = 0;
  int64_t RowsExam = 0;

  template <class V>
  void fields(V& v) {
    v("Schema", Schema, "", {.json = "schema"});
    v("Queries", Queries, "", {.json = "queries"});
    v("TotalMs", TotalMs, "", {.json = "total_ms"});
    v("AvgMs", AvgMs, "", {.json = "avg_ms"});
    v("RowsExam", RowsExam, "", {.json = "rows_exam"});
  }
};

struct MyTableActivity {
  std::string Schema;
  std::string Table;
  int64_t Accesses = 0;

  template <class V>
  void fields(V& v) {
    v("Schema", Schema, "", {.json = "schema"});
    v("Table", Table, "", {.json = "table"});
    v("Accesses", Accesses, "", {.json = "accesses"});
  }
};

struct MyDigest {
  std::string Schema;
  std::string Query;
  int64_t Count = 0;
  double AvgMs = 0;
  double TotalMs = 0;
  int64_t RowsExam = 0;
  int64_t RowsSent = 0;
  int64_t NoIndex = 0;
  int64_t TmpDisk = 0;
  int64_t FullJoin = 0;
  int64_t FullScan = 0;

  template <class V>
  void fields(V& v) {
    v("Schema", Schema, "", {.json = "schema"});
    v("Query", Query, "", {.json = "query"});
    v("Count", Count, "", {.json = "count"});
    v("AvgMs", AvgMs, "", {.json = "avg_ms"});
    v("TotalMs", TotalMs, "", {.json = "total_ms"});
    v("RowsExam", RowsExam, "", {.json = "rows_exam"});
    v("RowsSent", RowsSent, "", {.json = "rows_sent"});
    v("NoIndex", NoIndex, "", {.json = "no_index"});
    v("TmpDisk", TmpDisk, "", {.json = "tmp_disk"});
    v("FullJoin", FullJoin, "", {.json = "full_join"});
    v("FullScan", FullScan, "", {.json = "full_scan"});
  }
};

struct MyLockWait {
  std::string WaitAge;
  std::string WaitingQuery;
  std::string BlockingQuery;
  std::string Table;

  template <class V>
  void fields(V& v) {
    v("WaitAge", WaitAge, "", {.json = "wait_age"});
    v("WaitingQuery", WaitingQuery, "", {.json = "waiting_query"});
    v("BlockingQuery", BlockingQuery, "", {.json = "blocking_query"});
    v("Table", Table, "", {.json = "table"});
  }
};

struct MyTrx {
  std::string State;
  int64_t Seconds = 0;
  int64_t RowsLock = 0;
  int64_t RowsMod = 0;
  std::string Query;

  template <class V>
  void fields(V& v) {
    v("State", State, "", {.json = "state"});
    v("Seconds", Seconds, "", {.json = "seconds"});
    v("RowsLock", RowsLock, "", {.json = "rows_locked"});
    v("RowsMod", RowsMod, "", {.json = "rows_modified"});
    v("Query", Query, "", {.json = "query"});
  }
};

struct MyIndexRow {
  std::string Schema;
  std::string Table;
  std::string Index;

  template <class V>
  void fields(V& v) {
    v("Schema", Schema, "", {.json = "schema"});
    v("Table", Table, "", {.json = "table"});
    v("Index", Index, "", {.json = "index"});
  }
};

// A table of a list; Bytes is the free space of a fragmented table, 0 elsewhere.
struct MySchemaTable {
  std::string Schema;
  std::string Table;
  int64_t Bytes = 0;

  template <class V>
  void fields(V& v) {
    v("Schema", Schema, "", {.json = "schema"});
    v("Table", Table, "", {.json = "table"});
    v("Bytes", Bytes, "", {.json = "bytes"});
  }
};

// Health ratios in percent (0 where the counters give no base) and raw counters.
struct MyDeep {
  double ThreadCacheHit = 0;
  double TableCacheHit = 0;
  double TmpDiskRatio = 0;
  double BufPoolUsedPct = 0;
  double BufPoolDirty = 0;
  int64_t OpenFiles = 0;
  int64_t LogWaits = 0;
  int64_t AbortedClients = 0;

  template <class V>
  void fields(V& v) {
    v("ThreadCacheHit", ThreadCacheHit, "", {.json = "thread_cache_hit"});
    v("TableCacheHit", TableCacheHit, "", {.json = "table_cache_hit"});
    v("TmpDiskRatio", TmpDiskRatio, "", {.json = "tmp_disk_ratio"});
    v("BufPoolUsedPct", BufPoolUsedPct, "", {.json = "buf_pool_used_pct"});
    v("BufPoolDirty", BufPoolDirty, "", {.json = "buf_pool_dirty"});
    v("OpenFiles", OpenFiles, "", {.json = "open_files"});
    v("LogWaits", LogWaits, "", {.json = "log_waits"});
    v("AbortedClients", AbortedClients, "", {.json = "aborted_clients"});
  }
};

// The figures of the twelve status counters (missing ones count as 0).
MyDeep deepFrom(const std::map<std::string, int64_t>& status);

// Row readers shared by the activity and diagnostics queries: a cell as an integer or a
// number, false when it does not read as one whole.
bool activityInt(std::string_view cell, int64_t& out);
bool activityFloat(std::string_view cell, double& out);

}  // namespace panel::db
