#pragma once
// The road from an archive to a restored account, shared by the Backups page's Restore tab and
// My Backups: an archive is named (an upload, a file on the server, a download), sorted by kind
// and analysed, and the analysis step's form starts the restore job or asks for a dry run.
// Archives travel between requests as references ("stored:", "upload:", "file:"), resolved
// again by every request with the access rules of backup::HomeArchives.
//
//   RestoreTab tab({.engine = engine, .homes = homes, .jobs = jobs, .uploadDir = dir});
//   KindAnalysis a = tab.analyzeUpload(r);            // action "analyze-upload"
//   auto started = tab.startRestore(r);               // action "restore": a job in lane "restore"
//
// A restore job opens its archive when it is started and reads it through that descriptor, so
// the upload area's pruning (or anything put at the path later) cannot change what it restores.
//
// Kinds other than account archives are handed to the code of that kind: kindHandlers for
// "system" and "full" archives, pgSnapshotLink for PostgreSQL cluster snapshots.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpd/http.h"
#include "internal/restore/restore.h"
#include "internal/system/dirfd.h"
#include "internal/tmpl/tmpl.h"

namespace panel::backup {
class HomeArchives;
}
namespace panel::job {
class Manager;
}

namespace panel::server {

// What the analysis of a named archive hands to the page: an account's analysis step, the
// step of another kind (rendered by that kind's own template), a page to send the browser to,
// or the message to show. At most one of the steps is set.
struct KindAnalysis {
  std::optional<restore::RestoreAnalysisView> Restore{};
  // The system-restore step's template data; Null when none.
  tmpl::Value SystemRestore{};
  std::string Redirect{};
  std::string Err{};
  // The tab the page is to show; empty: the request decides.
  std::string Tab{};
  // A downloaded, encrypted archive that waits for its passphrase.
  std::string NeedPassRef{};
  // Decryption asked for the passphrase (blank or wrong): the form is offered again.
  bool NeedPass = false;
};

// The link and the message for a file that holds no manifest.
struct ForeignFile {
  std::string Link{};
  std::string Message{};
};

// A restore job started, or why not.
struct RestoreStarted {
  std::string Job{};
  std::string Err{};
};

// A dry-run plan, or why there is none.
struct RestoreDryRun {
  std::optional<restore::RestorePlanView> Plan{};
  std::string Err{};
  std::string Tab{};
};

struct RestoreTabDeps {
  restore::Engine& engine;
  backup::HomeArchives& homes;
  job::Manager& jobs;
  // The upload area (var/restore-uploads under the panel root).
  std::string uploadDir{};
  // The analysis of an archive of another kind than "account", by kind ("system", "full"):
  // given the (decrypted) file and its reference.
  using KindHandler = std::function<KindAnalysis(const std::string& path, const std::string& ref)>;
  std::map<std::string, KindHandler> kindHandlers{};
  // The preview link of a PostgreSQL cluster snapshot for a reference and label; empty when
  // the file is no such snapshot.
  std::function<std::string(const std::string& path, const std::string& ref,
                            const std::string& label)>
      pgSnapshotLink{};
};

class RestoreTab {
 public:
  explicit RestoreTab(RestoreTabDeps d) : deps(std::move(d)) {}

  // The kind of the archive's manifest ("account", "system" or "full"), read without
  // extracting it; an error when the file cannot be opened or holds no readable manifest.
  base::Result<std::string> archiveKind(const std::string& path) const;
  // Decrypts (owner: the account a decrypted copy is made for; empty for an administrator),
  // sorts by kind and analyses for target (empty: the archive's own account).
  KindAnalysis analyzeByKind(const std::string& path, const std::string& ref,
                             const std::string& target, std::string_view passphrase,
                             const std::string& fileName, const std::string& owner = "") const;
  ForeignFile analyzeForeignFile(const std::string& path, const std::string& fileName) const;

  // Action "analyze-upload": the multipart fields "archive" and "passphrase", the archive
  // streamed into the upload area and analysed there; a failed analysis removes the upload.
  KindAnalysis analyzeUpload(httpd::Request& r) const;
  // The query's "dl": the archive a download job left in the upload area.
  KindAnalysis backupDLAnalyze(httpd::Request& r, const std::string& id) const;
  // The query's "analyse": an archive reference the administrator's analysis answered with,
  // analysed again, so that the analysis has an address of its own (a reload or Back from its
  // dry run sends nothing again).
  KindAnalysis analyzeRef(const std::string& ref) const;
  // Action "restore": the restore form's archive into its target, as a job in lane "restore".
  RestoreStarted startRestore(httpd::Request& r) const;
  // Action "restore-dryrun": the plan of the restore form.
  RestoreDryRun backupDryrunPlan(httpd::Request& r) const;

  // The restore form's scope and selections: Full unless "scope" is "components", the seven
  // "sel_*" lists, "clean_mode" and "item_clean".
  static restore::RestoreOptions readRestoreForm(httpd::Request& r);
  // An archive reference opened for reading (see backup::HomeArchives::resolveArchiveRef for
  // the rules); an archive in a home is opened below the home's own handles. Path names the
  // open descriptor, for readers that take a path.
  struct Opened {
    std::shared_ptr<system::Fd> fd;
    std::string path;
  };
  std::optional<Opened> openArchiveRef(std::string_view ref, std::string_view owner,
                                       bool allowAll) const;
  // An archive of the account's ~/backups opened so.
  std::optional<Opened> openStored(std::string_view user, std::string_view file) const;
  // The archive a restore reads: a plain one as it is, an encrypted one decrypted with the
  // passphrase into the upload area (for owner, when not empty); none, with the page's message
  // in err, when the passphrase is missing or wrong.
  std::optional<Opened> openedForRestore(const Opened& archive, std::string_view passphrase,
                                         const std::string& owner, std::string& err) const;
  // Starts the restore of an opened archive; owner empty: an administrator's job in lane
  // "restore", else the owner's job outside any lane.
  RestoreStarted startRestoreJob(const std::string& title, const Opened& archive,
                                 const std::string& owner, restore::RestoreOptions opts) const;

  restore::Engine& engine() const { return deps.engine; }
  backup::HomeArchives& homes() const { return deps.homes; }
  const std::string& uploadDir() const { return deps.uploadDir; }

 private:
  RestoreTabDeps deps;
};

inline constexpr char kRestoreLane[] = "restore";
inline constexpr char kArchiveGone[] =
    "Backup archive not found (it may have expired — re-analyze).";
inline constexpr char kNothingSelected[] = "Select at least one item to restore.";

// The analysis step and a dry-run plan as template data.
tmpl::Value restoreViewValue(const restore::RestoreAnalysisView& v);
tmpl::Value restorePlanValue(const restore::RestorePlanView& p);

// The choices of the restore form a request sent (body and query, on the Restore tab), without
// its token, action and plan marker: what the dry run's plan is shown again by, at the address
// restorePlanURL gives (the page's own, answered with a GET, so that a reload or Back asks for
// nothing to be sent again), and what the plan's "Restore with these choices" sends back.
httpd::Values restoreChoices(httpd::Request& r);
std::string restorePlanURL(std::string_view page, const httpd::Values& choices);
void setPlanChoices(restore::RestorePlanView& p, const httpd::Values& choices);

}  // namespace panel::server
