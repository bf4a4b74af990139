#pragma once
// The MySQL studio's table design: the statement texts built from the studio's forms. Each
// builder checks the names and words it writes unquoted, quotes identifiers between backticks
// (inner backticks doubled) and writes string literals so that no value can end them whatever
// the session's sql_mode; expressions that are SQL by nature (defaults marked as expressions,
// generated columns, checks) are written as given, since they run under the caller's own
// identity. The operations that run them are methods of Manager (manager.h).
//
//   std::string sql = TRY(columnDef({.Name = "id", .Type = "int", .AutoIncrement = true}));

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace panel::db {

// A column as the studio's forms describe it.
struct NewColumn {
  std::string Name{}, Type{}, Length{}, Default{};
  bool DefaultExpr = false;
  std::string Comment{};
  bool Null = false, AutoIncrement = false;
  std::string Index{};
  bool Unsigned = false, Zerofill = false;
  std::string Collation{};
  bool OnUpdate = false;
  std::string Generated{};
  bool GeneratedStored = false;
  std::string Check{};
};

struct TableOptions {
  std::string Engine{}, Charset{}, Collation{}, Comment{}, AutoIncrement{};
};

// One constraint of a listing: its name and its definition in SQL words.
struct ForeignKey {
  std::string Name{}, Def{};
};

// A string literal that reads back as s with and without NO_BACKSLASH_ESCAPES: apostrophes
// doubled, backslashes doubled.
std::string myLit(std::string_view s);

std::string mysqlDefaultValue(std::string_view def, bool expr);
std::string mysqlColBody(const NewColumn& c);
base::Result<std::string> columnDef(const NewColumn& c);
// " FIRST", " AFTER `name`" or nothing.
std::string mysqlAfter(std::string_view pos);
base::Result<std::vector<std::string>> qidCols(const std::vector<std::string>& cols);
base::Result<std::string> myIndexKind(std::string_view kind);
base::Result<std::string> myIndexSQL(std::string_view db, std::string_view table,
                                     std::string_view name, std::string_view kind,
                                     const std::vector<std::string>& cols);
// prefix and the referential action of a foreign key upper-cased (" ON DELETE CASCADE"); nothing
// for an empty action. MariaDB and PostgreSQL take the same five.
base::Result<std::string> myFKAction(std::string_view prefix, std::string_view action);
base::Result<std::string> myForeignKeySQL(std::string_view db, std::string_view table,
                                          std::string_view name,
                                          const std::vector<std::string>& cols,
                                          std::string_view refTable,
                                          const std::vector<std::string>& refCols,
                                          std::string_view onDelete, std::string_view onUpdate);
base::Result<std::string> myTableOptionsSQL(std::string_view db, std::string_view table,
                                            const TableOptions& o);
base::Result<std::string> myCreateTableSQL(std::string_view db, std::string_view table,
                                           std::string_view engine,
                                           const std::vector<NewColumn>& cols,
                                           std::string_view charset);

}  // namespace panel::db
