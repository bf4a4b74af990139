/*
 * Holds plain value structs that describe their own members to a visitor. Each fields template
 * passes the member's name, a reference to the member and its key in the file, so one visitor can
 * decode, encode or walk a struct without code for that type. A member that is itself a struct
 * becomes a sub-table, which is how WebConfig reaches the rest. The initialisers here are just
 * zero values; the defaults of a new configuration are filled in elsewhere and often differ.
 * Visiting order decides the order in the written file.
 */
#pragma once
// The `web` section of the configuration file: the default virtual hosts, nginx, the ten Apache
// drop-in tables, the PHP handlers, Traefik and HAProxy. The web-server subsystem gives each key
// its meaning; the defaults come from config::Default and config::DefaultApacheSettings.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/model/site.h"

namespace panel::config {

// The nginx response headers, kept apart from Apache's set below because the two differ in members
// and defaults: here a new configuration has everything off, zero or empty.
struct NginxHeaders {
  bool On = false;
  bool HSTS = false;
  int64_t HSTSMaxAge = 0;
  bool HSTSIncludeSub = false;
  bool NoSniff = false;
  std::string FrameOptions;
  std::string ReferrerPolicy;

  // The method is not const because a decoding visitor stores through the references. The visitor
  // is passed by reference as well, so it can gather state from one member to the next.
  template <class V>
  void fields(V& v) {
    // The last argument is the key users have in their files. Changing it turns the old key into
    // an unknown one, which loads without an error while the member silently gets its default.
    v("On", On, "on");
    v("HSTS", HSTS, "hsts");
    v("HSTSMaxAge", HSTSMaxAge, "hsts_max_age");
    v("HSTSIncludeSub", HSTSIncludeSub, "hsts_include_sub");
    v("NoSniff", NoSniff, "nosniff");
    v("FrameOptions", FrameOptions, "frame_options");
    v("ReferrerPolicy", ReferrerPolicy, "referrer_policy");
  }
};

struct NginxSettings {
  bool Gzip = false;
  // In megabytes; a new configuration has 64.
  int64_t MaxBodyMB = 0;
  int64_t KeepaliveSec = 0;
  bool ServerTokens = false;
  std::string WorkerProcesses;  // a number or "auto"
  int64_t WorkerConnections = 0;
  bool Brotli = false;
  bool CachePurge = false;
  std::string Extra;
  // Declared and visited among the plain keys, but written after them as [web.nginx.headers]. TOML
  // needs that order, since a plain key after the header would belong to the sub-table.
  NginxHeaders Headers;
  int64_t ReadTimeoutSec = 0;  // 0: the server's own default
  int64_t SendTimeoutSec = 0;
  // Switched separately from the two numbers below, which are 0 in a new configuration.
  bool RateLimit = false;
  int64_t RatePerSec = 0;
  int64_t RateBurst = 0;
  bool StatusOn = false;

  template <class V>
  void fields(V& v) {
    v("Gzip", Gzip, "gzip");
    v("MaxBodyMB", MaxBodyMB, "max_body_mb");
    v("KeepaliveSec", KeepaliveSec, "keepalive_sec");
    v("ServerTokens", ServerTokens, "server_tokens");
    v("WorkerProcesses", WorkerProcesses, "worker_processes");
    v("WorkerConnections", WorkerConnections, "worker_connections");
    v("Brotli", Brotli, "brotli");
    v("CachePurge", CachePurge, "cache_purge");
    v("Extra", Extra, "extra");
    v("Headers", Headers, "headers");
    v("ReadTimeoutSec", ReadTimeoutSec, "read_timeout_sec");
    v("SendTimeoutSec", SendTimeoutSec, "send_timeout_sec");
    v("RateLimit", RateLimit, "rate_limit");
    v("RatePerSec", RatePerSec, "rate_per_sec");
    v("RateBurst", RateBurst, "rate_burst");
    v("StatusOn", StatusOn, "status_on");
  }
};

// Apache's set of response headers. Its defaults are filled in although On starts false, so a file
// that sets just "on = true" gets the complete preset and not a row of zeros. The other Apache
// tables with an On switch work the same way.
struct HeadersSettings {
  bool On = false;
  bool HSTS = false;
  // In seconds, as in the HSTS header itself; the default 31536000 is 365 days of 86400 seconds.
  int64_t HSTSMaxAge = 0;
  bool HSTSIncludeSub = false;
  bool HSTSPreload = false;
  bool NoSniff = false;
  std::string FrameOptions;
  std::string ReferrerPolicy;
  bool PermissionsLockdown = false;
  bool HidePoweredBy = false;

