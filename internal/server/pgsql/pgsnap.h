#pragma once
// The Snapshots and Restore tabs of the PostgreSQL server page: a cluster snapshot taken at once
// to any backup destination, the scheduled snapshot tasks (backup tasks of kind "pg-snapshot",
// which the backup subsystem stores, schedules and runs), and the restore wizard, which stages
// a snapshot from an upload, a file on the server or a saved connection, shows its
// authenticity, contents and safety check, and restores it only with the administrator's trust
// for anything unverified or flagged. Every job runs in the lane "pg".
//
//   PGSnapshots snaps({.jobs = jobs, .kit = kit, .pg = pg, .snapshot = files, .tasks = hooks});
//   if (snaps.pgSnapshotAction(w, r)) return;   // after the server page's own actions
//   snaps.pgSnapshotViewData(view, user, r, catalog);

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backupdest/conns.h"
#include "internal/backupdest/transport.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/httpd/http.h"
#include "internal/i18n/i18n.h"
#include "internal/job/manager.h"
#include "internal/model/backup.h"
#include "internal/pg/manager.h"
#include "internal/pg/snapshot.h"
#include "internal/tmpl/tmpl.h"

namespace panel::server {

class PageKit;

// One snapshot file at a saved connection.
struct PGConnSnapRow {
  std::string Name, Variant;
  bool Enc = false;

  template <class V>
  void fields(V& v) {
    v("Name", Name, "name");
    v("Variant", Variant, "variant");
    v("Enc", Enc, "enc");
  }
};

// The restore preview of one snapshot.
struct PGRestoreView {
  std::string Ref, Name, Variant, Kind, Verify;
  bool Restorable = false, RequireTrust = false;
  std::string Host, When, Size, Version, VersionWarn;
  std::vector<std::string> Databases, Roles, Accounts, Warnings;
  bool Blocked = false;
  std::string Err, Msg;

  template <class V>
  void fields(V& v) {
    v("Ref", Ref, "ref");
    v("Name", Name, "name");
    v("Variant", Variant, "variant");
    v("Kind", Kind, "kind");
    v("Verify", Verify, "verify");
    v("Restorable", Restorable, "restorable");
    v("RequireTrust", RequireTrust, "require_trust");
    v("Host", Host, "host");
    v("When", When, "when");
    v("Size", Size, "size");
    v("Version", Version, "version");
    v("VersionWarn", VersionWarn, "version_warn");
    v("Databases", Databases, "databases");
    v("Roles", Roles, "roles");
    v("Accounts", Accounts, "accounts");
    v("Warnings", Warnings, "warnings");
    v("Blocked", Blocked, "blocked");
    v("Err", Err, "err");
    v("Msg", Msg, "msg");
  }
};

// The two tabs' part of the server page's body.
struct PGSnapView {
  tmpl::Value SnapTasks;  // the task rows of the backup pages
  tmpl::Value SnapForm;   // the task editor, or null
  backupdest::BackupDestForm SnapNewDest;
  std::vector<backupdest::SavedConnOpt> SavedConns;
  std::string ConnID;
  std::vector<PGConnSnapRow> ConnSnaps;
  std::string ConnErr;
  std::optional<PGRestoreView> RestorePreview;
  std::string SnapErr;  // a refused save, from the address
  // The server-file picker: the folders snapshots are written to, the first one where it opens.
  std::vector<std::string> SnapDirs;
};
// The fields as template data, merged into the page's body map.
void mergeSnapView(const PGSnapView& v, tmpl::Map& body);

// What the tabs use of the backup subsystem's pages, given by the wiring.
struct PGSnapTaskHooks {
  // The rows of every "pg-snapshot" task, newest first.
  std::function<tmpl::Value(const i18n::Catalog&)> rows;
  // The editor for a new schedule, and for task id when it is a snapshot task (else null).
  std::function<tmpl::Value(const std::string& user)> newForm;
  std::function<tmpl::Value(const std::string& id, const std::string& user)> editForm;
  // Parses and saves the submitted editor as a "pg-snapshot" task; the refusal, empty if saved.
  std::function<std::string(httpd::Request&, const i18n::Catalog&)> save;
  // Removes a task record; errors are not reported.
  std::function<void(const std::string& id)> remove;
  // The task runner's work for id, logging into the job.
  std::function<base::Result<void>(const std::string& id, job::Job& j)> run;
  // The transport of a destination as the administrators' tasks use it.
  std::function<base::Result<backupdest::Transport>(const model::BackupDest&)> resolve;
  // The user's saved connections for the pickers.
  std::function<std::vector<backupdest::SavedConnOpt>(const std::string& user)> savedConns;
  // Downloads one file of a saved or cloud connection (any owner) into local, within the
  // backup downloads' limits.
  std::function<base::Result<void>(const std::string& conn, const std::string& name,
                                   const std::string& local, base::Writer& log)>
      download;
  // The local folders the snapshot tasks write to.
  std::function<std::vector<std::string>()> snapshotDirs;
};

struct PGSnapshotsDeps {
  job::Manager& jobs;
  PageKit& kit;
  pg::Manager& pg;
  // The snapshot files' operations (their pg field is set to pg).
  pg::SnapshotDeps snapshot;
  PGSnapTaskHooks tasks;
};

// The restore preview's address of a reference and display name.
std::string pgPreviewURL(std::string_view ref, std::string_view name);

class PGSnapshots {
 public:
  explicit PGSnapshots(PGSnapshotsDeps d);

