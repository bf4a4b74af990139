/*
 * Works out one account's row of the configure step. buildWorkRow fetches the manifest, turns its
 * analysis into decision rows, and has stackWorst reduce these and the compatibility checks to one
 * level per area. stackButtons then draws the buttons from those levels, and the row's verdict is
 * the worst of them. Nothing is stored here: answers are read from the batch, so a changed answer
 * shows when the row is built again.
 */
#include "internal/migration/workrows.h"

#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"
#include "internal/migration/batches.h"

namespace panel::migration {
namespace {

// Orders the area levels ok, info, choose, block; an unknown level ranks with ok and so never
// raises an area.
int stackRank(std::string_view level) {
  if (level == "info") return 1;
  if (level == "choose") return 2;
  if (level == "block") return 3;
  return 0;
}

// Decision rows say "warn" where areas say "choose"; the other levels keep their names.
std::string_view areaLevel(std::string_view rowLevel) {
  if (rowLevel == "info") return "info";
  if (rowLevel == "warn") return "choose";
  if (rowLevel == "block") return "block";
  return "ok";
}

// Raises an area's level and never lowers it, so the order of calls does not matter. The area gets
// an entry even when the level is just "ok".
void mergeArea(std::map<std::string, std::string>& levels, std::string_view area,
               std::string_view level) {
  auto [it, fresh] = levels.try_emplace(std::string(area), "ok");
  if (stackRank(it->second) < stackRank(level)) it->second = std::string(level);
}

}  // namespace

// A category without an area gives an empty name, which stackWorst skips, so it affects neither a
// button nor the verdict.
std::string_view stackArea(std::string_view category) {
  if (category == "plan" || category == "account") return "account";
  if (category == "dbengine" || category == "db") return "mysql";
  if (category == "pg") return "pg";
  if (category == "php" || category == "app" || category == "runtime" || category == "webstack")
    return "web";
  if (category == "mailstack") return "mail";
  if (category == "dns") return "dns";
  return "";
}

std::map<std::string, std::string> stackWorst(
    const backup::Manifest& m, const std::vector<MigrateResolution>& rows,
    const model::MigrationBatch& b, std::string_view account, const i18n::Catalog& T,
    const MigrateServerInfo* here, const MigrateServerInfo* source, const CompatEnv& compat) {
  std::map<std::string, std::string> levels;
  for (const MigrateCheck& c : migrateCompatChecks(m, here, source, compat, T)) {
    std::string_view area = stackArea(c.Category);
    if (area.empty()) continue;
    // Plan checks count at their full level. Other checks contribute information only, and their
    // areas get "choose" or "block" from the decision rows below.
    if (c.Category == "plan")
      mergeArea(levels, area, areaLevel(c.Level));
    else if (c.Level == "info")
      mergeArea(levels, area, "info");
  }
  for (const MigrateResolution& r : rows) {
    auto answer = effectiveDecision(b, account, r.Key, r.Category);
    // An answered row no longer weighs on its area. The row for an existing account is the
    // exception: it keeps its level until the answer is one that existingSettled accepts.
    if (answer && (r.Key != kExistingKey || existingSettled(*answer))) continue;
    std::string_view area = stackArea(r.Category);
    if (!area.empty()) mergeArea(levels, area, areaLevel(r.Level));
  }
  // Runs after both loops so that it covers checks and rows alike. A block becomes a choice, not
  // "ok", so the account still ends as "decide".
  if (b.Override)
    for (auto& [area, level] : levels)
      if (level == "block") level = "choose";
  return levels;
}

// The account and files buttons always appear, the others only when the manifest holds something
// for them. An area without a button still counts in the verdict, which reads the levels directly.
std::vector<MigrateStack> stackButtons(const backup::Manifest& m,
                                       const std::map<std::string, std::string>& levels,
                                       const i18n::Catalog& T) {
  int64_t sites = 0, dbs = 0, pgdbs = 0, mailboxes = 0;
  for (const backup::Item& it : m.Items) {
    if (it.Kind == "site") sites++;
    if (it.Kind == "database") dbs++;
    if (it.Kind == "pgdatabase") pgdbs++;
    if (it.Kind == "mailbox") mailboxes++;
  }
  auto status = [&](std::string_view key) {
    auto it = levels.find(std::string(key));
    return it == levels.end() ? std::string("ok") : it->second;
  };
  std::vector<MigrateStack> out;
  auto add = [&](std::string key, std::string icon, std::string label, std::string note) {
    // Must be worked out before key is moved from below. Files have no level of their own and
    // always show "ok".
    std::string st = key == "files" ? "ok" : status(key);
    out.push_back(
        {std::move(key), std::move(icon), std::move(label), std::move(st), std::move(note)});
  };
  add("account", "\U0001F464", T.T("migst.account"), T.T("migst.n_account", {"plan", m.Plan}));
  if (sites > 0) add("web", "\U0001F310", T.T("migst.web"), T.N("migst.n_web", sites));
  if (dbs > 0) add("mysql", "\U0001F5C4", "MySQL", T.N("migst.n_db", dbs));
  if (pgdbs > 0) add("pg", "\U0001F418", "PostgreSQL", T.N("migst.n_db", pgdbs));
  if (mailboxes > 0) add("mail", "\u2709", T.T("migst.mail"), T.N("migst.n_mail", mailboxes));
  if (!m.Zones.empty())
    add("dns", "\U0001F30E", "DNS", T.N("migst.n_dns", static_cast<int64_t>(m.Zones.size())));
  add("files", "\U0001F4C1", T.T("migst.files"),
      T.T("migst.n_files", {"mb", std::to_string(m.UncompMB)}));
  return out;
}

// A user who is not an administrator always restores into their own account, whatever the batch
// says. For an administrator a blank target counts as none and the source's name is used.
std::string workRowTarget(std::string_view user, std::string_view account, bool admin,
                          const model::MigrationBatch& b) {
  if (!admin) return std::string(user);
  if (auto acct = b.Overrides.find(std::string(account)); acct != b.Overrides.end()) {
    auto t = acct->second.find("target");
    if (t != acct->second.end() && !base::TrimSpace(t->second).empty()) return t->second;
  }
  return std::string(account);
}

MigrateWorkRow buildWorkRow(const WorkRowEnv& env, std::string_view user, std::string_view account,
                            bool admin, const model::MigrationBatch& b, const i18n::Catalog& T) {
  MigrateWorkRow row{.Username = std::string(account),
                     .Target = workRowTarget(user, account, admin, b),
                     .Verdict = "blocked"};
  base::Result<backup::Manifest> m =
      env.manifest ? env.manifest(account) : base::Result<backup::Manifest>(base::Err("no source"));
  // Without a manifest the row stays "blocked" and has no buttons.
  if (!m) return row;
  std::vector<MigrateResolution> rows;
  if (env.analyze) {
    // A failed analysis leaves no decision rows, so the levels then come from the checks alone.
    if (auto report = env.analyze(*m, row.Target))
      rows = migrateResolutions(*m, *report, admin, env.local, T);
  }
  auto levels = stackWorst(*m, rows, b, account, T, env.here, env.source, env.compat);
  row.Stacks = stackButtons(*m, levels, T);
  // A block wins in whatever order the areas come: choose then block goes from "decide" to
  // "blocked", and block then choose stays "blocked" because only "ready" can become "decide".
  // Information leaves the row ready.
  row.Verdict = "ready";
  for (const auto& [area, level] : levels) {
    if (level == "block") row.Verdict = "blocked";
    if (level == "choose" && row.Verdict == "ready") row.Verdict = "decide";
  }
  return row;
}

}  // namespace panel::migration
