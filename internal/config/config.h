#pragma once
// The panel's configuration: every server-wide setting, kept in <root>/etc/config.toml and
// mapped onto one Config record whose sections are records of their own. Load reads the file
// over the defaults (writing a complete file on first start); Save replaces it atomically. The
// live configuration is shared through a Store: handlers read it lock-free with Get, and every
// change goes through Update, which copies, mutates, saves and only then publishes.
//
//   TRY(store.Update([&](config::Config& c) { c.Firewall.Enabled = true; }));
//   if (store.Get()->Auth.IsAdmin(user)) ...
//
// Stored thresholds may be 0 or out of range in a hand-edited file; code reads them through the
// getters of NotifyConfig and HealthCheckConfig, which give working values.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/codec/codec.h"
#include "internal/config/web.h"
#include "internal/model/cert.h"

namespace panel::config {

struct PanelConfig {
  std::string Listen;
  std::vector<std::string> IPs;  // seeded at start from the detected addresses when empty
  std::string MainIP;
  std::string Hostname;
  std::string LogoType;      // media type of etc/branding/logo; empty: no custom logo
  std::string Language;      // empty: English
  int64_t ShellTimeout = 0;  // idle minutes before a browser shell closes; 0: no limit
  // The IP address of the panel's own front proxy, the one peer whose "X-Forwarded-For" names
  // the client; empty: none, every peer is the client itself.
  std::string FrontProxy;

  template <class V>
  void fields(V& v) {
    v("Listen", Listen, "listen");
    v("IPs", IPs, "ips", {.omitEmpty = true});
    v("MainIP", MainIP, "main_ip");
    v("Hostname", Hostname, "hostname");
    v("LogoType", LogoType, "logo_type");
    v("Language", Language, "language");
    v("ShellTimeout", ShellTimeout, "shell_timeout");
    v("FrontProxy", FrontProxy, "front_proxy", {.omitEmpty = true});
  }
};

// The panel's own certificate.
struct TLSConfig {
  std::string Mode;  // "self-signed" or "custom"
  std::string Cert;  // relative to the root unless absolute
  std::string Key;

  template <class V>
  void fields(V& v) {
    v("Mode", Mode, "mode");
    v("Cert", Cert, "cert");
    v("Key", Key, "key");
  }
};

struct AuthConfig {
  std::string PAMService;
  // Logins that are administrators. Always written, also when empty: an empty list means no
  // administrator, while a file without the key keeps the default ["root"].
  std::vector<std::string> AdminUsers;

  template <class V>
  void fields(V& v) {
    v("PAMService", PAMService, "pam_service");
    v("AdminUsers", AdminUsers, "admin_users");
  }

  // Whether user is one of AdminUsers, compared exactly (case-sensitive, no trimming).
  bool IsAdmin(std::string_view user) const;
};

struct APIConfig {
  bool Enabled = false;
  std::vector<std::string> AllowedCIDRs;

  template <class V>
  void fields(V& v) {
    v("Enabled", Enabled, "enabled");
    v("AllowedCIDRs", AllowedCIDRs, "allowed_cidrs", {.omitEmpty = true});
  }
};

struct ProvisioningConfig {
  bool JailDefault = false;
  std::string DefaultJailProfile;
  std::string DefaultPHP;

  template <class V>
  void fields(V& v) {
    v("JailDefault", JailDefault, "jail_default");
    v("DefaultJailProfile", DefaultJailProfile, "default_jail_profile");
    v("DefaultPHP", DefaultPHP, "default_php");
  }
};

// The connection to the panel's own package registry.
struct PHPRepoConfig {
  std::string BaseURL;
  std::string Owner;
  std::string Distribution;
  std::string Component;
  std::string Token;  // credential
  bool Connected = false;
  // The signing key's fingerprint as the administrator entered it: a key fetched other than
  // over https is trusted only when it matches.
  std::string KeyFingerprint;

