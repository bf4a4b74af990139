/*
 * Answers the JSON API behind the MySQL studio. One handler checks that a server is installed and
 * that the session may use it, takes the operation name from the URL path, and walks a chain of
 * comparisons until one matches and returns. The session's MySQL identity is worked out once and
 * passed to nearly every manager call, so the database server itself sees who is asking. Reads
 * take their arguments from request parameters and writes mostly from a request body, while export
 * and import stream files.
 */
#include "internal/server/sqlstudio/sql_api.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/httpd/mux.h"
#include "internal/server/databases/download.h"
#include "internal/server/facts.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/server/sqlstudio/sql.h"
#include "internal/server/sqlstudio/studio_json.h"

namespace panel::server {

using namespace studiojson;

namespace {

constexpr std::string_view kPrefix = "/app/sql/";
// 256 << 20 is 268435456 bytes, or 256 MiB. The shift is done in int before it widens to int64_t,
// so a value such as 2048 << 20 would not fit.
constexpr int64_t kUploadMemory = 256 << 20;

// Built on the first call and then shared by reference. The list is only sent out by "meta";
// column definitions in request bodies are not compared with it here.
const std::vector<std::string>& typeNames() {
  static const std::vector<std::string> names = {
      "INT",        "TINYINT",  "SMALLINT", "MEDIUMINT", "BIGINT",   "DECIMAL",  "FLOAT",
      "DOUBLE",     "BIT",      "BOOLEAN",  "CHAR",      "VARCHAR",  "TINYTEXT", "TEXT",
      "MEDIUMTEXT", "LONGTEXT", "BINARY",   "VARBINARY", "TINYBLOB", "BLOB",     "MEDIUMBLOB",
      "LONGBLOB",   "DATE",     "DATETIME", "TIMESTAMP", "TIME",     "YEAR",     "ENUM",
      "SET",        "JSON",     "GEOMETRY", "POINT"};
  return names;
}

// A column definition of a request body.
db::NewColumn myNewColumn(const Body& b) {
  // Designated initializers have to follow the declaration order of db::NewColumn, so a new field
  // must go in at its matching place. Create-table, modify-column and add-column all build their
  // columns here.
  return {.Name = b.str("name"),
          .Type = b.str("type"),
          .Length = b.str("length"),
          .Default = b.str("default"),
          .DefaultExpr = b.flag("defaultExpr"),
          .Comment = b.str("comment"),
          .Null = b.flag("null"),
          .AutoIncrement = b.flag("ai"),
          .Index = b.str("index"),
          .Unsigned = b.flag("unsigned"),
          .Zerofill = b.flag("zerofill"),
          .Collation = b.str("collation"),
          .OnUpdate = b.flag("onUpdate"),
          .Generated = b.str("generated"),
          .GeneratedStored = b.flag("generatedStored"),
          .Check = b.str("check")};
}

Body myMember(const Body& b, std::string_view key) {
  const json* v = b.find(key);
  // A missing key yields an empty object, so callers can read fields from the result without
  // testing a pointer.
  return Body(v ? *v : json::object());
}

std::vector<std::string> myStrings(const Body& b, std::string_view key) {
  std::vector<std::string> out;
  const json* v = b.find(key);
  // A missing key or a value that is not an array gives an empty list, not an error.
  if (!v || !v->is_array()) return out;
  for (const json& item : *v) {
    // Other kinds of item are dropped and leave no gap: ["a", 5, "b"] becomes "a", "b".
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::string constraintsJSON(const base::Result<std::vector<db::ForeignKey>>& list) {
  json out = json::array();
  // A failed lookup comes out as an empty array, so the caller's larger reply can still be sent.
  if (list) {
    for (const db::ForeignKey& f : *list) out.push_back({{"name", f.Name}, {"def", f.Def}});
  }
  // With the replace handler, bytes that are not valid UTF-8 turn into replacement characters; the
  // default handler would throw on them.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

void SQLAPI::handleSQLAPI(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s) {
  if (!deps.mysql.Installed().second) return fail(w, "no SQL server installed");
  if (!s.IsAdmin() && !deps.kit.navPerms(s)["mysql"]) return fail(w, "forbidden");
  std::string_view op = r.URL.Path;
  // Cuts by length without comparing the text. "/app/sql/dbs" leaves "dbs"; the min matters for a
  // path shorter than the nine-character prefix, where removing more than is there would be
  // undefined. Such a path leaves an empty name, which matches no branch and ends in the 404.
  op.remove_prefix(std::min(op.size(), kPrefix.size()));
  const std::string identity = dbDefaultsFor(s);
  // Only an administrator may narrow by account; the parameter is ignored for other sessions.
  // "dbs" is the one operation that uses it.
  const std::string scope = s.IsAdmin() ? param(r, "user") : "";
  db::Manager& m = deps.mysql;
  // Shared ending for reads: a failure becomes the error reply and the writer is not run, so each
  // writer can assume it has a value.
  auto reply = [&](const auto& result, auto&& write) {
    if (!result) return fail(w, result.error().message());
    write(*result);
  };

  // The object and administration views.
  if (op == "er") {
    return reply(m.UIRelations(identity, param(r, "db")), [&](const auto& er) {
      // The two halves of the pair are encoded separately and spliced into one object.
      writeJSONText(w, 0,
                    "{\"tables\":" + codec::EncodeJSON(er.first) +
                        ",\"relations\":" + codec::EncodeJSON(er.second) + "}");
    });
  }
  if (op == "kill") {
    Body b(r);
    auto killed = m.UIKill(identity, b.str("id"));
    if (!killed) return fail(w, killed.error().message());
    return ok(w);
  }
  if (op == "grants") {
    return reply(m.UIGrants(identity), [&](const auto& g) {
      writeJSON(w, std::map<std::string, std::vector<std::string>>{{"grants", g}});
    });
  }
  if (op == "objects") {
    return reply(m.UIObjects(identity, param(r, "db")), [&](const auto& o) {
      writeJSONText(w, 0, "{\"objects\":" + codec::EncodeJSON(o) + "}");
    });
  }
  if (op == "object-ddl") {
    return reply(m.UIObjectDDL(identity, param(r, "db"), param(r, "kind"), param(r, "name")),
                 [&](const auto& ddl) {
                   writeJSON(w, std::map<std::string, std::string>{{"ddl", ddl}});
                 });
  }
  if (op == "processlist") {
    return reply(m.UIProcesses(identity), [&](const auto& p) {
      writeJSONText(w, 0, "{\"processes\":" + codec::EncodeJSON(p) + "}");
    });
  }
  if (op == "show-create") {
    return reply(m.ShowCreate(identity, param(r, "db"), param(r, "table")), [&](const auto& ddl) {
      writeJSON(w, std::map<std::string, std::string>{{"ddl", ddl}});
    });
  }
  if (op == "meta") {
    json out = {{"types", typeNames()},
                {"engines", m.Engines(identity)},
                {"charsets", m.Charsets()},
                {"collations", m.Collations()}};
    return writeJSONText(w, 0, out.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  if (op == "users") {
    std::vector<std::string> names;
    // A non-administrator gets an empty list of names, and so does an administrator when the
    // lookup fails.
    if (s.IsAdmin()) {
      if (auto all = deps.accounts.accountNames()) names = *all;
    }
    return writeJSON(w, std::map<std::string, std::vector<std::string>>{{"users", names}});
  }
  if (op == "dbs") {
    return reply(m.UIListDatabases(identity, scope), [&](const auto& dbs) {
      writeJSON(w, std::map<std::string, std::vector<std::string>>{{"dbs", dbs}});
    });
  }
  if (op == "tables") {
    return reply(m.UIListTables(identity, param(r, "db")), [&](const auto& t) {
      writeJSON(w, std::map<std::string, std::vector<db::TableInfo>>{{"tables", t}});
    });
  }
  if (op == "schema") {
    return reply(m.Schema(identity, param(r, "db")), [&](const auto& sc) {
      writeJSON(w, std::map<std::string, std::map<std::string, std::vector<std::string>>>{
                       {"schema", sc}});
    });
  }
  if (op == "structure") {
    std::string database = param(r, "db"), table = param(r, "table");
    auto st = m.Structure(identity, database, table);
    // Only a failure to read columns and indexes ends the request. Foreign keys, checks and the
    // column map fall back to empty values below.
    if (!st) return fail(w, st.error().message());
    auto fks = m.ForeignKeyMap(identity, database, table);
    std::string out =
        "{\"columns\":" + codec::EncodeJSON(st->first) +
        ",\"indexes\":" + codec::EncodeJSON(st->second) +
        ",\"foreignKeys\":" + constraintsJSON(m.ListForeignKeys(identity, database, table)) +
        ",\"checks\":" + constraintsJSON(m.ListChecks(identity, database, table)) +
        ",\"fkColumns\":" + codec::EncodeJSON(fks ? *fks : std::map<std::string, db::FKTarget>{}) +
        "}";
    return writeJSONText(w, 0, out);
  }
  if (op == "browse") {
    auto page =
        m.Browse(identity, param(r, "db"), param(r, "table"), number(param(r, "page")),
                 number(param(r, "per")), param(r, "sort"), param(r, "dir"), param(r, "where"));
    if (!page) return fail(w, page.error().message());
    // The reply is assembled as text because appendResult writes the rows straight into the
    // string; the closing brace is added after the key and the total.
    std::string out = "{\"result\":";
    appendResult(out, page->Result);
    out += ",\"pk\":" + codec::EncodeJSON(page->PK) + ",\"total\":" + std::to_string(page->Total) +
           "}";
    return writeJSONText(w, 0, out);
  }
  if (op == "fk-options") {
    return reply(m.FKOptions(identity, param(r, "db"), param(r, "refTable"), param(r, "refColumn")),
                 [&](const auto& o) {
                   writeJSON(w, std::map<std::string, std::vector<std::string>>{{"options", o}});
                 });
  }
  if (op == "export") {
    // Tested before the download is opened, while an ordinary error reply is still possible.
    if (identity.empty()) return fail(w, db::kNoCredentials);
    std::string database = param(r, "db"), table = param(r, "table");
    // Structure, data and gzip are on unless the parameter is "0", while drop and createdb are off
    // unless it is "1". Any other value therefore keeps the default.
    db::ExportOptions o{.Structure = param(r, "structure") != "0",
                        .Data = param(r, "data") != "0",
                        .Drop = param(r, "drop") == "1",
                        .CreateDB = param(r, "createdb") == "1",
                        .Charset = param(r, "charset"),
                        .Gzip = param(r, "gzip") != "0"};
    // A dry run: its outcome comes back as a normal reply, which the real download below cannot
    // give because its result goes to Finish.
    if (param(r, "check") == "1") {
      // What the download would meet, found by dumping the structure and throwing it away.
      o.Structure = true;
      // Leaving out rows and compression keeps the trial short; it overrides whatever the request
      // chose.
      o.Data = false;
      o.Gzip = false;
      base::NullWriter discard;
      auto checked = m.UIExport(identity, database, table, discard, o);
      if (!checked) return fail(w, checked.error().message());
      return ok(w);
    }
    // Database shop with table orders and gzip on gives "shop.orders.sql.gz"; without a table and
    // with gzip off it gives "shop.sql".
    std::string name =
        database + (table.empty() ? "" : "." + table) + (o.Gzip ? ".sql.gz" : ".sql");
    Download d(w, o.Gzip ? "application/gzip" : "application/sql", name);
    // The download itself is the export's output, so the dump is written as it is produced, and
    // Finish then receives the success or error.
    d.Finish(m.UIExport(identity, database, table, d, o));
    return;
  }

  // Writes.
  if (op == "import") {
    if (identity.empty()) return fail(w, db::kNoCredentials);
    // Parsing comes first because both the file and the target database name are read from the
    // form.
    if (auto parsed = r.ParseMultipartForm(kUploadMemory); !parsed)
      return fail(w, parsed.error().message());
    auto file = r.FormFile("file");
    // Both the result and the pointer inside it are tested, since the next line dereferences the
    // two in one go.
    if (!file || !*file) return fail(w, "choose a .sql or .sql.gz file");
    UploadReader in(**file);
    auto accounts = deps.accounts.accountNames();
    // Unlike "users", a failed account lookup stops here, because the import is given the list and
    // must not run with a missing one.
    if (!accounts) return fail(w, accounts.error().message());
    auto done = m.ImportUpload(r.PostFormValue("db"), identity, *accounts, in);
    if (!done) return fail(w, done.error().message());
    return ok(w);
  }
  if (op == "query") {
    Body b(r);
    // Results collect in this string and are sent only after the whole script succeeds. If a
    // statement fails, the partial text is dropped and the reply holds just the error, even though
    // earlier statements have already been run.
    std::string out = "{\"results\":[";
    ResultWriter results(out);
    if (auto ran = m.RunScript(identity, b.str("db"), b.str("sql"), results); !ran)
      return fail(w, ran.error().message());
    out += "]}";
    return writeJSONText(w, 0, std::move(out));
  }
  // Shared ending for writes that return nothing but success or failure.
  auto done = [&](const base::Result<void>& res) {
    if (!res) return fail(w, res.error().message());
    ok(w);
  };
  if (op == "row-insert") {
    Body b(r);
    return done(
        m.InsertRow(identity, b.str("db"), b.str("table"), b.strings("vals"), b.flags("nulls")));
  }
  if (op == "row-update") {
    Body b(r);
    return done(m.UpdateRow(identity, b.str("db"), b.str("table"), b.strings("set"),
                            b.flags("nulls"), b.strings("key")));
  }
  if (op == "row-delete") {
    Body b(r);
    // Keys are handled one by one and the first failure ends the loop. With three keys and a
    // failure on the second, the first has been processed and the third is not tried. An empty
    // list answers ok.
    for (const auto& key : b.stringMaps("keys")) {
      if (auto del = m.DeleteRow(identity, b.str("db"), b.str("table"), key); !del)
        return fail(w, del.error().message());
    }
    return ok(w);
  }
  if (op == "create-table") {
    Body b(r);
    std::vector<db::NewColumn> cols;
    // Without a "columns" array the list stays empty and CreateTable is still called, so it
    // decides what to do with no columns.
    if (const json* v = b.find("columns"); v && v->is_array()) {
      for (const json& c : *v) cols.push_back(myNewColumn(Body(c)));
    }
    return done(m.CreateTable(identity, b.str("db"), b.str("name"), b.str("engine"), cols,
                              b.str("charset")));
  }
  if (op == "rename-table") {
    Body b(r);
    return done(m.RenameTable(identity, b.str("db"), b.str("table"), b.str("newName")));
  }
  if (op == "copy-table") {
    Body b(r);
    return done(
        m.CopyTable(identity, b.str("db"), b.str("table"), b.str("newName"), b.flag("withData")));
  }
  if (op == "modify-column") {
    Body b(r);
    // The new definition sits in its own "column" object, apart from the old name that selects the
    // column and the position given by "after".
    return done(m.ModifyColumn(identity, b.str("db"), b.str("table"), b.str("oldName"),
                               myNewColumn(myMember(b, "column")), b.str("after")));
  }
  if (op == "alter-table") {
    Body b(r);
    // The options are nested under "opts". All five are passed on as strings, the auto-increment
    // value included, so no number is parsed here.
    Body o = myMember(b, "opts");
    return done(m.AlterTableOptions(identity, b.str("db"), b.str("table"),
                                    {.Engine = o.str("engine"),
                                     .Charset = o.str("charset"),
                                     .Collation = o.str("collation"),
                                     .Comment = o.str("comment"),
                                     .AutoIncrement = o.str("autoIncrement")}));
  }
  if (op == "maintain") {
    Body b(r);
    auto report = m.MaintainTable(identity, b.str("db"), b.str("table"), b.str("sub"));
    if (!report) return fail(w, report.error().message());
    // Written by hand because this operation returns a report along with its success, which the
    // shared ending has no room for.
    return writeJSONText(w, 0,
                         json{{"ok", true}, {"message", *report}}.dump(
                             -1, ' ', false, json::error_handler_t::replace));
  }
  if (op == "add-check") {
    Body b(r);
    return done(m.AddCheck(identity, b.str("db"), b.str("table"), b.str("name"), b.str("check")));
  }
  if (op == "drop-check") {
    Body b(r);
    return done(m.DropCheck(identity, b.str("db"), b.str("table"), b.str("name")));
  }
  if (op == "ddl") {
    Body b(r);
    // The "op" field of the body picks the change, separately from the operation in the path. The
    // common fields are read up front, and each branch uses those it needs.
    std::string sub = b.str("op"), database = b.str("db"), table = b.str("table"),
                name = b.str("name");
    if (sub == "add-column")
      return done(m.AddColumn(identity, database, table, b.str("after"),
                              myNewColumn(myMember(b, "colDef"))));
    if (sub == "drop-column") return done(m.DropColumn(identity, database, table, name));
    if (sub == "add-index")
      return done(m.AddIndex(identity, database, table, name, b.str("kind"), myStrings(b, "cols")));
    if (sub == "drop-index") return done(m.DropIndex(identity, database, table, name));
    if (sub == "add-fk")
      return done(m.AddForeignKey(identity, database, table, name, myStrings(b, "cols"),
                                  b.str("refTable"), myStrings(b, "refCols"), b.str("onDelete"),
                                  b.str("onUpdate")));
    if (sub == "drop-fk") return done(m.DropForeignKey(identity, database, table, name));
    if (sub == "drop-table") return done(m.DropTable(identity, database, table));
    if (sub == "truncate") return done(m.TruncateTable(identity, database, table));
    // An unknown change is reported through fail, while an unknown operation in the path gets the
    // plain 404 at the end.
    return fail(w, "unknown operation");
  }
  if (op == "create-db") {
    Body b(r);
    // An administrator names the owner in the body; for anyone else the owner is the session's own
    // user and a "user" field is ignored.
    std::string owner = s.IsAdmin() ? b.str("user") : s.User;
    if (!s.IsAdmin()) {
      // The quota applies to account users only and is tested before anything is created. With a
      // limit of 5 the message ends in "(5)".
      if (auto [over, limit] = deps.dbQuotaExceeded(s.User); over)
        return fail(w, "you've reached your database limit (" + std::to_string(limit) + ")");
    }
    // CreateDatabase takes the owner and not the identity, so the choice made above settles whose
    // database it is.
    return done(m.CreateDatabase(owner, b.str("name"), b.str("charset")));
  }
  if (op == "drop-db") {
    Body b(r);
    std::string name = b.str("db");
    // DropDatabase receives only the name, so the session has to be weighed here. The underscore
    // is part of the prefix: for account bob, "bob_shop" passes and "bobby_shop" is refused.
    if (!s.IsAdmin() && !name.starts_with(s.User + "_")) return fail(w, "forbidden");
    return done(m.DropDatabase(name));
  }
  // Reached only when no branch matched, since each branch above returns.
  httpd::Error(w, "404 page not found", 404);
}

}  // namespace panel::server
