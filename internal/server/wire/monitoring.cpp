// The monitoring area: the four metric collectors over the account, site and database
// managers, their loops, the database trend of the observability views, the log viewer and
// the Monitoring page's frame.

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/account/account.h"
#include "internal/base/file.h"
#include "internal/db/manager.h"
#include "internal/logview/logview.h"
#include "internal/metrics/app.h"
#include "internal/metrics/collector.h"
#include "internal/metrics/dbcounters.h"
#include "internal/metrics/dbsizes.h"
#include "internal/pg/manager.h"
#include "internal/server/monitoring/dbobs.h"
#include "internal/server/monitoring/dbtrend.h"
#include "internal/server/monitoring/live.h"
#include "internal/server/monitoring/logs.h"
#include "internal/server/monitoring/panelsvc.h"
#include "internal/server/server.h"
#include "internal/server/wire/wire.h"
#include "internal/site/logtail.h"
#include "internal/site/manager.h"
#include "internal/usage/usage.h"

namespace panel::server {
namespace {

std::vector<metrics::Account> metricsAccounts(Server& s) {
  // A failed listing and a server without accounts look alike to the callers: both give an empty
  // list.
  std::vector<metrics::Account> out;
  if (auto list = s.accountMgr->List())
    for (const model::Account& a : *list) out.push_back({a.Username});
  return out;
}

std::vector<metrics::SiteInfo> metricsSiteInfos(Server& s) {
  // One entry for each site, not for each owner: an owner with three sites appears three times,
  // each time with another site's access log path.
  std::vector<metrics::SiteInfo> out;
  if (auto list = siteRecords(s).List())
    for (const model::Site& site : *list) out.push_back({site.Owner, site.Logs.Access});
  return out;
}

std::vector<metrics::AppRef> appMetricsRefs(Server& s) {
  std::vector<metrics::AppRef> out;
  // A site needs both marks to count as an application: a proxy backend and a named runtime. A
  // plain proxy to some other address has no runtime and is left out, and so is a site that still
  // names a runtime but has another backend type.
  if (auto list = siteRecords(s).List())
    for (const model::Site& site : *list)
      if (site.Backend.Type == "proxy" && !site.App.Runtime.empty())
        out.push_back({site.Owner, site.ID});
  return out;
}

metrics::DBSample readDBSample(Server& s) {
  // Fields that aren't filled in below keep the defaults of DBSample, so a missing engine or a
  // failed query still gives a sample to store.
  metrics::DBSample out;
  if (s.mysql->Installed().second) {
    // The mark follows the installed flag and is set before the query. A sample can therefore say
    // 1 here while its counters are still at their defaults, because GlobalStatus failed.
    out.MyUp = 1;
    // One call asks for the whole list of names. A counter read through get below has to be named
    // here as well, or it would come out as 0.
    auto st = s.mysql->GlobalStatus(
        {"Questions", "Slow_queries", "Created_tmp_disk_tables", "Threads_connected",
         "Threads_running", "Com_select", "Com_insert", "Com_update", "Com_delete", "Com_replace",
         "Innodb_buffer_pool_read_requests", "Innodb_buffer_pool_reads"});
    if (st) {
      auto get = [&](const char* name) {
        auto it = st->find(name);
        // A counter the server didn't report reads as 0 and doesn't spoil the rest of the sample.
        return it == st->end() ? int64_t{0} : it->second;
      };
      out.MyQuestions = get("Questions");
      out.MySlow = get("Slow_queries");
      out.MyTmpDisk = get("Created_tmp_disk_tables");
      out.MyConns = get("Threads_connected");
      out.MyRunning = get("Threads_running");
      out.MyReads = get("Com_select");
      // Four statement counters make up the writes: 10 inserts, 5 updates, 2 deletes and 1 replace
      // give 18.
      out.MyWrites = get("Com_insert") + get("Com_update") + get("Com_delete") + get("Com_replace");
      out.MyBufReq = get("Innodb_buffer_pool_read_requests");
      out.MyBufRead = get("Innodb_buffer_pool_reads");
    }
  }
  // Unlike MySQL's manager, the PostgreSQL one may be null, so the pointer is tested before it is
  // used.
  if (s.pgMgr && s.pgMgr->Installed().second) {
    out.PgUp = 1;
    // Vitals and StatDatabase are tested separately, so one failing doesn't cost the sample the
    // other's values.
    if (auto v = s.pgMgr->Vitals()) {
      out.PgXacts = v->Xacts;
      out.PgConns = v->Backends;
    }
    if (auto t = s.pgMgr->StatDatabase()) {
      out.PgBlksHit = t->BlksHit;
      out.PgBlksRead = t->BlksRead;
    }
  }
  return out;
}

// MySQL databases under their names, PostgreSQL ones under "pg:" and theirs, so that a MySQL
// and a PostgreSQL alice_shop keep separate histories; and the MySQL databases' tables, which
// the same statement counts, for the Databases page.
metrics::DBSizeReading dbSizesByName(Server& s) {
  metrics::DBSizeReading read;
  // Both engines write into this one map, which is why the PostgreSQL names need a key of their
  // own kind. The table counts go into a separate map, filled for MySQL alone.
  std::map<std::string, int64_t>& out = read.Sizes;
  if (s.mysql->Installed().second) {
    if (auto dbs = s.mysql->Databases("")) {
      for (const db::Database& d : *dbs) {
        out[d.Name] = d.SizeBytes;
        read.Tables[d.Name] = d.Tables;
      }
    }
  }
  if (s.pgMgr && s.pgMgr->Installed().second) {
    auto dbs = s.pgMgr->AllDatabases();
    // The MySQL part gathered above is still returned when the PostgreSQL listing fails.
    if (!dbs) return read;
    for (const pg::DB& d : *dbs) out[metrics::pgSizeKey(d.Full)] = d.SizeBytes;
  }
  return read;
}

std::string collectorDir(Server& s, const char* name) {
  // The name becomes a directory under var: "dbsizes" gives var/dbsizes below the config's root.
  std::string dir = s.cfg.Path(std::string("var/") + name);
  // A failure is ignored here and the path is returned all the same. The chmod after it matters
  // for a directory that already exists with another mode, and where the umask narrowed the mode
  // at creation.
  base::Ignore(base::MkdirAll(dir, 0750));
  ::chmod(dir.c_str(), 0750);
  return dir;
}

}  // namespace

void wireMonitoring(Server& s) {
  // Creating a collector starts nothing: the loops begin in startMonitoringLoops. The sources are
  // callbacks, so each reading sees the accounts, sites and databases of that moment.
  s.accountMetrics = std::make_unique<metrics::Collector>(
      collectorDir(s, "metrics"), metrics::Collector::Sources{
                                      .accounts = [&s] { return metricsAccounts(s); },
                                      .sites = [&s] { return metricsSiteInfos(s); },
                                      .disk = [&s] { return s.usage->DiskAll(); },
                                      .dbSize =
                                          [&s] {
                                            // dbStorageByOwner wants plain names, so the account
                                            // list is read again and reduced to them.
                                            std::vector<std::string> names;
                                            for (const metrics::Account& a : metricsAccounts(s))
                                              names.push_back(a.Name);
                                            return dbStorageByOwner(s, names);
                                          },
                                  });
  s.appMetrics = std::make_unique<metrics::AppCollector>(
      collectorDir(s, "appmetrics"),
      metrics::AppCollector::Sources{.apps = [&s] { return appMetricsRefs(s); }});
  s.dbMetrics = std::make_unique<metrics::DBCollector>(collectorDir(s, "dbmetrics"),
                                                       [&s] { return readDBSample(s); });
  s.dbSizes = std::make_unique<metrics::DBSizeCollector>(
      collectorDir(s, "dbsizes"), [&s] { return dbSizesByName(s); }, 400);
  // The page holds the collector made above by reference, so that one has to come first and stay
  // in place.
  s.dbTrendPage = std::make_unique<DBTrendPage>(DBTrendPageDeps{.collector = *s.dbMetrics});
  s.dbObsPage = std::make_unique<DBObsPage>(
      DBObsPageDeps{.mysql = s.mysql.get(), .pg = s.pgMgr.get(), .jobs = *s.jobs});
  // The log viewer and the live views take a reference to this catalog, so it is created before
  // them. The observability page reaches it through the server when its groups are asked for.
  s.logCatalog = std::make_unique<logview::Catalog>();
  s.logsPage = std::make_unique<LogsPage>(LogsPageDeps{.catalog = *s.logCatalog});
  s.liveViewsPage = std::make_unique<LiveViewsPage>(LiveViewsPageDeps{
      .catalog = *s.logCatalog,
      .accounts = *s.accountMetrics,
      .siteLogs =
          [&s] {
            std::vector<livefeed::SiteLog> out;
            if (auto list = siteRecords(s).List())
              for (const model::Site& site : *list)
                out.push_back({site.Domain, site.Owner, site.Logs.Access});
            return out;
          },
      .openLog = [](const std::string& path,
                    std::string_view owner) { return site::OpenSiteLog(path, owner); },
  });
  // The logs tab lists the log viewer's sources.
  s.observabilityPage = std::make_unique<ObservabilityPage>(ObservabilityPageDeps{
      .kit = *s.kit,
      .logSourceGroups = [&s] { return logview::logSourceGroups(*s.logCatalog); },
      .ports = [&s] { return netports::listeningPorts(firewallOpenOf(s)); }});
}

std::string appSeriesOf(Server& s, const std::string& id, int64_t from, int64_t to, int points) {
  // Before wireMonitoring has run there is no collector, and the answer is an empty string instead
  // of a series.
  if (!s.appMetrics) return "";
  return metrics::ToJSON(s.appMetrics->Query(id, from, to, points));
}

void startMonitoringLoops(Server& s) {
  // Call this after wireMonitoring: each thread copies the collector's raw pointer as it starts.
  // The collector may not be replaced or destroyed while its loop runs. std::jthread passes its
  // own stop token to the lambda, and Run gets it so that the loop can end when the thread is told
  // to stop.
  s.accountMetricsLoop = std::jthread(
      [c = s.accountMetrics.get()](std::stop_token st) { c->Run(std::chrono::seconds(60), st); });
  s.appMetricsLoop = std::jthread(
      [c = s.appMetrics.get()](std::stop_token st) { c->Run(std::chrono::seconds(60), st); });
  s.dbMetricsLoop = std::jthread(
      [c = s.dbMetrics.get()](std::stop_token st) { c->Run(std::chrono::seconds(60), st); });
  // Sizes are read at a far slower pace than the rest, with 1800 seconds between readings against
  // 60, since each reading lists the databases of both engines.
  s.dbSizesLoop = std::jthread(
      [c = s.dbSizes.get()](std::stop_token st) { c->Run(std::chrono::minutes(30), st); });
}

}  // namespace panel::server
