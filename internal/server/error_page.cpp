/*
 * Settles first whether the client gets plain text and returns early if so; otherwise it picks
 * language, page frame, texts and way back by whether a session was passed, and renders them under
 * the given status.
 */
#include "internal/server/error_page.h"

#include <string>
#include <string_view>

#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/tmpl/tmpl.h"

namespace panel::server {

void renderError(PageKit& kit, httpd::ResponseWriter& w, const httpd::Request& r,
                 const auth::Session* s, int status) {
  std::string_view plain = status == 403   ? "forbidden"
                           : status == 404 ? "404 page not found"
                                           : "not implemented";
  std::string accept = r.Header.Get("Accept");
  bool boosted = r.Header.Get("HX-Boosted") == "true";
  // A boosted request is htmx navigation, so neither the htmx test nor the Accept test sends it to
  // plain text; isAjax still does.
  if (isAjax(r) || (isHX(r) && !boosted) ||
      (!boosted && accept.find("text/html") == std::string::npos)) {
    return httpd::Error(w, plain, status);
  }
  std::string lang = s ? kit.userLang(s) : kit.reqLang(r);
  auto catalog = i18n::For(lang);
  // A status other than 403 and 404 borrows the 501 texts: 500 would show err.501.title while the
  // answer itself still carries 500.
  std::string code = std::to_string(status == 403 || status == 404 ? status : 501);
  web::Page page;
  if (s) {
    page = kit.appPageFor(&r, *s, "", catalog->T("err." + code + ".title"));
  } else {
    page.Title = catalog->T("err." + code + ".title");
    page.Lang = lang;
  }
  page.Body = tmpl::Map{{"Status", status},
                        {"Text", catalog->T("err." + code + ".text")},
                        {"Back", s ? "/app/dashboard" : "/login"},
                        {"BackLabel", catalog->T(s ? "err.back" : "err.signin")}};
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  kit.render(w, s ? "error" : "error_page", page);
}

}  // namespace panel::server
