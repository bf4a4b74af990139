#pragma once
// What watches the host while the panel runs: the samplers of the live event topics (each runs
// only while a browser watches its topic) and the health loops (host, subsystems, site uptime),
// which tell the administrators and site owners when something goes wrong and when it recovers.
// The application object starts them once its pages exist and stops them first on shutdown,
// since the samplers read the pages' data and the loops the job manager and the notifier.
//
//   srv->watchers = startWatchers(*srv);
//   ...
//   srv->watchers.reset();  // loops joined, samplers kept from reaching the pages

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "internal/health/host.h"
#include "internal/health/subsystem.h"
#include "internal/health/tables.h"
#include "internal/health/uptime.h"
#include "internal/livefeed/producers.h"
#include "internal/server/server.h"
#include "internal/site/manager.h"

namespace panel::server {

// The firewall's status snapshot, as the topic "fw" publishes it.
class FirewallFeed : public livefeed::FirewallStatus {
 public:
  explicit FirewallFeed(firewall::Manager& fw) : fw(fw) {}
  std::string fwStatusSnapshot() override;

 private:
  firewall::Manager& fw;
};

// The mail overview, as the topic "mailq" publishes it: the mail monitor's own record, which says
// whether the mail stack is installed.
class MailFeed : public livefeed::MailMonitor {
 public:
  explicit MailFeed(MailObsPage& page) : page(page) {}
  std::string mailMonData() override;

 private:
  MailObsPage& page;
};

struct Server::Watchers {
  Watchers(Server& s);
  // Closes the samplers' gate, then stops and joins the loops.
  ~Watchers();

  // The samplers run on the bus's tasks and may be mid-sample when the pages go away: each
  // sample holds the gate shared, and shutting down takes it exclusively and closes it.
  std::shared_mutex gateMu;  // guards open
  bool open = true;

  MailFeed mail;
  FirewallFeed firewall;
  health::Tables tables;
  health::HostHealth host;
  health::SubsystemHealth subsystem;
  health::Uptime uptime;
  // Declared last, so that they are joined before what they use goes.
  std::jthread hostLoop, subsystemLoop, uptimeLoop;
};

// How often every site's home page is asked for.
inline constexpr std::chrono::minutes kUptimePeriod{3};

// What the uptime probes ask of every site record, in list order.
base::Result<std::vector<health::SiteProbe>> uptimeSites(const site::Manager& sites);

// Registers the live topics' samplers with the bus and starts the health loops.
std::unique_ptr<Server::Watchers> startWatchers(Server& s);

}  // namespace panel::server
