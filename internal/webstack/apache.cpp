/*
 * Turns a choice of Apache modules into links under mods-enabled, picks the MPM, finds which
 * modules the site files depend on, and takes snapshots that can put Apache or nginx files back. A
 * choice becomes a map from module key to wanted state in wantedFor and reconcileDesired;
 * applyTarget then runs a2enmod and a2dismod for the differences, and reconcileModules tests,
 * restarts, checks what was loaded and reverts on failure. The current state is read from disk at
 * the moment of use, not cached, while the catalog is a table built once. setModule and
 * applyTarget take no lock: the functions here that reach them hold ApplyMutex first. A snapshot
 * has to be taken before a change, since Restore can only return to what was there at that moment.
 */
#include "internal/webstack/apache.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <set>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/job/job.h"
#include "internal/ledger/ledger.h"
#include "internal/system/brelvane.h"
#include "internal/system/system.h"
#include "internal/webstack/detect.h"
#include "internal/webstack/lock.h"

namespace panel::webstack {
namespace {

constexpr const char* kModsAvailable = "/etc/apache2/mods-available/";
constexpr const char* kModsEnabled = "/etc/apache2/mods-enabled/";
// Apache reads a wildcard include in alphabetical order, and the first vhost of an address answers
// names that no vhost claims. "-" sorts before "0", so 00-panel-default.conf is read ahead of
// 000-default.conf, and the zz- file comes after both.
constexpr const char* kStock000 = "/etc/apache2/sites-enabled/000-default.conf";
constexpr const char* kSitesInclude = "/etc/apache2/sites-enabled/zz-panel-sites.conf";
constexpr const char* kPanelDefault = "/etc/apache2/sites-enabled/00-panel-default.conf";

// A failed log write is dropped on purpose of the signature: progress text must not decide whether
// a module change goes on.
void apacheLog(base::Writer& w, std::string_view text) { (void)w.Write(text); }

// stat follows links, so a link in mods-enabled whose target is gone counts as absent, as does a
// path that cannot be reached.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool has(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The paths of every `IncludeOptional "<path>"` directive of the text, in order.
std::vector<std::string> apacheIncludes(std::string_view text);

// AutoRole is derived here from the group: a "role" module is switched by reconcileDesired from
// its Roles list, whatever was chosen for it. DefaultOn matters to EnableApacheBaseline and
// ModuleOnForm.
ApacheModule row(std::string key, std::string title, std::string group, bool locked, bool defaultOn,
                 std::string desc) {
  ApacheModule m;
  m.Key = std::move(key);
  m.Title = std::move(title);
  m.Group = std::move(group);
  m.Locked = locked;
  m.DefaultOn = defaultOn;
  m.Desc = std::move(desc);
  m.AutoRole = m.Group == "role";
  return m;
}

// Row order is working order: applyTarget enables and disables in it, refusals name the first
// module hit, and "proxy" stands before the modules that depend on it.
std::vector<ApacheModule> buildCatalog() {
  std::vector<ApacheModule> c;
  // The optional fields come in the order deps, settings, package, roles, mpm, so a row that needs
  // a later one fills the gaps with {} or "". An empty mpm list means the module fits every MPM;
  // an empty package means setModule has nothing to install when the module is missing.
  auto add = [&](ApacheModule m, std::vector<std::string> deps = {}, std::string settings = "",
                 std::string pkg = "", std::vector<std::string> roles = {},
                 std::vector<std::string> mpm = {}) {
    m.Deps = std::move(deps);
    m.Settings = std::move(settings);
    m.Package = std::move(pkg);
    m.Roles = std::move(roles);
    m.MPM = std::move(mpm);
    c.push_back(std::move(m));
  };
  // Shared by ssl, its session cache and http2, so the three go on and off together when the role
  // changes.
  const std::vector<std::string> tlsRoles = {"public", "backend-tls"};
  add(row("proxy", "Proxy (core)", "core", true, true,
          "Reverse-proxy core — required for PHP-FPM and backends."));
  add(row("proxy_fcgi", "Proxy FCGI", "core", true, true,
          "FastCGI proxy to the per-user PHP-FPM sockets."),
      {"proxy"});
  add(row("rewrite", "Rewrite", "core", true, true,
          "URL rewriting — required for most .htaccess apps (WordPress, Laravel)."));
  add(row("setenvif", "SetEnvIf", "core", true, true, "Conditional environment variables."));
  add(row("filter", "Filter", "core", true, true,
          "Output filter chain (required by deflate/brotli)."));
  add(row("headers", "Headers", "recommended", false, true,
          "Add/modify response headers; security headers."),
      {}, "headers");
  add(row("expires", "Expires", "recommended", false, true,
          "Cache-Control / Expires for static assets."),
      {}, "expires");
  add(row("deflate", "Deflate (gzip)", "recommended", false, true, "gzip-compress text responses."),
      {"filter"}, "deflate");
  add(row("reqtimeout", "Request Timeout", "recommended", false, true,
          "Time out slow request headers/bodies (slowloris)."),
      {}, "reqtimeout");
  add(row("access_compat", "Access Compat", "recommended", false, true,
          "Legacy Order/Allow/Deny in old .htaccess."));
  add(row("ssl", "SSL/TLS", "role", false, false,
          "HTTPS. Needed when Apache terminates TLS (standalone or HAProxy passthrough)."),
      {"socache_shmcb"}, "ssl", "", tlsRoles);
  add(row("socache_shmcb", "SSL Session Cache", "role", false, false,
          "Shared TLS session cache (used by SSL)."),
      {}, "", "", tlsRoles);
  add(row("http2", "HTTP/2", "role", false, false,
          "HTTP/2 — useful only when Apache faces clients. Best with event/worker MPM."),
      {}, "", "", tlsRoles);
  // Both backend roles have a frontend before Apache, which makes the connection's address the
  // frontend's; under "public" the module is switched off.
  add(row("remoteip", "RemoteIP", "role", false, false,
          "Log the real client IP from X-Forwarded-For / PROXY protocol (when behind a "
          "frontend)."),
      {}, "remoteip", "", {"backend-plain", "backend-tls"});
  add(row("proxy_http", "Proxy HTTP", "role", false, false,
          "HTTP reverse-proxy (used by the default-site → panel mode)."),
      {"proxy"}, "", "", {"public", "backend-plain", "backend-tls"});
  add(row("brotli", "Brotli", "optional", false, false, "Brotli compression (alongside gzip)."),
      {"filter"}, "brotli", "libapache2-mod-brotli");
  add(row("proxy_wstunnel", "Proxy WebSocket", "optional", false, false,
          "Proxy WebSocket connections (Node/realtime apps)."),
      {"proxy"});
  add(row("substitute", "Substitute", "optional", false, false, "Rewrite response bodies."),
      {"filter"});
  add(row("macro", "Macro", "optional", false, false, "Reusable config macros."));
  add(row("dav", "WebDAV", "optional", false, false, "WebDAV (with dav_fs)."), {"dav_fs"});
  add(row("include", "SSI (Include)", "optional", false, false, "Server-side includes."));
  // cgi and cgid have MPM lists that do not overlap, so for a given MPM reconcileDesired removes
  // one of them. With "event", cgi is erased and cgid may stay.
  add(row("cgi", "CGI (prefork)", "optional", false, false, "Run CGI scripts. Prefork MPM only."),
      {}, "", "", {}, {"prefork"});
  add(row("cgid", "CGI (threaded)", "optional", false, false, "Run CGI scripts. Worker/Event MPM."),
      {}, "", "", {}, {"worker", "event"});
  add(row("status", "Server Status", "optional", false, false,
          "/server-status page (restrict to trusted IPs!)."),
      {}, "status");
  add(row("security2", "ModSecurity (WAF)", "security", false, false,
          "Web Application Firewall with OWASP CRS."),
      {}, "modsecurity", "libapache2-mod-security2");
  add(row("evasive", "Evasive (anti-DoS)", "security", false, false, "Mitigate DoS / brute force."),
      {}, "evasive", "libapache2-mod-evasive");
  add(row("ratelimit", "Rate Limit", "security", false, false,
          "Throttle per-connection bandwidth."));
  return c;
}

bool validForMPM(const ApacheModule& m, std::string_view mpm) {
  return m.MPM.empty() || has(m.MPM, mpm);
}

// The map has an entry for each catalog module, false ones included, so that going back to it also
// disables what was enabled since.
std::map<std::string, bool> enabledCatalog() {
  std::map<std::string, bool> s;
  for (const ApacheModule& m : ApacheCatalog()) s[m.Key] = ModuleEnabled(m.Key);
  return s;
}

// A key missing from want counts as unwanted, which is how modules erased for the MPM get
// disabled. The enabled state is read again at each module because an earlier a2enmod may have
// enabled others as dependencies. Modules outside the catalog are left alone.
void applyTarget(const std::map<std::string, bool>& want, base::Writer& log) {
  for (const ApacheModule& m : ApacheCatalog()) {
    auto it = want.find(m.Key);
    bool wanted = it != want.end() && it->second;
    bool enabled = ModuleEnabled(m.Key);
    if (wanted && !enabled) setModule(true, log, m);
    if (!wanted && enabled) setModule(false, log, m);
  }
}

// The forbidden keys have no catalog rows, so applyTarget would not touch them; this is the step
// that removes them. A key in allowed is spared, and a failing a2dismod does not stop the rest.
void disableForbidden(const std::set<std::string>& allowed, base::Writer& log) {
  for (const auto& [key, reason] : ForbiddenModules()) {
    if (allowed.contains(key) || !ModuleEnabled(key)) continue;
    apacheLog(log, fmt::format("==> disabling incompatible module {}\n", key));
    (void)sh(log, "a2dismod", {"-q", "-f", key});
  }
}

// Copies everything written to it into two writers: the job log and a capture.
class teeWriter : public base::Writer {
 public:
  // Holds references, so both writers must outlive it.
  teeWriter(base::Writer& a, base::Writer& b) : a(a), b(b) {}
  base::Result<void> Write(std::string_view data) override {
    (void)b.Write(data);
    // The log's result is the one returned; a failure of the capture is not seen by the command's
    // runner.
    return a.Write(data);
  }

