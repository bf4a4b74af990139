#pragma once
// The records that describe hosting customers: Account (one system user with a home, a plan and
// limits), Plan (counts, limits and permission switches) and Limits (the caps of an account's
// systemd slice), plus the plan functions every subsystem uses. In every count and limit 0 means
// unlimited. An account may override any plan field but the name: the overridden TOML keys are
// listed in Account::Overridden and their values come from Account::Overrides.
//
//   model::Plan effective = model::EffectivePlan(plan, acct.Overrides, acct.Overridden);

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/codec/codec.h"

namespace panel::model {

// Resource caps of an account's slice: the `limits` table of Account, the `resources` of Plan.
struct Limits {
  int64_t CPUQuotaPercent = 0;  // percent of one core: 100 is one full core
  int64_t MemoryMaxMB = 0;
  int64_t TasksMax = 0;
  int64_t IOReadMBps = 0;
  int64_t IOWriteMBps = 0;
  int64_t DiskQuotaMB = 0;

  template <class V>
  void fields(V& v) {
    v("CPUQuotaPercent", CPUQuotaPercent, "cpu_quota_percent");
    v("MemoryMaxMB", MemoryMaxMB, "memory_max_mb");
    v("TasksMax", TasksMax, "tasks_max");
    v("IOReadMBps", IOReadMBps, "io_read_mbps");
    v("IOWriteMBps", IOWriteMBps, "io_write_mbps");
    v("DiskQuotaMB", DiskQuotaMB, "disk_quota_mb");
  }
};

// A hosting plan (kind "plans", named by plan::ID of Name).
struct Plan {
  std::string Name;
  bool AllIPs = false;
  std::vector<std::string> AllowedIPs;
  std::string DefaultIP;
  int64_t TrafficMB = 0;
  int64_t DiskMB = 0;
  int64_t MaxSites = 0;
  int64_t MaxDNSZones = 0;
  int64_t MaxDatabases = 0;
  int64_t MaxPGDatabases = 0;
  int64_t MaxMailboxes = 0;
  int64_t MaxFTP = 0;
  int64_t MaxAppWorkers = 0;
  int64_t MaxForwardDests = 0;  // 0 means 10: read it through ForwardDestLimit
  bool ShellAccess = false;
  bool AllowCacheResize = false;
  std::string Language;
  bool DNSZonesOff = false;
  bool DNSSkipCheck = false;
  bool AllowVanityNS = false;
  bool AllowExtDNSSites = false;
  bool AllowVhostCustom = false;
  bool AllowFPMWorkers = false;
  bool AllowPython = false;
  bool AllowNode = false;
  bool AllowWebmailHost = false;
  bool AllowCron = false;
  int64_t CronMaxTimeoutMin = 0;  // 0 means 10 minutes
  std::string JobLogView;         // "raw", "short", anything else: the outcome only
  bool MySQLOff = false;
  bool AllowPostgres = false;
  bool AllowPGRemote = false;
  int64_t MySQLMaxQueriesPerHour = 0;
  int64_t MySQLMaxUpdatesPerHour = 0;
  int64_t MySQLMaxConnections = 0;
  int64_t MySQLMaxUserConnPerHour = 0;
  int64_t PGMaxConnections = 0;
  model::Limits Resources;

  template <class V>
  void fields(V& v) {
    v("Name", Name, "name");
    v("AllIPs", AllIPs, "all_ips");
    v("AllowedIPs", AllowedIPs, "allowed_ips");
    v("DefaultIP", DefaultIP, "default_ip");
    v("TrafficMB", TrafficMB, "traffic_mb");
    v("DiskMB", DiskMB, "disk_mb");
    v("MaxSites", MaxSites, "max_sites");
    v("MaxDNSZones", MaxDNSZones, "max_dns_zones");
    v("MaxDatabases", MaxDatabases, "max_databases");
    v("MaxPGDatabases", MaxPGDatabases, "max_pg_databases");
    v("MaxMailboxes", MaxMailboxes, "max_mailboxes");
    v("MaxFTP", MaxFTP, "max_ftp");
    v("MaxAppWorkers", MaxAppWorkers, "max_app_workers");
    v("MaxForwardDests", MaxForwardDests, "max_forward_dests");
    v("ShellAccess", ShellAccess, "shell_access");
    v("AllowCacheResize", AllowCacheResize, "allow_cache_resize");
    v("Language", Language, "language");
    v("DNSZonesOff", DNSZonesOff, "dns_zones_off");
    v("DNSSkipCheck", DNSSkipCheck, "dns_skip_check");
    v("AllowVanityNS", AllowVanityNS, "allow_vanity_ns");
    v("AllowExtDNSSites", AllowExtDNSSites, "allow_ext_dns_sites");
    v("AllowVhostCustom", AllowVhostCustom, "allow_vhost_custom");
    v("AllowFPMWorkers", AllowFPMWorkers, "allow_fpm_workers");
    v("AllowPython", AllowPython, "allow_python");
    v("AllowNode", AllowNode, "allow_node");
    v("AllowWebmailHost", AllowWebmailHost, "allow_webmail_host");
    v("AllowCron", AllowCron, "allow_cron");
    v("CronMaxTimeoutMin", CronMaxTimeoutMin, "cron_max_timeout_min");
    v("JobLogView", JobLogView, "job_log_view");
    v("MySQLOff", MySQLOff, "mysql_off");
    v("AllowPostgres", AllowPostgres, "allow_postgres");
    v("AllowPGRemote", AllowPGRemote, "allow_pg_remote");
    v("MySQLMaxQueriesPerHour", MySQLMaxQueriesPerHour, "mysql_max_queries_per_hour");
    v("MySQLMaxUpdatesPerHour", MySQLMaxUpdatesPerHour, "mysql_max_updates_per_hour");
    v("MySQLMaxConnections", MySQLMaxConnections, "mysql_max_connections");
    v("MySQLMaxUserConnPerHour", MySQLMaxUserConnPerHour, "mysql_max_user_conn_per_hour");
    v("PGMaxConnections", PGMaxConnections, "pg_max_connections");
    v("Resources", Resources, "resources");
  }
};

// One hosting account (kind "accounts", named by Username).
struct Account {
  std::string Username;
  int64_t UID = 0;
  int64_t GID = 0;
  std::string Home;  // empty: the system user's home
  std::string Shell;
  bool Jailed = false;
  std::string JailProfile;
  std::string PHPVersion;
  std::string Plan;
  model::Limits Limits;
  std::vector<std::string> Domains;
  std::optional<model::Plan> Overrides;  // values for the keys in Overridden
  std::vector<std::string> Overridden;   // TOML keys of Plan taken from Overrides
  bool Suspended = false;
  bool TrafficSuspended = false;
  base::Time Created;

