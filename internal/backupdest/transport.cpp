/*
 * Turns a destination record into an object that can list, remove and upload archives.
 * newBackupTransport runs destTypeAllowed, then picks a constructor by type; the constructors here
 * check the record's fields and fill one of the backupTransport classes. Those classes hold the
 * record, or strings derived from it, and open their connection or start their tool inside the
 * operation, so two operations share no live session. In remove and upload the name passes
 * checkName before it is joined to the folder. A failure at any step travels back to the caller as
 * a base::Result through TRY.
 */
#include "internal/backupdest/transport.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <type_traits>

#include "internal/backupdest/conns.h"
#include "internal/backupdest/lines.h"
#include "internal/backupdest/nfs.h"
#include "internal/backupdest/pinproxy.h"
#include "internal/backupdest/rclone.h"
#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/files/ftp_client.h"
#include "internal/system/dirfd.h"
#include "internal/system/process.h"

namespace panel::backupdest {

namespace {

using model::BackupDest;

// Gives the folder as it is appended to an rclone remote: "/a/b/" becomes "a/b", and "/" becomes
// empty, which the S3 and SMB constructors take as no folder at all.
std::string trimSlashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// "path/name" as FTP and SFTP name a file of the destination folder.
std::string remotePath(const std::string& path, std::string_view name) {
  // With no folder the bare name is used, which the server resolves against the login directory.
  if (path.empty()) return std::string(name);
  std::string_view p = path;
  while (p.ends_with('/')) p.remove_suffix(1);
  // Trailing slashes are gone by now, so "backups/" and "backups" both give "backups/x.tar.gz",
  // while the path "/" shrinks to nothing and gives "/x.tar.gz", still at the server's root.
  return fmt::format("{}/{}", p, name);
}

// A name as list gives it: one file of the folder, never a path.
base::Result<void> checkName(std::string_view name) {
  // The name is joined to the folder by plain concatenation, so a slash or ".." would reach
  // outside it. A line break would also end the command in sftp's batch script and begin another.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      hasControl(name)) {
    return base::Err("bad archive name {}", base::Quote(name));
  }
  return {};
}

// The address to dial for host: the host itself for the administrators; for an account user
// the first of its addresses, each of which must be public.
base::Result<std::string> dialHost(const std::string& host, const DestScope& scope) {
  // Unrestricted hosts are passed on unresolved, leaving the lookup to sftp.
  if (!scope.restricted) return host;
  std::vector<std::string> addrs = TRY(files::ftpTargetAllowed(host, scope.ownAddrs));
  // front() needs a non-empty list, so a success of ftpTargetAllowed has to carry at least one
  // address.
  return addrs.front();
}

// The host part of a URL or of an S3 endpoint given with or without a scheme.
std::string urlHost(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  size_t at = url.rfind('@');
  if (at != std::string_view::npos) url.remove_prefix(at + 1);
  // An IPv6 host is taken from between its brackets, since its own colons would otherwise be read
  // as the start of a port.
  if (url.starts_with('[')) return std::string(url.substr(1, url.find(']') - 1));
  // "s3.example.com:9000" gives "s3.example.com". An IPv6 address without brackets is cut at its
  // first colon, so "::1" gives an empty host, which publicURLAllowed refuses.
  return std::string(url.substr(0, url.find(':')));
}

// The rclone section of d under name.
base::Result<std::string> sectionText(std::string_view name, const BackupDest& d,
                                      const DestScope& scope) {
  auto [text, ok] = TRY(rcloneRemoteConfig(name, d, scope));
  // ok is false when rcloneRemoteConfig has no section for the type, which is distinct from an
  // error in building one.
  if (!ok) return base::Err("unsupported connection type {}", base::Quote(d.Type));
  // text is a structured binding, which a return statement does not move from by itself, hence the
  // explicit move.
  return std::move(text);
}

// ---- local directory ----

class localDest : public backupTransport {
 public:
  explicit localDest(std::string dir) : dir(std::move(dir)) {}

