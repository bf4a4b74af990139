/*
 * Runs the actions of the System backup tab, gathers what the tab shows and serves stored archives
 * for download. Each action ends in one of three ways: nothing when it is not this tab's, a
 * message for the page to show, or Handled once a job has started and the response is already
 * written. Refusals come before any job starts, and the archive, restore and destination work
 * itself is left to the objects in deps.
 */
#include "internal/server/backups/systemtab.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/backup/crypt.h"
#include "internal/backup/task.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/httpd/fileserver.h"
#include "internal/httpd/mux.h"
#include "internal/server/jobreply.h"

namespace panel::server {

std::optional<SystemTabOutcome> SystemBackupTab::handleAction(httpd::ResponseWriter& w,
                                                              httpd::Request& r,
                                                              std::string_view action,
                                                              const i18n::Catalog& cat) {
  if (action == "system-delete") {
    SystemTabOutcome out;
    std::string err = deps.archives.deleteSystemBackup(r.FormValue("file"));
    if (err.empty()) {
      out.Flash = cat.T("bks.deleted");
    } else {
      out.Err = err;
    }
    return out;
  }
  // When either pointer is missing the action falls through to the check for "server-backup-now"
  // and comes back as unknown.
  if (action == "restore-system" && deps.restorer && deps.homes) {
    SystemTabOutcome out;
    std::optional<std::string> archive =
        deps.homes->resolveArchiveRef(base::TrimSpace(r.FormValue("ref")), "", /*allowAll=*/true);
    // An unresolved reference is passed on as an empty optional, so startSystemRestore words that
    // refusal too. The host name goes along exactly as typed.
    auto [id, err] = deps.restorer->startSystemRestore(r.FormValue("confirm_host"), archive);
    if (!err.empty()) {
      out.Err = err;
      return out;
    }
    jobResponse(w, r, id, "/app/backups?tab=restore");
    out.Handled = true;
    return out;
  }
  if (action != "server-backup-now") return std::nullopt;
  SystemTabOutcome out;
  std::string kind(base::TrimSpace(r.FormValue("kind")));
  // Any kind that is not a full-server one, an empty field included, becomes "system", so only two
  // values reach startServerBackup.
  kind = backup::fullServerKind(kind) ? "full" : "system";
  std::string passphrase;
  // Any non-empty value of the field asks for encryption; otherwise the passphrase stays empty,
  // which means an archive in the clear.
  if (!r.FormValue("encrypt").empty()) {
    backup::PassphraseChoice p = backup::backupPassphrase("1", r.FormValue("passphrase"));
    if (!p.Message.empty()) {
      // A refusal with a catalogue key is shown translated, one without a key as it stands.
      out.Err = p.Key.empty() ? p.Message : cat.T(p.Key);
      return out;
    }
    passphrase = p.Passphrase;
  }
  model::BackupDest dest =
      backup::parseBackupDest([&r](std::string_view k) { return r.FormValue(k); });
  // This has to come after both the passphrase and the destination are read, since only the pair
  // tells whether an unencrypted archive may go there.
  if (passphrase.empty() && deps.archives.serverDestNeedsPassphrase(dest)) {
    out.Err = cat.T("bks.err_needs_pass");
    return out;
  }
  auto [id, err] = deps.archives.startServerBackup(kind, passphrase, dest);
  if (!err.empty()) {
    out.Err = err;
    return out;
  }
  jobResponse(w, r, id, "/app/backups?tab=system");
  // The response has been written by jobResponse, so the caller must not render the page as well.
  out.Handled = true;
  return out;
}

SystemTabView SystemBackupTab::view() const {
  SystemTabView v;
  v.System = deps.archives.systemInfo();
  v.SystemBackups = deps.archives.listSystemBackups();
  // The package versions the newest stored archive captured: listing them afresh would run
  // dpkg-query on every view.
  if (!v.SystemBackups.empty()) {
    // If the path is refused, the manifest cannot be read or it has no system part, Packages stays
    // as systemInfo left it.
    auto [path, ok] = deps.archives.systemBackupPath(v.SystemBackups.front().Name);
    if (ok) {
      if (auto m = backup::InspectManifestFile(path); m && m->System) {
        v.System.Packages = m->System->Packages;
      }
    }
  }
  v.NewDest.Type = "local";
  return v;
}

void SystemBackupTab::handleSystemDownload(httpd::ResponseWriter& w, httpd::Request& r,
                                           const auth::Session& s) {
  if (s.Role != "admin") return httpd::Error(w, "forbidden", 403);
  auto [path, ok] = deps.archives.systemBackupPath(r.URL.Query().Get("file"));
  if (!ok) return httpd::Error(w, "not found", 404);
  // O_NOFOLLOW makes the open fail when the last part of the path is a link. The checks then use
  // the open descriptor, so the file that was checked is the very one served.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // The descriptor may be open here, when the file is not a regular one, and has to be closed
    // before the early return.
    if (fd >= 0) ::close(fd);
    return httpd::Error(w, "not found", 404);
  }
  std::string name = path.substr(path.rfind('/') + 1);
  w.Header().Set("Content-Type", "application/gzip");
  w.Header().Set("Content-Disposition", "attachment; filename=" + base::Quote(name));
  httpd::ServeFD(w, r, fd, name);
}

}  // namespace panel::server
