#include "internal/sse/sse.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

namespace panel::sse {

namespace {

using Clock = std::chrono::steady_clock;

void prepare(httpd::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("X-Accel-Buffering", "no");
}

// The id and event lines of an event.
std::string head(std::string_view name, uint64_t id) {
  std::string out;
  if (id != 0) out += fmt::format("id: {}\n", id);
  if (!name.empty()) out += fmt::format("event: {}\n", name);
  return out;
}

std::string jsonFrame(std::string_view name, uint64_t id, const std::string& json) {
  return head(name, id) + fmt::format("data: {}\n\n", json);
}

std::string rawFrame(std::string_view name, uint64_t id, std::string_view text) {
  std::string out = head(name, id);
  // Every line feed starts a new data line; a trailing one leaves an empty last line.
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view piece = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    out += fmt::format("data: {}\n", piece);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += "\n";
  return out;
}

std::string commentFrame(std::string_view text) {
  std::string line(text);
  std::replace(line.begin(), line.end(), '\n', ' ');
  return fmt::format(": {}\n\n", line);
}

// The keepalives of every detached stream, from one thread: it sleeps until the earliest is
// due, sends those that are and files each stream again under its next due time.
class Keepalives {
 public:
  static Keepalives& Get() {
    // Never destroyed: streams may outlive the statics at the process's exit.
    static auto* k = new Keepalives;
    return *k;
  }
  void Add(const std::shared_ptr<Stream>& st) {
    std::scoped_lock lock(mu);
    auto at = st->keepaliveDue();
    bool first = due.empty() || at < due.begin()->first;
    due.emplace(at, st);
    if (first) cv.notify_one();
  }

 private:
  Keepalives() {
    std::thread([this] { run(); }).detach();
  }
  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      if (due.empty()) {
        cv.wait(lock);
        continue;
      }
      if (auto next = due.begin()->first; Clock::now() < next) {
        cv.wait_until(lock, next);
        continue;
      }
      std::weak_ptr<Stream> w = std::move(due.begin()->second);
      due.erase(due.begin());
      auto st = w.lock();
      if (!st || st->Done()) continue;
      lock.unlock();
      bool ok = static_cast<bool>(st->Keepalive());
      lock.lock();
      if (!ok) continue;
      due.emplace(st->keepaliveDue(), std::move(w));
    }
  }

  std::mutex mu;  // guards due
  std::condition_variable cv;
  std::multimap<Clock::time_point, std::weak_ptr<Stream>> due;
};

// The thread behind Post.
class Poster {
 public:
  static Poster& Get() {
    // Never destroyed, as Keepalives.
    static auto* p = new Poster;
    return *p;
  }
  void Post(std::function<void()> fn) {
    {
      std::scoped_lock lock(mu);
      queue.push_back(std::move(fn));
    }
    cv.notify_one();
  }

 private:
  Poster() {
    std::thread([this] { run(); }).detach();
  }
  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return !queue.empty(); });
      std::function<void()> fn = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
    }
  }

  std::mutex mu;  // guards queue
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
};

}  // namespace

void Post(std::function<void()> fn) { Poster::Get().Post(std::move(fn)); }

std::unique_ptr<Writer> Start(httpd::ResponseWriter& w) {
  if (!w.CanFlush()) return nullptr;
  prepare(w);
  w.WriteHeader(200);
  // The client should see the stream open before the first event.
  (void)w.Flush();
  return std::make_unique<Writer>(w);
}

base::Result<std::shared_ptr<Stream>> Detach(httpd::ResponseWriter& w,
                                             std::chrono::steady_clock::duration keepalive) {
  if (!w.CanFlush()) return base::Err("sse: the response cannot stream");
  httpd::Header saved = w.Header();
  prepare(w);
  auto out = w.Detach();  // writes the status 200 once it can stream
  if (!out) {
    w.Header() = saved;  // nothing went out: the caller's error answer starts clean
    return base::Err(out.error());
  }
  auto st = std::make_shared<Stream>(std::move(*out), keepalive);
  Keepalives::Get().Add(st);
  return st;
}

Stream::Stream(std::shared_ptr<httpd::Stream> out, std::chrono::steady_clock::duration keepalive)
    : keepalive(keepalive),
      out(std::move(out)),
      nextKeepalive((Clock::now() + keepalive).time_since_epoch().count()) {}

Clock::time_point Stream::keepaliveDue() const {
  return Clock::time_point(Clock::duration(nextKeepalive.load(std::memory_order_relaxed)));
}

base::Result<void> Stream::Keepalive() {
  TRY(Comment("keepalive"));
  // From now rather than from the due time: a timer that fell behind sends one, not a burst.
  nextKeepalive.store((Clock::now() + keepalive).time_since_epoch().count(),
                      std::memory_order_relaxed);
  return {};
}

base::Result<void> Stream::send(const std::string& frame) { return out->Write(frame); }

base::Result<void> Stream::eventJSON(std::string_view name, uint64_t id, const std::string& json) {
  return send(jsonFrame(name, id, json));
}

base::Result<void> Stream::Raw(std::string_view name, uint64_t id, std::string_view text) {
  return send(rawFrame(name, id, text));
}

base::Result<void> Stream::Comment(std::string_view text) { return send(commentFrame(text)); }

base::Result<void> Writer::eventJSON(std::string_view name, uint64_t id, const std::string& json) {
  std::string frame = jsonFrame(name, id, json);
  std::scoped_lock lock(mu);
  TRY(w.Write(frame));
  flushUnlessHeld();
  return {};
}

base::Result<void> Writer::Raw(std::string_view name, uint64_t id, std::string_view text) {
  std::string frame = rawFrame(name, id, text);
  std::scoped_lock lock(mu);
  TRY(w.Write(frame));
  flushUnlessHeld();
  return {};
}

base::Result<void> Writer::Comment(std::string_view text) {
  std::string frame = commentFrame(text);
  std::scoped_lock lock(mu);
  TRY(w.Write(frame));
  flushUnlessHeld();
  return {};
}

void Writer::flushUnlessHeld() {
  // A failed flush shows at the next write, which reports it.
  if (!hold) (void)w.Flush();
}

void Writer::Hold() {
  std::scoped_lock lock(mu);
  hold = true;
}

void Writer::Flush() {
  std::scoped_lock lock(mu);
  (void)w.Flush();
}

void Writer::heartbeat(const base::Context& ctx, std::chrono::steady_clock::duration period) {
  // WaitFor measures each period from the end of the previous keepalive, which keeps the
  // connection busy often enough without a ticker of its own.
  while (!ctx.WaitFor(period)) {
    if (!Comment("keepalive")) return;
  }
}

}  // namespace panel::sse
