// The diagnostics half of the cluster's statistics: open transactions, connection states,
// sequentially scanned tables, blocked queries and the background writer.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/pg/activity.h"
#include "internal/pg/manager.h"
#include "internal/pg/util.h"
#include "internal/pg/walk.h"

namespace panel::pg {
namespace {

// Each query here goes through walkRows, which hands back lines of cells separated by "|"; split
// cuts a line into fields and pgI turns the numeric ones into numbers. Lines with too few fields
// are skipped, so a record is never half filled. LongTransactions, Locks and the database listing
// of SeqScanTables pass a failure to the caller, while ConnStates and BgWriter answer with an
// empty result or false.
constexpr size_t kDiagWalkLimit = 30;

// A statement text of one side of a join, cut and cleaned as the activity queries do.
std::string cleanedQuery(std::string_view column) {
  // Bars and line breaks would be read as cell and row borders, so each run of them becomes one
  // space: "a|b", a newline and "c" come out as "a b c". The column is pasted in as SQL, so it
  // must be a fixed expression.
  return fmt::format("regexp_replace(left(coalesce({},''),200), E'[|\\n\\r\\t]+',' ','g')", column);
}

}  // namespace

// Ordering by xact_start ascending makes the LIMIT keep the transactions open longest. The panel's
// own backend is left out, because the query itself runs in a transaction.
base::Result<std::vector<PGLongTx>> Manager::LongTransactions(int limit) const {
  auto rows = TRY(walkRows(
      "", fmt::format("SELECT pid, COALESCE(NULLIF(state,''),'?'),\n"
                      "  COALESCE(extract(epoch from now()-xact_start)::bigint,0),\n"
                      "  COALESCE(extract(epoch from now()-state_change)::bigint,0),\n"
                      "  COALESCE(usename,''), COALESCE(datname,''),\n"
                      "  {}\n"
                      "  FROM pg_stat_activity\n"
                      "  WHERE xact_start IS NOT NULL AND backend_type='client backend' AND "
                      "pid<>pg_backend_pid()\n"
                      "  ORDER BY xact_start ASC LIMIT {}",
                      cleanedQuery("query"), limit)));
  std::vector<PGLongTx> out;
  for (const std::string& line : rows) {
    std::vector<std::string> f = split(line, '|', 7);
    if (f.size() < 7) continue;
    out.push_back({pgI(f[0]), f[1], pgI(f[2]), pgI(f[3]), f[4], f[5], f[6]});
  }
  return out;
}

// Backends without a state, such as the server's own processes, are counted as "background".
std::vector<PGConnState> Manager::ConnStates() const {
  std::vector<PGConnState> out;
  auto rows = walkRows("",
                       "SELECT COALESCE(NULLIF(state,''),'background'), count(*)\n"
                       "  FROM pg_stat_activity GROUP BY 1 ORDER BY 2 DESC");
  if (!rows) return out;
  for (const std::string& line : *rows) {
    std::vector<std::string> f = split(line, '|', 2);
    if (f.size() < 2) continue;
    out.push_back({f[0], pgI(f[1])});
  }
  return out;
}

base::Result<std::pair<std::vector<PGSeqTable>, int>> Manager::SeqScanTables(int limit) const {
  auto dbs = TRY(AllDatabases());
  std::vector<PGSeqTable> all;
  int examined = 0;
  const std::string query = fmt::format(
      "SELECT relname, seq_scan, idx_scan, n_dead_tup, n_live_tup FROM pg_stat_user_tables\n"
      "  WHERE seq_scan > 20 AND seq_scan > idx_scan ORDER BY seq_scan DESC LIMIT {}",
      limit);
  for (const DB& d : dbs) {
    if (static_cast<size_t>(examined) >= kDiagWalkLimit) break;
    ++examined;
    // pg_stat_user_tables shows only the connected database, hence one query per database. One
    // that fails adds no rows but still counts as examined.
    auto rows = walkRows(d.Full, query);
    if (!rows) continue;
    for (const std::string& line : *rows) {
      std::vector<std::string> f = split(line, '|');
      if (f.size() < 5) continue;
      all.push_back({d.Full, f[0], pgI(f[1]), pgI(f[2]), pgI(f[3]), pgI(f[4])});
    }
  }
  std::sort(all.begin(), all.end(),
            [](const PGSeqTable& a, const PGSeqTable& b) { return a.SeqScan > b.SeqScan; });
  // Each database gave at most its own top limit rows, so the overall top is among them. The clamp
  // keeps a negative limit from turning into a huge size_t.
  if (all.size() > static_cast<size_t>(std::max(limit, 0))) all.resize(std::max(limit, 0));
  return std::pair{std::move(all), examined};
}

// Gives one row per pair of waiting and blocking backend, so a query held up by two others appears
// twice. Backends that wait for nobody have an empty pid array and drop out of the join. The
// seconds count from the start of the waiting query, not of the wait.
base::Result<std::vector<PGLock>> Manager::Locks(int limit) const {
  auto rows = TRY(walkRows(
      "", fmt::format("SELECT coalesce(extract(epoch from now()-w.query_start)::bigint,0),\n"
                      "  {},\n  {}\n"
                      "  FROM pg_stat_activity w\n"
                      "  JOIN LATERAL unnest(pg_blocking_pids(w.pid)) AS bp(pid) ON true\n"
                      "  JOIN pg_stat_activity b ON b.pid = bp.pid\n"
                      "  ORDER BY 1 DESC LIMIT {}",
                      cleanedQuery("w.query"), cleanedQuery("b.query"), limit)));
  std::vector<PGLock> out;
  for (const std::string& line : rows) {
    std::vector<std::string> f = split(line, '|', 3);
    if (f.size() < 3) continue;
    out.push_back({pgI(f[0]), f[1], f[2]});
  }
  return out;
}

// The bool tells a missing answer from counters that are really zero.
std::pair<PGBgWriter, bool> Manager::BgWriter() const {
  auto rows = walkRows("",
                       "SELECT checkpoints_timed, checkpoints_req, buffers_checkpoint,\n"
                       "  buffers_clean, buffers_backend FROM pg_stat_bgwriter");
  if (!rows || rows->empty()) return {PGBgWriter{}, false};
  std::vector<std::string> f = split(rows->front(), '|');
  if (f.size() < 5) return {PGBgWriter{}, false};
  return {PGBgWriter{pgI(f[0]), pgI(f[1]), pgI(f[2]), pgI(f[3]), pgI(f[4])}, true};
}

}  // namespace panel::pg