  base::Result<std::vector<std::string>> list(std::string_view prefix) override {
    system::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d.ok()) {
      // A missing folder is an empty listing, not an error: upload creates the folder, so before
      // the first backup it may not exist.
      if (errno == ENOENT) return std::vector<std::string>{};
      return base::Err(base::ErrnoError("open " + dir));
    }
    return listDir(d.get(), prefix);
  }

  base::Result<void> remove(std::string_view name) override {
    TRY(checkName(name));
    std::string p = dir + "/" + std::string(name);
    if (::unlink(p.c_str()) != 0) return base::Err(base::ErrnoError("remove " + p));
    return {};
  }

  base::Result<void> upload(const std::string& localPath, std::string_view remoteName,
                            base::Writer&) override {
    TRY(checkName(remoteName));
    TRY(base::MkdirAll(dir, 0750));
    return copyFileTo(localPath, dir + "/" + std::string(remoteName));
  }

 private:
  std::string dir;
};

// ---- FTP ----

class ftpDest : public backupTransport {
 public:
  ftpDest(BackupDest d, const DestScope& scope) : d(std::move(d)), scope(scope) {}

  base::Result<std::vector<std::string>> list(std::string_view prefix) override {
    files::FTPClient c = TRY(ftpConnect(d, scope));
    auto entries = TRY(c.List(d.Path));
    std::vector<std::string> out;
    for (const files::FTPEntry& e : entries) {
      // Only files are offered as archives. The name is then cut to its last element, because a
      // server may answer with whole paths, while remove expects a bare name.
      if (e.Dir) continue;
      std::string name = lastElement(e.Name);
      if (name.starts_with(prefix)) out.push_back(std::move(name));
    }
    return out;
  }

  base::Result<void> remove(std::string_view name) override {
    TRY(checkName(name));
    files::FTPClient c = TRY(ftpConnect(d, scope));
    return c.Delete(remotePath(d.Path, name));
  }

  base::Result<void> upload(const std::string& localPath, std::string_view remoteName,
                            base::Writer&) override {
    TRY(checkName(remoteName));
    // The archive is opened before the connection is made, so an unreadable local file fails
    // without a login or a new remote folder.
    system::Fd in(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.ok()) return base::Err(base::ErrnoError("open " + localPath));
    files::FTPClient c = TRY(ftpConnect(d, scope));
    // The folder may exist already; a store into a missing one fails and says so.
    if (!d.Path.empty()) (void)c.MakeDir(d.Path);
    int fd = in.get();
    // Store pulls the archive through this callback, chunk by chunk; a count of 0 is the end of
    // the file. It captures the bare descriptor, so "in" must stay open until Store returns.
    files::Source body = [fd](char* buf, size_t n) -> base::Result<size_t> {
      for (;;) {
        ssize_t got = ::read(fd, buf, n);
        if (got >= 0) return static_cast<size_t>(got);
        // A read interrupted by a signal is tried again, as it says nothing about the file;
        // another error ends the upload.
        if (errno != EINTR) return base::Err(base::ErrnoError("read archive"));
      }
    };
    return c.Store(remotePath(d.Path, remoteName), body);
  }

 private:
  BackupDest d;
  // Kept because ftpConnect checks the host again for each operation.
  DestScope scope;
};

// ---- SFTP ----

