/*
 * Lists folders and copies single files from FTP connections, NFS exports, and connections or
 * cloud drives reached through rclone. Each listing turns what its transport reports into raw
 * items, then goes through addEntry and orderEntries, so names are filtered and sorted alike
 * whatever the source. FTP and NFS downloads pass their blocks through progressFile, which counts
 * bytes before writing them, while rclone writes the local file itself and checkLimit measures it
 * afterwards. Temporary configs, proxies and descriptors are locals of the call that uses them,
 * and must stay alive until the transfer or listing has ended.
 */
#include "internal/backupdest/browse.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "internal/backupdest/lines.h"
#include "internal/backupdest/nfs.h"
#include "internal/backupdest/rclone.h"
#include "internal/base/bytes.h"
#include "internal/base/go_format.h"
#include "internal/base/json_parse.h"
#include "internal/base/strings.h"
#include "internal/files/ftp_client.h"
#include "internal/system/dirfd.h"

namespace panel::backupdest {

namespace {

// Folders by name ascending, then files by name descending (newest stamps first).
void orderEntries(std::vector<cloudEntry>& entries) {
  // Names compare byte by byte as a whole, so "x-2" comes before "x-1" among files, but stamps
  // only order files that share the same prefix.
  std::sort(entries.begin(), entries.end(), [](const cloudEntry& a, const cloudEntry& b) {
    // Past this line both entries are of the same kind, so looking at a alone is enough and the
    // comparison stays a strict ordering, as std::sort requires.
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.is_dir ? a.name < b.name : a.name > b.name;
  });
}

// An item becomes an entry when it is a plain name: a remote that lists "..", "a/b" or a name
// with a control character lists nothing of it.
bool plainEntryName(std::string_view name) {
  // Only the exact names "." and ".." are refused, so "a..b" still counts as plain.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !hasControl(name);
}

// Shared by all listings. Unsuitable names are dropped silently instead of failing the whole
// listing.
void addEntry(std::vector<cloudEntry>& out, std::string_view path, std::string name, bool dir,
              int64_t size, const KindFilter& accept) {
  if (!plainEntryName(name)) return;
  // Folders skip the filter. An empty accept shows no files, and testing it first avoids the
  // exception that calling an empty std::function throws.
  if (!dir && !(accept && accept(name))) return;
  // Built before name is moved from below. Path "dir" and name "a" give "dir/a"; an empty path
  // gives "/a", which loses its slash to become "a".
  std::string p = std::string(path) + "/" + name;
  if (p.starts_with('/')) p.erase(0, 1);
  cloudEntry e{.name = std::move(name), .path = std::move(p), .is_dir = dir, .size = ""};
  if (!dir && size > 0) e.size = base::humanBytes(size);
  out.push_back(std::move(e));
}

// Lower-casing first lets the match hold however the message is capitalised. Callers turn a match
// into an empty listing, so it decides between "no such folder" and a real failure.
bool saysNotFound(std::string_view text) {
  return base::ToLower(text).find("not found") != std::string::npos;
}

// A limit of 0 or below yields no flags. Callers put the result ahead of "copyto", because
// anything after their "--" would be read as a path.
std::vector<std::string> limitArgs(const DownloadLimit& limit) {
  if (limit.maxBytes <= 0) return {};
  return {"--max-transfer", std::to_string(limit.maxBytes), "--cutoff-mode=hard"};
}

// Used by both progressFile and checkLimit, so going past the limit reads the same whichever
// transport was used.
base::Error pastLimit(const DownloadLimit& limit) {
  return base::Error(
      fmt::format("max transfer limit reached ({})", base::humanBytes(limit.maxBytes)));
}

// rclone stops a transfer past --max-transfer once a buffer crosses it; a file smaller than its
// buffers is caught here.
base::Result<void> checkLimit(base::Result<void> copied, const std::string& localPath,
                              const DownloadLimit& limit) {
  // A failed copy keeps its own error; only a successful one is measured.
  if (!copied || limit.maxBytes <= 0) return copied;
  struct stat st {};
  // The comparison is strict, so a file of exactly maxBytes passes. The file itself is left in
  // place and only the result changes.
  if (::lstat(localPath.c_str(), &st) == 0 && st.st_size > limit.maxBytes) {
    return base::Err(pastLimit(limit));
  }
  return copied;
}

// The local copy of a download: a progress line every 5 % (or every 64 MiB when the size is
// unknown), stopping past the limit.
class progressFile {
 public:
  progressFile(const std::string& localPath, int64_t total, base::Writer& log,
               const DownloadLimit& limit)
      : path(localPath), total(total), log(log), limit(limit) {
    // A total of 1000 gives a step of 50. A total below 20 would divide to 0, so it is raised to 1
    // to keep next moving forward. A total of 0 or -1 counts as unknown.
    step = total > 0 ? std::max<int64_t>(total / 20, 1) : (int64_t{64} << 20);
    next = step;
  }
  base::Result<void> open() {
    // O_NOFOLLOW refuses a link already standing at localPath, and O_TRUNC drops what an earlier
    // attempt left. Mode 0600 applies only when the file is created here.
    out = system::Fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok()) return base::Err(base::ErrnoError("create " + path));
    return {};
  }
  base::Result<void> write(const char* data, size_t n) {
    // Counted and checked before writing, so a block that would cross the limit is not written at
    // all. With maxBytes 1000, a first block of 4096 bytes fails and leaves the file empty.
    done += static_cast<int64_t>(n);
    if (limit.maxBytes > 0 && done > limit.maxBytes) return base::Err(pastLimit(limit));
    // write may accept fewer bytes than asked, so the loop goes on from off until the block is
    // out. An interrupted call is repeated.
    for (size_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), data + off, n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Err(base::ErrnoError("write " + path));
      }
      off += static_cast<size_t>(w);
    }
    // At most one line per block, since next moves by one step each time. For 1 GiB in 1 MiB
    // blocks the step is about 51.2 MiB, so the first line comes after block 52. A log write that
    // fails does not end the copy.
    if (done >= next) {
      next += step;
      std::string line = total > 0
                             ? fmt::format("Transferred: {} / {}, {}%", base::humanBytes(done),
                                           base::humanBytes(total), done * 100 / total)
                             : fmt::format("Transferred: {}", base::humanBytes(done));
      (void)log.Write(line + "\n");
    }
    return {};
  }
  // Call once the last block is written: fsync brings out write errors the kernel had held back,
  // so success means the data was flushed.
  base::Result<void> finish() {
    if (::fsync(out.get()) != 0) return base::Err(base::ErrnoError("write " + path));
    return {};
  }

 private:
  std::string path;
  int64_t total;
  // Held by reference, so the writer must outlive this object.
  base::Writer& log;
  DownloadLimit limit;
  system::Fd out;
  // Bytes handed to write so far, including a block refused for the limit.
  int64_t done = 0;
  int64_t step = 0;
  // The value of done at which the next progress line is due.
  int64_t next = 0;
};

