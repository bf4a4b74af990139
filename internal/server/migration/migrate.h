#pragma once
// The administrator's migration page ("/app/migrate"): the saved connections to source panels
// (each probed for its certificate fingerprint and key identity before it is saved with that
// fingerprint pinned), the migration runs of every owner with the card of one run and its
// follow-up actions (continue, start over, cut over, forget), and a scripted start of runs
// ("start-migrations"). An account owner asking for the page goes to the migrate tab of their
// backups page. The runs and connections are the migration package's; this page reads forms
// and shows rows.
//
//   MigratePage page({.kit = kit, .conns = conns, .runs = runs});
//   page.handleMigrate(w, r, session);

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/session.h"
#include "internal/httpd/http.h"
#include "internal/migration/conns.h"
#include "internal/migration/launch.h"
#include "internal/migration/records.h"
#include "internal/migration/runs.h"
#include "internal/migration/wizard.h"
#include "internal/server/migration/migrate_api.h"
#include "internal/server/migration/migrate_detail.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::server {

class PageKit;

using migration::MigrateConnForm;
using migration::MigrateConnRow;

// The body of the template "migrate".
struct MigrateView {
  bool IsAdmin = false;
  std::vector<MigrateConnRow> Conns;
  MigrateConnForm Form;
  std::string SelID;
  std::optional<migration::migWhoami> Whoami;
  std::vector<std::string> LocalAccounts;
  std::vector<migration::MigrateRunRow> Runs;
  std::optional<migration::MigrateRunRow> Run;
  std::string Flash, Err, ConnErr;
  // An action's answer: the landing view, whatever the query names.
  bool Landing = false;
  // The wizard of the connection the query names, and the mount of its client island.
  std::optional<migration::MigrateWizard> Wizard;
  std::optional<islands::Mount> Island;
};
tmpl::Value ToValue(const MigrateView& v);
tmpl::Value wizardValue(const migration::MigrateWizard& w);

// Every form field whose name begins with prefix and whose first value is not empty, by the
// name after the prefix.
std::map<std::string, std::string> readResPrefixed(httpd::Request& r, std::string_view prefix);
// The fields "res.<key>".
std::map<std::string, std::string> migReadResolutions(httpd::Request& r);
// The wizard's posted selection: every non-blank "sel", trimmed, in form order.
std::vector<std::string> wizSelected(httpd::Request& r);
// The wizard's posted transfer options: "method" as posted, the switches on when "1".
migration::Wizard::TransferChoice wizTransferChoice(httpd::Request& r);

struct MigratePageDeps {
  PageKit& kit;
  migration::PanelConns& conns;
  migration::MigrationRuns& runs;
  // The wizard of a saved connection; without it a connection opens the landing view.
  std::shared_ptr<migration::Wizard> wizard = nullptr;
  // The database check of the detail's stack "verify".
  const migration::Verifier* verifier = nullptr;
};

class MigratePage {
 public:
  explicit MigratePage(MigratePageDeps deps)
      : deps(deps),
        detail({.kit = deps.kit, .wizard = deps.wizard, .verifier = deps.verifier}),
        api({.kit = deps.kit, .wizard = deps.wizard}) {}

  // Any method: an account owner is sent to the migrate tab of their backups; an
  // administrator gets the page in the frame of the section "migrate".
  void handleMigrate(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  // "/app/migrate/detail", for administrators and account owners alike.
  void handleMigrateDetail(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s) {
    detail.handleMigrateDetail(w, r, s);
  }
  // "/app/migrate/api", the wizard's JSON endpoint for its client island.
  void handleMigrateAPI(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s) {
    api.handleMigrateAPI(w, r, s);
  }
  // A POST through migratePost first; the page unless that answered.
  void handleMigratePage(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // The POST actions; true when the reply has been sent, else the view holds what to show.
  bool migratePost(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page,
                   MigrateView& v);

  // "panel-probe": the fingerprint and the key's identity, nothing stored.
  void migrateProbe(httpd::Request& r, const web::Page& page, MigrateView& v);
  // "start-migrations": true when the job reply has been sent.
  bool migrateStartRuns(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page,
                        MigrateView& v);
  // "run-continue", "run-restart", "run-cutover": true when the job reply has been sent.
  bool migrateRunAction(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page,
                        std::string_view action, MigrateView& v);
  // The landing view with the error.
  void migrateRenderErr(MigrateView& v, std::string err);

  // The wizard's form actions: each answers with a 303 to the step it leads to.
  void wizAssess(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page);
  void wizSavePrereqs(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page);
  void wizSaveDecisions(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page);
  void wizAccountSave(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page);
  // "wiz-launch": the job reply when anything started or the connection is unusable; else
  // (every account refused) false with the review and the error in v.
  bool wizLaunch(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page,
                 MigrateView& v);

 private:
  MigratePageDeps deps;
  MigrateDetail detail;
  MigrateAPI api;
};

}  // namespace panel::server