// A private key handed to sftp: the administrator's file as it is, or a root-owned copy of an
// account's key that lives for one run.
class keyCopy {
 public:
  keyCopy() = default;
  keyCopy(const keyCopy&) = delete;
  keyCopy& operator=(const keyCopy&) = delete;
  ~keyCopy() {
    // Runs after a failed write too, so a partly written key does not stay on disk. An empty name
    // means that no file was created.
    if (!file.empty()) ::unlink(file.c_str());
  }
  base::Result<void> write(std::string_view key) {
    file = scratchDir() + "/panelrc-key-XXXXXX";
    // mkstemp replaces the X's inside file itself and creates the file with mode 0600, so path()
    // is the real name afterwards.
    int fd = ::mkstemp(file.data());
    if (fd < 0) {
      // The template is not a file of ours; clearing it keeps the destructor from unlinking that
      // name.
      file.clear();
      return base::Err(base::ErrnoError("create key copy"));
    }
    system::Fd held(fd);
    // write may take fewer bytes than asked, so the loop goes on from the count already done. Of
    // 3000 bytes with 1000 taken, the next call starts at offset 1000 with 2000 left.
    for (size_t done = 0; done < key.size();) {
      ssize_t n = ::write(fd, key.data() + done, key.size() - done);
      if (n < 0) return base::Err(base::ErrnoError("write key copy"));
      done += static_cast<size_t>(n);
    }
    return {};
  }
  const std::string& path() const { return file; }

 private:
  std::string file;
};

// Runs one sftp process per operation, fed with a batch script on standard input. The host and a
// restricted account's key are settled by newSFTPDest, before this object is built.
class sftpDest : public backupTransport {
 public:
  sftpDest(BackupDest d, DestScope scope, std::string host, std::string ownKey)
      : d(std::move(d)),
        scope(std::move(scope)),
        host(std::move(host)),
        ownKey(std::move(ownKey)) {}

  base::Result<std::vector<std::string>> list(std::string_view prefix) override {
    // sftp needs an operand here; "." is the login directory, the same place remotePath means by a
    // bare name.
    std::string dir = d.Path.empty() ? std::string(".") : d.Path;
    std::string out = TRY(run(fmt::format("ls -1 {}\n", base::Quote(dir))));
    std::vector<std::string> names;
    std::string_view rest = out;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string name = lastElement(base::TrimSpace(rest.substr(0, nl)));
      // The last line may lack its newline; rest then becomes empty and the loop ends.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      // Also drops the client's echo of the batch line and any other chatter.
      if (name.starts_with(prefix) && isArchiveFile(name)) names.push_back(std::move(name));
    }
    return names;
  }

  base::Result<void> remove(std::string_view name) override {
    TRY(checkName(name));
    TRY(run(fmt::format("rm {}\n", base::Quote(remotePath(d.Path, name)))));
    return {};
  }

  base::Result<void> upload(const std::string& localPath, std::string_view remoteName,
                            base::Writer&) override {
    TRY(checkName(remoteName));
    std::string script;
    // The leading "-" tells sftp to go on when this command fails. Without it, a folder that
    // already exists would end the batch before the put.
    if (!d.Path.empty()) script = fmt::format("-mkdir {}\n", base::Quote(d.Path));
    script += fmt::format("put {} {}\n", base::Quote(localPath),
                          base::Quote(remotePath(d.Path, remoteName)));
    TRY(run(script));
    return {};
  }

 private:
  base::Result<std::string> run(const std::string& script) {
    std::string known = knownHostsFile(scope);
    // ssh has to record new host keys in this file, so its folder must exist first. Cutting at the
    // last slash turns "/opt/panel/var/known_hosts/_admin" into "/opt/panel/var/known_hosts".
    TRY(base::MkdirAll(std::string(std::string_view(known).substr(0, known.rfind('/'))), 0700));
    // "-F /dev/null" keeps ssh configuration files out of the run, and "-b -" reads the script
    // from standard input. accept-new records the key of a host seen for the first time but
    // refuses one whose key has changed. With IdentitiesOnly, other keys held by an agent are not
    // offered.
    std::vector<std::string> common = {"-F", "/dev/null",
                                       "-b", "-",
                                       "-o", "StrictHostKeyChecking=accept-new",
                                       "-o", "UserKnownHostsFile=" + known,
                                       "-o", "GlobalKnownHostsFile=/dev/null",
                                       "-o", "IdentitiesOnly=yes",
                                       "-o", "ConnectTimeout=15"};
    // When a checked address is dialled instead of the name, the host key is still filed under the
    // name, so a later change of address finds the same entry.
    if (host != d.Host) common.insert(common.end(), {"-o", "HostKeyAlias=" + d.Host});
    if (d.Port != 0) common.insert(common.end(), {"-P", std::to_string(d.Port)});
    // An IPv6 address needs brackets, as in "bob@[2001:db8::1]"; bare, its first colon would end
    // the host.
    std::string login =
        fmt::format("{}@{}", d.User, host.find(':') != std::string::npos ? "[" + host + "]" : host);
    system::Cmd cmd;
    // Declared outside the branch below so that the key file outlasts RunCmd; it is removed when
    // this function returns.
    keyCopy copy;
    std::vector<std::string> extraEnv;
    if (!d.KeyFile.empty()) {
      std::string key = d.KeyFile;
      if (scope.restricted) {
        // The bytes read by newSFTPDest are written out, so sftp is not given the account's own
        // path, whose contents could change in between.
        TRY(copy.write(ownKey));
        key = copy.path();
      }
      cmd.Path = "sftp";
      cmd.Args = {"-o", "BatchMode=yes", "-i", key};
    } else {
      TRY(ensureSSHPass());
      cmd.Path = "sshpass";
      // "-e" makes sshpass take the password from SSHPASS, which keeps it off the command line.
      // Public keys are turned off so that the login goes straight to the password methods.
      cmd.Args = {"-e", "sftp",
                  "-o", "BatchMode=no",
                  "-o", "PubkeyAuthentication=no",
                  "-o", "PreferredAuthentications=password,keyboard-interactive"};
      extraEnv.push_back("SSHPASS=" + d.Password);
    }
    // The order counts: "-b" makes sftp add BatchMode=yes, and ssh keeps the first value it meets
    // for an option. BatchMode=no must therefore come earlier, or ssh would not ask for the
    // password that sshpass supplies.
    cmd.Args.insert(cmd.Args.end(), common.begin(), common.end());
    cmd.Args.push_back(login);
    cmd.Env = toolEnv(extraEnv);
    system::StringReader in(script);
    base::StringWriter out;
    cmd.Stdin = &in;
    cmd.Stdout = &out;
    // Both streams share one buffer, so the last non-empty line can serve as the error text below.
    // This is also why list has to filter what it reads.
    cmd.Stderr = &out;
    cmd.Setpgid = true;
    if (auto r = system::RunCmd(cmd); !r) {
      return base::Err("sftp: {}", lastNonEmptyLine(out.str()));
    }
    return out.str();
  }

  BackupDest d;
  DestScope scope;
  std::string host;    // the address dialled
  std::string ownKey;  // a restricted destination's key, read from the account's file
};

