/*
 * Keeps the site records: it normalises and checks each one before it is stored, and answers
 * lookups by id, owner and domain. A write passes through prepare, which fills defaults and ends
 * in checkGeneratedValues, so that a value which could break a generated configuration is refused
 * before it reaches the store. Create, Save and SaveArrived also run CheckNames, holding namesMu
 * from the check to the write so that two sites cannot claim one name at once. Update and
 * UpdateKeepingNames hold mu around their read and write, and take namesMu after it; keep that
 * order. Readers share one immutable list, which SiteIndex sorts and groups.
 */
#include "internal/site/manager.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <optional>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/codec/codec.h"
#include "internal/php/build.h"
#include "internal/site/dnscheck.h"
#include "internal/site/snippet.h"
#include "internal/system/admin.h"
#include "internal/system/system.h"

namespace panel::site {
namespace {

bool listHas(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Takes an optional leading "*." and needs at least one dot before a final label of two or more
// letters: "*.shop.example" passes, "localhost" and "a-.example" do not. It knows lower case only,
// so callers lower the name first. The static compiles the pattern once.
const RE2& domainRE() {
  static const RE2 re(R"(^(\*\.)?([a-z0-9]([a-z0-9-]*[a-z0-9])?\.)+[a-z]{2,}$)");
  return re;
}

// Text of the PHP settings that lands verbatim in php_admin_value lines.
bool onlyChars(std::string_view v, std::string_view allowed) {
  return v.find_first_not_of(allowed) == std::string_view::npos;
}
// Enough for an expression such as "E_ALL & ~E_NOTICE"; a line break, quote or equals sign is
// refused.
constexpr std::string_view kReportingChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_ &~|^()";
constexpr std::string_view kNameChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_+-./";

base::Result<void> controlCharError() {
  return base::Err("configuration values can't contain line breaks or control characters");
}

// Every value of a record that a renderer writes into a virtual host, pool or unit.
base::Result<void> checkGeneratedValues(const model::Site& s) {
  // Optional paths may be empty; the root may not, and goes to SafePath directly.
  auto path = [](const std::string& v) { return v.empty() || SafePath(v); };
  bool ok =
      SafePath(s.Root) && path(s.Logs.Access) && path(s.Logs.Error) && path(s.TLS.CertFile) &&
      path(s.TLS.KeyFile) && path(s.TLS.ChainFile) && SafeDirectiveValue(s.Backend.ProxyPass) &&
      SafeDirectiveValue(s.Backend.RedirectTo) && SafeDirectiveValue(s.HTTP.AllowOverride) &&
      SafeDirectiveValue(s.HTTP.Canonical) && SafeDirectiveValue(s.Limits.ProxyBufferSize) &&
      SafeDirectiveValue(s.Limits.ProxyBuffers) && SafeDirectiveValue(s.Limits.ProxyBusyBuffers) &&
      SafeDirectiveValue(s.Limits.StaticExts) && NoControlChars(s.Logs.Format) &&
      NoControlChars(s.Build.Command) && SafeDirectiveValue(s.Build.Output) &&
      s.Build.Output.find("..") == std::string::npos;
  for (const auto& a : s.Aliases) ok = ok && SafeDirectiveValue(a);
  // Index names are written as a list separated by spaces, so a name holding one would count as
  // two.
  for (const auto& i : s.Index)
    ok = ok && SafeDirectiveValue(i) && i.find(' ') == std::string::npos;
  for (const auto& r : s.HTTP.Redirects) {
    ok = ok && SafeDirectiveValue(r.From) && SafeDirectiveValue(r.To);
  }
  for (const auto& [code, page] : s.HTTP.ErrorPages) ok = ok && SafeDirectiveValue(page);
  for (const auto& h : s.HTTP.Headers) {
    ok = ok && SafeDirectiveValue(h.Name) && SafeDirectiveValue(h.Value);
  }
  for (const auto& ip : s.Traefik.AllowIPs) ok = ok && SafeDirectiveValue(ip);
  for (const auto& line : s.Traefik.BasicAuth) ok = ok && SafeDirectiveValue(line);
  if (!ok) return controlCharError();
  const auto& p = s.PHP;
  // An empty value passes onlyChars, so unset PHP settings are accepted.
  if (!onlyChars(p.ErrorReporting, kReportingChars) || !onlyChars(p.DefaultCharset, kNameChars) ||
      !onlyChars(p.DateTimezone, kNameChars)) {
    return controlCharError();
  }
  TRY(CheckAppCtlChars(s));
  TRY(ValidateSnippet("nginx", s.Custom.NginxCustom));
  TRY(ValidateSnippet("apache", s.Custom.ApacheCustom));
  TRY(ValidateSnippet("traefik", s.Custom.TraefikCustom));
  return {};
}

}  // namespace

// Each run of other characters becomes one "-", so "*.Shop.example" gives "-.shop.example" and "a_
// b" gives "a-b". Different inputs can therefore share a slug, and Create refuses the second as
// already existing.
std::string Slug(std::string_view domain) {
  std::string in = base::ToLower(base::TrimSpace(domain));
  std::string out;
  bool run = false;
  for (char c : in) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (keep) {
      out += c;
      run = false;
    } else if (!run) {
      out += '-';
      run = true;
    }
  }
  return out;
}

bool ValidDomain(std::string_view name) {
  return RE2::FullMatch(base::ToLower(base::TrimSpace(name)), domainRE());
}

std::string CustomDir(std::string_view owner, std::string_view domain) {
  return system::AccountWebDir(owner, domain) + "/custom";
}

std::string DefaultAccessLog(std::string_view owner, std::string_view domain) {
  return system::AccountLogDir(owner) + "/" + std::string(domain) + "-access.log";
}

std::string DefaultErrorLog(std::string_view owner, std::string_view domain) {
  return system::AccountLogDir(owner) + "/" + std::string(domain) + "-error.log";
}

bool NoControlChars(std::string_view v) {
  // The unsigned char matters: with a signed char the bytes of UTF-8 text would be negative, count
  // as below 32 and be refused.
  return std::none_of(v.begin(), v.end(), [](unsigned char c) { return c < 32 || c == 127; });
}

bool SafeDirectiveValue(std::string_view v) {
  // These characters could end a directive, open or close a block, or break out of quotes. A space
  // passes, so callers that can't have one check for it themselves.
  return NoControlChars(v) && v.find_first_of(";{}\"`") == std::string_view::npos;
}

bool SafePath(std::string_view v) {
  if (!SafeDirectiveValue(v) || !v.starts_with('/')) return false;
  size_t start = 0;
  // Compares whole path elements: "/a/../b" is refused, "/a/..b" passes. With a trailing slash
  // start equals the size, which substr still accepts and answers with an empty element.
  while (start <= v.size()) {
    size_t end = v.find('/', start);
    if (end == std::string_view::npos) end = v.size();
    if (v.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

Manager::Manager(state::Store& store)
    : store(store), records(store, std::string(kKind)), seriesFunc(php::InstalledSeries) {}

base::Result<model::Site> Manager::Get(std::string_view id) const { return records.Get(id); }

base::Result<std::vector<model::Site>> Manager::List() const { return records.List(); }

base::Result<std::shared_ptr<const std::vector<model::Site>>> Manager::All() const {
  return records.All();
}

// The index holds pointers into the list, and its own share of the list keeps them valid. The
// owner groups are filled from the sorted vector, so each is in domain order too, with the ID
// deciding between equal domains.
SiteIndex::SiteIndex(std::shared_ptr<const std::vector<model::Site>> list)
    : sites(std::move(list)) {
  byDomain.reserve(sites->size());
  for (const model::Site& s : *sites) byDomain.push_back(&s);
  std::sort(byDomain.begin(), byDomain.end(), [](const model::Site* a, const model::Site* b) {
    if (a->Domain != b->Domain) return a->Domain < b->Domain;
    return a->ID < b->ID;
  });
  for (const model::Site* s : byDomain) byOwner[s->Owner].push_back(s);
  owners.reserve(byOwner.size());
  for (const auto& [owner, _] : byOwner) owners.push_back(owner);
}

const std::vector<const model::Site*>& SiteIndex::Of(std::string_view owner) const {
  // Static, so that the reference returned for an unknown owner stays valid.
  static const std::vector<const model::Site*> none;
  if (owner.empty()) return byDomain;
  auto it = byOwner.find(owner);
  return it == byOwner.end() ? none : it->second;
}

base::Result<std::shared_ptr<const SiteIndex>> Manager::Index() const {
  std::shared_ptr<const std::vector<model::Site>> list = TRY(All());
  {
    std::scoped_lock lock(indexMu);
    // Compares the list's address, not its contents. The cached index keeps its list alive, so a
    // newer list can't turn up at the same address.
    if (index && index->sites == list) return index;
  }
  // Made outside the lock: a reader of the list before waits for no one.
  auto fresh = std::make_shared<const SiteIndex>(std::move(list));
  std::scoped_lock lock(indexMu);
  // Two callers may build at once and the last one stays cached. Each still returns an index of
  // the list it read, and a stale cached one fails the comparison on the next call.
  index = fresh;
  return fresh;
}

base::Result<std::vector<model::Site>> Manager::ListByOwner(std::string_view user) const {
  std::vector<model::Site> out;
  for (const model::Site& s : *TRY(All())) {
    if (s.Owner == user) out.push_back(s);
  }
  return out;
}

// A homeFunc that fails or answers with an empty home is passed over for the system's account
// lookup.
base::Result<std::string> Manager::OwnerHome(const std::string& owner) const {
  if (homeFunc) {
    auto h = homeFunc(owner);
    if (h && !h->empty()) return *h;
  }
  auto ids = system::Lookup(owner);
  if (!ids) return base::Err(ids.error().Wrap("resolve owner home"));
  return ids->Home;
}

// Changes s in place as it goes, so after an error the record may be half normalised and shouldn't
// be used as if it were stored. The domain is normalised first because the default root and log
// paths are built from it.
base::Result<void> Manager::prepare(model::Site& s) const {
  s.Domain = base::ToLower(base::TrimSpace(s.Domain));
  if (!ValidDomain(s.Domain)) return base::Err("invalid domain {}", base::Quote(s.Domain));
  for (const auto& a : s.Aliases) {
    if (!ValidDomain(a)) return base::Err("invalid alias {}", base::Quote(a));
  }
  if (!system::Exists(s.Owner)) {
    return base::Err("owner {} is not a system user", base::Quote(s.Owner));
  }

  auto pick = [](std::string& v, std::initializer_list<std::string_view> allowed,
                 std::string_view what) -> base::Result<void> {
    // An empty value takes the first of the allowed ones, so the order of each list below decides
    // the default: no backend type means "php-fpm".
    if (v.empty()) v = *allowed.begin();
    for (auto a : allowed) {
      if (v == a) return {};
    }
    return base::Err("invalid {} {}", what, base::Quote(v));
  };
  TRY(pick(s.Kind, {"main", "addon", "parked", "subdomain"}, "kind"));
  TRY(pick(s.Backend.Type, {"php-fpm", "proxy", "static", "redirect"}, "backend type"));
  if (s.Backend.Type == "php-fpm") {
    TRY(pick(s.Backend.PHPHandler, {"fpm", "cgi", "itk"}, "php handler"));
  }
  TRY(pick(s.TLS.Mode, {"none", "custom", "selfsigned", "letsencrypt"}, "tls mode"));

  if (!s.BindIPs.empty()) {
    std::vector<std::string> mine = system::ServerIPs();
    for (auto& ip : system::ServerIP6s()) mine.push_back(std::move(ip));
    for (const auto& ip : s.BindIPs) {
      if (!listHas(mine, ip)) return base::Err("{} is not a server IP", base::Quote(ip));
    }
  }

  const std::string& v = s.Backend.PHPVersion;
  if (!v.empty() && !php::ValidSeries(v)) {
    return base::Err("invalid php version {}", base::Quote(v));
  }
  if (s.Backend.Type == "php-fpm" && !v.empty() && seriesFunc) {
    // A stored site keeps its series while the build is being reinstalled; a new or changed
    // series must name an installed build.
    auto stored = s.ID.empty() ? base::Result<model::Site>(base::Err("new"))
                               : state::Load<model::Site>(store, kKind, s.ID);
    // The installed list is asked only when the series is new or differs from the stored one. A
    // record that can't be loaded counts as new.
    if ((!stored || stored->Backend.PHPVersion != v) && !listHas(seriesFunc(), v)) {
      return base::Err("PHP {} is not installed", v);
    }
  }

  // Resolved even when the root is set, so an owner without a home to be found fails every write.
  std::string home = TRY(OwnerHome(s.Owner));
  if (s.Root.empty()) s.Root = home + "/www/" + s.Domain;
  if (s.Index.empty()) s.Index = {"index.php", "index.html"};
  // Only empty paths are filled; one already set is kept, even if it lies elsewhere.
  if (s.Logs.Access.empty()) s.Logs.Access = DefaultAccessLog(s.Owner, s.Domain);
  if (s.Logs.Error.empty()) s.Logs.Error = DefaultErrorLog(s.Owner, s.Domain);
  // Comes last so that the defaults just derived from home and domain are checked as well.
  return checkGeneratedValues(s);
}

base::Result<void> Manager::CheckNames(const model::Site& s) const {
  if (reservedFunc) TRY(CheckReservedNames(s, reservedFunc()));
  auto all = List();
  // Without the full list a conflict can't be ruled out, so the write is refused.
  if (!all) return base::Err(all.error().Wrap("check the names of the host's sites"));
  return CheckNameClaims(s, *all, zoneOwnerFunc);
}

base::Result<void> Manager::Create(model::Site& s) {
  s.ID = Slug(s.Domain);
  std::lock_guard names(namesMu);
  // Checked under namesMu, so of two simultaneous calls for one domain the second finds the
  // first's record.
  if (store.Exists(kKind, s.ID)) {
    return base::Err("a site for {} already exists", base::Quote(s.Domain));
  }
  TRY(prepare(s));
  // A new record is no stored one yet: its names yield to every stored claim of equal weight.
  s.Created = {};
  TRY(CheckNames(s));
  s.Created = s.Updated = base::Time::Now().UTC();
  return state::Save(store, kKind, s.ID, s);
}

// Guards two rules: a stored record never changes its owner, and an ID must be the slug of its
// domain. A stored site whose ID differs from its slug may be saved again while the domain's slug
// stays the same, but can't move to another domain under that ID.
base::Result<void> Manager::checkIdentity(const model::Site& s) const {
  std::optional<model::Site> stored;
  if (store.Exists(kKind, s.ID)) {
    auto r = state::Load<model::Site>(store, kKind, s.ID);
    // An unreadable record is an error, not an absent one; otherwise the owner check would be
    // skipped.
    if (!r) return base::Err(r.error().Wrap(fmt::format("read site {}", base::Quote(s.ID))));
    stored = std::move(*r);
  }
  if (stored && stored->Owner != s.Owner)
    return base::Err("site {} belongs to another account", base::Quote(s.ID));
  if (s.ID != Slug(s.Domain) && (!stored || Slug(stored->Domain) != Slug(s.Domain)))
    return base::Err("site identifier {} is not that of {}", base::Quote(s.ID),
                     base::Quote(s.Domain));
  return {};
}

// The caller must hold namesMu. Identity is checked before prepare, which works because Slug trims
// and lowers the domain itself.
base::Result<void> Manager::saveLocked(model::Site& s) {
  TRY(checkIdentity(s));
  TRY(prepare(s));
  TRY(CheckNames(s));
  s.Updated = base::Time::Now().UTC();
  if (s.Created.IsZero()) s.Created = s.Updated;
  return state::Save(store, kKind, s.ID, s);
}

base::Result<void> Manager::Save(model::Site& s) {
  if (s.ID.empty()) s.ID = Slug(s.Domain);
  std::lock_guard names(namesMu);
  return saveLocked(s);
}

base::Result<void> Manager::SaveArrived(model::Site& s) {
  if (s.ID.empty()) s.ID = Slug(s.Domain);
  std::lock_guard names(namesMu);
  std::vector<std::string> held;
  // With no readable record, or one of another owner, held stays empty and every name counts as
  // new.
  if (auto stored = state::Load<model::Site>(store, kKind, s.ID);
      stored && stored->Owner == s.Owner) {
    held.push_back(CheckName(stored->Domain));
    for (const auto& a : stored->Aliases) held.push_back(CheckName(a));
  }
  std::vector<std::string> fresh{s.Domain};
  fresh.insert(fresh.end(), s.Aliases.begin(), s.Aliases.end());
  std::erase_if(fresh, [&](const std::string& n) { return listHas(held, CheckName(n)); });
  auto all = List();
  if (!all) return base::Err(all.error().Wrap("check the names of the host's sites"));
  TRY(CheckAccountSpace(s, fresh, *all, zoneOwnerFunc));
  return saveLocked(s);
}

base::Result<void> Manager::Update(std::string_view id,
                                   const std::function<base::Result<void>(model::Site&)>& change) {
  // Held from the read to the write, so that of two concurrent updates the later one starts from
  // the earlier one's result. When change fails, nothing is written.
  std::lock_guard lock(mu);
  model::Site s = TRY(Get(id));
  TRY(change(s));
  return Save(s);
}

base::Result<void> Manager::UpdateKeepingNames(
    std::string_view id, const std::function<base::Result<void>(model::Site&)>& change) {
  std::lock_guard lock(mu);
  model::Site s = TRY(Get(id));
  std::string domain = s.Domain;
  std::vector<std::string> aliases = s.Aliases;
  TRY(change(s));
  // Compared before prepare normalises the domain, so even a change of case counts as a rename.
  if (s.Domain != domain || s.Aliases != aliases)
    return base::Err("this change may not rename {}", base::Quote(domain));
  std::lock_guard names(namesMu);
  // CheckNames is left out since the names are unchanged; a site whose names now clash with
  // another's can still have its other settings updated.
  TRY(prepare(s));
  s.Updated = base::Time::Now().UTC();
  if (s.Created.IsZero()) s.Created = s.Updated;
  return state::Save(store, kKind, s.ID, s);
}

base::Result<void> Manager::Delete(std::string_view id) {
  // Keeps a deletion from falling between the read and the write of an update, which would bring
  // the record back. Deleting an absent site succeeds.
  std::lock_guard lock(mu);
  if (!store.Exists(kKind, id)) return {};
  return store.Delete(kKind, id);
}

}  // namespace panel::site
