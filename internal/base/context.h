#pragma once
// Cancellation and deadlines for long work, in the manner of Go's context.Context: a request, a
// job or a background loop hands a Context down to the host commands and waits it starts, and
// they stop early when it is cancelled or its deadline passes. Contexts form a tree: cancelling
// a parent cancels every child. Copies share state; a Context is cheap to pass by value.
//
//   auto [ctx, cancel] = parent.WithTimeout(std::chrono::seconds(30));
//   if (ctx.WaitFor(std::chrono::seconds(1))) return ctx.Err();  // cancelled or timed out

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "internal/base/error.h"

namespace panel::base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never cancelled, no deadline.
  Context();

  // A child that ends when cancel() is called or the parent ends.
  std::pair<Context, std::function<void()>> WithCancel() const;
  // A child that also ends at the deadline (the earlier of its own and the parent's).
  std::pair<Context, std::function<void()>> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, std::function<void()>> WithTimeout(Clock::duration timeout) const;
  // A child ended by the stop token (for example a std::jthread's) as well as by the parent.
  Context WithStopToken(std::stop_token token) const;

  // Whether the context was cancelled or its deadline passed.
  bool Done() const;
  // "context canceled" or "context deadline exceeded"; an empty-message Error while not done.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps for d or until the context ends; true when it ended.
  bool WaitFor(Clock::duration d) const;
  // Runs fn once when the context is cancelled (not on a deadline, which nobody signals); the
  // registration lasts as long as the returned handle.
  [[nodiscard]] std::shared_ptr<void> OnCancel(std::function<void()> fn) const;

  struct State;  // implementation detail, shared by the copies of one context

 private:
  explicit Context(std::shared_ptr<State> s) : state(std::move(s)) {}
  std::shared_ptr<State> state;
};

}  // namespace panel::base
