/*
 * Turns a manifest, two server descriptions and the local environment into check rows.
 * migrateCompatChecks runs nine checks in a fixed order over one shared list, and each check
 * appends its rows through addCheck, so the order of calls is the order of rows. A check that
 * lacks the facts it needs either adds nothing or treats the missing facts as a missing feature,
 * and which of the two applies differs from check to check. planShortfalls and
 * dbFamilyOrVersionDiffers hold the comparisons that the plan and database rows rest on.
 */
#include "internal/migration/assess.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"
#include "internal/migration/divergence.h"
#include "internal/restore/restore.h"

namespace panel::migration {
namespace {

using checkList = std::vector<MigrateCheck>;

// Matches whole strings with case, so "8.1" does not match "8.10".
bool listHas(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Leaving action out gives the empty Action that "ok" rows must have; the other levels pass one.
void addCheck(checkList& out, std::string category, std::string label, std::string level,
              std::string detail, std::string action = {}) {
  out.push_back({std::move(category), std::move(label), std::move(level), std::move(detail),
                 std::move(action)});
}

// Adds at most one row. It needs both the source limits and the plan name, since the name is what
// finds the local plan to compare with.
void planLimitCheck(const backup::Manifest& m, const CompatEnv& env, const i18n::Catalog& T,
                    checkList& out) {
  if (!m.PlanLimits || m.Plan.empty()) return;
  std::string label = T.T("migchk.plan_label", {"plan", m.Plan});
  // Calling an empty std::function throws, so an unset env.Plan is turned into an error and ends
  // in the same "info" row as an unknown plan.
  base::Result<model::Plan> local =
      env.Plan ? env.Plan(m.Plan) : base::Result<model::Plan>(base::Err("no plans"));
  if (!local) {
    addCheck(out, "plan", label, "info", T.T("migchk.plan_recreate"),
             T.T("migchk.plan_recreate_act"));
    return;
  }
  // One row carries all the shortfalls joined by commas, for example "Disk 500 MB (was 1000 MB),
  // Sites 10 (was unlimited)".
  std::vector<std::string> shortfalls = planShortfalls(*m.PlanLimits, *local, T);
  if (!shortfalls.empty())
    addCheck(out, "plan", label, "warn",
             T.T("migchk.plan_short", {"short", fmt::format("{}", fmt::join(shortfalls, ", "))}),
             T.T("migchk.plan_short_act"));
  else
    addCheck(out, "plan", label, "ok", T.T("migchk.plan_ok"));
}

// Both rows are "info" and independent of each other: the shell row needs the plan limits, the
// jail row does not.
void checkAccountAccess(const backup::Manifest& m, const i18n::Catalog& T, checkList& out) {
  if (m.PlanLimits) {
    auto it = m.PlanLimits->Caps.find("shell_access");
    // The capability must be present and true; an entry stored as false adds no row.
    if (it != m.PlanLimits->Caps.end() && it->second)
      addCheck(out, "plan", T.T("migchk.shell_lbl"), "info", T.T("migchk.shell_note"),
               T.T("migchk.shell_act"));
  }
  if (m.Jailed && !m.JailProfile.empty())
    addCheck(out, "plan", T.T("migchk.jail_lbl"), "info",
             T.T("migchk.jail_note", {"p", m.JailProfile}), T.T("migchk.jail_act"));
}

// Judges an engine only when the account has databases for it, so a server without PostgreSQL
// blocks nothing for an account that has none. An unknown local server (here is null) counts as
// having no engine, which gives "block". T.N receives the number of databases so that the text can
// be singular or plural.
void checkDBEngines(const backup::Manifest& m, const MigrateServerInfo* here,
                    const i18n::Catalog& T, checkList& out) {
  if (!m.Databases.empty()) {
    const std::string label = "MySQL / MariaDB";
    // The emptiness test comes first because the later branches read here->DBEngine.
    if (!here || here->DBEngine.empty())
      addCheck(out, "dbengine", label, "block",
               T.N("migchk.db_none", static_cast<int64_t>(m.Databases.size())),
               T.T("migchk.db_none_act"));
    else if (dbFamilyOrVersionDiffers(m.DBEngine, here->DBEngine))
      addCheck(out, "dbengine", label, "warn",
               T.T("migchk.db_mismatch", {"src", m.DBEngine, "here", here->DBEngine}),
               T.T("migchk.db_mismatch_act"));
    else
      addCheck(out, "dbengine", label, "ok", T.T("migchk.db_ok", {"engine", here->DBEngine}));
  }
  if (!m.PGDatabases.empty()) {
    if (here && !here->PGEngine.empty())
      addCheck(out, "pg", "PostgreSQL", "ok", T.T("migchk.pg_ok", {"engine", here->PGEngine}));
    else
      addCheck(out, "pg", "PostgreSQL", "block",
               T.N("migchk.pg_none", static_cast<int64_t>(m.PGDatabases.size())),
               T.T("migchk.pg_none_act"));
  }
}

// Grades each wanted version the same way: "ok" when that series is installed, "warn" when only
// other series are, "block" when there is none to fall back on. The installed lists come from env,
// so these rows appear even when the server descriptions are unknown.
void checkVersions(const backup::Manifest& m, const CompatEnv& env, const i18n::Catalog& T,
                   checkList& out) {
  for (const std::string& v : m.PHPSeries) {
    std::string label = "PHP " + v;
    // In the "warn" branch back() is the suggested replacement. The list is ascending, so {"8.1",
    // "8.3"} suggests 8.3; the emptiness test before it is what makes back() valid.
    if (listHas(env.PHPSeries, v))
      addCheck(out, "php", label, "ok", T.T("migchk.installed"));
    else if (!env.PHPSeries.empty())
      addCheck(out, "php", label, "warn", T.T("migchk.php_warn", {"v", v}),
               T.T("migchk.php_warn_act", {"alt", env.PHPSeries.back(), "v", v}));
    else
      addCheck(out, "php", label, "block", T.T("migchk.php_block", {"v", v}),
               T.T("migchk.php_block_act", {"v", v}));
  }
  for (const backup::RuntimeRef& rt : m.Runtimes) {
    // Only "node" selects the Node list; any other language is looked up in the Python list.
    const std::vector<std::string>& configured =
        rt.Lang == "node" ? env.NodeSeries : env.PythonSeries;
    // Trimming removes the trailing space that an empty series would leave.
    std::string label(base::TrimSpace(rt.Lang + " " + rt.Series));
    if (listHas(configured, rt.Series))
      addCheck(out, "runtime", label, "ok", T.T("migchk.installed"));
    else if (!configured.empty())
      addCheck(out, "runtime", label, "warn",
               T.T("migchk.rt_warn", {"lang", rt.Lang, "v", rt.Series}),
               T.T("migchk.rt_warn_act", {"lang", rt.Lang}));
    else
      addCheck(out, "runtime", label, "block", T.T("migchk.rt_block", {"lang", rt.Lang}),
               T.T("migchk.rt_block_act", {"lang", rt.Lang}));
  }
}

// Sorts the source's extensions for each PHP series into missing here and present but not enabled,
// then adds at most one row for that series.
void checkPHPExt(const backup::Manifest& m, const MigrateServerInfo* here, const i18n::Catalog& T,
                 checkList& out) {
  if (!here) return;
  // Static, so the references below can bind to it when a map has no entry, without copying a
  // list.
  static const std::vector<std::string> kNoExt;
  for (const std::string& v : m.PHPSeries) {
    auto avail = here->PHPExt.find(v);
    // A series with no extension list here gets no extension row; checkVersions reports whether
    // the series itself is installed.
    if (avail == here->PHPExt.end()) continue;
    // With no enabled list for the series, every available extension counts as disabled.
    auto enabledIt = here->PHPEnabled.find(v);
    const std::vector<std::string>& enabled =
        enabledIt == here->PHPEnabled.end() ? kNoExt : enabledIt->second;
    auto srcIt = m.PHPExt.find(v);
    const std::vector<std::string>& src = srcIt == m.PHPExt.end() ? kNoExt : srcIt->second;
    std::vector<std::string> missing, disabled;
    for (const std::string& ext : src) {
      // With intl, redis and gd on the source and only gd available here, missing becomes intl and
      // redis. If gd is not enabled either, it goes into disabled, but the row below speaks only
      // of the missing ones.
      if (!listHas(avail->second, ext))
        missing.push_back(ext);
      else if (!listHas(enabled, ext))
        disabled.push_back(ext);
    }
    std::string label = T.T("migchk.phpext_label", {"v", v});
    // Missing extensions outrank disabled ones, so the disabled list is dropped when both exist.
    if (!missing.empty())
      addCheck(out, "php", label, "warn",
               T.T("migchk.phpext_missing", {"list", fmt::format("{}", fmt::join(missing, ", "))}),
               T.T("migchk.phpext_missing_act"));
    else if (!disabled.empty())
      addCheck(
          out, "php", label, "info",
          T.T("migchk.phpext_disabled", {"list", fmt::format("{}", fmt::join(disabled, ", "))}),
          T.T("migchk.phpext_disabled_act"));
    else
      addCheck(out, "php", label, "ok", T.T("migchk.phpext_ok"));
  }
}

// Adds a row only for a site whose handler is not available here; other handlers, such as "fpm",
// pass silently.
void checkPHPHandlers(const backup::Manifest& m, const MigrateServerInfo* here,
                      const i18n::Catalog& T, checkList& out) {
  if (!here) return;
  for (const backup::Item& it : m.Items) {
    if (it.Kind != "site") continue;
    // Lower-cased first, so "CGI" and "MOD_PHP" match. The itk and mod_php spellings form one
    // group, which either HandlerITK or a non-empty ModPHP satisfies.
    std::string h = base::ToLower(it.Handler);
    if (h == "cgi" && !here->HandlerCGI)
      addCheck(out, "php", it.Name, "warn", T.T("migchk.handler_cgi"), T.T("migchk.handler_act"));
    else if ((h == "itk" || h == "modphp" || h == "mod_php") && !here->HandlerITK &&
             here->ModPHP.empty())
      addCheck(out, "php", it.Name, "warn", T.T("migchk.handler_itk"), T.T("migchk.handler_act"));
  }
}

// With no DNS engine here and nothing else to say, no row: the "dns" decision row speaks for the
// missing engine, and "Same DNS engine." would be untrue.
void checkDNS(const backup::Manifest& m, const MigrateServerInfo& source, const CompatEnv& env,
              const i18n::Catalog& T, checkList& out) {
  if (m.Zones.empty()) return;
  // Signed zones are tested first because a change of engine is a "warn" for them and only "info"
  // otherwise. An empty env.DNSFamily differs from "bind", so signed zones warn even with no
  // engine here.
  if (m.DNSSEC && !base::EqualFold(source.DNSEngine, env.DNSFamily))
    addCheck(out, "dns", T.T("migchk.dns_dnssec_lbl"), "warn", T.T("migchk.dns_dnssec"),
             T.T("migchk.dns_dnssec_act"));
  else if (!env.DNSFamily.empty() && !base::EqualFold(env.DNSFamily, source.DNSEngine))
    addCheck(out, "dns", T.T("migchk.dim_dns"), "info",
             T.T("migchk.dns_info", {"src", source.DNSEngine, "here", env.DNSFamily}),
             T.T("migchk.dns_info_act"));
  else if (!env.DNSFamily.empty())
    addCheck(out, "dns", T.T("migchk.dns_zones_lbl"), "ok", T.T("migchk.dns_ok"));
}

// Compares the source's stacks with this server's. Without the source description nothing can be
// compared, so the early return also leaves out the DNS rows that checkDNS would add at the end.
void checkStacks(const backup::Manifest& m, const MigrateServerInfo* source, const CompatEnv& env,
                 const i18n::Catalog& T, checkList& out) {
  if (!source) return;
  // An unknown source stack gives no row, and neither does an account without items.
  if (!source->WebStack.empty() && !m.Items.empty()) {
    if (base::EqualFold(source->WebStack, env.WebVariant))
      addCheck(out, "webstack", T.T("migchk.web"), "ok",
               T.T("migchk.web_ok", {"stack", env.WebVariant}));
    else
      addCheck(out, "webstack", T.T("migchk.web"), "warn",
               T.T("migchk.web_warn", {"src", source->WebStack, "here", env.WebVariant}),
               T.T("migchk.web_warn_act"));
  }
  bool mailboxes = std::any_of(m.Items.begin(), m.Items.end(),
                               [](const backup::Item& it) { return it.Kind == "mailbox"; });
  if (mailboxes) {
    // An unnamed source mail stack is reported as "ok" here, unlike the web stack above, which
    // then gets no row. In the other branch orNone supplies readable text when no mail stack is
    // configured here.
    if (source->MailStack.empty() || base::EqualFold(source->MailStack, env.MailStack))
      addCheck(out, "mailstack", T.T("migchk.mail"), "ok", T.T("migchk.mail_ok"));
    else
      addCheck(
          out, "mailstack", T.T("migchk.mail"), "info",
          T.T("migchk.mail_info", {"src", source->MailStack, "here", orNone(env.MailStack, T)}),
          T.T("migchk.mail_info_act"));
  }
  checkDNS(m, *source, env, T, out);
}

// Adds one row for each site with its own web server snippet: "info" when both servers run the
// same stack, "warn" when they differ. Both descriptions are needed to tell.
void checkCustomConfigs(const backup::Manifest& m, const MigrateServerInfo* here,
                        const MigrateServerInfo* source, const i18n::Catalog& T, checkList& out) {
  if (!here || !source) return;
  // Uses here->WebStack, while checkStacks compares env.WebVariant, so the two checks answer from
  // different inputs.
  bool same = base::EqualFold(here->WebStack, source->WebStack);
  for (const backup::Item& it : m.Items) {
    if (it.Kind != "site" || !(it.NginxCustom || it.ApacheCustom)) continue;
    // A site with both kinds of snippet gets a single row, and that row names nginx.
    std::string kind = it.NginxCustom ? "nginx" : "Apache";
    if (same)
      addCheck(out, "webstack", it.Name, "info", T.T("migchk.snippet_check", {"kind", kind}),
               T.T("migchk.snippet_check_act"));
    else
      addCheck(out, "webstack", it.Name, "warn", T.T("migchk.snippet_inert", {"kind", kind}),
               T.T("migchk.snippet_inert_act"));
  }
}

// Needs no source description. One site can get two rows, the ModSecurity one before the
// certificate one.
void checkWebSecurity(const backup::Manifest& m, const MigrateServerInfo* here,
                      const i18n::Catalog& T, checkList& out) {
  for (const backup::Item& it : m.Items) {
    if (it.Kind != "site") continue;
    // An unknown local server counts as having no ModSecurity, so each site that uses it warns.
    if (it.ModSec && (!here || !here->ModSec))
      addCheck(out, "webstack", it.Name, "warn", T.T("migchk.waf_missing"), T.T("migchk.waf_act"));
    // Compared exactly, so "LetsEncrypt" adds no row.
    if (it.TLSMode == "letsencrypt")
      addCheck(out, "webstack", it.Name, "info", T.T("migchk.le_renew"), T.T("migchk.le_act"));
  }
}

}  // namespace

// The checks share nothing but the list, so their order affects only the order of the rows, which
// the tests compare position by position.
std::vector<MigrateCheck> migrateCompatChecks(const backup::Manifest& m,
                                              const MigrateServerInfo* here,
                                              const MigrateServerInfo* source, const CompatEnv& env,
                                              const i18n::Catalog& T) {
  checkList out;
  planLimitCheck(m, env, T, out);
  checkAccountAccess(m, T, out);
  checkDBEngines(m, here, T, out);
  checkVersions(m, env, T, out);
  checkPHPExt(m, here, T, out);
  checkPHPHandlers(m, here, T, out);
  checkStacks(m, source, env, T, out);
  checkCustomConfigs(m, here, source, T, out);
  checkWebSecurity(m, here, T, out);
  return out;
}

std::vector<std::string> planShortfalls(const backup::PlanLimits& source, const model::Plan& local,
                                        const i18n::Catalog& T) {
  // label is a catalog key that is translated only when a row is written; unit is printed after
  // both numbers.
  struct limitPair {
    std::string_view label;
    int64_t src, here;
    std::string_view unit;
  };
  const limitPair pairs[] = {
      {"migm.disk", source.DiskMB, local.DiskMB, " MB"},
      {"migm.sites", source.MaxSites, local.MaxSites, ""},
      {"migm.mysql", source.MaxDatabases, local.MaxDatabases, ""},
      {"migm.pg", source.MaxPGDatabases, local.MaxPGDatabases, ""},
      {"migm.mailboxes", source.MaxMailboxes, local.MaxMailboxes, ""},
      {"migm.ftp", source.MaxFTP, local.MaxFTP, ""},
      {"migm.zones", source.MaxDNSZones, local.MaxDNSZones, ""},
  };
  std::vector<std::string> out;
  for (const limitPair& p : pairs) {
    // A local value below 1 means no limit, so it is never tighter. A source value of 0 means
    // unlimited, so any local limit falls short: 10 sites against 0 is reported. Equal limits
    // pass, and so does a negative source value, since 2 < -1 is false.
    if (p.here < 1 || !(p.src == 0 || p.here < p.src)) continue;
    std::string was = p.src < 1 ? T.T("migchk.unlimited") : fmt::format("{}{}", p.src, p.unit);
    out.push_back(
        fmt::format("{} {}{} ({})", T.T(p.label), p.here, p.unit, T.T("migchk.was", {"x", was})));
  }
  return out;
}

bool dbFamilyOrVersionDiffers(std::string_view source, std::string_view local) {
  auto [srcFamily, srcVersion] = restore::splitEngine(source);
  auto [family, version] = restore::splitEngine(local);
  if (!base::EqualFold(srcFamily, family)) return true;
  return restore::verLess(version, srcVersion);
}

}  // namespace panel::migration
