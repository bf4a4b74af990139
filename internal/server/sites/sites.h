#pragma once
// The Sites section ("/app/sites"): the list of the sites a user may manage, the POST endpoint
// of every site form (create, save, toggle, the per-tab edits, snippets, delete, log rotation
// settings), the site editor at "/app/sites/<id>" (and "/app/sites/new") with its sub-pages,
// and the live log streams and downloads of a site. Every change runs as a job in the site's
// lane "site:<id>" (site::Lifecycle holds the job bodies); a submission while a job of that
// lane is unfinished is answered with that job instead of starting another.
//
//   SitePages pages({.cfg = cfg, .jobs = jobs, .kit = kit, ...});
//   section("sites", page(sitePages, &SitePages::handleSites));
//   handle("/app/sites/", requireAuth(guarded(sitePages, &SitePages::handleSiteSub)));

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "internal/auth/session.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/certs/sitecerts.h"
#include "internal/config/config.h"
#include "internal/httpd/http.h"
#include "internal/job/manager.h"
#include "internal/model/site.h"
#include "internal/server/respond.h"
#include "internal/site/dnscheck.h"
#include "internal/site/form.h"
#include "internal/site/lifecycle.h"
#include "internal/site/manager.h"
#include "internal/site/rotate.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::analytics {
class Collector;
}
namespace panel::db {
class Manager;
}
namespace panel::metrics {
class DBSizeCollector;
}
namespace panel::pg {
class Manager;
}

namespace panel::server {

class AccountFacts;
class PageKit;
class WebServerFacts;
using auth::Session;

// A row of the list as it shows: the aliases and PHP version are a dash where there are none,
// and the delete button's question names the domain in the page's language.
struct SiteRow {
  std::string ID, Domain, Owner, IP, Aliases, Dir, Type, PHPVersion;
  bool Enabled = false;
  bool Running = false;
  std::string RunningJob, DeleteConfirm;
  template <class V>
  void fields(V& v) {
    v("ID", ID);
    v("Domain", Domain);
    v("Owner", Owner);
    v("IP", IP);
    v("Aliases", Aliases);
    v("Dir", Dir);
    v("Type", Type);
    v("PHPVersion", PHPVersion);
    v("Enabled", Enabled);
    v("Running", Running);
    v("RunningJob", RunningJob);
    v("DeleteConfirm", DeleteConfirm);
  }
};

inline constexpr int64_t kSitesPerPage = 25;

// What the list shows: the text searched for (in any case, in the owner, the domain and the
// aliases read as one text separated by blanks), the owner chosen (administrators only), the
// sort key ("domain", "owner", "ip", "php" or "status"; the domain breaks ties) and its
// direction.
struct SitesQuery {
  std::string Text, Owner, Sort = "domain";
  bool Desc = false;
};
SitesQuery sitesQueryOf(const httpd::Request& r, bool isAdmin);
// Every site of all in the order the query's sort and direction give; the list points into all.
std::vector<const model::Site*> sitesSorted(const std::vector<model::Site>& all,
                                            const SitesQuery& q);
// The sites of sorted (as sitesSorted gives them) that the query's owner and text show, in
// their order.
std::vector<const model::Site*> sitesShown(const std::vector<const model::Site*>& sorted,
                                           const SitesQuery& q);

// The orders of the site records, each sorted once while the records are unchanged: the
// records' store hands out the same shared list until one of them changes. The domain order
// and each owner's sites are the site manager's index of the list (site::SiteIndex); an
// owner's sites in another order are sorted from theirs. With them, the searched texts of
// every site in one piece and the sites that hold each three-letter run of them, so that a
// search of ten thousand sites looks only at the sites that hold the search's rarest run, and
// sorts only the sites it finds.
class SiteOrders {
 public:
  using Order = std::shared_ptr<const std::vector<const model::Site*>>;
  // The index of a list is the manager's when it has the same list, else one of its own.
  explicit SiteOrders(const site::Manager* sites = nullptr) : sites(sites) {}
  // The sites of all in the query's order, of the query's owner alone when it names one; the
  // list points into *all.
  Order Of(const std::shared_ptr<const std::vector<model::Site>>& all, const SitesQuery& q);
  // What sitesShown gives for the query over Of(all, q).
  Order Shown(const std::shared_ptr<const std::vector<model::Site>>& all, const SitesQuery& q);

