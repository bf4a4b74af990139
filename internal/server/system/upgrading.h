#pragma once
// The answer of the listener while the start-up data migrations of an upgrade run: the first
// start after an upgrade may move the files of a thousand sites, and the listener answers at
// once instead of not at all. Every request but one for the static files (which the page
// itself uses) gets a page saying that the upgrade is being finished, with its progress, as a
// 503 that its browser reloads by itself; once the migrations are done the real pages answer.
//
//   httpd::Handler h = upgradeGate(*srv->upgrade, *srv->render, mux.AsHandler());

#include "internal/httpd/http.h"
#include "internal/migrate/migrate.h"
#include "internal/web/render.h"

namespace panel::server {

// The browser reloads the upgrade page after this many seconds.
inline constexpr int kUpgradeReloadSeconds = 3;

// next once progress is finished; the upgrade page before. A finished run costs a request
// one atomic load.
httpd::Handler upgradeGate(const migrate::Progress& progress, web::Renderer& render,
                           httpd::Handler next);

}  // namespace panel::server
