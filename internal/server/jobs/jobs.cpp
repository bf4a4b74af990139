/*
 * Answers the requests for the job history, the notification tray and single jobs, taking jobs and
 * logs from the manager afresh for each request. Everything below "/app/jobs/" enters through
 * handleJobs, which splits the path and passes the request on; access is decided from the session
 * and the job's owner, partly there and partly in the handler. Log text is cut to the caller's
 * level before it leaves, both as plain text and as a stream. A live stream outlives its request:
 * JobFollow sends what is new, registers itself on the job's wake signal and is kept alive by that
 * registration. The history, the detail page and the feed share small helpers that depend only on
 * their arguments.
 */
#include "internal/server/jobs/jobs.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "internal/base/strings.h"
#include "internal/codec/json.h"
#include "internal/httpd/mux.h"
#include "internal/job/logview.h"
#include "internal/migration/runs.h"
#include "internal/notify/notify.h"
#include "internal/server/accounts/account_pick.h"
#include "internal/server/facts.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"
#include "internal/server/userprefs.h"
#include "internal/tmpl/json.h"

namespace panel::server {
namespace {

using W = httpd::ResponseWriter;
using R = httpd::Request;

// The closing slash is part of the prefix, so what remains after removing it starts with the job
// ID or action name.
constexpr std::string_view kPrefix = "/app/jobs/";

void notFound(W& w) { httpd::Error(w, "404 page not found", 404); }
void forbidden(W& w) { httpd::Error(w, "forbidden", 403); }

// A decimal resume point; 0 when missing or not a number.
uint64_t parseOffset(std::string_view text) {
  text = base::TrimSpace(text);
  uint64_t v = 0;
  // from_chars skips no blanks, hence the trim, and stops at the first foreign character, hence
  // the check of the end: " 12 " gives 12, while "12x", "-5" and a number too large for 64 bits
  // give 0.
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

// The feed's answer: the entries and the server's clock, which the tray measures ages by.
struct feedReply {
  std::vector<feedJob> Jobs;
  int64_t Now = 0;

  template <class V>
  void fields(V& v) {
    v("Jobs", Jobs, "", {.json = "jobs"});
    v("Now", Now, "", {.json = "now"});
  }
};

// Which jobs an owner filter keeps: "all" every job, "mine" those without an owner and the
// administrator's own, any other value the jobs of exactly that user.
bool filterMatches(std::string_view filter, std::string_view admin, const job::Info& j) {
  // An empty filter counts as "all"; handleJobsDelete relies on this when the form names no user.
  if (filter.empty() || filter == "all") return true;
  if (filter == "mine") return j.Owner.empty() || j.Owner == admin;
  return j.Owner == filter;
}

// Empty pieces are kept: "" gives one empty piece and "a/" gives "a" and "". The result therefore
// has at least one element, and callers may read parts[0] but must test it for emptiness.
std::vector<std::string> splitPath(std::string_view rest) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = rest.find('/', start);
    parts.emplace_back(rest.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

}  // namespace

std::string jobDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // duration_cast cuts towards zero, so half a second is added first: 1.5s becomes 2 and 1.4s
  // becomes 1.
  int64_t secs = duration_cast<seconds>(d + milliseconds(500)).count();
  // Negative durations are rounded as their positive mirror: adding half a second to -1.5s
  // directly would give -1, this gives -2.
  if (d < nanoseconds(0)) secs = -duration_cast<seconds>(-d + milliseconds(500)).count();
  // The sign comes from the rounded value, so -0.4s prints as "0s" and not "-0s".
  std::string sign = secs < 0 ? "-" : "";
  secs = std::abs(secs);
  // 3665 seconds split into 1 hour, 1 minute and 5 seconds: "1h1m5s".
  int64_t h = secs / 3600, m = secs % 3600 / 60, s = secs % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, s);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, s);
  return fmt::format("{}{}s", sign, s);
}

JobRow jobRow(const job::Info& info, base::Time now) {
  JobRow row;
  row.ID = info.ID;
  row.Title = info.Title;
  row.Result = info.Result;
  // The substitute name is for display only; filters and access checks read info.Owner, where
  // empty means no owner.
  row.Owner = info.Owner.empty() ? "admin" : info.Owner;
  row.Started = info.Started.Wall(base::Clock::Seconds);
  row.Running = job::Active(info.State);
  // A job that is no longer active but has no finish time is also measured up to now, as a zero
  // end would make the duration meaningless.
  base::Time end = row.Running || info.Finished.IsZero() ? now : info.Finished;
  row.Duration = jobDuration(end.Sub(info.Started));
  return row;
}

