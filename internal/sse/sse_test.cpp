#include "internal/sse/sse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "internal/httpd/mux.h"
#include "internal/httpd/test_server.h"

namespace panel::sse {
namespace {

using httpd::httptest::Recorder;

// A recorder that remembers what the client had received at the last flush.
class FlushRecorder : public Recorder {
 public:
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

  bool flushable = true;

 private:
  std::mutex mu;  // guards delivered
  std::string delivered;
};

TEST(SSEStart, PreparesTheStreamAndFlushesAtOnce) {
  FlushRecorder rec;
  rec.Header().Set("Cache-Control", "no-store, private");
  auto sw = Start(rec);
  ASSERT_NE(sw, nullptr);
  EXPECT_EQ(rec.Code, 200);
  EXPECT_EQ(rec.Sent.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(rec.Sent.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(rec.Sent.Get("X-Accel-Buffering"), "no");
  EXPECT_EQ(rec.Sent.Values("Cache-Control").size(), 1u);
  EXPECT_EQ(rec.Body, "");
}

TEST(SSEStart, RefusesAResponseThatCannotFlushAndWritesNothing) {
  FlushRecorder rec;
  rec.flushable = false;
  EXPECT_EQ(Start(rec), nullptr);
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
  sw->Hold();
  ASSERT_TRUE(sw->Raw("", 1, "one"));
  ASSERT_TRUE(sw->Comment("keepalive"));
  EXPECT_EQ(rec.Delivered(), "");
  sw->Flush();
  EXPECT_EQ(rec.Delivered(), "id: 1\ndata: one\n\n: keepalive\n\n");
  ASSERT_TRUE(sw->Raw("", 2, "two"));
  EXPECT_EQ(rec.Delivered(), "id: 1\ndata: one\n\n: keepalive\n\n") << "hold stays on";
}

// A writer whose client has gone.
class GoneRecorder : public FlushRecorder {
 public:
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
  FlushRecorder rec;
  auto sw = Start(rec);
  ASSERT_NE(sw, nullptr);
  auto [ctx, cancel] = base::Context().WithCancel();
  auto started = std::chrono::steady_clock::now();
  std::thread hb([&, c = ctx] { sw->heartbeat(c, std::chrono::milliseconds(40)); });
  // Nothing at once: the first keepalive waits one period.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  sw->Flush();
  EXPECT_EQ(rec.Delivered(), "");
  while (true) {
    sw->Flush();
    if (rec.Delivered().size() >= 2 * std::string(": keepalive\n\n").size()) break;
    ASSERT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  cancel();
  auto cancelled = std::chrono::steady_clock::now();
  hb.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::milliseconds(30));
  EXPECT_EQ(rec.Delivered().substr(0, 26), ": keepalive\n\n: keepalive\n\n");
}

TEST(SSEHeartbeat, StopsAtTheFirstFailedKeepalive) {
  GoneRecorder rec;
  auto sw = Start(rec);
  ASSERT_NE(sw, nullptr);
  std::thread hb([&] { sw->heartbeat(base::Context(), std::chrono::milliseconds(5)); });
  hb.join();  // returns by itself: the background context never ends
}

TEST(SSEStream, ReachesAClientOverHTTPSAsItIsWritten) {
  httpd::httptest::TestServer server([](httpd::ResponseWriter& w, httpd::Request& r) {
    auto sw = Start(w);
    if (!sw) return httpd::Error(w, "streaming unsupported", 500);
    std::jthread keepalive([&](std::stop_token st) {
      sw->heartbeat(r.Context().WithStopToken(st), std::chrono::milliseconds(50));
    });
    if (!sw->Raw("hello", 1, "hi")) return;
    // The stream stays open until the client goes.
    (void)r.Context().WaitFor(std::chrono::seconds(10));
  });
  for (const char* proto : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(proto);
    auto got = httpd::httptest::RunCommand(std::string("curl -skN --max-time 1 -D - ") + proto +
                                           " " + server.URL("/events"));
    std::string lower = got.out;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    EXPECT_NE(lower.find("content-type: text/event-stream"), std::string::npos) << got.out;
    EXPECT_NE(lower.find("x-accel-buffering: no"), std::string::npos) << got.out;
    size_t hello = got.out.find("\r\n\r\nid: 1\nevent: hello\ndata: hi\n\n: keepalive\n\n");
    EXPECT_NE(hello, std::string::npos) << got.out;
  }
}

}  // namespace
}  // namespace panel::sse
