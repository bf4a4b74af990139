#pragma once
// The System backup tab of the Backups page: the facts of the installed stack, "Back up now"
// for a system or full-server archive to this server or a destination, the scheduled server
// tasks and the server archives stored in var/backups with their download
// ("/app/backups/sysdownload?file=<name>", administrators only) and deletion.
//
//   SystemBackupTab tab({.archives = archives});
//   if (auto done = tab.handleAction(w, r, action, cat)) ...

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/auth/session.h"
#include "internal/backup/homearchives.h"
#include "internal/backup/manifest.h"
#include "internal/backup/system.h"
#include "internal/backupdest/conns.h"
#include "internal/httpd/http.h"
#include "internal/i18n/i18n.h"
#include "internal/restore/system.h"

namespace panel::server {

// What an action of the tab hands back to the page.
struct SystemTabOutcome {
  std::string Flash{}, Err{};
  // The action answered the request (a job was started).
  bool Handled = false;
};

// The tab's part of the page's view.
struct SystemTabView {
  backup::SystemInfo System{};
  std::vector<backup::BackupFileRow> SystemBackups{};
  backupdest::BackupDestForm NewDest{};
};

struct SystemBackupTabDeps {
  backup::ServerArchives& archives;
  // The restore of system and full-server archives ("restore-system"), and the archive
  // references its form posts back; without them that action is unknown.
  restore::SystemRestorer* restorer = nullptr;
  const backup::HomeArchives* homes = nullptr;
};

class SystemBackupTab {
 public:
  explicit SystemBackupTab(SystemBackupTabDeps d) : deps(std::move(d)) {}

  // Carries out "server-backup-now", "system-delete" and "restore-system" (fields confirm_host
  // and ref); nothing for any other action.
  std::optional<SystemTabOutcome> handleAction(httpd::ResponseWriter& w, httpd::Request& r,
                                               std::string_view action, const i18n::Catalog& cat);
  // The stack facts, the stored archives and a blank destination form.
  SystemTabView view() const;
  // GET /app/backups/sysdownload?file=<name>.
  void handleSystemDownload(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

 private:
  SystemBackupTabDeps deps;
};

}  // namespace panel::server
