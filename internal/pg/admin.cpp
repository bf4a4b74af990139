// The PostgreSQL studio's table design: the statement texts built from the studio's forms
// (pure functions, checked before anything is sent) and the operations that run them under the
// caller's own identity; the CREATE TABLE text and the export through pg_dump.

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/db/admin.h"
#include "internal/db/dump.h"
#include "internal/pg/manager.h"
#include "internal/pg/sqlui.h"
#include "internal/pg/util.h"
#include "internal/system/process.h"

namespace panel::pg {

namespace {

// Trims and lowers a form value. Names pass through it before validName and quoteIdent, so "
// Users" and "users" give the same identifier and new objects get lower-case names. The cast to
// unsigned char is required: a negative char is undefined behaviour for tolower.
std::string designLower(std::string_view s) {
  std::string out(base::TrimSpace(s));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string designUpper(std::string_view s) {
  std::string out(base::TrimSpace(s));
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// "(?i)^[a-z][a-z0-9_ ]*$": "integer", "double precision".
bool typeName(std::string_view t) {
  // The first character must be a letter, so an empty text, a digit or a leading blank is refused
  // here.
  if (t.empty() || !std::isalpha(static_cast<unsigned char>(t[0]))) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ' ';
  });
}

// Type arguments ("100", "10,2"): digits, letters, "_", ",", blanks, quotes and parentheses,
// with every quote closed and every parenthesis matched, so that the arguments stay inside the
// type's own parentheses.
bool typeArgs(std::string_view s) {
  // depth counts the open parentheses; quote holds the character that opened the current quoted
  // part, or 0 outside one.
  int depth = 0;
  char quote = 0;
  for (char c : s) {
    // Inside quotes any character passes, so the parenthesis in 'a)b' does not change depth. A
    // doubled quote, as in 'it''s', closes and opens again at once.
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // The count alone would accept "10)(", which ends at 0 but closes the type's own parenthesis
      // first; going below 0 refuses it at the ")".
      if (--depth < 0) return false;
    } else if (!std::isalnum(static_cast<unsigned char>(c)) && c != ',' && c != '_' && c != ' ' &&
               c != '-') {
      // A semicolon outside quotes ends up here, for example. A minus sign passes, so a scale such
      // as "5,-2" is accepted.
      return false;
    }
  }
  return depth == 0 && quote == 0;
}

// "^[A-Za-z0-9_.-]+$" (collation names).
bool identWord(std::string_view s) {
  // The dot is allowed for names such as en_US.utf8. The callers quote the result as one
  // identifier, so it does not separate a schema from a name.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
  });
}

}  // namespace

// The flag tells whether there is a default at all: a blank field gives false, so no DEFAULT
// clause is written and the column does not get the empty string. With expr the text is taken as
// SQL just as it was entered.
std::pair<std::string, bool> pgDefaultValue(std::string_view def, bool expr) {
  std::string_view t = base::TrimSpace(def);
  if (t.empty()) return {"", false};
  if (expr) return {std::string(def), true};
  std::string u = designUpper(t);
  static constexpr std::string_view kWords[] = {"NULL",         "NOW()",
                                                "CURRENT_DATE", "CURRENT_TIME",
                                                "CURRENT_TIMESTAMP", "GEN_RANDOM_UUID()"};
  // Known words match in any case and lose their outer blanks: " now() " gives NOW() unquoted,
  // where a literal would store the text.
  if (std::find(std::begin(kWords), std::end(kWords), u) != std::end(kWords)) return {u, true};
  // Quotes the text as entered, blanks included. A number becomes a literal too, '5' for 5, which
  // PostgreSQL converts to the column's type.
  return {quoteLiteral(def), true};
}

