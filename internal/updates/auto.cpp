/*
 * Turns the update settings into text for two apt drop-ins and a systemd timer drop-in, then
 * brings the host in line with them. Form values pass through updatesFromForm, which keeps a time
 * only when validClock accepts it. applyUpdatesConfig then drives the rest in order: apt files,
 * timer, package and services. The text builders touch nothing on the host, so their output can be
 * checked without applying it. Files are rewritten or removed according to the settings, so
 * applying the same settings twice is harmless.
 */
#include "internal/updates/auto.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/osrel/osrel.h"
#include "internal/updates/upgrade.h"

namespace panel::updates {
namespace {

// Neither part is escaped: a quote or newline in the value would break out of the apt string.
// Callers pass fixed words or a time that validClock has accepted.
std::string aptSetting(std::string_view name, std::string_view value) {
  return fmt::format("{} \"{}\";\n", name, value);
}

void autoLog(base::Writer& log, const std::string& line) { base::Ignore(log.Write(line + "\n")); }

}  // namespace

bool validClock(std::string_view t) {
  if (t.size() != 5 || t[2] != ':') return false;
  // The cast matters because isdigit is undefined for negative char values, which bytes above 127
  // can be.
  for (size_t i : {0, 1, 3, 4})
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
  // "25:00" gives h = 2 * 10 + 5 = 25 and is refused; "23:59" is the last time accepted.
  int h = (t[0] - '0') * 10 + (t[1] - '0');
  int m = (t[3] - '0') * 10 + (t[4] - '0');
  return h <= 23 && m <= 59;
}

config::UpdatesConfig updatesFromForm(const UpdatesForm& form) {
  auto clock = [](std::string_view v) {
    // A refused time becomes empty rather than an error, and empty later means that no time is set
    // for the timer or the reboot.
    std::string t(base::TrimSpace(v));
    return validClock(t) ? t : std::string();
  };
  config::UpdatesConfig u;
  u.Auto = form.Auto == "on";
  u.SecurityOnly = form.SecurityOnly == "on";
  u.Time = clock(form.Time);
  u.AutoReboot = form.AutoReboot == "on";
  u.RebootTime = clock(form.RebootTime);
  u.Configured = true;
  return u;
}

std::string periodicContent(const config::UpdatesConfig& u) {
  std::string out(kManagedHeader);
  // Manual mode writes an explicit "0": apt lets a later file's value win, so this overrides a "1"
  // from an earlier-named file, which leaving the setting out would not.
  if (!u.Auto) return out + aptSetting("APT::Periodic::Unattended-Upgrade", "0");
  out += aptSetting("APT::Periodic::Update-Package-Lists", "1");
  out += aptSetting("APT::Periodic::Unattended-Upgrade", "1");
  out += aptSetting("APT::Periodic::Download-Upgradeable-Packages", "1");
  out += aptSetting("APT::Periodic::AutocleanInterval", "7");
  return out;
}

std::string unattendedContent(const config::UpdatesConfig& u, std::string_view osID) {
  std::string out(kManagedHeader);
  std::vector<std::string> origins;
  std::string list;
  if (osID == "debian") {
    list = "Unattended-Upgrade::Origins-Pattern";
    // The ${...} parts are literal text here; unattended-upgrades fills them in on the host. Two
    // patterns cover a security archive whose codename does or does not carry the -security
    // suffix.
    origins = {"origin=Debian,codename=${distro_codename},label=Debian-Security",
               "origin=Debian,codename=${distro_codename}-security,label=Debian-Security"};
    if (!u.SecurityOnly) {
      origins.push_back("origin=Debian,codename=${distro_codename},label=Debian");
      origins.push_back("origin=Debian,codename=${distro_codename}-updates");
    }
  } else {
    list = "Unattended-Upgrade::Allowed-Origins";
    origins = {"${distro_id}:${distro_codename}-security",
               "${distro_id}ESMApps:${distro_codename}-apps-security",
               "${distro_id}ESM:${distro_codename}-infra-security"};
    if (!u.SecurityOnly) origins.push_back("${distro_id}:${distro_codename}-updates");
  }
  // apt adds every file's entries to one list, so the package's own list (the main archive
  // among it) would stay allowed beside the panel's: the panel's list replaces it instead.
  out += "#clear " + list + ";\n";
  // The block has to follow the #clear line, which empties whatever the list holds so far and
  // would otherwise drop these entries too.
  out += list + " {\n";
  for (const std::string& o : origins) out += "    \"" + o + "\";\n";
  out += "};\n";
  out += aptSetting("Unattended-Upgrade::Automatic-Reboot", u.AutoReboot ? "true" : "false");
  // The value reaches apt's configuration: only a checked time of day goes there.
  if (u.AutoReboot && validClock(u.RebootTime)) {
    out += aptSetting("Unattended-Upgrade::Automatic-Reboot-Time", u.RebootTime);
  }
  return out;
}

// OnCalendar entries add up in systemd, so the empty one first discards the unit's own schedule.
// "04:30" becomes "*-*-* 04:30:00", and the zero delay removes the random spread around it. The
// time is not checked here: the caller must have done so.
std::string timerContent(const config::UpdatesConfig& u) {
  return "[Timer]\nOnCalendar=\nOnCalendar=*-*-* " + u.Time + ":00\nRandomizedDelaySec=0\n";
}

DropinPaths DropinPaths::Under(const std::string& root) {
  DropinPaths p;
  p.Periodic = root + p.Periodic;
  p.Unattended = root + p.Unattended;
  p.Timer = root + p.Timer;
  return p;
}

// The timer drop-in is not in this list, because applyUpdateTimer writes it and must reload
// systemd afterwards.
std::vector<reconcile::Artifact> updatesArtifacts(const config::UpdatesConfig& u,
                                                  std::string_view osID, const DropinPaths& paths) {
  std::vector<reconcile::Artifact> out;
  out.push_back({.Path = paths.Periodic, .Mode = 0644, .Content = periodicContent(u)});
  if (u.Auto) {
    out.push_back({.Path = paths.Unattended, .Mode = 0644, .Content = unattendedContent(u, osID)});
  }
  return out;
}

// A package removed with its configuration kept reports "deinstall ok config-files", so the full
// status is matched.
bool Manager::unattendedInstalled() const {
  return cmd.Output("dpkg-query", {"-W", "-f=${Status}", "unattended-upgrades"})
             .text.find("install ok installed") != std::string::npos;
}

// Stops at the first file that fails, leaving those already written in place. A file counts as
// changed only when Apply reports a write.
base::Result<bool> Manager::writeUpdateDropins(const config::UpdatesConfig& u,
                                               base::Writer& log) const {
  bool changed = false;
  for (const reconcile::Artifact& a : updatesArtifacts(u, osID(), deps.dropins)) {
    auto w = a.Apply();
    if (!w) return base::Err(w.error().Wrap("write " + a.Path));
    if (*w) {
      changed = true;
      autoLog(log, "==> wrote " + a.Path);
    }
  }
  // In manual mode updatesArtifacts leaves the origins file out, so one from an earlier automatic
  // setup has to be deleted here.
  if (!u.Auto && base::Exists(deps.dropins.Unattended)) {
    ::unlink(deps.dropins.Unattended.c_str());
    autoLog(log, "==> removed " + deps.dropins.Unattended + " (manual mode)");
  }
  return changed;
}

void Manager::applyUpdateTimer(const config::UpdatesConfig& u, base::Writer& log) const {
  base::NullWriter quiet;
  if (u.Auto && validClock(u.Time)) {
    reconcile::Artifact timer{.Path = deps.dropins.Timer, .Mode = 0644, .Content = timerContent(u)};
    auto w = timer.Apply();
    if (w && *w) {
      autoLog(log, "==> set daily update time " + u.Time);
      // systemd keeps using the old schedule until it reloads its unit files.
      base::Ignore(cmd.Run(quiet, "systemctl", {"daemon-reload"}));
    }
    return;
  }
  // Reached in manual mode or without a valid time; removing the drop-in returns the timer to its
  // packaged schedule.
  if (base::Exists(deps.dropins.Timer)) {
    ::unlink(deps.dropins.Timer.c_str());
    base::Ignore(cmd.Run(quiet, "systemctl", {"daemon-reload"}));
  }
}

base::Result<void> Manager::enableAutoUpdates(const config::UpdatesConfig& u,
                                              base::Writer& log) const {
  // Nothing is uninstalled and no timer is disabled in manual mode; the "0" in the periodic file
  // is what stops the upgrades.
  if (!u.Auto) {
    autoLog(log, "==> automatic updates disabled (manual mode)");
    return {};
  }
  if (!unattendedInstalled()) {
    autoLog(log, "==> installing unattended-upgrades");
    if (auto r =
            runAptStream(log, {"install", "-y", "--no-install-recommends", "unattended-upgrades"});
        !r) {
      return base::Err(r.error().Wrap("install unattended-upgrades"));
    }
  }
  base::NullWriter quiet;
  base::Ignore(cmd.Run(quiet, "systemctl",
                       {"enable", "--now", "apt-daily.timer", "apt-daily-upgrade.timer"}));
  autoLog(log, "==> automatic updates enabled");
  return {};
}

// The drop-ins go first, so they are in place before the package is installed and the timers are
// started. A failed apt write returns before the timer is touched.
base::Result<void> Manager::applyUpdatesConfig(const config::UpdatesConfig& u,
                                               base::Writer& log) const {
  bool changed = TRY(writeUpdateDropins(u, log));
  applyUpdateTimer(u, log);
  TRY(enableAutoUpdates(u, log));
  if (!changed) autoLog(log, "==> no configuration change");
  return {};
}

std::string Manager::osID() const { return deps.osID ? deps.osID() : osrel::Current().ID; }

}  // namespace panel::updates
