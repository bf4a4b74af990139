/*
 * Accepts or refuses a second-factor code and counts wrong ones per pending token. A code is
 * matched and, if it is a recovery code, removed inside one update2FA callback. TwoFAAttempts
 * keeps its counts in a map under mu, which failed fills and sweeps and exhausted only reads.
 */
#include "internal/server/access/login2fa.h"

#include <algorithm>
#include <utility>

#include "internal/auth/session.h"
#include "internal/base/crypto.h"
#include "internal/base/go_format.h"
#include "internal/base/log.h"
#include "internal/twofa/twofa.h"

namespace panel::server {
namespace {

constexpr auto kForgetAfter = auth::kPendingLifetime + std::chrono::minutes(1);

}  // namespace

bool checkTwoFACode(TwoFA& twofa, std::string_view user, std::string_view code) {
  bool accepted = false;
  // The callback's result says whether the record changed, not whether the code was right: a TOTP
  // match sets accepted and returns false, since nothing needs storing. Hence the separate flag.
  auto saved = twofa.update2FA(user, [&](twoFARecord& rec) {
    if (rec.Locked || !rec.Active()) return false;
    if (twofa::Verify(rec.Secret, code, twofa.clock())) {
      accepted = true;
      return false;
    }
    auto used = twofa::MatchRecoveryCode(code, rec.Recovery);
    if (!used) return false;
    accepted = true;
    std::erase(rec.Recovery, *used);
    return true;
  });
  if (!saved) {
    base::Logf("auth: used recovery code of {} not removed: {}", base::Quote(user),
               saved.error().message());
  }
  return accepted;
}

TwoFAAttempts::TwoFAAttempts(Clock c) : now(std::move(c)) {}

std::chrono::system_clock::time_point TwoFAAttempts::clock() const {
  return now ? now() : std::chrono::system_clock::now();
}

bool TwoFAAttempts::exhausted(std::string_view pending) {
  std::string key = base::SHA256(pending);
  std::scoped_lock lock(mu);
  auto it = wrong.find(key);
  return it != wrong.end() && it->second.n >= kMaxWrongCodes;
}

bool TwoFAAttempts::failed(std::string_view pending) {
  auto t = clock();
  std::string key = base::SHA256(pending);
  std::scoped_lock lock(mu);
  // A token lives kPendingLifetime (and the rest of its expiry second) from its issue, which is
  // before its first wrong code, so an entry older than that belongs to a dead token.
  std::erase_if(wrong, [&](const auto& e) { return t - e.second.first > kForgetAfter; });
  auto [it, inserted] = wrong.try_emplace(std::move(key), entry{0, t});
  // With a limit of 5, calls one to four return false and the fifth returns true; try_emplace
  // leaves an existing count and its first time alone.
  return ++it->second.n >= kMaxWrongCodes;
}

}  // namespace panel::server
