/*
 * Serves the reboot page, where a reboot can be started now, set for a moment, made recurring or
 * cancelled. A GET gathers the current settings, any pending reboot and the preflight rows into a
 * view and renders it. A POST goes through rebootAction, which picks a handler by the form's
 * action and gets back a pair of success text and error text. That pair travels in the query of a
 * 303 redirect, and the GET that follows shows it. Arming, saving and cancelling are left to
 * deps.reboots.
 */
#include "internal/server/system/sysreboot.h"

#include <cctype>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/codec/json.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/server/page_kit.h"
#include "internal/tmpl/json.h"

namespace panel::server {
namespace {

constexpr std::string_view kRebootURL = "/app/sysreboot";

std::string rebootField(httpd::Request& r, std::string_view name) {
  return std::string(base::TrimSpace(r.FormValue(std::string(name))));
}

// A whole number in decimal with an optional sign; nothing when text is not one.
std::optional<int64_t> rebootNumber(std::string_view text) {
  // The empty check must come first, as front() on an empty view is undefined.
  bool sign = !text.empty() && (text.front() == '-' || text.front() == '+');
  std::string_view digits = sign ? text.substr(1) : text;
  // Twelve digits stay far below the int64_t limit, so the loop cannot overflow. A lone sign
  // leaves no digits and is refused here too.
  if (digits.empty() || digits.size() > 12) return std::nullopt;
  int64_t n = 0;
  for (char c : digits) {
    // The cast matters because isdigit is undefined for negative char values, which bytes beyond
    // ASCII can have.
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // For "-15" the loop builds 15 and the sign is applied here; "+15" gives 15.
  return text.front() == '-' ? -n : n;
}

tmpl::Value rebootBody(const RebootView& v) {
  nlohmann::ordered_json j = codec::TemplateData(v);
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const web::ImpactRow& r : v.Preflight)
    rows.push_back({{"Label", r.Label}, {"Count", r.Count}, {"Href", r.Href}});
  // Sets the rows under the keys Label, Count and Href, in place of whatever TemplateData gave for
  // Preflight.
  j["Preflight"] = std::move(rows);
  return tmpl::FromJSON(j);
}

}  // namespace

void RebootPage::handleSysReboot(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  if (r.Method == "POST") return rebootAction(w, r);
  page.Title = i18n::For(page.Lang)->T("reboot.title");
  httpd::Values q = r.URL.Query();
  RebootView v = rebootView();
  v.Flash = q.Get("flash");
  v.Err = q.Get("err");
  page.Body = rebootBody(v);
  deps.kit.render(w, "sysreboot", page);
}

void RebootPage::rebootAction(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!r.ParseForm()) return httpd::Error(w, "bad form", 400);
  std::string action = r.FormValue("action");
  // first carries the success text and second the error. An action that matches no branch leaves
  // both empty, and the redirect then goes to the bare page.
  RebootNotice n;
  if (action == "reboot-now") {
    n = armRebootNow(r);
  } else if (action == "schedule-once") {
    n = armRebootAt(r);
  } else if (action == "cancel-once") {
    deps.reboots.cancelRebootOnce();
    n.first = "Scheduled reboot cancelled.";
  } else if (action == "recurring-save") {
    n = saveRecurringReboot(r);
  } else if (action == "recurring-cancel") {
    if (auto done = deps.reboots.cancelRecurringReboot(); done) {
      n.first = "Recurring reboot disabled.";
    } else {
      n.second = done.error().message();
    }
  }
  std::string url(kRebootURL);
  // An error takes precedence over a success text. Both are escaped because they hold spaces and
  // may hold characters that would end the query value.
  if (!n.second.empty()) {
    url += "?err=" + httpd::QueryEscape(n.second);
  } else if (!n.first.empty()) {
    url += "?flash=" + httpd::QueryEscape(n.first);
  }
  httpd::Redirect(w, r, url, 303);
}

RebootNotice RebootPage::armRebootNow(httpd::Request& r) {
  int64_t delay = rebootNumber(rebootField(r, "delay")).value_or(0);
  if (delay < 0 || delay > reboot::kMaxDelayMinutes)
    return {"", "Delay must be between 0 and 1440 minutes."};
  // A delay of 0 becomes "--on-active=3s", which leaves a moment for the redirect to reach the
  // browser; 15 becomes "15min". The wording is built from the same number, so the two must change
  // together.
  std::string value = delay == 0 ? "3s" : fmt::format("{}min", delay);
  std::string wording = delay == 0 ? "in a few seconds" : fmt::format("in {} minute(s)", delay);
  bool force = r.FormValue("force") == "1";
  if (auto armed = deps.reboots.armRebootOnce("--on-active=" + value, force, "Reboot " + wording);
      !armed)
    return {"", armed.error().message()};
  return {"Reboot scheduled " + wording + ". Cancel below if this was a mistake.", ""};
}

