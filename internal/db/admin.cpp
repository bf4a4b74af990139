/*
 * Turns table design requests into MySQL statements and runs them under the caller's identity.
 * Free functions check names, types and options and build the SQL text; the Manager methods send
 * it over a connection from openAs, directly or through runAs and designRows. A builder that
 * refuses its input does so before a connection is opened, so nothing reaches the server. Names go
 * through ident or qualified and string literals through myLit, while keywords, which cannot be
 * quoted, are matched against fixed lists or character sets. The functions here keep no state
 * between calls.
 */
#include "internal/db/admin.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <fmt/format.h>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/db/manager.h"

namespace panel::db {

namespace {

// "^[A-Za-z0-9_]{1,48}$".
bool myName(std::string_view s) {
  // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be. An
  // empty name fails, so callers with an optional name test for empty first.
  return !s.empty() && s.size() <= 48 && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// True when s is not empty and holds only digits, lower-case letters, characters of extra and,
// with upper set, capitals. With "_" and without upper, utf8mb4_bin passes and UTF8MB4_bin does
// not. Callers skip the check for an option left empty.
bool allOf(std::string_view s, std::string_view extra, bool upper) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return std::isdigit(u) || std::islower(u) || (upper && std::isupper(u)) ||
           extra.find(c) != std::string_view::npos;
  });
}

