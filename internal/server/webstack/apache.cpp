// The Apache administration page: the module choice, the drop-in families and the MPM tuning,
// the raw server-wide directives and the PHP-handler jobs, the view both Apache pages render,
// and the request handling that the firewall page shares.

#include "internal/server/webstack/apache.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/codec/json.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/server/webstack/waf.h"
#include "internal/system/system.h"
#include "internal/tmpl/json.h"
#include "internal/webrender/webapply.h"
#include "internal/webstack/detect.h"
#include "internal/webstack/dropins.h"
#include "internal/webstack/handlers.h"
#include "internal/webstack/tuning.h"

namespace panel::server {
namespace {

// Multipart bodies (the firewall's upload) are held in memory up to this size.
constexpr int64_t kMultipartMemory = 16 << 20;

// Any non-empty value counts as on, so even a posted "0" switches a field on; a form has to leave
// the field out or empty for off.
bool set(httpd::Request& r, std::string_view field) { return apacheFormSet(r, field); }

// The keys of the module form's switched-on modules.
std::vector<std::string> postedModules(httpd::Request& r) {
  const std::vector<std::string>* mods = r.Form.Find("mod");
  return mods ? *mods : std::vector<std::string>{};
}
// Makes no range check of its own; def is the fallback given to atoiDefault.
int64_t num(httpd::Request& r, std::string_view field, int64_t def) {
  return atoiDefault(r.FormValue(field), def);
}

// Ties the name a form or job answer uses to the page tab that holds that form.
struct TabSection {
  std::string_view form, page;
};
constexpr TabSection kApacheTabSections[] = {
    {"resources", "performance"}, {"compression", "performance"}, {"cache", "performance"},
    {"timeouts", "performance"},  {"headers", "security"},        {"ssl", "security"},
    {"status", "security"},       {"evasive", "security"},        {"remoteip", "security"},
    {"directives", "advanced"},
};
// The first entry is also the tab resolveApacheTab falls back to.
constexpr std::string_view kPageTabs[] = {"overview", "performance", "security", "advanced"};

// One drop-in action: the title of its job, the form tab its answer returns to, and how the
// parsed form replaces its stored table (all but the `on` switch).
struct DropinAction {
  // action is compared exactly with the posted field. formTab goes through resolveApacheTab, so it
  // is a form name such as "ssl", not a page tab.
  std::string_view action, title, formTab;
  void (*store)(config::ApacheSettings& a, httpd::Request& r);
};

// The parse functions leave On unset, so a plain assignment would reset the switch. It is carried
// over here, and handleApacheConfigPost alone decides its new value.
template <class T>
void storeTable(T& table, T parsed) {
  bool on = table.On;
  table = std::move(parsed);
  table.On = on;
}

// An action added here also needs a branch in dropinSwitch, whose result is dereferenced without a
// null check, and one in applyDropinOnHost, or its job ends in an error.
const DropinAction kDropins[] = {
    {"headers", "Apply headers", "headers",
     [](config::ApacheSettings& a, httpd::Request& r) { storeTable(a.Headers, parseHeaders(r)); }},
    {"compression", "Apply compression", "compression",
     [](config::ApacheSettings& a, httpd::Request& r) {
       storeTable(a.Compression, parseCompression(r));
     }},
    {"cache", "Apply browser cache", "cache",
     [](config::ApacheSettings& a, httpd::Request& r) { storeTable(a.Cache, parseCache(r)); }},
    {"ssl", "Apply TLS hardening", "ssl",
     [](config::ApacheSettings& a, httpd::Request& r) { storeTable(a.SSL, parseSSL(r)); }},
    {"remoteip", "Apply client IP", "remoteip",
     [](config::ApacheSettings& a, httpd::Request& r) {
       storeTable(a.RemoteIP, parseRemoteIP(r));
     }},
    {"timeouts", "Apply timeouts", "timeouts",
     [](config::ApacheSettings& a, httpd::Request& r) {
       storeTable(a.Timeouts, parseTimeouts(r));
     }},
    {"status", "Apply server status", "status",
     [](config::ApacheSettings& a, httpd::Request& r) {
       // A password left blank keeps the stored hash; a new one is kept as its hash alone (a
       // failed hash leaves none, which the apply refuses).
       std::string kept = a.Status.PassHash;
       // parseStatus builds a new table without a hash, which is why the stored one was copied out
       // before this line.
       storeTable(a.Status, parseStatus(r));
       if (std::string pass = r.FormValue("status_pass"); !pass.empty()) {
         auto hash = webstack::BasicAuthHash(pass);
         a.Status.PassHash = hash ? *hash : std::string();
       } else {
         a.Status.PassHash = kept;
       }
     }},
    {"evasive", "Apply anti-DoS", "evasive",
     [](config::ApacheSettings& a, httpd::Request& r) { storeTable(a.Evasive, parseEvasive(r)); }},
    {"mpm-tune", "Apply Apache MPM tuning", "resources",
     [](config::ApacheSettings& a, httpd::Request& r) { storeTable(a.MPM, parseMPM(r)); }},
};

// The `on` switch of the action's table.
bool* dropinSwitch(config::ApacheSettings& a, std::string_view action) {
  // The pointer leads into a, so it is good only as long as that settings object. An action
  // without a table gives null.
  if (action == "headers") return &a.Headers.On;
  if (action == "compression") return &a.Compression.On;
  if (action == "cache") return &a.Cache.On;
  if (action == "ssl") return &a.SSL.On;
  if (action == "remoteip") return &a.RemoteIP.On;
  if (action == "timeouts") return &a.Timeouts.On;
  if (action == "status") return &a.Status.On;
  if (action == "evasive") return &a.Evasive.On;
  if (action == "mpm-tune") return &a.MPM.On;
  return nullptr;
}

base::Result<void> applyDropinOnHost(std::string_view action, const config::ApacheSettings& s,
                                     base::Writer& log) {
  // Each branch passes on just the action's own table. The On switch travels inside it, so
  // switching off takes this same path.
  if (action == "headers") return webstack::ApplyHeaders(log, s.Headers);
  if (action == "compression") return webstack::ApplyCompression(s.Compression, log);
  if (action == "cache") return webstack::ApplyCache(s.Cache, log);
  if (action == "ssl") return webstack::ApplySSL(s.SSL, log);
  if (action == "remoteip") return webstack::ApplyRemoteIP(s.RemoteIP, log);
  if (action == "timeouts") return webstack::ApplyReqTimeout(s.Timeouts, log);
  if (action == "status") return webstack::ApplyStatus(s.Status, log);
  if (action == "evasive") return webstack::ApplyEvasive(s.Evasive, log);
  if (action == "mpm-tune") return webstack::ApplyApacheMPM(log, s.MPM);
  return base::Err("unknown Apache setting {}", action);
}

}  // namespace

bool apacheFormSet(httpd::Request& r, std::string_view field) {
  return !r.FormValue(field).empty();
}

// Fills the toolkit with the functions that work on the real host. The page methods below test a
// slot before they call it, so a toolkit with some slots left empty still works: views skip the
// part, and jobs end with an error.
ApacheToolkit realApacheToolkit() {
  ApacheToolkit t;
  t.installed = webstack::ApacheInstalled;
  // Wrapped in a lambda because the slot takes no argument while unitActive needs the unit name.
  t.running = [] { return unitActive("apache2"); };
  t.version = apacheVersion;
  t.currentMPM = webstack::CurrentMPM;
  t.modulesFor = webstack::ApacheModulesFor;
  t.applyModules = webstack::ApplyApacheModules;
  t.checkModules = webstack::CheckModuleChoice;
  t.handlerAllowed = webstack::HandlerAllowedModules;
  t.applyDropin = applyDropinOnHost;
  t.applyExtra = webstack::ApplyApacheExtra;
  t.applyCGI = webstack::ApplyCGIHandler;
  t.applyITK = webstack::ApplyITKHandler;
  t.availableModPHP = webstack::AvailableModPHP;
  t.secEnabled = webstack::SecurityModuleEnabled;
  t.secAvailable = webstack::SecurityModuleAvailable;
  t.crsAvailable = webstack::CRSAvailable;
  t.crsAllFiles = webstack::CRSAllFiles;
  t.crsFiles = webstack::CRSFilesFor;
  t.readCRSFile = webstack::ReadCRSFile;
  t.panelFiles = webstack::ListPanelFiles;
  t.readPanelFile = webstack::ReadPanelFile;
  t.applyModSecurity = webstack::ApplyModSecurity;
  t.saveCRSFile = webstack::SaveCRSFile;
  t.resetCRSFile = webstack::ResetCRSFile;
  t.savePanelFile = webstack::SavePanelFile;
  t.testRules = webstack::TestPanelRules;
  t.fetchRules = webstack::FetchRemoteRules;
  t.togglePanelFile = webstack::TogglePanelFile;
  t.deletePanelFile = webstack::DeletePanelFile;
  return t;
}

// Form names are tried first, then page tabs. "ssl" gives "security", "security" gives itself, and
// an empty or unknown name gives "overview". The result is therefore one of the four page tabs,
// whatever the query held.
std::string resolveApacheTab(std::string_view tab) {
  for (const TabSection& s : kApacheTabSections)
    if (s.form == tab) return std::string(s.page);
  for (std::string_view p : kPageTabs)
    if (p == tab) return std::string(p);
  return "overview";
}

// Takes the word after the first "Apache/" in the output. From "Server version: Apache/x.y (Unix)"
// the text after the 7 characters of "Apache/" is "x.y (Unix)", and cutting at the blank leaves
// "x.y".
std::string apacheVersionOf(std::string_view output) {
  size_t pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    // A last line without a newline ends at the end of the text.
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = output.substr(pos, nl - pos);
    pos = nl + 1;
    size_t at = line.find("Apache/");
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + 7);
    size_t end = rest.find_first_of(" \t\r");
    // When nothing follows the version, end is npos and substr keeps the whole rest.
    return std::string(rest.substr(0, end));
  }
  return "";
}

