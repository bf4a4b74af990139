#pragma once
// The Domains pages: the zone list ("/app/domains", section "domains") with zone creation and
// deletion, and one page per zone ("/app/domains/<zone>") with the record editor and the zone's
// settings (owner, vanity nameservers, DNSSEC, retransfer of a secondary zone). An
// administrator acts on every zone; an account user sees and changes only the zones it owns,
// creates master zones only through the plan, name and delegation checks, and may point "A"
// records only at the server addresses its plan allows. Every change is made by the DNS
// manager inside the request; answers are redirects carrying flash, err or ok, except a failed
// record apply, which renders the editor again with the rows as submitted.
//
//   DomainsPages domains({.dns = dns, .kit = kit, .accounts = accounts, .cfg = cfg, ...});
//   domains.handleDomainsPage(w, r, kit.appPageFor(&r, s, "domains", "Domains"));

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/auth/session.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/dns/manager.h"
#include "internal/httpd/http.h"
#include "internal/server/respond.h"
#include "internal/tmpl/tmpl.h"
#include "internal/web/page.h"

namespace panel::server {

class PageKit;
class AccountFacts;

// A row of the list, as its template reads it, in place.
struct DomainRow {
  std::string Name;
  std::string Owner;        // "admin" for a zone without owner
  bool AdminOwned = false;  // Owner is "admin", shown muted
  std::string Type;
  bool DNSSEC = false;
  template <class V>
  void fields(V& v) {
    v("Name", Name);
    v("Owner", Owner);
    v("AdminOwned", AdminOwned);
    v("Type", Type);
    v("DNSSEC", DNSSEC);
  }
};

// The body of the template "domains".
struct DomainsView {
  bool IsAdmin = false;
  std::string Err, Flash;
  bool NoEngine = false;
  std::vector<DomainRow> Rows;  // the zones of the page shown
  int64_t Count = 0;            // every zone listed, before the search
  ListSearch Search;            // in zone names and owners
  Paging Pager;                 // over the zones the search finds, in natural order
  // Administrators: the choices of the account filter ("admin", then every account) and of the
  // owner pickers (every account), none where a picker is a search field (many).
  std::vector<std::string> Users;
  std::vector<std::string> Accounts;
  bool UsersMany = false, AccountsMany = false;
  std::string User;  // administrators: the account listed
  bool HasServers = false;
  bool CanAddZones = false, NeedCheck = false;  // account users
  std::string NSHint;
};
// Moved into the value: the rows are read where they lie.
tmpl::Value ToValue(DomainsView v);

struct DNSRecordRow {
  std::string Name, Type;
  int64_t TTL = 0;
  std::string Content;
  bool Locked = false;
};
struct DNSNSField {
  int Num = 0;
  std::string Label, Placeholder;
};
struct DNSGlue {
  std::string Host, IP;
};

// The body of the template "domain_edit".
struct DomainEditView {
  std::string Name, Owner, OwnerRaw, Type;
  std::string Err, Flash;
  bool ReadOnly = false;
  std::vector<std::string> Masters;
  bool IsAdmin = false;
  std::vector<std::string> Users;
  bool DNSSEC = false;
  std::vector<std::string> DS;
  int64_t MinTTL = 0;
  std::vector<DNSRecordRow> Locked;
  // recordsJSON of the rows the editor starts from (null: none): the editable records of the
  // page shown, in natural order of their names.
  std::shared_ptr<const std::string> EditableJSON;
  // recordsJSON of the zone's records that page showed when it was opened (none: the editor
  // holds the zone's whole editable set): what a save of the page replaces, every other record
  // staying as it is. Kept through a refused save; the same text as EditableJSON until then.
  std::shared_ptr<const std::string> ShownJSON;
  int64_t Count = 0;  // the zone's editable records, before the search
  ListSearch Search;  // in the records' names, types and contents
  Paging Pager;       // over the records the search finds
  std::vector<std::string> RecordTypes;
  bool CanVanity = false, IsVanity = false;
  std::vector<std::string> NSHosts;
  std::vector<DNSNSField> NSFields;
  std::vector<std::string> PanelNS;
  std::vector<DNSGlue> Glue;
};
tmpl::Value ToValue(const DomainEditView& v);

// Decodes the editor's "records" field: a JSON array of objects with "name", "type", "ttl" and
// "content" (other keys ignored). Anything else is an error, never an empty list.
base::Result<std::vector<dns::RR>> parseRecordsJSON(std::string_view text);
// The rows as the editor's JSON ("null" for none), with < > & written as \u escapes so that
// the text may stand inside a script element as it is.
std::string recordsJSON(const std::vector<dns::RR>& rows);
// A secondary zone's masters as typed: split at every run of commas, blanks and line feeds.
std::vector<std::string> splitMasters(std::string_view text);

struct DNSRestoreZone {
  std::string Name, Owner, Type;
  bool Exists = false, Skip = false;
};

// The body of the template "dns_restore": the upload form, then the archive's zones to choose.
struct DNSRestoreView {
  std::string Action, Heading, Back;
  std::vector<DNSRestoreZone> Zones;
  bool HasConfig = false;
  std::string Archive;  // the uploaded archive in standard Base64; empty before an upload
  bool IsFull = false;  // the DNS system page's view
  std::string Err;
};
tmpl::Value ToValue(const DNSRestoreView& v);
// The restore views of the DNS system page and of the domains pages.
DNSRestoreView systemRestoreView();
DNSRestoreView zonesRestoreView();
// "<prefix>-YYYYMMDD-HHMMSS.tar.gz" in local time.
std::string backupFilename(std::string_view prefix);
void serveArchive(httpd::ResponseWriter& w, std::string_view name, const std::string& bytes);

struct DomainsPagesDeps {
  dns::Manager& dns;
  PageKit& kit;
  AccountFacts& accounts;
  const config::Store& cfg;
  // This server's IPv4 addresses.
  std::function<std::vector<std::string>()> hostIPs{};
  // Every site's domain with its owner, for the zone-transfer blockers.
  std::function<std::vector<std::pair<std::string, std::string>>()> siteOwners{};
  // The pauses after a retransfer and between the DS polls after signing; tests shorten them.
  std::chrono::milliseconds retransferPause{800};
  std::chrono::milliseconds dsPause{300};
};

class DomainsPages {
 public:
  explicit DomainsPages(DomainsPagesDeps deps) : deps(std::move(deps)) {}

