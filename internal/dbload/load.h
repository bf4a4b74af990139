#pragma once
// A database load view: how hard one set of databases works its server (activity per
// database, the slowest statements, the busiest tables), built the same way for both engines
// for the statistics tab and a site's statistics. The caller names the account whose
// databases the queries cover and a match that decides which rows stay; a section whose
// query fails is empty.
//
//   dbload::dbLoad v = dbload::myLoad(mysql, "bob", [](std::string_view s) { return s ==
//   "bob_shop"; }); std::string json = dbload::loadJSON(v);

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace panel::db {
class Manager;
}
namespace panel::pg {
class Manager;
}

namespace panel::dbload {

struct dbActRow {
  std::string Name;
  int64_t Queries = 0;
  double AvgMs = 0;
  double TotalMs = 0;
  std::string Note;

  template <class V>
  void fields(V& v) {
    v("Name", Name, "", {.json = "name"});
    v("Queries", Queries, "", {.json = "queries"});
    v("AvgMs", AvgMs, "", {.json = "avg_ms"});
    v("TotalMs", TotalMs, "", {.json = "total_ms"});
    v("Note", Note, "", {.json = "note"});
  }
};

struct slowRow {
  std::string DB;
  std::string Query;
  int64_t Count = 0;
  double AvgMs = 0;
  double TotalMs = 0;
  int64_t Rows = 0;
  std::string Flags;

  template <class V>
  void fields(V& v) {
    v("DB", DB, "", {.json = "db"});
    v("Query", Query, "", {.json = "query"});
    v("Count", Count, "", {.json = "count"});
    v("AvgMs", AvgMs, "", {.json = "avg_ms"});
    v("TotalMs", TotalMs, "", {.json = "total_ms"});
    v("Rows", Rows, "", {.json = "rows"});
    v("Flags", Flags, "", {.json = "flags"});
  }
};

struct hotRow {
  std::string DB;
  std::string Table;
  int64_t Accesses = 0;

  template <class V>
  void fields(V& v) {
    v("DB", DB, "", {.json = "db"});
    v("Table", Table, "", {.json = "table"});
    v("Accesses", Accesses, "", {.json = "accesses"});
  }
};

struct dbLoad {
  std::vector<dbActRow> Activity;
  std::vector<slowRow> Slow;
  std::vector<hotRow> Hot;
  // Whether the server collects statement statistics at all (MySQL's performance_schema,
  // PostgreSQL's pg_stat_statements loaded): without them every list is empty, and the view
  // says why instead of showing an idle server.
  bool Collecting = true;
};

using NameMatch = std::function<bool(std::string_view name)>;

// "no index", "full join", "full scan", "tmp disk" for the counts above 0, joined by ", ".
std::string digestFlags(int64_t noIndex, int64_t tmpDisk, int64_t fullJoin, int64_t fullScan);
// "cache 99.5%", with ", 3 rollbacks" when there were any.
std::string pgLoadNote(double cacheHitPct, int64_t rollbacks);

// The MySQL view of the schemas of prefix (an account, or "" for all) that match accepts.
dbLoad myLoad(const db::Manager& my, std::string_view prefix, const NameMatch& match);
// The PostgreSQL view of account's databases ("" for all) whose name or owner match accepts.
dbLoad pgLoad(const pg::Manager& pg, std::string_view account, const NameMatch& match);

// {"activity":...,"slow":...,"hot":...,"collecting":...} with null for an empty list.
std::string loadJSON(const dbLoad& v);

}  // namespace panel::dbload
