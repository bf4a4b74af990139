/*
 * Answers the JSON operations of the PostgreSQL studio. handlePgSQLAPI settles in order whether
 * PostgreSQL is there, whether the caller may use it, which account and role the request is for,
 * and which identity follows from them. That identity goes to pgSQLRead and, when that does not
 * know the operation, to pgSQLWrite. Both return true once they have written a reply, an error
 * included, and false to pass the request on, at last to the 404. The database work is left to
 * pg::Manager; the code here reads parameters, picks the call and shapes its result into JSON.
 */
#include "internal/server/sqlstudio/pgsql_api.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/db/dump.h"
#include "internal/httpd/mux.h"
#include "internal/server/databases/download.h"
#include "internal/server/facts.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/server/sqlstudio/studio_json.h"

namespace panel::server {

using namespace studiojson;

namespace {

constexpr std::string_view kPgAPIPrefix = "/app/pgsql/";
// 256 << 20 is 268,435,456 bytes, or 256 MiB; only the import's ParseMultipartForm call takes it.
constexpr int64_t kPgUploadMemory = 256 << 20;

using pgjson = nlohmann::json;

// The list is built on the first call and shared from then on, so the returned reference stays
// valid. The meta operation sends it in this order. The API's test expects 26 entries, so adding a
// type means changing that number too.
const std::vector<std::string>& pgTypeNames() {
  static const std::vector<std::string> names = {
      "smallint", "integer",   "bigint", "serial",    "bigserial", "numeric", "real",
      "double precision",      "money",  "boolean",   "char",      "varchar", "text",
      "bytea",    "uuid",      "date",   "time",      "timestamp", "timestamptz",
      "interval", "json",      "jsonb",  "inet",      "cidr",      "macaddr", "point"};
  return names;
}

// The replace handler turns bytes that are not valid UTF-8 into U+FFFD. With nlohmann's default
// handler dump would throw on such a string, and the request would get no JSON reply.
void pgWriteJSON(httpd::ResponseWriter& w, const pgjson& j) {
  writeJSONText(w, 0, j.dump(-1, ' ', false, pgjson::error_handler_t::replace));
}

// The "extra" member is sent empty for each column to keep the reply shape shared with the MySQL
// API, as the empty engines and charsets arrays of the meta operation do.
pgjson pgColumnsJSON(const std::vector<pg::UIColumn>& cols) {
  pgjson out = pgjson::array();
  for (const pg::UIColumn& c : cols) {
    out.push_back({{"name", c.Name},
                   {"type", c.Type},
                   {"null", c.Null},
                   {"key", c.Key},
                   {"default", c.Default},
                   {"extra", ""},
                   {"comment", c.Comment},
                   {"collation", c.Collation}});
  }
  return out;
}

// A failed lookup gives an empty array, just like a table without constraints, so the structure
// reply still goes out with its columns. Foreign keys and checks both arrive as UIForeignKey,
// which is why one function serves the two.
pgjson pgConstraintsJSON(const base::Result<std::vector<pg::UIForeignKey>>& list) {
  pgjson out = pgjson::array();
  if (!list) return out;
  for (const pg::UIForeignKey& f : *list) out.push_back({{"name", f.Name}, {"def", f.Def}});
  return out;
}

// A column definition of a request body.
pg::UINewColumn pgNewColumn(const Body& b) {
  return {.Name = b.str("name"),
          .Type = b.str("type"),
          .Length = b.str("length"),
          .Default = b.str("default"),
          .DefaultExpr = b.flag("defaultExpr"),
          .Comment = b.str("comment"),
          .Null = b.flag("null"),
          .AutoIncrement = b.flag("ai"),
          .Index = b.str("index"),
          .Collation = b.str("collation"),
          .Generated = b.str("generated"),
          .GeneratedStored = b.flag("generatedStored"),
          .Check = b.str("check")};
}

const pgjson* pgMember(const Body& b, std::string_view key) { return b.find(key); }

// A missing key or a value that is no array gives an empty list. Items that are not strings are
// left out, so ["a", 3, "b"] becomes a and b.
std::vector<std::string> pgStrings(const Body& b, std::string_view key) {
  std::vector<std::string> out;
  const pgjson* v = pgMember(b, key);
  if (!v || !v->is_array()) return out;
  for (const pgjson& item : *v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// A missing member is read as an empty object, so pgNewColumn can go through its fields without a
// check of its own.
Body pgSub(const Body& b, std::string_view key) {
  const pgjson* v = pgMember(b, key);
  return Body(v ? *v : pgjson::object());
}

}  // namespace

// The parameter is not looked at for an account user: "?user=bob" sent by ann still gives "ann".
std::string pgSQLScope(const auth::Session& s, httpd::Request& r) {
  if (!s.IsAdmin()) return s.User;
  std::string user = r.URL.Query().Get("user");
  return user.empty() ? r.FormValue("user") : user;
}

// A failure to list the roles counts as having none. The empty name makes pgUICreds answer with
// the request to create a login role.
std::string PgSQLAPI::pgSQLRole(std::string_view account, httpd::Request& r) {
  auto roles = deps.pg->Roles(account);
  if (!roles || roles->empty()) return "";
  std::string want = r.URL.Query().Get("role");
  if (want.empty()) want = r.FormValue("role");
  // The requested name is only compared with the account's own roles and never returned itself, so
  // a request cannot pick a role of someone else. With ann's single role ann_app, "?role=bob_x"
  // matches nothing and ends at the first role, ann_app.
  for (const pg::Role& role : *roles) {
    if (role.Full == want) return role.Full;
  }
  return roles->front().Full;
}

base::Result<pg::Identity> PgSQLAPI::pgUICreds(const auth::Session& s, std::string_view account,
                                               std::string_view role) {
  // This has to come before the test for an empty role, because handlePgSQLAPI passes an
  // administrator's role as "".
  if (s.IsAdmin()) return pg::Identity{.Admin = true};
  if (role.empty()) return base::Err("create a PostgreSQL login role first (PostgreSQL → Roles)");
  auto home = TRY(deps.kit.homeOf(account));
  // The password is read anew for each request, so a changed or removed ~/.pgpass entry counts
  // from the next request on.
  std::string pw = pg::ReadPgpassPassword(home.home, role);
  if (pw.empty())
    return base::Err("no stored password for {} — set one in PostgreSQL → Roles", role);
  return pg::Identity{.Role = std::string(role), .Password = pw};
}

void PgSQLAPI::handlePgSQLAPI(httpd::ResponseWriter& w, httpd::Request& r,
                              const auth::Session& s) {
  if (!deps.pg || !deps.pg->Installed().second) return fail(w, "PostgreSQL is not installed");
  if (!s.IsAdmin() && !deps.kit.navPerms(s)["postgres"]) return fail(w, "forbidden");
  std::string account = pgSQLScope(s, r);
  std::string role = s.IsAdmin() ? "" : pgSQLRole(account, r);
  // The identity is settled before the operation's name is looked at. An account without a login
  // role therefore gets the same error for each path, an unknown one included, and not a 404.
  auto id = pgUICreds(s, account, role);
  if (!id) return fail(w, id.error().message());
  std::string_view op = r.URL.Path;
  // "/app/pgsql/meta" becomes "meta". The min keeps remove_prefix within the path's length, since
  // removing more than a string_view holds is undefined.
  op.remove_prefix(std::min(op.size(), kPgAPIPrefix.size()));
  if (pgSQLRead(w, r, op, *id, s, account, role)) return;
  if (pgSQLWrite(w, r, op, *id, s, account, role)) return;
  httpd::Error(w, "404 page not found", 404);
}

bool PgSQLAPI::pgSQLRead(httpd::ResponseWriter& w, httpd::Request& r, std::string_view op,
                         const pg::Identity& id, const auth::Session& s,
                         const std::string& account, const std::string& role) {
  pg::Manager& m = *deps.pg;
  const std::string db = param(r, "db"), table = param(r, "table");
  // Writes the error of a failed result, or else hands the value to write, which must send the
  // reply. It returns true both ways, because an error is an answer too and the caller must not go
  // on to pgSQLWrite.
  auto reply = [&](const auto& result, auto&& write) {
    if (!result) {
      fail(w, result.error().message());
    } else {
      write(*result);
    }
    return true;
  };
  if (op == "meta") {
    pgWriteJSON(w, {{"types", pgTypeNames()},
                    {"engines", pgjson::array()},
                    {"charsets", pgjson::array()},
                    {"collations", m.UICollations(id)}});
    return true;
  }
  if (op == "users") {
    std::vector<std::string> names;
    // An account user gets an empty list and no error; a failed lookup for an administrator looks
    // the same.
    if (s.IsAdmin()) {
      if (auto all = deps.accounts.accountNames()) names = *all;
    }
    pgWriteJSON(w, {{"users", names}});
    return true;
  }
  if (op == "dbs") {
    // An administrator has no role whose grants could be listed, so the databases come by account
    // and levels stays empty.
    if (s.IsAdmin()) {
      return reply(m.UIDatabasesScoped(account), [&](const auto& dbs) {
        pgWriteJSON(w, {{"dbs", dbs}, {"levels", pgjson::object()}});
      });
    }
    pgjson levels = pgjson::object();
    for (const auto& [name, level] : m.GrantLevels(account, role)) levels[name] = level;
    pgWriteJSON(w, {{"dbs", m.DatabasesForRole(account, role)}, {"levels", levels}});
    return true;
  }
  if (op == "tables") {
    return reply(m.UITables(id, db), [&](const auto& tables) {
      // EncodeJSON returns finished JSON text, so the object around it is put together as a string
      // instead of being parsed back into a pgjson.
      writeJSONText(w, 0, "{\"tables\":" + codec::EncodeJSON(tables) + "}");
    });
  }
  if (op == "schema") {
    return reply(m.UISchema(id, db), [&](const auto& sc) { pgWriteJSON(w, {{"schema", sc}}); });
  }
  if (op == "structure") {
    auto st = m.UIStructure(id, db, table);
    // Only the error branch of reply can run here, so the writer may be empty.
    if (!st) return reply(st, [](const auto&) {});
    pgjson indexes = pgjson::array();
    for (const pg::UIIndex& i : st->second)
      indexes.push_back({{"name", i.Name}, {"column", i.Column}, {"unique", i.Unique}});
    pgjson fkColumns = pgjson::object();
    // A failure from here on only leaves its part empty. Columns and indexes are needed for the
    // view, foreign keys and checks are extras.
    if (auto fks = m.UIForeignKeyMap(id, db, table)) {
      for (const auto& [col, target] : *fks)
        fkColumns[col] = {{"table", target.Table}, {"column", target.Column}};
    }
    pgWriteJSON(w, {{"columns", pgColumnsJSON(st->first)},
                    {"indexes", indexes},
                    {"foreignKeys", pgConstraintsJSON(m.UIForeignKeys(id, db, table))},
                    {"checks", pgConstraintsJSON(m.UIChecks(id, db, table))},
                    {"fkColumns", fkColumns}});
    return true;
  }
  if (op == "browse") {
    auto page = m.UIBrowse(id, db, table, number(param(r, "page")), number(param(r, "per")),
                           param(r, "sort"), param(r, "dir"), param(r, "where"));
    return reply(page, [&](const auto& p) {
      // appendResult adds its JSON to the end of out, so the reply grows as text and the members
      // must be written in order, commas included.
      std::string out = "{\"result\":";
      appendResult(out, p.Result);
      out += ",\"pk\":" + pgjson(p.PK).dump() + ",\"total\":" + std::to_string(p.Total) + "}";
      writeJSONText(w, 0, out);
    });
  }
  if (op == "fk-options") {
    return reply(m.UIFKOptions(id, db, param(r, "refTable"), param(r, "refColumn")),
                 [&](const auto& o) { pgWriteJSON(w, {{"options", o}}); });
  }
  if (op == "show-create") {
    return reply(m.UIShowCreate(id, db, table),
                 [&](const auto& ddl) { pgWriteJSON(w, {{"ddl", ddl}}); });
  }
  if (op == "objects") {
    return reply(m.UIObjects(id, db), [&](const auto& o) { pgWriteJSON(w, {{"objects", o}}); });
  }
  if (op == "object-ddl") {
    return reply(m.UIObjectDDL(id, db, param(r, "kind"), param(r, "name")),
                 [&](const auto& ddl) { pgWriteJSON(w, {{"ddl", ddl}}); });
  }
  if (op == "processlist") {
    return reply(m.UIProcesses(id), [&](const auto& procs) {
      pgjson out = pgjson::array();
      for (const pg::UIProcess& p : procs) {
        out.push_back({{"id", p.ID},
                       {"user", p.User},
                       {"host", p.Host},
                       {"db", p.DB},
                       {"command", p.Command},
                       {"time", p.Time},
                       {"state", p.State},
                       {"info", p.Info}});
      }
      pgWriteJSON(w, {{"processes", out}});
    });
  }
  if (op == "grants") {
    return reply(m.UIGrants(id, db), [&](const auto& g) { pgWriteJSON(w, {{"grants", g}}); });
  }
  if (op == "er") {
    return reply(m.UIRelations(id, db), [&](const auto& er) {
      pgjson rels = pgjson::array();
      for (const pg::UIRelation& l : er.second) {
        rels.push_back({{"table", l.Table},
                        {"column", l.Column},
                        {"refTable", l.RefTable},
                        {"refColumn", l.RefColumn}});
      }
      pgWriteJSON(w, {{"tables", er.first}, {"relations", rels}});
    });
  }
  if (op == "export") {
    // Structure and data are on unless switched off with "0", drop and createdb are off unless
    // switched on with "1". A bare "?db=ann_shop" thus dumps both parts, without DROP or CREATE
    // DATABASE, and gzipped.
    pg::UIExportOptions o{.Structure = param(r, "structure") != "0",
                          .Data = param(r, "data") != "0",
                          .Drop = param(r, "drop") == "1",
                          .CreateDB = param(r, "createdb") == "1"};
    if (param(r, "check") == "1") {
      // What the download would meet, found by dumping the structure and throwing it away.
      o.Structure = true;
      o.Data = false;
      base::NullWriter discard;
      auto checked = m.UIExport(id, db, table, o, param(r, "charset"), false, discard);
      if (!checked) return fail(w, checked.error().message()), true;
      return ok(w), true;
    }
    bool gzip = param(r, "gzip") != "0";
    // For the database ann_shop with the table items and gzip=0 this gives "ann_shop.items.sql";
    // without a table and with gzip it is "ann_shop.sql.gz".
    std::string name = db + (table.empty() ? "" : "." + table) + (gzip ? ".sql.gz" : ".sql");
    Download d(w, gzip ? "application/gzip" : "application/sql", name);
    // The dump is streamed into d while it is made, and Finish gets the outcome afterwards. It is
    // what tells an export that failed from a complete file.
    d.Finish(m.UIExport(id, db, table, o, param(r, "charset"), gzip, d));
    return true;
  }
  return false;
}

bool PgSQLAPI::pgSQLWrite(httpd::ResponseWriter& w, httpd::Request& r, std::string_view op,
                          const pg::Identity& id, const auth::Session& s,
                          const std::string& account, const std::string& role) {
  pg::Manager& m = *deps.pg;
  // Answers a call that has no data to return, with its error or with ok, and returns true in both
  // cases so that the request counts as handled.
  auto done = [&](const base::Result<void>& res) {
    if (!res) {
      fail(w, res.error().message());
    } else {
      ok(w);
    }
    return true;
  };
  // The import is handled ahead of the list below because its body is a multipart form and must
  // not be read as a JSON Body.
  if (op == "import") {
    if (auto parsed = r.ParseMultipartForm(kPgUploadMemory); !parsed)
      return fail(w, parsed.error().message()), true;
    auto file = r.FormFile("file");
    if (!file || !*file) return fail(w, "choose a .sql or .sql.gz file"), true;
    UploadReader raw(**file);
    db::MaybeGunzipReader plain(&raw);
    auto imported = m.UIImport(id, r.PostFormValue("db"), plain, s.IsAdmin() ? "" : account);
    // The reader's status is looked at before the import's result, so a damaged gzip file is
    // answered with the reader's message, whatever the import returned.
    if (!plain.status()) return fail(w, plain.status().error().message()), true;
    return done(imported);
  }
  static constexpr std::string_view kWrites[] = {
      "query",       "row-insert",    "row-update", "row-delete", "create-table",
      "rename-table", "copy-table",   "modify-column", "alter-table", "maintain",
      "add-check",   "drop-check",    "ddl",        "kill",       "create-db",
      "drop-db"};
  // Body is built only for names on the list; any other name returns false here and becomes the
  // 404. A new operation needs an entry in kWrites as well as a branch below.
  if (std::find(std::begin(kWrites), std::end(kWrites), op) == std::end(kWrites)) return false;
  Body b(r);
  const std::string db = b.str("db"), table = b.str("table");
  if (op == "query") {
    // An error here means the script gave no results at all. A statement that fails within the
    // script is reported as an entry of results.
    auto results = m.UIScript(id, db, b.str("sql"));
    if (!results) return fail(w, results.error().message()), true;
    std::string out = "{\"results\":[";
    for (size_t i = 0; i < results->size(); ++i) {
      if (i) out += ',';
      appendResult(out, (*results)[i]);
    }
    out += "]}";
    writeJSONText(w, 0, out);
    return true;
  }
  if (op == "row-insert") return done(m.UIInsertRow(id, db, b.strings("vals"), table, b.flags("nulls")));
  if (op == "row-update") {
    return done(m.UIUpdateRow(id, db, b.strings("set"), table, b.flags("nulls"), b.strings("key")));
  }
  if (op == "row-delete") {
    // Each key is a call of its own. The first failure ends the loop and becomes the answer, with
    // the later keys not tried; an empty list is answered with ok.
    for (const auto& key : b.stringMaps("keys")) {
      if (auto del = m.UIDeleteRow(id, db, key, table); !del) return done(del);
    }
    return done({});
  }
  if (op == "create-table") {
    std::vector<pg::UINewColumn> cols;
    if (const pgjson* v = b.find("columns"); v && v->is_array()) {
      for (const pgjson& c : *v) cols.push_back(pgNewColumn(Body(c)));
    }
    return done(m.UICreateTable(id, db, b.str("name"), cols));
  }
  if (op == "rename-table") return done(m.UIRenameTable(id, db, table, b.str("newName")));
  if (op == "copy-table") {
    return done(m.UICopyTable(id, db, b.flag("withData"), table, b.str("newName")));
  }
  if (op == "modify-column") {
    return done(m.UIModifyColumn(id, db, table, b.str("oldName"), pgNewColumn(pgSub(b, "column"))));
  }
  if (op == "alter-table") return done(m.UIAlterTableComment(id, db, table, b.str("comment")));
  if (op == "maintain") return done(m.UIMaintain(id, db, table, b.str("sub")));
  if (op == "add-check") return done(m.UIAddCheck(id, db, table, b.str("name"), b.str("check")));
  // PostgreSQL keeps checks and foreign keys alike as named constraints, so this shares its call
  // with drop-fk.
  if (op == "drop-check") return done(m.UIDropForeignKey(id, db, table, b.str("name")));
  // These operations are chosen by the body's own "op" member. They are no paths themselves:
  // "truncate" works only through ddl, while "add-check" is a path and unknown here.
  if (op == "ddl") {
    std::string sub = b.str("op"), name = b.str("name");
    if (sub == "add-column") return done(m.UIAddColumn(id, db, table, pgNewColumn(pgSub(b, "colDef"))));
    if (sub == "drop-column") return done(m.UIDropColumn(id, db, table, name));
    if (sub == "add-index") {
      return done(m.UIAddIndex(id, db, b.flag("unique"), table, name, b.str("method"),
                               pgStrings(b, "cols")));
    }
    if (sub == "drop-index") return done(m.UIDropIndex(id, db, name));
    if (sub == "add-fk") {
      return done(m.UIAddForeignKey(id, db, table, name, pgStrings(b, "cols"), b.str("refTable"),
                                    pgStrings(b, "refCols"), b.str("onDelete"),
                                    b.str("onUpdate")));
    }
    if (sub == "drop-fk") return done(m.UIDropForeignKey(id, db, table, name));
    if (sub == "drop-table") return done(m.UIDropTable(id, db, table));
    if (sub == "truncate") return done(m.UITruncateTable(id, db, table));
    return fail(w, "unknown operation"), true;
  }
  if (op == "kill") return done(m.UIKill(id, b.str("id")));
  base::NullWriter quiet;
  if (op == "create-db") {
    std::string owner = account;
    // Only an administrator's body can name the owner, and it then wins over the request's "user"
    // parameter. For others the owner stays the session's account.
    if (s.IsAdmin() && !b.str("user").empty()) owner = b.str("user");
    if (auto [full, limit] = deps.pgQuotaExceeded(owner, s.IsAdmin()); full) {
      return fail(w, "you've reached your PostgreSQL database limit (" + std::to_string(limit) +
                         ")"),
             true;
    }
    std::string shortName(base::TrimSpace(b.str("name")));
    // The cast matters because tolower is undefined for negative values, which bytes of non-ASCII
    // text can be where char is signed. "  Shop " ends up as "shop", and for ann the database is
    // ann_shop.
    for (char& c : shortName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto made = m.CreateDatabase(owner, shortName, quiet); !made) return done(made);
    if (!id.Admin) {
      // The new database is the role's to work in; an error here leaves it to the Access tab.
      base::Ignore(m.GrantDatabase(owner, role, owner + "_" + shortName, "owner", {}, quiet));
    }
    return done({});
  }
  if (op == "drop-db") {
    std::string name = b.str("db");
    std::vector<std::string> accounts;
    if (auto all = deps.accounts.accountNames()) accounts = *all;
    if (!s.IsAdmin() && !pg::ownedBy(name, s.User, accounts)) return fail(w, "forbidden"), true;
    std::string owner;
    // The owner is worked out from the database's name, since an administrator's request need not
    // say whose it is. If the account list cannot be read, owner stays empty and the drop is
    // refused.
    for (const std::string& a : accounts) {
      if (pg::ownedBy(name, a, accounts)) owner = a;
    }
    if (owner.empty()) return fail(w, "refusing to drop " + base::Quote(name)), true;
    // DropDatabase takes the short name: for "ann_copy" with the owner "ann", substr(4) skips the
    // name and its underscore and leaves "copy". The empty-owner check above has to come first.
    return done(m.DropDatabase(owner, name.substr(owner.size() + 1), quiet));
  }
  return false;
}

}  // namespace panel::server
