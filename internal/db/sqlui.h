#pragma once
// The SQL studio's MySQL back end: every operation acts under the database identity of the
// person who asks, named by the path of a my.cnf-style credentials file (/root/.my.cnf for an
// administrator, ~/.my.cnf of the account for an account user), over its own connection to the
// local socket that it closes before it returns. The server's grants for that identity decide
// what may be seen or changed; the back end adds the database scope and the name checks.
//
//   auto results = TRY(mysql.RunScript(identity, "bob_shop", "SELECT 1; SELECT 2"));

#include <mysql.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace panel::db {

// A row result keeps at most this many rows; the rest are counted.
inline constexpr size_t kResultRowCap = 10000;

using Cell = std::optional<std::string>;

// The result of one statement.
struct QueryResult {
  std::optional<std::vector<std::string>> Columns;     // null for a statement without rows
  std::optional<std::vector<std::vector<Cell>>> Rows;  // null for a statement without rows
  int64_t Affected = 0;
  std::string Message;  // "OK — n row(s) affected", "Error: ..." or empty for rows
  int64_t Omitted = 0;  // rows read past kResultRowCap and not kept

  template <class V>
  void fields(V& v) {
    v("Columns", Columns, "-", {.json = "columns"});
    v("Rows", Rows, "-", {.json = "rows"});
    v("Affected", Affected, "-", {.json = "affected"});
    v("Message", Message, "-", {.json = "message"});
    v("Omitted", Omitted, "-", {.json = "omitted", .jsonOmitEmpty = true});
  }
};

// A cell as a result sink sees it: a view of the client library's buffer, valid until the
// call it is given to returns; null for NULL.
using CellView = std::optional<std::string_view>;

// A script's results as they are read rather than held, so that a large result goes into its
// reply row by row. Each statement gives Columns (when it returns rows), a Row call per row
// kept, then End; Drop takes back the result of a statement that fails part way, of which
// Columns and rows were given already.
class ResultSink {
 public:
  virtual ~ResultSink() = default;
  virtual void Columns(const std::vector<std::string>& names) = 0;
  virtual void Row(std::span<const CellView> cells) = 0;
  // affected and message as QueryResult has them; omitted: rows read past the cap.
  virtual void End(int64_t affected, std::string_view message, int64_t omitted) = 0;
  virtual void Drop() = 0;
};

// The sink that keeps each statement's result.
class ResultList final : public ResultSink {
 public:
  void Columns(const std::vector<std::string>& names) override;
  void Row(std::span<const CellView> cells) override;
  void End(int64_t affected, std::string_view message, int64_t omitted) override;
  void Drop() override;

  std::vector<QueryResult> results;

 private:
  bool open = false;  // the last result has Columns and no End yet
};

struct TableInfo {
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

struct ColumnInfo {
  std::string Name, Type, Null, Key, Default, Extra, Comment, Collation;

  template <class V>
  void fields(V& v) {
    v("Name", Name, "-", {.json = "name"});
    v("Type", Type, "-", {.json = "type"});
    v("Null", Null, "-", {.json = "null"});
    v("Key", Key, "-", {.json = "key"});
    v("Default", Default, "-", {.json = "default"});
    v("Extra", Extra, "-", {.json = "extra"});
    v("Comment", Comment, "-", {.json = "comment"});
    v("Collation", Collation, "-", {.json = "collation"});
  }
};

struct IndexInfo {
  std::string Name, Column;
  bool Unique = false;

  template <class V>
  void fields(V& v) {
    v("Name", Name, "-", {.json = "name"});
    v("Column", Column, "-", {.json = "column"});
    v("Unique", Unique, "-", {.json = "unique"});
  }
};

// The column a foreign key refers to.
struct FKTarget {
  std::string Table, Column;

  template <class V>
  void fields(V& v) {
    v("Table", Table, "-", {.json = "table"});
    v("Column", Column, "-", {.json = "column"});
  }
};

// One server connection as the process list shows it.
struct UIProcess {
  std::string ID, User, Host, DB, Command, Time, State, Info;

  template <class V>
  void fields(V& v) {
    v("ID", ID, "-", {.json = "id"});
    v("User", User, "-", {.json = "user"});
    v("Host", Host, "-", {.json = "host"});
    v("DB", DB, "-", {.json = "db"});
    v("Command", Command, "-", {.json = "command"});
    v("Time", Time, "-", {.json = "time"});
    v("State", State, "-", {.json = "state"});
    v("Info", Info, "-", {.json = "info"});
  }
};

// One foreign-key column for the relation diagram.
struct UIRelation {
  std::string Table, Column, RefTable, RefColumn;