  template <class V>
  void fields(V& v) {
    v("BaseURL", BaseURL, "base_url");
    v("Owner", Owner, "owner");
    v("Distribution", Distribution, "distribution");
    v("Component", Component, "component");
    v("Token", Token, "token");
    v("Connected", Connected, "connected");
    v("KeyFingerprint", KeyFingerprint, "key_fingerprint", {.omitEmpty = true});
  }
};

struct FTPConfig {
  std::string Engine;
  bool Installed = false;
  bool TLS = false;
  bool AllowPlain = false;
  int64_t PassiveMin = 0;
  int64_t PassiveMax = 0;
  std::string MasqIP;  // empty: detected
  std::string Umask;
  int64_t MaxPerIP = 0;
  std::string TLSCert;
  std::string TLSKey;

  template <class V>
  void fields(V& v) {
    v("Engine", Engine, "engine");
    v("Installed", Installed, "installed");
    v("TLS", TLS, "tls");
    v("AllowPlain", AllowPlain, "allow_plain");
    v("PassiveMin", PassiveMin, "passive_min");
    v("PassiveMax", PassiveMax, "passive_max");
    v("MasqIP", MasqIP, "masq_ip");
    v("Umask", Umask, "umask");
    v("MaxPerIP", MaxPerIP, "max_per_ip");
    v("TLSCert", TLSCert, "tls_cert");
    v("TLSKey", TLSKey, "tls_key");
  }
};

struct MailConfig {
  bool Installed = false;
  std::string Hostname;
  std::string TLSCert;
  std::string TLSKey;
  int64_t MaxMessageMB = 0;
  std::string Smarthost;  // "host" or "host:port"
  std::string SmarthostUser;
  std::string SmarthostPass;  // credential
  std::string TrustedNets;
  int64_t SpamRejectScore = 0;
  bool ClamAV = false;
  std::string Stack;  // "exim-rspamd" (also when empty), "postfix-rspamd" or "postfix-lean"
  bool ManageSieve = false;
  std::string Blacklists;  // DNS blocklist zones, one per line
  bool RejectOnSPFFail = false;
  bool RejectOnQuota = false;
  bool VerifySenderHeaders = false;
  int64_t SendLimitPerHour = 0;  // 0: unlimited
  bool PolicyDefaultsSet = false;

  template <class V>
  void fields(V& v) {
    v("Installed", Installed, "installed");
    v("Hostname", Hostname, "hostname");
    v("TLSCert", TLSCert, "tls_cert");
    v("TLSKey", TLSKey, "tls_key");
    v("MaxMessageMB", MaxMessageMB, "max_message_mb");
    v("Smarthost", Smarthost, "smarthost");
    v("SmarthostUser", SmarthostUser, "smarthost_user");
    v("SmarthostPass", SmarthostPass, "smarthost_pass");
    v("TrustedNets", TrustedNets, "trusted_nets");
    v("SpamRejectScore", SpamRejectScore, "spam_reject_score");
    v("ClamAV", ClamAV, "clamav");
    v("Stack", Stack, "stack");
    v("ManageSieve", ManageSieve, "managesieve");
    v("Blacklists", Blacklists, "blacklists");
    v("RejectOnSPFFail", RejectOnSPFFail, "reject_on_spf_fail");
    v("RejectOnQuota", RejectOnQuota, "reject_on_quota");
    v("VerifySenderHeaders", VerifySenderHeaders, "verify_sender_headers");
    v("SendLimitPerHour", SendLimitPerHour, "send_limit_per_hour");
    v("PolicyDefaultsSet", PolicyDefaultsSet, "policy_defaults_set");
  }
};

struct AntivirusConfig {
  bool Installed = false;
  bool MailScan = false;
  bool SaneSecurity = false;
  bool RFXN = false;
  bool Realtime = false;
  std::string Schedule;  // the older single scan; moved to a schedule record at start
  int64_t ScheduleHour = 0;
  bool Quarantine = false;
  std::string QuarantineDir;
  int64_t MaxFileMB = 0;
  std::string Excludes;