 private:
  // The searched text of every site of the list in its order (owner, domain and aliases
  // separated by blanks, in ASCII lower case), each ended by a line break; starts[i] is where
  // site i's text begins (one more at the end). sitesOf holds, for each run of three bytes of a
  // text, the places of the sites whose text holds it, in list order.
  struct Texts {
    std::string text;
    std::vector<size_t> starts;
    std::unordered_map<uint32_t, std::vector<uint32_t>> sitesOf;
  };
  // An order by its sort, its direction and its owner ("" every owner's sites).
  using OrderKey = std::tuple<std::string, bool, std::string>;
  // Brings list up to all, forgetting what was kept of the last one; mu held.
  void keepList(const std::shared_ptr<const std::vector<model::Site>>& all);

  const site::Manager* sites;
  std::mutex mu;                                         // guards everything below
  std::shared_ptr<const std::vector<model::Site>> list;  // what the orders point into
  std::shared_ptr<const site::SiteIndex> index;          // of list
  // An owner's order is kept only when the owner has sites, so there are at most as many as
  // the owners of the list's sites for each sort.
  std::map<OrderKey, Order, std::less<>> orders;
  std::shared_ptr<const Texts> texts;  // of list, made at its first search
};

struct SitesView {
  std::vector<SiteRow> Sites;  // the rows of the page shown
  bool IsAdmin = false;
  bool WebInstalled = false;
  std::vector<std::string> Accounts;  // the owner filter's choices; none past a select's
  bool AccountsMany = false;          // the owner filter is a search field
  std::string JobID, JobTitle;
  SitesQuery Query;
  int64_t Count = 0;  // every site the user may see, before the search
  Paging Pager;       // over the sites the search shows
};
// The view as template data; its rows and texts are moved into it.
tmpl::Value ToValue(SitesView v);

struct SiteRedirectRow {
  std::string From, To;
};

// The values of the editor's forms (siteToForm).
struct SiteForm {
  bool IsNew = false;
  std::string ID, Domain, Aliases, Owner, Root, IP;
  bool DNS = false;
  std::string Type, PHPHandler, PHPVersion, ProxyPass, RedirectTo;
  int64_t RedirectCode = 0;
  std::string AppRuntime, AppSeries, AppKind, AppEntry, AppWorkers, AppDeps, AppDeployCmds, AppEnv;
  bool AppWebsockets = false;
  std::string BuildSeries, BuildInstall, BuildCommand, BuildOutput, BuildEnv;
  bool BuildSPA = false;
  std::string BuiltAt;
  bool ForceHTTPS = false;
  std::string Canonical;
  bool Enabled = false;
  std::string PHPUpload, PHPPost, PHPMemory, PHPMaxInputTime, PHPOpcacheRevalidate, PHPMaxChildren;
  bool PHPDisplayErrors = false;
  std::string PHPErrorReporting, PHPDefaultCharset, PHPDateTimezone;
  std::string ProxyConnectTimeout, ProxySendTimeout, ProxyReadTimeout;
  std::string ProxyBufferSize, ProxyBuffers, ProxyBusyBuffers;
  bool Gzip = false, StaticNginx = false;
  std::string StaticExts;
  std::string NginxCustom, ApacheCustom, TraefikCustom;
  int64_t TraefikRateLimitAvg = 0, TraefikRateLimitBurst = 0, TraefikPeriod = 0;
  std::string TraefikAllowIPs, TraefikBasicAuth;
  std::vector<SiteRedirectRow> Redirects;
  std::string RotatePeriod;
  int64_t RotateKeep = 0;
};

// One certificate of a site's SSL tab.
struct SSLCertRow {
  std::string ID, Type, Label, Subject, Expires, Created, CSR;
  bool Active = false, IsCSR = false, Expired = false, Wildcard = false;
  bool MailEligible = false;
  std::string MailReason;
};

struct SiteEditView {
  bool IsNew = false;
  bool IsAdmin = false;
  std::string ActiveTab;
  SiteForm Form;
  std::vector<std::string> Accounts;
  bool CanExtDNS = false;
  std::vector<std::string> UserZones;
  std::vector<std::string> ServerIPs, ServerIP6s;
  bool CanAllIPs = false;
  std::vector<std::string> PHPVersions;
  bool AppPython = false, AppNode = false;
  std::vector<std::string> PySeries, NodeSeries;
  bool IsApp = false, IsStatic = false, AppDisabledByAdmin = false;
  bool CGIEnabled = false, ITKEnabled = false;
  std::string ModPHPVersion;
  bool ApacheServes = false, NginxServes = false, TraefikServes = false;
  bool CanVhostCustom = false, CanFPMWorkers = false;
  int64_t MaxAppWorkers = 0;
  std::string DNSWarn;
  std::vector<site::LogArchive> LogArchives;
  std::string JobID, JobTitle;
  // What each PHP setting left empty comes to: the panel's defaults, else PHP's own.
  std::map<std::string, std::string> PHPEffective;
  // Why the main form was refused, and the form field it concerns ("domain", "aliases",
  // "root"; empty: the form as a whole).
  std::string FormErr, FormErrField;
  // The SSL tab (fillSSLView).
  std::string SSLMode, SSLActiveID;
  std::vector<SSLCertRow> SSLCerts;
  std::vector<certs::ReuseRow> ReusableCerts;
  bool SSLHSTS = false;
  int64_t SSLHSTSMaxAge = 0;
  std::string SSLMinTLS;
  std::vector<std::string> SSLAliases;
  bool ACMEReady = false, ACMEStaging = false, LEWildcardOK = false, MailCheckbox = false;
};

// A main form of the editor refused in the request: what was posted and why.
struct SiteRefusal {
  site::Form form;
  std::string err, field;
};
tmpl::Value ToValue(const SiteEditView& v);

// The type label of the sites list.
std::string friendlySiteType(const web::Translate& T, const model::Site& s);
// The editor's form values of a stored site.
SiteForm siteToForm(const model::Site& s);
// The editor tab named by the query's "tab"; "main" for anything unknown.
std::string siteEditTab(std::string_view tab);
// The stored rotation period as the form shows and stores it: one of the four, else "week".
std::string rotatePeriodOf(std::string_view period);

struct SitePagesDeps {
  config::Store& cfg;
  job::Manager& jobs;
  PageKit& kit;
  AccountFacts& accounts;
  WebServerFacts& webServers;
  site::Manager& sites;
  site::Lifecycle& life;
  site::DomainChecks& checks;
  site::SiteDNS& dns;
  // The PHP series that have an FPM executable.
  std::function<std::vector<std::string>()> fpmSeries;
  // The installed web-server arrangement ("nginx", "nginx-apache", ...); "" when none.
  std::function<std::string()> variant;
  // The IPv4 and IPv6 addresses of the host.
  std::function<std::vector<std::string>()> hostIPs;
  std::function<std::vector<std::string>()> hostIP6s;
  // The site certificates; the SSL tab and its actions need them.
  certs::SiteCerts* siteCerts = nullptr;
  // The certificate manager's "cert-" actions; whether the request was answered.
  std::function<bool(httpd::ResponseWriter&, httpd::Request&, const web::Page&)> certManager;
  // The Files tab's virus scan (target, label, owner): the scan's id. Absent until the
  // antivirus exists: a scan then says the scanner is not installed.
  std::function<base::Result<std::string>(const std::string&, const std::string&,
                                          const std::string&)>
      startScan{};
  // The application metrics collector's series of a site (id, from, to, buckets) as JSON; empty
  // (or absent) until monitoring exists: the Application tab then shows no history.
  std::function<std::string(const std::string&, int64_t, int64_t, int)> appSeries{};
  // The Statistics tab's sources (site_stats.cpp); null where the panel has none. The clock
  // dates the disk sizes it keeps for a minute; the system's when empty.
  analytics::Collector* analytics = nullptr;
  db::Manager* mysql = nullptr;
  pg::Manager* pg = nullptr;
  // The size collector, whose last sample gives the databases' sizes; none (or none yet): each
  // is sized for the request.
  std::function<const metrics::DBSizeCollector*()> dbSizes{};
  std::function<base::Time()> now{};
};

class SitePages {
 public:
  explicit SitePages(SitePagesDeps deps) : deps(std::move(deps)), orders(&this->deps.sites) {}

