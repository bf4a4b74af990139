#pragma once
// My Backups (section "mybackups", "/app/mybackups"): an account owner backs its own account up
// into its home, encrypted on request, and lists, downloads and deletes the archives kept there;
// an administrator does the same for any account chosen with "owner". A backup may also go to a
// remote destination: one of the viewer's saved connections or cloud drives, or FTP, SFTP, SMB,
// NFS, WebDAV or S3 given in the form (an account user's as that account may use it). The
// Connections tab lists the viewer's saved connections (an administrator's own, for any
// account) with their editor, and the cloud drives with the providers to connect; a browser
// downloads an archive of a connection for restore. The archive download
// ("/app/backups/download") serves both. The archives themselves are the backup package's
// (backup::HomeArchives); this page reads forms and shows rows.
//
//   MyBackupsPage page({.kit = kit, .homes = homes, .jobs = jobs});
//   page.handleMyBackups(w, r, kit.appPageFor(&r, s, "mybackups", "My Backups"));

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/session.h"
#include "internal/backup/homearchives.h"
#include "internal/backup/task.h"
#include "internal/backupdest/cloud.h"
#include "internal/backupdest/conns.h"
#include "internal/httpd/http.h"
#include "internal/job/manager.h"
#include "internal/restore/restore.h"
#include "internal/server/backups/connbrowse.h"
#include "internal/server/backups/connform.h"
#include "internal/server/backups/migrate_tab.h"
#include "internal/server/backups/oauthpages.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::server {

class PageKit;

// The body of the template "mybackups".
struct MyBackupsView {
  std::string User{};  // the owner: whose archives the page handles
  bool IsAdmin = false;
  std::vector<std::string> Accounts{};  // every account, sorted, for the administrator's picker
  std::string SelectedUser{};
  bool HasAccount = false;
  std::vector<backup::BackupFileRow> Backups{};
  // The restore steps: the analysis (never with an override here) and the stored archive it
  // came from, a dry-run plan, or a download waiting for its passphrase.
  std::optional<restore::RestoreAnalysisView> Restore{};
  std::string RestoreFile{};
  std::optional<restore::RestorePlanView> RestorePlan{};
  std::string NeedPassRef{};
  // The restore job the Restore tab follows (after "Restore now"); empty: none.
  std::string JobID{}, JobTitle{};
  // The restore road is wired: stored archives offer "Restore".
  bool CanRestore = false;
  std::string Tab{};
  // The migrate tab of the page's account; none until migration is wired.
  std::optional<MigrateTabView> Migrate{};
  // The tab's own address ("owner" kept for an administrator).
  std::string MigBase{};
  // The connection user's cloud drives and the providers they may connect.
  std::vector<backupdest::CloudConnRow> CloudConns{};
  std::vector<CloudProviderOpt> CloudChoices{};
  bool HasCloudProvider = false;
  // The connection user's saved connections, the editor (a blank one, or the connection being
  // edited or refused) and the backup form's choice of them.
  std::vector<backupdest::RemoteConnRow> RemoteConns{};
  RemoteConnForm RemoteEdit{};
  std::vector<backupdest::SavedConnOpt> SavedConns{};
  // The backup form as posted (secrets left out), kept when it is refused.
  backupdest::BackupDestForm Dest{};
  bool Encrypt = false;
  std::string Flash{};
  std::string Err{};
};
tmpl::Value ToValue(const MyBackupsView& v);

// What one POST action hands back; Handled when the answer has been sent.
struct myBackupsOutcome {
  std::string Flash{};
  std::string Err{};
  bool Encrypt = false;
  std::string RestoreFile{};
  std::optional<restore::RestoreAnalysisView> Restore{};
  std::optional<restore::RestorePlanView> RestorePlan{};
  std::optional<RemoteConnForm> RemoteEdit{};
  std::optional<backupdest::BackupDestForm> Dest{};
  // The migrate tab an action of that tab asks to show.
  std::optional<MigrateTabView> Migrate{};
  bool Handled = false;
};

class RestoreTab;