// For an auto-increment column the entered type only picks the width: bigint gives bigserial,
// smallint gives smallserial, and anything else, even an empty type, gives serial. Other types
// must pass typeName, as they enter the statement unquoted.
base::Result<std::string> uiResolveType(const UINewColumn& c) {
  std::string t = designLower(c.Type);
  if (c.AutoIncrement) {
    if (t == "bigint" || t == "bigserial") {
      t = "bigserial";
    } else if (t == "smallint" || t == "smallserial") {
      t = "smallserial";
    } else {
      t = "serial";
    }
  }
  if (!typeName(t)) return base::Err("invalid type for {}", base::Quote(c.Name));
  // The serial types take no arguments, so a length entered beside auto-increment is ignored.
  // Otherwise "varchar" with "100" gives varchar(100).
  if (!c.Length.empty() && !c.AutoIncrement) {
    if (!typeArgs(c.Length)) return base::Err("invalid length/values for {}", base::Quote(c.Name));
    t += "(" + c.Length + ")";
  }
  return t;
}

// Builds the column's text for both CREATE TABLE and ADD COLUMN: name, type, collation, then
// either the generated expression or nullability and default, then the check. The generated and
// check expressions go in as entered, inside parentheses. Errors quote the name as the user typed
// it.
base::Result<std::string> uiColumnDef(const UINewColumn& c) {
  std::string name = designLower(c.Name);
  if (!validName(name)) return base::Err("invalid column name {}", base::Quote(c.Name));
  std::string def = quoteIdent(name) + " " + TRY(uiResolveType(c));
  if (!c.Collation.empty()) {
    if (!identWord(c.Collation)) return base::Err("invalid collation for {}", base::Quote(c.Name));
    def += " COLLATE " + quoteIdent(c.Collation);
  }
  // PostgreSQL refuses a column that has both a generated expression and a default, so a generated
  // one ignores Default and Null.
  if (!c.Generated.empty()) {
    def += " GENERATED ALWAYS AS (" + c.Generated + ") STORED";
  } else {
    def += c.Null ? " NULL" : " NOT NULL";
    // A serial type brings its own default from a sequence, and a second DEFAULT clause would be
    // refused.
    if (auto [d, has] = pgDefaultValue(c.Default, c.DefaultExpr); has && !c.AutoIncrement)
      def += " DEFAULT " + d;
  }
  if (!c.Check.empty()) def += " CHECK (" + c.Check + ")";
  return def;
}

// Turns the form into one CREATE TABLE followed by the statements that cannot stand inside it. The
// first invalid column ends the build with its error, so no partial text is returned.
base::Result<std::string> uiCreateTableSQL(std::string_view name,
                                           const std::vector<UINewColumn>& cols) {
  std::string t = designLower(name);
  if (!validName(t)) return base::Err("invalid table name");
  if (cols.empty()) return base::Err("add at least one column");
  std::string T = uiTable(t);
  // items are the entries between the table's parentheses, pk and uniques join them after the
  // columns, and after holds the statements that follow the table.
  std::vector<std::string> items, pk, uniques, after;
  for (const UINewColumn& c : cols) {
    items.push_back(TRY(uiColumnDef(c)));
    std::string q = quoteIdent(designLower(c.Name));
    if (c.Index == "PRIMARY") {
      // Key columns are collected because a table has one primary key at most: marking "a" and "b"
      // gives the single entry PRIMARY KEY ("a", "b").
      pk.push_back(q);
    } else if (c.Index == "UNIQUE") {
      // Unlike the key columns, each marked column gets a constraint of its own, so two of them
      // are unique separately and not as a pair.
      uniques.push_back("UNIQUE (" + q + ")");
    } else if (c.Index == "INDEX") {
      // PostgreSQL has no index clause inside CREATE TABLE, so this becomes a statement of its
      // own. It carries no index name, and the server picks one.
      after.push_back("CREATE INDEX ON " + T + " (" + q + ");");
    }
    if (!c.Comment.empty())
      after.push_back("COMMENT ON COLUMN " + T + "." + q + " IS " + quoteLiteral(c.Comment) + ";");
  }
  if (!pk.empty()) items.push_back(fmt::format("PRIMARY KEY ({})", fmt::join(pk, ", ")));
  items.insert(items.end(), uniques.begin(), uniques.end());
  // The index and comment statements name the new table and therefore must follow it.
  return fmt::format("CREATE TABLE {} (\n  {}\n);\n{}", T, fmt::join(items, ",\n  "),
                     fmt::join(after, "\n"));
}

