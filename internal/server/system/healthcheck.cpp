// The health check page with its schedule form, and the scheduled audit with its notification.

#include "internal/server/system/healthcheck.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

#include "internal/base/strings.h"
#include "internal/httpd/mux.h"
#include "internal/i18n/i18n.h"
#include "internal/server/page_kit.h"
#include "internal/tmpl/tmpl.h"

namespace panel::server {

namespace {

// A form number: decimal, anything else 0.
int64_t healthFormInt(std::string_view s) {
  // from_chars does not skip blanks, so they are trimmed first.
  s = base::TrimSpace(s);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "4x" stops at the x and gives 0, as do an empty text and a
  // number too large for int64_t. A minus sign is accepted, so the result can be negative.
  return ec == std::errc() && ptr == s.data() + s.size() ? v : 0;
}

}  // namespace

// Takes the day of the last run at the scheduled hour as the first candidate and moves on a day at
// a time until a slot lies after that run. With hour 4 and a last run on 2 March at 10:00, 2 March
// 04:00 is not later, so the answer is 3 March 04:00. The result may lie in the past, which is how
// a missed slot is noticed; now matters only when there is no last run.
base::Time nextHealthRun(const config::HealthCheckConfig& hc, base::Time last, base::Time now) {
  if (!hc.Scheduled()) return {};
  if (last.IsZero()) return now.Add(-std::chrono::seconds(60));
  // At() gives the values in effect, not the stored ones: a stored hour of 24 comes back as 4.
  auto [hour, weekday] = hc.At();
  // Calendar days through the C library, so that a day across a change of summer time keeps
  // the wall-clock hour.
  time_t lastT = static_cast<time_t>(last.Unix());
  struct tm day {};
  ::localtime_r(&lastT, &day);
  day.tm_hour = static_cast<int>(hour);
  day.tm_min = 0;
  day.tm_sec = 0;
  // A daily slot is found by the second step and a weekly one by the eighth, so the bound only
  // stops a search for a weekday that never matches.
  for (int i = 0; i < 400; ++i) {
    // mktime rewrites its argument, so it works on a copy; it also fills in tm_wday, which the
    // weekly test reads.
    struct tm cand = day;
    cand.tm_isdst = -1;
    time_t t = ::mktime(&cand);
    // Strictly later, so a run made exactly at its slot is not repeated.
    if (t > lastT && (hc.Schedule == "daily" || cand.tm_wday == weekday)) {
      return base::Time::FromUnix(t).Local();
    }
    day.tm_mday += 1;
    day.tm_isdst = -1;
    struct tm norm = day;
    ::mktime(&norm);  // brings the day back into its month
    // Only the date is taken over, because mktime may have moved the hour if that time does not
    // exist on the day.
    day.tm_year = norm.tm_year;
    day.tm_mon = norm.tm_mon;
    day.tm_mday = norm.tm_mday;
  }
  return {};
}

std::string healthFindingsText(const IntegritySummary& s) {
  return fmt::format(
      "The scheduled system health check reported {} failing and {} warning checks out of {}.",
      s.Fail, s.Warn, s.Total);
}

std::string healthWhen(base::Time t) { return t.IsZero() ? "" : t.Wall(); }

// Sends at most one notification per run. Failures win over warnings, so 2 failing and 3 warning
// checks give one error whose text names both counts. Warnings alone are told only at level
// "warn".
void HealthCheckPage::notifyHealthFindings(const config::HealthCheckConfig& hc,
                                           const IntegritySummary& s) {
  std::string level = hc.NotifyLevel();
  if (level == "never" || !deps.notifyAdmins) return;
  if (s.Fail > 0) {
    deps.notifyAdmins("panel_health", "error", "Health check found problems",
                      healthFindingsText(s) +
                          " Open Maintenance \u2192 Health check to see what and to repair it.");
  } else if (s.Warn > 0 && level == "warn") {
    deps.notifyAdmins(
        "panel_health", "warning", "Health check found warnings",
        healthFindingsText(s) + " Open Maintenance \u2192 Health check for the detail.");
  }
}

// Works from the run record alone: a run from the page also moves the next slot, and several
// missed slots lead to a single audit, since that audit becomes the new last run.
void HealthCheckPage::checkHealthSchedule(base::Time now) {
  // A copy, so the audit and its notification use the same settings even if the form is saved
  // meanwhile.
  config::HealthCheckConfig hc = deps.cfg.Get()->HealthCheck;
  if (!hc.Scheduled()) return;
  base::Time next = nextHealthRun(hc, loadHealthRun(deps.runRecord).RanAt, now);
  if (next.IsZero() || now < next) return;
  IntegrityView v = runHealthAudit(true);
  notifyHealthFindings(hc, v.Summary);
}

void HealthCheckPage::handleHealthCheck(httpd::ResponseWriter& w, httpd::Request& r,
                                        web::Page page) {
  // Stands before the POST branch, so it guards healthScheduleSave too, which makes no check of
  // its own.
  if (!page.IsAdmin) return httpd::Error(w, "forbidden", 403);
  if (r.Method == "POST") return healthScheduleSave(w, r, page);
  auto cat = i18n::For(page.Lang);
  healthRun run = loadHealthRun(deps.runRecord);
  config::HealthCheckConfig hc = deps.cfg.Get()->HealthCheck;
  auto [hour, weekday] = hc.At();
  httpd::Values q = r.URL.Query();
  std::string jobID, jobTitle;
  std::string wanted(base::TrimSpace(q.Get("job")));
  // An unknown job leaves both fields empty and the page is still shown.
  if (auto j = wanted.empty() ? nullptr : deps.jobs.Get(wanted)) {
    jobID = j->ID;
    jobTitle = j->Title;
  }
  tmpl::List weekdays;
  // Days are numbered as in tm_wday, from 0 for Sunday, which is what nextHealthRun compares.
  for (int d = 0; d < 7; ++d) {
    weekdays.push_back(tmpl::Map{{"Value", static_cast<int64_t>(d)},
                                 {"Label", cat->T("health.day." + std::to_string(d))}});
  }
  std::string lastRun = run.RanAt.IsZero() ? "" : healthWhen(run.RanAt.Local());
  page.Title = cat->T("health.title");
  page.Body = tmpl::Map{{"Schedule", hc.Schedule},
                        {"Hour", hour},
                        {"Weekday", weekday},
                        {"NotifyOn", hc.NotifyLevel()},
                        {"Summary", tmpl::Map{{"OK", run.Summary.OK},
                                              {"Warn", run.Summary.Warn},
                                              {"Fail", run.Summary.Fail},
                                              {"Skip", run.Summary.Skip},
                                              {"Total", run.Summary.Total}}},
                        {"LastRun", lastRun},
                        {"LastWasAut", run.Scheduled},
                        {"NextRun", healthWhen(nextHealthRun(hc, run.RanAt, base::Time::Now()))},
                        {"Weekdays", std::move(weekdays)},
                        {"Flash", std::string(base::TrimSpace(q.Get("flash")))},
                        {"Err", std::string(base::TrimSpace(q.Get("err")))},
                        {"JobID", jobID},
                        {"JobTitle", jobTitle}};
  deps.kit.render(w, "healthcheck", page);
}

void HealthCheckPage::healthScheduleSave(httpd::ResponseWriter& w, httpd::Request& r,
                                         const web::Page& page) {
  auto cat = i18n::For(page.Lang);
  std::string schedule(base::TrimSpace(r.PostFormValue("schedule")));
  // Any other word turns the schedule off instead of being refused.
  if (schedule != "daily" && schedule != "weekly") schedule.clear();
  int64_t hour = healthFormInt(r.PostFormValue("hour"));
  int64_t weekday = healthFormInt(r.PostFormValue("weekday"));
  std::string notify = r.PostFormValue("notify_on");
  // Hour, weekday and level are stored without a range check; At() and NotifyLevel() settle what
  // they mean when they are read.
  auto saved = deps.cfg.Update([&](config::Config& c) {
    c.HealthCheck.Schedule = schedule;
    c.HealthCheck.Hour = hour;
    c.HealthCheck.Weekday = weekday;
    c.HealthCheck.NotifyOn = notify;
  });
  if (!saved)
    return deps.kit.redirect(w, r, "/app/healthcheck", "", "", saved.error().message(), "");
  deps.kit.redirect(w, r, "/app/healthcheck", "", cat->T("health.flash.saved"), "", "");
}

}  // namespace panel::server
