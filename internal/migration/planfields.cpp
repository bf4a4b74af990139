/*
 * Holds the tables of plan limits and capability switches, and reads a plan's limits and an
 * account's used capabilities into maps under the same keys. The tables fix the order and the set
 * of keys: limit values are gathered from the record by a visitor and then cut down to the table's
 * rows, while used capabilities are derived from the manifest's counts and items.
 */
#include "internal/migration/planfields.h"

#include <type_traits>

#include "internal/codec/codec.h"

namespace panel::migration {
namespace {

// Each key must be spelled as the plan record names its member, because the values are looked up
// by it; a key the record does not have yields 0, not an error.
constexpr PlanLimitField kPlanLimitFields[] = {
    {"disk_mb", "migm.disk", "MB", "limits"},
    {"traffic_mb", "migm.traffic", "MB", "limits"},
    {"max_sites", "migm.sites", "", "limits"},
    {"max_databases", "migm.mysql", "", "limits"},
    {"max_pg_databases", "migm.pg", "", "limits"},
    {"max_mailboxes", "migm.mailboxes", "", "limits"},
    {"max_ftp", "migm.ftp", "", "limits"},
    {"max_dns_zones", "migm.zones", "", "limits"},
    {"max_app_workers", "migm.workers", "", "limits"},
    {"max_forward_dests", "migm.forward_dests", "", "limits"},
    {"cron_max_timeout_min", "migm.cron_timeout", "min", "limits"},
    {"mysql_max_queries_per_hour", "migm.my_queries", "/h", "mysql"},
    {"mysql_max_updates_per_hour", "migm.my_updates", "/h", "mysql"},
    {"mysql_max_connections", "migm.my_conns", "", "mysql"},
    {"mysql_max_user_conn_per_hour", "migm.my_userconn", "/h", "mysql"},
    {"pg_max_connections", "migm.pg_conns", "", "mysql"},
    {"cpu_quota_percent", "migm.cpu", "%", "resources"},
    {"memory_max_mb", "migm.mem", "MB", "resources"},
    {"tasks_max", "migm.tasks", "", "resources"},
    {"io_read_mbps", "migm.io_read", "MB/s", "resources"},
    {"io_write_mbps", "migm.io_write", "MB/s", "resources"},
};

constexpr PlanCapField kPlanCapFields[] = {
    {"allow_dns_zones", "migcap.dns_zones"},
    {"allow_vanity_ns", "migcap.vanity_ns"},
    {"allow_ext_dns_sites", "migcap.ext_dns"},
    {"allow_mysql", "migcap.mysql"},
    {"allow_postgres", "migcap.postgres"},
    {"allow_vhost_custom", "migcap.vhost_custom"},
    {"allow_fpm_workers", "migcap.fpm"},
    {"allow_python", "migcap.python"},
    {"allow_node", "migcap.node"},
    {"allow_webmail_host", "migcap.webmail"},
    {"allow_cron", "migcap.cron"},
    {"shell_access", "migcap.shell"},
    {"allow_pg_remote", "migcap.pg_remote"},
    {"allow_cache_resize", "migcap.cache_resize"},
    {"dns_skip_check", "migcap.dns_skip"},
};

// Collects the numeric members of a record by their key.
struct limitCollector {
  std::map<std::string, int64_t>& out;
  template <class M>
  void operator()(std::string_view, M& member, std::string_view key, codec::Opt = {}) {
    // Takes members of exactly int64_t and passes over the rest, such as a map or a flag. A limit
    // changed to another integer type would drop out here and read as 0.
    if constexpr (std::is_same_v<M, int64_t>) out[std::string(key)] = member;
  }
};

}  // namespace

std::span<const PlanLimitField> planLimitFields() { return kPlanLimitFields; }
std::span<const PlanCapField> planCapFields() { return kPlanCapFields; }

std::map<std::string, int64_t> planLimitFieldVals(const backup::PlanLimits& l) {
  std::map<std::string, int64_t> all;
  limitCollector c{all};
  // The visitor takes members by plain reference, so it runs over a copy and the caller's const
  // record stays out of it.
  backup::PlanLimits copy = l;
  copy.fields(c);
  std::map<std::string, int64_t> out;
  // Looking a key up with [] adds a 0 when the record did not report it, so the result has an
  // entry for each row; int64_t members outside the table are left out.
  for (const PlanLimitField& f : kPlanLimitFields)
    out[std::string(f.Key)] = all[std::string(f.Key)];
  return out;
}

// Keys are only ever set to true, so items may repeat a capability. Within one site the rules are
// exclusive: App "node20" with ApacheCustom and 4 FPM children gives allow_vhost_custom alone.
// Another site can still add allow_node.
std::map<std::string, bool> accountFeatures(const backup::Manifest& m) {
  std::map<std::string, bool> f;
  if (m.Cron > 0) f["allow_cron"] = true;
  if (!m.Databases.empty()) f["allow_mysql"] = true;
  if (!m.PGDatabases.empty()) f["allow_postgres"] = true;
  if (!m.Zones.empty()) f["allow_dns_zones"] = true;
  for (const backup::Item& it : m.Items) {
    if (it.Kind == "site") {
      if (it.NginxCustom || it.ApacheCustom)
        f["allow_vhost_custom"] = true;
      else if (it.FPMChildren > 0)
        f["allow_fpm_workers"] = true;
      else if (it.App.starts_with("python"))
        f["allow_python"] = true;
      else if (it.App.starts_with("node"))
        f["allow_node"] = true;
    } else if (it.Kind == "zone" && it.Vanity) {
      f["allow_vanity_ns"] = true;
    }
  }
  return f;
}

}  // namespace panel::migration
