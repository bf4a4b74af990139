#include "internal/ledger/ledger.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

namespace panel::ledger {
namespace {

constexpr std::string_view kKind = "ledger";
constexpr std::string_view kHostKind = "ledger-host";
constexpr std::string_view kHostName = "host";

// The ledger's package state. The mutex makes each Record one read-merge-write unit, so that
// installers recording the same component at once never lose each other's members.
struct Ledger {
  std::mutex mu;  // guards store and now, and serialises Init, Record and List
  state::Store* store = nullptr;
  std::function<base::Time()> now;
  std::string dpkgDir = "/var/lib/dpkg";  // where Record asks which paths a package ships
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
  merged.Restores = unite(current.Restores, given.Restores);
  return merged;
}

bool sameFootprint(const Entry& a, const Entry& b) {
  return a.Title == b.Title && a.Packages == b.Packages && a.Services == b.Services &&
         a.Files == b.Files && a.Dirs == b.Dirs && a.DataDirs == b.DataDirs &&
         a.Mounts == b.Mounts && a.Restores == b.Restores;
}

// The packages dpkg's status file names as present (unpacked or installed, not merely
// remembered for their configuration files).
base::Result<std::vector<std::string>> installedPackages(const std::string& dpkgDir) {
  std::ifstream in(dpkgDir + "/status");
  if (!in) return base::Err("ledger: cannot read {}/status", dpkgDir);
  std::set<std::string> names;
  std::string package, status;
  auto flush = [&] {
    // "Status: want flag state": only the state says whether the files are on the host.
    std::string state = status.substr(status.rfind(' ') + 1);
    if (!package.empty() && !state.empty() && state != "not-installed" && state != "config-files")
      names.insert(package);
    package.clear();
    status.clear();
  };
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) flush();
    if (line.starts_with("Package: ")) package = line.substr(9);
    if (line.starts_with("Status: ")) status = line.substr(8);
  }
  flush();
  return std::vector<std::string>(names.begin(), names.end());
}

// Of paths, those that dpkg lists as shipped by one of the packages (their "<name>.list" or
// "<name>:<arch>.list" in the info directory).
std::set<std::string> shippedBy(const std::vector<std::string>& packages,
                                const std::set<std::string>& paths, const std::string& dpkgDir) {
  std::set<std::string> found;
  if (paths.empty() || packages.empty()) return found;
  std::error_code ec;
  for (const auto& file : std::filesystem::directory_iterator(dpkgDir + "/info", ec)) {
    std::string name = file.path().filename().string();
    if (!name.ends_with(".list")) continue;
    std::string pkg = name.substr(0, std::min(name.find(':'), name.size() - 5));
    if (!std::binary_search(packages.begin(), packages.end(), pkg)) continue;
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) {
      if (paths.count(line)) found.insert(line);
    }
  }
  return found;
}

// Where a package puts the file of a systemd unit ("named" is "named.service").
std::vector<std::string> unitFiles(const std::string& unit) {
  std::string name = unit.find('.') == std::string::npos ? unit + ".service" : unit;
  return {"/lib/systemd/system/" + name, "/usr/lib/systemd/system/" + name};
}

// The given footprint without what the host had before the panel (see the header).
Entry broughtOnly(const Entry& given, const Host& host, const std::string& dpkgDir) {
  if (host.Packages.empty() && host.Paths.empty()) return given;
  Entry out = given;
  auto drop = [](std::vector<std::string>& list, auto&& had) { std::erase_if(list, had); };
  drop(out.Packages, [&](const std::string& p) {
    return std::binary_search(host.Packages.begin(), host.Packages.end(), p);
  });
  std::set<std::string> paths;
  for (const auto* list : {&given.Files, &given.Dirs, &given.DataDirs, &given.Mounts})
    paths.insert(list->begin(), list->end());
  for (const std::string& unit : given.Services) {
    for (const std::string& file : unitFiles(unit)) paths.insert(file);
  }
  std::set<std::string> hosts = shippedBy(host.Packages, paths, dpkgDir);
  // A unit a package of the host ships is the host's service, whoever enabled it.
  drop(out.Services, [&](const std::string& unit) {
    for (const std::string& file : unitFiles(unit))
      if (hosts.count(file)) return true;
    return false;
  });
  hosts.insert(host.Paths.begin(), host.Paths.end());
  for (auto* list : {&out.Files, &out.Dirs, &out.DataDirs, &out.Mounts})
    drop(*list, [&](const std::string& p) { return hosts.count(p) > 0; });
  return out;
}

