#pragma once
// Test support of the Users and account pages: fake service-manager and quota tools, and a
// sandbox whose useradd hands out ids of this test process's own range.

#include <fmt/format.h>
#include <unistd.h>

#include <functional>
#include <string>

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

// InSandbox with useradd drawing 50 ids from base + a range of this process: tests side by
// side must not share ids, because deleting an account stops every process of its id.
inline void InUserSandbox(int64_t base, const std::function<void()>& body) {
  system::testing::InSandbox([&] {
    int64_t first = base + (::getpid() % 400) * 50;
    std::string defs = system::testing::ReadText("/etc/login.defs");
    defs +=
        fmt::format("\nUID_MIN {0}\nUID_MAX {1}\nGID_MIN {0}\nGID_MAX {1}\n", first, first + 49);
    system::testing::WriteFile("/etc/login.defs", defs);
    body();
  });
}

}  // namespace panel::server::userstest
