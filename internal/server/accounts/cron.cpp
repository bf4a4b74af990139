/*
 * Serves the cron page of one account, along with two smaller requests for a job's run history and
 * a run's log. handleCron settles the owner first and works under that name from then on; a POST
 * goes to cronPost, and a save on through cronSave and cronUpsert. The PostResult that comes back
 * decides the answer: nothing more if a response was already written, a redirect if there is no
 * error, or the page again with the error and the posted form. Applying the account's cron has to
 * follow the save or delete of a record.
 */
#include "internal/server/accounts/cron.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>
#include <utility>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/cron/schedule.h"
#include "internal/httpd/mux.h"
#include "internal/server/accounts/account_pick.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/server/respond.h"

namespace panel::server {
namespace {

// A day in minutes: the ceiling even for an admin, who isn't held to the account's own limit.
constexpr int64_t kMaxTimeoutMin = 1440;

// The parts are views into s, so the text behind it must outlive them. A run of blanks counts as
// one break, and blanks at either end give no empty part: " 0  3 " gives "0" and "3".
std::vector<std::string_view> fieldsOf(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = s.find_first_not_of(" \t\n\r\v\f", pos);
    if (start == std::string_view::npos) break;
    size_t end = s.find_first_of(" \t\n\r\v\f", start);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    pos = end;
  }
  return out;
}

std::string pad2(std::string_view n) {
  return n.size() < 2 ? "0" + std::string(n) : std::string(n);
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

tmpl::Value rowValue(const CronJobRow& r) {
  return tmpl::Map{{"ID", r.ID},
                   {"Schedule", r.Schedule},
                   {"ScheduleHuman", r.ScheduleHuman},
                   {"Command", r.Command},
                   {"Description", r.Description},
                   {"Enabled", r.Enabled},
                   {"LastRun", r.LastRun},
                   {"LastStatus", r.LastStatus},
                   {"ExitCode", r.ExitCode},
                   {"LastEpoch", r.LastEpoch},
                   {"RunCount", r.RunCount}};
}

}  // namespace

tmpl::Value ToValue(const CronView& v) {
  tmpl::List accounts(v.Accounts.begin(), v.Accounts.end());
  tmpl::List jobs;
  for (const CronJobRow& r : v.Jobs) jobs.push_back(rowValue(r));
  tmpl::Value edit;
  if (v.Edit)
    edit = tmpl::Map{{"ID", v.Edit->ID},           {"Schedule", v.Edit->Schedule},
                     {"Command", v.Edit->Command}, {"Description", v.Edit->Description},
                     {"Enabled", v.Edit->Enabled}, {"TimeoutMin", v.Edit->TimeoutMin}};
  return tmpl::Map{{"User", v.User},
                   {"IsAdmin", v.IsAdmin},
                   {"Accounts", std::move(accounts)},
                   {"SelectedUser", v.SelectedUser},
                   {"HasAccount", v.HasAccount},
                   {"CanCron", v.CanCron},
                   {"Jailed", v.Jailed},
                   {"MaxTimeoutMin", v.MaxTimeoutMin},
                   {"Jobs", std::move(jobs)},
                   {"Edit", std::move(edit)},
                   {"Flash", v.Flash},
                   {"Err", v.Err}};
}

// Only a few plain shapes get words. A macro must match exactly, other schedules need five fields,
// and what fits no case, such as "0 3 1 6 *" with its fixed month, comes back unchanged.
std::string cronHuman(const i18n::Catalog& T, std::string_view schedule) {
  struct Macro {
    std::string_view text, key;
  } macros[] = {{"@daily", "cronh.m_daily"},     {"@midnight", "cronh.m_daily"},
                {"@hourly", "cronh.m_hourly"},   {"@weekly", "cronh.m_weekly"},
                {"@monthly", "cronh.m_monthly"}, {"@yearly", "cronh.m_yearly"},
                {"@annually", "cronh.m_yearly"}, {"@reboot", "cronh.m_reboot"}};
  for (const Macro& m : macros)
    if (schedule == m.text) return T.T(m.key);
  std::vector<std::string_view> f = fieldsOf(schedule);
  if (f.size() != 5) return std::string(schedule);
  auto star = [&](size_t i) { return f[i] == "*"; };
  auto num = [&](size_t i) { return cron::isNum(f[i]); };
  bool restStar = star(1) && star(2) && star(3) && star(4);
  if (f[0].starts_with("*/") && cron::isNum(f[0].substr(2)) && restStar)
    return T.T("cronh.p_minutes", {"n", f[0].substr(2)});
  if (star(0) && restStar) return T.T("cronh.p_everymin");
  if (num(0) && restStar) return T.T("cronh.p_hourly", {"m", pad2(f[0])});
  if (!num(0) || !num(1)) return std::string(schedule);
  std::string at = pad2(f[1]) + ":" + pad2(f[0]);
  if (star(2) && star(3) && star(4)) return T.T("cronh.p_daily", {"at", at});
  if (star(2) && star(3) && num(4)) {
    int wd = 0;
    // Taking the remainder at each digit keeps wd within 0 to 6 however long the number is, and
    // makes 7 the same day as 0. For "12" it goes 1, then (10 + 2) % 7 = 5.
    for (char c : f[4]) wd = (wd * 10 + (c - '0')) % 7;
    std::string day = T.T("cronh.wd_" + std::to_string(wd));
    return T.T("cronh.p_weekly", {"day", day, "at", at});
  }
  if (num(2) && star(3) && star(4)) return T.T("cronh.p_monthly", {"d", f[2], "at", at});
  return std::string(schedule);
}

std::string CronPages::cronResolveOwner(bool isAdmin, std::string_view user, httpd::Request& r,
                                        const std::vector<std::string>& accounts) {
  // Anyone but an admin gets their own name, and an owner in the request is ignored. For an admin
  // the posted owner wins over the one in the URL, so a form acts on the account it names. The
  // name may be unknown; handleCron finds out when it loads the account.
  if (!isAdmin) return std::string(user);
  if (std::string o = trimmed(r.PostFormValue("owner")); !o.empty()) return o;
  if (std::string o = trimmed(r.URL.Query().Get("owner")); !o.empty()) return o;
  return accounts.empty() ? std::string() : accounts.front();
}

std::string CronPages::cronOwnerFor(const auth::Session& s, httpd::Request& r) {
  if (s.IsAdmin()) {
    if (std::string o = trimmed(r.FormValue("owner")); !o.empty()) return o;
  }
  // An admin who names no owner gets the admin's own name here, where cronResolveOwner would pick
  // the first account.
  return s.User;
}

void CronPages::handleCron(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  std::vector<std::string> names;
  if (auto all = deps.accounts.List())
    for (const model::Account& a : *all) names.push_back(a.Username);
  std::string owner = cronResolveOwner(page.IsAdmin, page.User, r, names);
  auto acct = owner.empty() ? base::Result<model::Account>(base::Err("no account"))
                            : deps.accounts.Get(owner);
  CronView view;
  view.User = owner;
  view.SelectedUser = owner;
  view.IsAdmin = page.IsAdmin;
  view.Accounts = names;
  view.HasAccount = acct.has_value();
  // HasAccount has to be tested before *acct is read, as acct may hold an error instead. An admin
  // passes whatever the plan says.
  view.CanCron = page.IsAdmin || (view.HasAccount && deps.accounts.EffectivePlan(*acct).AllowCron);
  if (r.Method == "POST" && view.HasAccount) {
    if (!view.CanCron) {
      view.Err = "Cron jobs aren't included in this account's plan.";
    } else {
      PostResult res = cronPost(w, r, owner, page.IsAdmin);
      if (res.answered) return;
      // A change made answers with a redirect to the list, which says what was done, so that
      // a reload shows the list again instead of saving twice.
      if (res.err.empty()) {
        std::string list = "/app/cron";
        if (page.IsAdmin) list += "?owner=" + httpd::QueryEscape(owner);
        return deps.kit.redirect(w, r, list, "", res.flash, "", "");
      }
      view.Err = res.err;
      view.Edit = res.form;
    }
  }
  if (r.Method != "POST") view.Flash = trimmed(r.URL.Query().Get("flash"));
  // Only a request that isn't a POST takes its form from the URL. After a failed POST view.Edit
  // holds what the user typed, and this would overwrite it.
  if (r.Method != "POST" && view.HasAccount) view.Edit = cronEditForm(r, owner, view.CanCron);
  auto catalog = i18n::For(page.Lang);
  if (page.IsAdmin && !owner.empty())
    if (auto unknown = unknownOwner(names, owner, *catalog)) view.Err = *unknown;
  if (view.HasAccount) {
    view.Jailed = deps.crons.jailedAcct(*acct);
    view.MaxTimeoutMin = deps.crons.cronMaxMin(owner);
    view.Jobs = cronJobRows(*catalog, owner);
  }
  page.Body = ToValue(view);
  deps.kit.render(w, "cron", page);
}

CronPages::PostResult CronPages::cronPost(httpd::ResponseWriter& w, httpd::Request& r,
                                          const std::string& owner, bool isAdmin) {
  std::string action = r.PostFormValue("action");
  std::string id = trimmed(r.PostFormValue("id"));
  // Left empty, by an unknown action or a job that isn't found, the result carries no error, so
  // handleCron redirects to the list without a message.
  PostResult res;
  if (action == "save") return cronSave(r, owner, isAdmin);
  if (action == "delete") {
    if (!deps.crons.deleteCronJob(owner, id)) return res;
    base::Ignore(deps.crons.applyAccountCron(owner));
    res.flash = "Cron job deleted.";
  } else if (action == "toggle") {
    auto job = deps.crons.getCronJob(owner, id);
    if (!job) return res;
    // The new state is the opposite of the stored one, not one the request names, so sending the
    // same toggle twice puts the job back as it was.
    job->Enabled = !job->Enabled;
    base::Ignore(deps.crons.saveCronJob(*job));
    base::Ignore(deps.crons.applyAccountCron(owner));
    res.flash = "Cron job updated.";
  } else if (action == "run") {
    auto job = deps.crons.getCronJob(owner, id);
    if (!job) return res;
    std::string title = "Cron: " + (job->Description.empty() ? job->Command : job->Description);
    cron::Manager& crons = deps.crons;
    // The task can outlast this request, so it takes copies of the owner and the job. crons is
    // held by reference and must outlive the task.
    auto j = deps.jobs.StartOwned(title, job->Owner,
                                  [&crons, owner = job->Owner, rec = *job](job::Job& log) {
                                    return crons.runCronNow(owner, rec, log);
                                  });
    jobResponse(w, r, j->ID, "/app/cron?owner=" + httpd::QueryEscape(owner));
    res.answered = true;
  }
  return res;
}

CronPages::PostResult CronPages::cronSave(httpd::Request& r, const std::string& owner,
                                          bool isAdmin) {
  auto schedule = cron::validateCronSchedule(r.PostFormValue("schedule"));
  auto command = cron::validateCronCommand(r.PostFormValue("command"));
  // Both checks run before anything is stored, and the values they return are passed on, not the
  // raw fields. When both fail, only the schedule's message is shown.
  if (schedule && command) return cronUpsert(r, owner, isAdmin, *schedule, *command);
  PostResult res;
  res.err = !schedule ? schedule.error().message() : command.error().message();
  res.form = cronFormFromRequest(r);
  return res;
}

CronPages::PostResult CronPages::cronUpsert(httpd::Request& r, const std::string& owner,
                                            bool isAdmin, const std::string& schedule,
                                            const std::string& command) {
  PostResult res;
  model::CronJob rec;
  // A posted id must match a stored job and isn't used to create one. Starting from the stored
  // record keeps the fields this form doesn't set, such as the owner.
  if (std::string id = trimmed(r.PostFormValue("id")); !id.empty()) {
    auto found = deps.crons.getCronJob(owner, id);
    if (!found) {
      res.err = "No such cron job.";
      res.form = cronFormFromRequest(r);
      return res;
    }
    rec = *found;
  } else {
    rec.Owner = owner;
  }
  rec.Schedule = schedule;
  rec.Command = command;
  rec.Description = trimmed(r.PostFormValue("description"));
  rec.Enabled = r.PostFormValue("enabled") == "on";
  int64_t limit = deps.crons.cronMaxMin(owner);
  int64_t minutes = atoi(r.PostFormValue("timeout_min"));
  // Zero or less means the account's limit. With a limit of 60, a user who posts 120 gets 60
  // minutes, stored as 3600 seconds; an admin who posts 2000 gets 1440, stored as 86400.
  if (minutes <= 0) minutes = limit;
  if (!isAdmin) minutes = std::min(minutes, limit);
  rec.TimeoutSec = std::min(minutes, kMaxTimeoutMin) * 60;
  // A failed save skips the apply. When only the apply fails the record stays stored, which is why
  // that message says both.
  if (auto saved = deps.crons.saveCronJob(rec); !saved) {
    res.err = saved.error().message();
  } else if (auto applied = deps.crons.applyAccountCron(owner); !applied) {
    res.err = "Saved, but applying the schedule failed: " + applied.error().message();
  } else {
    res.flash = "Cron job saved.";
    return res;
  }
  res.form = cronFormFromRequest(r);
  return res;
}

CronJobForm CronPages::cronFormFromRequest(httpd::Request& r) {
  CronJobForm f;
  f.ID = trimmed(r.PostFormValue("id"));
  // Schedule and command go back as typed, without the checks of cronSave, so the user can correct
  // them after a refusal.
  f.Schedule = r.PostFormValue("schedule");
  f.Command = r.PostFormValue("command");
  f.Description = trimmed(r.PostFormValue("description"));
  f.Enabled = r.PostFormValue("enabled") == "on";
  f.TimeoutMin = atoi(r.PostFormValue("timeout_min"));
  if (f.TimeoutMin < 1) f.TimeoutMin = 60;
  return f;
}

std::optional<CronJobForm> CronPages::cronEditForm(httpd::Request& r, const std::string& owner,
                                                   bool mayManage) {
  httpd::Values q = r.URL.Query();
  if (std::string id = trimmed(q.Get("edit")); !id.empty()) {
    auto job = deps.crons.getCronJob(owner, id);
    // edit wins over new: an id that isn't found gives no form at all, not the blank one.
    if (!job) return std::nullopt;
    CronJobForm f{.ID = job->ID,
                  .Schedule = job->Schedule,
                  .Command = job->Command,
                  .Description = job->Description,
                  .Enabled = job->Enabled,
                  .TimeoutMin = job->TimeoutSec > 0 ? job->TimeoutSec / 60 : 60};
    // The division drops part minutes: 90 seconds show as 1, while 30 seconds give 0 and so fall
    // back to 60.
    if (f.TimeoutMin <= 0) f.TimeoutMin = 60;
    return f;
  }
  if (!q.Get("new").empty() && mayManage)
    return CronJobForm{
        .Schedule = "0 3 * * *", .Enabled = true, .TimeoutMin = deps.crons.cronMaxMin(owner)};
  return std::nullopt;
}

std::vector<CronJobRow> CronPages::cronJobRows(const i18n::Catalog& T, const std::string& owner) {
  std::vector<CronJobRow> rows;
  for (const model::CronJob& j : deps.crons.listCronJobs(owner)) {
    CronJobRow row{.ID = j.ID,
                   .Schedule = j.Schedule,
                   .ScheduleHuman = cronHuman(T, j.Schedule),
                   .Command = j.Command,
                   .Description = j.Description,
                   .Enabled = j.Enabled};
    cron::CronStatus st = deps.crons.cronJobStatus(owner, j.ID);
    row.ExitCode = st.ExitCode;
    // Without a known status the last-run fields keep their defaults, so the row claims neither ok
    // nor error.
    if (st.Known) {
      row.LastRun = st.Time.Local().Wall();
      row.LastStatus = st.ExitCode == 0 ? "ok" : "error";
      row.LastEpoch = st.Epoch;
    }
    row.RunCount = static_cast<int64_t>(deps.crons.cronRuns(owner, j.ID).size());
    rows.push_back(std::move(row));
  }
  return rows;
}

void CronPages::handleCronRuns(httpd::ResponseWriter& w, httpd::Request& r,
                               const auth::Session& s) {
  std::string owner = cronOwnerFor(s, r);
  std::string id = trimmed(r.FormValue("id"));
  // A job that isn't found answers with an empty runs list and status 200, while a job without
  // runs answers with null, so a reader of this reply must take both.
  std::string json = "{\"runs\":[]}";
  if (deps.crons.getCronJob(owner, id)) {
    auto runs = deps.crons.cronRuns(owner, id);
    if (runs.empty()) {
      json = "{\"runs\":null}";
    } else {
      std::vector<std::string> items;
      // When and Size are text and go through QuoteJSON; the epoch and exit code are written bare
      // as numbers. A doubled brace is how fmt prints a single one.
      for (const cron::CronRunRow& run : runs)
        items.push_back(fmt::format("{{\"epoch\":{},\"when\":{},\"rc\":{},\"size\":{}}}", run.Epoch,
                                    base::QuoteJSON(run.When), run.ExitCode,
                                    base::QuoteJSON(run.Size)));
      json = fmt::format("{{\"runs\":[{}]}}", fmt::join(items, ","));
    }
  }
  writeJSONText(w, 200, json);
}

void CronPages::handleCronLog(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s) {
  std::string owner = cronOwnerFor(s, r);
  std::string id = trimmed(r.FormValue("id"));
  // The job is looked up under the owner before a log is read, so an id that finds no job there
  // gets a 404 and cronRunLog isn't called.
  if (!deps.crons.getCronJob(owner, id)) return httpd::Error(w, "not found", 404);
  auto text = deps.crons.cronRunLog(owner, id, atoi(r.FormValue("run")));
  if (!text) return httpd::Error(w, "no such run log", 404);
  writeText(w, *text);
}

}  // namespace panel::server
