/*
 * Exercises the event bus through its public calls: replay from the ring, scope matching, queue
 * overflow, waiting reads and the life of producers. Publish fills the matching queues before it
 * returns, so tests that publish themselves can check with TryReceive at once; where another
 * thread publishes, they use Receive with a generous timeout that only limits a failure. Every
 * test makes its own bus, so IDs start at 1, and declares it before the subscriptions, which must
 * close before the bus is destroyed.
 */
#include "internal/events/bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace panel::events {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

std::vector<uint64_t> idsOf(const std::vector<Event>& events) {
  std::vector<uint64_t> ids;
  for (const Event& ev : events) ids.push_back(ev.ID);
  return ids;
}

// Takes whatever is queued now, without waiting, in queue order. The topic's ring is untouched, so
// the same events can still be replayed.
std::vector<uint64_t> drain(Subscription& sub) {
  std::vector<uint64_t> ids;
  while (auto ev = sub.TryReceive()) ids.push_back(ev->ID);
  return ids;
}

TEST(EventBus, ReplaysRingEventsAfterSinceInIDOrder) {
  Bus bus;
  for (int i = 0; i < 10; i++) bus.Publish(i % 2 ? "svc" : "job", "", "{}");

  auto [fresh, none] = bus.Subscribe({"svc", "job"}, "", 0);
  EXPECT_TRUE(none.empty());
  // Job events have the odd IDs and svc events the even ones. The rings are read one topic at a
  // time, giving 7, 9 and then 6, 8, 10, so the expected order depends on the final sort by ID.
  auto [resumed, replay] = bus.Subscribe({"job", "svc"}, "", 5);
  EXPECT_EQ(idsOf(replay), (std::vector<uint64_t>{6, 7, 8, 9, 10}));

  // Events after the subscription arrive through the queue, not again in a replay.
  Event live = bus.Publish("svc", "", "{}");
  EXPECT_EQ(drain(resumed), std::vector<uint64_t>{live.ID});
}

TEST(EventBus, RingKeepsTheNewest256EventsOfATopic) {
  Bus bus;
  // Takes ID 1, so that first.ID - 1 below is 1; a since of 0 would turn replay off.
  bus.Publish("svc", "", "{}");
  Event first = bus.Publish("top", "", "1");
  for (int i = 0; i < 256; i++) bus.Publish("top", "", "{}");
  // The topic got 257 events, IDs 2 to 258. The last one pushes out ID 2, which leaves 3 to 258
  // although the request reaches back further.
  auto [sub, replay] = bus.Subscribe({"top"}, "", first.ID - 1);
  ASSERT_EQ(replay.size(), Bus::kRingSize);
  EXPECT_EQ(replay.front().ID, first.ID + 1);
  EXPECT_EQ(replay.back().ID, first.ID + 256);
}

