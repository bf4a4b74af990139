#pragma once
// Takes the host back from the panel: stops and removes what the panel installed, as the install
// ledger and the web stack's module records name it, and with purge also the hosting accounts and
// the data the components keep. It runs once, from the command line ("panel -uninstall" or
// "-purge"), and leaves the panel's own files and root alone. Every step is best effort: a failed
// command or removal is reported and the teardown goes on.
//
// Only recorded things go, and of those only what the panel brought: what the host had before
// the panel (the ledger's record of it) stays, also where an earlier panel recorded it, and so
// does a package the host's own packages need. Each member taken back is struck from the ledger,
// so a second run finds only what could not be taken (or was kept on purpose) and counts no unit
// or file already gone as a problem. apt's unused packages go only when the teardown's own
// purges made them so; a purge keeps the data of a server that stays installed. A recorded path
// is removed only when it is absolute, free of "..", and none of the trees a host cannot lose
// ("/", "/etc", "/usr", ...) nor the panel's root or a directory above it; removal follows no
// link and enters no mount. A purge removes only the users of account records whose id is an
// account's (1000 and up) and homes directly under /home.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/ledger/ledger.h"

namespace panel::uninstall {

// Tears the host down (see above), writing every step to w. The number of problems met (failed
// commands and removals, refused records): the last line says "Subsystem teardown complete."
// when there were none. An error only when the state store cannot be opened ("open state: ...").
base::Result<int> Run(const config::Config& cfg, bool purge, base::Writer& w);

// The entries in the order they are taken apart: the components that others build on last (mail
// and DNS first, then FTP, caches, antivirus, fail2ban, PHP, the databases, the cages, the ACME
// client), every other component after them in the ledger's (name) order.
std::vector<ledger::Entry> ordered(const std::vector<ledger::Entry>& entries);

// The cage mount points in mountinfo text (the fifth field of a line, at or below
// "/var/lib/panel/jails"), deepest first.
std::vector<std::string> jailTargets(std::string_view mountinfo);

// Why a recorded path may not be removed ("not an absolute path", ...), or empty when it may.
// root is the panel's root.
std::string refusedPath(std::string_view path, std::string_view root);

}  // namespace panel::uninstall
