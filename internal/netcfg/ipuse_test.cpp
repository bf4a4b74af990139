/*
 * Checks the usage label and the address parser against tables of inputs and exact expected texts.
 */
#include "internal/netcfg/ipuse.h"

#include <gtest/gtest.h>

namespace panel::netcfg {
namespace {

TEST(NetcfgIPUse, HintAndBareAddresses) {
  struct HintCase {
    IPBind b;
    const char* want;
  } hints[] = {
      {{.Sites = 1, .Records = 2, .Main = true}, "Main IP \u00b7 1 site \u00b7 2 DNS records"},
      {{.Sites = 2}, "2 sites"},
      {{.Records = 1}, "1 DNS record"},
      {{}, ""}};
  for (const HintCase& c : hints) {
    EXPECT_EQ(c.b.Hint(), c.want);
    // Ties Any() to the label: it must be false just when the expected text is empty, as in the
    // default-constructed last case.
    EXPECT_EQ(c.b.Any(), std::string(c.want) != "");
  }

  struct IPCase {
    const char* text;
    const char* want;
  } ips[] = {{" 192.0.2.5/24 ", "192.0.2.5"},
             {"192.0.2.5", "192.0.2.5"},
             {"2001:DB8:0::1/64", "2001:db8::1"},
             {"::ffff:192.0.2.7", "192.0.2.7"},
             {"192.0.2.5/33", ""},
             {"192.0.2.5/", ""},
             {"2001:db8::1/129", ""},
             {"eth0", ""},
             {"", ""}};
  // The input is printed on failure because several cases expect the same empty result.
  for (const IPCase& c : ips) EXPECT_EQ(plainIP(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace panel::netcfg
