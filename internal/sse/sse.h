#pragma once
// The server-sent events writer behind every live view of the interface (the event bus, job
// logs, log tails, self-update progress). It prepares a response for streaming, frames events
// in the text/event-stream format (optional id and event name, data lines, a blank line), writes
// comment lines, keeps an idle connection open with a comment every 25 s, and lets a caller hold
// flushing while it writes a burst. It knows nothing of topics or jobs.
//
//   auto sw = sse::Start(w);
//   if (!sw) return httpd::Error(w, "streaming unsupported", 500);
//   std::jthread keepalive([&](std::stop_token st) {
//     sw->Heartbeat(r.Context().WithStopToken(st));
//   });
//   if (!sw->Raw("state", 0, "running")) return;
//
// The keepalive thread must end before the handler returns: a jthread declared after the
// writer is joined (and told to stop) when the handler's scope ends.
//
// A stream that mostly waits for events (the event bus, a job log, a log tail) should hold no
// thread while it waits: Detach hands the response to the server, the handler returns, and
// whoever has the events writes them from its own thread; one shared timer sends the
// keepalives of every detached stream.
//
//   auto st = sse::Detach(w);
//   if (!st) return httpd::Error(w, "streaming unsupported", 500);
//   auto feed = logs.Follow(jobID, [st = *st](std::string_view line) {
//     return st->Raw("log", 0, line);  // queues; never waits for the client
//   });
//   (*st)->OnDone([feed] { feed->Stop(); });  // the client left or the server stops
//   // return: the stream stays open without this thread

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/codec/codec.h"
#include "internal/httpd/http.h"

namespace panel::sse {

// The period of the keepalive comments.
inline constexpr std::chrono::seconds kHeartbeatPeriod{25};

class Writer {
 public:
  explicit Writer(httpd::ResponseWriter& w) : w(w) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // One event whose data is value as compact JSON (one data line). The value is encoded before
  // the lock is taken, so a slow encoding does not hold up the keepalive.
  template <class T>
  base::Result<void> Event(std::string_view name, uint64_t id, const T& value) {
    return eventJSON(name, id, codec::EncodeJSON(value));
  }
  // One event whose data is text, one data line per line of it.
  base::Result<void> Raw(std::string_view name, uint64_t id, std::string_view text);
  // One comment line; line feeds in text become blanks.
  base::Result<void> Comment(std::string_view text);
  // From now on nothing is flushed except by Flush. There is no way back.
  void Hold();
  // Pushes what was written so far to the client.
  void Flush();
  // Sends a keepalive comment every 25 s until ctx ends or a write fails.
  void Heartbeat(const base::Context& ctx) { heartbeat(ctx, kHeartbeatPeriod); }
  // Heartbeat with another period.
  void heartbeat(const base::Context& ctx, std::chrono::steady_clock::duration period);

 private:
  base::Result<void> eventJSON(std::string_view name, uint64_t id, const std::string& json);
  void flushUnlessHeld();

  std::mutex mu;  // serialises every write and flush on w, and guards hold
  httpd::ResponseWriter& w;
  bool hold = false;
};

// A detached event stream (see Detach). Every call may come from any thread; a write queues
// the whole event at once and never waits for the client.
class Stream {
 public:
  Stream(std::shared_ptr<httpd::Stream> out, std::chrono::steady_clock::duration keepalive);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // As Writer's. They fail once the stream has ended.
  template <class T>
  base::Result<void> Event(std::string_view name, uint64_t id, const T& value) {
    return eventJSON(name, id, codec::EncodeJSON(value));
  }
  base::Result<void> Raw(std::string_view name, uint64_t id, std::string_view text);
  base::Result<void> Comment(std::string_view text);
  // Ends the response after what is queued.
  void End() { out->End(); }
  // Whether the stream has ended, by End, the client leaving or the server stopping.
  bool Done() const { return out->Done(); }
  // fn runs once when the stream ends (see httpd::Stream::OnDone); it must not block.
  void OnDone(std::function<void()> fn) { out->OnDone(std::move(fn)); }

  // For the keepalive timer: when the next keepalive is due, one period after the stream
  // opened or the last keepalive went out, whatever was written in between (a proxy or browser
  // that counts on a comment every period gets one on a busy stream too).
  std::chrono::steady_clock::time_point keepaliveDue() const;
  // Sends the keepalive comment and moves keepaliveDue on by one period.
  base::Result<void> Keepalive();
  const std::chrono::steady_clock::duration keepalive;

 private:
  base::Result<void> eventJSON(std::string_view name, uint64_t id, const std::string& json);
  base::Result<void> send(const std::string& frame);

  std::shared_ptr<httpd::Stream> out;
  std::atomic<std::chrono::steady_clock::rep> nextKeepalive;  // steady_clock ticks
};

// Prepares w as Start does, takes the response over from the handler (which then returns)
// and sends a keepalive comment every keepalive period. Fails
// when w cannot be detached; nothing is then written and the caller answers with an error.
base::Result<std::shared_ptr<Stream>> Detach(
    httpd::ResponseWriter& w, std::chrono::steady_clock::duration keepalive = kHeartbeatPeriod);

// Runs fn soon on the one thread that serves detached streams' wake-ups, in order: for a
// wake-up that comes while its sender holds a lock of its own (a job's log signal) and must
// not read back from it on that thread. fn must not block.
void Post(std::function<void()> fn);

// Prepares w for streaming: "Content-Type: text/event-stream", "Cache-Control: no-cache",
// "X-Accel-Buffering: no", status 200, flushed at once. Null (and nothing written) when w
// cannot flush incrementally; the caller then answers with an error of its own.
std::unique_ptr<Writer> Start(httpd::ResponseWriter& w);

}  // namespace panel::sse
