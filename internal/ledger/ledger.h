#pragma once
// The install ledger: per component the panel installed (the panel itself, a DNS server, the
// mail stack, PHP builds, ...), the footprint that installation left on the host: packages,
// services, files, directories, data directories and mounts. Installers record their footprint
// after a successful install; the uninstall command reads every entry and reverses it.
// Entries only grow: recording merges the given footprint into the stored one, and a member
// recorded once stays recorded.
//
//   ledger::Init(*store);   // once, right after opening the state store
//   ledger::Entry e;
//   e.Component = "memcached";
//   e.Packages = {"memcached"};
//   TRY(ledger::Record(e));

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/state/state.h"

namespace panel::ledger {

// One component's footprint: the record of kind "ledger" named after Component. Stored lists
// are sorted, without duplicates or empty strings.
struct Entry {
  std::string Component;  // component id and record name; never empty
  std::string Title;      // shown by uninstall
  std::vector<std::string> Packages;
  std::vector<std::string> Services;  // systemd units the component enabled
  std::vector<std::string> Files;
  std::vector<std::string> Dirs;      // removed on uninstall
  std::vector<std::string> DataDirs;  // user data, removed only on a purge
  std::vector<std::string> Mounts;
  // Files of the host's that the component changed: each was saved first as SavedCopy(path),
  // which uninstall moves back. The host's own, so never left out as the host's.
  std::vector<std::string> Restores;
  base::Time UpdatedAt;  // UTC; when the title or a list last changed

  template <class V>
  void fields(V& v) {
    v("Component", Component, "component");
    v("Title", Title, "title");
    v("Packages", Packages, "packages", {.omitEmpty = true});
    v("Services", Services, "services", {.omitEmpty = true});
    v("Files", Files, "files", {.omitEmpty = true});
    v("Dirs", Dirs, "dirs", {.omitEmpty = true});
    v("DataDirs", DataDirs, "data_dirs", {.omitEmpty = true});
    v("Mounts", Mounts, "mounts", {.omitEmpty = true});
    v("Restores", Restores, "restores", {.omitEmpty = true});
    v("UpdatedAt", UpdatedAt, "updated_at");
  }
};

// What the host had when the panel first started: the record "host" of kind "ledger-host".
struct Host {
  std::vector<std::string> Packages;  // installed then, sorted
  std::vector<std::string> Paths;     // of the watched paths, those that existed, sorted
  base::Time TakenAt;

  template <class V>
  void fields(V& v) {
    v("Packages", Packages, "packages", {.omitEmpty = true});
    v("Paths", Paths, "paths", {.omitEmpty = true});
    v("TakenAt", TakenAt, "taken_at");
  }
};

// Where a component keeps the host's own copy of a file before it first changes it
// ("<path>.panel-orig"), for an entry's Restores.
std::string SavedCopy(std::string_view path);

// Sets the store the ledger keeps its entries in; a second call replaces it. The store must
// outlive every later Record and List.
void Init(state::Store& store);

// Merges entry into the stored entry of its component: the title is replaced when entry has
// one, each list becomes the sorted union of both. Writes only when the title or a list
// changed (or the component had no entry yet), then with UpdatedAt set to now. Fails with
// "ledger: not initialized" before Init and "ledger: entry has no component id" for an empty
// Component; a stored entry that cannot be read fails the call and is left as it is.
base::Result<void> Record(const Entry& entry);

// Takes the host's record once: the packages dpkg has installed (its status file under
// dpkgDir) and those of watched that exist now, but for what the ledger already records (a
// panel that ran before the record was taken brought those). A store that has one keeps it. Fails
// before Init and when dpkg's status cannot be read.
base::Result<void> NoteHost(const std::vector<std::string>& watched,
                            const std::string& dpkgDir = "/var/lib/dpkg");

// The host's record; an empty one when none was taken.
Host HostBefore();

// The entry without what the host had before the panel, as Record leaves it out: for an entry
// an earlier panel recorded before the host's record was taken. The entry itself when there is
// no such record.
Entry BroughtOnly(const Entry& entry);

// Takes the members of taken out of the stored entry of its component, after they were taken
// back from the host; the entry goes when nothing is left in it. Nothing to do when the
// component has no entry.
base::Result<void> Forget(const Entry& taken);

// Every stored entry, sorted by Component. Records that cannot be read are left out.
base::Result<std::vector<Entry>> List();

// Replaces the clock that gives UpdatedAt (the current time in UTC); an empty function restores
// it. For tests.
void SetNow(std::function<base::Time()> now);

}  // namespace panel::ledger