struct MyBackupsPageDeps {
  PageKit& kit;
  backup::HomeArchives& homes;
  // The restore road shared with the Backups page; null: the Restore tab only lists archives.
  RestoreTab* restore = nullptr;
  // Cloud drives, their connect choices and the downloads for restore; none without them.
  backupdest::CloudConns* clouds = nullptr;
  const CloudOAuth* oauth = nullptr;
  ConnBrowse* browse = nullptr;
  // Saved connections and backups to remote destinations; without them only this server.
  backupdest::RemoteConns* conns = nullptr;
  backup::BackupTasks* tasks = nullptr;
  job::Manager* jobs = nullptr;
  // How user (an administrator or not) may use a destination.
  std::function<backupdest::DestScope(std::string_view user, bool admin)> scopeFor{};
  // The migrate tab: a POST of any action the page does not know (with the page's account and
  // language), and the tab of the account; without them the tab is not offered.
  std::function<MigrateTabOutcome(httpd::ResponseWriter&, httpd::Request&, const std::string&,
                                  std::string_view)>
      handleMigrateTabPost{};
  std::function<MigrateTabView(httpd::Request&, const std::string&, std::string_view)>
      buildMigrateTab{};
};

class MyBackupsPage {
 public:
  explicit MyBackupsPage(MyBackupsPageDeps deps) : deps(deps) {}

  // The section handler, for both roles: GET shows the page, POST carries out an action and
  // shows the page in answer (a backup answers with its job instead).
  void handleMyBackups(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // GET /app/backups/download?user=&file=: the archive as an attachment (application/gzip, a
  // sealed one application/octet-stream).
  void handleBackupDownload(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

  // The account the page acts on: the signed-in account for an account user (any "owner" is
  // ignored); for an administrator the posted "owner", else the query's, else the first account.
  static std::string resolveBackupOwner(httpd::Request& r, const std::vector<std::string>& accounts,
                                        const web::Page& page);
  // The tab to show: the request's "tab" (body before query), "restore" when an analysis, a
  // plan or a passphrase question is on the page, "conn" while a connection is edited; "cloud"
  // is "conn", and anything unknown is "backup".
  static std::string resolveBackupTab(httpd::Request& r, bool analysis, bool plan,
                                      std::string_view needPassRef, bool editingConn);

  myBackupsOutcome handleMyBackupsPost(httpd::ResponseWriter& w, httpd::Request& r,
                                       const std::string& owner, const web::Page& page);
  // Starts the backup the form asks for: into the owner's home ("home" or no type), else to
  // the destination as the connection user may use it ("saved" and "cloud" name the connection
  // user's own connections), as the job "Back up <owner> → <destination>". A job identifier,
  // or the message to show.
  struct Started {
    std::string Job{};
    std::string Err{};
  };
  Started startBackupTo(const std::string& owner, const std::string& connUser, httpd::Request& r,
                        const web::Page& page);

  // ---- the Restore tab: an owner restores only into their own account ----
  // Action "backup-analyze": the stored archive file of the owner's home, decrypted with the
  // passphrase when sealed (the copy recorded as the owner's), analysed for the owner.
  struct SelfAnalysis {
    std::optional<restore::RestoreAnalysisView> Restore{};
    std::string Err{};
  };
  SelfAnalysis analyzeSelf(const std::string& owner, const std::string& file,
                           std::string_view passphrase) const;
  // Action "backup-restore": the job "Restore my account", as the owner and into the owner,
  // with no override: the engine refuses blocking findings and others' names.
  Started startSelfRestore(httpd::Request& r, const std::string& owner) const;
  // Action "backup-dryrun": the plan of that restore.
  struct SelfPlan {
    std::optional<restore::RestorePlanView> Plan{};
    std::string Err{};
  };
  SelfPlan myBackupsDryrun(const std::string& owner, httpd::Request& r) const;
  // The query's "dl": an archive a download job left in the upload area for the owner.
  struct SelfDownload {
    std::optional<restore::RestoreAnalysisView> Restore{};
    std::string Err{};
    std::string NeedPassRef{};
  };
  SelfDownload myBackupsResolveDL(httpd::Request& r, const std::string& owner,
                                  const std::string& id) const;

 private:
  // cloud-delete, backup-analyze-conn and backup-analyze-cloud for the connection user; false
  // for any other action.
  bool cloudAction(httpd::ResponseWriter& w, httpd::Request& r, const std::string& owner,
                   const std::string& connUser, myBackupsOutcome& out);
  // conn-save and conn-delete for the connection user; false for any other action.
  bool connAction(httpd::Request& r, const std::string& connUser, const web::Page& page,
                  myBackupsOutcome& out);
  backupdest::DestScope scopeOf(const std::string& connUser, const web::Page& page) const;

  MyBackupsPageDeps deps;
};

}  // namespace panel::server
