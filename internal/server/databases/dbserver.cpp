/*
 * Serves the SQL server page: it streams dump downloads, turns posted forms into background jobs
 * and builds the values the template shows. A request passes through the download check, then the
 * POST actions, and is rendered as a page only if neither has answered it. Jobs go through one
 * helper into a single lane, and the reply carries the job's ID back in the URL so that the next
 * page view can look it up. Settings live in the manager, not here: a save loads them, changes the
 * fields of its own form and hands the whole set to a job.
 */
#include "internal/server/databases/dbserver.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/httpd/fileserver.h"
#include "internal/httpd/mux.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"

namespace panel::server {
namespace {

constexpr std::string_view kPath = "/app/dbserver";
constexpr std::string_view kLane = "db";
// Upper bound for a posted server id; larger input is cut down to it. It exceeds the signed 32-bit
// range, hence the 64-bit type.
constexpr int64_t kMaxServerID = 4000000000;

// The tab names accepted from a URL or form. A new tab needs an entry here, or tabOf turns its
// name into "overview".
const char* const kTabs[] = {"overview",    "connections", "tuning",
                             "replication", "snapshots",   "migrate"};

// Maps request text to a known tab, so what comes back can go into a URL unescaped. Empty or
// unknown input gives "overview".
std::string tabOf(std::string_view t) {
  for (const char* k : kTabs)
    if (t == k) return k;
  return "overview";
}

// Display name of an engine family; one not listed here is shown by its raw key.
std::string familyName(std::string_view family) {
  if (family == "mariadb") return "MariaDB";
  if (family == "mysql") return "MySQL";
  if (family == "percona") return "Percona";
  return std::string(family);
}

// Returns a pointer into the caller's catalog, valid only while that vector lives unchanged, or
// null when the key is not in it.
const db::Engine* findEngine(const std::vector<db::Engine>& catalog, std::string_view key) {
  for (const db::Engine& e : catalog)
    if (e.Key == key) return &e;
  return nullptr;
}

tmpl::Value traitsValue(const std::vector<DBTraitRow>& rows) {
  tmpl::List out;
  for (const DBTraitRow& t : rows) out.push_back(tmpl::Map{{"Label", t.Label}, {"Value", t.Value}});
  return out;
}

// Writes a line to the job log and drops a write error, so a failed message cannot fail the work
// it reports on.
void say(base::Writer& log, std::string_view line) { base::Ignore(log.Write(line)); }

}  // namespace

// The release row is derived from the title: one containing "LTS" is labelled so, any other gets
// the translated word for stable. The last row builds its translation key from the family, so
// "mysql" looks up "dbs.wire_mysql"; a new family needs such an entry.
std::vector<DBTraitRow> dbEngineTraits(const i18n::Catalog& T, const db::Engine& e) {
  return {{T.T("dbs.trait_family"), familyName(e.Family)},
          {T.T("dbs.trait_version"), e.Version},
          {T.T("dbs.trait_release"),
           e.Title.find("LTS") != std::string::npos ? "LTS" : T.T("dbs.release_stable")},
          {T.T("dbs.trait_wire"), T.T("dbs.wire_" + e.Family)}};
}

std::vector<DBDirectiveRow> dbTuningDirectives(const i18n::Catalog& T, const db::Settings& s,
                                               int64_t m) {
  // Zero becomes an empty field; clampField reads an empty field as 0, so an untouched form saves
  // the same value again.
  auto value = [](int64_t v) { return v == 0 ? std::string() : std::to_string(v); };
  int64_t conns = m < 2048 ? 100 : m < 8192 ? 200 : 400;
  // The suggested pool is a growing share of memory: a quarter below 2048 MiB but at least 128, a
  // third below 8192, then half. So 1024 MiB gives 256, 4096 gives 1365 and 16384 gives 8192, with
  // 100, 200 and 400 connections. The host's memory is also the upper limit of that row, matching
  // the limit save-tuning applies.
  int64_t pool = m <= 0 ? 128 : m < 2048 ? std::max<int64_t>(m / 4, 128) : m < 8192 ? m / 3 : m / 2;
  return {
      {"max_connections", T.T("dbs.dir_max_connections"), T.T("dbs.dir_max_connections_h"), "",
       value(s.MaxConnections), std::to_string(conns), 0, 100000},
      {"innodb_buffer_pool_mb", T.T("dbs.dir_buffer_pool"), T.T("dbs.dir_buffer_pool_h"), "MB",
       value(s.InnodbBufferPoolMB), std::to_string(pool), 0, m},
      {"max_allowed_packet_mb", T.T("dbs.dir_max_packet"), T.T("dbs.dir_max_packet_h"), "MB",
       value(s.MaxAllowedPacketMB), "64", 0, 1024},
      {"wait_timeout_sec", T.T("dbs.dir_wait_timeout"), T.T("dbs.dir_wait_timeout_h"), "s",
       value(s.WaitTimeoutSec), "600", 0, 31536000},
  };
}

int64_t memTotalMB(const std::string& meminfo) {
  auto text = base::ReadFile(meminfo);
  if (!text) return 4096;
  // Walks the text line by line through views into it, so the text must outlive the loop. A last
  // line without a newline empties the rest and ends the loop.
  for (std::string_view rest = *text; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("MemTotal:")) continue;
    std::string_view v = base::TrimSpace(line.substr(9));
    int64_t kb = 0;
    // Parsing stops at the first character that is not a digit, so the unit after the number does
    // no harm: "16384000 kB" yields 16384000, returned as 16000 MiB.
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), kb);
    if (ec != std::errc() || p == v.data()) return 4096;
    return kb / 1024;
  }
  return 4096;
}