// Trims as well, so " set null " compares equal to SET NULL. Blanks inside stay as they are, so
// two between the words do not match.
std::string myUpper(std::string_view s) {
  std::string out(base::TrimSpace(s));
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A length, precision or value list ("200", "10,2", "'a','b'"): letters, digits, "_", ",",
// quotes, blanks, parentheses and "-", with every quote closed and every parenthesis matched,
// so that it stays inside the type's parentheses.
bool myTypeArgs(std::string_view s) {
  int depth = 0;
  char quote = 0;
  for (char c : s) {
    // Parentheses inside quotes do not count towards the depth. A backslash is refused, so no
    // escape can hide a closing quote; a doubled quote, as in 'it''s', closes and opens again and
    // passes.
    if (quote) {
      if (c == quote) quote = 0;
      // After a closing quote, quote is already 0 and the character is tested like the others; it
      // passes because the list holds both quote characters.
      if (c != quote && !std::isalnum(static_cast<unsigned char>(c)) &&
          std::string_view("_,'\" ()-").find(c) == std::string_view::npos)
        return false;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // Refused at once, not only at the end: in "1) x (2" the count would return to 0, yet the
      // first parenthesis closes the type's own.
      if (--depth < 0) return false;
    } else if (!std::isalnum(static_cast<unsigned char>(c)) &&
               std::string_view("_, -").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return depth == 0 && quote == 0;
}

std::string tbl(std::string_view db, std::string_view table) { return qualified(db, table); }

}  // namespace

// Makes a string literal by doubling each single quote and backslash: it's becomes 'it''s'. The
// backslash needs it because MySQL's default SQL mode reads it as an escape, so one at the end
// would swallow the closing quote.
std::string myLit(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  return out + "'";
}

// Gives the DEFAULT clause with its leading blank, or nothing for a blank def. With expr the text
// goes in as it stands. Otherwise a few words stay keywords and the rest becomes a literal: now()
// gives DEFAULT NOW(), 5 gives DEFAULT '5'.
std::string mysqlDefaultValue(std::string_view def, bool expr) {
  std::string_view t = base::TrimSpace(def);
  if (t.empty()) return "";
  if (expr) return " DEFAULT " + std::string(def);
  std::string u = myUpper(t);
  static constexpr std::string_view kWords[] = {"NULL", "NOW()", "UUID()", "CURRENT_TIMESTAMP",
                                                "CURRENT_TIMESTAMP()"};
  if (std::find(std::begin(kWords), std::end(kWords), u) != std::end(kWords)) return " DEFAULT " + u;
  // Built from def and not from the trimmed t, so blanks around a default text are kept.
  return " DEFAULT " + myLit(def);
}

// Builds what follows the type and collation. The early returns keep apart clauses that do not go
// together: a generated column gets no NULL, default or AUTO_INCREMENT, and an AUTO_INCREMENT
// column gets no default, which MySQL refuses there. Null false with Default 0 gives NOT NULL
// DEFAULT '0'.
std::string mysqlColBody(const NewColumn& c) {
  if (!c.Generated.empty())
    return " GENERATED ALWAYS AS (" + c.Generated + ")" + (c.GeneratedStored ? " STORED" : " VIRTUAL");
  std::string out = c.Null ? " NULL" : " NOT NULL";
  if (c.AutoIncrement) return out + " AUTO_INCREMENT";
  out += mysqlDefaultValue(c.Default, c.DefaultExpr);
  if (c.OnUpdate) out += " ON UPDATE CURRENT_TIMESTAMP";
  return out;
}

// Checks name, type, length and collation before any text is built. Name id, type int, length 10,
// Unsigned and AutoIncrement give the quoted name and INT(10) UNSIGNED NOT NULL AUTO_INCREMENT.
// Generated and Check are SQL expressions from the caller and go in unchanged. Index is not read
// here; myCreateTableSQL turns it into a key.
base::Result<std::string> columnDef(const NewColumn& c) {
  if (!myName(c.Name)) return base::Err("invalid column name {}", base::Quote(c.Name));
  if (!allOf(c.Type, "_", true)) return base::Err("invalid type for {}", base::Quote(c.Name));
  if (!c.Length.empty() && !myTypeArgs(c.Length))
    return base::Err("invalid length/values for {}", base::Quote(c.Name));
  if (!c.Collation.empty() && !allOf(c.Collation, "_", false))
    return base::Err("invalid collation for {}", base::Quote(c.Name));
  std::string out = ident(c.Name) + " " + myUpper(c.Type);
  if (!c.Length.empty()) out += "(" + c.Length + ")";
  if (c.Unsigned) out += " UNSIGNED";
  if (c.Zerofill) out += " ZEROFILL";
  if (!c.Collation.empty()) out += " COLLATE " + c.Collation;
  out += mysqlColBody(c);
  if (!c.Check.empty()) out += " CHECK (" + c.Check + ")";
  if (!c.Comment.empty()) out += " COMMENT " + myLit(c.Comment);
  return out;
}

// A position that is neither FIRST, in capitals or not, nor a valid name gives no clause instead
// of an error. The server then puts an added column last and leaves a changed one where it is.
std::string mysqlAfter(std::string_view pos) {
  if (pos.empty()) return "";
  if (base::EqualFold(pos, "FIRST")) return " FIRST";
  if (myName(pos)) return " AFTER " + ident(pos);
  return "";
}

// Keeps the order given, which becomes the order of the columns in the key. One bad name fails the
// whole list.
base::Result<std::vector<std::string>> qidCols(const std::vector<std::string>& cols) {
  if (cols.empty()) return base::Err("choose at least one column");
  std::vector<std::string> out;
  for (const std::string& c : cols) {
    std::string_view t = base::TrimSpace(c);
    if (!myName(t)) return base::Err("invalid column {}", base::Quote(c));
    out.push_back(ident(t));
  }
  return out;
}

// The kind goes into the statement as a bare keyword, so only these four can come out. Blank means
// a plain INDEX, and unique in small letters gives UNIQUE.
base::Result<std::string> myIndexKind(std::string_view kind) {
  std::string k = myUpper(kind);
  if (k.empty() || k == "INDEX") return std::string("INDEX");
  if (k == "UNIQUE" || k == "SPATIAL" || k == "FULLTEXT") return k;
  return base::Err("invalid index type {}", base::Quote(kind));
}

// Name by_v, a blank kind and column v end the statement in ADD INDEX by_v (v), with both names
// quoted. Without a name the server picks one.
base::Result<std::string> myIndexSQL(std::string_view db, std::string_view table,
                                     std::string_view name, std::string_view kind,
                                     const std::vector<std::string>& cols) {
  auto q = TRY(qidCols(cols));
  std::string k = TRY(myIndexKind(kind));
  if (!name.empty() && !myName(name)) return base::Err("invalid index name {}", base::Quote(name));
  std::string out = "ALTER TABLE " + tbl(db, table) + " ADD " + k + " ";
  if (!name.empty()) out += ident(name) + " ";
  return out + fmt::format("({})", fmt::join(q, ", "));
}

// prefix brings its own blanks, so that the result can be appended directly: " ON DELETE " and
// cascade give " ON DELETE CASCADE". A blank action gives an empty string and leaves the server's
// default in force.
base::Result<std::string> myFKAction(std::string_view prefix, std::string_view action) {
  std::string a = myUpper(action);
  if (a.empty()) return std::string();
  static constexpr std::string_view kActions[] = {"CASCADE", "RESTRICT", "SET NULL", "NO ACTION",
                                                  "SET DEFAULT"};
  if (std::find(std::begin(kActions), std::end(kActions), a) == std::end(kActions))
    return base::Err("invalid referential action {}", base::Quote(action));
  return std::string(prefix) + a;
}

// The referenced table is taken from db, the schema of the table itself; a refTable with a dot
// fails the name check. The first of cols refers to the first of refCols and so on, so both lists
// need matching order.
base::Result<std::string> myForeignKeySQL(std::string_view db, std::string_view table,
                                          std::string_view name,
                                          const std::vector<std::string>& cols,
                                          std::string_view refTable,
                                          const std::vector<std::string>& refCols,
                                          std::string_view onDelete, std::string_view onUpdate) {
  auto q = TRY(qidCols(cols));
  auto rq = TRY(qidCols(refCols));
  std::string_view rt = base::TrimSpace(refTable);
  if (!myName(rt)) return base::Err("invalid referenced table {}", base::Quote(refTable));
  std::string del = TRY(myFKAction(" ON DELETE ", onDelete));
  std::string upd = TRY(myFKAction(" ON UPDATE ", onUpdate));
  if (!name.empty() && !myName(name))
    return base::Err("invalid constraint name {}", base::Quote(name));
  std::string out = "ALTER TABLE " + tbl(db, table) + " ADD ";
  if (!name.empty()) out += "CONSTRAINT " + ident(name) + " ";
  return out + fmt::format("FOREIGN KEY ({}) REFERENCES {} ({})", fmt::join(q, ", "), tbl(db, rt),
                           fmt::join(rq, ", ")) +
         del + upd;
}

// An empty field means that the option stays as it is, and its clause is left out; with no clause
// at all the call fails. Engine InnoDB and AutoIncrement 100 give ENGINE=InnoDB,
// AUTO_INCREMENT=100.
base::Result<std::string> myTableOptionsSQL(std::string_view db, std::string_view table,
                                            const TableOptions& o) {
  std::vector<std::string> parts;
  if (!o.Engine.empty()) {
    if (!myName(o.Engine)) return base::Err("invalid engine");
    parts.push_back("ENGINE=" + o.Engine);
  }
  if (!o.Charset.empty()) {
    if (!allOf(o.Charset, "", false)) return base::Err("invalid charset");
    parts.push_back("CHARACTER SET=" + o.Charset);
  }
  if (!o.Collation.empty()) {
    if (!allOf(o.Collation, "_", false)) return base::Err("invalid collation");
    parts.push_back("COLLATE=" + o.Collation);
  }
  if (!o.Comment.empty()) parts.push_back("COMMENT=" + myLit(o.Comment));
  if (!o.AutoIncrement.empty()) {
    // Blanks around the number and one leading sign are accepted: +5 is 5 and -0 is 0. A field of
    // blanks alone counts as given and is refused.
    std::string_view t = base::TrimSpace(o.AutoIncrement);
    bool neg = !t.empty() && t.front() == '-';
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
    uint64_t n = 0;
    // The largest uint64_t has 20 digits, so a longer run is refused, even one with leading zeros.
    bool good = !t.empty() && t.size() <= 20 &&
                std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    for (char c : t) {
      if (!good) break;
      // Tested before the multiplication, which would wrap around silently. For the digit 6 the
      // limit is (18446744073709551615 - 6) / 10 = 1844674407370955160.
      if (n > (UINT64_MAX - (c - '0')) / 10) good = false;
      n = n * 10 + (c - '0');
    }
    if (!good || n > static_cast<uint64_t>(INT64_MAX) || (neg && n != 0))
      return base::Err("invalid AUTO_INCREMENT value");
    // The parsed number is written, not the input, so +007 arrives as 7.
    parts.push_back(fmt::format("AUTO_INCREMENT={}", n));
  }
  if (parts.empty()) return base::Err("nothing to change");
  return "ALTER TABLE " + tbl(db, table) + " " + fmt::format("{}", fmt::join(parts, ", "));
}

// Lists the columns, then one PRIMARY KEY over all columns marked so, then the single-column keys.
// Columns a and b both marked PRIMARY give one key (a, b) in column order; a clause for each would
// fail, as a table has one primary key at most.
base::Result<std::string> myCreateTableSQL(std::string_view db, std::string_view table,
                                           std::string_view engine,
                                           const std::vector<NewColumn>& cols,
                                           std::string_view charset) {
  if (!myName(table)) return base::Err("invalid table name");
  if (cols.empty()) return base::Err("add at least one column");
  std::vector<std::string> items, pk, keys;
  for (const NewColumn& c : cols) {
    items.push_back(TRY(columnDef(c)));
    // Index is compared exactly, capitals included. Another value adds no key and raises no error.
    if (c.Index == "PRIMARY") {
      pk.push_back(ident(c.Name));
    } else if (c.Index == "UNIQUE") {
      keys.push_back("UNIQUE (" + ident(c.Name) + ")");
    } else if (c.Index == "INDEX") {
      keys.push_back("INDEX (" + ident(c.Name) + ")");
    }
  }
  if (!pk.empty()) items.push_back(fmt::format("PRIMARY KEY ({})", fmt::join(pk, ", ")));
  items.insert(items.end(), keys.begin(), keys.end());
  std::string out =
      "CREATE TABLE " + tbl(db, table) + " (\n  " + fmt::format("{}", fmt::join(items, ",\n  ")) + "\n)";
  // Unlike in myTableOptionsSQL, an engine or charset that fails its check is left out without an
  // error, and the table gets the default one.
  if (!engine.empty() && myName(engine)) out += " ENGINE=" + std::string(engine);
  if (!charset.empty() && allOf(charset, "", false)) out += " DEFAULT CHARSET=" + std::string(charset);
  return out;
}

// ---- the operations ----

namespace {

base::Result<void> runAs(const std::string& identity, std::string_view sql) {
  auto c = TRY(openAs(identity));
  TRY(c->Exec(sql));
  return {};
}

// Returns the rows as plain text, with SIZE_MAX as the row limit. A NULL cell becomes an empty
// string, so callers cannot tell the two apart.
base::Result<std::vector<std::vector<std::string>>> designRows(const std::string& identity,
                                                               std::string_view sql,
                                                               const std::vector<Cell>& params) {
  auto c = TRY(openAs(identity));
  auto r = TRY(c->Query(sql, params, SIZE_MAX));
  std::vector<std::vector<std::string>> out;
  for (const auto& row : *r.Rows) {
    std::vector<std::string> texts;
    for (const Cell& cell : row) texts.push_back(cell ? *cell : "");
    out.push_back(std::move(texts));
  }
  return out;
}

}  // namespace

base::Result<void> Manager::CreateTable(const std::string& identity, std::string_view database,
                                        std::string_view table, std::string_view engine,
                                        const std::vector<NewColumn>& cols,
                                        std::string_view charset) const {
  return runAs(identity, TRY(myCreateTableSQL(database, table, engine, cols, charset)));
}

// CHANGE COLUMN replaces the whole definition: an attribute that c does not repeat, such as the
// default or the comment, is lost. c.Name becomes the column's name, so pass oldName there to keep
// it.
base::Result<void> Manager::ModifyColumn(const std::string& identity, std::string_view database,
                                         std::string_view table, std::string_view oldName,
                                         const NewColumn& c, std::string_view position) const {
  std::string def = TRY(columnDef(c));
  return runAs(identity, "ALTER TABLE " + tbl(database, table) + " CHANGE COLUMN " +
                             ident(oldName) + " " + def + mysqlAfter(position));
}

// c.Index has no effect here, as columnDef does not read it; a key takes a separate call to
// AddIndex.
base::Result<void> Manager::AddColumn(const std::string& identity, std::string_view database,
                                      std::string_view table, std::string_view position,
                                      const NewColumn& c) const {
  std::string def = TRY(columnDef(c));
  return runAs(identity,
               "ALTER TABLE " + tbl(database, table) + " ADD COLUMN " + def + mysqlAfter(position));
}

base::Result<void> Manager::DropColumn(const std::string& identity, std::string_view database,
                                       std::string_view table, std::string_view column) const {
  return runAs(identity, "ALTER TABLE " + tbl(database, table) + " DROP COLUMN " + ident(column));
}

// Both names are qualified with database, so the table stays in its schema.
base::Result<void> Manager::RenameTable(const std::string& identity, std::string_view database,
                                        std::string_view table, std::string_view newName) const {
  if (!myName(newName)) return base::Err("invalid table name");
  return runAs(identity,
               "RENAME TABLE " + tbl(database, table) + " TO " + tbl(database, newName));
}

// CREATE TABLE ... LIKE takes over columns and indexes but not foreign keys. It commits at once,
// so if the INSERT fails, the new table remains. A newName already in use fails in the first step,
// before any row is written.
base::Result<void> Manager::CopyTable(const std::string& identity, std::string_view database,
                                      std::string_view table, std::string_view newName,
                                      bool withData) const {
  if (!myName(newName)) return base::Err("invalid table name");
  TRY(runAs(identity, "CREATE TABLE " + tbl(database, newName) + " LIKE " + tbl(database, table)));
  if (!withData) return {};
  return runAs(identity, "INSERT INTO " + tbl(database, newName) + " SELECT * FROM " +
                             tbl(database, table));
}

base::Result<void> Manager::DropTable(const std::string& identity, std::string_view database,
                                      std::string_view table) const {
  return runAs(identity, "DROP TABLE " + tbl(database, table));
}

// Unlike DELETE, TRUNCATE commits by itself and starts the AUTO_INCREMENT counter afresh.
base::Result<void> Manager::TruncateTable(const std::string& identity, std::string_view database,
                                          std::string_view table) const {
  return runAs(identity, "TRUNCATE TABLE " + tbl(database, table));
}

base::Result<void> Manager::AddIndex(const std::string& identity, std::string_view database,
                                     std::string_view table, std::string_view name,
                                     std::string_view kind,
                                     const std::vector<std::string>& cols) const {
  return runAs(identity, TRY(myIndexSQL(database, table, name, kind, cols)));
}

base::Result<void> Manager::DropIndex(const std::string& identity, std::string_view database,
                                      std::string_view table, std::string_view name) const {
  return runAs(identity, "ALTER TABLE " + tbl(database, table) + " DROP INDEX " + ident(name));
}

base::Result<void> Manager::AddForeignKey(const std::string& identity, std::string_view database,
                                          std::string_view table, std::string_view name,
                                          const std::vector<std::string>& cols,
                                          std::string_view refTable,
                                          const std::vector<std::string>& refCols,
                                          std::string_view onDelete,
                                          std::string_view onUpdate) const {
  return runAs(identity, TRY(myForeignKeySQL(database, table, name, cols, refTable, refCols,
                                             onDelete, onUpdate)));
}

// Removes the constraint only; an index that the server made for the key stays and needs
// DropIndex.
base::Result<void> Manager::DropForeignKey(const std::string& identity, std::string_view database,
                                           std::string_view table, std::string_view name) const {
  if (!myName(name)) return base::Err("invalid constraint name");
  return runAs(identity,
               "ALTER TABLE " + tbl(database, table) + " DROP FOREIGN KEY " + ident(name));
}

// Both GROUP_CONCATs sort by ORDINAL_POSITION, so that each column stands against the one it
// refers to. Columns a and b that refer to x and y of p give FOREIGN KEY (a,b) REFERENCES p (x,y),
// followed by the two rules. A table without foreign keys gives an empty list.
base::Result<std::vector<ForeignKey>> Manager::ListForeignKeys(const std::string& identity,
                                                               std::string_view database,
                                                               std::string_view table) const {
  auto rows = TRY(designRows(
      identity,
      "SELECT rc.CONSTRAINT_NAME, GROUP_CONCAT(kcu.COLUMN_NAME ORDER BY kcu.ORDINAL_POSITION), "
      "kcu.REFERENCED_TABLE_NAME, GROUP_CONCAT(kcu.REFERENCED_COLUMN_NAME ORDER BY "
      "kcu.ORDINAL_POSITION), rc.DELETE_RULE, rc.UPDATE_RULE FROM "
      "information_schema.REFERENTIAL_CONSTRAINTS rc JOIN information_schema.KEY_COLUMN_USAGE kcu "
      "ON kcu.CONSTRAINT_SCHEMA=rc.CONSTRAINT_SCHEMA AND kcu.CONSTRAINT_NAME=rc.CONSTRAINT_NAME "
      "AND kcu.TABLE_NAME=rc.TABLE_NAME WHERE rc.CONSTRAINT_SCHEMA=? AND rc.TABLE_NAME=? GROUP BY "
      "rc.CONSTRAINT_NAME, kcu.REFERENCED_TABLE_NAME, rc.DELETE_RULE, rc.UPDATE_RULE ORDER BY "
      "rc.CONSTRAINT_NAME",
      {std::string(database), std::string(table)}));
  std::vector<ForeignKey> out;
  for (const auto& r : rows) {
    // Keeps the accesses up to r[5] in range.
    if (r.size() != 6) continue;
    out.push_back({.Name = r[0],
                   .Def = "FOREIGN KEY (" + r[1] + ") REFERENCES " + r[2] + " (" + r[3] +
                          ") ON DELETE " + r[4] + " ON UPDATE " + r[5]});
  }
  return out;
}

base::Result<void> Manager::AlterTableOptions(const std::string& identity,
                                              std::string_view database, std::string_view table,
                                              const TableOptions& o) const {
  return runAs(identity, TRY(myTableOptionsSQL(database, table, o)));
}

// These statements answer with a result set, which runAs would drop, so the query is made here.
// The server reports many problems with a table as rows, and those come back as text in a
// successful result. op is matched against the four words because it goes in as a bare keyword.
base::Result<std::string> Manager::MaintainTable(const std::string& identity,
                                                 std::string_view database,
                                                 std::string_view table,
                                                 std::string_view op) const {
  std::string o = myUpper(op);
  if (o != "OPTIMIZE" && o != "ANALYZE" && o != "CHECK" && o != "REPAIR")
    return base::Err("invalid maintenance operation");
  auto c = TRY(openAs(identity));
  auto r = TRY(c->Query(o + " TABLE " + tbl(database, table), {}, SIZE_MAX));
  auto at = [&](std::string_view name) -> int {
    for (size_t i = 0; r.Columns && i < r.Columns->size(); ++i) {
      if ((*r.Columns)[i] == name) return static_cast<int>(i);
    }
    return -1;
  };
  // Found by name, so the order of the columns does not matter. A missing one gives -1, which cell
  // turns into an empty string.
  int type = at("Msg_type"), text = at("Msg_text");
  std::vector<std::string> lines;
  for (const auto& row : *r.Rows) {
    auto cell = [&](int i) {
      return i >= 0 && static_cast<size_t>(i) < row.size() && row[i] ? *row[i] : std::string();
    };
    // A row with status and OK becomes "status: OK". The trim removes the blank that an empty text
    // leaves at the end.
    lines.push_back(std::string(base::TrimSpace(cell(type) + ": " + cell(text))));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// expr goes between the parentheses as it stands; a blank one is refused here because CHECK () is
// not valid SQL. Without a name the server makes one up.
base::Result<void> Manager::AddCheck(const std::string& identity, std::string_view database,
                                     std::string_view table, std::string_view name,
                                     std::string_view expr) const {
  if (base::TrimSpace(expr).empty()) return base::Err("enter a check expression");
  if (!name.empty() && !myName(name)) return base::Err("invalid constraint name");
  std::string sql = "ALTER TABLE " + tbl(database, table) + " ADD ";
  if (!name.empty()) sql += "CONSTRAINT " + ident(name) + " ";
  return runAs(identity, sql + "CHECK (" + std::string(expr) + ")");
}

base::Result<void> Manager::DropCheck(const std::string& identity, std::string_view database,
                                      std::string_view table, std::string_view name) const {
  if (!myName(name)) return base::Err("invalid constraint name");
  // DROP CONSTRAINT, which MariaDB and MySQL 8 both read (MariaDB has no DROP CHECK).
  return runAs(identity,
               "ALTER TABLE " + tbl(database, table) + " DROP CONSTRAINT " + ident(name));
}

// Uses ForeignKey as a plain pair of name and definition: the clause a > 0 gives the Def CHECK a >
// 0. The join with TABLE_CONSTRAINTS supplies the table that each check belongs to, by which the
// rows are filtered.
base::Result<std::vector<ForeignKey>> Manager::ListChecks(const std::string& identity,
                                                          std::string_view database,
                                                          std::string_view table) const {
  auto rows = TRY(designRows(
      identity,
      "SELECT cc.CONSTRAINT_NAME, cc.CHECK_CLAUSE FROM information_schema.CHECK_CONSTRAINTS cc "
      "JOIN information_schema.TABLE_CONSTRAINTS tc ON "
      "tc.CONSTRAINT_SCHEMA=cc.CONSTRAINT_SCHEMA AND tc.CONSTRAINT_NAME=cc.CONSTRAINT_NAME "
      "WHERE tc.TABLE_SCHEMA=? AND tc.TABLE_NAME=?",
      {std::string(database), std::string(table)}));
  std::vector<ForeignKey> out;
  for (const auto& r : rows) {
    if (r.size() == 2) out.push_back({.Name = r[0], .Def = "CHECK " + r[1]});
  }
  return out;
}

}  // namespace panel::db