  template <class V>
  void fields(V& v) {
    v("On", On, "on");
    v("HSTS", HSTS, "hsts");
    v("HSTSMaxAge", HSTSMaxAge, "hsts_max_age");
    v("HSTSIncludeSub", HSTSIncludeSub, "hsts_include_sub");
    v("HSTSPreload", HSTSPreload, "hsts_preload");
    v("NoSniff", NoSniff, "nosniff");
    v("FrameOptions", FrameOptions, "frame_options");
    v("ReferrerPolicy", ReferrerPolicy, "referrer_policy");
    v("PermissionsLockdown", PermissionsLockdown, "permissions_lockdown");
    v("HidePoweredBy", HidePoweredBy, "hide_powered_by");
  }
};

// On switches the whole table, while Gzip and Brotli choose the encodings within it. By default
// gzip is chosen and brotli is not, yet nothing takes effect until On is set.
struct CompressionSettings {
  bool On = false;
  bool Gzip = false;
  bool Brotli = false;
  // One number beside two encoders; the default is 5.
  int64_t Level = 0;
  std::string Preset;

  template <class V>
  void fields(V& v) {
    v("On", On, "on");
    v("Gzip", Gzip, "gzip");
    v("Brotli", Brotli, "brotli");
    v("Level", Level, "level");
    v("Preset", Preset, "preset");
  }
};

// Browser cache lifetimes.
struct CacheSettings {
  bool On = false;
  // The lifetimes are text such as "1 month", not numbers of seconds. The default for HTML is the
  // word "off".
  std::string Images;
  std::string CSSJS;
  std::string Fonts;
  std::string HTML;

  template <class V>
  void fields(V& v) {
    v("On", On, "on");
    v("Images", Images, "images");
    v("CSSJS", CSSJS, "cssjs");
    v("Fonts", Fonts, "fonts");
    v("HTML", HTML, "html");
  }
};

struct SSLSettings {
  bool On = false;
  // Kept as text, "1.2" by default. In the file it needs quotes, because a bare 1.2 is a float in
  // TOML.
  std::string MinTLS;
  std::string CipherPreset;
  bool OCSPStapling = false;
  bool SessionCache = false;

  template <class V>
  void fields(V& v) {
    v("On", On, "on");
    v("MinTLS", MinTLS, "min_tls");
    v("CipherPreset", CipherPreset, "cipher_preset");
    v("OCSPStapling", OCSPStapling, "ocsp_stapling");
    v("SessionCache", SessionCache, "session_cache");
  }
};

// The two timeouts are text and start empty beside the "balanced" preset, unlike the integer
// timeouts of nginx, Traefik and HAProxy.
struct ReqTimeoutSettings {
  bool On = false;
  std::string Preset;
  std::string HeaderTO;
  std::string BodyTO;

  template <class V>
  void fields(V& v) {
    v("On", On, "on");
    v("Preset", Preset, "preset");
    v("HeaderTO", HeaderTO, "header_to");
    v("BodyTO", BodyTO, "body_to");
  }
};

struct RemoteIPSettings {
  bool On = false;
  std::string Header;
  std::string Trusted;

  template <class V>
  void fields(V& v) {
    v("On", On, "on");
    v("Header", Header, "header");
    v("Trusted", Trusted, "trusted");
  }
};

struct StatusSettings {
  bool On = false;
  std::string Allowed;
  bool Extended = false;
  // The page's sign-in: every process on the host counts as local, other accounts' included.
  // Only the password's bcrypt hash is kept.
  std::string User;
  std::string PassHash;

  template <class V>
  void fields(V& v) {
    v("On", On, "on");
    v("Allowed", Allowed, "allowed");
    v("Extended", Extended, "extended");
    v("User", User, "user");
    v("PassHash", PassHash, "pass_hash");
  }
};

// Denial-of-service mitigation.
struct EvasiveSettings {
  bool On = false;
  // By default 20 for a page and 50 for the site, with a block of 30 seconds.
  int64_t PageCount = 0;
  int64_t SiteCount = 0;
  int64_t BlockingSec = 0;
  std::string Whitelist;
  std::string NotifyEmail;

