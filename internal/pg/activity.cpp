/*
 * Reads the cluster's load per database and its heaviest statements, and switches
 * pg_stat_statements on. The reads go through walkRows, and each row is split at "|" and its
 * numbers read by pgI and pgF, so a short row is dropped and an unreadable number becomes 0.
 * StatStatementsReady guards the reads of the statements view: while it is false the statement
 * lists are empty and the call totals stay 0, without an error. EnableStatStatements must keep its
 * order: preload list, restart, then the extension, with restorePreload as the way back when the
 * restart fails.
 */
#include "internal/pg/activity.h"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/pg/manager.h"
#include "internal/pg/util.h"
#include "internal/pg/walk.h"

namespace panel::pg {
namespace {

// A statement text cut to 200 characters with every run of field and line separators made one
// blank, so that it never splits a psql line or field.
constexpr std::string_view kCleanQuery =
    "regexp_replace(left(coalesce(query,''),200), E'[|\\n\\r\\t]+', ' ', 'g')";

// Sums over one database's pg_stat_statements rows; ms is execution time in milliseconds.
struct pgCall {
  int64_t calls = 0;
  double ms = 0;
};

// Serves both statement queries, which therefore must select the same seven columns in the same
// order, with the text last. The initializer follows the member order of PGSlow, where the text
// comes first.
std::vector<PGSlow> parseSlow(const std::vector<std::string>& lines) {
  std::vector<PGSlow> out;
  for (const std::string& line : lines) {
    std::vector<std::string> f = split(line, '|', 7);
    if (f.size() < 7) continue;
    out.push_back({f[6], pgI(f[0]), pgF(f[1]), pgF(f[2]), pgI(f[3]), pgI(f[4]), pgI(f[5])});
  }
  return out;
}

// SHOW gives the value the running server started with, not one that ALTER SYSTEM wrote and that
// still waits for a restart. A failed query counts as not preloaded.
bool statStatementsInPreload() {
  auto rows = walkRows("", "SHOW shared_preload_libraries");
  return rows && !rows->empty() && (*rows)[0].find("pg_stat_statements") != std::string::npos;
}

// An empty map stands for "not ready" and for a failed query alike, so DBActivity still delivers
// its other counters.
std::map<std::string, pgCall> statementTotalsByDB(const Manager& m) {
  std::map<std::string, pgCall> out;
  if (!m.StatStatementsReady()) return out;
  // The cast is needed because PostgreSQL rounds to a number of digits for numeric only, not for
  // double precision.
  auto rows =
      walkRows("",
               "SELECT d.datname, sum(s.calls), round(sum(s.total_exec_time)::numeric,2)\n"
               "  FROM pg_stat_statements s JOIN pg_database d ON d.oid=s.dbid GROUP BY d.datname");
  if (!rows) return out;
  for (const std::string& line : *rows) {
    std::vector<std::string> f = split(line, '|');
    if (f.size() < 3) continue;
    out[f[0]] = {pgI(f[1]), pgF(f[2])};
  }
  return out;
}

// Puts the preload list back as it was: through the server while it runs, else in its
// postgresql.auto.conf, which the server reads at its next start (a cluster that did not come
// up cannot take ALTER SYSTEM).
void restorePreload(base::Writer& log, const Record& rec, const std::string& before) {
  // Borrows the parsing of withStatStatements and drops the name it appends: "auto_explain" gives
  // two entries and leaves one, an empty list leaves none and so becomes DEFAULT.
  std::vector<std::string> libs = withStatStatements(before);
  libs.pop_back();
  std::vector<std::string> literals;
  for (const std::string& lib : libs) literals.push_back(quoteLiteral(lib));
  if (Manager::psqlSuper(log,
                         "ALTER SYSTEM SET shared_preload_libraries = " +
                             (literals.empty() ? std::string("DEFAULT") : join(literals, ", "))))
    return;
  const std::string path = rec.DataDir + "/postgresql.auto.conf";
  auto text = base::ReadFile(path);
  if (!text) return;
  std::string out;
  // Copies the file without the setting and without blank lines, then appends the old value, so
  // that just one entry for it remains.
  for (const std::string& line : split(*text, '\n')) {
    if (base::TrimSpace(line).starts_with("shared_preload_libraries")) continue;
    if (!line.empty()) out += line + "\n";
  }
  // In a configuration file the whole list is one quoted string, while ALTER SYSTEM above takes
  // one literal per library.
  if (!before.empty()) out += "shared_preload_libraries = " + quoteLiteral(before) + "\n";
  base::Ignore(Manager::writeFile(path, out, 0600));
}

}  // namespace

std::string ownerOf(std::string_view name) {
  size_t at = name.find('_');
  if (at == std::string_view::npos || at == 0) return "";
  return std::string(name.substr(0, at));
}

std::string ownerOf(std::string_view name, const std::vector<std::string>& accounts) {
  for (const std::string& a : accounts)
    if (ownedBy(name, a, accounts)) return a;
  // The fallback can name an account that is not in the list: wordpress_db beside bob and bob_x
  // gives "wordpress".
  return ownerOf(name);
}

int64_t pgI(std::string_view s) {
  s = base::TrimSpace(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The number must fill the whole field: "4.2" stops at the point and gives 0, not 4. A value
  // beyond 64 bits gives 0 too.
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

double pgF(std::string_view s) {
  s = base::TrimSpace(s);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// Appends without looking for a duplicate; EnableStatStatements calls it once the name was found
// absent.
std::vector<std::string> withStatStatements(std::string_view current) {
  std::vector<std::string> libs;
  for (const std::string& part : split(current, ',')) {
    std::string_view lib = base::TrimSpace(part);
    // SHOW may print a name in double quotes; they go, since the callers quote each name again as
    // a literal.
    if (lib.size() >= 2 && lib.front() == '"' && lib.back() == '"')
      lib = lib.substr(1, lib.size() - 2);
    if (!lib.empty()) libs.emplace_back(lib);
  }
  libs.emplace_back("pg_stat_statements");
  return libs;
}

bool Manager::StatStatementsReady() const {
  // The extension outlives its library: once the library has left the running server's
  // preload list (an ALTER SYSTEM and a restart), the view exists but every read of it fails.
  if (!statStatementsInPreload()) return false;
  // An extension belongs to one database, so this asks the same one ("") that the statement reads
  // use.
  auto rows = walkRows("", "SELECT 1 FROM pg_extension WHERE extname='pg_stat_statements'");
  return rows && !rows->empty();
}

base::Result<std::vector<PGDBActivity>> Manager::DBActivity(std::string_view account,
                                                            int limit) const {
  // The backslash makes "_" literal in LIKE; without it the pattern would also hide a name such as
  // "pgadmin".
  auto rows = TRY(walkRows(
      "",
      "SELECT datname, xact_commit, xact_rollback, blks_hit, blks_read, temp_bytes, deadlocks\n"
      "  FROM pg_stat_database\n"
      "  WHERE datname NOT IN ('template0','template1','postgres') AND datname NOT LIKE "
      "'pg\\_%'\n"
      "  ORDER BY xact_commit DESC"));
  std::map<std::string, pgCall> totals = statementTotalsByDB(*this);
  const std::vector<std::string> accounts =
      account.empty() || !accountNames ? std::vector<std::string>{} : accountNames();
  std::vector<PGDBActivity> out;
  for (const std::string& line : rows) {
    // The limit counts kept rows and so cannot move into the SQL, which knows nothing of the
    // ownership rule. The rows come by commits, so the busiest databases are kept.
    if (static_cast<int>(out.size()) >= limit) break;
    std::vector<std::string> f = split(line, '|');
    if (f.size() < 7) continue;
    if (!account.empty() && !ownedBy(f[0], account, accounts)) continue;
    PGDBActivity a;
    a.DB = f[0];
    a.Owner = ownerOf(f[0]);
    a.Commits = pgI(f[1]);
    a.Rollbacks = pgI(f[2]);
    a.BlksHit = pgI(f[3]);
    a.BlksRead = pgI(f[4]);
    a.TempBytes = pgI(f[5]);
    a.Deadlocks = pgI(f[6]);
    // Avoids a division by zero: a database without block accesses keeps 0. 90 hits and 10 reads
    // give 90.
    if (a.BlksHit + a.BlksRead > 0)
      a.CacheHitPct =
          static_cast<double>(a.BlksHit) / static_cast<double>(a.BlksHit + a.BlksRead) * 100;
    if (auto it = totals.find(a.DB); it != totals.end()) {
      a.Calls = it->second.calls;
      a.TotalMs = it->second.ms;
    }
    out.push_back(std::move(a));
  }
  return out;
}

base::Result<std::vector<PGSlow>> Manager::SlowStatements(int limit) const {
  if (!StatStatementsReady()) return std::vector<PGSlow>{};
  return parseSlow(TRY(
      walkRows("", fmt::format("SELECT calls, round(total_exec_time::numeric,2), "
                               "round(mean_exec_time::numeric,2),\n"
                               "  rows, shared_blks_hit, shared_blks_read, {}\n"
                               "  FROM pg_stat_statements ORDER BY total_exec_time DESC LIMIT {}",
                               kCleanQuery, limit))));
}

base::Result<std::vector<PGSlow>> Manager::SlowStatementsForDBs(
    const std::vector<std::string>& names, int limit) const {
  // Without names the query would hold "IN ()", which is a syntax error.
  if (names.empty() || !StatStatementsReady()) return std::vector<PGSlow>{};
  std::vector<std::string> literals;
  for (const std::string& n : names) literals.push_back(quoteLiteral(n));
  return parseSlow(TRY(
      walkRows("", fmt::format("SELECT s.calls, round(s.total_exec_time::numeric,2), "
                               "round(s.mean_exec_time::numeric,2),\n"
                               "  s.rows, s.shared_blks_hit, s.shared_blks_read, {}\n"
                               "  FROM pg_stat_statements s JOIN pg_database d ON d.oid=s.dbid\n"
                               "  WHERE d.datname IN ({})\n"
                               "  ORDER BY s.total_exec_time DESC LIMIT {}",
                               kCleanQuery, join(literals, ","), limit))));
}

base::Result<void> Manager::EnableStatStatements(base::Writer& log) {
  auto [rec, installed] = Installed();
  if (!installed) return base::Err("PostgreSQL is not installed");
  if (StatStatementsReady()) return {};
  // With the library loaded and just the extension missing, no restart is needed and this block is
  // skipped.
  if (!statStatementsInPreload()) {
    // The libraries preloaded now keep loading: the extension's library joins them.
    auto shown = TRY(psqlExec("", "SHOW shared_preload_libraries"));
    const std::string before = shown.empty() ? "" : std::string(base::TrimSpace(shown[0]));
    std::vector<std::string> literals;
    // One literal per library: a single literal holding "a, b" would be stored as the name of one
    // library.
    for (const std::string& lib : withStatStatements(before)) literals.push_back(quoteLiteral(lib));
    TRY(psqlSuper(log, "ALTER SYSTEM SET shared_preload_libraries = " + join(literals, ", ")));
    // The preload list is read at server start only, so a reload would not do.
    const std::vector<std::string> restart{rec.Major, "main", "restart"};
    if (!sh(log, "pg_ctlcluster", restart) || !clusterReady()) {
      restorePreload(log, rec, before);
      // Brings the server up again with the old list; the error below is returned whatever this
      // restart gives.
      base::Ignore(sh(log, "pg_ctlcluster", restart));
      return base::Err("PostgreSQL did not restart cleanly — reverted");
    }
  }
  return psqlSuper(log, "CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
}

}  // namespace panel::pg
