#pragma once
// The in-process event bus behind every live update of the web interface. Publishers hand it an
// event on a named topic, addressed to one user or to everyone; subscribers (one per open browser
// event stream) receive the events of their topics through a small queue of their own. The bus
// keeps the newest 256 events of every topic, so that a reconnecting stream can resume after the
// last event it saw and a new one can show the current picture at once, and it runs the periodic
// samplers ("producers") of polled topics only while at least one subscriber watches the topic.
//
// Scopes. An event's scope names the user it is addressed to; a subscriber's scope is its user
// name, or empty for an administrator, who sees every scope. An event reaches a subscriber when
// either scope is empty or both are equal. An event with an empty scope therefore reaches every
// subscriber of its topic; an event that belongs to nobody but must stay with administrators (the
// "job" event of a job without an owner) is published with kAdminScope, which no user name can
// equal, so that only subscribers with an empty scope receive it. OwnerScope picks the scope for
// an owner that may be empty.
//
//   auto [sub, replay] = bus.Subscribe({"job", "notify"}, user, lastSeenID);
//   for (const Event& ev : replay) send(ev);
//   while (!ctx.Done())
//     if (auto ev = sub.Receive(ctx, std::chrono::seconds(25))) send(*ev);

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"

namespace panel::events {

// The scope of events meant for administrators only. It holds a colon, which a system user name
// cannot, so no account's subscription matches it; administrators subscribe with an empty scope
// and receive it.
inline constexpr std::string_view kAdminScope = ":admin";

// The scope for an event that belongs to owner: the owner's name, or kAdminScope when there is
// no owner.
std::string OwnerScope(std::string_view owner);

// Whether an event with eventScope reaches a subscriber (or a request) with scope.
bool ScopeMatches(std::string_view eventScope, std::string_view scope);

// One published event, copied by value.
struct Event {
  // Bus-wide sequence number, rising by one with every event whatever its topic: the first event
  // of a bus gets firstAfter + 1 (see Bus::Bus); 0 is never an event's ID.
  uint64_t ID = 0;
  std::string Topic;
  std::string Scope;
  // The payload, already encoded as one line of JSON; empty for none.
  std::string Data;
  base::Time At;  // when it was published
};

class Bus;

// A subscriber's handle: its queue of events and its lost flag. Closing it (or destroying it)
// removes the subscriber and stops producers nobody watches any more. It must be closed before
// the bus goes away.
class Subscription {
 public:
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // The next queued event, waiting up to timeout for one; nothing when the time passes or ctx
  // ends first.
  std::optional<Event> Receive(const base::Context& ctx,
                               std::chrono::steady_clock::duration timeout);
  // The next queued event without waiting.
  std::optional<Event> TryReceive();
  // Whether an event was ever dropped because the queue was full. Once set it stays set.
  bool Lost() const;
  // Has fn run after every event queued from now on, on the publisher's thread with no lock
  // held, for a reader that holds no thread: fn drains the queue with TryReceive. fn must not
  // block; it may run on several threads at once.
  void OnQueued(std::function<void()> fn);
  // Removes the subscriber; only the first call acts.
  void Close();

  struct Subscriber;  // implementation detail, shared with the bus

 private:
  friend class Bus;
  Subscription(Bus* bus, uint64_t id, std::shared_ptr<Subscriber> sub,
               std::vector<std::string> topics);

  Bus* bus = nullptr;
  uint64_t id = 0;
  std::shared_ptr<Subscriber> sub;
  std::vector<std::string> topics;  // as passed to Subscribe, for stopping producers on close
};

class Bus {
 public:
  // Events kept per topic.
  static constexpr size_t kRingSize = 256;
  // Events a subscriber's queue holds before further ones are lost.
  static constexpr size_t kQueueSize = 64;

  // A producer's sampler: the value to publish (JSON text), or nothing when there is nothing new.
  using Sample = std::function<std::optional<std::string>()>;

  // IDs start after firstAfter. The panel passes its start time in microseconds, so that IDs
  // keep rising across restarts and a browser resuming from an earlier run can be told so.
  explicit Bus(uint64_t firstAfter = 0);
  // Stops every producer and waits for their tasks.
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Stores the event in its topic's ring and offers it to every matching subscriber without
  // waiting: a subscriber whose queue is full loses it (and gets its lost flag set).
  Event Publish(std::string_view topic, std::string_view scope, std::string data);

  // Subscribes to topics (empty names are skipped) with scope, and starts their producers. With
  // since above 0 the second member holds the ring's events after since that match, in ascending
  // ID order; every later event arrives through the subscription's queue, none twice.
  std::pair<Subscription, std::vector<Event>> Subscribe(const std::vector<std::string>& topics,
                                                        std::string_view scope, uint64_t since);

  // The firstAfter the bus was made with: a resume point at or below it (and above 0) names an
  // event of an earlier run.
  uint64_t StartID() const { return startID; }

  // The number of live subscribers of topic, whatever their scope.
  size_t Subscribers(std::string_view topic) const;

  // For each of topics, its newest ring event that matches scope, in ascending ID order.
  std::vector<Event> Latest(const std::vector<std::string>& topics, std::string_view scope) const;

  // Registers the producer of topic, replacing (and stopping) an earlier one. It starts with the
  // first subscriber of the topic: it samples at once and then every period, publishing each
  // value it returns with an empty scope, until the last subscriber closes. sample may run twice
  // at once for a moment when a producer restarts while its stopped task finishes a sample.
  void AddProducer(std::string_view topic, std::chrono::steady_clock::duration every,
                   Sample sample);

  struct Producer;  // implementation detail

 private:
  friend class Subscription;
  void closeSubscriber(uint64_t id, const std::vector<std::string>& topics);
  std::shared_ptr<Producer> producerOf(std::string_view topic) const;
  void startProducers(const std::vector<std::string>& topics);
  void stopIdleProducers(const std::vector<std::string>& topics);
  // Starts p unless it runs; the caller holds p's mutex.
  void startLocked(Producer& p);
  void runProducer(Producer& p, std::stop_token stop);

  const uint64_t startID;
  std::atomic<uint64_t> seq;  // the last event ID handed out

  // Guards subs, nextID, ring and producers. A producer's mutex may be held while it is taken,
  // never the other way round.
  mutable std::shared_mutex mu;
  std::map<uint64_t, std::shared_ptr<Subscription::Subscriber>> subs;
  uint64_t nextID = 0;  // the last subscriber number handed out
  std::map<std::string, std::deque<Event>, std::less<>> ring;
  // Shared so that a producer looked up under the lock stays valid after a replacement.
  std::map<std::string, std::shared_ptr<Producer>, std::less<>> producers;
};

}  // namespace panel::events