// The result is consulted last: a warning shows only once the job is neither failed, queued nor
// running.
std::string jobStatusText(const job::Info& info) {
  if (info.State == job::kFailed) return info.Err.empty() ? "Failed" : info.Err;
  if (info.State == job::kQueued) return "Queued\u2026";
  if (info.State == job::kRunning) return "Running\u2026";
  if (info.Result == "warning") return "Completed with warnings";
  return "Done";
}

JobPaging paginateJobs(size_t total, int64_t requested) {
  JobPaging p;
  // Rounds up, and an empty history still has one page. The clamp below needs that, since its
  // upper bound must not lie under 1.
  p.pages = std::max<size_t>(1, (total + kJobsPerPage - 1) / kJobsPerPage);
  // With 60 jobs and page 9 requested, pages is 3, page becomes 3, and the rows run from 50 up to
  // but not including 60.
  p.page = static_cast<size_t>(std::clamp<int64_t>(requested, 1, static_cast<int64_t>(p.pages)));
  p.start = std::min(total, (p.page - 1) * kJobsPerPage);
  p.end = std::min(total, p.start + kJobsPerPage);
  return p;
}

bool jobNotifVisible(base::Time cutoff, base::Time clearedAt, const job::Info& info) {
  // Must come first: an unfinished job may carry no finish time, and the cutoff comparison would
  // then hide it.
  if (job::Active(info.State)) return true;
  if (info.Finished < cutoff) return false;
  return clearedAt.IsZero() || info.Finished > clearedAt;
}

JobLevelView jobLevelView(std::string_view level, std::string_view logFormat) {
  JobLevelView v;
  v.ShowLog = level != job::kLevelStatus;
  v.CanRaw = level == job::kLevelRaw;
  // The stored preference counts only at the raw level, where it can reduce the detail to short;
  // at other levels the level itself is the format.
  v.LogFmt = v.CanRaw && logFormat == job::kLevelShort ? std::string(job::kLevelShort)
                                                       : std::string(level);
  return v;
}

void JobsPage::handleJobsPage(W& w, R& r, web::Page page) {
  std::string level = job::jobLogLevel(page.User, page.IsAdmin);
  if (r.Method == "POST") return saveJobsSettings(w, r, level, page);
  model::UserPrefs prefs = userPrefs(deps.store, page.User);
  JobsView view;
  view.IsAdmin = page.IsAdmin;
  view.Filter = "all";
  if (page.IsAdmin) {
    // Only administrators choose a filter; for others the parameter is ignored and the owner test
    // below limits the list.
    std::string f(base::TrimSpace(r.URL.Query().Get("user")));
    if (!f.empty()) view.Filter = f;
  }
  base::Time now = base::Time::Now();
  std::vector<JobRow> rows;
  for (const job::Info& j : deps.jobs.AllJobs()) {
    bool keep = page.IsAdmin ? filterMatches(view.Filter, page.User, j) : j.Owner == page.User;
    if (keep) rows.push_back(jobRow(j, now));
  }
  int64_t requested = atoiDefault(r.URL.Query().Get("page"), 1);
  JobPaging p = paginateJobs(rows.size(), requested);
  // paginateJobs keeps start <= end <= rows.size(), so both iterators are valid even for an empty
  // list.
  view.Jobs.assign(rows.begin() + static_cast<std::ptrdiff_t>(p.start),
                   rows.begin() + static_cast<std::ptrdiff_t>(p.end));
  JobLevelView lv = jobLevelView(level, prefs.LogFormat);
  view.ShowLog = lv.ShowLog;
  view.LogFmt = lv.LogFmt;
  view.CanRaw = lv.CanRaw;
  view.LogFormat = prefs.LogFormat;
  view.NotifyOn = !prefs.NotificationsOff;
  view.JobModalOn = !prefs.JobModalOff;
  view.Page = static_cast<int64_t>(p.page);
  view.Pages = static_cast<int64_t>(p.pages);
  // The neighbours are not clamped: a single page gives 0 and 2, so they are meaningful only when
  // compared with Page and Pages.
  view.PrevPage = view.Page - 1;
  view.NextPage = view.Page + 1;
  view.Total = static_cast<int64_t>(rows.size());
  view.ActiveTab = tabOf(r, "history", {"history", "av", "settings"});
  if (page.IsAdmin) {
    // When the account names can't be had, the page is still rendered, with an empty list.
    if (auto names = deps.accounts.accountNames()) {
      PickerNames picked = pickerNames(std::move(*names));
      view.Accounts = std::move(picked.names);
      view.AccountsMany = picked.many;
    }
  }
  pageNotice(r, page);
  page.Body = tmpl::FromJSON(codec::TemplateData(view));
  deps.kit.render(w, "jobs", page);
}