// Copies the open file in into localPath, as progressFile writes.
base::Result<void> copyWithProgress(int in, int64_t total, const std::string& localPath,
                                    base::Writer& log, const DownloadLimit& limit) {
  // total only feeds the progress lines. The loop runs to end of file, so a file that grows
  // meanwhile is still held to the limit by the bytes actually read.
  progressFile out(localPath, total, log, limit);
  TRY(out.open());
  // One 1 MiB buffer is reused for every block, so memory use does not depend on the file's size.
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Err(base::ErrnoError("read"));
    }
    if (n == 0) break;
    TRY(out.write(buf.data(), static_cast<size_t>(n)));
  }
  return out.finish();
}

// The remote path of rel below an FTP handle's folder.
std::string ftpPath(const connRemote& h, std::string_view rel) {
  // nfsBase holds the folder for FTP handles too. Base "backups" and rel "a/b" give "backups/a/b";
  // when either is empty the other stands alone, without a stray slash.
  if (h.nfsBase.empty()) return std::string(rel);
  if (rel.empty()) return h.nfsBase;
  return h.nfsBase + "/" + std::string(rel);
}

base::Result<std::vector<cloudEntry>> ftpBrowse(const connRemote& h, const DestScope& scope,
                                                const std::string& path, const KindFilter& accept) {
  files::FTPClient c = TRY(ftpConnect(h.nfs, scope));
  auto listed = c.List(ftpPath(h, path));
  // The server refuses to change into a folder that is not there.
  if (!listed &&
      listed.error().message().find("change to the given directory") != std::string::npos) {
    return std::vector<cloudEntry>{};
  }
  std::vector<DirItem> items;
  for (files::FTPEntry& e : TRY(std::move(listed))) {
    // Size -1 marks folders as unknown, as in the other listings.
    items.push_back({.name = std::move(e.Name),
                     .dir = e.Dir,
                     .size = e.Dir ? -1 : static_cast<int64_t>(e.Size)});
  }
  return nfsDirEntries(items, path, accept);
}

base::Result<void> ftpDownload(const connRemote& h, const DestScope& scope, const std::string& path,
                               const std::string& localPath, base::Writer& log,
                               const DownloadLimit& limit) {
  // Connecting comes before opening the local file, so a failed connection leaves whatever is at
  // localPath untouched.
  files::FTPClient c = TRY(ftpConnect(h.nfs, scope));
  // The total is passed as unknown, so progress shows bytes without a percentage, every 64 MiB.
  progressFile out(localPath, -1, log, limit);
  TRY(out.open());
  TRY(c.Retrieve(ftpPath(h, path), [&](const char* data, size_t n) { return out.write(data, n); }));
  return out.finish();
}

