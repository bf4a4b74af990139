#include "internal/osrel/osrel.h"

#include <cctype>
#include <fstream>
#include <string_view>

namespace panel::osrel {

namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";
constexpr size_t kMaxLine = 64 * 1024;

std::string_view trim(std::string_view s, std::string_view chars) {
  auto first = s.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

}  // namespace

Info Load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Info{"ubuntu", "noble", "24.04", "Ubuntu 24.04 (assumed)"};
  Info info;
  std::string line;
  while (std::getline(in, line)) {
    // A line too long to be a key and value ends the reading; the keys before it stand.
    if (line.size() > kMaxLine) break;
    std::string_view l = trim(line, kSpace);
    if (l.empty() || l.front() == '#') continue;
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(l.substr(0, eq), kSpace);
    std::string value(trim(trim(l.substr(eq + 1), kSpace), "\"'"));
    if (key == "ID") {
      for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      info.ID = value;
    } else if (key == "VERSION_CODENAME") {
      info.Codename = value;
    } else if (key == "VERSION_ID") {
      info.VersionID = value;
    } else if (key == "PRETTY_NAME") {
      info.Pretty = value;
    }
  }
  if (info.ID.empty()) info.ID = "ubuntu";
  if (info.Codename.empty()) info.Codename = "noble";
  return info;
}

Info Current() {
  // A function-local static is initialised exactly once, even under concurrent first calls.
  static const Info current = Load("/etc/os-release");
  return current;
}

}  // namespace panel::osrel
