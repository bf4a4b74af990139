#pragma once
// Test fixture of the API-key, API page and profile tests: a temporary panel root with its
// configuration and state stores, a key store on a clock the test moves, and requests with
// form or JSON bodies.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "internal/base/time.h"
#include "internal/config/config.h"
#include "internal/httpd/test_server.h"
#include "internal/model/account.h"
#include "internal/server/access/apikey.h"
#include "internal/server/server_test_fixture.h"
#include "internal/state/state.h"

namespace panel::server::apikeytest {

using httpd::httptest::Recorder;

using servertest::Request;

class Root {
 public:
  Root() {
    auto cfg = config::Load(dir.path.string());
    EXPECT_TRUE(cfg);
    cfg->Auth.AdminUsers = {"root"};
    cfgStore.Set(std::move(*cfg));
    store = std::move(*state::Store::Open(dir.path.string()));
    keys = NewKeys(std::string(kPepper));
  }

  std::unique_ptr<APIKeyStore> NewKeys(std::string pepper) {
    return std::make_unique<APIKeyStore>(*store, std::move(pepper), [this] { return now; });
  }
  void AddAccount(const std::string& user, bool suspended = false) {
    model::Account a;
    a.Username = user;
    a.Suspended = suspended;
    ASSERT_TRUE(state::Save(*store, "accounts", user, a));
  }
  model::APIKey Stored(const std::string& id) {
    auto k = state::Load<model::APIKey>(*store, kAPIKeyKind, id);
    EXPECT_TRUE(k) << id;
    return k ? *k : model::APIKey{};
  }
  std::string Create(const std::string& owner, const std::string& access = "ro") {
    auto created = keys->createAPIKey(owner, "test key", access, {});
    EXPECT_TRUE(created);
    return created ? created->Token : "";
  }

  static constexpr std::string_view kPepper = "0123456789abcdef0123456789abcdef";
  httpd::httptest::TempDir dir;
  config::Store cfgStore;
  std::unique_ptr<state::Store> store;
  base::Time now = base::Time::FromUnix(1'760'000'000);
  std::unique_ptr<APIKeyStore> keys;
};

}  // namespace panel::server::apikeytest
