#pragma once
// The host health loop: once a minute it looks at the panel-managed services, the space and
// inodes of "/" and "/home", the load, the free memory and jobs that seem stuck, and tells the
// administrators when one of them gets worse (and, for services, when it comes back). At start it
// notices a reboot of the host and a panel that keeps restarting. The certificate checks (the
// panel's own certificates, the ACME client and every site's certificate for its owner) run at
// the end of each certificate renewal pass rather than here.
//
// Everything the checks read comes through HostDeps, so that the loop runs over the real host in
// the panel and over fixtures in tests.
//
//   health::HostHealth hh(deps);
//   std::jthread loop([&](std::stop_token st) { hh.healthLoop(st, std::chrono::minutes(1)); });

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/config/config.h"
#include "internal/health/services.h"
#include "internal/health/tables.h"
#include "internal/job/job.h"
#include "internal/state/state.h"
#include "internal/sysinfo/sysinfo.h"

namespace panel::health {

// A certificate file the panel serves: a label for messages, the PEM file and the name it must
// cover (may be empty).
struct certTarget {
  std::string label;
  std::string path;
  std::string host;
};

// What the site certificate check needs of one site.
struct SiteCert {
  std::string ID;
  std::string Owner;
  std::string Domain;
  std::string CertID;    // the active certificate; empty for none
  std::string CertFile;  // its PEM file
};

// A certificate read from a PEM file.
struct certFacts {
  base::Time NotAfter;
  bool SelfSigned = false;  // issuer and subject names are equal
  bool coversHost(std::string_view host) const;
  std::string pem;  // the certificate block, for the host-name check
};
// The first "CERTIFICATE" block of the file that parses; nothing when there is none.
std::optional<certFacts> readCert(const std::string& path);

struct HostDeps {
  NotifyAdmins notifyAdmins;
  NotifyUser notifyUser;
  std::function<config::NotifyConfig()> thresholds;
  std::function<std::vector<PanelSvcGroup>()> services = buildPanelServices;
  std::function<std::vector<job::Info>()> jobs;
  state::Store* store = nullptr;  // "notifystate"/"panelstarts"
  std::string root;               // the panel root, for var/notify-boot
  std::string procDir = "/proc";
  std::function<std::vector<sysinfo::FS>()> filesystems;
  // Free and total inodes of a mount point; nothing when they cannot be read.
  std::function<std::optional<std::pair<uint64_t, uint64_t>>(const std::string&)> inodes;
  std::function<sysinfo::Info()> facts;
  // The scheduled health audit, given the current time; it decides itself whether one is due.
  std::function<void(base::Time)> healthSchedule;
  std::function<std::vector<certTarget>()> certTargets;
  // The error text of the last renewal pass; empty when it went well.
  std::function<std::string()> acmeError;
  // Whether an ACME account is registered; nothing when the ACME client is not installed.
  std::function<std::optional<bool>()> acmeRegistered;
  std::function<base::Result<std::vector<SiteCert>>()> sites;
  std::function<base::Time()> now = base::Time::Now;
};

class HostHealth {
 public:
  HostHealth(Tables& tables, HostDeps deps);

  // Start checks, a 20 s pause, then a pass every period until stop.
  void healthLoop(std::stop_token stop, std::chrono::steady_clock::duration period,
                  std::chrono::steady_clock::duration firstDelay = std::chrono::seconds(20));
  // One pass of the minute checks; a check that fails is logged and the others still run.
  void checkHealth();

  void checkServices();
  void checkServerDisk();
  void checkLoadMem();
  void checkStuckJobs();
  void panelStartCheck();
  void rebootCheck();
  // Boot time in Unix seconds from procDir/stat, or 0.
  int64_t bootTimeUnix() const;

  // Certificate checks, run by the renewal pass.
  void checkCertExpiry();
  void checkACME();
  void checkUserCertExpiry();
  void checkSiteCertExpiry(const SiteCert& site, int64_t windowDays);

  Alerts& alerts() { return alertsImpl; }

 private:
  Tables& tables;
  HostDeps deps;
  Alerts alertsImpl;
};

// Runs fn and logs (without rethrowing) any exception it throws, so that one broken check never
// ends its loop.
void runGuarded(std::string_view name, const std::function<void()>& fn);

}  // namespace panel::health