std::string apacheVersion() {
  auto out = system::RunOutput("apache2", {"-v"});
  // A command that cannot be run gives an empty version, the same as output that names none.
  return out ? apacheVersionOf(*out) : "";
}

// Like the other parse functions, reads only the posted fields into a new table and leaves On
// alone, so the result is not complete until storeTable has merged the switch.
config::HeadersSettings parseHeaders(httpd::Request& r) {
  config::HeadersSettings h;
  h.HSTS = set(r, "hsts");
  // The fallback is one year in seconds: 365 × 86,400 = 31,536,000.
  h.HSTSMaxAge = num(r, "hsts_max_age", 31536000);
  h.HSTSIncludeSub = set(r, "hsts_sub");
  h.HSTSPreload = set(r, "hsts_preload");
  h.NoSniff = set(r, "nosniff");
  h.FrameOptions = r.FormValue("frame_options");
  h.ReferrerPolicy = r.FormValue("referrer_policy");
  h.PermissionsLockdown = set(r, "permissions");
  h.HidePoweredBy = set(r, "hide_powered");
  return h;
}

config::CompressionSettings parseCompression(httpd::Request& r) {
  config::CompressionSettings c;
  c.Gzip = set(r, "gzip");
  c.Brotli = set(r, "brotli");
  c.Level = num(r, "level", 5);
  c.Preset = r.FormValue("preset");
  return c;
}