// A plain text search: one hit in one file is enough, and a file that cannot be read is skipped,
// so with none readable the answer is false.
bool powerDNSUsesMySQL(const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    auto text = base::ReadFile(f);
    if (!text) continue;
    if (text->find("launch=gmysql") != std::string::npos ||
        text->find("gmysql-host") != std::string::npos)
      return true;
  }
  return false;
}

int64_t clampField(std::string_view text, int64_t lo, int64_t hi) {
  std::string_view v = base::TrimSpace(text);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be a number: "12MB", "1.5" and "+5" all count as 0, because from_chars
  // stops early or does not start.
  if (v.empty() || p != v.data() + v.size()) {
    n = 0;
  } else if (ec == std::errc::result_out_of_range) {
    // A number too large for 64 bits still moves to the nearer bound, chosen by its sign, instead
    // of falling to 0.
    n = v.starts_with('-') ? lo : hi;
  } else if (ec != std::errc()) {
    n = 0;
  }
  // The 0 of unreadable input is clamped too, so it becomes lo when lo is positive. lo must not
  // exceed hi, as std::clamp requires.
  return std::clamp(n, lo, hi);
}

// Copies the view into the keyed map the template reads. Nothing is carried over automatically: a
// new field in a row or view struct reaches the template only once it is added here.
tmpl::Value ToValue(const DBServerView& v) {
  tmpl::List engines;
  for (const DBEngineOption& e : v.Engines)
    engines.push_back(tmpl::Map{{"Key", e.Key},
                                {"Family", e.Family},
                                {"Title", e.Title},
                                {"Summary", e.Summary},
                                {"Traits", traitsValue(e.Traits)},
                                {"Current", e.Current}});
  tmpl::List dirs;
  for (const DBDirectiveRow& d : v.Directives)
    dirs.push_back(tmpl::Map{{"Key", d.Key},
                             {"Label", d.Label},
                             {"Help", d.Help},
                             {"Unit", d.Unit},
                             {"Value", d.Value},
                             {"Recommend", d.Recommend},
                             {"Min", d.Min},
                             {"Max", d.Max}});
  tmpl::List slaves;
  for (const DBSlaveDumpRow& d : v.SlaveDumps)
    slaves.push_back(tmpl::Map{{"ID", d.ID},
                               {"Engine", d.Engine},
                               {"Size", d.Size},
                               {"BinlogFile", d.BinlogFile},
                               {"BinlogPos", d.BinlogPos},
                               {"Tables", d.Tables},
                               {"Created", d.Created}});
  tmpl::List snaps;
  for (const DBSnapshotRow& s : v.Snapshots)
    snaps.push_back(tmpl::Map{{"ID", s.ID},
                              {"Engine", s.Engine},
                              {"Size", s.Size},
                              {"Note", s.Note},
                              {"Created", s.Created}});
  return tmpl::Map{{"Installed", v.Installed},
                   {"CurrentKey", v.CurrentKey},
                   {"CurrentTitle", v.CurrentTitle},
                   {"Version", v.Version},
                   {"Running", v.Running},
                   {"PDNSUsesIt", v.PDNSUsesIt},
                   {"Engines", std::move(engines)},
                   {"ActiveTab", v.ActiveTab},
                   {"ServerIPs", tmpl::List(v.ServerIPs.begin(), v.ServerIPs.end())},
                   {"Directives", std::move(dirs)},
                   {"AllowRemote", v.AllowRemote},
                   {"RootRemote", v.RootRemote},
                   {"MaxConnections", v.MaxConnections},
                   {"InnodbBufferPoolMB", v.InnodbBufferPoolMB},
                   {"MaxAllowedPacketMB", v.MaxAllowedPacketMB},
                   {"WaitTimeoutSec", v.WaitTimeoutSec},
                   {"BinlogEnabled", v.BinlogEnabled},
                   {"ServerID", v.ServerID},
                   {"BinlogFormat", v.BinlogFormat},
                   {"ReplTables", v.ReplTables},
                   {"SlaveDumps", std::move(slaves)},
                   {"Snapshots", std::move(snaps)},
                   {"JobID", v.JobID},
                   {"JobTitle", v.JobTitle},
                   {"Strip", web::ToValue(v.Strip())}};
}

