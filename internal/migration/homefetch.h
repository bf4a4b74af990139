#pragma once
// The destination side of the per-file migration: the source home copied into the local home
// one file at a time, each verified against the listing's MD5 and journalled, and the top-up
// that repairs what differs after an archive restore.
//
// Everything below the home is reached from the home's directory handle: each folder on the
// way is opened without following links (made 0755 and given to the account when missing), the
// file is written to a new "<name>.sync-tmp" beside its place, given to the account before its
// mode (nine bits only) and times are set on the open file, and renamed into place within the
// folder's handle. A live account that swaps a folder for a link mid-transfer cannot steer a
// write outside its home, and a listing from the source (outside input) cannot either.
//
//   migration::HomeTarget home{.Home = acct.Home, .UID = acct.UID, .GID = acct.GID};
//   TRY(migration::transferHome(run, client, ex, home, log, runs));

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/backup/account.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/migration/client.h"
#include "internal/migration/records.h"
#include "internal/migration/runs.h"
#include "internal/model/backup.h"

namespace panel::migration {

// The local home and the ids its entries are given.
struct HomeTarget {
  std::string Home;
  int64_t UID = -1, GID = -1;
  // The free space a home transfer leaves on the home's disk.
  int64_t KeepFree = 0;
};

// The waits before the second, third and fourth attempt at a file.
using RetryWaits = std::vector<std::chrono::milliseconds>;
inline const RetryWaits kFetchWaits = {std::chrono::seconds(2), std::chrono::seconds(4),
                                       std::chrono::seconds(8)};

// The folder rel (relative to the home, "" for the home itself) opened through real folders
// only, each missing one made 0755 and given to the account; a link or anything but a folder on
// the way fails with "path escapes home". The caller closes the descriptor.
base::Result<int> ensureDirOwned(int homefd, const std::string& rel, int64_t uid, int64_t gid);

// How many requests in a row may fail to reach the source (no answer: refused, reset, stalled)
// before a home transfer gives up: a source that went away ends the run within a minute or
// so instead of costing every remaining file its attempts.
inline constexpr int kLostInRowLimit = 8;

// What one fetch did: the md5 of the bytes written, whether the file was placed, and whether
// the request failed without an answer from the source.
struct FetchResult {
  std::string md5{};
  bool placed = false;
  bool lost = false;
};

// Fetches one listed regular file into place. A body longer than the listed size is refused.
FetchResult fetchRegular(const migClient& client, const std::string& account,
                         const HomeTarget& home, const syncFile& f, base::Writer& log);

// Files under kAloneFrom bytes are fetched in batches of up to kBatchFiles files and about
// kBatchBytes; larger ones alone.
inline constexpr int64_t kAloneFrom = int64_t(1) << 20;
inline constexpr size_t kBatchFiles = 500;
inline constexpr int64_t kBatchBytes = int64_t(8) << 20;

// What one batch fetch did: the listed files placed with their listed md5, and whether the
// request got no answer from the source.
struct BatchResult {
  std::set<std::string> placed{};
  bool lost = false;
};

// Fetches the listed regular files in one request, the source's tar stream of them (at most
// kBatchMaxPaths), each member put in place as fetchRegular puts a file. A file the stream left
// out, brought shorter or with another md5 than listed is not among the placed: the caller
// fetches it alone. A member not asked for, or longer than listed, ends the batch.
BatchResult fetchBatch(const migClient& client, const std::string& account, const HomeTarget& home,
                       const std::vector<const syncFile*>& files, base::Writer& log);

// fetchRegular up to four times until the md5 matches the listing; a warning on the run after
// the last failed attempt. lostInRow (when given) counts the requests in a row that got no
// answer, across files: an answer resets it, and at kLostInRowLimit no attempt is made.
bool fetchFileRetry(model::MigrationRun& run, const migClient& client, const HomeTarget& home,
                    base::Writer& log, const syncFile& f, const RetryWaits& waits = kFetchWaits,
                    int* lostInRow = nullptr);

// Recreates a listed link as listed, over a file, a link or an empty folder only.
void placeSymlink(const HomeTarget& home, base::Writer& log, const syncFile& f);

// The whole home of the run's source account, skipping what the journal vouches for; fails
// when the listing does ("file manifest: ..."), when kLostInRowLimit requests in a row got no
// answer ("the source stopped answering ..."), when a stop was asked (kStopped), and with "not
// enough free space" before the copy (for all it has to fetch) and before each file or batch.
// Saves the run after each batch, every 25 entries that include a file fetched alone, and every
// 5000 that the journal vouches for, calling onSave with each of those saves.
base::Result<void> transferHome(model::MigrationRun& run, const migClient& client,
                                const backup::excludeSet* ex, const HomeTarget& home,
                                base::Writer& log, MigrationRuns& runs,
                                const RetryWaits& waits = kFetchWaits,
                                const std::function<void()>& onSave = {});

// After an archive restore: fetches every listed file whose md5 differs from the local copy.
void topupFiles(model::MigrationRun& run, const migClient& client, const backup::excludeSet* ex,
                const HomeTarget& home, base::Writer& log, const RetryWaits& waits = kFetchWaits);

}  // namespace panel::migration
