/*
 * Answers a detail request in one of two ways, chosen by the query's stack: "verify" runs the
 * database check and lists its rows, while any other value asks the wizard for a preview of the
 * account. Both take the user and the administrator flag from the page built for the session, not
 * from the query, and both end in a fragment or a full page.
 */
#include "internal/server/migration/migrate_detail.h"

#include <string>

#include "internal/base/strings.h"
#include "internal/server/jobreply.h"
#include "internal/server/migration/migration_values.h"
#include "internal/server/page_kit.h"

namespace panel::server {

tmpl::Value previewValue(const migration::MigratePreview& p) {
  return migPreviewValue(p, p.Stack);
}

void MigrateDetail::handleMigrateDetail(httpd::ResponseWriter& w, httpd::Request& r,
                                        const auth::Session& s) {
  web::Page page = deps.kit.appPageFor(&r, s, "migrate", "Migration");
  httpd::Values q = r.URL.Query();
  std::string stack(base::TrimSpace(q.Get("stack")));
  if (stack == "verify") {
    std::string account(base::TrimSpace(q.Get("account")));
    // Stays empty without a verifier, and the page is then rendered with no results.
    std::vector<migration::MigrateVerifyResult> rows;
    if (deps.verifier)
      rows = deps.verifier->migVerifyFor(page.User, base::TrimSpace(q.Get("conn")), account,
                                         page.IsAdmin);
    page.Body = tmpl::Map{{"Stack", stack}, {"Account", account}, {"Verify", migVerifyValue(rows)}};
    deps.kit.render(w, isAjax(r) ? "mig_verify_frag" : "migrate_detail", page);
    return;
  }
  std::optional<migration::MigratePreview> preview;
  if (deps.wizard)
    preview = deps.wizard->drawerPreview(page.User, base::TrimSpace(q.Get("conn")),
                                         base::TrimSpace(q.Get("account")), page.IsAdmin, stack,
                                         page.Lang);
  // Without a wizard or a preview the body is an empty value, which the template has to cope with.
  page.Body = preview ? previewValue(*preview) : tmpl::Value();
  // The pages load the fragment with their script; a link followed without it gets a page.
  deps.kit.render(w, isAjax(r) ? "mig_stack" : "migrate_detail", page);
}

}  // namespace panel::server
