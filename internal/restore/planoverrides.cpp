#include "internal/restore/planoverrides.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "internal/base/strings.h"

namespace panel::restore {
namespace {

struct limitField {
  std::string_view key;
  int64_t model::Plan::*field;
};
constexpr limitField kLimitFields[] = {
    {"disk_mb", &model::Plan::DiskMB},
    {"traffic_mb", &model::Plan::TrafficMB},
    {"max_sites", &model::Plan::MaxSites},
    {"max_databases", &model::Plan::MaxDatabases},
    {"max_pg_databases", &model::Plan::MaxPGDatabases},
    {"max_mailboxes", &model::Plan::MaxMailboxes},
    {"max_ftp", &model::Plan::MaxFTP},
    {"max_dns_zones", &model::Plan::MaxDNSZones},
    {"max_app_workers", &model::Plan::MaxAppWorkers},
    {"max_forward_dests", &model::Plan::MaxForwardDests},
    {"cron_max_timeout_min", &model::Plan::CronMaxTimeoutMin},
    {"mysql_max_queries_per_hour", &model::Plan::MySQLMaxQueriesPerHour},
    {"mysql_max_updates_per_hour", &model::Plan::MySQLMaxUpdatesPerHour},
    {"mysql_max_connections", &model::Plan::MySQLMaxConnections},
    {"mysql_max_user_conn_per_hour", &model::Plan::MySQLMaxUserConnPerHour},
    {"pg_max_connections", &model::Plan::PGMaxConnections},
};

struct resourceField {
  std::string_view key;
  int64_t model::Limits::*field;
};
constexpr resourceField kResourceFields[] = {
    {"cpu_quota_percent", &model::Limits::CPUQuotaPercent},
    {"memory_max_mb", &model::Limits::MemoryMaxMB},
    {"tasks_max", &model::Limits::TasksMax},
    {"io_read_mbps", &model::Limits::IOReadMBps},
    {"io_write_mbps", &model::Limits::IOWriteMBps},
};

struct capField {
  std::string_view key;
  bool model::Plan::*field;
  std::string_view stored;  // the TOML key of the field
  bool inverted;
};
constexpr capField kCapFields[] = {
    {"allow_dns_zones", &model::Plan::DNSZonesOff, "dns_zones_off", true},
    {"allow_vanity_ns", &model::Plan::AllowVanityNS, "allow_vanity_ns", false},
    {"allow_ext_dns_sites", &model::Plan::AllowExtDNSSites, "allow_ext_dns_sites", false},
    {"allow_mysql", &model::Plan::MySQLOff, "mysql_off", true},
    {"allow_postgres", &model::Plan::AllowPostgres, "allow_postgres", false},
    {"allow_vhost_custom", &model::Plan::AllowVhostCustom, "allow_vhost_custom", false},
    {"allow_fpm_workers", &model::Plan::AllowFPMWorkers, "allow_fpm_workers", false},
    {"allow_python", &model::Plan::AllowPython, "allow_python", false},
    {"allow_node", &model::Plan::AllowNode, "allow_node", false},
    {"allow_webmail_host", &model::Plan::AllowWebmailHost, "allow_webmail_host", false},
    {"allow_cron", &model::Plan::AllowCron, "allow_cron", false},
    {"shell_access", &model::Plan::ShellAccess, "shell_access", false},
    {"allow_pg_remote", &model::Plan::AllowPGRemote, "allow_pg_remote", false},
    {"allow_cache_resize", &model::Plan::AllowCacheResize, "allow_cache_resize", false},
    {"dns_skip_check", &model::Plan::DNSSkipCheck, "dns_skip_check", false},
};

}  // namespace

int64_t atoiOr0(std::string_view text) {
  text = base::TrimSpace(text);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

std::string setPlanField(model::Plan& p, std::string_view key, std::string_view value) {
  for (const limitField& f : kLimitFields) {
    if (f.key != key) continue;
    p.*f.field = atoiOr0(value);
    return std::string(key);
  }
  for (const resourceField& f : kResourceFields) {
    if (f.key != key) continue;
    p.Resources.*f.field = atoiOr0(value);
    return "resources";
  }
  for (const capField& f : kCapFields) {
    if (f.key != key) continue;
    bool on = value == "1";
    p.*f.field = f.inverted ? !on : on;
    return std::string(f.stored);
  }
  return "";
}

std::vector<std::string> applyPlanOverrides(model::Plan& p, std::vector<std::string> overridden,
                                            const std::map<std::string, std::string>& overrides) {
  for (const auto& [key, value] : overrides) {
    std::string field = setPlanField(p, key, value);
    if (!field.empty() &&
        std::find(overridden.begin(), overridden.end(), field) == overridden.end())
      overridden.push_back(std::move(field));
  }
  return overridden;
}

std::pair<std::optional<model::Plan>, std::vector<std::string>> mergePlanOverrides(
    const model::Account& acct, const std::map<std::string, std::string>& overrides,
    const model::Plan* given) {
  if (overrides.empty()) return {acct.Overrides, acct.Overridden};
  model::Plan p = acct.Overrides.value_or(model::Plan{});
  bool groupOverridden = std::find(acct.Overridden.begin(), acct.Overridden.end(), "resources") !=
                         acct.Overridden.end();
  bool touchesGroup = std::any_of(overrides.begin(), overrides.end(), [](const auto& kv) {
    return std::any_of(std::begin(kResourceFields), std::end(kResourceFields),
                       [&](const resourceField& f) { return f.key == kv.first; });
  });
  if (given && touchesGroup && !groupOverridden) p.Resources = given->Resources;
  std::vector<std::string> keys = applyPlanOverrides(p, acct.Overridden, overrides);
  return {std::move(p), std::move(keys)};
}

}  // namespace panel::restore
