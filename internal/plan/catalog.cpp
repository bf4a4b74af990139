/*
 * Turns a constant table of plan settings into display rows, and turns a submitted form back into
 * a plan. For display, RowsFor filters the table by group and gate, then ResolveRow fills each
 * remaining row with translated wording and with values looked up by key through the plan's own
 * field visitor. Form reading does not consult the table: ParsePlanForm spells out each field name
 * and inversion itself, so a change to a row's Key, Field or Invert has to be matched there. The
 * other helpers choose copy names and addresses. Nothing here keeps state between calls.
 */
#include "internal/plan/catalog.h"

#include <algorithm>
#include <charconv>
#include <type_traits>

#include "internal/base/strings.h"
#include "internal/codec/codec.h"
#include "internal/plan/plan.h"

namespace panel::plan {
namespace {

// clang-format off
const Setting kCatalog[] = {
    {"traffic_mb", "int", "limits", "limits", 0, 0, "", false, "", false, {"pln.traffic_mb", "", "", "", ""}, {"ue.lim_traffic", "", "", "", ""}},
    {"disk_mb", "int", "limits", "limits", 0, 0, "", false, "", false, {"pln.disk_mb", "", "", "", ""}, {"ue.lim_disk", "", "", "", ""}},
    {"max_sites", "int", "limits", "limits", 0, 0, "", false, "", false, {"pln.sites", "", "", "", ""}, {"ue.lim_sites", "ue.lim_sites_h", "", "", ""}},
    {"max_dns_zones", "int", "limits", "limits", 0, 0, "", false, "", false, {"pln.dns_zones", "", "", "", ""}, {"ue.lim_dns", "ue.lim_dns_h", "", "", ""}},
    {"max_databases", "int", "limits", "limits", 0, 0, "", false, "", false, {"pln.mysql_dbs", "", "", "", ""}, {"ue.lim_mysql", "ue.lim_mysql_h", "", "", ""}},
    {"max_pg_databases", "int", "limits", "limits", 0, 0, "", false, "", false, {"pln.pg_dbs", "pln.pg_dbs_h", "", "", ""}, {"ue.lim_pg", "ue.lim_pg_h", "", "", ""}},
    {"max_mailboxes", "int", "limits", "limits", 0, 0, "", false, "", false, {"pln.mailboxes", "", "", "", ""}, {"ue.lim_mbx", "ue.lim_mbx_h", "", "", ""}},
    {"max_forward_dests", "int", "limits", "limits", 0, 10, "", false, "", false, {"pln.fwd_dests", "pln.fwd_dests_h", "", "", ""}, {"ue.lim_fwd", "ue.lim_fwd_h", "", "", ""}},
    {"max_ftp", "int", "limits", "limits", 0, 0, "", false, "", false, {"pln.ftp_accts", "", "", "", ""}, {"ue.lim_ftp", "ue.lim_ftp_h", "", "", ""}},
    {"cron_max_timeout_min", "int", "limits", "limits", 1440, 10, "", false, "", false, {"pln.cron_timeout", "pln.cron_timeout_h", "", "", ""}, {"ue.lim_cron", "ue.lim_cron_h", "", "", ""}},
    {"max_app_workers", "int", "limits", "limits", 0, 0, "", false, "apps", false, {"pln.app_workers", "pln.app_workers_h", "", "", ""}, {"ue.lim_appworkers", "ue.lim_appworkers_h", "", "", ""}},
    {"pg_max_connections", "int", "postgres", "limits", 0, 0, "", false, "", false, {"pln.pg_max_conn", "pln.pg_max_conn_h", "", "", ""}, {"ue.lim_pgconn", "ue.lim_pgconn_h", "", "", ""}},
    {"mysql_max_connections", "int", "mysql", "mysql", 0, 0, "", false, "", false, {"pln.max_conn", "", "", "", ""}, {"ue.msq_conns", "ue.msq_conns_h", "", "", ""}},
    {"mysql_max_queries_per_hour", "int", "mysql", "mysql", 0, 0, "", false, "", false, {"pln.q_hour", "", "", "", ""}, {"ue.msq_queries", "", "ue.msq_queries_h_pre", "SELECT", "ue.msq_queries_h_post"}},
    {"mysql_max_updates_per_hour", "int", "mysql", "mysql", 0, 0, "", false, "", false, {"pln.u_hour", "", "", "", ""}, {"ue.msq_updates", "ue.msq_updates_h", "", "", ""}},
    {"mysql_max_user_conn_per_hour", "int", "mysql", "mysql", 0, 0, "", false, "", false, {"pln.uconn_hour", "", "", "", ""}, {"ue.msq_connhour", "ue.msq_connhour_h", "", "", ""}},
    {"shell_access", "bool", "perms", "perms", 0, 0, "", false, "", false, {"pln.shell_access", "pln.shell_access_h", "", "", ""}, {"ue.perm_shell", "ue.perm_shell_h", "", "", ""}},
    {"allow_cache_resize", "bool", "perms", "perms", 0, 0, "", false, "", false, {"pln.cache_resize", "pln.cache_resize_h", "", "", ""}, {"ue.perm_cache", "ue.perm_cache_h", "", "", ""}},
    {"dns_zones_off", "bool", "perms", "perms", 0, 0, "dns_zones_allow", true, "", false, {"pln.manage_dns", "pln.manage_dns_h", "", "", ""}, {"ue.perm_dns", "ue.perm_dns_h", "", "", ""}},
    {"dns_skip_check", "bool", "perms", "perms", 0, 0, "", false, "", false, {"pln.dns_skip", "pln.dns_skip_h", "", "", ""}, {"ue.perm_dns_skip", "ue.perm_dns_skip_h", "", "", ""}},
    {"allow_vanity_ns", "bool", "perms", "perms", 0, 0, "", false, "", false, {"pln.vanity_ns", "", "pln.vanity_ns_ha", "ns1.example.com", "pln.vanity_ns_hb"}, {"ue.perm_vanity", "ue.perm_vanity_h", "", "", ""}},
    {"allow_ext_dns_sites", "bool", "perms", "perms", 0, 0, "", false, "", false, {"pln.ext_dns", "pln.ext_dns_h", "", "", ""}, {"ue.perm_extdns", "ue.perm_extdns_h", "", "", ""}},
    {"allow_vhost_custom", "bool", "perms", "perms", 0, 0, "", false, "", false, {"pln.vhost_custom", "pln.vhost_custom_h", "", "", ""}, {"ue.perm_vhost", "ue.perm_vhost_h", "", "", ""}},
    {"allow_fpm_workers", "bool", "perms", "perms", 0, 0, "", false, "", false, {"pln.fpm_workers", "", "pln.fpm_workers_ha", "pm.max_children", "pln.fpm_workers_hb"}, {"ue.perm_fpm", "", "ue.perm_fpm_h_pre", "pm.max_children", "ue.perm_fpm_h_post"}},
    {"allow_webmail_host", "bool", "perms", "perms", 0, 0, "", false, "", false, {"pln.webmail_host", "", "pln.webmail_host_ha", "webmail.example.com", "pln.webmail_host_hb"}, {"ue.perm_webmail", "", "ue.perm_webmail_h_pre", "webmail.example.com", "ue.perm_webmail_h_post"}},
    {"allow_cron", "bool", "perms", "perms", 0, 0, "", false, "", false, {"pln.allow_cron", "pln.allow_cron_h", "", "", ""}, {"ue.perm_cron", "ue.perm_cron_h", "", "", ""}},
    {"allow_python", "bool", "perms", "perms", 0, 0, "", false, "python", false, {"pln.allow_python", "pln.allow_python_h", "", "", ""}, {"ue.perm_python", "ue.perm_python_h", "", "", ""}},
    {"allow_node", "bool", "perms", "perms", 0, 0, "", false, "node", false, {"pln.allow_node", "pln.allow_node_h", "", "", ""}, {"ue.perm_node", "ue.perm_node_h", "", "", ""}},
    {"job_log_view", "custom", "perms", "perms", 0, 0, "", false, "", true, {"pln.job_logs", "pln.job_logs_h", "", "", ""}, {"ue.perm_joblog", "ue.perm_joblog_h", "", "", ""}},
    {"mysql_off", "bool", "mysql", "perms", 0, 0, "allow_mysql", true, "", false, {"pln.allow_mysql", "pln.allow_mysql_h", "", "", ""}, {"ue.perm_mysql", "ue.perm_mysql_h", "", "", ""}},
    {"allow_postgres", "bool", "postgres", "perms", 0, 0, "", false, "", false, {"pln.allow_pg", "pln.allow_pg_h", "", "", ""}, {"ue.perm_pg", "ue.perm_pg_h", "", "", ""}},
    {"allow_pg_remote", "bool", "postgres", "perms", 0, 0, "", false, "", false, {"pln.allow_pg_remote", "pln.allow_pg_remote_h", "", "", ""}, {"ue.perm_pg_remote", "ue.perm_pg_remote_h", "", "", ""}},
    {"all_ips", "bool", "basics", "perms", 0, 0, "", false, "", false, {"pln.all_ips", "pln.all_ips_h", "", "", ""}, {"ue.perm_allips", "ue.perm_allips_h", "", "", ""}},
    {"allowed_ips", "custom", "basics", "perms", 0, 0, "", false, "", true, {"pln.allowed_ips", "", "", "", ""}, {"ue.perm_allowed_ips", "", "", "", ""}},
    {"default_ip", "custom", "basics", "perms", 0, 0, "", false, "", true, {"pln.default_ip", "", "", "", ""}, {"pln.default_ip", "", "", "", ""}},
    {"resources", "custom", "res", "res", 0, 0, "", false, "", true, {"pln.tab_res", "", "", "", ""}, {"ue.tab_res", "", "", "", ""}},
    {"language", "custom", "basics", "", 0, 0, "", false, "", true, {"pln.language", "", "", "", ""}, {"", "", "", "", ""}},
};
// clang-format on

// Reads one field of a plan by TOML key.
template <class Want>
struct FieldReader {
  // Only a view, so the key text must outlive the reader; in readField the reader is gone before
  // the caller's key can be.
  std::string_view key;
  // Value-initialised, so a key that matches nothing leaves 0 for int64_t and false for bool.
  Want out{};
  // Plan::fields calls this as its visitor, with T deduced from the field at hand. Only the third
  // argument, the key, is compared.
  template <class T>
  void operator()(std::string_view, T& f, std::string_view k, const codec::Opt& = {}) {
    // This has to be if constexpr: for a string or list field the assignment to a number would not
    // even compile. It also passes over a matching key whose field has another type, so reading
    // shell_access as a number gives 0 even when the switch is on.
    if constexpr (std::is_same_v<T, Want>) {
      if (k == key) out = f;
    }
  }
};

// The visitor returns nothing and so cannot end the walk early; each lookup costs a pass over the
// fields. The result does not tell a null plan, an unknown key, a field of another type and a
// stored zero apart.
template <class Want>
Want readField(const model::Plan* p, std::string_view key) {
  if (p == nullptr) return Want{};
  FieldReader<Want> r{key};
  // The cast is needed because fields passes mutable references. It holds good only as long as
  // FieldReader does nothing but copy from them; a write there would change a plan the caller
  // passed as const.
  const_cast<model::Plan*>(p)->fields(r);
  return r.out;
}

// Within this namespace the name hides the C library's atoi and is stricter: after trimming, the
// whole text must be one decimal number. " 12 " gives 12, while "12x", "+5", "-5" and an empty
// string give 0.
int64_t atoi(std::string_view s) {
  s = base::TrimSpace(s);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Each test catches different input: ec reports missing digits or a value too large for int64_t,
  // p short of the end means trailing characters, and the sign is tested because from_chars
  // accepts a minus. The fallback 0 has a meaning of its own: no limit for disk_mb, but 10 for
  // max_forward_dests, whose Default is 10.
  if (ec != std::errc() || p != s.data() + s.size() || n < 0) return 0;
  return n;
}

}  // namespace

// The span refers to a constant array whose texts are string literals, so it and the views in its
// rows stay valid for the whole run of the program.
std::span<const Setting> Catalog() { return kCatalog; }

Gates MakeGates(bool appsEnabled, bool pythonEnabled, bool nodeEnabled) {
  // The apps gate follows the runtimes, not appsEnabled alone: with appsEnabled true and both
  // runtimes off it is false, which hides max_app_workers. The map keys must equal the Gate texts
  // in the table.
  bool python = appsEnabled && pythonEnabled, node = appsEnabled && nodeEnabled;
  return Gates{{"python", python}, {"node", node}, {"apps", python || node}};
}

int64_t PlanInt(const model::Plan* p, std::string_view key) { return readField<int64_t>(p, key); }
bool PlanBool(const model::Plan* p, std::string_view key) { return readField<bool>(p, key); }

// Applies no group, gate or Custom test; that is left to RowsFor. Called directly with a custom
// row it still fills in the wording, but the value fields keep their defaults.
SettingRow ResolveRow(const Translate& tr, const Setting& s, const model::Plan& plan,
                      const model::Plan& shown,
                      const std::set<std::string, std::less<>>& overridden, bool accountPage) {
  SettingRow r;
  r.S = s;
  // Field is set on the two inverted rows, dns_zones_off and mysql_off, whose inputs are named
  // dns_zones_allow and allow_mysql. ParsePlanForm reads those same names.
  r.Name = std::string(s.Field.empty() ? s.Key : s.Field);
  const Wording& w = accountPage ? s.Account : s.Plan;
  // An empty key marks a text the row does not have, so the translator is not asked about it and
  // the text stays empty.
  auto t = [&](std::string_view key) { return key.empty() ? std::string() : tr(key); };
  r.Label = t(w.Label);
  r.Hint = t(w.Hint);
  r.HintPre = t(w.Pre);
  // Copied untranslated, because a literal such as pm.max_children must read the same in every
  // language.
  r.HintMono = std::string(w.Mono);
  r.HintPost = t(w.Post);
  // Looked up by Key and not by form name, so the set must hold mysql_off, not allow_mysql. On the
  // plans page the set is ignored and Override stays false.
  if (accountPage) r.Override = overridden.contains(s.Key);
  if (s.Kind == "int") {
    r.PlanVal = PlanInt(&plan, s.Key);
    r.Val = PlanInt(&shown, s.Key);
  } else if (s.Kind == "bool") {
    // Comparing with Invert negates the value only for inverted rows. A plan with mysql_off true
    // gives true != true, which is false, so "allow MySQL" shows as off.
    r.PlanOn = PlanBool(&plan, s.Key) != s.Invert;
    r.On = PlanBool(&shown, s.Key) != s.Invert;
  }
  return r;
}

std::vector<SettingRow> RowsFor(const Translate& tr, std::string_view group,
                                const model::Plan& plan, const model::Plan& shown,
                                const std::set<std::string, std::less<>>& overridden,
                                const Gates& gates, bool accountPage) {
  std::vector<SettingRow> out;
  // Rows come out in table order, so moving a row in the table moves it on the page.
  for (const Setting& s : kCatalog) {
    if (s.Custom) continue;
    // The same row can sit in different groups on the two pages: pg_max_connections is under
    // postgres for plans and under limits for accounts.
    if ((accountPage ? s.Acct : s.Group) != group) continue;
    if (!s.Gate.empty()) {
      auto g = gates.find(s.Gate);
      // A gate name absent from the map counts as off, so a row with a new gate stays hidden until
      // MakeGates supplies that name.
      if (g == gates.end() || !g->second) continue;
    }
    out.push_back(ResolveRow(tr, s, plan, shown, overridden, accountPage));
  }
  return out;
}

// Starts from a fresh plan, so a field missing from the form is not left as it was before: its
// number becomes 0, its text empty and its plain switch off.
model::Plan ParsePlanForm(const FormValues& form) {
  auto first = [&](std::string_view f) {
    auto v = form(f);
    return v.empty() ? std::string() : v.front();
  };
  auto num = [&](std::string_view f) { return atoi(first(f)); };
  auto on = [&](std::string_view f) { return first(f) == "on"; };
  model::Plan p;
  p.Name = std::string(base::TrimSpace(first("name")));
  p.AllIPs = on("all_ips");
  // Takes all the values in the order sent, without trimming, unlike the single-valued fields
  // around it.
  p.AllowedIPs = form("allowed_ip");
  p.DefaultIP = std::string(base::TrimSpace(first("default_ip")));
  p.TrafficMB = num("traffic_mb");
  p.DiskMB = num("disk_mb");
  p.MaxSites = num("max_sites");
  p.MaxDNSZones = num("max_dns_zones");
  p.MaxDatabases = num("max_databases");
  p.MaxPGDatabases = num("max_pg_databases");
  p.MaxMailboxes = num("max_mailboxes");
  p.MaxForwardDests = num("max_forward_dests");
  p.MaxFTP = num("max_ftp");
  p.ShellAccess = on("shell_access");
  p.AllowCacheResize = on("allow_cache_resize");
  // Browsers send nothing for an unticked checkbox, so a missing dns_zones_allow turns DNSZonesOff
  // on. MySQLOff below works the same way, and an entirely empty form therefore gives a plan with
  // both DNS and MySQL off.
  p.DNSZonesOff = !on("dns_zones_allow");
  p.DNSSkipCheck = on("dns_skip_check");
  p.AllowVanityNS = on("allow_vanity_ns");
  p.AllowExtDNSSites = on("allow_ext_dns_sites");
  p.AllowVhostCustom = on("allow_vhost_custom");
  p.AllowFPMWorkers = on("allow_fpm_workers");
  p.AllowPython = on("allow_python");
  p.AllowNode = on("allow_node");
  p.AllowWebmailHost = on("allow_webmail_host");
  p.AllowCron = on("allow_cron");
  p.CronMaxTimeoutMin = num("cron_max_timeout_min");
  p.MaxAppWorkers = num("max_app_workers");
  std::string view = first("job_log_view");
  // Anything but the two known views, including a missing field, is stored as the empty string.
  p.JobLogView = view == "raw" || view == "short" ? view : "";
  p.Language = std::string(base::TrimSpace(first("language")));
  p.MySQLMaxQueriesPerHour = num("mysql_max_queries_per_hour");
  p.MySQLMaxUpdatesPerHour = num("mysql_max_updates_per_hour");
  p.MySQLMaxConnections = num("mysql_max_connections");
  p.MySQLMaxUserConnPerHour = num("mysql_max_user_conn_per_hour");
  p.MySQLOff = !on("allow_mysql");
  p.AllowPostgres = on("allow_postgres");
  p.AllowPGRemote = on("allow_pg_remote");
  p.PGMaxConnections = num("pg_max_connections");
  // The res_ names do not appear in the catalog, where resources is a single custom row, so the
  // page that draws those inputs must use exactly these names.
  p.Resources.CPUQuotaPercent = num("res_cpu");
  p.Resources.MemoryMaxMB = num("res_mem");
  p.Resources.TasksMax = num("res_tasks");
  p.Resources.IOReadMBps = num("res_io_read");
  p.Resources.IOWriteMBps = num("res_io_write");
  return p;
}

std::string UniqueName(std::string_view candidate, const std::vector<model::Plan>& plans) {
  auto taken = [&](const std::string& name) {
    // Plans are compared by identifier, so two names that are spelt differently can still clash.
    std::string id = ID(name);
    return std::any_of(plans.begin(), plans.end(),
                       [&](const model::Plan& p) { return ID(p.Name) == id; });
  };
  std::string name(candidate);
  // The number is always added to the original candidate, giving "Gold copy 2" and then "Gold copy
  // 3", never "Gold copy 2 3".
  for (int n = 2; taken(name); ++n) name = std::string(candidate) + " " + std::to_string(n);
  return name;
}

std::string NamesPreview(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < 4; ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  // Exactly four names get no ellipsis; a fifth is what adds it.
  if (names.size() > 4) out += ", …";
  return out;
}

std::vector<IPOption> IPOptions(const std::vector<std::string>& serverIPs,
                                const std::vector<std::string>& allowed) {
  std::vector<IPOption> out;
  for (const auto& ip : serverIPs) {
    // Matching is on the exact text. An allowed address that the server does not have yields no
    // option.
    out.push_back({ip, std::find(allowed.begin(), allowed.end(), ip) != allowed.end()});
  }
  return out;
}

std::vector<std::string> BindIP6s(const model::Plan& p, bool admin, bool ipv6Enabled,
                                  const std::vector<std::string>& serverIP6s) {
  // Tested before the administrator case, so with IPv6 off even an administrator gets no
  // addresses.
  if (!ipv6Enabled) return {};
  if (admin || p.AllIPs) return serverIP6s;
  std::vector<std::string> out;
  for (const auto& ip : serverIP6s) {
    // Looping over the server's list, not the plan's, keeps server order and drops addresses the
    // plan lists but the server lacks.
    if (std::find(p.AllowedIPs.begin(), p.AllowedIPs.end(), ip) != p.AllowedIPs.end()) {
      out.push_back(ip);
    }
  }
  return out;
}

}  // namespace panel::plan
