#pragma once
// The SQL studio's PostgreSQL back end: its records, its one-connection client over the
// cluster's local socket, and the pure helpers of its statements. Every operation (methods of
// Manager, declared in manager.h) opens one connection with the caller's own identity — the
// role "postgres" by peer authentication for an administrator, one of the account's login roles
// with its password for an account user — does its work within a deadline that cancels the
// running statement, and closes the connection before it returns. Tables are always those of
// the schema "public".
//
//   auto c = TRY(uiConnect(uiDeadline(30s), id, "ann_shop"));
//   auto result = TRY(c->Query("SELECT * FROM \"public\".\"orders\" LIMIT 30"));

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

struct pg_conn;
struct pg_result;

namespace panel::pg {

// The identity of a studio or upload client: an administrator connects as postgres, an account
// as one of its login roles with that role's password, its client running as the account's
// system user.
struct Identity {
  bool Admin = false;
  std::string Role{}, Password{};
};

// A row result keeps at most this many rows; the rest are counted.
inline constexpr size_t kUIRowCap = 10000;

using Cell = std::optional<std::string>;
using Deadline = std::chrono::steady_clock::time_point;

inline Deadline uiDeadline(std::chrono::steady_clock::duration d) {
  return std::chrono::steady_clock::now() + d;
}

inline constexpr std::string_view kNoLoginRole =
    "no PostgreSQL login role for this account — create one first";

// The result of one statement (the JSON form of the MySQL studio's QueryResult).
struct UIResult {
  std::optional<std::vector<std::string>> Columns;     // null for a statement without rows
  std::optional<std::vector<std::vector<Cell>>> Rows;  // null for a statement without rows
  int64_t Affected = 0;
  std::string Message;  // "OK — n row(s) affected", "Error: ..." or empty for rows
  int64_t Omitted = 0;  // rows read past the cap and not kept
};

struct UITable {
  std::string Name;
  int64_t Rows = 0;
  int64_t SizeBytes = 0;
  std::string Comment;

  template <class V>
  void fields(V& v) {
    v("Name", Name, "-", {.json = "name"});
    v("Rows", Rows, "-", {.json = "rows"});
    v("SizeBytes", SizeBytes, "-", {.json = "size"});
    v("Comment", Comment, "-", {.json = "comment"});
  }
};

struct UIColumn {
  std::string Name{}, Type{}, Null{}, Key{}, Default{}, Comment{}, Collation{};
};

// One indexed column; an index over several columns gives one entry per column.
struct UIIndex {
  std::string Name, Column;
  bool Unique = false;
};

// The column a foreign key refers to.
struct UIFKTarget {
  std::string Table, Column;
};

// One constraint of a listing: its name and its definition as the server prints it.
struct UIForeignKey {
  std::string Name, Def;
};

// One backend of the cluster.
struct UIProcess {
  std::string ID, User, Host, DB, Command, Time, State, Info;
};

// One link of a foreign key.
struct UIRelation {
  std::string Table, Column, RefTable, RefColumn;
};

// A column as the studio's forms describe it.
struct UINewColumn {
  std::string Name{}, Type{}, Length{}, Default{};
  bool DefaultExpr = false;
  std::string Comment{};
  bool Null = false;
  bool AutoIncrement = false;
  std::string Index{}, Collation{}, Generated{};
  bool GeneratedStored = false;
  std::string Check{};
};

// What an export writes.
struct UIExportOptions {
  bool Structure = true, Data = true, Drop = false, CreateDB = false;
};

// One open connection of a studio identity. Statements read as rows and statements with
// parameters travel through the extended protocol (one statement, parameters "$1"... sent as
// text); the others through the simple protocol. Every call ends at the connection's deadline,
// when the running statement is cancelled.
class UIConn {
 public:
  UIConn(pg_conn* h, Deadline deadline) : h(h), deadline(deadline) {}
  ~UIConn();
  UIConn(const UIConn&) = delete;
  UIConn& operator=(const UIConn&) = delete;

  // A statement read as rows (scanUIRows): at most cap rows kept, the rest counted. When the
  // reading fails after rows arrived, the error comes back and the rows are dropped.
  base::Result<UIResult> Query(std::string_view sql, const std::vector<Cell>& params = {},
                               size_t cap = kUIRowCap);
  // A statement (or, without parameters, a text of several) not read as rows: the number at
  // the end of the last command tag. Rows it returns are discarded.
  base::Result<int64_t> Exec(std::string_view sql, const std::vector<Cell>& params = {});
  // Exec of exactly one statement, through the extended protocol: a text that holds a second
  // statement (one the script's splitter read as part of a comment or a quote) is refused by
  // the server instead of run.
  base::Result<int64_t> ExecOne(std::string_view sql);
  // The first column of every row as text, nulls left out (collectStrings).
  base::Result<std::vector<std::string>> Strings(std::string_view sql,
                                                 const std::vector<Cell>& params = {});