// The order matters: a download query wins over everything, whatever the method. A POST whose
// action dbAction does not know falls through and gets the normal page.
void DBServerPage::handleDBServer(httpd::ResponseWriter& w, httpd::Request& r, web::Page page) {
  if (dbServeDownload(w, r)) return;
  if (r.Method == "POST" && dbAction(w, r)) return;
  page.Title = "DB server";
  page.Active = "dbserver";
  page.Body = ToValue(view(r, page.Lang));
  deps.kit.render(w, "dbserver", page);
}

// Returns true once a response has been written, including the 404, and the caller must then write
// nothing more. If both query parameters are given, "download" wins.
bool DBServerPage::dbServeDownload(httpd::ResponseWriter& w, httpd::Request& r) {
  httpd::Values q = r.URL.Query();
  db::Manager::DumpFile f;
  if (std::string id = q.Get("download"); !id.empty()) {
    f = deps.mysql.SnapshotFile(id);
  } else if (std::string id = q.Get("slavedl"); !id.empty()) {
    f = deps.mysql.SlaveDumpFile(id);
  } else {
    return false;
  }
  std::filesystem::path path(f.Path);
  // A path ending in a slash has no file name and would make the file server below answer for a
  // directory, so it counts as not found.
  if (!f.Found || !path.is_absolute() || path.filename().empty()) {
    httpd::Error(w, "404 page not found", 404);
    return true;
  }
  // Set before the file server runs, since headers have to be in place when it starts the
  // response.
  w.Header().Set("Content-Disposition", "attachment; filename=" + base::Quote(f.Name));
  // Served as a static file is: ranges and conditional requests included.
  auto files = std::make_shared<httpd::DirFS>(path.parent_path().string());
  // The file server is rooted at the file's own directory and the request is rewritten to match:
  // for /a/b/x.sql the root is /a/b and the path /x.sql.
  httpd::Handler serve = httpd::FileServer(files);
  r.URL.Path = "/" + path.filename().string();
  // Drops the escaped form of the old path, which no longer belongs to the path just set.
  r.URL.RawPath.clear();
  serve(w, r);
  return true;
}

