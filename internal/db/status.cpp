/*
 * Runs read-only queries against the MySQL server and turns their text rows into typed values.
 * Counters and variables go through showGlobal on a leased connection, both table lists go through
 * tables, and the remaining methods open a connection themselves. A row with an unexpected column
 * count is skipped or ignored before its cells are used. Failure shows up differently by method:
 * nullopt, an error Result, a false flag, or a built-in list.
 */
#include "internal/db/status.h"

#include <charconv>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/db/dbadmin.h"
#include "internal/db/manager.h"

namespace panel::db {
namespace {

// The whole text must be one decimal number in range: "12" and "-3" pass, while "", "+5", " 7" and
// "12.5" fail. Use out only after true, since "12.5" stores 12 before the leftover text makes the
// result false.
bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Drops the partly parsed value, so "12.5" gives 0, not 12. Callers can't tell a real 0 from
// unreadable text.
int64_t intOr0(std::string_view s) {
  int64_t v = 0;
  return parseInt(s, v) ? v : 0;
}

// Returns nullopt when the connection or the query fails, and a map without the name when the
// server doesn't report it or its value isn't an integer. The argument what goes into the SQL
// unquoted, so it must be a fixed keyword; the names are quoted.
std::optional<std::map<std::string, int64_t>> showGlobal(std::string_view what,
                                                         const std::vector<std::string>& names) {
  std::map<std::string, int64_t> out;
  // An empty IN () is a syntax error in MySQL, so no names means an empty map without taking a
  // connection.
  if (names.empty()) return out;
  // One statement over a kept connection: the dashboard and the monitors ask every few
  // seconds.
  auto c = lease();
  if (!c) return std::nullopt;
  std::string in;
  for (const std::string& name : names) in += (in.empty() ? "" : ",") + quote(name);
  auto rows =
      (*c)->Query("SHOW GLOBAL " + std::string(what) + " WHERE Variable_name IN (" + in + ")");
  if (!rows) return std::nullopt;
  for (const std::vector<std::string>& row : *rows) {
    if (row.size() != 2) continue;
    // The server answers with its own spelling of the name; the caller's spelling is the key.
    for (const std::string& name : names) {
      int64_t v = 0;
      // The scan doesn't stop at the first match, so "uptime" and "Uptime" asked for together each
      // get their own key. A value such as "ON" leaves its name out instead of storing 0.
      if (base::EqualFold(row[0], name) && parseInt(row[1], v)) out[name] = v;
    }
  }
  return out;
}

// The column order is tied to the indexes 0 to 5 read in tables.
constexpr std::string_view kTableColumns =
    "SELECT table_schema, table_name, COALESCE(table_rows,0), COALESCE(data_length,0), "
    "COALESCE(index_length,0), COALESCE(engine,'') FROM information_schema.tables WHERE ";
// Each size gets its own COALESCE because NULL plus a number is NULL, which would sort a table
// with one known size last.
constexpr std::string_view kTableOrder =
    " ORDER BY (COALESCE(data_length,0)+COALESCE(index_length,0)) DESC LIMIT ";

// The where text is pasted in as SQL, so callers must quote any value inside it. A negative n
// becomes LIMIT 0 and yields no rows, as MySQL rejects a negative limit.
base::Result<std::vector<MyTable>> tables(std::string_view where, int n) {
  auto c = TRY(open());
  auto rows = TRY(c->Query(std::string(kTableColumns) + std::string(where) +
                           std::string(kTableOrder) + std::to_string(n < 0 ? 0 : n)));
  std::vector<MyTable> out;
  for (const auto& r : rows) {
    if (r.size() != 6) continue;
    out.push_back({.Schema = r[0],
                   .Name = r[1],
                   .Rows = intOr0(r[2]),
                   .DataBytes = intOr0(r[3]),
                   .IndexBytes = intOr0(r[4]),
                   .Engine = r[5]});
  }
  return out;
}

}  // namespace

std::optional<std::map<std::string, int64_t>> Manager::GlobalStatus(
    const std::vector<std::string>& names) const {
  return showGlobal("STATUS", names);
}

std::optional<std::map<std::string, int64_t>> Manager::GlobalVariables(
    const std::vector<std::string>& names) const {
  return showGlobal("VARIABLES", names);
}

base::Result<std::vector<ProcessRow>> Manager::Processlist() const {
  auto c = TRY(open());
  auto rows =
      TRY(c->Query("SELECT ID, USER, HOST, DB, COMMAND, TIME, STATE, INFO FROM "
                   "information_schema.PROCESSLIST ORDER BY TIME DESC"));
  std::vector<ProcessRow> out;
  for (const auto& r : rows) {
    ProcessRow p;
    // ID and Time are parsed straight into p; if either fails, the whole row is dropped rather
    // than listed with a 0.
    if (r.size() != 8 || !parseInt(r[0], p.ID) || !parseInt(r[5], p.Time)) continue;
    p.User = r[1];
    p.Host = r[2];
    p.DB = r[3];
    p.Command = r[4];
    p.State = r[6];
    p.Info = r[7];
    out.push_back(std::move(p));
  }
  return out;
}

// The flag depends on the version alone: if just the uptime query fails, Uptime stays 0 and the
// result is still true.
std::pair<MyServerInfo, bool> Manager::ServerInfo() const {
  MyServerInfo info;
  auto c = open();
  if (!c) return {info, false};
  if (auto rows = (*c)->Query("SELECT VERSION(), @@version_comment");
      rows && !rows->empty() && (*rows)[0].size() == 2) {
    info.Version = (*rows)[0][0];
    info.Comment = (*rows)[0][1];
  }
  if (auto rows = (*c)->Query("SHOW GLOBAL STATUS LIKE 'Uptime'");
      rows && !rows->empty() && (*rows)[0].size() == 2) {
    info.Uptime = intOr0((*rows)[0][1]);
  }
  return {info, !info.Version.empty()};
}

base::Result<std::vector<MyTable>> Manager::LargestTables(int n) const {
  return tables(
      "table_type='BASE TABLE' AND table_schema NOT IN "
      "('mysql','sys','information_schema','performance_schema')",
      n);
}

base::Result<std::vector<MyTable>> Manager::OwnerTables(std::string_view account, int n) const {
  // An account with "_" in its name owns no MySQL objects, and would widen the pattern.
  if (!validOwner(account)) return std::vector<MyTable>{};
  // The escaped underscore is literal in LIKE and the % is the wildcard, so "bob" matches bob_shop
  // but not bobby.
  return tables(
      "table_type='BASE TABLE' AND table_schema LIKE " + quote(std::string(account) + "\\_%"), n);
}

// Never returns an empty list: no connection, a failed query or no usable row all give the
// fallback names.
std::vector<std::string> Manager::Collations() const {
  const std::vector<std::string> fallback{"utf8mb4_general_ci", "utf8mb4_unicode_ci", "utf8mb4_bin",
                                          "latin1_swedish_ci",  "ascii_general_ci",   "binary"};
  auto c = open();
  if (!c) return fallback;
  auto rows = (*c)->Query(
      "SELECT COLLATION_NAME FROM information_schema.COLLATIONS ORDER BY COLLATION_NAME");
  if (!rows) return fallback;
  std::vector<std::string> out;
  for (const auto& r : *rows)
    if (r.size() == 1 && !r[0].empty()) out.push_back(r[0]);
  return out.empty() ? fallback : out;
}

}  // namespace panel::db
