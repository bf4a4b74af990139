#pragma once
// Host commands of the DNS engines: logged command runs, package purges, the
// service-start guard used while packages install, waiting for a unit, and generated secrets.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace panel::dns {

// Writes "==> " and the command line to log, then runs the program with its output streamed
// into log.
base::Result<void> sh(base::Writer& log, std::string_view program,
                      const std::vector<std::string>& args);
// The same for a shell line run with "sh -c".
base::Result<void> shc(base::Writer& log, std::string_view line);

// Purges, through system::AptPurge, those of pkgs that dpkg-query shows installed; nothing runs
// when none is. Installs go through system::AptInstall.
base::Result<void> aptPurge(base::Writer& log, const std::vector<std::string>& pkgs);
// Whether dpkg-query shows the package as installed.
bool pkgInstalled(std::string_view pkg);

// Makes package scripts start no service (policy-rc.d exiting 101) and returns the function
// that puts the file back as it was (removes it when there was none).
std::function<void()> denyServiceStart(const std::string& path = "/usr/sbin/policy-rc.d");

// Waits for the unit to become active: up to attempts "systemctl is-active" checks, interval
// apart. On time-out writes "!! <unit> did not become active" to log.
base::Result<void> waitActive(std::string_view unit, base::Writer& log, int attempts = 30,
                              std::chrono::milliseconds interval = std::chrono::milliseconds(500));

// How long an engine that was just started or connected may take to answer (PowerDNS's API
// comes up a second or more after the service).
inline constexpr std::chrono::seconds kEngineWait{60};

}  // namespace panel::dns
