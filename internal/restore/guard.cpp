#include "internal/restore/guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/codec/codec.h"
#include "internal/state/decoded.h"

namespace panel::restore {
namespace {

// The few fields of each record kind the guard reads; the codec skips the rest of a record.
struct siteNames {
  std::string Owner, Domain;
  std::vector<std::string> Aliases;
  template <class V>
  void fields(V& v) {
    v("Owner", Owner, "owner");
    v("Domain", Domain, "domain");
    v("Aliases", Aliases, "aliases");
  }
};
struct mailDomainName {
  std::string Owner, Domain;
  template <class V>
  void fields(V& v) {
    v("Owner", Owner, "owner");
    v("Domain", Domain, "domain");
  }
};
struct mailboxName {
  std::string Owner, Address;
  template <class V>
  void fields(V& v) {
    v("Owner", Owner, "owner");
    v("Address", Address, "address");
  }
};
struct forwardName {
  std::string Owner, Source;
  template <class V>
  void fields(V& v) {
    v("Owner", Owner, "owner");
    v("Source", Source, "source");
  }
};
struct zoneName {
  std::string Owner, Name, Type;
  template <class V>
  void fields(V& v) {
    v("Name", Name, "name");
    v("Owner", Owner, "owner");
    v("Type", Type, "type");
  }
};

// Calls fn with every record of kind that decodes, in record-name order.
template <class T, class F>
void eachRecord(const state::Store& store, std::string_view kind, F&& fn) {
  auto names = store.List(kind);
  if (!names) return;
  for (const std::string& name : *names) {
    auto rec = state::Load<T>(store, kind, name);
    if (rec) fn(*rec);
  }
}

// The records of a kind from its decoded copies where there are some, else record by record.
template <class T, class F>
void eachCached(const state::DecodedRecords<T>* cache, const state::Store& store,
                std::string_view kind, F&& fn) {
  if (!cache) return eachRecord<T>(store, kind, fn);
  if (auto all = cache->Readable())
    for (const T& rec : **all) fn(rec);
}

struct caches {
  const state::DecodedRecords<siteNames>* sites = nullptr;
  const state::DecodedRecords<mailDomainName>* domains = nullptr;
  const state::DecodedRecords<mailboxName>* mailboxes = nullptr;
  const state::DecodedRecords<forwardName>* forwards = nullptr;
  const state::DecodedRecords<zoneName>* zones = nullptr;
};

// Calls add(name, owner, kind) for every name of the records, in the guard's order.
template <class F>
void eachName(const state::Store& store, F&& add, const caches& c = {}) {
  eachCached<siteNames>(c.sites, store, "sites", [&](const siteNames& s) {
    add(s.Domain, s.Owner, "site");
    for (const std::string& a : s.Aliases) add(a, s.Owner, "site alias");
  });
  eachCached<mailDomainName>(c.domains, store, "maildomains", [&](const mailDomainName& d) {
    add(d.Domain, d.Owner, "mail domain");
  });
  eachCached<mailboxName>(c.mailboxes, store, "mailboxes",
                          [&](const mailboxName& m) { add(m.Address, m.Owner, "mailbox"); });
  eachCached<forwardName>(c.forwards, store, "forwards",
                          [&](const forwardName& f) { add(f.Source, f.Owner, "forward"); });
  eachCached<zoneName>(c.zones, store, "dnszones", [&](const zoneName& z) {
    if (z.Type == "master") add(z.Name, z.Owner, "DNS zone");
  });
}

// The DNS name a canonical name stands for in zones: an address's domain part.
std::string_view hostPart(std::string_view canon) {
  size_t at = canon.rfind('@');
  return at == std::string_view::npos ? canon : canon.substr(at + 1);
}

// The owner of the closest master zone that is the host or one of its parents; null when none.
const std::string* coveringZoneOwner(const occupancyMap& here, std::string_view host) {
  const auto& zones = here.masterZones();
  while (!host.empty()) {
    if (auto it = zones.find(std::string(host)); it != zones.end()) return &it->second;
    size_t dot = host.find('.');
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return nullptr;
}

}  // namespace

std::string canonName(std::string_view name) {
  std::string c = base::ToLower(base::TrimSpace(name));
  if (!c.empty() && c.back() == '.') c.pop_back();
  return c;
}

void occupancyMap::add(std::string_view name, std::string_view owner, std::string_view kind) {
  std::string c = canonName(name);
  if (c.empty()) return;
  auto [it, added] = names.try_emplace(c, occupant{std::string(owner), std::string(kind)});
  // A zone's owner counts for the names below it even when another record holds the zone's
  // own name first.
  if (kind == "DNS zone") zones.try_emplace(std::move(c), std::string(owner));
  (void)it;
  (void)added;
}

const occupant* occupancyMap::find(std::string_view name) const {
  auto it = names.find(canonName(name));
  return it == names.end() ? nullptr : &it->second;
}

bool occupancyMap::ownedByTarget(std::string_view name, std::string_view target) const {
  const occupant* o = find(name);
  return o && o->Owner == target;
}

bool occupancyMap::restorableBy(std::string_view name, std::string_view target) const {
  const occupant* o = find(name);
  return !o || o->Owner == target;
}

occupancyMap domainOccupancy(const state::Store& live) {
  occupancyMap m;
  eachName(live, [&](std::string_view name, std::string_view owner, std::string_view kind) {
    m.add(name, owner, kind);
  });
  return m;
}

struct OccupancyReader::Impl {
  const state::Store& live;
  state::DecodedRecords<siteNames> sites{live, "sites"};
  state::DecodedRecords<mailDomainName> domains{live, "maildomains"};
  state::DecodedRecords<mailboxName> mailboxes{live, "mailboxes"};
  state::DecodedRecords<forwardName> forwards{live, "forwards"};
  state::DecodedRecords<zoneName> zones{live, "dnszones"};
};

OccupancyReader::OccupancyReader(const state::Store& live) : impl(new Impl{live}) {}
OccupancyReader::~OccupancyReader() = default;

occupancyMap OccupancyReader::build() const {
  occupancyMap m;
  eachName(
      impl->live,
      [&](std::string_view name, std::string_view owner, std::string_view kind) {
        m.add(name, owner, kind);
      },
      caches{&impl->sites, &impl->domains, &impl->mailboxes, &impl->forwards, &impl->zones});
  return m;
}

std::vector<stagedRes> stagedResources(const state::Store& staged) {
  std::vector<stagedRes> out;
  eachName(staged, [&](std::string_view name, std::string_view, std::string_view kind) {
    out.push_back({std::string(name), std::string(kind)});
  });
  return out;
}

std::vector<DomainConflict> domainConflicts(const occupancyMap& here,
                                            const std::vector<stagedRes>& staged,
                                            std::string_view target) {
  std::vector<DomainConflict> out;
  // Staged master zones by canonical name, for the names of others found below them.
  std::unordered_map<std::string, const stagedRes*> stagedZones;
  for (const stagedRes& s : staged) {
    std::string c = canonName(s.Name);
    if (c.empty()) continue;
    if (const occupant* o = here.find(c)) {
      if (o->Owner != target) out.push_back({s.Name, s.Kind, o->Owner});
    } else if (const std::string* zoneOwner = coveringZoneOwner(here, hostPart(c));
               zoneOwner && *zoneOwner != target) {
      out.push_back({s.Name, s.Kind, *zoneOwner});
    }
    if (s.Kind == "DNS zone") stagedZones.try_emplace(std::move(c), &s);
  }
  if (stagedZones.empty()) return out;

  // Each name of another account: the staged zones that are it or one of its parents. The zone
  // of the exact name was reported above already.
  std::set<std::pair<const stagedRes*, std::string>> seen;
  std::vector<std::pair<const stagedRes*, std::string>> found;
  for (const auto& [name, o] : here.all()) {
    if (o.Owner == target) continue;
    std::string_view host = hostPart(name);
    bool exact = host == name;
    while (!host.empty()) {
      if (auto it = stagedZones.find(std::string(host));
          it != stagedZones.end() && !(exact && host == name)) {
        if (seen.emplace(it->second, o.Owner).second) found.emplace_back(it->second, o.Owner);
      }
      size_t dot = host.find('.');
      if (dot == std::string_view::npos) break;
      host.remove_prefix(dot + 1);
      exact = false;
    }
  }
  // In staged order, owners sorted, so the refusal reads the same on every run.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  });
  for (const auto& [zone, owner] : found) {
    DomainConflict c{zone->Name, zone->Kind, owner};
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  }
  return out;
}

std::string conflictRefusal(const std::vector<DomainConflict>& conflicts) {
  std::string msg = fmt::format(
      "restore refused — {} domain(s)/address(es) already belong to another account here:",
      conflicts.size());
  for (const DomainConflict& c : conflicts)
    msg += fmt::format("\n  • {} ({}) — owned by {}", c.Domain, c.Kind, base::Quote(c.Owner));
  msg +=
      "\nNothing was changed. Restore into the same account, or onto a server that doesn't "
      "host these names.";
  return msg;
}

}  // namespace panel::restore
