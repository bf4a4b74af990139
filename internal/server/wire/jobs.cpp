// The jobs area: the jobs and events pages and the dashboard; the plans' job-log view.

#include "internal/server/jobs/jobs.h"

#include <memory>
#include <string_view>

#include "internal/job/logview.h"
#include "internal/notify/notify.h"
#include "internal/php/build.h"
#include "internal/server/jobs/dashboard.h"
#include "internal/server/jobs/events.h"
#include "internal/server/page_kit.h"
#include "internal/server/server.h"
#include "internal/server/wire/wire.h"
#include "internal/site/manager.h"
#include "internal/usage/usage.h"

namespace panel::server {

void wireJobs(Server& s) {
  s.jobsPage = std::make_unique<JobsPage>(JobsPageDeps{.store = *s.store,
                                                       .jobs = *s.jobs,
                                                       .kit = *s.kit,
                                                       .accounts = *s.accounts,
                                                       .notifier = *s.notifier});
  s.eventsPage = std::make_unique<EventsPage>(EventsPageDeps{.bus = *s.events});
  s.dashboardPage = std::make_unique<DashboardPage>(
      DashboardPageDeps{.cfg = s.cfg,
                        .store = *s.store,
                        .accounts = *s.accounts,
                        .databases = *s.databases,
                        .kit = *s.kit,
                        .phpSeries = [] { return php::InstalledSeries(); },
                        .sites = [&s]() -> std::shared_ptr<const std::vector<model::Site>> {
                          auto all = siteRecords(s).All();
                          return all ? std::move(*all) : nullptr;
                        },
                        .usage = [&s](std::string_view user) { return s.usage->Get(user); },
                        .slices = {},
                        .live = {}});
  job::SetPlanJobLogView([&s](std::string_view user) { return s.kit->userPlan(user).JobLogView; });
}

}  // namespace panel::server