// Writes the column's complete state, not just what changed: type, nullability, default and
// comment are set on every call. A caller must pass the values to keep as well, since an empty
// default or comment removes the existing one.
base::Result<std::string> uiModifyColumnSQL(std::string_view table, std::string_view oldName,
                                            const UINewColumn& c) {
  std::string n = designLower(c.Name);
  if (!validName(n)) return base::Err("invalid column name");
  std::string type = designLower(c.Type);
  if (!typeName(type)) return base::Err("invalid type");
  if (!c.Length.empty() && typeArgs(c.Length)) type += "(" + c.Length + ")";
  std::string collate;
  if (!c.Collation.empty() && identWord(c.Collation)) collate = " COLLATE " + quoteIdent(c.Collation);
  std::string T = uiTable(table), N = quoteIdent(n);
  std::vector<std::string> out;
  // The rename has to come first, because the later statements use the new name.
  if (designLower(oldName) != n)
    out.push_back("ALTER TABLE " + T + " RENAME COLUMN " + quoteIdent(oldName) + " TO " + N + ";");
  // The explicit cast allows changes for which PostgreSQL has no automatic conversion, such as
  // text to integer. A value that does not convert makes the statement fail.
  out.push_back("ALTER TABLE " + T + " ALTER COLUMN " + N + " TYPE " + type + collate + " USING " +
                N + "::" + type + ";");
  // SET NOT NULL fails while the column still holds a null.
  out.push_back("ALTER TABLE " + T + " ALTER COLUMN " + N +
                (c.Null ? " DROP NOT NULL;" : " SET NOT NULL;"));
  if (auto [d, has] = pgDefaultValue(c.Default, c.DefaultExpr); has) {
    out.push_back("ALTER TABLE " + T + " ALTER COLUMN " + N + " SET DEFAULT " + d + ";");
  } else {
    out.push_back("ALTER TABLE " + T + " ALTER COLUMN " + N + " DROP DEFAULT;");
  }
  // IS NULL removes a comment in PostgreSQL, so clearing the form field clears the stored text.
  out.push_back("COMMENT ON COLUMN " + T + "." + N + " IS " +
                (c.Comment.empty() ? std::string("NULL") : quoteLiteral(c.Comment)) + ";");
  return fmt::format("{}", fmt::join(out, "\n"));
}

// Checks and quotes a column list for indexes and foreign keys, keeping its order, which decides
// how an index can be used and which columns of a foreign key belong together. One bad name
// refuses the list, and so does an empty one, since "()" is not valid SQL.
base::Result<std::vector<std::string>> qidCols(const std::vector<std::string>& cols) {
  if (cols.empty()) return base::Err("choose at least one column");
  std::vector<std::string> out;
  for (const std::string& c : cols) {
    std::string n = designLower(c);
    if (!validName(n)) return base::Err("invalid column {}", base::Quote(c));
    out.push_back(quoteIdent(n));
  }
  return out;
}

// Gives the USING clause with its leading blank, or an empty string for btree, which is
// PostgreSQL's default. The method enters the statement unquoted, so only the names listed here
// pass: "GIN" gives " USING gin".
base::Result<std::string> pgIndexMethod(std::string_view method) {
  std::string m = designLower(method);
  if (m.empty() || m == "btree") return std::string();
  static constexpr std::string_view kMethods[] = {"gin", "gist", "brin", "hash", "spgist"};
  if (std::find(std::begin(kMethods), std::end(kMethods), m) == std::end(kMethods))
    return base::Err("invalid index method {}", base::Quote(method));
  return " USING " + m;
}

// Builds CREATE INDEX from checked parts. With an empty name the clause is left out and PostgreSQL
// names the index. Whether the method supports a unique index is left to the server, which refuses
// one for gin, for example.
base::Result<std::string> pgIndexSQL(std::string_view table, std::string_view name,
                                     std::string_view method, const std::vector<std::string>& cols,
                                     bool unique) {
  auto q = TRY(qidCols(cols));
  std::string using_ = TRY(pgIndexMethod(method));
  std::string out = unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
  if (!name.empty()) {
    std::string n = designLower(name);
    if (!validName(n)) return base::Err("invalid index name {}", base::Quote(name));
    out += quoteIdent(n) + " ";
  }
  return out + "ON " + uiTable(table) + using_ + fmt::format(" ({})", fmt::join(q, ", "));
}