  template <class V>
  void fields(V& v) {
    v("On", On, "on");
    v("PageCount", PageCount, "page_count");
    v("SiteCount", SiteCount, "site_count");
    v("BlockingSec", BlockingSec, "blocking_sec");
    v("Whitelist", Whitelist, "whitelist");
    v("NotifyEmail", NotifyEmail, "notify_email");
  }
};

// This is the one Apache table without an On switch: Engine carries the state as text. The default
// "DetectionOnly" makes ModSecurity evaluate and log its rules without blocking requests.
struct ModSecuritySettings {
  std::string Engine;
  bool RequestBodyAccess = false;
  bool ResponseBodyAccess = false;
  // Mind the units: this limit is in megabytes and the next two are in kilobytes. The default 13
  // is 13312 KB, against 128 KB for each of the others.
  int64_t RequestBodyLimitMB = 0;
  int64_t NoFilesLimitKB = 0;
  int64_t InMemoryLimitKB = 0;
  // Bounds the work PCRE may spend on one match, so a costly pattern is given up instead of
  // running on.
  int64_t PCREMatchLimit = 0;
  std::string AuditEngine;
  std::string AuditLogType;
  std::string AuditLogPath;
  std::string AuditFormat;
  int64_t DebugLogLevel = 0;
  std::string DebugLogPath;
  bool CRS = false;
  int64_t ParanoiaLevel = 0;
  // In the OWASP Core Rule Set a critical match scores 5 and an error 4. With the defaults of 5
  // inbound and 4 outbound, a single such match already reaches the threshold.
  int64_t AnomalyInbound = 0;
  int64_t AnomalyOutbound = 0;
  std::vector<std::string> DisabledCRSFiles;
  std::string DisabledRuleIDs;
  std::string CustomRules;

  template <class V>
  void fields(V& v) {
    v("Engine", Engine, "engine");
    v("RequestBodyAccess", RequestBodyAccess, "request_body_access");
    v("ResponseBodyAccess", ResponseBodyAccess, "response_body_access");
    v("RequestBodyLimitMB", RequestBodyLimitMB, "request_body_limit_mb");
    v("NoFilesLimitKB", NoFilesLimitKB, "no_files_limit_kb");
    v("InMemoryLimitKB", InMemoryLimitKB, "in_memory_limit_kb");
    v("PCREMatchLimit", PCREMatchLimit, "pcre_match_limit");
    v("AuditEngine", AuditEngine, "audit_engine");
    v("AuditLogType", AuditLogType, "audit_log_type");
    v("AuditLogPath", AuditLogPath, "audit_log_path");
    v("AuditFormat", AuditFormat, "audit_format");
    v("DebugLogLevel", DebugLogLevel, "debug_log_level");
    v("DebugLogPath", DebugLogPath, "debug_log_path");
    v("CRS", CRS, "crs");
    v("ParanoiaLevel", ParanoiaLevel, "paranoia_level");
    v("AnomalyInbound", AnomalyInbound, "anomaly_inbound");
    v("AnomalyOutbound", AnomalyOutbound, "anomaly_outbound");
    // An empty list leaves the key out of the file, which loses nothing because the default is
    // empty too. A list with a non-empty default must not use this option: clearing it would drop
    // the key, and the next load would bring the default back.
    v("DisabledCRSFiles", DisabledCRSFiles, "disabled_crs_files", {.omitEmpty = true});
    v("DisabledRuleIDs", DisabledRuleIDs, "disabled_rule_ids");
    v("CustomRules", CustomRules, "custom_rules");
  }
};

// Process model tuning; off leaves Apache's built-in values.
struct MPMSettings {
  bool On = false;
  int64_t MaxMemFree = 0;  // KB
  int64_t StartServers = 0;
  // Apache's prefork model is tuned by the spare servers, its threaded models by the spare
  // threads. Both pairs are kept, so the table does not depend on the model in use.
  int64_t MinSpareServers = 0;
  int64_t MaxSpareServers = 0;
  int64_t MinSpareThreads = 0;
  int64_t MaxSpareThreads = 0;
  int64_t ThreadsPerChild = 0;
  // In the prefork model each worker is a process, so 400 workers need a ServerLimit of at least
  // 400, which is the default. With 25 threads per child the same 400 need 16 children.
  int64_t MaxRequestWorkers = 0;
  // Apache reads 0 as no limit, so the zero value here means something quite different from the
  // default of 3000.
  int64_t MaxConnectionsPerChild = 0;
  int64_t ServerLimit = 0;

