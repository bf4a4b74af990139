#pragma once
// Stand-ins for the functions of packages that are not built yet (webstack), kept in one
// place with the stand-in handlers of pending.cpp, so that the issue that builds a package
// replaces them here without touching the shell.

namespace panel::server {

// Web-server detection: whether each server's program or main configuration is present.
bool ApacheInstalled();
bool NginxInstalled();
bool HAProxyInstalled();
bool TraefikInstalled();

}  // namespace panel::server
