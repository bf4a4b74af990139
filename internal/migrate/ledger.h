#pragma once
// The application's uses of the install ledger: at start it notes what the host had, records the
// panel's own footprint and its host settings, and remembers the host name of the first start in
// "etc/prior-hostname"; install jobs record their footprint through recordLedger, which notes a
// failure in the job log instead of failing the job.
//
//   ledger::Init(*store);
//   migrate::recordPanelBase();
//   migrate::stashPriorHostname(cfg);

#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/ledger/ledger.h"

namespace panel::migrate {

// The footprint of component "panel", which an uninstall leaves: its package, its service and
// the five files of its own.
ledger::Entry panelFootprint();

// The footprint of component "host", which an uninstall takes back: the network tuning service
// and the eight host settings files the panel writes (kernel tuning, journald, automatic
// upgrades, the SSH socket).
ledger::Entry hostSettingsFootprint();

// Notes what the host has before the panel (ledger::NoteHost, once), then records both
// footprints in the ledger; failures are dropped.
void recordPanelBase();

// Writes the host name and a line feed to "etc/prior-hostname" under the root (mode 0600) when
// nothing exists at that path yet. Nothing is written or reported when the host name is
// unavailable or the file cannot be written.
void stashPriorHostname(const config::Config& cfg);

// Records entry; on failure writes "==> note: could not journal <component> install for
// uninstall tracking: <error>" into the job log w.
void recordLedger(base::Writer& w, const ledger::Entry& entry);

}  // namespace panel::migrate
