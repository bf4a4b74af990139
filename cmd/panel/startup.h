#pragma once
// The small routines the panel's entry runs before it serves: the directory layout under the
// root, the PAM service file, and the uninstall request.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace panel::entry {

// The directory that holds PAM service files on the host.
inline constexpr std::string_view kPAMDir = "/etc/pam.d";

// The content of the panel's PAM service file.
inline constexpr std::string_view kPAMService =
    "# Managed by panel. Authenticate panel logins against the system.\n"
    "auth     include common-auth\n"
    "account  include common-account\n";

// Creates etc/tls, state, var/log, var/run, var/backup and jail under root (mode 0750, parents
// included), in that order; the first failure is returned.
base::Result<void> ensureLayout(const std::string& root);

// Writes <pamDir>/<service> (mode 0644) when no file of that name can be found there; an empty
// service name does nothing. An existing file is never rewritten.
base::Result<void> ensurePAMService(std::string_view pamDir, std::string_view service);

// Answers an uninstall request: loads the configuration of root and reverses what the install
// ledger recorded. Returns the exit status; fatal failures end the process.
int runUninstall(const std::string& root, bool purge);

}  // namespace panel::entry