 private:
  base::Writer& a;
  base::Writer& b;
};

// The module identifier a ".load" file loads ("LoadModule evasive20_module ..."), or empty.
std::string loadIdentifier(std::string_view key) {
  // The name cannot be derived from the key in general, so it is read from the file. An unreadable
  // file, or one without the directive, gives an empty string, and notLoaded then falls back to
  // key + "_module".
  auto text = base::ReadFile(std::string(kModsAvailable) + std::string(key) + ".load");
  if (!text) return "";
  size_t at = text->find("LoadModule");
  if (at == std::string::npos) return "";
  // 10 is the length of "LoadModule"; the identifier is the next word after blanks, ended by a
  // blank or a line end.
  std::string_view rest = std::string_view(*text).substr(at + 10);
  size_t b = rest.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  rest = rest.substr(b);
  return std::string(rest.substr(0, rest.find_first_of(" \t\r\n")));
}

}  // namespace

namespace detail {

// The modules of keys that the configuration does not load, by "apache2ctl -M" (logged); a
// failing command counts every key as not loaded.
std::vector<std::string> notLoaded(const std::vector<std::string>& keys, base::Writer& log) {
  // The output is needed twice, for the person reading the log and for the search below, hence the
  // tee.
  base::StringWriter out;
  teeWriter tee(log, out);
  bool ran = bool(sh(tee, "apache2ctl", {"-M"}));
  std::vector<std::string> missing;
  for (const std::string& k : keys) {
    std::string id = loadIdentifier(k);
    if (id.empty()) id = k + "_module";
    // The list prints lines such as " cgi_module (shared)". The blanks on both sides matter:
    // without the leading one, "cgi_module" would be found inside "proxy_fcgi_module".
    if (!ran || out.str().find(" " + id + " ") == std::string::npos) missing.push_back(k);
  }
  return missing;
}

// Works in three passes whose order matters: MPM, locks and role first, then conflicts, then
// dependencies, so a dependency of a wanted module ends up on even if an earlier pass cleared it.
// Example: role "backend-plain" with deflate chosen gives ssl false, remoteip and proxy_http true,
// and filter and proxy true.
std::map<std::string, bool> reconcileDesired(std::map<std::string, bool> want, std::string_view mpm,
                                             const Role& role) {
  for (const ApacheModule& m : ApacheCatalog()) {
    if (!validForMPM(m, mpm)) {
      // Erased rather than set false; to applyTarget both mean "disable".
      want.erase(m.Key);
      continue;
    }
    if (m.Locked) want[m.Key] = true;
    // Overwrites whatever the caller passed, in both directions: a role module that is on now goes
    // off when the role does not list it.
    if (m.AutoRole) want[m.Key] = has(m.Roles, role);
  }
  for (const ApacheModule& m : ApacheCatalog()) {
    if (!want[m.Key]) continue;
    for (const auto& c : m.Conflicts) want[c] = false;
  }
  // One pass is enough because the catalog modules named as dependencies (proxy, filter,
  // socache_shmcb) have none themselves. A dependency with deps of its own, placed earlier in the
  // catalog, would need a repeat.
  for (const ApacheModule& m : ApacheCatalog()) {
    if (!want[m.Key]) continue;
    for (const auto& d : m.Deps) want[d] = true;
  }
  return want;
}

}  // namespace detail

// The joined line is for the log alone; the command receives the arguments as a list, so a blank
// inside one does not split it. Callers that cast the result to void go by the state on disk
// afterwards or carry on regardless.
base::Result<void> sh(base::Writer& log, std::string_view command,
                      const std::vector<std::string>& args) {
  std::string line = fmt::format("==> {}", command);
  for (const auto& a : args) line += " " + a;
  apacheLog(log, line + "\n");
  return system::RunStream(log, command, args);
}

// An unknown variant gives "", which no module lists, so reconcileDesired then turns the role
// modules off.
Role RoleForVariant(std::string_view variant) {
  if (variant == "apache") return "public";
  if (variant == "nginx-apache" || variant == "traefik-apache") return "backend-plain";
  if (variant == "haproxy-apache") return "backend-tls";
  return "";
}

const std::vector<ApacheModule>& ApacheCatalog() {
  // Built at the first call, which the language makes thread-safe, and unchanged afterwards;
  // pointers from FindApacheModule therefore stay valid while the program runs.
  static const std::vector<ApacheModule> catalog = buildCatalog();
  return catalog;
}

const ApacheModule* FindApacheModule(std::string_view key) {
  for (const ApacheModule& m : ApacheCatalog()) {
    if (m.Key == key) return &m;
  }
  return nullptr;
}

// Maps a module's file name, without ".load", to the reason it is refused. disableForbidden acts
// on the keys alone.
const std::map<std::string, std::string>& ForbiddenModules() {
  static const std::map<std::string, std::string> forbidden = {
      {"php8.3",
       "mod_php runs PHP inside Apache — breaks per-user isolation (the panel uses per-user "
       "PHP-FPM)."},
      {"php8.2", "mod_php — use per-user PHP-FPM instead."},
      {"php8.1", "mod_php — use per-user PHP-FPM instead."},
      {"php7.4", "mod_php — use per-user PHP-FPM instead."},
      {"php", "mod_php — use per-user PHP-FPM instead."},
      {"fcgid", "mod_fcgid conflicts with the panel's mod_proxy_fcgi → FPM model."},
      {"ruid2", "Per-process UID switching conflicts with the per-user FPM model."},
      {"itk", "mpm_itk is an alternative isolation model; the panel uses FPM."},
      {"suexec", "suEXEC is for CGI; the panel runs PHP-FPM as the user instead."},
      {"vhost_alias", "Mass dynamic vhosting conflicts with the panel's explicit per-site vhosts."},
      {"userdir", "~user/public_html is not used by the panel."},
  };
  return forbidden;
}

const std::vector<std::string>& MPMNames() {
  // CurrentMPM and SetMPM build "mpm_" + name from these, so an entry has to match Debian's module
  // file names.
  static const std::vector<std::string> names = {"event", "worker", "prefork"};
  return names;
}

bool ModuleAvailable(std::string_view key) {
  return exists(std::string(kModsAvailable) + std::string(key) + ".load");
}

bool ModuleEnabled(std::string_view key) {
  return exists(std::string(kModsEnabled) + std::string(key) + ".load");
}

bool apacheIsBrelvane() {
  // The abbreviation is "ii" for a package that is wanted and installed. One removed with its
  // configuration left behind gives "rc", and an unknown package makes the query fail; both count
  // as no.
  auto out = system::RunOutput("dpkg-query", {"-W", "-f=${db:Status-Abbrev}", "brelvane-apache"});
  return out && base::TrimSpace(*out).starts_with("ii");
}

std::string CurrentMPM() {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(kModsEnabled)) {
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  // readdir gives no fixed order; sorting makes the answer the same at each call should several
  // MPM links exist, event before prefork before worker. Without a link, or without the directory,
  // the answer is "".
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    for (const auto& mpm : MPMNames()) {
      if (n == "mpm_" + mpm + ".load") return mpm;
    }
  }
  return "";
}

