#include "internal/server/access/signin_throttle.h"

#include <algorithm>
#include <utility>

namespace panel::server {
namespace {

// A key whose latest failure is this old starts again from nothing.
constexpr auto kForgetAfter = std::chrono::hours(1) + kMaxSignInWait;
constexpr auto kPruneEvery = std::chrono::minutes(1);

}  // namespace

SignInThrottle::SignInThrottle(Clock c) : now(std::move(c)) {}

std::chrono::system_clock::time_point SignInThrottle::clock() const {
  return now ? now() : std::chrono::system_clock::now();
}

std::chrono::seconds SignInThrottle::delayAfter(int n) {
  if (n < kFreeSignInFailures) return std::chrono::seconds(0);
  int doublings = std::min(n - kFreeSignInFailures, 10);  // 2^10 s is past the cap already
  return std::min(std::chrono::seconds(int64_t{1} << doublings), kMaxSignInWait);
}

std::chrono::seconds SignInThrottle::wait(std::string_view key) {
  auto t = clock();
  std::scoped_lock lock(mu);
  auto it = keys.find(key);
  if (it == keys.end() || t - it->second.last > kForgetAfter) return std::chrono::seconds(0);
  auto until = it->second.last + delayAfter(it->second.n);
  if (until <= t) return std::chrono::seconds(0);
  // Rounded up, so that a client that waits what it is told is let through.
  return std::chrono::ceil<std::chrono::seconds>(until - t);
}

void SignInThrottle::failed(std::string_view key) {
  auto t = clock();
  std::scoped_lock lock(mu);
  if (t - lastPrune > kPruneEvery) {
    std::erase_if(keys, [&](const auto& e) { return t - e.second.last > kForgetAfter; });
    lastPrune = t;
  }
  auto [it, inserted] = keys.try_emplace(std::string(key));
  if (!inserted && t - it->second.last > kForgetAfter) it->second.n = 0;
  it->second.n++;
  it->second.last = t;
}

void SignInThrottle::succeeded(std::string_view key) {
  std::scoped_lock lock(mu);
  if (auto it = keys.find(key); it != keys.end()) keys.erase(it);
}

}  // namespace panel::server
