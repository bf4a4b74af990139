// The section dispatcher: most pages live at "/app/" followed by a section key. handleApp finds
// the section in the navigation tree, applies the setup redirect (the administrator-only rule
// is the session guard's, before the body is read), builds the page frame and hands the request to
// the section's page class, or shows the placeholder page for a section that has none yet. An
// unknown key or a page the user may not open answers with the error page in the frame.

#include <string>
#include <string_view>
#include <utility>

#include "internal/httpd/mux.h"
#include "internal/server/page_kit.h"
#include "internal/server/server.h"
#include "internal/web/nav.h"

namespace panel::server {
namespace {

// Whether s is an administrator who must finish the setup wizard first: only while setup is not
// complete and the wizard has a page to finish it on (sending them to a page that is not there
// would lock them out of the panel).
bool setupPending(const config::Store& cfg, const Session& s, bool wizard) {
  return wizard && s.IsAdmin() && !cfg.Get()->Setup.Complete;
}

// The section key of a dispatcher path: what follows "/app/".
std::string_view sectionKey(std::string_view path) {
  path.remove_prefix(std::min(path.size(), std::string_view("/app/").size()));
  return path;
}

}  // namespace

bool Server::adminSection(std::string_view path) {
  std::optional<web::NavSection> nav = web::SectionByKey(sectionKey(path));
  return nav && nav->AdminOnly;
}

void Server::section(std::string key, SectionHandler h) {
  sections.emplace(std::move(key), std::move(h));
}

void Server::handleApp(httpd::ResponseWriter& w, httpd::Request& r, const Session& s) {
  std::string_view key = sectionKey(r.URL.Path);
  if (key.empty()) {
    httpd::Redirect(w, r, "/app/dashboard", 303);
    return;
  }
  if (setupPending(cfg, s, setupPage != nullptr) && key != "setup") {
    httpd::Redirect(w, r, "/app/setup", 303);
    return;
  }
  std::optional<web::NavSection> nav = web::SectionByKey(key);
  if (!nav) {
    renderError(*kit, w, r, &s, 404);
    return;
  }
  web::Page page = kit->appPageFor(&r, s, key, nav->Title);
  if (auto it = sections.find(key); it != sections.end()) {
    it->second(w, r, std::move(page));
    return;
  }
  kit->renderSection(w, std::move(page));
}

void Server::handleRoot(httpd::ResponseWriter& w, httpd::Request& r) {
  std::optional<Session> s = sessions->FromRequest(r);
  if (r.URL.Path != "/") {
    renderError(*kit, w, r, s ? &*s : nullptr, 404);
    return;
  }
  if (!s) {
    httpd::Redirect(w, r, "/login", 303);
    return;
  }
  bool toSetup = setupPending(cfg, *s, setupPage != nullptr);
  httpd::Redirect(w, r, toSetup ? "/app/setup" : "/app/dashboard", 303);
}

}  // namespace panel::server
