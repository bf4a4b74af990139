// The analysis of an account archive as the restore pages show it: the archive's facts, the
// findings of the analysis, the names another account holds here, and one selectable item per
// site, mailbox, forwarder, database, PostgreSQL database, zone and FTP login, each marked
// owned by the target or locked to another account. Also the small readers of the restore
// form's values that need no HTTP.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/db/manager.h"
#include "internal/restore/restore.h"

namespace panel::restore {
namespace {

// Sets Owned or ConflictOwner from who holds the item's name here.
void markOwnership(RestoreItem& item, const occupancyMap& here, const std::string& target) {
  // A name nobody holds here leaves both fields at their defaults, so the item shows as neither
  // owned nor locked.
  const occupant* who = here.find(item.Name);
  if (!who) return;
  // Owned and ConflictOwner exclude each other: the target's own name may be restored over,
  // another holder's name locks the item and shows who has it.
  if (who->Owner == target)
    item.Owned = true;
  else
    item.ConflictOwner = who->Owner;
}

}  // namespace

// Splits each "kind:name:mode" value at its first two colons and keys the result by "kind:name".
// Values with fewer than two colons, an empty kind or an empty name are dropped without an error,
// so one bad value doesn't spoil the rest.
std::map<std::string, std::string> parseItemClean(const std::vector<std::string>& values) {
  std::map<std::string, std::string> out;
  for (const std::string& v : values) {
    size_t a = v.find(':');
    if (a == std::string::npos) continue;
    size_t b = v.find(':', a + 1);
    if (b == std::string::npos) continue;
    // The mode takes everything after the second colon: "zone:c.example:merge:extra" gives the
    // mode "merge:extra", which is no known mode and ends as "replace".
    std::string kind = v.substr(0, a), name = v.substr(a + 1, b - a - 1), mode = v.substr(b + 1);
    if (kind.empty() || name.empty()) continue;
    // A repeated kind and name overwrites the earlier entry, so the last value in the form wins.
    out[kind + ":" + name] = normalCleanMode(mode);
  }
  return out;
}

// Strips one lower-case ".enc" first, then compares without regard to case: "dir/shop.sql.gz.enc"
// becomes "shop.sql.gz" and passes, while "shop.sql.ENC" keeps its ending and fails.
bool isSQLDumpName(std::string_view name) {
  if (name.ends_with(".enc")) name.remove_suffix(4);
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name = name.substr(slash + 1);
  std::string low(name);
  // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes, hence the cast.
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return low.ends_with(".sql") || low.ends_with(".sql.gz");
}

RestoreAnalysisView Engine::buildRestoreView(const RestoreReport& r, std::string_view ref) const {
  const backup::Manifest& m = r.Manifest;
  RestoreAnalysisView v;
  v.Ref = std::string(ref);
  v.Account = m.Account;
  // A zero time leaves Created as an empty string instead of printing a meaningless date.
  if (!m.Created.IsZero()) v.Created = m.Created.Wall();
  v.SourceHost = m.SourceHost;
  v.ArchiveMB = r.ArchiveMB;
  v.Databases = m.Databases;
  v.Zones = m.Zones;
  v.UserExists = r.UserExists;
  v.PlanName = m.Plan;
  v.PlanExists = r.PlanExists;
  // A failed plan or account listing leaves that list empty; the view is still built from the
  // report.
  if (auto plans = d.plans.List())
    for (const model::Plan& p : *plans) v.Plans.push_back(p.Name);
  if (auto names = d.accounts.Names()) v.Accounts = *names;
  std::sort(v.Accounts.begin(), v.Accounts.end());
  v.MissingPHP = r.MissingPHP;
  v.MissingIPs = r.MissingIPs;
  v.DBEngine = r.DBEngine;
  v.Notes = r.Notes;
  v.Compat = r.Compat;
  for (const DomainConflict& c : r.DomainConflicts)
    v.Conflicts.push_back({c.Domain, c.Kind, c.Owner});
  v.DBRenames = r.DBRenames;
  v.Blocked = r.Blocked();
  v.CleanMode = "replace";
  // Runs on the same report once the general facts are in place, and fills HasItems and the item
  // lists.
  fillRestoreItems(v, r);
  return v;
}

// An archive without items returns before any lookup, so HasItems stays false and the occupancy
// map isn't built.
void Engine::fillRestoreItems(RestoreAnalysisView& v, const RestoreReport& r) const {
  if (r.Manifest.Items.empty()) return;
  v.HasItems = true;
  // Built once and shared by the loop, so the items are judged against the same state.
  occupancyMap here = occupancy->build();
  // Names of the target's own databases. Without a MySQL manager, or when its listing fails, the
  // set stays empty and a database then shows the name it restores as instead of Owned.
  std::set<std::string> databases;
  if (d.mysql) {
    if (auto dbs = d.mysql->Databases(r.Target))
      for (const db::Database& x : *dbs)
        if (x.Owner == r.Target) databases.insert(x.Name);
  }
  for (const backup::Item& it : r.Manifest.Items) {
    RestoreItem item;
    if (!fillRestoreItem(it, r, here, databases, item)) continue;
    // The last branch stands for "pgdatabase" alone, because fillRestoreItem has already refused
    // unknown kinds. A kind added to its set needs a branch here too, or its items land among the
    // PostgreSQL databases.
    std::vector<RestoreItem>* list = it.Kind == "site"       ? &v.SiteItems
                                     : it.Kind == "mailbox"  ? &v.MailItems
                                     : it.Kind == "forward"  ? &v.ForwardItems
                                     : it.Kind == "zone"     ? &v.ZoneItems
                                     : it.Kind == "ftp"      ? &v.FTPItems
                                     : it.Kind == "database" ? &v.DBItems
                                                             : &v.PGDBItems;
    list->push_back(std::move(item));
  }
}

// Returns false for a kind outside the set, before touching out. Otherwise it copies the archive's
// facts and decides ownership by a rule that depends on the kind.
bool Engine::fillRestoreItem(const backup::Item& it, const RestoreReport& r,
                             const occupancyMap& here, const std::set<std::string>& databases,
                             RestoreItem& out) const {
  static const std::set<std::string_view> kinds = {"site", "mailbox",  "forward",   "zone",
                                                   "ftp",  "database", "pgdatabase"};
  if (!kinds.contains(it.Kind)) return false;
  const std::string& target = r.Target;
  out.Kind = it.Kind;
  out.Name = it.Name;
  out.Domain = it.Domain;
  out.HasTLS = it.TLS;
  out.Zone = it.Zone;
  out.DBs = it.DBs;
  // A size of zero stays blank; 1536 shows as "1.5 KiB".
  if (it.Size > 0) out.Size = base::humanBytes(it.Size);
  if (it.Kind == "site") {
    std::vector<std::string> meta;
    if (!it.PHP.empty()) meta.push_back("PHP " + it.PHP);
    if (!it.App.empty()) meta.push_back("app " + it.App);
    if (it.TLS) meta.push_back("TLS");
    // Absent parts leave no stray separator: PHP 8.2 with TLS and no app gives "PHP 8.2 · TLS".
    out.Meta = fmt::format("{}", fmt::join(meta, " · "));
    markOwnership(out, here, target);
  } else if (it.Kind == "mailbox" || it.Kind == "forward" || it.Kind == "zone") {
    markOwnership(out, here, target);
  } else if (it.Kind == "ftp") {
    // FTP logins are judged by prefix, not by the occupancy map: for target bob, "bob_web" is
    // owned and "alice_web" gets no mark.
    out.Owned = it.Name.starts_with(target + "_");
  } else if (it.Kind == "database") {
    // The archive's name is moved to the target's prefix before the lookup: from alice to bob,
    // "alice_shop" becomes "bob_shop". A name without the account's prefix, such as "shop", isn't
    // remapped and gets no mark.
    auto [name, ok] = db::RemapIdent(it.Name, r.Manifest.Account, target);
    if (ok) {
      if (databases.contains(name))
        out.Owned = true;
      else
        out.Meta = "restores as " + name;
    }
  } else {
    // PostgreSQL items carry no account prefix in these names, so the target's is put in front:
    // "stats" restores as "bob_stats".
    out.Meta = "restores as " + target + "_" + it.Name;
  }
  return true;
}

}  // namespace panel::restore