  // The section handler of "/app/domains".
  void handleDomainsPage(httpd::ResponseWriter& w, httpd::Request& r, web::Page page);
  // "/app/domains/<zone>" and "/app/domains/restore".
  void handleDomainSub(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);

  // The checks of an account user's new zone, then its creation; the message of the first
  // check that fails.
  base::Result<void> userZoneCheck(std::string_view name, const std::string& user);
  // The checks alone: plan, zone limit, name rules and delegation.
  base::Result<void> userZoneAllowed(std::string_view name, const std::string& user);

  // --- backups (dns_backup.cpp) ---
  // "/app/domains?backup=1": the user's zones (an administrator's: of the account in "user",
  // else every zone) as an archive.
  void downloadZonesBackup(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  // Every zone with the DNS configuration, for the DNS system page.
  void downloadFullBackup(httpd::ResponseWriter& w, httpd::Request& r);
  // Writes the account's zones to ~/dns-backups/ as the account; the message to show.
  base::Result<std::string> backupUserToHome(const std::string& user);
  // "/app/domains/restore".
  void handleZonesRestore(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  // Step 1: reads the uploaded archive into v (Err on failure).
  void inspectUpload(httpd::Request& r, const auth::Session& s, DNSRestoreView& v, bool system);
  // Step 2: restores the chosen zones and redirects with the outcome.
  void applyRestore(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s,
                    bool system);
  // Refuses a zone an account's restore would create when it is another account's or the
  // account may not create it.
  dns::Manager::ZoneGuard restoreZoneGuard(const auth::Session& s);
  // The sites under zone whose owner is not newOwner: their domains.
  std::vector<std::string> zoneTransferBlockers(std::string_view zone, std::string_view newOwner);
  // The addresses an account may point records at (every host address for administrators).
  std::vector<std::string> userAllowedIPs(const std::string& user, bool all);

 private:
  // true when the action was answered.
  bool domainsAction(httpd::ResponseWriter& w, httpd::Request& r, const web::Page& page);
  bool zoneActions(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s,
                   const dns::Zone& z);
  // What a view of one zone reads from the store, read once for the whole view.
  struct ZoneReads {
    dns::Zone zone;
    std::optional<dns::Record> engine;
    dns::Config cfg;
  };
  DomainEditView buildDomainEditView(httpd::Request& r, const auth::Session& s,
                                     const ZoneReads& reads);
  // The zone's records into v: the locked ones, and the page of the editable ones that the
  // request's search and page ask for.
  void loadDomainRecords(httpd::Request& r, const ZoneReads& reads, DomainEditView& v);
  // The zone's editable records with shown replaced by rows: the whole new set to apply.
  base::Result<std::vector<dns::RR>> pageSaved(const std::string& zone,
                                               const std::vector<dns::RR>& shown,
                                               const std::vector<dns::RR>& rows);
  void applyRecordsAction(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s,
                          const ZoneReads& reads, DomainEditView v);
  base::Result<void> checkAddresses(const std::vector<dns::RR>& rows, const std::string& user);
  void renderZone(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s,
                  const DomainEditView& v);
  std::vector<std::string> accountNames();

  DomainsPagesDeps deps;
  // Every zone in natural order of the names, and each owner's zones ("" the administrator's)
  // in the same order, kept while the manager hands out the same list: no view sorts or copies
  // a zone, and an owner's view reads only that owner's zones.
  struct ZonesInOrder {
    std::shared_ptr<const std::vector<dns::Zone>> zones;  // what order points into
    std::vector<const dns::Zone*> order;
    std::map<std::string, std::vector<const dns::Zone*>, std::less<>> byOwner;
  };
  std::shared_ptr<const ZonesInOrder> allInOrder(
      const std::shared_ptr<const std::vector<dns::Zone>>& zones);
  std::mutex allMu;  // guards allOrdered
  std::shared_ptr<const ZonesInOrder> allOrdered;
  // A page's save reads the zone, then applies it whole: two saves at once would each lose
  // the other's rows.
  std::mutex saveMu;
};

}  // namespace panel::server
