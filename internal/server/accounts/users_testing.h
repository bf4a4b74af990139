#pragma once
// Test support of the Users and account pages: fake service-manager and quota tools, and the
// sandbox whose useradd hands out ids of this test process's own range.

#include <string>

#include "internal/server/server_test_fixture.h"
#include "internal/system/host_sandbox_test.h"
#include "internal/system/process.h"

namespace panel::server::userstest {

// Fakes for systemctl (also as the service-manager stand-in), findmnt (no quota) and setquota,
// made before the panel so that its tasks never see the PATH change.
class FakeHostTools {
 public:
  FakeHostTools() : previous(system::ServiceManagerStandIn()) {
    tools.Add("systemctl");
    tools.Add("findmnt", "exit 1");
    tools.Add("setquota");
    system::SetServiceManagerStandIn(tools.path().str());
  }
  ~FakeHostTools() { system::SetServiceManagerStandIn(previous); }
  system::testing::FakeTools tools;

 private:
  std::string previous;
};

using servertest::InUserSandbox;

}  // namespace panel::server::userstest
