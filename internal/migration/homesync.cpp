#include "internal/migration/homesync.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <openssl/evp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/backup/account.h"
#include "internal/base/cpus.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/migration/listing.h"
#include "internal/sysinfo/walk.h"

namespace panel::migration {
namespace {

// Closes a descriptor when it goes.
struct fdCloser {
  int fd = -1;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Bytes read at a time while a file is hashed or served: few calls for a large file, and one
// buffer for a whole listing or reply rather than one per file.
constexpr size_t kReadPiece = size_t{256} << 10;

std::unique_ptr<char[]> readBuffer() { return std::unique_ptr<char[]>(new char[kReadPiece]); }

// The MD5 of fd's content from its start, read through buf; "" on a read failure.
std::string hashFrom(int fd, md5Sum& sum, char* buf) {
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, kReadPiece, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      (void)sum.hex();  // drops what was added, for the next file
      return "";
    }
    if (n == 0) return sum.hex();
    at += n;
    sum.add(std::string_view(buf, static_cast<size_t>(n)));
  }
}

// The digests of the files a walk opens, made on a few threads beside the walk, so that a
// listing costs about what its walk costs rather than the sum of its reads. Files come in
// batches, so that a home of many small files costs few hand-overs, and only a few batches wait
// at a time, which bounds the descriptors held open. Each digest is written through the pointer
// handed in, which the walk keeps valid and reads only after finish.
class digestPool {
 public:
  digestPool() {
    auto cores = static_cast<unsigned>(base::UsableCPUs());
    unsigned threads = std::clamp(cores > 1 ? cores - 1 : 1u, 1u, kMaxThreads);
    try {
      for (unsigned i = 0; i < threads; i++) workers.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for, or none: add hashes on the walk's own thread then.
    }
  }
  digestPool(const digestPool&) = delete;
  digestPool& operator=(const digestPool&) = delete;
  ~digestPool() { finish(); }

  // Takes over fd: its digest goes to *md5 and fd is closed.
  void add(int fd, std::string* md5) {
    if (workers.empty()) {
      *md5 = fileMD5(fd);
      ::close(fd);
      return;
    }
    batch.push_back({fd, md5});
    if (batch.size() == kBatch) flush();
  }

  // Returns once every file handed in is hashed and closed.
  void finish() {
    flush();
    {
      std::scoped_lock lock(mu);
      closed = true;
    }
    changed.notify_all();
    workers.clear();
  }

 private:
  struct file {
    int fd;
    std::string* md5;
  };
  static constexpr unsigned kMaxThreads = 4;
  static constexpr size_t kBatch = 16;
  static constexpr size_t kWaitingBatches = 4;

  void flush() {
    if (batch.empty()) return;
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return waiting.size() < kWaitingBatches; });
    waiting.push_back(std::move(batch));
    lock.unlock();
    changed.notify_all();
    batch.clear();
  }

  void work() {
    md5Sum sum;
    std::unique_ptr<char[]> buf = readBuffer();
    for (;;) {
      std::vector<file> mine;
      {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return !waiting.empty() || closed; });
        if (waiting.empty()) return;
        mine = std::move(waiting.front());
        waiting.pop_front();
      }
      changed.notify_all();
      for (const file& f : mine) {
        *f.md5 = hashFrom(f.fd, sum, buf.get());
        ::close(f.fd);
      }
    }
  }

  std::vector<file> batch;  // the walk's own, not yet handed over
  std::mutex mu;            // guards waiting and closed
  std::condition_variable changed;
  std::deque<std::vector<file>> waiting;
  bool closed = false;
  std::vector<std::jthread> workers;
};

// The entry of one walked path; a regular file's content goes to digests when they are given.
std::optional<syncFile> entryOf(int dirfd, const std::string& name, const std::string& rel,
                                const struct stat& st) {
  syncFile f;
  f.Path = rel;
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = ::readlinkat(dirfd, name.c_str(), target, sizeof target);
    if (n < 0 || static_cast<size_t>(n) >= sizeof target) return std::nullopt;
    f.MTime = st.st_mtim.tv_sec;
    f.Link.assign(target, static_cast<size_t>(n));
    return f;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  f.Size = st.st_size;
  f.MTime = st.st_mtim.tv_sec;
  f.Mode = st.st_mode & 0777;
  return f;
}

