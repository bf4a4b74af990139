#pragma once
// The pieces of a site's Statistics tab (SitePages::handleSiteStats): the size of its document
// root, measured as its owner within a bound of entries and time, one measurement per path at
// a time whoever asks, and kept a minute; the databases the site uses, found by site database
// detection (or, when nothing is found, every database of the owner) with their sizes, largest
// tables and load; and, for a PHP site, its pool's status and latest slow-request traces. Nothing
// here fails the request: what cannot be read is empty.
//
//   dirSizeEntry d = cachedDirSize(site.Root, uid, gid, base::Time::Now());
//   siteDBSection db = siteScopedDB(site, mysql, pg, sizes, read);
//   std::vector<std::string> traces = tailSlowlog(site, 12);

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/dbload/load.h"
#include "internal/dbload/reports.h"
#include "internal/model/site.h"
#include "internal/phpfpm/fcgi.h"
#include "internal/sitedb/detect.h"

namespace panel::db {
class Manager;
}
namespace panel::pg {
class Manager;
}
namespace panel::metrics {
class DBSizeCollector;
}

namespace panel::server {

// One engine's part of a site's databases; an engine the site does not use has Used false and
// everything else empty.
struct siteEngineDB {
  bool Used = false;
  std::vector<dbload::dbInfo> DBs;
  std::vector<dbload::tableInfo> Tables;  // at most 10
  dbload::dbLoad Load;
  int64_t Bytes = 0;
  std::string Total;
};

struct siteDBSection {
  bool Detected = false;
  bool Fallback = false;
  std::string Source;
  siteEngineDB MySQL, PG;
};

// The PHP part: Status is empty when the pool did not answer or the site is not PHP.
struct sitePHPView {
  bool IsPHP = false;
  std::optional<phpfpm::PoolStatus> Status;
  std::vector<std::string> Slow;
};

// A measured directory; Partial when the measurement stopped at its bound.
struct dirSizeEntry {
  int64_t Bytes = 0;
  int64_t Files = 0;
  bool Partial = false;
  base::Time At;
};

// Measurements kept a minute per path. An asker that comes while the path is being measured
// waits for that measurement instead of starting another: an account's tree is walked once
// however many requests ask for it.
class dirSizeCache {
 public:
  using Measure = std::function<dirSizeEntry()>;
  // The measurement of key at most 60 s old at now, measure's (run on this thread) otherwise.
  dirSizeEntry Get(const std::string& key, base::Time now, const Measure& measure);
  // The askers waiting for key's running measurement.
  size_t Waiting(const std::string& key) const;

 private:
  struct slot {
    std::optional<dirSizeEntry> last;
    std::shared_future<dirSizeEntry> running;
    size_t waiting = 0;
  };
  mutable std::mutex mu;  // guards slots
  std::map<std::string, slot> slots;
};

// The bytes and files below path (no link followed) measured with uid's and gid's filesystem
// ids, within sysinfo::kMeasureLimits, through the process's dirSizeCache.
dirSizeEntry cachedDirSize(const std::string& path, int64_t uid, int64_t gid, base::Time now);

// The MySQL and PostgreSQL parts for owner's databases that scope matches; my, pg and sizes
// may be null. The sizes are the size collector's last sample where it is recent, measured
// live only for databases it lacks (or all of them without such a sample). Each part is
// filled only when it lists a database.
siteEngineDB siteMyDB(const db::Manager& my, const std::string& owner,
                      const sitedb::siteDBScope& scope, const metrics::DBSizeCollector* sizes);
siteEngineDB sitePgDB(const pg::Manager& pg, const std::string& owner,
                      const sitedb::siteDBScope& scope, const metrics::DBSizeCollector* sizes);
siteDBSection siteScopedDB(const model::Site& site, const db::Manager* my, const pg::Manager* pg,
                           const metrics::DBSizeCollector* sizes, const sitedb::ReadCap& read);

// The last n traces of the site's PHP-FPM slow log, oldest first; the log is opened as the
// site's own logs are (in the owner's root-owned log directory, no link).
std::vector<std::string> tailSlowlog(const model::Site& site, size_t n);
sitePHPView sitePHPDiag(const model::Site& site);

// The reply's "db" and "php" members.
std::string siteDBSectionJSON(const siteDBSection& s);
std::string sitePHPViewJSON(const sitePHPView& v);

}  // namespace panel::server
