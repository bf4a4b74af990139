#include "cmd/panel/startup.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/ledger/ledger.h"
#include "internal/state/state.h"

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
  if (::stat(path.c_str(), &st) == 0) return {};
  return base::WriteFileAtomic(path, kPAMService, 0644);
}

int runUninstall(const std::string& root, bool purge) {
  auto cfg = config::Load(root);
  if (!cfg) base::Fatalf("load config: {}", cfg.error().message());
  // Reversing recorded components belongs to system administration, which this build does not
  // have yet. A root without records has nothing to reverse; one with records is refused rather
  // than reported as uninstalled.
  std::vector<ledger::Entry> entries;
  std::unique_ptr<state::Store> store;  // outlives the ledger's use of it
  if (base::IsDir(cfg->Path("state"))) {
    auto opened = state::Store::Open(cfg->Root());
    if (!opened) base::Fatalf("uninstall: {}", opened.error().message());
    store = std::move(*opened);
    ledger::Init(*store);
    auto listed = ledger::List();
    if (!listed) base::Fatalf("uninstall: {}", listed.error().message());
    entries = std::move(*listed);
  }
  if (!entries.empty())
    base::Fatalf("uninstall: {} recorded components cannot be reversed by this build",
                 entries.size());
  std::printf("Nothing is recorded in the install ledger: nothing to uninstall%s.\n",
              purge ? " or purge" : "");
  return 0;
}

}  // namespace panel::entry
