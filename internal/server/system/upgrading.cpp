/*
 * Stands in front of the panel's routes and answers with a 503 progress page until the start-up
 * migrations are finished. FinishUpgrade runs the steps against the same progress object that the
 * gate reads on each request, so the real pages open without the handler being replaced.
 * Compression and security headers wrap the gate from outside and therefore apply to both kinds of
 * answer.
 */
#include "internal/server/system/upgrading.h"

#include <memory>
#include <string>
#include <utility>

#include "internal/httpd/gzip.h"
#include "internal/i18n/i18n.h"
#include "internal/server/server.h"
#include "internal/server/version.h"
#include "internal/server/wire/wire.h"
#include "internal/tmpl/tmpl.h"

namespace panel::server {
namespace {

void serveUpgradePage(const migrate::Progress& progress, web::Renderer& render,
                      httpd::ResponseWriter& w) {
  migrate::Progress::Snapshot now = progress.Now();
  web::Page page;
  page.Title = i18n::For("en")->T("upgrade.title");
  page.Version = BuildVersion();
  page.Body = tmpl::Map{{"Step", static_cast<int64_t>(now.step)},
                        {"Steps", static_cast<int64_t>(now.steps)},
                        {"Done", now.done},
                        {"Of", now.of}};
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Retry-After", std::to_string(kUpgradeReloadSeconds));
  w.Header().Set("Refresh", std::to_string(kUpgradeReloadSeconds));
  // The headers above must be set first, because this call fixes them.
  w.WriteHeader(503);
  // What the renderer already wrote stands: the page is only ever this one answer.
  base::Ignore(render.Render(w, "upgrading", page));
}

}  // namespace

httpd::Handler upgradeGate(const migrate::Progress& progress, web::Renderer& render,
                           httpd::Handler next) {
  // progress and render are captured by reference and must outlive the handler, while next is
  // moved into it.
  return [&progress, &render, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (progress.Finished() || r.URL.Path.starts_with("/static/")) return next(w, r);
    serveUpgradePage(progress, render, w);
  };
}

httpd::Handler Server::Handler() const {
  return withSecurityHeaders(httpd::GzipPages(upgradeGate(*upgrade, *render, mux.AsHandler())));
}

void Server::FinishUpgrade() { FinishUpgrade(startupMigrations(*this)); }

void Server::FinishUpgrade(const std::vector<migrate::Step>& steps) {
  migrate::runMigrations(*store, steps, upgrade.get());
}

}  // namespace panel::server