// A regular file of the directory opened for hashing, with its file information in st, or -1
// (st untouched). O_NONBLOCK: an entry swapped for a pipe since the directory was read must not
// hang the walk, and what is no longer a regular file is not read.
int openForDigest(int dirfd, const std::string& name, struct stat& st) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat now {};
  if (::fstat(fd, &now) == 0 && S_ISREG(now.st_mode)) {
    st = now;
    return fd;
  }
  ::close(fd);
  return -1;
}

// The depth-first walk of a home, with a few descriptors however deep the account made it.
// Entries are kept in a deque, whose elements stay where they are while it grows, so the
// digest threads write into them directly.
class homeWalk {
 public:
  explicit homeWalk(bool withMD5) {
    if (withMD5) digests.emplace();
  }

  base::Result<std::vector<syncFile>> list(int homefd) {
    sysinfo::WalkResult res =
        sysinfo::WalkTree(homefd, {}, [&](const sysinfo::WalkEntry& e) { return entry(e); });
    if (digests) digests->finish();
    if (res.End == sysinfo::WalkEnd::Changed)
      return base::Err("the home was moved while it was listed");
    return std::vector<syncFile>{std::make_move_iterator(entries.begin()),
                                 std::make_move_iterator(entries.end())};
  }

 private:
  sysinfo::Visit entry(const sysinfo::WalkEntry& e) {
    std::string rel(e.Rel);
    if (backup::homeBackupExclude(rel, e.St)) return sysinfo::Visit::Skip;
    if (S_ISDIR(e.St.st_mode)) return sysinfo::Visit::Next;
    // A regular file is described by the file opened for its digest, so that its size and
    // digest are of one and the same file.
    struct stat st = e.St;
    int fd = digests && S_ISREG(st.st_mode) ? openForDigest(e.Dir, e.Name, st) : -1;
    fdCloser held{fd};
    auto f = entryOf(e.Dir, e.Name, rel, st);
    if (!f) return sysinfo::Visit::Next;
    entries.push_back(std::move(*f));
    if (fd < 0) return sysinfo::Visit::Next;  // unreadable: listed without a digest
    held.fd = -1;
    digests->add(fd, &entries.back().MD5);
    return sysinfo::Visit::Next;
  }

  std::deque<syncFile> entries;
  std::optional<digestPool> digests;  // none when no digests are wanted
};

long openat2Beneath(int dirfd, const std::string& rel, uint64_t flags) {
  open_how how{};
  how.flags = flags | O_CLOEXEC | O_NOFOLLOW;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EAGAIN);
  return fd;
}

// Whether the rule leaves out rel or one of the folders above it, as the walk would.
bool excludedPath(const std::string& rel, const struct stat& st) {
  struct stat dir {};
  dir.st_mode = S_IFDIR | 0755;
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    if (backup::homeBackupExclude(std::string_view(rel).substr(0, slash), dir)) return true;
  }
  return backup::homeBackupExclude(rel, st);
}

}  // namespace

std::vector<syncFile> homeFileSums(const std::string& home, const std::vector<std::string>& paths) {
  std::deque<syncFile> entries;
  {
    digestPool digests;
    for (const std::string& rel : paths) {
      SyncOpen f = openSyncable(home, rel);
      struct stat st {};
      if (!f.ok() || ::fstat(f.fd, &st) != 0) {
        if (f.ok()) ::close(f.fd);
        continue;
      }
      entries.push_back({.Path = rel,
                         .Size = st.st_size,
                         .MTime = st.st_mtim.tv_sec,
                         .Mode = st.st_mode & 0777,
                         .MD5 = {},
                         .Link = {}});
      digests.add(f.fd, &entries.back().MD5);
    }
  }
  return {std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end())};
}

