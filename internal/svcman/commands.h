#pragma once
// The three faces of the service-manager stand-in. Each takes the arguments after the program
// name, writes to standard output and standard error as the real command does, and returns the
// exit status (systemctl's conventions: 0 success, 1 failure, 3 inactive, 4 no such unit for
// status queries, 5 unit not found for jobs).

#include <string>
#include <string_view>
#include <vector>

#include "internal/svcman/runtime.h"

namespace panel::svcman {

// The exit status of a command that failed.
inline constexpr int kExitFailure = 1;

int SystemctlMain(const std::vector<std::string>& args);
int SystemdRunMain(const std::vector<std::string>& args);
int JournalctlMain(const std::vector<std::string>& args);

// One journal line in an output format of journalctl: "cat", "short", "short-iso",
// "short-precise" or "short-iso-precise". Ends with a line feed.
std::string FormatJournalEntry(const JournalEntry& entry, std::string_view format);

}  // namespace panel::svcman
