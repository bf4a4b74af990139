#pragma once
// One background job: its title, owner and lane, its state, and its text log. The work writes the
// log through the job itself, which is a base::Writer, so host commands can stream their output
// straight into it; readers copy the lines they have not seen yet and wait on the job's wake
// signal for more (Snapshot). The manager (manager.h) creates, runs and finishes jobs.
//
// The log's line protocol: Stepf writes step lines ("▸ 15:04:05  Building cage"); a written line
// that begins "==> " gets the time of writing after that marker; a failed job's last line is
// "ERROR: " and the error text. A log that grows beyond kMaxLogBytes keeps its head and its tail
// and says in one gap line ("… log too long: ..."), where the gap is, how much was dropped; the
// gap line is no problem line, so a failed job's summary still shows its real error.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"
#include "internal/job/signal.h"

namespace panel::job {

// A job's state: one of kQueued, kRunning, kSuccess, kFailed.
using State = std::string;
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kSuccess = "success";
inline constexpr std::string_view kFailed = "failed";

// Whether a job in state is unfinished ("queued" or "running").
bool Active(std::string_view state);

// The read-only summary of a job.
struct Info {
  std::string ID;
  std::string Title;
  std::string Owner;
  std::string Ref;
  job::State State;
  // The outcome word of pages and the store: "error", "queued", "running", "warning" (a success
  // whose log mentions a warning) or "success".
  std::string Result;
  std::string Err;  // empty on success
  base::Time Started;
  base::Time Finished;  // zero while unfinished
};

namespace detail {
void writeStep(base::Writer& w, std::string_view text);
}  // namespace detail

// Writes one step line to w: "▸ ", the local time HH:MM:SS, two blanks, the text, a newline. A
// failed write is not reported: a job's log never fails, and a step line is worth no error path.
template <class... Args>
void Stepf(base::Writer& w, fmt::format_string<Args...> format, Args&&... args) {
  detail::writeStep(w, fmt::format(format, std::forward<Args>(args)...));
}

class Job : public base::Writer {
 public:
  // The memory a log's lines may hold; beyond it the middle of the log is dropped.
  static constexpr size_t kMaxLogBytes = 16 << 20;

  // A running job; the manager makes jobs, tests may make one directly.
  Job(std::string id, std::string title, std::string ref, std::string owner);

  const std::string ID;     // "j" and a sequence number
  const std::string Title;  // such as "Apply mail settings"
  const std::string Ref;    // the lane; empty for none
  const std::string Owner;  // the user the job belongs to; empty for administrators only

  // Appends data to the log: every "\n" ends a line (a carriage return stays in the line); text
  // after the last newline waits for the rest of its line. Never fails.
  base::Result<void> Write(std::string_view data) override;

  // Formats the text and appends it as one line, newlines and all; a leading "==> " is stamped.
  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    printLine(fmt::format(format, std::forward<Args>(args)...));
  }
  // Appends retained as one line, as Printf does, while readers of the live stream get live in
  // its place until the job ends: for a line whose secret (a generated password) must reach the
  // browser that watches the run and nothing that keeps the log (Log, the job-log store, a
  // replay of the finished job).
  void PrintLive(std::string retained, std::string live);
  // Stepf on this job.
  template <class... Args>
  void Step(fmt::format_string<Args...> format, Args&&... args) {
    Stepf(*this, format, std::forward<Args>(args)...);
  }

  // What a log reader gets in one locked step: the complete lines from a position on, the number
  // of complete lines, the state, the error text and the signal closed at the next change.
  struct LogSlice {
    std::vector<std::string> Lines;
    // For each line, the position a reader resumes at once it has that line: the next one for a
    // kept line, the first kept line after the gap for the gap line. A stream uses it as the
    // line's identifier, so a resumed stream sends nothing twice.
    std::vector<size_t> Next;
    size_t Total = 0;
    job::State State;
    std::string Err;
    // Shared with the job until the next change replaces it, and with every reader waiting on it.
    std::shared_ptr<Signal> Wake;
  };
  // The complete lines from position from on (clamped to the log). Positions count every line
  // ever completed, so a reader that keeps Total as its next position misses nothing but what
  // the log cap dropped, which it sees as the one gap line in its place. The gap line stands at
  // the position of the first dropped line and covers every dropped position; a reader asking
  // for a position inside the gap gets the gap line and then the tail.
  // With live set (the live stream) and the job unfinished, a line written by PrintLive reads as
  // its live text.
  LogSlice Snapshot(size_t from, bool live = false) const;

  // Whether the job has ended ("success" or "failed").
  bool Done() const;
  job::Info Info() const;
  // The whole log: every line, an unterminated last part included, each ended by "\n".
  std::string Log() const;
  // The number of lines Log holds.
  size_t LineCount() const;

 private:
  friend class Manager;

  void printLine(std::string line);
  // For the manager: the job waits for an earlier one of its lane.
  void markQueued();
  // For the manager: a queued job begins.
  void begin();
  // For the manager: the work returned.
  void finish(const base::Result<void>& outcome);

  void appendLineLocked(std::string line);
  void storeLineLocked(std::string line);
  void broadcastLocked();
  std::string gapLineLocked() const;

  mutable std::mutex mu;  // guards every member below
  // The log is head, then droppedLines lines that are gone, then tail. The head takes lines until
  // it holds half the cap; after that lines go to the tail, which drops its oldest to stay within
  // the other half.
  std::vector<std::string> head;
  size_t headBytes = 0;
  bool headFull = false;
  std::deque<std::string> tail;
  size_t tailBytes = 0;
  size_t droppedLines = 0;
  uint64_t droppedBytes = 0;
  std::string partial;  // written after the last newline
  // The live texts of PrintLive lines by position, until the job ends.
  std::map<size_t, std::string> liveText;
  bool warned = false;  // some line mentions a warning
  job::State state;
  std::string err;
  base::Time started;
  base::Time finished;
  std::shared_ptr<Signal> wake;
  // Closed by the manager once the finished job is in the store (its log and its lane's latest
  // log), so that a waiter reads what it waited for.
  Signal recorded;
};

}  // namespace panel::job