TEST(EventBus, ScopeDecidesWhichSubscribersReceive) {
  // OwnerScope turns an empty owner into the administrators' scope, which equals neither user
  // name. Publishing with the empty owner itself would reach everyone, as the second case shows.
  struct Case {
    const char* name;
    std::string scope;
    bool alice, bob, admin;
  } cases[] = {
      {"addressed to alice", "alice", true, false, true},
      {"empty scope reaches everyone", "", true, true, true},
      {"job without owner stays with administrators", OwnerScope(""), false, false, true},
      {"job owned by bob", OwnerScope("bob"), false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bus bus;
    bus.Publish("svc", "", "{}");  // so that the job event's ID is above 1 and can be replayed
    auto [alice, ra] = bus.Subscribe({"job"}, "alice", 0);
    auto [bob, rb] = bus.Subscribe({"job"}, "bob", 0);
    auto [admin, rc] = bus.Subscribe({"job"}, "", 0);
    Event ev = bus.Publish("job", c.scope, R"({"id":"j1"})");
    EXPECT_EQ(alice.TryReceive().has_value(), c.alice);
    EXPECT_EQ(bob.TryReceive().has_value(), c.bob);
    EXPECT_EQ(admin.TryReceive().has_value(), c.admin);

    // Replay and the newest pictures follow the same rule.
    EXPECT_EQ(bus.Subscribe({"job"}, "alice", ev.ID - 1).second.size(), c.alice ? 1u : 0u);
    // The subscription made here is a temporary that closes at the end of the statement, so it
    // does not pile up on the bus.
    EXPECT_EQ(bus.Subscribe({"job"}, "bob", ev.ID - 1).second.size(), c.bob ? 1u : 0u);
    EXPECT_EQ(bus.Latest({"job"}, "alice").size(), c.alice ? 1u : 0u);
    EXPECT_EQ(bus.Latest({"job"}, "bob").size(), c.bob ? 1u : 0u);
    EXPECT_EQ(bus.Latest({"job"}, "").size(), 1u);
  }
}

TEST(EventBus, SlowSubscriberLosesOverflowAndStaysMarkedLost) {
  Bus bus;
  auto [slow, r1] = bus.Subscribe({"vitals"}, "", 0);
  auto [reader, r2] = bus.Subscribe({"vitals"}, "", 0);
  std::vector<uint64_t> readerIDs;
  // One event more than a queue holds. The reader empties its queue each time and never comes near
  // the limit, while the slow one fills up at 64.
  for (int i = 0; i < 65; i++) {
    bus.Publish("vitals", "", "{}");
    readerIDs.push_back(reader.TryReceive()->ID);
  }
  EXPECT_FALSE(reader.Lost());
  EXPECT_TRUE(slow.Lost());
  std::vector<uint64_t> got = drain(slow);
  ASSERT_EQ(got.size(), Bus::kQueueSize);
  // Overflow drops the newcomer, not the oldest: the slow queue holds events 1 to 64 and has lost
  // the 65th.
  EXPECT_EQ(got, std::vector<uint64_t>(readerIDs.begin(), readerIDs.begin() + 64));

  // Draining makes room, so delivery resumes, but the lost flag is never cleared.
  Event next = bus.Publish("vitals", "", "{}");
  EXPECT_EQ(drain(slow), std::vector<uint64_t>{next.ID});
  EXPECT_TRUE(slow.Lost());
}

TEST(EventBus, LatestGivesNewestMatchingEventPerTopicInIDOrder) {
  Bus bus;
  bus.Publish("fw", "", "1");
  Event svc = bus.Publish("svc", "", "2");
  Event fw = bus.Publish("fw", "", "3");
  bus.Publish("svc", "bob", "4");
  // For alice the newest svc event is ID 2, since ID 4 is addressed to bob, and the newest fw
  // event is ID 3. Naming fw twice must not repeat it, and dash, which has no events, adds
  // nothing.
  EXPECT_EQ(idsOf(bus.Latest({"fw", "svc", "fw", "dash"}, "alice")),
            (std::vector<uint64_t>{svc.ID, fw.ID}));
}

TEST(EventBus, SubscriptionIgnoresEmptyTopicsAndClosesOnce) {
  Bus bus;
  auto [sub, replay] = bus.Subscribe({"", "job"}, "alice", 0);
  auto [other, replay2] = bus.Subscribe({"job"}, "bob", 0);
  EXPECT_EQ(bus.Subscribers(""), 0u);
  EXPECT_EQ(bus.Subscribers("job"), 2u);
  sub.Close();
  // A repeated Close finds the closed flag set and returns; bob's subscription still counts.
  sub.Close();
  EXPECT_EQ(bus.Subscribers("job"), 1u);
  bus.Publish("job", "alice", "{}");
  // The handle keeps its queue after Close, so reading remains possible, but the bus no longer
  // offers it events.
  EXPECT_FALSE(sub.TryReceive().has_value());
}

TEST(EventBus, ReceiveWaitsForAnEventAndEndsWithItsContext) {
  Bus bus;
  auto [sub, replay] = bus.Subscribe({"notify"}, "alice", 0);
  std::thread publisher([&] { bus.Publish("notify", "alice", R"({"title":"hi"})"); });
  // The event may be queued before or during the wait. Receive checks the queue before it sleeps,
  // so neither order loses it.
  auto ev = sub.Receive(base::Context(), hours(1));
  publisher.join();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Data, R"({"title":"hi"})");
  EXPECT_EQ(ev->Topic, "notify");

  auto [ctx, cancel] = base::Context().WithCancel();
  // Cancellation may also come before or during the wait: the wait condition tests the context,
  // and the cancel callback wakes a reader already asleep.
  std::thread canceller(cancel);
  EXPECT_FALSE(sub.Receive(ctx, hours(1)).has_value());
  canceller.join();
}

