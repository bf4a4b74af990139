/*
 * Reduces job logs to what a user may see and decides which of the three levels applies. The level
 * comes from the administrator flag or from a plan look-up installed at run time, and unknown
 * values end up as "status". Whole logs go through projectLog and single streamed lines through
 * streamLine; both use shortLine, so the short view picks the same lines either way. Status lines
 * draw their error message from the full text, not from the reduced one.
 */
#include "internal/job/logview.h"

#include <mutex>
#include <vector>

#include "internal/base/strings.h"

namespace panel::job {

namespace {

constexpr std::string_view kStepMarker = "▸ ";  // 4 bytes in UTF-8

struct PlanHook {
  std::mutex mu;  // guards lookup
  PlanJobLogView lookup;
};

PlanHook& planHook() {
  static PlanHook hook;
  return hook;
}

// The text cut at every "\n"; a final newline yields a final empty piece.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t nl = text.find('\n');
    // Without a newline nl is npos, and substr then takes all that is left as the last piece.
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

// What the short view keeps of a line: a step line without its marker, a problem line as it is.
std::optional<std::string> shortLine(std::string_view line) {
  // The step marker has to stand at the very start of the line, while isErrorLine also accepts
  // indented problem lines, which are kept with their indentation.
  if (line.starts_with(kStepMarker)) return std::string(line.substr(kStepMarker.size()));
  if (isErrorLine(line)) return std::string(line);
  return std::nullopt;
}

// The status word, with the first problem of a failed job when it has one.
std::string statusText(std::string_view text, std::string_view result) {
  std::string out = statusWord(result);
  if (result == "error") {
    // A failed job whose log has no problem message shows the bare status word, without a colon.
    if (std::string msg = firstError(text); !msg.empty()) out += ": " + msg;
  }
  return out;
}

}  // namespace

int levelRank(std::string_view level) {
  if (level == kLevelRaw) return 2;
  if (level == kLevelShort) return 1;
  return 0;
}

void SetPlanJobLogView(PlanJobLogView lookup) {
  PlanHook& hook = planHook();
  std::scoped_lock lock(hook.mu);
  hook.lookup = std::move(lookup);
}

std::string jobLogLevel(std::string_view user, bool isAdmin) {
  if (isAdmin) return std::string(kLevelRaw);
  return jobLogLevelFor(user);
}

std::string jobLogLevelFor(std::string_view user) {
  PlanJobLogView lookup;
  {
    PlanHook& hook = planHook();
    std::scoped_lock lock(hook.mu);
    // Copied so that the look-up runs without the lock; a slow one does not hold up other callers,
    // and one that calls SetPlanJobLogView does not deadlock.
    lookup = hook.lookup;
  }
  return jobLogLevelOfView(lookup ? lookup(user) : "");
}

std::string jobLogLevelOfView(std::string_view view) {
  if (view == kLevelRaw || view == kLevelShort) return std::string(view);
  return std::string(kLevelStatus);
}

bool isErrorLine(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  // The blank in "ERROR " and "!! " is part of the match, so a line like "ERRORS found: 0" is no
  // problem line.
  for (std::string_view prefix : {"ERROR:", "ERROR ", "!! ", "error:", "Error:", "fatal:"})
    if (t.starts_with(prefix)) return true;
  return false;
}

std::string firstError(std::string_view text) {
  for (std::string_view line : splitLines(text)) {
    if (!isErrorLine(line)) continue;
    std::string_view t = base::TrimSpace(line);
    // "ERROR:" must come before "ERROR", or the colon would stay in the message. Both "ERROR: disk
    // full" and "ERROR disk full" give "disk full".
    for (std::string_view prefix : {"ERROR:", "ERROR", "!!", "error:", "Error:", "fatal:"}) {
      if (t.starts_with(prefix)) {
        t.remove_prefix(prefix.size());
        break;
      }
    }
    // The first problem line decides, even when nothing follows its marker and the message is
    // empty.
    return std::string(base::TrimSpace(t));
  }
  return "";
}

std::string statusWord(std::string_view result) {
  if (result == "error") return "Error";
  if (result == "running") return "Running…";
  if (result == "warning") return "Completed with warnings";
  return "Done";
}

std::string projectLog(std::string_view text, std::string_view level, std::string_view result) {
  if (level == kLevelRaw) return std::string(text);
  if (level == kLevelShort) return projectLogShort(text, result);
  return projectLogStatus(text, result);
}

std::string projectLogShort(std::string_view text, std::string_view result) {
  std::string out;
  for (std::string_view line : splitLines(text)) {
    if (auto kept = shortLine(line)) {
      out += *kept;
      out += '\n';
    }
  }
  out += "\n— " + statusText(text, result) + "\n";
  return out;
}

std::string projectLogStatus(std::string_view text, std::string_view result) {
  return statusText(text, result) + "\n";
}

// At "status" no line is sent at all, and at "short" the closing status line that projectLogShort
// adds is not produced here.
std::optional<std::string> streamLine(std::string_view line, std::string_view level) {
  if (level == kLevelRaw) return std::string(line);
  if (level == kLevelShort) return shortLine(line);
  return std::nullopt;
}

}  // namespace panel::job