// The folder of an NFS handle below the mount point, then rel below it, both beneath.
int openNFSPath(const connRemote& h, int mountFd, const std::string& rel, uint64_t flags) {
  // Two lookups rather than one joined path: from the mount point, "base/../other" would still be
  // beneath the mount, while "../other" looked up from base itself is refused. On -1 the callers
  // read errno for the reason.
  system::Fd base(
      openBeneath(mountFd, h.nfsBase.empty() ? "." : h.nfsBase, O_RDONLY | O_DIRECTORY));
  if (!base.ok()) return -1;
  return openBeneath(base.get(), rel.empty() ? "." : rel, flags);
}

}  // namespace

std::vector<cloudEntry> parseLsjson(std::string_view out, std::string_view path,
                                    const KindFilter& accept) {
  std::vector<cloudEntry> entries;
  auto j = base::ParseJSONText(out, false);
  // Text that is not JSON and JSON that is not an array both end as an empty listing. Further
  // down, a malformed item is skipped alone and the others are kept.
  if (j.is_discarded() || !j.is_array()) return entries;
  for (const auto& item : j) {
    if (!item.is_object()) continue;
    auto name = item.find("Name");
    if (name == item.end() || !name->is_string()) continue;
    bool dir = false;
    // A missing or non-boolean IsDir leaves the item a file, so it still has to pass the filter.
    if (auto d = item.find("IsDir"); d != item.end() && d->is_boolean()) dir = d->get<bool>();
    int64_t size = -1;
    if (auto s = item.find("Size"); s != item.end() && s->is_number_integer()) {
      size = s->get<int64_t>();
    }
    addEntry(entries, path, name->get<std::string>(), dir, size, accept);
  }
  orderEntries(entries);
  return entries;
}

// Serves FTP listings as well as NFS ones.
std::vector<cloudEntry> nfsDirEntries(const std::vector<DirItem>& items, std::string_view path,
                                      const KindFilter& accept) {
  std::vector<cloudEntry> entries;
  for (const DirItem& it : items) addEntry(entries, path, it.name, it.dir, it.size, accept);
  orderEntries(entries);
  return entries;
}

base::Result<std::vector<cloudEntry>> browse(const connRemote& h, const DestScope& scope,
                                             std::string_view path, const KindFilter& accept) {
  std::string p = stripSlashes(path);
  // The order matters: an empty name is taken to mean NFS only once FTP has been ruled out.
  // Neither of these needs rclone, so its presence is checked after them.
  if (h.ftp()) return ftpBrowse(h, scope, p, accept);
  if (h.name.empty()) return nfsBrowse(h, scope, p, accept);
  TRY(ensureRclone());
  // Trailing slashes go before the join, so a root like "x:dir/" with path "sub" becomes
  // "x:dir/sub".
  std::string root = h.root();
  while (root.ends_with('/')) root.pop_back();
  if (!p.empty()) root += "/" + p;
  TempConfig conf = TRY(TempConfig::Create("panelremote-", h.configText));
  PinProxy proxy = TRY(PinProxy::Start(h.pin));
  // "--" ends the options, so a root that begins with a dash is still read as a path.
  RcloneOutput out =
      rcloneExec(conf.path(), {"lsjson", "--no-modtime", "--no-mimetype", "--", root}, "rclone",
                 proxy.net(scope.restricted));
  if (!out.err) {
    // The not-found test reads the failure text made with false, whatever the scope; the caller
    // gets the text made for its scope. Passing it as an argument to "{}" keeps braces in it from
    // being read as format fields.
    if (saysNotFound(rcloneFailure(out.text, false))) return {};
    return base::Err("{}", rcloneFailure(out.text, scope.restricted));
  }
  return parseLsjson(out.text, p, accept);
}

