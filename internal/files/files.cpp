#include "internal/files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/file.h"
#include "internal/base/natural_order.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/sysinfo/walk.h"
#include "internal/system/passwd.h"

namespace panel::files {
namespace {

using system::Fd;

base::Error errnoAt(std::string_view op, std::string_view path, int err = errno) {
  return base::ErrnoError(fmt::format("{} {}", op, path.empty() ? "." : path), err);
}

// Opens rel below base without leaving it: links are followed only while they stay beneath,
// and with noFollowLast the last element is never a link.
base::Result<Fd> openBeneath(int base, std::string_view rel, uint64_t flags, bool noFollowLast,
                             std::string_view shown, mode_t mode = 0) {
  open_how how{};
  how.flags = flags | O_CLOEXEC | (noFollowLast ? O_NOFOLLOW : 0);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  std::string p = rel.empty() ? "." : std::string(rel);
  long fd;
  do {
    fd = ::syscall(SYS_openat2, base, p.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EAGAIN);
  if (fd < 0) {
    if (errno == EXDEV) return base::Err("{}", kOutside);
    return base::Err(errnoAt("open", shown));
  }
  return Fd(static_cast<int>(fd));
}

// rel split into its folder and last element ("" and "" for the root).
std::pair<std::string, std::string> splitLast(const std::string& rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

std::string join(std::string_view dir, std::string_view name) {
  return dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

base::Result<void> writeAll(int fd, const char* p, size_t n, std::string_view shown) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::Err(errnoAt("write", shown));
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Opens the entry name of dir for writing as a regular file only: never through a link, never
// a pipe or device (O_NONBLOCK keeps a pipe from stalling the open).
base::Result<Fd> openRegularForWrite(int dir, const std::string& name, int extra, mode_t mode,
                                     std::string_view shown) {
  int fd =
      ::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra, mode);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENXIO || errno == EISDIR) return base::Err("{}", kNotAFile);
    return base::Err(errnoAt("open", shown));
  }
  Fd f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return base::Err("{}", kNotAFile);
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return f;
}

// Removes name of dir and everything below it; links are removed, never followed. The walk
// keeps a few descriptors however deep the owner's tree goes; everything beside an entry that
// cannot go still goes, and the first failure is the answer.
base::Result<void> removeTree(int dir, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return base::Err(errnoAt("remove", shown));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0) return base::Err(errnoAt("remove", shown));
    return {};
  }
  Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub.ok()) return base::Err(errnoAt("open", shown));
  base::Result<void> result;
  auto removeAt = [&](const sysinfo::WalkEntry& e, int flags) {
    if (::unlinkat(e.Dir, e.Name.c_str(), flags) != 0 && result)
      result = base::Err(errnoAt("remove", shown + "/" + std::string(e.Rel)));
  };
  sysinfo::WalkResult walked = sysinfo::WalkTree(
      sub.get(), {},
      [&](const sysinfo::WalkEntry& e) {
        if (!S_ISDIR(e.St.st_mode)) removeAt(e, 0);
        return sysinfo::Visit::Next;
      },
      [&](const sysinfo::WalkEntry& e) { removeAt(e, AT_REMOVEDIR); });
  if (!result) return result;
  if (walked.End == sysinfo::WalkEnd::Changed)
    return base::Err("remove {}: the folder was moved while it was removed", shown);
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return base::Err(errnoAt("remove", shown));
  return {};
}

// Copies the entry from of src, which st describes and which is no folder, to to of dst: files
// byte by byte without their setuid and setgid bits, links as links; pipes, sockets and devices
// are skipped. Never writes through a link at the destination.
base::Result<void> copyEntry(int src, const std::string& from, const struct stat& st, int dst,
                             const std::string& to, const std::string& shown) {
  mode_t mode = st.st_mode & 01777;
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlinkat(src, from.c_str(), target.data(), target.size());
    if (n < 0) return base::Err(errnoAt("readlink", shown));
    target.resize(static_cast<size_t>(n));
    if (::symlinkat(target.c_str(), dst, to.c_str()) != 0)
      return base::Err(errnoAt("symlink", shown));
    return {};
  }
  if (!S_ISREG(st.st_mode)) return {};
  int in = ::openat(src, from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return base::Err(errnoAt("open", shown));
  Fd inFd(in);
  struct stat opened {};
  if (::fstat(in, &opened) != 0 || !S_ISREG(opened.st_mode)) return {};  // swapped meanwhile
  Fd out = TRY(openRegularForWrite(dst, to, O_CREAT | O_TRUNC, mode & 0777, shown));
  ::fchmod(out.get(), mode & 0777);
  // Only the file's data is read and written, its holes are left holes: an account makes a file
  // of a terabyte of holes in a moment, and a copy costs what it holds.
  char buf[1 << 16];
  for (off_t at = 0; at < opened.st_size;) {
    off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // holes to the end
    if (data < 0) data = at;                // no holes known: everything is data
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) hole = opened.st_size;
    if (::lseek(out.get(), data, SEEK_SET) < 0) return base::Err(errnoAt("write", shown));
    for (at = data; at < hole;) {
      ssize_t n = ::pread(in, buf, static_cast<size_t>(std::min<off_t>(sizeof buf, hole - at)), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Err(errnoAt("read", shown));
      if (n == 0) break;
      TRY(writeAll(out.get(), buf, static_cast<size_t>(n), shown));
      at += n;
    }
    if (at < hole) break;  // cut short while it was read
  }
  if (::ftruncate(out.get(), opened.st_size) != 0) return base::Err(errnoAt("write", shown));
  return {};
}

