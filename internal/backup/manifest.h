#pragma once
// The manifest at the root of every backup archive ("manifest.json"): what the archive holds and
// where it came from. The JSON keys and their order are the archive format; readers ignore
// unknown keys and leave missing ones at their zero values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/system/process.h"

namespace panel::backup {

// The name of the manifest member at the archive's root.
inline constexpr char kManifestName[] = "manifest.json";

// An application runtime a site uses.
struct RuntimeRef {
  std::string Lang{};
  std::string Series{};
  template <class V>
  void fields(V& v) {
    v("Lang", Lang, "lang", {.json = "lang"});
    v("Series", Series, "series", {.json = "series"});
  }
};

// A name the account owns.
struct Resource {
  std::string Name{};
  std::string Kind{};
  template <class V>
  void fields(V& v) {
    v("Name", Name, "name", {.json = "name"});
    v("Kind", Kind, "kind", {.json = "kind"});
  }
};

// One restorable thing: a site, mailbox, forwarder, FTP account, zone or database.
struct Item {
  std::string Kind{};
  std::string Name{};
  int64_t Size = 0;
  std::string PHP{};
  std::string Handler{};
  std::string Stack{};
  bool TLS = false;
  std::string TLSMode{};
  std::string App{};
  std::vector<std::string> Aliases{};
  std::vector<std::string> IPs{};
  std::string Root{};
  std::string Domain{};
  int64_t QuotaMB = 0;
  std::vector<std::string> DBs{};
  bool Zone = false;
  bool Signed = false;
  std::string Backend{};
  std::string Proxy{};
  std::string Redirect{};
  bool NginxCustom = false;
  bool ApacheCustom = false;
  bool ModSec = false;
  bool ForceHTTPS = false;
  bool HSTS = false;
  int64_t FPMChildren = 0;
  bool Sieve = false;
  std::string Mode{};
  std::string DKIM{};
  std::string CatchAll{};
  bool Vanity = false;
  bool Slave = false;
  int64_t Records = 0;

  template <class V>
  void fields(V& v) {
    constexpr bool o = true;
    v("Kind", Kind, "kind", {.json = "kind"});
    v("Name", Name, "name", {.json = "name"});
    v("Size", Size, "size", {.json = "size", .jsonOmitEmpty = o});
    v("PHP", PHP, "php", {.json = "php", .jsonOmitEmpty = o});
    v("Handler", Handler, "handler", {.json = "handler", .jsonOmitEmpty = o});
    v("Stack", Stack, "stack", {.json = "stack", .jsonOmitEmpty = o});
    v("TLS", TLS, "tls", {.json = "tls", .jsonOmitEmpty = o});
    v("TLSMode", TLSMode, "tls_mode", {.json = "tls_mode", .jsonOmitEmpty = o});
    v("App", App, "app", {.json = "app", .jsonOmitEmpty = o});
    v("Aliases", Aliases, "aliases", {.json = "aliases", .jsonOmitEmpty = o});
    v("IPs", IPs, "ips", {.json = "ips", .jsonOmitEmpty = o});
    v("Root", Root, "root", {.json = "root", .jsonOmitEmpty = o});
    v("Domain", Domain, "domain", {.json = "domain", .jsonOmitEmpty = o});
    v("QuotaMB", QuotaMB, "quota_mb", {.json = "quota_mb", .jsonOmitEmpty = o});
    v("DBs", DBs, "dbs", {.json = "dbs", .jsonOmitEmpty = o});
    v("Zone", Zone, "zone", {.json = "zone", .jsonOmitEmpty = o});
    v("Signed", Signed, "signed", {.json = "signed", .jsonOmitEmpty = o});
    v("Backend", Backend, "backend", {.json = "backend", .jsonOmitEmpty = o});
    v("Proxy", Proxy, "proxy", {.json = "proxy", .jsonOmitEmpty = o});
    v("Redirect", Redirect, "redirect", {.json = "redirect", .jsonOmitEmpty = o});
    v("NginxCustom", NginxCustom, "nginx_custom", {.json = "nginx_custom", .jsonOmitEmpty = o});
    v("ApacheCustom", ApacheCustom, "apache_custom", {.json = "apache_custom", .jsonOmitEmpty = o});
    v("ModSec", ModSec, "modsec", {.json = "modsec", .jsonOmitEmpty = o});
    v("ForceHTTPS", ForceHTTPS, "force_https", {.json = "force_https", .jsonOmitEmpty = o});
    v("HSTS", HSTS, "hsts", {.json = "hsts", .jsonOmitEmpty = o});
    v("FPMChildren", FPMChildren, "fpm_children", {.json = "fpm_children", .jsonOmitEmpty = o});
    v("Sieve", Sieve, "sieve", {.json = "sieve", .jsonOmitEmpty = o});
    v("Mode", Mode, "mode", {.json = "mode", .jsonOmitEmpty = o});
    v("DKIM", DKIM, "dkim", {.json = "dkim", .jsonOmitEmpty = o});
    v("CatchAll", CatchAll, "catch_all", {.json = "catch_all", .jsonOmitEmpty = o});
    v("Vanity", Vanity, "vanity", {.json = "vanity", .jsonOmitEmpty = o});
    v("Slave", Slave, "slave", {.json = "slave", .jsonOmitEmpty = o});
    v("Records", Records, "records", {.json = "records", .jsonOmitEmpty = o});
  }
};

// The limits and switches of an account's effective plan.
struct PlanLimits {
  int64_t DiskMB = 0;
  int64_t TrafficMB = 0;
  int64_t MaxSites = 0;
  int64_t MaxDatabases = 0;
  int64_t MaxPGDatabases = 0;
  int64_t MaxMailboxes = 0;
  int64_t MaxFTP = 0;
  int64_t MaxDNSZones = 0;
  int64_t MaxAppWorkers = 0;
  int64_t MaxForwardDests = 0;
  int64_t CronMaxTimeoutMin = 0;
  int64_t MySQLMaxQueriesPerHour = 0;
  int64_t MySQLMaxUpdatesPerHour = 0;
  int64_t MySQLMaxConnections = 0;
  int64_t MySQLMaxUserConnPerHour = 0;
  int64_t PGMaxConnections = 0;
  int64_t CPUQuotaPercent = 0;
  int64_t MemoryMaxMB = 0;
  int64_t TasksMax = 0;
  int64_t IOReadMBps = 0;
  int64_t IOWriteMBps = 0;
  std::map<std::string, bool> Caps{};

