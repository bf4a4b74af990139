#pragma once
// The domain ownership guard: no restore or migration may take over a web domain, mail address
// or DNS zone that another account of this server owns. domainOccupancy records every such name
// of the live records with its owner; stagedResources lists the names a staged archive would
// bring in; domainConflicts reports the staged names that belong to an account other than the
// target. Beside exact names, a staged name inside another account's master zone and a staged
// master zone above another account's names are conflicts too, as the site rules refuse those
// names to a site of the target.
//
//   occupancyMap here = domainOccupancy(live);
//   auto conflicts = domainConflicts(here, stagedResources(staged), "bob");
//   if (!conflicts.empty()) return base::Err(conflictRefusal(conflicts));
//
// Everything here is a pure reader: the map is a snapshot built anew for every use.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/state/state.h"

namespace panel::restore {

// The name trimmed, in lower case, with one trailing dot removed.
std::string canonName(std::string_view name);

// Who holds a name here and through what kind of record.
struct occupant {
  std::string Owner;
  std::string Kind;
};

// Canonical name to occupant; the first record of a name wins.
class occupancyMap {
 public:
  // Records name for owner unless its canonical form is empty or already recorded.
  void add(std::string_view name, std::string_view owner, std::string_view kind);
  // The occupant of the name's canonical form; null when nobody holds it.
  const occupant* find(std::string_view name) const;
  // The name is recorded and its owner is exactly target.
  bool ownedByTarget(std::string_view name, std::string_view target) const;
  // The name is not recorded, or its owner is exactly target.
  bool restorableBy(std::string_view name, std::string_view target) const;
  size_t size() const { return names.size(); }

  // Every recorded name with its occupant, for the zone rules.
  const std::unordered_map<std::string, occupant>& all() const { return names; }
  // The owners of master zones by canonical zone name (a subset of all()).
  const std::unordered_map<std::string, std::string>& masterZones() const { return zones; }

 private:
  std::unordered_map<std::string, occupant> names;
  std::unordered_map<std::string, std::string> zones;
};

// A name that a staged archive holds, as stored there.
struct stagedRes {
  std::string Name;
  std::string Kind;
};

// A staged name that another account owns here.
struct DomainConflict {
  std::string Domain;
  std::string Kind;
  std::string Owner;
  bool operator==(const DomainConflict&) const = default;
};

// The names of this server's records: sites (domain, then aliases), mail domains, mailboxes,
// forwarders and master zones, in that order. A kind that cannot be listed is left out; a
// record that cannot be read is skipped.
occupancyMap domainOccupancy(const state::Store& live);

// domainOccupancy over records kept decoded while their files are unchanged, for a caller that
// asks again and again (each restore): every build still reflects the records as they are
// then. A record that cannot be read is skipped, as there.
class OccupancyReader {
 public:
  explicit OccupancyReader(const state::Store& live);
  ~OccupancyReader();
  OccupancyReader(const OccupancyReader&) = delete;
  OccupancyReader& operator=(const OccupancyReader&) = delete;
  occupancyMap build() const;

  struct Impl;  // implementation detail

 private:
  std::unique_ptr<Impl> impl;
};

// The names of the staged records, in the same order and with the same kinds.
std::vector<stagedRes> stagedResources(const state::Store& staged);

// The staged names (in staged order) whose canonical form another account than target holds
// here; then, for a staged name that no account holds by that name, the owner of the closest
// master zone here that covers it, when that is another account; then for a staged master zone,
// each other account that holds a name at or below it here (once per account).
std::vector<DomainConflict> domainConflicts(const occupancyMap& here,
                                            const std::vector<stagedRes>& staged,
                                            std::string_view target);

// The refusal text of a restore that found conflicts.
std::string conflictRefusal(const std::vector<DomainConflict>& conflicts);

}  // namespace panel::restore
