// Reading apt's and dpkg's listings: the upgradable packages and the PostgreSQL packages of
// majors the panel does not manage.

#include <re2/re2.h>

#include <cctype>

#include "internal/base/strings.h"
#include "internal/stackmig/engine.h"
#include "internal/updates/upgrade.h"

namespace panel::updates {
namespace {

// The suite of the panel's own package registry.
constexpr std::string_view kOwnSuite = "panel";

}  // namespace

bool ownPackageName(std::string_view name) {
  return name.starts_with("panel-php") || name.starts_with("brelvane-");
}

std::optional<UpdatePkg> parseUpgradableLine(std::string_view line) {
  // The header is dropped by its first word. apt's warning has no slash, so the next test drops
  // it, and blank lines go here too.
  if (line.empty() || line.starts_with("Listing")) return std::nullopt;
  if (line.find('/') == std::string_view::npos) return std::nullopt;
  // The first four words, as views: a listing of thousands of lines is read on every view.
  std::string_view words[4];
  size_t count = 0;
  for (size_t i = 0; i < line.size() && count < 4;) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) words[count++] = line.substr(start, i - start);
  }
  if (count < 4) return std::nullopt;

  UpdatePkg p;
  std::string_view first = words[0];
  // The slash found above may sit in a later word. The whole first word is then the name, and the
  // empty suite list marks nothing.
  size_t slash = first.find('/');
  p.Name = std::string(first.substr(0, slash));
  std::string_view rest =
      slash == std::string_view::npos ? std::string_view() : first.substr(slash + 1);
  // Walks the comma-separated suites: "stable-updates,stable-security" is read as two, and the
  // second sets Security. The last suite has no comma after it, which ends the loop.
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view suite = rest.substr(0, comma);
    if (suite.find("-security") != std::string_view::npos) p.Security = true;
    // Compared whole, unlike the security test above: "panel-extra" is not the panel's suite.
    if (suite == kOwnSuite) p.Ours = true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  p.Candidate = words[1];
  p.Arch = words[2];
  constexpr std::string_view kFrom = "upgradable from:";
  if (size_t at = line.find(kFrom); at != std::string_view::npos) {
    // For "[upgradable from: 1.22.1-9]" this leaves "1.22.1-9]", and the loop takes the bracket
    // off. Without the marker, as in "[residual-config]", Current stays empty.
    std::string_view cur = base::TrimSpace(line.substr(at + kFrom.size()));
    while (cur.ends_with(']')) cur.remove_suffix(1);
    p.Current = std::string(base::TrimSpace(cur));
  }
  if (!p.Ours) p.Ours = ownPackageName(p.Name);
  return p;
}

std::vector<UpdatePkg> parseUpgradable(std::string_view text) {
  std::vector<UpdatePkg> out;
  for (std::string_view line : base::Lines(text)) {
    if (auto p = parseUpgradableLine(base::TrimSpace(line))) out.push_back(std::move(*p));
  }
  return out;
}

std::vector<std::string> untrackedPGFromDpkg(std::string_view output, std::string_view tracked) {
  std::vector<std::string> out;
  if (tracked.empty()) return out;
  // Compiled once and kept. It takes "postgresql-15" and "postgresql-client-15", but neither
  // "postgresql-common" nor "postgresql-15-postgis-3".
  static const RE2 re("^postgresql-(?:client-)?(\\d+)$");
  for (std::string_view line : base::Lines(output)) {
    std::vector<std::string> words = base::Fields(line);
    // "ii" means wanted and installed. A removed package with its configuration left ("rc") and a
    // name without a status are passed over.
    if (words.size() < 2 || !words[1].starts_with("ii")) continue;
    std::string major;
    if (RE2::FullMatch(words[0], re, &major) && major != tracked) out.push_back(words[0]);
  }
  return out;
}

std::vector<std::string> untrackedPGPackages(const Commands& cmd, std::string_view tracked) {
  if (tracked.empty()) return {};
  // The doubled backslash hands dpkg-query a literal \n, which it expands itself. Error text mixed
  // into the output does no harm to the result, as its lines do not match the name pattern.
  system::Output out =
      cmd.Output("dpkg-query", {"-W", "-f=${Package} ${db:Status-Abbrev}\\n", "postgresql-*"});
  return untrackedPGFromDpkg(out.text, tracked);
}

}  // namespace panel::updates