void JobsPage::saveJobsSettings(W& w, R& r, std::string_view level, const web::Page& page) {
  // The whole record is loaded and changed in place, so that settings this form doesn't carry,
  // such as the time the tray was cleared, survive the save.
  model::UserPrefs prefs = userPrefs(deps.store, page.User);
  // Browsers leave an unticked checkbox out of the form, so a missing value means off.
  prefs.NotificationsOff = r.FormValue("notifications") != "on";
  // Below the raw level these two fields are not read, and the stored values stay instead of being
  // reset by their absence.
  if (level == job::kLevelRaw) {
    prefs.LogFormat = r.FormValue("log_format") == "short" ? "short" : "";
    prefs.JobModalOff = r.FormValue("job_modal") != "on";
  }
  // The preferences stay as they were when the save fails; the page says nothing of it.
  (void)state::Save(deps.store, kUserPrefsKind, page.User, prefs);
  deps.kit.redirect(w, r, "/app/jobs", "settings", "Preferences saved.", "", "");
}

bool JobsPage::canViewJob(const auth::Session& s, std::string_view id) const {
  // Administrators pass even for an unknown ID, so callers must still handle a job that doesn't
  // exist.
  if (s.IsAdmin()) return true;
  std::string owner;
  if (auto j = deps.jobs.Get(id)) {
    owner = j->Owner;
  } else if (auto info = deps.jobs.JobInfo(id)) {
    owner = info->Owner;
  } else {
    return false;
  }
  // The test for an empty owner keeps jobs without an owner from matching a session with an empty
  // user name.
  return !owner.empty() && owner == s.User;
}

void JobsPage::handleJobs(W& w, R& r, const auth::Session& s) {
  std::string_view rest = r.URL.Path;
  if (!rest.starts_with(kPrefix)) return notFound(w);
  rest.remove_prefix(kPrefix.size());
  std::vector<std::string> parts = splitPath(rest);
  if (parts.size() == 1 && !parts[0].empty()) {
    // The fixed names are tested before job IDs and so take precedence. A GET of "delete" falls
    // through and is looked up as a job ID.
    if (parts[0] == "feed") return handleJobsFeed(w, r, s);
    if (parts[0] == "clear") return handleJobsClear(w, r, s);
    if (parts[0] == "delete" && r.Method == "POST") return handleJobsDelete(w, r, s);
    if (r.Method == "GET") return handleJobDetail(w, r, s, parts[0]);
    return notFound(w);
  }
  if (parts.size() == 2 && !parts[0].empty()) {
    if (parts[1] == "stream") {
      // streamJob makes no access check of its own, so it has to happen here; serveJobLog does its
      // own.
      if (!canViewJob(s, parts[0])) return forbidden(w);
      return streamJob(w, r, parts[0], job::jobLogLevel(s.User, s.IsAdmin()));
    }
    if (parts[1] == "log") return serveJobLog(w, r, s, parts[0]);
    return notFound(w);
  }
  if (parts.size() == 3 && parts[0] == "ref" && !parts[1].empty() && parts[2] == "log") {
    if (!s.IsAdmin()) return forbidden(w);
    std::optional<std::string> text = deps.jobs.RefLog(parts[1]);
    // A log that exists but is empty answers 200 with no text; only a missing one gives 404.
    return serveJobText(w, text ? *text : "", text.has_value());
  }
  notFound(w);
}

void JobsPage::serveJobLog(W& w, R& r, const auth::Session& s, std::string_view id) {
  if (!canViewJob(s, id)) return forbidden(w);
  std::optional<std::string> text = deps.jobs.Log(id);
  std::string level = job::jobLogLevel(s.User, s.IsAdmin());
  // A user may ask for less detail than the level allows, never for more.
  std::string asked(base::TrimSpace(r.URL.Query().Get("fmt")));
  bool known = asked == job::kLevelRaw || asked == job::kLevelShort || asked == job::kLevelStatus;
  if (known && job::levelRank(asked) <= job::levelRank(level)) level = asked;
  if (!text) return serveJobText(w, "", false);
  serveJobText(w, job::projectLog(*text, level, deps.jobs.JobResult(id)), true);
}

