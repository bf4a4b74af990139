/*
 * Reads the exe link or the status file afresh at each call, keeps no state in between, and
 * answers an unreadable or malformed one with an empty string or nullopt instead of an error.
 */
#include "internal/system/proc.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace panel::system {

std::string ProcessProgram(const std::string& dir) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf);
  if (n <= 0) return "";
  // readlink writes no terminating NUL, so the length has to come from n.
  std::string_view target(buf, static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (target.ends_with(deleted)) target.remove_suffix(deleted.size());
  return std::string(target);
}

std::string OwnProgram() { return ProcessProgram("/proc/self"); }

std::optional<ProcessUIDs> ReadProcessUIDs(const std::string& dir) {
  auto status = base::ReadFile(dir + "/status");
  if (!status) return std::nullopt;
  std::string_view text = *status;
  for (size_t at = 0; at < text.size();) {
    size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    // On a last line without a newline this lands one past the size, which ends the loop.
    at = end + 1;
    if (!line.starts_with("Uid:")) continue;
    std::vector<std::string> f = base::Fields(line.substr(4));
    if (f.size() != 4) return std::nullopt;
    int64_t ids[4];
    for (size_t i = 0; i < 4; ++i) {
      auto [stop, ec] = std::from_chars(f[i].data(), f[i].data() + f[i].size(), ids[i]);
      // from_chars stops quietly at the first non-digit: "0x" yields 0 with x left over, so the
      // end position is checked too.
      if (ec != std::errc() || stop != f[i].data() + f[i].size()) return std::nullopt;
    }
    return ProcessUIDs{.real = ids[0], .effective = ids[1], .saved = ids[2], .filesystem = ids[3]};
  }
  return std::nullopt;
}

}  // namespace panel::system
