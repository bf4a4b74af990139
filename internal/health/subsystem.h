#pragma once
// The slower health loop, every five minutes: the web servers' configuration tests, database
// connections, zones the local DNS server no longer answers, the mail queue, and faults of the
// host (out-of-memory kills, clock synchronisation, connection tracking, failed services, file
// systems remounted read-only, new listening ports, pending reboots and security updates). Each
// finding goes to the administrators; checks of subsystems that are not installed are skipped.
// Every command runs with a time-out, and a check that fails or throws skips only itself.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/config/config.h"
#include "internal/health/services.h"
#include "internal/health/tables.h"
#include "internal/state/state.h"

namespace panel::health {

// Connections in use against the server's maximum.
struct DBConns {
  int64_t used = 0;
  int64_t max = 0;
};

struct SubsystemDeps {
  NotifyAdmins notifyAdmins;
  std::function<config::NotifyConfig()> thresholds;
  // The configured mail stack; empty while mail is not installed (the queue check is skipped).
  std::function<std::string()> mailStack;
  // Connection counts; nothing when there is no such server or it cannot be reached.
  std::function<std::optional<DBConns>()> mysqlConns;
  std::function<std::optional<DBConns>()> pgConns;
  // The zones of the DNS manager; empty when there is none.
  std::function<std::vector<std::string>()> dnsZones;
  std::string dnsServer = "127.0.0.1:53";
  std::function<UnitState(std::string_view)> unit = queryUnit;
  state::Store* store = nullptr;  // "notifystate"/"ports"
  std::string procDir = "/proc";
  std::string rebootRequired = "/var/run/reboot-required";
  // The longest any one command of a check may run before it is killed.
  std::chrono::steady_clock::duration commandTimeout = std::chrono::seconds(120);
};

class SubsystemHealth {
 public:
  SubsystemHealth(Tables& tables, SubsystemDeps deps);

  void subsystemHealthLoop(
      std::stop_token stop, std::chrono::steady_clock::duration period,
      std::chrono::steady_clock::duration firstDelay = std::chrono::seconds(45));
  void checkSubsystems();

  void checkWebConfig();
  void checkDBConnections();
  void checkPGConnections();
  void checkDNSZones();
  void checkMailQueue();
  void checkSystemHealth();
  void checkOOM();
  void checkClockSync();
  void checkConntrack();
  void checkFailedUnits();
  void checkReadOnlyFS();
  void checkListeningPorts();
  void checkUpdates();

 private:
  base::Context commandCtx() const;
  void connLevel(std::string_view key, std::string_view title, const DBConns& c);

  Tables& tables;
  SubsystemDeps deps;
  Alerts alerts;
  base::Context loopCtx;  // ends when the loop is asked to stop
};

// The trimmed number of a file, or -1 on any failure.
int64_t readIntFile(const std::string& path);
// Whether mount options (comma separated) hold the item "ro".
bool mountIsReadOnly(std::string_view options);
// The length of the mail queue of a stack, run through the shell for Postfix; nothing when it
// could not be counted.
std::optional<int64_t> mailQueueCount(std::string_view stack, const base::Context& ctx = {});
// The ports of "ss -tlnH" output, as text.
std::vector<std::string> listeningPorts(std::string_view ssOutput);
// The failed ".service" units of "systemctl --failed --plain --no-legend" output, sorted.
std::vector<std::string> failedServices(std::string_view out);
// The packages a simulated upgrade ("apt-get -s upgrade") would take from a security archive.
int64_t securityUpdates(std::string_view simulation);
// Whether the DNS server at addr ("host:port") answers an SOA query for zone with NOERROR and at
// least one answer record within timeout.
bool soaResolves(std::string_view zone, const std::string& addr,
                 std::chrono::milliseconds timeout = std::chrono::seconds(3));

}  // namespace panel::health