  template <class V>
  void fields(V& v) {
    v("Installed", Installed, "installed");
    v("MailScan", MailScan, "mail_scan");
    v("SaneSecurity", SaneSecurity, "sane_security");
    v("RFXN", RFXN, "rfxn");
    v("Realtime", Realtime, "realtime");
    v("Schedule", Schedule, "schedule");
    v("ScheduleHour", ScheduleHour, "schedule_hour");
    v("Quarantine", Quarantine, "quarantine");
    v("QuarantineDir", QuarantineDir, "quarantine_dir");
    v("MaxFileMB", MaxFileMB, "max_file_mb");
    v("Excludes", Excludes, "excludes");
  }
};

struct MemcachedConfig {
  bool Installed = false;
  int64_t Port = 0;
  int64_t MemoryMB = 0;
  int64_t MaxConn = 0;

  template <class V>
  void fields(V& v) {
    v("Installed", Installed, "installed");
    v("Port", Port, "port");
    v("MemoryMB", MemoryMB, "memory_mb");
    v("MaxConn", MaxConn, "max_conn");
  }
};

struct ACMEConfig {
  std::string Email;
  bool Staging = false;

  template <class V>
  void fields(V& v) {
    v("Email", Email, "email");
    v("Staging", Staging, "staging");
  }
};

struct KernelConfig {
  std::map<std::string, std::string> Sysctl;    // parameters the panel sets
  std::map<std::string, std::string> Defaults;  // the kernel's values of the tuned parameters

  template <class V>
  void fields(V& v) {
    v("Sysctl", Sysctl, "sysctl", {.omitEmpty = true});
    v("Defaults", Defaults, "defaults", {.omitEmpty = true});
  }
};

struct FirewallRule {
  std::string Action;
  std::string Proto;
  std::string Source;
  std::string Dest;
  std::string Port;
  std::string Iface;
  std::string Note;

  template <class V>
  void fields(V& v) {
    v("Action", Action, "action");
    v("Proto", Proto, "proto");
    v("Source", Source, "source");
    v("Dest", Dest, "dest");
    v("Port", Port, "port");
    v("Iface", Iface, "iface");
    v("Note", Note, "note");
  }
};

struct FirewallProtection {
  bool Bruteforce = false;
  int64_t MaxRetry = 0;
  int64_t FindTimeSec = 0;
  int64_t BanTimeSec = 0;
  bool Recidive = false;
  int64_t RecidiveMax = 0;
  int64_t RecidiveFindSec = 0;
  int64_t RecidiveBanSec = 0;
  bool RateLimit = false;
  int64_t SynPerSec = 0;
  int64_t SynBurst = 0;
  int64_t ConnLimit = 0;
  bool Portscan = false;
  int64_t ScanPerSec = 0;
  int64_t ScanBanSec = 0;

  template <class V>
  void fields(V& v) {
    v("Bruteforce", Bruteforce, "bruteforce");
    v("MaxRetry", MaxRetry, "max_retry");
    v("FindTimeSec", FindTimeSec, "find_time_sec");
    v("BanTimeSec", BanTimeSec, "ban_time_sec");
    v("Recidive", Recidive, "recidive");
    v("RecidiveMax", RecidiveMax, "recidive_max");
    v("RecidiveFindSec", RecidiveFindSec, "recidive_find_sec");
    v("RecidiveBanSec", RecidiveBanSec, "recidive_ban_sec");
    v("RateLimit", RateLimit, "rate_limit");
    v("SynPerSec", SynPerSec, "syn_per_sec");
    v("SynBurst", SynBurst, "syn_burst");
    v("ConnLimit", ConnLimit, "conn_limit");
    v("Portscan", Portscan, "portscan");
    v("ScanPerSec", ScanPerSec, "scan_per_sec");
    v("ScanBanSec", ScanBanSec, "scan_ban_sec");
  }
};

struct FirewallConfig {
  bool Enabled = false;
  std::string Preset;  // "basic", "balanced" or "strict"; empty reads as "balanced"
  bool ICMP = false;
  bool XDP = false;
  std::vector<std::string> Allowlist;
  std::vector<std::string> Blocklist;
  std::vector<FirewallRule> Rules;
  FirewallProtection Protection;

  // Whether the firewall filters at all: enabled, with a preset other than "off". Otherwise the
  // panel's table is taken away and every listening port is reachable.
  bool Filters() const { return Enabled && Preset != "off"; }

