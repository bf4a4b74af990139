#pragma once
// The Backups page (section "backups", "/app/backups"): the administrators' console for
// scheduled account backups. Its tabs are Accounts backup (the task table, the task editor and
// "Run now"), Storage (the administrator's saved and cloud connections, the connection editor,
// the cloud providers' OAuth apps, and a browser that downloads an archive of a connection for
// restore) and Runs (what the
// tasks did, with links to their job logs). "/app/backups/test-dest" tests a destination form
// for any signed-in user, as that user may use it, and answers {"ok":true} or
// {"err":..,"ok":false}.
//
//   BackupsPage backups({.tasks = tasks, .conns = conns, .accounts = accounts,
//                        .jobs = jobs, .kit = kit, .root = root});
//   section("backups", page(backupsPage, &BackupsPage::handleBackups));

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/auth/session.h"
#include "internal/backup/runs.h"
#include "internal/backup/task.h"
#include "internal/backupdest/cloud.h"
#include "internal/backupdest/conns.h"
#include "internal/httpd/http.h"
#include "internal/i18n/i18n.h"
#include "internal/job/manager.h"
#include "internal/restore/restore.h"
#include "internal/server/backups/connbrowse.h"
#include "internal/server/backups/connform.h"
#include "internal/server/backups/oauthpages.h"
#include "internal/server/backups/systemtab.h"
#include "internal/server/backups/task_form.h"
#include "internal/server/respond.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::account {
class Manager;
}

namespace panel::server {

class BatchRestore;
class PageKit;
class RestoreTab;
class ServerFilesPage;

// One row of the Runs tab, as it is shown: OK for a run that succeeded, Detail its error or a
// dash.
struct BackupRunRow {
  std::string TaskName, Kind, Started, Duration;
  bool OK = false;
  std::string Detail, JobID;

  template <class V>
  void fields(V& v) {
    v("TaskName", TaskName, "task_name");
    v("Kind", Kind, "kind");
    v("Started", Started, "started");
    v("Duration", Duration, "duration");
    v("OK", OK, "ok");
    v("Detail", Detail, "detail");
    v("JobID", JobID, "job_id");
  }
};

// The body of the template "backups".
struct BackupsView {
  std::string Tab;
  std::vector<BackupRunRow> Runs;  // the page of the run history shown, newest first
  int64_t RunsPage = 1, RunsPages = 1;
  std::vector<backup::AccountArchiveRow> Archives;
  std::vector<BackupTaskRow> Tasks;  // the page of the account tasks shown
  int64_t TasksTotal = 0, TasksPage = 1, TasksPages = 1;
  std::vector<BackupTaskRow> ServerTasks;
  std::optional<BackupTaskForm> TaskEdit;
  std::vector<backupdest::RemoteConnRow> RemoteConns;
  RemoteConnForm RemoteEdit;
  std::vector<backupdest::SavedConnOpt> SavedConns;
  std::vector<backupdest::CloudConnRow> CloudConns;
  std::vector<CloudProviderOpt> CloudChoices;
  backup::SystemInfo System;
  std::vector<backup::BackupFileRow> SystemBackups;
  backupdest::BackupDestForm NewDest;
  // The restore job the Restore tab follows (after "Restore now"); empty: none.
  std::string JobID, JobTitle;
  std::string Flash, Err;

  template <class V>
  void fields(V& v) {
    v("Tab", Tab, "tab");
    v("Runs", Runs, "runs");
    v("RunsPage", RunsPage, "runs_page");
    v("RunsPages", RunsPages, "runs_pages");
    v("Archives", Archives, "archives");
    v("Tasks", Tasks, "tasks");
    v("TasksTotal", TasksTotal, "tasks_total");
    v("TasksPage", TasksPage, "tasks_page");
    v("TasksPages", TasksPages, "tasks_pages");
    v("ServerTasks", ServerTasks, "server_tasks");
    v("TaskEdit", TaskEdit, "task_edit");
    v("RemoteConns", RemoteConns, "remote_conns");
    v("RemoteEdit", RemoteEdit, "remote_edit");
    v("SavedConns", SavedConns, "saved_conns");
    v("CloudConns", CloudConns, "cloud_conns");
    v("CloudChoices", CloudChoices, "cloud_choices");
    v("System", System, "system");
    v("SystemBackups", SystemBackups, "system_backups");
    v("NewDest", NewDest, "new_dest");
    v("JobID", JobID, "job_id");
    v("JobTitle", JobTitle, "job_title");
    v("Flash", Flash, "flash");
    v("Err", Err, "err");
  }
};

struct BackupsPageDeps {
  backup::BackupTasks& tasks;
  backupdest::RemoteConns& conns;
  const account::Manager& accounts;
  job::Manager& jobs;
  PageKit& kit;
  // The server's own addresses, which account users' destinations may not name.
  std::function<std::vector<std::string>()> ownAddrs{};
  // The Restore tab's road from an archive to a restore; null: the tab offers nothing.
  RestoreTab* restore = nullptr;
  // The Restore tab's other sources: an archive on the server's disk ("analyze-server") and
  // several uploaded account archives restored in one job (the batch actions); null: the tab
  // does not offer that source.
  const ServerFilesPage* files = nullptr;
  BatchRestore* batch = nullptr;
  // Cloud drives with their provider apps, the connect choices, and the downloads from
  // connections for restore; without them the page has none.
  backupdest::CloudConns* clouds = nullptr;
  const CloudOAuth* oauth = nullptr;
  ConnBrowse* browse = nullptr;
  // The System backup tab; without it the page has none.
  SystemBackupTab* system = nullptr;
  // The archives the accounts keep in their homes, for the newest of them.
  const backup::HomeArchives* homes = nullptr;
};

class BackupsPage {
 public:
  explicit BackupsPage(BackupsPageDeps d) : deps(std::move(d)) {}

