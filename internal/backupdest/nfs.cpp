/*
 * Keeps backup archives on an NFS export that is mounted only while one operation runs. List,
 * remove and upload each hand withMount a callback; it creates a scratch directory, mounts, runs
 * the callback, unmounts and removes the directory. Inside the callback the mount point is opened
 * first, then the target folder beneath it, and files are reached through that folder's descriptor
 * rather than by full path. For a restricted scope the host is checked before mounting and the
 * mount options are filtered. The mounting itself goes through the Mounter in the scope, or the
 * host's own mount tools when none is set.
 */
#include "internal/backupdest/nfs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "internal/backupdest/lines.h"
#include "internal/backupdest/rclone.h"
#include "internal/base/context.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/files/ftp_client.h"
#include "internal/system/dirfd.h"
#include "internal/system/process.h"

namespace panel::backupdest {

namespace {

using model::BackupDest;

constexpr std::string_view kDefaultNFSOpts = "vers=4,soft,timeo=150,retrans=2";

// "/backups/bob/" becomes "backups/bob". The leading slashes must go because openBeneath refuses
// an absolute path; "/" alone becomes empty, which targetDir reads as the mount point itself.
std::string nfsFolder(const BackupDest& d) {
  std::string_view p = d.Path;
  while (p.starts_with('/')) p.remove_prefix(1);
  while (p.ends_with('/')) p.remove_suffix(1);
  return std::string(p);
}

// Names are used relative to the open target folder, so a single path element is required: a slash
// or ".." would let the call reach outside that folder.
base::Result<void> checkStoredName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return base::Err("bad archive name {}", base::Quote(name));
  }
  return {};
}

class hostMounterImpl : public Mounter {
 public:
  base::Result<void> mount(const std::string& source, const std::string& opts,
                           const std::string& dir) override {
    TRY(ensureNFS());
    auto [ctx, cancel] = base::Context().WithTimeout(std::chrono::seconds(45));
    base::StringWriter out;
    system::Cmd cmd{.Path = "mount",
                    .Args = {"-t", "nfs", "-o", opts, source, dir},
                    .Env = toolEnv(),
                    .Stdout = &out,
                    .Stderr = &out,
                    .Setpgid = true,
                    .Ctx = ctx};
    auto r = system::RunCmd(cmd);
    // The output is read only after the run has ended, so the context is no longer needed from
    // here on.
    cancel();
    // When the tool printed nothing, for instance because it could not be started, the error of
    // the run itself is the only detail there is.
    if (!r)
      return base::Err("{}", lastNonEmptyLine(out.str().empty() ? r.error().message() : out.str()));
    return {};
  }
  base::Result<void> unmount(const std::string& dir) override {
    base::StringWriter out;
    system::Cmd cmd{
        .Path = "umount", .Args = {dir}, .Env = toolEnv(), .Stdout = &out, .Stderr = &out};
    return system::RunCmd(cmd);
  }
};

class nfsDest : public backupTransport {
 public:
  nfsDest(BackupDest d, DestScope scope) : d(std::move(d)), scope(std::move(scope)) {}

  base::Result<std::vector<std::string>> list(std::string_view prefix) override {
    std::vector<std::string> names;
    TRY(withMount(d, scope, [&](const std::string& mnt) -> base::Result<void> {
      system::Fd root = TRY(system::OpenDir(mnt));
      auto dir = targetDir(d, root.get(), false);
      if (!dir) {
        // A folder that no upload has created yet is an empty listing, not a failure. Any other
        // error, such as a refused permission, is still reported.
        if (base::IsNotExist(dir.error())) return {};
        return base::Err(dir.error());
      }
      // Takes ownership of the descriptor, so it is closed when the callback returns. That matters
      // in all three operations: an open descriptor below the mount point would make the unmount
      // fail as busy.
      system::Fd held(*dir);
      names = TRY(listDir(held.get(), prefix));
      return {};
    }));
    return names;
  }

  base::Result<void> remove(std::string_view name) override {
    TRY(checkStoredName(name));
    std::string n(name);
    return withMount(d, scope, [&](const std::string& mnt) -> base::Result<void> {
      system::Fd root = TRY(system::OpenDir(mnt));
      // Without create, a missing folder is an error here, unlike in list.
      system::Fd dir(TRY(targetDir(d, root.get(), false)));
      if (::unlinkat(dir.get(), n.c_str(), 0) != 0)
        return base::Err(base::ErrnoError("remove " + n));
      return {};
    });
  }

  base::Result<void> upload(const std::string& localPath, std::string_view remoteName,
                            base::Writer&) override {
    TRY(checkStoredName(remoteName));
    std::string n(remoteName);
    return withMount(d, scope, [&](const std::string& mnt) -> base::Result<void> {
      system::Fd root = TRY(system::OpenDir(mnt));
      system::Fd dir(TRY(targetDir(d, root.get(), true)));
      // Written under a hidden name and renamed when whole: a copy cut short is never listed.
      std::string tmp = "." + n + ".part";
      // O_TRUNC reuses a part file left by an interrupted upload, and O_NOFOLLOW makes the open
      // fail if the export holds a link under that name.
      system::Fd out(::openat(dir.get(), tmp.c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!out.ok()) return base::Err(base::ErrnoError("open " + n));
      auto copied = copyIntoFd(localPath, out.get());
      // NFS can report a failed write as late as close, so the result is checked before the rename
      // gives the file its final name.
      if (copied && ::close(out.release()) != 0) copied = base::Err(base::ErrnoError("close " + n));
      if (copied && ::renameat(dir.get(), tmp.c_str(), dir.get(), n.c_str()) != 0)
        copied = base::Err(base::ErrnoError("rename " + n));
      // Also reached after a failed close or rename, so a failed upload does not leave its part
      // file behind as long as the unlink works.
      if (!copied) ::unlinkat(dir.get(), tmp.c_str(), 0);
      return copied;
    });
  }

 private:
  BackupDest d;
  DestScope scope;
};

}  // namespace

