/*
 * Turns a source account's manifest into the summary shown beside this server's engines, and a
 * batch's stored answers into the decisions the plan view takes. Both functions build a new value
 * from their arguments and change nothing else.
 */
#include "internal/migration/detail.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/strings.h"

namespace panel::migration {
namespace {

// A missing key and an empty answer look the same to the callers.
std::string detailAnswer(const std::map<std::string, std::string>& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

MigrateCompatDetail migrateCompatDetail(const backup::Manifest& m, const MigrateServerInfo& here,
                                        bool planExists) {
  MigrateCompatDetail d;
  d.SourceHost = m.SourceHost;
  d.PanelVer = m.PanelVer;
  d.Plan = m.Plan;
  d.Jailed = m.Jailed;
  d.JailProfile = m.JailProfile;
  d.PlanExists = planExists;
  d.SrcStack = fmt::format("{}", fmt::join(m.WebStacks, ", "));
  d.CurStack = here.WebStack;
  d.SrcDBEngine = m.DBEngine;
  d.MySQLCount = static_cast<int64_t>(m.Databases.size());
  // Trimmed, unlike the other engine and stack names here, which are copied as they stand.
  d.CurDBEngine = std::string(base::TrimSpace(here.DBEngine));
  d.SrcPGEngine = m.PGEngine;
  d.PGCount = static_cast<int64_t>(m.PGDatabases.size());
  d.CurPGEngine = here.PGEngine;
  for (const backup::Item& it : m.Items) {
    if (it.Kind == "site") d.Sites++;
    if (it.Kind == "mailbox") d.Mailboxes++;
    if (it.Kind == "forward") d.Forwards++;
    if (it.Kind == "ftp") d.FTP++;
  }
  // Mail domains are counted from the manifest's resources, while the four counts above come from
  // its items.
  for (const backup::Resource& r : m.Resources)
    if (r.Kind == "mail domain") d.MailDomains++;
  d.Zones = static_cast<int64_t>(m.Zones.size());
  d.DNSSEC = m.DNSSEC;
  for (const backup::RuntimeRef& rt : m.Runtimes) {
    // The join leaves a lone blank when both parts are empty; trimming removes it, and the entry
    // is then skipped.
    std::string label(base::TrimSpace(rt.Lang + " " + rt.Series));
    if (!label.empty()) d.Runtimes.push_back(std::move(label));
  }
  d.PHPSeries = m.PHPSeries;
  d.PHPModules = m.PHPExt;
  d.Cron = m.Cron;
  d.SizeMB = m.UncompMB;
  d.Lists = migrateDetailLists(m);
  return d;
}

Decisions planResFromBatch(const model::MigrationBatch& b, std::string_view account) {
  // Static, so that the reference ov stays valid when the account has no overrides.
  static const std::map<std::string, std::string> kNone;
  auto acct = b.Overrides.find(std::string(account));
  const auto& ov = acct == b.Overrides.end() ? kNone : acct->second;
  Decisions out;
  std::string plan = detailAnswer(ov, "plan");
  // A blank account answer falls back to the batch default. With "plan:gold" from either place,
  // the result is mode "existing" and name "gold".
  if (base::TrimSpace(plan).empty()) plan = detailAnswer(b.Defaults, "plan");
  if (plan.starts_with("plan:")) {
    out["plan.mode"] = "existing";
    out["plan.name"] = plan.substr(5);
  } else if (plan == "newname") {
    out["plan.mode"] = "recreate";
    // The new name is read from the account's own answers alone, even when "newname" came from the
    // batch default.
    out["plan.newname"] = detailAnswer(ov, "plannewname");
  } else {
    out["plan.mode"] = "recreate";
  }
  for (const auto& [key, value] : ov)
    if (key.starts_with("ip.")) out[key] = value;
  return out;
}

}  // namespace panel::migration
