#pragma once
// Splitting command output and /proc files into lines and white-space separated fields, for the
// health checks and the live producers that read them.

#include <string_view>
#include <vector>

namespace panel::health {

// The lines of text without their "\n" (a final line without one included).
std::vector<std::string_view> splitLines(std::string_view text);
// The white-space separated fields of a line.
std::vector<std::string_view> splitFields(std::string_view line);

}  // namespace panel::health
