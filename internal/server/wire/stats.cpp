// The statistics area: the statistics section (its Web, Mail and Databases tabs) over the web
// analytics, the mail statistics, both database engines and the metric collectors (built later
// by the monitoring area, so the page asks for them when it needs them).

#include "internal/analytics/collector.h"
#include "internal/mail/manager.h"
#include "internal/mailstats/collector.h"
#include "internal/server/facts.h"
#include "internal/server/page_kit.h"
#include "internal/server/server.h"
#include "internal/server/stats/statistics.h"
#include "internal/server/wire/wire.h"

namespace panel::server {

void wireStats(Server& s) {
  s.statsPage = std::make_unique<StatsPage>(
      StatsPageDeps{.mail = *s.mail,
                    .store = *s.store,
                    .stats = *s.mailStats,
                    .sites = siteRecords(s),
                    .analytics = *s.analytics,
                    .kit = *s.kit,
                    .accounts = *s.accounts,
                    .mysql = s.mysql.get(),
                    .pg = s.pgMgr.get(),
                    .accountMetrics = [&s] { return s.accountMetrics.get(); },
                    .dbSizes = [&s] { return s.dbSizes.get(); }});
}

}  // namespace panel::server
