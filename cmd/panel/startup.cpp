/*
 * Prepares the directories and PAM file a panel needs, and carries out an uninstall. The preparing
 * functions return their errors to the caller, while the uninstall ends the process on a fatal
 * one.
 */
#include "cmd/panel/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "internal/base/fd_writer.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/uninstall/uninstall.h"

namespace panel::entry {

base::Result<void> ensureLayout(const std::string& root) {
  for (const char* dir : {"etc/tls", "state", "var/log", "var/run", "var/backup", "jail"})
    TRY(base::MkdirAll(root + "/" + dir, 0750));
  return {};
}

base::Result<void> ensurePAMService(std::string_view pamDir, std::string_view service) {
  if (service.empty()) return {};
  std::string path = std::string(pamDir) + "/" + std::string(service);
  struct stat st {};
  // Any stat failure counts as absent, a dangling link included; if the directory itself is
  // missing, the write reports it.
  if (::stat(path.c_str(), &st) == 0) return {};
  return base::WriteFileAtomic(path, kPAMService, 0644);
}

int runUninstall(const std::string& root, bool purge) {
  auto cfg = config::Load(root);
  if (!cfg) base::Fatalf("load config: {}", cfg.error().message());
  // A root the panel never started on has no records: there is nothing to take apart, and the
  // state store is not created for asking.
  if (!base::IsDir(cfg->Path("state"))) {
    std::printf("Nothing is recorded in the install ledger: nothing to uninstall%s.\n",
                purge ? " or purge" : "");
    return 0;
  }
  // The writer below takes the bare descriptor, so text still in stdio's buffer would come out
  // after its output.
  std::fflush(stdout);
  base::FdWriter out(STDOUT_FILENO);
  auto problems = uninstall::Run(*cfg, purge, out);
  if (!problems) base::Fatalf("uninstall: {}", problems.error().message());
  // The count becomes 0 or 1, since an exit status keeps eight bits: 256 problems would read as
  // success.
  return *problems == 0 ? 0 : 1;
}

}  // namespace panel::entry
