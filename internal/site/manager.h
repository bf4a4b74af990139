#pragma once
// The one owner of the site records (state kind "sites", one record per site named after its
// identifier, the slug of its domain). Every reader goes through Get, List and ListByOwner, and
// every write through Create, Save or Update, which normalise the record, fill its defaults and
// refuse anything that could not safely reach a virtual host, a PHP-FPM pool or a unit file, so
// that records arriving from a restore or a migration obey the same rules as those from a form.
//
//   site::Manager sites(*store);
//   sites.SetHomeFunc([&](const std::string& user) { return accountHome(user); });
//   model::Site s;
//   s.Owner = "bob";
//   s.Domain = "Example.COM";
//   TRY(sites.Create(s));      // s.ID == "example.com", s.Root == "/home/bob/www/example.com"
//   TRY(sites.Update(s.ID, [](model::Site& r) -> base::Result<void> {
//     r.Enabled = false;
//     return {};
//   }));

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/model/site.h"
#include "internal/site/names.h"
#include "internal/state/decoded.h"
#include "internal/state/state.h"

namespace panel::site {

inline constexpr std::string_view kKind = "sites";

// The identifier of a domain: trimmed, lower-cased, every run of characters outside a-z, 0-9,
// "." and "-" replaced by one "-".
std::string Slug(std::string_view domain);
// Whether a host name (after trimming and lower-casing) is valid: an optional "*.", labels of
// letters, digits and inner hyphens each followed by a dot, and a last label of two or more
// letters.
bool ValidDomain(std::string_view name);
// The directory of a site's custom web-server snippets, in the root-owned tree of the account
// (the owner can neither rename nor replace what the web servers include from it).
std::string CustomDir(std::string_view owner, std::string_view domain);
// The account's log directory in the root-owned log tree, and a site's two default log files
// there.
std::string DefaultAccessLog(std::string_view owner, std::string_view domain);
std::string DefaultErrorLog(std::string_view owner, std::string_view domain);

// The rule for values that end up inside a web-server directive, a pool or a unit: no control
// character (below 32, or 127), none of ; { } " and the backquote. Paths must in addition be
// absolute and hold no ".." element.
bool SafeDirectiveValue(std::string_view v);
bool SafePath(std::string_view v);
// No control character at all (multi-byte characters count as whole characters).
bool NoControlChars(std::string_view v);

// The records as the manager shares them, and what the list pages look sites up by: every
// site in domain order (the identifier breaks ties), each owner's sites in that order, and the
// owners in order. It holds the list it points into.
struct SiteIndex {
  std::shared_ptr<const std::vector<model::Site>> sites;
  std::vector<const model::Site*> byDomain;
  std::map<std::string, std::vector<const model::Site*>, std::less<>> byOwner;
  std::vector<std::string> owners;

  explicit SiteIndex(std::shared_ptr<const std::vector<model::Site>> list);
  // The sites of owner in domain order: every site for an empty owner, none for one who has
  // none.
  const std::vector<const model::Site*>& Of(std::string_view owner) const;
};

class Manager {
 public:
  // Names an account's home; an error or an empty answer falls back to the system user's home.
  using HomeFunc = std::function<base::Result<std::string>(const std::string& user)>;
  // The PHP series that have an installed build (php::InstalledSeries unless replaced).
  using SeriesFunc = std::function<std::vector<std::string>()>;

  explicit Manager(state::Store& store);

  void SetHomeFunc(HomeFunc fn) { homeFunc = std::move(fn); }
  void SetSeriesFunc(SeriesFunc fn) { seriesFunc = std::move(fn); }
  // The owner of the DNS zone that covers a name, which gives that owner authority over the name
  // when two sites claim it (CheckNameClaims); unset, only domains give authority.
  void SetZoneOwnerFunc(ZoneOwnerFunc fn) { zoneOwnerFunc = std::move(fn); }
  // The host names no site may take (ServerHostNames and the webmail hosts); unset, none.
  void SetReservedFunc(std::function<std::vector<std::string>()> fn) {
    reservedFunc = std::move(fn);
  }

  base::Result<model::Site> Get(std::string_view id) const;
  // All records in identifier order; the first unreadable record fails the call.
  base::Result<std::vector<model::Site>> List() const;
  // As List, shared with other readers (no copy of the records).
  base::Result<std::shared_ptr<const std::vector<model::Site>>> All() const;
  // The index of All's list, made once for each list All hands out.
  base::Result<std::shared_ptr<const SiteIndex>> Index() const;
  // The records whose Owner equals user exactly.
  base::Result<std::vector<model::Site>> ListByOwner(std::string_view user) const;

  // Whether the record's domain and aliases are its own to take: none is a reserved host name
  // (CheckReservedNames), and CheckNameClaims against every other stored record. Create and Save
  // check this too, under a lock with their store.
  base::Result<void> CheckNames(const model::Site& s) const;

  // Stores a new record: ID from the domain's slug, refused when that identifier exists ("a site
  // for %q already exists"); validated and defaulted; Created and Updated set to now.
  base::Result<void> Create(model::Site& s);
  // Stores a new or changed record (the ID, once set, is never recomputed). A record is stored
  // under its domain's identifier, or under the identifier a stored record of the same domain
  // already has; a stored record of another owner is never replaced ("site %q belongs to
  // another account"): a record naming another site's identifier would otherwise take it over.
  base::Result<void> Save(model::Site& s);
  // As Save, for a record that comes from outside the site forms (an account archive, a
  // migration source, a state bundle): it also passes the check the form makes for an
  // account's own site (CheckAccountSpace) on every name that the stored record of the same
  // identifier and owner does not hold already.
  base::Result<void> SaveArrived(model::Site& s);
  // Loads, changes and saves one record under the manager's lock; a change function's error is
  // returned and nothing is stored.
  base::Result<void> Update(std::string_view id,
                            const std::function<base::Result<void>(model::Site&)>& change);
  // As Update, for a change that leaves the record's domain and aliases as they are (its bind
  // addresses, say): the record is validated as Save validates it, but its names, which it held
  // already, are not checked against every other record again, so that changing many records
  // costs each only its own. A change of the names is refused and nothing is stored.
  base::Result<void> UpdateKeepingNames(
      std::string_view id, const std::function<base::Result<void>(model::Site&)>& change);
  // Removes the record; a record that is not there is no error.
  base::Result<void> Delete(std::string_view id);

  // The owner's home as prepare resolves it (the hook first, then the user database).
  base::Result<std::string> OwnerHome(const std::string& owner) const;

 private:
  base::Result<void> prepare(model::Site& s) const;
  base::Result<void> checkIdentity(const model::Site& s) const;
  // Save's checks and store, with namesMu held by the caller.
  base::Result<void> saveLocked(model::Site& s);

  state::Store& store;
  std::mutex mu;       // serialises Update
  std::mutex namesMu;  // serialises the name check of Create and Save with their store
  state::DecodedRecords<model::Site> records;
  mutable std::mutex indexMu;  // guards index
  mutable std::shared_ptr<const SiteIndex> index;
  HomeFunc homeFunc;
  SeriesFunc seriesFunc;
  ZoneOwnerFunc zoneOwnerFunc;
  std::function<std::vector<std::string>()> reservedFunc;
};

}  // namespace panel::site