  template <class V>
  void fields(V& v) {
    auto f = [&](std::string_view name, auto& m, std::string_view key) {
      v(name, m, key, {.json = key, .jsonOmitEmpty = true});
    };
    f("DiskMB", DiskMB, "disk_mb");
    f("TrafficMB", TrafficMB, "traffic_mb");
    f("MaxSites", MaxSites, "max_sites");
    f("MaxDatabases", MaxDatabases, "max_databases");
    f("MaxPGDatabases", MaxPGDatabases, "max_pg_databases");
    f("MaxMailboxes", MaxMailboxes, "max_mailboxes");
    f("MaxFTP", MaxFTP, "max_ftp");
    f("MaxDNSZones", MaxDNSZones, "max_dns_zones");
    f("MaxAppWorkers", MaxAppWorkers, "max_app_workers");
    f("MaxForwardDests", MaxForwardDests, "max_forward_dests");
    f("CronMaxTimeoutMin", CronMaxTimeoutMin, "cron_max_timeout_min");
    f("MySQLMaxQueriesPerHour", MySQLMaxQueriesPerHour, "mysql_max_queries_per_hour");
    f("MySQLMaxUpdatesPerHour", MySQLMaxUpdatesPerHour, "mysql_max_updates_per_hour");
    f("MySQLMaxConnections", MySQLMaxConnections, "mysql_max_connections");
    f("MySQLMaxUserConnPerHour", MySQLMaxUserConnPerHour, "mysql_max_user_conn_per_hour");
    f("PGMaxConnections", PGMaxConnections, "pg_max_connections");
    f("CPUQuotaPercent", CPUQuotaPercent, "cpu_quota_percent");
    f("MemoryMaxMB", MemoryMaxMB, "memory_max_mb");
    f("TasksMax", TasksMax, "tasks_max");
    f("IOReadMBps", IOReadMBps, "io_read_mbps");
    f("IOWriteMBps", IOWriteMBps, "io_write_mbps");
    f("Caps", Caps, "caps");
  }
};

// The stack facts of the source server, in system and full-server archives.
struct SystemInfo {
  std::string WebStack{};
  std::vector<std::string> PHPSeries{};
  std::vector<RuntimeRef> Runtimes{};
  std::string DBEngine{};
  std::string MailStack{};
  bool Firewall = false;
  bool Webmail = false;
  bool Antivirus = false;
  bool Memcached = false;
  int64_t Plans = 0;
  int64_t JailProfiles = 0;
  int64_t Packages = 0;
  // Signed zones counted while building; never part of the JSON.
  int64_t SignedZones = 0;

