#pragma once
// Running the host's own programs. The panel changes the host only through programs such as the
// package manager and the service manager; every subsystem starts them through these functions,
// with a program name and an argument vector (a shell line only through Shell). Each command gets
// the panel's environment plus DEBIAN_FRONTEND=noninteractive and NEEDRESTART_MODE=a. The
// functions keep no state; any number of tasks may run commands at once.
//
//   TRY(system::RunStream(jobLog, "nginx", {"-t"}));
//   std::string out = TRY(system::RunOutput("systemctl", {"is-active", "nginx"}));

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/system/process.h"

namespace panel::system {

// Runs the program with its standard output and standard error, interleaved as written, copied
// into w, and standard input empty; returns when it ends. Failure is the bare process error
// ("exit status 1", "signal: killed", "command \"x\" not found", or the context's error when
// ctx ends the command, which kills its whole process group). Nothing of its own is written to w.
base::Result<void> RunStream(base::Writer& w, std::string_view name,
                             const std::vector<std::string>& args,
                             const base::Context& ctx = base::Context());

// Runs the program as RunStream does and returns standard output and standard error combined,
// unchanged (not trimmed). On failure the error reads "<name> [<args>]: <process error>" and
// output carries whatever was captured (callers may still parse it).
struct Output {
  std::string text;
  base::Result<void> err;
};
Output RunOutputFull(std::string_view name, const std::vector<std::string>& args,
                     const base::Context& ctx = base::Context());

// RunOutputFull for callers that only need the output on success.
base::Result<std::string> RunOutput(std::string_view name, const std::vector<std::string>& args,
                                    const base::Context& ctx = base::Context());

// RunOutput with the output dropped, save that a failure ends with the last line the program
// wrote, which is where tools such as userdel say why ("user bob is currently used by process
// 4242").
base::Result<void> run(std::string_view name, const std::vector<std::string>& args);

// Runs script with "sh -c", streamed into w like RunStream.
base::Result<void> Shell(base::Writer& w, std::string_view script,
                         const base::Context& ctx = base::Context());

// Runs "systemctl" with the arguments (output dropped; failure as RunOutput's).
base::Result<void> Systemctl(const std::vector<std::string>& args);

// "apt-get update", streamed into w.
base::Result<void> AptUpdate(base::Writer& w);
// Installs packages ("apt-get install -y --no-install-recommends" keeping changed configuration
// files). Each entry must be a package name, optionally with ":arch" and "=version"; anything
// else is refused with "invalid package name %q" before apt-get runs.
base::Result<void> AptInstall(base::Writer& w, const std::vector<std::string>& pkgs);
// Purges packages ("apt-get purge -y"); names checked as for AptInstall.
base::Result<void> AptPurge(base::Writer& w, const std::vector<std::string>& pkgs);
// Upgrades installed packages only ("apt-get install -y --only-upgrade"); names checked as for
// AptInstall.
base::Result<void> AptUpgradePkgs(base::Writer& w, const std::vector<std::string>& pkgs);

// Whether systemd counts the unit as enabled ("enabled", "enabled-runtime", "static", "alias",
// "indirect", "generated" or "transient").
bool SvcEnabled(std::string_view unit);
// Enables, in one "systemctl enable" streamed into w, those units that are not enabled yet.
// Failures show only in w.
void EnableIfNeeded(base::Writer& w, const std::vector<std::string>& units);

// Pre-seeds debconf so that package installs skip the manual-page index update. Called once at
// start; does nothing when the answer is in debconf's database already (debconf-set-selections
// takes a tenth of a second) or when debconf-set-selections is missing, and reports nothing.
void EnsureNoninteractiveApt();
// Hands answers (debconf-set-selections lines) to debconf on standard input, so that no answer,
// a password among them, ever lies in a file; the error carries the tool's own output.
base::Result<void> SetDebconfSelections(std::string_view answers);
// Whether the debconf database file configDat (/var/cache/debconf/config.dat: blank-line
// separated stanzas of "Key: value" lines) holds the answer value for the question name.
bool DebconfHolds(const std::string& configDat, std::string_view name, std::string_view value);

// The server's own IPv4 (IPv6) addresses: every interface address with a prefix, except loopback
// and link-local ones, as canonical text, sorted.
std::vector<std::string> ServerIPs();
std::vector<std::string> ServerIP6s();

// The mount points at dir or below it, from /proc/self/mountinfo (octal escapes decoded).
std::vector<std::string> MountsUnder(const std::string& dir);
// Detaches every mount at or below dir, deepest first; failures are ignored.
void UnmountUnder(const std::string& dir);

}  // namespace panel::system
