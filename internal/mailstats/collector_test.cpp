#include <gtest/gtest.h>

#include "internal/mailstats/collector.h"

namespace panel::mailstats {
namespace {

TEST(LineHelpers, Placeholder) { EXPECT_EQ(domainOf("<a@B.test>"), "b.test"); }

}  // namespace
}  // namespace panel::mailstats
