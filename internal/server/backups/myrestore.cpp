// My Backups' Restore tab: the owner's stored (or downloaded) archives analysed for the owner,
// restored into the owner alone as the owner's own job, or previewed as a dry run.

#include <string>
#include <utility>

#include "internal/backup/crypt.h"
#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/server/backups/mybackups.h"
#include "internal/server/backups/restore_tab.h"

namespace panel::server {

namespace {

// The stored archive's file name as a reference names it: its last path element.
std::string storedName(std::string_view file) {
  // An element after the last slash is kept: " backups/a.tar.gz " gives "a.tar.gz", a name without
  // a slash comes back whole, and a path ending in a slash gives an empty name.
  std::string_view f = base::TrimSpace(file);
  size_t slash = f.rfind('/');
  return std::string(slash == std::string_view::npos ? f : f.substr(slash + 1));
}

}  // namespace

// Opens, prepares and analyses in that order, and the first step to fail puts its message in Err
// and ends the run. Without deps.restore the result stays empty, with neither Err nor Restore, so
// a caller can't take an empty Err as proof of an analysis.
MyBackupsPage::SelfAnalysis MyBackupsPage::analyzeSelf(const std::string& owner,
                                                       const std::string& file,
                                                       std::string_view passphrase) const {
  SelfAnalysis out;
  if (!deps.restore) return out;
  auto archive = deps.restore->openStored(owner, file);
  if (!archive) {
    out.Err = "Invalid backup file.";
    return out;
  }
  // For owner "bob" and file "backups/a.tar.gz" the reference is "stored:bob:a.tar.gz". From here
  // on the code uses prep.Path and prep.Ref instead of the opened archive's path, since preparing
  // takes the passphrase and may leave the readable archive elsewhere.
  backup::PreparedArchive prep =
      backup::prepArchiveForRestore(archive->path, "stored:" + owner + ":" + storedName(file),
                                    passphrase, deps.restore->uploadDir(), owner);
  if (!prep.Message.empty()) {
    out.Err = prep.Message;
    return out;
  }
  auto report = deps.restore->engine().analyzeRestore(prep.Path, owner);
  if (!report) {
    out.Err = report.error().message();
    return out;
  }
  out.Restore = deps.restore->engine().buildRestoreView(*report, prep.Ref);
  return out;
}

namespace {

// The archive the restore form names for the owner: an "upload:" reference made for the
// owner, else the form's file in the owner's home.
std::optional<RestoreTab::Opened> selfArchive(const RestoreTab& tab, httpd::Request& r,
                                              const std::string& owner, bool& upload) {
  // A ref that starts with "upload:" wins over the file field; another ref, such as
  // "stored:bob:a.tar.gz", is passed over and the file field decides. The upload flag is set
  // before the opening is tried, so the caller can pick its message even when nothing opens.
  std::string ref(base::TrimSpace(r.FormValue("ref")));
  upload = ref.starts_with("upload:");
  if (upload) return tab.openArchiveRef(ref, owner, false);
  return tab.openStored(owner, r.FormValue("file"));
}

}  // namespace

// A refusal before startRestoreJob returns Err alone, with no job begun.
MyBackupsPage::Started MyBackupsPage::startSelfRestore(httpd::Request& r,
                                                       const std::string& owner) const {
  if (!deps.restore) return {.Err = "Invalid backup file."};
  bool upload = false;
  auto opened = selfArchive(*deps.restore, r, owner, upload);
  if (!opened) return {.Err = upload ? kArchiveGone : "Invalid backup file."};
  std::string err;
  auto archive = deps.restore->openedForRestore(*opened, r.FormValue("passphrase"), owner, err);
  if (!archive) return {.Err = err};
  restore::RestoreOptions opts = RestoreTab::readRestoreForm(r);
  // Set after the form is read, so nothing in the form can change whom the restore runs for.
  // myBackupsDryrun sets the same two fields, which keeps the plan and the real restore under the
  // same limits.
  opts.AsUser = owner;
  opts.AsOwner = true;
  // A form that asks for neither a full restore nor a single part is refused here, before a job
  // exists.
  if (!opts.Full && !opts.Sel.any()) return {.Err = kNothingSelected};
  RestoreStarted started =
      deps.restore->startRestoreJob("Restore my account", *archive, owner, std::move(opts));
  return {.Job = started.Job, .Err = started.Err};
}

// Reads the same form as startSelfRestore but ends in a plan instead of a job.
MyBackupsPage::SelfPlan MyBackupsPage::myBackupsDryrun(const std::string& owner,
                                                       httpd::Request& r) const {
  SelfPlan out;
  bool upload = false;
  // A panel without deps.restore and an archive that can't be opened end alike, as an empty
  // optional with one message; the upload flag is not needed here.
  auto archive = deps.restore ? selfArchive(*deps.restore, r, owner, upload) : std::nullopt;
  if (!archive) {
    out.Err = "Backup archive not found.";
    return out;
  }
  restore::RestoreOptions opts = RestoreTab::readRestoreForm(r);
  opts.AsUser = owner;
  opts.AsOwner = true;
  auto plan = deps.restore->engine().buildRestorePlan(archive->path, opts);
  if (!plan) {
    out.Err = plan.error().message();
    return out;
  }
  plan->Ref = std::string(base::TrimSpace(r.FormValue("ref")));
  // The owner is escaped because it goes into a query: "bob smith" becomes "owner=bob+smith".
  plan->BackURL = "/app/mybackups?owner=" + httpd::QueryEscape(owner) + "&tab=restore";
  // The choices must go into the plan before it is moved into the outcome.
  setPlanChoices(*plan, restoreChoices(r));
  out.Plan = std::move(*plan);
  return out;
}

// Turns the id of a downloaded archive into an "upload:" reference opened for the owner, then
// analyses it. As in analyzeSelf, a missing deps.restore gives an empty outcome.
MyBackupsPage::SelfDownload MyBackupsPage::myBackupsResolveDL(httpd::Request& r,
                                                              const std::string& owner,
                                                              const std::string& id) const {
  SelfDownload out;
  if (!deps.restore) return out;
  std::string ref = "upload:" + id;
  auto archive = deps.restore->openArchiveRef(ref, owner, false);
  if (!archive) {
    out.Err = "Downloaded archive not found (it may have expired — try again).";
    return out;
  }
  backup::PreparedArchive prep = backup::prepArchiveForRestore(
      archive->path, ref, r.FormValue("passphrase"), deps.restore->uploadDir(), owner);
  if (!prep.Message.empty()) {
    out.Err = prep.Message;
    // Only a failure that can be tried again asks for the passphrase, and it hands back the bare
    // id, without "upload:", which is the form this method takes.
    if (prep.Retry) out.NeedPassRef = id;
    return out;
  }
  // The kind is read from the prepared file, hence after the passphrase step. An archive whose
  // kind can't be told is not stopped here and goes on to analyzeByKind.
  if (auto kind = deps.restore->archiveKind(prep.Path);
      kind && (*kind == "system" || *kind == "full")) {
    out.Err =
        "That's a system backup — it's restored by an administrator on the Backups → System "
        "backup tab.";
    return out;
  }
  // Of the analysis only Restore and Err are passed on; its other fields have no place in this
  // outcome.
  KindAnalysis a =
      deps.restore->analyzeByKind(prep.Path, prep.Ref, owner, "", id + ".tar.gz", owner);
  out.Restore = std::move(a.Restore);
  out.Err = std::move(a.Err);
  return out;
}

}  // namespace panel::server
