// The firewall as the rest of the panel sees it: the open-ports view says a socket is firewalled
// exactly when the ruleset loaded into the kernel keeps an outside address from reaching it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "internal/base/json_parse.h"
#include "internal/firewall/apply.h"
#include "internal/firewall/traffic_testing.h"
#include "internal/server/server.h"
#include "internal/server/server_test_fixture.h"
#include "internal/system/host_sandbox_test.h"

namespace panel::server {
namespace {

using servertest::Panel;
using servertest::Reply;

// A listener on 192.0.2.1:8050, a port the panel never opens, reached from an address that no
// list names while the firewall is switched through its states; after each confirmed change the
// ports view and a real connection agree.
TEST(FirewallExposure, ThePortsViewFollowsWhatTheFirewallFilters) {
  system::testing::InPrivateNamespaces(
      [] {
        firewall::testing::joinClientNamespace();
        int listener = firewall::testing::listenOn(8050);
        Panel panel;
        std::string admin = panel.Cookie("root", "admin");
        auto exposureOf8050 = [&] {
          Reply r = panel.Do("GET", "/app/observability-ports", {"-H", "Cookie: " + admin});
          EXPECT_EQ(r.status, 200) << r.body;
          auto j = base::ParseJSONText(r.body);
          for (const auto& row : j["rows"])
            if (row["Port"] == "8050" && row["Proto"] == "tcp")
              return row["Exposure"].get<std::string>();
          ADD_FAILURE() << "no row for 8050: " << r.body;
          return std::string();
        };
        struct Case {
          const char* name;
          bool enabled;
          const char* preset;
          bool reachable;
          const char* exposure;
        };
        const Case cases[] = {
            {"disabled", false, "balanced", true, "exposed"},
            {"enabled with a profile", true, "balanced", false, "filtered"},
            {"enabled with the profile off", true, "off", true, "exposed"},
            {"a profile again after off", true, "strict", false, "filtered"},
            {"disabled again", false, "strict", true, "exposed"},
        };
        for (const Case& c : cases) {
          SCOPED_TRACE(c.name);
          config::FirewallConfig next = panel.srv->cfg.Get()->Firewall;
          next.Enabled = c.enabled;
          next.Preset = c.preset;
          base::StringWriter log;
          ASSERT_TRUE(panel.srv->firewall->fwApply("", log, next)) << log.str();
          ASSERT_TRUE(panel.srv->firewall->fwConfirm());
          EXPECT_EQ(firewall::testing::connections("192.0.2.2", 8050, 1), c.reachable ? 1 : 0);
          EXPECT_EQ(exposureOf8050(), c.exposure);
        }
        ::close(listener);
      },
      true);
}

}  // namespace
}  // namespace panel::server
