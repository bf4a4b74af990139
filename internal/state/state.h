#pragma once
// The panel's record database. Every record is one TOML file named after the record, in one
// directory per kind under <root>/state. Writes are atomic (temporary file, sync, rename,
// directory sync), serialised inside the process by a mutex and across processes by an
// exclusive lock on <root>/state/.lock, and every overwrite or deletion first copies the previous
// version into <root>/var/backup/state/<kind>/<name>/, which keeps the newest ten. Reads take no
// lock: a rename replaces a record whole, so a reader sees the old or the new version.
//
//   auto store = TRY(state::Store::Open(root));
//   TRY(state::Save(*store, "sites", site.ID, site));
//   model::Site s = TRY(state::Load<model::Site>(*store, "sites", "example-com"));
//
// There is no read-modify-write operation: a caller that needs Load and Save together serialises
// the pair itself.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file.h"
#include "internal/codec/codec.h"

namespace panel::state {

class Store {
 public:
  // Opens the store over root: creates <root>/state and <root>/var/backup/state (mode 0750) and
  // opens the lock file, which stays open for the life of the store.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& root);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Whether the record exists as a file; false for invalid names.
  bool Exists(std::string_view kind, std::string_view name) const;
  // The record names of a kind, sorted; empty when the kind has no directory.
  base::Result<std::vector<std::string>> List(std::string_view kind) const;
  // Snapshots and removes a record; a record that does not exist is no error.
  base::Result<void> Delete(std::string_view kind, std::string_view name);

  // The text halves of Load and Save, which keep the TOML library out of every caller.
  // LoadText returns the record file's content; a missing record fails with the platform's
  // not-exist error (base::IsNotExist).
  base::Result<std::string> LoadText(std::string_view kind, std::string_view name) const;
  // SaveText replaces the record file with text under both locks, snapshotting the old version.
  base::Result<void> SaveText(std::string_view kind, std::string_view name, std::string_view text);

  // What a reader that keeps decoded copies (DecodedRecords) compares to tell whether a kind's
  // directory or a record file may have changed. Replacing, adding or removing a record, by this
  // store or any other writer that renames its files into place, changes the kind directory's
  // stamp.
  using FileStamp = base::FileStamp;
  FileStamp KindStamp(std::string_view kind) const;
  FileStamp RecordStamp(std::string_view kind, std::string_view name) const;
  // The error LoadText fails with for a record that does not exist.
  base::Error MissingRecord(std::string_view kind, std::string_view name) const;
  // The number of saves and deletions of kind this store has made, counted once each write is
  // done (or has failed), so that a reader that saw the old count looks again.
  uint64_t Writes(std::string_view kind) const;
  // The file that holds the record, for a reader that follows it on disk (base::PathWatch).
  std::string RecordFile(std::string_view kind, std::string_view name) const {
    return recordPath(kind, name);
  }

 private:
  Store(std::string stateDir, std::string backupDir, int lockFd);

  template <class F>
  base::Result<void> withLock(F&& fn);
  base::Result<void> lockFile();
  void unlockFile();
  base::Result<void> snapshot(std::string_view kind, std::string_view name,
                              const std::string& recordPath);
  base::Result<void> writeAtomic(std::string_view kind, std::string_view name,
                                 std::string_view text);
  std::string recordPath(std::string_view kind, std::string_view name) const;
  void countWrite(std::string_view kind);

  std::string stateDir;         // <root>/state: one subdirectory per kind
  std::string backupDir;        // <root>/var/backup/state: kind, then record name, then versions
  std::mutex mu;                // serialises Save and Delete inside the process (taken before lock)
  int lock;                     // <root>/state/.lock, carries the exclusive lock between processes
  mutable std::mutex writesMu;  // guards writes
  std::map<std::string, uint64_t, std::less<>> writes;
};

// A new T filled from the record kind/name. Keys T does not declare are ignored; missing keys
// leave their zero value. A missing record fails with the platform's not-exist error.
template <codec::Record T>
base::Result<T> Load(const Store& store, std::string_view kind, std::string_view name) {
  std::string text = TRY(store.LoadText(kind, name));
  T rec{};
  TRY(codec::DecodeTOML(text, rec));
  return rec;
}

// As Load, but a missing record reads as a new T. Any other failure, a record that exists and
// fails to decode included, stays an error: a caller that loads, changes and saves must never
// take an unreadable record for an empty one and save over it.
template <codec::Record T>
base::Result<T> LoadOrEmpty(const Store& store, std::string_view kind, std::string_view name) {
  auto rec = Load<T>(store, kind, name);
  if (!rec && base::IsNotExist(rec.error())) return T{};
  return rec;
}

// Writes rec as the record kind/name, atomically, keeping the previous version as a snapshot.
template <codec::Record T>
base::Result<void> Save(Store& store, std::string_view kind, std::string_view name, const T& rec) {
  return store.SaveText(kind, name, codec::EncodeTOML(rec));
}

}  // namespace panel::state