void JobsPage::handleJobDetail(W& w, R& r, const auth::Session& s, std::string_view id) {
  std::optional<job::Info> info = deps.jobs.JobInfo(id);
  if (!info) return notFound(w);
  // Another user's job gets the same 404 as an unknown ID, unlike the log and the stream, which
  // answer 403.
  if (!s.IsAdmin() && (info->Owner.empty() || info->Owner != s.User)) return notFound(w);
  web::Page page = deps.kit.appPageFor(&r, s, "jobs", "Job " + std::string(id));
  JobRow row = jobRow(*info, base::Time::Now());
  std::string level = job::jobLogLevel(s.User, s.IsAdmin());
  JobLevelView lv = jobLevelView(level, userPrefs(deps.store, s.User).LogFormat);
  JobDetailView view;
  view.ID = info->ID;
  view.Title = info->Title;
  view.Result = info->Result;
  view.Owner = row.Owner;
  view.Started = row.Started;
  view.Duration = row.Duration;
  view.Status = jobStatusText(*info);
  view.Running = row.Running;
  view.IsAdmin = s.IsAdmin();
  view.ShowLog = lv.ShowLog;
  view.LogFmt = lv.LogFmt;
  // The run is what follows the lane prefix in Ref; once the job has ended the field stays empty.
  if (row.Running && info->Ref.starts_with(migration::kRunLane))
    view.StopRun = info->Ref.substr(migration::kRunLane.size());
  page.Body = tmpl::FromJSON(codec::TemplateData(view));
  deps.kit.render(w, "job_detail", page);
}

void JobsPage::handleJobsFeed(W& w, R&, const auth::Session& s) {
  model::UserPrefs prefs = userPrefs(deps.store, s.User);
  base::Time now = base::Time::Now();
  std::vector<feedJob> list;
  // The switch drops only the job entries; the notifier's events below are listed either way.
  if (!prefs.NotificationsOff) {
    base::Time cutoff = now.Add(-std::chrono::hours(24));
    for (const job::Info& j : deps.jobs.AllJobs()) {
      // Unlike in the history, administrators don't get other users' jobs here, only their own and
      // those without an owner.
      bool mine = j.Owner == s.User || (s.IsAdmin() && j.Owner.empty());
      if (!mine || !jobNotifVisible(cutoff, prefs.NotificationsClearedAt, j)) continue;
      list.push_back({.ID = j.ID,
                      .Title = j.Title,
                      .Result = j.Result,
                      .Status = jobStatusText(j),
                      .Running = job::Active(j.State),
                      .Fin = j.Finished.IsZero() ? 0 : j.Finished.Unix()});
    }
  }
  for (const notify::notifyEvent& n : deps.notifier.notifyLog(s.User).Events) {
    // Jobs and notifications share one list, and the prefix marks the IDs of the latter.
    list.push_back({.ID = "n-" + n.ID,
                    .Title = n.Title,
                    .Result = n.Kind,
                    .Status = n.Body,
                    .Running = false,
                    .Fin = n.Time.Unix()});
  }
  writeJSON(w, feedReply{.Jobs = std::move(list), .Now = now.Unix()});
}

void JobsPage::handleJobsClear(W& w, R& r, const auth::Session& s) {
  // Clearing changes what the tray shows: a plain link or image must not do it.
  if (r.Method != "POST") {
    w.Header().Set("Allow", "POST");
    return httpd::Error(w, "method not allowed", 405);
  }
  model::UserPrefs prefs = userPrefs(deps.store, s.User);
  // No job is deleted: jobNotifVisible hides those finished up to this moment, and running ones
  // stay in the tray.
  prefs.NotificationsClearedAt = base::Time::Now();
  // Failed saves leave the tray as it was; the answer is the same.
  (void)state::Save(deps.store, kUserPrefsKind, s.User, prefs);
  (void)deps.notifier.ClearLog(s.User);
  writeJSONText(w, 0, R"({"ok":true})");
}

