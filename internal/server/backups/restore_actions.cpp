// The Backups page's Restore tab: its actions and the steps it shows (restore_tab.h).

#include <string>
#include <utility>

#include "internal/server/backups/backups.h"
#include "internal/server/backups/batchrestore.h"
#include "internal/server/backups/restore_tab.h"
#include "internal/server/backups/serverfiles.h"
#include "internal/server/jobreply.h"

namespace panel::server {

namespace {

// The outcome's fields from an analysis by kind.
template <class O>
void takeAnalysis(O& out, KindAnalysis a) {
  out.Restore = std::move(a.Restore);
  out.SystemRestore = std::move(a.SystemRestore);
  out.Redirect = std::move(a.Redirect);
  out.Err = std::move(a.Err);
  out.NeedPassRef = std::move(a.NeedPassRef);
  out.Tab = a.Tab.empty() ? "restore" : std::move(a.Tab);
}

}  // namespace

bool BackupsPage::backupAnalyzeAction(const std::string& action, httpd::Request& r, Outcome& out) {
  if (!deps.restore) return false;
  if (action == "analyze-upload" || (action == "analyze-server" && deps.files)) {
    KindAnalysis a =
        action == "analyze-upload"
            ? deps.restore->analyzeUpload(r)
            : deps.files->analyzeServerFile(r.FormValue("path"), r.FormValue("passphrase"));
    // A snapshot's page takes over: the message that came with its link is not shown.
    if (!a.Redirect.empty()) a.Err.clear();
    takeAnalysis(out, std::move(a));
    // A refused file stays in the server-file form.
    if (action == "analyze-server" && !out.restoreStep()) out.ServerPath = r.FormValue("path");
    // An account archive's analysis is shown at an address of its own (post, redirect, get).
    if (out.Restore && out.Err.empty() && out.Redirect.empty())
      out.Redirect = "/app/backups?tab=restore&analyse=" + httpd::QueryEscape(out.Restore->Ref);
    return true;
  }
  if (action == "analyze-batch" && deps.batch) {
    auto [view, msg] = deps.batch->analyzeBatchUpload(r);
    if (view) out.Batch = batchRestoreValue(*view);
    out.Err = std::move(msg);
    out.Tab = "restore";
    return true;
  }
  return false;
}

bool BackupsPage::backupRestoreAction(const std::string& action, httpd::ResponseWriter& w,
                                      httpd::Request& r, Outcome& out) {
  if (!deps.restore) return false;
  if (action == "restore") {
    RestoreStarted started = deps.restore->startRestore(r);
    if (!started.Err.empty()) {
      out.Err = started.Err;
      out.Tab = "restore";
      return true;
    }
    // The page moves on to the Restore tab, which follows the restore's log: what it restored.
    jobResponseURL(w, r, started.Job,
                   "/app/backups?tab=restore&job=" + httpd::QueryEscape(started.Job));
    out.Handled = true;
    return true;
  }
  if (action == "restore-dryrun") {
    RestoreDryRun dry = deps.restore->backupDryrunPlan(r);
    if (dry.Plan) {
      httpd::Redirect(w, r, restorePlanURL("/app/backups", restoreChoices(r)), 303);
      out.Handled = true;
      return true;
    }
    out.Err = std::move(dry.Err);
    out.Tab = std::move(dry.Tab);
    return true;
  }
  if ((action == "restore-batch" || action == "restore-batch-dryrun") && deps.batch) {
    out.Tab = "restore";
    if (action == "restore-batch") {
      auto [job, msg] = deps.batch->startBatchRestore(r);
      if (msg.empty()) {
        jobResponse(w, r, job, "/app/backups?tab=restore");
        out.Handled = true;
        return true;
      }
      out.Err = std::move(msg);
    } else {
      auto [plan, msg] = deps.batch->batchDryRun(r);
      out.RestorePlan = std::move(plan);
      out.Err = std::move(msg);
    }
    // A refused decision form is shown again as it was sent, under its message.
    if (!out.RestorePlan) {
      BatchRestoreView again = deps.batch->batchView(r);
      if (!again.Rows.empty()) out.Batch = batchRestoreValue(again, &r);
    }
    return true;
  }
  return false;
}

void BackupsPage::backupRefAnalyze(const std::string& ref, Outcome& out) {
  if (!deps.restore) return;
  takeAnalysis(out, deps.restore->analyzeRef(ref));
  out.Redirect.clear();
  // The page's own analysis: the administrator may restore over blocking findings.
  if (out.Restore) out.Restore->AllowOverride = true;
}

void BackupsPage::backupPlan(httpd::Request& r, Outcome& out) {
  if (!deps.restore) return;
  RestoreDryRun dry = deps.restore->backupDryrunPlan(r);
  out.RestorePlan = std::move(dry.Plan);
  out.Err = std::move(dry.Err);
  out.Tab = std::move(dry.Tab);
}

void BackupsPage::backupDLAnalyze(httpd::Request& r, const std::string& id, Outcome& out) {
  if (!deps.restore) return;
  // Reached by a link, not by the page's own analysis: no override here.
  takeAnalysis(out, deps.restore->backupDLAnalyze(r, id));
  out.Redirect.clear();
}

std::vector<tmpl::Map::value_type> BackupsPage::restoreSteps(const Outcome& out) {
  return {{"Restore", out.Restore ? restoreViewValue(*out.Restore) : tmpl::Value()},
          {"SystemRestore", out.SystemRestore},
          {"RestorePlan", out.RestorePlan ? restorePlanValue(*out.RestorePlan) : tmpl::Value()},
          {"BatchRestore", out.Batch},
          {"NeedPassRef", out.NeedPassRef},
          {"ServerPath", out.ServerPath}};
}

}  // namespace panel::server
