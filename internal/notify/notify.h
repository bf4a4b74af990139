#pragma once
// Notification dispatch: the short messages (level, title, body) that the panel addresses to
// one user. Every notification has a category, and each user switches categories on in their
// profile; a wanted notification is appended to the user's feed (state kind "notifications",
// the newest 50), published on the event topic "notify" for that user, and mailed when the
// profile has an e-mail address and the mailer is on. Delivery runs in the caller's task; no
// failure reaches the caller, failures are logged.
//
// The Notifier is the logic behind the application object's notifyUser and notifyAdmins and
// its job-finish and scan-completion hooks:
//
//   notify::Notifier notifier(*stateStore, cfgStore, bus);
//   jobs.SetOnFinish([&](const job::Job& j) { notifier.onJobFinish(j.Info()); });
//   notifier.notifyAdmins("disk_low", "warning", "Disk almost full", "/ has 4% free.");

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/config/config.h"
#include "internal/events/bus.h"
#include "internal/job/job.h"
#include "internal/model/user.h"
#include "internal/state/state.h"

namespace panel::notify {

// Notifications a user's feed keeps.
inline constexpr size_t kFeedSize = 50;

// One notification, in a user's feed and (as JSON keyed by field name) on the "notify" topic.
struct notifyEvent {
  std::string ID;    // creation time in nanoseconds since the epoch, base 36
  std::string Kind;  // level: "info", "warning", "error" or "critical"
  std::string Title;
  std::string Body;
  base::Time Time;

  template <class V>
  void fields(V& v) {
    v("ID", ID, "id");
    v("Kind", Kind, "kind");
    v("Title", Title, "title");
    v("Body", Body, "body");
    v("Time", Time, "time");
  }
};

// Kind "notifications", named by the user: the feed, oldest first.
struct notifyLog {
  std::vector<notifyEvent> Events;

  template <class V>
  void fields(V& v) {
    v("Events", Events, "events");
  }
};

// Kind "notifystate", record "panelstarts": Unix times of recent panel starts, oldest first.
struct panelStartLog {
  std::vector<int64_t> Times;

  template <class V>
  void fields(V& v) {
    v("Times", Times, "times");
  }
};

// Kind "notifystate", record "ports": the listening ports seen by the last check.
struct portSet {
  std::vector<std::string> Ports;

  template <class V>
  void fields(V& v) {
    v("Ports", Ports, "ports");
  }
};

// The profile switch of a category; false for a name that is not a category.
bool notifyEnabled(const model::Notifications& n, std::string_view category);

// A posted form's value by field name.
using FormValue = std::function<std::string(std::string_view)>;
// Set the six account-user switches, or the sixteen administrator switches: each becomes true
// exactly when its field is "on"; the switches of the other form stay as they are.
void applyUserNotify(model::Notifications& n, const FormValue& form);
void applyAdminNotify(model::Notifications& n, const FormValue& form);

// The body of the "job" event of a finished job: {"id":...,"title":...,"state":...}.
std::string jobEventData(const job::Info& info);

class Notifier {
 public:
  // All three must outlive the notifier.
  Notifier(state::Store& store, const config::Store& cfg, events::Bus& bus);
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Delivers one notification to user (the first administrator, or "root" when there is none,
  // for an empty name) when the user's profile has the category switched on.
  void notifyUser(std::string_view user, std::string_view category, std::string_view level,
                  std::string_view title, std::string_view body);
  // notifyUser for every administrator, each by their own switches.
  void notifyAdmins(std::string_view category, std::string_view level, std::string_view title,
                    std::string_view body);
  // The user's feed; empty when missing or unreadable.
  notify::notifyLog notifyLog(std::string_view user) const;
  // Empties the user's feed (the job feed's "clear"), in step with deliveries.
  base::Result<void> ClearLog(std::string_view user);

  // The job manager's finish hook: announces the job on the topic "job" to its owner (to
  // administrators only when it has none) and reports a failed job to its owner or, without
  // one, to every administrator.
  void onJobFinish(const job::Info& info);
  // What a finished antivirus scan reports (after its schedule has been updated): infected
  // files to the scan's owner (the first administrator when it has none) and to every
  // administrator.
  void onScanComplete(std::string_view owner, int64_t infected);

 private:
  state::Store& store;
  const config::Store& cfg;
  events::Bus& bus;
  // Serialises the load, append and save of feeds (and their clearing), so that two
  // notifications arriving together both land.
  std::mutex feedMu;
};

}  // namespace panel::notify