// ---- rclone-backed types ----

enum class runnerKind { s3, config, rclone };

// One class for the destinations rclone serves; kind decides in run how rclone gets its
// configuration. base is the remote with its folder, such as "panels3:bucket/daily", and its part
// before the colon must match the section name in config.
class rcloneBacked : public backupTransport {
 public:
  rcloneBacked(runnerKind kind, std::string config, std::string base, bool owner = false,
               PinnedTarget pin = {})
      : kind(kind),
        config(std::move(config)),
        base(std::move(base)),
        owner(owner),
        pin(std::move(pin)) {}

  base::Result<std::vector<std::string>> list(std::string_view prefix) override {
    std::string out = TRY(run({"lsf", "--files-only", base}, false));
    return filterArchives(out, prefix);
  }

  base::Result<void> remove(std::string_view name) override {
    TRY(checkName(name));
    TRY(run({"deletefile", fileOf(name)}, false));
    return {};
  }

  base::Result<void> upload(const std::string& localPath, std::string_view remoteName,
                            base::Writer&) override {
    TRY(checkName(remoteName));
    // copyto names the target file itself, so the archive can be stored under a name other than
    // that of the local scratch file.
    TRY(run({"copyto", localPath, fileOf(remoteName)}, true));
    return {};
  }

  base::Result<std::string> run(const std::vector<std::string>& args, bool uploading) {
    switch (kind) {
      case runnerKind::s3: {
        TRY(ensureRclone());
        TempConfig conf = TRY(TempConfig::Create("panels3-", config));
        // The proxy and the temporary config are locals of this case, so both last until
        // rcloneExec has returned. Starting the proxy later would leave rclone without the network
        // settings that proxy.net hands it.
        PinProxy proxy = TRY(PinProxy::Start(pin));
        RcloneOutput out = rcloneExec(conf.path(), args, "rclone", proxy.net(owner));
        if (!out.err) return base::Err("cloud: {}", rcloneFailure(out.text, owner));
        return std::move(out.text);
      }
      case runnerKind::config: {
        PinProxy proxy = TRY(PinProxy::Start(pin));
        return runRcloneWithConfig(config, args, proxy.net(owner));
      }
      case runnerKind::rclone: {
        // Listing and removal go straight to rcloneRun; the check for rclone is made ahead of an
        // upload.
        if (uploading) TRY(ensureRclone());
        RcloneOutput out = rcloneRun(args);
        if (!out.err) return base::Err("rclone: {}", rcloneFailure(out.text, false));
        return std::move(out.text);
      }
    }
    // Reached only with a value outside the enum, since the cases above all return.
    return base::Err("unknown rclone runner");
  }

