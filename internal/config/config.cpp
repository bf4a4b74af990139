#include "internal/config/config.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "internal/base/file.h"
#include "internal/codec/codec.h"

namespace panel::config {
namespace {

// The panel's own package registry: where its PHP builds and stack packages are published.
constexpr const char* kRegistryBaseURL = "https://forge.brelvane.org";
constexpr const char* kRegistryOwner = "brelvane";
constexpr const char* kFallbackHostname = "panel.local";
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0750;

std::string hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return kFallbackHostname;
  return buf;
}

// rel under root, cleaned; as Go's filepath.Join, an empty root leaves rel relative.
std::string joinRoot(const std::string& root, std::string_view rel) {
  if (root.empty()) return base::CleanPath(std::string(rel));
  return base::CleanPath(root + "/" + std::string(rel));
}

std::string configPath(const std::string& root) { return joinRoot(root, "etc/config.toml"); }

bool inRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// Older files may predate the mail policy settings; give them the defaults once and mark it.
void normaliseMailPolicy(MailConfig& m) {
  m.VerifySenderHeaders = true;
  if (m.SendLimitPerHour == 0) m.SendLimitPerHour = 300;
  if (m.MaxMessageMB == 0 || m.MaxMessageMB == 50) m.MaxMessageMB = 64;
  if (m.Stack.empty()) m.Stack = "exim-rspamd";
  m.PolicyDefaultsSet = true;
}

}  // namespace

bool AuthConfig::IsAdmin(std::string_view user) const {
  return std::find(AdminUsers.begin(), AdminUsers.end(), user) != AdminUsers.end();
}

int64_t NotifyConfig::LimitThreshold() const { return inRange(LimitPct, 1, 100) ? LimitPct : 80; }
int64_t NotifyConfig::DiskFreeThreshold() const {
  return inRange(DiskFreePct, 1, 99) ? DiskFreePct : 10;
}
double NotifyConfig::LoadThreshold() const { return LoadPerCore > 0 ? LoadPerCore : 4.0; }
int64_t NotifyConfig::MemFreeThreshold() const {
  return inRange(MemFreePct, 1, 99) ? MemFreePct : 5;
}
int64_t NotifyConfig::CertExpiryWindow() const { return CertExpiryDays > 0 ? CertExpiryDays : 14; }
int64_t NotifyConfig::DBConnThreshold() const {
  return inRange(DBConnPct, 1, 100) ? DBConnPct : 80;
}
int64_t NotifyConfig::MailQueueThreshold() const { return MailQueueMax > 0 ? MailQueueMax : 200; }

bool HealthCheckConfig::Scheduled() const { return Schedule == "daily" || Schedule == "weekly"; }

std::pair<int64_t, int64_t> HealthCheckConfig::At() const {
  return {inRange(Hour, 0, 23) ? Hour : 4, inRange(Weekday, 0, 6) ? Weekday : 1};
}

std::string HealthCheckConfig::NotifyLevel() const {
  return NotifyOn == "warn" || NotifyOn == "never" ? NotifyOn : "fail";
}

ApacheSettings DefaultApacheSettings() {
  ApacheSettings a;
  a.Headers = {.On = false,
               .HSTS = true,
               .HSTSMaxAge = 31536000,
               .HSTSIncludeSub = true,
               .HSTSPreload = false,
               .NoSniff = true,
               .FrameOptions = "SAMEORIGIN",
               .ReferrerPolicy = "strict-origin-when-cross-origin",
               .PermissionsLockdown = false,
               .HidePoweredBy = true};
  a.Compression = {.On = false, .Gzip = true, .Brotli = false, .Level = 5, .Preset = "standard"};
  a.Cache = {.On = false, .Images = "1 month", .CSSJS = "1 week", .Fonts = "1 year", .HTML = "off"};
  a.SSL = {.On = false,
           .MinTLS = "1.2",
           .CipherPreset = "intermediate",
           .OCSPStapling = true,
           .SessionCache = true};
  a.Timeouts = {.On = false, .Preset = "balanced", .HeaderTO = "", .BodyTO = ""};
  a.RemoteIP = {.On = false, .Header = "X-Forwarded-For", .Trusted = "127.0.0.1"};
  a.Status = {.On = false, .Allowed = "127.0.0.1", .Extended = true, .User = "", .PassHash = ""};
  a.Evasive = {.On = false,
               .PageCount = 20,
               .SiteCount = 50,
               .BlockingSec = 30,
               .Whitelist = "",
               .NotifyEmail = ""};
  ModSecuritySettings& m = a.ModSecurity;
  m.Engine = "DetectionOnly";
  m.RequestBodyAccess = true;
  m.RequestBodyLimitMB = 13;
  m.NoFilesLimitKB = 128;
  m.InMemoryLimitKB = 128;
  m.PCREMatchLimit = 100000;
  m.AuditEngine = "RelevantOnly";
  m.AuditLogType = "Serial";
  m.AuditLogPath = "/var/log/apache2/modsec_audit.log";
  m.AuditFormat = "JSON";
  m.DebugLogPath = "/var/log/apache2/modsec_debug.log";
  m.ParanoiaLevel = 1;
  m.AnomalyInbound = 5;
  m.AnomalyOutbound = 4;
  a.MPM = {.On = false,
           .MaxMemFree = 2048,
           .StartServers = 8,
           .MinSpareServers = 6,
           .MaxSpareServers = 10,
           .MinSpareThreads = 25,
           .MaxSpareThreads = 25,
           .ThreadsPerChild = 25,
           .MaxRequestWorkers = 400,
           .MaxConnectionsPerChild = 3000,
           .ServerLimit = 400};
  return a;
}

