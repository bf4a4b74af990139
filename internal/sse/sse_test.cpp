/*
 * Pins down the bytes, headers and flushes of server-sent events, first against an in-memory
 * recorder and then with curl against a running HTTPS server. The recorder copies its body at each
 * flush, so a test can tell what was written from what a client would have seen. Two ways of
 * streaming are covered: Start, whose writer is used inside the handler and needs a thread for its
 * heartbeat, and Detach, whose stream outlives the handler and sends its keepalives itself.
 */
#include "internal/sse/sse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/httpd/mux.h"
#include "internal/httpd/test_server.h"

namespace panel::sse {
namespace {

using httpd::httptest::Recorder;

// A recorder that remembers what the client had received at the last flush.
class FlushRecorder : public Recorder {
 public:
  // The base flush runs first and TRY returns its error before the copy, so a failed flush leaves
  // delivered as it was. Delivered reads this copy and not Body, which a heartbeat thread may be
  // appending to.
  base::Result<void> Flush() override {
    TRY(Recorder::Flush());
    std::scoped_lock lock(mu);
    delivered = Body;
    return {};
  }
  bool CanFlush() const override { return flushable; }
  // What the client has received; safe beside a heartbeat thread.
  std::string Delivered() {
    std::scoped_lock lock(mu);
    return delivered;
  }

  // Cleared by a test before Start or Detach to play a response that cannot stream.
  bool flushable = true;

