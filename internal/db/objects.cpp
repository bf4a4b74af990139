// The SQL studio's object and administration views of the MySQL back end: views, triggers,
// routines and events of a database with their CREATE statements, the process list and the
// killing of one process, the foreign-key relations for the diagram and the identity's own
// grants; plus the table's CREATE statement and the storage engines. All run under the
// caller's identity: the server shows and allows what that identity's grants allow.

#include <array>
#include <string>

#include "internal/base/go_format.h"
#include "internal/db/manager.h"

namespace panel::db {
namespace {

// Each row ties the key that callers pass and receive to a listing query with one placeholder for
// the database name, and to the keyword that follows SHOW CREATE. The views point at string
// literals, which live as long as the program.
struct ObjectKind {
  std::string_view kind, list, create;
};

// Procedures and functions share information_schema.ROUTINES, so only ROUTINE_TYPE tells them
// apart. The array size is written out: a sixth kind needs it raised as well.
constexpr std::array<ObjectKind, 5> kKinds = {{
    {"views",
     "SELECT TABLE_NAME FROM information_schema.VIEWS WHERE TABLE_SCHEMA=? ORDER BY TABLE_NAME",
     "VIEW"},
    {"triggers",
     "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA=? ORDER BY "
     "TRIGGER_NAME",
     "TRIGGER"},
    {"procedures",
     "SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA=? AND "
     "ROUTINE_TYPE='PROCEDURE' ORDER BY ROUTINE_NAME",
     "PROCEDURE"},
    {"functions",
     "SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA=? AND "
     "ROUTINE_TYPE='FUNCTION' ORDER BY ROUTINE_NAME",
     "FUNCTION"},
    {"events",
     "SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA=? ORDER BY EVENT_NAME",
     "EVENT"},
}};

// The first column of every row that has one, NULLs left out.
std::vector<std::string> firstColumn(const QueryResult& r) {
  std::vector<std::string> out;
  if (!r.Rows) return out;
  for (const auto& row : *r.Rows) {
    // The cell is nullable, so it is tested before it is dereferenced; an empty row is passed over
    // the same way.
    if (!row.empty() && row[0]) out.push_back(*row[0]);
  }
  return out;
}

}  // namespace

// One connection serves the five listings. A kind gets a key only when it has names, so a database
// with two views and nothing else gives a map with the single key "views".
base::Result<std::map<std::string, std::vector<std::string>>> Manager::UIObjects(
    const std::string& identity, std::string_view database) const {
  auto c = TRY(openAs(identity));
  std::map<std::string, std::vector<std::string>> out;
  for (const ObjectKind& k : kKinds) {
    auto r = c->Query(k.list, {std::string(database)}, SIZE_MAX);
    // A failing listing skips just its own kind and the others are still returned. To the caller
    // that kind looks the same as one without objects.
    if (!r) continue;
    auto names = firstColumn(*r);
    if (!names.empty()) out[std::string(k.kind)] = std::move(names);
  }
  return out;
}

// SHOW CREATE takes an identifier, not a placeholder. The keyword therefore comes from the table
// above, never from the caller's text, and the name goes through qualified.
base::Result<std::string> Manager::UIObjectDDL(const std::string& identity,
                                               std::string_view database, std::string_view kind,
                                               std::string_view name) const {
  auto c = TRY(openAs(identity));
  const ObjectKind* k = nullptr;
  for (const ObjectKind& each : kKinds) {
    if (each.kind == kind) k = &each;
  }
  if (!k) return base::Err("unknown object kind {}", base::Quote(kind));
  auto r = TRY(c->Query("SHOW CREATE " + std::string(k->create) + " " + qualified(database, name)));
  if (!r.Rows || r.Rows->empty()) return base::Err("{} not found", name);
  const auto& row = r.Rows->front();
  // A short row or a NULL cell reads as empty text. The server sends NULL for a routine's body
  // when the identity may not see it, so that case returns an empty string, not an error.
  auto cell = [&](size_t i) { return i < row.size() && row[i] ? *row[i] : std::string(); };
  // A trigger's reply carries its statement in the third column (its creation time later on).
  if (kind == "triggers") return cell(2);
  // The statement's position differs by kind: second for a view, third for a procedure, fourth for
  // an event. The column is therefore found by its name.
  for (size_t i = 0; i < r.Columns->size(); ++i) {
    const std::string& col = (*r.Columns)[i];
    if (col.size() >= 6 && (col.starts_with("Create") || col.starts_with("create"))) return cell(i);
  }
  return row.empty() ? std::string() : cell(row.size() - 1);
}

// Without the PROCESS privilege the server lists only the identity's own threads. COALESCE turns
// the nullable columns into empty text, and a running statement is cut to 2000 characters.
base::Result<std::vector<UIProcess>> Manager::UIProcesses(const std::string& identity) const {
  auto c = TRY(openAs(identity));
  auto r = TRY(c->Query(
      "SELECT ID, USER, HOST, COALESCE(DB,''), COMMAND, TIME, COALESCE(STATE,''), "
      "COALESCE(LEFT(INFO,2000),'') FROM information_schema.PROCESSLIST ORDER BY TIME DESC",
      {}, SIZE_MAX));
  std::vector<UIProcess> out;
  for (const auto& row : *r.Rows) {
    // The cells are assigned by position below, so the order of the SELECT list must stay in step
    // with the fields of UIProcess.
    if (row.size() != 8) continue;
    auto v = [&](size_t i) { return row[i] ? *row[i] : std::string(); };
    out.push_back({v(0), v(1), v(2), v(3), v(4), v(5), v(6), v(7)});
  }
  return out;
}

// The id is pasted into the statement, so it must consist of digits alone: "42" becomes "KILL 42",
// while "", "-1" and "4 2" are refused before a connection is opened.
base::Result<void> Manager::UIKill(const std::string& identity, std::string_view id) const {
  if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos)
    return base::Err("invalid process id");
  auto c = TRY(openAs(identity));
  TRY(c->Exec("KILL " + std::string(id)));
  return {};
}

