/*
 * Keeps a tree of shared states, each with its own stop source and links that pass on a stop from
 * the parent or from an outside token. A cancellation travels down these links as callbacks. A
 * deadline is copied into the child when it is made and only compared with the clock when someone
 * asks or waits, so its passing runs no callback.
 */
#include "internal/base/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace panel::base {

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's source alive for the link below
  std::optional<std::stop_callback<std::function<void()>>> link;  // parent -> this
  std::optional<std::stop_callback<std::function<void()>>> tokenLink;
};

Context::Context() : state(std::make_shared<State>()) {}

namespace {

std::shared_ptr<Context::State> childOf(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  child->deadline = parent->deadline;
  // The child owns this link, so a callback holding the child strongly would keep it alive
  // forever. If the parent is already stopped, emplace runs the callback at once and the child
  // starts out cancelled.
  std::weak_ptr<Context::State> weak = child;
  child->link.emplace(parent->source.get_token(), std::function<void()>([weak] {
                        if (auto c = weak.lock()) c->source.request_stop();
                      }));
  return child;
}

std::function<void()> cancelOf(const std::shared_ptr<Context::State>& s) {
  std::weak_ptr<Context::State> weak = s;
  return [weak] {
    if (auto c = weak.lock()) c->source.request_stop();
  };
}

}  // namespace

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto child = childOf(state);
  auto cancel = cancelOf(child);
  return {Context(std::move(child)), std::move(cancel)};
}

std::pair<Context, std::function<void()>> Context::WithDeadline(Clock::time_point deadline) const {
  auto child = childOf(state);
  if (!child->deadline || deadline < *child->deadline) child->deadline = deadline;
  auto cancel = cancelOf(child);
  return {Context(std::move(child)), std::move(cancel)};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::WithStopToken(std::stop_token token) const {
  auto child = childOf(state);
  child->tokenLink.emplace(token, cancelOf(child));
  return Context(std::move(child));
}

bool Context::Done() const {
  return state->source.stop_requested() || (state->deadline && Clock::now() >= *state->deadline);
}

Error Context::Err() const {
  // Tested first, so a context both cancelled and past its deadline reports the cancellation.
  if (state->source.stop_requested()) return Error("context canceled");
  if (state->deadline && Clock::now() >= *state->deadline)
    return Error("context deadline exceeded");
  return Error();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state->deadline; }

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (state->deadline && *state->deadline < until) until = *state->deadline;
  // Waiters bring their own wake-up, so that a context (one per request) carries none.
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  // Registered before the lock is taken, because on a stopped context the callback runs right here
  // and locks mu itself. On return the lock goes first, then wake, whose destructor waits for a
  // running callback, and only then the variables it uses.
  std::stop_callback wake(state->source.get_token(), [&] {
    std::scoped_lock lock(mu);
    stopped = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait_until(lock, until, [&] { return stopped; });
  return Done();
}

std::shared_ptr<void> Context::OnCancel(std::function<void()> fn) const {
  return std::make_shared<std::stop_callback<std::function<void()>>>(state->source.get_token(),
                                                                     std::move(fn));
}

}  // namespace panel::base
