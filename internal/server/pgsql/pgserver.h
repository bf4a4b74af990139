#pragma once
// The administrators' PostgreSQL page (section "pgserver", "/app/pgserver"): install, upgrade
// and uninstall of the cluster, its status, the tuning and remote-access settings, and the
// cluster snapshots with their restore (pgsnap.h). Every change runs as a job in the lane "pg",
// followed in the page's job window.
//
//   PGServerPage page({.pg = pg, .jobs = jobs, .kit = kit, .work = work});
//   section("pgserver", page(pgServerPage, &PGServerPage::handlePgServer));

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/httpd/http.h"
#include "internal/i18n/i18n.h"
#include "internal/job/manager.h"
#include "internal/pg/manager.h"
#include "internal/server/pgsql/pgsnap.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"
#include "internal/web/views.h"

namespace panel::server {

class PageKit;

struct PGVersionOpt {
  std::string Key, Title;
};
struct PGDirectiveRow {
  std::string Key, Label, Help, Kind, Unit, Value, Recommend;
  bool Restart = false;
};

// The body of the template "pgserver".
struct PGServerView {
  std::string ActiveTab = "overview";
  bool Installed = false;
  bool Running = false;
  std::string Major;
  std::vector<PGVersionOpt> Versions;
  std::vector<PGDirectiveRow> Directives;
  bool AllowRemote = false;
  std::vector<PGVersionOpt> UpgradeTargets;
  std::string JobID, JobTitle;
  // The Snapshots and Restore tabs.
  PGSnapView Snap;

  web::EngineStrip Strip() const { return {"PostgreSQL", Running, Major, "postgresql"}; }
};
tmpl::Value ToValue(const PGServerView& v);

// The settings of the "save-tuning" form: "allow_remote" "on", and each "d_" field trimmed,
// kept when not empty.
pg::Settings parsePGSettings(httpd::Request& r);

// Removes PostgreSQL majors the install record does not name: the given ones (white space
// separated), else those of the untracked packages. Never fails; each step is a log line.
base::Result<void> removeOrphanPGMajors(pg::Manager& pg, std::string_view majors,
                                        base::Writer& log);

// What the jobs do besides the manager's work: the cages, the PHP extensions, the firewall.
struct PGServerWork {
  std::function<void(base::Writer&)> refreshJails, unmountJails, enablePHP;
  std::function<void()> firewallApply;
  // The host's memory in KiB (0 when unknown).
  std::function<int64_t()> ramKB;
};

struct PGServerPageDeps {
  pg::Manager& pg;
  job::Manager& jobs;
  PageKit& kit;
  PGServerWork work;
  // The Snapshots and Restore tabs; none: the page shows the overview and settings only.
  std::unique_ptr<PGSnapshots> snapshots{};
};

class PGServerPage {
 public:
  explicit PGServerPage(PGServerPageDeps deps) : deps(std::move(deps)) {}

  void handlePgServer(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // The form's action as a job; whether the request was answered.
  bool pgServerAction(httpd::ResponseWriter& w, httpd::Request& r);
  PGServerView pgServerView(const i18n::Catalog& T, const std::string& tab,
                            const std::string& jobID);
  PGSnapshots* snapshots() { return deps.snapshots.get(); }

 private:
  void startJob(httpd::ResponseWriter& w, httpd::Request& r, const std::string& title,
                const std::string& to, job::Work work);

  PGServerPageDeps deps;
};

}  // namespace panel::server
