#pragma once
// The rules a cron job must pass before it is saved: the schedule grammar (five numeric fields
// or one of the cron daemon's @macros, no names and no other extensions) and the command's
// limits. Both return the text as it is stored: a schedule in normal form (fields joined by
// single blanks), a command without its trailing line breaks.
//
//   std::string sched = TRY(cron::validateCronSchedule(" 0  3 * * * "));  // "0 3 * * *"

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace panel::cron {

// The longest command a job may hold, in bytes.
inline constexpr size_t kMaxCommand = 4096;

// The schedule in normal form, or the first error: "schedule is required", "unknown schedule
// macro %q", the five-field message, or `<field> field "<text>": <term error>`.
base::Result<std::string> validateCronSchedule(std::string_view text);
// One comma-separated field between lo and hi.
base::Result<void> validateCronField(std::string_view field, int lo, int hi);
// One term of a field: "*", N or A-B, each optionally followed by "/step".
base::Result<void> validateCronTerm(std::string_view term, int lo, int hi);

// The command without trailing "\r" and "\n", or "command is required", "command contains a
// null byte" or "command is too long (max 4096 characters)".
base::Result<std::string> validateCronCommand(std::string_view text);

// Whether text is a non-empty run of the digits 0 to 9.
bool isNum(std::string_view text);

}  // namespace panel::cron
