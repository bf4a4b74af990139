// What the kernel shows of an interface, read and checked against the real ip inside a private
// network namespace, by the editor's own check and by the revert script's.

#include "internal/netcfg/iface_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/netcfg/netcfg_testing.h"
#include "internal/system/system.h"

namespace panel::netcfg {
namespace {

using testing::InNetSandbox;

// The revert script's lines for the same check, run by the shell: "" when they pass, else what
// they print.
std::string shellGap(const std::string& name, const std::vector<std::string>& addrs) {
  system::Output out =
      system::RunOutputFull("sh", {"-c", shellStateCheck(name, addrs) + "echo passed"});
  std::string text(base::TrimSpace(out.text));
  return text == "passed" ? "" : text;
}

TEST(NetcfgIfaceState, BothChecksNameWhatIpDoesNotShow) {
  InNetSandbox([] {
    // A lease, as a DHCP client adds one: it has a lifetime and is no configuration.
    ASSERT_EQ(std::system("ip addr add 192.0.2.77/24 dev pn0 valid_lft 600 preferred_lft 600"), 0);
    struct Case {
      const char* name;
      std::vector<std::string> want;
      const char* gap;
    } cases[] = {
        {"up with its address", {"192.0.2.10/24"}, ""},
        {"the IP alone, whatever its prefix", {"192.0.2.10"}, ""},
        {"another prefix", {"192.0.2.10/25"}, "pn0 does not have 192.0.2.10/25"},
        {"a lease", {"192.0.2.77/24"}, "pn0 does not have 192.0.2.77/24"},
        {"an address it lacks",
         {"192.0.2.10/24", "198.51.100.7/24"},
         "pn0 does not have 198.51.100.7/24"},
    };
    LiveIface live = liveIface(DirectQuery(), "pn0");
    EXPECT_EQ(live.Addresses, std::vector<std::string>{"192.0.2.10/24"});
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(stateGap(live, true, c.want), c.gap);
      EXPECT_EQ(shellGap("pn0", c.want), c.gap);
    }
    // An IPv6 link-local address is not among those read, and so not asked for.
    EXPECT_EQ(stateGap(live, true, {"fe80::1/64"}), "");

    ASSERT_EQ(std::system("ip link set pn0 down"), 0);
    EXPECT_EQ(stateGap(liveIface(DirectQuery(), "pn0"), true, {}), "pn0 is down");
    EXPECT_EQ(stateGap(liveIface(DirectQuery(), "pn0"), false, {"192.0.2.10/24"}), "");
    EXPECT_EQ(shellGap("pn0", {}), "pn0 is down");
    EXPECT_EQ(stateGap(liveIface(DirectQuery(), "pn9"), true, {}), "pn9 does not exist");
  });
}

}  // namespace
}  // namespace panel::netcfg