Mounter& hostMounter() {
  static hostMounterImpl m;
  return m;
}

// For a restricted destination "vers=3, suid,timeo=100" becomes
// "vers=3,timeo=100,nosuid,nodev,noexec". The filter is a list of what may stay, so an unknown
// option is dropped silently; if nothing stays, the three fixed options stand alone.
std::string nfsMountOptions(const BackupDest& d, bool restricted) {
  std::string opts = d.MountOpts.empty() ? std::string(kDefaultNFSOpts) : d.MountOpts;
  if (!restricted) return opts;
  static constexpr std::array<std::string_view, 7> kKept = {"vers",    "soft", "hard", "timeo",
                                                            "retrans", "port", "proto"};
  std::string kept;
  std::string_view rest = opts;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view opt = base::TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    std::string_view key = opt.substr(0, opt.find('='));
    bool ok = false;
    for (std::string_view k : kKept) ok = ok || key == k;
    if (!ok) continue;
    // The comma after each kept option is what joins it to the next one and to the fixed options
    // at the end.
    kept += std::string(opt) + ",";
  }
  return kept + "nosuid,nodev,noexec";
}

int openBeneath(int dirfd, const std::string& rel, uint64_t flags) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  // The kernel applies this to every step of the path, so neither ".." nor a symbolic link can
  // lead above dirfd; such a path fails instead of being shortened.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
}

base::Result<void> withMount(const BackupDest& d, const DestScope& scope,
                             const std::function<base::Result<void>(const std::string&)>& op) {
  std::string source = fmt::format("{}:{}", d.Host, d.Export);
  std::string dial = d.Host;
  // Mounts by the value the check returned rather than by the host name, so that a second name
  // lookup cannot lead to a different server than the one checked.
  if (scope.restricted) dial = TRY(files::ftpTargetAllowed(d.Host, scope.ownAddrs)).front();
  // A colon in the host means an IPv6 address, which needs brackets to keep it apart from the
  // colon before the export: "[fd00::1]:/export".
  std::string mountSource =
      fmt::format("{}:{}", dial.find(':') != std::string::npos ? "[" + dial + "]" : dial, d.Export);
  std::string dir = scratchDir() + "/panelnfs-XXXXXX";
  if (!::mkdtemp(dir.data())) return base::Err(base::ErrnoError("create mount point"));
  Mounter& m = scope.mounter ? *scope.mounter : hostMounter();
  if (auto r = m.mount(mountSource, nfsMountOptions(d, scope.restricted), dir); !r) {
    ::rmdir(dir.c_str());
    // Names the host as configured, not the address that was dialled.
    return base::Err("nfs mount {}: {}", source, lastNonEmptyLine(r.error().message()));
  }
  auto result = op(dir);
  // A failed unmount leaves the export mounted: the directory is then not empty and stays, and
  // nothing below it is touched.
  (void)m.unmount(dir);
  ::rmdir(dir.c_str());
  return result;
}

base::Result<int> targetDir(const BackupDest& d, int mountFd, bool create) {
  std::string folder = nfsFolder(d);
  if (folder.empty()) folder = ".";
  int fd = openBeneath(mountFd, folder, O_RDONLY | O_DIRECTORY);
  if (fd >= 0) return fd;
  // Only a missing folder leads to creating one. A path that leaves the mount point fails with
  // another errno and ends here, even with create set.
  if (errno != ENOENT || !create) return base::Err(base::ErrnoError("open " + folder));
  // Made one level at a time, each level opened beneath the mount point before the next is
  // made in it, so that no link redirects a mkdir.
  std::string done;
  std::string_view rest = folder;
  // A duplicate, because cur closes its descriptor when it is replaced and mountFd still belongs
  // to the caller.
  system::Fd cur(::dup(mountFd));
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    done += (done.empty() ? "" : "/") + part;
    // With "a/b" where a exists, the first round gets EEXIST and goes on, and the second makes b
    // inside a.
    if (::mkdirat(cur.get(), part.c_str(), 0750) != 0 && errno != EEXIST) {
      return base::Err(base::ErrnoError("create " + done));
    }
    // Opens the whole path so far from the mount point, not just the new part from cur, so the
    // limit stays the mount point in every round.
    int next = openBeneath(mountFd, done, O_RDONLY | O_DIRECTORY);
    if (next < 0) return base::Err(base::ErrnoError("open " + done));
    cur = system::Fd(next);
  }
  return cur.release();
}

base::Result<Transport> newNFSDest(const BackupDest& d, const DestScope& scope) {
  if (d.Host.empty() || d.Export.empty()) {
    return base::Err("NFS destination needs a host and an export path");
  }
  // Rejects a forbidden host when the transport is built. The result is not kept, since withMount
  // repeats the check for each operation.
  if (scope.restricted) TRY(files::ftpTargetAllowed(d.Host, scope.ownAddrs));
  return Transport(std::make_unique<nfsDest>(d, scope));
}

}  // namespace panel::backupdest