// The two queries fail independently, each leaving its own list empty; only a failed connection is
// returned as an error.
base::Result<std::pair<std::vector<std::string>, std::vector<UIRelation>>> Manager::UIRelations(
    const std::string& identity, std::string_view database) const {
  auto c = TRY(openAs(identity));
  std::vector<std::string> tables;
  if (auto r = c->Query("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA=? AND "
                        "TABLE_TYPE='BASE TABLE' ORDER BY TABLE_NAME",
                        {std::string(database)}, SIZE_MAX))
    tables = firstColumn(*r);
  std::vector<UIRelation> rels;
  // The view has one row per key column, so a foreign key over two columns gives two relations.
  // Primary and unique keys have no referenced table and are filtered out.
  if (auto r = c->Query("SELECT TABLE_NAME, COLUMN_NAME, REFERENCED_TABLE_NAME, "
                        "REFERENCED_COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE "
                        "TABLE_SCHEMA=? AND REFERENCED_TABLE_NAME IS NOT NULL",
                        {std::string(database)}, SIZE_MAX)) {
    for (const auto& row : *r->Rows) {
      if (row.size() != 4 || !row[0] || !row[1] || !row[2] || !row[3]) continue;
      rels.push_back({*row[0], *row[1], *row[2], *row[3]});
    }
  }
  return std::pair{std::move(tables), std::move(rels)};
}

base::Result<std::vector<std::string>> Manager::UIGrants(const std::string& identity) const {
  auto c = TRY(openAs(identity));
  // SHOW GRANTS without a FOR clause describes the connected account, one grant per single-column
  // row.
  return firstColumn(TRY(c->Query("SHOW GRANTS", {}, SIZE_MAX)));
}

base::Result<std::string> Manager::ShowCreate(const std::string& identity,
                                              std::string_view database,
                                              std::string_view table) const {
  auto c = TRY(openAs(identity));
  auto r = TRY(c->Query("SHOW CREATE TABLE " + qualified(database, table)));
  // The reply holds the table's name first and its statement second, hence the demand for two
  // cells.
  if (!r.Rows || r.Rows->empty() || r.Rows->front().size() < 2 || !r.Rows->front()[1])
    return base::Err("SHOW CREATE TABLE gave no statement");
  return *r.Rows->front()[1];
}

// There is no error to return: a failed connection or query gives the fixed pair instead.
std::vector<std::string> Manager::Engines(const std::string& identity) const {
  std::vector<std::string> fallback = {"InnoDB", "MyISAM"};
  auto c = openAs(identity);
  if (!c) return fallback;
  auto r = (*c)->Query("SHOW ENGINES", {}, SIZE_MAX);
  if (!r) return fallback;
  std::vector<std::string> out;
  for (const auto& row : *r->Rows) {
    // The default engine is marked DEFAULT instead of YES, so both values have to be accepted or
    // it would be missing.
    if (row.size() >= 2 && row[0] && row[1] && (*row[1] == "YES" || *row[1] == "DEFAULT"))
      out.push_back(*row[0]);
  }
  return out;
}

}  // namespace panel::db
