#pragma once
// The log viewer's routes: a live stream of a host log, its rotations, a static read or
// download, and a search over every log. Administrators only; a request names a log by its
// catalogue ID, never by a path or unit.
//
//   LogsPage logs({.catalog = catalog});
//   routes.handle("/app/logs/read", requireAuth(guarded(logs, &LogsPage::handleLogRead)));

#include "internal/auth/session.h"
#include "internal/httpd/http.h"

namespace panel::logview {
class Catalog;
}

namespace panel::server {

struct LogsPageDeps {
  const logview::Catalog& catalog;
};

class LogsPage {
 public:
  explicit LogsPage(LogsPageDeps deps) : deps(deps) {}

  // GET src: an event stream of the source's new lines.
  void handleLogStream(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  // GET src: {"kind", "rotations"}.
  void handleLogRotations(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  // GET src, rot, lines, download: plain text.
  void handleLogRead(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  // GET q, src: {"hits", "truncated"}.
  void handleLogSearch(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

 private:
  LogsPageDeps deps;
};

}  // namespace panel::server
