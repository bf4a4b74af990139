#pragma once
// The cron page (section "cron", "/app/cron") and its two small endpoints: an account owner,
// or an administrator acting for any account, lists, adds, edits, pauses, deletes and runs the
// account's cron jobs and reads the output of past runs ("/app/cron/runs", the JSON list of a
// job's runs; "/app/cron/log", the text of one run). Storage, validation and the files on the
// host are the cron engine's (internal/cron); this page reads forms and words schedules.
//
//   CronPages cron({.jobs = jobs, .kit = kit, .accounts = accounts, .crons = crons});
//   cron.handleCron(w, r, kit.appPageFor(&r, s, "cron", "Cron Jobs"));

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/account/account.h"
#include "internal/auth/session.h"
#include "internal/cron/cron.h"
#include "internal/httpd/http.h"
#include "internal/i18n/i18n.h"
#include "internal/job/manager.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::server {

class PageKit;

struct CronJobRow {
  std::string ID{};
  std::string Schedule{};
  std::string ScheduleHuman{};
  std::string Command{};
  std::string Description{};
  bool Enabled = false;
  std::string LastRun{};     // YYYY-MM-DD HH:MM, local time; empty when no run is known
  std::string LastStatus{};  // "ok", "error", or empty when no run is known
  int64_t ExitCode = -1;
  int64_t LastEpoch = 0;
  int64_t RunCount = 0;
};

struct CronJobForm {
  std::string ID{};  // empty for a new job
  std::string Schedule{};
  std::string Command{};
  std::string Description{};
  bool Enabled = false;
  int64_t TimeoutMin = 0;
};

// The body of the template "cron".
struct CronView {
  std::string User;
  bool IsAdmin = false;
  std::vector<std::string> Accounts;
  std::string SelectedUser;
  bool HasAccount = false;
  bool CanCron = false;
  bool Jailed = false;
  int64_t MaxTimeoutMin = 0;
  std::vector<CronJobRow> Jobs;
  std::optional<CronJobForm> Edit;
  std::string Flash;
  std::string Err;
};
tmpl::Value ToValue(const CronView& v);

// The schedule in words in the catalog's language; a schedule no rule fits is shown as written.
std::string cronHuman(const i18n::Catalog& T, std::string_view schedule);

struct CronPagesDeps {
  job::Manager& jobs;
  PageKit& kit;
  const account::Manager& accounts;
  cron::Manager& crons;
};

class CronPages {
 public:
  explicit CronPages(CronPagesDeps deps) : deps(deps) {}

  // The section handler: GET shows the list or a form, POST carries out an action and renders
  // the page in answer (a run answers with the job instead).
  void handleCron(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // GET /app/cron/runs?owner=&id=: {"runs": [...]} of the job, newest first.
  void handleCronRuns(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  // GET /app/cron/log?owner=&id=&run=: the text of one run.
  void handleCronLog(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

  // The account shown: an administrator's choice ("owner", else the first account), always
  // the signed-in user for an account user.
  static std::string cronResolveOwner(bool isAdmin, std::string_view user, httpd::Request& r,
                                      const std::vector<std::string>& accounts);
  // The account of the endpoints: an administrator's "owner" when given, else the signed-in
  // user.
  static std::string cronOwnerFor(const auth::Session& s, httpd::Request& r);

  struct PostResult {
    std::string flash, err;
    std::optional<CronJobForm> form;
    bool answered = false;
  };
  PostResult cronPost(httpd::ResponseWriter& w, httpd::Request& r, const std::string& owner,
                      bool isAdmin);
  PostResult cronSave(httpd::Request& r, const std::string& owner, bool isAdmin);
  PostResult cronUpsert(httpd::Request& r, const std::string& owner, bool isAdmin,
                        const std::string& schedule, const std::string& command);
  std::optional<CronJobForm> cronEditForm(httpd::Request& r, const std::string& owner,
                                          bool mayManage);
  static CronJobForm cronFormFromRequest(httpd::Request& r);
  std::vector<CronJobRow> cronJobRows(const i18n::Catalog& T, const std::string& owner);

 private:
  CronPagesDeps deps;
};

}  // namespace panel::server