// Builds the ALTER TABLE for a foreign key. The two lists are paired by position, the first column
// with the first referenced one, and their lengths are not compared here; the server refuses
// unequal ones. An unnamed constraint gets its name from PostgreSQL.
base::Result<std::string> pgForeignKeySQL(std::string_view table, std::string_view name,
                                          const std::vector<std::string>& cols,
                                          std::string_view refTable,
                                          const std::vector<std::string>& refCols,
                                          std::string_view onDelete, std::string_view onUpdate) {
  auto q = TRY(qidCols(cols));
  auto rq = TRY(qidCols(refCols));
  std::string rt = designLower(refTable);
  if (!validName(rt)) return base::Err("invalid referenced table {}", base::Quote(refTable));
  // The clause words are passed with a leading blank, since the results are appended directly
  // behind the closing parenthesis.
  std::string del = TRY(db::myFKAction(" ON DELETE ", onDelete));
  std::string upd = TRY(db::myFKAction(" ON UPDATE ", onUpdate));
  std::string out = "ALTER TABLE " + uiTable(table) + " ADD ";
  if (!name.empty()) {
    std::string n = designLower(name);
    if (!validName(n)) return base::Err("invalid constraint name {}", base::Quote(name));
    out += "CONSTRAINT " + quoteIdent(n) + " ";
  }
  return out + fmt::format("FOREIGN KEY ({}) REFERENCES {} ({})", fmt::join(q, ", "), uiTable(rt),
                           fmt::join(rq, ", ")) +
         del + upd;
}

// Builds the pg_dump arguments for a whole database or, with a table given, for that one. The
// password is not among them: toolEnv supplies it.
std::vector<std::string> uiExportArgs(const Identity& id, std::string_view database,
                                      std::string_view table, const UIExportOptions& o,
                                      std::string_view encoding) {
  std::vector<std::string> args = {"-h", std::string(kSocketDir), "-p", std::to_string(kPort),
                                   "-U", id.Admin ? "postgres" : id.Role, "--no-owner",
                                   "--no-privileges"};
  // The switches narrow the dump, so each one is added when the other half is not wanted. With
  // Structure and Data both set neither appears and pg_dump writes both.
  if (!o.Structure) args.push_back("--data-only");
  if (!o.Data) args.push_back("--schema-only");
  // pg_dump accepts --if-exists only together with --clean, so the two are added as a pair.
  if (o.Drop) {
    args.push_back("--clean");
    args.push_back("--if-exists");
  }
  // Creating the database belongs to a dump of the whole database, so the option is ignored when a
  // table is given.
  if (o.CreateDB && table.empty()) args.push_back("--create");
  if (!encoding.empty()) args.push_back("--encoding=" + std::string(encoding));
  if (!table.empty()) {
    args.push_back("-t");
    args.push_back(uiTable(table));
  }
  // The database as a connection string that names only it: a name that looks like one
  // ("host=...") can send the client nowhere else.
  args.push_back("dbname=" + uiConnValue(database));
  return args;
}

// Quotes a value by the rules of libpq connection strings, which differ from those of SQL: a quote
// or backslash gets a backslash before it. The name it's becomes 'it\'s', and an empty value
// becomes ''.
std::string uiConnValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// ---- the operations ----

namespace {

// The way to the server for the statements that change something here. It drops whatever UIQuery
// returns on success and passes on just its error.
base::Result<void> runDesign(const Manager& m, const Identity& id, std::string_view db,
                             std::string_view sql) {
  TRY(m.UIQuery(id, db, sql));
  return {};
}

// The environment of a client tool for the identity: the password through PGPASSWORD only.
std::vector<std::string> toolEnv(const Identity& id) {
  // Starts from the inherited environment, so that the tool keeps settings such as its search
  // path. An environment variable keeps the password off the command line, which other users of
  // the machine can list. An admin connects as postgres and gets no password here.
  std::vector<std::string> env = system::inheritedEnv();
  if (!id.Admin) env = system::mergeEnv(env, {"PGPASSWORD=" + id.Password});
  return env;
}

}  // namespace

