#pragma once
// The live event stream of every browser tab ("/app/events?t=svc,vitals&since=41"): one
// server-sent event stream per tab over the topics its components watch. A stream opens with a
// "hello" naming the panel's build, then what the bus still holds after the resume point and
// the current picture of each status topic, then live events; a keepalive comment goes out
// every 25 s, and a "gap" frame tells the page it missed events (a queue that overflowed, or a
// resume point from before the panel's last start). Status topics are for administrators; each
// user may hold four streams at once. A stream holds no thread: the bus's publishers write
// into it.
//
//   EventsPage events({.bus = bus});
//   events.handleEvents(w, r, session);

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/session.h"
#include "internal/events/bus.h"
#include "internal/httpd/http.h"
#include "internal/sse/sse.h"

namespace panel::server {

// Streams one user may hold open at once.
inline constexpr int kMaxEventStreams = 4;

// The topics of t (comma separated; blanks and empty pieces dropped) that the user may read, in
// request order: status topics only for administrators, unknown names never.
std::vector<std::string> eventTopicsFor(std::string_view t, bool admin);
// The resume point: "Last-Event-ID" when present and not empty, else the query's since;
// 0 when missing or not a decimal number.
uint64_t lastEventID(const httpd::Request& r);
// The first events of a stream: the replay, plus the newest event of each selected status topic
// not already in it, in ascending ID order.
std::vector<events::Event> openingEvents(const events::Bus& bus,
                                         const std::vector<std::string>& topics,
                                         std::string_view scope, std::vector<events::Event> replay);

struct EventsPageDeps {
  events::Bus& bus;
  // The period of the keepalive comments.
  std::chrono::steady_clock::duration keepalive = sse::kHeartbeatPeriod;
};

class EventsPage {
 public:
  explicit EventsPage(EventsPageDeps deps) : deps(deps) {}

  // "/app/events".
  void handleEvents(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

  // A stream slot of user: false when the user already holds kMaxEventStreams.
  bool streamSlotTake(std::string_view user);
  void streamSlotRelease(std::string_view user);

 private:
  struct Feed;
  bool forwardEvent(sse::Stream& sw, const events::Subscription& sub, const events::Event& ev);

  EventsPageDeps deps;
  std::mutex streamMu;  // guards streamCount
  std::map<std::string, int, std::less<>> streamCount;
};

}  // namespace panel::server
