#pragma once
// The engine's two downloads from a source panel: the whole account archive (archive mode) and
// the state bundle unpacked into a scratch directory (per-file mode). Each is tried four times
// with waits between the attempts, streams straight to disk through the stall watchdog, and
// stops with "not enough free space" before the disk it writes to would fall under the free
// space kept (1 GiB unless chosen otherwise). The bundle is outside input: it is unpacked with
// the archive extractor's byte and member budgets and refused when it holds a link.
//
//   TRY(migration::downloadArchiveRetry(client, "alice", &ex, uploadPath, log));

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/backup/account.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/migration/client.h"
#include "internal/migration/homefetch.h"

namespace panel::migration {

struct DownloadOptions {
  // The waits before the second, third and fourth attempt.
  RetryWaits waits = kFetchWaits;
  // The free space the download leaves on the disk it writes to.
  int64_t minFreeBytes = int64_t(1) << 30;
  // The state bundle's unpacked bytes and members at most.
  int64_t bundleMaxBytes = int64_t(16) << 30;
  int64_t bundleMaxMembers = 1'000'000;
  // The account's size as its manifest gives it, which the source stages before it answers.
  int64_t stageMB = 0;
};

// The account's archive into path (created or truncated), up to four attempts; after the last
// failure "download failed: ...".
base::Result<void> downloadArchiveRetry(const migClient& client, const std::string& account,
                                        const backup::excludeSet* ex, const std::string& path,
                                        base::Writer& log, const DownloadOptions& opts = {});

// The account's state bundle unpacked into dir, up to four download attempts; an unpack failure
// ends at once ("unpack state bundle: ..."), the fourth failed download with "state bundle: ...".
base::Result<void> downloadStateBundle(const migClient& client, const std::string& account,
                                       const backup::excludeSet* ex, const std::string& dir,
                                       base::Writer& log, const DownloadOptions& opts = {});

}  // namespace panel::migration