  template <class V>
  void fields(V& v) {
    v("Enabled", Enabled, "enabled");
    v("Preset", Preset, "preset");
    v("ICMP", ICMP, "icmp");
    v("XDP", XDP, "xdp");
    v("Allowlist", Allowlist, "allowlist", {.omitEmpty = true});
    v("Blocklist", Blocklist, "blocklist", {.omitEmpty = true});
    v("Rules", Rules, "rules", {.omitEmpty = true});
    v("Protection", Protection, "protection");
  }
};

struct InstalledSeries {
  std::string Series;
  std::string Patch;

  template <class V>
  void fields(V& v) {
    v("Series", Series, "series");
    v("Patch", Patch, "patch");
  }
};

struct RuntimeConfig {
  bool Enabled = false;
  std::vector<InstalledSeries> Series;

  template <class V>
  void fields(V& v) {
    v("Enabled", Enabled, "enabled");
    v("Series", Series, "series", {.omitEmpty = true});
  }
};

struct ApplicationsConfig {
  bool Enabled = false;
  RuntimeConfig Python;
  RuntimeConfig Node;
  // Where the runtime catalogue is read; empty means the projects' own addresses: the Node.js
  // download site (its "/dist/index.json" and release directories) and the standalone-CPython
  // project's latest release on GitHub's REST API.
  std::string NodeDistURL;
  std::string PythonReleaseURL;

  template <class V>
  void fields(V& v) {
    v("Enabled", Enabled, "enabled");
    v("Python", Python, "python");
    v("Node", Node, "node");
    v("NodeDistURL", NodeDistURL, "node_dist_url", {.omitEmpty = true});
    v("PythonReleaseURL", PythonReleaseURL, "python_release_url", {.omitEmpty = true});
  }
};

struct WebmailConfig {
  bool Enabled = false;
  std::string Host;
  int64_t Port = 0;  // readers treat 0 or less as 8091
  bool AIEnabled = false;
  std::string CertMode;  // "default", "le" or "own"; shown as "le" when empty
  std::string Captcha;   // empty (off), "enabled" or "required"
  std::string TwoFA;     // empty (off), "enabled" or "required"

  template <class V>
  void fields(V& v) {
    v("Enabled", Enabled, "enabled");
    v("Host", Host, "host");
    v("Port", Port, "port");
    v("AIEnabled", AIEnabled, "ai_enabled");
    v("CertMode", CertMode, "cert_mode");
    v("Captcha", Captcha, "captcha");
    v("TwoFA", TwoFA, "twofa");
  }
};

// The panel's own outgoing mail for notifications.
struct MailerConfig {
  std::string From;
  std::string Transport;  // "off", "local" or "smtp"
  std::string Host;
  int64_t Port = 0;
  std::string Security;  // "starttls", "tls" or "none"
  std::string Username;
  std::string Password;  // credential

  template <class V>
  void fields(V& v) {
    v("From", From, "from");
    v("Transport", Transport, "transport");
    v("Host", Host, "host");
    v("Port", Port, "port");
    v("Security", Security, "security");
    v("Username", Username, "username");
    v("Password", Password, "password");
  }
};

// Alert thresholds as stored; read them through the getters.
struct NotifyConfig {
  int64_t LimitPct = 0;
  int64_t DiskFreePct = 0;
  double LoadPerCore = 0;
  int64_t MemFreePct = 0;
  int64_t CertExpiryDays = 0;
  int64_t DBConnPct = 0;
  int64_t MailQueueMax = 0;

  template <class V>
  void fields(V& v) {
    v("LimitPct", LimitPct, "limit_pct");
    v("DiskFreePct", DiskFreePct, "disk_free_pct");
    v("LoadPerCore", LoadPerCore, "load_per_core");
    v("MemFreePct", MemFreePct, "mem_free_pct");
    v("CertExpiryDays", CertExpiryDays, "cert_expiry_days");
    v("DBConnPct", DBConnPct, "db_conn_pct");
    v("MailQueueMax", MailQueueMax, "mail_queue_max");
  }