Host loadHost(const state::Store& store) {
  return state::Load<Host>(store, kHostKind, kHostName).value_or(Host{});
}

}  // namespace

std::string SavedCopy(std::string_view path) { return std::string(path) + ".panel-orig"; }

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

  // What is recorded already needs no look at the host's packages (the common case at a start).
  if (existed && sameFootprint(merge(current, entry), current)) return {};
  Entry merged = merge(current, broughtOnly(entry, loadHost(*l.store), l.dpkgDir));
  if (existed && sameFootprint(merged, current)) return {};
  merged.UpdatedAt = l.now ? l.now() : defaultNow();
  return state::Save(*l.store, kKind, merged.Component, merged);
}

base::Result<void> NoteHost(const std::vector<std::string>& watched, const std::string& dpkgDir) {
  Ledger& l = ledgerState();
  std::scoped_lock lock(l.mu);
  if (l.store == nullptr) return base::Err("ledger: not initialized");
  l.dpkgDir = dpkgDir;
  if (l.store->Exists(kHostKind, kHostName)) return {};
  // A panel that ran before this record was taken recorded what it brought: that is not the
  // host's.
  std::set<std::string> recorded;
  for (const std::string& name : l.store->List(kKind).value_or(std::vector<std::string>{})) {
    auto e = state::Load<Entry>(*l.store, kKind, name);
    if (!e) continue;
    for (const auto* list : {&e->Packages, &e->Files, &e->Dirs, &e->DataDirs, &e->Mounts})
      recorded.insert(list->begin(), list->end());
  }
  Host host;
  for (std::string& p : TRY(installedPackages(dpkgDir)))
    if (!recorded.count(p)) host.Packages.push_back(std::move(p));
  std::set<std::string> present;
  for (const std::string& p : watched) {
    std::error_code ec;
    bool exists =
        std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found;
    if (exists && !ec && !recorded.count(p)) present.insert(p);
  }
  host.Paths.assign(present.begin(), present.end());
  host.TakenAt = l.now ? l.now() : defaultNow();
  return state::Save(*l.store, kHostKind, kHostName, host);
}

Entry BroughtOnly(const Entry& entry) {
  Ledger& l = ledgerState();
  std::scoped_lock lock(l.mu);
  return l.store ? broughtOnly(entry, loadHost(*l.store), l.dpkgDir) : entry;
}

Host HostBefore() {
  Ledger& l = ledgerState();
  std::scoped_lock lock(l.mu);
  return l.store ? loadHost(*l.store) : Host{};
}

base::Result<void> Forget(const Entry& taken) {
  Ledger& l = ledgerState();
  std::scoped_lock lock(l.mu);
  if (l.store == nullptr) return base::Err("ledger: not initialized");
  auto loaded = state::Load<Entry>(*l.store, kKind, taken.Component);
  if (!loaded) {
    if (base::IsNotExist(loaded.error())) return {};
    return base::Err(loaded.error());
  }
  Entry left = *loaded;
  auto without = [](std::vector<std::string>& list, const std::vector<std::string>& gone) {
    std::erase_if(list, [&](const std::string& s) {
      return std::find(gone.begin(), gone.end(), s) != gone.end();
    });
  };
  without(left.Packages, taken.Packages);
  without(left.Services, taken.Services);
  without(left.Files, taken.Files);
  without(left.Dirs, taken.Dirs);
  without(left.DataDirs, taken.DataDirs);
  without(left.Mounts, taken.Mounts);
  without(left.Restores, taken.Restores);
  if (left.Packages.empty() && left.Services.empty() && left.Files.empty() && left.Dirs.empty() &&
      left.DataDirs.empty() && left.Mounts.empty() && left.Restores.empty()) {
    return l.store->Delete(kKind, taken.Component);
  }
  if (sameFootprint(left, *loaded)) return {};
  left.UpdatedAt = l.now ? l.now() : defaultNow();
  return state::Save(*l.store, kKind, left.Component, left);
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
