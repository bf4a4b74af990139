// The live event stream through a started panel, as curl receives it: topic selection, the
// per-user stream limit, the opening frames, resumption, the gap frame, keepalives and scopes.

#include "internal/server/jobs/events.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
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

  // curl -N on /app/events in the background, for a test that waits for what it reads.
  std::unique_ptr<httpd::httptest::Follow> follow(const std::string& cookie,
                                                  const std::string& query,
                                                  const std::string& lastID = "") {
    std::string cmd = "curl -skN -i --http1.1 -H " + servertest::shellQuote("Cookie: " + cookie);
    if (!lastID.empty()) cmd += " -H " + servertest::shellQuote("Last-Event-ID: " + lastID);
    cmd += " " + servertest::shellQuote(p.https->URL("/app/events?" + query));
    return std::make_unique<httpd::httptest::Follow>(cmd);
  }

  Panel p;
  std::string admin, alice;
};

TEST_F(EventsPanel, RefusalsAndTheStreamLimit) {
  EXPECT_EQ(p.Do("GET", "/app/events?t=svc", {"-H", "Cookie: " + alice}).status, 400);
  auto none = p.Do("GET", "/app/events?t=", {"-H", "Cookie: " + admin});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "no readable topics requested\n");

  // Four streams of one user are served; a fifth is refused and the four carry on.
  std::vector<std::unique_ptr<httpd::httptest::Follow>> open;
  for (int i = 0; i < 4; ++i) {
    open.push_back(follow(alice, "t=job"));
    ASSERT_TRUE(open.back()->WaitFor("event: hello")) << open.back()->Text();
  }
  auto fifth = p.Do("GET", "/app/events?t=job", {"-H", "Cookie: " + alice});
  EXPECT_EQ(fifth.status, 429);
  EXPECT_EQ(fifth.body, "too many open event streams\n");
  // An administrator's streams count apart.
  auto other = follow(admin, "t=job");
  ASSERT_TRUE(other->WaitFor("event: hello")) << other->Text();
  EXPECT_EQ(p.srv->eventsPage->openStreams("alice"), 4u);
  EXPECT_EQ(p.srv->eventsPage->openStreams("root"), 1u);
  p.srv->events->Publish("job", "alice", R"({"id":"after"})");
  for (size_t i = 0; i < open.size(); ++i)
    EXPECT_TRUE(open[i]->WaitFor(R"({"id":"after"})")) << i << open[i]->Text();
  ASSERT_TRUE(other->WaitFor(R"({"id":"after"})")) << other->Text();

  auto settlesAt = [&](std::string_view user, size_t want) {
    for (auto until = std::chrono::steady_clock::now() + 30s;
         p.srv->eventsPage->openStreams(user) != want && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    return p.srv->eventsPage->openStreams(user);
  };
  // Once the server has seen one go, the next is served in its place, and only one.
  open.front()->Stop();
  ASSERT_EQ(settlesAt("alice", 3), 3u);
  open.front() = follow(alice, "t=job");
  ASSERT_TRUE(open.front()->WaitFor("event: hello")) << open.front()->Text();
  EXPECT_EQ(p.Do("GET", "/app/events?t=job", {"-H", "Cookie: " + alice}).status, 429);
  p.srv->events->Publish("job", "alice", R"({"id":"again"})");
  for (size_t i = 0; i < open.size(); ++i)
    EXPECT_TRUE(open[i]->WaitFor(R"({"id":"again"})")) << i << open[i]->Text();

  // Every slot is given back once the server has seen the clients go.
  for (auto& f : open) f->Stop();
  EXPECT_EQ(settlesAt("alice", 0), 0u);
  EXPECT_EQ(p.srv->eventsPage->openStreams("root"), 1u);
}

TEST_F(EventsPanel, OpeningFramesReplayAndLiveEvents) {
  events::Bus& bus = *p.srv->events;
  events::Event svc = bus.Publish("svc", events::kAdminScope, R"({"n":1})");
  events::Event j1 = bus.Publish("job", "alice", R"({"id":"j1"})");
  bus.Publish("vitals", events::kAdminScope, R"({"v":1})");
  events::Event j2 = bus.Publish("job", "alice", R"({"id":"j2"})");

  // A fresh stream: hello, the current status pictures in ID order, no job events.
  auto freshStream = follow(admin, "t=vitals,svc,job");
  // Keepalives arrive on their own period.
  EXPECT_TRUE(freshStream->WaitFor(": keepalive\n\n")) << freshStream->Text();
  std::string fresh = freshStream->Stop();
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

  // Resumed after the first job event: the second one; the header wins over since.
  auto resumedStream = follow(alice, "t=job&since=" + std::to_string(j2.ID), std::to_string(j1.ID));
  std::string j2Frame = fmt::format("id: {}\nevent: job\ndata: {{\"id\":\"j2\"}}", j2.ID);
  EXPECT_TRUE(resumedStream->WaitFor(j2Frame)) << resumedStream->Text();
  EXPECT_EQ(resumedStream->Stop().find(fmt::format("id: {}\n", j1.ID)), std::string::npos);

  // Live events reach the stream while it is open, by scope. The hello frame comes once the
  // stream has subscribed.
  auto aliceLive = follow(alice, "t=job,notify");
  auto adminLive = follow(admin, "t=job");
  ASSERT_TRUE(aliceLive->WaitFor("event: hello")) << aliceLive->Text();
  ASSERT_TRUE(adminLive->WaitFor("event: hello")) << adminLive->Text();
  bus.Publish("job", "alice", R"({"id":"j3"})");
  bus.Publish("job", "bob", R"({"id":"bob1"})");
  bus.Publish("job", events::OwnerScope(""), R"({"id":"panel1"})");
  bus.Publish("notify", "alice", R"({"title":"hi"})");
  // Each stream carries the events in order: once the last one it may read is in, any event
  // of another scope would have been too.
  EXPECT_TRUE(aliceLive->WaitFor("event: notify\ndata: {\"title\":\"hi\"}")) << aliceLive->Text();
  EXPECT_TRUE(adminLive->WaitFor("panel1")) << adminLive->Text();
  std::string a = aliceLive->Stop();
  std::string ad = adminLive->Stop();
  EXPECT_NE(a.find(R"(data: {"id":"j3"})"), std::string::npos) << a;
  EXPECT_EQ(a.find("bob1"), std::string::npos);
  EXPECT_EQ(a.find("panel1"), std::string::npos);
  EXPECT_NE(ad.find("bob1"), std::string::npos);
}

TEST_F(EventsPanel, GapFrames) {
  // A resume point from before this bus started names an event of an earlier run.
  auto before = follow(alice, "t=job&since=" + std::to_string(p.srv->events->StartID() - 5));
  EXPECT_TRUE(before->WaitFor("event: gap")) << before->Text();
  std::string body = before->Stop();
  size_t hello = body.find("event: hello");
  size_t gap = body.find("event: gap\ndata: {\"reload\":true}\n\n");
  EXPECT_NE(gap, std::string::npos) << body;
  EXPECT_LT(hello, gap);
  // A resume point of this run gets no gap.
  events::Event ev = p.srv->events->Publish("job", "alice", "{}");
  // The gap would come before the first keepalive.
  auto current = follow(alice, "t=job&since=" + std::to_string(ev.ID));
  EXPECT_TRUE(current->WaitFor(": keepalive\n\n")) << current->Text();
  EXPECT_EQ(current->Stop().find("event: gap"), std::string::npos);
}

}  // namespace
}  // namespace panel::server