// A reader that holds no thread is told of each event it gets, after the event is queued, and
// of none of another scope.
TEST(EventBus, OnQueuedTellsTheReaderOfEachEventItGets) {
  Bus bus;
  auto [sub, replay] = bus.Subscribe({"job"}, "alice", 0);
  std::vector<uint64_t> seen;
  // Runs on the publisher's thread inside Publish, here the test's own, so seen is up to date when
  // each Publish returns and needs no lock.
  sub.OnQueued([&, s = &sub] {
    while (auto ev = s->TryReceive()) seen.push_back(ev->ID);
  });
  Event a = bus.Publish("job", "alice", "{}");
  bus.Publish("job", "bob", "{}");
  Event b = bus.Publish("job", "", "{}");
  EXPECT_EQ(seen, (std::vector<uint64_t>{a.ID, b.ID}));
  sub.Close();
  bus.Publish("job", "alice", "{}");
  EXPECT_EQ(seen.size(), 2u);
}

// A producer whose samples count themselves; its period is long, so any sample seen within a
// test's lifetime was taken at a start.
struct CountingProducer {
  // Atomic because the producer's task increments it while the test reads it.
  std::atomic<int> samples{0};
  Bus::Sample sample() {
    return [this]() -> std::optional<std::string> { return std::to_string(++samples); };
  }
};

TEST(EventBus, ProducerStartsWithFirstSubscriberAndStopsWithLast) {
  Bus bus;
  CountingProducer counter;
  bus.AddProducer("top", hours(1), counter.sample());
  EXPECT_EQ(counter.samples, 0);

  auto [first, r1] = bus.Subscribe({"top"}, "", 0);
  // Subscribe registers the subscriber before it starts the producer, so even the very first
  // sample reaches this queue.
  auto ev = first.Receive(base::Context(), seconds(30));
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Data, "1");
  EXPECT_EQ(ev->Scope, "");

  auto [second, r2] = bus.Subscribe({"top"}, "", 0);  // the running producer is not restarted
  first.Close();
  second.Close();
  EXPECT_EQ(bus.Subscribers("top"), 0u);

  // Stopped with the last subscriber: the next one restarts it, and it samples at once rather
  // than an hour later.
  auto [third, r3] = bus.Subscribe({"top"}, "", 0);
  // With since 0 there is no replay, so this event must be a new sample and not the "1" still in
  // the ring. A count of 2 also shows that the second subscriber caused none.
  ev = third.Receive(base::Context(), seconds(30));
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Data, "2");
  EXPECT_EQ(counter.samples, 2);
}

TEST(EventBus, ProducerKeepsSamplingWhileOneSubscriberRemains) {
  Bus bus;
  std::atomic<int> n{0};
  bus.AddProducer("conns", std::chrono::milliseconds(1),
                  [&]() -> std::optional<std::string> { return std::to_string(++n); });
  auto [a, ra] = bus.Subscribe({"conns"}, "", 0);
  auto [b, rb] = bus.Subscribe({"conns"}, "", 0);
  // One subscriber is left, so the idle check must leave the producer running.
  a.Close();
  drain(b);
  // A stopped task could still deliver its last sample; two fresh ones show it still runs.
  for (int i = 0; i < 2; i++) EXPECT_TRUE(b.Receive(base::Context(), seconds(30)).has_value());
}

TEST(EventBus, OverlappingSubscribeAndCloseLeaveWatchedTopicsSampled) {
  Bus bus;
  std::atomic<int> n{0};
  bus.AddProducer("dash", std::chrono::milliseconds(1),
                  [&]() -> std::optional<std::string> { return std::to_string(++n); });
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; t++)
    churn.emplace_back([&] {
      // Each pass subscribes and, as the result is discarded, closes again at once, so the four
      // threads keep starting and stopping the producer.
      for (int i = 0; i < 200; i++) bus.Subscribe({"dash"}, "", 0);
    });
  // Joins in the middle of the churn. A Close that counted no subscribers just before this one
  // registered must not stop the producer afterwards, or the topic would go silent while watched.
  auto [keeper, replay] = bus.Subscribe({"dash"}, "", 0);
  for (auto& t : churn) t.join();
  // Discards samples from the churn and makes room in a queue that may have filled up, so the
  // receives below need samples taken later.
  drain(keeper);
  for (int i = 0; i < 2; i++) EXPECT_TRUE(keeper.Receive(base::Context(), seconds(30)).has_value());
}

}  // namespace
}  // namespace panel::events
