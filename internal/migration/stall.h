#pragma once
// The stall watchdog of migration downloads: a copy that ends when its source stops delivering
// for a whole period, instead of under an overall time limit, so that a multi-gigabyte archive
// may take hours while a dead peer is noticed within minutes.
//
//   migration::FdSource src(pipeFd);
//   auto [n, err] = migration::copyWithStall(out, src, std::chrono::seconds(120));

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace panel::migration {

// A stream a copy reads from and a watchdog may close from another thread, which makes a
// blocked Read return.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // The next bytes into buf: their count, 0 at the end, or an error.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  // Makes a blocked or later Read fail; safe from any thread.
  virtual void Close() = 0;
};

// A source over a file descriptor (a pipe or socket end the caller owns and closes).
class FdSource : public StreamSource {
 public:
  explicit FdSource(int fd);
  ~FdSource() override;
  FdSource(const FdSource&) = delete;
  FdSource& operator=(const FdSource&) = delete;
  base::Result<size_t> Read(std::span<char> buf) override;
  void Close() override;

 private:
  int fd;
  int wake;  // an eventfd that Close signals
};

// A reader that counts what passes through it; the count is read from the watchdog's thread.
class progReader {
 public:
  explicit progReader(StreamSource& r) : r(r) {}
  base::Result<size_t> Read(std::span<char> buf);
  int64_t count() const { return n.load(std::memory_order_relaxed); }

 private:
  StreamSource& r;
  std::atomic<int64_t> n{0};
};

struct CopyResult {
  int64_t n = 0;
  base::Result<void> err{};
};

// Copies src into dst until src ends. When a whole period passes without a byte, src is closed
// and the copy fails with "transfer stalled (no data for <period>)", the period written as Go
// writes a duration (120 s reads "2m0s"); the copying thread never outlives the call.
CopyResult copyWithStall(base::Writer& dst, StreamSource& src, std::chrono::milliseconds period);

}  // namespace panel::migration
