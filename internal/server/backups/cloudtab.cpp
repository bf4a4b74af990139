// The Backups page's cloud actions: the providers' OAuth apps, disconnecting a drive, and the
// downloads from a saved or cloud connection that the restore step analyses.

#include "internal/backupdest/cloud.h"
#include "internal/base/strings.h"
#include "internal/server/backups/backups.h"
#include "internal/server/backups/mybackups.h"
#include "internal/server/jobreply.h"

namespace panel::server {

// Returns nothing for an action that is not one of its own, which leaves the caller free to try
// others. Otherwise the outcome names the tab to show with an error or a notice, or has Handled
// set once the response has already been written.
std::optional<BackupsPage::Outcome> BackupsPage::backupCloudAction(httpd::ResponseWriter& w,
                                                                   httpd::Request& r,
                                                                   const web::Page& page) {
  std::string action = r.PostFormValue("action");
  Outcome out;
  if (action == "analyze-conn" || action == "analyze-cloud") {
    out.Tab = "restore";
    if (!deps.browse) {
      out.Err = "Connection not found.";
      return out;
    }
    // The session is put together from the page's user with the role "admin", and no account is
    // passed along, unlike the download in MyBackupsPage::cloudAction.
    auth::Session admin;
    admin.User = page.User;
    admin.Role = "admin";
    ConnBrowse::Download d = deps.browse->startConnDownload(
        admin, base::TrimSpace(r.PostFormValue("conn")), r.PostFormValue("path"));
    if (!d.Message.empty()) {
      out.Err = d.Message;
      return out;
    }
    // The reply sends the browser on to the restore tab, where the parameter dl carries the
    // reference of the downloaded copy.
    jobResponseURL(w, r, d.Job, "/app/backups?tab=restore&dl=" + d.Ref);
    out.Handled = true;
    return out;
  }
  // This test stands before the check for cloud support, so a foreign action is passed on even on
  // a panel without cloud drives.
  if (action != "cloud-app" && action != "cloud-app-delete" && action != "cloud-delete") {
    return std::nullopt;
  }
  out.Tab = "storage";
  if (!deps.clouds) {
    out.Err = "unknown provider";
    return out;
  }
  std::string provider(base::TrimSpace(r.PostFormValue("ca_provider")));
  if (action == "cloud-app") {
    auto saved = deps.clouds->saveCloudApp(provider, r.PostFormValue("ca_client_id"),
                                           r.PostFormValue("ca_client_secret"));
    if (!saved) {
      out.Err = saved.error().message();
    } else {
      out.Flash = "Provider saved — accounts can now Connect.";
    }
  } else if (action == "cloud-app-delete") {
    (void)deps.clouds->saveCloudApp(provider, "", "");
    // Removal has no call of its own: it stores the provider with a blank client id and secret.
    out.Flash = "Provider app removed.";
  } else {
    deps.clouds->deleteCloudConn(page.User, base::TrimSpace(r.PostFormValue("id")));
    out.Flash = "Cloud disconnected.";
  }
  return out;
}

}  // namespace panel::server

namespace panel::server {

// True means the action was dealt with and out holds the result; false leaves out untouched.
// connUser is whose connections are used, owner the account whose backups are being handled, and
// the two differ when someone acts for another account.
bool MyBackupsPage::cloudAction(httpd::ResponseWriter& w, httpd::Request& r,
                                const std::string& owner, const std::string& connUser,
                                myBackupsOutcome& out) {
  std::string action = r.PostFormValue("action");
  if (action == "cloud-delete") {
    if (deps.clouds) deps.clouds->deleteCloudConn(connUser, base::TrimSpace(r.PostFormValue("id")));
    out.Flash = "Cloud disconnected.";
    return true;
  }
  if (action != "backup-analyze-conn" && action != "backup-analyze-cloud") return false;
  if (!deps.browse) {
    out.Err = "Connection not found.";
    return true;
  }
  // Only the viewer's own connections, whatever the viewer's role; the copy is the account's,
  // within its limits unless an administrator asked for it.
  auth::Session viewer;
  viewer.User = connUser;
  viewer.Role = "user";
  // With connUser and owner both bob the copy is limited; with connUser root and owner bob it is
  // not.
  ConnBrowse::DownloadFor forOwner{.account = owner, .limited = connUser == owner};
  ConnBrowse::Download d = deps.browse->startConnDownload(
      viewer, base::TrimSpace(r.PostFormValue("conn")), r.PostFormValue("path"), &forOwner);
  if (!d.Message.empty()) {
    out.Err = d.Message;
    return true;
  }
  // The owner goes into the address in encoded form, so the page opens again for the same account
  // and finds the copy by its reference.
  jobResponseURL(w, r, d.Job,
                 "/app/mybackups?owner=" + httpd::QueryEscape(owner) + "&tab=restore&dl=" + d.Ref);
  out.Handled = true;
  return true;
}

}  // namespace panel::server
