/*
 * Checks the decoding, filtering and ordering of interface listings. The Parse and GlobalAddrs
 * tests share one fixed listing whose entries are chosen so that each rule has something to reject
 * or reorder; the last test runs the real tool in a private namespace to show that actual kernel
 * output decodes the same way.
 */
#include "internal/netinv/netinv.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/system/host_sandbox_test.h"

namespace panel::netinv {
namespace {

// Two interfaces listed out of index order: a loopback by flag only, and eth0 administratively
// up without carrier, with global, link and host addresses of both families.
constexpr const char* kListing = R"([
 {"ifindex":3,"ifname":"eth0","flags":["NO-CARRIER","BROADCAST","UP"],"mtu":1500,
  "operstate":"DOWN","link_type":"ether","address":"52:54:00:aa:bb:cc","qdisc":"fq",
  "addr_info":[
   {"family":"inet","local":"10.0.0.9","prefixlen":24,"scope":"global","label":"eth0"},
   {"family":"inet6","local":"2001:db8::5","prefixlen":64,"scope":"global"},
   {"family":"inet","local":"10.0.0.10","prefixlen":0,"scope":"global","label":"eth0:1"},
   {"family":"inet6","local":"fe80::1","prefixlen":64,"scope":"link"}]},
 {"ifindex":1,"ifname":"lo0","flags":["LOOPBACK","UP"],"mtu":65536,"operstate":"UNKNOWN",
  "link_type":"ether","address":"00:00:00:00:00:00",
  "addr_info":[{"family":"inet","local":"198.51.100.1","prefixlen":8,"scope":"global"}]}
])";

// eth0 is listed first but has index 3, so lo0 with index 1 must move to the front. The link type
// of lo0 is ether, which leaves its flag as the only sign of a loopback.
TEST(NetinvParse, MapsTheListingAndSortsByIndex) {
  auto got = Parse(kListing);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  const Iface& lo = (*got)[0];
  EXPECT_EQ(lo.Name, "lo0");
  EXPECT_TRUE(lo.Loop) << "the LOOPBACK flag alone makes a loopback interface";
  const Iface& eth = (*got)[1];
  EXPECT_EQ(eth.Index, 3);
  EXPECT_EQ(eth.MTU, 1500);
  EXPECT_TRUE(eth.Up);
  EXPECT_EQ(eth.State, "DOWN") << "Up follows the flag, State the operational state";
  EXPECT_EQ(eth.MAC, "52:54:00:aa:bb:cc");
  EXPECT_FALSE(eth.Loop);
  ASSERT_EQ(eth.Addrs.size(), 4u);
  EXPECT_EQ(eth.Addrs[0].Iface, "eth0");
  EXPECT_EQ(eth.Addrs[0].Label, "eth0");
  EXPECT_EQ(eth.Addrs[0].CIDR(), "10.0.0.9/24");
  EXPECT_EQ(eth.Addrs[2].CIDR(), "10.0.0.10/0");
  EXPECT_TRUE(eth.Addrs[1].IsGlobal());
  EXPECT_FALSE(eth.Addrs[1].IsV4());
}

// The first two texts fail in the decoder; the third is valid JSON and fails only because its top
// level is no array.
TEST(NetinvParse, RefusesWhatIsNotTheListing) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {{"not JSON", "Error: ip failed"}, {"truncated", "[{\"ifindex\":1"},
               {"object", "{\"ifindex\":1}"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Parse(c.text));
  }
}

TEST(NetinvGlobalAddrs, OrdersIPv4FirstByTextAndSkipsLoopbackAndLocalScopes) {
  auto ifaces = Parse(kListing);
  ASSERT_TRUE(ifaces);
  EXPECT_EQ(GlobalIPs(*ifaces, false),
            (std::vector<std::string>{"10.0.0.10", "10.0.0.9", "2001:db8::5"}));
  EXPECT_EQ(GlobalIPs(*ifaces, true), (std::vector<std::string>{"10.0.0.10", "10.0.0.9"}));
  std::vector<Addr> addrs = GlobalAddrs(*ifaces, false);
  ASSERT_EQ(addrs.size(), 3u);
  EXPECT_EQ(addrs[0].Label, "eth0:1");
}

TEST(NetinvCollect, ReadsTheKernelsInterfacesInANamespace) {
  system::testing::InPrivateNamespaces(
      [] {
        ASSERT_EQ(std::system("ip link add nv0 type veth peer name nv1 && "
                              "ip addr add 192.0.2.5/24 dev nv0 && ip link set nv0 up"),
                  0);
        std::vector<Iface> got = Collect();
        // Both ends of the veth pair and lo; more are allowed, since a kernel may put tunnel
        // devices of its own into a new namespace.
        ASSERT_GE(got.size(), 3u);
        EXPECT_EQ(got[0].Name, "lo");
        EXPECT_TRUE(got[0].Loop);
        EXPECT_EQ(GlobalIPs(got, true), std::vector<std::string>{"192.0.2.5"});
      },
      true);
}

}  // namespace
}  // namespace panel::netinv
