/*
 * Cuts a line into views of the caller's buffer, valid only as long as it is; a blank line yields
 * none.
 */
#include "internal/health/text.h"

namespace panel::health {

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> out;
  constexpr std::string_view kSpace = " \t\r\n";
  size_t pos = line.find_first_not_of(kSpace);
  while (pos != std::string_view::npos) {
    size_t end = line.find_first_of(kSpace, pos);
    // With no white space after it, the last field ends with the line.
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(pos, end - pos));
    pos = line.find_first_not_of(kSpace, end);
  }
  return out;
}

}  // namespace panel::health