  template <class V>
  void fields(V& v) {
    v("On", On, "on");
    v("MaxMemFree", MaxMemFree, "max_mem_free");
    v("StartServers", StartServers, "start_servers");
    v("MinSpareServers", MinSpareServers, "min_spare_servers");
    v("MaxSpareServers", MaxSpareServers, "max_spare_servers");
    v("MinSpareThreads", MinSpareThreads, "min_spare_threads");
    v("MaxSpareThreads", MaxSpareThreads, "max_spare_threads");
    v("ThreadsPerChild", ThreadsPerChild, "threads_per_child");
    v("MaxRequestWorkers", MaxRequestWorkers, "max_request_workers");
    v("MaxConnectionsPerChild", MaxConnectionsPerChild, "max_connections_per_child");
    v("ServerLimit", ServerLimit, "server_limit");
  }
};

// The ten Apache drop-in tables.
struct ApacheSettings {
  // A new table needs a member here, a visit below and an entry in the defaults. Without the visit
  // it would be neither loaded nor saved.
  HeadersSettings Headers;
  CompressionSettings Compression;
  CacheSettings Cache;
  SSLSettings SSL;
  ReqTimeoutSettings Timeouts;
  RemoteIPSettings RemoteIP;
  StatusSettings Status;
  EvasiveSettings Evasive;
  ModSecuritySettings ModSecurity;
  MPMSettings MPM;

  template <class V>
  void fields(V& v) {
    v("Headers", Headers, "headers");
    v("Compression", Compression, "compression");
    v("Cache", Cache, "cache");
    v("SSL", SSL, "ssl");
    v("Timeouts", Timeouts, "timeouts");
    v("RemoteIP", RemoteIP, "remoteip");
    v("Status", Status, "status");
    v("Evasive", Evasive, "evasive");
    v("ModSecurity", ModSecurity, "modsecurity");
    v("MPM", MPM, "mpm");
  }
};

// Which ways of running PHP are enabled, and the versions and settings used where a site makes no
// choice of its own.
struct PHPHandlers {
  bool CGIEnabled = false;  // while false, "cgi" sites are served through "fpm"
  bool ITKEnabled = false;  // while false, "itk" sites are served through "fpm"
  std::string ModPHPVersion;
  std::string DefaultVersion;
  model::PHPSettings Defaults;  // what a site's own PHP settings fall back to

  template <class V>
  void fields(V& v) {
    v("CGIEnabled", CGIEnabled, "cgi_enabled");
    v("ITKEnabled", ITKEnabled, "itk_enabled");
    v("ModPHPVersion", ModPHPVersion, "mod_php_version");
    v("DefaultVersion", DefaultVersion, "default_version");
    // The keys below [web.php.defaults] come from the fields of the site model's type, so a change
    // there also changes this file format.
    v("Defaults", Defaults, "defaults");
  }
};

// Traefik's settings start out off, zero or empty in a new configuration, unlike most of Apache's
// tables.
struct TraefikSettings {
  bool Dashboard = false;
  std::string LogLevel;
  std::string ACMEEmail;
  bool AccessLog = false;
  // A separate switch from AccessLog, so the format can be stored while logging is off.
  bool AccessLogJSON = false;
  bool ForceHTTPS = false;
  bool HTTP3 = false;
  std::string TLSMinVersion;
  int64_t RespondTimeout = 0;
  int64_t IdleTimeout = 0;
  bool Metrics = false;
  std::string TrustedIPs;
  std::string Extra;
  // The dashboard's sign-in: every process on the host reaches the loopback port, other
  // accounts' included. Only the password's bcrypt hash is kept.
  std::string DashboardUser;
  std::string DashboardPassHash;

  template <class V>
  void fields(V& v) {
    v("Dashboard", Dashboard, "dashboard");
    v("LogLevel", LogLevel, "log_level");
    v("ACMEEmail", ACMEEmail, "acme_email");
    v("AccessLog", AccessLog, "access_log");
    v("AccessLogJSON", AccessLogJSON, "access_log_json");
    v("ForceHTTPS", ForceHTTPS, "force_https");
    v("HTTP3", HTTP3, "http3");
    v("TLSMinVersion", TLSMinVersion, "tls_min_version");
    v("RespondTimeout", RespondTimeout, "respond_timeout");
    v("IdleTimeout", IdleTimeout, "idle_timeout");
    v("Metrics", Metrics, "metrics");
    v("TrustedIPs", TrustedIPs, "trusted_ips");
    v("Extra", Extra, "extra");
    v("DashboardUser", DashboardUser, "dashboard_user");
    v("DashboardPassHash", DashboardPassHash, "dashboard_pass_hash");
  }
};

// Where the Traefik release archive of the front-server arrangement is downloaded from, and the
// SHA-256 digest it must have. The release itself is pinned by the web stack; an archive whose
// digest differs is never installed, and without a digest the arrangement is not installed at all.
struct TraefikReleaseSettings {
  std::string BaseURL;  // scheme and host of the release downloads; empty: the project's own
  std::string SHA256;   // hex digest of the pinned release's linux amd64 archive