base::Result<std::vector<cloudEntry>> nfsBrowse(const connRemote& h, const DestScope& scope,
                                                std::string_view path, const KindFilter& accept) {
  std::string p = stripSlashes(path);
  std::vector<cloudEntry> entries;
  // The callback can only return success or an error, so the listing leaves through the captured
  // entries. Descriptors are closed before it returns, as open ones would keep the mount busy.
  TRY(withMount(h.nfs, scope, [&](const std::string& mnt) -> base::Result<void> {
    system::Fd root(::open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.ok()) return base::Err(base::ErrnoError("open mount point"));
    int fd = openNFSPath(h, root.get(), p, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
      // A missing folder is an empty listing, whereas a path that leaves the folder (EXDEV) or
      // meets a refused link (ELOOP) is an error.
      if (errno == ENOENT) return {};
      if (errno == EXDEV || errno == ELOOP) {
        return base::Err("{} leads outside the connection's folder", base::Quote(p));
      }
      return base::Err(base::ErrnoError("open " + (p.empty() ? std::string("/") : p)));
    }
    // From here the directory stream owns fd and closedir closes it. If fdopendir fails, ownership
    // has not passed and fd is closed by hand.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return base::Err(base::ErrnoError("read " + p));
    }
    std::vector<DirItem> items;
    while (struct dirent* de = ::readdir(dir)) {
      std::string name = de->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // An entry that cannot be examined, for instance one deleted since readdir returned it, is
      // left out and the rest are still listed.
      if (::fstatat(::dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Links are not followed, and only folders and regular files are offered.
      if (S_ISDIR(st.st_mode)) {
        items.push_back({.name = std::move(name), .dir = true, .size = -1});
      } else if (S_ISREG(st.st_mode)) {
        items.push_back({.name = std::move(name), .dir = false, .size = st.st_size});
      }
    }
    ::closedir(dir);
    entries = nfsDirEntries(items, p, accept);
    return {};
  }));
  return entries;
}

base::Result<std::vector<cloudEntry>> browse(CloudConfig& cc, std::string_view path,
                                             const KindFilter& accept) {
  std::string p = stripSlashes(path);
  // An empty p leaves "panelcloud:", the top of the drive.
  auto out = cc.run({"lsjson", "--no-modtime", "--no-mimetype", "--", "panelcloud:" + p});
  if (!out) {
    if (saysNotFound(out.error().message())) return {};
    return base::Err(out.error());
  }
  return parseLsjson(*out, p, accept);
}

base::Result<void> downloadStream(const connRemote& h, const DestScope& scope,
                                  std::string_view remotePath, const std::string& localPath,
                                  base::Writer& log, DownloadLimit limit) {
  std::string p = stripSlashes(remotePath);
  if (h.ftp()) return ftpDownload(h, scope, p, localPath, log, limit);
  if (h.name.empty()) {
    return withMount(h.nfs, scope, [&](const std::string& mnt) -> base::Result<void> {
      system::Fd root(::open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!root.ok()) return base::Err(base::ErrnoError("open mount point"));
      // O_NOFOLLOW covers a link as the last part of the path, which then fails with ELOOP. Unlike
      // in nfsBrowse, a missing file is an error here.
      system::Fd in(openNFSPath(h, root.get(), p, O_RDONLY | O_NOFOLLOW));
      if (!in.ok()) {
        if (errno == EXDEV || errno == ELOOP) {
          return base::Err("{} leads outside the connection's folder", base::Quote(p));
        }
        return base::Err(base::ErrnoError("open " + p));
      }
      struct stat st {};
      // Checked on the open descriptor, so what is tested is what gets copied. A folder opens
      // without error and is turned away here, before the local file is created.
      if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return base::Err("{} is not a regular file", base::Quote(p));
      }
      return copyWithProgress(in.get(), st.st_size, localPath, log, limit);
    });
  }
  TRY(ensureRclone());
  std::string root = h.root();
  while (root.ends_with('/')) root.pop_back();
  TempConfig conf = TRY(TempConfig::Create("panelremote-", h.configText));
  std::vector<std::string> args = limitArgs(limit);
  // copyto takes localPath as the name of the file itself, not as a folder to copy into.
  for (std::string a : {std::string("copyto"), std::string("--"), root + "/" + p, localPath}) {
    args.push_back(std::move(a));
  }
  PinProxy proxy = TRY(PinProxy::Start(h.pin));
  // The copy is an argument, so it has finished before checkLimit looks at the file.
  return checkLimit(rcloneExecStream(conf.path(), log, args, "rclone", proxy.net(scope.restricted)),
                    localPath, limit);
}

base::Result<void> downloadStream(CloudConfig& cc, std::string_view remotePath,
                                  const std::string& localPath, base::Writer& log,
                                  DownloadLimit limit) {
  TRY(ensureRcloneProgram(cc.program));
  std::string text = TRY(cc.rcloneConfig());
  // A single leading slash is dropped: "/a/b" becomes "panelcloud:a/b".
  std::string_view p = remotePath;
  if (p.starts_with('/')) p.remove_prefix(1);
  TempConfig conf = TRY(TempConfig::Create("panelrclone-", text));
  std::vector<std::string> args = limitArgs(limit);
  for (std::string a :
       {std::string("copyto"), std::string("--"), "panelcloud:" + std::string(p), localPath}) {
    args.push_back(std::move(a));
  }
  auto r = rcloneExecStream(conf.path(), log, args, cc.program);
  // Runs before r is examined, so a token refreshed during a failed copy is kept too. It reads the
  // config file, so conf must still exist.
  cc.writeBackToken(conf.path());
  return checkLimit(std::move(r), localPath, limit);
}

}  // namespace panel::backupdest