  int64_t LimitThreshold() const;      // LimitPct in 1..100, else 80
  int64_t DiskFreeThreshold() const;   // DiskFreePct in 1..99, else 10
  double LoadThreshold() const;        // LoadPerCore above 0, else 4.0
  int64_t MemFreeThreshold() const;    // MemFreePct in 1..99, else 5
  int64_t CertExpiryWindow() const;    // CertExpiryDays above 0, else 14 (days)
  int64_t DBConnThreshold() const;     // DBConnPct in 1..100, else 80
  int64_t MailQueueThreshold() const;  // MailQueueMax above 0, else 200
};

struct LogRetentionConfig {
  std::string Frequency;  // "daily", "weekly" or "monthly"
  int64_t KeepN = 0;
  std::string Compress;       // "on" or "off"
  int64_t JournaldMaxMB = 0;  // 0: no limit
  int64_t JournaldDays = 0;   // 0: no limit
  bool Configured = false;

  template <class V>
  void fields(V& v) {
    v("Frequency", Frequency, "frequency");
    v("KeepN", KeepN, "keep_n");
    v("Compress", Compress, "compress");
    v("JournaldMaxMB", JournaldMaxMB, "journald_max_mb");
    v("JournaldDays", JournaldDays, "journald_days");
    v("Configured", Configured, "configured");
  }
};

struct UpdatesConfig {
  bool Auto = false;
  bool SecurityOnly = false;
  std::string Time;  // "HH:MM", the server's time (the timer's)
  bool AutoReboot = false;
  std::string RebootTime;  // "HH:MM", the server's time, as unattended-upgrades reads it
  bool Configured = false;

  template <class V>
  void fields(V& v) {
    v("Auto", Auto, "auto");
    v("SecurityOnly", SecurityOnly, "security_only");
    v("Time", Time, "time");
    v("AutoReboot", AutoReboot, "auto_reboot");
    v("RebootTime", RebootTime, "reboot_time");
    v("Configured", Configured, "configured");
  }
};

struct SetupConfig {
  bool Complete = false;  // the first-run wizard has finished
  // The recursive resolvers the setup asks whether the world sees this host before it asks Let's
  // Encrypt; an offline or split-horizon host names its own (or none, and the step says why).
  std::vector<std::string> PublicResolvers = {"1.1.1.1", "8.8.8.8"};

  template <class V>
  void fields(V& v) {
    v("Complete", Complete, "complete");
    v("PublicResolvers", PublicResolvers, "public_resolvers");
  }
};

struct ManagedAddr {
  std::string Iface;
  std::string CIDR;

  template <class V>
  void fields(V& v) {
    v("Iface", Iface, "iface");
    v("CIDR", CIDR, "cidr");
  }
};

struct NetRoute {
  std::string To;
  std::string Via;
  std::string Dev;
  int64_t Metric = 0;
  std::string Table;

  template <class V>
  void fields(V& v) {
    v("To", To, "to");
    v("Via", Via, "via");
    v("Dev", Dev, "dev");
    v("Metric", Metric, "metric");
    v("Table", Table, "table");
  }
};

struct NetRule {
  std::string From;
  std::string To;
  std::string FWMark;
  std::string Table;
  int64_t Priority = 0;

  template <class V>
  void fields(V& v) {
    v("From", From, "from");
    v("To", To, "to");
    v("FWMark", FWMark, "fwmark");
    v("Table", Table, "table");
    v("Priority", Priority, "priority");
  }
};

struct NetTable {
  int64_t ID = 0;
  std::string Name;

  template <class V>
  void fields(V& v) {
    v("ID", ID, "id");
    v("Name", Name, "name");
  }
};

struct NetVLAN {
  std::string Parent;
  int64_t ID = 0;
  std::string Name;

