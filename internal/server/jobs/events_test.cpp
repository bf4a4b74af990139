// The live event stream through a started panel, as curl receives it: topic selection, the
// per-user stream limit, the opening frames, resumption, the gap frame, keepalives and scopes.

#include "internal/server/jobs/events.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/server_test_fixture.h"

namespace panel::server {
namespace {

using namespace std::chrono_literals;
using servertest::Panel;

TEST(EventsPage, TopicsAUserMayRead) {
  struct Case {
    const char* name;
    const char* t;
    bool admin;
    std::vector<std::string> want;
  } cases[] = {
      {"status topics are for administrators", "svc,job", false, {"job"}},
      {"administrators read them", "svc,job", true, {"svc", "job"}},
      {"blanks and empty pieces", " vitals , ,notify,, ", true, {"vitals", "notify"}},
      {"unknown names", "job,bogus,Job", false, {"job"}},
      {"request order kept", "notify,dash,job", true, {"notify", "dash", "job"}},
      {"nothing readable", "svc,top", false, {}},
      {"empty", "", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(eventTopicsFor(c.t, c.admin), c.want);
  }
}

TEST(EventsPage, ResumePointPrefersTheHeader) {
  struct Case {
    const char* name;
    const char* header;  // "" for none
    const char* url;
    uint64_t want;
  } cases[] = {
      {"header wins", "Last-Event-ID: 40", "/app/events?since=10", 40},
      {"query without header", "", "/app/events?since=10", 10},
      {"bad header means none", "Last-Event-ID: x1", "/app/events?since=10", 0},
      {"trimmed", "", "/app/events?since=%2012%20", 12},
      {"negative", "", "/app/events?since=-5", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = *c.header ? httpd::httptest::NewRequest("GET", c.url, {c.header})
                       : httpd::httptest::NewRequest("GET", c.url, {});
    EXPECT_EQ(lastEventID(*r), c.want);
  }
}

class EventsPanel : public testing::Test {
 protected:
  void SetUp() override {
    p.AddAccount("alice");
    p.AddAccount("bob");
    admin = p.Cookie("root", "admin");
    alice = p.Cookie("alice", "user");
    // Short keepalives, and no producers: the test publishes what the streams carry.
    p.srv->eventsPage =
        std::make_unique<EventsPage>(EventsPageDeps{.bus = *p.srv->events, .keepalive = 300ms});
  }

  // curl -N on /app/events for up to secs seconds in the background; the headers and body.
  std::future<std::string> stream(const std::string& cookie, const std::string& query, double secs,
                                  const std::string& lastID = "") {
    std::string cmd = "curl -skN -i --http1.1 --max-time " + std::to_string(secs) + " -H " +
                      servertest::shellQuote("Cookie: " + cookie);
    if (!lastID.empty()) cmd += " -H " + servertest::shellQuote("Last-Event-ID: " + lastID);
    cmd += " " + servertest::shellQuote(p.https->URL("/app/events?" + query));
    return std::async(std::launch::async, [cmd] { return httpd::httptest::RunCommand(cmd).out; });
  }

  Panel p;
  std::string admin, alice;
};

TEST_F(EventsPanel, RefusalsAndTheStreamLimit) {
  EXPECT_EQ(p.Do("GET", "/app/events?t=svc", {"-H", "Cookie: " + alice}).status, 400);
  auto none = p.Do("GET", "/app/events?t=", {"-H", "Cookie: " + admin});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "no readable topics requested\n");

  std::vector<std::future<std::string>> open;
  for (int i = 0; i < 4; ++i) open.push_back(stream(alice, "t=job", 5));
  // Until the four streams hold their slots (a loaded machine starts curl slowly).
  for (int i = 0; i < 40 && p.srv->eventsPage->streamSlotTake("alice"); ++i) {
    p.srv->eventsPage->streamSlotRelease("alice");
    std::this_thread::sleep_for(100ms);
  }
  auto fifth = p.Do("GET", "/app/events?t=job", {"-m", "10", "-H", "Cookie: " + alice});
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth.body, "too many open event streams\n");
  // Another user's streams count apart.
  EXPECT_TRUE(p.srv->eventsPage->streamSlotTake("bob"));
  p.srv->eventsPage->streamSlotRelease("bob");
  for (auto& f : open) EXPECT_NE(f.get().find("event: hello"), std::string::npos);
  // Every slot came back when the streams ended.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(p.srv->eventsPage->streamSlotTake("alice"));
  EXPECT_FALSE(p.srv->eventsPage->streamSlotTake("alice"));
}

TEST_F(EventsPanel, OpeningFramesReplayAndLiveEvents) {
  events::Bus& bus = *p.srv->events;
  events::Event svc = bus.Publish("svc", events::kAdminScope, R"({"n":1})");
  events::Event j1 = bus.Publish("job", "alice", R"({"id":"j1"})");
  bus.Publish("vitals", events::kAdminScope, R"({"v":1})");
  events::Event j2 = bus.Publish("job", "alice", R"({"id":"j2"})");

  // A fresh stream: hello, the current status pictures in ID order, no job events.
  std::string fresh = stream(admin, "t=vitals,svc,job", 3).get();
  std::string lower = fresh;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_NE(lower.find("content-type: text/event-stream"), std::string::npos) << fresh;
  EXPECT_NE(lower.find("cache-control: no-cache"), std::string::npos);
  EXPECT_NE(lower.find("x-accel-buffering: no"), std::string::npos);
  size_t hello = fresh.find("event: hello\ndata: {\"version\":\"");
  size_t first = fresh.find(fmt::format("id: {}\nevent: svc\ndata: {{\"n\":1}}\n\n", svc.ID));
  // The panel's own vitals sampler may have replaced the published picture by a newer one.
  size_t second = fresh.find("\nevent: vitals\n");
  EXPECT_NE(hello, std::string::npos);
  EXPECT_LT(hello, first);
  EXPECT_LT(first, second);
  EXPECT_NE(second, std::string::npos);
  EXPECT_EQ(fresh.find("event: job"), std::string::npos);
  EXPECT_EQ(fresh.find("event: gap"), std::string::npos);
  // Keepalives arrive on their own period.
  EXPECT_NE(fresh.find(": keepalive\n\n"), std::string::npos);

  // Resumed after the first job event: the second one; the header wins over since.
  std::string resumed =
      stream(alice, "t=job&since=" + std::to_string(j2.ID), 3, std::to_string(j1.ID)).get();
  EXPECT_EQ(resumed.find(fmt::format("id: {}\n", j1.ID)), std::string::npos);
  EXPECT_NE(resumed.find(fmt::format("id: {}\nevent: job\ndata: {{\"id\":\"j2\"}}", j2.ID)),
            std::string::npos)
      << resumed;

  // Live events reach the stream while it is open, by scope.
  std::future<std::string> aliceLive = stream(alice, "t=job,notify", 2);
  std::future<std::string> adminLive = stream(admin, "t=job", 2);
  std::this_thread::sleep_for(800ms);
  bus.Publish("job", "alice", R"({"id":"j3"})");
  bus.Publish("job", "bob", R"({"id":"bob1"})");
  bus.Publish("job", events::OwnerScope(""), R"({"id":"panel1"})");
  bus.Publish("notify", "alice", R"({"title":"hi"})");
  std::string a = aliceLive.get();
  std::string ad = adminLive.get();
  EXPECT_NE(a.find(R"(data: {"id":"j3"})"), std::string::npos) << a;
  EXPECT_NE(a.find("event: notify\ndata: {\"title\":\"hi\"}"), std::string::npos);
  EXPECT_EQ(a.find("bob1"), std::string::npos);
  EXPECT_EQ(a.find("panel1"), std::string::npos);
  EXPECT_NE(ad.find("bob1"), std::string::npos);
  EXPECT_NE(ad.find("panel1"), std::string::npos);
}

TEST_F(EventsPanel, GapFrames) {
  // A resume point from before this bus started names an event of an earlier run.
  std::string body =
      stream(alice, "t=job&since=" + std::to_string(p.srv->events->StartID() - 5), 2).get();
  size_t hello = body.find("event: hello");
  size_t gap = body.find("event: gap\ndata: {\"reload\":true}\n\n");
  EXPECT_NE(gap, std::string::npos) << body;
  EXPECT_LT(hello, gap);
  // A resume point of this run gets no gap.
  events::Event ev = p.srv->events->Publish("job", "alice", "{}");
  body = stream(alice, "t=job&since=" + std::to_string(ev.ID), 2).get();
  EXPECT_EQ(body.find("event: gap"), std::string::npos);
}

}  // namespace
}  // namespace panel::server
