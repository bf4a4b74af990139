#include "internal/job/signal.h"

namespace panel::job {

void Signal::Close() {
  std::vector<std::function<void()>> fns;
  {
    std::scoped_lock lock(mu);
    closed = true;
    fns.swap(onClose);
  }
  cv.notify_all();
  for (auto& fn : fns) fn();
}

bool Signal::OnClose(std::function<void()> fn) {
  std::scoped_lock lock(mu);
  if (closed) return false;
  onClose.push_back(std::move(fn));
  return true;
}

bool Signal::Closed() const {
  std::scoped_lock lock(mu);
  return closed;
}

void Signal::Wait() const {
  std::unique_lock lock(mu);
  cv.wait(lock, [this] { return closed; });
}

bool Signal::Wait(const base::Context& ctx) const {
  // Registered before the lock is taken: the callback runs at once when ctx is already cancelled,
  // and it takes the lock itself. The lock is released before the registration ends.
  auto onCancel = ctx.OnCancel([this] {
    std::scoped_lock lock(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  auto done = [&] { return closed || ctx.Done(); };
  if (auto deadline = ctx.Deadline())
    cv.wait_until(lock, *deadline, done);
  else
    cv.wait(lock, done);
  return closed;
}

}  // namespace panel::job