 private:
  // Joins with exactly one slash: "panels3:bucket/daily/" gives "panels3:bucket/daily/x.tar.gz",
  // and a WebDAV base without a folder gives "panelwebdav:/x.tar.gz".
  std::string fileOf(std::string_view name) const {
    std::string_view b = base;
    while (b.ends_with('/')) b.remove_suffix(1);
    return fmt::format("{}/{}", b, name);
  }

  runnerKind kind;
  std::string config;
  std::string base;
  bool owner;        // an account user's destination: rclone's words are cut to the panel's
  PinnedTarget pin;  // an account user's WebDAV or S3 host, reached at its checked address
};

// ---- constructors ----

base::Result<Transport> newLocalDest(const BackupDest& d) {
  std::string_view path = base::TrimSpace(d.Path);
  if (path.empty()) return base::Err("local destination needs a directory path");
  // A relative path would be read from wherever the panel runs (the root folder).
  if (!path.starts_with('/'))
    return base::Err("local destination path {} is relative: give the full path, starting with /",
                     base::Quote(path));
  return Transport(std::make_unique<localDest>(d.Path));
}

base::Result<Transport> newFTPDest(const BackupDest& d, const DestScope& scope) {
  if (d.Host.empty() || d.User.empty()) {
    return base::Err("FTP destination needs a host and username");
  }
  // An early refusal, so that a bad host is reported when the transport is built. The addresses
  // are dropped here; ftpConnect looks them up again and dials those.
  if (scope.restricted) TRY(files::ftpTargetAllowed(d.Host, scope.ownAddrs));
  return Transport(std::make_unique<ftpDest>(d, scope));
}

base::Result<Transport> newSFTPDest(const BackupDest& d, const DestScope& scope) {
  if (d.Host.empty() || d.User.empty()) {
    return base::Err("SFTP destination needs a host and username");
  }
  // The login argument begins with the user, so a leading "-" would make sftp read it as an
  // option.
  if (d.User.starts_with('-') || d.Host.starts_with('-')) {
    return base::Err("SFTP user and host may not begin with \"-\"");
  }
  // sftp reads "user@host" as "host:path" at the first colon, and "sftp://..." as a URL: a
  // colon in the user would name the host dialled.
  if (d.User.find(':') != std::string::npos) {
    return base::Err("SFTP user may not hold \":\"");
  }
  std::string ownKey;
  // A key file takes precedence: when both are given, run uses the key and leaves the password
  // unused.
  if (d.KeyFile.empty()) {
    if (d.Password.empty())
      return base::Err("SFTP destination needs a password or a private key file");
  } else if (scope.restricted) {
    ownKey = TRY(readAccountKey(d.KeyFile, scope.ownerUID));
  } else {
    struct stat st {};
    // An administrator's key is only looked up here; sftp opens the file itself at each run.
    if (::stat(d.KeyFile.c_str(), &st) != 0) {
      return base::Err("SFTP key file not readable: {}", d.KeyFile);
    }
  }
  // The address is fixed now and reused by the operations of this transport, unlike FTP, which
  // resolves at each connection.
  std::string host = TRY(dialHost(d.Host, scope));
  return Transport(std::make_unique<sftpDest>(d, scope, host, std::move(ownKey)));
}

