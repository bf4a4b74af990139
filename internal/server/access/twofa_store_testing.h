#pragma once
// Test fixture of the two-factor tests: a TwoFA over a temporary root with its own state store
// and configuration, a fake PAM that knows a few passwords, a settable clock, a recorder of the
// notifications sent, and the English texts of the "sec2fa." catalog keys.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/httpd/test_server.h"
#include "internal/i18n/i18n.h"
#include "internal/server/access/twofa_store.h"
#include "internal/twofa/twofa.h"

namespace panel::server::twofatest {

inline const std::string kSessionSecret(32, 's');

inline std::shared_ptr<const i18n::Catalog> englishSec2FA() {
  i18n::Catalog::Messages msgs;
  for (auto [key, text] : std::initializer_list<std::pair<const char*, const char*>>{
           {"sec2fa.enabled", "Two-factor authentication enabled."},
           {"sec2fa.disabled", "Two-factor authentication disabled."},
           {"sec2fa.regen", "New recovery codes generated."},
           {"sec2fa.bad_code", "That code is incorrect. Try again."},
           {"sec2fa.bad_password", "Your password is incorrect."},
           {"sec2fa.begin_first", "Start the setup first."},
           {"sec2fa.not_allowed", "Two-factor authentication is not available."},
           {"sec2fa.not_enabled", "Two-factor authentication is not enabled."},
       }) {
    msgs[key].text = text;
  }
  return std::make_shared<const i18n::Catalog>("en", std::move(msgs), nullptr);
}

class Env {
 public:
  explicit Env(std::string policy = "", std::string sessionSecret = kSessionSecret) {
    auto cfg = config::Load(dir.path.string());
    EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().message());
    cfg->Security.TwoFA = std::move(policy);
    cfg->Panel.Hostname.clear();  // the issuer would name the test host
    cfgStore.Set(std::move(*cfg));
    auto opened = state::Store::Open(dir.path.string());
    EXPECT_TRUE(opened);
    store = std::move(*opened);
    twofa = std::make_unique<TwoFA>(deps(std::move(sessionSecret)));
  }

  // Deps over this root, with another session secret where a test needs a second key.
  TwoFADeps deps(std::string sessionSecret) {
    TwoFADeps d;
    d.store = store.get();
    d.cfg = &cfgStore;
    d.sessionSecret = std::move(sessionSecret);
    d.authenticate = [this](std::string_view service, std::string_view user,
                            std::string_view password) -> base::Result<void> {
      std::scoped_lock lock(mu);
      pamCalls.push_back(fmt::format("{} {}", service, user));
      auto it = passwords.find(std::string(user));
      if (it == passwords.end() || it->second != password) return base::Err("auth error");
      return {};
    };
    d.notifyUser = [this](std::string_view user, std::string_view category, std::string_view level,
                          std::string_view title, std::string_view text) {
      std::scoped_lock lock(mu);
      notices.push_back(fmt::format("{} {} {} {}: {}", user, category, level, title, text));
    };
    d.now = [this] { return now; };
    return d;
  }

  // The code an authenticator app shows for secret at the fixture's clock.
  std::string currentCode(const std::string& secret) const {
    auto unix = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    return *twofa::code(secret, static_cast<uint64_t>(unix / twofa::kPeriod.count()));
  }

  // Stores an enabled record for user and answers its secret; codes become its recovery codes.
  std::string enrol(const std::string& user, const std::vector<std::string>& codes = {}) {
    twoFARecord rec;
    rec.Enabled = true;
    rec.Secret = twofa::GenerateSecret();
    rec.Recovery = hashRecovery(codes);
    EXPECT_TRUE(twofa->save2FA(user, rec));
    return rec.Secret;
  }

  // The record file as stored.
  std::string rawRecord(std::string_view user) const {
    auto text = store->LoadText(kTwoFAKind, user);
    return text ? *text : "";
  }

  httpd::httptest::TempDir dir;
  config::Store cfgStore;
  std::unique_ptr<state::Store> store;
  std::unique_ptr<TwoFA> twofa;
  std::chrono::system_clock::time_point now{std::chrono::seconds(1'700'000'000)};
  std::map<std::string, std::string> passwords{{"alice", "alice-pass"}, {"root", "root-pass"}};
  std::mutex mu;  // guards pamCalls and notices
  std::vector<std::string> pamCalls;
  std::vector<std::string> notices;
};

}  // namespace panel::server::twofatest
