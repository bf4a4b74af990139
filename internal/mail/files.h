#pragma once
// File helpers of the mail writers: atomic replacement with owner and mode set before the new
// file becomes visible, and reads that never follow a symbolic link.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace panel::mail {

// Replaces path with data through a temporary file in the same directory that gets mode and
// owner root:gid before it is renamed over path.
base::Result<void> writeAtomicOwned(const std::string& path, std::string_view data, mode_t mode,
                                    gid_t gid);

// The content of a regular file, opened with no symbolic link anywhere on its path; a path below
// one of homeRoots is refused.
base::Result<std::string> readNoFollow(const std::string& path,
                                       const std::vector<std::string>& homeRoots);

// A lookup file of keys, one a line, each followed by a tab and value when value is not empty.
std::string lookupLines(const std::vector<std::string>& keys, std::string_view value = "");

}  // namespace panel::mail

namespace panel::mail {

// The content of a set of files as it was, so that a rejected configuration can be put back.
// A file that did not exist is removed again by restore.
struct fileSnapshot {
  struct Item {
    std::string path;
    bool existed = false;
    std::string content;
    mode_t mode = 0644;
    gid_t gid = 0;
  };
  std::vector<Item> items;

  static fileSnapshot take(const std::vector<std::string>& paths);
  // Puts every file back as it was; the first failure is returned, the others still tried.
  base::Result<void> restore() const;
};

}  // namespace panel::mail
