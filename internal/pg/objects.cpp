// The PostgreSQL studio's object browser and administration views: the objects of the schema
// "public" and their creation texts, the cluster's backends and their termination, the
// foreign-key links for the relation diagram and the caller's own table privileges. What a
// role sees and may end is the server's rule for that role.

#include <fmt/format.h>

#include "internal/base/go_format.h"
#include "internal/pg/manager.h"
#include "internal/pg/sqlui.h"

namespace panel::pg {

namespace {

// Each method opens its own connection under the caller's identity with a 30-second limit, runs
// fixed SQL with bound values and turns the rows into plain strings, so PostgreSQL applies that
// role's own rights. The kinds in kObjectLists become the keys of the map from UIObjects, and a
// kind and name taken from that map lead through kObjectDDL to a creation text. Apart from the
// constant tables nothing here is shared between calls, so they may come in any order.
constexpr auto kViewTime = std::chrono::seconds(30);

// A kind as the caller names it and the one statement that serves it. Names reach the statement as
// bound parameters and need no quoting on this side.
struct KindQuery {
  std::string_view kind, sql;
};

// $1 is the schema; extensions belong to the whole database, so their statement has no parameter.
// Triggers need DISTINCT because several tables may each have one of the same name. Types are
// limited to enums (typtype 'e'), the sort kObjectDDL can write out. A kind added here needs an
// entry there too, or its creation text ends in "unknown object kind".
constexpr KindQuery kObjectLists[] = {
    {"views", "SELECT viewname FROM pg_views WHERE schemaname=$1 ORDER BY viewname"},
    {"functions",
     "SELECT p.proname FROM pg_proc p JOIN pg_namespace n ON n.oid=p.pronamespace WHERE "
     "n.nspname=$1 AND p.prokind='f' ORDER BY p.proname"},
    {"procedures",
     "SELECT p.proname FROM pg_proc p JOIN pg_namespace n ON n.oid=p.pronamespace WHERE "
     "n.nspname=$1 AND p.prokind='p' ORDER BY p.proname"},
    {"triggers",
     "SELECT DISTINCT t.tgname FROM pg_trigger t JOIN pg_class c ON c.oid=t.tgrelid JOIN "
     "pg_namespace n ON n.oid=c.relnamespace WHERE n.nspname=$1 AND NOT t.tgisinternal ORDER BY "
     "t.tgname"},
    {"sequences",
     "SELECT sequencename FROM pg_sequences WHERE schemaname=$1 ORDER BY sequencename"},
    {"types",
     "SELECT t.typname FROM pg_type t JOIN pg_namespace n ON n.oid=t.typnamespace WHERE "
     "n.nspname=$1 AND t.typtype='e' ORDER BY t.typname"},
    {"extensions", "SELECT extname FROM pg_extension ORDER BY extname"},
};

// $1 is the schema and $2 the name, but extensions take the name as $1. The casts to text in the
// view's statement are needed because format() cannot infer the type of a bare parameter. A
// missing view raises an error in the cast to regclass, while the other statements return no row;
// an enum without labels returns none either, since the join to pg_enum drops it.
constexpr KindQuery kObjectDDL[] = {
    {"views",
     "SELECT 'CREATE OR REPLACE VIEW ' || quote_ident($2::text) || ' AS ' || "
     "pg_get_viewdef(format('%I.%I',$1::text,$2::text)::regclass, true)"},
    {"functions",
     "SELECT pg_get_functiondef(p.oid) FROM pg_proc p JOIN pg_namespace n ON "
     "n.oid=p.pronamespace WHERE n.nspname=$1 AND p.proname=$2 LIMIT 1"},
    {"procedures",
     "SELECT pg_get_functiondef(p.oid) FROM pg_proc p JOIN pg_namespace n ON "
     "n.oid=p.pronamespace WHERE n.nspname=$1 AND p.proname=$2 LIMIT 1"},
    {"triggers",
     "SELECT pg_get_triggerdef(t.oid) FROM pg_trigger t JOIN pg_class c ON c.oid=t.tgrelid JOIN "
     "pg_namespace n ON n.oid=c.relnamespace WHERE n.nspname=$1 AND t.tgname=$2 AND NOT "
     "t.tgisinternal LIMIT 1"},
    {"sequences",
     "SELECT format('CREATE SEQUENCE %I INCREMENT %s MINVALUE %s MAXVALUE %s START %s%s;', "
     "sequencename, increment_by, min_value, max_value, start_value, CASE WHEN cycle THEN ' "
     "CYCLE' ELSE '' END) FROM pg_sequences WHERE schemaname=$1 AND sequencename=$2"},
    {"types",
     "SELECT format('CREATE TYPE %I AS ENUM (%s);', t.typname, "
     "string_agg(quote_literal(e.enumlabel), ', ' ORDER BY e.enumsortorder)) FROM pg_type t "
     "JOIN pg_enum e ON e.enumtypid=t.oid JOIN pg_namespace n ON n.oid=t.typnamespace WHERE "
     "n.nspname=$1 AND t.typname=$2 GROUP BY t.typname"},
    {"extensions",
     "SELECT format('CREATE EXTENSION IF NOT EXISTS %I;  -- installed version %s', extname, "
     "extversion) FROM pg_extension WHERE extname=$1"},
};

// NULL and the empty string both come out as "", so a caller cannot tell them apart.
std::string cellText(const Cell& c) { return c ? *c : std::string(); }

}  // namespace

base::Result<std::map<std::string, std::vector<std::string>>> Manager::UIObjects(
    const Identity& id, std::string_view db) const {
  auto c = TRY(uiConnect(uiDeadline(kViewTime), id, db));
  std::map<std::string, std::vector<std::string>> out;
  // Each list stands alone: a query that fails or finds nothing leaves its kind out of the map,
  // and the others still come back. Only a failed connection is an error of the whole call.
  for (const KindQuery& q : kObjectLists) {
    std::vector<Cell> params;
    if (q.kind != "extensions") params.emplace_back("public");
    auto names = c->Strings(q.sql, params);
    if (names && !names->empty()) out[std::string(q.kind)] = std::move(*names);
  }
  return out;
}

base::Result<std::string> Manager::UIObjectDDL(const Identity& id, std::string_view db,
                                               std::string_view kind,
                                               std::string_view name) const {
  auto c = TRY(uiConnect(uiDeadline(kViewTime), id, db));
  const KindQuery* q = nullptr;
  for (const KindQuery& k : kObjectDDL) {
    if (k.kind == kind) q = &k;
  }
  if (!q) return base::Err("unknown object kind {}", base::Quote(kind));
  // The values must match the placeholders of the chosen statement: a sequence "seq" binds
  // {"public", "seq"}, an extension "ext" binds {"ext"} alone.
  std::vector<Cell> params;
  if (kind != "extensions") params.emplace_back("public");
  params.emplace_back(std::string(name));
  auto r = c->Query(q->sql, params, 1);
  if (!r) return base::Err("{} {}: {}", kind, base::Quote(name), r.error().message());
  // A name that is gone, or was never there, ends here for the kinds whose statement looks it up
  // in a catalog.
  if (r->Rows->empty() || r->Rows->front().empty())
    return base::Err("{} {}: no rows in result set", kind, base::Quote(name));
  return cellText(r->Rows->front()[0]);
}

// pg_stat_activity covers the whole cluster, so one connection to "postgres" is enough. The
// statement leaves out its own session, casts numbers to text and cuts each query to 2000
// characters; sessions without a query start come last.
base::Result<std::vector<UIProcess>> Manager::UIProcesses(const Identity& id) const {
  auto c = TRY(uiConnect(uiDeadline(kViewTime), id, "postgres"));
  auto r = TRY(c->Query(
      "SELECT pid::text, COALESCE(usename,''), COALESCE(host(client_addr),''), "
      "COALESCE(datname,''), COALESCE(state,''), COALESCE(EXTRACT(EPOCH FROM "
      "(now()-query_start))::int::text,''), COALESCE(wait_event,''), COALESCE(left(query,2000),'') "
      "FROM pg_stat_activity WHERE pid<>pg_backend_pid() ORDER BY query_start NULLS LAST",
      {}, SIZE_MAX));
  std::vector<UIProcess> out;
  for (const auto& row : *r.Rows) {
    if (row.size() != 8) continue;
    // The order of the columns is the contract here: the session state goes to Command, the
    // seconds since the query started to Time, and the wait event to State.
    out.push_back({.ID = cellText(row[0]), .User = cellText(row[1]), .Host = cellText(row[2]),
                   .DB = cellText(row[3]), .Command = cellText(row[4]), .Time = cellText(row[5]),
                   .State = cellText(row[6]), .Info = cellText(row[7])});
  }
  return out;
}

base::Result<void> Manager::UIKill(const Identity& id, std::string_view pid) const {
  std::string_view digits = pid;
  if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
  // One sign may stand before the digits, so "12" and "-12" pass while "", "+" and "12a" are
  // refused before a connection is opened. Eighteen digits always fit in 64 bits.
  if (digits.empty() || digits.size() > 18 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return base::Err("invalid pid");
  auto c = TRY(uiConnect(uiDeadline(kViewTime), id, "postgres"));
  TRY(c->Query("SELECT pg_terminate_backend($1)", {std::string(pid)}));
  return {};
}

// The tables and the links are read separately, and either comes back empty when its query fails,
// so a diagram can still show the tables without links.
base::Result<std::pair<std::vector<std::string>, std::vector<UIRelation>>> Manager::UIRelations(
    const Identity& id, std::string_view db) const {
  auto c = TRY(uiConnect(uiDeadline(kViewTime), id, db));
  std::vector<std::string> tables;
  if (auto t = c->Strings("SELECT tablename FROM pg_tables WHERE schemaname=$1 ORDER BY tablename",
                          {"public"}))
    tables = std::move(*t);
  std::vector<UIRelation> links;
  auto r = c->Query(
      "SELECT tc.table_name, kcu.column_name, ccu.table_name, ccu.column_name FROM "
      "information_schema.table_constraints tc JOIN information_schema.key_column_usage kcu ON "
      "kcu.constraint_name=tc.constraint_name AND kcu.table_schema=tc.table_schema JOIN "
      "information_schema.constraint_column_usage ccu ON ccu.constraint_name=tc.constraint_name "
      "AND ccu.table_schema=tc.table_schema WHERE tc.constraint_type='FOREIGN KEY' AND "
      "tc.table_schema=$1",
      {"public"}, SIZE_MAX);
  if (r) {
    for (const auto& row : *r->Rows) {
      if (row.size() != 4) continue;
      // A column customer_id of orders that refers to id of customers gives {orders, customer_id,
      // customers, id}.
      links.push_back({.Table = cellText(row[0]), .Column = cellText(row[1]),
                       .RefTable = cellText(row[2]), .RefColumn = cellText(row[3])});
    }
  }
  return std::pair{std::move(tables), std::move(links)};
}

base::Result<std::vector<std::string>> Manager::UIGrants(const Identity& id,
                                                         std::string_view db) const {
  // Without a database the privileges are read in "postgres". Each string is one table with its
  // sorted privileges, such as "orders → INSERT, SELECT", and only grants made to the current role
  // by name count.
  auto c = TRY(uiConnect(uiDeadline(kViewTime), id, db.empty() ? "postgres" : db));
  return c->Strings(
      "SELECT table_name || ' → ' || string_agg(privilege_type, ', ' ORDER BY privilege_type) "
      "FROM information_schema.role_table_grants WHERE grantee=current_user AND table_schema=$1 "
      "GROUP BY table_name ORDER BY table_name",
      {"public"});
}

}  // namespace panel::pg
