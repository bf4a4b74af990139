/*
 * Builds the two fixed ledger entries, for the panel itself and for its host settings, and hands
 * them to the install ledger. The base recording first notes a wider set of host paths, then
 * records both entries; the note and the host entry share one list of settings files. Two separate
 * helpers save the host name to a file once and turn a failed ledger write into a line of a job's
 * log. Callers get no result to check.
 */
#include "internal/migrate/ledger.h"

#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/base/file.h"

namespace panel::migrate {

namespace {

// The host settings the panel writes at start or from its settings pages: an uninstall takes
// them back, while the panel itself keeps running.
const std::vector<std::string>& hostSettingFiles() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<std::string> files = {
      "/etc/sysctl.d/99-panel-core.conf",
      "/etc/sysctl.d/99-panel-net.conf",
      "/etc/systemd/system/panel-net.service",
      "/etc/systemd/journald.conf.d/99-panel.conf",
      "/etc/apt/apt.conf.d/21panel-auto-upgrades",
      "/etc/apt/apt.conf.d/52panel-unattended",
      "/etc/systemd/system/apt-daily-upgrade.timer.d/10-panel.conf",
      "/etc/systemd/system/ssh.socket.d/override.conf",
  };
  return files;
}

// The trees the panel's installers record, of which the host may have some before the panel.
constexpr std::string_view kServiceTrees[] = {
    "/etc/nginx",        "/etc/apache2",        "/etc/haproxy",        "/etc/bind",
    "/var/lib/bind",     "/var/cache/bind",     "/etc/powerdns",       "/var/lib/powerdns",
    "/etc/dovecot",      "/var/lib/dovecot",    "/etc/exim4",          "/var/spool/exim4",
    "/etc/postfix",      "/var/spool/postfix",  "/etc/rspamd",         "/var/lib/rspamd",
    "/var/cache/rspamd", "/etc/redis",          "/var/lib/redis",      "/etc/clamav",
    "/var/lib/clamav",   "/etc/fail2ban",       "/etc/proftpd",        "/etc/opendkim",
    "/etc/opendmarc",    "/etc/jailkit",        "/etc/mysql",          "/var/lib/mysql",
    "/etc/postgresql",   "/var/lib/postgresql", "/etc/memcached.conf", "/root/.my.cnf",
};

}  // namespace

ledger::Entry panelFootprint() {
  ledger::Entry e;
  e.Component = "panel";
  e.Title = "Brelvane Panel";
  e.Packages = {"brelvane-panel"};
  e.Services = {"panel.service"};
  e.Files = {
      "/etc/pam.d/panel",
      "/etc/systemd/system/panel.service",
      "/etc/apt/sources.list.d/brelvane.list",
      "/etc/apt/keyrings/brelvane.gpg",
      "/etc/apt/auth.conf.d/brelvane.conf",
  };
  return e;
}

ledger::Entry hostSettingsFootprint() {
  ledger::Entry e;
  e.Component = "host";
  e.Title = "Host settings";
  e.Services = {"panel-net.service"};
  e.Files = hostSettingFiles();
  return e;
}

void recordPanelBase() {
  // What the host had comes first, so that neither footprint takes it.
  std::vector<std::string> watched = hostSettingFiles();
  // Extends the local copy only: the service trees follow the eight settings files, and the shared
  // list keeps its eight entries.
  watched.insert(watched.end(), std::begin(kServiceTrees), std::end(kServiceTrees));
  base::Ignore(ledger::NoteHost(watched));
  base::Ignore(ledger::Record(panelFootprint()));
  base::Ignore(ledger::Record(hostSettingsFootprint()));
}

void stashPriorHostname(const config::Config& cfg) {
  std::string path = cfg.Path("etc/prior-hostname");
  struct stat st {};
  // lstat does not follow links, so even a dangling symlink counts as present and is left alone.
  // An error other than ENOENT also ends here, since the path may then exist unseen.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return;
  // The zeroed buffer has one byte more than gethostname is told of, so a null always ends the
  // name.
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
