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

// Whether a and b are the same but for the case of ASCII letters: for the names and tokens
// of protocols (header names, schemes, hosts), which are ASCII whatever the locale.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// s with the ASCII letters A-Z lowered; other bytes as they are.
inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The lines of text without their "\n": a final "\n" ends the last line rather than starting an
// empty one, and an empty text has none. A "\r" before a "\n" stays in its line.
inline std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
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
