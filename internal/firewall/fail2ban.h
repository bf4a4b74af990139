#pragma once
// fail2ban as the panel drives it: the filter of the panel's own sign-in failures, the jail file
// with every jail, the reconcile that installs, writes and restarts (or stops) the service, and
// the addresses fail2ban holds banned. fail2ban bans through its own nftables actions, not
// through the panel's table.
//
//   TRY(firewall::f2bReconcile(jobLog, cfg->Firewall, firewall::f2bJailInputs(*cfg)));

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"

namespace panel::firewall {

inline constexpr std::string_view kF2BClient = "/usr/bin/fail2ban-client";
inline constexpr std::string_view kF2BFilterPath = "/etc/fail2ban/filter.d/panel-login.conf";
inline constexpr std::string_view kF2BJailPath = "/etc/fail2ban/jail.d/panel.local";

// The fixed filter text.
std::string f2bFilter();

// What the jail file depends on besides the firewall section.
struct JailInputs {
  std::vector<std::string> SSHPorts;
  std::string PanelPort = "8443";
  bool Postfix = false;  // mailInstalledForF2B
  bool FTP = false;      // the FTP server is installed
};
// Whether Postfix is on the host (its two jails follow it).
bool mailInstalledForF2B();

// The jail file text. The [recidive] jail reads fail2ban's own log file, where Debian's
// fail2ban writes its bans, so it has "backend = auto" whatever the default backend is.
std::string f2bJail(const config::FirewallConfig& fw, const JailInputs& in);

// Whether fail2ban is installed and its service active.
bool f2bActive();

// Brute-force protection on: installs fail2ban when missing, writes both files, records the
// ledger entry "fail2ban" and restarts the service. Off: stops and disables an installed
// fail2ban, leaving the files.
base::Result<void> f2bReconcile(base::Writer& log, const config::FirewallConfig& fw,
                                const JailInputs& in);

// One blocked address as the firewall page lists it.
struct FirewallBlockedRow {
  std::string IP, Source, Note;

  template <class V>
  void fields(V& v) {
    v("IP", IP, "IP");
    v("Source", Source, "Source");
    v("Note", Note, "Note");
  }
};
// The bans in the output of "fail2ban-client banned", in output order, each with its jail.
std::vector<FirewallBlockedRow> parseBanned(std::string_view out);
// The block-list entries ("manual", "permanent"), then fail2ban's current bans.
std::vector<FirewallBlockedRow> fwBlockedIPs(const config::FirewallConfig& fw);
// Asks fail2ban to lift a ban; the address must be an address or network.
base::Result<void> f2bUnban(std::string_view addr);

}  // namespace panel::firewall