  // The section handler: POST goes to handleSitesPost, anything else (and an unknown action)
  // renders the list.
  void handleSites(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  void renderSites(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // Whether the action was answered.
  bool handleSitesPost(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page);
  // Every path below "/app/sites/": the editor and the site's sub-pages.
  void handleSiteSub(httpd::ResponseWriter& w, httpd::Request& r, const Session& s);
  // With refused, the main form shows what was posted and why it was refused, answered 422.
  void renderSiteEdit(httpd::ResponseWriter& w, httpd::Request& r, const Session& s,
                      const std::string& id, const SiteRefusal* refused = nullptr);
  // The log sub-page: live streams and downloads of the access, error and application logs.
  void streamSiteLog(httpd::ResponseWriter& w, httpd::Request& r, const model::Site& s,
                     const std::string& which);
  void streamAppLog(httpd::ResponseWriter& w, httpd::Request& r, const model::Site& s);
  // A rotated archive of the site's logs, decompressed; 404 for any other name.
  void serveLogArchive(httpd::ResponseWriter& w, httpd::Request& r, const model::Site& s,
                       const std::string& name);

  // The Files tab: the file API over the site's document root, and its FTP connector.
  void handleSiteFiles(httpd::ResponseWriter& w, httpd::Request& r, const model::Site& s,
                       const std::string& op);
  void handleSiteFTP(httpd::ResponseWriter& w, httpd::Request& r, const model::Site& s,
                     const std::string& op, bool isAdmin);

  // The Application tab's endpoints: the service's state, its history and start/stop/restart.
  void handleSiteAppStatus(httpd::ResponseWriter& w, httpd::Request& r, const model::Site& s);
  void handleSiteAppMetrics(httpd::ResponseWriter& w, httpd::Request& r, const model::Site& s);
  void handleSiteAppAction(httpd::ResponseWriter& w, httpd::Request& r, const model::Site& s,
                           const Session& session);

  // The Statistics tab's feed (GET): traffic, disk use, databases with their load and the PHP
  // pool as one JSON object, or one traffic dimension over time with dim.
  void handleSiteStats(httpd::ResponseWriter& w, httpd::Request& r, const model::Site& s);

  // The account user names of the owner filter; empty when they cannot be read.
  std::vector<std::string> siteFilterAccounts();

 private:
  using Change = site::Lifecycle::Change;

  void handleSiteCreateSave(httpd::ResponseWriter& w, httpd::Request& r, const std::string& action,
                            const web::Page& page);
  void handleSiteDelete(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page);
  void handleSiteVhostCfg(httpd::ResponseWriter& w, httpd::Request& r, const std::string& action,
                          const web::Page& page);
  void handleSaveLogs(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page);
  void handleRotateNow(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page);
  // "save-app" and "save-build": the application or static build settings as an edit job; saved
  // application settings with an entry point are applied (saving never builds).
  void handleSiteBuildForm(httpd::ResponseWriter& w, httpd::Request& r, const std::string& action,
                           const web::Page& page);
  void handleRebuild(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page);
  // The "ssl-" actions of the SSL tab; false for an action it does not know.
  bool handleSiteSSL(httpd::ResponseWriter& w, httpd::Request& r, const std::string& action,
                     const web::Page& page);
  void handleSSLLetsEncrypt(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page);
  void fillSSLView(SiteEditView& v, const model::Site& s);
  // The edit job in the site's lane; with applyApp, the application is applied after it.
  void siteEditJob(httpd::ResponseWriter& w, httpd::Request& r, const std::string& id,
                   const std::string& title, Change change, const web::Page& page,
                   const std::string& tab, bool applyApp = false);
  // The site named by id when the user may act on it.
  std::optional<model::Site> ownedSite(const std::string& id, const web::Page& page);
  site::FormContext formContext(const web::Page& page, const config::Config& cfg);
  std::vector<std::string> allowedIPs(const std::string& user, bool isAdmin);
  std::vector<std::string> allowedIP6s(const std::string& user, bool isAdmin,
                                       const config::Config& cfg);
  void fillNewSiteView(SiteEditView& v, const Session& s, const config::Config& cfg);
  // Whether the request was answered (404 or 403).
  bool fillExistingSiteView(httpd::ResponseWriter& w, httpd::Request& r, const Session& s,
                            const std::string& id, SiteEditView& v, std::string& title);
  std::string defaultPHPVersion(const config::Config& cfg);

  SitePagesDeps deps;
  SiteOrders orders;
};

}  // namespace panel::server
