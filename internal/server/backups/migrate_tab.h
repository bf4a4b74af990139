#pragma once
// The migrate tab of the backups page ("/app/mybackups", tab "migrate"): an account owner, or an
// administrator on that account's page, keeps connections to other panels, previews the source
// account a connection's key may pull (its checks, decisions, plan fit and site addresses) and
// starts one pull into the tab's own account, with that account's plan and never with the
// compatibility override. Connections and runs made here belong to the tab's account; the
// connections must name another server. The runs, connections and preview parts are the
// migration package's; this tab reads forms and shows rows.
//
//   MigrateTab tab({.conns = conns, .runs = runs, .wizard = wizard, ...});
//   MigrateTabView v = tab.buildMigrateTab(r, "alice", "en");
//   MigrateTabOutcome out = tab.handleMigrateTabPost(w, r, "alice", "en");

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpd/http.h"
#include "internal/migration/conns.h"
#include "internal/migration/detail.h"
#include "internal/migration/launch.h"
#include "internal/migration/records.h"
#include "internal/migration/runs.h"
#include "internal/migration/verify.h"
#include "internal/migration/wizard.h"
#include "internal/restore/restore.h"
#include "internal/tmpl/tmpl.h"

namespace panel::i18n {
class Catalog;
}

namespace panel::server {

// The owner preview of a source account: the detail's preview with the plan fixed to the tab's
// account's, and the restore analysis and server differences for its manifest.
struct MigrateTabPreview : migration::MigratePreview {
  restore::RestoreAnalysisView Report{};
  std::vector<migration::MigrateDivergence> Divergences{};
  // Whether any decision is about a MySQL-family database (the verification is offered), and
  // whether the verification was asked for.
  bool HasDBDecisions = false;
  bool Verified = false;
  // The test imports of the databases those decisions name, when asked for.
  std::vector<migration::MigrateVerifyResult> Verify{};
};

// The tab's model.
struct MigrateTabView {
  std::string LocalAccount{};
  std::vector<migration::MigrateConnRow> Conns{};
  migration::MigrateConnForm Form{};
  std::string SelID{}, SelLabel{};
  std::optional<migration::migWhoami> Whoami{};
  std::optional<migration::MigrateServerInfo> Server{};
  migration::MigrateServerInfo Local{};
  std::vector<migration::MigrateDivergence> Divergences{};
  bool RemoteAdmin = false;
  std::vector<migration::migAccount> Accounts{};
  std::string SourceAccount{};
  std::optional<MigrateTabPreview> Preview{};
  std::vector<migration::MigrateRunRow> Runs{};
  std::optional<migration::MigrateRunRow> Run{};
  std::string ConnErr{};
};
tmpl::Value ToValue(const MigrateTabView& v);

// What a POST of the tab hands back to the backups page: Handled when the reply has been sent;
// else the error and the tab to show.
struct MigrateTabOutcome {
  bool Handled = false;
  std::string Err{};
  std::optional<MigrateTabView> Tab{};
};

struct MigrateTabDeps {
  migration::PanelConns& conns;
  migration::MigrationRuns& runs;
  // The administrator's wizard, whose preview of a source account the tab shows in its own
  // account's scope.
  std::shared_ptr<const migration::Wizard> wizard;
  // The view users see of a restore analysis.
  std::function<restore::RestoreAnalysisView(const restore::RestoreReport&)> reportView{};
  // This server's description and its plans.
  std::function<migration::MigrateServerInfo()> localInfo{};
  std::function<migration::PlanViewEnv()> planEnv{};
  // The name of the account's effective plan.
  std::function<std::string(std::string_view account)> planOf{};
  // The databases' test imports; without it the verification finds nothing.
  const migration::Verifier* verifier = nullptr;
  // Client times for tests; the defaults otherwise.
  migration::migClientTimes times{};
};

class MigrateTab {
 public:
  explicit MigrateTab(MigrateTabDeps deps) : d(std::move(deps)) {}

  // The tab of account from the request's "migrun", "migconn", "migacct" and "migverify" (the
  // posted value before the query's).
  MigrateTabView buildMigrateTab(httpd::Request& r, const std::string& account,
                                 std::string_view lang) const;
  // The chosen connection's part of v: its key's identity, the servers' facts, the source's
  // accounts for an administrator's key, and the preview of the account to pull.
  void fillMigrateTabConn(MigrateTabView& v, std::string_view connID, std::string_view migacct,
                          bool verify, const i18n::Catalog& T) const;
  // The owner preview of source account sourceAccount into the tab's account, against this
  // server (here) and the source's; none when the manifest or its analysis fails.
  std::optional<MigrateTabPreview> migTabPreview(const migration::migClient& c,
                                                 std::string_view connID,
                                                 const std::string& account,
                                                 const std::string& sourceAccount,
                                                 const migration::MigrateServerInfo& here,
                                                 const migration::MigrateServerInfo* source,
                                                 bool verify, const i18n::Catalog& T) const;

  // Every POST whose action is not the backup side's: "mig-probe", "mig-save", "mig-delete",
  // "mig-verify", "mig-start" and the "mig-run-" actions; any other action comes back neither
  // handled nor with a tab.
  MigrateTabOutcome handleMigrateTabPost(httpd::ResponseWriter& w, httpd::Request& r,
                                         const std::string& account, std::string_view lang) const;
  // "mig-probe": the tab with the form filled, the fingerprint and the key's identity; nothing
  // stored.
  MigrateTabView migTabProbe(httpd::Request& r, const std::string& account,
                             std::string_view lang) const;
  // "mig-start": the started job and its run, or why nothing started.
  struct Started {
    std::string Job{}, RunID{}, Err{};
  };
  Started migTabStart(httpd::Request& r, const std::string& account, const i18n::Catalog& T) const;

 private:
  MigrateTabDeps d;
};

}  // namespace panel::server
