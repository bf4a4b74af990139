/*
 * Keeps std::regex behind a pointer to a struct defined only here, so users of the header do not
 * include it. Matching runs from the view's pointer to its length, so no closing zero is needed,
 * and the groups are copied out as strings that outlive the text.
 */
#include "internal/testkit/regex.h"

#include <iterator>
#include <regex>

namespace panel::testkit {

struct Regex::Compiled {
  std::regex re;
};

namespace {

// Needs a successful match; the callers return empty Groups themselves otherwise.
Groups groupsOf(const std::cmatch& m) {
  Groups out;
  out.reserve(m.size());
  for (const auto& g : m) out.push_back(g.str());
  out.Position = static_cast<size_t>(m.position());
  return out;
}

}  // namespace

Regex::Regex(std::string_view pattern, bool ignoreCase)
    : re_(std::make_unique<Compiled>(Compiled{std::regex(
          pattern.begin(), pattern.end(),
          ignoreCase ? std::regex::ECMAScript | std::regex::icase : std::regex::ECMAScript)})) {}
// Defaulted here because unique_ptr needs the complete Compiled to delete it.
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

bool Regex::Matches(std::string_view text) const {
  return std::regex_match(text.data(), text.data() + text.size(), re_->re);
}

bool Regex::Finds(std::string_view text) const {
  return std::regex_search(text.data(), text.data() + text.size(), re_->re);
}

Groups Regex::Match(std::string_view text) const {
  std::cmatch m;
  return std::regex_match(text.data(), text.data() + text.size(), m, re_->re) ? groupsOf(m)
                                                                              : Groups{};
}

Groups Regex::Search(std::string_view text) const {
  std::cmatch m;
  return std::regex_search(text.data(), text.data() + text.size(), m, re_->re) ? groupsOf(m)
                                                                               : Groups{};
}

std::vector<Groups> Regex::SearchAll(std::string_view text) const {
  std::vector<Groups> out;
  for (std::cregex_iterator it(text.data(), text.data() + text.size(), re_->re), end; it != end;
       ++it) {
    // For each match the position counts from the start of the text, not from the previous match.
    out.push_back(groupsOf(*it));
  }
  return out;
}

std::string Regex::Replace(std::string_view text, std::string_view format) const {
  std::string out;
  // regex_replace takes no string view as its format, hence the copy.
  std::regex_replace(std::back_inserter(out), text.data(), text.data() + text.size(), re_->re,
                     std::string(format));
  return out;
}

}  // namespace panel::testkit
