// The FTP area: the FTP server and accounts pages, and the file manager.

#include "internal/ftp/ftp.h"

#include <utility>

#include "internal/account/account.h"
#include "internal/firewall/apply.h"
#include "internal/server/ftp/files.h"
#include "internal/server/ftp/ftp.h"
#include "internal/server/page_kit.h"
#include "internal/server/server.h"
#include "internal/server/wire/wire.h"

namespace panel::server {

// Wires the FTP pages and the file manager, both over the same account manager, and gives the
// other areas an account's file root by the rule in fileRootsFor.
std::optional<files::Root> accountFileRoot(const model::Account& a) { return fileRootsFor(a); }

void wireFTP(Server& s) {
  FTPHostOps ftpOps = FTPHostOps::Host();
  // Replaces the host's default before the ops are moved into the pages. The firewall is looked up
  // at call time, so it may be wired later; the writer is ignored, so the job's log shows nothing
  // of the reapply.
  ftpOps.fwReapply = [&s](base::Writer&) { s.firewall->fwBootApply(); };
  s.ftpPages = std::make_unique<FTPPages>(FTPPagesDeps{.ftp = *s.ftp,
                                                       .accounts = *s.accountMgr,
                                                       .cfg = s.cfg,
                                                       .jobs = *s.jobs,
                                                       .kit = *s.kit,
                                                       .ops = std::move(ftpOps)});
  s.filesPage = std::make_unique<FilesPage>(
      FilesPageDeps{.accounts = *s.accountMgr, .kit = *s.kit, .startScan = avScanHook(s)});
}

}  // namespace panel::server
