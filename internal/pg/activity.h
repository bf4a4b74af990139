#pragma once
// What the cluster's statistics say of its load and health: activity per database, the
// heaviest statements (pg_stat_statements), open transactions, connection states, tables read
// mostly by sequential scans, blocked queries and the background writer; and the one change of
// this area, switching pg_stat_statements on. An account's activity covers the databases the
// ownership rule gives it.
//
//   auto acts = TRY(m.DBActivity("bob", 20));
//   if (!m.StatStatementsReady()) TRY(m.EnableStatStatements(jobLog));

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace panel::pg {

struct PGDBActivity {
  std::string DB;
  std::string Owner;
  int64_t Commits = 0;
  int64_t Rollbacks = 0;
  int64_t BlksHit = 0;
  int64_t BlksRead = 0;
  int64_t TempBytes = 0;
  int64_t Deadlocks = 0;
  int64_t Calls = 0;
  double TotalMs = 0;
  double CacheHitPct = 0;

  template <class V>
  void fields(V& v) {
    v("DB", DB, "", {.json = "db"});
    v("Owner", Owner, "", {.json = "owner"});
    v("Commits", Commits, "", {.json = "commits"});
    v("Rollbacks", Rollbacks, "", {.json = "rollbacks"});
    v("BlksHit", BlksHit, "", {.json = "blks_hit"});
    v("BlksRead", BlksRead, "", {.json = "blks_read"});
    v("TempBytes", TempBytes, "", {.json = "temp_bytes"});
    v("Deadlocks", Deadlocks, "", {.json = "deadlocks"});
    v("Calls", Calls, "", {.json = "calls"});
    v("TotalMs", TotalMs, "", {.json = "total_ms"});
    v("CacheHitPct", CacheHitPct, "", {.json = "cache_hit_pct"});
  }
};

struct PGSlow {
  std::string Query;
  int64_t Calls = 0;
  double TotalMs = 0;
  double MeanMs = 0;
  int64_t Rows = 0;
  int64_t Hit = 0;
  int64_t Read = 0;

  template <class V>
  void fields(V& v) {
    v("Query", Query, "", {.json = "query"});
    v("Calls", Calls, "", {.json = "calls"});
    v("TotalMs", TotalMs, "", {.json = "total_ms"});
    v("MeanMs", MeanMs, "", {.json = "mean_ms"});
    v("Rows", Rows, "", {.json = "rows"});
    v("Hit", Hit, "", {.json = "hit"});
    v("Read", Read, "", {.json = "read"});
  }
};

struct PGLongTx {
  int64_t PID = 0;
  std::string State;
  int64_t XactSec = 0;
  int64_t ChangeSec = 0;
  std::string User;
  std::string DB;
  std::string Query;

  template <class V>
  void fields(V& v) {
    v("PID", PID, "", {.json = "pid"});
    v("State", State, "", {.json = "state"});
    v("XactSec", XactSec, "", {.json = "xact_sec"});
    v("ChangeSec", ChangeSec, "", {.json = "change_sec"});
    v("User", User, "", {.json = "user"});
    v("DB", DB, "", {.json = "db"});
    v("Query", Query, "", {.json = "query"});
  }
};

struct PGConnState {
  std::string State;
  int64_t Count = 0;

  template <class V>
  void fields(V& v) {
    v("State", State, "", {.json = "state"});
    v("Count", Count, "", {.json = "count"});
  }
};

struct PGSeqTable {
  std::string DB;
  std::string Table;
  int64_t SeqScan = 0;
  int64_t IdxScan = 0;
  int64_t Dead = 0;
  int64_t Live = 0;

  template <class V>
  void fields(V& v) {
    v("DB", DB, "", {.json = "db"});
    v("Table", Table, "", {.json = "table"});
    v("SeqScan", SeqScan, "", {.json = "seq_scan"});
    v("IdxScan", IdxScan, "", {.json = "idx_scan"});
    v("Dead", Dead, "", {.json = "dead"});
    v("Live", Live, "", {.json = "live"});
  }
};

struct PGLock {
  int64_t Seconds = 0;
  std::string Waiting;
  std::string Blocking;

  template <class V>
  void fields(V& v) {
    v("Seconds", Seconds, "", {.json = "seconds"});
    v("Waiting", Waiting, "", {.json = "waiting"});
    v("Blocking", Blocking, "", {.json = "blocking"});
  }
};

struct PGBgWriter {
  int64_t CheckpointsTimed = 0;
  int64_t CheckpointsReq = 0;
  int64_t BuffersCheckpt = 0;
  int64_t BuffersClean = 0;
  int64_t BuffersBackend = 0;

  template <class V>
  void fields(V& v) {
    v("CheckpointsTimed", CheckpointsTimed, "", {.json = "checkpoints_timed"});
    v("CheckpointsReq", CheckpointsReq, "", {.json = "checkpoints_req"});
    v("BuffersCheckpt", BuffersCheckpt, "", {.json = "buffers_checkpoint"});
    v("BuffersClean", BuffersClean, "", {.json = "buffers_clean"});
    v("BuffersBackend", BuffersBackend, "", {.json = "buffers_backend"});
  }
};

// The text before the first "_" of a database name, or empty (no "_", or one at the start).
std::string ownerOf(std::string_view name);
// The account among accounts that owns name by the ownership rule (ownedBy: the longest account
// prefix, so bob_x_shop is bob_x's beside bob); without one, ownerOf(name).
std::string ownerOf(std::string_view name, const std::vector<std::string>& accounts);
// A psql field as a whole number or a number, trimmed; 0 when it does not read as one.
int64_t pgI(std::string_view s);
double pgF(std::string_view s);
// The libraries of a shared_preload_libraries value (as SHOW prints it) with
// "pg_stat_statements" appended.
std::vector<std::string> withStatStatements(std::string_view current);

}  // namespace panel::pg
