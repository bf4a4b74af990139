#pragma once
// Whole-file reads and writes, directory creation and permission changes, with Go-style error
// messages ("open /x: no such file or directory") that keep the platform errno, so callers can
// test IsNotExist. WriteFileAtomic is how the panel replaces files it owns: a reader, or a
// crash at any moment, sees either the old file or the new one, whole.
//
//   TRY(base::WriteFileAtomic(dir + "/config.toml", text, 0600));

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace panel::base {

// Replaces path with data: writes a temporary file in the same directory, syncs it, renames it
// over path and syncs the directory. The file gets exactly `mode` (no umask). On failure the
// temporary file is removed and path is untouched.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Replaces many files with the guarantees of WriteFileAtomic, at the cost of two syncs of each
// filesystem instead of two per file: Stage writes a file's temporary copy beside it, Commit
// syncs the filesystems, renames every copy over its path in the order staged and syncs again.
// Copies that were not committed are removed with the batch.
//
//   base::AtomicBatch batch;
//   for (const auto& f : files) TRY(batch.Stage(f.path, f.text, 0640));
//   TRY(batch.Commit());
class AtomicBatch {
 public:
  AtomicBatch() = default;
  AtomicBatch(const AtomicBatch&) = delete;
  AtomicBatch& operator=(const AtomicBatch&) = delete;
  ~AtomicBatch();

  // Writes the temporary copy of path; staging a path again replaces its earlier copy.
  Result<void> Stage(const std::string& path, std::string_view data, mode_t mode);
  bool Staged(const std::string& path) const { return index.count(path) != 0; }
  bool Empty() const { return staged.empty(); }
  // Puts every staged file in place. On a failure the files renamed so far stay replaced and
  // the other copies are removed.
  Result<void> Commit();

 private:
  struct Entry {
    std::string path, temp;
    dev_t dev = 0;
  };
  void discard();

  std::vector<Entry> staged;
  std::map<std::string, size_t> index;  // path -> its entry in staged
};

// The whole content of the file.
Result<std::string> ReadFile(const std::string& path);

// What tells whether a file may have changed since it was looked at: its device, inode, size
// and change times, all zero when it cannot be looked at, and whether that is because it does
// not exist.
struct FileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool missing = false;
  bool operator==(const FileStamp&) const = default;
  // The later of the two change times, in nanoseconds since the epoch.
  int64_t ChangedNs() const { return mtimeNs > ctimeNs ? mtimeNs : ctimeNs; }
};
FileStamp StampOf(const std::string& path);

// Whether a file of stamp s had been left alone for longer than settle at `at`. File times tick
// coarsely, so a file changed within a tick of its last change may show the same stamp: only what
// was read of a settled file may stand for it while its stamp stays.
bool Settled(const FileStamp& s, std::chrono::system_clock::time_point at,
             std::chrono::nanoseconds settle = std::chrono::seconds(1));

// Whether what was read of a file (or a directory) still stands for it: the file's stamp is the
// one it had when it was read, and it had settled by then. The caller keeps the answer itself,
// and looks it up only while Holds.
//
//   base::FileStamp now = base::StampOf(path);
//   if (!check.Holds(now)) {
//     answer = read(path);
//     check.Mark(now, std::chrono::system_clock::now());
//   }
class StampCheck {
 public:
  // Whether the reading marked last stands for the file as it is stamped now.
  bool Holds(const FileStamp& now) const { return trusted && now == stamp; }
  // Marks a reading of the file when it was stamped s, the clock then at `at`; whether it is
  // trusted (the file had settled).
  bool Mark(const FileStamp& s, std::chrono::system_clock::time_point at,
            std::chrono::nanoseconds settle = std::chrono::seconds(1)) {
    stamp = s;
    trusted = Settled(s, at, settle);
    return trusted;
  }
  // Trusts the reading marked last no more: what was read may have changed since.
  void Forget() { trusted = false; }

 private:
  FileStamp stamp;
  bool trusted = false;
};

// Creates the directory and any missing parents with mode (less the umask), as Go's
// os.MkdirAll; an existing directory is success, an existing non-directory is "not a directory".
Result<void> MkdirAll(const std::string& path, mode_t mode);

Result<void> Chmod(const std::string& path, mode_t mode);

// Whether path names something (following symbolic links).
bool Exists(const std::string& path);
// Whether path names a directory (following symbolic links).
bool IsDir(const std::string& path);

// p cleaned lexically as Go's filepath.Clean does: no duplicate separators, no "." parts, ".."
// parts resolved, no trailing separator, "." for an empty result. Touches no file.
std::string CleanPath(std::string_view p);

}  // namespace panel::base
