#include "internal/events/bus.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace panel::events {

struct Subscription::Subscriber {
  std::set<std::string, std::less<>> topics;  // never holds an empty name
  std::string scope;                          // empty for a subscriber that sees every scope

  std::mutex mu;  // guards queue and onQueued
  std::shared_ptr<const std::function<void()>> onQueued;
  std::condition_variable
      cv;                   // signalled when an event is queued or a waiting receive is cancelled
  std::deque<Event> queue;  // at most Bus::kQueueSize events

  std::atomic<bool> lost{false};
  std::atomic<bool> closed{false};  // the run-once guard of Close

  // Queues ev without waiting; a full queue loses it.
  void offer(const Event& ev) {
    std::shared_ptr<const std::function<void()>> fn;
    {
      std::scoped_lock lock(mu);
      if (queue.size() >= Bus::kQueueSize) {
        lost = true;
        return;
      }
      queue.push_back(ev);
      fn = onQueued;
    }
    cv.notify_all();
    if (fn) (*fn)();
  }

  std::optional<Event> popLocked() {
    if (queue.empty()) return std::nullopt;
    Event ev = std::move(queue.front());
    queue.pop_front();
    return ev;
  }
};

struct Bus::Producer {
  // One start of the producer: its task, whose stop token is the stop signal of that start.
  struct Run {
    std::jthread task;
    std::atomic<bool> finished{false};  // set by the task as its last step
  };

  std::string topic;
  std::chrono::steady_clock::duration every{};
  Sample sample;

  std::mutex mu;  // guards running, current and retired; serialises start and stop
  bool running = false;
  std::unique_ptr<Run> current;
  // Stopped runs whose task may still be finishing a sample; joined once finished, at the next
  // start, or when the producer or the bus goes away.
  std::vector<std::unique_ptr<Run>> retired;

  void stopLocked() {
    if (!running) return;
    running = false;
    current->task.request_stop();
    retired.push_back(std::move(current));
  }
};

std::string OwnerScope(std::string_view owner) {
  return owner.empty() ? std::string(kAdminScope) : std::string(owner);
}

bool ScopeMatches(std::string_view eventScope, std::string_view scope) {
  return eventScope.empty() || scope.empty() || eventScope == scope;
}

// ---- Subscription

Subscription::Subscription(Bus* bus, uint64_t id, std::shared_ptr<Subscriber> sub,
                           std::vector<std::string> topics)
    : bus(bus), id(id), sub(std::move(sub)), topics(std::move(topics)) {}

Subscription::Subscription(Subscription&& other) noexcept
    : bus(std::exchange(other.bus, nullptr)),
      id(other.id),
      sub(std::move(other.sub)),
      topics(std::move(other.topics)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Close();
    bus = std::exchange(other.bus, nullptr);
    id = other.id;
    sub = std::move(other.sub);
    topics = std::move(other.topics);
  }
  return *this;
}

Subscription::~Subscription() { Close(); }

std::optional<Event> Subscription::Receive(const base::Context& ctx,
                                           std::chrono::steady_clock::duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  Subscriber* s = sub.get();
  // Registered before the lock is taken: the callback runs at once when ctx is already cancelled,
  // and it takes the lock itself. The lock is released before the registration ends.
  auto onCancel = ctx.OnCancel([s] {
    std::scoped_lock lock(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lock(s->mu);
  s->cv.wait_until(lock, deadline, [&] { return !s->queue.empty() || ctx.Done(); });
  return s->popLocked();
}

std::optional<Event> Subscription::TryReceive() {
  std::scoped_lock lock(sub->mu);
  return sub->popLocked();
}

bool Subscription::Lost() const { return sub->lost; }

void Subscription::OnQueued(std::function<void()> fn) {
  auto shared = std::make_shared<const std::function<void()>>(std::move(fn));
  std::scoped_lock lock(sub->mu);
  sub->onQueued = std::move(shared);
}

void Subscription::Close() {
  if (!sub || sub->closed.exchange(true)) return;
  bus->closeSubscriber(id, topics);
}

// ---- Bus

Bus::Bus(uint64_t firstAfter) : startID(firstAfter), seq(firstAfter) {}

Bus::~Bus() {
  // A producer's mutex is taken before the bus lock, never inside it.
  std::vector<std::shared_ptr<Producer>> all;
  {
    std::shared_lock lock(mu);
    for (const auto& [topic, p] : producers) all.push_back(p);
  }
  std::vector<std::unique_ptr<Producer::Run>> runs;
  for (const auto& p : all) {
    std::scoped_lock plock(p->mu);
    p->stopLocked();
    for (auto& r : p->retired) runs.push_back(std::move(r));
    p->retired.clear();
  }
  runs.clear();  // joins the tasks, which may be publishing, so without any lock
}

Event Bus::Publish(std::string_view topic, std::string_view scope, std::string data) {
  Event ev{.ID = seq.fetch_add(1) + 1,
           .Topic = std::string(topic),
           .Scope = std::string(scope),
           .Data = std::move(data),
           .At = base::Time::Now()};
  std::vector<std::shared_ptr<Subscription::Subscriber>> receivers;
  {
    std::unique_lock lock(mu);
    auto it = ring.find(topic);
    if (it == ring.end()) it = ring.emplace(ev.Topic, std::deque<Event>{}).first;
    it->second.push_back(ev);
    if (it->second.size() > kRingSize) it->second.pop_front();
    for (const auto& [n, s] : subs)
      if (s->topics.contains(topic) && ScopeMatches(ev.Scope, s->scope)) receivers.push_back(s);
  }
  for (const auto& s : receivers) s->offer(ev);
  return ev;
}

std::pair<Subscription, std::vector<Event>> Bus::Subscribe(const std::vector<std::string>& topics,
                                                           std::string_view scope, uint64_t since) {
  auto sub = std::make_shared<Subscription::Subscriber>();
  for (const auto& t : topics)
    if (!t.empty()) sub->topics.insert(t);
  sub->scope = std::string(scope);

  std::vector<Event> replay;
  uint64_t id;
  {
    std::unique_lock lock(mu);
    id = ++nextID;
    subs.emplace(id, sub);
    if (since != 0) {
      for (const auto& t : sub->topics) {
        auto it = ring.find(t);
        if (it == ring.end()) continue;
        for (const Event& ev : it->second)
          if (ev.ID > since && ScopeMatches(ev.Scope, scope)) replay.push_back(ev);
      }
    }
  }
  std::sort(replay.begin(), replay.end(),
            [](const Event& a, const Event& b) { return a.ID < b.ID; });
  Subscription s(this, id, std::move(sub), topics);
  startProducers(topics);
  return {std::move(s), std::move(replay)};
}

size_t Bus::Subscribers(std::string_view topic) const {
  std::shared_lock lock(mu);
  return std::count_if(subs.begin(), subs.end(),
                       [&](const auto& entry) { return entry.second->topics.contains(topic); });
}

std::vector<Event> Bus::Latest(const std::vector<std::string>& topics,
                               std::string_view scope) const {
  std::vector<Event> out;
  {
    std::shared_lock lock(mu);
    for (const auto& t : topics) {
      auto it = ring.find(t);
      if (it == ring.end()) continue;
      auto hit = std::find_if(it->second.rbegin(), it->second.rend(),
                              [&](const Event& ev) { return ScopeMatches(ev.Scope, scope); });
      if (hit != it->second.rend()) out.push_back(*hit);
    }
  }
  std::sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.ID < b.ID; });
  // A topic named twice must not yield its event twice.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const Event& a, const Event& b) { return a.ID == b.ID; }),
            out.end());
  return out;
}

