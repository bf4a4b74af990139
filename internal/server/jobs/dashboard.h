#pragma once
// The dashboard, the landing page after sign-in (section "dashboard"): for administrators the
// count cards, the live section fed by the "dash" event topic, the server information and the
// top lists; for an account user its usage against the plan's limits and its own top lists.
// Sites come from the site manager, traffic and disk from the usage collector, databases,
// mailboxes, FTP accounts and zones from their subsystems, and the account leader board's
// memory and CPU from the account metrics of the last three minutes.
// "/app/dashboard/live" answers the live payload on request, and the "dash" producer publishes
// the same payload through the event bus.
//
//   DashboardPage dash({.cfg = cfg, .store = store, .accounts = accounts, ...});
//   std::string json = codec::EncodeJSON(dash.livePayload());

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/appsvc/unit.h"
#include "internal/auth/session.h"
#include "internal/config/config.h"
#include "internal/dashboard/dashboard.h"
#include "internal/health/services.h"
#include "internal/httpd/http.h"
#include "internal/metrics/app.h"
#include "internal/metrics/collector.h"
#include "internal/model/mail.h"
#include "internal/model/site.h"
#include "internal/state/decoded.h"
#include "internal/state/state.h"
#include "internal/usage/usage.h"
#include "internal/web/page.h"
#include "internal/webstack/engine.h"

namespace panel::server {

class AccountFacts;
class DatabaseFacts;
class PageKit;

// Marks the web servers of groups that the stack page has not installed (their unit is there,
// from the host's own packages, but no arrangement of variant uses them and they are not
// running) "Not installed", class "none", so that they do not show as failed.
void markUninstalledWebServers(std::vector<health::PanelSvcGroup>& groups,
                               std::string_view variant);

// One database as the dashboard counts and ranks it.
struct DashDB {
  std::string name, owner;
  int64_t bytes = 0;
};
// The databases of an owner (or of the server) as the dashboard shows them: how many, and the
// five largest, ties in the order of their names.
struct DashDBTally {
  int64_t count = 0;
  std::vector<DashDB> largest;
};
// Adds d, which comes after every database already counted in t's order, to t.
void tallyDatabase(DashDBTally& t, const DashDB& d);

struct DashboardPageDeps {
  const config::Store& cfg;
  state::Store& store;
  AccountFacts& accounts;
  DatabaseFacts& databases;
  PageKit& kit;
  // The host's installed PHP series.
  std::function<std::vector<std::string>()> phpSeries;
  // Every site of the host (the site manager's list, shared with its other readers); null or
  // empty when it cannot be read.
  std::function<std::shared_ptr<const std::vector<model::Site>>()> sites;
  // The usage collector's figures of an account (traffic this month, disk).
  std::function<usage::Figures(std::string_view)> usage;
  // The human (non-bot) requests of a site between two Unix times, from the web analytics; no
  // site ranks when left empty.
  std::function<int64_t(std::string_view siteID, int64_t from, int64_t to)> siteVisits;
  // The account metrics between two Unix times in a number of points; the leader board shows
  // no CPU or memory when left empty.
  std::function<metrics::Series(int64_t from, int64_t to, int points)> accountSeries;
  // The databases of one owner (every one for an empty owner), each with its owner and size:
  // MySQL-family ones counted and ranked under their names, PostgreSQL ones listed under their
  // full names for every owner and their short names for one. Empty when the engine is not
  // installed.
  std::function<DashDBTally(std::string_view owner)> mysqlDatabases;
  std::function<std::vector<DashDB>(std::string_view owner)> pgDatabases;
  // Every mailbox record, as the mail manager shares it: a new list whenever a record changes.
  std::function<std::shared_ptr<const std::vector<model::Mailbox>>()> mailboxes;
  // How many FTP accounts, DNS zones and mail forwarders one owner has (all for empty).
  std::function<int64_t(std::string_view owner)> ftpAccounts, dnsZones, forwarders;
  // The state of the applications' services at once, keyed by identifier, and the bytes under
  // a directory; the host's own readers when left empty.
  std::function<std::map<std::string, appsvc::Status>(const std::vector<metrics::AppRef>&)>
      appStatuses;
  std::function<int64_t(const std::string& path)> dirSize;
  // What the live payload reads; the host's own readers when left empty.
  dashboard::Live::Deps live;
};

class DashboardPage {
 public:
  explicit DashboardPage(DashboardPageDeps deps);

