#pragma once
// The health check page (section "healthcheck"): the integrity audit on demand, a job (lane
// "integrity-audit") started by a POST to "/app/integrity-data" whose log tells each check's
// result as it comes, the last run's results read back by a GET there, the repairs of its
// findings through "/app/integrity-repair" (jobs in the lane "integrity-repair"), and the daily
// or weekly scheduled audit with its notification. The audit's facts are gathered by
// buildIntegrityInput over the functions the wiring gives; every run, from the page or the
// schedule, replaces the one run record (its time, counts and results), which is also the
// schedule's only memory.
//
//   HealthCheckPage hc({.cfg = cfg, .jobs = jobs, .kit = kit, .buildInput = facts, ...});
//   section("healthcheck", page(hc, &HealthCheckPage::handleHealthCheck));
//   handle("/app/integrity-data", requireAuth(guarded(hc, &HealthCheckPage::handleIntegrityData)));

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/auth/session.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/integrity/engine.h"
#include "internal/job/manager.h"
#include "internal/web/page.h"

namespace panel::server {

class PageKit;

// The counts of one run.
struct IntegritySummary {
  int64_t OK = 0, Warn = 0, Fail = 0, Skip = 0, Total = 0;

  template <class V>
  void fields(V& v) {
    v("OK", OK, "", {.json = "ok"});
    v("Warn", Warn, "", {.json = "warn"});
    v("Fail", Fail, "", {.json = "fail"});
    v("Skip", Skip, "", {.json = "skip"});
    v("Total", Total, "", {.json = "total"});
  }
};

// One result as the page sees it.
struct IntegrityRow {
  std::string ID, Category, Status, Detail, FixID, FixArg;

  template <class V>
  void fields(V& v) {
    v("ID", ID, "", {.json = "id"});
    v("Category", Category, "", {.json = "category"});
    v("Status", Status, "", {.json = "status"});
    v("Detail", Detail, "", {.json = "detail"});
    v("FixID", FixID, "", {.json = "fixId", .jsonOmitEmpty = true});
    v("FixArg", FixArg, "", {.json = "fixArg", .jsonOmitEmpty = true});
  }
};

struct IntegrityCatGroup {
  std::string Category;
  std::vector<IntegrityRow> Rows;

  template <class V>
  void fields(V& v) {
    v("Category", Category, "", {.json = "category"});
    v("Rows", Rows, "", {.json = "rows"});
  }
};

// The outcome of one run: counts, the results by category and when it was built.
struct IntegrityView {
  IntegritySummary Summary;
  std::vector<IntegrityCatGroup> Categories;
  std::string RanAt;  // local "2026-03-01 04:00:07"
};
// The view as the page's script reads it ("categories" is null without any group).
std::string integrityViewJSON(const IntegrityView& v);

// The run record: the latest run of any kind, with its results.
struct healthRun {
  base::Time RanAt;
  bool Scheduled = false;
  IntegritySummary Summary;
  std::vector<IntegrityCatGroup> Categories;