// Copies name of src to name of dst, folders entry by entry (stopping at the first error; an
// unreadable folder counts as empty) as copyEntry copies the rest. Both trees are walked with
// a few descriptors however deep the owner's tree goes.
base::Result<void> copyAt(int src, const std::string& from, int dst, const std::string& to,
                          const std::string& shown) {
  struct stat st {};
  if (::fstatat(src, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return base::Err(errnoAt("copy", shown));
  if (!S_ISDIR(st.st_mode)) return copyEntry(src, from, st, dst, to, shown);
  if (::mkdirat(dst, to.c_str(), st.st_mode & 0777) != 0 && errno != EEXIST)
    return base::Err(errnoAt("mkdir", shown));
  Fd dirIn(::openat(src, from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirIn.ok()) return {};
  Fd dirOut(::openat(dst, to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirOut.ok()) return base::Err(errnoAt("open", shown));
  sysinfo::DirCursor out(dirOut.get());
  if (!out.ok()) return base::Err(errnoAt("open", shown));
  base::Result<void> result;
  sysinfo::WalkResult walked = sysinfo::WalkTree(
      dirIn.get(), {},
      [&](const sysinfo::WalkEntry& e) {
        std::string at = shown + "/" + std::string(e.Rel);
        if (!S_ISDIR(e.St.st_mode)) {
          result = copyEntry(e.Dir, e.Name, e.St, out.fd(), e.Name, at);
        } else if (::mkdirat(out.fd(), e.Name.c_str(), e.St.st_mode & 0777) != 0 &&
                   errno != EEXIST) {
          result = base::Err(errnoAt("mkdir", at));
        } else if (int err = out.Down(e.Name); err != 0) {
          result = base::Err(errnoAt("open", at, err));
        }
        return result ? sysinfo::Visit::Next : sysinfo::Visit::Stop;
      },
      [&](const sysinfo::WalkEntry& e) {
        if (result && !out.Up())
          result = base::Err("copy {}: the copy was moved while it was made",
                             shown + "/" + std::string(e.Rel));
      });
  if (result && walked.End == sysinfo::WalkEnd::Changed)
    return base::Err("copy {}: the folder was moved while it was copied", shown);
  return result;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the folder dest is the folder src or lies below it, walking dest's parents up to the
// writable root (top).
bool inside(int dest, const struct stat& src, const struct stat& top) {
  Fd cur(::fcntl(dest, F_DUPFD_CLOEXEC, 0));
  for (int depth = 0; cur.ok() && depth < 4096; ++depth) {
    struct stat st {};
    if (::fstat(cur.get(), &st) != 0) return true;
    if (sameFile(st, src)) return true;
    if (sameFile(st, top)) return false;
    cur = Fd(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  return true;
}

}  // namespace

namespace {

// Whether CAP_SYS_RESOURCE is in this thread's effective set, once read: only
// setResourceCapability changes it on a running thread (changing the filesystem ids leaves it),
// so each listing need not ask the kernel twice more.
thread_local std::optional<bool> resourceRaised;

// Raises or lowers CAP_SYS_RESOURCE in the calling thread's effective set (capabilities are the
// thread's own); true when it was raised before.
bool setResourceCapability(bool raise) {
  if (resourceRaised == raise) return raise;
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &head, data) != 0) return false;
  auto& word = data[CAP_TO_INDEX(CAP_SYS_RESOURCE)].effective;
  bool was = (word & CAP_TO_MASK(CAP_SYS_RESOURCE)) != 0;
  resourceRaised = was;
  if (raise == was) return was;
  word = raise ? word | CAP_TO_MASK(CAP_SYS_RESOURCE) : word & ~CAP_TO_MASK(CAP_SYS_RESOURCE);
  if (::syscall(SYS_capset, &head, data) != 0) return raise;
  resourceRaised = raise;
  return was;
}

// The ids the innermost AsOwner of this thread set; negative while none is.
thread_local int64_t ownerUID = -1, ownerGID = -1;

// Root's own filesystem ids, and with them its file capabilities, on this thread while it lives
// inside an AsOwner; nothing outside one.
class AsRoot {
 public:
  AsRoot() : active(ownerUID >= 0), uid(ownerUID), gid(ownerGID) {
    if (!active) return;
    ::setfsgid(0);
    ::setfsuid(0);
    ownerUID = ownerGID = -1;
  }
  ~AsRoot() {
    if (!active) return;
    ::setfsuid(static_cast<uid_t>(uid));
    ::setfsgid(static_cast<gid_t>(gid));
    ownerUID = uid;
    ownerGID = gid;
  }
  AsRoot(const AsRoot&) = delete;
  AsRoot& operator=(const AsRoot&) = delete;

 private:
  bool active;
  int64_t uid, gid;
};

}  // namespace

AsOwner::AsOwner(int64_t uid, int64_t gid)
    : active(uid >= 0 && gid >= 0 && (uid != ownerUID || gid != ownerGID)) {
  if (!active) return;
  prevGID = ::setfsgid(static_cast<gid_t>(gid));
  prevUID = ::setfsuid(static_cast<uid_t>(uid));
  resourceLowered = setResourceCapability(false);
  outerUID = ownerUID;
  outerGID = ownerGID;
  ownerUID = uid;
  ownerGID = gid;
}

AsOwner::~AsOwner() {
  if (!active) return;
  if (resourceLowered) setResourceCapability(true);
  ::setfsuid(static_cast<uid_t>(prevUID));
  ::setfsgid(static_cast<gid_t>(prevGID));
  ownerUID = outerUID;
  ownerGID = outerGID;
}

std::string keepFileName(std::string_view name) {
  std::string_view n = base::TrimSpace(name);
  if (size_t slash = n.find_last_of('/'); slash != std::string_view::npos) n = n.substr(slash + 1);
  if (n.empty() || n == "." || n == ".." || n.find('\\') != std::string_view::npos) return "";
  return std::string(n);
}

namespace {

// Whether p is written as base::CleanPath writes it: no empty, "." or ".." element and no slash
// at the end. The paths a listing is given mostly are, and cleaning one costs a good part of
// what the rest of a listing does.
bool alreadyClean(std::string_view p) {
  if (p == "/") return true;
  if (p.empty() || p.back() == '/') return false;
  for (size_t at = p[0] == '/' ? 1 : 0; at <= p.size();) {
    size_t slash = std::min(p.find('/', at), p.size());
    std::string_view element = p.substr(at, slash - at);
    if (element.empty() || element == "." || element == "..") return false;
    at = slash + 1;
  }
  return true;
}

std::string cleaned(std::string_view p) {
  return alreadyClean(p) ? std::string(p) : base::CleanPath(p);
}

}  // namespace

std::string cleanRel(std::string_view rel) {
  if (rel.empty()) return "";
  if (rel[0] != '/' && alreadyClean(rel)) return std::string(rel);
  std::string c = base::CleanPath("/" + std::string(rel));
  return c == "/" ? "" : c.substr(1);
}

namespace {

// The root folder the owner may not read, such as a cage's root (root's own, 0711), opened with
// root's rights when root owns it, so that the owner can still descend through it to what it may
// read; every step below is the owner's again. A path that reaches its folder through a link is
// no such root: the owner's error (ownerErr) stands.
base::Result<Fd> openRootAsRoot(const std::string& path, base::Error ownerErr) {
  AsRoot root;  // also inside an AsOwner of the caller's
  auto asRoot = system::OpenDir(path);
  struct stat st {};
  if (!asRoot || ::fstat(asRoot->get(), &st) != 0 || st.st_uid != 0 ||
      system::FdPath(asRoot->get()) != path) {
    return base::Err(std::move(ownerErr));
  }
  return asRoot;
}

// The writable folder wrel below the root folder dir, as the owner; none for the root itself
// (as with most roots), whose handle serves for both.
base::Result<Fd> openWritable(const Fd& dir, const std::string& wrel) {
  if (wrel.empty()) return Fd();
  return openBeneath(dir.get(), wrel, O_RDONLY | O_DIRECTORY, false, wrel);
}

}  // namespace

base::Result<Tree> Tree::Open(const Root& root) {
  std::string dirPath = cleaned(root.Dir);
  std::string writablePath = cleaned(root.Writable.empty() ? root.Dir : root.Writable);
  if (!system::LexicallyWithin(dirPath, writablePath))
    return base::Err("the writable folder {} is not inside {}", writablePath, dirPath);
  std::string wrel = cleanRel(writablePath.substr(dirPath.size()));
  base::Error ownerErr;
  {
    AsOwner as(root.UID, root.GID);
    auto dir = system::OpenDir(dirPath);
    if (dir) {
      Fd writable = TRY(openWritable(*dir, wrel));
      return Tree(root, std::move(*dir), std::move(writable), wrel);
    }
    if (dir.error().code() != std::errc::permission_denied) return base::Err(dir.error());
    ownerErr = dir.error();
  }
  Fd dir = TRY(openRootAsRoot(dirPath, std::move(ownerErr)));
  AsOwner as(root.UID, root.GID);
  Fd writable = TRY(openWritable(dir, wrel));
  return Tree(root, std::move(dir), std::move(writable), wrel);
}

base::Result<std::string> Tree::writeRel(std::string_view path) const {
  std::string rel = cleanRel(path);
  if (writableRel.empty()) return rel;
  if (rel == writableRel) return std::string();
  if (rel.starts_with(writableRel + "/")) return rel.substr(writableRel.size() + 1);
  return base::Err("{}", kReadOnly);
}

namespace {

// The first 16 bytes of a key as two numbers in the same order, which settle most comparisons
// of a sort without touching the keys. A key holds no zero byte, so the zeros after a short key
// put it first, and keys with equal prefixes differ only after them.
constexpr size_t kPrefixBytes = 16;
std::pair<uint64_t, uint64_t> keyPrefix(std::string_view key) {
  uint64_t v[2] = {0, 0};
  for (size_t i = 0; i < kPrefixBytes; ++i)
    v[i / 8] = v[i / 8] << 8 | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0);
  return {v[0], v[1]};
}

// A directory read in large steps: a folder of ten thousand entries is a handful of calls.
constexpr size_t kDirBuffer = 128 << 10;

// Whether name holds search (lower case) in any ASCII case.
bool holdsLowered(std::string_view name, std::string_view search) {
  if (search.size() > name.size()) return false;
  for (size_t at = 0; at + search.size() <= name.size(); ++at) {
    size_t i = 0;
    while (i < search.size() && lowerASCII(name[at + i]) == search[i]) ++i;
    if (i == search.size()) return true;
  }
  return false;
}

}  // namespace

struct Listing::Read {
  struct Item {
    std::pair<uint64_t, uint64_t> prefix;
    uint32_t nameAt = 0, keyAt = 0;
    uint16_t nameLen = 0, keyLen = 0;
    bool dir = false;
  };
  base::FileStamp stamp;    // the folder's, taken before it was read
  std::string names, keys;  // every name, and its sort key, back to back
  std::vector<Item> items;
  // The items in the name order (folders first), made once for a read that is kept, so that
  // the listings of a large folder that follow sort nothing; empty for a read of one listing.
  std::vector<uint32_t> nameOrder;
  size_t folders = 0;  // how many of nameOrder lead as folders

  std::string_view nameOf(const Item& i) const {
    return std::string_view(names).substr(i.nameAt, i.nameLen);
  }
  std::string_view keyOf(const Item& i) const {
    return std::string_view(keys).substr(i.keyAt, i.keyLen);
  }
  size_t bytes() const { return names.size() + keys.size() + items.size() * sizeof(Item); }
};

namespace {

// Negative, zero or positive as item x's name comes before, with or after y's, once their key
// prefixes are equal: the rest of the keys, then the names' bytes.
int compareNames(const Listing::Read& read, const Listing::Read::Item& x,
                 const Listing::Read::Item& y) {
  std::string_view kx = read.keyOf(x), ky = read.keyOf(y);
  if (kx.size() > kPrefixBytes && ky.size() > kPrefixBytes) {
    if (int c = kx.substr(kPrefixBytes).compare(ky.substr(kPrefixBytes)); c != 0) return c;
  }
  return read.nameOf(x).compare(read.nameOf(y));
}

// Fills read.nameOrder: folders first, each group by name.
void orderByName(Listing::Read& read) {
  read.nameOrder.resize(read.items.size());
  for (uint32_t i = 0; i < read.nameOrder.size(); ++i) read.nameOrder[i] = i;
  std::sort(read.nameOrder.begin(), read.nameOrder.end(), [&read](uint32_t a, uint32_t b) {
    const Listing::Read::Item &x = read.items[a], &y = read.items[b];
    if (x.dir != y.dir) return x.dir;
    if (x.prefix != y.prefix) return x.prefix < y.prefix;
    return compareNames(read, x, y) < 0;
  });
  read.folders = static_cast<size_t>(std::count_if(
      read.items.begin(), read.items.end(), [](const Listing::Read::Item& i) { return i.dir; }));
}

// The folder's entries but "." and "..", each with its natural key of the name without regard
// to case, read as the caller's owner.
std::shared_ptr<Listing::Read> readFolder(int folder, const base::FileStamp& stamp) {
  auto read = std::make_shared<Listing::Read>();
  read->stamp = stamp;
  std::unique_ptr<char[]> buf(new char[kDirBuffer]);
  std::string lowered;
  for (;;) {
    ssize_t n = ::getdents64(folder, buf.get(), kDirBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // an unreadable folder lists what was read, or nothing
    for (ssize_t at = 0; at < n;) {
      auto* e = reinterpret_cast<const struct dirent64*>(buf.get() + at);
      at += e->d_reclen;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      Listing::Read::Item item{.prefix = {},
                               .nameAt = static_cast<uint32_t>(read->names.size()),
                               .keyAt = static_cast<uint32_t>(read->keys.size()),
                               .nameLen = static_cast<uint16_t>(name.size()),
                               .dir = e->d_type == DT_DIR};
      read->names.append(name);
      lowered.assign(name);
      for (char& c : lowered) c = lowerASCII(c);
      base::AppendNaturalKey(read->keys, lowered);
      item.keyLen = static_cast<uint16_t>(read->keys.size() - item.keyAt);
      item.prefix = keyPrefix(read->keyOf(item));
      // A file system that leaves the kind out of the directory is asked for it.
      if (struct stat st{};
          e->d_type == DT_UNKNOWN && ::fstatat(folder, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        item.dir = S_ISDIR(st.st_mode);
      }
      read->items.push_back(item);
    }
  }
  return read;
}

// The reads of the folders listed last, each kept for the folder's next listings while its
// stamp is what it was when it was read and that was over a second after it last changed (file
// times tick coarsely). A folder of thousands costs the kernel milliseconds to read, and the file
// manager lists it again at every page, order and change made beside it. Who may list a folder
// is still asked at every listing: the folder is opened as the owner first, and only a folder
// opened is looked up, by its own device, inode and times.
class KeptReads {
 public:
  std::shared_ptr<const Listing::Read> find(const base::FileStamp& stamp) {
    std::scoped_lock lock(mu);
    for (auto it = reads.begin(); it != reads.end(); ++it) {
      if ((*it)->stamp != stamp) continue;
      reads.splice(reads.begin(), reads, it);
      return reads.front();
    }
    return nullptr;
  }
  void keep(std::shared_ptr<const Listing::Read> read) {
    if (read->bytes() > kBytes / 4) return;
    std::scoped_lock lock(mu);
    std::erase_if(reads, [&](const std::shared_ptr<const Listing::Read>& r) {
      return r->stamp.dev == read->stamp.dev && r->stamp.ino == read->stamp.ino;
    });
    reads.push_front(std::move(read));
    size_t bytes = 0, n = 0;
    for (auto it = reads.begin(); it != reads.end(); ++it) {
      bytes += (*it)->bytes();
      if (++n > kFolders || bytes > kBytes) {
        reads.erase(it, reads.end());
        break;
      }
    }
  }

 private:
  static constexpr size_t kFolders = 16;
  static constexpr size_t kBytes = 64 << 20;
  std::mutex mu;                                          // guards reads
  std::list<std::shared_ptr<const Listing::Read>> reads;  // the latest listed first
};

KeptReads& keptReads() {
  static KeptReads* kept = new KeptReads;  // used by request threads until the process ends
  return *kept;
}

}  // namespace

base::Result<Listing> Tree::Scan(std::string_view path, const ListOrder& o) const {
  AsOwner as(r.UID, r.GID);
  Listing l;
  l.uid = r.UID;
  l.gid = r.GID;
  l.relPath = cleanRel(path);
  l.sortBy = o.Sort;
  l.desc = o.Desc;
  auto folder = openBeneath(dir.get(), l.relPath, O_RDONLY | O_DIRECTORY, false, l.relPath);
  if (!folder) {
    if (folder.error().message() == kOutside) return base::Err(folder.error());
    return l;
  }
  l.folder = std::move(*folder);
  // "." resolves only for a lister who may search the folder, and so read its entries' details:
  // only such a lister is given details kept from other listings.
  struct stat st {};
  const bool searchable = ::fstatat(l.folder.get(), ".", &st, 0) == 0;
  if (searchable || ::fstat(l.folder.get(), &st) == 0) {
    l.folderDev = static_cast<uint64_t>(st.st_dev);
    if (searchable) l.ticket = FolderWatch::Process().Watch(l.folder.get(), st);
    base::FileStamp stamp{.dev = static_cast<uint64_t>(st.st_dev),
                          .ino = static_cast<uint64_t>(st.st_ino),
                          .size = static_cast<int64_t>(st.st_size),
                          .mtimeNs = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                          .ctimeNs = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
    l.read = keptReads().find(stamp);
    if (!l.read) {
      bool settled = base::Settled(stamp, std::chrono::system_clock::now());
      std::shared_ptr<Listing::Read> fresh = readFolder(l.folder.get(), stamp);
      if (settled) orderByName(*fresh);
      l.read = std::move(fresh);
      if (settled) keptReads().keep(l.read);
    }
  } else {
    l.read = readFolder(l.folder.get(), {});
  }
  std::string search = base::ToLower(o.Search);
  const Listing::Read& read = *l.read;
  const std::vector<Listing::Read::Item>& items = read.items;
  if (o.Sort == ListSort::Name && !read.nameOrder.empty()) {
    l.inKeptOrder = true;
    if (search.empty()) return l;
    // What a search finds, taken in the kept order, needs no sorting either.
    for (size_t i = 0; i < items.size(); ++i) {
      uint32_t at = l.itemAt(i);
      if (holdsLowered(read.nameOf(items[at]), search))
        l.ranked.push_back({items[at].prefix, at, items[at].dir});
    }
    l.inKeptOrder = false;
    l.ordered = l.ranked.size();
    return l;
  }
  l.ranked.reserve(search.empty() ? items.size() : 0);
  for (uint32_t i = 0; i < items.size(); ++i)
    if (search.empty() || holdsLowered(read.nameOf(items[i]), search))
      l.ranked.push_back({items[i].prefix, i, items[i].dir});
  if (o.Sort != ListSort::Name) {
    l.details.resize(items.size());
    std::vector<FolderWatch::Slot> slots;
    slots.reserve(l.ranked.size());
    for (const Listing::Ranked& k : l.ranked)
      slots.push_back({.name = read.nameOf(items[k.index]), .detail = &l.details[k.index]});
    l.readDetails(slots);
  }
  return l;
}

void Listing::readDetails(std::vector<FolderWatch::Slot>& slots) const {
  FolderWatch& watch = FolderWatch::Process();
  if (ticket) {
    watch.Fill(*ticket, slots);
    std::erase_if(slots, [](const FolderWatch::Slot& s) { return s.detail->known; });
  }
  if (slots.empty()) return;
  // Each subfolder's detail is kept through a handle of its own, open until it is kept: a few at
  // a time, whatever the folder holds.
  constexpr size_t kHandlesAtOnce = 64;
  AsOwner as(uid, gid);
  std::vector<Fd> handles;
  std::vector<FolderWatch::Slot> fresh;
  auto keep = [&] {
    if (!fresh.empty()) watch.Keep(*ticket, fresh);
    fresh.clear();
    handles.clear();
  };
  for (FolderWatch::Slot& s : slots) {
    Keepable how = ReadDetail(folder.get(), s.name, folderDev, *s.detail);
    if (!ticket || how == Keepable::No) continue;
    if (how == Keepable::ItsOwn) {
      std::string name(s.name);
      Fd sub(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.ok()) continue;
      s.sub = sub.get();
      handles.push_back(std::move(sub));
    }
    fresh.push_back(s);
    if (handles.size() == kHandlesAtOnce) keep();
  }
  keep();
}

size_t Listing::total() const { return read ? read->items.size() : 0; }

size_t Listing::size() const { return inKeptOrder ? read->items.size() : ranked.size(); }

uint32_t Listing::itemAt(size_t i) const {
  if (!inKeptOrder) return ranked[i].index;
  // Descending reverses each group of the kept order, the folders still first.
  const std::vector<uint32_t>& order = read->nameOrder;
  if (!desc) return order[i];
  return i < read->folders ? order[read->folders - 1 - i]
                           : order[order.size() - 1 - (i - read->folders)];
}

int Listing::byName(const Ranked& a, const Ranked& b) const {
  if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
  return compareNames(*read, read->items[a.index], read->items[b.index]);
}

bool Listing::before(const Ranked& a, const Ranked& b) const {
  // Folders lead either way; within each group Desc is the exact reverse (names are unique, so
  // the order is total).
  if (a.dir != b.dir) return a.dir;
  int c = 0;
  if (sortBy != ListSort::Name) {
    const EntryDetail &x = details[a.index], &y = details[b.index];
    if (sortBy == ListSort::Size && x.size != y.size) c = x.size < y.size ? -1 : 1;
    if (sortBy == ListSort::MTime) {
      if (x.mtime.tv_sec != y.mtime.tv_sec)
        c = x.mtime.tv_sec < y.mtime.tv_sec ? -1 : 1;
      else if (x.mtime.tv_nsec != y.mtime.tv_nsec)
        c = x.mtime.tv_nsec < y.mtime.tv_nsec ? -1 : 1;
    }
  }
  if (c == 0) c = byName(a, b);
  return desc ? c > 0 : c < 0;
}

void Listing::orderUpTo(size_t n) const {
  if (n <= ordered) return;
  // What lies past the ordered part comes after all of it, so the next entries are the least of
  // the rest.
  std::partial_sort(ranked.begin() + static_cast<ptrdiff_t>(ordered),
                    ranked.begin() + static_cast<ptrdiff_t>(n), ranked.end(),
                    [this](const Ranked& a, const Ranked& b) { return before(a, b); });
  ordered = n;
}

std::vector<Entry> Listing::Slice(size_t from, size_t to) const {
  to = std::min(to, size());
  std::vector<Entry> out;
  if (from >= to) return out;
  if (!inKeptOrder) orderUpTo(to);
  // The page's details, or the listing's when its order read them (those it could not read are
  // asked again).
  std::vector<EntryDetail> page(details.empty() ? to - from : 0);
  auto detailAt = [&](size_t i, uint32_t at) -> EntryDetail& {
    return details.empty() ? page[i - from] : details[at];
  };
  std::vector<FolderWatch::Slot> slots;
  slots.reserve(to - from);
  for (size_t i = from; i < to; ++i) {
    uint32_t at = itemAt(i);
    EntryDetail& d = detailAt(i, at);
    if (!d.known) slots.push_back({.name = read->nameOf(read->items[at]), .detail = &d});
  }
  readDetails(slots);
  out.reserve(to - from);
  for (size_t i = from; i < to; ++i) {
    uint32_t at = itemAt(i);
    const Read::Item& item = read->items[at];
    const EntryDetail& d = detailAt(i, at);
    out.push_back(Entry{.Name = std::string(read->nameOf(item)),
                        .Size = d.known ? d.size : 0,
                        .MTime = d.known ? d.shown : "",
                        .Dir = item.dir});
  }
  return out;
}

base::Result<Fd> Tree::OpenFile(std::string_view path) const {
  AsOwner as(r.UID, r.GID);
  std::string rel = cleanRel(path);
  auto f = openBeneath(dir.get(), rel, O_RDONLY | O_NONBLOCK, false, rel);
  if (!f && base::IsNotExist(f.error())) return base::Err("{}", kNotAFile);
  if (!f) return base::Err(f.error());
  struct stat st {};
  if (::fstat(f->get(), &st) != 0 || !S_ISREG(st.st_mode)) return base::Err("{}", kNotAFile);
  int fl = ::fcntl(f->get(), F_GETFL);
  if (fl >= 0) ::fcntl(f->get(), F_SETFL, fl & ~O_NONBLOCK);
  return f;
}

base::Result<void> Tree::Store(std::string_view path, std::string_view clientName,
                               const Source& body) const {
  std::string name = keepFileName(clientName);
  if (name.empty()) return {};
  // The writes too are the owner's, so that its disk quota holds them.
  AsOwner as(r.UID, r.GID);
  auto [folder, out] = TRY(createIn(path, name));
  std::string shown = join(cleanRel(path), name);
  char buf[1 << 16];
  for (;;) {
    auto n = body(buf, sizeof buf);
    if (n && *n == 0) return {};
    base::Result<void> wrote = n ? writeAll(out.get(), buf, *n, shown) : base::Err(n.error());
    if (wrote) continue;
    // A file cut short (the body failed or ran past its cap, the quota is full) is no copy of
    // what was sent: it goes, unless the name holds something else by now.
    struct stat mine {
    }, now{};
    if (::fstat(out.get(), &mine) == 0 &&
        ::fstatat(folder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == now.st_dev && mine.st_ino == now.st_ino) {
      ::unlinkat(folder.get(), name.c_str(), 0);
    }
    return wrote;
  }
}

base::Result<std::pair<Fd, Fd>> Tree::createIn(std::string_view path, std::string_view name) const {
  AsOwner as(r.UID, r.GID);
  std::string rel = cleanRel(path);
  TRY(openBeneath(dir.get(), rel, O_RDONLY | O_DIRECTORY, false, rel));
  std::string wrel = TRY(writeRel(rel));
  auto folder = openBeneath(writableFd(), wrel, O_RDONLY | O_DIRECTORY, false, rel);
  if (!folder && folder.error().message() == kOutside) return base::Err("{}", kReadOnly);
  if (!folder) return base::Err(folder.error());
  std::string n(name);
  Fd file = TRY(openRegularForWrite(folder->get(), n, O_CREAT | O_TRUNC, 0644, join(rel, n)));
  return std::pair<Fd, Fd>(std::move(*folder), std::move(file));
}

base::Result<Fd> Tree::CreateFile(std::string_view path, std::string_view clientName) const {
  std::string name = keepFileName(clientName);
  if (name.empty()) return base::Err("{}", kNameRequired);
  auto [folder, file] = TRY(createIn(path, name));
  return std::move(file);
}

base::Result<void> Tree::MakeFolders(std::string_view path) const {
  AsOwner as(r.UID, r.GID);
  std::string rel = cleanRel(path);
  std::string wrel = TRY(writeRel(rel));
  // Each step is resolved afresh from the writable root, so a folder swapped for a link on the
  // way is judged as it is at that moment; the last element is never a link.
  std::string done;
  for (std::string_view rest = wrel; !rest.empty();) {
    size_t slash = rest.find('/');
    std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    std::string sub = join(done, part);
    bool last = rest.empty();
    std::string shown = join(writableRel, sub);
    auto next = openBeneath(writableFd(), sub, O_RDONLY | O_DIRECTORY, last, shown);
    if (!next && base::IsNotExist(next.error())) {
      Fd parent = TRY(openBeneath(writableFd(), done, O_RDONLY | O_DIRECTORY, false, shown));
      if (::mkdirat(parent.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
        return base::Err(errnoAt("mkdir", shown));
      next = openBeneath(writableFd(), sub, O_RDONLY | O_DIRECTORY, last, shown);
    }
    if (!next) return base::Err(next.error());
    done = sub;
  }
  return {};
}

base::Result<std::pair<Fd, bool>> Tree::OpenEntry(std::string_view path) const {
  AsOwner as(r.UID, r.GID);
  std::string rel = cleanRel(path);
  // Non-blocking, so that a pipe planted at the name cannot hold the open.
  Fd f = TRY(openBeneath(dir.get(), rel, O_RDONLY | O_NONBLOCK, false, rel));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
    return base::Err("{}", kNotAFile);
  int fl = ::fcntl(f.get(), F_GETFL);
  if (fl >= 0) ::fcntl(f.get(), F_SETFL, fl & ~O_NONBLOCK);
  return std::pair<Fd, bool>(std::move(f), S_ISDIR(st.st_mode));
}

base::Result<void> Tree::Op(std::string_view op, std::string_view path, const OpArgs& args) const {
  AsOwner as(r.UID, r.GID);
  std::string rel = cleanRel(path);
  // Outside the root says so before the read-only rule, as for any path of the tree: the
  // folder an operation works in must lie beneath the root as its links resolve now.
  bool inFolder = op == "mkdir" || op == "newfile";
  std::string folderRel = inFolder ? rel : splitLast(rel).first;
  TRY(openBeneath(dir.get(), folderRel, O_RDONLY | O_DIRECTORY, false, folderRel));
  std::string wrel = TRY(writeRel(rel));
  auto inWritable = [&](std::string_view sub, uint64_t flags,
                        bool noFollowLast = false) -> base::Result<Fd> {
    auto f = openBeneath(writableFd(), sub, flags, noFollowLast, join(writableRel, sub));
    if (!f && f.error().message() == kOutside) return base::Err("{}", kReadOnly);
    return f;
  };
  auto [parentRel, last] = splitLast(wrel);

  if (op == "mkdir" || op == "newfile") {
    std::string name = keepFileName(args.Name);
    if (name.empty()) return base::Err("{}", kNameRequired);
    Fd folder = TRY(inWritable(wrel, O_RDONLY | O_DIRECTORY));
    std::string shown = join(rel, name);
    if (op == "mkdir") {
      if (::mkdirat(folder.get(), name.c_str(), 0755) != 0)
        return base::Err(errnoAt("mkdir", shown));
      return {};
    }
    int fd = ::openat(folder.get(), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return base::Err(errnoAt("open", shown));
    ::close(fd);
    return {};
  }
  if (op == "rename") {
    std::string name = keepFileName(args.Name);
    if (name.empty()) return base::Err("{}", kNameRequired);
    if (wrel.empty()) return base::Err("{}", kReadOnly);
    Fd parent = TRY(inWritable(parentRel, O_RDONLY | O_DIRECTORY));
    if (::renameat(parent.get(), last.c_str(), parent.get(), name.c_str()) != 0)
      return base::Err(errnoAt("rename", rel));
    return {};
  }
  if (op == "delete") {
    // The writable root itself is the home or the document root: never removed from here.
    if (wrel.empty()) return base::Err("{}", kReadOnly);
    Fd parent = TRY(inWritable(parentRel, O_RDONLY | O_DIRECTORY));
    return removeTree(parent.get(), last, rel);
  }
  if (op == "save") {
    if (wrel.empty()) return base::Err("{}", kNotAFile);
    Fd parent = TRY(inWritable(parentRel, O_RDONLY | O_DIRECTORY));
    Fd out = TRY(openRegularForWrite(parent.get(), last, O_TRUNC, 0, rel));
    return writeAll(out.get(), args.Content.data(), args.Content.size(), rel);
  }
  if (op == "copy" || op == "move") {
    if (wrel.empty()) return base::Err("{}", kReadOnly);
    std::string destRel = cleanRel(args.Dest);
    TRY(openBeneath(dir.get(), destRel, O_RDONLY | O_DIRECTORY, false, destRel));
    std::string destW = TRY(writeRel(destRel));
    Fd parent = TRY(inWritable(parentRel, O_RDONLY | O_DIRECTORY));
    Fd dest = TRY(inWritable(destW, O_RDONLY | O_DIRECTORY));
    struct stat src {
    }, top{}, destSt{}, parentSt{};
    if (::fstatat(parent.get(), last.c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0)
      return base::Err(errnoAt(op, rel));
    ::fstat(writableFd(), &top);
    ::fstat(dest.get(), &destSt);
    ::fstat(parent.get(), &parentSt);
    if (S_ISDIR(src.st_mode) && inside(dest.get(), src, top))
      return base::Err("cannot {} a folder into itself", op);
    if (sameFile(destSt, parentSt)) {
      if (op == "move") return {};  // already there
      return base::Err("cannot copy {} onto itself: choose another folder", last);
    }
    if (op == "move") {
      if (::renameat(parent.get(), last.c_str(), dest.get(), last.c_str()) != 0)
        return base::Err(errnoAt("move", rel));
      return {};
    }
    return copyAt(parent.get(), last, dest.get(), last, rel);
  }
  return base::Err("unknown operation");
}

}  // namespace panel::files