config::CacheSettings parseCache(httpd::Request& r) {
  config::CacheSettings c;
  c.Images = r.FormValue("images");
  c.CSSJS = r.FormValue("cssjs");
  c.Fonts = r.FormValue("fonts");
  c.HTML = r.FormValue("html");
  return c;
}

config::SSLSettings parseSSL(httpd::Request& r) {
  config::SSLSettings s;
  s.MinTLS = r.FormValue("min_tls");
  s.CipherPreset = r.FormValue("cipher_preset");
  s.OCSPStapling = set(r, "ocsp");
  s.SessionCache = set(r, "session_cache");
  return s;
}

// The two limits stay text as posted; nothing is converted or checked at this point.
config::ReqTimeoutSettings parseTimeouts(httpd::Request& r) {
  config::ReqTimeoutSettings t;
  t.Preset = r.FormValue("preset");
  t.HeaderTO = r.FormValue("header_to");
  t.BodyTO = r.FormValue("body_to");
  return t;
}

config::RemoteIPSettings parseRemoteIP(httpd::Request& r) {
  config::RemoteIPSettings s;
  s.Header = r.FormValue("header");
  s.Trusted = r.FormValue("trusted");
  return s;
}

// Leaves PassHash empty on purpose: the "status" entry of kDropins settles it from the password
// field or the stored hash.
config::StatusSettings parseStatus(httpd::Request& r) {
  config::StatusSettings s;
  s.Allowed = r.FormValue("allowed");
  s.Extended = set(r, "extended");
  s.User = base::TrimSpace(r.FormValue("status_user"));
  return s;
}

