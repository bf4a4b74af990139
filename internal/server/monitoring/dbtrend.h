#pragma once
// The database trend of the monitoring pages: the rates, means and cache-hit percentages of
// both database engines over a range (the last 6 hours by default) in at most 240 buckets, from
// the database counter collector. Administrators only.
//
//   DBTrendPage trend({.collector = dbCollector});
//   routes.handle("/app/observability-dbmetrics",
//                 requireAuth(guarded(trend, &DBTrendPage::handleObsDBMetrics)));

#include <cstdint>
#include <functional>

#include "internal/auth/session.h"
#include "internal/httpd/http.h"

namespace panel::metrics {
class DBCollector;
}

namespace panel::server {

struct DBTrendPageDeps {
  metrics::DBCollector& collector;
  // The clock (tests).
  std::function<int64_t()> now = {};
};

class DBTrendPage {
 public:
  explicit DBTrendPage(DBTrendPageDeps deps) : deps(std::move(deps)) {}

  // Any method; query parameters "from" and "to" in Unix seconds.
  void handleObsDBMetrics(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

 private:
  DBTrendPageDeps deps;
};

}  // namespace panel::server
