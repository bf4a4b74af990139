#pragma once
// The administrators' MySQL server page (section "dbserver", "/app/dbserver"): install an engine
// of the catalog, and with one installed its six tabs (overview, connections, tuning,
// replication, snapshots, migrate). Every change to the server runs as a job in the lane "db",
// which the page follows in its job window; deleting a snapshot or a seed dump happens at once.
// The same address serves the downloads of snapshots ("?download=") and seed dumps
// ("?slavedl=").
//
//   DBServerPage page({.mysql = mysql, .jobs = jobs, .kit = kit, .cfg = cfg, ...});
//   section("dbserver", page(dbServerPage, &DBServerPage::handleDBServer));

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/db/manager.h"
#include "internal/httpd/http.h"
#include "internal/i18n/i18n.h"
#include "internal/job/manager.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"
#include "internal/web/views.h"

namespace panel::server {

class PageKit;

struct DBTraitRow {
  std::string Label, Value;
};

struct DBEngineOption {
  std::string Key, Family, Title, Summary;
  std::vector<DBTraitRow> Traits;
  bool Current = false;
};

struct DBDirectiveRow {
  std::string Key, Label, Help, Unit, Value, Recommend;
  int64_t Min = 0, Max = 0;
};

struct DBSlaveDumpRow {
  std::string ID, Engine, Size, BinlogFile;
  int64_t BinlogPos = 0;
  std::string Tables, Created;
};

struct DBSnapshotRow {
  std::string ID, Engine, Size, Note, Created;
};

// The body of the template "dbserver".
struct DBServerView {
  bool Installed = false;
  std::string CurrentKey, CurrentTitle, Version;
  bool Running = false;
  bool PDNSUsesIt = false;
  std::vector<DBEngineOption> Engines;
  std::string ActiveTab;
  std::vector<std::string> ServerIPs;
  std::vector<DBDirectiveRow> Directives;
  bool AllowRemote = false, RootRemote = false;
  int64_t MaxConnections = 0, InnodbBufferPoolMB = 0, MaxAllowedPacketMB = 0, WaitTimeoutSec = 0;
  bool BinlogEnabled = false;
  int64_t ServerID = 0;
  std::string BinlogFormat, ReplTables;
  std::vector<DBSlaveDumpRow> SlaveDumps;
  std::vector<DBSnapshotRow> Snapshots;
  std::string JobID, JobTitle;

  web::EngineStrip Strip() const {
    return {
        .Name = CurrentTitle, .Running = Running, .Version = Version, .LogSource = "mysql-error"};
  }
};
tmpl::Value ToValue(const DBServerView& v);

// The four trait rows of an engine and the four tuning rows for a host of memMB MiB.
std::vector<DBTraitRow> dbEngineTraits(const i18n::Catalog& T, const db::Engine& e);
std::vector<DBDirectiveRow> dbTuningDirectives(const i18n::Catalog& T, const db::Settings& s,
                                               int64_t memMB);
// The host's memory in MiB from a meminfo file; 4096 when it cannot tell.
int64_t memTotalMB(const std::string& meminfo = "/proc/meminfo");
// Whether the PowerDNS configuration files name the MySQL backend.
bool powerDNSUsesMySQL(const std::vector<std::string>& files = {
                           "/etc/powerdns/pdns.conf",
                           "/etc/powerdns/pdns.d/pdns.local.gmysql.conf"});
// A form number: decimal after trimming, 0 when empty or unreadable, moved into [lo, hi].
int64_t clampField(std::string_view text, int64_t lo, int64_t hi);

struct DBServerPageDeps {
  db::Manager& mysql;
  job::Manager& jobs;
  PageKit& kit;
  const config::Store& cfg;
  // Re-applies the firewall ruleset (port 3306 follows the remote switch).
  std::function<base::Result<void>(base::Writer&)> firewallApply;
  // Binds the new server socket into every cage after an engine switch.
  std::function<void(base::Writer&)> remountJails;
  std::function<bool(std::string_view unit)> unitActive;
  std::function<std::vector<std::string>()> serverIPs;
  std::function<bool()> pdnsUsesMySQL;
  std::function<int64_t()> memMB;
};

class DBServerPage {
 public:
  explicit DBServerPage(DBServerPageDeps deps) : deps(std::move(deps)) {}

  // Downloads, the actions of a POST and the page.
  void handleDBServer(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);

 private:
  // Whether the request was answered.
  bool dbServeDownload(httpd::ResponseWriter& w, httpd::Request& r);
  bool dbAction(httpd::ResponseWriter& w, httpd::Request& r);
  DBServerView view(httpd::Request& r, const std::string& lang);

  DBServerPageDeps deps;
};

}  // namespace panel::server
