#pragma once
// The listening-port inventory: every listening TCP and UDP socket as `ss` lists it, with the
// process behind it (name, id, executable, systemd unit), where it listens and whether the
// firewall lets the outside world reach it. Read-only: every call runs `ss` afresh and keeps
// nothing; missing tools and unreadable process files give fewer rows or empty fields.
//
//   auto rows = netports::listeningPorts({.TCP = fw.TCP, .UDP = fw.UDP, .Active = active});

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace panel::netports {

// One listening socket.
struct PortRow {
  std::string Proto;    // "tcp" or "udp"
  std::string Address;  // as ss prints it, without an IPv6 address's brackets ("127.0.0.53%lo")
  std::string Port;
  std::string Process;        // the first process of the socket's users, "—" when none
  std::string Scope;          // "Loopback", "All IPs" or the address
  std::string Exposure;       // "local", "exposed" or "filtered"
  std::string ExposureLabel;  // filled by the caller in the reader's language
  int64_t PID = 0;
  std::string Exe;   // the process's executable, empty when unknown
  std::string Unit;  // the systemd service or scope the process runs in, empty when unknown

  template <class V>
  void fields(V& v) {
    v("Proto", Proto, "");
    v("Address", Address, "");
    v("Port", Port, "");
    v("Process", Process, "");
    v("Scope", Scope, "");
    v("Exposure", Exposure, "");
    v("ExposureLabel", ExposureLabel, "");
    v("PID", PID, "");
    v("Exe", Exe, "");
    v("Unit", Unit, "");
  }
};

// What the firewall keeps open: port entries ("22" or a range "8000-8100") per protocol, and
// whether it filters at all.
struct FirewallOpen {
  std::vector<std::string> TCP, UDP;
  bool Active = false;
};

// Every listening socket, TCP before UDP, each protocol by port number (text that is no number
// counts as 0), sockets of one port in the order ss lists them.
std::vector<PortRow> listeningPorts(const FirewallOpen& fw, const std::string& procRoot = "/proc");

// The rows of one `ss -H -l?np` output for the protocol word, unclassified.
std::vector<PortRow> parseSSListening(std::string_view out, std::string_view proto,
                                      const std::string& procRoot = "/proc");
// "host:port" split at the last colon, the host without one leading "[" and one trailing "]".
std::pair<std::string, std::string> splitHostPort(std::string_view word);
// The first process of a line's users column: name ("—" when none) and id (0 when none).
std::pair<std::string, int64_t> ssProcess(std::string_view line);
// The first ".service" or ".scope" unit named after the last ".slice/" of a line of
// /proc/<pid>/cgroup; empty when none.
std::string procUnit(int64_t pid, const std::string& procRoot = "/proc");

struct PortClass {
  std::string Scope, Exposure;
};
// Where a socket listens and whether the firewall lets traffic to it through.
PortClass classifyPort(std::string_view address, std::string_view port, bool fwActive,
                       const std::set<std::string>& open);
// Whether the port lies in one of the "low-high" entries (both ends included; 0 never matches).
bool portInOpenRanges(std::string_view port, const std::set<std::string>& open);
std::set<std::string> fwOpenPortSet(const std::vector<std::string>& entries);

}  // namespace panel::netports
