/*
 * Turns requests for the PostgreSQL server page into queued jobs or a rendered view. A POST is
 * offered to the cluster actions first and to the snapshot actions second; the one that knows the
 * action answers, and an unknown action falls through to rendering the page. Slow work is wrapped
 * in a closure that owns copies of the form's values and is started as a job, whose ID is put at
 * the end of the page address. The next GET reads that ID back, fills a view from the manager's
 * record and saved settings, and flattens it into the template's map.
 */
#include "internal/server/pgsql/pgserver.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <fstream>
#include <set>
#include <sstream>

#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/system/system.h"
#include "internal/updates/upgrade.h"

namespace panel::server {
namespace {

// The same text as kSnapLane in pgsnap.cpp, so cluster changes and snapshot jobs share one lane.
constexpr std::string_view kLane = "pg";

// A failed log write is dropped on purpose: losing a line must not stop a removal halfway.
void logLine(base::Writer& log, std::string_view line) {
  base::Ignore(log.Write(std::string(line) + "\n"));
}

}  // namespace

tmpl::Value ToValue(const PGServerView& v) {
  auto opts = [](const std::vector<PGVersionOpt>& list) {
    tmpl::List out;
    for (const auto& o : list) out.push_back(tmpl::Map{{"Key", o.Key}, {"Title", o.Title}});
    return out;
  };
  tmpl::List dirs;
  for (const auto& d : v.Directives) {
    dirs.push_back(tmpl::Map{{"Key", d.Key},
                             {"Label", d.Label},
                             {"Help", d.Help},
                             {"Kind", d.Kind},
                             {"Unit", d.Unit},
                             {"Value", d.Value},
                             {"Recommend", d.Recommend},
                             {"Restart", d.Restart}});
  }
  tmpl::Map body{{"ActiveTab", v.ActiveTab},
                 {"Installed", v.Installed},
                 {"Running", v.Running},
                 {"Major", v.Major},
                 {"Versions", opts(v.Versions)},
                 {"Directives", dirs},
                 {"AllowRemote", v.AllowRemote},
                 {"UpgradeTargets", opts(v.UpgradeTargets)},
                 {"JobID", v.JobID},
                 {"JobTitle", v.JobTitle},
                 {"Strip", web::ToValue(v.Strip())}};
  // The snapshot keys go into the same map by assignment, so a key added above under one of their
  // names would be replaced here.
  mergeSnapView(v.Snap, body);
  return body;
}

// Walks the known directives rather than the submitted fields, so a "d_" field with an unknown key
// is ignored. A browser does not send an unticked box, which is why a missing "allow_remote" reads
// as off.
pg::Settings parsePGSettings(httpd::Request& r) {
  pg::Settings s;
  s.AllowRemote = r.FormValue("allow_remote") == "on";
  for (const pg::Directive& d : pg::TuningDirectives()) {
    std::string v(base::TrimSpace(r.FormValue("d_" + d.Key)));
    if (!v.empty()) s.Values[d.Key] = v;
  }
  return s;
}

base::Result<void> removeOrphanPGMajors(pg::Manager& pg, std::string_view majors,
                                        base::Writer& log) {
  static const RE2 digits("^[0-9]+$");
  // Empty when nothing is installed. The entries compared with it below have at least one digit,
  // so in that case none is held back as active.
  std::string active = pg.Installed().second ? pg.Installed().first.Major : "";
  std::vector<std::string> list = base::Fields(majors);
  if (list.empty()) {
    // The client part is optional: "postgresql-16" and "postgresql-client-16" both give "16", and
    // names with another suffix do not match.
    static const RE2 re("^postgresql-(?:client-)?(\\d+)$");
    for (const std::string& p : updates::untrackedPGPackages(updates::SystemCommands(), active)) {
      std::string m;
      if (RE2::FullMatch(p, re, &m)) list.push_back(m);
    }
  }
  std::set<std::string> done;
  for (const std::string& m : list) {
    // Only a major number names packages: anything else could widen the purge.
    if (!RE2::FullMatch(m, digits)) {
      logLine(log, fmt::format("!! not a PostgreSQL major: {}", m));
      continue;
    }
    if (m == active) {
      logLine(log, fmt::format("!! refusing to remove the active PostgreSQL major {}", m));
      continue;
    }
    // Both packages of one major, or a major typed twice, would otherwise run the removal twice:
    // "16 16 15" handles 16 once, then 15.
    if (!done.insert(m).second) continue;
    logLine(log, fmt::format("==> removing untracked PostgreSQL {}", m));
    // The cluster goes before the packages that provide its tools. The result is ignored because a
    // major with client packages alone has no cluster "main", and its purge must still run.
    base::Ignore(system::RunStream(log, "pg_dropcluster", {"--stop", m, "main"}));
    // A failed purge is logged and the loop goes on, so one broken major does not keep the others
    // installed.
    if (auto r = pg.host.aptPurge(log, {"postgresql-" + m, "postgresql-client-" + m}); !r) {
      logLine(log, fmt::format("!! purge postgresql-{}: {}", m, r.error().message()));
    }
  }
  return {};
}

PGServerView PGServerPage::pgServerView(const i18n::Catalog& T, const std::string& tab,
                                        const std::string& jobID) {
  PGServerView v;
  v.ActiveTab = tab;
  if (!jobID.empty()) {
    v.JobID = jobID;
    v.JobTitle = "PostgreSQL";
  }
  auto [rec, installed] = deps.pg.Installed();
  // One of the two lists is filled: upgrade targets for an installed cluster, the whole catalogue
  // to choose from otherwise.
  if (installed) {
    v.Installed = true;
    v.Major = rec.Major;
    v.Running = deps.pg.Running();
    for (const pg::Version& t : deps.pg.UpgradeTargets())
      v.UpgradeTargets.push_back({t.Key, t.Title});
  } else {
    for (const pg::Version& t : pg::Catalog()) v.Versions.push_back({t.Key, t.Title});
  }
  pg::Settings s = deps.pg.LoadSettings();
  v.AllowRemote = s.AllowRemote;
  // KiB to MiB by whole division: 8388608 KiB gives 8192. Without the hook the amount is 0, and
  // Recommend gets that 0.
  int64_t ramMiB = (deps.work.ramKB ? deps.work.ramKB() : 0) / 1024;
  for (const pg::Directive& d : pg::TuningDirectives()) {
    // A directive without a saved value shows an empty field next to the recommendation, and an
    // empty field is left out again by parsePGSettings on saving.
    auto it = s.Values.find(d.Key);
    v.Directives.push_back(
        {d.Key, T.T("pgs.dir_" + d.Key + "_label"), T.T("pgs.dir_" + d.Key + "_help"), d.K, d.Unit,
         it == s.Values.end() ? "" : it->second, pg::Recommend(ramMiB, d), d.Restart});
  }
  return v;
}

// The job's ID is appended directly, so the address passed in must end with "job=".
void PGServerPage::startJob(httpd::ResponseWriter& w, httpd::Request& r, const std::string& title,
                            const std::string& to, job::Work work) {
  auto j = deps.jobs.StartRef(title, kLane, std::move(work));
  jobResponse(w, r, j->ID, to + j->ID);
}

bool PGServerPage::pgServerAction(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string action = r.FormValue("action");
  // The jobs outlive this request. They therefore hold a pointer to the manager, which must
  // outlive them, and copies of the hooks and form values, never the request itself.
  pg::Manager* pg = &deps.pg;
  PGServerWork work = deps.work;
  if (action == "install") {
    std::string variant = r.FormValue("variant");
    startJob(w, r, "Install PostgreSQL",
             "/app/pgserver?job=", [pg, work, variant](job::Job& log) -> base::Result<void> {
               // TRY leaves the job on failure, so the follow-up hooks run after a successful
               // install and not on a half-finished one.
               TRY(pg->Install(variant, log));
               if (work.refreshJails) work.refreshJails(log);
               if (work.enablePHP) work.enablePHP(log);
               return {};
             });
    return true;
  }
  if (action == "upgrade") {
    std::string variant = r.FormValue("variant");
    startJob(w, r, "Upgrade PostgreSQL",
             "/app/pgserver?job=", [pg, work, variant](job::Job& log) -> base::Result<void> {
               TRY(pg->Upgrade(variant, log));
               if (work.refreshJails) work.refreshJails(log);
               return {};
             });
    return true;
  }
  if (action == "uninstall") {
    startJob(w, r, "Uninstall PostgreSQL",
             "/app/pgserver?job=", [pg, work](job::Job& log) -> base::Result<void> {
               TRY(pg->Uninstall(log));
               if (work.unmountJails) work.unmountJails(log);
               return {};
             });
    return true;
  }
  if (action == "save-tuning") {
    // Read before the job starts, since the request is gone by the time the job runs.
    pg::Settings s = parsePGSettings(r);
    startJob(w, r, "Apply PostgreSQL settings",
             "/app/pgserver?tab=settings&job=", [pg, work, s](job::Job& log) -> base::Result<void> {
               TRY(pg->Apply(s, log));
               if (work.firewallApply) work.firewallApply();
               return {};
             });
    return true;
  }
  return false;
}

void PGServerPage::handlePgServer(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  if (r.Method == "POST") {
    if (!r.ParseForm()) return httpd::Error(w, "bad form", 400);
    // A true result means the reply is already written, so nothing more may be sent.
    if (pgServerAction(w, r)) return;
    if (deps.snapshots && deps.snapshots->pgSnapshotAction(w, r, page.ActingAs)) return;
  }
  auto catalog = i18n::For(page.Lang);
  std::string tab = r.URL.Query().Get("tab");
  bool snapTabs = deps.snapshots && (tab == "snapshots" || tab == "restore");
  // An unknown tab, or a snapshot tab when snapshots are not set up, shows the overview.
  if (tab != "settings" && !snapTabs) tab = "overview";
  std::string jobID(base::TrimSpace(r.URL.Query().Get("job")));
  // An old address may name a job the manager no longer knows; clearing the ID keeps the page from
  // opening a window for it.
  if (!jobID.empty() && !deps.jobs.Get(jobID)) jobID.clear();
  page.Title = "PostgreSQL";
  PGServerView view = pgServerView(*catalog, tab, jobID);
  if (deps.snapshots && view.Installed) {
    deps.snapshots->pgSnapshotViewData(view.Snap, page.ActingAs, r, *catalog);
  }
  page.Body = ToValue(view);
  deps.kit.render(w, "pgserver", page);
}

}  // namespace panel::server
