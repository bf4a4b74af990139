#pragma once
// How networking touches the host: every state-changing command runs as a transient systemd
// unit whose output streams into the job log (sdRun), read-only queries run directly; the
// interface-name rule every form applies; the writers of generated network files; and the
// kernel options file of IPv6 and forwarding.
//
//   netcfg::Runner run = netcfg::SdRunner();
//   TRY(run(log, "ip", {"link", "set", "eth1", "up"}));

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace panel::netcfg {

// Runs a host command that changes state, its output into log. Tests swap in a recording one.
using Runner = std::function<base::Result<void>(base::Writer& log, const std::string& name,
                                                const std::vector<std::string>& args)>;
// Runs a read-only command and returns its output trimmed, with the command's error.
using Query = std::function<base::Result<std::string>(const std::string& name,
                                                      const std::vector<std::string>& args)>;

// `systemd-run --pipe --quiet --collect <name> <args...>` through the streaming runner.
base::Result<void> sdRun(base::Writer& log, const std::string& name,
                         const std::vector<std::string>& args);
Runner SdRunner();
// The output-capturing runner, output trimmed.
base::Result<std::string> runOutputTrim(const std::string& name,
                                        const std::vector<std::string>& args);
Query DirectQuery();

std::string boolStr(bool b);
// Whether s is an IPv4 or IPv6 address.
bool isIP(std::string_view s);
// 1 to 15 bytes of ASCII letters, digits, ".", ":", "-", "@" and "_".
bool validIface(std::string_view name);
// The part of path before its last "/"; "." when there is none or it is the first character.
std::string dirOf(std::string_view path);

// Writes path only when its bytes differ: creates the directory (0755), replaces the file
// atomically keeping its mode (0644 when new). True when it wrote, false when the file already
// held the bytes.
base::Result<bool> writeArtifact(const std::string& path, std::string_view data);
// A network file replaced atomically (temporary file, sync, rename) with the mode of the file
// it replaces, else newMode.
base::Result<void> writeNetFile(const std::string& path, std::string_view data, mode_t newMode);

inline constexpr const char* kSysctlFile = "/etc/sysctl.d/99-panel-net.conf";
// The kernel options file for the two switches.
std::string netSysctlText(bool ipv6, bool forwarding);
// Writes kSysctlFile and loads it with `sysctl -p`; fails only when the file cannot be written.
base::Result<void> applyNetSysctl(const Runner& run, bool ipv6, bool forwarding, base::Writer& log,
                                  const std::string& path = kSysctlFile);

}  // namespace panel::netcfg
