/*
 * Builds what the wizard shows for one account's plan and addresses out of the manifest, the
 * decisions taken so far and callbacks that read this server. migratePlanView drives the rest: it
 * settles the mode and chosen plan first, then adds the fit, capabilities, limits and the
 * comparison with a local plan of the same name, and fills in the addresses last. Each callback
 * may be unset and is tested before it is called; the part that needs it then stays empty or falls
 * back. A limit of 0 means unlimited throughout.
 */
#include "internal/migration/planview.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

#include "internal/backup/account.h"
#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"
#include "internal/migration/planfields.h"

namespace panel::migration {
namespace {

// A decision not yet taken and one stored as empty both come back as "", so callers test only for
// empty.
std::string decisionOf(const Decisions& d, std::string_view key) {
  auto it = d.find(std::string(key));
  return it == d.end() ? std::string() : it->second;
}

bool capOn(const backup::PlanLimits& l, std::string_view key) {
  auto it = l.Caps.find(std::string(key));
  return it != l.Caps.end() && it->second;
}

std::string fitLimit(int64_t limit) { return limit > 0 ? std::to_string(limit) : "∞"; }

}  // namespace

// Zero is tested before the unit, so it never shows as "0 MB"; 1000 with "MB" gives "1000 MB", and
// a plain count has no trailing blank.
std::string numLabel(int64_t v, std::string_view unit, const i18n::Catalog& T) {
  if (v == 0) return T.T("migchk.unlimited");
  if (unit.empty()) return std::to_string(v);
  return fmt::format("{} {}", v, unit);
}

std::string onOff(bool on, const i18n::Catalog& T) { return T.T(on ? "migsk.on" : "migsk.off"); }

std::vector<std::string> allServerIPs(const std::vector<std::string>& addrs) {
  std::vector<std::string> v4, v6;
  for (const std::string& a : addrs) {
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, a.c_str(), &a4) == 1) {
      uint32_t host = ntohl(a4.s_addr);
      if ((host >> 24) == 127 || (host >> 16) == 0xA9FE) continue;  // 127/8, 169.254/16
      v4.push_back(a);
    } else if (inet_pton(AF_INET6, a.c_str(), &a6) == 1) {
      if (IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_LINKLOCAL(&a6)) continue;
      v6.push_back(a);
    }
  }
  std::sort(v4.begin(), v4.end());
  std::sort(v6.begin(), v6.end());
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

// The match is by exact text, so another spelling of the same IPv6 address does not count as
// offered. Only the first candidate is tried as a fallback; if it is blank, the result is empty.
std::string ipDefault(std::string_view sourceIP, const std::vector<std::string>& candidates) {
  if (!sourceIP.empty() &&
      std::find(candidates.begin(), candidates.end(), sourceIP) != candidates.end())
    return std::string(sourceIP);
  if (!candidates.empty() && !base::TrimSpace(candidates.front()).empty())
    return candidates.front();
  return "";
}

std::vector<std::string> localPlanNames(const PlanViewEnv& env) {
  std::vector<std::string> out;
  if (!env.listPlans) return out;
  auto plans = env.listPlans();
  if (!plans) return out;
  for (const model::Plan& p : *plans) out.push_back(p.Name);
  return out;
}

// For "basic" it tries basic-migrated, then basic-migrated-2 and so on, 50 lookups at most. A name
// counts as taken only when getPlan returns a plan, so without that callback the first candidate
// is the answer. After the last try the name may still be in use.
std::string suggestPlanName(const PlanViewEnv& env, std::string_view name) {
  auto taken = [&](const std::string& n) { return env.getPlan && env.getPlan(n).has_value(); };
  std::string candidate = std::string(name) + "-migrated";
  if (!taken(candidate)) return candidate;
  for (int i = 2; i <= 50; i++) {
    candidate = fmt::format("{}-migrated-{}", name, i);
    if (!taken(candidate)) return candidate;
  }
  return candidate;
}

