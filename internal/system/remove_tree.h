#pragma once
// Removal that trusts nothing on the way: no symbolic link is followed (a link is removed as
// itself), and a directory tree is never left for another file system mounted inside it, so a
// link or bind mount planted in a tree being removed cannot carry the removal elsewhere.

#include <sys/types.h>

#include <set>
#include <string>

#include "internal/base/error.h"

namespace panel::system {

// Removes the entry name below the directory handle parent and, for a directory, everything in
// it, never following a symbolic link and never entering a directory whose device is not dev or
// whose path (shown, the entry's path, extended on the way down) is one of mounts: a bind mount
// keeps its device. Such a directory and its parents stay, everything beside them goes, and the
// call fails naming the first. An entry that does not exist counts as removed.
base::Result<void> RemoveTreeAt(int parent, const std::string& name, const std::string& shown,
                                dev_t dev, const std::set<std::string>& mounts);

// Removes the absolute path: with recursive, as RemoveTreeAt does on the path's own device;
// otherwise one file, link or empty directory. The directories on the way are opened without
// following a link. A path that does not exist counts as removed; a path that is a mount point is
// refused, as is a tree with a mount point inside it (what lies beside that mount is removed).
base::Result<void> RemoveNoFollow(const std::string& path, bool recursive);

}  // namespace panel::system