  // Answers a POST whose action is one of the tabs' ("snapshot-now", "snap-task-*",
  // "snap-analyze-*", "snap-restore-go"); false for any other action.
  bool pgSnapshotAction(httpd::ResponseWriter& w, httpd::Request& r, const std::string& user);
  void pgSnapshotNow(httpd::ResponseWriter& w, httpd::Request& r);
  // The tabs' fields for user, from the request's query.
  void pgSnapshotViewData(PGSnapView& v, const std::string& user, httpd::Request& r,
                          const i18n::Catalog& cat);

  // The file of a reference ("stage:<token>" in the staging area, "file:<absolute path>"), or
  // nothing when it does not resolve.
  std::optional<std::string> pgResolveRef(std::string_view ref) const;
  // Stages source (decrypted with the passphrase when encrypted) as "pgsnap-<token>"; a fresh
  // token unless one is given. Returns the token.
  base::Result<std::string> pgStageDecrypted(const std::string& source, std::string_view passphrase,
                                             std::string token = "") const;
  PGRestoreView pgAnalyzeSnapshot(std::string_view ref, std::string_view name) const;
  base::Result<std::vector<PGConnSnapRow>> pgConnSnapshots(const std::string& conn) const;
  base::Result<void> pgConnDownload(const std::string& conn, const std::string& name,
                                    const std::string& localPath, base::Writer& log) const;

  const pg::Snapshots& snapshots() const { return snaps; }

 private:
  void analyzeUpload(httpd::ResponseWriter& w, httpd::Request& r);
  void analyzeServer(httpd::ResponseWriter& w, httpd::Request& r);
  void analyzeConn(httpd::ResponseWriter& w, httpd::Request& r);
  void restoreGo(httpd::ResponseWriter& w, httpd::Request& r);
  // The staging area, made 0700 and swept of entries two hours old.
  base::Result<std::string> stagingDir() const;
  // Stages a file received into the staging area (an upload or a download) under token: moved
  // in place when plain, decrypted otherwise; the received file is gone afterwards.
  base::Result<std::string> stageReceived(const std::string& raw, std::string_view passphrase,
                                          const std::string& token) const;

  PGSnapshotsDeps deps;
  pg::Snapshots snaps;
};

}  // namespace panel::server
