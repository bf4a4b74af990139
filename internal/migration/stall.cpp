/*
 * Copies a stream on a second thread while the calling thread watches a byte counter. The copier
 * reads through progReader, which advances the counter, and hands its outcome back under a mutex.
 * If the counter stands still for a period, the caller closes the source, which wakes the blocked
 * poll in FdSource, and waits for the copier before it returns.
 */
#include "internal/migration/stall.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/go_format.h"

namespace panel::migration {

FdSource::FdSource(int fd) : fd(fd), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FdSource::~FdSource() {
  if (wake >= 0) ::close(wake);
}

base::Result<size_t> FdSource::Read(std::span<char> buf) {
  for (;;) {
    pollfd p[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                   {.fd = wake, .events = POLLIN, .revents = 0}};
    int r = ::poll(p, wake >= 0 ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Err(base::ErrnoError("poll"));
    // Checked before the data, so a close wins over bytes still waiting. The eventfd is never read
    // back and stays readable, which makes later Reads fail too.
    if (wake >= 0 && (p[1].revents & POLLIN)) return base::Err("read: source closed");
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::Err(base::ErrnoError("read"));
    return static_cast<size_t>(n);
  }
}

void FdSource::Close() {
  uint64_t one = 1;
  if (wake >= 0) (void)!::write(wake, &one, sizeof one);
}

base::Result<size_t> progReader::Read(std::span<char> buf) {
  auto got = r.Read(buf);
  if (got) n.fetch_add(static_cast<int64_t>(*got), std::memory_order_relaxed);
  return got;
}

CopyResult copyWithStall(base::Writer& dst, StreamSource& src, std::chrono::milliseconds period) {
  progReader reader(src);
  std::mutex mu;  // guards done and result
  std::condition_variable cv;
  bool done = false;
  CopyResult result;
  std::thread copier([&] {
    std::vector<char> buf(256 << 10);
    base::Result<void> err{};
    for (;;) {
      auto got = reader.Read(buf);
      if (!got) {
        err = base::Err(got.error());
        break;
      }
      if (*got == 0) break;
      if (auto w = dst.Write(std::string_view(buf.data(), *got)); !w) {
        err = base::Err(w.error());
        break;
      }
    }
    std::scoped_lock lock(mu);
    // Counts bytes read, so after a failed write it includes the piece dst refused.
    result.n = reader.count();
    result.err = std::move(err);
    done = true;
    cv.notify_all();
  });
  int64_t last = 0;
  std::unique_lock lock(mu);
  for (;;) {
    if (cv.wait_for(lock, period, [&] { return done; })) break;
    int64_t now = reader.count();
    // Progress is sampled once a period: with 120 s and a last byte at 1 s, the check at 120 s
    // sees a change and the one at 240 s ends the copy.
    if (now != last) {
      last = now;
      continue;
    }
    lock.unlock();
    src.Close();
    lock.lock();
    cv.wait(lock, [&] { return done; });
    // Replaces the "source closed" error the copier got from Close; result.n keeps the bytes that
    // came through.
    result.err = base::Err("transfer stalled (no data for {})", base::FormatDuration(period));
    break;
  }
  lock.unlock();
  copier.join();
  return result;
}

}  // namespace panel::migration
