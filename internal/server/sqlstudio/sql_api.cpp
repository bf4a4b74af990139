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
#include "internal/server/facts.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/server/sqlstudio/sql.h"

namespace panel::server {
namespace {

constexpr std::string_view kPrefix = "/app/sql/";
constexpr int64_t kUploadMemory = 256 << 20;

using json = nlohmann::json;

// The request body's members, matched without regard to case; a member of the wrong type
// reads as empty.
class Body {
 public:
  explicit Body(httpd::Request& r) {
    auto text = httpd::ReadAll(*r.Body);
    if (text) j = json::parse(*text, nullptr, false);
    if (!j.is_object()) j = json::object();
  }
  explicit Body(json v) : j(v.is_object() ? std::move(v) : json::object()) {}

  const json* find(std::string_view key) const {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (base::EqualFold(it.key(), key)) return &*it;
    }
    return nullptr;
  }
  std::string str(std::string_view key) const {
    const json* v = find(key);
    return v && v->is_string() ? v->get<std::string>() : "";
  }
  bool flag(std::string_view key) const {
    const json* v = find(key);
    return v && v->is_boolean() && v->get<bool>();
  }
  std::map<std::string, std::string> strings(std::string_view key) const {
    return stringsOf(find(key));
  }
  std::map<std::string, bool> flags(std::string_view key) const {
    std::map<std::string, bool> out;
    const json* v = find(key);
    if (!v || !v->is_object()) return out;
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it->is_boolean()) out[it.key()] = it->get<bool>();
    }
    return out;
  }
  std::vector<std::map<std::string, std::string>> stringMaps(std::string_view key) const {
    std::vector<std::map<std::string, std::string>> out;
    const json* v = find(key);
    if (!v || !v->is_array()) return out;
    for (const json& item : *v) out.push_back(stringsOf(&item));
    return out;
  }

 private:
  static std::map<std::string, std::string> stringsOf(const json* v) {
    std::map<std::string, std::string> out;
    if (!v || !v->is_object()) return out;
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it->is_string()) out[it.key()] = it->get<std::string>();
    }
    return out;
  }
  json j;
};

void fail(httpd::ResponseWriter& w, std::string_view msg) {
  writeJSON(w, std::map<std::string, std::string>{{"error", std::string(msg)}});
}

void ok(httpd::ResponseWriter& w) { writeJSON(w, std::map<std::string, bool>{{"ok", true}}); }

// The first value of a query parameter.
std::string param(const httpd::Request& r, std::string_view key) { return r.URL.Query().Get(key); }

// A decimal integer of a query value; 0 when it is none.
int64_t number(std::string_view s) {
  int64_t v = 0;
  bool neg = s.starts_with('-');
  if (neg) s.remove_prefix(1);
  if (s.empty() || s.size() > 18) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

const std::vector<std::string>& typeNames() {
  static const std::vector<std::string> names = {
      "INT",        "TINYINT",  "SMALLINT", "MEDIUMINT", "BIGINT",   "DECIMAL",  "FLOAT",
      "DOUBLE",     "BIT",      "BOOLEAN",  "CHAR",      "VARCHAR",  "TINYTEXT", "TEXT",
      "MEDIUMTEXT", "LONGTEXT", "BINARY",   "VARBINARY", "TINYBLOB", "BLOB",     "MEDIUMBLOB",
      "LONGBLOB",   "DATE",     "DATETIME", "TIMESTAMP", "TIME",     "YEAR",     "ENUM",
      "SET",        "JSON",     "GEOMETRY", "POINT"};
  return names;
}

// Query results written directly: a 10,000-row result is the common large reply.
void appendResult(std::string& out, const db::QueryResult& r) {
  out += "{\"columns\":";
  if (!r.Columns) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < r.Columns->size(); ++i) {
      if (i) out += ',';
      base::AppendQuoteJSON(out, (*r.Columns)[i]);
    }
    out += ']';
  }
  out += ",\"rows\":";
  if (!r.Rows) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < r.Rows->size(); ++i) {
      if (i) out += ',';
      out += '[';
      const auto& row = (*r.Rows)[i];
      for (size_t j = 0; j < row.size(); ++j) {
        if (j) out += ',';
        if (row[j]) {
          base::AppendQuoteJSON(out, *row[j]);
        } else {
          out += "null";
        }
      }
      out += ']';
    }
    out += ']';
  }
  out += ",\"affected\":" + std::to_string(r.Affected) + ",\"message\":";
  base::AppendQuoteJSON(out, r.Message);
  if (r.Omitted > 0) out += ",\"omitted\":" + std::to_string(r.Omitted);
  out += '}';
}

}  // namespace

