/*
 * Keeps a job's text log and state behind one mutex and lets readers follow both. Written text is
 * cut into lines, and these fill a head and then a tail, whose oldest lines go once the size cap
 * is reached. Positions go on counting dropped lines, so a reader's offset stays valid. Methods
 * ending in Locked expect the caller to hold mu. Each change closes the current wake signal and
 * installs a fresh one, and Snapshot hands out lines and signal together.
 */
#include "internal/job/job.h"

#include <algorithm>
#include <cctype>

namespace panel::job {

namespace {

// Output that never ends its line is broken into lines of this size, so that the log cap can
// account for it.
constexpr size_t kMaxLineBytes = 1 << 20;
// What a held line costs beyond its text.
constexpr size_t kLineOverhead = sizeof(std::string);

std::string clockNow() {
  base::Time::Civil c = base::Time::Now().ToCivil();
  return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
}

bool mentionsWarning(std::string_view line) {
  std::string lower(line);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which the
  // bytes of "▸" would be where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  return lower.find("warning") != std::string::npos || lower.find("warn:") != std::string::npos ||
         lower.find("[warn]") != std::string::npos;
}

}  // namespace

bool Active(std::string_view state) { return state == kQueued || state == kRunning; }

namespace detail {
void writeStep(base::Writer& w, std::string_view text) {
  base::Ignore(w.Write(fmt::format("▸ {}  {}\n", clockNow(), text)));
}
}  // namespace detail

Job::Job(std::string id, std::string title, std::string ref, std::string owner)
    : ID(std::move(id)),
      Title(std::move(title)),
      Ref(std::move(ref)),
      Owner(std::move(owner)),
      state(kRunning),
      started(base::Time::Now()),
      wake(std::make_shared<Signal>()) {}

base::Result<void> Job::Write(std::string_view data) {
  std::scoped_lock lock(mu);
  partial.append(data);
  size_t start = 0;
  for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1)
    appendLineLocked(partial.substr(start, nl - start));
  // Finished lines are removed in one go after the loop, so a write holding many lines shifts the
  // buffer only once.
  partial.erase(0, start);
  // With 2.5 MiB and no newline, two lines of 1 MiB are stored and 0.5 MiB stays in partial.
  while (partial.size() >= kMaxLineBytes) {
    appendLineLocked(partial.substr(0, kMaxLineBytes));
    partial.erase(0, kMaxLineBytes);
  }
  broadcastLocked();
  return {};
}

void Job::printLine(std::string line) {
  std::scoped_lock lock(mu);
  appendLineLocked(std::move(line));
  broadcastLocked();
}

void Job::PrintLive(std::string retained, std::string live) {
  std::scoped_lock lock(mu);
  // Must be taken before the append: the number of lines completed so far is the position the new
  // line will get.
  size_t position = head.size() + droppedLines + tail.size();
  appendLineLocked(std::move(retained));
  liveText[position] = std::move(live);
  broadcastLocked();
}

Job::LogSlice Job::Snapshot(size_t from, bool live) const {
  std::scoped_lock lock(mu);
  LogSlice s;
  s.Total = head.size() + droppedLines + tail.size();
  s.State = state;
  s.Err = err;
  // Copied under the same lock as the lines, so a change made after this snapshot closes this very
  // signal and a waiting reader can't miss it.
  s.Wake = wake;
  bool withLive = live && Active(state) && !liveText.empty();
  auto add = [&](const std::string& line, size_t position) {
    auto it = withLive ? liveText.find(position) : liveText.end();
    s.Lines.push_back(it != liveText.end() ? it->second : line);
    s.Next.push_back(position + 1);
  };
  // With 3 head lines, 5 dropped and 2 in the tail, Total is 10 and the tail starts at 8. A reader
  // asking from 5 gets the gap line with Next 8, then positions 8 and 9 with Next 9 and 10.
  size_t i = std::min(from, s.Total);
  for (; i < head.size(); ++i) add(head[i], i);
  size_t tailStart = head.size() + droppedLines;
  if (i < tailStart) {
    s.Lines.push_back(gapLineLocked());
    s.Next.push_back(tailStart);
    i = tailStart;
  }
  for (; i < s.Total; ++i) add(tail[i - tailStart], i);
  return s;
}

