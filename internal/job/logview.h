#pragma once
// How much of a job log a user is shown. Logs are written for administrators, every command and
// its output; account users see what their hosting plan allows: "raw" (the whole log), "short"
// (step and problem lines, then a status line) or "status" (one status line). This file decides
// a user's level, recognises problem lines, finds the first problem, and reduces a whole log or a
// single streamed line to a level. Everything but the plan look-up is a pure function.
//
//   std::string level = jobLogLevel(sess.User, sess.Role == "admin");
//   writeText(w, projectLog(*jobs.Log(id), level, jobs.JobResult(id)));

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace panel::job {

inline constexpr std::string_view kLevelStatus = "status";
inline constexpr std::string_view kLevelShort = "short";
inline constexpr std::string_view kLevelRaw = "raw";

// The rank of a level: "status" 0, "short" 1, "raw" 2; an unknown level ranks as "status". A
// requested level is honoured only when its rank is not above the user's own.
int levelRank(std::string_view level);

// The `JobLogView` setting of a user's effective plan. The accounts subsystem installs the real
// look-up at start-up; until then every account user reads as having none, which means "status".
using PlanJobLogView = std::function<std::string(std::string_view user)>;
void SetPlanJobLogView(PlanJobLogView lookup);

// A signed-in user's level: "raw" for an administrator, else jobLogLevelFor(user).
std::string jobLogLevel(std::string_view user, bool isAdmin);
// An account user's level from the plan: "raw", "short", or "status" for any other value.
std::string jobLogLevelFor(std::string_view user);
// The level a plan's job-log view gives: "raw", "short", or "status" for any other value.
std::string jobLogLevelOfView(std::string_view view);

// Whether the line, trimmed, begins with "ERROR:", "ERROR ", "!! ", "error:", "Error:" or
// "fatal:" (case-sensitive).
bool isErrorLine(std::string_view line);
// The message of the first problem line of text, without its marker; empty when there is none.
std::string firstError(std::string_view text);
// The status word of a result word: "Error", "Running…", "Completed with warnings" or "Done".
std::string statusWord(std::string_view result);

// The log text as shown at level: whole for "raw", short for "short", else the status line.
std::string projectLog(std::string_view text, std::string_view level, std::string_view result);
// The step lines (without their marker) and problem lines, an empty line, and "— " with the
// status (and the first problem of a failed job).
std::string projectLogShort(std::string_view text, std::string_view result);
// The status word, ": " and the first problem for a failed job that has one, and a newline.
std::string projectLogStatus(std::string_view text, std::string_view result);

// One line of a live log stream at level: the line to send, or nothing.
std::optional<std::string> streamLine(std::string_view line, std::string_view level);

}  // namespace panel::job
