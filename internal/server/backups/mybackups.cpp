/*
 * Serves an account's backups page: its form posts, the page itself and the download of a backup
 * file. handleMyBackups settles whose account is meant, lets handleMyBackupsPost act on a POST,
 * and then redirects, stops because the answer is already written, or fills a MyBackupsView that
 * ToValue turns into the template's map. Two names travel together: owner, whose backups are
 * worked on, and connUser, whose saved connections are used; they differ only for an
 * administrator. Several members of deps may be unset and are tested before use, and the page then
 * does without that part.
 */
#include "internal/server/backups/mybackups.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "internal/backup/crypt.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/codec/json.h"
#include "internal/httpd/fileserver.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/server/backups/restore_tab.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/tmpl/json.h"

namespace panel::server {

namespace {

// Returns a copy: the argument may be a temporary, and a trimmed view into it would outlive it.
std::string trimmedValue(std::string_view v) { return std::string(base::TrimSpace(v)); }

// The keys are the names the template reads, so a key renamed here must be renamed there as well.
tmpl::Value backupRowValue(const backup::BackupFileRow& r) {
  return tmpl::Map{{"Name", r.Name},
                   {"Kind", r.Kind},
                   {"Size", r.Size},
                   {"Modified", r.Modified},
                   {"Encrypted", r.Encrypted}};
}

// The query is already open, so callers add further parameters with an ampersand: for bob the
// result is /app/mybackups?owner=bob, and "&tab=restore" can follow directly.
std::string pageOf(const std::string& owner) {
  return "/app/mybackups?owner=" + httpd::QueryEscape(owner);
}

}  // namespace

// Restore, RestorePlan and Migrate are optional and become an empty Value when unset, so their
// keys are there in either case. The connection and cloud rows go through their JSON form instead
// of being copied field by field.
tmpl::Value ToValue(const MyBackupsView& v) {
  tmpl::List accounts(v.Accounts.begin(), v.Accounts.end());
  tmpl::List backups;
  for (const backup::BackupFileRow& r : v.Backups) backups.push_back(backupRowValue(r));
  return tmpl::Map{
      {"User", v.User},
      {"IsAdmin", v.IsAdmin},
      {"Accounts", std::move(accounts)},
      {"SelectedUser", v.SelectedUser},
      {"HasAccount", v.HasAccount},
      {"Backups", std::move(backups)},
      {"Restore", v.Restore ? restoreViewValue(*v.Restore) : tmpl::Value()},
      {"RestoreFile", v.RestoreFile},
      {"RestorePlan", v.RestorePlan ? restorePlanValue(*v.RestorePlan) : tmpl::Value()},
      {"NeedPassRef", v.NeedPassRef},
      {"JobID", v.JobID},
      {"JobTitle", v.JobTitle},
      {"CanRestore", v.CanRestore},
      {"Tab", v.Tab},
      {"Migrate", v.Migrate ? ToValue(*v.Migrate) : tmpl::Value()},
      {"MigBase", v.MigBase},
      {"CloudConns", tmpl::FromJSON(codec::TemplateData(v.CloudConns))},
      {"CloudChoices", tmpl::FromJSON(codec::TemplateData(v.CloudChoices))},
      {"HasCloudProvider", v.HasCloudProvider},
      {"RemoteConns", tmpl::FromJSON(codec::TemplateData(v.RemoteConns))},
      {"RemoteEdit", tmpl::FromJSON(codec::TemplateData(v.RemoteEdit))},
      {"SavedConns", tmpl::FromJSON(codec::TemplateData(v.SavedConns))},
      {"Dest", tmpl::FromJSON(codec::TemplateData(v.Dest))},
      {"Encrypt", v.Encrypt},
      {"Flash", v.Flash},
      {"Err", v.Err}};
}

// For an administrator the posted owner comes before the one in the address, and the first account
// is the last resort: with alice and bob hosted, a plain GET gives alice. The result can be empty
// or a name without an account, so the caller has to check it.
std::string MyBackupsPage::resolveBackupOwner(httpd::Request& r,
                                              const std::vector<std::string>& accounts,
                                              const web::Page& page) {
  // An account user gets their own name whatever owner the request carries. Everything later acts
  // on this result, so this line keeps one account out of another's backups.
  if (!page.IsAdmin) return page.User;
  std::string owner = r.Method == "POST" ? trimmedValue(r.PostFormValue("owner")) : "";
  if (owner.empty()) owner = trimmedValue(r.URL.Query().Get("owner"));
  if (owner.empty() && !accounts.empty()) owner = accounts.front();
  return owner;
}

// Later lines override earlier ones: a result to show forces restore, and an open connection form
// forces conn even over that. The old name is mapped before the final test, or tab=cloud would end
// as backup, which is where unknown names go.
std::string MyBackupsPage::resolveBackupTab(httpd::Request& r, bool analysis, bool plan,
                                            std::string_view needPassRef, bool editingConn) {
  std::string tab = r.Method == "POST" ? trimmedValue(r.PostFormValue("tab")) : "";
  if (tab.empty()) tab = trimmedValue(r.URL.Query().Get("tab"));
  if (analysis || plan || !needPassRef.empty()) tab = "restore";
  if (editingConn) tab = "conn";
  if (tab == "cloud") tab = "conn";
  if (tab != "restore" && tab != "conn" && tab != "migrate") tab = "backup";
  return tab;
}

void MyBackupsPage::handleMyBackups(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  std::vector<std::string> names = deps.homes.accountUsernames();
  std::string owner = resolveBackupOwner(r, names, page);
  MyBackupsView view;
  view.User = owner;
  view.SelectedUser = owner;
  view.IsAdmin = page.IsAdmin;
  view.Accounts = names;
  // An administrator can name any owner, and a session's user need not have an account here.
  // Posts, analyses and listings below run only when this holds.
  view.HasAccount = !owner.empty() && std::find(names.begin(), names.end(), owner) != names.end();
  // For bob himself this gives /app/mybackups?tab=migrate; for an administrator on his account,
  // /app/mybackups?owner=bob&tab=migrate, so the links stay with the account.
  view.MigBase = "/app/mybackups?" +
                 (page.IsAdmin ? "owner=" + httpd::QueryEscape(owner) + "&" : std::string()) +
                 "tab=migrate";
  // An administrator always works with their own connections, for any account.
  std::string connUser = page.IsAdmin ? page.User : owner;
  std::optional<RemoteConnForm> edit;
  if (r.Method == "POST" && view.HasAccount) {
    myBackupsOutcome out = handleMyBackupsPost(w, r, owner, page);
    // The response has been written, so nothing below may touch w.
    if (out.Handled) return;
    // An analysis is shown at an address of its own (post, redirect, get): a reload or Back
    // from its dry run sends nothing again. A decrypted copy is the owner's download.
    if (out.Restore && out.Err.empty()) {
      // The prefix "upload:" has seven characters, so "upload:ab12" leads to dl=ab12. Other
      // references go back by file name, and the analysis is made again on the GET.
      const std::string& ref = out.Restore->Ref;
      httpd::Redirect(
          w, r,
          pageOf(owner) + "&tab=restore&" +
              (ref.starts_with("upload:") ? "dl=" + httpd::QueryEscape(ref.substr(7))
                                          : "analyse=" + httpd::QueryEscape(out.RestoreFile)),
          303);
      return;
    }
    // A save that went through answers with the tab to load (post, redirect, get): a reload
    // never sends it again.
    if (out.Err.empty() && !out.Flash.empty() && !out.RestorePlan && !out.Migrate) {
      // The form's own tab field decides here, as nothing is left that would force a tab. The
      // result is one of four fixed words and needs no escaping.
      std::string tab = resolveBackupTab(r, false, false, "", false);
      httpd::Redirect(
          w, r, pageOf(owner) + "&tab=" + tab + "&flash=" + httpd::QueryEscape(out.Flash), 303);
      return;
    }
    // What reaches this point is an error or a result drawn directly; the typed choices go back
    // into the view so the form is not emptied.
    view.Flash = out.Flash;
    view.Err = out.Err;
    view.Encrypt = out.Encrypt;
    view.Restore = std::move(out.Restore);
    view.RestoreFile = std::move(out.RestoreFile);
    view.RestorePlan = std::move(out.RestorePlan);
    edit = std::move(out.RemoteEdit);
    if (out.Dest) view.Dest = std::move(*out.Dest);
    view.Migrate = std::move(out.Migrate);
  }
  // Only a GET opens a saved connection by editconn. A refused POST has brought its own form,
  // which must not be replaced by the stored values.
  if (!edit && r.Method != "POST" && deps.conns) {
    edit = editingRemoteConn(*deps.conns, connUser, trimmedValue(r.URL.Query().Get("editconn")));
  }
  view.RemoteEdit = edit ? std::move(*edit) : blankConnForm();
  // An empty Type means that no refused backup form came back, so the form starts blank with the
  // account's own home as destination.
  if (view.Dest.Type.empty()) {
    view.Dest = blankConnForm().Dest;
    view.Dest.Type = "home";
  }
  // The analysis is repeated on each such GET, without a passphrase, since none is put in the
  // address.
  if (std::string file(base::TrimSpace(r.URL.Query().Get("analyse")));
      r.Method != "POST" && view.HasAccount && !file.empty()) {
    SelfAnalysis a = analyzeSelf(owner, file, "");
    view.Restore = std::move(a.Restore);
    view.RestoreFile = file;
    // This fixed English sentence serves as a code and is swapped for the catalogue's text; other
    // messages are shown as they come. The comparison is exact, so a change to the sentence has to
    // be made at both ends.
    if (!a.Err.empty())
      view.Err =
          a.Err == "Invalid backup file." ? i18n::For(page.Lang)->T("bk.invalid_file") : a.Err;
  }
  // The plan is worked out anew from the choices in the query, so nothing is kept between the POST
  // that checked them and this GET.
  if (r.Method != "POST" && view.HasAccount && r.URL.Query().Get("plan") == "1") {
    SelfPlan plan = myBackupsDryrun(owner, r);
    view.RestorePlan = std::move(plan.Plan);
    if (!plan.Err.empty()) view.Err = plan.Err;
  }
  if (std::string dl(base::TrimSpace(r.URL.Query().Get("dl")));
      !dl.empty() && view.HasAccount && !view.Restore) {
    // Runs only when no analysis is there yet, so one that is already shown is not replaced. The
    // answer can also be a reference that still needs a passphrase, which then opens the restore
    // tab.
    SelfDownload got = myBackupsResolveDL(r, owner, dl);
    view.Restore = std::move(got.Restore);
    if (!got.Err.empty()) view.Err = got.Err;
    view.NeedPassRef = std::move(got.NeedPassRef);
  }
  // The restore started from this page, shown on the Restore tab as it runs and once it ended.
  if (auto j = deps.jobs ? deps.jobs->Get(trimmedValue(r.URL.Query().Get("job"))) : nullptr;
      j && view.HasAccount && j->Owner == owner) {
    // Reached only for a job of this very account, so the id of another account's job in the
    // address shows nothing.
    view.JobID = j->ID;
    view.JobTitle = j->Title;
  }
  view.CanRestore = deps.restore != nullptr;
  // The tab is chosen after the results and the connection form are settled, because each of them
  // can force it. The two lines after it must follow: a migrate outcome overrides the choice, and
  // without a builder the migrate tab falls back to backup.
  view.Tab = resolveBackupTab(r, view.Restore.has_value(), view.RestorePlan.has_value(),
                              view.NeedPassRef, !view.RemoteEdit.ID.empty());
  if (view.Migrate) view.Tab = "migrate";
  if (view.Tab == "migrate" && !deps.buildMigrateTab) view.Tab = "backup";
  if (view.HasAccount) {
    // Built whichever tab is open. A tab that came back from the POST stays, because it holds the
    // answer to what was just sent.
    if (!view.Migrate && deps.buildMigrateTab)
      view.Migrate = deps.buildMigrateTab(r, owner, page.Lang);
    view.Backups = deps.homes.listAccountBackups(owner);
    if (deps.conns) {
      // Connections are listed for connUser, not owner, as the actions on them use the same name.
      view.RemoteConns = deps.conns->remoteConnRows(connUser);
      view.SavedConns = deps.conns->savedConnOpts(connUser);
    }
    if (deps.clouds) view.CloudConns = deps.clouds->cloudConnRows(connUser);
    if (deps.oauth) view.CloudChoices = deps.oauth->cloudProviderOpts(r, connUser, pageOf(owner));
    // One configured provider is enough to set the flag.
    for (const CloudProviderOpt& o : view.CloudChoices) view.HasCloudProvider |= o.Configured;
  }
  // The connect's outcome comes back in the query.
  if (view.Flash.empty() && view.Err.empty()) {
    // Read only when this request has no message of its own, so an old flash in the address cannot
    // hide a new error. The redirect after a successful save delivers its text here.
    view.Flash = trimmedValue(r.URL.Query().Get("flash"));
    view.Err = trimmedValue(r.URL.Query().Get("err"));
  }
  page.Body = ToValue(view);
  // The page script shows a refused job form's page in place, with the reason.
  if (r.Method == "POST" && isAjax(r) && !view.Err.empty()) {
    // Header and status have to go out before render writes the body, since they cannot be changed
    // afterwards.
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(422);
  }
  deps.kit.render(w, "mybackups", page);
}

// Tries the cloud and connection actions first, each of which returns true when the action was its
// own, then the backup actions by name, and last the migrate handler. In the outcome, Handled
// means that the response is written; otherwise the caller turns Err, Flash or a result into the
// page or a redirect.
myBackupsOutcome MyBackupsPage::handleMyBackupsPost(httpd::ResponseWriter& w, httpd::Request& r,
                                                    const std::string& owner,
                                                    const web::Page& page) {
  std::string action = r.PostFormValue("action");
  myBackupsOutcome out;
  auto T = i18n::For(page.Lang);
  std::string connUser = page.IsAdmin ? page.User : owner;
  if (cloudAction(w, r, owner, connUser, out)) return out;
  if (connAction(r, connUser, page, out)) return out;
  if (action == "backup-run") {
    Started started = startBackupTo(owner, connUser, r, page);
    if (!started.Err.empty()) {
      out.Err = started.Err;
      // A refused start hands back the encrypt tick and the destination so the form can be drawn
      // again; the passphrase has to be typed anew.
      out.Encrypt = !r.PostFormValue("encrypt").empty();
      out.Dest = backupdest::destForm(
          backup::parseBackupDest([&r](std::string_view k) { return r.PostFormValue(k); }));
      return out;
    }
    jobResponse(w, r, started.Job, pageOf(owner));
    out.Handled = true;
  } else if (action == "backup-analyze") {
    std::string file = r.PostFormValue("file");
    SelfAnalysis a = analyzeSelf(owner, file, r.PostFormValue("passphrase"));
    out.Err = a.Err == "Invalid backup file." ? T->T("bk.invalid_file") : a.Err;
    out.Restore = std::move(a.Restore);
    // Kept trimmed, because the caller puts it into the address of the redirect.
    out.RestoreFile = std::string(base::TrimSpace(file));
  } else if (action == "backup-restore") {
    Started started = startSelfRestore(r, owner);
    if (!started.Err.empty()) {
      out.Err = started.Err == "Invalid backup file." ? T->T("bk.invalid_file") : started.Err;
      return out;
    }
    // The page moves on to the Restore tab, which follows the restore's log: what it restored.
    jobResponseURL(w, r, started.Job,
                   pageOf(owner) + "&tab=restore&job=" + httpd::QueryEscape(started.Job));
    out.Handled = true;
  } else if (action == "backup-dryrun") {
    SelfPlan plan = myBackupsDryrun(owner, r);
    // The plan itself is dropped: this run only finds out whether the choices work, and the page
    // it redirects to computes the plan for display. A failure stays here with its message.
    if (plan.Plan) {
      httpd::Redirect(w, r, restorePlanURL("/app/mybackups", restoreChoices(r)), 303);
      out.Handled = true;
      return out;
    }
    out.Err = plan.Err;
  } else if (action == "backup-delete") {
    // The error text decides between three ends: the translated message, the message as it is, or,
    // when empty, a flash that makes the caller redirect.
    std::string err = deps.homes.deleteBackupFile(owner, r.PostFormValue("file"));
    if (err == "Invalid backup file.")
      out.Err = T->T("bk.invalid_file");
    else if (!err.empty())
      out.Err = err;
    else
      out.Flash = T->T("bk.deleted");
  } else if (MigrateTabOutcome mig = deps.handleMigrateTabPost
                                         ? deps.handleMigrateTabPost(w, r, owner, page.Lang)
                                         : MigrateTabOutcome{};
             mig.Handled || mig.Tab) {
    // The migrate handler is asked about whatever the branches above did not take. It either wrote
    // the response or returned a tab to draw, possibly with an error beside it; if it did neither,
    // the action is unknown.
    out.Handled = mig.Handled;
    out.Err = std::move(mig.Err);
    out.Migrate = std::move(mig.Tab);
  } else {
    out.Err = T->T("bk.unknown_action");
  }
  return out;
}

// Starts the backup as a job and returns either its id or a message in Err. The home destination
// is left to the account's own backup; the others get a transport and a job made here.
MyBackupsPage::Started MyBackupsPage::startBackupTo(const std::string& owner,
                                                    const std::string& connUser, httpd::Request& r,
                                                    const web::Page& page) {
  auto T = i18n::For(page.Lang);
  model::BackupDest d =
      backup::parseBackupDest([&r](std::string_view k) { return r.PostFormValue(k); });
  backup::PassphraseChoice pass =
      backup::backupPassphrase(r.PostFormValue("encrypt"), r.PostFormValue("passphrase"));
  // Checked before the destination is looked at, so an unusable passphrase choice starts nothing.
  if (!pass.Message.empty()) return {.Err = T->T(pass.Key)};
  // A form without a destination type counts as home, which also works when connections, tasks or
  // jobs are unset.
  if (d.Type.empty() || d.Type == "home") {
    auto id = deps.homes.startAccountBackup(owner, pass.Passphrase);
    if (!id) return {.Err = T->T("bk.no_account")};
    return {.Job = *id};
  }
  if (!deps.conns || !deps.tasks || !deps.jobs) return {.Err = T->T("bk.dest_unavailable")};
  // Resolved while the request is still open, so a bad destination is reported in the form and not
  // in the log of a job that has already started.
  auto dest = deps.conns->resolveBackupTransport(connUser, d, scopeOf(connUser, page));
  if (!dest) return {.Err = dest.error().message()};
  // The job holds the transport; nothing at the destination is pruned.
  std::shared_ptr<backupdest::backupTransport> to(std::move(*dest));
  // The job can outlast the request. It therefore holds copies of the owner, the passphrase and
  // the shared transport, and only tasks by reference, which has to live as long as the job.
  backup::BackupTasks& tasks = *deps.tasks;
  // The job belongs to the account, even when an administrator starts it with a connection of
  // their own.
  auto j = deps.jobs->StartOwned(fmt::format("Back up {} → {}", owner, d.Label()), owner,
                                 [&tasks, to, owner, passphrase = pass.Passphrase](job::Job& log) {
                                   return tasks.backupAccountToDest(owner, *to, 0, passphrase, log);
                                 });
  return {.Job = j->ID};
}

backupdest::DestScope MyBackupsPage::scopeOf(const std::string& connUser,
                                             const web::Page& page) const {
  if (deps.scopeFor) return deps.scopeFor(connUser, page.IsAdmin);
  // Without the page's rules a destination is used as an account user's.
  return {.owner = connUser, .restricted = !page.IsAdmin, .ownerUID = static_cast<uid_t>(-1)};
}

// Returns true when the action was one of its two, also if it failed, so that the dispatcher stops
// there; false leaves out untouched.
bool MyBackupsPage::connAction(httpd::Request& r, const std::string& connUser,
                               const web::Page& page, myBackupsOutcome& out) {
  std::string action = r.PostFormValue("action");
  if (action != "conn-save" && action != "conn-delete") return false;
  auto T = i18n::For(page.Lang);
  // Without a store for connections both actions are reported as unknown.
  if (!deps.conns) {
    out.Err = T->T("bk.unknown_action");
    return true;
  }
  if (action == "conn-delete") {
    deps.conns->deleteRemoteConn(connUser, trimmedValue(r.PostFormValue("id")));
    out.Flash = T->T("bk.conn_removed");
    return true;
  }
  // A refused save brings the typed form back in Edit beside Err. A good one sets the flash, and
  // the caller's redirect then discards the form.
  ConnSaveResult saved = saveConnAction(r, connUser, *deps.conns, scopeOf(connUser, page));
  out.Err = std::move(saved.Err);
  out.RemoteEdit = std::move(saved.Edit);
  if (out.Err.empty()) out.Flash = T->T("bk.conn_saved");
  return true;
}

// Without a user parameter the session's own backups are meant.
void MyBackupsPage::handleBackupDownload(httpd::ResponseWriter& w, httpd::Request& r,
                                         const auth::Session& s) {
  httpd::Values q = r.URL.Query();
  std::string user = trimmedValue(q.Get("user"));
  if (user.empty()) user = s.User;
  // Decided before a file is opened, so the answer does not tell an account user whether another
  // account has such a file.
  if (!s.IsAdmin() && user != s.User) return httpd::Error(w, "forbidden", 403);
  std::string file = q.Get("file");
  auto fd = deps.homes.openBackupFile(user, file);
  if (!fd) return httpd::Error(w, "not found", 404);
  std::string name(base::TrimSpace(file));
  // Keeps what follows the last slash: in "daily/a.tar.gz" the slash is at 5, so the name starts
  // at 6 and is "a.tar.gz". Without a slash it starts at 0. The browser is given this bare name,
  // while the file was opened by the full value.
  name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  w.Header().Set("Content-Type",
                 name.ends_with(".enc") ? "application/octet-stream" : "application/gzip");
  w.Header().Set("Content-Disposition", "attachment; filename=" + base::Quote(name));
  // release() gives the descriptor away, so leaving this function no longer closes it; it must not
  // be used after this call.
  httpd::ServeFD(w, r, fd->release(), name);
}

}  // namespace panel::server