  template <class V>
  void fields(V& v) {
    v("BaseURL", BaseURL, "base_url");
    v("SHA256", SHA256, "sha256");
  }
};

// A new configuration holds 0 for the numbers here, retries and statistics port included, so code
// that reads them has to expect 0 as the ordinary value.
struct HAProxySettings {
  int64_t MaxConn = 0;
  int64_t TimeoutConnect = 0;
  int64_t TimeoutClient = 0;
  int64_t TimeoutServer = 0;
  int64_t TimeoutTunnel = 0;
  int64_t TimeoutHTTPRequest = 0;
  int64_t Retries = 0;
  bool Redispatch = false;
  int64_t HardStopAfter = 0;
  bool DontLogNull = false;
  int64_t RateLimit = 0;
  std::string Raw;
  bool Stats = false;
  int64_t StatsPort = 0;
  std::string StatsUser;
  std::string StatsPass;  // credential

  template <class V>
  void fields(V& v) {
    v("MaxConn", MaxConn, "maxconn");
    v("TimeoutConnect", TimeoutConnect, "timeout_connect");
    v("TimeoutClient", TimeoutClient, "timeout_client");
    v("TimeoutServer", TimeoutServer, "timeout_server");
    v("TimeoutTunnel", TimeoutTunnel, "timeout_tunnel");
    v("TimeoutHTTPRequest", TimeoutHTTPRequest, "timeout_http_request");
    v("Retries", Retries, "retries");
    v("Redispatch", Redispatch, "redispatch");
    v("HardStopAfter", HardStopAfter, "hard_stop_after");
    v("DontLogNull", DontLogNull, "dont_log_null");
    v("RateLimit", RateLimit, "rate_limit");
    v("Raw", Raw, "raw");
    v("Stats", Stats, "stats");
    v("StatsPort", StatsPort, "stats_port");
    v("StatsUser", StatsUser, "stats_user");
    v("StatsPass", StatsPass, "stats_pass");
  }
};

struct WebConfig {
  std::string DefaultMode;  // where unmatched requests go; empty reads as "placeholder"
  bool DefaultIP = false;
  bool DefaultHostname = false;
  bool DefaultNS = false;
  bool DefaultForceHTTPS = false;
  std::string ApacheExtra;
  // Defaults to 8080, and the TLS port below to 8443. They leave the standard ports 80 and 443 to
  // the front server.
  int64_t BackendPort = 0;     // Apache's HTTP port behind a front proxy
  int64_t BackendTLSPort = 0;  // Apache's TLS port behind a TLS pass-through
  NginxSettings Nginx;
  ApacheSettings Apache;
  PHPHandlers PHP;
  TraefikSettings Traefik;
  TraefikReleaseSettings TraefikRelease;
  HAProxySettings HAProxy;

  template <class V>
  void fields(V& v) {
    v("DefaultMode", DefaultMode, "default_mode");
    v("DefaultIP", DefaultIP, "default_ip");
    v("DefaultHostname", DefaultHostname, "default_hostname");
    v("DefaultNS", DefaultNS, "default_ns");
    v("DefaultForceHTTPS", DefaultForceHTTPS, "default_force_https");
    v("ApacheExtra", ApacheExtra, "apache_extra");
    v("BackendPort", BackendPort, "backend_port");
    v("BackendTLSPort", BackendTLSPort, "backend_tls_port");
    // From here on the members are structs. They follow the plain keys in the file and keep this
    // order among themselves, so moving a line moves a whole table in the saved file.
    v("Nginx", Nginx, "nginx");
    v("Apache", Apache, "apache");
    v("PHP", PHP, "php");
    v("Traefik", Traefik, "traefik");
    // The underscore makes this a table of its own, [web.traefik_release], beside [web.traefik]
    // and not inside it.
    v("TraefikRelease", TraefikRelease, "traefik_release");
    v("HAProxy", HAProxy, "haproxy");
  }
};

}  // namespace panel::config
