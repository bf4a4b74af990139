/*
 * Checks the pairwise comparison against a table, holds the sort keys to the same answers, and
 * sorts a small list with the comparison as its predicate.
 */
#include "internal/base/natural_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace panel::base {
namespace {

TEST(NaturalLess, ComparesDigitRunsByValue) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    // False stands for equal names as well as for b coming first.
    bool less;
  } cases[] = {
      {"shorter number first", "box2", "box10", true},
      {"and not the other way", "box10", "box2", false},
      {"same length by digits", "box100", "box109", true},
      {"run of a longer value", "box1009@a.example", "box100@a.example", false},
      {"leading zeros ignored", "box007", "box8", true},
      {"prefix first", "eth1", "eth1.5", true},
      {"letters as bytes", "addresses", "dhcp4", true},
      {"equal is not less", "a10b", "a10b", false},
      {"digits before letters", "a1", "ab", true},
      {"empty first", "", "a", true},
      {"a zero run equals a longer one", "box00", "box0", false},
      {"a byte below the digits", "a/", "a0", true},
      {"a byte above the digits", "a:", "a9", false},
      {"a byte past ASCII", "a\xc3\xa9", "az", false},
  };
  // The keys order as the comparison does, both ways round.
  auto key = [](std::string_view name) {
    std::string k;
    AppendNaturalKey(k, name);
    return k;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NaturalLess(c.a, c.b), c.less);
    // std::string compares its characters as unsigned bytes, which is the order the keys are made
    // for.
    EXPECT_EQ(key(c.a) < key(c.b), c.less);
    // The table can't give the reverse answer, since false there has two meanings, so NaturalLess
    // gives it.
    EXPECT_EQ(key(c.b) < key(c.a), NaturalLess(c.b, c.a));
  }
}

TEST(NaturalLess, SortsAListAsPeopleReadIt) {
  std::vector<std::string> names = {"box1009", "box100", "box2", "box10", "box1", "alpha"};
  // "alpha" leads by its first letter; the others share "box", so the digit count decides first,
  // and 2 comes before 10 though '1' is below '2'.
  std::sort(names.begin(), names.end(), NaturalLess);
  EXPECT_EQ(names,
            (std::vector<std::string>{"alpha", "box1", "box2", "box10", "box100", "box1009"}));
}

}  // namespace
}  // namespace panel::base