// Every number is read on its own; relations such as minimum against maximum spare servers are not
// compared here.
config::MPMSettings parseMPM(httpd::Request& r) {
  config::MPMSettings m;
  m.MaxMemFree = num(r, "max_mem_free", 2048);
  m.StartServers = num(r, "start_servers", 8);
  m.MinSpareServers = num(r, "min_spare_servers", 6);
  m.MaxSpareServers = num(r, "max_spare_servers", 10);
  m.MinSpareThreads = num(r, "min_spare_threads", 25);
  m.MaxSpareThreads = num(r, "max_spare_threads", 25);
  m.ThreadsPerChild = num(r, "threads_per_child", 25);
  m.MaxRequestWorkers = num(r, "max_request_workers", 400);
  m.MaxConnectionsPerChild = num(r, "max_connections_per_child", 3000);
  m.ServerLimit = num(r, "server_limit", 400);
  return m;
}

config::EvasiveSettings parseEvasive(httpd::Request& r) {
  config::EvasiveSettings e;
  e.PageCount = num(r, "page_count", 20);
  e.SiteCount = num(r, "site_count", 50);
  e.BlockingSec = num(r, "blocking_sec", 30);
  e.Whitelist = r.FormValue("whitelist");
  e.NotifyEmail = r.FormValue("notify_email");
  return e;
}

// A failed status lookup is treated like an empty variant, so callers get a role in either case
// and have no error to handle.
webstack::Role ApachePage::currentRole() {
  auto m = deps.engine.Status("web");
  return webstack::RoleForVariant(m ? m->Variant : "");
}

void ApachePage::handleApache(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  apachePage(w, r, "apache", std::move(page));
}

void ApachePage::handleWAF(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  apachePage(w, r, "waf", std::move(page));
}

// Common path of both pages. After the admin check, apachePreflight may answer the request alone;
// then a POST is parsed and offered to the handlers. What none of them answers ends in buildView
// and a rendered page, just as a GET does.
void ApachePage::apachePage(httpd::ResponseWriter& w, httpd::Request& r, std::string_view key,
                            web::Page page) {
  // Comes first, so a user who is not an administrator reaches neither the preflight's file reads
  // nor the POST handlers.
  if (!page.IsAdmin) return httpd::Error(w, "forbidden", 403);
  if (apachePreflight(w, r, key, page)) return;
  webstack::Role role = currentRole();
  std::string mpm = deps.tk.currentMPM ? deps.tk.currentMPM() : "";
  std::string refused;
  if (r.Method == "POST") {
    if (r.Header.Get("Content-Type").starts_with("multipart/")) {
      // Parsing has to come before the first FormValue below. The memory limit works out as 16 ×
      // 1,048,576 = 16,777,216 bytes. A parse error is dropped and handling goes on with the
      // fields there are.
      base::Ignore(r.ParseMultipartForm(kMultipartMemory));
    } else {
      base::Ignore(r.ParseForm());
    }
    // A module choice that would take a module from a site is refused before any job, the
    // form shown again as posted.
    if (r.FormValue("action") == "apachemods" && deps.tk.checkModules) {
      // Uses the same mpm and role that the handlers get below, so the check and the job judge the
      // same setup.
      if (auto ok = deps.tk.checkModules(postedModules(r), mpm, role); !ok) {
        refused = ok.error().message();
      }
    }
    // A refused choice skips the handlers, so no job starts. When they return false the action was
    // not theirs, and the page is shown.
    if (refused.empty() && handleApachePost(w, r, role, mpm)) return;
  }
  auto catalog = i18n::For(page.Lang);
  ApacheModulesView view = buildView(r, *catalog, role, mpm);
  if (!refused.empty()) {
    std::vector<std::string> posted = postedModules(r);
    for (ApacheToggleRow& row : view.Optional) {
      // buildView filled the rows from the host's state. They are set to the posted choice
      // instead, so the administrator can correct it without ticking everything again.
      row.Enabled = std::find(posted.begin(), posted.end(), row.Key) != posted.end();
    }
    view.ModulesErr = refused;
    // The module form sits on the overview tab, so the message has to open there whatever tab the
    // query asked for.
    view.ActiveTab = "overview";
  }
  page.Title = "Apache";
  page.Active = "apache";
  page.Body = tmpl::FromJSON(codec::TemplateData(view));
  if (!refused.empty()) {
    // Header and status must go out before render writes the body; once the body has begun,
    // neither can change.
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(422);
  }
  deps.kit.render(w, key, page);
}

