#pragma once
// Test support for time bounds: a bound measures the code only while the machine has CPUs to
// spare, so tests that time themselves print their figure always and enforce the bound only
// when IdleWatch says the machine was idle.

#include <stdlib.h>
#include <unistd.h>

namespace panel::base::testing {

// Whether the machine had CPUs to spare (load average below three quarters of the CPU count)
// both when the watch started and when it is asked. The load average lags, hence two samples.
class IdleWatch {
 public:
  IdleWatch() : idleAtStart_(idleNow()) {}
  bool idle() const { return idleAtStart_ && idleNow(); }

 private:
  static bool idleNow() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 &&
           load[0] < 0.75 * static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN));
  }
  bool idleAtStart_;
};

}  // namespace panel::base::testing
