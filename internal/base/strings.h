#pragma once
// Small text helpers that many packages share.

#include <string>
#include <string_view>
#include <vector>

namespace panel::base {

// ASCII white space, as Go's strings package counts it.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";

// s without leading and trailing ASCII white space (blank, \t, \n, \v, \f, \r): Go's
// strings.TrimSpace for the text that forms, files and command output carry.
constexpr std::string_view TrimSpace(std::string_view s) {
  size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The runs of s between ASCII white space: Go's strings.Fields.
inline std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = s.find_first_not_of(kSpace); i != std::string_view::npos;) {
    size_t end = s.find_first_of(kSpace, i);
    out.emplace_back(s.substr(i, end == std::string_view::npos ? end : end - i));
    i = end == std::string_view::npos ? end : s.find_first_not_of(kSpace, end);
  }
  return out;
}

}  // namespace panel::base