base::Result<Transport> newS3Dest(const BackupDest& d, const DestScope& scope) {
  if (d.Bucket.empty() || d.AccessKey.empty() || d.SecretKey.empty()) {
    return base::Err("cloud (S3) destination needs a bucket, access key and secret key");
  }
  // Either one is enough to tell rclone which service to reach.
  if (d.Region.empty() && d.Endpoint.empty()) {
    return base::Err("cloud (S3) destination needs a region or an endpoint");
  }
  // "panels3" must equal the section name given to sectionText below. Bucket "b1" with path
  // "/daily/" becomes "panels3:b1/daily"; with path "/" it stays "panels3:b1".
  std::string base = "panels3:" + d.Bucket;
  if (std::string p = trimSlashes(d.Path); !p.empty()) base += "/" + p;
  PinnedTarget pin = TRY(rclonePinFor(d, scope));
  return Transport(std::make_unique<rcloneBacked>(runnerKind::s3,
                                                  TRY(sectionText("panels3", d, scope)), base,
                                                  scope.restricted, std::move(pin)));
}

base::Result<Transport> newSMBDest(const BackupDest& d, const DestScope& scope) {
  if (d.Host.empty() || d.Share.empty()) {
    return base::Err("SMB destination needs a host and a share name");
  }
  std::string base = "panelsmb:" + d.Share;
  if (std::string p = trimSlashes(d.Path); !p.empty()) base += "/" + p;
  return Transport(std::make_unique<rcloneBacked>(
      runnerKind::config, TRY(sectionText("panelsmb", d, scope)), base, scope.restricted));
}

base::Result<Transport> newWebdavDest(const BackupDest& d, const DestScope& scope) {
  if (d.URL.empty()) return base::Err("WebDAV destination needs a URL");
  PinnedTarget pin = TRY(rclonePinFor(d, scope));
  return Transport(std::make_unique<rcloneBacked>(
      runnerKind::config, TRY(sectionText("panelwebdav", d, scope)),
      "panelwebdav:" + trimSlashes(d.Path), scope.restricted, std::move(pin)));
}

base::Result<Transport> newRcloneDest(const BackupDest& d) {
  // Without a colon rclone would take the text as a path on this server's own disk.
  if (d.Path.find(':') == std::string::npos) {
    return base::Err("rclone destination needs a remote path like remote:folder");
  }
  if (d.Path.starts_with('-')) return base::Err("rclone remote path may not begin with \"-\"");
  std::string_view base = d.Path;
  while (base.ends_with('/')) base.remove_suffix(1);
  // The config is empty because this kind calls rcloneRun, which is given the arguments alone.
  return Transport(std::make_unique<rcloneBacked>(runnerKind::rclone, "", std::string(base)));
}

}  // namespace

base::Result<files::FTPClient> ftpConnect(const BackupDest& d, const DestScope& scope) {
  files::FTPDial dial{.Host = d.Host,
                      .Port = d.Port == 0 ? 21 : static_cast<int>(d.Port),
                      .User = d.User,
                      .Pass = d.Password,
                      .ConnectTimeout = std::chrono::seconds(20)};
  // Filled at each connection, so the addresses dialled are the ones just checked. For an
  // unrestricted scope Addrs keeps its default and Host is what identifies the server.
  if (scope.restricted) dial.Addrs = TRY(files::ftpTargetAllowed(d.Host, scope.ownAddrs));
  return files::FTPClient::Connect(dial);
}

