/*
 * Turns markdown release notes into entries whose change lines are HTML fragments. changelog reads
 * the file and hands its text to parseChangelog, which walks it line by line and fills one open
 * entry until the next "## " heading, passing each change line through mdInline. The build version
 * is first cut down to a release tag, which is then compared with each heading's version.
 */
#include "internal/updates/changelog.h"

#include <re2/re2.h>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/stackmig/engine.h"
#include "internal/tmpl/escapers.h"

namespace panel::updates {
namespace {

constexpr std::string_view kEmDash = "—";

std::string releaseTag(std::string_view build) {
  if (build.starts_with("v")) build.remove_prefix(1);
  // The release is what comes before a Debian revision ("-2") or a build number ("+803").
  if (size_t cut = build.find_first_of("-+"); cut != std::string_view::npos) {
    // "v0.7.0+803-2" is cut at the "+", the first of the two marks, and gives "v0.7.0".
    build = build.substr(0, cut);
  }
  return "v" + std::string(build);
}

}  // namespace

std::string mdInline(std::string_view text) {
  std::string out;
  // Escaping has to come first, otherwise the tags inserted below would be escaped too.
  tmpl::detail::AppendHTMLEscapeString(out, text);
  static const RE2 bold("\\*\\*([^*]+)\\*\\*");
  static const RE2 code("`([^`]+)`");
  RE2::GlobalReplace(&out, bold, "<b>\\1</b>");
  RE2::GlobalReplace(&out, code, "<code>\\1</code>");
  return out;
}

std::vector<ChangelogEntry> parseChangelog(std::string_view text, std::string_view buildVersion) {
  const std::string tag = releaseTag(buildVersion);
  std::vector<ChangelogEntry> out;
  ChangelogEntry open;
  auto close = [&] {
    // An entry without a version is dropped, so the call at the first heading adds nothing.
    if (!open.Version.empty()) out.push_back(std::move(open));
    open = ChangelogEntry{};
  };
  for (std::string_view line : base::Lines(text)) {
    if (line.starts_with("## ")) {
      close();
      std::string_view rest = base::TrimSpace(line.substr(3));
      if (size_t dash = rest.find(kEmDash); dash != std::string_view::npos) {
        open.Date = std::string(base::TrimSpace(rest.substr(dash + kEmDash.size())));
        rest = base::TrimSpace(rest.substr(0, dash));
      }
      open.Version = std::string(rest);
      open.Current = open.Version == tag;
      continue;
    }
    std::string_view t = base::TrimSpace(line);
    if (t.starts_with("- ") && !open.Version.empty()) {
      open.Changes.push_back(mdInline(base::TrimSpace(t.substr(2))));
    }
  }
  close();
  return out;
}

std::vector<ChangelogEntry> changelog(const std::string& root, std::string_view buildVersion) {
  auto text = base::ReadFile(root + "/CHANGELOG.md");
  if (!text) return {};
  return parseChangelog(*text, buildVersion);
}

}  // namespace panel::updates
