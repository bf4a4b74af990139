#pragma once
// The process logger: one line per call on standard error, prefixed with the local date and time
// ("2006/01/02 15:04:05 "), written whole so lines from many threads never interleave.
// Areas prefix their own lines ("auth: ...").

#include <fmt/format.h>

#include <functional>
#include <string_view>

namespace panel::base {

// Writes one log line (a line feed is added when missing).
void LogLine(std::string_view text);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Logs the line and ends the process with exit status 1.
[[noreturn]] void FatalLine(std::string_view text);

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  FatalLine(fmt::format(format, std::forward<Args>(args)...));
}

// Sends every following line (already prefixed) to sink instead of standard error; an empty
// function restores standard error. Meant for tests that check what was logged.
void SetLogSink(std::function<void(std::string_view)> sink);

}  // namespace panel::base
