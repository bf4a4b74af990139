// The site editor at "/app/sites/<id>" (and "/app/sites/new") and the routing of the site's
// sub-pages below it.

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/appruntime/runtime.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/httpd/mux.h"
#include "internal/phpfpm/manager.h"
#include "internal/server/facts.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/server/sites/sites.h"

namespace panel::server {
namespace {

// The tab names that siteEditTab accepts from the query; a name missing here opens the main tab
// instead, so a new tab has to be added to this list as well.
constexpr const char* kTabs[] = {"main",      "php",     "app",       "build",
                                 "ssl",       "options", "apachecfg", "traefikcfg",
                                 "redirects", "logs",    "files",     "stats"};

// Zero and negative numbers become empty text, so an unset limit shows as a blank field: 64 gives
// "64", 0 gives "".
std::string num(int64_t n) { return n > 0 ? std::to_string(n) : ""; }

// One KEY=value pair per line, each ended by a line feed; an empty list gives empty text.
std::string envText(const std::vector<model::AppEnvVar>& vars) {
  std::string out;
  for (const auto& e : vars) out += e.Key + "=" + e.Value + "\n";
  return out;
}

tmpl::List strings(const std::vector<std::string>& v) {
  tmpl::List out;
  for (const auto& s : v) out.emplace_back(s);
  return out;
}

tmpl::Value sslRows(const std::vector<SSLCertRow>& rows) {
  tmpl::List out;
  for (const SSLCertRow& r : rows) {
    out.emplace_back(tmpl::Map{{"ID", r.ID},
                               {"Type", r.Type},
                               {"Label", r.Label},
                               {"Subject", r.Subject},
                               {"Expires", r.Expires},
                               {"Created", r.Created},
                               {"CSR", r.CSR},
                               {"Active", r.Active},
                               {"IsCSR", r.IsCSR},
                               {"Expired", r.Expired},
                               {"Wildcard", r.Wildcard},
                               {"MailEligible", r.MailEligible},
                               {"MailReason", r.MailReason}});
  }
  return out;
}

tmpl::Value reuseRows(const std::vector<certs::ReuseRow>& rows) {
  tmpl::List out;
  for (const certs::ReuseRow& r : rows) {
    out.emplace_back(tmpl::Map{{"SourceID", r.SourceID},
                               {"SourceDomain", r.SourceDomain},
                               {"CertID", r.CertID},
                               {"Label", r.Label},
                               {"Subject", r.Subject},
                               {"Expires", r.Expires},
                               {"Wildcard", r.Wildcard}});
  }
  return out;
}

// Flattens the form into the map the template reads, so each key is a name the template can look
// up. Most optional numbers were already turned into text by siteToForm. The three Traefik
// rate-limit numbers are still integers in the form and pass through num() only here, so a zero
// among them also shows as a blank field.
tmpl::Value formValue(const SiteForm& f) {
  tmpl::List redirects;
  for (const auto& r : f.Redirects)
    redirects.emplace_back(tmpl::Map{{"From", r.From}, {"To", r.To}});
  return tmpl::Map{
      {"IsNew", f.IsNew},
      {"ID", f.ID},
      {"Domain", f.Domain},
      {"Aliases", f.Aliases},
      {"Owner", f.Owner},
      {"Root", f.Root},
      {"IP", f.IP},
      {"DNS", f.DNS},
      {"Type", f.Type},
      {"PHPHandler", f.PHPHandler},
      {"PHPVersion", f.PHPVersion},
      {"ProxyPass", f.ProxyPass},
      {"RedirectTo", f.RedirectTo},
      {"RedirectCode", f.RedirectCode},
      {"AppRuntime", f.AppRuntime},
      {"AppSeries", f.AppSeries},
      {"AppKind", f.AppKind},
      {"AppEntry", f.AppEntry},
      {"AppWorkers", f.AppWorkers},
      {"AppDeps", f.AppDeps},
      {"AppDeployCmds", f.AppDeployCmds},
      {"AppEnv", f.AppEnv},
      {"AppWebsockets", f.AppWebsockets},
      {"BuildSeries", f.BuildSeries},
      {"BuildInstall", f.BuildInstall},
      {"BuildCommand", f.BuildCommand},
      {"BuildOutput", f.BuildOutput},
      {"BuildEnv", f.BuildEnv},
      {"BuildSPA", f.BuildSPA},
      {"BuiltAt", f.BuiltAt},
      {"ForceHTTPS", f.ForceHTTPS},
      {"Canonical", f.Canonical},
      {"Enabled", f.Enabled},
      {"PHPUpload", f.PHPUpload},
      {"PHPPost", f.PHPPost},
      {"PHPMemory", f.PHPMemory},
      {"PHPMaxInputTime", f.PHPMaxInputTime},
      {"PHPOpcacheRevalidate", f.PHPOpcacheRevalidate},
      {"PHPMaxChildren", f.PHPMaxChildren},
      {"PHPDisplayErrors", f.PHPDisplayErrors},
      {"PHPErrorReporting", f.PHPErrorReporting},
      {"PHPDefaultCharset", f.PHPDefaultCharset},
      {"PHPDateTimezone", f.PHPDateTimezone},
      {"ProxyConnectTimeout", f.ProxyConnectTimeout},
      {"ProxySendTimeout", f.ProxySendTimeout},
      {"ProxyReadTimeout", f.ProxyReadTimeout},
      {"ProxyBufferSize", f.ProxyBufferSize},
      {"ProxyBuffers", f.ProxyBuffers},
      {"ProxyBusyBuffers", f.ProxyBusyBuffers},
      {"Gzip", f.Gzip},
      {"StaticNginx", f.StaticNginx},
      {"StaticExts", f.StaticExts},
      {"NginxCustom", f.NginxCustom},
      {"ApacheCustom", f.ApacheCustom},
      {"TraefikCustom", f.TraefikCustom},
      {"TraefikRateLimitAvg", num(f.TraefikRateLimitAvg)},
      {"TraefikRateLimitBurst", num(f.TraefikRateLimitBurst)},
      {"TraefikPeriod", num(f.TraefikPeriod)},
      {"TraefikAllowIPs", f.TraefikAllowIPs},
      {"TraefikBasicAuth", f.TraefikBasicAuth},
      {"Redirects", std::move(redirects)},
      {"RotatePeriod", f.RotatePeriod},
      {"RotateKeep", f.RotateKeep},
  };
}

// requirements.txt of the document root, read without following a link; nothing for anything
// but a regular file.
std::optional<std::string> readRequirements(const std::string& root) {
  // The directory is opened first and the file is then looked up relative to it. O_NOFOLLOW makes
  // the second open fail when requirements.txt itself is a symbolic link, and O_NONBLOCK keeps it
  // from hanging on a FIFO that has no writer.
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  int fd = ::openat(dir, "requirements.txt", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  ::close(dir);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // The check runs on the open descriptor, not on the path, so it describes the very file that is
  // read below. The limit is 1 << 20 = 1048576 bytes; a file of exactly that size still passes.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[8192];
  // Declared outside the loop because its last value is needed afterwards: 0 means the end of the
  // file, a negative value means a failed read.
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // A failed read drops the part already collected, so a truncated list is not shown as if it were
  // whole. Trailing line feeds go as well: "flask\n\n" becomes "flask".
  if (n < 0) return std::nullopt;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // An empty file gives an empty string, not nullopt, so the caller treats it as a real, empty
  // list of dependencies.
  return text;
}

tmpl::List archiveList(const std::vector<site::LogArchive>& v) {
  tmpl::List out;
  for (const auto& a : v) {
    out.emplace_back(
        tmpl::Map{{"Which", a.Which}, {"From", a.From}, {"To", a.To}, {"File", a.File}});
  }
  return out;
}

}  // namespace

// Maps the "tab" query value to a known tab. The comparison is exact, so an empty, unknown or
// differently cased value gives "main", and the template never receives an unlisted name from
// here.
std::string siteEditTab(std::string_view tab) {
  for (const char* t : kTabs) {
    if (tab == t) return std::string(tab);
  }
  return "main";
}

// Turns a stored site into the editor's form values. It only copies and formats: the DNS flag and
// the requirements.txt override need other sources and are added by fillExistingSiteView, and a
// refused post is laid over the result by keepPosted.
SiteForm siteToForm(const model::Site& s) {
  SiteForm f;
  f.ID = s.ID;
  f.Domain = s.Domain;
  f.Aliases = fmt::format("{}", fmt::join(s.Aliases, " "));
  f.Owner = s.Owner;
  f.Root = s.Root;
  // The form holds a single address, so only the first bound one is taken. Empty text stands for a
  // site bound to no particular address, which keepPosted also produces from the posted choice
  // "all".
  f.IP = s.BindIPs.empty() ? "" : s.BindIPs.front();
  // An application site is shown as type "app" whatever its backend type says, because the form
  // offers the application as a type of its own.
  f.Type = s.IsApp() ? "app" : s.Backend.Type;
  f.PHPHandler = s.Backend.PHPHandler;
  f.PHPVersion = s.Backend.PHPVersion;
  f.ProxyPass = s.Backend.ProxyPass;
  f.RedirectTo = s.Backend.RedirectTo;
  f.RedirectCode = s.Backend.RedirectCode;
  f.AppRuntime = s.App.Runtime;
  f.AppSeries = s.App.Series;
  f.AppKind = s.App.Kind;
  f.AppEntry = s.App.Entry;
  f.AppWorkers = num(s.App.Workers);
  // Lists are edited as text areas with one entry per line, whereas the aliases above share one
  // line, separated by spaces.
  f.AppDeps = fmt::format("{}", fmt::join(s.App.Deps, "\n"));
  f.AppDeployCmds = fmt::format("{}", fmt::join(s.App.DeployCmds, "\n"));
  f.AppEnv = envText(s.App.EnvVars);
  f.AppWebsockets = s.Backend.ProxyWebsockets;
  f.BuildSeries = s.Build.Series;
  f.BuildInstall = s.Build.Install;
  f.BuildCommand = s.Build.Command;
  f.BuildOutput = s.Build.Output;
  f.BuildEnv = envText(s.Build.EnvVars);
  f.BuildSPA = s.Build.SPA;
  // A site that was never built has a zero time; BuiltAt then stays empty instead of showing a
  // meaningless date.
  if (!s.Build.BuiltAt.IsZero()) f.BuiltAt = s.Build.BuiltAt.Wall();
  f.ForceHTTPS = s.TLS.ForceHTTPS;
  f.Canonical = s.HTTP.Canonical;
  f.Enabled = s.Enabled;
  f.PHPUpload = num(s.PHP.UploadMaxMB);
  f.PHPPost = num(s.PHP.PostMaxMB);
  f.PHPMemory = num(s.PHP.MemoryLimitMB);
  f.PHPMaxInputTime = num(s.PHP.MaxInputTime);
  f.PHPOpcacheRevalidate = num(s.PHP.OpcacheRevalidate);
  f.PHPMaxChildren = num(s.PHP.FPMMaxChildren);
  f.PHPDisplayErrors = s.PHP.DisplayErrors;
  f.PHPErrorReporting = s.PHP.ErrorReporting;
  f.PHPDefaultCharset = s.PHP.DefaultCharset;
  f.PHPDateTimezone = s.PHP.DateTimezone;
  f.ProxyConnectTimeout = num(s.Limits.ProxyConnectTimeout);
  f.ProxySendTimeout = num(s.Limits.ProxySendTimeout);
  f.ProxyReadTimeout = num(s.Limits.ProxyReadTimeout);
  f.ProxyBufferSize = s.Limits.ProxyBufferSize;
  f.ProxyBuffers = s.Limits.ProxyBuffers;
  f.ProxyBusyBuffers = s.Limits.ProxyBusyBuffers;
  f.Gzip = s.Limits.Gzip;
  f.StaticNginx = s.Limits.StaticNginx;
  // A list that is empty or only blanks is replaced by the default extensions, so the user sees a
  // concrete list to edit and not an empty field.
  f.StaticExts = base::TrimSpace(s.Limits.StaticExts).empty()
                     ? std::string(model::kDefaultStaticExts)
                     : s.Limits.StaticExts;
  f.NginxCustom = s.Custom.NginxCustom;
  f.ApacheCustom = s.Custom.ApacheCustom;
  f.TraefikCustom = s.Custom.TraefikCustom;
  // These three stay integers here; formValue turns them into text.
  f.TraefikRateLimitAvg = s.Traefik.RateLimitAvg;
  f.TraefikRateLimitBurst = s.Traefik.RateLimitBurst;
  f.TraefikPeriod = s.Traefik.RateLimitPeriod;
  f.TraefikAllowIPs = fmt::format("{}", fmt::join(s.Traefik.AllowIPs, "\n"));
  f.TraefikBasicAuth = fmt::format("{}", fmt::join(s.Traefik.BasicAuth, "\n"));
  for (const auto& r : s.HTTP.Redirects) f.Redirects.push_back({r.From, r.To});
  f.RotatePeriod = rotatePeriodOf(s.Logs.RotatePeriod);
  // At least one rotated log has to be kept, so a stored 0 or negative count is shown as 5, while
  // 1 and above are shown as they are.
  f.RotateKeep = s.Logs.RotateKeep >= 1 ? s.Logs.RotateKeep : 5;
  return f;
}

// Converts the whole view for the template. Plain fields are passed directly; lists and nested
// rows go through the helpers above because the template works on its own list and map values.
tmpl::Value ToValue(const SiteEditView& v) {
  return tmpl::Map{{"IsNew", v.IsNew},
                   {"IsAdmin", v.IsAdmin},
                   {"ActiveTab", v.ActiveTab},
                   {"Form", formValue(v.Form)},
                   {"Accounts", strings(v.Accounts)},
                   {"CanExtDNS", v.CanExtDNS},
                   {"UserZones", strings(v.UserZones)},
                   {"ServerIPs", strings(v.ServerIPs)},
                   {"ServerIP6s", strings(v.ServerIP6s)},
                   {"CanAllIPs", v.CanAllIPs},
                   {"PHPVersions", strings(v.PHPVersions)},
                   {"AppPython", v.AppPython},
                   {"AppNode", v.AppNode},
                   {"PySeries", strings(v.PySeries)},
                   {"NodeSeries", strings(v.NodeSeries)},
                   {"IsApp", v.IsApp},
                   {"IsStatic", v.IsStatic},
                   {"AppDisabledByAdmin", v.AppDisabledByAdmin},
                   {"CGIEnabled", v.CGIEnabled},
                   {"ITKEnabled", v.ITKEnabled},
                   {"ModPHPVersion", v.ModPHPVersion},
                   {"ApacheServes", v.ApacheServes},
                   {"NginxServes", v.NginxServes},
                   {"TraefikServes", v.TraefikServes},
                   {"CanVhostCustom", v.CanVhostCustom},
                   {"CanFPMWorkers", v.CanFPMWorkers},
                   {"MaxAppWorkers", v.MaxAppWorkers},
                   {"DNSWarn", v.DNSWarn},
                   {"LogArchives", archiveList(v.LogArchives)},
                   {"JobID", v.JobID},
                   {"JobTitle", v.JobTitle},
                   {"PHPEffective",
                    [&v] {
                      // Built in place, as the effective PHP values are a container of pairs that
                      // has to be copied entry by entry into a template map.
                      tmpl::Map m;
                      for (const auto& [k, val] : v.PHPEffective) m.emplace(k, val);
                      return m;
                    }()},
                   {"FormErr", v.FormErr},
                   {"FormErrField", v.FormErrField},
                   {"SSLMode", v.SSLMode},
                   {"SSLActiveID", v.SSLActiveID},
                   {"SSLCerts", sslRows(v.SSLCerts)},
                   {"ReusableCerts", reuseRows(v.ReusableCerts)},
                   {"SSLHSTS", v.SSLHSTS},
                   {"SSLHSTSMaxAge", v.SSLHSTSMaxAge},
                   {"SSLMinTLS", v.SSLMinTLS},
                   {"SSLAliases", strings(v.SSLAliases)},
                   {"ACMEReady", v.ACMEReady},
                   {"ACMEStaging", v.ACMEStaging},
                   {"LEWildcardOK", v.LEWildcardOK},
                   {"MailCheckbox", v.MailCheckbox}};
}

// Splits the path below "/app/sites/" into at most three parts: the site, the sub-page and the
// remainder. The third part keeps any further slashes, so "/app/sites/7/files/a/b" gives "7",
// "files" and "a/b". Parts that are not present stay empty.
void SitePages::handleSiteSub(httpd::ResponseWriter& w, httpd::Request& r, const Session& s) {
  std::string_view rest = r.URL.Path;
  // remove_prefix must not go beyond the end of the view, so the length is capped. A path shorter
  // than the prefix, such as "/app/sites", leaves nothing and ends in the redirect to the list.
  rest.remove_prefix(std::min(rest.size(), std::string_view("/app/sites/").size()));
  std::string parts[3];
  for (int i = 0; i < 3; ++i) {
    // The last part is not searched for a slash, which is what leaves the remainder in one piece.
    size_t slash = i < 2 ? rest.find('/') : std::string_view::npos;
    parts[i] = std::string(rest.substr(0, slash));
    if (slash == std::string_view::npos) {
      rest = {};
      break;
    }
    rest.remove_prefix(slash + 1);
  }
  const std::string& id = parts[0];
  const std::string& sub = parts[1];
  if (id.empty()) return httpd::Redirect(w, r, "/app/sites", 303);
  // The editor is called before the lookup below because "new" is not the id of a stored site, and
  // because it makes its own ownership check. A trailing slash, as in "/app/sites/7/", also
  // arrives here.
  if (sub.empty()) return renderSiteEdit(w, r, s, id);
  auto site = deps.sites.Get(id);
  // The ownership check for every sub-page below. streamSiteLog, for one, is given the site but no
  // session, so it relies on this line. A site of another owner is answered like a missing one.
  if (!site || (!s.IsAdmin() && site->Owner != s.User)) return httpd::NotFound(w, r);
  if (sub == "log") return streamSiteLog(w, r, *site, parts[2]);
  if (sub == "files") return handleSiteFiles(w, r, *site, parts[2]);
  if (sub == "ftp") return handleSiteFTP(w, r, *site, parts[2], s.IsAdmin());
  if (sub == "app-status") return handleSiteAppStatus(w, r, *site);
  if (sub == "app-metrics") return handleSiteAppMetrics(w, r, *site);
  if (sub == "app-action") return handleSiteAppAction(w, r, *site, s);
  // The statistics page takes no further path; anything after "stats/" falls through to the
  // not-found answer.
  if (sub == "stats" && parts[2].empty()) return handleSiteStats(w, r, *site);
  httpd::NotFound(w, r);
}

// The configured default counts only if that series is among the installed ones. Without a
// default, without the callback or with an uninstalled series the result is empty, so the new-site
// form does not preselect a version that cannot run.
std::string SitePages::defaultPHPVersion(const config::Config& cfg) {
  const std::string& def = cfg.Web.PHP.DefaultVersion;
  if (def.empty() || !deps.fpmSeries) return "";
  auto installed = deps.fpmSeries();
  return std::find(installed.begin(), installed.end(), def) != installed.end() ? def : "";
}

// Sets the starting values and permissions for a site that does not exist yet. AppPython and
// AppNode must already be set in the view, since they decide which application runtime is
// preselected. Permissions come from the plan of the signed-in user, who is also the preset owner.
void SitePages::fillNewSiteView(SiteEditView& v, const Session& s, const config::Config& cfg) {
  v.IsNew = true;
  v.Form.IsNew = true;
  v.Form.Type = "php-fpm";
  v.Form.PHPHandler = "fpm";
  v.Form.RedirectCode = 301;
  v.Form.Canonical = "nonwww";
  v.Form.Enabled = true;
  v.Form.Owner = s.User;
  v.Form.PHPVersion = defaultPHPVersion(cfg);
  // Python is preferred when both runtimes are available; with neither, the runtime and kind stay
  // empty.
  if (v.AppPython) {
    v.Form.AppRuntime = "python";
    v.Form.AppKind = "wsgi";
  } else if (v.AppNode) {
    v.Form.AppRuntime = "node";
    v.Form.AppKind = "custom";
  }
  model::Plan p = deps.accounts.userPlan(s.User);
  v.CanExtDNS = s.IsAdmin() || p.AllowExtDNSSites;
  v.CanVhostCustom = s.IsAdmin() || p.AllowVhostCustom;
  v.CanFPMWorkers = s.IsAdmin() || p.AllowFPMWorkers;
  v.MaxAppWorkers = p.MaxAppWorkers;
  if (s.IsAdmin()) {
    v.Accounts = siteFilterAccounts();
    // An administrator picks the owner from the account list and may use external DNS anyway, so
    // the zone list below is not needed.
    return;
  }
  // Users who may not use external DNS get their own zones to choose from. Only master zones are
  // offered; zones of any other type are left out.
  if (!v.CanExtDNS) {
    for (const auto& z : deps.dns.ZonesOf(s.User)) {
      if (z.Type == "master") v.UserZones.push_back(z.Name);
    }
  }
}

// Returns true when it has already answered the request with an error page, in which case the
// caller must not write anything more. False means that the view and the title are filled and
// rendering can go on.
bool SitePages::fillExistingSiteView(httpd::ResponseWriter& w, httpd::Request& r, const Session& s,
                                     const std::string& id, SiteEditView& v, std::string& title) {
  auto site = deps.sites.Get(id);
  if (!site || (!s.IsAdmin() && site->Owner != s.User)) {
    // Unlike the sub-pages, the editor tells the two cases apart: 403 for a site of another owner,
    // 404 for one that does not exist.
    renderError(deps.kit, w, r, &s, site ? 403 : 404);
    return true;
  }
  v.Form = siteToForm(*site);
  v.IsApp = site->IsApp();
  v.IsStatic = site->Backend.Type == "static";
  auto cfg = deps.cfg.Get();
  // Checked against the plan of the site's owner, not of the viewer, so an administrator also sees
  // when the owner's application is not allowed.
  if (site->AppReady()) {
    v.AppDisabledByAdmin = !appruntime::appAllowedFor(
        cfg->Applications, deps.accounts.userPlan(site->Owner), site->App.Runtime);
  }
  if (v.IsApp && site->App.Runtime == "python") {
    // The file in the document root takes precedence over the stored list, so edits made there
    // show up in the form. If it cannot be read, the stored list from siteToForm stays.
    if (auto req = readRequirements(site->Root)) v.Form.AppDeps = *req;
  }
  // Again the owner's plan: the worker limit belongs to the site's account, even when an
  // administrator has the page open.
  model::Plan p = deps.accounts.userPlan(site->Owner);
  v.CanVhostCustom = s.IsAdmin() || p.AllowVhostCustom;
  v.CanFPMWorkers = s.IsAdmin() || p.AllowFPMWorkers;
  v.MaxAppWorkers = p.MaxAppWorkers;
  // A setting left empty takes the panel's default, else the value PHP's production ini gives.
  const model::PHPSettings& d = cfg->Web.PHP.Defaults;
  // Only a positive panel value counts as set. For upload_max a panel default of 64 gives "64",
  // while 0 gives "2".
  auto orNum = [](int64_t panel, int64_t php) { return std::to_string(panel > 0 ? panel : php); };
  auto orText = [](const std::string& panel, std::string_view php) {
    return panel.empty() ? std::string(php) : panel;
  };
  v.PHPEffective = {
      {"upload_max", orNum(d.UploadMaxMB, 2)},
      {"post_max", orNum(d.PostMaxMB, 8)},
      {"memory_limit", orNum(d.MemoryLimitMB, 128)},
      {"max_input_time", orNum(d.MaxInputTime, 60)},
      {"opcache_revalidate", orNum(d.OpcacheRevalidate, 2)},
      {"fpm_max_children", std::to_string(phpfpm::PoolSizing(d.FPMMaxChildren).MaxChildren)},
      {"error_reporting", orText(d.ErrorReporting, "E_ALL & ~E_DEPRECATED & ~E_STRICT")},
      {"default_charset", orText(d.DefaultCharset, "UTF-8")},
      {"date_timezone", orText(d.DateTimezone, "UTC")},
  };
  // Worked out on each view, not read from the stored site, because the owner's zones can change
  // without the site being saved.
  v.Form.DNS = deps.checks.OwnerMasterCovers(site->Owner, site->Domain);
  v.DNSWarn = deps.checks.SiteDNSWarn(*site);
  v.LogArchives = site::ListArchives(*site);
  fillSSLView(v, *site);
  title = site->Domain;
  return false;
}

namespace {

// The main form's fields as posted, over the view's values, so that a refused form comes back
// as the user left it.
void keepPosted(SiteForm& f, const site::Form& posted) {
  auto text = [&posted](const char* name) {
    return std::string(base::TrimSpace(posted.Get(name)));
  };
  // Domain and owner are taken from the post for a new site only; for an existing one the stored
  // values stay, whatever was posted.
  if (f.IsNew) {
    f.Domain = text("domain");
    if (!text("owner").empty()) f.Owner = text("owner");
  }
  f.Aliases = text("aliases");
  f.Root = text("root");
  // "all" becomes empty text, the same form siteToForm uses for a site without a bound address.
  f.IP = text("ip") == "all" ? "" : text("ip");
  // Choices are replaced only when something was posted, so a missing select keeps the view's
  // value. The free text fields are replaced even by nothing, so a field the user cleared comes
  // back cleared.
  if (!text("type").empty()) f.Type = text("type");
  if (!text("php_handler").empty()) f.PHPHandler = text("php_handler");
  if (!text("php_version").empty()) f.PHPVersion = text("php_version");
  f.ProxyPass = text("proxy_pass");
  f.RedirectTo = text("redirect_to");
  // Anything other than "302", including a missing field, counts as 301.
  f.RedirectCode = text("redirect_code") == "302" ? 302 : 301;
  if (!text("app_runtime").empty()) f.AppRuntime = text("app_runtime");
  if (!text("app_series").empty()) f.AppSeries = text("app_series");
  // Browsers leave an unticked checkbox out of the post, so a missing value means off and any
  // non-empty one means on.
  f.Enabled = !posted.Get("enabled").empty();
}

}  // namespace

// Builds and renders the editor for a new or an existing site. The shared flags are set first,
// since fillNewSiteView reads some of them; then the site's own values are filled in, and a
// refused post goes on top. The refusal pointer is null for an ordinary view.
void SitePages::renderSiteEdit(httpd::ResponseWriter& w, httpd::Request& r, const Session& s,
                               const std::string& id, const SiteRefusal* refused) {
  web::Page page = deps.kit.appPageFor(&r, s, "sites", "Sites");
  pageNotice(r, page);
  auto cfg = deps.cfg.Get();
  SiteEditView v;
  v.IsAdmin = s.IsAdmin();
  v.ActiveTab = siteEditTab(r.URL.Query().Get("tab"));
  v.ServerIPs = allowedIPs(s.User, s.IsAdmin());
  v.ServerIP6s = allowedIP6s(s.User, s.IsAdmin(), *cfg);
  model::Plan mine = deps.accounts.userPlan(s.User);
  v.CanAllIPs = s.IsAdmin() || mine.AllIPs;
  if (deps.fpmSeries) v.PHPVersions = deps.fpmSeries();
  v.CGIEnabled = cfg->Web.PHP.CGIEnabled;
  v.ITKEnabled = cfg->Web.PHP.ITKEnabled;
  v.ModPHPVersion = cfg->Web.PHP.ModPHPVersion;
  for (const auto& se : cfg->Applications.Python.Series) v.PySeries.push_back(se.Series);
  for (const auto& se : cfg->Applications.Node.Series) v.NodeSeries.push_back(se.Series);
  const auto& apps = cfg->Applications;
  // A runtime is offered only if applications as a whole and that runtime are switched on, and the
  // viewer is an administrator or has a plan that allows it.
  v.AppPython = apps.Enabled && apps.Python.Enabled && (s.IsAdmin() || mine.AllowPython);
  v.AppNode = apps.Enabled && apps.Node.Enabled && (s.IsAdmin() || mine.AllowNode);
  // Without the callback the variant is empty and none of the three server flags is set. Two can
  // be set at once: "nginx-apache" turns on Apache's and, if nginx is installed, nginx's too.
  std::string variant = deps.variant ? deps.variant() : "";
  v.ApacheServes = variant == "apache" || variant == "nginx-apache" ||
                   variant == "haproxy-apache" || variant == "traefik-apache";
  v.NginxServes = variant.starts_with("nginx") && deps.webServers.NginxInstalled();
  v.TraefikServes = variant.starts_with("traefik") && deps.webServers.TraefikInstalled();
  std::string title = "Sites";
  // "new" is a reserved word in the path and is tested before any site is looked up.
  if (id == "new") {
    fillNewSiteView(v, s, *cfg);
  } else if (fillExistingSiteView(w, r, s, id, v, title)) {
    return;
  }
  std::string jobID(base::TrimSpace(r.URL.Query().Get("job")));
  if (auto j = jobID.empty() ? nullptr : deps.jobs.Get(jobID)) {
    v.JobID = j->ID;
    v.JobTitle = j->Title;
  }
  // Done after the stored values are filled in, otherwise those would overwrite what the user
  // typed. The main tab is forced because the posted fields kept here belong to the main form.
  if (refused) {
    keepPosted(v.Form, refused->form);
    v.ActiveTab = "main";
    v.FormErr = refused->err;
    v.FormErrField = refused->field;
  }
  page.Title = title;
  page.Body = ToValue(v);
  if (refused) {
    // The header has to be set before WriteHeader, which fixes the status and headers; rendering
    // then adds only the body. 422 marks a refused form, while a normal view keeps the default
    // status.
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(422);
  }
  deps.kit.render(w, "site_edit", page);
}

}  // namespace panel::server