base::Result<std::string> listingReply(const std::string& home, const migReqListing& req) {
  // Taken before the walk: a file changed while it is listed or fetched has a time from then on.
  int64_t listedAt = ::time(nullptr);
  std::vector<syncFile> files;
  if (!req.Paths.empty()) {
    files = homeFileSums(home, req.Paths);
  } else {
    files = TRY(listHome(home, !req.Quick));
  }
  dropSiteFolders(files, req.SkipSites);
  return listingJSON(files, listedAt, req.Paths.empty() && req.Quick);
}

base::Result<std::vector<syncFile>> listHome(const std::string& home, bool withMD5) {
  std::vector<syncFile> out;
  int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  fdCloser c{fd};
  return homeWalk(withMD5).list(fd);
}

md5Sum::md5Sum() : ctx(EVP_MD_CTX_new()) {
  ready = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
}

md5Sum::~md5Sum() { EVP_MD_CTX_free(ctx); }

void md5Sum::add(std::string_view piece) {
  if (ready) ready = EVP_DigestUpdate(ctx, piece.data(), piece.size()) == 1;
}

std::string md5Sum::hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool done = ready && EVP_DigestFinal_ex(ctx, out, &len) == 1;
  ready = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
  if (!done) return "";
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string fileMD5(int fd) {
  md5Sum sum;
  return hashFrom(fd, sum, readBuffer().get());
}

std::pair<std::string, bool> safeHomePath(std::string_view home, std::string_view rel) {
  if (rel.empty()) return {"", false};
  std::string clean = base::CleanPath("/" + std::string(rel));
  std::string h = base::CleanPath(home);
  std::string full = clean == "/" ? h : (h == "/" ? clean : h + clean);
  bool ok = full == h || full.starts_with(h == "/" ? h : h + "/");
  return {full, ok};
}

SyncOpen openSyncable(const std::string& home, std::string_view rel) {
  SyncOpen res;
  std::string clean = base::CleanPath("/" + std::string(rel));
  if (clean == "/") return res;
  clean.erase(0, 1);
  int homefd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (homefd < 0) return res;
  fdCloser hc{homefd};
  // Looked at first through a path handle, so that nothing but a regular file is ever opened
  // for reading (a device or a pipe is refused before it could block or act).
  long pathfd = openat2Beneath(homefd, clean, O_PATH);
  if (pathfd < 0) {
    if (errno == EACCES) res.failure = SyncOpenFailure::kCannotOpen;
    return res;
  }
  fdCloser pc{static_cast<int>(pathfd)};
  struct stat st {};
  if (::fstat(static_cast<int>(pathfd), &st) != 0 || !S_ISREG(st.st_mode)) return res;
  if (excludedPath(clean, st)) return res;
  long fd = openat2Beneath(homefd, clean, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    res.failure = errno == EACCES || errno == EPERM ? SyncOpenFailure::kCannotOpen
                                                    : SyncOpenFailure::kNotSyncable;
    return res;
  }
  struct stat now {};
  if (::fstat(static_cast<int>(fd), &now) != 0 || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino) {
    ::close(static_cast<int>(fd));
    return res;
  }
  int flags = ::fcntl(static_cast<int>(fd), F_GETFL);
  if (flags >= 0) (void)::fcntl(static_cast<int>(fd), F_SETFL, flags & ~O_NONBLOCK);
  res.fd = static_cast<int>(fd);
  return res;
}

base::Result<void> sendFile(int fd, base::Writer& w) {
  std::unique_ptr<char[]> buf = readBuffer();
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kReadPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err(base::ErrnoError("read"));
    if (n == 0) return {};
    TRY(w.Write(std::string_view(buf.get(), static_cast<size_t>(n))));
  }
}

void dropSiteFolders(std::vector<syncFile>& files, const std::vector<std::string>& domains) {
  if (domains.empty()) return;
  std::vector<std::string> dirs;
  for (const std::string& d : domains) dirs.push_back("www/" + d);
  std::erase_if(files, [&](const syncFile& f) {
    for (const std::string& dir : dirs) {
      if (f.Path.starts_with(dir) && (f.Path.size() == dir.size() || f.Path[dir.size()] == '/'))
        return true;
    }
    return false;
  });
}

}  // namespace panel::migration
