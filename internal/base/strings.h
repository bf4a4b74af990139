#pragma once
// Small text helpers that many packages share.

#include <string_view>

namespace panel::base {

// s without leading and trailing ASCII white space (blank, \t, \n, \v, \f, \r): Go's
// strings.TrimSpace for the text that forms, files and command output carry.
constexpr std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace panel::base
