/*
 * Compares what an account needs with what this server has, offers a row of choices for each gap,
 * and turns the answers into exclusions, restore options and install tokens. Rows and answers meet
 * only through text: the Key and option values built by the resolve functions for rows are the
 * strings the later functions match, so both sides must change together. The functions that read
 * decisions do not ask who made them, so for an account owner's run restrictToOwner has to come
 * first. Nothing is kept between calls.
 */
#include "internal/migration/resolutions.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"

namespace panel::migration {
namespace {

// The text after prefix when key begins with it.
std::optional<std::string> after(std::string_view key, std::string_view prefix) {
  // The dot in a prefix such as "db." matters: it keeps "dbengine" from being read as a database.
  // A key equal to the prefix gives an empty string, which still counts as a match.
  if (!key.starts_with(prefix)) return std::nullopt;
  return std::string(key.substr(prefix.size()));
}

// One prefix covers both the bare "install" of the pg, dns and app rows and forms such as
// "install:mariadb". Plan keys are matched by full name, so a new one is open to owners until it
// is listed here.
bool ownerMayNot(std::string_view key, std::string_view value) {
  return value.starts_with("install") || key == "plan.mode" || key == "plan.name" ||
         key == "plan.newname" || key == "plan.fitoverride" || key.starts_with("lim.") ||
         key.starts_with("cap.");
}

}  // namespace

// Gives one blocking row when there is no engine at all, otherwise one row per database when the
// engines do not match, so that each database can be answered separately.
std::vector<MigrateResolution> resolveDBEngine(const backup::Manifest& m, bool admin,
                                               const LocalFacts& here, const i18n::Catalog& T) {
  std::vector<MigrateResolution> rows;
  if (m.Databases.empty()) return rows;
  if (!here.DBInstalled) {
    rows.push_back({.Key = "dbengine",
                    .Category = "dbengine",
                    .Label = "MySQL / MariaDB",
                    .Detail = T.N("migr.db_none", static_cast<int64_t>(m.Databases.size())),
                    .Level = "block",
                    .Options = {{"install:mariadb", T.T("migr.install_mariadb"), true},
                                {"install:mysql", T.T("migr.install_mysql"), true},
                                {"skip", T.T("migr.skip_all_db"), false}},
                    .Default = admin ? "install:mariadb" : "skip"});
    return rows;
  }
  auto [srcFamily, srcVersion] = restore::splitEngine(m.DBEngine);
  // Without a known source family there is nothing to compare, so no row is raised.
  if (srcFamily.empty()) return rows;
  auto [family, version] = restore::splitEngine(here.DBEngine);
  // The same family at an equal or higher local version needs no decision. From mariadb 10.6 to
  // 11.4 there are no rows; from 11.4 to 10.6, or from mysql to mariadb, every database gets one.
  if (base::ToLower(srcFamily) == base::ToLower(family) && !restore::verLess(version, srcVersion))
    return rows;
  // Trimming removes the stray space left when the family or the version is empty.
  std::string local(base::TrimSpace(family + " " + version));
  for (const std::string& db : m.Databases) {
    rows.push_back({.Key = "db." + db,
                    .Category = "db",
                    .Label = db,
                    .Detail = T.T("migr.db_from", {"src", m.DBEngine, "here", local}),
                    .Level = "warn",
                    .Options = {{"convert", T.T("migr.convert"), false},
                                {"asis", T.T("migr.asis"), false},
                                {"skip", T.T("migr.skip_db"), false}},
                    .Default = "convert"});
  }
  return rows;
}

std::vector<MigrateResolution> resolvePG(const backup::Manifest& m, bool admin,
                                         const LocalFacts& here, const i18n::Catalog& T) {
  // One row covers all PostgreSQL databases; their versions are not compared.
  if (m.PGDatabases.empty() || here.PGInstalled) return {};
  return {
      {.Key = "pg",
       .Category = "pg",
       .Label = "PostgreSQL",
       .Detail = T.N("migr.pg_none", static_cast<int64_t>(m.PGDatabases.size())),
       .Level = "block",
       .Options = {{"install", T.T("migr.install_pg"), true}, {"skip", T.T("migr.skip_pg"), false}},
       .Default = admin ? "install" : "skip"}};
}

// With 7.4 and 8.3 installed and 5.6 missing, the options are "ver:7.4", "ver:8.3" and
// "install:5.6", and the default is "ver:8.3", the last of the list.
std::vector<MigrateResolution> resolvePHP(const restore::RestoreReport& report,
                                          const LocalFacts& here, const i18n::Catalog& T) {
  std::vector<MigrateResolution> rows;
  for (const std::string& missing : report.MissingPHP) {
    MigrateResolution r{.Key = "php." + missing,
                        .Category = "php",
                        .Label = "PHP " + missing,
                        .Detail = T.T("migr.php_missing"),
                        .Level = "warn"};
    for (const std::string& s : here.PHPSeries)
      r.Options.push_back({"ver:" + s, T.T("migr.use_php", {"v", s}), false});
    r.Options.push_back({"install:" + missing, T.T("migr.install_php", {"v", missing}), true});
    r.Default = here.PHPSeries.empty() ? "install:" + missing : "ver:" + here.PHPSeries.back();
    rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<MigrateResolution> resolveApps(const backup::Manifest& m, bool admin,
                                           const LocalFacts& here, const i18n::Catalog& T) {
  std::vector<MigrateResolution> rows;
  for (const backup::Item& it : m.Items) {
    if (it.Kind != "site" || it.App.empty()) continue;
    std::vector<std::string> words = base::Fields(it.App);
    // An App of blanks alone passes the check above but has no words, and words[0] would then read
    // past the end.
    if (words.empty()) continue;
    const std::string& lang = words[0];
    // "node 20" splits into the language and its series; a lone "node" leaves the series empty.
    std::string series = words.size() > 1 ? words[1] : "";
    // Any language other than "node" is looked up among the Python series.
    const std::vector<std::string>& configured =
        lang == "node" ? here.NodeSeries : here.PythonSeries;
    if (std::find(configured.begin(), configured.end(), series) != configured.end()) continue;
    MigrateResolution r{.Key = "app." + it.Name,
                        .Category = "app",
                        .Label = it.Name + " — " + lang + " " + series,
                        .Detail = T.T("migr.app_missing"),
                        .Level = "warn"};
    r.Options.push_back({"install", T.T("migr.install_rt", {"lang", lang, "v", series}), true});
    for (const std::string& s : configured)
      r.Options.push_back({"ver:" + s, T.T("migr.use_rt", {"lang", lang, "v", s}), false});
    r.Options.push_back({"skip", T.T("migr.skip_app"), false});
    // The last configured series is preferred to an install. A site on node 18 where 20 and 22 are
    // configured, in that order, defaults to "ver:22".
    r.Default = !configured.empty() ? "ver:" + configured.back() : (admin ? "install" : "skip");
    rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<MigrateResolution> resolveDNS(const backup::Manifest& m, bool admin,
                                          const LocalFacts& here, const i18n::Catalog& T) {
  if (m.Zones.empty() || here.DNSInstalled) return {};
  // Choosing "record" adds no install token and no exclusion in the functions below.
  return {{.Key = "dns",
           .Category = "dns",
           .Label = T.T("migr.dns_zones"),
           .Detail = T.N("migr.dns_none", static_cast<int64_t>(m.Zones.size())),
           .Level = "warn",
           .Options = {{"install", T.T("migr.install_dns"), true},
                       {"record", T.T("migr.record_zones"), false}},
           .Default = admin ? "install" : "record"}};
}

std::vector<MigrateResolution> resolveExisting(const restore::RestoreReport& report,
                                               const i18n::Catalog& T) {
  if (!report.UserExists) return {};
  // No default: the local account's files, databases and mail are someone's, and only a choice
  // made for this account lets a run touch them.
  return {{.Key = std::string(kExistingKey),
           .Category = "account",
           .Label = T.T("migr.existing", {"name", report.Target}),
           .Detail = T.T("migr.existing_detail"),
           .Level = "block",
           .Options = {{"rename", T.T("migr.existing_rename"), true},
                       {"merge", T.T("migr.existing_merge"), false},
                       {"skip", T.T("migr.existing_skip"), false}},
           .Default = ""}};
}

// An empty answer, which is what the row starts with, is unsettled just like "rename".
bool existingSettled(std::string_view answer) { return answer == "merge" || answer == "skip"; }

std::vector<MigrateResolution> migrateResolutions(const backup::Manifest& m,
                                                  const restore::RestoreReport& report, bool admin,
                                                  const LocalFacts& here, const i18n::Catalog& T) {
  std::vector<MigrateResolution> rows = resolveExisting(report, T);
  // The elements of a braced list are const, so part has to be a copy for its rows to be moved
  // out. The order of the list is the order of the rows, after the existing-account row.
  for (auto part : {resolveDBEngine(m, admin, here, T), resolvePG(m, admin, here, T),
                    resolvePHP(report, here, T), resolveApps(m, admin, here, T),
                    resolveDNS(m, admin, here, T)}) {
    for (MigrateResolution& r : part) rows.push_back(std::move(r));
  }
  return rows;
}

// Edits the map in place. Addresses are compared as exact text, and with an empty allowedIPs no
// chosen site address survives.
void restrictToOwner(Decisions& d, const std::vector<std::string>& allowedIPs) {
  std::erase_if(d, [&](const auto& kv) {
    const auto& [key, value] = kv;
    if (ownerMayNot(key, value)) return true;
    // "ip.mode" holds a mode and not an address, and an empty value is no choice, so neither is
    // checked against the list.
    if (key.starts_with("ip.") && key != "ip.mode" && !value.empty())
      return std::find(allowedIPs.begin(), allowedIPs.end(), value) == allowedIPs.end();
    return false;
  });
}

backup::excludeSet resolutionExclusions(const backup::Manifest& m, const Decisions& d) {
  backup::excludeSet ex;
  for (const auto& [key, value] : d) {
    // Other answers exclude nothing. A "skip" under "existing" or "dns" gets past this line but
    // matches no branch below.
    if (value != "skip") continue;
    if (key == "dbengine") {
      for (const std::string& db : m.Databases) ex.DBs[db] = true;
    } else if (key == "pg") {
      for (const std::string& db : m.PGDatabases) ex.PGDBs[db] = true;
    } else if (auto db = after(key, "db.")) {
      ex.DBs[*db] = true;
    } else if (auto site = after(key, "app.")) {
      ex.Sites[*site] = true;
    }
  }
  return ex;
}

void resolveApplyOpts(restore::RestoreOptions& opts, const Decisions& d) {
  // Cleared first, so that answers from an earlier call on the same opts do not linger. The fields
  // set by resolveAccountOpts are not cleared and keep their old value when no decision sets them.
  opts.ConvertDBs = {};
  opts.RemapPHP = {};
  opts.RemapApp = {};
  opts.SkipSites = {};
  opts.RemapIP = {};
  for (const auto& [key, value] : d) {
    if (auto db = after(key, "db.")) {
      // "asis" leaves no trace here, and "skip" is handled by resolutionExclusions.
      if (value == "convert") opts.ConvertDBs[*db] = true;
    } else if (auto series = after(key, "php.")) {
      // "php.7.4" answered "ver:8.3" maps 7.4 to 8.3. An "install:" answer adds no remap, since
      // the series asked for is the one to be installed.
      if (auto v = after(value, "ver:")) opts.RemapPHP[*series] = *v;
    } else if (auto site = after(key, "app.")) {
      if (auto v = after(value, "ver:")) opts.RemapApp[*site] = *v;
      // A skipped site is recorded here for the restore as well as in the exclusion set.
      if (value == "skip") opts.SkipSites[*site] = true;
    } else if (auto domain = after(key, "ip.")) {
      // Without the first test "ip.mode" would be taken for a site named "mode".
      if (key != "ip.mode" && !value.empty()) opts.RemapIP[*domain] = value;
    }
  }
  resolveAccountOpts(opts, d);
}

void resolveAccountOpts(restore::RestoreOptions& opts, const Decisions& d) {
  auto get = [&](const std::string& key) -> std::string {
    auto it = d.find(key);
    return it == d.end() ? std::string() : it->second;
  };
  // A plan name counts only in "existing" mode, so one left over from another mode is ignored.
  if (get("plan.mode") == "existing" && !get("plan.name").empty()) opts.PlanMap = get("plan.name");
  // A name made only of blanks counts as none.
  if (std::string name(base::TrimSpace(get("plan.newname"))); !name.empty())
    opts.PlanRecreateAs = name;
  // "passval" is ignored unless "pass" is "set".
  if (get("pass") == "set") opts.NewPassword = get("passval");
  for (const auto& [key, value] : d) {
    // Both prefixes fill one map under the text after the first dot, so "cap.allow_cron" becomes
    // "allow_cron". Should a name occur under both, "lim." wins, because it sorts after "cap.".
    if (key.starts_with("lim.") || key.starts_with("cap."))
      opts.PlanOverrides[key.substr(key.find('.') + 1)] = value;
  }
  if (get("plan.fitoverride") == "1") opts.Override = true;
}

// Tokens come out in the key order of the map, not in the order of the rows: "app." keys first,
// then "dbengine", "dns", "pg" and "php.".
std::vector<std::string> resolutionInstalls(const Decisions& d) {
  std::vector<std::string> out;
  for (const auto& [key, value] : d) {
    if (key == "dbengine") {
      if (auto family = after(value, "install:")) out.push_back("engine:" + *family);
    } else if (key == "pg" || key == "dns") {
      if (value == "install") out.push_back(key);
    } else if (after(key, "php.")) {
      // The series is taken from the answer; the key only tells that this is a PHP row.
      if (auto series = after(value, "install:")) out.push_back("php:" + *series);
    } else if (auto site = after(key, "app.")) {
      if (value == "install") out.push_back("app:" + *site);
    }
  }
  return out;
}

}  // namespace panel::migration
