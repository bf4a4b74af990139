#pragma once
// The health reports of both database engines as the monitoring page reads them: server facts
// and counters, sizes with the largest databases and tables, the diagnostic lists, and the
// running statements, as one JSON document per engine. An engine that is not installed gives
// the all-zero report; a list that failed or holds nothing is null, but for the few the page
// always draws as tables.
//
//   std::string my = dbload::myDiagData(mysql);      // {"installed":true,"version":...}
//   std::string pg = dbload::pgDiagData(pgMgr.get());

#include <cstdint>
#include <string>
#include <vector>

namespace panel::db {
class Manager;
struct Database;
}  // namespace panel::db
namespace panel::pg {
class Manager;
struct DB;
}  // namespace panel::pg

namespace panel::dbload {

// One database of a size list.
struct dbInfo {
  std::string Name;
  std::string Size;
  int64_t Bytes = 0;
  int64_t Tables = 0;

  template <class V>
  void fields(V& v) {
    v("Name", Name, "", {.json = "name"});
    v("Size", Size, "", {.json = "size"});
    v("Bytes", Bytes, "", {.json = "bytes"});
    v("Tables", Tables, "", {.json = "tables"});
  }
};

// One MySQL table of a size list.
struct tableInfo {
  std::string DB;
  std::string Table;
  int64_t Rows = 0;
  std::string Size;
  int64_t Bytes = 0;

  template <class V>
  void fields(V& v) {
    v("DB", DB, "", {.json = "db"});
    v("Table", Table, "", {.json = "table"});
    v("Rows", Rows, "", {.json = "rows"});
    v("Size", Size, "", {.json = "size"});
    v("Bytes", Bytes, "", {.json = "bytes"});
  }
};

struct pgTbl {
  std::string DB;
  std::string Table;
  int64_t Rows = 0;
  int64_t Dead = 0;
  std::string Size;
  int64_t Bytes = 0;
  int64_t Vacuum = 0;
  int64_t Analyze = 0;

  template <class V>
  void fields(V& v) {
    v("DB", DB, "", {.json = "db"});
    v("Table", Table, "", {.json = "table"});
    v("Rows", Rows, "", {.json = "rows"});
    v("Dead", Dead, "", {.json = "dead"});
    v("Size", Size, "", {.json = "size"});
    v("Bytes", Bytes, "", {.json = "bytes"});
    v("Vacuum", Vacuum, "", {.json = "vacuum"});
    v("Analyze", Analyze, "", {.json = "analyze"});
  }
};

struct pgIdx {
  std::string DB;
  std::string Table;
  std::string Name;
  std::string Size;

  template <class V>
  void fields(V& v) {
    v("DB", DB, "", {.json = "db"});
    v("Table", Table, "", {.json = "table"});
    v("Name", Name, "", {.json = "name"});
    v("Size", Size, "", {.json = "size"});
  }
};

struct myProc {
  int64_t ID = 0;
  std::string User;
  std::string DB;
  std::string Command;
  int64_t Time = 0;
  std::string Info;

  template <class V>
  void fields(V& v) {
    v("ID", ID, "", {.json = "id"});
    v("User", User, "", {.json = "user"});
    v("DB", DB, "", {.json = "db"});
    v("Command", Command, "", {.json = "command"});
    v("Time", Time, "", {.json = "time"});
    v("Info", Info, "", {.json = "info"});
  }
};

struct pgProc {
  int64_t ID = 0;
  std::string User;
  std::string DB;
  std::string State;
  int64_t Time = 0;
  std::string Query;

  template <class V>
  void fields(V& v) {
    v("ID", ID, "", {.json = "id"});
    v("User", User, "", {.json = "user"});
    v("DB", DB, "", {.json = "db"});
    v("State", State, "", {.json = "state"});
    v("Time", Time, "", {.json = "time"});
    v("Query", Query, "", {.json = "query"});
  }
};

// The n largest MySQL schemas, largest first, as size-list rows.
std::vector<dbInfo> topMyDBs(std::vector<db::Database> dbs, size_t n);
// The first n PostgreSQL databases (already largest first) under their full names.
std::vector<dbInfo> topPGDBs(const std::vector<pg::DB>& dbs, size_t n);

// The MySQL report; my may be null (no MySQL handle).
std::string myDiagData(const db::Manager* my);
// The PostgreSQL report; pg may be null (no PostgreSQL handle).
std::string pgDiagData(const pg::Manager* pg);

}  // namespace panel::dbload