// Refuses an unknown name before it takes the lock or runs a command, so the name that reaches
// a2enmod is one of MPMNames.
base::Result<void> SetMPM(std::string_view mpm, base::Writer& log) {
  if (!has(MPMNames(), mpm)) return base::Err("invalid MPM {}", base::Quote(mpm));
  if (!ApacheInstalled()) return base::Err("Apache is not installed");
  std::scoped_lock lock(ApplyMutex());
  // Apache runs with exactly one MPM, so the others must be gone before the new one is enabled.
  // The results are ignored because disabling an MPM that is not enabled is no obstacle.
  for (const auto& m : MPMNames()) (void)sh(log, "a2dismod", {"-f", "mpm_" + m});
  if (!sh(log, "a2enmod", {"mpm_" + std::string(mpm)})) {
    return base::Err("a2enmod mpm_{} failed", mpm);
  }
  // A restart and not a reload: a running Apache cannot exchange its MPM.
  if (!sh(log, "systemctl", {"restart", "apache2"})) {
    return base::Err("apache restart failed — check the log");
  }
  // A successful restart does not prove which MPM was loaded, so the loaded list is checked as
  // well.
  if (!detail::notLoaded({"mpm_" + std::string(mpm)}, log).empty()) {
    return base::Err("Apache MPM {} did not take effect — check the log", mpm);
  }
  apacheLog(log, fmt::format("==> Apache MPM set to {}\n", mpm));
  return {};
}

