#pragma once
// The job-log store: finished jobs kept across restarts. One JSON-lines index holds a summary
// of every job (index.jsonl); each job's log is compressed and encrypted into a body file filed
// by the day the job finished (YYYY/MM/DD/<id>.jlog); the latest log of every lane is kept the
// same way under ref/. Bodies older than the retention are dropped by Prune while their index
// entries stay, so the history keeps its rows and only the logs expire. A saved entry is appended
// to the index (a later line for an identifier replaces the earlier one); the file is rewritten
// whole at opening, on deletion and pruning, and once it holds twice as many lines as entries.
//
// A sealed file is a 12-byte random nonce followed by the AES-256-GCM encryption (no additional
// data, the 16-byte tag at the end) of one gzip stream of the log text. The key is SHA-256 over
// the panel's session secret and a fixed label, so a new session secret makes old bodies
// unreadable while their index entries remain listed.
//
//   auto store = TRY(jobstore::Store::New(root + "/var/log/jobs", secret, 90));
//   TRY(store->Save(log, meta));
//   if (auto text = store->Read("j12")) ...

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace panel::jobstore {

// One index entry: the summary of one finished job.
struct Meta {
  std::string ID;  // "j" and a number for jobs of the job manager
  std::string Title;
  std::string Owner;   // empty for none
  std::string Ref;     // the lane; empty for none
  std::string Result;  // "success", "warning" or "error"
  std::string Err;     // empty on success
  base::Time Started;
  base::Time Finished;
  int64_t Lines = 0;  // number of log lines
  // The body's path relative to the store directory, "/"-separated; empty once pruned.
  std::string Rel;

  // Whether the body has been dropped by retention.
  bool BodyPruned() const { return Rel.empty(); }

  template <class V>
  void fields(V& v) {
    v("ID", ID, "id", {.json = "id"});
    v("Title", Title, "title", {.json = "title"});
    v("Owner", Owner, "owner", {.json = "owner"});
    v("Ref", Ref, "ref", {.json = "ref", .jsonOmitEmpty = true});
    v("Result", Result, "result", {.json = "result"});
    v("Err", Err, "err", {.json = "err", .jsonOmitEmpty = true});
    v("Started", Started, "started", {.json = "started"});
    v("Finished", Finished, "finished", {.json = "finished"});
    v("Lines", Lines, "lines", {.json = "lines"});
    v("Rel", Rel, "rel", {.json = "rel"});
  }
};

class Store {
 public:
  // Opens the store in dir (created with its parents, mode 0750) with a key derived from the
  // session secret. Bodies are kept retentionDays days; 0 or less keeps them for ever. The index
  // is read line by line: a line that does not parse is skipped (and logged), the rest load.
  static base::Result<std::unique_ptr<Store>> New(const std::string& dir, std::string_view secret,
                                                  int retentionDays);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores a finished job: seals body into the day directory of entry.Finished (of now when it
  // is zero) and records entry, replacing an entry with the same ID in place. When the body
  // cannot be written the index is left as it was.
  base::Result<void> Save(std::string_view body, Meta entry);
  // The decrypted body of a job; nothing when the job is unknown, its body was pruned or the
  // file is missing, damaged or sealed with another key.
  std::optional<std::string> Read(std::string_view id) const;
  // Every entry, newest start first.
  std::vector<Meta> List() const;
  std::optional<Meta> Get(std::string_view id) const;
  // Removes the entries and their bodies; lane logs stay.
  void Delete(const std::vector<std::string>& ids);
  // The highest n among the entries named "j<n>"; 0 when there is none.
  int64_t MaxSeq() const;

  // Replaces the latest log of a lane; nothing for an empty lane.
  base::Result<void> SaveRef(std::string_view ref, std::string_view text);
  std::optional<std::string> ReadRef(std::string_view ref) const;
  // Whether the lane has a stored log; false for an empty lane.
  bool HasRef(std::string_view ref) const;

  // Drops the bodies of jobs that finished more than the retention ago; their entries stay.
  void Prune();
  // Imports the legacy plain logs of dir ("<id>.log", "ref-<lane>.log") and removes each one
  // once it has been stored and read back.
  void Migrate(const std::string& dir);

 private:
  Store(std::string dir, std::string key, int retentionDays);

  void loadIndex();
  void removeStaleTemporaries() const;
  base::Result<void> saveIndexLocked();
  // Records one changed entry: appended as a line (synced) while the file is within twice the
  // live entries, otherwise by a rewrite, which compacts the file.
  base::Result<void> recordLocked(const Meta& entry);
  std::string indexPath() const;
  std::string refPath(std::string_view ref) const;
  base::Result<std::string> seal(std::string_view text) const;
  base::Result<std::string> open(std::string_view sealed) const;
  void pruneEmptyDirs() const;
  void migrateEntry(const std::string& dir, const std::string& name);

  const std::string dir;
  const std::string key;  // 32 bytes
  const int retentionDays;

  mutable std::mutex mu;    // guards index, byID, fileLines, appendFailed and the index file
  std::vector<Meta> index;  // in order of first appearance
  std::map<std::string, size_t, std::less<>> byID;  // position in index
  size_t fileLines = 0;       // lines in the index file: entries plus superseded versions
  bool appendFailed = false;  // the file may end in part of a line: rewrite it next time
};

// The name a job identifier or lane gets on disk: every run of characters other than ASCII
// letters, digits, ".", "_" and "-" becomes one "_".
std::string sanitize(std::string_view name);

}  // namespace panel::jobstore
