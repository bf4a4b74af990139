#pragma once
// The History tab's release notes: "CHANGELOG.md" of the panel's root, read into one entry per
// release ("## v0.7.0 — 2026-01-15" headings, "- " change lines with **bold** and `code`), the
// running release marked.

#include <string>
#include <string_view>
#include <vector>

namespace panel::updates {

// One release of the changelog.
struct ChangelogEntry {
  std::string Version{};
  std::string Date{};                  // after the heading's em dash; empty without one
  std::vector<std::string> Changes{};  // HTML fragments: escaped, then <b> and <code>
  bool Current = false;                // the running release

  template <class V>
  void fields(V& v) {
    v("Version", Version, "version");
    v("Date", Date, "date");
    v("Changes", Changes, "changes");
    v("Current", Current, "current");
  }
};

// The HTML of one change: the text escaped, then **bold** and `code` marked up.
std::string mdInline(std::string_view text);
// The entries of a changelog in file order; buildVersion ("0.7.0-314", "dev") names the running
// release ("v0.7.0").
std::vector<ChangelogEntry> parseChangelog(std::string_view text, std::string_view buildVersion);
// The entries of "<root>/CHANGELOG.md"; none when it cannot be read.
std::vector<ChangelogEntry> changelog(const std::string& root, std::string_view buildVersion);

}  // namespace panel::updates
