#include "internal/ledger/ledger.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

namespace panel::ledger {
namespace {

constexpr std::string_view kKind = "ledger";

// The ledger's package state. The mutex makes each Record one read-merge-write unit, so that
// installers recording the same component at once never lose each other's members.
struct Ledger {
  std::mutex mu;  // guards store and now, and serialises Init, Record and List
  state::Store* store = nullptr;
  std::function<base::Time()> now;
};

Ledger& ledgerState() {
  static Ledger l;
  return l;
}

base::Time defaultNow() { return base::Time::Now().UTC(); }

// The current list followed by the given one, without empty strings and repeats, sorted.
std::vector<std::string> unite(const std::vector<std::string>& current,
                               const std::vector<std::string>& given) {
  std::set<std::string> seen;
  for (const auto* list : {&current, &given}) {
    for (const std::string& s : *list) {
      if (!s.empty()) seen.insert(s);
    }
  }
  return {seen.begin(), seen.end()};
}

Entry merge(const Entry& current, const Entry& given) {
  Entry merged = current;
  merged.Component = given.Component;
  if (!given.Title.empty()) merged.Title = given.Title;
  merged.Packages = unite(current.Packages, given.Packages);
  merged.Services = unite(current.Services, given.Services);
  merged.Files = unite(current.Files, given.Files);
  merged.Dirs = unite(current.Dirs, given.Dirs);
  merged.DataDirs = unite(current.DataDirs, given.DataDirs);
  merged.Mounts = unite(current.Mounts, given.Mounts);
  return merged;
}

bool sameFootprint(const Entry& a, const Entry& b) {
  return a.Title == b.Title && a.Packages == b.Packages && a.Services == b.Services &&
         a.Files == b.Files && a.Dirs == b.Dirs && a.DataDirs == b.DataDirs && a.Mounts == b.Mounts;
}

}  // namespace

void Init(state::Store& store) {
  Ledger& l = ledgerState();
  std::scoped_lock lock(l.mu);
  l.store = &store;
}

void SetNow(std::function<base::Time()> now) {
  Ledger& l = ledgerState();
  std::scoped_lock lock(l.mu);
  l.now = std::move(now);
}

base::Result<void> Record(const Entry& entry) {
  Ledger& l = ledgerState();
  std::scoped_lock lock(l.mu);
  if (l.store == nullptr) return base::Err("ledger: not initialized");
  if (entry.Component.empty()) return base::Err("ledger: entry has no component id");

  Entry current;
  current.Component = entry.Component;
  bool existed = false;
  auto loaded = state::Load<Entry>(*l.store, kKind, entry.Component);
  if (loaded) {
    current = std::move(*loaded);
    existed = true;
  } else if (!base::IsNotExist(loaded.error())) {
    return base::Err(loaded.error());
  }

  Entry merged = merge(current, entry);
  if (existed && sameFootprint(merged, current)) return {};
  merged.UpdatedAt = l.now ? l.now() : defaultNow();
  return state::Save(*l.store, kKind, merged.Component, merged);
}

base::Result<std::vector<Entry>> List() {
  Ledger& l = ledgerState();
  std::scoped_lock lock(l.mu);
  if (l.store == nullptr) return base::Err("ledger: not initialized");
  std::vector<std::string> names = TRY(l.store->List(kKind));
  std::vector<Entry> entries;
  for (const std::string& name : names) {
    auto entry = state::Load<Entry>(*l.store, kKind, name);
    if (entry) entries.push_back(std::move(*entry));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.Component < b.Component; });
  return entries;
}

}  // namespace panel::ledger