// Leaves out modules the MPM cannot run, so under "prefork" cgi is in the list and cgid is not.
// Availability and enabled state are read from disk for each call.
std::vector<ApacheModuleInfo> ApacheModulesFor(std::string_view mpm, const Role& role) {
  std::vector<ApacheModuleInfo> out;
  for (const ApacheModule& m : ApacheCatalog()) {
    if (!validForMPM(m, mpm)) continue;
    ApacheModuleInfo info;
    // Assigns the catalog part of info alone; the fields that ApacheModuleInfo adds are filled
    // below.
    static_cast<ApacheModule&>(info) = m;
    info.Available = ModuleAvailable(m.Key);
    info.Enabled = ModuleEnabled(m.Key);
    if (m.Group == "role") {
      if (has(m.Roles, role)) {
        info.Relevance = m.AutoRole ? "required" : "recommended";
      } else {
        info.Relevance = "not-needed";
      }
    }
    if (m.Key == "http2" && mpm == "prefork") {
      info.MPMWarning = "HTTP/2 works poorly with the prefork MPM — switch to event or worker.";
    }
    out.push_back(std::move(info));
  }
  return out;
}

// Reports nothing to its caller: a failed or skipped step shows only in the log and on disk.
// reconcileModules therefore asks Apache afterwards what it has loaded. Callers hold ApplyMutex.
void setModule(bool enable, base::Writer& log, const ApacheModule& m) {
  if (!enable) {
    job::Stepf(log, "Disabling {}", m.Title);
    (void)sh(log, "a2dismod", {"-q", "-f", m.Key});
    return;
  }
  job::Stepf(log, "Enabling {}", m.Title);
  // A package is installed only when the module's ".load" file is missing, so enabling brotli a
  // second time does not run apt-get.
  if (!ModuleAvailable(m.Key) && !m.Package.empty()) {
    std::vector<std::string> pkgs = {m.Package};
    // The package list is translated for this Apache build and may come back empty, in which case
    // there is nothing to install.
    if (apacheIsBrelvane()) pkgs = system::BrelvaneStackPkgs(pkgs);
    if (!pkgs.empty()) {
      apacheLog(log, fmt::format("==> installing {}\n", base::FormatList(pkgs)));
      std::vector<std::string> args = {"install", "-y", "--no-install-recommends"};
      args.insert(args.end(), pkgs.begin(), pkgs.end());
      (void)sh(log, "apt-get", args);
    }
  }
  // Looks at the disk again instead of trusting apt-get's result: what counts is whether the
  // ".load" file is there now.
  if (!ModuleAvailable(m.Key)) {
    apacheLog(log, fmt::format("!! {} not available — skipped\n", m.Key));
    return;
  }
  (void)sh(log, "a2enmod", {"-q", m.Key});
}

namespace {

// previous must be the state from before the call, since each failure path returns to it through
// applyTarget. The revert changes links only; a package installed on the way stays installed.
base::Result<void> reconcileModules(const std::map<std::string, bool>& want,
                                    const std::map<std::string, bool>& previous,
                                    base::Writer& log) {
  applyTarget(want, log);
  // Tested before the restart, while the running Apache still has its old configuration, so a bad
  // set is caught before the sites go down.
  if (!sh(log, "apache2ctl", {"configtest"})) {
    apacheLog(log, "!! config invalid — reverting modules\n");
    applyTarget(previous, log);
    (void)sh(log, "systemctl", {"restart", "apache2"});
    return base::Err("apache config test failed — reverted, Apache left running");
  }
  job::Stepf(log, "Reloading Apache");
  if (!sh(log, "systemctl", {"restart", "apache2"})) {
    apacheLog(log, "!! Apache did not restart — reverting modules\n");
    applyTarget(previous, log);
    (void)sh(log, "systemctl", {"restart", "apache2"});
    return base::Err("apache restart failed — reverted");
  }
  // A module whose package could not be installed, or whose enabling failed, must not be
  // reported as applied.
  std::vector<std::string> wanted;
  // Limited to catalog modules, because want may also hold dependency keys without a row, which
  // applyTarget does not enable.
  for (const ApacheModule& m : ApacheCatalog()) {
    if (auto it = want.find(m.Key); it != want.end() && it->second) wanted.push_back(m.Key);
  }
  if (auto missing = detail::notLoaded(wanted, log); !missing.empty()) {
    std::string list;
    for (const auto& k : missing) list += (list.empty() ? "" : ", ") + k;
    apacheLog(log, fmt::format("!! not loaded: {} — reverting modules\n", list));
    applyTarget(previous, log);
    (void)sh(log, "systemctl", {"restart", "apache2"});
    return base::Err("apache modules not loaded: {} — reverted", list);
  }
  return {};
}

}  // namespace

