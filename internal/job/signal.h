#pragma once
// A one-shot broadcast signal: Close wakes every waiter, present and future, at once. A job hands
// one to the readers of its log (closed after the next change and replaced by a fresh one), and
// each job of a lane closes one to let the next job of the lane begin.
//
//   auto slice = job.Snapshot(offset);
//   if (Active(slice.State)) slice.Wake->Wait(ctx);  // returns after the next change

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "internal/base/context.h"

namespace panel::job {

class Signal {
 public:
  // Wakes every waiter; later calls do nothing.
  void Close();
  bool Closed() const;
  // Blocks until the signal is closed.
  void Wait() const;
  // Blocks until the signal is closed (true) or ctx ends first (false).
  bool Wait(const base::Context& ctx) const;
  // Has fn run once by Close, for a waiter that holds no thread: false (and fn dropped) when
  // the signal is closed already. fn runs on the closing thread, which may hold its own
  // locks: it must not block or call back into the closer; it hands its work on.
  bool OnClose(std::function<void()> fn);

 private:
  mutable std::mutex mu;  // guards closed and onClose
  mutable std::condition_variable cv;
  bool closed = false;
  std::vector<std::function<void()>> onClose;
};

}  // namespace panel::job