// Answers what needs no view, and returns true once it has written a response, after which the
// caller must write nothing more. False means that Apache is installed and the page should go on.
// page is changed only when the firewall page is rendered without Apache.
bool ApachePage::apachePreflight(httpd::ResponseWriter& w, httpd::Request& r, std::string_view key,
                                 web::Page& page) {
  bool get = r.Method == "GET" || r.Method == "HEAD";
  httpd::Values q = r.URL.Query();
  // Only GET and HEAD are redirected here, because a 303 makes the browser follow with a GET and a
  // posted form would be lost.
  if (get && key == "apache") {
    std::string tab = q.Get("tab");
    if (tab == "php") {
      httpd::Redirect(w, r, "/app/php?tab=handlers", 303);
      return true;
    }
    if (tab == "waf") {
      httpd::Redirect(w, r, "/app/waf", 303);
      return true;
    }
  }
  // An empty installed slot counts as not installed.
  if (deps.tk.installed && deps.tk.installed()) {
    std::string name = q.Get("crsfile");
    // A rule file is shown only on a read request that names one in "crsfile"; everything else
    // continues to the normal page.
    if (!get || name.empty()) return false;
    // A name that sanitizeCRS turns into an empty string and a toolkit without a reader both take
    // the same "not found" path as a failed read.
    auto text = webstack::sanitizeCRS(name).empty() || !deps.tk.readCRSFile
                    ? base::Result<std::string>(base::Err("not found"))
                    : deps.tk.readCRSFile(name);
    if (!text) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(404);
      (void)w.Write("not found");
      return true;
    }
    writeText(w, *text);
    return true;
  }
  // The firewall page still opens without Apache, from a default view that lacks the Installed
  // flag buildView sets.
  if (key == "waf") {
    page.Body = tmpl::FromJSON(codec::TemplateData(ApacheModulesView{}));
    deps.kit.render(w, "waf", page);
    return true;
  }
  // The Apache page has nothing to show without Apache, so its requests, posts included, are sent
  // to the stack page.
  httpd::Redirect(w, r, "/app/stack", 303);
  return true;
}

bool ApachePage::handleApachePost(httpd::ResponseWriter& w, httpd::Request& r,
                                  const webstack::Role& role, const std::string& mpm) {
  // The handlers are tried in turn, and each returns false without writing when the action is not
  // its own. The first true ends the chain, so one request gets one answer. An action name must
  // therefore belong to a single handler.
  if (handleApacheServerPost(w, r, role, mpm)) return true;
  if (handleApacheConfigPost(w, r)) return true;
  if (handleApachePHPPost(w, r)) return true;
  // The firewall comes last and its result is final: false here makes the caller render the page.
  return handleApacheWAFPost(w, r, r.FormValue("action"), set(r, "enabled"));
}

// Starts the work as a job and answers with the page that follows it. For formTab "ssl" the
// address is "/app/apache?tab=security&job=" plus the ID; "php" and "waf" have pages of their own.
void ApachePage::startApacheJob(httpd::ResponseWriter& w, httpd::Request& r, std::string title,
                                std::string_view formTab, job::Work work) {
  // The job has to start before the address is built, since its ID is part of it.
  auto j = deps.jobs.Start(title, std::move(work));
  std::string url;
  if (formTab == "php") {
    url = "/app/php?tab=handlers&job=" + j->ID;
  } else if (formTab == "waf") {
    url = "/app/waf?job=" + j->ID;
  } else {
    url = "/app/apache?tab=" + resolveApacheTab(formTab) + "&job=" + j->ID;
  }
  jobResponse(w, r, j->ID, url);
}

