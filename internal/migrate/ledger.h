#pragma once
// The application's uses of the install ledger: at start it records the panel's own footprint
// and remembers the host name of the first start in "etc/prior-hostname"; install jobs record
// their footprint through recordLedger, which notes a failure in the job log instead of failing
// the job.
//
//   ledger::Init(*store);
//   migrate::recordPanelBase();
//   migrate::stashPriorHostname(cfg);

#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/ledger/ledger.h"

namespace panel::migrate {

// The footprint of component "panel": its package, its two services and the 13 files it writes.
ledger::Entry panelFootprint();

// Records panelFootprint in the ledger; a failure is dropped.
void recordPanelBase();

// Writes the host name and a line feed to "etc/prior-hostname" under the root (mode 0600) when
// nothing exists at that path yet. Nothing is written or reported when the host name is
// unavailable or the file cannot be written.
void stashPriorHostname(const config::Config& cfg);

// Records entry; on failure writes "==> note: could not journal <component> install for
// uninstall tracking: <error>" into the job log w.
void recordLedger(base::Writer& w, const ledger::Entry& entry);

}  // namespace panel::migrate
