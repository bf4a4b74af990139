#pragma once
// The jobs pages: the section page "/app/jobs" (history, paging and the user's job
// preferences), and everything under "/app/jobs/": the feed behind the notification tray,
// clearing the tray, deleting finished jobs, one job's detail page, its log as text at the
// caller's level, its live log stream, and the latest log of a lane. Account users see their
// own jobs only and their logs at the level their plan allows; administrators see every job in
// full.
//
//   JobsPage page({.store = store, .jobs = jobs, .kit = kit, ...});
//   page.handleJobs(w, r, session);  // "/app/jobs/..."

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/session.h"
#include "internal/base/time.h"
#include "internal/httpd/http.h"
#include "internal/job/job.h"
#include "internal/job/manager.h"
#include "internal/sse/sse.h"
#include "internal/state/state.h"
#include "internal/web/page.h"

namespace panel::notify {
class Notifier;
}  // namespace panel::notify

namespace panel::server {

class AccountFacts;
class PageKit;

// Jobs per page of the history.
inline constexpr size_t kJobsPerPage = 25;

// One row of the history.
struct JobRow {
  std::string ID, Title, Owner, Started, Duration, Result;
  bool Running = false;

  template <class V>
  void fields(V& v) {
    v("ID", ID, "");
    v("Title", Title, "");
    v("Owner", Owner, "");
    v("Started", Started, "");
    v("Duration", Duration, "");
    v("Result", Result, "");
    v("Running", Running, "");
  }
};

// The body of the template "jobs".
struct JobsView {
  bool IsAdmin = false;
  std::string Filter;
  // The filter's accounts while a select lists them (see pickerNames).
  std::vector<std::string> Accounts;
  bool AccountsMany = false;
  std::vector<JobRow> Jobs;
  bool ShowLog = false;
  std::string LogFmt;
  bool CanRaw = false;
  std::string LogFormat;
  bool NotifyOn = false;
  bool JobModalOn = false;
  int64_t Page = 1, Pages = 1, PrevPage = 0, NextPage = 2, Total = 0;
  std::string ActiveTab;

  template <class V>
  void fields(V& v) {
    v("IsAdmin", IsAdmin, "");
    v("Filter", Filter, "");
    v("Accounts", Accounts, "");
    v("AccountsMany", AccountsMany, "");
    v("Jobs", Jobs, "");
    v("ShowLog", ShowLog, "");
    v("LogFmt", LogFmt, "");
    v("CanRaw", CanRaw, "");
    v("LogFormat", LogFormat, "");
    v("NotifyOn", NotifyOn, "");
    v("JobModalOn", JobModalOn, "");
    v("Page", Page, "");
    v("Pages", Pages, "");
    v("PrevPage", PrevPage, "");
    v("NextPage", NextPage, "");
    v("Total", Total, "");
    v("ActiveTab", ActiveTab, "");
  }
};

// The body of the template "job_detail".
struct JobDetailView {
  std::string ID, Title, Owner, Started, Duration, Result, Status;
  bool Running = false, IsAdmin = false, ShowLog = false;
  std::string LogFmt;
  // The migration run that this running job carries out, which the page offers to stop.
  std::string StopRun;

  template <class V>
  void fields(V& v) {
    v("StopRun", StopRun, "");
    v("ID", ID, "");
    v("Title", Title, "");
    v("Owner", Owner, "");
    v("Started", Started, "");
    v("Duration", Duration, "");
    v("Result", Result, "");
    v("Status", Status, "");
    v("Running", Running, "");
    v("IsAdmin", IsAdmin, "");
    v("ShowLog", ShowLog, "");
    v("LogFmt", LogFmt, "");
  }
};

// One entry of the feed.
struct feedJob {
  std::string ID, Title, Result, Status;
  bool Running = false;
  int64_t Fin = 0;

  template <class V>
  void fields(V& v) {
    v("ID", ID, "", {.json = "id"});
    v("Title", Title, "", {.json = "title"});
    v("Result", Result, "", {.json = "result"});
    v("Status", Status, "", {.json = "status"});
    v("Running", Running, "", {.json = "running"});
    v("Fin", Fin, "", {.json = "fin"});
  }
};

// A duration rounded to the second as hours, minutes and seconds with their unit letters,
// leading zero units left out: "0s", "45s", "1m5s", "1h0m0s".
std::string jobDuration(std::chrono::nanoseconds d);
// The history row of a job; unfinished jobs last until now.
JobRow jobRow(const job::Info& info, base::Time now);
// The status text of the feed and the detail page.
std::string jobStatusText(const job::Info& info);

struct JobPaging {
  size_t page = 1, pages = 1, start = 0, end = 0;
};
// The page of a history of total rows for the requested page number, clamped to the pages.
JobPaging paginateJobs(size_t total, int64_t requested);

// Whether a job belongs in the tray: unfinished ones always; finished ones when they ended at
// or after cutoff and after clearedAt (when the tray was ever cleared).
bool jobNotifVisible(base::Time cutoff, base::Time clearedAt, const job::Info& info);

// The levels the pages show: the log switch, the detail the log window asks for, and whether
// the raw settings apply.
struct JobLevelView {
  bool ShowLog = false;
  bool CanRaw = false;
  std::string LogFmt;
};
JobLevelView jobLevelView(std::string_view level, std::string_view logFormat);

struct JobsPageDeps {
  state::Store& store;
  job::Manager& jobs;
  PageKit& kit;
  AccountFacts& accounts;
  notify::Notifier& notifier;
  // The period of the live log stream's keepalive comments.
  std::chrono::steady_clock::duration keepalive = sse::kHeartbeatPeriod;
};

class JobsPage {
 public:
  explicit JobsPage(JobsPageDeps deps) : deps(deps) {}

  // The section page: GET renders the history on its tab, POST saves the preferences.
  void handleJobsPage(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void saveJobsSettings(httpd::ResponseWriter& w, httpd::Request& r, std::string_view level,
                        const web::Page& page);
  // The dispatcher of "/app/jobs/".
  void handleJobs(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  // Administrators see every job; others the jobs they own.
  bool canViewJob(const auth::Session& s, std::string_view id) const;
  void handleJobDetail(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s,
                       std::string_view id);
  void handleJobsFeed(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  void handleJobsClear(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  void handleJobsDelete(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  // The live log of a job in memory as server-sent events, from the line after "Last-Event-ID".
  void streamJob(httpd::ResponseWriter& w, httpd::Request& r, std::string_view id,
                 std::string_view level);

 private:
  void serveJobLog(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s,
                   std::string_view id);

  JobsPageDeps deps;
};

// A log as plain text: 200 and the text when found, else 404 "No log available.".
void serveJobText(httpd::ResponseWriter& w, std::string_view text, bool found);
// Sends the lines of one batch that level shows, each with its resume position as identifier.
base::Result<void> emitJobLines(sse::Stream& sw, const job::Job::LogSlice& slice,
                                std::string_view level);

}  // namespace panel::server
