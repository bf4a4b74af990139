#pragma once
// Splitting the lines of command output and /proc files into white-space separated fields, for
// the health checks and the live producers that read them.

#include <string_view>
#include <vector>

namespace panel::health {

// The white-space separated fields of a line.
std::vector<std::string_view> splitFields(std::string_view line);

}  // namespace panel::health