 private:
  base::Result<void> send(std::string_view sql, const std::vector<Cell>& params, bool rows,
                          bool extended = false);
  base::Result<int64_t> finishExec();
  // The next result of the running statement, waiting until the deadline; nullptr when the
  // statement has no more.
  base::Result<pg_result*> next();
  void drain();

  pg_conn* h;
  Deadline deadline;
  bool expired = false;
};

// Opens the identity's connection to database ("postgres" when empty) over the local socket:
// connect time-out 5 s within the deadline, session time zone UTC and ISO dates (uiVal shows
// them in the panel's zone). An account identity without a role fails before connecting.
base::Result<std::unique_ptr<UIConn>> uiConnect(Deadline deadline, const Identity& id,
                                                std::string_view database);

// Whether a statement is read as rows: after white space, "(" and comments at its front it
// begins with SELECT, WITH, TABLE, VALUES, SHOW, EXPLAIN or ANALYZE followed by white space or
// "(", or is that keyword alone.
bool uiRowReturning(std::string_view stmt);
// uiRowReturning, or a statement with RETURNING between white space (INSERT ... RETURNING id).
bool uiReadsRows(std::string_view stmt);

// Whether a statement is a COPY with a file or a program, read as the server reads it: a COPY
// passes only when what follows its FROM or TO (outside parentheses) is STDIN or STDOUT. An
// apostrophe string in which a backslash may or may not escape (standard_conforming_strings
// decides) is read both ways, and either reading that finds a file counts.
bool uiCopiesFile(std::string_view stmt);
// The studio's refusal of such a statement.
inline constexpr std::string_view kCopyFile =
    "the studio does not run COPY with a file or a program (COPY ... FROM STDIN and TO STDOUT "
    "only)";

// The text of one value of the given type OID as the studio shows it: booleans "t"/"f", dates
// and timestamps as "YYYY-MM-DD hh:mm:ss[.f]+hh" (a timestamp with time zone in the panel's
// local zone), bytea as its bytes, everything else as the server's text form.
std::string uiVal(unsigned oid, std::string_view text);

// "{public}.{table}".
std::string uiTable(std::string_view table);

// The key condition "{col}=$n AND ..." over the entries of key that name columns of the table,
// numbered on from n (advanced past them), with its values in condition order.
std::pair<std::string, std::vector<Cell>> uiKeyWhere(const std::vector<std::string>& columns,
                                                     const std::map<std::string, std::string>& key,
                                                     int& n);

// ---- table design texts ----

// The DEFAULT text of a form's default, if there is one.
std::pair<std::string, bool> pgDefaultValue(std::string_view def, bool expr);
base::Result<std::string> uiResolveType(const UINewColumn& c);
base::Result<std::string> uiColumnDef(const UINewColumn& c);
base::Result<std::vector<std::string>> qidCols(const std::vector<std::string>& cols);
base::Result<std::string> pgIndexMethod(std::string_view method);
base::Result<std::string> pgIndexSQL(std::string_view table, std::string_view name,
                                     std::string_view method, const std::vector<std::string>& cols,
                                     bool unique);
base::Result<std::string> pgForeignKeySQL(std::string_view table, std::string_view name,
                                          const std::vector<std::string>& cols,
                                          std::string_view refTable,
                                          const std::vector<std::string>& refCols,
                                          std::string_view onDelete, std::string_view onUpdate);
// The CREATE TABLE text of the studio's form, with its comments and indexes.
base::Result<std::string> uiCreateTableSQL(std::string_view name,
                                           const std::vector<UINewColumn>& cols);
base::Result<std::string> uiModifyColumnSQL(std::string_view table, std::string_view oldName,
                                            const UINewColumn& c);

// A value of a libpq connection string: in apostrophes, with "'" and "\\" escaped.
std::string uiConnValue(std::string_view v);

// The arguments of pg_dump for an export.
std::vector<std::string> uiExportArgs(const Identity& id, std::string_view database,
                                      std::string_view table, const UIExportOptions& o,
                                      std::string_view encoding);

}  // namespace panel::pg
