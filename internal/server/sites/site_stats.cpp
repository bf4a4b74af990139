/*
 * Answers a site's statistics request with one JSON object covering disk use, web traffic,
 * databases and PHP. handleSiteStats resolves the time range, takes the document root's size from
 * a process-wide cache, and opens a file reader as the site's owner. That reader lets siteScopedDB
 * work out which databases belong to the site before each engine is asked for names, sizes, tables
 * and load. Each part is gathered into a plain struct, serialized to text and parsed back into the
 * ordered reply. A part that cannot be read stays empty or null and the others are still sent.
 */
#include "internal/server/sites/site_stats.h"

#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/analytics/collector.h"
#include "internal/analytics/query.h"
#include "internal/base/bytes.h"
#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/codec/codec.h"
#include "internal/db/dbadmin.h"
#include "internal/db/manager.h"
#include "internal/files/files.h"
#include "internal/httpd/mux.h"
#include "internal/metrics/dbsizes.h"
#include "internal/pg/manager.h"
#include "internal/phpfpm/manager.h"
#include "internal/server/sites/sites.h"
#include "internal/server/statsrange.h"
#include "internal/site/logtail.h"
#include "internal/sysinfo/filesize.h"
#include "internal/system/admin.h"

namespace panel::server {
namespace {

using ojson = nlohmann::ordered_json;

// In seconds, compared with a strict less-than: an entry 59 s old is served, one 60 s old is
// measured again.
constexpr int64_t kDirSizeTTL = 60;
constexpr int kOwnerTableWalk = 30;
constexpr size_t kSiteTables = 10;
constexpr size_t kSlowlogWindow = 49152;
constexpr size_t kSlowTraces = 12;

// The process's measured directories; entries are replaced, never removed.
dirSizeCache dirSizes;

// The sizes of names from the size collector's last pass where it is recent (keyPrefix: the
// engine's prefix in the collector's keys), measured for the databases made since it; all of
// them measured where there is no collector or no recent pass.
std::map<std::string, int64_t> recentSizes(const metrics::DBSizeCollector* sizes,
                                           const std::vector<std::string>& names,
                                           std::string_view keyPrefix,
                                           const metrics::DBSizeCollector::Measure& measure) {
  return metrics::DBSizeCollector::RecentOr(sizes, metrics::DBSizeCollector::Figure::Sizes, names,
                                            keyPrefix, measure);
}

// The bytes of name in sizes, 0 where it has none.
int64_t sizeIn(const std::map<std::string, int64_t>& sizes, const std::string& name) {
  // Looked up with find because the map is const; a database without a size is still listed, with
  // 0 bytes.
  auto it = sizes.find(name);
  return it == sizes.end() ? 0 : it->second;
}

// Turns rows into a JSON array by encoding and reparsing them. An empty list becomes null, not [],
// so a reader of the reply must accept both.
template <class T>
ojson statsList(const std::vector<T>& rows) {
  if (rows.empty()) return nullptr;
  return base::ParseOrderedJSONText(codec::EncodeJSON(rows));
}

// Keys come out in the order they are assigned here. A default siteEngineDB gives used false, null
// for dbs, tables and load, 0 bytes and an empty total.
ojson engineJSON(const siteEngineDB& e) {
  ojson j;
  j["used"] = e.Used;
  j["dbs"] = statsList(e.DBs);
  j["tables"] = statsList(e.Tables);
  j["load"] = e.Used ? base::ParseOrderedJSONText(dbload::loadJSON(e.Load)) : ojson(nullptr);
  j["bytes"] = e.Bytes;
  j["total"] = e.Total;
  return j;
}

// A reader of the site's files with its owner's ids from the document root's handle; a site
// whose owner is unknown or root has its environment read and no file.
sitedb::ReadCap siteFileReader(const model::Site& s, std::optional<files::Tree>& tree) {
  auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  auto ids = system::Lookup(s.Owner);
  // Each of these cases falls back to the reader that finds no file, so detection still runs, on
  // what the site record itself holds.
  if (!ids || ids->UID <= 0 || ids->GID <= 0 || s.Root.empty()) return none;
  auto opened =
      files::Tree::Open({.Dir = s.Root, .Writable = s.Root, .UID = ids->UID, .GID = ids->GID});
  if (!opened) return none;
  // The tree moves into the caller's optional before the reader is made from it, so it outlives
  // this function; the caller must keep it as long as it uses the reader.
  tree.emplace(std::move(*opened));
  return sitedb::treeReader(*tree, "");
}

}  // namespace

// Under the lock an asker takes one of three paths: return a fresh last, wait on a valid running,
// or publish its own future and measure. The lock is dropped while waiting or measuring, so a slow
// directory does not hold up askers of other paths.
dirSizeEntry dirSizeCache::Get(const std::string& key, base::Time now, const Measure& measure) {
  std::unique_lock lock(mu);
  slot& at = slots[key];
  // Age is counted from the stored At to the caller's now, not to the real clock; a now earlier
  // than At gives a negative age and is also served.
  if (at.last && now.Unix() - at.last->At.Unix() < kDirSizeTTL) return *at.last;
  if (at.running.valid()) {
    // Copied before the lock is released, because the measuring thread clears the slot's own
    // future when it finishes.
    std::shared_future<dirSizeEntry> running = at.running;
    ++at.waiting;
    lock.unlock();
    dirSizeEntry e = running.get();
    lock.lock();
    --slots[key].waiting;
    return e;
  }
  std::promise<dirSizeEntry> done;
  // Set under the same lock that found no valid future, so two askers of one key cannot both start
  // measuring.
  at.running = done.get_future().share();
  lock.unlock();
  dirSizeEntry e;
  try {
    e = measure();
  } catch (...) {
    // The waiting askers get the failure too, and the next asker measures again.
    lock.lock();
    // Cleared before the exception is handed out; otherwise a later asker would find the failed
    // future still valid and get the old failure. The slot's last is left as it was.
    slots[key].running = {};
    lock.unlock();
    done.set_exception(std::current_exception());
    throw;
  }
  // The time the asker came with, not the time the walk ended, so a long walk uses up part of the
  // entry's minute. Whatever At measure returned is overwritten.
  e.At = now;
  lock.lock();
  slot& mine = slots[key];
  // The result is stored and running cleared in one locked step, so a new asker finds the fresh
  // entry and does not measure again.
  mine.last = e;
  mine.running = {};
  lock.unlock();
  // Done after unlocking, since the woken askers need the lock straight away.
  done.set_value(e);
  return e;
}

size_t dirSizeCache::Waiting(const std::string& key) const {
  std::scoped_lock lock(mu);
  auto it = slots.find(key);
  return it == slots.end() ? 0 : it->second.waiting;
}

// The cache key is the path alone: uid and gid count only for the call that really measures, so
// callers must pass the same owner for the same path.
dirSizeEntry cachedDirSize(const std::string& path, int64_t uid, int64_t gid, base::Time now) {
  return dirSizes.Get(path, now, [&] {
    // As the owner: the walk reads only what the account itself may read.
    files::AsOwner as(uid, gid);
    sysinfo::DirUsage use = sysinfo::dirUsage(path);
    return dirSizeEntry{.Bytes = use.Bytes, .Files = use.Files, .Partial = use.Partial, .At = {}};
  });
}

siteEngineDB siteMyDB(const db::Manager& my, const std::string& owner,
                      const sitedb::siteDBScope& scope, const metrics::DBSizeCollector* sizes) {
  siteEngineDB out;
  out.Used = true;
  // The names over a kept connection (no table is opened), the table counts of the matched
  // databases alone, and their sizes from the size collector's last pass where it is recent:
  // sizing opens every table of a database.
  if (auto c = db::lease())
    if (auto dbs = db::listDatabases(**c, owner)) {
      std::vector<std::string> names;
      for (const db::Database& d : *dbs)
        if (scope.matches(d.Name)) names.push_back(d.Name);
      // Borrows the leased connection by reference, so it may run only inside this block. A failed
      // query gives an empty map, and those databases then show 0 bytes.
      auto measure = [&c](const std::vector<std::string>& fresh) {
        auto got = db::databaseSizes(**c, fresh);
        return got ? std::move(*got) : std::map<std::string, int64_t>{};
      };
      std::map<std::string, int64_t> bytes = recentSizes(sizes, names, "", measure);
      auto counts = db::tableCounts(**c, names);
      for (const std::string& name : names) {
        int64_t size = sizeIn(bytes, name);
        // Zero both when the count query failed as a whole and when it has no row for this name.
        int64_t tables = counts && counts->contains(name) ? counts->at(name) : 0;
        out.DBs.push_back({name, base::humanBytes(size), size, tables});
        out.Bytes += size;
      }
    }
  if (auto tables = my.OwnerTables(owner, kOwnerTableWalk))
    for (const db::MyTable& t : *tables) {
      // Checked before the scope test but counting only tables already kept, so tables of other
      // databases do not use up the ten places.
      if (out.Tables.size() >= kSiteTables) break;
      if (!scope.matches(t.Schema)) continue;
      out.Tables.push_back(
          {t.Schema, t.Name, t.Rows, base::humanBytes(t.SizeBytes()), t.SizeBytes()});
    }
  out.Load = dbload::myLoad(my, owner, [&scope](std::string_view n) { return scope.matches(n); });
  out.Total = base::humanBytes(out.Bytes);
  return out;
}

// Works like siteMyDB, but a database has two names here: either may match the scope, Full is the
// key for sizes, and Name is what the reply shows.
siteEngineDB sitePgDB(const pg::Manager& pg, const std::string& owner,
                      const sitedb::siteDBScope& scope, const metrics::DBSizeCollector* sizes) {
  siteEngineDB out;
  out.Used = true;
  std::vector<pg::DB> dbs;
  if (auto all = pg.DatabaseNames(owner))
    for (pg::DB& d : *all)
      if (scope.matches(d.Name) || scope.matches(d.Full)) dbs.push_back(std::move(d));
  // Sizes from the size collector's last pass where it is recent (sizing walks every file of a
  // database), measured here only for databases made since it; the tables of the matched
  // databases alone.
  std::vector<std::string> fulls;
  for (const pg::DB& d : dbs) fulls.push_back(d.Full);
  auto measure = [&pg](const std::vector<std::string>& fresh) {
    auto got = pg.DatabaseSizes(fresh);
    return got ? std::move(*got) : std::map<std::string, int64_t>{};
  };
  // The prefix separates PostgreSQL's entries from MySQL's, which are looked up with an empty one;
  // the returned map is read by the bare Full name.
  std::map<std::string, int64_t> bytes = recentSizes(sizes, fulls, "pg:", measure);
  for (const pg::DB& d : dbs) {
    int64_t size = sizeIn(bytes, d.Full);
    // The last field is the table count, which is not gathered for this engine.
    out.DBs.push_back({d.Name, base::humanBytes(size), size, 0});
    out.Bytes += size;
  }
  // Needs no scope test, since dbs already holds matching databases only.
  for (const pg::PGTable& t : pg.TablesOf(dbs, kOwnerTableWalk)) {
    if (out.Tables.size() >= kSiteTables) break;
    out.Tables.push_back({t.DB, t.Name, t.Rows, base::humanBytes(t.SizeBytes), t.SizeBytes});
  }
  out.Load = dbload::pgLoad(pg, owner, [&scope](std::string_view n) { return scope.matches(n); });
  out.Total = base::humanBytes(out.Bytes);
  return out;
}

// Detection picks the engines and names, then each engine is asked only if the scope wants it, its
// manager is given and it is installed. Exactly one of Detected and Fallback is true in the
// result.
siteDBSection siteScopedDB(const model::Site& site, const db::Manager* my, const pg::Manager* pg,
                           const metrics::DBSizeCollector* sizes, const sitedb::ReadCap& read) {
  siteDBSection out;
  sitedb::siteDBScope scope = sitedb::detectSiteDB(site, read);
  out.Detected = scope.hasEngine();
  if (out.Detected) {
    out.Source = scope.Source;
  } else {
    out.Fallback = true;
    // Starts from a fresh scope so that nothing from the failed detection narrows the match;
    // Source stays empty.
    scope = sitedb::siteDBScope{};
    scope.MySQL = scope.PG = true;
  }
  if (scope.MySQL && my != nullptr && my->Installed().second) {
    siteEngineDB part = siteMyDB(*my, site.Owner, scope, sizes);
    // A part without databases is dropped whole, so Used goes back to false even though siteMyDB
    // set it.
    if (!part.DBs.empty()) out.MySQL = std::move(part);
  }
  if (scope.PG && pg != nullptr && pg->Installed().second) {
    siteEngineDB part = sitePgDB(*pg, site.Owner, scope, sizes);
    if (!part.DBs.empty()) out.PG = std::move(part);
  }
  return out;
}

std::vector<std::string> tailSlowlog(const model::Site& site, size_t n) {
  if (site.Logs.Access.empty()) return {};
  size_t slash = site.Logs.Access.rfind('/');
  if (slash == std::string::npos) return {};
  // The slow log is expected beside the access log: /logs/bob/a.test.access.log with ID a.test
  // gives /logs/bob/php-fpm-slow-a.test.log.
  std::string path = site.Logs.Access.substr(0, slash + 1) + "php-fpm-slow-" + site.ID + ".log";
  auto fd = site::OpenSiteLog(path, site.Owner);
  if (!fd) return {};
  auto text = sysinfo::readTailFD(*fd, kSlowlogWindow, path);
  ::close(*fd);
  if (!text || text->empty()) return {};
  std::string_view rest = base::TrimSpace(*text);
  std::vector<std::string> traces;
  while (!rest.empty()) {
    // Traces are separated by a blank line. Trimming each piece absorbs extra newlines: in
    // "a\n\n\nb" the cut is at 1, the rest is "\nb", and the pieces are "a" and "b".
    size_t cut = rest.find("\n\n");
    std::string_view piece = base::TrimSpace(rest.substr(0, cut));
    if (!piece.empty()) traces.emplace_back(piece);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 2);
  }
  // Drops from the front, where the oldest are: with 15 traces and n 12 the first 3 go.
  if (traces.size() > n) traces.erase(traces.begin(), traces.end() - static_cast<ptrdiff_t>(n));
  return traces;
}