  template <class V>
  void fields(V& v) {
    v("Parent", Parent, "parent");
    v("ID", ID, "id");
    v("Name", Name, "name");
  }
};

struct NetworkConfig {
  std::vector<std::string> SharedIPs;
  bool IPv6Enabled = false;
  bool Forwarding = false;
  std::vector<ManagedAddr> ManagedAddrs;
  std::vector<NetRoute> Routes;
  std::vector<NetRule> Rules;
  std::vector<NetTable> Tables;
  std::vector<NetVLAN> VLANs;
  std::string MailBind;
  std::string FTPBind;
  std::string SSHBind;
  std::vector<std::string> PanelOffIPs;
  std::map<std::string, std::string> SrcGateways;  // source address to gateway
  bool SourceRoute = true;

  template <class V>
  void fields(V& v) {
    v("SharedIPs", SharedIPs, "shared_ips", {.omitEmpty = true});
    v("IPv6Enabled", IPv6Enabled, "ipv6_enabled");
    v("Forwarding", Forwarding, "forwarding");
    v("ManagedAddrs", ManagedAddrs, "managed_addrs", {.omitEmpty = true});
    v("Routes", Routes, "routes", {.omitEmpty = true});
    v("Rules", Rules, "rules", {.omitEmpty = true});
    v("Tables", Tables, "tables", {.omitEmpty = true});
    v("VLANs", VLANs, "vlans", {.omitEmpty = true});
    v("MailBind", MailBind, "mail_bind");
    v("FTPBind", FTPBind, "ftp_bind");
    v("SSHBind", SSHBind, "ssh_bind");
    v("PanelOffIPs", PanelOffIPs, "panel_off_ips", {.omitEmpty = true});
    v("SrcGateways", SrcGateways, "src_gateways", {.omitEmpty = true});
    v("SourceRoute", SourceRoute, "source_route");
  }
};

struct RebootConfig {
  bool Recurring = false;
  std::string Freq;  // "daily", "weekly" or "monthly"
  std::string Time;  // HH:MM, 24-hour clock
  int64_t Weekday = 0;
  int64_t Dom = 0;

  template <class V>
  void fields(V& v) {
    v("Recurring", Recurring, "recurring");
    v("Freq", Freq, "freq");
    v("Time", Time, "time");
    v("Weekday", Weekday, "weekday");
    v("Dom", Dom, "dom");
  }
};

struct SecurityConfig {
  std::string Captcha;  // empty (off), "enabled" or "required"
  std::string TwoFA;    // empty (off), "enabled" or "required"

  template <class V>
  void fields(V& v) {
    v("Captcha", Captcha, "captcha");
    v("TwoFA", TwoFA, "twofa");
  }
};

// The scheduled health audit; read it through the getters.
struct HealthCheckConfig {
  std::string Schedule;  // "daily" or "weekly"; anything else: not scheduled
  int64_t Hour = 0;
  int64_t Weekday = 0;
  std::string NotifyOn;  // "warn", "never", anything else: "fail"

  template <class V>
  void fields(V& v) {
    v("Schedule", Schedule, "schedule");
    v("Hour", Hour, "hour");
    v("Weekday", Weekday, "weekday");
    v("NotifyOn", NotifyOn, "notify_on");
  }

  // Schedule is exactly "daily" or "weekly".
  bool Scheduled() const;
  // The hour (Hour in 0..23, else 4) and the weekday (Weekday in 0..6, else 1).
  std::pair<int64_t, int64_t> At() const;
  // NotifyOn when exactly "warn" or "never", else "fail".
  std::string NotifyLevel() const;
};

struct Config {
  std::vector<std::string> RestrictedUsernames;
  PanelConfig Panel;
  TLSConfig TLS;
  AuthConfig Auth;
  APIConfig API;
  ProvisioningConfig Provisioning;
  PHPRepoConfig PHPRepo;
  WebConfig Web;
  FTPConfig FTP;
  MailConfig Mail;
  AntivirusConfig Antivirus;
  MemcachedConfig Memcached;
  ACMEConfig ACME;
  KernelConfig Kernel;
  FirewallConfig Firewall;
  ApplicationsConfig Applications;
  WebmailConfig Webmail;
  MailerConfig Mailer;
  NotifyConfig Notify;
  LogRetentionConfig LogRetention;
  UpdatesConfig Updates;
  SetupConfig Setup;
  NetworkConfig Network;
  RebootConfig Reboot;
  SecurityConfig Security;
  HealthCheckConfig HealthCheck;
  std::optional<model::ServicesTLS> ServicesTLS;  // absent until a service certificate is set
  std::string root;  // the panel root; never written, set by Default and Load