void SQLAPI::handleSQLAPI(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s) {
  if (!deps.mysql.Installed().second) return fail(w, "no SQL server installed");
  if (!s.IsAdmin() && !deps.kit.navPerms(s)["mysql"]) return fail(w, "forbidden");
  std::string_view op = r.URL.Path;
  op.remove_prefix(std::min(op.size(), kPrefix.size()));
  const std::string identity = dbDefaultsFor(s);
  const std::string scope = s.IsAdmin() ? param(r, "user") : "";
  db::Manager& m = deps.mysql;
  auto reply = [&](const auto& result, auto&& write) {
    if (!result) return fail(w, result.error().message());
    write(*result);
  };

  // The object and administration views.
  if (op == "er") {
    return reply(m.UIRelations(identity, param(r, "db")), [&](const auto& er) {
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
    if (!st) return fail(w, st.error().message());
    auto fks = m.ForeignKeyMap(identity, database, table);
    std::string out = "{\"columns\":" + codec::EncodeJSON(st->first) +
                      ",\"indexes\":" + codec::EncodeJSON(st->second) +
                      ",\"foreignKeys\":[],\"checks\":[],\"fkColumns\":" +
                      codec::EncodeJSON(fks ? *fks : std::map<std::string, db::FKTarget>{}) + "}";
    return writeJSONText(w, 0, out);
  }
  if (op == "browse") {
    auto page =
        m.Browse(identity, param(r, "db"), param(r, "table"), number(param(r, "page")),
                 number(param(r, "per")), param(r, "sort"), param(r, "dir"), param(r, "where"));
    if (!page) return fail(w, page.error().message());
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
    if (identity.empty()) return fail(w, db::kNoCredentials);
    std::string database = param(r, "db"), table = param(r, "table");
    db::ExportOptions o{.Structure = param(r, "structure") != "0",
                        .Data = param(r, "data") != "0",
                        .Drop = param(r, "drop") == "1",
                        .CreateDB = param(r, "createdb") == "1",
                        .Charset = param(r, "charset"),
                        .Gzip = param(r, "gzip") != "0"};
    std::string name =
        database + (table.empty() ? "" : "." + table) + (o.Gzip ? ".sql.gz" : ".sql");
    w.Header().Set("Content-Type", o.Gzip ? "application/gzip" : "application/sql");
    w.Header().Set("Content-Disposition", "attachment; filename=" + base::Quote(name));
    w.WriteHeader(200);
    // The headers are out: a dump that fails ends the file early.
    base::Ignore(m.UIExport(identity, database, table, w, o));
    return;
  }

  // Writes.
  if (op == "import") {
    if (identity.empty()) return fail(w, db::kNoCredentials);
    if (auto parsed = r.ParseMultipartForm(kUploadMemory); !parsed)
      return fail(w, parsed.error().message());
    auto file = r.FormFile("file");
    if (!file || !*file) return fail(w, "choose a .sql or .sql.gz file");
    UploadReader in(**file);
    auto done = m.ImportSQL(r.PostFormValue("db"), identity, in);
    if (!done) return fail(w, done.error().message());
    return ok(w);
  }
  if (op == "query") {
    Body b(r);
    auto results = m.RunScript(identity, b.str("db"), b.str("sql"));
    if (!results) return fail(w, results.error().message());
    std::string out = "{\"results\":[";
    for (size_t i = 0; i < results->size(); ++i) {
      if (i) out += ',';
      appendResult(out, (*results)[i]);
    }
    out += "]}";
    return writeJSONText(w, 0, out);
  }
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
    for (const auto& key : b.stringMaps("keys")) {
      if (auto del = m.DeleteRow(identity, b.str("db"), b.str("table"), key); !del)
        return fail(w, del.error().message());
    }
    return ok(w);
  }
  if (op == "create-db") {
    Body b(r);
    std::string owner = s.IsAdmin() ? b.str("user") : s.User;
    if (!s.IsAdmin()) {
      if (auto [over, limit] = deps.dbQuotaExceeded(s.User); over)
        return fail(w, "you've reached your database limit (" + std::to_string(limit) + ")");
    }
    return done(m.CreateDatabase(owner, b.str("name"), b.str("charset")));
  }
  if (op == "drop-db") {
    Body b(r);
    std::string name = b.str("db");
    if (!s.IsAdmin() && !name.starts_with(s.User + "_")) return fail(w, "forbidden");
    return done(m.DropDatabase(name));
  }
  httpd::Error(w, "404 page not found", 404);
}

}  // namespace panel::server
