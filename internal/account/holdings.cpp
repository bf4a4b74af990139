/*
 * Joins kinds with "; " and a kind's names with ", ", as in "API keys: a, b; zones: can't be read
 * (why)"; no holdings give an empty string.
 */
#include "internal/account/holdings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace panel::account {

std::string DescribeHoldings(const std::vector<Holding>& held) {
  std::vector<std::string> parts;
  for (const Holding& h : held) {
    parts.push_back(h.Unread.empty() ? fmt::format("{}: {}", h.Kind, fmt::join(h.Names, ", "))
                                     : fmt::format("{}: can't be read ({})", h.Kind, h.Unread));
  }
  return fmt::format("{}", fmt::join(parts, "; "));
}

}  // namespace panel::account
