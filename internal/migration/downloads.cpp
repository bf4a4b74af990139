/*
 * Fetches an account's archive or state bundle from the source into a local file, with a bounded
 * number of attempts and a reserve of free disk space. Both public functions go through
 * downloadOnce, which opens the file and hands the client a writer that watches the space. Failing
 * to open the file or running out of space ends the attempts early; other download errors are
 * logged and retried after a wait. The state bundle is also unpacked into its directory and then
 * removed.
 */
#include "internal/migration/downloads.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "internal/backup/fdstream.h"
#include "internal/backup/tar.h"

namespace panel::migration {
namespace {

// Counts the first try, so there are at most three waits.
constexpr int kDownloadAttempts = 4;
// How often a download looks at the free space it leaves.
constexpr int64_t kSpaceCheckEvery = int64_t(16) << 20;

// Both the text of the writer's error and the mark isNoSpace searches for, so the two must stay
// the same.
constexpr std::string_view kNoSpace = "not enough free space";

bool spaceLeft(int fd, int64_t minFree) {
  struct statvfs s {};
  if (::fstatvfs(fd, &s) != 0) return true;  // unknown: the write itself will tell
  return static_cast<int64_t>(s.f_bavail) * static_cast<int64_t>(s.f_frsize) >= minFree;
}

// Writes into the download's file and stops before the disk falls under the free space kept.
class spaceKeepingFile : public base::Writer {
 public:
  spaceKeepingFile(int fd, int64_t minFree) : fd(fd), minFree(minFree) {}
  base::Result<void> Write(std::string_view d) override {
    // Counts bytes since the last look, so the file system is asked about once per 16 MiB and not
    // on each write.
    if (sinceCheck >= kSpaceCheckEvery) {
      sinceCheck = 0;
      // The pending chunk is added to the reserve, since it is about to use that much itself.
      if (!spaceLeft(fd, minFree + static_cast<int64_t>(d.size())))
        return base::Err("{}", kNoSpace);
    }
    sinceCheck += static_cast<int64_t>(d.size());
    // write may take only part of the data, so the loop goes on with the rest; an interrupted call
    // is repeated.
    while (!d.empty()) {
      ssize_t n = ::write(fd, d.data(), d.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Err(base::ErrnoError("write"));
      d.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

 private:
  // Borrowed: downloadOnce opens and closes it.
  int fd;
  int64_t minFree;
  int64_t sinceCheck = kSpaceCheckEvery;  // the first write looks at once
};

void waitBefore(int nextAttempt, const RetryWaits& waits) {
  // The first wait belongs to attempt 2, hence index 0 for it. Attempts beyond the end of the list
  // start without a pause.
  size_t i = static_cast<size_t>(nextAttempt - 2);
  if (i < waits.size()) std::this_thread::sleep_for(waits[i]);
}

// One download into path; the stream's error or none. openErr is set when the file could not
// be opened, which ends the retries at once.
base::Result<void> downloadOnce(const std::function<base::Result<void>(base::Writer&)>& fetch,
                                const std::string& path, int64_t minFree, bool& openErr) {
  // Truncating makes every attempt start from an empty file, so a partial download is not
  // continued. O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    openErr = true;
    return base::Err(base::ErrnoError("open " + path));
  }
  spaceKeepingFile out(fd, minFree);
  auto got = fetch(out);
  ::close(fd);
  return got;
}

// Searches within the message, so the error is still recognised when the client puts its own text
// around it.
bool isNoSpace(const base::Error& e) { return e.message().find(kNoSpace) != std::string::npos; }

}  // namespace

base::Result<void> downloadArchiveRetry(const migClient& client, const std::string& account,
                                        const backup::excludeSet* ex, const std::string& path,
                                        base::Writer& log, const DownloadOptions& opts) {
  base::Error last("no attempt");
  for (int attempt = 1; attempt <= kDownloadAttempts; attempt++) {
    if (attempt > 1) waitBefore(attempt, opts.waits);
    (void)log.Write(
        fmt::format("==> downloading archive of {} (attempt {}) …\n", account, attempt));
    bool openErr = false;
    auto got = downloadOnce(
        [&](base::Writer& out) { return client.download(account, ex, out, opts.stageMB); }, path,
        opts.minFreeBytes, openErr);
    if (got) return {};
    // Returned unchanged, without the "download failed" prefix, because trying again would meet
    // the same path.
    if (openErr) return got;
    last = got.error();
    (void)log.Write(fmt::format("!! archive download failed: {}\n", last.message()));
    if (isNoSpace(last)) break;  // another attempt would fill the same disk
  }
  return base::Err("download failed: {}", last.message());
}

base::Result<void> downloadStateBundle(const migClient& client, const std::string& account,
                                       const backup::excludeSet* ex, const std::string& dir,
                                       base::Writer& log, const DownloadOptions& opts) {
  std::string bundle = dir + "/_bundle.tar.gz";
  base::Error last("no attempt");
  for (int attempt = 1; attempt <= kDownloadAttempts; attempt++) {
    if (attempt > 1) waitBefore(attempt, opts.waits);
    (void)log.Write(
        fmt::format("==> downloading state bundle of {} (attempt {}) …\n", account, attempt));
    bool openErr = false;
    auto got = downloadOnce(
        [&](base::Writer& out) { return client.stateBundle(account, ex, out, opts.stageMB); },
        bundle, opts.minFreeBytes, openErr);
    if (openErr) return got;
    // The partial bundle is deleted here, so a failed attempt leaves no archive in the target
    // directory.
    if (!got) {
      ::unlink(bundle.c_str());
      last = got.error();
      (void)log.Write(fmt::format("!! state bundle download failed: {}\n", last.message()));
      if (isNoSpace(last)) break;
      continue;
    }
    int fd = ::open(bundle.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::Err("unpack state bundle: {}", base::ErrnoError("open").message());
    backup::FdReader in(fd);
    // The bundle lies in the directory it is unpacked into, so a member with its name is skipped;
    // otherwise it could replace the file being read. The limits on bytes and members come from
    // the options.
    auto unpacked = backup::UntarGzSelect(
        in, dir, nullptr, [](std::string_view name) { return name != "_bundle.tar.gz"; },
        {.MaxBytes = opts.bundleMaxBytes,
         .MaxMembers = opts.bundleMaxMembers,
         .RefuseLinks = true});
    ::close(fd);
    ::unlink(bundle.c_str());
    // An unpacking error is final: the retries cover the download alone, and the bundle is already
    // deleted by now.
    if (!unpacked) return base::Err("unpack state bundle: {}", unpacked.error().message());
    return {};
  }
  return base::Err("state bundle: {}", last.message());
}

}  // namespace panel::migration