RebootNotice RebootPage::armRebootAt(httpd::Request& r) {
  std::string date = rebootField(r, "date"), time = rebootField(r, "time");
  std::optional<std::time_t> at = reboot::localMoment(date, time);
  if (!at) return {"", "Pick a valid date and time."};
  std::time_t now = std::chrono::system_clock::to_time_t(deps.ops.now());
  // Compared in seconds: at 12:00:30 a choice of 12:01 is 30 away and refused, while 12:02 is 90
  // away and accepted. A past moment gives a negative difference and is refused as well.
  if (*at - now < 60) return {"", "Pick a time at least a minute in the future."};
  bool force = r.FormValue("force") == "1";
  std::string when = date + " " + time;
  // The typed text goes into the calendar expression, not the parsed moment, so localMoment must
  // have accepted it first. The form's "2030-05-01" and "04:30" become "2030-05-01 04:30:00".
  if (auto armed =
          deps.reboots.armRebootOnce("--on-calendar=" + when + ":00", force, "Reboot on " + when);
      !armed)
    return {"", armed.error().message()};
  return {"Reboot scheduled for " + when + ".", ""};
}

// A bad frequency or time of day is refused with a message, whereas a bad weekday or day of month
// silently falls back to a default. Nothing is saved until the checks have passed.
RebootNotice RebootPage::saveRecurringReboot(httpd::Request& r) {
  config::RebootConfig want;
  want.Freq = rebootField(r, "freq");
  want.Time = rebootField(r, "rtime");
  want.Weekday = rebootNumber(rebootField(r, "weekday")).value_or(0);
  want.Dom = rebootNumber(rebootField(r, "dom")).value_or(1);
  if (want.Freq != "daily" && want.Freq != "weekly" && want.Freq != "monthly")
    return {"", "Pick a schedule frequency."};
  if (!reboot::parseClock(want.Time)) return {"", "Pick a valid time of day."};
  // Day 28 is the last one that every month has. A larger value becomes 1 rather than 28, so 31 is
  // saved as the first of the month.
  if (want.Dom < 1 || want.Dom > 28) want.Dom = 1;
  if (want.Weekday < 0 || want.Weekday > 6) want.Weekday = 0;
  if (auto saved = deps.reboots.saveRecurringReboot(want); !saved)
    return {"", saved.error().message()};
  return {"Recurring reboot saved.", ""};
}

RebootView RebootPage::rebootView() {
  // Copied, so the fields below come from one state of the settings.
  config::RebootConfig c = deps.cfg.Get()->Reboot;
  RebootView v;
  v.PendingWhen = deps.reboots.rebootOncePending();
  v.PendingOnce = !v.PendingWhen.empty();
  v.Preflight = rebootPreflight();
  v.Recurring = c.Recurring;
  // Blank settings get a default for the form, here and in the next line; this changes the view
  // and not the stored configuration.
  v.Freq = base::TrimSpace(c.Freq).empty() ? "weekly" : c.Freq;
  v.Time = base::TrimSpace(c.Time).empty() ? "04:00" : c.Time;
  v.Weekday = c.Weekday;
  v.Dom = c.Dom <= 0 ? 1 : c.Dom;
  // Asked for only while the recurring reboot is on; otherwise the field keeps its initial value.
  if (v.Recurring) v.RecurringNext = deps.reboots.rebootNextElapse();
  v.Uptime = deps.ops.uptime();
  v.KernelVer = deps.ops.kernelRelease();
  return v;
}

// Collects what the administrator should know before rebooting. A row is added only for a count
// above zero, so an empty result means nothing to report. Labels are message keys, not finished
// text.
std::vector<web::ImpactRow> RebootPage::rebootPreflight() {
  std::vector<web::ImpactRow> rows;
  int64_t running = 0;
  for (const job::Info& j : deps.jobs.AllJobs())
    if (j.State == job::kRunning) ++running;
  if (running > 0) rows.push_back({"reboot.pre.jobs", running, ""});
  std::vector<updates::UpdatePkg> pkgs = deps.ops.listUpgradable();
  int64_t security = 0;
  for (const updates::UpdatePkg& p : pkgs)
    if (p.Security) ++security;
  // At most one row comes from the updates, security ones first: 12 packages with 3 security fixes
  // give a security count of 3, and 12 without any give an updates count of 12.
  if (security > 0) {
    rows.push_back({"reboot.pre.security", security, ""});
  } else if (!pkgs.empty()) {
    rows.push_back({"reboot.pre.updates", static_cast<int64_t>(pkgs.size()), ""});
  }
  return rows;
}

}  // namespace panel::server