bool Job::Done() const {
  std::scoped_lock lock(mu);
  return !Active(state);
}

job::Info Job::Info() const {
  std::scoped_lock lock(mu);
  // The states "queued" and "running" pass through unchanged as the result.
  std::string result = state;
  if (state == kFailed)
    result = "error";
  else if (state == kSuccess)
    result = warned ? "warning" : "success";
  return {.ID = ID,
          .Title = Title,
          .Owner = Owner,
          .Ref = Ref,
          .State = state,
          .Result = result,
          .Err = err,
          .Started = started,
          .Finished = finished};
}

std::string Job::Log() const {
  std::scoped_lock lock(mu);
  std::string out;
  auto add = [&out](std::string_view line) {
    out.append(line);
    out.push_back('\n');
  };
  for (const auto& line : head) add(line);
  if (droppedLines > 0) add(gapLineLocked());
  for (const auto& line : tail) add(line);
  if (!partial.empty()) add(partial);
  return out;
}

size_t Job::LineCount() const {
  std::scoped_lock lock(mu);
  // The gap counts as one line here however many it stands for, so this can be far below
  // Snapshot's Total, which counts every dropped line.
  return head.size() + (droppedLines > 0 ? 1 : 0) + tail.size() + (partial.empty() ? 0 : 1);
}

void Job::markQueued() {
  std::scoped_lock lock(mu);
  state = kQueued;
  broadcastLocked();
}

void Job::begin() {
  {
    // The lock has to end before Stepf, which comes back through Write and takes mu again;
    // std::mutex is not recursive.
    std::scoped_lock lock(mu);
    state = kRunning;
    // Replaces the time set by the constructor, so waiting in the queue does not count as running.
    started = base::Time::Now();
    broadcastLocked();
  }
  Stepf(*this, "{}", Title);
}

void Job::finish(const base::Result<void>& outcome) {
  std::scoped_lock lock(mu);
  finished = base::Time::Now();
  liveText.clear();
  // An unterminated last line is completed first, which keeps the error line last in the log.
  if (!partial.empty()) appendLineLocked(std::exchange(partial, {}));
  if (outcome) {
    state = kSuccess;
  } else {
    state = kFailed;
    err = outcome.error().message();
    storeLineLocked("ERROR: " + err);
  }
  broadcastLocked();
}

void Job::appendLineLocked(std::string line) {
  // "==> apt-get update" becomes "==> 15:04:05  apt-get update"; substr(4) cuts the marker
  // together with its blank.
  if (line.starts_with("==> ")) line = "==> " + clockNow() + "  " + line.substr(4);
  storeLineLocked(std::move(line));
}

void Job::storeLineLocked(std::string line) {
  if (!warned) warned = mentionsWarning(line);
  size_t cost = line.size() + kLineOverhead;
  // headFull never goes back to false. Otherwise a short line could still fit into the head after
  // a longer one had gone to the tail, and the log would be out of order.
  if (!headFull && headBytes + cost <= kMaxLogBytes / 2) {
    headBytes += cost;
    head.push_back(std::move(line));
    return;
  }
  headFull = true;
  tailBytes += cost;
  tail.push_back(std::move(line));
  // The newest line always stays, however long it is.
  while (tailBytes > kMaxLogBytes / 2 && tail.size() > 1) {
    droppedLines++;
    // Counts the text and its newline, as Log would print them, whereas tailBytes gives back
    // exactly the cost that was added for the line.
    droppedBytes += tail.front().size() + 1;
    tailBytes -= tail.front().size() + kLineOverhead;
    tail.pop_front();
  }
}

void Job::broadcastLocked() {
  // Readers holding the old signal wake up and need a new Snapshot to get the next one, since a
  // closed signal is not used again.
  wake->Close();
  wake = std::make_shared<Signal>();
}

std::string Job::gapLineLocked() const {
  return fmt::format("… log too long: {} lines ({} bytes) dropped here", droppedLines,
                     droppedBytes);
}

}  // namespace panel::job
