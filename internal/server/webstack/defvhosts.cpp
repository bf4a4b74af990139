// The default site and the system pages: where requests for names no site serves go, the
// placeholder, not-found, suspended and error pages (an override under "etc/web" of the root,
// published into the default document root), their preview, and the old "System pages"
// address, which only sends into this page.

#include <fmt/format.h>
#include <unistd.h>

#include <string>

#include "internal/base/error.h"
#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/server/webstack/stack.h"
#include "internal/webrender/defaults.h"
#include "internal/webrender/webapply.h"
#include "internal/webstack/detect.h"

namespace panel::server {
namespace {

tmpl::List textList(const std::vector<std::string>& items) {
  return tmpl::List(items.begin(), items.end());
}

// The page name of a not-found or suspended page action.
std::string docPageName(std::string_view action) {
  // Anything that does not contain "suspended" counts as notfound. The result serves as the
  // override's file name, the tab in the address and part of the job's title, so the three have to
  // stay the same word.
  return action.find("suspended") != std::string_view::npos ? "suspended" : "notfound";
}

}  // namespace

// The result is one of the five known tabs, whatever the query holds: " default " is trimmed and
// mapped to "stub", while an empty or unknown value gives "targets".
std::string defSiteTab(std::string_view tab) {
  std::string t(base::TrimSpace(tab));
  if (t == "default") t = "stub";
  for (std::string_view known : {"targets", "stub", "notfound", "suspended", "errors"})
    if (t == known) return t;
  return "targets";
}

// The job's ID and title are lifted out of Pages to the top level as well, so the template can
// read them in either place. The keys are the names the template looks up and must change together
// with it.
tmpl::Value ToValue(const DefVhostsView& v) {
  return tmpl::Map{{"Installed", v.Installed},       {"ActiveTab", v.ActiveTab},
                   {"DefaultMode", v.DefaultMode},   {"DefaultIP", v.DefaultIP},
                   {"DefaultHost", v.DefaultHost},   {"DefaultNS", v.DefaultNS},
                   {"ForceHTTPS", v.ForceHTTPS},     {"Hostname", v.Hostname},
                   {"NSHosts", textList(v.NSHosts)}, {"ServerIPs", textList(v.ServerIPs)},
                   {"Pages", ToValue(v.Pages)},      {"JobID", v.Pages.JobID},
                   {"JobTitle", v.Pages.JobTitle}};
}

// The page is taken by value because its flash text and body are filled in here before rendering.
void StackPage::handleDefaultVhosts(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  if (!page.IsAdmin) return httpd::Error(w, "forbidden", 403);
  auto catalog = i18n::For(page.Lang);
  // One snapshot supplies all the fields read from c below, so an update arriving meanwhile cannot
  // mix old and new values among them.
  auto c = deps.cfg.Get();
  DefVhostsView v;
  v.Pages = buildStackView(r, [&catalog](std::string_view key) { return catalog->T(key); });
  // Either proxy alone is enough to count as installed. The two hooks are optional and are tested
  // first, because calling an empty std::function throws.
  v.Installed = v.Pages.Installed || (deps.haproxyInstalled && deps.haproxyInstalled()) ||
                (deps.traefikInstalled && deps.traefikInstalled());
  v.ActiveTab = defSiteTab(r.URL.Query().Get("tab"));
  v.DefaultMode = v.Pages.DefaultMode;
  v.DefaultIP = c->Web.DefaultIP;
  v.DefaultHost = c->Web.DefaultHostname;
  v.DefaultNS = c->Web.DefaultNS;
  v.ForceHTTPS = c->Web.DefaultForceHTTPS;
  v.Hostname = c->Panel.Hostname;
  v.NSHosts = v.Pages.NSHosts;
  v.ServerIPs = v.Pages.ServerIPs;
  if (v.Pages.Saved) page.Flash = "Saved.";
  page.Body = ToValue(v);
  deps.kit.render(w, "defvhosts", page);
}

void StackPage::handleSysPages(httpd::ResponseWriter& w, httpd::Request& r, const Session& s) {
  if (!s.IsAdmin()) return httpd::Error(w, "forbidden", 403);
  std::string tab(base::TrimSpace(r.URL.Query().Get("tab")));
  // A line break is refused before the value can travel on into the redirect's address, which is
  // sent as a header.
  if (tab.find_first_of("\r\n") != std::string::npos) return httpd::Error(w, "bad tab", 400);
  // An empty tab opens the placeholder here, whereas defSiteTab would turn it into "targets", so
  // the default has to be applied before redirecting.
  if (tab.empty() || tab == "default") tab = "stub";
  // The value travels on in the query of the page it opens, which falls back to its first
  // tab for one it does not know.
  httpd::Values q;
  q.Set("tab", tab);
  httpd::Redirect(w, r, "/app/defvhosts?" + q.Encode(), 303);
}

void StackPage::handleWebPreview(httpd::ResponseWriter& w, httpd::Request& r, const Session& s) {
  if (!s.IsAdmin()) return httpd::Error(w, "forbidden", 403);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string_view rest = r.URL.Path;
  constexpr std::string_view kPrefix = "/app/webstack/preview/";
  // Removing more characters than the view holds is undefined, so the count is capped at its size.
  // "/app/webstack/preview/error" leaves "error"; anything other than that word shows the index
  // page.
  rest.remove_prefix(std::min(rest.size(), kPrefix.size()));
  std::string html;
  if (rest == "error") {
    // Starts at 404 and the parser's verdict is dropped, so a code it leaves untouched previews
    // the 404 page.
    int64_t code = 404;
    (void)errorPageCode(r.URL.Query().Get("code"), &code);
    int c = static_cast<int>(code);
    html = readPage(fmt::format("error-{}", c), webstack::DefaultErrorPage(c));
  } else {
    html = readPage("index", webrender::BuiltinIndexPage());
  }
  (void)w.Write(html);
}

void StackPage::writePage(std::string_view name, std::string_view html) const {
  base::Ignore(webrender::writeWebDefault(deps.cfg.Get()->Root(), std::string(name),
                                          std::string(html), deps.docRoot));
}

// The name goes straight into the path, so it must be a fixed page name or built from an accepted
// code; "index" becomes etc/web/index.html under the root. If there is no override, unlink changes
// nothing.
void StackPage::deleteOverride(std::string_view name) const {
  std::string path = deps.cfg.Get()->Root() + "/etc/web/" + std::string(name) + ".html";
  (void)::unlink(path.c_str());
}

// Writes the document root copy without creating an override, which is what a reset needs after
// deleteOverride().
void StackPage::publishPage(std::string_view name, std::string_view html) const {
  webrender::publishDocroot(std::string(name), std::string(html), deps.docRoot);
}

void StackPage::stackDefaultMode(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string mode = r.FormValue("mode");
  // Browsers leave an unticked box out of the form, so a missing field means off. A request that
  // omits one of these four switches it off.
  bool ip = r.FormValue("vhost_ip") == "on";
  bool host = r.FormValue("vhost_host") == "on";
  bool ns = r.FormValue("vhost_ns") == "on";
  bool https = r.FormValue("force_https") == "on";
  (void)deps.cfg.Update([&](config::Config& c) {
    // An unknown mode keeps the stored one, but the four switches are saved all the same.
    if (mode == "placeholder" || mode == "panel") c.Web.DefaultMode = mode;
    c.Web.DefaultIP = ip;
    c.Web.DefaultHostname = host;
    c.Web.DefaultNS = ns;
    c.Web.DefaultForceHTTPS = https;
  });
  // Started after the update, so the new choices are already stored when the job begins.
  auto j = startWebJob("Apply default vhosts", applyWebWork());
  jobResponse(w, r, j->ID, "/app/defvhosts?job=" + j->ID);
}

void StackPage::stackSaveDefault(httpd::ResponseWriter& w, httpd::Request& r, bool reset) {
  if (reset) {
    // The override goes first, then the built-in page replaces the published copy; deleting alone
    // would leave the old page in the document root.
    deleteOverride("index");
    publishPage("index", webrender::BuiltinIndexPage());
  } else {
    writePage("index", r.FormValue("html"));
  }
  if (isAjax(r)) {
    // A scripted reset gets the built-in text back, while a scripted save gets 204 with no body.
    if (reset) return writeText(w, webrender::BuiltinIndexPage());
    w.WriteHeader(204);
    return;
  }
  httpd::Redirect(w, r, "/app/defvhosts?tab=stub&saved=1", 303);
}

void StackPage::stackDocPage(httpd::ResponseWriter& w, httpd::Request& r, std::string_view action) {
  std::string name = docPageName(action);
  bool reset = action.starts_with("reset");
  if (reset)
    deleteOverride(name);
  else
    writePage(name, r.FormValue("html"));
  // The apply renders these pages into the web configuration.
  auto j = startWebJob("Apply " + name + " page", applyWebWork());
  // The scripted answer does not wait for the job or name it; the job carries on by itself.
  if (isAjax(r)) {
    if (reset)
      return writeText(w, name == "suspended" ? webrender::BuiltinSuspendedPage()
                                              : webrender::BuiltinNotFoundPage());
    w.WriteHeader(204);
    return;
  }
  jobResponse(w, r, j->ID, "/app/defvhosts?tab=" + name + "&job=" + j->ID);
}

void StackPage::stackErrorPage(httpd::ResponseWriter& w, httpd::Request& r, bool reset) {
  int64_t code = 0;
  bool accepted = errorPageCode(r.FormValue("code"), &code);
  // The name is formed even for a refused code, but it is used only inside the accepted branch.
  std::string name = fmt::format("error-{}", code);
  // A refused code touches no file. A scripted reset then gets an empty text, and the redirect
  // carries an empty code.
  if (accepted) {
    if (reset) {
      deleteOverride(name);
      publishPage(name, webstack::DefaultErrorPage(static_cast<int>(code)));
    } else {
      writePage(name, r.FormValue("html"));
    }
  }
  if (isAjax(r)) {
    if (reset)
      return writeText(w, accepted ? webstack::DefaultErrorPage(static_cast<int>(code)) : "");
    w.WriteHeader(204);
    return;
  }
  // Only an accepted code goes back into the address.
  std::string shown = accepted ? std::to_string(code) : "";
  httpd::Redirect(w, r, "/app/defvhosts?tab=errors&code=" + shown + "&saved=1", 303);
}

}  // namespace panel::server
