#pragma once
// The time range of a statistics request, shared by the statistics section and a site's
// Statistics tab: from and to as Unix seconds when from is a positive integer (a positive to
// replaces the present as the end); otherwise range "24h", "30d" or "90d" back from now,
// anything else 7 days. Daily tells whether the range exceeds 8 days, when the reports bucket
// by day instead of by hour.
//
//   StatsRange rng = statsRange(r.URL.Query(), base::Time::Now());

#include "internal/base/time.h"
#include "internal/httpd/http.h"

namespace panel::server {

struct StatsRange {
  base::Time From, To;
  bool Daily = false;
};
StatsRange statsRange(const httpd::Values& q, base::Time now);

}  // namespace panel::server
