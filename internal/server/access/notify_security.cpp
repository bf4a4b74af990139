// The failed sign-in table and the security notices of the sign-in road (LoginFlow, login.h).

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/go_format.h"
#include "internal/server/access/login.h"

namespace panel::server {
namespace {

// A fixed window from the first failure, not a sliding one.
constexpr std::chrono::minutes kFailWindow{10};
// In mode "enabled" the third failure in the window already brings the captcha (3 >= 3), two
// failures before the admins are told.
constexpr int64_t kCaptchaThreshold = 3;
constexpr int64_t kAlertThreshold = 5;
constexpr size_t kRememberedIPs = 25;

}  // namespace

// Looks without recording, unlike seenLoginIP; a failed load reads as an unknown address.
bool knownLoginIP(state::Store& store, std::string_view user, std::string_view addr) {
  auto loaded = state::Load<loginIPs>(store, "loginips", user);
  if (!loaded) return false;
  return std::find(loaded->IPs.begin(), loaded->IPs.end(), addr) != loaded->IPs.end();
}

bool LoginFlow::captchaNeeded(std::string_view addr) {
  const std::string& mode = deps.cfg->Get()->Security.Captcha;
  if (mode == "required") return true;
  return mode == "enabled" && loginFailCount(addr) >= kCaptchaThreshold;
}

int64_t LoginFlow::loginFailCount(std::string_view addr) {
  auto now = clock();
  std::scoped_lock lock(failMu);
  auto it = loginFails.find(addr);
  // An entry exactly ten minutes old still counts. An older one reads as 0 and stays in the table
  // until onLoginFailed drops or restarts it.
  if (it == loginFails.end() || now - it->second.first > kFailWindow) return 0;
  return it->second.n;
}

void LoginFlow::onLoginFailed(std::string_view user, std::string_view addr) {
  if (addr.empty()) return;
  auto now = clock();
  std::scoped_lock lock(failMu);
  // Entries whose window has passed count as nothing; dropping them now and then keeps a
  // spray of addresses from growing the table for the life of the process.
  if (now - lastPrune > kFailWindow) {
    std::erase_if(loginFails, [&](const auto& e) { return now - e.second.first > kFailWindow; });
    lastPrune = now;
  }
  loginFail& f = loginFails.try_emplace(std::string(addr), loginFail{0, now, false}).first->second;
  // The last prune may have kept this entry. First failure at minute 2, prune at minute 11, next
  // failure at minute 13: the entry is now 11 minutes old, so it restarts at 0 and becomes 1
  // below.
  if (now - f.first > kFailWindow) f = loginFail{0, now, false};
  ++f.n;
  // The fifth failure alerts; later ones stay silent until the entry restarts with a cleared flag.
  if (f.n < kAlertThreshold || f.alerted) return;
  f.alerted = true;
  if (!deps.notifyAdmins) return;
  deps.notifyAdmins(
      "admin_security", "error", "Repeated failed sign-ins",
      fmt::format("{} failed sign-in attempts from {} in a short window (last username tried: {}).",
                  f.n, addr, base::Quote(user.empty() ? "(blank)" : user)));
}

void LoginFlow::onLoginSuccess(std::string_view user, std::string_view role,
                               std::string_view addr) {
  // Set before the lookup, so sign-ins without an address share one remembered entry instead of
  // raising a notice each time.
  if (addr.empty()) addr = "an unknown address";
  if (seenLoginIP(user, addr)) return;
  if (deps.notifyUser) {
    deps.notifyUser(user, "acct_security", "warning", "New sign-in to your account",
                    fmt::format("Your account was signed in from a new address: {}. If this "
                                "wasn't you, change your password.",
                                addr));
  }
  if (role == "admin" && deps.notifyAdmins) {
    deps.notifyAdmins(
        "admin_security", "warning", "Admin sign-in from a new address",
        fmt::format("Admin {} signed in from a new address: {}.", base::Quote(user), addr));
  }
}

// Records while it asks: a new address returns false once and is then on the list, so call it once
// per sign-in.
bool LoginFlow::seenLoginIP(std::string_view user, std::string_view addr) {
  auto loaded = state::Load<loginIPs>(*deps.store, "loginips", user);
  loginIPs rec = loaded ? std::move(*loaded) : loginIPs{};
  for (const std::string& ip : rec.IPs)
    if (ip == addr) return true;
  rec.IPs.emplace_back(addr);
  // New addresses go to the back, so a 26th pushes out the oldest at the front. A hit does not
  // move its entry.
  if (rec.IPs.size() > kRememberedIPs)
    rec.IPs.erase(rec.IPs.begin(), rec.IPs.end() - kRememberedIPs);
  base::Ignore(state::Save(*deps.store, "loginips", user, rec));
  return false;
}

}  // namespace panel::server
