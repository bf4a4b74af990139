#pragma once
// Site: one web host name with its aliases, owned by one hosting account (kind "sites", named by
// ID, the slug of the domain). The site pages edit it; the web-server renderer, PHP-FPM pools,
// certificates, applications, backups and statistics are keyed on it. The nested parts follow
// the record's tables: backend, TLS, HTTP options, PHP settings, logs, limits, security, custom
// snippets, Traefik options, and the application or static-build settings.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/codec/codec.h"
#include "internal/model/cert.h"

namespace panel::model {

// How requests are answered.
struct Backend {
  std::string Type;        // "php-fpm" (also when empty), "static", "proxy" or "redirect"
  std::string PHPVersion;  // for "php-fpm"
  std::string PHPHandler;  // "fpm" (also when empty), "cgi" or "itk"
  std::string ProxyPass;   // upstream of a "proxy" without an application
  bool ProxyWebsockets = false;
  std::string RedirectTo;
  int64_t RedirectCode = 0;

  template <class V>
  void fields(V& v) {
    v("Type", Type, "type");
    v("PHPVersion", PHPVersion, "php_version");
    v("PHPHandler", PHPHandler, "php_handler");
    v("ProxyPass", ProxyPass, "proxy_pass");
    v("ProxyWebsockets", ProxyWebsockets, "proxy_websockets");
    v("RedirectTo", RedirectTo, "redirect_to");
    v("RedirectCode", RedirectCode, "redirect_code");
  }
};

// HTTPS settings and the certificate library. HTTPS is served only when Mode is not "none" and
// both CertFile and KeyFile are set.
struct SiteTLS {
  std::string Mode;  // "none" (also when empty), "custom", "selfsigned" or "letsencrypt"
  std::string CertFile;
  std::string KeyFile;
  std::string ChainFile;
  bool ForceHTTPS = false;
  bool HSTS = false;
  int64_t HSTSMaxAge = 0;
  std::string MinVersion;  // empty (server default), "1.2" or "1.3"
  std::vector<SiteCert> Certs;
  std::string ActiveID;  // ID of the library certificate in use

  template <class V>
  void fields(V& v) {
    v("Mode", Mode, "mode");
    v("CertFile", CertFile, "cert_file");
    v("KeyFile", KeyFile, "key_file");
    v("ChainFile", ChainFile, "chain_file");
    v("ForceHTTPS", ForceHTTPS, "force_https");
    v("HSTS", HSTS, "hsts");
    v("HSTSMaxAge", HSTSMaxAge, "hsts_max_age");
    v("MinVersion", MinVersion, "min_version");
    v("Certs", Certs, "certs");
    v("ActiveID", ActiveID, "active_id");
  }
};

struct SiteRedirect {
  std::string From;
  std::string To;
  int64_t Code = 0;

  template <class V>
  void fields(V& v) {
    v("From", From, "from");
    v("To", To, "to");
    v("Code", Code, "code");
  }
};

struct SiteHeader {
  std::string Name;
  std::string Value;

  template <class V>
  void fields(V& v) {
    v("Name", Name, "name");
    v("Value", Value, "value");
  }
};

struct SiteHTTP {
  std::string Canonical;  // empty (none), "nonwww" or "www"
  std::vector<SiteRedirect> Redirects;
  std::map<int64_t, std::string> ErrorPages;  // HTTP status to page
  bool Indexing = false;
  std::string AllowOverride;
  std::vector<SiteHeader> Headers;
  int64_t MaxBodyMB = 0;  // 0: the server default

  template <class V>
  void fields(V& v) {
    v("Canonical", Canonical, "canonical");
    v("Redirects", Redirects, "redirects");
    v("ErrorPages", ErrorPages, "error_pages");
    v("Indexing", Indexing, "indexing");
    v("AllowOverride", AllowOverride, "allow_override");
    v("Headers", Headers, "headers");
    v("MaxBodyMB", MaxBodyMB, "max_body_mb");
  }
};

// One php.ini setting.
struct PHPDirective {
  std::string Key;
  std::string Val;

  bool operator==(const PHPDirective&) const = default;
};

// A site's PHP settings, also the server-wide defaults ([web.php.defaults]). 0 or empty: not set.
struct PHPSettings {
  int64_t UploadMaxMB = 0;
  int64_t PostMaxMB = 0;
  int64_t MemoryLimitMB = 0;
  bool DisplayErrors = false;
  std::string ErrorReporting;
  int64_t MaxInputTime = 0;
  std::string DefaultCharset;
  int64_t OpcacheRevalidate = 0;
  std::string DateTimezone;
  int64_t FPMMaxChildren = 0;  // pool size; no php.ini directive

