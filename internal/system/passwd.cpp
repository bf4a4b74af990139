#include "internal/system/passwd.h"

#include <charconv>
#include <chrono>

namespace panel::system {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view skipBlanks(std::string_view s) {
  size_t at = s.find_first_not_of(kBlanks);
  return at == std::string_view::npos ? std::string_view() : s.substr(at);
}

bool parseID(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

}  // namespace

bool StampSettled(const base::FileStamp& s, std::chrono::system_clock::time_point now) {
  int64_t nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return s.ChangedNs() + 1'000'000'000LL < nowNs;
}

PasswdEntries ParsePasswd(std::string_view text) {
  PasswdEntries out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = skipBlanks(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    std::string_view f[7];
    size_t n = 0;
    for (size_t at = 0; n < 7; ++n) {
      size_t colon = n < 6 ? line.find(':', at) : std::string_view::npos;
      f[n] = line.substr(at, colon == std::string_view::npos ? colon : colon - at);
      if (colon == std::string_view::npos) {
        ++n;
        break;
      }
      at = colon + 1;
    }
    PasswdEntry e;
    if (n < 7 || f[0].empty() || !parseID(f[2], e.UID) || !parseID(f[3], e.GID)) continue;
    e.Name = f[0];
    e.Home = f[5];
    e.Shell = f[6];
    out.first.try_emplace(e.Name, out.all.size());
    out.all.push_back(std::move(e));
  }
  return out;
}

const PasswdFile& HostPasswd() {
  static const PasswdFile file("/etc/passwd", ParsePasswd);
  return file;
}

base::Result<std::optional<PasswdEntry>> FindPasswdEntry(const PasswdFile& file,
                                                         std::string_view name) {
  std::shared_ptr<const PasswdEntries> entries = TRY(file.Get());
  auto it = entries->first.find(std::string(name));
  if (it == entries->first.end()) return std::optional<PasswdEntry>();
  return std::optional<PasswdEntry>(entries->all[it->second]);
}

bool PasswdFilesFirst(std::string_view text) {
  bool seen = false;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    line = skipBlanks(line.substr(0, line.find('#')));
    if (!line.starts_with("passwd")) continue;
    std::string_view rest = skipBlanks(line.substr(6));
    if (!rest.starts_with(':')) continue;
    rest = skipBlanks(rest.substr(1));
    std::string_view first = rest.substr(0, rest.find_first_of(" \t\r["));
    if (first != "files") return false;
    seen = true;
  }
  return seen;
}

bool UsersFromFilesFirst() {
  static const ParsedFile<bool> conf("/etc/nsswitch.conf", PasswdFilesFirst);
  auto first = conf.Get();
  return first && **first;
}

}  // namespace panel::system