void Bus::AddProducer(std::string_view topic, std::chrono::steady_clock::duration every,
                      Sample sample) {
  auto p = std::make_shared<Producer>();
  p->topic = std::string(topic);
  p->every = every;
  p->sample = std::move(sample);
  std::shared_ptr<Producer> old;
  {
    std::unique_lock lock(mu);
    auto& slot = producers[p->topic];
    old = std::exchange(slot, p);
  }
  if (old) {
    // The replaced producer must not go on sampling for nobody; its tasks end here.
    std::vector<std::unique_ptr<Producer::Run>> runs;
    {
      std::scoped_lock plock(old->mu);
      old->stopLocked();
      runs = std::move(old->retired);
    }
    runs.clear();
    // Whoever watched the topic keeps a producer.
    std::scoped_lock plock(p->mu);
    if (Subscribers(p->topic) > 0) startLocked(*p);
  }
}

void Bus::closeSubscriber(uint64_t id, const std::vector<std::string>& topics) {
  {
    std::unique_lock lock(mu);
    subs.erase(id);
  }
  stopIdleProducers(topics);
}

std::shared_ptr<Bus::Producer> Bus::producerOf(std::string_view topic) const {
  std::shared_lock lock(mu);
  auto it = producers.find(topic);
  return it == producers.end() ? nullptr : it->second;
}

void Bus::startProducers(const std::vector<std::string>& topics) {
  for (const auto& t : topics) {
    if (auto p = producerOf(t)) {
      std::scoped_lock plock(p->mu);
      startLocked(*p);
    }
  }
}

void Bus::stopIdleProducers(const std::vector<std::string>& topics) {
  for (const auto& t : topics) {
    auto p = producerOf(t);
    if (!p) continue;
    // The count is read under the producer's mutex, which every start takes too: a Subscribe
    // that overlaps this Close either is counted here or starts the producer after this stop.
    std::scoped_lock plock(p->mu);
    if (Subscribers(t) < 1) p->stopLocked();
  }
}

void Bus::startLocked(Producer& p) {
  if (p.running) return;
  std::erase_if(p.retired, [](const auto& r) { return r->finished.load(); });
  p.running = true;
  auto run = std::make_unique<Producer::Run>();
  Producer::Run* r = run.get();
  run->task = std::jthread([this, &p, r](std::stop_token stop) {
    runProducer(p, stop);
    r->finished = true;
  });
  p.current = std::move(run);
}

void Bus::runProducer(Producer& p, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  std::mutex m;  // pairs with cv for the sleeps between samples; guards nothing
  std::condition_variable_any cv;
  auto next = Clock::now();
  while (!stop.stop_requested()) {
    if (auto value = p.sample()) Publish(p.topic, "", std::move(*value));
    std::unique_lock lock(m);
    if (p.every <= Clock::duration::zero()) {
      cv.wait(lock, stop, [] { return false; });
      break;
    }
    // Ticks that fell due while the sample ran are skipped, not caught up.
    next += p.every;
    if (auto now = Clock::now(); next <= now) next += ((now - next) / p.every + 1) * p.every;
    cv.wait_until(lock, stop, next, [] { return false; });
  }
}

}  // namespace panel::events
