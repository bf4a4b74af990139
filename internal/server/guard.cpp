// The session guard in front of every page and JSON endpoint under "/app/", its CSRF step, and
// the API key guard.

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/httpd/mux.h"
#include "internal/server/access/api.h"
#include "internal/server/access/login.h"
#include "internal/server/access/twofa_store.h"
#include "internal/server/facts.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/server/server.h"
#include "internal/system/admin.h"

namespace panel::server {
namespace {

// Paths the CSRF step lets through without a token, compared with the exact request path.
constexpr std::array<std::string_view, 2> kCSRFExempt = {"/login", "/setup"};

constexpr std::string_view kCSRFRefusal =
    "This request could not be verified \u2014 reload the page and try again.";

constexpr std::string_view kNotUTF8 =
    "The form holds text that is not valid UTF-8. Check what was pasted into it and try again.";

// Uploads into a file root, whose handler streams the multipart body into the root as the
// account (and checks its names itself): parsed here, the body would be spooled whole first.
bool streamsItsBody(std::string_view path) {
  return path == "/app/files/upload" ||
         (path.starts_with("/app/sites/") && path.ends_with("/files/upload"));
}

constexpr std::string_view kBadForm = "bad form";

// Whether every name and value of the parsed form is UTF-8.
bool formIsUTF8(const httpd::Request& r) {
  for (const auto& [key, values] : r.Form.Map()) {
    if (!base::ValidUTF8(key)) return false;
    for (const std::string& v : values)
      if (!base::ValidUTF8(v)) return false;
  }
  if (r.MultipartForm) {
    for (const auto& [key, files] : r.MultipartForm->File) {
      if (!base::ValidUTF8(key)) return false;
      for (const auto& f : files)
        if (!base::ValidUTF8(f->Filename)) return false;
    }
  }
  return true;
}

// What is wrong with the form of a request that changes something, if anything: it does not
// parse (a bad escape, a body cut short or too large), or a name or value of it (query,
// urlencoded or multipart body, the names of uploaded files) is not UTF-8. A form that does
// not parse is refused here for every handler: what a handler would read of it is only the
// part before the fault, and acting on that does what nobody asked for. Text that is not
// UTF-8 would be stored as it came and make the record unreadable later.
std::optional<std::string_view> formFault(httpd::Request& r) {
  // A multipart body's values join the form as a URL-encoded body's do.
  if (!streamsItsBody(r.URL.Path)) {
    base::Ignore(r.ParseMultipartForm(httpd::kDefaultMultipartMemory));
  }
  if (!r.ParseForm()) return kBadForm;
  if (!formIsUTF8(r)) return kNotUTF8;
  return std::nullopt;
}

}  // namespace

bool csrfSafeMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

bool Server::checkCSRF(httpd::ResponseWriter& w, httpd::Request& r, const Session& s) {
  if (csrfSafeMethod(r.Method)) return true;
  for (std::string_view p : kCSRFExempt)
    if (r.URL.Path == p) return true;
  std::string token(base::TrimSpace(r.Header.Get("X-CSRF-Token")));
  if (token.empty()) token = std::string(base::TrimSpace(r.FormValue("csrf")));
  if (auth::Manager::ValidCSRF(s, token)) return true;
  httpd::Error(w, kCSRFRefusal, 403);
  return false;
}

httpd::Handler Server::requireAuth(SessionHandler h, RouteRole role) {
  return [this, h = std::move(h), role](httpd::ResponseWriter& w, httpd::Request& r) {
    std::optional<Session> s = sessions->FromRequest(r);
    if (!s) {
      httpd::Redirect(w, r, "/login", 303);
      return;
    }
    // The role was fixed at sign-in; it is only good while it still holds: an administrator
    // still named in admin_users with a system user, an account user still with an account
    // that is not suspended. A session that lost its role ends for good.
    bool holds = false;
    if (s->Role == "admin") {
      holds = cfg.Get()->Auth.IsAdmin(s->User) && system::Lookup(s->User).has_value();
    } else if (s->Role == "user") {
      auto acct = accounts->loadAccount(s->User);
      holds = acct && !acct->Suspended;
      // The page frame and the checks below read this copy rather than the record again.
      if (holds) s->Account = std::make_shared<const model::Account>(std::move(*acct));
    }
    if (!holds) {
      sessions->Destroy(w, r);
      httpd::Redirect(w, r, "/login", 303);
      return;
    }
    if (twofa->twoFARequired(s->IsAdmin()) && !allowedDuring2FASetup(r.URL.Path) &&
        !twofa->twoFAActive(s->User)) {
      httpd::Redirect(w, r, "/app/profile?tab=security", 303);
      return;
    }
    w.Header().Set("Cache-Control", "no-store, private");
    w.Header().Set("Pragma", "no-cache");
    // The route's role before the body: the answer goes out with nothing of it read, and the
    // connection ends unless what is left of it is small.
    if (!s->IsAdmin() &&
        (role == RouteRole::admin || (role == RouteRole::section && adminSection(r.URL.Path)))) {
      return renderError(*kit, w, r, &*s, 403);
    }
    // What an account uploads, wherever it goes on the way (a temporary file included), fits
    // what its plan has left of its disk space.
    if (s->Role == "user" && !csrfSafeMethod(r.Method)) {
      if (auto left = kit->diskLeft(*s)) httpd::LimitBody(r, *left + kUploadFraming);
    }
    if (!checkCSRF(w, r, *s)) return;
    if (!csrfSafeMethod(r.Method)) {
      if (auto fault = formFault(r)) return httpd::Error(w, *fault, 400);
    }
    h(w, r, *s);
  };
}

httpd::Handler Server::apiRoute(APIHandler h, bool write) {
  return apiGuard->apiRoute(std::move(h), write);
}

}  // namespace panel::server
