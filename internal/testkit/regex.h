#pragma once
// Regular expressions for tests, in std::regex's grammar (ECMAScript) and with its results,
// compiled in this library alone: <regex> adds three seconds or more to each unit that
// instantiates it, which every test file checking a pattern paid again.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace panel::testkit {

// The whole match, then each group (a group that took no part is ""), and where in the text the
// match began. Empty when nothing matched.
struct Groups : std::vector<std::string> {
  size_t Position = 0;
};

class Regex {
 public:
  // A pattern std::regex refuses throws its std::regex_error.
  explicit Regex(std::string_view pattern, bool ignoreCase = false);
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // Whether the whole text matches (std::regex_match).
  bool Matches(std::string_view text) const;
  // Whether some part of the text matches (std::regex_search).
  bool Finds(std::string_view text) const;
  // The groups of a match of the whole text.
  Groups Match(std::string_view text) const;
  // The groups of the first match in the text.
  Groups Search(std::string_view text) const;
  // The groups of each match in turn, as std::regex_iterator finds them.
  std::vector<Groups> SearchAll(std::string_view text) const;
  // The text with every match replaced by format ($1, $& ... as std::regex_replace takes them).
  std::string Replace(std::string_view text, std::string_view format) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> re_;
};

}  // namespace panel::testkit
