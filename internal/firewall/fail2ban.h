#pragma once
// fail2ban as the panel drives it: the filter of the panel's own sign-in failures, the jail file
// with every jail, the reconcile that installs, writes and restarts (or stops) the service, and
// the addresses fail2ban holds banned. fail2ban bans through its own nftables actions, not
// through the panel's table.
//
//   TRY(firewall::f2bReconcile(jobLog, cfg->Firewall, firewall::f2bJailInputs(*cfg)));

#include <chrono>
#include <cstdint>
#include <optional>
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

// Where fail2ban reads the jails' failures. Where systemd runs, from its journal (through
// python3-systemd, installed with fail2ban); elsewhere it polls the files the services write, and
// a jail whose file is not on this host stays off: fail2ban refuses to start with a jail whose
// log is missing.
struct JailLogs {
  std::string Backend = "systemd";  // "systemd" or "polling"
  // The files polled; empty where the service keeps no file here. The panel's file is the service
  // manager stand-in's journal of panel.service, whose lines start with a microsecond time.
  std::string Panel, SSH, Mail, FTP;
};
// The logs of this host: the journal where systemd runs, else the files that exist.
JailLogs f2bHostLogs();

// What the jail file depends on besides the firewall section.
struct JailInputs {
  std::vector<std::string> SSHPorts;
  std::string PanelPort = "8443";
  bool Postfix = false;  // mailInstalledForF2B
  bool FTP = false;      // the FTP server is installed
  JailLogs Logs{};
};

// The jails the jail file turns on, in file order.
std::vector<std::string> f2bEnabledJails(const config::FirewallConfig& fw, const JailInputs& in);
// Whether Postfix is on the host (its two jails follow it).
bool mailInstalledForF2B();

// The jail file text. The [recidive] jail reads fail2ban's own log file, where Debian's
// fail2ban writes its bans, so it has "backend = auto" whatever the default backend is.
std::string f2bJail(const config::FirewallConfig& fw, const JailInputs& in);

// Whether fail2ban is installed and its service active.
bool f2bActive();

// Brute-force protection on: installs fail2ban when missing (with python3-systemd for the
// journal backend), writes both files, records the ledger entry "fail2ban", restarts the service
// and fails unless every enabled jail then answers fail2ban-client's status. Off: stops and
// disables an installed fail2ban, leaving the files.
// startLimit bounds the wait for the restarted server's first answer.
base::Result<void> f2bReconcile(base::Writer& log, const config::FirewallConfig& fw,
                                const JailInputs& in,
                                std::chrono::milliseconds startLimit = std::chrono::seconds(30));

// One jail as the firewall page shows it: running or not, with fail2ban's counts.
struct F2BJailState {
  std::string Jail;
  bool Running = false;
  int64_t Failed = 0, Banned = 0;

  template <class V>
  void fields(V& v) {
    v("Jail", Jail, "Jail");
    v("Running", Running, "Running");
    v("Failed", Failed, "Failed");
    v("Banned", Banned, "Banned");
  }
};
// Reads "Currently failed" and "Currently banned" of a "fail2ban-client status <jail>" answer;
// nothing when the answer is not a jail's status.
std::optional<F2BJailState> parseJailStatus(std::string_view jail, std::string_view out);
// The state of each jail the saved jail file enables; empty when fail2ban is not installed.
std::vector<F2BJailState> f2bJailStates();

// One blocked address as the firewall page lists it.
struct FirewallBlockedRow {
  std::string IP, Source, Note;
  int64_t ExpiresSec = 0;  // a port-scan ban's seconds left; 0 for the others

  template <class V>
  void fields(V& v) {
    v("IP", IP, "IP");
    v("Source", Source, "Source");
    v("Note", Note, "Note");
    v("ExpiresSec", ExpiresSec, "ExpiresSec");
  }
};
// The bans in the output of "fail2ban-client banned", in output order, each with its jail.
std::vector<FirewallBlockedRow> parseBanned(std::string_view out);
// The block-list entries ("manual", "permanent"), then fail2ban's current bans, then the
// port-scan rule's ("portscan", "expires", with the seconds left).
std::vector<FirewallBlockedRow> fwBlockedIPs(const config::FirewallConfig& fw);
// Asks fail2ban to lift a ban; the address must be an address or network.
base::Result<void> f2bUnban(std::string_view addr);

}  // namespace panel::firewall
