#pragma once
// The dashboard, the landing page after sign-in (section "dashboard"): for administrators the
// count cards, the live section fed by the "dash" event topic, the server information and the
// top lists; for an account user its usage against the plan's limits and its own top lists.
// Sites come from the site manager, traffic and disk from the usage collector, and the account
// leader board's memory and CPU from the accounts' slices as systemd reports them.
// "/app/dashboard/live" answers the live payload on request, and the "dash" producer publishes
// the same payload through the event bus.
//
//   DashboardPage dash({.cfg = cfg, .store = store, .accounts = accounts, ...});
//   std::string json = codec::EncodeJSON(dash.livePayload());

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/session.h"
#include "internal/config/config.h"
#include "internal/dashboard/dashboard.h"
#include "internal/health/services.h"
#include "internal/httpd/http.h"
#include "internal/model/site.h"
#include "internal/state/decoded.h"
#include "internal/state/state.h"
#include "internal/usage/usage.h"
#include "internal/web/page.h"
#include "internal/webstack/engine.h"

namespace panel::server {

class AccountFacts;
class DatabaseFacts;
class PageKit;

// What systemd reports of one account's slice: memory in use and CPU time so far (-1: not
// reported).
struct SliceReading {
  int64_t memBytes = 0;
  int64_t cpuNSec = -1;
};
// The readings of "systemctl show -p Id -p MemoryCurrent -p CPUUsageNSec hosting-<user>.slice
// ...", keyed by user; slices that are not loaded ("[not set]", empty) read 0 and -1.
std::map<std::string, SliceReading> parseSliceReadings(std::string_view out);
// The readings of the users' slices from the host's systemd, in one command.
std::map<std::string, SliceReading> hostSliceReadings(const std::vector<std::string>& users);

// Marks the web servers of groups that the stack page has not installed (their unit is there,
// from the host's own packages, but no arrangement of variant uses them and they are not
// running) "Not installed", class "none", so that they do not show as failed.
void markUninstalledWebServers(std::vector<health::PanelSvcGroup>& groups,
                               std::string_view variant);

struct DashboardPageDeps {
  const config::Store& cfg;
  state::Store& store;
  AccountFacts& accounts;
  DatabaseFacts& databases;
  PageKit& kit;
  // The host's installed PHP series.
  std::function<std::vector<std::string>()> phpSeries;
  // Every site of the host (the site manager's list, shared with its other readers); null or
  // empty when it cannot be read.
  std::function<std::shared_ptr<const std::vector<model::Site>>()> sites;
  // The usage collector's figures of an account (traffic this month, disk).
  std::function<usage::Figures(std::string_view)> usage;
  // The live readings of the accounts' slices; the host's systemd when left empty.
  std::function<std::map<std::string, SliceReading>(const std::vector<std::string>&)> slices;
  // What the live payload reads; the host's own readers when left empty.
  dashboard::Live::Deps live;
};

class DashboardPage {
 public:
  explicit DashboardPage(DashboardPageDeps deps);

  // The section page.
  void handleDashboard(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // "/app/dashboard/live": the live payload as JSON, administrators only.
  void handleDashboardLive(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

  dashboard::Dashboard buildDashboard(const auth::Session& s, const dashboard::Translate& T);
  std::vector<dashboard::SpecRow> serverInfo(const dashboard::Translate& T);
  std::string webStackLabel(const dashboard::Translate& T);
  std::string databaseLabel(const dashboard::Translate& T);
  std::vector<dashboard::SpecRow> appRuntimeRows(const dashboard::Translate& T);
  // The payload of the "dash" topic.
  dashboard::dashLivePayload livePayload() { return live.livePayload(); }

 private:
  dashboard::Sources sources();
  // The leader board's figures of every account: CPU as the share of one processor since the
  // previous reading (0 at the first), memory now, traffic and disk from the usage collector.
  std::vector<dashboard::AccountMetrics> accountMetrics();
  // Whether the stack page has installed no web server arrangement yet.
  bool noWebServer();

  // The part of the MySQL-family server record (kind "db", name "server") the label needs.
  struct DBServerRecord {
    std::string Key, Family, Version;
    template <class V>
    void fields(V& v) {
      v("Key", Key, "key");
      v("Family", Family, "family");
      v("Version", Version, "version");
    }
  };

  DashboardPageDeps deps;
  // The records every dashboard reads, decoded again only when their files change.
  state::DecodedRecords<webstack::Manifest> modules{deps.store, "modules"};
  state::DecodedRecords<DBServerRecord> dbRecords{deps.store, "db"};
  // Guards lastCPU: each account's CPU time at the previous reading, and when it was taken.
  std::mutex cpuMu;
  std::map<std::string, std::pair<int64_t, std::chrono::steady_clock::time_point>> lastCPU;
  dashboard::Live live;
};

}  // namespace panel::server