sitePHPView sitePHPDiag(const model::Site& site) {
  sitePHPView v;
  if (site.Backend.Type != "php-fpm") return v;
  v.IsPHP = true;
  // A pool that does not answer leaves Status empty, and the slow log is read all the same.
  if (auto st = phpfpm::FetchStatus(phpfpm::SocketPath(site.Owner, site.ID))) v.Status = *st;
  v.Slow = tailSlowlog(site, kSlowTraces);
  return v;
}

std::string siteDBSectionJSON(const siteDBSection& s) {
  ojson j;
  j["detected"] = s.Detected;
  j["fallback"] = s.Fallback;
  j["source"] = s.Source;
  j["mysql"] = engineJSON(s.MySQL);
  j["pg"] = engineJSON(s.PG);
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw.
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::string sitePHPViewJSON(const sitePHPView& v) {
  ojson j;
  j["is_php"] = v.IsPHP;
  if (v.Status) {
    const phpfpm::PoolStatus& st = *v.Status;
    // The keys, spaces included, are those of PHP-FPM's own status page.
    j["status"] = {{"active processes", st.Active},
                   {"idle processes", st.Idle},
                   {"total processes", st.Total},
                   {"max active processes", st.MaxActive},
                   {"max children reached", st.MaxChildren},
                   {"listen queue", st.ListenQueue},
                   {"max listen queue", st.MaxQueue},
                   {"slow requests", st.SlowRequests},
                   {"accepted conn", st.Accepted}};
  } else {
    j["status"] = nullptr;
  }
  j["slow"] = v.Slow.empty() ? ojson(nullptr) : ojson(v.Slow);
  return j.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

void SitePages::handleSiteStats(httpd::ResponseWriter& w, httpd::Request& r, const model::Site& s) {
  if (r.Method != "GET" && r.Method != "HEAD") return httpd::Error(w, "GET required", 405);
  httpd::Values q = r.URL.Query();
  // One clock reading serves both the range and the age of the cached size; deps.now can supply a
  // fixed time.
  base::Time now = deps.now ? deps.now() : base::Time::Now();
  StatsRange rng = statsRange(q, now);
  int64_t from = rng.From.Unix(), to = rng.To.Unix();
  // A request for one dimension is answered from analytics alone and returns before any directory
  // walk or database query. Without analytics it gets an empty series of the same shape.
  if (std::string dim = q.Get("dim"); !dim.empty()) {
    std::string body =
        deps.analytics
            ? analytics::DimSeriesJSON(deps.analytics->DimReport(s.ID, from, to, rng.Daily, dim, 8))
            : R"({"times":[],"daily":false,"cats":[]})";
    return writeJSONText(w, 200, body + "\n");
  }
  auto ids = system::Lookup(s.Owner);
  dirSizeEntry disk = ids && ids->UID > 0 && !s.Root.empty()
                          ? cachedDirSize(s.Root, ids->UID, ids->GID, now)
                          : dirSizeEntry{};
  // Declared before the reader that uses it, and kept until the handler returns.
  std::optional<files::Tree> tree;
  sitedb::ReadCap read = siteFileReader(s, tree);
  ojson out;
  out["disk"] = base::humanBytes(disk.Bytes);
  out["files"] = disk.Files;
  out["partial"] = disk.Partial;
  out["hasGeo"] = deps.analytics && deps.analytics->HasGeo();
  out["web"] = deps.analytics ? base::ParseOrderedJSONText(analytics::ReportJSON(
                                    deps.analytics->Query(s.ID, from, to, rng.Daily)))
                              : ojson(nullptr);
  // Parsed back so that the section nests as an object, not as a quoted string; the ordered type
  // keeps its keys in place.
  out["db"] = base::ParseOrderedJSONText(siteDBSectionJSON(
      siteScopedDB(s, deps.mysql, deps.pg, deps.dbSizes ? deps.dbSizes() : nullptr, read)));
  out["php"] = base::ParseOrderedJSONText(sitePHPViewJSON(sitePHPDiag(s)));
  writeJSONText(w, 200, out.dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n");
}

}  // namespace panel::server
