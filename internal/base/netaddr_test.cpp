#include "internal/base/netaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>

namespace panel::base {
namespace {

TEST(SockAddrOf, LiteralAddressesOnly) {
  struct Case {
    const char* ip;
    int port;
    int family;  // 0: refused
  } cases[] = {
      {"192.0.2.7", 25, AF_INET},  {"2001:db8::1", 53, AF_INET6}, {"::ffff:192.0.2.7", 1, AF_INET6},
      {"mail.example.com", 25, 0}, {"[2001:db8::1]", 53, 0},      {"192.0.2.7", 65536, 0},
      {"192.0.2.7 ", 25, 0},       {"", 25, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    auto a = SockAddrOf(c.ip, c.port);
    ASSERT_EQ(a.has_value(), c.family != 0);
    if (!a) continue;
    EXPECT_EQ(a->Family(), c.family);
    if (c.family == AF_INET) {
      EXPECT_EQ(a->Len, sizeof(sockaddr_in));
      // The port is stored in network byte order and turned back before it is compared.
      EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(a->Ptr())->sin_port), c.port);
    } else {
      EXPECT_EQ(a->Len, sizeof(sockaddr_in6));
      EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6*>(a->Ptr())->sin6_port), c.port);
    }
  }
}

TEST(ResolveHost, EachAddressOnceOrAnError) {
  auto local = ResolveHost("localhost");
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_NE(std::find(local->begin(), local->end(), "127.0.0.1"), local->end());
  for (const std::string& a : *local)
    EXPECT_EQ(std::count(local->begin(), local->end(), a), 1) << a;
  // A numeric address needs no name lookup and comes back as its own text.
  EXPECT_EQ(*ResolveHost("192.0.2.9"), std::vector<std::string>{"192.0.2.9"});
  // The .invalid domain is reserved and has no hosts.
  auto none = ResolveHost("no-such-host.invalid");
  ASSERT_FALSE(none);
  // The rest of the message is the resolver's wording, which varies between systems.
  EXPECT_TRUE(none.error().message().starts_with("lookup no-such-host.invalid: "));
  EXPECT_FALSE(ResolveHost(""));
}

}  // namespace
}  // namespace panel::base
