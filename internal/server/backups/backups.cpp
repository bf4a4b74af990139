/*
 * Serves the administrators' backup console and the endpoint that tries out a destination form. A
 * POST is dispatched by its "action" field into an Outcome, which either marks the response as
 * already written, leads to a redirect, or is carried on into the page. Rendering then adds what
 * the query asks for, settles on one tab and loads that tab's lists into a view for the template.
 * The Outcome is the one channel between the action and the rendering, so an action that writes
 * its own response must set Handled.
 */
#include "internal/server/backups/backups.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "internal/account/account.h"
#include "internal/backup/runs.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/codec/template.h"
#include "internal/dashboard/dashboard.h"
#include "internal/httpd/mux.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"

namespace panel::server {

namespace {

std::string trimmedValue(httpd::Request& r, std::string_view name) {
  return std::string(base::TrimSpace(r.FormValue(name)));
}

// Reads the URL's query alone, so a posted field of the same name does not count. A parse error is
// dropped: the lookup goes on with whatever ParseQuery returned.
std::string queryValue(httpd::Request& r, std::string_view name) {
  auto [q, bad] = httpd::ParseQuery(r.URL.RawQuery);
  (void)bad;
  return std::string(base::TrimSpace(q.Get(name)));
}

}  // namespace

// An editor of kind "full" gives "system" even when the request says "runs"; with no editor, step
// or outcome tab, "connections" gives "storage".
std::string backupResolveTab(std::string_view requested, std::string_view outcomeTab,
                             const BackupTaskForm* editor, bool restoreStep) {
  std::string tab(requested);
  if (editor) {
    tab = editor->Kind == "system" || editor->Kind == "full" || editor->Kind == "full-server"
              ? "system"
              : "tasks";
  } else if (restoreStep) {
    tab = "restore";
  } else if (!outcomeTab.empty()) {
    tab = outcomeTab;
  }
  // The outcome's tab passes through these two lines as well, so the result is one of five fixed
  // names and callers can put it in a URL unescaped.
  if (tab == "cloud" || tab == "connections") tab = "storage";
  if (tab != "system" && tab != "storage" && tab != "runs" && tab != "restore") tab = "tasks";
  return tab;
}

std::vector<std::string> BackupsPage::accountNames() const {
  // The record names are the user names, in order, and are read without reading any record.
  auto names = deps.accounts.SharedNames();
  // Returns a copy the caller owns; with no shared list there are simply no names to pick.
  return names ? **names : std::vector<std::string>{};
}

backupdest::DestScope BackupsPage::scopeFor(std::string_view user, bool admin) const {
  backupdest::DestScope scope = deps.tasks.taskScope();
  scope.owner = std::string(user);
  // The values are the owner's: an account's connection keeps an account's rules when an
  // administrator browses or fetches through it (its host may point elsewhere by now).
  auto account = deps.accounts.Get(user);
  // Only an administrator whose name has no account record keeps the task scope unrestricted. An
  // administrator who also has a record falls through to the account's rules, as does every other
  // user.
  if (admin && !account) return scope;
  scope.restricted = true;
  scope.ownAddrs = deps.ownAddrs ? deps.ownAddrs() : std::vector<std::string>{};
  // An account without a record has no files of its own: no key file passes.
  scope.ownerUID = account ? static_cast<uid_t>(account->UID) : static_cast<uid_t>(-1);
  return scope;
}

std::string BackupsPage::startTaskJob(const std::string& title, const std::string& id) {
  backup::BackupTasks& tasks = deps.tasks;
  // The job runs after this method has returned, so the id is captured by value, while the task
  // store is captured by reference and must outlive the job.
  auto j = deps.jobs.StartRef(title, backup::kTaskLane, [&tasks, id](job::Job& log) {
    return tasks.runBackupTask(id, log, log.ID);
  });
  return j->ID;
}

std::vector<BackupRunRow> BackupsPage::backupRunRows(Paging& pager,
                                                     std::string_view pageParam) const {
  // The history reports its total to the callback, which fills the caller's pager and answers with
  // an offset and a count: rows 50 up to 75 become {50, 25}. The pager is therefore set only once
  // this call has run.
  backup::RunHistory::Page shown = deps.tasks.runs().page([&](size_t total) {
    pager = pageOf(static_cast<int64_t>(total), pageParam, kListRowsPerPage);
    return std::pair{static_cast<size_t>(pager.from), static_cast<size_t>(pager.to - pager.from)};
  });
  std::vector<BackupRunRow> rows;
  rows.reserve(shown.runs.size());
  for (const auto& run : shown.runs) {
    // A finish equal to or before the start, as after a clock set back, gives zero or less and is
    // shown as "0m" instead of a negative time.
    auto took = std::chrono::nanoseconds(run->Finished.UnixNano() - run->Started.UnixNano());
    rows.push_back({.TaskName = run->TaskName,
                    .Kind = run->Kind,
                    .Started = localMinute(run->Started),
                    .Duration = took.count() <= 0 ? "0m" : dashboard::humanDur(took),
                    .OK = run->Status == "ok",
                    .Detail = run->Error.empty() ? "—" : run->Error,
                    .JobID = run->JobID});
  }
  return rows;
}

// Tries the action groups in turn, and the first that knows the action returns. An action that
// none knows leaves the Outcome empty, and the page is then rendered as for a plain visit.
BackupsPage::Outcome BackupsPage::handleBackupsPost(httpd::ResponseWriter& w, httpd::Request& r,
                                                    const web::Page& page) {
  Outcome out;
  std::string action = r.PostFormValue("action");
  std::string id = trimmedValue(r, "id");
  auto cat = i18n::For(page.Lang);
  if (auto cloud = backupCloudAction(w, r, page)) return std::move(*cloud);
  if (action == "task-run") {
    // Loaded before a job is started, so an unknown id is answered with an error and not with a
    // job that fails.
    auto t = deps.tasks.loadTask(id);
    if (!t) {
      out.Err = "No such task.";
      return out;
    }
    std::string job = startTaskJob("Backup task: " + t->Name, t->ID);
    jobResponse(w, r, job, "/app/backups?tab=tasks");
    out.Handled = true;
    return out;
  }
  if (action == "task-save") {
    auto [task, err] = parseTaskForm(r, *cat, deps.tasks, deps.conns);
    // The task is committed only if parsing raised no error. Either failure takes the path below,
    // which reopens the editor with the submitted values and the reason.
    if (err.empty()) err = commitTask(task, deps.tasks);
    if (!err.empty()) {
      out.Err = err;
      out.TaskEdit = buildTaskForm(&task, accountNames(), deps.conns.savedConnOpts(page.User));
      out.TaskEdit->Err = err;
      return out;
    }
    out.Flash = "Backup task saved.";
    return out;
  }
  if (action == "task-delete") {
    (void)deps.tasks.deleteTask(id);
    out.Flash = "Backup task deleted.";
    return out;
  }
  if (backupAnalyzeAction(action, r, out)) {
    // The administrator may restore over blocking findings; a snapshot's own page takes over.
    if (out.Restore) out.Restore->AllowOverride = true;
    if (!out.Redirect.empty()) {
      // Redirect writes the response, so Handled has to be set with it, or handleBackups would go
      // on to render a second one.
      httpd::Redirect(w, r, out.Redirect, 303);
      out.Handled = true;
    }
    return out;
  }
  if (action == "conn-save") {
    out.Tab = "storage";
    // Passing true for admin holds because handleBackups has already turned away everyone else.
    ConnSaveResult saved = saveConnAction(r, page.User, deps.conns, scopeFor(page.User, true));
    out.Err = std::move(saved.Err);
    out.RemoteEdit = std::move(saved.Edit);
    if (out.Err.empty()) out.Flash = "Connection saved.";
    return out;
  }
  if (action == "conn-delete") {
    deps.conns.deleteRemoteConn(page.User, id);
    out.Flash = "Connection removed.";
    out.Tab = "storage";
    return out;
  }
  if (backupRestoreAction(action, w, r, out)) return out;
  if (deps.system) {
    // An empty result means the action is not one of the system tab's. "restore-system" is handled
    // here too, but its outcome is shown on the Restore tab.
    if (auto done = deps.system->handleAction(w, r, action, *cat)) {
      out.Flash = done->Flash;
      out.Err = done->Err;
      out.Handled = done->Handled;
      out.Tab = action == "restore-system" ? "restore" : "system";
      return out;
    }
  }
  return out;
}

void BackupsPage::handleBackups(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  if (!page.IsAdmin) return httpd::Error(w, "forbidden", 403);
  Outcome out;
  if (r.Method == "POST") {
    // An uploaded archive spills to a temporary file rather than being held in memory.
    base::Ignore(r.ParseMultipartForm(httpd::kDefaultMultipartMemory));
    out = handleBackupsPost(w, r, page);
    if (out.Handled) return;
    // A save that went through answers with the tab to load (post, redirect, get): a reload
    // never sends it again.
    if (out.Err.empty() && !out.Flash.empty() && !out.restoreStep() && !out.TaskEdit) {
      // The outcome's tab beats the posted one: "conn-delete" sent with tab=tasks lands on
      // "storage".
      std::string tab = backupResolveTab(trimmedValue(r, "tab"), out.Tab, nullptr);
      httpd::Redirect(w, r, "/app/backups?tab=" + tab + "&flash=" + httpd::QueryEscape(out.Flash),
                      303);
      return;
    }
  }
  if (std::string dl = queryValue(r, "dl");
      !dl.empty() && !out.Restore && out.SystemRestore.IsNull())
    backupDLAnalyze(r, dl, out);
  if (r.Method != "POST" && queryValue(r, "plan") == "1") backupPlan(r, out);
  // Limited to requests other than POST, so a reference left in the form's URL cannot replace the
  // result of the action just taken.
  if (std::string ref = queryValue(r, "analyse"); !ref.empty() && r.Method != "POST")
    backupRefAnalyze(ref, out);
  // The saved connections are read for the forms that offer them alone.
  auto saved = [&] { return deps.conns.savedConnOpts(page.User); };
  if (!out.TaskEdit && r.Method != "POST") {
    if (std::string edit = queryValue(r, "edit"); !edit.empty()) {
      // "edit" is looked at before "new". An id that no longer loads opens no editor, and the tab
      // is shown as usual.
      if (auto t = deps.tasks.loadTask(edit))
        out.TaskEdit = buildTaskForm(&*t, accountNames(), saved());
    } else if (!queryValue(r, "new").empty()) {
      out.TaskEdit = buildTaskForm(nullptr, accountNames(), saved());
      // Only a server task kind may be preset from the query; any other value leaves the blank
      // form's own kind.
      if (std::string kind = queryValue(r, "kind"); serverTaskKind(kind)) {
        out.TaskEdit->Kind = kind;
      }
    }
  }
  if (!out.RemoteEdit && r.Method != "POST") {
    if (std::string edit = queryValue(r, "editconn"); !edit.empty()) {
      if (auto c = deps.conns.getRemoteConn(page.User, edit)) {
        out.RemoteEdit = connForm(*c);
        out.Tab = "storage";
      }
    }
  }
  std::string requested = trimmedValue(r, "tab");
  auto cat = i18n::For(page.Lang);
  BackupsView view;
  // A pending passphrase request is not part of restoreStep(), so it is added here to open the
  // Restore tab. The resolver reads the editor through a pointer, which is why the editor is moved
  // into the view only afterwards.
  view.Tab = backupResolveTab(requested, out.Tab, out.TaskEdit ? &*out.TaskEdit : nullptr,
                              out.restoreStep() || !out.NeedPassRef.empty());
  if (view.Tab == "system" && !deps.system) view.Tab = "tasks";
  view.TaskEdit = std::move(out.TaskEdit);
  // The open tab's lists alone: another tab's come with its own request when it is shown.
  const std::string& tab = view.Tab;
  if (tab == "system") {
    for (const model::BackupTask& t : deps.tasks.backupTasks()) {
      if (serverTaskKind(t.Kind)) view.ServerTasks.push_back(taskRow(*cat, t));
    }
  }
  if (tab == "tasks") {
    std::vector<model::BackupTask> tasks = deps.tasks.backupTasks();
    // Server tasks are removed before paging, so the total and page numbers count account tasks
    // alone: 500 tasks with 20 server ones page as 480.
    std::erase_if(tasks, [](const model::BackupTask& t) { return serverTaskKind(t.Kind); });
    Paging pager =
        pageOf(static_cast<int64_t>(tasks.size()), r.URL.Query().Get("page"), kListRowsPerPage);
    for (int64_t i = pager.from; i < pager.to; ++i) {
      view.Tasks.push_back(taskRow(*cat, tasks[static_cast<size_t>(i)]));
    }
    view.TasksTotal = pager.total;
    view.TasksPage = pager.page;
    view.TasksPages = pager.pages;
  }
  if (tab == "runs") {
    Paging runs;
    view.Runs = backupRunRows(runs, r.URL.Query().Get("page"));
    view.RunsPage = runs.page;
    view.RunsPages = runs.pages;
  }
  if (tab == "tasks" && deps.homes) view.Archives = deps.homes->listAccountArchives(25);
  if (tab == "restore") {
    // A job id that is not found leaves both fields empty, and the tab follows no job.
    if (auto j = deps.jobs.Get(queryValue(r, "job"))) {
      view.JobID = j->ID;
      view.JobTitle = j->Title;
    }
  }
  if (tab == "restore" || tab == "storage") {
    view.RemoteConns = deps.conns.remoteConnRows(page.User);
    if (deps.clouds) view.CloudConns = deps.clouds->cloudConnRows(page.User);
  }
  // The view's form is not optional, so a blank one stands in when no connection is being edited.
  view.RemoteEdit = out.RemoteEdit ? std::move(*out.RemoteEdit) : blankConnForm();
  if (tab == "storage" && deps.oauth) {
    view.CloudChoices = deps.oauth->cloudProviderOpts(r, page.User, "/app/backups?tab=storage");
  }
  if (tab == "system") view.SavedConns = saved();
  if (tab == "system" && deps.system) {
    SystemTabView sys = deps.system->view();
    view.System = std::move(sys.System);
    view.SystemBackups = std::move(sys.SystemBackups);
    view.NewDest = std::move(sys.NewDest);
  }
  view.Flash = out.Flash;
  view.Err = out.Err;
  // The connect's outcome comes back in the query.
  if (view.Flash.empty() && view.Err.empty()) {
    view.Flash = queryValue(r, "flash");
    view.Err = queryValue(r, "err");
  }
  // This and the fragment name below must be taken before the view is moved into the page body;
  // "tab" also refers into the view and must not be read after that.
  bool refused = !view.Err.empty();
  std::string shown = "bka-tab-" + view.Tab;
  // The view is read in place, its lists' rows as they are.
  page.Body = codec::TemplateValueWith(std::move(view), restoreSteps(out));
  // The page script shows a refused job form's page in place, with the reason.
  if (r.Method == "POST" && isAjax(r) && refused) {
    // The header has to be set before WriteHeader, which sends the status and headers.
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(422);
  }
  // A tab asked for as it is first shown gets its own content alone.
  deps.kit.respondFragment(w, r, "backups", "backups/tab", page, shown);
}

// Open to users who are not administrators; scopeFor narrows what they may reach.
void BackupsPage::handleTestDest(httpd::ResponseWriter& w, httpd::Request& r,
                                 const auth::Session& s) {
  if (r.Method != "POST") return httpd::Error(w, "POST required", 405);
  model::BackupDest d =
      backup::parseBackupDest([&r](std::string_view k) { return r.PostFormValue(k); });
  auto tested = deps.conns.testDest(d, s.User, scopeFor(s.User, s.IsAdmin()));
  // A failed test also answers 200, as the request itself succeeded; the caller must look at "ok".
  if (tested) return writeJSONText(w, 200, R"({"ok":true})");
  // Doubled braces are literal ones to fmt, and QuoteJSON supplies the quotes: the message refused
  // gives {"err":"refused","ok":false}.
  writeJSONText(
      w, 200, fmt::format(R"({{"err":{},"ok":false}})", base::QuoteJSON(tested.error().message())));
}

}  // namespace panel::server