  template <class V>
  void fields(V& v) {
    v("Table", Table, "-", {.json = "table"});
    v("Column", Column, "-", {.json = "column"});
    v("RefTable", RefTable, "-", {.json = "refTable"});
    v("RefColumn", RefColumn, "-", {.json = "refColumn"});
  }
};

struct BrowsePage {
  QueryResult Result;
  std::vector<std::string> PK;
  int64_t Total = 0;
};

// The user and password of a credentials file. The file is read without following a link at
// its name and must be a regular file; one that cannot be read gives empty values. Owner is
// the name of the file's owner in the user database ("root" for /root/.my.cnf).
struct MyCnf {
  std::string User, Password, Owner;
};
MyCnf parseMyCnf(const std::string& path);

// The path of an account's identity file, the .my.cnf in its home, when that name is a
// regular file owned by the account's system user (not a link); empty otherwise.
std::string AccountIdentity(std::string_view account);

// Whether a statement of a script returns rows: after white space, "(" and comments at its
// front, it begins with a reading keyword (SELECT, SHOW, ...) followed by white space or "(",
// or is that keyword alone.
bool rowReturning(std::string_view stmt);

// Whether a statement reads or writes a file, read as the server reads it (strings, quoted
// names and comments are no code; the text of "/*! */" and "/*M! */" comments is): LOAD DATA
// and LOAD XML, LOCAL or not, and SELECT ... INTO OUTFILE or DUMPFILE. A string in which a
// backslash may or may not escape (the session's sql_mode decides) is read both ways, and the
// statement counts as reading a file when either reading finds one.
bool touchesFiles(std::string_view stmt);
// The studio's refusal of such a statement.
inline constexpr std::string_view kFileStatement =
    "the studio does not run statements that read or write files (LOAD DATA, LOAD XML, "
    "INTO OUTFILE, INTO DUMPFILE)";

inline constexpr std::string_view kNoCredentials =
    "no database credentials for this account — create a database user first";

// One connection of a studio identity. Parameters are bound by the server; one statement per
// query.
class UIConn {
 public:
  explicit UIConn(MYSQL* h) : h(h) {}
  ~UIConn();
  UIConn(const UIConn&) = delete;
  UIConn& operator=(const UIConn&) = delete;

  // A statement that may return rows, read into a result (at most cap rows kept, the rest
  // counted). With parameters it runs as a prepared statement.
  base::Result<QueryResult> Query(std::string_view sql, const std::vector<Cell>& params = {},
                                  size_t cap = kResultRowCap);
  // The same without parameters, its result given to sink as it is read.
  base::Result<void> Stream(std::string_view sql, ResultSink& sink, size_t cap = kResultRowCap);
  // A statement without rows; its affected-row count. Rows it returns are discarded.
  base::Result<int64_t> Exec(std::string_view sql, const std::vector<Cell>& params = {});
  unsigned long ThreadID() const;
  // Whether the connection is still open and idle, told by its socket without a round trip:
  // the server has neither closed it (a restart, a KILL, its idle time-out) nor sent anything
  // (a time-out's error) since its last answer. A kept connection's test before it is lent.
  bool Sound();
  // Puts the session back as a new one has it (its transaction rolled back, its locks, temporary
  // tables, variables and prepared statements gone; the database it uses stays); false when the
  // server does not answer that, or results are still unread.
  bool Reset();
  // Makes database the session's, unless the session already uses it as this connection last
  // made it (a reset keeps it): a kept connection's next script in the same database sends no
  // statement for it.
  base::Result<void> Use(std::string_view database);
  // Forgets which database the session uses, after a statement that may have changed it.
  void ForgetDatabase() { database.clear(); }

 private:
  MYSQL* h;
  std::string database;  // as Use last made it; empty when not known
};

// Opens the identity's connection: connect time-out 5 s, read time-out 30 s.
// An identity file not owned by root may name only a database user of its owner's account.
base::Result<std::unique_ptr<UIConn>> openAs(const std::string& identity);

// Closes the studio connections kept for a database user of that name (at any host): its
// password changed or it is gone, and a kept connection would go on with what it logged in as.
void dropKeptAs(std::string_view user);

// "`db`.`table`".
std::string qualified(std::string_view db, std::string_view table);

}  // namespace panel::db
