#pragma once
// A one-shot broadcast signal: Close wakes every waiter, present and future, at once. A job hands
// one to the readers of its log (closed after the next change and replaced by a fresh one), and
// each job of a lane closes one to let the next job of the lane begin.
//
//   auto slice = job.Snapshot(offset);
//   if (Active(slice.State)) slice.Wake->Wait(ctx);  // returns after the next change

#include <condition_variable>
#include <mutex>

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

 private:
  mutable std::mutex mu;  // guards closed
  mutable std::condition_variable cv;
  bool closed = false;
};

}  // namespace panel::job
