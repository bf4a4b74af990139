#pragma once
// Stand-ins for the functions of packages that are not built yet (webstack, host protection),
// kept in one place with the stand-in handlers of pending.cpp, so that the issue that builds a
// package replaces them here without touching the shell.

#include <functional>
#include <map>
#include <string>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/state/state.h"

namespace panel::server {

// Web-server detection: whether each server's program or main configuration is present.
bool ApacheInstalled();
bool NginxInstalled();
bool HAProxyInstalled();
bool TraefikInstalled();

// Start-up step of the setup wizard's subsystem: when setup.complete is false but the host
// already shows an earlier installation (an account record, a service marked installed, the
// record of an installed database or DNS server, an installed web server), sets it and saves
// the configuration. A failed save is not reported.
void migrateSetupComplete(config::Config& cfg, const state::Store& store);

// Host protection (fail2ban, SSH server): whether fail2ban is installed
// ("/usr/bin/fail2ban-client") and its service active, and the SSH server's effective settings
// ("sshd -T"), keyed by the lower-cased first word of each line.
bool f2bActive();
base::Result<std::map<std::string, std::string, std::less<>>> sshEffective();

}  // namespace panel::server
