#pragma once
// Test support for time bounds: a bound measures the code only while the machine has CPUs to
// spare, so tests that time themselves print their figure always and enforce the bound only
// when IdleWatch says the machine was idle.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace panel::base::testing {

// Whether the machine had CPUs to spare: the load average below three quarters of the CPU
// count when the watch started and when it is asked, and, since the load average lags (tests
// that start together see it low), the processors busy less than half of the time between the
// two, the measured code included.
class IdleWatch {
 public:
  IdleWatch() : idleAtStart_(idleNow()), start_(cpuTimes()) {}
  bool idle() const {
    CPUTimes now = cpuTimes();
    uint64_t total = now.total - start_.total, idle = now.idle - start_.idle;
    bool spare = total == 0 || static_cast<double>(total - idle) < 0.5 * static_cast<double>(total);
    return idleAtStart_ && idleNow() && spare;
  }

 private:
  struct CPUTimes {
    uint64_t total = 0, idle = 0;
  };
  // The jiffies of all processors from /proc/stat, and those idle or waiting for I/O.
  static CPUTimes cpuTimes() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    uint64_t v[8] = {0};
    in >> cpu;
    for (uint64_t& x : v) in >> x;
    CPUTimes t;
    for (uint64_t x : v) t.total += x;
    t.idle = v[3] + v[4];
    return t;
  }
  static bool idleNow() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 &&
           load[0] < 0.75 * static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN));
  }
  bool idleAtStart_;
  CPUTimes start_;
};

}  // namespace panel::base::testing
