/*
 * Turns a request for the database trend into one collector query and sends the result as JSON.
 * The clock is read once per request, so both default bounds refer to the same moment.
 */
#include "internal/server/monitoring/dbtrend.h"

#include <charconv>
#include <ctime>
#include <string>

#include "internal/httpd/mux.h"
#include "internal/metrics/dbcounters.h"
#include "internal/server/respond.h"

namespace panel::server {
namespace {

// The first value of a query parameter as positive Unix seconds; fallback otherwise.
int64_t trendBound(const httpd::Values& q, const char* key, int64_t fallback) {
  std::string v = q.Get(key);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars accepts a leading number and stops, so "12x" is caught only by comparing p with the
  // end; an overflowing number is caught through ec.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n <= 0) return fallback;
  return n;
}

}  // namespace

void DBTrendPage::handleObsDBMetrics(httpd::ResponseWriter& w, httpd::Request& r,
                                     const auth::Session& s) {
  if (s.Role != "admin") return httpd::Error(w, "forbidden", 403);
  const int64_t now = deps.now ? deps.now() : static_cast<int64_t>(std::time(nullptr));
  httpd::Values q = r.URL.Query();
  int64_t from = trendBound(q, "from", now - 21600);
  int64_t to = trendBound(q, "to", now);
  writeJSONText(w, 200, metrics::ToJSON(deps.collector.Query(from, to, 240)));
}

}  // namespace panel::server
