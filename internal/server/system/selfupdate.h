#pragma once
// The self-update window's log: the updater's log file followed over a server-sent event
// stream, its last 128 KiB first, then what the updater appends. The stream outlives nothing:
// across the panel's restart the browser's event source reconnects and gets the tail again.
// Administrators only.
//
//   SelfUpdatePage page({.logPath = updater.logPath()});
//   routes.handle("/app/updates/selfupdate-stream",
//                 requireAuth(guarded(page, &SelfUpdatePage::handleSelfUpdateStream)));

#include <chrono>
#include <string>

#include "internal/auth/session.h"
#include "internal/httpd/http.h"

namespace panel::server {

struct SelfUpdatePageDeps {
  std::string logPath;
  // How often the log is looked at (tests).
  std::chrono::milliseconds poll{1000};
};

class SelfUpdatePage {
 public:
  explicit SelfUpdatePage(SelfUpdatePageDeps deps) : deps(std::move(deps)) {}

  // GET: one event per non-empty line of the log; a missing log sends nothing until it exists.
  void handleSelfUpdateStream(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

 private:
  SelfUpdatePageDeps deps;
};

}  // namespace panel::server
