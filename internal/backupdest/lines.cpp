#include "internal/backupdest/lines.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "internal/base/strings.h"

namespace panel::backupdest {

namespace {

constexpr size_t kDetailBytes = 200;

std::string cut(std::string_view s) { return std::string(s.substr(0, kDetailBytes)); }

bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && base::EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

// The length of the archive ending at the end of name, 0 when it has none.
size_t archiveEndingLength(std::string_view name, bool anyCase) {
  static constexpr std::array<std::string_view, 6> kEndings = {
      ".tar.gz.enc", ".sql.gz.enc", ".json.gz.enc", ".tar.gz", ".sql.gz", ".json.gz"};
  for (std::string_view e : kEndings) {
    if (anyCase ? endsWithFold(name, e) : name.ends_with(e)) return e.size();
  }
  return 0;
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

std::string lastNonEmptyLine(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    std::string_view trimmed = base::TrimSpace(line);
    if (!trimmed.empty()) return cut(trimmed);
    if (nl == std::string_view::npos) break;
    rest = rest.substr(0, nl);
  }
  return cut(text);
}

std::string cleanRcloneLine(std::string_view line) {
  std::string_view s = base::TrimSpace(line);
  if (s.starts_with('<')) {
    for (size_t i = 1; i <= 3 && i < s.size(); ++i) {
      if (s[i] == '>') {
        s = base::TrimSpace(s.substr(i + 1));
        break;
      }
    }
  }
  for (std::string_view level : {"INFO", "NOTICE", "WARNING", "ERROR", "DEBUG"}) {
    if (!s.starts_with(level)) continue;
    std::string_view after = base::TrimSpace(s.substr(level.size()));
    // TrimSpace also took blanks after the colon; what matters is that a colon comes first.
    if (after.starts_with(':')) return std::string(base::TrimSpace(after.substr(1)));
  }
  return std::string(s);
}

std::vector<std::string> filterArchives(std::string_view listing, std::string_view prefix) {
  std::vector<std::string> out;
  std::string_view rest = listing;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = base::TrimSpace(line);
    while (line.ends_with('/')) line.remove_suffix(1);
    if (!line.empty() && line.starts_with(prefix)) out.emplace_back(line);
  }
  return out;
}

bool isArchiveFile(std::string_view name) { return archiveEndingLength(name, true) > 0; }

bool seriesMember(std::string_view name, std::string_view series) {
  if (!name.starts_with(series) || name.size() < series.size() + 1) return false;
  std::string_view rest = name.substr(series.size());
  if (!rest.starts_with('-')) return false;
  rest.remove_prefix(1);
  if (rest.size() < 15) return false;
  std::string_view stamp = rest.substr(0, 15);
  if (!allDigits(stamp.substr(0, 8)) || stamp[8] != '-' || !allDigits(stamp.substr(9))) {
    return false;
  }
  std::string_view ending = rest.substr(15);
  return !ending.empty() && archiveEndingLength(ending, false) == ending.size();
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::string lastElement(std::string_view entry) {
  if (entry.empty()) return ".";
  std::string_view s = entry;
  while (s.ends_with('/')) s.remove_suffix(1);
  if (s.empty()) return "/";
  size_t slash = s.rfind('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

std::string stripSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace panel::backupdest
