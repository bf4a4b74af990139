#pragma once
// The stall watchdog for long data commands (database dumps and imports, certificate issuance):
// it runs a prepared command and kills its whole process group once neither the caller's
// progress count nor the group's CPU time has moved for an idle limit. The counting writer and
// reader give the progress count of a command's output or input.
//
//   system::CountingWriter counted(&dumpFile);
//   system::Cmd cmd{.Path = "mysqldump", .Args = {...}, .Stdout = &counted};
//   TRY(system::RunWithStallWatchdog(cmd, [&] { return counted.N(); }, 20s, 10min));

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/system/process.h"

namespace panel::system {

// A writer that counts the bytes it passes on to W (not owned).
class CountingWriter : public base::Writer {
 public:
  explicit CountingWriter(base::Writer* w) : W(w) {}
  base::Result<void> Write(std::string_view data) override;
  // The bytes written so far; safe to read from another thread.
  int64_t N() const { return n.load(); }

  base::Writer* W;

 private:
  std::atomic<int64_t> n{0};
};

// A reader that counts the bytes it reads from R (not owned).
class CountingReader : public Reader {
 public:
  explicit CountingReader(Reader* r) : R(r) {}
  base::Result<size_t> Read(std::span<char> buf) override;
  // The bytes read so far; safe to read from another thread.
  int64_t N() const { return n.load(); }

  Reader* R;

 private:
  std::atomic<int64_t> n{0};
};

// Runs cmd in a process group of its own and samples, every poll period, progress() plus the
// group's CPU time. When the sample has not changed for idle (both default when not positive:
// 20 s and 10 min), the group is killed and the result is "aborted: no progress for 10m0s — the
// operation appears stuck". Otherwise the command's own result (nothing for exit status 0).
// Returns only after the command has been reaped.
base::Result<void> RunWithStallWatchdog(Cmd cmd, const std::function<int64_t()>& progress,
                                        std::chrono::nanoseconds poll,
                                        std::chrono::nanoseconds idle);

}  // namespace panel::system