base::Result<void> Manager::UICreateTable(const Identity& id, std::string_view db,
                                          std::string_view name,
                                          const std::vector<UINewColumn>& cols) const {
  // TRY returns the builder's error before runDesign is called, so an invalid form sends nothing.
  return runDesign(*this, id, db, TRY(uiCreateTableSQL(name, cols)));
}

base::Result<void> Manager::UIModifyColumn(const Identity& id, std::string_view db,
                                           std::string_view table, std::string_view oldName,
                                           const UINewColumn& c) const {
  return runDesign(*this, id, db, TRY(uiModifyColumnSQL(table, oldName, c)));
}

base::Result<void> Manager::UIRenameTable(const Identity& id, std::string_view db,
                                          std::string_view table, std::string_view newName) const {
  std::string n = designLower(newName);
  if (!validName(n)) return base::Err("invalid table name");
  // RENAME TO takes a bare name, because a rename cannot move a table to another schema; hence
  // quoteIdent here and not uiTable.
  return runDesign(*this, id, db, "ALTER TABLE " + uiTable(table) + " RENAME TO " + quoteIdent(n));
}

// INCLUDING ALL brings along defaults, checks and indexes, but LIKE never copies foreign keys. The
// default of a serial column is copied as it is, so the copy draws its numbers from the sequence
// of the source table.
base::Result<void> Manager::UICopyTable(const Identity& id, std::string_view db, bool withData,
                                        std::string_view table, std::string_view newName) const {
  std::string n = designLower(newName);
  if (!validName(n)) return base::Err("invalid table name");
  std::string sql =
      "CREATE TABLE " + uiTable(n) + " (LIKE " + uiTable(table) + " INCLUDING ALL);";
  if (withData) sql += "\nINSERT INTO " + uiTable(n) + " SELECT * FROM " + uiTable(table) + ";";
  return runDesign(*this, id, db, sql);
}

base::Result<void> Manager::UIAddColumn(const Identity& id, std::string_view db,
                                        std::string_view table, const UINewColumn& c) const {
  // A NOT NULL column without a default is refused by PostgreSQL when the table already has rows.
  return runDesign(*this, id, db, "ALTER TABLE " + uiTable(table) + " ADD COLUMN " + TRY(uiColumnDef(c)));
}

base::Result<void> Manager::UIDropColumn(const Identity& id, std::string_view db,
                                         std::string_view table, std::string_view column) const {
  // The column is quoted as given, without lowering it, so that a column with capitals can be
  // dropped as well. Without CASCADE the server refuses while a view or another table's foreign
  // key depends on it.
  return runDesign(*this, id, db, "ALTER TABLE " + uiTable(table) + " DROP COLUMN " + quoteIdent(column));
}

base::Result<void> Manager::UIAddIndex(const Identity& id, std::string_view db, bool unique,
                                       std::string_view table, std::string_view name,
                                       std::string_view method,
                                       const std::vector<std::string>& cols) const {
  return runDesign(*this, id, db, TRY(pgIndexSQL(table, name, method, cols, unique)));
}

base::Result<void> Manager::UIDropIndex(const Identity& id, std::string_view db,
                                        std::string_view name) const {
  // An index has a name of its own within the schema, so no table is needed. The server refuses to
  // drop one that backs a primary key or a unique constraint.
  return runDesign(*this, id, db, "DROP INDEX " + uiTable(name));
}

base::Result<void> Manager::UIAddForeignKey(const Identity& id, std::string_view db,
                                            std::string_view table, std::string_view name,
                                            const std::vector<std::string>& cols,
                                            std::string_view refTable,
                                            const std::vector<std::string>& refCols,
                                            std::string_view onDelete,
                                            std::string_view onUpdate) const {
  return runDesign(*this, id, db,
                   TRY(pgForeignKeySQL(table, name, cols, refTable, refCols, onDelete, onUpdate)));
}

