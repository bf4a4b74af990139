/*
 * Gathers load figures from a MySQL or PostgreSQL manager into one dbLoad and writes it as JSON.
 * myLoad and pgLoad pass the account to the manager's queries, then keep the rows that the
 * caller's match accepts. Each section is filled on its own, so one failed query leaves that
 * section empty and the others intact.
 */
#include "internal/dbload/load.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/json_parse.h"
#include "internal/codec/codec.h"
#include "internal/db/manager.h"
#include "internal/pg/manager.h"

namespace panel::dbload {
namespace {

constexpr size_t kHotTables = 12;

// Encodes the rows to JSON text and parses it back into an ordered value, which keeps the field
// order. An empty list becomes null, not [].
template <class T>
nlohmann::ordered_json loadList(const std::vector<T>& rows) {
  if (rows.empty()) return nullptr;
  return base::ParseOrderedJSONText(codec::EncodeJSON(rows));
}

}  // namespace

// The parameter order differs from the label order, and all four share a type, so a swapped
// argument still compiles. For example, digestFlags(1, 2, 0, 0) gives "no index, tmp disk".
std::string digestFlags(int64_t noIndex, int64_t tmpDisk, int64_t fullJoin, int64_t fullScan) {
  std::string out;
  auto add = [&](bool on, const char* label) {
    if (!on) return;
    if (!out.empty()) out += ", ";
    out += label;
  };
  add(noIndex > 0, "no index");
  add(fullJoin > 0, "full join");
  add(fullScan > 0, "full scan");
  add(tmpDisk > 0, "tmp disk");
  return out;
}

// The ratio must already be a percentage: 99.46 prints as "cache 99.5%".
std::string pgLoadNote(double cacheHitPct, int64_t rollbacks) {
  std::string note = fmt::format("cache {:.1f}%", cacheHitPct);
  if (rollbacks > 0) note += fmt::format(", {} rollbacks", rollbacks);
  return note;
}

dbLoad myLoad(const db::Manager& my, std::string_view prefix, const NameMatch& match) {
  dbLoad out;
  out.Collecting = my.CollectsStatements();
  if (!out.Collecting) return out;
  if (auto acts = my.SchemaActivity(prefix, 50))
    for (const db::MySchemaActivity& a : *acts)
      if (match(a.Schema)) out.Activity.push_back({a.Schema, a.Queries, a.AvgMs, a.TotalMs, ""});
  if (auto slow = my.SlowDigestsScoped(prefix, 50))
    for (const db::MyDigest& d : *slow)
      if (match(d.Schema))
        out.Slow.push_back({d.Schema, d.Query, d.Count, d.AvgMs, d.TotalMs, d.RowsExam,
                            digestFlags(d.NoIndex, d.TmpDisk, d.FullJoin, d.FullScan)});
  if (auto hot = my.TableActivity(prefix, 50))
    for (const db::MyTableActivity& t : *hot) {
      // The cap counts accepted rows, so rows that match rejects don't use up any of the 12
      // places.
      if (out.Hot.size() >= kHotTables) break;
      if (match(t.Schema)) out.Hot.push_back({t.Schema, t.Table, t.Accesses});
    }
  return out;
}

// Unlike myLoad, this goes on querying when Collecting is false. Hot is never filled here, so
// loadJSON writes it as null.
dbLoad pgLoad(const pg::Manager& pg, std::string_view account, const NameMatch& match) {
  dbLoad out;
  out.Collecting = pg.StatStatementsReady();
  std::vector<std::string> names;
  if (auto acts = pg.DBActivity(account, 50))
    for (const pg::PGDBActivity& a : *acts) {
      if (!match(a.DB) && !match(a.Owner)) continue;
      names.push_back(a.DB);
      out.Activity.push_back({a.DB, a.Calls, 0, a.TotalMs, pgLoadNote(a.CacheHitPct, a.Rollbacks)});
    }
  // Statements are asked for just the databases accepted above, so with none accepted the query is
  // skipped.
  if (!names.empty())
    if (auto slow = pg.SlowStatementsForDBs(names, 50))
      for (const pg::PGSlow& s : *slow)
        out.Slow.push_back({"", s.Query, s.Calls, s.MeanMs, s.TotalMs, s.Rows, ""});
  return out;
}

std::string loadJSON(const dbLoad& v) {
  nlohmann::ordered_json j;
  j["activity"] = loadList(v.Activity);
  j["slow"] = loadList(v.Slow);
  j["hot"] = loadList(v.Hot);
  j["collecting"] = v.Collecting;
  // Bytes that aren't valid UTF-8, possible in query text, become the replacement character; the
  // default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace panel::dbload
