#pragma once
// The live monitoring views' routes: the process snapshot, the system log's tail, the web and
// FTP connections with who they are, and the account metrics of a range. Administrators only.
//
//   LiveViewsPage live({.catalog = catalog, .accounts = collector, .siteLogs = ...});
//   routes.handle("/app/observability-top", requireAuth(guarded(live,
//   &LiveViewsPage::handleObsTop)));

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/auth/session.h"
#include "internal/httpd/http.h"
#include "internal/livefeed/conns.h"

namespace panel::logview {
class Catalog;
}
namespace panel::metrics {
class Collector;
}
namespace panel::livefeed {
class TopSampler;
}

namespace panel::server {

struct LiveViewsPageDeps {
  const logview::Catalog& catalog;
  metrics::Collector& accounts;
  // Every site with an access log, and how its log is opened.
  std::function<std::vector<livefeed::SiteLog>()> siteLogs;
  livefeed::LogOpener openLog;
  std::string procDir = "/proc";
  // The clock (tests).
  std::function<int64_t()> now = {};
};

class LiveViewsPage {
 public:
  explicit LiveViewsPage(LiveViewsPageDeps deps);
  ~LiveViewsPage();

  void handleObsTop(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  void handleObsSyslog(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  // d: "ftp" or "http" for the detail lists, else the counts.
  void handleObsConns(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  // from, to: Unix seconds (the last hour by default).
  void handleObsMetrics(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

 private:
  LiveViewsPageDeps deps;
  std::unique_ptr<livefeed::TopSampler> top;
};

}  // namespace panel::server