  template <class V>
  void fields(V& v) {
    v("UploadMaxMB", UploadMaxMB, "upload_max_mb");
    v("PostMaxMB", PostMaxMB, "post_max_mb");
    v("MemoryLimitMB", MemoryLimitMB, "memory_limit_mb");
    v("DisplayErrors", DisplayErrors, "display_errors");
    v("ErrorReporting", ErrorReporting, "error_reporting");
    v("MaxInputTime", MaxInputTime, "max_input_time");
    v("DefaultCharset", DefaultCharset, "default_charset");
    v("OpcacheRevalidate", OpcacheRevalidate, "opcache_revalidate_freq");
    v("DateTimezone", DateTimezone, "date_timezone");
    v("FPMMaxChildren", FPMMaxChildren, "fpm_max_children");
  }

  // A copy in which every unset (0) number and empty text takes the value of defaults;
  // DisplayErrors is never taken from the defaults, and negative numbers stay.
  PHPSettings WithDefaults(const PHPSettings& defaults) const;
  // The php.ini settings that are set, in a fixed order; display_errors is always present.
  std::vector<PHPDirective> Directives() const;
};

struct SiteLogs {
  bool Enabled = false;
  std::string Access;
  std::string Error;
  std::string Format;
  std::string RotatePeriod;  // "hour", "day", "week" or "month"
  int64_t RotateKeep = 0;
  base::Time LastRotate;

  template <class V>
  void fields(V& v) {
    v("Enabled", Enabled, "enabled");
    v("Access", Access, "access");
    v("Error", Error, "error");
    v("Format", Format, "format");
    v("RotatePeriod", RotatePeriod, "rotate_period");
    v("RotateKeep", RotateKeep, "rotate_keep");
    v("LastRotate", LastRotate, "last_rotate");
  }

  // The rotation period: an hour, a day, 30 days for "month", else (also "week") 7 days.
  std::chrono::nanoseconds RotateEvery() const;
  // Rotated archives to keep: RotateKeep when above 0, else 5.
  int64_t KeepN() const;
};

// The extensions nginx serves itself when SiteLimits::StaticExts is empty.
inline constexpr std::string_view kDefaultStaticExts =
    "ttf|jpg|jpeg|png|ico|css|bmp|swf|js|txt|tar|zip|pdf|tar.gz|woff|woff2";

struct SiteLimits {
  int64_t ProxyConnectTimeout = 0;
  int64_t ProxySendTimeout = 0;
  int64_t ProxyReadTimeout = 0;
  std::string ProxyBufferSize;
  std::string ProxyBuffers;
  std::string ProxyBusyBuffers;
  bool Gzip = false;
  bool StaticNginx = false;
  std::string StaticExts;  // separated by "|"; empty: kDefaultStaticExts

  template <class V>
  void fields(V& v) {
    v("ProxyConnectTimeout", ProxyConnectTimeout, "proxy_connect_timeout");
    v("ProxySendTimeout", ProxySendTimeout, "proxy_send_timeout");
    v("ProxyReadTimeout", ProxyReadTimeout, "proxy_read_timeout");
    v("ProxyBufferSize", ProxyBufferSize, "proxy_buffer_size");
    v("ProxyBuffers", ProxyBuffers, "proxy_buffers");
    v("ProxyBusyBuffers", ProxyBusyBuffers, "proxy_busy_buffers");
    v("Gzip", Gzip, "gzip");
    v("StaticNginx", StaticNginx, "static_nginx");
    v("StaticExts", StaticExts, "static_exts");
  }
};

struct SiteSecurity {
  bool ModSecurity = false;

  template <class V>
  void fields(V& v) {
    v("ModSecurity", ModSecurity, "mod_security");
  }
};

struct SiteCustom {
  bool Frontend = false;
  bool Backend = false;
  std::string NginxCustom;
  std::string ApacheCustom;
  std::string TraefikCustom;

  template <class V>
  void fields(V& v) {
    v("Frontend", Frontend, "frontend");
    v("Backend", Backend, "backend");
    v("NginxCustom", NginxCustom, "nginx_custom");
    v("ApacheCustom", ApacheCustom, "apache_custom");
    v("TraefikCustom", TraefikCustom, "traefik_custom");
  }
};

struct SiteTraefik {
  int64_t RateLimitAvg = 0;
  int64_t RateLimitBurst = 0;
  int64_t RateLimitPeriod = 0;  // seconds
  std::vector<std::string> AllowIPs;
  std::vector<std::string> BasicAuth;

  template <class V>
  void fields(V& v) {
    v("RateLimitAvg", RateLimitAvg, "ratelimit_avg");
    v("RateLimitBurst", RateLimitBurst, "ratelimit_burst");
    v("RateLimitPeriod", RateLimitPeriod, "ratelimit_period");
    v("AllowIPs", AllowIPs, "allow_ips");
    v("BasicAuth", BasicAuth, "basic_auth");
  }
};

struct AppEnvVar {
  std::string Key;
  std::string Value;

  template <class V>
  void fields(V& v) {
    v("Key", Key, "key");
    v("Value", Value, "value");
  }
};

struct AppStatic {
  std::string URL;  // URL prefix
  std::string Dir;

