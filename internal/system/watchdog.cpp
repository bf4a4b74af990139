/*
 * Runs a command in its own process group and kills it when neither the caller's progress count
 * nor the group's CPU ticks in /proc change for the idle limit. A waiter thread blocks on the
 * command and posts its result into a shared slot. The calling thread sleeps on that slot until
 * the next sample is due, so it wakes early when the command ends.
 */
#include "internal/system/watchdog.h"

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/go_format.h"

namespace panel::system {

namespace {

using namespace std::chrono_literals;

// Gives 0 unless the whole text is a number in range: "12x" stops before its end and gives 0, not
// 12.
int64_t toInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// The process group id and user plus system CPU ticks of one /proc/<pid>/stat line. The command
// name in parentheses may hold blanks and ")" itself, so the fields start after the last ")".
std::optional<std::pair<int64_t, int64_t>> parseProcStatCPU(std::string_view line) {
  auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size()) return std::nullopt;
  std::string_view rest = line.substr(close + 2);
  std::string_view fields[13];
  size_t count = 0;
  while (count < 13) {
    auto start = rest.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) break;
    rest = rest.substr(start);
    auto end = rest.find_first_of(" \t\n");
    fields[count++] = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  if (count < 13) return std::nullopt;
  // Counting starts at the state, the line's third field, so index 2 is the group and 11 and 12
  // are user and system time. For "7 (a) b) S 1 42 ..." index 2 is 42.
  return std::pair{toInt(fields[2]), toInt(fields[11]) + toInt(fields[12])};
}

// The CPU time of every process in the group, read afresh from /proc.
int64_t procGroupCPU(int64_t pgid) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  int64_t total = 0;
  while (dirent* e = ::readdir(proc)) {
    std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    auto stat = base::ReadFile("/proc/" + std::string(name) + "/stat");
    if (!stat) continue;  // the process ended meanwhile
    auto parsed = parseProcStatCPU(*stat);
    if (parsed && parsed->first == pgid) total += parsed->second;
  }
  ::closedir(proc);
  return total;
}

// The one-slot queue the waiter posts the command's result into.
struct WaitSlot {
  std::mutex mu;  // guards result
  std::condition_variable cv;
  std::optional<base::Result<void>> result;
};

}  // namespace

base::Result<void> CountingWriter::Write(std::string_view data) {
  auto r = W->Write(data);
  if (r) n.fetch_add(static_cast<int64_t>(data.size()));
  return r;
}

base::Result<size_t> CountingReader::Read(std::span<char> buf) {
  auto r = R->Read(buf);
  // Adds the bytes actually read, which may be fewer than buf holds.
  if (r) n.fetch_add(static_cast<int64_t>(*r));
  return r;
}

base::Result<void> RunWithStallWatchdog(Cmd cmd, const std::function<int64_t()>& progress,
                                        std::chrono::nanoseconds poll,
                                        std::chrono::nanoseconds idle) {
  if (poll <= 0ns) poll = 20s;
  if (idle <= 0ns) idle = 10min;
  // The command then leads its group, so its process id doubles as the group id that procGroupCPU
  // compares.
  cmd.Setpgid = true;
  // A failed start returns here, before there is a thread to join.
  auto proc = TRY(Process::Start(cmd));

  WaitSlot slot;
  std::thread waiter([&] {
    // Waits without the lock, which the sampling loop needs meanwhile.
    auto r = proc->Wait();
    std::scoped_lock lock(slot.mu);
    slot.result = std::move(r);
    slot.cv.notify_one();
  });
  // Both ways out of the loop end here, since the waiter uses slot and proc by reference and must
  // be joined before they go.
  auto finish = [&] {
    std::unique_lock lock(slot.mu);
    slot.cv.wait(lock, [&] { return slot.result.has_value(); });
    lock.unlock();
    waiter.join();
    return std::move(*slot.result);
  };

  // No real sample is -1, so the first one only sets the baseline. With poll 100 ms and idle 500
  // ms, the kill comes after about 600 ms.
  int64_t last = -1;
  std::chrono::nanoseconds stalled = 0ns;
  auto next = std::chrono::steady_clock::now() + poll;
  for (;;) {
    {
      std::unique_lock lock(slot.mu);
      if (slot.cv.wait_until(lock, next, [&] { return slot.result.has_value(); })) break;
    }
    next += poll;
    int64_t sample = (progress ? progress() : 0) + procGroupCPU(proc->Pid());
    // Any difference counts, even a drop, as when a process ends and its ticks leave the sum.
    if (sample != last) {
      last = sample;
      stalled = 0ns;
      continue;
    }
    stalled += poll;
    if (stalled < idle) continue;
    proc->Signal(SIGKILL);
    // The killed command's own result gives way to the message below.
    base::Ignore(finish());
    return base::Err("aborted: no progress for {} \u2014 the operation appears stuck",
                     base::FormatDuration(idle));
  }
  return finish();
}

}  // namespace panel::system
