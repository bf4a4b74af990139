#pragma once
// The three shapes of handler behind the route table's guards, and the guards themselves as
// the route table hands them to the classes that register routes of their own: public handlers
// are plain httpd handlers; guarded ones also get the Session behind requireAuth; section pages
// get the page frame by value from the section dispatcher; API handlers get the key's caller.
//
//   routes.handle("/app/cron/log", routes.requireAuth([&](auto& w, auto& r, const Session& s) {
//     cron.handleCronLog(w, r, s);
//   }));

#include <functional>
#include <string>

#include "internal/auth/session.h"
#include "internal/httpd/http.h"
#include "internal/web/page.h"

namespace panel::server {

using auth::Session;

struct apiSession;

using SessionHandler = std::function<void(httpd::ResponseWriter&, httpd::Request&, const Session&)>;
using SectionHandler = std::function<void(httpd::ResponseWriter&, httpd::Request&, web::Page)>;
using APIHandler = std::function<void(httpd::ResponseWriter&, httpd::Request&, const apiSession&)>;

struct Routes {
  // Registers h for pattern (the mux's rules: a trailing "/" matches the subtree).
  std::function<void(std::string pattern, httpd::Handler h)> handle;
  // The session guard: no session goes to "/login", a suspended account is signed out, the
  // two-factor policy and the CSRF check apply.
  std::function<httpd::Handler(SessionHandler h)> requireAuth;
  // The API key guard; write routes need a key with write access.
  std::function<httpd::Handler(APIHandler h, bool write)> apiRoute;
};

}  // namespace panel::server
