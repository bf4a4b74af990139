#pragma once
// The antivirus pages. The administrators' antivirus page (section "mailav", "/app/mailav")
// installs ClamAV, shows the engine, saves the settings (each a job in the lane "av"), starts
// and follows scans, and edits the scheduled scans; "/app/scans" is the same handler for every
// signed-in user, the feed the pages' scripts poll and the scan actions of the jobs page, where
// an account user sees and steers its own scans only. The archived scans have a log page of
// their own ("?view=scanlog").
//
//   AntivirusPage av({.av = mgr, .scheds = scheds, .store = store,
//                     .accounts = accounts, .cfg = cfg,
//                     .jobs = jobs, .kit = kit});
//   section("mailav", page(avPage, &AntivirusPage::handleAntivirus));
//   handle("/app/scans", requireAuth(guarded(avPage, &AntivirusPage::handleScansAPI)));

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/antivirus/antivirus.h"
#include "internal/antivirus/schedule.h"
#include "internal/auth/session.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/i18n/i18n.h"
#include "internal/job/manager.h"
#include "internal/state/state.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::account {
class Manager;
}

namespace panel::server {

class PageKit;
class Server;

// Builds the server's antivirus engine over host, its schedules (their completion hook and
// notifications) and page; the schedule loop is started by New.
void buildAntivirus(Server& s, antivirus::Host host);

// One row of the Schedule tab.
struct AVScheduleRow {
  model::AVScanSchedule Sched;
  std::string TargetLabel, Schedule, NextRun, LastRun, LastResult, LastResultKind;
};

struct AntivirusPageDeps {
  antivirus::Manager& av;
  antivirus::Schedules& scheds;
  state::Store& store;
  const account::Manager& accounts;
  config::Store& cfg;
  job::Manager& jobs;
  PageKit& kit;
  // The mail server's antivirus hook-up, run after a successful apply; absent: none.
  std::function<base::Result<void>(base::Writer&)> mailApplyAntivirus{};
};

class AntivirusPage {
 public:
  explicit AntivirusPage(AntivirusPageDeps d) : deps(std::move(d)) {}

  void handleAntivirus(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleScansAPI(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

  // The schedule rows in the language of cat.
  std::vector<AVScheduleRow> avScheduleRows(const i18n::Catalog& cat) const;
  // The last result of a schedule (text, kind "run", "err", "ok", "bad" or "none").
  std::pair<std::string, std::string> avSchedLastResult(const model::AVScanSchedule& s,
                                                        const i18n::Catalog& cat) const;

 private:
  bool feed(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page,
            const i18n::Catalog& cat);
  bool scanAction(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page,
                  const i18n::Catalog& cat);
  bool adminAction(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page,
                   const i18n::Catalog& cat);
  bool schedAction(httpd::ResponseWriter& w, httpd::Request& r, const std::string& action,
                   const i18n::Catalog& cat);
  void avSaveAction(httpd::ResponseWriter& w, httpd::Request& r);
  void startJob(httpd::ResponseWriter& w, httpd::Request& r, const std::string& title,
                job::Work work);
  void renderPage(httpd::ResponseWriter& w, httpd::Request& r, web::Page page,
                  const i18n::Catalog& cat);
  void renderScanLog(httpd::ResponseWriter& w, web::Page page, const i18n::Catalog& cat);
  std::vector<antivirus::ScanResult> avScanList(bool archived, std::string_view owner);
  std::vector<std::pair<std::string, std::string>> scanUsers() const;

  AntivirusPageDeps deps;
};

}  // namespace panel::server
