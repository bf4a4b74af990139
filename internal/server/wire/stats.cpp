// The statistics area: the statistics section (its Mail tab) over the mail statistics.

#include "internal/mail/manager.h"
#include "internal/mailstats/collector.h"
#include "internal/server/page_kit.h"
#include "internal/server/server.h"
#include "internal/server/stats/statistics.h"
#include "internal/server/wire/wire.h"

namespace panel::server {

void wireStats(Server& s) {
  s.statsPage = std::make_unique<StatsPage>(
      StatsPageDeps{.mail = *s.mail, .store = *s.store, .stats = *s.mailStats, .kit = *s.kit});
}

}  // namespace panel::server