void JobsPage::handleJobsDelete(W& w, R& r, const auth::Session& s) {
  if (!s.IsAdmin()) return forbidden(w);
  (void)r.ParseForm();
  std::vector<std::string> ids;
  if (r.PostForm.Get("all") == "1") {
    std::string filter(base::TrimSpace(r.PostForm.Get("user")));
    for (const job::Info& j : deps.jobs.AllJobs())
      if (!job::Active(j.State) && filterMatches(filter, s.User, j)) ids.push_back(j.ID);
  } else if (const std::vector<std::string>* posted = r.PostForm.Find("id")) {
    for (const std::string& id : *posted) {
      // Running jobs are skipped. An ID that Get doesn't find is passed on to Delete and counted
      // in the answer.
      if (auto j = deps.jobs.Get(id); j && !j->Done()) continue;
      ids.push_back(id);
    }
  }
  deps.jobs.Delete(ids);
  writeJSONText(w, 0, fmt::format(R"({{"deleted":{}}})", ids.size()));
}

void serveJobText(W& w, std::string_view text, bool found) {
  // Headers have to be set before WriteHeader sends them.
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  if (!found) {
    w.WriteHeader(404);
    (void)w.Write("No log available.");
    return;
  }
  w.WriteHeader(200);
  (void)w.Write(text);
}

base::Result<void> emitJobLines(sse::Stream& sw, const job::Job::LogSlice& slice,
                                std::string_view level) {
  // Lines and Next run in parallel. Hidden lines send nothing, so identifiers may jump: with Next
  // 5, 6, 7 and the second line hidden, the client sees 5 and 7. The first failed send ends the
  // batch.
  for (size_t i = 0; i < slice.Lines.size(); ++i) {
    std::optional<std::string> line = job::streamLine(slice.Lines[i], level);
    if (!line) continue;
    TRY(sw.Raw("", slice.Next[i], sseSafe(*line)));
  }
  return {};
}

namespace {

// A job's live log on a detached stream: each change of the job wakes the next step, which
// sends what came since the last one; nothing waits in between.
class JobFollow : public std::enable_shared_from_this<JobFollow> {
 public:
  // Create it with make_shared only: step calls shared_from_this, which needs an owning
  // shared_ptr.
  JobFollow(std::shared_ptr<sse::Stream> st, std::shared_ptr<job::Job> j, std::string level,
            size_t offset)
      : st(std::move(st)), j(std::move(j)), level(std::move(level)), offset(offset) {}

  void step() {
    std::scoped_lock lock(mu);
    // Each pass sends one snapshot and then registers for the next change. If OnClose returns
    // false, no wake-up is counted on and the loop takes a new snapshot at once. Returning without
    // a registration drops the last reference and so ends the follower.
    for (;;) {
      job::Job::LogSlice slice = j->Snapshot(offset, /*live=*/true);
      if (!emitJobLines(*st, slice, level)) return;
      // Checked after the lines are sent, so the last output of a job arrives before its "done"
      // event.
      if (!job::Active(slice.State)) {
        std::string done = slice.State;
        if (!slice.Err.empty()) done += ": " + slice.Err;
        (void)st->Raw("done", 0, sseSafe(done));
        st->End();
        return;
      }
      // lastState starts empty, so the first pass over an active job reports its state; later
      // passes do so only on a change.
      if (slice.State != lastState) {
        if (!st->Raw("state", 0, slice.State)) return;
        lastState = slice.State;
      }
      // Total also covers lines the level hides, so they are not read again on the next pass.
      offset = slice.Total;
      if (st->Done()) return;
      // The job closes its signal under its own lock: the step that reads it runs elsewhere.
      if (slice.Wake->OnClose([self = shared_from_this()] { sse::Post([self] { self->step(); }); }))
        return;
    }
  }

 private:
  std::mutex mu;  // guards the steps
  std::shared_ptr<sse::Stream> st;
  std::shared_ptr<job::Job> j;
  // Fixed when the stream opens; a later change of the user's level affects only new streams.
  const std::string level;
  size_t offset;
  std::string lastState;
};

}  // namespace

void JobsPage::streamJob(W& w, R& r, std::string_view id, std::string_view level) {
  // Only jobs that Get finds can be streamed; one known only through JobInfo answers 404 here.
  // This check precedes Detach, while an ordinary error answer is still possible.
  std::shared_ptr<job::Job> j = deps.jobs.Get(id);
  if (!j) return notFound(w);
  auto st = sse::Detach(w, deps.keepalive);
  if (!st) return httpd::Error(w, "streaming unsupported", 500);
  size_t offset = parseOffset(r.Header.Get("Last-Event-ID"));
  // The first step runs here, within the request. The temporary pointer ends with this statement,
  // and from then on the registered callback holds the follower.
  std::make_shared<JobFollow>(*st, std::move(j), std::string(level), offset)->step();
}

}  // namespace panel::server