// Locked and role modules are decided by reconcileDesired, and those with Settings are left out
// too. With the present catalog this leaves proxy_wstunnel, substitute, macro, dav, include, cgi,
// cgid and ratelimit. wantedFor relies on the same test, so a module taken off the form keeps its
// current state instead of reading as unticked.
bool ModuleOnForm(const ApacheModule& m) {
  if (m.Locked || m.Group == "role" || !m.Settings.empty()) return false;
  return m.Key != "access_compat" && !(m.Group == "recommended" && m.DefaultOn);
}

// Works on one line without context and ignores letter case. It may name several modules, or none
// for a blank line, a comment or an unknown directive; continuation lines are not joined. Example:
// "AddOutputFilterByType DEFLATE text/html" gives deflate.
std::vector<std::string> ModulesOfDirective(std::string_view line) {
  line = base::TrimSpace(line);
  if (line.empty() || line.front() == '#') return {};
  // Strips "<" and then "/", so "<Macro Site $name>" and "</Macro>" both yield the word "macro".
  if (line.front() == '<') line.remove_prefix(1);
  if (!line.empty() && line.front() == '/') line.remove_prefix(1);
  size_t end = line.find_first_of(" \t>");
  std::string word = base::ToLower(line.substr(0, end));
  std::string args = end == std::string_view::npos ? "" : std::string(line.substr(end));
  std::string argsLower = base::ToLower(args);
  std::vector<std::string> out;
  auto add = [&](const char* key) {
    if (!has(out, key)) out.emplace_back(key);
  };
  // A substring test on lowercased arguments, so tokens must be given in lower case; "includes"
  // also covers IncludesNOEXEC.
  auto argHas = [&](std::string_view token) { return argsLower.find(token) != std::string::npos; };
  struct Named {
    const char* directive;
    const char* key;
  };
  static constexpr Named kNamed[] = {
      {"header", "headers"},
      {"requestheader", "headers"},
      {"expiresactive", "expires"},
      {"expiresbytype", "expires"},
      {"expiresdefault", "expires"},
      {"requestreadtimeout", "reqtimeout"},
      {"order", "access_compat"},
      {"allow", "access_compat"},
      {"deny", "access_compat"},
      {"satisfy", "access_compat"},
      {"macro", "macro"},
      {"use", "macro"},
      {"undefmacro", "macro"},
      {"dav", "dav"},
      {"davdepthinfinity", "dav"},
      {"davmintimeout", "dav"},
      {"xbithack", "include"},
      {"extendedstatus", "status"},
      {"scriptsock", "cgid"},
  };
  for (const Named& n : kNamed) {
    if (word == n.directive) add(n.key);
  }
  struct Prefix {
    const char* prefix;
    const char* key;
  };
  // For modules whose directives share a prefix: "SSLProxyEngine" gives ssl and "SecRuleEngine"
  // gives security2. Exact names belong in the table above, as a prefix such as "allow" would also
  // catch AllowOverride.
  static constexpr Prefix kPrefixes[] = {
      {"deflate", "deflate"}, {"brotli", "brotli"}, {"substitute", "substitute"},
      {"ssi", "include"},     {"sec", "security2"}, {"dos", "evasive"},
      {"ssl", "ssl"},
  };
  for (const Prefix& p : kPrefixes) {
    if (word.starts_with(p.prefix)) add(p.key);
  }
  // These directives name filters in their arguments, so the module follows from the filter, and
  // one line can need two: "SetOutputFilter INCLUDES;DEFLATE" gives deflate and include.
  if (word == "setoutputfilter" || word == "addoutputfilter" || word == "addoutputfilterbytype" ||
      word == "setinputfilter" || word == "filterprovider") {
    if (argHas("deflate")) add("deflate");
    if (argHas("brotli_compress")) add("brotli");
    if (argHas("rate_limit")) add("ratelimit");
    if (argHas("substitute")) add("substitute");
    if (argHas("includes")) add("include");
  }
  if (word == "sethandler" || word == "addhandler") {
    if (argHas("server-status")) add("status");
  }
  if (word == "options" && argHas("includes")) add("include");
  // CGI scripts (the PHP CGI handler's wrapper among them) run through mod_cgi under prefork
  // and mod_cgid otherwise.
  if (word == "scriptalias" || word == "scriptaliasmatch" ||
      (word == "options" && argHas("execcgi"))) {
    // Both are named because the MPM is not known here; callers drop the one it cannot run.
    add("cgi");
    add("cgid");
  }
  // mod_proxy itself is locked on; only a WebSocket target needs the extra module.
  if ((word == "proxypass" || word == "proxypassmatch" || word == "rewriterule") &&
      (argHas("ws://") || argHas("wss://"))) {
    add("proxy_wstunnel");
  }
  return out;
}

namespace {

// The site name of a vhost file: its first ServerName.
std::string serverNameOf(std::string_view text, const std::string& path) {
  for (std::string_view line : base::Lines(text)) {
    line = base::TrimSpace(line);
    // "ServerName" has 10 characters, so index 10 must be a blank, which keeps out longer words,
    // and the value starts at 11. "ServerName a.example" gives "a.example".
    if (line.size() > 11 && base::ToLower(line.substr(0, 10)) == "servername" &&
        (line[10] == ' ' || line[10] == '\t')) {
      return std::string(base::TrimSpace(line.substr(11)));
    }
  }
  // Without a ServerName the site is called after the directory that holds the file:
  // "/x/shop/vhost.conf" gives "shop".
  return std::filesystem::path(path).parent_path().filename().string();
}

// A site is listed once per module however many lines use it, and an entry is created together
// with its first site, so its list is not empty; SetApacheRoleModules relies on that when it takes
// front().
void addUses(std::map<std::string, std::vector<std::string>>& uses, std::string_view text,
             const std::string& site) {
  for (std::string_view line : base::Lines(text)) {
    for (const std::string& key : ModulesOfDirective(line)) {
      if (!FindApacheModule(key)) continue;
      auto& sites = uses[key];
      if (!has(sites, site)) sites.push_back(site);
    }
  }
}

}  // namespace

