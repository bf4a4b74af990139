#pragma once
// The live event stream of the interface ("/app/events?t=svc,vitals&since=41"): one server-sent
// event stream per browser, held by one of its tabs, over the topics its pages watch. A stream
// opens with a
// "hello" naming the panel's build, then what the bus still holds after the resume point and the
// current picture of each status topic, then live events; a keepalive comment goes out
// every 25 s, and a "gap" frame tells the page it missed events (a queue that overflowed, or a
// resume point from before the panel's last start). Status topics are for administrators; each
// user holds four streams at most and a fifth is refused with 429, the four left as they are:
// the tabs of one browser share one stream (the page script elects the tab that holds it), so
// only streams from elsewhere count against the limit. A stream holds no thread: the bus's
// publishers write into it.
//
//   EventsPage events({.bus = bus});
//   events.handleEvents(w, r, session);

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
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
inline constexpr size_t kMaxEventStreams = 4;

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

  // The streams user holds open.
  size_t openStreams(std::string_view user);

 private:
  struct Feed;
  bool forwardEvent(sse::Stream& sw, const events::Subscription& sub, const events::Event& ev);
  // Counts one more stream of user; false, and nothing counted, when the user holds
  // kMaxEventStreams already.
  bool streamSlotTake(const std::string& user);
  void streamSlotRelease(const std::string& user);

  EventsPageDeps deps;
  std::mutex streamMu;  // guards streamCount
  // The open streams of each user that holds any.
  std::map<std::string, size_t, std::less<>> streamCount;
};

}  // namespace panel::server
