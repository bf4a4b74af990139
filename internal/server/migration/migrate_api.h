#pragma once
// The migration wizard's JSON endpoint ("/app/migrate/api") and the client island "transfer"
// that runs the wizard's steps in the browser over it. The endpoint answers with the wizard
// model the server-rendered steps use, keyed by its field names, and applies the wizard's
// actions with the same operations as the page's forms; the island's mount carries the
// connection, the endpoint's path, the CSRF token and the texts the island shows. The page
// keeps its server-rendered wizard beside the mount, for a browser that cannot run the island.
//
//   MigrateAPI api({.kit = kit, .wizard = wizard});
//   api.handleMigrateAPI(w, r, session);
//   std::optional<islands::Mount> mount = migrateIsland(wizardModel, page);

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/auth/session.h"
#include "internal/embed/embed.h"
#include "internal/httpd/http.h"
#include "internal/islands/islands.h"
#include "internal/migration/wizard.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::server {

class PageKit;

// The path the island talks to, whatever page mounts it.
inline constexpr std::string_view kMigrateAPIPath = "/app/migrate/api";

// The wizard model as JSON: every field by its own name, every list an array (an empty one
// "[]"), the server descriptions by their record's keys, never the island mount.
std::string migrateWizardJSON(const migration::MigrateWizard& w);

// The island's boot data: connId, isAdmin, api, lang, csrf and the texts it shows (t).
tmpl::Value migrateIslandBoot(const migration::MigrateWizard& w, const web::Page& page);

// The island's mount for the wizard in the page; none when the bundle (or its manifest) is
// missing or the wizard has no connection, and the page then shows the server-rendered
// wizard alone.
std::optional<islands::Mount> migrateIsland(const migration::MigrateWizard& w,
                                            const web::Page& page);
std::optional<islands::Mount> migrateIsland(const embed::FS& bundle,
                                            const migration::MigrateWizard& w,
                                            const web::Page& page);

struct MigrateAPIDeps {
  PageKit& kit;
  std::shared_ptr<migration::Wizard> wizard;
};

class MigrateAPI {
 public:
  explicit MigrateAPI(MigrateAPIDeps deps) : deps(std::move(deps)) {}

  // Any method, administrators only: the wizard of the form's conn at the query's step, after
  // a POST's action.
  void handleMigrateAPI(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  // The posted action's change to the user's batch of conn; false, changing nothing, for an
  // action that is not one of "select", "account", "prereqs" and "decisions".
  bool migrateAPIApply(httpd::Request& r, const std::string& user, const std::string& conn,
                       bool admin);

 private:
  MigrateAPIDeps deps;
};

}  // namespace panel::server
