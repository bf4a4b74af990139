#pragma once
// Error answers (403, 404, 501) as pages a browser can show: in the page frame, with a heading
// and the way back to the dashboard, for a signed-in user; a small standalone page leading to
// the sign-in page without one. Script requests (fetch, htmx other than boosted navigation) and
// clients that do not ask for HTML get the plain-text error, as before.
//
//   if (!s.IsAdmin()) return renderError(deps.kit, w, r, &s, 403);

#include "internal/auth/session.h"
#include "internal/httpd/http.h"

namespace panel::server {

class PageKit;

void renderError(PageKit& kit, httpd::ResponseWriter& w, const httpd::Request& r,
                 const auth::Session* s, int status);

}  // namespace panel::server
