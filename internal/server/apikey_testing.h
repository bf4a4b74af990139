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
#include "internal/server/apikey.h"
#include "internal/state/state.h"

namespace panel::server::apikeytest {

using httpd::httptest::Recorder;

class StringBody : public httpd::BodyReader {
 public:
  explicit StringBody(std::string s) : data(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data.size() - pos);
    data.copy(buf, k, pos);
    pos += k;
    return k;
  }

 private:
  std::string data;
  size_t pos = 0;
};

// A request for target from remote with an optional body of the given content type.
inline std::unique_ptr<httpd::Request> Request(
    std::string method, std::string_view target, std::string body = "",
    std::string contentType = "application/x-www-form-urlencoded",
    std::string remote = "192.0.2.7:5555") {
  auto r = httpd::httptest::NewRequest(std::move(method), target);
  r->RemoteAddr = std::move(remote);
  if (!body.empty()) {
    r->Header.Set("Content-Type", contentType);
    r->ContentLength = static_cast<int64_t>(body.size());
    r->Body = std::make_unique<StringBody>(std::move(body));
  }
  return r;
}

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