// Follows the include list to the vhost files and one level further to the files these include.
// Unreadable files are skipped, so the result covers what could be read. The default site comes
// first in a list, then the others in include order.
std::map<std::string, std::vector<std::string>> ModulesSitesUse() {
  std::map<std::string, std::vector<std::string>> uses;
  // refuseSiteModules compares with this same text to choose its wording, so the two literals must
  // stay equal.
  if (auto text = base::ReadFile(kPanelDefault)) addUses(uses, *text, "the default site");
  auto include = base::ReadFile(kSitesInclude);
  if (!include) return uses;
  for (const std::string& path : apacheIncludes(*include)) {
    auto text = base::ReadFile(path);
    if (!text) continue;
    std::string site = serverNameOf(*text, path);
    addUses(uses, *text, site);
    // The owner's custom snippets, which the vhost includes.
    for (const std::string& custom : apacheIncludes(*text)) {
      if (auto more = base::ReadFile(custom)) addUses(uses, *more, site);
    }
  }
  return uses;
}

namespace {

// The whole wanted set of a form choice: the form's modules as posted, the others as they are.
std::map<std::string, bool> wantedFor(const std::vector<std::string>& selected,
                                      std::string_view mpm, const Role& role) {
  std::map<std::string, bool> choice;
  for (const ApacheModule& m : ApacheCatalog()) {
    if (ModuleOnForm(m)) {
      choice[m.Key] = has(selected, m.Key);
    } else if (ModuleEnabled(m.Key)) {
      choice[m.Key] = true;
    }
  }
  return detail::reconcileDesired(choice, mpm, role);
}

// Refuses the first module, in catalog order, that is enabled now, would go off and is used by a
// site. Role modules are passed over because the role decides them, not the form.
base::Result<void> refuseSiteModules(const std::map<std::string, bool>& want,
                                     std::string_view mpm) {
  std::map<std::string, std::vector<std::string>> uses;
  bool scanned = false;
  for (const ApacheModule& m : ApacheCatalog()) {
    // A module the MPM cannot run goes whatever uses it; its sibling (cgi, cgid) serves.
    if (m.Group == "role" || m.Locked || !validForMPM(m, mpm) || !ModuleEnabled(m.Key)) continue;
    auto it = want.find(m.Key);
    if (it != want.end() && it->second) continue;
    // The site files are read at most once, and not at all when the choice switches nothing off.
    if (!scanned) {
      uses = ModulesSitesUse();
      scanned = true;
    }
    auto used = uses.find(m.Key);
    if (used == uses.end()) continue;
    std::string names;
    for (const auto& site : used->second) names += (names.empty() ? "" : ", ") + site;
    if (used->second.size() == 1) {
      const std::string& only = used->second.front();
      return base::Err("{} cannot be switched off: {} uses it", m.Title,
                       only == "the default site" ? only : "the site " + only);
    }
    return base::Err("{} cannot be switched off: the sites {} use it", m.Title, names);
  }
  return {};
}

}  // namespace

// Makes the same decision as ApplyApacheModules but changes nothing and takes no lock. The answer
// can be outdated by the time the choice is applied, which is why the check is repeated there.
base::Result<void> CheckModuleChoice(const std::vector<std::string>& selected, std::string_view mpm,
                                     const Role& role) {
  return refuseSiteModules(wantedFor(selected, mpm, role), mpm);
}

base::Result<void> ApplyApacheModules(const std::vector<std::string>& selected,
                                      std::string_view mpm, const Role& role,
                                      const std::set<std::string>& allowed, base::Writer& log) {
  if (!ApacheInstalled()) return base::Err("Apache is not installed");
  std::scoped_lock lock(ApplyMutex());
  std::map<std::string, bool> want = wantedFor(selected, mpm, role);
  // Comes before the first change, so a refused choice leaves the modules as they were.
  TRY(refuseSiteModules(want, mpm));
  disableForbidden(allowed, log);
  // Taken after the refusal check and before reconcileModules, which needs it for the way back.
  // Forbidden modules are not in this map, so a revert does not bring them back.
  std::map<std::string, bool> previous = enabledCatalog();
  TRY(reconcileModules(want, previous, log));
  apacheLog(log, "==> Apache modules applied\n");
  return {};
}

// Keeps the modules that are on and lets the role decide the role modules. It runs no config test
// and no restart itself, so a changed set of links is not yet a changed running Apache.
void SetApacheRoleModules(std::string_view mpm, const Role& role,
                          const std::set<std::string>& allowed, base::Writer& log) {
  if (!ApacheInstalled()) return;
  std::scoped_lock lock(ApplyMutex());
  disableForbidden(allowed, log);
  // Holds enabled modules alone; those that are off stay out and so remain off unless a lock, the
  // role, a dependency or a site file asks for them.
  std::map<std::string, bool> current;
  for (const auto& [k, on] : enabledCatalog()) {
    if (on) current[k] = true;
  }
  std::map<std::string, bool> want = detail::reconcileDesired(current, mpm, role);
  // What the rendered files use stays loaded whatever the role says: Apache behind Traefik
  // proxies mail-client autoconfiguration to the panel over TLS (SSLProxyEngine), so it needs
  // mod_ssl as a client although it terminates no TLS itself.
  for (const auto& [key, users] : ModulesSitesUse()) {
    const ApacheModule* m = FindApacheModule(key);
    // Runs after reconcileDesired on purpose, to overrule the role's "off". With role
    // "backend-plain" and a file containing "SSLProxyEngine on", ssl was just set false; here it
    // becomes true again, with socache_shmcb as its dependency.
    if (m == nullptr || !validForMPM(*m, mpm) || want[key]) continue;
    apacheLog(log, fmt::format("==> keeping {} on: used by {}\n", key, users.front()));
    want[key] = true;
    for (const auto& d : m->Deps) want[d] = true;
  }
  applyTarget(want, log);
}

