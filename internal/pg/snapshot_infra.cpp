// The infrastructure body of a snapshot (every account's login roles, database names and
// grants, no user data): capture, decoding and the rebuild.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "internal/base/go_format.h"
#include "internal/base/json_parse.h"
#include "internal/db/dump.h"
#include "internal/pg/snapshot.h"
#include "internal/pg/util.h"

namespace panel::pg {

namespace {

// An infrastructure document is a few lines per account: anything this large is not one.
constexpr size_t kInfraMax = 64 << 20;

}  // namespace

// The ordered JSON type keeps keys as inserted: owner, roles, databases. An account ann with no
// roles and one database main gives
// {"accounts":[{"owner":"ann","roles":null,"databases":["main"]}]}; without accounts the list is
// [] and not null.
std::string pgInfraJSON(const pgInfra& doc) {
  nlohmann::ordered_json accounts = nlohmann::ordered_json::array();
  for (const pgInfraAccount& a : doc.accounts) {
    nlohmann::ordered_json o;
    o["owner"] = a.owner;
    // backupRolesJSON returns text, so it is parsed back to nest as a list; assigned directly it
    // would become one quoted string.
    o["roles"] = a.roles.empty() ? nlohmann::ordered_json(nullptr)
                                 : base::ParseOrderedJSONText(backupRolesJSON(a.roles));
    o["databases"] =
        a.databases.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(a.databases);
    accounts.push_back(std::move(o));
  }
  nlohmann::ordered_json j;
  j["accounts"] = std::move(accounts);
  return j.dump() + "\n";
}

// Strict about the structure, lenient about fields: a wrong type for the accounts list or an entry
// fails the whole document, while an owner, roles or databases field of another type is left
// empty.
base::Result<pgInfra> parseInfra(system::Reader& body) {
  db::MaybeGunzipReader plain(&body);
  std::string text;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    size_t n = TRY(plain.Read(buf));
    if (n == 0) break;
    text.append(buf.data(), n);
    // Counts unpacked bytes after each read, so a small gzip that expands hugely is stopped at
    // most one 64 KiB buffer past the limit.
    if (text.size() > kInfraMax) return base::Err("the document is larger than 64 MiB");
  }
  nlohmann::json j = base::ParseJSONText(text, false);
  if (j.is_discarded()) return base::Err("not valid JSON");
  if (!j.is_object()) return base::Err("not a JSON object");
  pgInfra doc;
  auto list = j.find("accounts");
  // A missing or null list is a valid document with no accounts.
  if (list == j.end() || list->is_null()) return doc;
  if (!list->is_array()) return base::Err("accounts is not a list");
  for (const nlohmann::json& o : *list) {
    if (!o.is_object()) return base::Err("an account entry is not an object");
    pgInfraAccount a;
    if (auto it = o.find("owner"); it != o.end() && it->is_string()) a.owner = *it;
    if (auto it = o.find("roles"); it != o.end() && it->is_array()) {
      // The role parser takes text, hence the dump; its error fails the whole document.
      a.roles = TRY(parseBackupRolesJSON(it->dump()));
    }
    if (auto it = o.find("databases"); it != o.end() && it->is_array()) {
      for (const nlohmann::json& d : *it) {
        if (d.is_string()) a.databases.push_back(d.get<std::string>());
      }
    }
    doc.accounts.push_back(std::move(a));
  }
  return doc;
}

base::Result<void> Snapshots::pgInfraRawTo(base::Writer& w) const {
  pgInfra doc;
  std::vector<std::string> users = deps.accounts ? deps.accounts() : std::vector<std::string>{};
  // Sorted accounts, and sorted databases below, make the body independent of the order in which
  // they were listed.
  std::sort(users.begin(), users.end());
  for (const std::string& u : users) {
    pgInfraAccount a{.owner = u, .roles = deps.pg->BackupRoles(u), .databases = {}};
    if (auto dbs = deps.pg->Databases(u)) {
      for (const DB& d : *dbs) a.databases.push_back(d.Name);
    }
    std::sort(a.databases.begin(), a.databases.end());
    // Accounts without roles and databases have nothing to rebuild and are left out.
    if (a.roles.empty() && a.databases.empty()) continue;
    doc.accounts.push_back(std::move(a));
  }
  return w.Write(pgInfraJSON(doc));
}

// The whole document is parsed before the first change, so an unreadable body leaves the cluster
// untouched. After that each failure is logged and the loop goes on, so one bad entry does not
// stop the other accounts.
base::Result<void> Snapshots::pgInfraRestore(system::Reader& in, base::Writer& log) const {
  auto doc = parseInfra(in);
  if (!doc) return base::Err("read infrastructure snapshot: {}", doc.error().message());
  for (const pgInfraAccount& a : doc->accounts) {
    // Names from the file reach the log and SQL only once they are names.
    if (!validAccount(a.owner)) {
      logLine(log, fmt::format("!! skipped an entry whose owner is no account name: {}",
                               base::Quote(a.owner)));
      continue;
    }
    if (auto r = deps.pg->RestoreRoles(a.owner, a.roles, log); !r) {
      logLine(log, fmt::format("!! roles {}: {}", a.owner, r.error().message()));
    }
    for (const std::string& d : a.databases) {
      if (!validName(d)) {
        // The owner has passed validAccount and is logged as it is; the database name failed its
        // check, so it is quoted.
        logLine(log, fmt::format("!! database {}_{}: invalid name", a.owner, base::Quote(d)));
        continue;
      }
      if (auto r = deps.pg->EnsureDatabase(a.owner, d, log); !r) {
        logLine(log, fmt::format("!! database {}_{}: {}", a.owner, d, r.error().message()));
      }
    }
    // Grants come last because they refer to roles and databases, which must exist by then.
    deps.pg->RestoreGrants(a.owner, a.roles, log);
    // The counts are what the file lists, skipped or failed items included: two databases with one
    // invalid name still read as 2, after that name's "!!" line.
    logLine(log, fmt::format("==> restored PostgreSQL structure for {} ({} roles, {} databases)",
                             a.owner, a.roles.size(), a.databases.size()));
  }
  return {};
}

}  // namespace panel::pg