  void handleBackups(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleTestDest(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

  // Starts the job of a task in the lane "backup-task"; its log goes to the job.
  std::string startTaskJob(const std::string& title, const std::string& id);
  // The page of the run history the pager asks for, as rows, newest first: only the records of
  // that page are read, however long the history has grown.
  std::vector<BackupRunRow> backupRunRows(Paging& pager, std::string_view pageParam) const;
  // How the user of a request may use a destination.
  backupdest::DestScope scopeFor(std::string_view user, bool admin) const;

 private:
  struct Outcome {
    std::string Flash, Err, Tab;
    // The browser is sent there with 303.
    std::string Redirect;
    std::optional<BackupTaskForm> TaskEdit;
    std::optional<RemoteConnForm> RemoteEdit;
    // The restore steps: an account's analysis, another kind's step (template data), a plan,
    // the batch's decision table (template data, with the decisions a refused form sent).
    std::optional<restore::RestoreAnalysisView> Restore;
    tmpl::Value SystemRestore;
    std::optional<restore::RestorePlanView> RestorePlan;
    tmpl::Value Batch;
    std::string NeedPassRef;
    // The path a refused "analyze-server" named, kept in its form.
    std::string ServerPath;
    bool Handled = false;
    bool restoreStep() const {
      return Restore || !SystemRestore.IsNull() || RestorePlan || !Batch.IsNull();
    }
  };
  Outcome handleBackupsPost(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page);
  // The Restore tab's actions: "analyze-upload", "analyze-server" and "analyze-batch", then
  // "restore", "restore-dryrun", "restore-batch" and "restore-batch-dryrun". False for an
  // action the group does not know.
  bool backupAnalyzeAction(const std::string& action, httpd::Request& r, Outcome& out);
  bool backupRestoreAction(const std::string& action, httpd::ResponseWriter& w, httpd::Request& r,
                           Outcome& out);
  // The analysis of a download the query's "dl" names, in the outcome's place.
  void backupDLAnalyze(httpd::Request& r, const std::string& id, Outcome& out);
  // The analysis an "analyze-upload" or "analyze-server" sent the browser to (the query's
  // "analyse"), in the outcome's place.
  void backupRefAnalyze(const std::string& ref, Outcome& out);
  // The dry run's plan a "restore-dryrun" sent the browser to ("plan=1" and the choices in the
  // query), in the outcome's place.
  void backupPlan(httpd::Request& r, Outcome& out);
  // The Restore tab's steps, the template data beside the view's.
  static std::vector<tmpl::Map::value_type> restoreSteps(const Outcome& out);
  // Every account's user name, in order, for a task form's picker.
  std::vector<std::string> accountNames() const;
  // The cloud and download actions (cloud-app, cloud-app-delete, cloud-delete, analyze-conn,
  // analyze-cloud); none for any other action.
  std::optional<Outcome> backupCloudAction(httpd::ResponseWriter& w, httpd::Request& r,
                                           const web::Page& page);

  BackupsPageDeps deps;
};

// The tab of the page: editors, then restore steps, then the action's tab win over the
// request's "tab"; "cloud" and "connections" mean "storage"; anything unknown is "tasks". A
// server task's editor opens on "system".
std::string backupResolveTab(std::string_view requested, std::string_view outcomeTab,
                             const BackupTaskForm* editor, bool restoreStep = false);

}  // namespace panel::server