  // The section page.
  void handleDashboard(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // "/app/dashboard/live": the live payload as JSON, administrators only.
  void handleDashboardLive(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

  dashboard::Dashboard buildDashboard(const auth::Session& s, const dashboard::Translate& T);
  // The server rows, with the web arrangement the stack page installed ("" for none).
  std::vector<dashboard::SpecRow> serverInfo(const dashboard::Translate& T,
                                             std::string_view webVariant);
  std::string webStackLabel(const dashboard::Translate& T, std::string_view webVariant);
  std::string databaseLabel(const dashboard::Translate& T);
  std::vector<dashboard::SpecRow> appRuntimeRows(const dashboard::Translate& T);
  // The payload of the "dash" topic.
  dashboard::dashLivePayload livePayload() { return live.livePayload(); }

 private:
  struct Build;
  dashboard::Sources sources(const std::shared_ptr<Build>& build);
  // The leader board's figures of every account: CPU and memory as the last figure above 0 of
  // the account metrics' last 180 s, traffic and disk from the usage collector.
  std::vector<dashboard::AccountMetrics> accountMetrics();
  // The busiest sites by human requests over 30 days: every site, or one owner's.
  std::vector<dashboard::rankItem> topSites(Build& build, std::string_view owner);
  // Applications by the memory of their service, mailboxes by the bytes of their Maildir and
  // databases of both engines by size: every one, or one owner's.
  std::vector<dashboard::rankItem> topApps(Build& build, std::string_view owner);
  std::vector<dashboard::rankItem> topMailboxes(Build& build, std::string_view owner);
  std::vector<dashboard::rankItem> topDatabases(const DashDBTally& mysql,
                                                const std::vector<DashDB>& pg,
                                                std::string_view owner);
  // Each owner's human requests since local midnight, over all their sites (as the site index
  // last ranked them).
  std::map<std::string, int64_t> requestsToday();
  // The web arrangement the stack page installed, "" for none yet.
  std::string webVariant();

  // The part of the MySQL-family server record (kind "db", name "server") the label needs.
  struct DBServerRecord {
    std::string Key, Family, Version;
    template <class V>
    void fields(V& v) {
      v("Key", Key, "key");
      v("Family", Family, "family");
      v("Version", Version, "version");
    }
  };

  DashboardPageDeps deps;

  // What a view reads of the site records, made again only when the site manager hands out a
  // new list (it does when a record is added, changed or removed), so that a view costs the
  // same on a host of ten thousand sites as on one of a hundred: the counts and applications of
  // the server and of each owner, the five busiest sites of each, and each owner's requests
  // since local midnight. Visits move with the collector's passes (minutes apart), so the view
  // is also made again once it is kRankAge old, and at midnight.
  class SiteIndex {
   public:
    static constexpr std::chrono::minutes kRankAge{1};
    // As DashboardPageDeps::siteVisits.
    using VisitsFn = std::function<int64_t(std::string_view siteID, int64_t from, int64_t to)>;
    struct Ranked {
      const model::Site* site = nullptr;
      int64_t visits = 0;
    };
    struct Tally {
      int64_t sites = 0;
      std::vector<const model::Site*> apps;  // in the list's order
      std::vector<Ranked> busiest;           // the five busiest, ties in the list's order
    };
    // What one list gives; its pointers point into list.
    struct View {
      std::shared_ptr<const std::vector<model::Site>> list;
      std::chrono::steady_clock::time_point ranked;
      // The local midnights before and after the view was ranked (Unix seconds).
      int64_t midnight = 0, nextMidnight = 0;
      Tally server;
      std::map<std::string, Tally, std::less<>> owners;
      std::map<std::string, int64_t> today;  // owner -> human requests since midnight
      // The tally of owner ("" for the server); an owner without sites has an empty one.
      const Tally& of(std::string_view owner) const;
    };

    explicit SiteIndex(VisitsFn visits) : visits(std::move(visits)) {}
    // The view of list (null for none).
    std::shared_ptr<const View> Of(const std::shared_ptr<const std::vector<model::Site>>& list);

   private:
    void rank(View& v) const;

    VisitsFn visits;
    std::mutex mu;  // guards last
    std::shared_ptr<const View> last;
  };
  SiteIndex siteIndex{deps.siteVisits};
  std::shared_ptr<const SiteIndex::View> siteView();

  // What a view reads of the mailbox records: the count of the server and of each owner, and
  // the five largest mailboxes of each. The bytes of each Maildir are measured away from the
  // views, since a host's thousands of mailboxes would otherwise be walked on every view: a
  // pass measures the mailboxes that are new or were measured longer than kAge ago, and starts
  // when the mail manager hands out a new list or the last pass is kAge old. The view is made
  // again only when the list changes or a pass ends, so that it costs the same at two thousand
  // mailboxes as at twenty.
  class MailboxIndex {
   public:
    static constexpr std::chrono::minutes kAge{10};
    struct Ranked {
      const model::Mailbox* box = nullptr;
      int64_t bytes = 0;
    };
    struct Tally {
      int64_t mailboxes = 0;
      std::vector<Ranked> largest;  // the five largest measured, ties by address
    };
    // What one list gives with the sizes of one pass; its pointers point into list.
    struct View {
      std::shared_ptr<const std::vector<model::Mailbox>> list;
      uint64_t pass = 0;
      Tally server;
      std::map<std::string, Tally, std::less<>> owners;
      const Tally& of(std::string_view owner) const;  // "" for the server
    };

    explicit MailboxIndex(std::function<int64_t(const std::string&)> measure)
        : measure(std::move(measure)) {}
    // The view of list (null for none); starts a pass in the background when one is due.
    std::shared_ptr<const View> Of(const std::shared_ptr<const std::vector<model::Mailbox>>& list);

   private:
    struct measured {
      int64_t bytes = 0;
      std::chrono::steady_clock::time_point at;
    };
    std::shared_ptr<const View> made(
        const std::shared_ptr<const std::vector<model::Mailbox>>& list);
    void startPass(const std::shared_ptr<const std::vector<model::Mailbox>>& list,
                   std::chrono::steady_clock::time_point now);

    std::function<int64_t(const std::string&)> measure;
    std::mutex mu;  // guards everything below
    std::map<std::string, measured, std::less<>> sizes;
    uint64_t passes = 0;  // passes ended
    bool running = false;
    std::shared_ptr<const std::vector<model::Mailbox>> passedList;  // what the last pass began on
    std::chrono::steady_clock::time_point passedAt;
    std::shared_ptr<const View> last;
    std::jthread worker;  // last: stopped and joined before the rest goes
  };
  MailboxIndex mailboxIndex{[this](const std::string& dir) { return deps.dirSize(dir); }};
  std::shared_ptr<const MailboxIndex::View> mailboxView();

  // What one page build reads, each at its first use and once: its counts, top lists and
  // server rows share the lists, the indexes' views and the web arrangement, since every read
  // of them costs at least a look at the files they come from.
  struct Build {
    std::optional<DashDBTally> mysql;
    std::optional<std::vector<DashDB>> pg;
    std::optional<std::shared_ptr<const SiteIndex::View>> sites;
    std::optional<std::shared_ptr<const MailboxIndex::View>> mailboxes;
    std::optional<std::string> web;
  };
  const SiteIndex::View* sitesOf(Build& build);
  const MailboxIndex::View* mailboxesOf(Build& build);
  const std::string& webOf(Build& build);

  // The records every dashboard reads, decoded again only when their files change.
  state::DecodedRecords<webstack::Manifest> modules{deps.store, "modules"};
  state::DecodedRecords<DBServerRecord> dbRecords{deps.store, "db"};
  dashboard::Live live;
};

}  // namespace panel::server