bool ApachePage::handleApacheServerPost(httpd::ResponseWriter& w, httpd::Request& r,
                                        const webstack::Role& role, const std::string& mpm) {
  std::string action = r.FormValue("action");
  if (action == "apachemods") {
    std::vector<std::string> selected = postedModules(r);
    // A copy taken at the time of the post. The work captures this, the selection, mpm and role by
    // value and does not touch the request, which may be gone when the job runs.
    config::PHPHandlers php = deps.cfg.Get()->Web.PHP;
    startApacheJob(w, r, "Apply Apache modules", "overview",
                   [this, selected, mpm, role, php](job::Job& log) -> base::Result<void> {
                     // An empty slot ends the job with a readable error; calling an empty
                     // std::function would throw.
                     if (!deps.tk.applyModules) return base::Err(webstack::notInstalled());
                     // Derived from the stored PHP handler settings, not from the form, and passed
                     // along with the selection. Without the slot the set is empty.
                     std::set<std::string> allowed =
                         deps.tk.handlerAllowed
                             ? deps.tk.handlerAllowed(php.CGIEnabled, php.ITKEnabled,
                                                      php.ModPHPVersion)
                             : std::set<std::string>{};
                     return deps.tk.applyModules(selected, mpm, role, allowed, log);
                   });
    return true;
  }
  if (action == "apacheextra") {
    std::string extra = r.FormValue("extra");
    (void)deps.cfg.Update([&](config::Config& c) { c.Web.ApacheExtra = extra; });
    // The text is put into the configuration before the job starts, and the job gets its own copy,
    // so a second post cannot change what this one applies.
    startApacheJob(w, r, "Apply Apache directives", "directives",
                   [this, extra](job::Job& log) -> base::Result<void> {
                     if (!deps.tk.applyExtra) return base::Err(webstack::notInstalled());
                     return deps.tk.applyExtra(extra, log);
                   });
    return true;
  }
  return false;
}

// Handles the nine drop-in actions by way of kDropins. For example, "ssl" with the switch on
// stores the parsed TLS table, sets SSL.On and starts "Apply TLS hardening", whose answer returns
// to the security tab.
bool ApachePage::handleApacheConfigPost(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string action = r.FormValue("action");
  const DropinAction* found = nullptr;
  for (const DropinAction& d : kDropins)
    if (d.action == action) found = &d;
  // Not a drop-in action: nothing has been stored or written yet, so the next handler can take the
  // request.
  if (!found) return false;
  bool on = set(r, "enabled");
  (void)deps.cfg.Update([&](config::Config& c) {
    // The form's values are stored only when switching on. Switching off changes the flag alone,
    // so the earlier values are still there when the setting is turned on again.
    if (on) found->store(c.Web.Apache, r);
    *dropinSwitch(c.Web.Apache, action) = on;
  });
  // Read after the update so that it holds the new table and switch, and copied so that a later
  // change does not reach the running job.
  config::ApacheSettings stored = deps.cfg.Get()->Web.Apache;
  startApacheJob(w, r, std::string(found->title), found->formTab,
                 [this, action, stored](job::Job& log) -> base::Result<void> {
                   if (!deps.tk.applyDropin) return base::Err(webstack::notInstalled());
                   return deps.tk.applyDropin(action, stored, log);
                 });
  return true;
}

// Picks the version in three steps: the posted one, else the first that the toolkit lists as
// available, else "8.3". The result is never empty unless the list itself starts with an empty
// entry.
std::string ApachePage::apacheModPHPVersion(httpd::Request& r) {
  std::string v(base::TrimSpace(r.FormValue("mod_php_version")));
  if (!v.empty()) return v;
  std::vector<std::string> avail =
      deps.tk.availableModPHP ? deps.tk.availableModPHP() : std::vector<std::string>{};
  return avail.empty() ? "8.3" : avail.front();
}

// Both handler switches are stored first and applied by a job afterwards, whose answer leads back
// to the handlers tab of the PHP page.
bool ApachePage::handleApachePHPPost(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string action = r.FormValue("action");
  bool on = set(r, "enabled");
  if (action == "phpcgi") {
    (void)deps.cfg.Update([&](config::Config& c) { c.Web.PHP.CGIEnabled = on; });
    startApacheJob(w, r, "Apply CGI handler", "php",
                   [this, on](job::Job& log) { return applyCGIHandlerJob(on, log); });
    return true;
  }
  if (action == "phpitk") {
    // A version is worked out only when switching on.
    std::string version = on ? apacheModPHPVersion(r) : "";
    (void)deps.cfg.Update([&](config::Config& c) {
      c.Web.PHP.ITKEnabled = on;
      // Switching off keeps the stored version, which the job still needs and a later switch-on
      // form can show.
      if (on) c.Web.PHP.ModPHPVersion = version;
    });
    // Switching off passes the stored version, so the job names the one last chosen and not
    // whatever the form held.
    if (!on) version = deps.cfg.Get()->Web.PHP.ModPHPVersion;
    startApacheJob(w, r, "Apply ITK handler", "php", [this, on, version](job::Job& log) {
      return applyITKHandlerJob(on, version, log);
    });
    return true;
  }
  return false;
}

