#pragma once
// What the host's OpenSSH server is and does: whether it is installed and started as a classic
// service or through socket activation, its effective settings ("sshd -T"), the ports it listens
// on now ("ss"), the ports its configuration and socket unit name, and sshd's own test of its
// configuration. Nothing is cached: every call asks the host again. Every command goes through
// a Runner, so tests can stand in for systemctl where no service manager runs.
//
//   auto ports = sshd::sshRealPorts();   // e.g. {22}; never empty
//   if (auto bad = sshd::sshTestConfig(); !bad) show(bad.error().message());

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/system/system.h"

namespace panel::sshd {

// The host files of the SSH server.
inline constexpr const char* kMainConfig = "/etc/ssh/sshd_config";
inline constexpr const char* kDropInDir = "/etc/ssh/sshd_config.d";
inline constexpr const char* kDropIn = "/etc/ssh/sshd_config.d/00-panel-ssh.conf";
inline constexpr const char* kSocketOverrideDir = "/etc/systemd/system/ssh.socket.d";
inline constexpr const char* kSocketOverride = "/etc/systemd/system/ssh.socket.d/override.conf";

// Runs a host program and returns its combined output and outcome (system::RunOutputFull).
using Runner =
    std::function<system::Output(std::string_view name, const std::vector<std::string>& args)>;
const Runner& hostRunner();

struct Mode {
  bool socketActivated = false;
  std::string socketUnit = "ssh.socket";
  std::string serviceUnit = "ssh";
  bool installed = false;
};
Mode sshDetectMode(const Runner& run = hostRunner());

// The effective settings, lower-cased keyword -> value; the last line of a keyword wins.
base::Result<std::map<std::string, std::string>> sshEffective(const Runner& run = hostRunner());
// The same parse over sshd -T text.
std::map<std::string, std::string> parseEffective(std::string_view text);

// Whether the process ss names as a listener's holder (its name and process id) is the host's
// own daemon of that name. Any account can give its program any name, so the name only says
// which daemon to check for.
using ListenerCheck = std::function<bool(std::string_view name, int pid)>;
// "sshd": the process runs the system's SSH server (/usr/sbin/sshd) with root's ids;
// "systemd": it is the service manager (process 1). Any other name is not trusted.
bool hostDaemon(std::string_view name, int pid);

// Ports sshd (or systemd for its socket) listens on now, in "ss" order, repeats kept.
std::vector<int> sshLivePorts(const Runner& run = hostRunner(),
                              const ListenerCheck& trusted = hostDaemon);
// The local ports of the listeners in "ss -H -tlnp" output held by a process that is one of
// names ("sshd", "systemd") and that trusted confirms; the parse the firewall's port list
// shares.
std::vector<int> listenerPorts(std::string_view ssOutput, const std::vector<std::string>& names,
                               const ListenerCheck& trusted = hostDaemon);
// The ports of the ListenStream lines of ssh.socket (or sshd.socket) as systemctl cat shows it.
std::vector<int> sshSocketListenPorts(const Runner& run = hostRunner());
std::vector<int> parseListenStream(std::string_view unitText);
// The ports of the Port lines of the main file and of the drop-ins, in file order.
std::vector<int> sshConfigPorts();
// The first argument of an sshd configuration line whose keyword is key (in any case), read as
// sshd reads it: blanks or one "=" after the keyword, the argument in double quotes or up to a
// blank; empty when the line has none. nullopt for another keyword, a comment or a blank line.
std::optional<std::string> configArgument(std::string_view line, std::string_view key);
// The ports sshd really serves: live ports that are configured, else the live ports, else the
// configured ports, else 22; ascending without repeats and never empty.
std::vector<int> sshRealPorts(const Runner& run = hostRunner(),
                              const ListenerCheck& trusted = hostDaemon);
// sshd -t; the error text is sshd's own message.
base::Result<void> sshTestConfig(const Runner& run = hostRunner());

// The port after the last ":" (1..65535), 0 when there is none.
int portOfAddr(std::string_view addr);
std::vector<int> sortedUniqInts(std::vector<int> list);

}  // namespace panel::sshd
