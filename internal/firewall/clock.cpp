/*
 * Implements the clock with one thread per timer, which sleeps until its deadline or until Stop
 * wakes it. Destroying a timer from another thread waits for a running callback, so the destroying
 * thread must not hold a lock that callback needs.
 */
#include "internal/firewall/clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace panel::firewall {

namespace {

class ThreadTimer : public Timer {
 public:
  ThreadTimer(std::chrono::steady_clock::duration d, std::function<void()> fire)
      : state(std::make_shared<State>()) {
    auto deadline = std::chrono::steady_clock::now() + d;
    thread = std::thread([s = state, deadline, fire = std::move(fire)] {
      std::unique_lock lock(s->mu);
      // False means the deadline passed without a stop. The mutex is released before the callback,
      // which may call Stop and lock it again.
      if (!s->cv.wait_until(lock, deadline, [&] { return s->stopped; })) {
        s->stopped = true;
        lock.unlock();
        fire();
      }
    });
  }
  ~ThreadTimer() override {
    Stop();
    // The callback may drop its own timer; its thread then ends on its own.
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else
      thread.join();
  }
  void Stop() override {
    {
      std::scoped_lock lock(state->mu);
      state->stopped = true;
    }
    state->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;  // guards stopped
    std::condition_variable cv;
    bool stopped = false;
  };
  // Shared with the thread, which can outlive this object when the callback destroys its own
  // timer.
  std::shared_ptr<State> state;
  std::thread thread;
};

class SteadyClock : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Timer> AfterFunc(std::chrono::steady_clock::duration d,
                                   std::function<void()> fire) override {
    return std::make_unique<ThreadTimer>(d, std::move(fire));
  }
};

}  // namespace

Clock& RealClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace panel::firewall
