#pragma once
// Moving log files into an account's log directory: a log file with its rotated and compressed
// siblings, or every file a pattern matches, also across file systems. The old directories may
// belong to the account, so a mover never follows a symbolic link (neither the file nor the
// directory holding it), moves only regular files, and never replaces a file already present
// at the target: such a file is skipped with a "  skip" line and stays where it was.
// Each moved file ends up owned by root and the account's group, mode 0640.
//
//   migrate::moveLogFamily("/home/a/logs/a.example-access.log", dir, gid, report);
//   // moves a.example-access.log, a.example-access.log.1, a.example-access.log.2.gz, ...

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace panel::migrate {

// The entry names of the folders a run of moves takes files from, each folder read once: the
// logs of a thousand sites moved out of one shared folder cost one reading of it, not one per
// site. The moves below keep it current (a moved name leaves it, a folder moved into is read
// again); a name leaves in logarithmic time, so that emptying a folder of n files costs
// n log n rather than n squared.
class FolderNames {
 public:
  // The entry names of dir in byte order; none when it cannot be opened or is a symbolic link.
  const std::set<std::string>& In(const std::string& dir);
  // Forgets name in dir, or (name empty) all of dir.
  void Drop(const std::string& dir, const std::string& name = "");

 private:
  std::map<std::string, std::set<std::string>> byDir;
};

// Moves the log file at logPath and every file whose name begins with its stem (the path
// without a final ".log") into dir.
void moveLogFamily(const std::string& logPath, const std::string& dir, gid_t gid,
                   base::Writer& report);
void moveLogFamily(const std::string& logPath, const std::string& dir, gid_t gid,
                   base::Writer& report, FolderNames& names);

// Moves every file matching pattern (a shell pattern in its last element; the directory part is
// taken literally) into dir. A malformed pattern matches nothing.
void moveGlob(const std::string& pattern, const std::string& dir, gid_t gid, base::Writer& report);
void moveGlob(const std::string& pattern, const std::string& dir, gid_t gid, base::Writer& report,
              FolderNames& names);

// Moves each path into dir under its own name, reporting "  moved <src> -> <dst>" or
// "  skip <src>: <error>" per file; a path already in dir is left alone without a line.
void moveMatches(const std::vector<std::string>& paths, const std::string& dir, gid_t gid,
                 base::Writer& report);

// Moves the regular file src to dst: a rename that never replaces dst, else (across file
// systems) a copy that creates dst exclusively, is synced, and then removes src. Fails when dst
// exists, when src or its directory is a symbolic link, or when src is not a regular file; on a
// failed copy src stays and the partial dst is removed.
base::Result<void> moveFile(const std::string& src, const std::string& dst);

}  // namespace panel::migrate
