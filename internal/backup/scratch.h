#pragma once
// Small helpers of the archive writers and restores that work in a scratch directory and
// report to a job's log: the guard that removes the scratch entry on every way out, and one log
// line whose failed write never stops the work.
//
//   std::string stage = TRY(backup::stageDir("panelsys-"));
//   backup::ScratchRemover remover{stage};
//   backup::jobLogLine(log, "==> writing archive");

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace panel::backup {

// Removes the file or directory at path, with everything below it, when it goes out of scope;
// an empty path removes nothing.
struct ScratchRemover {
  std::string path;
  ~ScratchRemover();
};

// A file being written in a directory, which no reader of the directory sees until it is
// whole: an unnamed file of the directory's file system (O_TMPFILE), so an archive cut short by
// a killed panel leaves nothing behind; where the file system has none, a hidden name. Publish
// gives it its name; on every other way out it is dropped.
class UnnamedFile {
 public:
  static base::Result<UnnamedFile> In(int dir, mode_t mode);
  UnnamedFile(UnnamedFile&& o) noexcept;
  UnnamedFile& operator=(UnnamedFile&&) = delete;
  ~UnnamedFile();
  int fd() const { return file; }
  // Closes the file (its close error reported) and links it as name, never over an entry that
  // is there: that gives EEXIST, and the file stays to be published under another name.
  base::Result<void> Publish(const std::string& name);

 private:
  UnnamedFile(int dir, int file, std::string hidden) : dir(dir), file(file), hidden(hidden) {}
  int dir = -1;  // not owned
  int file = -1;
  std::string hidden;  // the hidden name, when the file system has no unnamed files
  bool closed = false;
};

// Writes text and a line feed to the job's log; a failed write is ignored.
void jobLogLine(base::Writer& log, std::string_view text);

}  // namespace panel::backup