namespace {

// The ledger's component of the module links the panel made on the host's Apache.
constexpr std::string_view kApacheModulesComponent = "apache-modules";

// Lists full paths of both ".load" and ".conf" entries. A missing directory gives an empty set,
// because the error goes to ec instead of being thrown.
std::set<std::string> enabledModuleLinks() {
  std::set<std::string> links;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(kModsEnabled, ec))
    links.insert(e.path().string());
  return links;
}

}  // namespace

// Adds missing default modules and disables nothing. Modules without a ".load" file are passed
// over, since no package is installed here.
void EnableApacheBaseline(base::Writer& log) {
  if (!ApacheInstalled()) return;
  std::scoped_lock lock(ApplyMutex());
  // Must be read before the loop: the difference to the listing afterwards is what gets recorded.
  // Links that were there already stay out of the record, so they are not taken for the panel's
  // own.
  const std::set<std::string> before = enabledModuleLinks();
  for (const ApacheModule& m : ApacheCatalog()) {
    if (m.DefaultOn && ModuleAvailable(m.Key) && !ModuleEnabled(m.Key)) {
      (void)sh(log, "a2enmod", {"-q", m.Key});
    }
  }
  // The links a2enmod made (with those of the modules they need) are the panel's, and an
  // uninstall takes them out again.
  ledger::Entry made;
  made.Component = std::string(kApacheModulesComponent);
  made.Title = "Apache modules the panel enabled";
  for (const std::string& link : enabledModuleLinks())
    if (!before.contains(link)) made.Files.push_back(link);
  // Nothing is recorded when no link was added, so a repeated run does not make an empty entry. A
  // failed record does not undo the enabled modules.
  if (!made.Files.empty()) base::Ignore(ledger::Record(made));
}

// Both calls below take ApplyMutex again on this thread, so this depends on the mutex being
// recursive.
void EnsureApacheBootable(base::Writer& log) {
  if (!ApacheInstalled()) return;
  std::scoped_lock lock(ApplyMutex());
  EnableApacheBaseline(log);
  // Apache does not start without an MPM. One that is already chosen is kept, because SetMPM would
  // replace it and restart Apache.
  if (CurrentMPM().empty()) (void)SetMPM("event", log);
}

// Restores missing files below dest from the "*-skel" directories in prefix/share and leaves
// existing ones untouched. With prefix "/p", "/p/share/x-skel/a/b.conf" goes to dest +
// "/a/b.conf". A file that cannot be restored is skipped without ending the run.
void provisionSkelInto(const std::string& prefix, const std::string& dest, base::Writer& log) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> skels;
  for (const auto& e : fs::directory_iterator(fs::path(prefix) / "share", ec)) {
    std::string name = e.path().filename().string();
    // "-skel" has 5 characters, so the size test asks for a name before it.
    if (name.size() > 5 && name.ends_with("-skel") && e.is_directory(ec)) skels.push_back(e.path());
  }
  // The order decides when two skeletons hold the same path: the first one creates the file and
  // the second finds it present.
  std::sort(skels.begin(), skels.end());
  for (const fs::path& skel : skels) {
    std::vector<fs::path> entries;
    for (auto it = fs::recursive_directory_iterator(
             skel, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // is_directory follows links, so a link to a directory needs the second test to be kept as
      // an entry. Real directories are not listed; they are created as parents of files, so an
      // empty one is not restored.
      if (!it->is_directory(ec) || it->is_symlink(ec)) entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    for (const fs::path& src : entries) {
      // Lexically: relative() would resolve a link to its target's name.
      fs::path target = fs::path(dest) / src.lexically_relative(skel);
      struct stat st {};
      // lstat and not stat: a dangling link counts as present, so it is neither replaced nor
      // written through.
      if (::lstat(target.c_str(), &st) == 0) continue;
      if (!base::MkdirAll(target.parent_path().string(), 0755)) continue;
      if (fs::is_symlink(fs::symlink_status(src, ec))) {
        // The link's text is copied as it stands, so a relative link points relative to its new
        // place.
        fs::path text = fs::read_symlink(src, ec);
        if (ec) continue;
        fs::create_symlink(text, target, ec);
        if (ec) continue;
      } else {
        struct stat sst {};
        if (::stat(src.c_str(), &sst) != 0) continue;
        auto data = base::ReadFile(src.string());
        if (!data) continue;
        // The mode given to open is reduced by the umask, so fchmod sets it again: 0666 under
        // umask 022 would otherwise end as 0644.
        int fd =
            ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, sst.st_mode & 07777);
        if (fd < 0) continue;
        bool ok = ::write(fd, data->data(), data->size()) == static_cast<ssize_t>(data->size());
        ::fchmod(fd, sst.st_mode & 07777);
        ::close(fd);
        if (!ok) continue;
      }
      apacheLog(log, fmt::format("==> restored {}\n", target.string()));
    }
  }
}

