#pragma once
// The application metrics collector: once a minute the systemd service of every site
// application (CPU, memory, restart count, active or not) into the day store in
// "var/appmetrics" (30 days). Query returns the bucketed series of one application, which a
// site's Application tab charts.
//
//   metrics::AppCollector c(root + "/var/appmetrics", {.apps = appMetricsRefs});
//   metrics::AppSeries s = c.Query("shop", now - 3600, now, 360);

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appsvc/unit.h"
#include "internal/base/time.h"

namespace panel::metrics {

struct AppRef {
  std::string Owner;
  std::string ID;
};

struct AppMetric {
  double C = 0;
  int64_t M = 0;
  double R = 0;   // the restart counter; a mean in compacted days
  double Up = 0;  // 1 when active; a share in compacted days
};

struct AppSample {
  int64_t T = 0;
  std::map<std::string, AppMetric> A;
};

struct AppSeries {
  std::vector<int64_t> T;
  std::vector<double> CPU, Mem, Restarts, Up;
};
// "t", "cpu", "mem", "restarts", "up".
std::string ToJSON(const AppSeries& s);

class AppCollector {
 public:
  struct Sources {
    std::function<std::vector<AppRef>()> apps{};
    // Tests replace these: the state of every application's service at once, keyed by
    // identifier, and the clock.
    std::function<std::map<std::string, appsvc::Status>(const std::vector<AppRef>&)> statuses{};
    std::function<base::Time()> now{};
  };

  AppCollector(std::string dir, Sources src);

  void Run(std::chrono::seconds period, std::stop_token stop);
  void prime();
  void sample();
  AppSeries Query(std::string_view id, int64_t from, int64_t to, int points) const;

 private:
  std::string dir;
  Sources src;
  std::mutex mu;  // guards lastCPU, lastAt, compacted and a whole prime or sample
  std::map<std::string, uint64_t> lastCPU;
  base::Time lastAt;
  std::set<std::string> compacted;  // day files already rewritten to hourly means
};

// The services of all applications in one systemctl run, keyed by identifier; a unit systemd
// does not report reads as not active with zeros elsewhere.
std::map<std::string, appsvc::Status> appStatuses(const std::vector<AppRef>& apps);
// The hourly mean of the application store's lines of one hour, as a line at start.
std::string appMeanLine(int64_t start, const std::vector<std::string_view>& lines);

// One day file line of the application store; false when it does not decode.
bool readAppSample(std::string_view line, AppSample& out);

}  // namespace panel::metrics
