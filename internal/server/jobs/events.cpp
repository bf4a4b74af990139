#include "internal/server/jobs/events.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <mutex>
#include <set>
#include <span>

#include "internal/base/strings.h"
#include "internal/codec/codec.h"
#include "internal/httpd/mux.h"
#include "internal/server/version.h"

namespace panel::server {
namespace {

constexpr std::array<std::string_view, 9> kKnownTopics = {"svc",  "vitals", "top", "conns", "mailq",
                                                          "dash", "fw",     "job", "notify"};
// The status topics: administrators only, and each stream opens with their newest picture.
constexpr std::array<std::string_view, 7> kStatusTopics = {"svc",   "vitals", "top", "conns",
                                                           "mailq", "dash",   "fw"};

bool isIn(std::string_view t, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), t) != set.end();
}

uint64_t parseID(std::string_view text) {
  text = base::TrimSpace(text);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

struct helloData {
  std::string Version;
  template <class V>
  void fields(V& v) {
    v("Version", Version, "", {.json = "version"});
  }
};

constexpr std::string_view kGap = R"({"reload":true})";

}  // namespace

std::vector<std::string> eventTopicsFor(std::string_view t, bool admin) {
  std::vector<std::string> out;
  while (!t.empty()) {
    size_t comma = t.find(',');
    std::string_view piece = base::TrimSpace(t.substr(0, comma));
    t = comma == std::string_view::npos ? std::string_view() : t.substr(comma + 1);
    if (piece.empty()) continue;
    if (!admin && isIn(piece, kStatusTopics)) continue;
    if (!isIn(piece, kKnownTopics)) continue;
    out.emplace_back(piece);
  }
  return out;
}

uint64_t lastEventID(const httpd::Request& r) {
  std::string header = r.Header.Get("Last-Event-ID");
  if (!header.empty()) return parseID(header);
  return parseID(r.URL.Query().Get("since"));
}

std::vector<events::Event> openingEvents(const events::Bus& bus,
                                         const std::vector<std::string>& topics,
                                         std::string_view scope,
                                         std::vector<events::Event> replay) {
  std::vector<std::string> status;
  for (const std::string& t : topics)
    if (isIn(t, kStatusTopics)) status.push_back(t);
  std::set<uint64_t> have;
  for (const events::Event& ev : replay) have.insert(ev.ID);
  if (!status.empty()) {
    for (events::Event& ev : bus.Latest(status, scope))
      if (!have.contains(ev.ID)) replay.push_back(std::move(ev));
  }
  std::sort(replay.begin(), replay.end(),
            [](const events::Event& a, const events::Event& b) { return a.ID < b.ID; });
  return replay;
}

// A detached stream and its subscription. The bus's publishers push into it; nothing waits.
struct EventsPage::Feed {
  Feed(EventsPage* page, std::string user, std::shared_ptr<sse::Stream> st,
       events::Subscription sub)
      : page(page), user(std::move(user)), st(std::move(st)), sub(std::move(sub)) {}

  EventsPage* page;
  std::string user;
  std::shared_ptr<sse::Stream> st;
  std::mutex mu;  // one writer at a time, so events keep their order
  events::Subscription sub;
  std::atomic<bool> stopped{false};

  // Forwards what is queued. Runs on publishers' threads.
  void pump() {
    std::scoped_lock lock(mu);
    while (!stopped) {
      std::optional<events::Event> ev = sub.TryReceive();
      if (!ev || !page->forwardEvent(*st, sub, *ev)) return;
    }
  }
  // When the stream has ended: maybe inside a write of pump, so without mu.
  void stop() {
    if (stopped.exchange(true)) return;
    sub.Close();
    page->streamSlotRelease(user);
  }
};

bool EventsPage::streamSlotTake(const std::string& user) {
  std::scoped_lock lock(streamMu);
  size_t& n = streamCount[user];
  if (n >= kMaxEventStreams) return false;
  ++n;
  return true;
}

void EventsPage::streamSlotRelease(const std::string& user) {
  std::scoped_lock lock(streamMu);
  auto it = streamCount.find(user);
  if (it == streamCount.end()) return;
  if (--it->second == 0) streamCount.erase(it);
}

size_t EventsPage::openStreams(std::string_view user) {
  std::scoped_lock lock(streamMu);
  auto it = streamCount.find(user);
  return it == streamCount.end() ? 0 : it->second;
}

void EventsPage::handleEvents(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s) {
  std::vector<std::string> topics = eventTopicsFor(r.URL.Query().Get("t"), s.IsAdmin());
  if (topics.empty()) return httpd::Error(w, "no readable topics requested", 400);
  if (!streamSlotTake(s.User)) return httpd::Error(w, "too many open event streams", 429);
  auto st = sse::Detach(w, deps.keepalive);
  if (!st) {
    streamSlotRelease(s.User);
    return httpd::Error(w, "streaming unsupported", 500);
  }
  // Administrators subscribe with the empty scope and so receive every user's events.
  std::string scope = s.IsAdmin() ? "" : s.User;
  uint64_t since = lastEventID(r);
  auto [sub, replay] = deps.bus.Subscribe(topics, scope, since);
  auto feed = std::make_shared<Feed>(this, s.User, *st, std::move(sub));
  // The slot and the subscription are given back once the client leaves, the server stops or a
  // write fails; the stream holds the feed until then.
  (*st)->OnDone([feed] { feed->stop(); });
  {
    std::scoped_lock lock(feed->mu);
    sse::Stream& out = **st;
    if (!out.Event("hello", 0, helloData{.Version = BuildVersion()})) return;
    // A resume point at or below the bus's start names an event of an earlier run: whatever
    // came after it is gone, and the page must reload what it shows.
    if (since > 0 && since <= deps.bus.StartID()) {
      if (!out.Raw("gap", 0, kGap)) return;
    }
    for (const events::Event& ev : openingEvents(deps.bus, topics, scope, std::move(replay)))
      if (!out.Raw(ev.Topic, ev.ID, ev.Data)) return;
  }
  feed->sub.OnQueued([weak = std::weak_ptr<Feed>(feed)] {
    if (auto f = weak.lock()) f->pump();
  });
  feed->pump();  // what came while the stream opened
}

bool EventsPage::forwardEvent(sse::Stream& sw, const events::Subscription& sub,
                              const events::Event& ev) {
  if (!sw.Raw(ev.Topic, ev.ID, ev.Data)) return false;
  if (sub.Lost() && !sw.Raw("gap", 0, kGap)) return false;
  return true;
}

}  // namespace panel::server
