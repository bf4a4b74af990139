/*
 * Turns stored destination records into something a backup, restore or browse can run against: a
 * transport, or a remote handle with its rclone section. Records live in the state store with
 * sealed secrets; saving stamps them with the owner's present account, and reads drop those whose
 * stamp no longer fits. A run's destination is resolved by type, with "saved" and "cloud" looked
 * up first and the rest built directly. For restricted scopes the host is checked as the section
 * is written, before rclone sees it. The connection test lists the destination, and on a missing
 * folder lists the server's top.
 */
#include "internal/backupdest/conns.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "internal/auth/secret.h"
#include "internal/backupdest/cloud.h"
#include "internal/backupdest/lines.h"
#include "internal/backupdest/rclone.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/files/ftp_client.h"
#include "internal/system/dirfd.h"
#include "internal/system/process.h"

namespace panel::backupdest {

namespace {

using model::BackupDest;
using model::RemoteConn;

// Accepts the keys of the remoteConnTypes table and nothing else, so "saved", "cloud", "local" and
// an empty type are refused. savedConnTransport, validateRemoteConn and connRemoteFor rely on it
// before they build anything.
bool isConnType(std::string_view t) {
  const auto& types = remoteConnTypes();
  return std::any_of(types.begin(), types.end(), [&](const ConnType& c) { return c.Key == t; });
}

// One "key = value" line of an rclone section; values are checked again here, since records
// restored from an archive never passed a constructor.
base::Result<void> confLine(std::string& out, std::string_view key, std::string_view value) {
  // The section is line based, so a line break inside a value would start a further key or even a
  // further section. The error names the key and leaves the value out, which may be a secret.
  if (hasControl(value)) return base::Err("{} holds a control character", key);
  out += fmt::format("{} = {}\n", key, value);
  return {};
}

base::Result<void> passLine(std::string& out, const std::string& password) {
  // An empty password writes no "pass" line at all, which leaves key-file and anonymous logins
  // without one.
  if (password.empty()) return {};
  // Checked on the plain text, because the obscured form is base64 and confLine's own check would
  // find nothing in it.
  if (hasControl(password)) return base::Err("pass holds a control character");
  return confLine(out, "pass", rcloneObscure(password));
}

// The host an rclone section dials: for an account user its first public address.
base::Result<std::string> sectionHost(const std::string& host, const DestScope& scope) {
  // Unrestricted scopes keep the host as typed. An empty host also passes through here, without
  // being looked up.
  if (!scope.restricted || host.empty()) return host;
  // The section gets the checked address instead of the name, so rclone does not resolve the name
  // again and reach a different address than the one that was checked.
  return TRY(files::ftpTargetAllowed(host, scope.ownAddrs)).front();
}

base::Result<void> rcloneWriteS3(std::string& out, const BackupDest& d, const DestScope& scope) {
  TRY(confLine(out, "type", "s3"));
  // rclone addresses AWS virtual-hosted ("bucket.host"), whatever force_path_style says: a
  // server at an endpoint of its own is addressed path-style, as "Other".
  std::string provider = d.Provider.empty() ? "AWS" : d.Provider;
  // With an endpoint set, an empty provider becomes "AWS" on the line above and then "Other" here;
  // a named provider such as "Minio" stays as it is. Without an endpoint, "AWS" stands.
  if (!d.Endpoint.empty() && provider == "AWS") provider = "Other";
  TRY(confLine(out, "provider", provider));
  TRY(confLine(out, "access_key_id", d.AccessKey));
  TRY(confLine(out, "secret_access_key", d.SecretKey));
  if (!d.Region.empty()) TRY(confLine(out, "region", d.Region));
  if (!d.Endpoint.empty()) {
    // The endpoint stays a URL with its name, unlike the host of the FTP, SFTP and SMB sections.
    // Holding the run to a checked address is left to the pin that rclonePinFor gives to the
    // PinProxy.
    TRY(publicURLAllowed(d.Endpoint, scope));
    TRY(confLine(out, "endpoint", d.Endpoint));
  }
  return {};
}

base::Result<void> rcloneWriteFTP(std::string& out, const BackupDest& d, const DestScope& scope) {
  TRY(confLine(out, "type", "ftp"));
  TRY(confLine(out, "host", TRY(sectionHost(d.Host, scope))));
  // Without a user line rclone would log in under the name of the user it runs as, so the
  // anonymous login is spelled out. The SMB section does the same with "guest".
  TRY(confLine(out, "user", d.User.empty() ? std::string("anonymous") : d.User));
  TRY(passLine(out, d.Password));
  // Port 0 means not set: no line is written and rclone uses the protocol's default port.
  if (d.Port != 0) out += fmt::format("port = {}\n", d.Port);
  return {};
}

base::Result<void> rcloneWriteSFTP(std::string& out, const BackupDest& d, const DestScope& scope) {
  // Resolved once and used twice, for the host line and for ensureKnownHost. The host key must be
  // recorded under the very text rclone dials, or its lookup in the known-hosts file finds no
  // match.
  std::string host = TRY(sectionHost(d.Host, scope));
  std::string known = knownHostsFile(scope);
  TRY(confLine(out, "type", "sftp"));
  TRY(confLine(out, "host", host));
  TRY(confLine(out, "user", d.User));
  TRY(confLine(out, "known_hosts_file", known));
  if (!d.KeyFile.empty()) {
    if (scope.restricted) {
      // An account's key is read as the account's own file and handed over inside the section:
      // rclone, running as root, never opens a path the account controls.
      std::string key = TRY(readAccountKey(d.KeyFile, scope.ownerUID));
      std::string oneLine;
      for (char c : key) {
        // Carriage returns are dropped, so a key saved with Windows line ends gives the same text
        // as one with plain line feeds.
        if (c == '\r') continue;
        if (c == '\n') {
          // Writes a backslash and the letter n, two characters, since key_pem must fit on one
          // line. A key of "A", CR LF, "B", LF becomes A\nB\n here and A\nB after the loop below.
          oneLine += "\\n";
        } else {
          oneLine += c;
        }
      }
      while (oneLine.ends_with("\\n")) oneLine.resize(oneLine.size() - 2);
      // A control character left in the key, such as a tab or a null byte, makes confLine refuse
      // the whole section.
      TRY(confLine(out, "key_pem", oneLine));
    } else {
      TRY(confLine(out, "key_file", d.KeyFile));
    }
  }
  TRY(passLine(out, d.Password));
  if (d.Port != 0) out += fmt::format("port = {}\n", d.Port);
  // Comes last, so a section that was refused above causes no key scan. A failed scan is not
  // reported here; rclone then refuses the unknown host itself.
  ensureKnownHost(host, d.Port, known);
  return {};
}

base::Result<void> rcloneWriteSMB(std::string& out, const BackupDest& d, const DestScope& scope) {
  TRY(confLine(out, "type", "smb"));
  TRY(confLine(out, "host", TRY(sectionHost(d.Host, scope))));
  TRY(confLine(out, "user", d.User.empty() ? std::string("guest") : d.User));
  TRY(passLine(out, d.Password));
  if (!d.Domain.empty()) TRY(confLine(out, "domain", d.Domain));
  if (d.Port != 0) out += fmt::format("port = {}\n", d.Port);
  return {};
}

base::Result<void> rcloneWriteWebDAV(std::string& out, const BackupDest& d,
                                     const DestScope& scope) {
  // Runs before anything is written, so a refused URL leaves no half-built section in out.
  TRY(publicURLAllowed(d.URL, scope));
  TRY(confLine(out, "type", "webdav"));
  TRY(confLine(out, "url", d.URL));
  TRY(confLine(out, "vendor", d.Vendor.empty() ? std::string("other") : d.Vendor));
  if (!d.User.empty()) TRY(confLine(out, "user", d.User));
  TRY(passLine(out, d.Password));
  return {};
}

}  // namespace

std::string localDate(const base::Time& t) { return t.Local().Date(); }

// Built once and returned by reference, so it stays valid for the life of the program. A type
// added here passes isConnType at once; it also needs a writer in rcloneRemoteConfig or a branch
// of its own in connRemoteFor.
const std::vector<ConnType>& remoteConnTypes() {
  static const std::vector<ConnType> kTypes = {
      {"ftp", "FTP"},          {"sftp", "SFTP / SSH"},
      {"s3", "S3-compatible"}, {"smb", "SMB / Windows share"},
      {"nfs", "NFS export"},   {"webdav", "WebDAV"},
  };
  return kTypes;
}

std::string connTypeName(std::string_view type) {
  for (const ConnType& t : remoteConnTypes()) {
    if (t.Key == type) return std::string(t.Name);
  }
  std::string up(type);
  // The cast to unsigned char is required: toupper is undefined for the negative values a plain
  // char can hold with non-ASCII bytes.
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return up;
}

// Six random bytes give twelve hex digits, the length validRecordID demands.
std::string newRecordID() { return base::HexEncode(base::RandomBytes(6)); }

// Upper-case digits are refused too. Lookups run this before the id reaches the store as a record
// name, so an id with a slash or a dot does not get that far.
bool validRecordID(std::string_view id) {
  return id.size() == 12 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

BackupDestForm destForm(const BackupDest& d) {
  // Works on a copy, so clearing the secrets leaves the caller's record intact.
  BackupDestForm f = d;
  if (f.Type.empty()) f.Type = "local";
  f.Password.clear();
  f.SecretKey.clear();
  return f;
}

std::string connTarget(const BackupDest& d) {
  if (d.Type == "s3") {
    if (!d.Provider.empty() && d.Provider != "AWS") return d.Provider + " " + d.Bucket;
    return d.Bucket;
  }
  if (d.Type == "ftp" || d.Type == "sftp") return d.User + "@" + d.Host;
  if (d.Type == "nfs") return d.Host + ":" + d.Export;
  if (d.Type == "smb") return "\\\\" + d.Host + "\\" + d.Share;
  if (d.Type == "webdav") return d.URL;
  return d.Host;
}

base::Result<std::pair<std::string, bool>> rcloneRemoteConfig(std::string_view name,
                                                              const BackupDest& d,
                                                              const DestScope& scope) {
  using Writer = base::Result<void> (*)(std::string&, const BackupDest&, const DestScope&);
  // A type without a writer, such as "nfs" or "saved", leaves w null and yields an empty text with
  // false. That is a successful result, so callers must look at the flag as well as the error.
  Writer w = nullptr;
  if (d.Type == "s3") w = rcloneWriteS3;
  if (d.Type == "ftp") w = rcloneWriteFTP;
  if (d.Type == "sftp") w = rcloneWriteSFTP;
  if (d.Type == "smb") w = rcloneWriteSMB;
  if (d.Type == "webdav") w = rcloneWriteWebDAV;
  if (!w) return std::pair<std::string, bool>{"", false};
  // The name goes between the brackets of the section header, where a line break would end the
  // header early.
  if (hasControl(name)) return base::Err("bad remote name");
  std::string out = fmt::format("[{}]\n", name);
  TRY(w(out, d, scope));
  return std::pair<std::string, bool>{std::move(out), true};
}

std::string rcloneBasePath(const BackupDest& d) {
  // The path is stripped before joining and the whole again after it: bucket "b" with path "/x/"
  // gives "b/x", and with an empty path "b/" becomes "b".
  if (d.Type == "s3") return stripSlashes(d.Bucket + "/" + stripSlashes(d.Path));
  if (d.Type == "smb") return stripSlashes(d.Share + "/" + stripSlashes(d.Path));
  return stripSlashes(d.Path);
}

void ensureKnownHost(std::string_view host, int64_t port, const std::string& knownHosts) {
  // A host with a leading dash could be taken for an option by the ssh tools, so it is not passed
  // on.
  if (host.empty() || host.starts_with('-')) return;
  std::string dir = knownHosts.substr(0, knownHosts.rfind('/'));
  if (!base::MkdirAll(dir, 0700)) return;
  // OpenSSH files a host on a non-default port as "[host]:port": port 2222 gives "[h]:2222", while
  // 0 and 22 give plain "h". Any other spelling would miss the entry on each run and append it
  // again.
  std::string key =
      port != 0 && port != 22 ? fmt::format("[{}]:{}", host, port) : std::string(host);
  base::StringWriter ignored;
  system::Cmd find{.Path = "ssh-keygen",
                   .Args = {"-F", key, "-f", knownHosts},
                   .Env = toolEnv(),
                   .Stdout = &ignored,
                   .Stderr = &ignored};
  // ssh-keygen -F succeeds when the host has an entry. A recorded key is thus kept and not
  // replaced by a new scan, so a server whose key has changed fails rclone's check.
  if (system::RunCmd(find)) return;
  base::StringWriter keys;
  base::StringWriter noise;
  system::Cmd scan{
      .Path = "ssh-keyscan",
      .Args = {"-T", "15", "-p", std::to_string(port == 0 ? 22 : port), "--", std::string(host)},
      .Env = toolEnv(),
      .Stdout = &keys,
      .Stderr = &noise};
  // A scan can end without error and still print no key, hence the test for empty output as well.
  if (!system::RunCmd(scan) || keys.str().empty()) return;
  // Appending keeps the entries of other hosts. O_NOFOLLOW makes the open fail when the file
  // itself is a symbolic link, and a newly created file is readable by its owner only.
  system::Fd out(
      ::open(knownHosts.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok()) return;
  (void)!::write(out.get(), keys.str().data(), keys.str().size());
}

std::vector<RemoteConn> RemoteConns::listRemoteConns(std::string_view owner) const {
  std::vector<RemoteConn> out;
  auto names = store.List(kRemoteConnsKind);
  // A store that cannot be listed reads as no connections; connsNaming and deleteConnsNaming
  // return that error instead.
  if (!names) return out;
  for (const std::string& n : *names) {
    auto rec = state::Load<RemoteConn>(store, kRemoteConnsKind, n);
    if (rec && rec->Owner == owner && current(*rec)) out.push_back(std::move(*rec));
  }
  // Stable, so connections created at the same moment keep the order the store lists them in.
  std::stable_sort(out.begin(), out.end(),
                   [](const RemoteConn& a, const RemoteConn& b) { return a.Created > b.Created; });
  return out;
}

// Compares the account stamp that saveRemoteConn put in the record, together with its creation
// time, with the account that bears the owner's name now.
bool RemoteConns::current(const RemoteConn& rec) const {
  return model::OwnerCurrent(ownerAccounts, rec.Owner, {rec.OwnerUID, rec.OwnerSince}, rec.Created);
}

base::Result<std::vector<std::string>> RemoteConns::connsNaming(std::string_view owner) const {
  std::vector<std::string> labels;
  for (const std::string& n : TRY(store.List(kRemoteConnsKind))) {
    auto rec = state::Load<RemoteConn>(store, kRemoteConnsKind, n);
    // Deliberately without the current() test, so records left by an earlier account of this name
    // are included. A connection without a label is named by its id.
    if (rec && rec->Owner == owner) labels.push_back(rec->Label.empty() ? n : rec->Label);
  }
  return labels;
}

base::Result<void> RemoteConns::deleteConnsNaming(std::string_view owner) {
  for (const std::string& n : TRY(store.List(kRemoteConnsKind))) {
    auto rec = state::Load<RemoteConn>(store, kRemoteConnsKind, n);
    // Stops at the first delete that fails; the records deleted before it stay deleted.
    if (rec && rec->Owner == owner) TRY(store.Delete(kRemoteConnsKind, n));
  }
  return {};
}

base::Result<RemoteConn> RemoteConns::getRemoteConn(std::string_view owner,
                                                    std::string_view id) const {
  if (!validRecordID(id)) return base::Err("no such connection");
  auto rec = state::Load<RemoteConn>(store, kRemoteConnsKind, id);
  // Another owner's id, an earlier account's record and a missing one give the same message, so a
  // caller cannot learn that an id exists elsewhere.
  if (!rec || rec->Owner != owner || !current(*rec)) return base::Err("no such connection");
  // Opens the secrets in the loaded copy; the stored record remains sealed.
  TRY(creds.openDest(rec->Dest));
  return rec;
}

base::Result<RemoteConn> RemoteConns::getRemoteConnAny(std::string_view id) const {
  if (id.empty()) return base::Err("no connection");
  if (!validRecordID(id)) return base::Err("no such connection");
  // No owner is compared here, so callers must decide beforehand that any owner's connection may
  // be used, as resolveTaskTransport does for unrestricted scopes.
  RemoteConn rec = TRY(state::Load<RemoteConn>(store, kRemoteConnsKind, id));
  if (!current(rec)) return base::Err("no such connection");
  TRY(creds.openDest(rec.Dest));
  return rec;
}

base::Result<void> RemoteConns::saveRemoteConn(RemoteConn rec, bool formID) {
  if (rec.ID.empty()) {
    rec.ID = newRecordID();
    rec.Created = base::Time::Now().UTC();
  } else {
    // An id already used by a cloud-drive connection is refused because savedConnTransport looks
    // here first, and the new record would hide the cloud one.
    if (!validRecordID(rec.ID) || store.Exists(kCloudConnsKind, rec.ID)) {
      return base::Err("no such connection");
    }
    auto stored = state::Load<RemoteConn>(store, kRemoteConnsKind, rec.ID);
    // Only "does not exist" counts as a free id. Any other load error ends the save, since going
    // on would overwrite a record that could not be read.
    if (!stored && !base::IsNotExist(stored.error())) return base::Err(stored.error());
    if (stored) {
      // An earlier account's connection is not taken over by a later one of the same name.
      if (stored->Owner != rec.Owner || !current(*stored)) return base::Err("no such connection");
      if (rec.Created.IsZero()) rec.Created = stored->Created;
      // Secrets carry over only within one type: an SFTP password is not kept as the password of a
      // connection changed to WebDAV.
      if (stored->Dest.Type == rec.Dest.Type) {
        // Still sealed: taken over as they are.
        if (rec.Dest.Password.empty()) rec.Dest.Password = stored->Dest.Password;
        if (rec.Dest.SecretKey.empty()) rec.Dest.SecretKey = stored->Dest.SecretKey;
      }
    } else if (formID) {
      return base::Err("no such connection");
    }
  }
  // Saved for the owner's account as it is now: a restore re-creating an archive's connections
  // binds them to the restored account.
  model::OwnerStamp stamp = model::OwnerStampNow(ownerAccounts, rec.Owner);
  rec.OwnerUID = stamp.UID;
  rec.OwnerSince = stamp.Since;
  // Secrets taken over from the stored record already bear the prefix. Sealing them again would
  // wrap them twice, and one opening would then give back sealed text instead of the password.
  if (!rec.Dest.Password.starts_with(auth::kSealedPrefix)) {
    rec.Dest.Password = TRY(creds.seal(rec.Dest.Password));
  }
  if (!rec.Dest.SecretKey.starts_with(auth::kSealedPrefix)) {
    rec.Dest.SecretKey = TRY(creds.seal(rec.Dest.SecretKey));
  }
  return state::Save(store, kRemoteConnsKind, rec.ID, rec);
}

void RemoteConns::deleteRemoteConn(std::string_view owner, std::string_view id) {
  // The lookup is the permission check: an id that is malformed, missing or another owner's ends
  // here before the delete.
  if (!getRemoteConn(owner, id)) return;
  (void)store.Delete(kRemoteConnsKind, id);
}

std::vector<RemoteConnRow> RemoteConns::remoteConnRows(std::string_view owner) const {
  std::vector<RemoteConnRow> rows;
  for (const RemoteConn& c : listRemoteConns(owner)) {
    rows.push_back({.ID = c.ID,
                    .Type = c.Dest.Type,
                    .TypeName = connTypeName(c.Dest.Type),
                    .Label = c.Label,
                    .Target = connTarget(c.Dest),
                    .Created = localDate(c.Created)});
  }
  return rows;
}

std::vector<SavedConnOpt> RemoteConns::savedConnOpts(std::string_view owner) const {
  std::vector<SavedConnOpt> opts;
  if (clouds) {
    for (const model::CloudConn& c : clouds->listCloudConns(owner)) {
      std::string kind = clouds->providerTable().displayName(c.Provider);
      // An unnamed cloud connection shows its provider's name; an unnamed saved one, below, shows
      // its target, such as "bob@host".
      opts.push_back({.ID = c.ID, .Label = c.Label.empty() ? kind : c.Label, .Kind = kind});
    }
  }
  for (const RemoteConn& c : listRemoteConns(owner)) {
    opts.push_back({.ID = c.ID,
                    .Label = c.Label.empty() ? connTarget(c.Dest) : c.Label,
                    .Kind = connTypeName(c.Dest.Type)});
  }
  return opts;
}

base::Result<Transport> RemoteConns::resolveBackupTransport(std::string_view user,
                                                            const BackupDest& d,
                                                            const DestScope& scope) const {
  if (d.Type == "cloud") {
    auto t = clouds ? clouds->cloudTransport(user, d.CloudConnID, false)
                    : base::Result<Transport>(base::Err("no cloud"));
    // Replaces whatever error the lookup gave, so the user reads what to do next.
    if (!t) return base::Err("cloud connection not found — connect a cloud first");
    return t;
  }
  // Passes anyOwner as false: even in an unrestricted scope this call finds only user's own
  // connections.
  if (d.Type == "saved") return savedConnTransport(user, d.ConnID, false, scope);
  return newBackupTransport(d, scope);
}

base::Result<Transport> RemoteConns::resolveTaskTransport(const BackupDest& d,
                                                          const DestScope& scope) const {
  // An account's task reaches the account's own connections only.
  bool own = scope.restricted;
  if (d.Type == "cloud") {
    // An unrestricted task passes an empty user and true for any owner; a restricted one passes
    // its own account and false. The "saved" branch below follows the same pairing.
    auto t = clouds ? clouds->cloudTransport(own ? scope.owner : "", d.CloudConnID, !own)
                    : base::Result<Transport>(base::Err("no cloud"));
    if (!t) return base::Err("cloud connection not found");
    return t;
  }
  if (d.Type == "saved") return savedConnTransport(own ? scope.owner : "", d.ConnID, !own, scope);
  return newBackupTransport(d, scope);
}

base::Result<std::string> RemoteConns::connOwner(std::string_view id) const {
  if (validRecordID(id)) {
    // The saved record is tried before the cloud one, the same order as in savedConnTransport, so
    // both agree on whose connection an id means.
    if (auto rec = state::Load<RemoteConn>(store, kRemoteConnsKind, id); rec && current(*rec))
      return rec->Owner;
    if (clouds) {
      if (auto c = clouds->getCloudConnAny(id)) return c->Owner;
    }
  }
  return base::Err("saved connection not found");
}

DestScope RemoteConns::ownerScope(std::string_view owner, DestScope base) const {
  base.owner = std::string(owner);
  std::optional<AccountRules> rules = accountRules ? accountRules(owner) : std::nullopt;
  // Without rules only the owner changes. A base that is already restricted stays so, because this
  // method can set the flag but does not clear it.
  if (!rules) return base;
  base.restricted = true;
  base.ownerUID = rules->uid;
  base.ownAddrs = std::move(rules->ownAddrs);
  return base;
}

base::Result<Transport> RemoteConns::savedConnTransport(std::string_view user, std::string_view id,
                                                        bool anyOwner,
                                                        const DestScope& scope) const {
  if (id.empty()) return base::Err("pick a saved connection");
  // Both lookups return the secrets opened, which newBackupTransport needs for logging in.
  auto rec = anyOwner ? getRemoteConnAny(id) : getRemoteConn(user, id);
  if (!rec) {
    // A cloud-drive connection of that id, never one a saved connection's id shadows.
    if (clouds) {
      if (auto t = clouds->cloudTransport(user, id, anyOwner)) return t;
    }
    return base::Err("saved connection not found");
  }
  // A connection builds only the types a connection may have: never another "saved".
  if (!isConnType(rec->Dest.Type)) {
    return base::Err("unsupported connection type {}", base::Quote(rec->Dest.Type));
  }
  // Host keys of an administrator task's run through someone's connection stay the owner's, and
  // an account's connection keeps the account's rules.
  return newBackupTransport(rec->Dest, anyOwner ? ownerScope(rec->Owner, scope) : scope);
}

namespace {

// Whether a listing failed because its folder (or S3 bucket) is not there yet. An FTP server
// answers a missing folder as it answers one it keeps closed (550 to the change of directory);
// the first backup finds out which.
bool saysFolderMissing(std::string_view error) {
  // The phrases below are lower-case, so the message is lowered first: "NoSuchBucket" is found as
  // "nosuchbucket".
  std::string low = base::ToLower(error);
  for (std::string_view w : {"not found", "nosuchbucket", "no such file", "does not exist",
                             "denied you to change to the given directory"})
    if (low.find(w) != std::string::npos) return true;
  return false;
}

// Lists d's folder (an S3 destination: its bucket's top folders; with an empty bucket, the
// buckets).
base::Result<void> listDest(const BackupDest& d, const DestScope& scope) {
  if (d.Type == "s3") {
    TRY(ensureRclone());
    auto [config, ok] = TRY(rcloneRemoteConfig("panels3", d, scope));
    TempConfig conf = TRY(TempConfig::Create("panels3-", config));
    PinProxy proxy = TRY(PinProxy::Start(TRY(rclonePinFor(d, scope))));
    // With an empty bucket the argument is just "panels3:", which lists the buckets. The config
    // file and the proxy are locals of this block and so outlast the run that needs them.
    RcloneOutput out = rcloneExec(conf.path(), {"lsd", "--max-depth", "1", "panels3:" + d.Bucket},
                                  "rclone", proxy.net(scope.restricted));
    // err is a result, not a flag: it tests false when the run failed.
    if (!out.err) return base::Err("cloud: {}", rcloneFailure(out.text, scope.restricted));
    return {};
  }
  Transport t = TRY(newBackupTransport(d, scope));
  TRY(t->list(""));
  return {};
}

}  // namespace

base::Result<void> RemoteConns::testDest(const BackupDest& d, std::string_view,
                                         const DestScope& scope) const {
  if (d.Type.empty() || d.Type == "home" || d.Type == "local") return {};
  // Needed before the listing, because an empty bucket would list all buckets and pass as a
  // working destination.
  if (d.Type == "s3" && d.Bucket.empty()) {
    return base::Err("cloud (S3) destination needs a bucket, access key and secret key");
  }
  auto listed = listDest(d, scope);
  if (listed || !saysFolderMissing(listed.error().message())) return listed;
  // The first backup creates a missing folder (an S3 bucket too): the destination is reachable
  // when the server's top lists with the same login. Any other refusal (a bucket name the
  // server rejects, a login it refuses) is the answer as it is: every backup would meet it.
  BackupDest top = d;
  // For S3 the probe drops the bucket, the other types drop the path. If SFTP path "backups/web"
  // is missing but the login folder lists, the test succeeds.
  if (d.Type == "s3") {
    top.Bucket.clear();
  } else if (!top.Path.empty()) {
    top.Path.clear();
  } else {
    // The listing already was of the top, so there is nothing higher to try.
    return listed;
  }
  if (listDest(top, scope)) return {};
  // Returns the first error, about the folder the user entered, not the one from the probe of the
  // top.
  return listed;
}

std::string validateRemoteConn(const RemoteConn& rec, const DestScope& scope) {
  if (base::TrimSpace(rec.Label).empty()) return "Give the connection a name.";
  if (!isConnType(rec.Dest.Type)) {
    return fmt::format("unsupported connection type {}", base::Quote(rec.Dest.Type));
  }
  // The transport is built for its verdict alone and dropped; its error text becomes the message
  // shown. Nothing is listed here, that is testDest's part.
  if (auto t = newBackupTransport(rec.Dest, scope); !t) return t.error().message();
  return "";
}

base::Result<connRemote> connRemoteFor(const BackupDest& d, const DestScope& scope) {
  if (d.Type == "nfs" || d.Type == "ftp") {
    if (d.Type == "nfs" && (d.Host.empty() || d.Export.empty())) {
      return base::Err("NFS connection needs a host and an export path");
    }
    // The built transport is discarded; the call serves to refuse a destination that a backup
    // would refuse too.
    if (d.Type == "ftp") TRY(newBackupTransport(d, scope));
    if (scope.restricted) TRY(files::ftpTargetAllowed(d.Host, scope.ownAddrs));
    // Name and configuration stay empty, which marks a handle that does not go through rclone; the
    // whole destination travels in nfs, for FTP as well.
    return connRemote{
        .name = "", .configText = "", .basePath = "", .nfs = d, .nfsBase = stripSlashes(d.Path)};
  }
  if (!isConnType(d.Type)) {
    return base::Err("unsupported connection type {}", base::Quote(d.Type));
  }
  // controlField gives the name of the offending field, empty when there is none, so the message
  // can point to it without showing the value.
  if (std::string_view bad = controlField(d); !bad.empty()) {
    return base::Err("destination {} holds a line break or another control character", bad);
  }
  auto [text, ok] = TRY(rcloneRemoteConfig("panelremote", d, scope));
  // The types that get this far all have a writer; this catches one added to the table without it.
  if (!ok) return base::Err("unsupported connection type {}", base::Quote(d.Type));
  return connRemote{.name = "panelremote",
                    .configText = std::move(text),
                    .basePath = rcloneBasePath(d),
                    .nfs = {},
                    .nfsBase = "",
                    .pin = TRY(rclonePinFor(d, scope))};
}

}  // namespace panel::backupdest