  template <class V>
  void fields(V& v) {
    auto f = [&](std::string_view name, auto& m, std::string_view key) {
      v(name, m, key, {.json = key, .jsonOmitEmpty = true});
    };
    f("WebStack", WebStack, "web_stack");
    f("PHPSeries", PHPSeries, "php_series");
    f("Runtimes", Runtimes, "runtimes");
    f("DBEngine", DBEngine, "db_engine");
    f("MailStack", MailStack, "mail_stack");
    f("Firewall", Firewall, "firewall");
    f("Webmail", Webmail, "webmail");
    f("Antivirus", Antivirus, "antivirus");
    f("Memcached", Memcached, "memcached");
    f("Plans", Plans, "plans");
    f("JailProfiles", JailProfiles, "jail_profiles");
    f("Packages", Packages, "packages");
    v("SignedZones", SignedZones, "-", {.json = "-"});
  }
};

// The manifest record; see the file comment.
struct Manifest {
  int64_t Schema = 1;
  std::string Kind{};
  std::string PanelVer{};
  base::Time Created{};
  std::string SourceHost{};
  std::vector<std::string> SourceIPs{};
  std::string Account{};
  std::string Plan{};
  std::optional<backup::PlanLimits> PlanLimits{};
  bool Jailed = false;
  std::string JailProfile{};
  std::vector<std::string> PHPSeries{};
  std::map<std::string, std::vector<std::string>> PHPExt{};
  std::vector<RuntimeRef> Runtimes{};
  std::vector<std::string> WebStacks{};
  std::string MailStack{};
  std::string DBEngine{};
  std::string PGEngine{};
  std::vector<std::string> Databases{};
  std::vector<std::string> PGDatabases{};
  std::vector<std::string> Zones{};
  std::vector<Resource> Resources{};
  std::vector<Item> Items{};
  int64_t Cron = 0;
  int64_t UncompMB = 0;
  bool DNSSEC = false;
  std::map<std::string, std::string> Checksums{};
  // The byte size of every regular file of the archive but the manifest, and the number of its
  // members (the manifest and the directories included): what bounds its extraction.
  std::map<std::string, int64_t> Sizes{};
  int64_t Entries = 0;
  std::optional<SystemInfo> System{};
  std::vector<std::string> Members{};
  std::string Note{};

  template <class V>
  void fields(V& v) {
    auto always = [&](std::string_view name, auto& m, std::string_view key) {
      v(name, m, key, {.json = key});
    };
    auto omit = [&](std::string_view name, auto& m, std::string_view key) {
      v(name, m, key, {.json = key, .jsonOmitEmpty = true});
    };
    always("Schema", Schema, "schema");
    always("Kind", Kind, "kind");
    always("PanelVer", PanelVer, "panel_ver");
    always("Created", Created, "created");
    always("SourceHost", SourceHost, "source_host");
    omit("SourceIPs", SourceIPs, "source_ips");
    omit("Account", Account, "account");
    omit("Plan", Plan, "plan");
    omit("PlanLimits", PlanLimits, "plan_limits");
    omit("Jailed", Jailed, "jailed");
    omit("JailProfile", JailProfile, "jail_profile");
    omit("PHPSeries", PHPSeries, "php_series");
    omit("PHPExt", PHPExt, "php_ext");
    omit("Runtimes", Runtimes, "runtimes");
    omit("WebStacks", WebStacks, "web_stacks");
    omit("MailStack", MailStack, "mail_stack");
    omit("DBEngine", DBEngine, "db_engine");
    omit("PGEngine", PGEngine, "pg_engine");
    omit("Databases", Databases, "databases");
    omit("PGDatabases", PGDatabases, "pg_databases");
    omit("Zones", Zones, "zones");
    omit("Resources", Resources, "resources");
    omit("Items", Items, "items");
    omit("Cron", Cron, "cron");
    omit("UncompMB", UncompMB, "uncomp_mb");
    omit("DNSSEC", DNSSEC, "dnssec");
    omit("Checksums", Checksums, "checksums");
    omit("Sizes", Sizes, "sizes");
    omit("Entries", Entries, "entries");
    omit("System", System, "system");
    omit("Members", Members, "members");
    omit("Note", Note, "note");
  }

  // Writes the manifest as "manifest.json" (JSON indented by two blanks, mode 0600) into the
  // staging directory dir, replacing an existing one.
  base::Result<void> Write(const std::string& dir) const;
};

// The bounds of an extraction of the archive the manifest describes: the members it declares
// and their sizes, with room for the headers the writer may add to each; zero (no bound) when
// it declares no sizes, as archives written before they were recorded.
struct DeclaredBounds {
  int64_t MaxBytes = 0;
  int64_t MaxMembers = 0;
};
DeclaredBounds declaredBounds(const Manifest& m);

// Checks cheaply that the archive at fd (a gzip-compressed tar stream) ends where the manifest
// it leads with says: the uncompressed size its gzip trailer records lies within what the
// declared members take, and the file holds at least the members stored without compressing
// them again. A cut archive reads whole up to its manifest; this tells it before a restore is
// offered. Nothing is checked for a manifest that declares no sizes.
base::Result<void> CheckArchiveEnd(int fd, const Manifest& m);

// Reads "manifest.json" of an extracted archive directory.
base::Result<Manifest> ReadManifest(const std::string& dir);

// Reads the manifest out of a gzip-compressed tar stream without extracting anything: the
// member "manifest.json" (or "./manifest.json"), of which at most 1 MiB is decoded. A stream
// without one gives the platform's not-exist error.
base::Result<Manifest> InspectManifest(system::Reader& in);

// Opens path and calls InspectManifest; an open error is returned as it is.
base::Result<Manifest> InspectManifestFile(const std::string& path);

}  // namespace panel::backup