// Handles one posted action and returns true when it has answered. Job closures run after this
// function may have returned, so they copy the form values they need and hold only the page or the
// manager by reference; both must outlive the jobs.
bool DBServerPage::dbAction(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string action = r.PostFormValue("action");
  std::string tab = tabOf(r.PostFormValue("tab"));
  db::Manager& m = deps.mysql;
  // Replies with the job's ID and a URL such as /app/dbserver?tab=tuning&job=ID, whose "job"
  // parameter view reads. Without a job the ID is empty and the URL is the fallback.
  auto answer = [&](const std::shared_ptr<job::Job>& j, std::string_view fallback) {
    std::string url =
        j ? std::string(kPath) + "?tab=" + tab + "&job=" + j->ID : std::string(fallback);
    jobResponse(w, r, j ? j->ID : std::string(), url);
  };
  auto start = [&](const std::string& title, job::Work work) {
    return deps.jobs.StartRef(title, kLane, std::move(work));
  };
  // The settings are captured by value, so the job applies what was posted even if it starts
  // later.
  auto applyJob = [&](const std::string& title, db::Settings s, bool firewall) {
    return start(title, [this, s, firewall](job::Job& log) -> base::Result<void> {
      TRY(deps.mysql.ApplySettings(s, log));
      // The configuration is read when the job runs, not when the form is posted. The firewall
      // step comes after the settings are applied, and its failure only adds a warning: the job
      // still succeeds, as the settings are already in place.
      auto fw = deps.cfg.Get()->Firewall;
      if (firewall && fw.Filters() && deps.firewallApply) {
        say(log, "==> syncing the firewall rule for port 3306\n");
        if (auto done = deps.firewallApply(log); !done)
          say(log, "!! warning: firewall: " + done.error().message() + "\n");
      }
      return {};
    });
  };

  if (action == "install" || action == "migrate") {
    std::vector<db::Engine> catalog = db::CatalogFor(m.os);
    std::string key = r.PostFormValue(action == "install" ? "engine" : "target");
    // The posted key must match an entry of this host's catalog; otherwise no job starts. The jobs
    // below copy e->Key because e points into a local vector.
    const db::Engine* e = findEngine(catalog, key);
    std::string fallback =
        action == "install" ? std::string(kPath) : std::string(kPath) + "?tab=migrate";
    if (e == nullptr) {
      answer(nullptr, fallback);
      return true;
    }
    if (action == "install") {
      answer(start("Install " + e->Title,
                   [&m, key = e->Key](job::Job& log) { return m.Install(key, log); }),
             fallback);
    } else {
      answer(start("Migrate to " + e->Title,
                   [this, key = e->Key](job::Job& log) -> base::Result<void> {
                     TRY(deps.mysql.Migrate(key, log));
                     // Runs only after a successful migration, so a failed one leaves the jails as
                     // they were.
                     if (deps.remountJails) deps.remountJails(log);
                     return {};
                   }),
             fallback);
    }
    return true;
  }
  if (action == "uninstall") {
    // Evaluated while the request is handled and carried into the job as a flag. A blocked
    // uninstall still starts a job, so the reason appears in its log and the job ends with an
    // error before Uninstall is called.
    bool blocked = deps.pdnsUsesMySQL && deps.pdnsUsesMySQL();
    answer(start("Uninstall SQL server",
                 [&m, blocked](job::Job& log) -> base::Result<void> {
                   if (blocked) {
                     say(log,
                         "PowerDNS is using MySQL as its backend — removing MySQL would break "
                         "DNS/DNSSEC.\nSwitch PowerDNS to another backend first, then retry.\n");
                     return base::Err("blocked: PowerDNS uses the MySQL backend");
                   }
                   return m.Uninstall(log);
                 }),
           kPath);
    return true;
  }
  if (action == "save-connections") {
    // Loading first keeps the tuning and replication values, which this form does not send. The
    // other two save actions do the same.
    db::Settings s = m.LoadSettings();
    // Browsers leave an unticked checkbox out of the form, so an empty value means off and any
    // text means on.
    s.AllowRemote = !r.PostFormValue("allow_remote").empty();
    s.RootRemote = !r.PostFormValue("root_remote").empty();
    answer(applyJob("Apply connection settings", s, true), kPath);
    return true;
  }
  if (action == "save-tuning") {
    db::Settings s = m.LoadSettings();
    // Out-of-range input is corrected without an error: "250000" is saved as 100000 and "abc" as
    // 0. The bounds repeat those in dbTuningDirectives, so change both together.
    s.MaxConnections = clampField(r.PostFormValue("max_connections"), 0, 100000);
    s.InnodbBufferPoolMB =
        clampField(r.PostFormValue("innodb_buffer_pool_mb"), 0, deps.memMB ? deps.memMB() : 4096);
    s.MaxAllowedPacketMB = clampField(r.PostFormValue("max_allowed_packet_mb"), 0, 1024);
    s.WaitTimeoutSec = clampField(r.PostFormValue("wait_timeout_sec"), 0, 31536000);
    answer(applyJob("Apply tuning", s, false), kPath);
    return true;
  }
  if (action == "save-replication") {
    db::Settings s = m.LoadSettings();
    s.BinlogEnabled = !r.PostFormValue("binlog_enabled").empty();
    s.ServerID = clampField(r.PostFormValue("server_id"), 0, kMaxServerID);
    s.BinlogFormat = r.PostFormValue("binlog_format");
    s.ReplTables = std::string(base::TrimSpace(r.PostFormValue("repl_tables")));
    answer(applyJob("Apply replication settings", s, false), kPath);
    return true;
  }
  if (action == "repl-prepare") {
    answer(
        start("Prepare slave dump",
              [&m, tables = r.PostFormValue("repl_tables")](job::Job& log) -> base::Result<void> {
                TRY(m.PrepareSlave(tables, log));
                return {};
              }),
        kPath);
    return true;
  }
  if (action == "repl-delete") {
    base::Ignore(m.DeleteSlaveDump(r.PostFormValue("slave_id")));
    // Status 303 makes the browser fetch the tab with GET, so reloading does not post the deletion
    // again. The result of the deletion is ignored; the list on that tab shows what is left.
    httpd::Redirect(w, r, std::string(kPath) + "?tab=replication", 303);
    return true;
  }
  if (action == "snapshot-create") {
    answer(start("Create snapshot",
                 [&m, note = r.PostFormValue("note")](job::Job& log) -> base::Result<void> {
                   TRY(m.CreateSnapshot(note, log));
                   return {};
                 }),
           kPath);
    return true;
  }
  if (action == "snapshot-restore") {
    answer(start("Restore snapshot", [&m, id = r.PostFormValue("snap_id")](
                                         job::Job& log) { return m.RestoreSnapshot(id, log); }),
           kPath);
    return true;
  }
  if (action == "snapshot-delete") {
    base::Ignore(m.DeleteSnapshot(r.PostFormValue("snap_id")));
    httpd::Redirect(w, r, std::string(kPath) + "?tab=snapshots", 303);
    return true;
  }
  return false;
}

