// The server profile: the web module's arrangements with install, switch and uninstall jobs,
// the repair of the whole web configuration, Apache's process-model switch, the shared view of
// every web stack page and the POST dispatcher of "/app/stack".

#include "internal/server/webstack/stack.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/webrender/defaults.h"
#include "internal/webrender/webapply.h"
#include "internal/webstack/detect.h"

namespace panel::server {
namespace {

constexpr std::string_view kStackPage = "/app/stack";
constexpr size_t kImpactShown = 12;

// A settings record as a template map under its field names.
struct FieldsToMap {
  // Filled while the record's fields() calls the operator below with each field's name and a
  // reference to its value.
  tmpl::Map out;
  template <class T, class... Opt>
  void operator()(const char* name, T& value, const char*, Opt&&...) {
    // Picks the conversion at compile time. Flags, 64-bit integers and strings are stored
    // directly; a type that matches no branch before the last must itself have fields(), so
    // adding, say, a plain int to a record fails to compile here.
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t> ||
                  std::is_same_v<T, std::string>) {
      out[name] = value;
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      tmpl::List l(value.begin(), value.end());
      out[name] = std::move(l);
    } else {
      // A nested record gets a visitor of its own, so its fields land in a map under its name and
      // cannot overwrite the outer ones.
      FieldsToMap inner;
      value.fields(inner);
      out[name] = std::move(inner.out);
    }
  }
};

// Takes the record by value on purpose: from a const record the visitor would deduce types such as
// const bool, which match none of its is_same tests.
template <class T>
tmpl::Value fieldsValue(T value) {
  FieldsToMap m;
  value.fields(m);
  return std::move(m.out);
}

tmpl::List textList(const std::vector<std::string>& items) {
  return tmpl::List(items.begin(), items.end());
}

// Turns a variant key into the form the catalog keys use: "nginx-apache" becomes "nginx_apache",
// which gives "stk.var_nginx_apache_title".
std::string dashes(std::string key) {
  std::replace(key.begin(), key.end(), '-', '_');
  return key;
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& s : items) {
    // The test is on the text so far, not on the position, so empty items at the front add no
    // separator.
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

// Rebuilds the view as nested maps and lists. The template gets just the keys written here, so a
// new field of StackView needs an entry in this function as well.
tmpl::Value ToValue(const StackView& v) {
  tmpl::List modules;
  for (const StackModule& m : v.Modules) {
    tmpl::List variants;
    for (const StackVariant& s : m.Variants) {
      tmpl::List traits;
      for (const StackTraitRow& t : s.Traits)
        traits.push_back(tmpl::Map{{"Label", t.Label}, {"Value", t.Value}});
      variants.push_back(tmpl::Map{{"Key", s.Key},
                                   {"Title", s.Title},
                                   {"Desc", s.Desc},
                                   {"Packages", s.Packages},
                                   {"Traits", std::move(traits)},
                                   {"Active", s.Active}});
    }
    modules.push_back(tmpl::Map{{"Key", m.Key},
                                {"Title", m.Title},
                                {"Desc", m.Desc},
                                {"Installed", m.Installed},
                                {"Current", m.Current},
                                {"Variants", std::move(variants)},
                                {"Impact", textList(m.Impact)},
                                {"ImpactMore", m.ImpactMore}});
  }
  tmpl::List errors;
  for (const ErrorPageView& e : v.ErrorPages)
    errors.push_back(tmpl::Map{{"Code", e.Code}, {"Title", e.Title}, {"HTML", e.HTML}});
  // fieldsValue emits whatever fields() visits, secrets included. The password and the hash are
  // therefore cleared on copies before the conversion; the template learns from HAProxyPassSet and
  // TraefikPassSet whether they are set.
  config::HAProxySettings haproxy = v.HAProxy;
  haproxy.StatsPass.clear();
  config::TraefikSettings traefik = v.Traefik;
  traefik.DashboardPassHash.clear();
  return tmpl::Map{{"Modules", std::move(modules)},
                   {"JobID", v.JobID},
                   {"JobTitle", v.JobTitle},
                   {"Err", v.Err},
                   {"Installed", v.Installed},
                   {"HasApache", v.HasApache},
                   {"HasNginx", v.HasNginx},
                   {"MPM", v.MPM},
                   {"MPMs", textList(v.MPMs)},
                   {"IndexHTML", v.IndexHTML},
                   {"NotFoundHTML", v.NotFoundHTML},
                   {"SuspendedHTML", v.SuspendedHTML},
                   {"ErrorPages", std::move(errors)},
                   {"ActiveTab", v.ActiveTab},
                   {"ActiveCode", v.ActiveCode},
                   {"Saved", v.Saved},
                   {"DefaultMode", v.DefaultMode},
                   {"Nginx", fieldsValue(v.Nginx)},
                   {"IsBackend", v.IsBackend},
                   {"BackendRole", v.BackendRole},
                   {"RealIPHow", v.RealIPHow},
                   {"ShowTLSPort", v.ShowTLSPort},
                   {"BackendPort", v.BackendPort},
                   {"BackendTLSPort", v.BackendTLSPort},
                   {"Traefik", fieldsValue(traefik)},
                   {"TraefikPassSet", v.TraefikPassSet},
                   {"TraefikDashPort", v.TraefikDashPort},
                   {"HAProxy", fieldsValue(haproxy)},
                   {"HAProxyPassSet", v.HAProxyPassSet},
                   {"DefaultIP", v.DefaultIP},
                   {"DefaultHost", v.DefaultHost},
                   {"DefaultNS", v.DefaultNS},
                   {"Hostname", v.Hostname},
                   {"ServerIPs", textList(v.ServerIPs)},
                   {"NSHosts", textList(v.NSHosts)}};
}

// Finds the variant's row and turns it into four label and value pairs. The table has to follow
// the variant keys of the web module: a key without a row gets no traits.
std::vector<StackTraitRow> webStackTraits(std::string_view variant, const web::Translate& T) {
  struct Row {
    std::string_view key, front, php, htaccess, tls;
  };
  // htaccess and tls name catalog keys; the other columns are shown as they stand.
  static constexpr Row kRows[] = {
      {"nginx", "Nginx", "PHP-FPM", "stk.val_no", ""},
      {"apache", "Apache", "mod_php / FPM", "stk.val_yes", ""},
      {"nginx-apache", "Nginx", "Apache", "stk.val_yes", ""},
      {"haproxy-apache", "HAProxy", "Apache", "stk.val_yes", "stk.val_passthrough"},
      {"traefik-apache", "Traefik", "Apache", "stk.val_yes", "stk.val_auto_traefik"},
  };
  for (const Row& row : kRows) {
    if (row.key != variant) continue;
    // An empty tls column means that TLS ends at the front server: "nginx-apache" shows "Nginx",
    // while "haproxy-apache" shows the text of "stk.val_passthrough".
    std::string tls = row.tls.empty() ? std::string(row.front) : T(row.tls);
    return {{T("stk.trait_frontend"), std::string(row.front)},
            {"PHP", std::string(row.php)},
            {".htaccess", T(row.htaccess)},
            {T("stk.trait_tls_ends"), tls}};
  }
  // Reached for variants of other modules too, since buildStackModules asks for each variant it
  // lists.
  return {};
}

int64_t traefikDashPort(int64_t backendPort, int64_t backendTLSPort) {
  int64_t port = 8080;
  // Steps up one port at a time. With backend ports 8080 and 8081 the result is 8082; with 8081
  // and 8082 it stays 8080.
  while (port == backendPort || port == backendTLSPort || port == 80 || port == 443 || port == 8443)
    ++port;
  return port;
}

std::pair<std::vector<std::string>, int64_t> impactOf(std::vector<std::string> domains) {
  // Sorting comes before the cut, so the names shown do not depend on the order in which the sites
  // were listed.
  std::sort(domains.begin(), domains.end());
  int64_t more = 0;
  if (domains.size() > kImpactShown) {
    // Counted before resize drops the tail: 15 domains give 12 names and 3 more, exactly 12 give 0
    // more.
    more = static_cast<int64_t>(domains.size() - kImpactShown);
    domains.resize(kImpactShown);
  }
  return {std::move(domains), more};
}

// Writes *code only on success, so a caller can preset a default; buildStackView relies on this to
// keep 404 for a missing or unknown code.
bool errorPageCode(std::string_view text, int64_t* code) {
  std::string_view t = base::TrimSpace(text);
  int64_t n = atoiOr(t, -1);
  if (t.empty() || !webstack::ErrorReasons.count(static_cast<int>(n))) return false;
  *code = n;
  return true;
}

// Returns a reference into the catalog. findModule hands out pointers into it and install jobs
// keep such a reference, so the catalog must outlive the jobs and must not be changed while they
// run.
const std::vector<webstack::Module>& StackPage::modules() const {
  return deps.modules ? *deps.modules : webstack::Modules();
}

const webstack::Module* StackPage::findModule(std::string_view key) const {
  for (const webstack::Module& m : modules())
    if (m.Key == key) return &m;
  return nullptr;
}

std::vector<StackModule> StackPage::buildStackModules(const web::Translate& T) {
  std::vector<StackModule> out;
  for (const webstack::Module& mod : modules()) {
    StackModule m;
    m.Key = mod.Key;
    m.Title = T("stk.mod_" + mod.Key + "_title");
    m.Desc = T("stk.mod_" + mod.Key + "_desc");
    // A status exists only for an installed module; without one, Installed stays false and Current
    // empty.
    if (auto manifest = deps.engine.Status(mod.Key)) {
      m.Installed = true;
      m.Current = manifest->Variant;
      // Only the web module's removal takes sites down.
      if (mod.Key == "web")
        std::tie(m.Impact, m.ImpactMore) =
            impactOf(deps.siteDomains ? deps.siteDomains() : std::vector<std::string>{});
    }
    for (const webstack::Variant& var : mod.Variants) {
      StackVariant v;
      v.Key = var.Key;
      v.Title = T("stk.var_" + dashes(var.Key) + "_title");
      v.Desc = T("stk.var_" + dashes(var.Key) + "_desc");
      v.Packages = joined(var.Packages, ", ");
      v.Traits = webStackTraits(var.Key, T);
      // Compares with the variant the engine recorded, so at most the recorded one is marked, and
      // none while the module is not installed.
      v.Active = m.Installed && m.Current == var.Key;
      m.Variants.push_back(std::move(v));
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::string StackPage::readPage(std::string_view name, const std::string& builtin) const {
  auto text = base::ReadFile(deps.cfg.Get()->Root() + "/etc/web/" + std::string(name) + ".html");
  // The fallback depends on whether the read succeeded, not on the content: an empty override file
  // gives an empty page, not the builtin one.
  return text ? *text : builtin;
}

// Gathers the state of the whole page from the query, the engine, the config and the host hooks.
// Hooks that are not set count as "not installed" or leave their field empty, so the page renders
// with a partial StackDeps.
StackView StackPage::buildStackView(httpd::Request& r, const web::Translate& T) {
  auto c = deps.cfg.Get();
  httpd::Values q = r.URL.Query();
  StackView v;
  v.Modules = buildStackModules(T);
  std::string jobID(base::TrimSpace(q.Get("job")));
  // An empty or unknown id leaves JobID empty, and the id shown comes from the job found, not from
  // the query.
  if (auto j = jobID.empty() ? nullptr : deps.jobs.Get(jobID)) {
    v.JobID = j->ID;
    v.JobTitle = j->Title;
  }
  v.HasApache = deps.apacheInstalled && deps.apacheInstalled();
  v.HasNginx = deps.nginxInstalled && deps.nginxInstalled();
  v.Installed = v.HasApache || v.HasNginx;
  if (deps.currentMPM) v.MPM = deps.currentMPM();
  v.MPMs = {"event", "worker", "prefork"};
  v.IndexHTML = readPage("index", webrender::BuiltinIndexPage());
  v.NotFoundHTML = readPage("notfound", webrender::BuiltinNotFoundPage());
  v.SuspendedHTML = readPage("suspended", webrender::BuiltinSuspendedPage());
  for (int code : webstack::ErrorCodes) {
    v.ErrorPages.push_back(
        {.Code = code,
         .Title = T(fmt::format("spg.err_title_{}", code)),
         .HTML = readPage(fmt::format("error-{}", code), webstack::DefaultErrorPage(code))});
  }
  std::string tab = q.Get("tab");
  static const std::vector<std::string_view> kTabs = {"nginx", "apache", "errors", "default",
                                                      "defaultsite"};
  // The requested text is used only when it is in the list; anything else, including no tab at
  // all, opens "stack".
  v.ActiveTab = std::find(kTabs.begin(), kTabs.end(), tab) != kTabs.end() ? tab : "stack";
  if (int64_t code = 0; errorPageCode(q.Get("code"), &code)) v.ActiveCode = code;
  v.Saved = q.Get("saved") == "1";
  v.DefaultMode = c->Web.DefaultMode.empty() ? "placeholder" : c->Web.DefaultMode;
  v.Nginx = c->Web.Nginx;
  // The defaults go into the view's copy; the config keeps its empty or zero value.
  if (v.Nginx.WorkerProcesses.empty()) v.Nginx.WorkerProcesses = "auto";
  if (v.Nginx.WorkerConnections == 0) v.Nginx.WorkerConnections = 4096;

  std::string variant;
  if (auto m = deps.engine.Status("web")) variant = m->Variant;
  // The role follows the recorded variant, not the programs found on the host. Plain "nginx" and
  // "apache" match neither branch and leave IsBackend false.
  if (variant == "nginx-apache" || variant == "traefik-apache") {
    v.IsBackend = true;
    v.BackendRole = T("stk.role_backend_plain");
    v.RealIPHow = T("stk.realip_backend_plain");
  } else if (variant == "haproxy-apache") {
    v.IsBackend = true;
    // Only here does TLS pass through the front server, as webStackTraits states, so Apache needs
    // a TLS port of its own.
    v.ShowTLSPort = true;
    v.BackendRole = T("stk.role_backend_tls");
    v.RealIPHow = T("stk.realip_backend_tls");
  }
  // Filled for every variant, and needed before traefikDashPort below, which must avoid both
  // ports.
  std::tie(v.BackendPort, v.BackendTLSPort) = webrender::WebApplier::backendPorts(*c);
  v.Traefik = c->Web.Traefik;
  if (v.Traefik.LogLevel.empty()) v.Traefik.LogLevel = "ERROR";
  // Taken from the stored hash, because ToValue blanks the secret later.
  v.TraefikPassSet = !v.Traefik.DashboardPassHash.empty();
  v.TraefikDashPort = traefikDashPort(v.BackendPort, v.BackendTLSPort);
  v.HAProxy = c->Web.HAProxy;
  v.HAProxyPassSet = !c->Web.HAProxy.StatsPass.empty();
  v.DefaultIP = c->Web.DefaultIP;
  v.DefaultHost = c->Web.DefaultHostname;
  v.DefaultNS = c->Web.DefaultNS;
  v.Hostname = c->Panel.Hostname;
  if (deps.serverIPs) v.ServerIPs = deps.serverIPs();
  if (deps.nsHosts) v.NSHosts = deps.nsHosts();
  return v;
}

std::shared_ptr<job::Job> StackPage::startWebJob(std::string title, job::Work work) {
  return deps.jobs.StartRef(title, "web", std::move(work));
}

std::shared_ptr<job::Job> StackPage::startRefusedJob(std::string title, std::string why,
                                                     std::string msg) {
  return startWebJob(
      std::move(title),
      [why = std::move(why), msg = std::move(msg)](job::Job& log) -> base::Result<void> {
        (void)log.Write(why + " — settings NOT applied:\n" + msg + "\n");
        // msg is passed as an argument, not as the format, since checker output may contain
        // braces.
        return base::Err("{}", msg);
      });
}

job::Work StackPage::applyWebWork() {
  // The work holds this, so the page object must outlive the jobs it starts.
  return [this](job::Job& j) -> base::Result<void> {
    // Calling an empty std::function would throw; this way the job ends as failed with a readable
    // reason.
    if (!deps.applyWeb) return base::Err("the web configuration cannot be applied here");
    return deps.applyWeb(j);
  };
}

void StackPage::handleStack(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  // Stands before the method check, so it covers the page and every posted action alike.
  if (!page.IsAdmin) return httpd::Error(w, "forbidden", 403);
  if (r.Method != "POST") return renderStack(w, r, "", std::move(page));
  // Must run before the action is read, and a body that cannot be parsed gets a 400 without
  // reaching any handler.
  if (!r.ParseForm()) return httpd::Error(w, "bad form", 400);
  std::string action = r.FormValue("action");
  if (action == "mpm") return stackSetMPM(w, r);
  if (action == "rebuild-web") return stackRebuildWeb(w, r);
  if (action == "nginxsettings") return stackNginxSettings(w, r);
  if (action == "traefiksettings") return stackTraefikSettings(w, r);
  if (action == "haproxysettings") return stackHAProxySettings(w, r);
  if (action == "backendport") return stackBackendPort(w, r);
  if (action == "defaultmode") return stackDefaultMode(w, r);
  if (action == "savedefault" || action == "resetdefault")
    return stackSaveDefault(w, r, action == "resetdefault");
  if (action == "savenotfound" || action == "resetnotfound" || action == "savesuspended" ||
      action == "resetsuspended")
    return stackDocPage(w, r, action);
  if (action == "saveerror" || action == "reseterror")
    return stackErrorPage(w, r, action == "reseterror");
  // Comes last because install and uninstall are told apart by "module" and "action" together. An
  // action nobody took falls through to the plain page.
  if (stackModuleAction(w, r, page)) return;
  renderStack(w, r, "", std::move(page));
}

bool StackPage::stackModuleAction(httpd::ResponseWriter& w, httpd::Request& r,
                                  const web::Page& page) {
  // Returning false tells handleStack that nothing was sent yet and it has to render; true means
  // the reply is complete.
  const webstack::Module* mod = findModule(r.FormValue("module"));
  if (!mod) return false;
  std::string action = r.FormValue("action");
  if (action == "uninstall") {
    // An empty message means the password was confirmed. Otherwise the page is rendered with the
    // message and no job starts. Install does not ask for a password.
    if (std::string msg = confirmAdminPassword(r, page, deps.checkPassword); !msg.empty()) {
      renderStack(w, r, msg, page);
      return true;
    }
  }
  std::string id = startStackJob(action, r.FormValue("variant"), *mod);
  // startStackJob gives an empty id for an action it does not know.
  if (id.empty()) return false;
  jobResponse(w, r, id, std::string(kStackPage) + "?tab=stack&job=" + id);
  return true;
}

std::string StackPage::startStackJob(std::string_view action, std::string_view variant,
                                     const webstack::Module& module) {
  const std::string& title = module.Title;
  if (action == "install") {
    // The variant is copied into a string because the job may run after the request's text is
    // gone; the module is held by reference, as it lives in the catalog.
    std::string key(variant);
    auto j = startWebJob(fmt::format("Install {}: {}", title, key),
                         [this, &module, key](job::Job& log) -> base::Result<void> {
                           if (module.Key != "web") {
                             // Other modules are installed without the serving step, which applies
                             // the web configuration.
                             TRY(deps.engine.Install(module, key, log));
                             return {};
                           }
                           // The variant becomes current only once its servers serve.
                           auto serving = [this, &log](base::Writer&) -> base::Result<void> {
                             // The callback is handed only a Writer, while applyWebWork needs the
                             // Job, so the captured log is used instead. A failed apply is
                             // returned to Install as the step's error.
                             return applyWebWork()(log);
                           };
                           TRY(deps.engine.Install(module, key, log, serving));
                           return {};
                         });
    return j->ID;
  }
  if (action == "uninstall") {
    std::string key = module.Key;
    auto j = startWebJob(fmt::format("Uninstall {}", title),
                         [this, key](job::Job& log) { return deps.engine.Uninstall(key, log); });
    return j->ID;
  }
  // No job was started; the caller tests for the empty id.
  return "";
}

void StackPage::stackRebuildWeb(httpd::ResponseWriter& w, httpd::Request& r) {
  // Shares the lane name "web" with the jobs of startWebJob, but starts through StartRefOnce.
  auto j = deps.jobs.StartRefOnce("Rebuild web configuration", "web", applyWebWork());
  jobResponse(w, r, j->ID, std::string(kStackPage) + "?tab=stack&job=" + j->ID);
}

void StackPage::stackSetMPM(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string mpm = r.FormValue("mpm");
  auto j = startWebJob("Apache: set MPM " + mpm, [this, mpm](job::Job& log) -> base::Result<void> {
    // Checked inside the work, so a missing hook shows up as a failed job with this text rather
    // than as a request error.
    if (!deps.setMPM) return base::Err("Apache is not installed");
    return deps.setMPM(mpm, log);
  });
  // Leads to the Apache page, unlike the other jobs here, which return to the "stack" tab.
  jobResponse(w, r, j->ID, "/app/apache?job=" + j->ID);
}

void StackPage::renderStack(httpd::ResponseWriter& w, httpd::Request& r, std::string_view err,
                            web::Page page) {
  auto catalog = i18n::For(page.Lang);
  // The lambda refers to the local catalog, which is fine because buildStackView uses the
  // translator only during the call.
  StackView view = buildStackView(r, [&catalog](std::string_view key) { return catalog->T(key); });
  if (view.Saved) page.Flash = "Saved.";
  view.Err = std::string(err);
  // The body has to go through ToValue, since the view itself still holds the HAProxy password and
  // the Traefik hash.
  page.Body = ToValue(view);
  deps.kit.render(w, "stack", page);
}

}  // namespace panel::server