 private:
  std::mutex mu;  // guards delivered
  std::string delivered;
};

TEST(SSEStart, PreparesTheStreamAndFlushesAtOnce) {
  FlushRecorder rec;
  // A value set earlier, as a middleware might do, has to be replaced: the checks below want
  // "no-cache" and a single Cache-Control value, so adding a second one would fail.
  rec.Header().Set("Cache-Control", "no-store, private");
  auto sw = Start(rec);
  ASSERT_NE(sw, nullptr);
  EXPECT_EQ(rec.Code, 200);
  EXPECT_EQ(rec.Sent.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(rec.Sent.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(rec.Sent.Get("X-Accel-Buffering"), "no");
  EXPECT_EQ(rec.Sent.Values("Cache-Control").size(), 1u);
  // The headers are out although no body byte was written, so it was the flush in Start that sent
  // them.
  EXPECT_EQ(rec.Body, "");
}

TEST(SSEStart, RefusesAResponseThatCannotFlushAndWritesNothing) {
  FlushRecorder rec;
  rec.flushable = false;
  EXPECT_EQ(Start(rec), nullptr);
  // A refusal must leave the response usable: the handler can still answer with an ordinary error,
  // as the HTTPS tests below do with a 500.
  EXPECT_FALSE(rec.Header().Has("Content-Type"));
  EXPECT_EQ(rec.Sent.Fields().size(), 0u);
  EXPECT_EQ(rec.Body, "");
}

TEST(SSEWriter, FramesEventsRawTextAndComments) {
  struct Case {
    const char* name;
    std::function<base::Result<void>(Writer&)> send;
    std::string want;
  };
  // Each case pairs one call with the exact frame. An id of 0 and an empty name leave their lines
  // out. Raw text is split at line feeds alone: "a\nb" gives two data lines, "a\n" gives "data: a"
  // and an empty "data: ", and the carriage return of "a\r\nb" stays at the end of the first line.
  // A comment turns its line feed into a space, since the second half would otherwise start a line
  // of its own and be read as a field.
  const Case cases[] = {
      {"json event with id and name",
       [](Writer& sw) {
         return sw.Event("svc", 12, std::map<std::string, bool>{{"ok", true}});
       },
       "id: 12\nevent: svc\ndata: {\"ok\":true}\n\n"},
      {"json event without id or name",
       [](Writer& sw) { return sw.Event("", 0, std::string("x")); }, "data: \"x\"\n\n"},
      {"json escapes markup", [](Writer& sw) { return sw.Event("", 0, std::string("<b>&")); },
       "data: \"\\u003cb\\u003e\\u0026\"\n\n"},
      {"raw one line", [](Writer& sw) { return sw.Raw("state", 0, "running"); },
       "event: state\ndata: running\n\n"},
      {"raw two lines", [](Writer& sw) { return sw.Raw("", 3, "a\nb"); },
       "id: 3\ndata: a\ndata: b\n\n"},
      {"raw trailing line feed", [](Writer& sw) { return sw.Raw("", 0, "a\n"); },
       "data: a\ndata: \n\n"},
      {"raw empty text", [](Writer& sw) { return sw.Raw("", 0, ""); }, "data: \n\n"},
      {"raw keeps carriage returns", [](Writer& sw) { return sw.Raw("", 0, "a\r\nb"); },
       "data: a\r\ndata: b\n\n"},
      {"comment on one line", [](Writer& sw) { return sw.Comment("two\nlines"); },
       ": two lines\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recorder for each case, so that Body holds this case's frame and nothing before it.
    FlushRecorder rec;
    auto sw = Start(rec);
    ASSERT_NE(sw, nullptr);
    ASSERT_TRUE(c.send(*sw));
    EXPECT_EQ(rec.Body, c.want);
    EXPECT_EQ(rec.Delivered(), c.want) << "each event is flushed once complete";
  }
}

TEST(SSEWriter, HoldDelaysDeliveryUntilFlush) {
  FlushRecorder rec;
  auto sw = Start(rec);
  ASSERT_NE(sw, nullptr);
  // From here on sends still reach the recorder's Body but no longer flush, so Delivered stays at
  // the empty copy that Start's flush left.
  sw->Hold();
  ASSERT_TRUE(sw->Raw("", 1, "one"));
  ASSERT_TRUE(sw->Comment("keepalive"));
  EXPECT_EQ(rec.Delivered(), "");
  // One flush delivers both held frames, in the order they were sent.
  sw->Flush();
  EXPECT_EQ(rec.Delivered(), "id: 1\ndata: one\n\n: keepalive\n\n");
  ASSERT_TRUE(sw->Raw("", 2, "two"));
  EXPECT_EQ(rec.Delivered(), "id: 1\ndata: one\n\n: keepalive\n\n") << "hold stays on";
}

// Waits until pred holds, at most 30 s.
bool eventually(const std::function<bool()>& pred) {
  // The steady clock keeps the limit independent of changes to the wall clock. The predicate is
  // tested before the time, so one that already holds returns without a sleep, and it runs many
  // times, which lets callers put a Flush in it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A writer whose client has gone.
class GoneRecorder : public FlushRecorder {
 public:
  // Only Write fails; headers and Flush are inherited and still work. Start therefore succeeds, as
  // it writes no body, and the first event or comment meets the error.
  base::Result<void> Write(std::string_view) override { return base::Err("write: broken pipe"); }
};

TEST(SSEWriter, ReportsWriteErrors) {
  GoneRecorder rec;
  auto sw = Start(rec);
  ASSERT_NE(sw, nullptr);
  EXPECT_FALSE(sw->Event("svc", 1, 5));
  EXPECT_FALSE(sw->Raw("", 0, "x"));
  EXPECT_FALSE(sw->Comment("x"));
}

TEST(SSEHeartbeat, SendsKeepalivesAfterEachPeriodUntilTheContextEnds) {
  // Nothing at once: the first keepalive waits one period. A period longer than the test also
  // shows that cancelling ends the wait, or join would not return.
  {
    FlushRecorder rec;
    auto sw = Start(rec);
    ASSERT_NE(sw, nullptr);
    auto [ctx, cancel] = base::Context().WithCancel();
    // The init capture gives the thread its own copy of the context, while sw and rec are used by
    // reference, so the thread has to be joined before the block ends.
    std::thread hb([&, c = ctx] { sw->heartbeat(c, std::chrono::hours(1)); });
    // Flushing first pushes out whatever was written, so an empty Delivered means that no
    // keepalive was written, not just that one was waiting for a flush.
    sw->Flush();
    EXPECT_EQ(rec.Delivered(), "");
    cancel();
    hb.join();
    sw->Flush();
    EXPECT_EQ(rec.Delivered(), "");
  }
  FlushRecorder rec;
  auto sw = Start(rec);
  ASSERT_NE(sw, nullptr);
  auto [ctx, cancel] = base::Context().WithCancel();
  std::thread hb([&, c = ctx] { sw->heartbeat(c, std::chrono::milliseconds(40)); });
  // One keepalive is 13 bytes long, so this waits for 26. More may arrive before the cancel takes
  // effect, which is why the check after the join compares just the first 26 bytes.
  ASSERT_TRUE(eventually([&] {
    sw->Flush();
    return rec.Delivered().size() >= 2 * std::string(": keepalive\n\n").size();
  }));
  cancel();
  hb.join();
  EXPECT_EQ(rec.Delivered().substr(0, 26), ": keepalive\n\n: keepalive\n\n");
}

TEST(SSEHeartbeat, StopsAtTheFirstFailedKeepalive) {
  GoneRecorder rec;
  auto sw = Start(rec);
  ASSERT_NE(sw, nullptr);
  // The first keepalive is due after 5 ms and its write fails. Were the error ignored, the loop
  // would run on and the join below would hang.
  std::thread hb([&] { sw->heartbeat(base::Context(), std::chrono::milliseconds(5)); });
  hb.join();  // returns by itself: the background context never ends
}

TEST(SSEStream, ReachesAClientOverHTTPSAsItIsWritten) {
  httpd::httptest::TestServer server([](httpd::ResponseWriter& w, httpd::Request& r) {
    auto sw = Start(w);
    if (!sw) return httpd::Error(w, "streaming unsupported", 500);
    // Declared after sw, so destroyed before it: on any return the jthread requests stop, which
    // ends the heartbeat's context through st, and joins while the writer still exists.
    std::jthread keepalive([&](std::stop_token st) {
      sw->heartbeat(r.Context().WithStopToken(st), std::chrono::milliseconds(50));
    });
    if (!sw->Raw("hello", 1, "hi")) return;
    // The stream stays open until the client goes.
    (void)r.Context().WaitFor(std::chrono::seconds(10));
  });
  for (const char* proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    // -N stops curl from buffering and -D - puts the response headers before the body on standard
    // output. The 5 s limit cuts the stream while the handler is still in its 10 s wait, so the
    // exit status is not checked here.
    auto got = httpd::httptest::RunCommand(std::string("curl -skN --max-time 5 -D - ") + proto +
                                           " " + server.URL("/events"));
    std::string lower = got.out;
    // HTTP/2 sends header names in lower case and HTTP/1.1 need not, so headers are looked up in a
    // lowered copy. The cast to unsigned char is needed because tolower is undefined for negative
    // values.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(lower.find("content-type: text/event-stream"), std::string::npos) << got.out;
    EXPECT_NE(lower.find("x-accel-buffering: no"), std::string::npos) << got.out;
    // The blank line that ends the headers is part of the pattern, so the event must be the very
    // first thing in the body, with a keepalive right behind it.
    size_t hello = got.out.find("\r\n\r\nid: 1\nevent: hello\ndata: hi\n\n: keepalive\n\n");
    EXPECT_NE(hello, std::string::npos) << got.out;
  }
}

TEST(SSEDetach, FramesWholeEventsAndKeepsAliveWithoutAThreadOfItsOwn) {
  FlushRecorder rec;
  auto st = Detach(rec, std::chrono::milliseconds(60));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(rec.Code, 200);
  EXPECT_EQ(rec.Sent.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(rec.Sent.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(rec.Sent.Get("X-Accel-Buffering"), "no");
  auto& out = *rec.Detached;
  // Events written from several threads at once arrive whole.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // The two data lines make a torn frame visible: if the output of two threads were mixed
      // inside an event, the exact frame searched for below would turn up fewer than 50 times for
      // some t.
      for (int i = 0; i < 50; ++i) ASSERT_TRUE((*st)->Raw("e", 1, std::to_string(t) + "\nx"));
    });
  }
  for (auto& t : writers) t.join();
  std::string body = out.Body();
  for (int t = 0; t < 4; ++t) {
    // For t = 2 the frame is "id: 1\nevent: e\ndata: 2\ndata: x\n\n". Frames are counted instead
    // of comparing the whole body, since the threads interleave freely and keepalives may fall
    // between events.
    std::string frame = "id: 1\nevent: e\ndata: " + std::to_string(t) + "\ndata: x\n\n";
    size_t n = 0;
    for (size_t at = body.find(frame); at != std::string::npos; at = body.find(frame, at + 1)) ++n;
    EXPECT_EQ(n, 50u) << t;
  }
  ASSERT_TRUE((*st)->Event("svc", 0, std::map<std::string, int>{{"n", 1}}));
  EXPECT_TRUE(out.Body().ends_with("event: svc\ndata: {\"n\":1}\n\n"));
  // Quiet now: keepalives follow, one a period.
  size_t quietFrom = out.Body().size();
  // quietFrom marks the end of the body after the last event, so two keepalives in a row from
  // there on come from the stream's own timer.
  ASSERT_TRUE(eventually([&] {
    return out.Body().substr(quietFrom).starts_with(": keepalive\n\n: keepalive\n\n");
  })) << out.Body().substr(quietFrom);
  // Once the client has gone the stream ends, and its writes fail.
  bool told = false;
  (*st)->OnDone([&] { told = true; });
  // told is a plain bool read on the next line, so the callback has to run before Gone returns.
  out.Gone();
  EXPECT_TRUE(told);
  EXPECT_TRUE((*st)->Done());
  EXPECT_FALSE((*st)->Comment("x"));
}

// A stream that carries an event more often than the keepalive period still gets its keepalive
// every period: whoever counts on the comment (a proxy's idle timer, the browser's watchdog)
// sees it whatever else was sent.
TEST(SSEDetach, KeepsAliveEveryPeriodOnABusyStream) {
  FlushRecorder rec;
  auto st = Detach(rec, std::chrono::milliseconds(150));
  ASSERT_TRUE(st) << st.error().message();
  auto& out = *rec.Detached;
  auto start = std::chrono::steady_clock::now();
  // An event goes out about every 10 ms, far below the 150 ms period. A timer that started afresh
  // with each event would never fire here.
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(800)) {
    ASSERT_TRUE((*st)->Raw("tick", 0, "x"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string body = out.Body();
  size_t keepalives = 0;
  for (size_t at = body.find(": keepalive\n\n"); at != std::string::npos;
       at = body.find(": keepalive\n\n", at + 1)) {
    ++keepalives;
  }
  // Five periods passed; a loaded machine may lose one or two of them, never all.
  EXPECT_GE(keepalives, 3u) << body.size();
  // In 800 ms keepalives fall due at 150, 300, 450, 600 and 750 ms. The limit of 6 leaves room for
  // one more if the loop ends late, and catches a stream that sends them too often.
  EXPECT_LE(keepalives, 6u);
  out.Gone();
}

TEST(SSEDetach, LeavesAWriterThatCannotStreamUntouched) {
  struct Case {
    const char* name;
    std::function<void(FlushRecorder&)> prepare;
  } cases[] = {
      {"cannot flush", [](FlushRecorder& r) { r.flushable = false; }},
      {"detached already", [](FlushRecorder& r) { ASSERT_TRUE(r.Detach()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlushRecorder rec;
    // Set before Detach is tried, to show that a refusal comes before any header is changed.
    rec.Header().Set("Cache-Control", "no-store");
    c.prepare(rec);
    auto st = Detach(rec);
    EXPECT_FALSE(st);
    EXPECT_EQ(rec.Header().Get("Cache-Control"), "no-store");
    EXPECT_FALSE(rec.Header().Has("Content-Type"));
  }
}

TEST(SSEDetach, StreamsToClientsOverHTTPSAfterTheHandlerReturned) {
  std::mutex mu;
  std::vector<std::shared_ptr<Stream>> open;
  std::atomic<int> returned{0};
  httpd::httptest::TestServer server([&](httpd::ResponseWriter& w, httpd::Request&) {
    auto st = Detach(w, std::chrono::milliseconds(200));
    if (!st) return httpd::Error(w, "streaming unsupported", 500);
    // The stream is stored before the counter goes up, so a thread that sees the new count finds
    // this request's stream at the back. The shared pointer in open is what the test uses once the
    // handler has returned.
    std::scoped_lock lock(mu);
    open.push_back(*st);
    ++returned;
  });
  for (const char* proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    // Read before curl starts, so that the feed thread waits for the handler of this round and
    // does not pick up the stream of the previous protocol.
    int before = returned;
    // The feed needs its own thread because RunCommand blocks until curl exits, and curl exits
    // when End closes the stream.
    std::thread feed([&] {
      ASSERT_TRUE(eventually([&] { return returned > before; }));
      std::shared_ptr<Stream> st;
      {
        std::scoped_lock lock(mu);
        st = open.back();
      }
      ASSERT_TRUE(st->Raw("hello", 1, "hi"));
      // Each keepalive moves the next one on: once it moves, a keepalive went out.
      auto due = st->keepaliveDue();
      EXPECT_TRUE(eventually([&] { return st->keepaliveDue() != due; }));
      st->End();
    });
    auto got = httpd::httptest::RunCommand(std::string("curl -skN --max-time 60 -D - ") + proto +
                                           " " + server.URL("/events"));
    feed.join();
    EXPECT_EQ(got.status, 0) << "the stream ended by End, not by curl's time-out";
    std::string lower = got.out;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(lower.find("content-type: text/event-stream"), std::string::npos) << got.out;
    // The event, then the keepalives until End (a busy machine may fit in more than one).
    std::string_view hello = "\r\n\r\nid: 1\nevent: hello\ndata: hi\n\n";
    size_t at = got.out.find(hello);
    ASSERT_NE(at, std::string::npos) << got.out;
    // A view into got.out, shortened by 13 bytes for each keepalive. What is left at the end must
    // be empty, so End adds no bytes of its own.
    std::string_view rest = std::string_view(got.out).substr(at + hello.size());
    EXPECT_TRUE(rest.starts_with(": keepalive\n\n")) << got.out;
    while (rest.starts_with(": keepalive\n\n")) rest.remove_prefix(13);
    EXPECT_EQ(rest, "") << got.out;
  }
}

}  // namespace
}  // namespace panel::sse
