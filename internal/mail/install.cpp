// Bringing the mail stack up from the distribution's (or the panel's own) packages.

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/config/config.h"
#include "internal/ledger/ledger.h"
#include "internal/mail/files.h"
#include "internal/mail/manager.h"
#include "internal/system/brelvane.h"
#include "internal/system/system.h"

namespace panel::mail {
namespace {

// Passing the variable through env hands it to apt-get without a shell, so debconf asks nothing.
// The lock option makes apt wait up to 300 seconds for another package run instead of failing at
// once.
base::Result<void> aptInstall(base::Writer& log, const std::vector<std::string>& pkgs) {
  std::vector<std::string> args = {"DEBIAN_FRONTEND=noninteractive", "apt-get", "-o",
                                   "DPkg::Lock::Timeout=300",        "install", "-y",
                                   "--no-install-recommends"};
  args.insert(args.end(), pkgs.begin(), pkgs.end());
  return system::RunStream(log, "env", args);
}

}  // namespace

ledger::Entry mailLedgerEntry(const MailStack& stack) {
  ledger::Entry e;
  e.Component = "mail";
  e.Title = stack.Title;
  e.Packages = stack.Packages;
  e.Services = stack.Services;
  e.Services.push_back("dovecot");
  e.Services.push_back(stack.MTAUnit());
  // The last path follows the MTA's unit: for exim4 it is
  // /etc/systemd/system/exim4.service.d/10-panel-order.conf.
  e.Files = {"/etc/dovecot/dovecot.conf.orig",
             "/etc/opendkim.conf",
             "/etc/opendmarc.conf",
             "/etc/default/opendkim",
             "/etc/default/opendmarc",
             "/etc/clamav/clamav-milter.conf",
             "/etc/systemd/system/rspamd.service.d/10-panel-order.conf",
             "/etc/systemd/system/redis-server.service.d/panel-hardening.conf",
             "/etc/systemd/system/" + stack.MTAUnit() + ".service.d/10-panel-order.conf"};
  e.Dirs = {"/etc/exim4", "/etc/dovecot", "/etc/rspamd", "/etc/opendkim", "/etc/postfix"};
  return e;
}

// Works in order: packages, configuration, services, ledger, flag. An error from any step but the
// tolerated ones returns early, so Installed is set only once Dovecot and the MTA have restarted.
base::Result<void> Manager::Install(base::Writer& log) {
  MailStack stack = ActiveStack();
  base::Ignore(log.Write("==> installing mail stack: " + stack.Title + "\n"));
  if (auto r = aptInstall(log, system::BrelvaneStackPkgs(stack.Packages)); !r) {
    return base::Err(r.error().Wrap("apt install mail packages"));
  }
  // Taken once the package has put its file there and before Apply runs. An existing copy is kept,
  // so a repeated install does not replace the first one with a later dovecot.conf.
  const std::string orig = opts.DovecotDir + "/dovecot.conf.orig";
  if (!base::Exists(orig)) {
    if (auto text = base::ReadFile(opts.DovecotDir + "/dovecot.conf")) {
      base::Ignore(writeAtomicOwned(orig, *text, 0644, 0));
    }
  }
  // Must come before Apply, whose settings are built from the configuration. A mail hostname
  // already set stays.
  TRY(cfg.Update([](config::Config& c) {
    if (c.Mail.Hostname.empty()) c.Mail.Hostname = c.Panel.Hostname;
  }));
  TRY(Apply(log));
  {
    // A failed enable is tolerated here, while a failed restart below ends the install.
    std::vector<std::string> args = {"enable"};
    args.insert(args.end(), stack.Services.begin(), stack.Services.end());
    base::Ignore(system::RunStream(log, "systemctl", args));
  }
  if (auto r = system::RunStream(log, "systemctl", {"restart", "dovecot"}); !r) {
    return base::Err(r.error().Wrap("start dovecot"));
  }
  if (auto r = system::RunStream(log, "systemctl", {"restart", stack.MTAUnit()}); !r) {
    return base::Err(r.error().Wrap("start " + stack.MTA));
  }
  // By now the services are running, so a ledger failure is only noted in the log and the install
  // still succeeds.
  if (auto r = ledger::Record(mailLedgerEntry(stack)); !r) {
    base::Ignore(
        log.Write(fmt::format("==> note: could not journal {} install for uninstall tracking: {}\n",
                              "mail", r.error().message())));
  }
  base::Ignore(log.Write("==> " + stack.Title + " installed and running\n"));
  return cfg.Update([](config::Config& c) { c.Mail.Installed = true; });
}

}  // namespace panel::mail
