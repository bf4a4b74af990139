#pragma once
// The dashboard, the landing page after sign-in (section "dashboard"): for administrators the
// count cards, the live section fed by the "dash" event topic, the server information and the
// top lists; for an account user its usage against the plan's limits and its own top lists.
// "/app/dashboard/live" answers the live payload on request, and the "dash" producer publishes
// the same payload through the event bus.
//
//   DashboardPage dash({.cfg = cfg, .store = store, .accounts = accounts, ...});
//   std::string json = codec::EncodeJSON(dash.livePayload());

#include <functional>
#include <string>
#include <vector>

#include "internal/auth/session.h"
#include "internal/config/config.h"
#include "internal/dashboard/dashboard.h"
#include "internal/httpd/http.h"
#include "internal/state/state.h"
#include "internal/web/page.h"

namespace panel::server {

class AccountFacts;
class DatabaseFacts;
class PageKit;

struct DashboardPageDeps {
  const config::Store& cfg;
  state::Store& store;
  AccountFacts& accounts;
  DatabaseFacts& databases;
  PageKit& kit;
  // The host's installed PHP series.
  std::function<std::vector<std::string>()> phpSeries;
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

  DashboardPageDeps deps;
  dashboard::Live live;
};

}  // namespace panel::server