  template <class V>
  void fields(V& v) {
    v("URL", URL, "url");
    v("Dir", Dir, "dir");
  }
};

// The Python or Node application of a "proxy" site.
struct AppConfig {
  std::string Runtime;  // "python" or "node"; empty: no application
  std::string Series;
  std::string Kind;   // Python: "wsgi", "asgi" or "custom"
  std::string Entry;  // entry point or start command
  int64_t Workers = 0;
  std::vector<std::string> Deps;
  std::vector<std::string> DeployCmds;
  std::vector<AppEnvVar> EnvVars;
  std::vector<AppStatic> StaticDirs;
  std::string EnvSig;  // signature of the environment last applied

  template <class V>
  void fields(V& v) {
    v("Runtime", Runtime, "runtime");
    v("Series", Series, "series");
    v("Kind", Kind, "kind");
    v("Entry", Entry, "entry");
    v("Workers", Workers, "workers");
    v("Deps", Deps, "deps");
    v("DeployCmds", DeployCmds, "deploy_cmds");
    v("EnvVars", EnvVars, "env");
    v("StaticDirs", StaticDirs, "static_dirs");
    v("EnvSig", EnvSig, "env_sig");
  }
};

// The build step of a "static" site.
struct StaticBuild {
  std::string Series;  // Node series used to build
  std::string Install;
  std::string Command;  // empty: no build step
  std::string Output;   // relative to the site root
  bool SPA = false;
  std::vector<AppEnvVar> EnvVars;
  base::Time BuiltAt;

  template <class V>
  void fields(V& v) {
    v("Series", Series, "series");
    v("Install", Install, "install");
    v("Command", Command, "command");
    v("Output", Output, "output");
    v("SPA", SPA, "spa");
    v("EnvVars", EnvVars, "env");
    v("BuiltAt", BuiltAt, "built_at");
  }
};

struct Site {
  std::string ID;     // slug of the domain; the record name
  std::string Owner;  // user name of the owning account
  std::string Kind;   // "main" (also when empty), "addon", "parked" or "subdomain"
  std::string Domain;
  std::vector<std::string> Aliases;
  bool Enabled = false;
  std::vector<std::string> BindIPs;  // empty: the account's default address
  bool DNS = false;
  base::Time Created;
  base::Time Updated;
  std::string Root;  // document root
  std::vector<std::string> Index;
  model::Backend Backend;
  SiteTLS TLS;
  SiteHTTP HTTP;
  PHPSettings PHP;
  SiteLogs Logs;
  SiteLimits Limits;
  SiteSecurity Security;
  SiteCustom Custom;
  SiteTraefik Traefik;
  AppConfig App;
  StaticBuild Build;
  // Set in memory on the renderer's copy when the application's runtime or version is disabled;
  // never stored.
  bool AppDisabled = false;

  // Copied, moved and destroyed by code defined once in site.cpp: most units of the tree hold
  // sites, and each would otherwise compile the same member-by-member code for its dozens of
  // strings and lists.
  Site();
  Site(const Site&);
  Site(Site&&) noexcept;
  Site& operator=(const Site&);
  Site& operator=(Site&&) noexcept;
  ~Site();

  template <class V>
  void fields(V& v) {
    v("ID", ID, "id");
    v("Owner", Owner, "owner");
    v("Kind", Kind, "kind");
    v("Domain", Domain, "domain");
    v("Aliases", Aliases, "aliases");
    v("Enabled", Enabled, "enabled");
    v("BindIPs", BindIPs, "bind_ips");
    v("DNS", DNS, "dns");
    v("Created", Created, "created");
    v("Updated", Updated, "updated");
    v("Root", Root, "root");
    v("Index", Index, "index");
    v("Backend", Backend, "backend");
    v("TLS", TLS, "tls");
    v("HTTP", HTTP, "http");
    v("PHP", PHP, "php");
    v("Logs", Logs, "logs");
    v("Limits", Limits, "limits");
    v("Security", Security, "security");
    v("Custom", Custom, "custom");
    v("Traefik", Traefik, "traefik");
    v("App", App, "app");
    v("Build", Build, "build");
    v("AppDisabled", AppDisabled, "-");
  }

  // A "proxy" site with an application runtime.
  bool IsApp() const;
  // A "static" site with a build command.
  bool IsStaticBuild() const;
  // The directory the web server serves: Root joined with the build output for a "static" site
  // that has one, else Root.
  std::string ServedRoot() const;
  // A "proxy" site whose application has a runtime, a series and an entry.
  bool AppReady() const;
  // Domain followed by Aliases, unchanged.
  std::vector<std::string> ServerNames() const;
};

}  // namespace panel::model

// A site's encoding and decoding, instantiated once in site.cpp rather than in every unit that
// loads, saves or renders one.
PANEL_CODEC_EXTERN(panel::model::Site);
