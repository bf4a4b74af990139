#pragma once
// Test support of the migration pages: the source panel of a test, whose migration API is open
// to loopback with root as its administrator, and its hosting accounts as real users (made in
// an InUserSandbox).

#include <gtest/gtest.h>

#include <string>

#include "internal/model/account.h"
#include "internal/server/server_test_fixture.h"
#include "internal/state/state.h"
#include "internal/system/admin.h"

namespace panel::server::servertest {

// Opens the migration API of source to loopback and to the veth pair of twohost_testing.h,
// root being its administrator.
inline void OpenMigrationAPI(Panel& source) {
  EXPECT_TRUE(source.srv->cfg.Update([](config::Config& c) {
    c.Auth.AdminUsers = {"root"};
    c.API.Enabled = true;
    c.API.AllowedCIDRs = {"127.0.0.0/8", "192.0.2.0/24"};
  }));
}

// The hosting account user on source: a real user with its home and its account record.
inline model::Account AddSourceAccount(Panel& source, const std::string& user) {
  std::string home = "/home/" + user;
  EXPECT_TRUE(system::CreateUser(user, "/bin/bash", home));
  auto ids = system::Lookup(user);
  EXPECT_TRUE(ids);
  model::Account a;
  a.Username = user;
  a.Plan = "Default";
  a.Home = home;
  a.UID = ids ? ids->UID : 0;
  a.GID = ids ? ids->GID : 0;
  a.Shell = "/bin/bash";
  EXPECT_TRUE(state::Save(*source.srv->store, "accounts", user, a));
  return a;
}

}  // namespace panel::server::servertest
