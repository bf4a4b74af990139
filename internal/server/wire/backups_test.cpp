// The system restore's re-provisioning as the panel wires it: memcached, the kernel settings,
// the application runtimes and the accounts' cages, driven by a restored configuration inside
// a sandbox (host tools that would change the machine are recording fakes; the runtimes come
// from a loopback release site).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/appruntime/release_site_testing.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/kernel/kernel.h"
#include "internal/memcached/memcached.h"
#include "internal/model/account.h"
#include "internal/model/user.h"
#include "internal/restore/system.h"
#include "internal/server/server.h"
#include "internal/server/server_test_fixture.h"
#include "internal/state/state.h"

namespace panel::server {
namespace {

namespace fs = std::filesystem;
using system::testing::ReadText;

bool wbHas(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

TEST(SystemRestoreWiring, ReprovisionsWhatTheRestoredConfigurationRecords) {
  system::testing::InSandbox(
      [] {
        appruntime::testing::ReleaseSite site("/srv/runtime-fixture");
        system::testing::FakeTools tools;
        for (const char* name : {"apt-get", "systemctl", "systemd-run"}) tools.Add(name);
        servertest::Panel panel;
        Server& srv = *panel.srv;
        std::string major = site.nodeVersion.substr(0, site.nodeVersion.find('.'));
        // The configuration a system archive restored.
        ASSERT_TRUE(srv.cfg.Update([&](config::Config& c) {
          c.Memcached.Installed = true;
          c.Kernel.Sysctl = {{"vm.swappiness", "10"}};
          c.Applications.NodeDistURL = site.base;
          c.Applications.Node.Series.resize(2);
          c.Applications.Node.Series[0].Series = major;
          c.Applications.Node.Series[1].Series = "../../bin";
        }));
        // A jail profile of the archive that would copy a key of this host into the cages.
        system::testing::WriteFile("/etc/panel-test.key", "secret", 0600);
        ASSERT_TRUE(state::Save(
            *srv.store, "jailprofiles", "evil",
            model::JailProfile{
                .Name = "evil", .Sections = {"basicshell"}, .Extra = {"/etc/panel-test.key"}}));
        model::Account mallory;
        mallory.Username = "mallory";
        mallory.Jailed = true;
        mallory.JailProfile = "evil";
        ASSERT_TRUE(state::Save(*srv.store, "accounts", "mallory", mallory));

        base::StringWriter log;
        srv.systemRestorer->restoreReprovisionServices(log);
        srv.systemRestorer->restoreRuntimes(log);
        srv.systemRestorer->restoreReprovisionAccounts(log);
        std::string calls = tools.calls();

        EXPECT_TRUE(wbHas(log.str(), "==> provisioning memcached")) << log.str();
        if (memcached::ProgramInstalled()) {
          EXPECT_TRUE(wbHas(ReadText("/etc/memcached.conf"), "-m 64\n"));
          EXPECT_TRUE(wbHas(calls, "systemctl restart memcached")) << calls;
        } else {
          EXPECT_TRUE(wbHas(calls, "--no-install-recommends memcached")) << calls;
        }
        EXPECT_EQ(ReadText("/etc/sysctl.d/99-panel-core.conf"),
                  std::string(kernel::kDropInHeader) + "\nvm.swappiness = 10\n");
        EXPECT_TRUE(wbHas(calls, "sysctl -p /etc/sysctl.d/99-panel-core.conf")) << calls;
        EXPECT_TRUE(wbHas(log.str(), "==> installing node " + major)) << log.str();
        EXPECT_TRUE(fs::exists(srv.cfg.Get()->Path("runtimes") + "/node/" + major + "/bin/node"))
            << log.str();
        EXPECT_TRUE(wbHas(log.str(), "!! node \"../../bin\": not a runtime series"));
        EXPECT_TRUE(wbHas(log.str(),
                          "!! jail mallory: profile \"evil\" names the extra program "
                          "\"/etc/panel-test.key\""))
            << log.str();
        EXPECT_FALSE(fs::exists("/var/lib/panel/jails/mallory"));

        // Settings memcached would not start with, and kernel entries that are none, reach
        // neither apt nor a file.
        ASSERT_TRUE(srv.cfg.Update([](config::Config& c) {
          c.Memcached.MemoryMB = 1;
          c.Kernel.Sysctl = {{"kernel.core_pattern", "|/tmp/x\n"}, {"vm.swappiness", "1"}};
        }));
        fs::remove("/etc/sysctl.d/99-panel-core.conf");
        fs::remove("/etc/memcached.conf");
        base::StringWriter hostile;
        srv.systemRestorer->restoreReprovisionServices(hostile);
        EXPECT_TRUE(wbHas(hostile.str(),
                          "!! memcached: the memcached cache size of 1 MB is too "
                          "small"))
            << hostile.str();
        EXPECT_TRUE(wbHas(hostile.str(), "!! sysctl: invalid sysctl entry")) << hostile.str();
        EXPECT_FALSE(fs::exists("/etc/sysctl.d/99-panel-core.conf"));
        EXPECT_FALSE(fs::exists("/etc/memcached.conf"));
        EXPECT_EQ(tools.calls(), calls);
      },
      /*net=*/true);
}

}  // namespace
}  // namespace panel::server
