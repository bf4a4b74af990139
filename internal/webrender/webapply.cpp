/*
 * Turns the panel's configuration and site list into one apply of the whole host's web setup.
 * applyWeb holds the global apply lock while it loads the sites, settles their PHP handlers,
 * builds the renderer's options, checks the certificates and calls Apply with a hook that prepares
 * Apache's modules and the PHP-FPM pools. If Apply fails, the server snapshots taken just before
 * are restored. Hooks in the dependencies supply most of the host's state, and many may be unset,
 * in which case a default is used. The remaining functions store and publish the editable default
 * pages and choose the ports, certificates and webmail hosts that go into the options.
 */
#include "internal/webrender/webapply.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <optional>
#include <set>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/site/names.h"
#include "internal/system/system.h"
#include "internal/tlsutil/tlsutil.h"
#include "internal/webrender/defaults.h"
#include "internal/webrender/ownerlog.h"
#include "internal/webrender/vhost.h"
#include "internal/webstack/apache.h"
#include "internal/webstack/detect.h"
#include "internal/webstack/handlers.h"
#include "internal/webstack/lock.h"

namespace panel::webrender {
namespace {

// Ignores write errors, so a job log that has gone away cannot stop an apply.
void logf(base::Writer& w, std::string_view text) { base::Ignore(w.Write(text)); }

// Makes a relative path start at the panel's root. An empty path stays empty, since joining it
// would turn "not set" into the root directory itself.
std::string resolve(const config::Config& cfg, const std::string& p) {
  if (p.empty() || p.starts_with('/')) return p;
  return cfg.Root() + "/" + p;
}

// Follows symbolic links, so a link to a regular file counts; a missing file or a directory does
// not.
bool regularFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Brings a host name to one form for comparing: " Mail.Example.ORG. " becomes "mail.example.org".
// One trailing dot is removed, and the cast to unsigned char is needed because tolower is
// undefined for negative values.
std::string lowerHost(std::string_view h) {
  std::string s(base::TrimSpace(h));
  if (s.ends_with('.')) s.pop_back();
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool variantHasApache(const std::string& v) { return v.find("apache") != std::string::npos; }

// A certificate and key pair that the servers cannot load passes their own checks and stops
// them at the reload, every site with them: each pair the vhosts name is loaded first, and one
// that fails refuses the apply before anything is written. A pair that cannot be read at all is
// the renderer's to leave out. viewer: the owner whose job log this is (empty: every site may
// be named).
base::Result<void> checkCertificates(const std::vector<model::Site>& sites, const Options& o,
                                     const std::string& viewer, base::Writer& log) {
  auto readable = [](const std::string& p) {
    return !p.empty() && regularFile(p) && ::access(p.c_str(), R_OK) == 0;
  };
  // An empty "what" marks a site the reader of the log may not know about: the message then leaves
  // out both the name and the loader's error, which could reveal it. The same text goes to the log
  // and to the caller.
  auto check = [&](const std::string& what, const std::string& cert,
                   const std::string& key) -> base::Result<void> {
    if (!readable(cert) || !readable(key)) return {};
    auto ok = tlsutil::CheckPairFiles(cert, key);
    if (ok) return {};
    std::string msg = what.empty()
                          ? "a site of another account has a certificate the web "
                            "servers cannot load — nothing was changed"
                          : fmt::format("{}: {} — nothing was changed", what, ok.error().message());
    logf(log, "!! " + msg + "\n");
    return base::Err("{}", msg);
  };
  for (const model::Site& s : sites) {
    // Only pairs that a live vhost would load matter, so a broken pair on a disabled site or one
    // with TLS off does not block the others.
    if (!s.Enabled || !SiteTLSOn(s)) continue;
    bool named = viewer.empty() || s.Owner == viewer;
    TRY(check(named ? "site " + s.Domain : "", s.TLS.CertFile, s.TLS.KeyFile));
  }
  TRY(check("the default site", o.DefaultCert, o.DefaultKey));
  if (o.WebmailEnabled) {
    TRY(check("webmail host " + o.WebmailMainHost, o.WebmailCert, o.WebmailKey));
    for (const WebmailHost& h : o.WebmailHosts) {
      TRY(check("webmail host " + h.Host, h.Cert, h.Key));
    }
  }
  return {};
}

}  // namespace

// The list of permitted names also guards the file system: the name becomes part of a path, so
// something like "../x" must not get through. Error pages are accepted for the codes in
// webstack::ErrorCodes alone.
bool ValidWebDefaultName(std::string_view name) {
  if (name == "index" || name == "notfound" || name == "suspended") return true;
  for (int code : webstack::ErrorCodes) {
    if (name == fmt::format("error-{}", code)) return true;
  }
  return false;
}

// Saves the page where webDefault reads it on the next apply, then publishes it at once. A failure
// to save is returned before the docroot is touched; a failure to publish is not reported, as the
// saved copy is the one that counts.
base::Result<void> writeWebDefault(const std::string& root, const std::string& name,
                                   const std::string& text, const std::string& docroot) {
  if (!ValidWebDefaultName(name)) return base::Err("unknown default page {}", base::Quote(name));
  std::string dir = root + "/etc/web";
  TRY(base::MkdirAll(dir, 0750));
  TRY(base::WriteFileAtomic(dir + "/" + name + ".html", text, 0644));
  publishDocroot(name, text, docroot);
  return {};
}

// Best effort: a bad name or a failed write leaves the docroot as it was and says nothing. The
// directory and file are readable by all, unlike the 0750 directory of the saved copies, because
// the web servers deliver from here.
void publishDocroot(const std::string& name, const std::string& text, const std::string& dir) {
  if (!ValidWebDefaultName(name)) return;
  if (!base::MkdirAll(dir, 0755)) return;
  base::Ignore(base::WriteFileAtomic(dir + "/" + name + ".html", text, 0644));
}

WebApplier::WebApplier(WebApplyDeps d) : deps(std::move(d)) {}

// Reads the port after the last colon: "[::]:9000" gives 9000. With no port, as in "[::1]", where
// a "]" follows the last colon, or with nothing after the colon, it stays 8443. Text that is not a
// whole number, as in "host:https", gives 0, which callers treat as unknown.
int64_t WebApplier::panelPortNum(const config::Config& cfg) {
  std::string_view listen = cfg.Panel.Listen;
  std::string_view port = "8443";
  if (auto colon = listen.rfind(':'); colon != std::string_view::npos &&
                                      colon + 1 < listen.size() &&
                                      listen.find(']', colon) == std::string_view::npos) {
    port = listen.substr(colon + 1);
  }
  int64_t n = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || p != port.data() + port.size()) return 0;
  return n;
}

std::string WebApplier::panelUpstream(const config::Config& cfg) {
  int64_t port = panelPortNum(cfg);
  return "https://127.0.0.1:" + std::to_string(port > 0 ? port : 8443);
}

// Accepts a whole number from 1024 to 65535 that is not the panel's port: " 8080 " gives 8080,
// while "80", "8080x" and blank text give the fallback. The fallback is returned unchecked, so the
// caller must pass a usable one.
int64_t WebApplier::sanitizeBackendPort(std::string_view text, int64_t fallback,
                                        const config::Config& cfg) {
  std::string_view t = base::TrimSpace(text);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return fallback;
  if (n < 1024 || n > 65535 || n == panelPortNum(cfg)) return fallback;
  return n;
}

// Picks two ports that differ from each other, from 80 and 443 and from the panel's port. With the
// panel on 8443 and nothing configured, HTTP gets 8080 and TLS moves on from 8443 to 8444. HTTP is
// picked first, so TLS is the one that gives way when both want the same port.
std::pair<int64_t, int64_t> WebApplier::backendPorts(const config::Config& cfg) {
  std::set<int64_t> taken = {80, 443};
  if (int64_t pp = panelPortNum(cfg); pp > 0) taken.insert(pp);
  auto pick = [&](int64_t want, int64_t def) {
    // An unset or out-of-range wish falls back to the default, which is then still moved on if it
    // is taken. The search wraps from 65535 to 1024 and never enters the privileged ports.
    if (want == 0 || want < 1024 || want > 65535) want = def;
    while (taken.count(want)) want = want >= 65535 ? 1024 : want + 1;
    taken.insert(want);
    return want;
  };
  int64_t http = pick(cfg.Web.BackendPort, 8080);
  int64_t tls = pick(cfg.Web.BackendTLSPort, 8443);
  return {http, tls};
}

// Rewrites each site's handler in place to one this host can serve. Without Apache in the variant
// all become "fpm"; with it, "cgi" and "itk" stay only while they are enabled. This must run
// before the sites reach Apply and the FPM step, so that both see the same choice.
void WebApplier::settleHandlers(std::vector<model::Site>& sites, const std::string& variant,
                                const config::Config& cfg) {
  bool apache = variantHasApache(variant);
  for (auto& s : sites) {
    std::string h(base::TrimSpace(s.Backend.PHPHandler));
    if (h.empty() || !apache) h = "fpm";
    if (h == "cgi" && !cfg.Web.PHP.CGIEnabled) h = "fpm";
    if (h == "itk" && !cfg.Web.PHP.ITKEnabled) h = "fpm";
    s.Backend.PHPHandler = h;
  }
}

// The built-in text is used when the saved page cannot be read. A saved page that is empty still
// counts and is served empty.
std::string WebApplier::webDefault(const config::Config& cfg, const std::string& name,
                                   const std::string& builtin) const {
  auto text = base::ReadFile(cfg.Root() + "/etc/web/" + name + ".html");
  return text ? *text : builtin;
}

std::map<int, std::string> WebApplier::webErrorPages(const config::Config& cfg) const {
  std::map<int, std::string> out;
  for (int code : webstack::ErrorCodes) {
    out[code] = webDefault(cfg, fmt::format("error-{}", code), webstack::DefaultErrorPage(code));
  }
  return out;
}

// Later sources win: first the panel's own certificate, then in "placeholder" mode the default
// pair, and last the host name's certificate if the hook returns one. Certificate and key are
// replaced together, so the two always come from the same source.
std::pair<std::string, std::string> WebApplier::defaultVhostCert(const config::Config& cfg,
                                                                 const std::string& mode) const {
  std::pair<std::string, std::string> out{resolve(cfg, cfg.TLS.Cert), resolve(cfg, cfg.TLS.Key)};
  if (mode == "placeholder") {
    std::string cert = cfg.Root() + "/etc/tls/default.crt";
    std::string key = cfg.Root() + "/etc/tls/default.key";
    std::vector<std::string> ips = deps.ServerIPs ? deps.ServerIPs() : system::ServerIPs();
    // Without a hook to create the pair, it is used only if both files already exist; otherwise
    // the panel's pair stays.
    bool ok = deps.EnsureDefaultCert ? bool(deps.EnsureDefaultCert(cert, key, ips))
                                     : regularFile(cert) && regularFile(key);
    if (ok) out = {cert, key};
  }
  if (deps.HostnameCert) {
    if (auto hc = deps.HostnameCert()) out = *hc;
  }
  return out;
}

// Needs the main webmail host to be set in the options already, because that name is put in the
// set of seen names and so never listed twice.
void WebApplier::fillWebmailHosts(const config::Config& cfg, Options& o) const {
  if (!cfg.Webmail.Enabled || deps.Webmail == nullptr) return;
  std::set<std::string> seen = {lowerHost(o.WebmailMainHost)};
  for (const auto& r : deps.Webmail->List()) {
    if (!r.Enabled) continue;
    std::string host = lowerHost(r.Host);
    // The first enabled entry for a name wins. Disabled ones were skipped before this point, so
    // they do not block a later entry with the same host.
    if (host.empty() || !seen.insert(host).second) continue;
    WebmailHost h{host, "", ""};
    if (r.CertMode != "default") {
      std::string base = cfg.Root() + "/etc/tls/webmail/" + host;
      // Both files or neither: with one missing, the host is still listed, but with empty paths.
      if (regularFile(base + ".crt") && regularFile(base + ".key")) {
        h.Cert = base + ".crt";
        h.Key = base + ".key";
      }
    }
    o.WebmailHosts.push_back(std::move(h));
  }
}

// Gathers what the renderer needs from the configuration, the hooks and the saved pages. The order
// counts in two places: the main webmail host is set before fillWebmailHosts, and the reserved
// names are collected after it, so that they include the extra hosts.
Options WebApplier::buildOptions(const config::Config& cfg) const {
  Options o;
  o.DefaultMode = cfg.Web.DefaultMode.empty() ? "placeholder" : cfg.Web.DefaultMode;
  std::tie(o.DefaultCert, o.DefaultKey) = defaultVhostCert(cfg, o.DefaultMode);
  o.PanelUpstream = panelUpstream(cfg);
  o.NotFoundHTML = webDefault(cfg, "notfound", BuiltinNotFoundPage());
  o.DefaultErrorHTML = webErrorPages(cfg);
  std::tie(o.BackendPort, o.BackendTLSPort) = backendPorts(cfg);
  o.SuspendedHTML = webDefault(cfg, "suspended", BuiltinSuspendedPage());
  o.Traefik = cfg.Web.Traefik;
  o.HAProxy = cfg.Web.HAProxy;
  o.PHPDefaults = cfg.Web.PHP.Defaults;
  o.DefaultIP = cfg.Web.DefaultIP;
  o.DefaultHost = cfg.Web.DefaultHostname;
  o.DefaultNS = cfg.Web.DefaultNS;
  o.DefaultForceHTTPS = cfg.Web.DefaultForceHTTPS;
  o.Hostname = cfg.Panel.Hostname;
  if (deps.NSHosts) {
    for (auto& ns : deps.NSHosts()) {
      if (!ns.empty()) o.NSHosts.push_back(std::move(ns));
    }
  }
  o.ServerIPs = deps.ServerIPs ? deps.ServerIPs() : system::ServerIPs();
  o.AppAllowed = deps.AppAllowed;
  std::vector<std::string> admins = cfg.Auth.AdminUsers;
  if (admins.empty()) admins = {"root"};
  auto planAllows = deps.OwnerPlanAllowsCustom;
  // The list and the hook are captured by value because the function leaves this scope inside the
  // options. Administrators may use custom directives whatever their plan; without a plan hook
  // nobody else may.
  o.CustomAllowed = [admins, planAllows](const std::string& owner) {
    if (std::find(admins.begin(), admins.end(), owner) != admins.end()) return true;
    return planAllows ? planAllows(owner) : false;
  };
  o.WebmailEnabled = cfg.Webmail.Enabled;
  o.WebmailMainHost = deps.WebmailMainHost ? deps.WebmailMainHost() : cfg.Webmail.Host;
  o.WebmailPort = cfg.Webmail.Port > 0 ? cfg.Webmail.Port : 8091;
  if (cfg.Webmail.CertMode != "default") {
    std::string cert = cfg.Root() + "/etc/tls/webmail.crt";
    std::string key = cfg.Root() + "/etc/tls/webmail.key";
    if (regularFile(cert) && regularFile(key)) {
      o.WebmailCert = cert;
      o.WebmailKey = key;
    }
  }
  fillWebmailHosts(cfg, o);
  o.ReservedNames = site::ServerHostNames(cfg);
  if (!o.WebmailMainHost.empty()) o.ReservedNames.push_back(o.WebmailMainHost);
  for (const WebmailHost& h : o.WebmailHosts) o.ReservedNames.push_back(h.Host);
  return o;
}

base::Result<void> WebApplier::applyWeb(base::Writer& jobLog) const {
  // Held to the end, including a rollback, so two applies cannot mix their files or restore over
  // each other's work.
  std::scoped_lock lock(webstack::ApplyMutex());
  if (deps.BeginApply) deps.BeginApply(jobLog);
  std::shared_ptr<const config::Config> cfg = deps.Config();
  std::string variant = deps.Variant ? deps.Variant() : "";
  // The host's own Apache under a variant without it is the host's: its modules stay as they are.
  if (webstack::Detect(variant).back == "apache") {
    webstack::provisionSkelInto("/opt/panel/stack/apache", "/", jobLog);
    webstack::EnsureApacheBootable(jobLog);
  }
  if (deps.SyncSiteLogPaths) deps.SyncSiteLogPaths();
  std::vector<model::Site> sites = deps.Sites ? deps.Sites() : std::vector<model::Site>{};
  // An owner's job (a site saved or switched) applies the whole host: its log names only the
  // owner's own sites. The PHP-FPM lines name their masters' owners.
  const std::string viewer = JobLogOwner(jobLog);
  const LogAudience audience = LogAudience::Of(viewer, sites);
  // Declared out here because the log references below point into them for the rest of the
  // function. An empty viewer leaves both unset, and the job log is then written to directly.
  std::optional<OwnerLog> ownerLog, ownerFPMLog;
  if (!viewer.empty()) {
    ownerLog.emplace(jobLog, audience);
    ownerFPMLog.emplace(jobLog, audience, /*usersAnywhere=*/true);
  }
  base::Writer& log = ownerLog ? static_cast<base::Writer&>(*ownerLog) : jobLog;
  // A separate log, since the PHP-FPM lines identify accounts by user name, which this filter
  // looks for anywhere in a line.
  base::Writer& fpmLog = ownerFPMLog ? static_cast<base::Writer&>(*ownerFPMLog) : jobLog;

  settleHandlers(sites, variant, *cfg);
  Options o = buildOptions(*cfg);
  // With no server installed nothing loads the pairs (the renderer writes nothing then).
  if (auto d = webstack::Detect(variant); !d.front.empty() || !d.back.empty()) {
    TRY(checkCertificates(sites, o, viewer, log));
  }
  auto suspended = deps.SuspendedOwners ? deps.SuspendedOwners() : std::map<std::string, bool>{};
  auto jailed = deps.JailedOwners ? deps.JailedOwners() : std::map<std::string, std::string>{};

  webstack::ApacheSnapshot apacheSnap;
  webstack::NginxSnapshot nginxSnap;
  // Taken after the stack files were provisioned, so a rollback does not undo those, and just
  // before Apply, the step it is meant to reverse.
  if (deps.TakeSnapshots) {
    apacheSnap = webstack::SnapshotApache();
    nginxSnap = webstack::SnapshotNginx();
  }
  config::PHPHandlers php = cfg->Web.PHP;
  // Captures locals by reference, among them the sites with their settled handlers, so Apply must
  // not keep this hook beyond the call. It returns success in every case: trouble with modules or
  // pools shows up in the logs and does not fail the apply.
  o.BeforeReload = [&, php](const std::string& v, const std::string&,
                            const std::string&) -> base::Result<void> {
    std::string mpm = webstack::CurrentMPM();
    // Apache's modules matter only in an arrangement that runs Apache: after a switch away its
    // binary can stay behind without its module files, and every module would warn as missing.
    if (webstack::Role role = webstack::RoleForVariant(v);
        webstack::ApacheInstalled() && !role.empty()) {
      webstack::SetApacheRoleModules(
          mpm, role,
          webstack::HandlerAllowedModules(php.CGIEnabled, php.ITKEnabled, php.ModPHPVersion), log);
    }
    webstack::EnsureHandlerModules(php.CGIEnabled, php.ITKEnabled, mpm, log);
    if (deps.ReconcileFPM) deps.ReconcileFPM(fpmLog, sites, suspended, jailed);
    return {};
  };
  o.Log = &log;
  auto r = Apply(variant, sites, deps.HomeOf, suspended, jailed, std::move(o), deps.Cmd);
  if (!r) {
    // The error is replaced before it is logged or returned, so an owner's job does not learn
    // another account's site from either.
    if (!viewer.empty() && audience.Hides(r.error().message())) {
      r = base::Err(
          "the web configuration could not be applied because of another account's "
          "site");
    }
    logf(log, fmt::format("!! web apply failed: {}\n", r.error().message()));
    // Puts the servers' files back before the error is returned, and still under the apply lock.
    apacheSnap.Restore(log);
    nginxSnap.Restore(log);
    return r;
  }
  return {};
}

}  // namespace panel::webrender
