#pragma once
// The account detail of the migration pages ("/app/migrate/detail"): an HTML fragment that the
// pages load into a modal, with what one source account holds, its checks and, for one of its
// areas, the form that saves its answers into the wizard's batch. Only the signed-in user's
// own connections are found; an account owner's analysis is for their own account. Anything
// that fails shows a dash. The stack "verify" test-imports the account's MySQL-family
// databases instead and shows the result of each.
//
//   MigrateDetail detail({.kit = kit, .wizard = wizard});
//   detail.handleMigrateDetail(w, r, session);

#include <memory>

#include "internal/auth/session.h"
#include "internal/httpd/http.h"
#include "internal/migration/verify.h"
#include "internal/migration/wizard.h"
#include "internal/tmpl/tmpl.h"

namespace panel::server {

class PageKit;

tmpl::Value previewValue(const migration::MigratePreview& p);

struct MigrateDetailDeps {
  PageKit& kit;
  std::shared_ptr<migration::Wizard> wizard;
  // The database check of the stack "verify"; without it the check lists nothing.
  const migration::Verifier* verifier = nullptr;
};

class MigrateDetail {
 public:
  explicit MigrateDetail(MigrateDetailDeps deps) : deps(std::move(deps)) {}

  // Any method: the fragment "mig_stack" (for the stack "verify": "mig_verify_frag") of the
  // query's conn, account and stack to the page script or htmx; the same in the page frame to
  // anything else.
  void handleMigrateDetail(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

 private:
  MigrateDetailDeps deps;
};

}  // namespace panel::server