  // Copied, moved and destroyed by code defined once in config.cpp: most units hold a
  // configuration, and each would otherwise compile the same code for its hundreds of members.
  Config() = default;
  Config(const Config&);
  Config(Config&&) noexcept;
  Config& operator=(const Config&);
  Config& operator=(Config&&) noexcept;
  ~Config();

  template <class V>
  void fields(V& v) {
    v("RestrictedUsernames", RestrictedUsernames, "restricted_usernames", {.omitEmpty = true});
    v("Panel", Panel, "panel");
    v("TLS", TLS, "tls");
    v("Auth", Auth, "auth");
    v("API", API, "api");
    v("Provisioning", Provisioning, "provisioning");
    v("PHPRepo", PHPRepo, "php_repo");
    v("Web", Web, "web");
    v("FTP", FTP, "ftp");
    v("Mail", Mail, "mail");
    v("Antivirus", Antivirus, "antivirus");
    v("Memcached", Memcached, "memcached");
    v("ACME", ACME, "acme");
    v("Kernel", Kernel, "kernel");
    v("Firewall", Firewall, "firewall");
    v("Applications", Applications, "applications");
    v("Webmail", Webmail, "webmail");
    v("Mailer", Mailer, "mailer");
    v("Notify", Notify, "notify");
    v("LogRetention", LogRetention, "log_retention");
    v("Updates", Updates, "updates");
    v("Setup", Setup, "setup");
    v("Network", Network, "network");
    v("Reboot", Reboot, "reboot");
    v("Security", Security, "security");
    v("HealthCheck", HealthCheck, "health_check");
    v("ServicesTLS", ServicesTLS, "services_tls", {.omitEmpty = true});
  }

  // Writes the whole configuration to <root>/etc/config.toml atomically (mode 0600, directory
  // 0750): a crash leaves the old file or the new one, never a short one.
  base::Result<void> Save() const;
  // An independent copy: it shares nothing with this configuration.
  Config Clone() const;
  // p unchanged when absolute, else joined to the root and cleaned (the root itself for "").
  std::string Path(std::string_view p) const;
  const std::string& Root() const { return root; }
  // <root>/etc/branding/logo
  std::string LogoPath() const;
};

// A configuration with every default and the given root.
Config Default(const std::string& root);
// The ten Apache tables with their defaults.
ApacheSettings DefaultApacheSettings();
// Reads <root>/etc/config.toml over the defaults; writes a complete file when there is none.
base::Result<Config> Load(const std::string& root);

// The live configuration. Get never blocks; Update runs one change at a time.
class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The current configuration (null until the first Set). Published values never change, so a
  // holder keeps a consistent view for as long as it keeps the pointer.
  std::shared_ptr<const Config> Get() const;
  std::string Path(std::string_view p) const { return Get()->Path(p); }
  std::string Root() const { return Get()->Root(); }

  // Copies the current configuration, lets mutate change the copy, saves it and publishes it.
  // When the save fails the error is returned and the file and Get stay as they were. mutate
  // runs under the update mutex: it must not call Update and should be quick; an exception it
  // throws reaches the caller with nothing saved.
  base::Result<void> Update(const std::function<void(Config&)>& mutate);
  // Publishes cfg without saving it.
  void Set(Config cfg);

 private:
  // Under mu.
  void publish(Config cfg);

  // Every request reads the configuration, often several times, on every thread. A thread
  // therefore keeps the value it last got, and a Get reads only the version, which changes with
  // each publication (and is unique among all stores): neither the lock inside the atomic
  // pointer nor a reference count that all threads would share is touched.
  std::atomic<std::shared_ptr<const Config>> current;
  std::atomic<uint64_t> version{0};  // of current; 0 until the first Set
  std::mutex mu;                     // serialises Update and Set
};

}  // namespace panel::config

// The configuration's encoding and decoding, instantiated once in config.cpp.
PANEL_CODEC_EXTERN(panel::config::Config);