// Runs two steps, the handler in Apache and the web configuration of the sites, in an order that
// depends on the direction. Each step is a lambda so that both orders share the same checks.
base::Result<void> ApachePage::applyCGIHandlerJob(bool on, base::Writer& log) {
  auto toolkit = [&]() -> base::Result<void> {
    if (!deps.tk.applyCGI) return base::Err(webstack::notInstalled());
    return deps.tk.applyCGI(on, log);
  };
  auto web = [&]() -> base::Result<void> {
    if (!deps.applyWeb) return base::Err("the web configuration cannot be applied here");
    return deps.applyWeb(log);
  };
  // Sites are rendered for the handler only once Apache can run it, and stop using it before
  // Apache loses it.
  if (on) {
    // TRY returns on failure, so if Apache cannot get the handler the sites are not rendered for
    // it.
    TRY(toolkit());
    return web();
  }
  // If the sites cannot be moved off the handler, Apache keeps it, and they go on having what they
  // were rendered for.
  TRY(web());
  return toolkit();
}

// Keeps the same order rule as applyCGIHandlerJob; only the toolkit step differs, as it also needs
// the PHP version.
base::Result<void> ApachePage::applyITKHandlerJob(bool on, std::string version, base::Writer& log) {
  auto toolkit = [&]() -> base::Result<void> {
    if (!deps.tk.applyITK) return base::Err(webstack::notInstalled());
    return deps.tk.applyITK(on, version, log);
  };
  auto web = [&]() -> base::Result<void> {
    if (!deps.applyWeb) return base::Err("the web configuration cannot be applied here");
    return deps.applyWeb(log);
  };
  // Switching on changes Apache first, switching off changes the sites first, and a failed first
  // step stops the second.
  if (on) {
    TRY(toolkit());
    return web();
  }
  TRY(web());
  return toolkit();
}

// Sorts the modules into the lists of the view: Required and Managed are shown as text, Optional
// becomes the form. The order of the tests matters: a locked module is listed as required even
// when it belongs to the role group or has settings.
void ApachePage::renderApacheModules(const i18n::Catalog& T, const std::string& mpm,
                                     const webstack::Role& role, ApacheModulesView& v) {
  if (!deps.tk.modulesFor) return;
  for (const webstack::ApacheModuleInfo& m : deps.tk.modulesFor(mpm, role)) {
    std::string key = "apa.mod." + m.Key;
    std::string desc = T.T(key);
    // A text equal to its key is taken as missing from the catalog, and the module's own
    // description is used instead.
    if (desc == key) desc = m.Desc;
    if (m.Locked) {
      v.Required.push_back({m.Title, desc, T.T("apa.status_enabled_required")});
    } else if (m.Group == "role") {
      // Modules the role does not need are hidden. "ssl" and "remoteip" are left out because
      // buildView gives them rows under Configurable when the role shows them.
      if (m.Relevance == "not-needed" || m.Key == "ssl" || m.Key == "remoteip") continue;
      v.Managed.push_back(
          {m.Title, desc, T.T(m.Enabled ? "apa.status_enabled_managed" : "apa.status_managed")});
    } else if (!m.Settings.empty()) {
      // Modules with settings get no switch here, so the module form does not compete with the
      // form that holds their settings.
      continue;
    } else if (!webstack::ModuleOnForm(m)) {
      v.Required.push_back({m.Title, desc, T.T("apa.status_enabled_recommended")});
    } else {
      // Only these rows have switches, and their Key is what the form posts as "mod". NeedsInstall
      // is set when a package is named but the module is not available yet.
      v.Optional.push_back({.Key = m.Key,
                            .Title = m.Title,
                            .Desc = desc,
                            .Enabled = m.Enabled,
                            .NeedsInstall = !m.Package.empty() && !m.Available});
    }
  }
}

