#include "internal/migrate/ledger.h"

#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/base/file.h"

namespace panel::migrate {

ledger::Entry panelFootprint() {
  ledger::Entry e;
  e.Component = "panel";
  e.Title = "Brelvane Panel";
  e.Packages = {"brelvane-panel"};
  e.Services = {"panel.service", "panel-net.service"};
  e.Files = {
      "/etc/pam.d/panel",
      "/etc/systemd/system/panel.service",
      "/etc/apt/sources.list.d/brelvane.list",
      "/etc/apt/keyrings/brelvane.gpg",
      "/etc/apt/auth.conf.d/brelvane.conf",
      "/etc/sysctl.d/99-panel-core.conf",
      "/etc/sysctl.d/99-panel-net.conf",
      "/etc/systemd/system/panel-net.service",
      "/etc/systemd/journald.conf.d/99-panel.conf",
      "/etc/apt/apt.conf.d/21panel-auto-upgrades",
      "/etc/apt/apt.conf.d/52panel-unattended",
      "/etc/systemd/system/apt-daily-upgrade.timer.d/10-panel.conf",
      "/etc/systemd/system/ssh.socket.d/override.conf",
  };
  return e;
}

void recordPanelBase() { base::Ignore(ledger::Record(panelFootprint())); }

void stashPriorHostname(const config::Config& cfg) {
  std::string path = cfg.Path("etc/prior-hostname");
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return;
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return;
  base::Ignore(base::WriteFileAtomic(path, std::string(name) + "\n", 0600));
}

void recordLedger(base::Writer& w, const ledger::Entry& entry) {
  if (auto recorded = ledger::Record(entry); !recorded) {
    base::Ignore(
        w.Write(fmt::format("==> note: could not journal {} install for uninstall tracking: {}\n",
                            entry.Component, recorded.error().message())));
  }
}

}  // namespace panel::migrate