Config Default(const std::string& root) {
  std::string host = hostname();
  Config c;
  c.Panel.Listen = "0.0.0.0:8443";
  c.Panel.Hostname = host;
  c.Panel.ShellTimeout = 30;

  c.TLS = {.Mode = "self-signed", .Cert = "etc/tls/panel.crt", .Key = "etc/tls/panel.key"};
  c.Auth = {.PAMService = "panel", .AdminUsers = {"root"}};
  c.Provisioning = {.JailDefault = true, .DefaultJailProfile = "default", .DefaultPHP = ""};
  c.PHPRepo = {.BaseURL = kRegistryBaseURL,
               .Owner = kRegistryOwner,
               .Distribution = "panel",
               .Component = "main",
               .Token = "",
               .Connected = false,
               .KeyFingerprint = {}};

  c.Web.DefaultMode = "placeholder";
  c.Web.BackendPort = 8080;
  c.Web.BackendTLSPort = 8443;
  NginxSettings& n = c.Web.Nginx;
  n.Gzip = true;
  n.MaxBodyMB = 64;
  n.KeepaliveSec = 65;
  n.WorkerProcesses = "auto";
  n.WorkerConnections = 4096;
  c.Web.Apache = DefaultApacheSettings();

  FTPConfig& f = c.FTP;
  f.Engine = "proftpd";
  f.TLS = true;
  f.PassiveMin = 49152;
  f.PassiveMax = 49252;
  f.Umask = "022";
  f.MaxPerIP = 10;

  MailConfig& m = c.Mail;
  m.Hostname = host;
  m.MaxMessageMB = 64;
  m.SpamRejectScore = 15;
  m.Stack = "exim-rspamd";
  m.VerifySenderHeaders = true;
  m.SendLimitPerHour = 0;
  m.PolicyDefaultsSet = true;

  c.Memcached = {.Installed = false, .Port = 11211, .MemoryMB = 64, .MaxConn = 1024};
  c.Webmail.Port = 8091;
  c.root = root;
  return c;
}

base::Result<Config> Load(const std::string& root) {
  std::string path = configPath(root);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    Config c = Default(root);
    TRY(c.Save());
    return c;
  }
  Config c = Default(root);
  auto text = base::ReadFile(path);
  if (!text) return base::Err(text.error().Wrap(fmt::format("decode {}", path)));
  TRY_WRAP(codec::DecodeTOML(*text, c), "decode {}", path);
  c.root = root;
  if (!c.Mail.PolicyDefaultsSet) {
    normaliseMailPolicy(c.Mail);
    // A failed write is harmless: the normalised values are returned, and the next load
    // normalises again.
    base::Ignore(c.Save());
  }
  return c;
}

base::Result<void> Config::Save() const {
  std::string path = configPath(root);
  TRY(base::MkdirAll(joinRoot(root, "etc"), kDirMode));
  return base::WriteFileAtomic(path, codec::EncodeTOML(*this), kFileMode);
}

// A Config holds its lists, tables and nested records by value, so a plain copy already shares
// nothing with the original; a mutation of the copy never shows through a published value.
Config::Config(const Config&) = default;
Config::Config(Config&&) noexcept = default;
Config& Config::operator=(const Config&) = default;
Config& Config::operator=(Config&&) noexcept = default;
Config::~Config() = default;

Config Config::Clone() const { return *this; }

std::string Config::Path(std::string_view p) const {
  if (!p.empty() && p.front() == '/') return std::string(p);
  return joinRoot(root, p);
}

std::string Config::LogoPath() const { return joinRoot(root, "etc/branding/logo"); }

namespace {

std::atomic<uint64_t> lastVersion{0};

// The value a thread last got from a store, with the version it had. It is held through a
// block of the thread's own, so that counting references to it stays on the thread's cache
// line; a holder elsewhere keeps that block, and with it the value, alive.
struct Snapshot {
  uint64_t version = 0;
  std::shared_ptr<const std::shared_ptr<const Config>> held;
};
thread_local Snapshot snapshot;

}  // namespace

std::shared_ptr<const Config> Store::Get() const {
  // The version first: the value published with it, or a later one, is in current by then.
  uint64_t v = version.load(std::memory_order_acquire);
  if (v == 0) return nullptr;
  if (snapshot.version != v) {
    snapshot.held = std::make_shared<const std::shared_ptr<const Config>>(current.load());
    snapshot.version = v;
  }
  return std::shared_ptr<const Config>(snapshot.held, snapshot.held->get());
}

void Store::publish(Config cfg) {
  current.store(std::make_shared<const Config>(std::move(cfg)));
  version.store(lastVersion.fetch_add(1) + 1, std::memory_order_release);
}

base::Result<void> Store::Update(const std::function<void(Config&)>& mutate) {
  std::scoped_lock guard(mu);
  Config next = Get()->Clone();
  mutate(next);
  TRY(next.Save());
  publish(std::move(next));
  return {};
}

void Store::Set(Config cfg) {
  // One publication at a time, so that the last version stored is that of the last value.
  std::scoped_lock guard(mu);
  publish(std::move(cfg));
}

}  // namespace panel::config

PANEL_CODEC_INSTANTIATE(panel::config::Config);