// Gathers everything the template needs. Settings, directives and dumps are read only when an
// engine is installed, otherwise they keep their defaults; the engine list is filled either way,
// so an install can be offered.
DBServerView DBServerPage::view(httpd::Request& r, const std::string& lang) {
  auto T = i18n::For(lang);
  httpd::Values q = r.URL.Query();
  DBServerView v;
  v.ActiveTab = tabOf(q.Get("tab"));
  if (deps.serverIPs) v.ServerIPs = deps.serverIPs();
  std::vector<db::Engine> catalog = db::CatalogFor(deps.mysql.os);
  auto [rec, installed] = deps.mysql.Installed();
  if (installed) {
    v.Installed = true;
    v.CurrentKey = rec.Key;
    // An installed engine that is no longer in the catalog leaves the title empty, while its key
    // and version are still shown.
    if (const db::Engine* e = findEngine(catalog, rec.Key)) v.CurrentTitle = e->Title;
    v.Version = rec.Version;
    // Optional callbacks are tested before the call; without one the flag is simply false.
    v.Running = deps.unitActive && deps.unitActive(rec.Service);
    v.PDNSUsesIt = deps.pdnsUsesMySQL && deps.pdnsUsesMySQL();
    db::Settings s = deps.mysql.LoadSettings();
    v.AllowRemote = s.AllowRemote;
    v.RootRemote = s.RootRemote;
    v.MaxConnections = s.MaxConnections;
    v.InnodbBufferPoolMB = s.InnodbBufferPoolMB;
    v.MaxAllowedPacketMB = s.MaxAllowedPacketMB;
    v.WaitTimeoutSec = s.WaitTimeoutSec;
    v.BinlogEnabled = s.BinlogEnabled;
    v.ServerID = s.ServerID;
    v.BinlogFormat = s.BinlogFormat;
    v.ReplTables = s.ReplTables;
    // Falls back to 4096 MiB without a memory callback, the same figure save-tuning uses as its
    // limit.
    v.Directives = dbTuningDirectives(*T, s, deps.memMB ? deps.memMB() : 4096);
    for (const db::SlaveDump& d : deps.mysql.SlaveDumps())
      v.SlaveDumps.push_back({.ID = d.ID,
                              .Engine = d.Engine,
                              .Size = base::humanBytes(d.Size),
                              .BinlogFile = d.BinlogFile,
                              .BinlogPos = d.BinlogPos,
                              .Tables = d.Tables,
                              .Created = d.Created.Local().Wall()});
    for (const db::Snapshot& s2 : deps.mysql.Snapshots())
      v.Snapshots.push_back({.ID = s2.ID,
                             .Engine = s2.Engine,
                             .Size = base::humanBytes(s2.Size),
                             .Note = s2.Note,
                             .Created = s2.Created.Local().Wall()});
  }
  for (const db::Engine& e : catalog) {
    std::string summary;
    // Only these families get a summary lookup; for any other the text stays empty.
    if (e.Family == "mariadb" || e.Family == "mysql" || e.Family == "percona")
      summary = T->T("dbs.summary_" + e.Family);
    v.Engines.push_back({.Key = e.Key,
                         .Family = e.Family,
                         .Title = e.Title,
                         .Summary = summary,
                         .Traits = dbEngineTraits(*T, e),
                         .Current = installed && e.Key == rec.Key});
  }
  // An ID the job manager does not find leaves both fields empty, so an outdated link shows the
  // page without a job.
  if (std::string id(base::TrimSpace(q.Get("job"))); !id.empty()) {
    if (auto j = deps.jobs.Get(id)) {
      v.JobID = id;
      v.JobTitle = j->Title;
    }
  }
  return v;
}

}  // namespace panel::server