base::Result<void> Manager::UIDropForeignKey(const Identity& id, std::string_view db,
                                             std::string_view table, std::string_view name) const {
  // The check runs on the lowered name but the statement uses the name as given, so a constraint
  // with capitals is still found.
  if (!validName(designLower(name))) return base::Err("invalid constraint name");
  return runDesign(*this, id, db,
                   "ALTER TABLE " + uiTable(table) + " DROP CONSTRAINT " + quoteIdent(name));
}

namespace {

// Reads the constraints of one kind from the catalog, for tables in the public schema only. The
// kind is formatted into the text and comes from the two callers below as a fixed letter; the
// table name travels as a parameter. An unknown table gives an empty list and not an error.
base::Result<std::vector<UIForeignKey>> constraintsOf(const Identity& id, std::string_view db,
                                                      std::string_view table, char type) {
  auto c = TRY(uiConnect(uiDeadline(std::chrono::seconds(30)), id, db));
  auto r = TRY(c->Query(fmt::format("SELECT con.conname, pg_get_constraintdef(con.oid) FROM "
                                    "pg_constraint con JOIN pg_class rel ON rel.oid=con.conrelid "
                                    "JOIN pg_namespace n ON n.oid=rel.relnamespace WHERE "
                                    "con.contype='{}' AND n.nspname=$1 AND rel.relname=$2 ORDER "
                                    "BY con.conname",
                                    type),
                        {"public", std::string(table)}, SIZE_MAX));
  std::vector<UIForeignKey> out;
  for (const auto& row : *r.Rows) {
    // A row is used only when both values are present, since dereferencing a null one would be
    // undefined.
    if (row.size() == 2 && row[0] && row[1]) out.push_back({.Name = *row[0], .Def = *row[1]});
  }
  return out;
}

}  // namespace

base::Result<std::vector<UIForeignKey>> Manager::UIForeignKeys(const Identity& id,
                                                               std::string_view db,
                                                               std::string_view table) const {
  // "f" is the catalog's letter for foreign keys; UIChecks passes "c" for check constraints.
  return constraintsOf(id, db, table, 'f');
}

base::Result<std::vector<UIForeignKey>> Manager::UIChecks(const Identity& id, std::string_view db,
                                                          std::string_view table) const {
  return constraintsOf(id, db, table, 'c');
}

base::Result<void> Manager::UIDropTable(const Identity& id, std::string_view db,
                                        std::string_view table) const {
  // Has no CASCADE, so the server refuses while another table's foreign key or a view refers to
  // the table.
  return runDesign(*this, id, db, "DROP TABLE " + uiTable(table));
}

base::Result<void> Manager::UITruncateTable(const Identity& id, std::string_view db,
                                            std::string_view table) const {
  // The server refuses this for a table that another table's foreign key refers to, even when that
  // other table is empty.
  return runDesign(*this, id, db, "TRUNCATE TABLE " + uiTable(table));
}

base::Result<void> Manager::UIAlterTableComment(const Identity& id, std::string_view db,
                                                std::string_view table,
                                                std::string_view comment) const {
  // A comment of blanks only counts as empty and removes the stored one.
  std::string value = base::TrimSpace(comment).empty() ? "NULL" : quoteLiteral(comment);
  return runDesign(*this, id, db, "COMMENT ON TABLE " + uiTable(table) + " IS " + value);
}

// The operation is matched against three words and replaced by fixed SQL, so the caller's text
// never enters the statement. It is sent as a single statement, which VACUUM needs because it
// cannot run inside a transaction block.
base::Result<void> Manager::UIMaintain(const Identity& id, std::string_view db,
                                       std::string_view table, std::string_view op) const {
  std::string o = designLower(op);
  std::string words = o == "vacuum"    ? "VACUUM"
                      : o == "analyze" ? "ANALYZE"
                      : o == "reindex" ? "REINDEX TABLE"
                                       : "";
  if (words.empty()) return base::Err("invalid maintenance operation");
  return runDesign(*this, id, db, words + " " + uiTable(table));
}

