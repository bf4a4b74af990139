#pragma once
// Scratch staging: the temporary directories and files that backups, restores, snapshot uploads
// and migrations work in. Every scratch entry is made here under a registered name prefix, so
// the sweep can tell the leftovers of an interrupted run (a crash, a restart) from anything else
// in the temporary directory and remove them once nothing in them changed for a day.

#include <chrono>
#include <cstdio>
#include <ctime>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace panel::backup {

// The registered prefixes. Beside the backup, restore, snapshot and migration stages, the
// transports' scratch entries are registered, since a crash leaves them holding credentials.
std::span<const std::string_view> stagePrefixes();

// The scratch area: $TMPDIR, else "/tmp".
std::string stageRoot();

// Creates a new directory (0700) in the scratch area named by prefix, the creating process
// (its id and start time, so a sweep can tell that it no longer runs) and a random decimal
// string. Fails with "staging prefix %q is not registered in stagePrefixes" otherwise.
base::Result<std::string> stageDir(std::string_view prefix);
// stageDir in root instead of the scratch area; root is made (0700, root's) when missing and
// must be a real directory of root's.
base::Result<std::string> stageDirIn(const std::string& root, std::string_view prefix);

// The scratch area of the archives an owner restores, beside the homes (".panelstage" in the
// parent of home): on the file system of the owner's home, where the owner's quota counts
// them, and out of the owner's reach.
std::string ownerStageRoot(std::string_view home);

// A scratch file created new (0600) and open; the caller closes it and removes it when done.
struct StagedFile {
  std::string Path;
  int Fd = -1;
};

// Creates a new file in the scratch area named by pattern, the random string replacing its last
// "*" (or appended when there is none). Fails with "staging pattern %q is not registered in
// stagePrefixes" when the pattern does not begin with a registered prefix.
base::Result<StagedFile> stageFile(std::string_view pattern);

// The newest modification time of the path and everything below it, links not followed; the
// current time when any part cannot be inspected, so such an entry is never taken as stale.
std::time_t newestMod(const std::string& path);

// Removes the entries of dir with a registered prefix whose creator no longer runs (a stage of
// a job that died with its process) or whose newest modification is at least maxAge before
// now, and returns how many went. Only entries owned by the panel's own user are
// taken; removal works by directory handles and never enters another file system, so a mount
// left below an entry (a failed NFS unmount) keeps that entry.
int sweepStaleStaging(const std::string& dir, std::time_t now, std::chrono::seconds maxAge);

// Sweeps the scratch area and the owners' one beside /home at once (so a start removes the
// stages of the jobs its predecessor ran) and then every period until stop.
void stageSweepLoop(std::chrono::seconds period, std::stop_token stop);

}  // namespace panel::backup
