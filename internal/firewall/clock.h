#pragma once
// The time source of the confirmation window: the current time and one-shot timers, so that
// tests move time by hand instead of waiting a minute.
//
//   auto t = clock.AfterFunc(std::chrono::seconds(60), [&] { revert(); });
//   t->Stop();  // before it fires: it never fires

#include <chrono>
#include <functional>
#include <memory>

namespace panel::firewall {

class Timer {
 public:
  virtual ~Timer() = default;
  // Keeps the timer from firing if it has not fired yet. Safe to call from the callback.
  virtual void Stop() = 0;
};

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // Calls fire once, on a task of its own, when d has passed, unless the timer is stopped
  // first. Destroying the timer stops it.
  virtual std::unique_ptr<Timer> AfterFunc(std::chrono::steady_clock::duration d,
                                           std::function<void()> fire) = 0;
};

// The steady clock and a thread per timer.
Clock& RealClock();

}  // namespace panel::firewall