  template <class V>
  void fields(V& v) {
    v("Username", Username, "username");
    v("UID", UID, "uid");
    v("GID", GID, "gid");
    v("Home", Home, "home");
    v("Shell", Shell, "shell");
    v("Jailed", Jailed, "jailed");
    v("JailProfile", JailProfile, "jail_profile");
    v("PHPVersion", PHPVersion, "php_version");
    v("Plan", Plan, "plan");
    v("Limits", Limits, "limits");
    v("Domains", Domains, "domains");
    v("Overrides", Overrides, "overrides", {.omitEmpty = true});
    v("Overridden", Overridden, "overridden", {.omitEmpty = true});
    v("Suspended", Suspended, "suspended");
    v("TrafficSuspended", TrafficSuspended, "traffic_suspended");
    v("Created", Created, "created");
  }
};

// The account a record was made for, kept in the record beside its owner's name: the account's
// uid and creation time. A later account of the same name, even one given the same uid, has
// another creation time, so a record of the earlier account is never taken for the later one's.
struct OwnerStamp {
  int64_t UID = 0;
  base::Time Since;  // the account's Created
  bool IsZero() const { return UID == 0 && Since.IsZero(); }
};
inline OwnerStamp StampOf(const Account& a) { return {a.UID, a.Created}; }

// Whether a record made at made and stamped with stamp was made for acct, not for an earlier
// account of the same name. A record written before records were stamped (a zero stamp) counts
// as acct's only when it is not older than acct: nothing can be made for an account before it
// exists.
bool MadeFor(const Account& acct, const OwnerStamp& stamp, const base::Time& made);

// The hosting account that an owner name stands for now; none for an administrator and for a
// name that no account has. The stores of records that name an owner take one to tell an
// earlier account's records, which every reader then treats as absent.
using OwnerAccountOf = std::function<std::optional<Account>(std::string_view owner)>;
// Whether a record of owner, made at made and stamped with stamp, is the record of the account
// of that name now; true for an owner that is no account, and for every record without accounts.
bool OwnerCurrent(const OwnerAccountOf& accounts, std::string_view owner, const OwnerStamp& stamp,
                  const base::Time& made);
// The stamp a record of owner gets when saved now: that account's, zero for an owner that is no
// account.
OwnerStamp OwnerStampNow(const OwnerAccountOf& accounts, std::string_view owner);

// The plan an account really has: a copy of base in which every field whose TOML key is listed
// in overridden takes its whole value from overrides (zero values included). "name" is never
// overridden; keys that name no field are ignored; without overrides the copy equals base.
Plan EffectivePlan(const Plan& base, const std::optional<Plan>& overrides,
                   const std::vector<std::string>& overridden);

// The TOML keys an account may override, in field order: every Plan key but "name".
std::vector<std::string> OverridableFields();

// The most destination addresses per mail forwarder: max_forward_dests when above 0, else 10
// (also for no plan).
int64_t ForwardDestLimit(const Plan* plan);

// Whether MySQL databases may be created: true without a plan, else the opposite of mysql_off.
bool AllowMySQL(const Plan* plan);

}  // namespace panel::model

// The encoding and decoding of accounts and plans, instantiated once in account.cpp rather than
// in every unit that loads, saves or renders one.
PANEL_CODEC_EXTERN(panel::model::Account);
PANEL_CODEC_EXTERN(panel::model::Plan);