base::Result<void> Manager::UIAddCheck(const Identity& id, std::string_view db,
                                       std::string_view table, std::string_view name,
                                       std::string_view expr) const {
  // A blank expression is refused here, as "CHECK ()" would be a syntax error. The server tests a
  // new check against the existing rows and refuses it when one of them fails.
  if (base::TrimSpace(expr).empty()) return base::Err("enter a check expression");
  std::string sql = "ALTER TABLE " + uiTable(table) + " ADD ";
  if (!name.empty()) {
    std::string n = designLower(name);
    if (!validName(n)) return base::Err("invalid constraint name");
    sql += "CONSTRAINT " + quoteIdent(n) + " ";
  }
  return runDesign(*this, id, db, sql + "CHECK (" + std::string(expr) + ")");
}

// PostgreSQL has no statement that prints a table's definition, so the text comes from a
// schema-only pg_dump of that one table. The dump is held in memory and returned whole.
base::Result<std::string> Manager::UIShowCreate(const Identity& id, std::string_view db,
                                                std::string_view table) const {
  // Without a role there is no name to connect with, so this ends before pg_dump is started.
  if (!id.Admin && id.Role.empty()) return base::Err("{}", kNoLoginRole);
  std::vector<std::string> args = {"-h", std::string(kSocketDir), "-p", std::to_string(kPort),
                                   "-U", id.Admin ? "postgres" : id.Role, "--schema-only",
                                   "--no-owner", "--no-privileges", "-t", uiTable(table),
                                   "dbname=" + uiConnValue(db.empty() ? "postgres" : db)};
  // The two streams are kept apart so that warnings do not end up inside the returned SQL.
  base::StringWriter out, errs;
  system::Cmd cmd{
      .Path = "pg_dump", .Args = args, .Env = toolEnv(id), .Stdout = &out, .Stderr = &errs};
  if (auto r = system::RunCmd(cmd); !r) {
    std::string_view e = base::TrimSpace(errs.str());
    // Prefers what pg_dump wrote itself; the error of RunCmd is used when it wrote nothing, for
    // example because it could not be started.
    return base::Err("pg_dump: {}", e.empty() ? r.error().message() : std::string(e));
  }
  return out.str();
}

// Picks the most telling line in three passes over the output, so a server error wins even when a
// general message stands above it. The first pass also cuts what precedes it: "pg_dump: error:
// query failed: ERROR: permission denied" gives "ERROR: permission denied". The last pass settles
// for the first line that is not blank; without one the result is empty.
std::string firstErrorLine(std::string_view output) {
  std::vector<std::string> lines = split(output, '\n');
  for (const std::string& l : lines) {
    if (size_t at = l.find("ERROR:"); at != std::string::npos)
      return std::string(base::TrimSpace(l.substr(at)));
  }
  for (const std::string& l : lines) {
    if (l.find("error:") != std::string::npos) return std::string(base::TrimSpace(l));
  }
  for (const std::string& l : lines) {
    if (!base::TrimSpace(l).empty()) return std::string(base::TrimSpace(l));
  }
  return "";
}

// Streams the dump to out while pg_dump runs, so its size is not bound by memory. The price is
// that out may already hold part of a dump when an error is returned, and the caller must treat it
// as incomplete.
base::Result<void> Manager::UIExport(const Identity& id, std::string_view db,
                                     std::string_view table, const UIExportOptions& o,
                                     std::string_view encoding, bool gzip,
                                     base::Writer& out) const {
  if (!id.Admin && id.Role.empty()) return base::Err("{}", kNoLoginRole);
  // Declared before cmd because cmd keeps a pointer to it; it has to live until the process has
  // ended.
  std::optional<db::GzipWriter> gz;
  if (gzip) gz.emplace(&out);
  base::StringWriter errs;
  system::Cmd cmd{.Path = "pg_dump",
                  .Args = uiExportArgs(id, db, table, o, encoding),
                  .Env = toolEnv(id),
                  .Stdout = gz ? static_cast<base::Writer*>(&*gz) : &out,
                  .Stderr = &errs};
  if (auto r = system::RunCmd(cmd); !r) {
    std::string_view e = base::TrimSpace(errs.str());
    return base::Err("pg_dump: {}", e.empty() ? r.error().message() : firstErrorLine(e));
  }
  // Completes the compressed stream after a successful dump. Its error counts as a failed export,
  // since the end of the data may not have been written.
  if (gz) TRY(gz->Finish());
  return {};
}

}  // namespace panel::pg