std::pair<std::vector<MigratePlanFit>, bool> migratePlanFit(const PlanViewEnv& env,
                                                            const backup::Manifest& m,
                                                            std::string_view plan,
                                                            const i18n::Catalog& T) {
  std::vector<MigratePlanFit> rows;
  if (!env.getPlan) return {rows, true};
  auto p = env.getPlan(plan);
  if (!p) return {rows, true};
  int64_t sites = 0, dbs = 0, pgdbs = 0, mailboxes = 0, ftp = 0;
  // Five of the counts come from the items by kind. Zones are taken from the manifest's own zone
  // list and disk use from its uncompressed size.
  for (const backup::Item& it : m.Items) {
    if (it.Kind == "site") sites++;
    if (it.Kind == "database") dbs++;
    if (it.Kind == "pgdatabase") pgdbs++;
    if (it.Kind == "mailbox") mailboxes++;
    if (it.Kind == "ftp") ftp++;
  }
  const std::pair<const char*, std::pair<int64_t, int64_t>> metrics[] = {
      {"migm.sites", {sites, p->MaxSites}},
      {"migm.mysql", {dbs, p->MaxDatabases}},
      {"migm.pg", {pgdbs, p->MaxPGDatabases}},
      {"migm.mailboxes", {mailboxes, p->MaxMailboxes}},
      {"migm.ftp", {ftp, p->MaxFTP}},
      {"migm.zones", {static_cast<int64_t>(m.Zones.size()), p->MaxDNSZones}},
  };
  bool ok = true;
  for (const auto& [label, counts] : metrics) {
    auto [used, limit] = counts;
    // With 5 sites a limit of 3 fails and one of 5 or 0 fits. One failing row clears the overall
    // result, but the loop goes on so that every row is shown.
    bool fits = limit == 0 || limit >= used;
    if (limit != 0 && limit < used) ok = false;
    rows.push_back({T.T(label), std::to_string(used), fitLimit(limit), fits});
  }
  std::string mb = T.T("migm.mb");
  bool diskFits = p->DiskMB == 0 || p->DiskMB >= m.UncompMB;
  if (!diskFits) ok = false;
  rows.push_back({T.T("migm.disk"), fmt::format("{} {}", m.UncompMB, mb),
                  p->DiskMB > 0 ? fmt::format("{} {}", p->DiskMB, mb) : "∞", diskFits});
  return {rows, ok};
}

std::vector<MigrateCap> buildAccountCaps(const backup::Manifest& m, const i18n::Catalog& T) {
  std::map<std::string, bool> used = accountFeatures(m);
  std::vector<MigrateCap> out;
  for (const PlanCapField& f : planCapFields()) {
    std::string key(f.Key);
    // Without source limits in the manifest each switch shows as not granted, whatever the account
    // uses. The lookup in used adds false for a capability that accountFeatures left out.
    out.push_back({key, T.T(f.Label), m.PlanLimits && capOn(*m.PlanLimits, f.Key), used[key]});
  }
  return out;
}

std::vector<MigrateLimitField> buildAccountLimits(const backup::Manifest& m,
                                                  const i18n::Catalog& T) {
  std::map<std::string, int64_t> vals;
  // When the manifest has no limits the map stays empty and the lookups below give 0, so the view
  // still gets a row per field.
  if (m.PlanLimits) vals = planLimitFieldVals(*m.PlanLimits);
  std::vector<MigrateLimitField> out;
  for (const PlanLimitField& f : planLimitFields()) {
    std::string key(f.Key);
    out.push_back({key, T.T(f.Label), vals[key], std::string(f.Unit), std::string(f.Group)});
  }
  return out;
}

// Rows appear only for fields that differ, limits before switches and each in table order. With
// either side absent there is nothing to compare and the list is empty.
std::vector<MigratePlanDiff> planDiffs(const backup::PlanLimits* source,
                                       const backup::PlanLimits* local, const i18n::Catalog& T) {
  std::vector<MigratePlanDiff> out;
  if (!source || !local) return out;
  auto src = planLimitFieldVals(*source);
  auto here = planLimitFieldVals(*local);
  for (const PlanLimitField& f : planLimitFields()) {
    std::string key(f.Key);
    if (src[key] != here[key])
      out.push_back({T.T(f.Label), numLabel(src[key], f.Unit, T), numLabel(here[key], f.Unit, T)});
  }
  for (const PlanCapField& f : planCapFields()) {
    bool a = capOn(*source, f.Key), b = capOn(*local, f.Key);
    if (a != b) out.push_back({T.T(f.Label), onOff(a, T), onOff(b, T)});
  }
  return out;
}