base::Result<std::string> readAccountKey(const std::string& path, uid_t uid) {
  // O_NONBLOCK keeps the open from hanging on a named pipe, which the S_ISREG test below then
  // refuses. fstat looks at the opened descriptor, so the file checked is the file read, even if
  // the path is replaced meanwhile.
  system::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0) {
    return base::Err("SFTP key file not readable: {}", path);
  }
  // The link count refuses a file that has a second name elsewhere. The limit is 64 << 10 = 65536
  // bytes, which also bounds the buffer allocated next.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != uid || st.st_size > (64 << 10)) {
    return base::Err("SFTP key file {} must be a file of your own", path);
  }
  std::string key(static_cast<size_t>(st.st_size), '\0');
  ssize_t n = ::read(fd.get(), key.data(), key.size());
  // A file that shrank after fstat gives a short read and is refused, so a truncated key is not
  // handed on.
  if (n != st.st_size) return base::Err("SFTP key file not readable: {}", path);
  return key;
}

base::Result<void> publicURLAllowed(std::string_view url, const DestScope& scope) {
  if (!scope.restricted) return {};
  std::string host = urlHost(url);
  if (host.empty()) return base::Err("no host in {}", base::Quote(url));
  // Only the verdict is used here; the address list is dropped.
  TRY(files::ftpTargetAllowed(host, scope.ownAddrs));
  return {};
}

std::string_view controlField(const BackupDest& d0) {
  // A copy, because the visitor takes each value by non-const reference while the caller's record
  // is const.
  BackupDest d = d0;
  std::string_view bad;
  auto visit = [&](const char*, auto& value, const char* key, auto&&...) {
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
      // The first offending field wins. bad views the key text that fields passes in, not the
      // copy, so that text must outlive this call. Returning the key also keeps the value, perhaps
      // a password, out of the error message.
      if (bad.empty() && hasControl(value)) bad = key;
    }
  };
  d.fields(visit);
  return bad;
}

base::Result<void> destTypeAllowed(const BackupDest& d, const DestScope& scope) {
  const std::string& t = d.Type;
  bool known = t.empty() || t == "local" || t == "ftp" || t == "sftp" || t == "nfs" || t == "s3" ||
               t == "smb" || t == "webdav" || t == "rclone";
  if (!known) return base::Err("unknown destination type {}", base::Quote(t));
  if (std::string_view bad = controlField(d); !bad.empty()) {
    return base::Err("destination {} holds a line break or another control character", bad);
  }
  // An empty type means local, so it has to be refused along with the named one.
  if (scope.restricted && (t.empty() || t == "local" || t == "rclone")) {
    return base::Err("this destination type is for administrators only");
  }
  return {};
}

base::Result<Transport> newBackupTransport(const BackupDest& d, const DestScope& scope) {
  // Must come first: it leaves only known types, which is why the last line can take whatever
  // remains as rclone. A new type therefore needs an entry in destTypeAllowed as well as a branch
  // here.
  TRY(destTypeAllowed(d, scope));
  const std::string& t = d.Type;
  if (t.empty() || t == "local") return newLocalDest(d);
  if (t == "ftp") return newFTPDest(d, scope);
  if (t == "sftp") return newSFTPDest(d, scope);
  if (t == "nfs") return newNFSDest(d, scope);
  if (t == "s3") return newS3Dest(d, scope);
  if (t == "smb") return newSMBDest(d, scope);
  if (t == "webdav") return newWebdavDest(d, scope);
  return newRcloneDest(d);
}

std::string knownHostsFile(const DestScope& scope) {
  std::string root = scope.root.empty() ? std::string("/opt/panel") : scope.root;
  // One file per owner keeps the host keys accepted for one account from counting for another.
  // Owner "bob" with no root gives "/opt/panel/var/known_hosts/bob".
  return fmt::format("{}/var/known_hosts/{}", root, scope.owner.empty() ? "_admin" : scope.owner);
}

}  // namespace panel::backupdest