namespace {

fileState capture(const std::string& path) {
  fileState f;
  struct stat st {};
  // A missing path returns existed = false, which tells writeBack to delete whatever has appeared
  // there since.
  if (::stat(path.c_str(), &st) != 0) return f;
  f.existed = true;
  f.mode = st.st_mode & 07777;
  if (auto data = base::ReadFile(path)) f.data = std::move(*data);
  return f;
}

void captureInto(std::map<std::string, fileState>& files, const std::string& path) {
  // The first capture of a path wins, so a file that is both fixed and listed in an include is
  // read once.
  if (!files.contains(path)) files[path] = capture(path);
}

// Files absent at capture are removed and the others rewritten atomically, so a reader sees the
// old or the new content. Paths that are not in the map are left alone.
void writeBack(const std::map<std::string, fileState>& files) {
  for (const auto& [path, f] : files) {
    if (!f.existed) {
      ::unlink(path.c_str());
      continue;
    }
    struct stat st {};
    // The mode the file has now takes precedence; the captured one serves when the file has been
    // deleted since.
    mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : f.mode;
    (void)base::MkdirAll(std::filesystem::path(path).parent_path().string(), 0755);
    (void)base::WriteFileAtomic(path, f.data, mode);
  }
}

// The paths of every `IncludeOptional "<path>"` directive of the text, in order.
std::vector<std::string> apacheIncludes(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = text.find("IncludeOptional", pos)) != std::string_view::npos) {
    // 15 is the length of "IncludeOptional". The position moves on before anything is checked, so
    // an unsuitable match cannot be found again and the loop ends.
    pos += 15;
    size_t q = pos;
    while (q < text.size() && (text[q] == ' ' || text[q] == '\t' || text[q] == '\n' ||
                               text[q] == '\r' || text[q] == '\f' || text[q] == '\v')) {
      ++q;
    }
    // At least one blank and an opening quote are required; an unquoted path is not reported and
    // the search continues after the word.
    if (q == pos || q >= text.size() || text[q] != '"') continue;
    size_t end = text.find('"', q + 1);
    if (end == std::string_view::npos) break;
    // An empty pair of quotes adds nothing. Otherwise the text between the quotes is taken as it
    // is, wildcards included.
    if (end > q + 1) out.emplace_back(text.substr(q + 1, end - q - 1));
    pos = end + 1;
  }
  return out;
}

// The targets of the lines that start with an nginx include directive, in order.
std::vector<std::string> nginxIncludes(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    line = base::TrimSpace(line);
    // "include" has 7 characters and must be followed by a blank, so that longer words starting
    // with it are not taken for the directive.
    if (!line.starts_with("include") || line.size() < 8 || (line[7] != ' ' && line[7] != '\t')) {
      continue;
    }
    std::string_view rest = base::TrimSpace(line.substr(7));
    size_t semi = rest.find(';');
    size_t ws = rest.find_first_of(" \t");
    // A blank before the ";" means more than one word, which is skipped. "include /a.conf; # note"
    // passes, since its ";" is at 7 and the first blank at 8, and gives "/a.conf".
    if (semi == std::string_view::npos || semi == 0 ||
        (ws != std::string_view::npos && ws < semi)) {
      continue;
    }
    out.emplace_back(rest.substr(0, semi));
  }
  return out;
}

}  // namespace

// Records module states, the stock site's link, three fixed files and the site files named in the
// include list, but not what those files include in turn. Without Apache, taken stays false and
// Restore does nothing. A site file created later is not deleted by Restore, but the restored
// include list no longer names it.
ApacheSnapshot SnapshotApache() {
  ApacheSnapshot s;
  if (!ApacheInstalled()) return s;
  s.taken = true;
  s.mods = enabledCatalog();
  s.stock000 = exists(kStock000);
  for (const char* p : {"/etc/apache2/ports.conf", kSitesInclude, kPanelDefault}) {
    captureInto(s.files, p);
  }
  if (auto text = base::ReadFile(kSitesInclude)) {
    for (const auto& p : apacheIncludes(*text)) captureInto(s.files, p);
  }
  return s;
}

void ApacheSnapshot::Restore(base::Writer& log) const {
  if (!taken) return;
  std::scoped_lock lock(ApplyMutex());
  apacheLog(log, "==> rolling Apache back to the last-good configuration\n");
  // Files go back first and Apache is reloaded last, once files, modules and the stock site agree
  // again.
  writeBack(files);
  for (const ApacheModule& m : ApacheCatalog()) {
    auto it = mods.find(m.Key);
    // Acts only where the state differs, so an unchanged module costs no command. Modules enabled
    // since the snapshot are disabled, as mods holds false entries too.
    if (it != mods.end() && ModuleEnabled(m.Key) != it->second) setModule(it->second, log, m);
  }
  // The stock site is a link in sites-enabled, so it is switched with a2ensite and a2dissite
  // instead of being captured as a file.
  bool now = exists(kStock000);
  if (stock000 && !now) (void)sh(log, "a2ensite", {"000-default"});
  if (!stock000 && now) (void)sh(log, "a2dissite", {"000-default"});
  (void)sh(log, "systemctl", {"reload-or-restart", "apache2"});
}

// Covers the panel's site list and the files it includes directly. If the list did not exist, it
// is captured as absent and Restore deletes it.
NginxSnapshot SnapshotNginx() {
  NginxSnapshot s;
  if (!NginxInstalled()) return s;
  s.taken = true;
  const std::string sites = "/etc/nginx/conf.d/panel-sites.conf";
  captureInto(s.files, sites);
  if (auto text = base::ReadFile(sites)) {
    for (const auto& p : nginxIncludes(*text)) captureInto(s.files, p);
  }
  return s;
}

// Writes files only; unlike the Apache counterpart it does not reload the server, so a running
// nginx keeps its configuration until it is told to reload.
void NginxSnapshot::Restore(base::Writer& log) const {
  if (!taken) return;
  std::scoped_lock lock(ApplyMutex());
  apacheLog(log, "==> rolling nginx back to the last-good configuration\n");
  writeBack(files);
}

}  // namespace panel::webstack