  template <class V>
  void fields(V& v) {
    v("RanAt", RanAt, "", {.json = "ranAt"});
    v("Scheduled", Scheduled, "", {.json = "scheduled"});
    v("Summary", Summary, "", {.json = "summary"});
    v("Categories", Categories, "", {.json = "categories", .jsonOmitEmpty = true});
  }
};

// Where the run record lives, whatever the panel's root.
inline constexpr const char* kHealthRunPath = "/opt/panel/var/healthcheck.json";

// The view of a run's sorted results, built at now.
IntegrityView integrityView(const std::vector<integrity::Result>& results,
                            const integrity::RunCounts& counts, base::Time now);
// Replaces the run record at path with the run's view, through a temporary file renamed over
// it, so that a reader never finds half a record. Failures are ignored.
void saveHealthRun(const std::string& path, base::Time at, bool scheduled, const IntegrityView& v);
// The view of the recorded run: its counts and results, at its time; empty without one.
IntegrityView recordedView(const healthRun& run);
// The run record at path; the zero record when it is missing or does not decode.
healthRun loadHealthRun(const std::string& path);

// The next scheduled run after the last one (zero last: due at once, now minus a minute); the
// zero time when no schedule is set.
base::Time nextHealthRun(const config::HealthCheckConfig& hc, base::Time last, base::Time now);
// "The scheduled system health check reported 2 failing and 3 warning checks out of 29."
std::string healthFindingsText(const IntegritySummary& s);
// "2026-03-02 04:00" in the time's own zone; empty for the zero time.
std::string healthWhen(base::Time t);

// Whether a repair's argument is safe to hand on: blank-separated names made of letters,
// digits and "._@:+/-", each starting with a letter or digit, no "..". Empty is valid.
bool validRepairArg(std::string_view arg);
// The per-fix check behind validRepairArg: what each repair accepts as its argument.
bool validRepairFor(std::string_view fix, std::string_view arg);

// Repairs: each writes its progress to log and returns its outcome.
base::Result<void> systemctlEach(base::Writer& log, const std::vector<std::string>& verb,
                                 const std::vector<std::string>& units);
base::Result<void> repairRuntimeDir(const std::string& path, base::Writer& log);
base::Result<void> repairRecreateUnit(const std::vector<std::string>& units, base::Writer& log);
base::Result<void> repairLogrotate(base::Writer& log);
base::Result<void> ifaceUpEach(base::Writer& log, const std::vector<std::string>& ifaces);
base::Result<void> repairReinstallLibs(base::Writer& log);
// The tmpfiles.d file and line that make a runtime directory ("/etc/tmpfiles.d/brelvane-x.conf").
std::pair<std::string, std::string> runtimeDirTmpfiles(const std::string& path);
// The nginx unit file that repairRecreateUnit writes.
extern const char kNginxUnit[];

// What the facts are gathered from: the application's answers, each optional (absent: an empty
// or false fact).
struct IntegrityFactsDeps {
  config::Store& cfg;
  std::string panelVersion;
  std::function<bool()> nginxInstalled, apacheInstalled;
  // The mail stack's MTA and antispam words when mail is installed; nothing otherwise.
  std::function<std::optional<std::pair<std::string, std::string>>()> mailStack;
  // The DNS engine when one is installed: "powerdns" or "bind"; empty when none.
  std::function<std::string()> dnsEngine;
  std::function<std::vector<integrity::StackState>()> stacks;
  std::function<std::vector<integrity::CertSpec>()> certs;
  std::function<std::vector<integrity::DiskFS>()> disks;
  std::function<bool()> quotaExpected;
  std::function<bool()> quotaActive;
  std::function<std::string()> netBackend;
  std::function<int()> countIPv4NICs;
  std::function<std::vector<std::string>()> serverIPs;
};
// One run's facts, read afresh.
integrity::Input buildIntegrityInput(const IntegrityFactsDeps& d, integrity::Oper& op);
// The audited services in their fixed order.
std::vector<integrity::ServiceSpec> integrityServices(const IntegrityFactsDeps& d);
// Installed packages by pattern as "name version" rows of dpkg-query, listing order.
std::vector<std::pair<std::string, std::string>> dpkgInstalledRows(integrity::Oper& op,
                                                                   const std::string& pattern);

// What the repairs call in other subsystems; each absent one fails its repair with a message.
struct IntegrityRepairOps {
  std::function<base::Result<void>(base::Writer&)> regenMail;
  std::function<base::Result<void>(base::Writer&)> pruneOrphanPHP;
  std::function<base::Result<void>(base::Writer&, const std::string&)> removeOrphanPGMajors;
  // The language-pack upgrade and the self-update of the updates subsystem.
  std::function<base::Result<void>(base::Writer&)> updateLangs;
  std::function<base::Result<void>()> startSelfUpdate;
};

struct HealthCheckPageDeps {
  config::Store& cfg;
  job::Manager& jobs;
  PageKit& kit;
  std::function<integrity::Input()> buildInput;
  std::function<void(std::string_view category, std::string_view level, std::string_view title,
                     std::string_view body)>
      notifyAdmins;
  IntegrityRepairOps repairs{};
  std::string runRecord = kHealthRunPath;
  // The audit over its facts, telling each result as it comes; absent: the host's registered
  // checks.
  std::function<std::pair<std::vector<integrity::Result>, integrity::RunCounts>(
      const integrity::Input&,
      std::function<void(const integrity::Result& r, size_t done, size_t total)>)>
      audit{};
  // The work of a repair job; absent: runIntegrityRepair.
  std::function<base::Result<void>(const std::string& fix, const std::string& arg,
                                   base::Writer& log)>
      runRepair{};
};

class HealthCheckPage {
 public:
  explicit HealthCheckPage(HealthCheckPageDeps d) : deps(std::move(d)) {}

  void handleHealthCheck(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void handleIntegrityData(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  void handleIntegrityRepair(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

  // One audit, recorded as the latest run; each result is written to log (when given) as it
  // comes, with the count done.
  IntegrityView runHealthAudit(bool scheduled, base::Writer* log = nullptr);
  // Runs the scheduled audit when it is due at now, then notifies; called once a minute.
  void checkHealthSchedule(base::Time now);
  void notifyHealthFindings(const config::HealthCheckConfig& hc, const IntegritySummary& s);
  // The work of a repair job.
  base::Result<void> runIntegrityRepair(const std::string& fix, const std::string& arg,
                                        base::Writer& log);

 private:
  void healthScheduleSave(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page);

  HealthCheckPageDeps deps;
};

}  // namespace panel::server