// Collects everything the templates of both pages need from the configuration, the toolkit, the
// query and the catalog. It changes nothing on the host; apachePage adds the refused choice
// afterwards.
ApacheModulesView ApachePage::buildView(httpd::Request& r, const i18n::Catalog& T,
                                        const webstack::Role& role, const std::string& mpm) {
  auto c = deps.cfg.Get();
  httpd::Values q = r.URL.Query();
  ApacheModulesView v;
  // Holds without another check, since apachePreflight has answered the request already when
  // Apache is not installed.
  v.Installed = true;
  std::string jobID(base::TrimSpace(q.Get("job")));
  // A missing or unknown job ID is no error; the job fields just stay empty.
  if (auto j = jobID.empty() ? nullptr : deps.jobs.Get(jobID)) {
    v.JobID = j->ID;
    v.JobTitle = j->Title;
  }
  v.S = c->Web.Apache;
  std::tie(v.BackendPort, v.BackendTLSPort) = webrender::WebApplier::backendPorts(*c);
  // A stored port of 0 means the default 8443.
  int64_t cfgTLS = c->Web.BackendTLSPort == 0 ? 8443 : c->Web.BackendTLSPort;
  // The note appears only when the port in use differs from the configured one. With 0 stored and
  // 8444 returned by backendPorts, it names 8444 as the new port and 8443 as the configured one.
  if (v.BackendTLSPort != cfgTLS) {
    std::string newport = std::to_string(v.BackendTLSPort), cfgport = std::to_string(cfgTLS),
                panelport = std::to_string(webrender::WebApplier::panelPortNum(*c));
    v.PortNote =
        T.T("apa.port_note", {"newport", newport, "cfgport", cfgport, "panelport", panelport});
  }
  v.Running = deps.tk.running && deps.tk.running();
  if (deps.tk.version) v.Version = deps.tk.version();
  v.MPM = v.CurrentMPM = mpm;
  v.MPMs = webstack::MPMNames();
  // A role other than these three leaves the text empty.
  if (role == "public") v.Role = T.T("apa.role_public");
  if (role == "backend-plain") v.Role = T.T("apa.role_backend_plain");
  if (role == "backend-tls") v.Role = T.T("apa.role_backend_tls");
  v.ActiveTab = resolveApacheTab(q.Get("tab"));
  v.IsBackend = role == "backend-plain" || role == "backend-tls";
  v.BackendRole = v.Role;
  v.ShowTLSPort = role == "backend-tls";
  // Public shows the TLS and client IP settings, "backend-tls" the TLS settings and port, and
  // "backend-plain" none of these. The two backend roles get a text on the real client address
  // instead.
  v.ShowSSL = role == "public" || role == "backend-tls";
  v.ShowRemoteIP = role == "public";
  if (role == "backend-plain") v.RealIPHow = T.T("apa.realip_backend_plain");
  if (role == "backend-tls") v.RealIPHow = T.T("apa.realip_backend_tls");
  v.PHPCGIEnabled = c->Web.PHP.CGIEnabled;
  v.PHPITKEnabled = c->Web.PHP.ITKEnabled;
  v.ModPHPVersion = c->Web.PHP.ModPHPVersion;
  if (deps.tk.availableModPHP) v.ModPHPVersions = deps.tk.availableModPHP();
  // Tests the slot before the call, so a toolkit without it reads as not enabled.
  v.SecEnabled = deps.tk.secEnabled && deps.tk.secEnabled();
  v.SecAvailable = deps.tk.secAvailable && deps.tk.secAvailable();
  v.CRSAvailable = deps.tk.crsAvailable && deps.tk.crsAvailable();
  v.ApacheExtra = c->Web.ApacheExtra;
  renderApacheModules(T, mpm, role, v);

  // Refers to the copy in the view, so the rows match the settings the forms show.
  const config::ApacheSettings& a = v.S;
  // One line per settings form: shown depends on the role, on is the badge. "waf" has no table in
  // ApacheSettings, so its state comes from the host's security module.
  struct Row {
    std::string_view tab;
    bool shown, on;
  } rows[] = {
      {"headers", true, a.Headers.On},   {"compression", true, a.Compression.On},
      {"cache", true, a.Cache.On},       {"ssl", v.ShowSSL, a.SSL.On},
      {"timeouts", true, a.Timeouts.On}, {"remoteip", v.ShowRemoteIP, a.RemoteIP.On},
      {"status", true, a.Status.On},     {"evasive", true, a.Evasive.On},
      {"waf", true, v.SecEnabled},
  };
  for (const Row& row : rows) {
    if (!row.shown) continue;
    std::string tab(row.tab);
    // The tab name is part of the catalog keys: "ssl" looks up "apa.cfg_ssl_title" and
    // "apa.cfg_ssl_desc". A new row therefore needs both texts.
    v.Configurable.push_back({.Tab = tab,
                              .Title = T.T("apa.cfg_" + tab + "_title"),
                              .Desc = T.T("apa.cfg_" + tab + "_desc"),
                              .Enabled = row.on});
  }
  // Runs last, on a view whose module and firewall flags are already set.
  fillWAFView(v);
  return v;
}

}  // namespace panel::server