// The first rule that applies wins: an administrator's "any", then the addresses of the chosen
// local plan, then, for others, those of the account's current plan. An empty answer from a plan
// or account means no restriction and gives all server addresses.
std::vector<std::string> migrateIPCandidates(const PlanViewEnv& env, std::string_view target,
                                             bool admin, const Decisions& d) {
  std::vector<std::string> all = allServerIPs(env.serverAddrs);
  if (admin && decisionOf(d, "ip.mode") == "any") return all;
  std::string mode = decisionOf(d, "plan.mode");
  std::string selected = decisionOf(d, "plan.name");
  if (mode == "existing" && !selected.empty()) {
    if (env.getPlan && env.planAddrs)
      if (auto p = env.getPlan(selected)) {
        std::vector<std::string> offered = env.planAddrs(*p);
        if (!offered.empty()) return offered;
      }
    // Returns here rather than falling through, because once a local plan is chosen the account's
    // current plan no longer has a say.
    return all;
  }
  if (!admin && !target.empty() && env.accountAddrs) {
    std::vector<std::string> allowed = env.accountAddrs(target);
    if (!allowed.empty()) return allowed;
  }
  return all;
}

// With fewer than two candidates there is nothing to choose: SingleIP is set, to the main address
// if the one candidate is blank or there is none, and Sites stays empty. Otherwise each site gets
// a row with the full list of candidates.
void fillMigrateIPs(const PlanViewEnv& env, MigratePlanView& v, const backup::Manifest& m,
                    std::string_view target, bool admin, const Decisions& d) {
  v.PlanIPs = migrateIPCandidates(env, target, admin, d);
  if (admin) v.AllServerIPs = allServerIPs(env.serverAddrs);
  if (v.PlanIPs.size() < 2) {
    if (v.PlanIPs.size() == 1 && !base::TrimSpace(v.PlanIPs.front()).empty())
      v.SingleIP = v.PlanIPs.front();
    else
      v.SingleIP = env.mainIP;
    return;
  }
  for (const backup::Item& it : m.Items) {
    if (it.Kind != "site") continue;
    MigrateSiteIP s{.Domain = it.Name, .Options = v.PlanIPs};
    if (!it.IPs.empty() && !base::TrimSpace(it.IPs.front()).empty()) s.SourceIP = it.IPs.front();
    std::string chosen = decisionOf(d, "ip." + it.Name);
    // An earlier decision for the site, stored under "ip." and its domain, goes before the source
    // address and the first candidate.
    s.Default = !chosen.empty() ? chosen : ipDefault(s.SourceIP, s.Options);
    v.Sites.push_back(std::move(s));
  }
}

MigratePlanView migratePlanView(const PlanViewEnv& env, const backup::Manifest& m,
                                std::string_view target, bool admin, const Decisions& d,
                                const i18n::Catalog& T) {
  MigratePlanView v;
  v.Mode = decisionOf(d, "plan.mode");
  // Must come before the test for "existing" below; an undecided account starts with the source
  // plan recreated.
  if (v.Mode.empty()) v.Mode = "recreate";
  v.SourcePlan = m.Plan;
  v.LocalPlans = localPlanNames(env);
  v.Selected = decisionOf(d, "plan.name");
  v.NewName = decisionOf(d, "plan.newname");
  v.AllowOverride = v.CanOverride = admin;
  // Stays true unless a chosen local plan is checked, since the other modes have no local plan to
  // measure against.
  v.FitOK = true;
  if (v.Mode == "existing" && !v.Selected.empty())
    std::tie(v.Fit, v.FitOK) = migratePlanFit(env, m, v.Selected, T);
  v.Caps = buildAccountCaps(m, T);
  v.Limits = buildAccountLimits(m, T);
  if (env.getPlan && !m.Plan.empty())
    if (auto local = env.getPlan(m.Plan)) {
      v.LocalExists = true;
      // Turns the local plan into the manifest's form, so that both sides are read by the same
      // functions and compared key by key.
      backup::PlanLimits localLimits = backup::planToLimits(*local);
      v.PlanDiffs = planDiffs(m.PlanLimits ? &*m.PlanLimits : nullptr, &localLimits, T);
      v.Identical = v.PlanDiffs.empty();
      v.SuggestName = suggestPlanName(env, m.Plan);
    }
  // Reads the mode and plan from the decisions again, not from the view, so a default set above
  // does not reach it.
  fillMigrateIPs(env, v, m, target, admin, d);
  return v;
}

}  // namespace panel::migration
