#pragma once
// Saved remote storage connections (state kind "remoteconns"): a named destination that an
// administrator or an account owner enters once and then uses as the destination of tasks and
// one-off backups (type "saved") and as a source to restore from. Each owner sees and changes only
// their own; administrators' tasks may use anyone's. Passwords and secret keys are sealed at rest.
//
// This file also resolves the destination of a run: "saved" names a connection, everything else
// is built by newBackupTransport; and it holds the connection test and the rclone access handle
// (connRemote) that browsing and downloading use.
//
//   backupdest::RemoteConns conns(store, root);
//   auto t = TRY(conns.resolveBackupTransport("bob", dest, scope));

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backupdest/credentials.h"
#include "internal/backupdest/pinproxy.h"
#include "internal/backupdest/transport.h"
#include "internal/base/error.h"
#include "internal/model/account.h"
#include "internal/model/backup.h"
#include "internal/state/state.h"

namespace panel::backupdest {

class CloudConns;

inline constexpr std::string_view kRemoteConnsKind = "remoteconns";
inline constexpr std::string_view kCloudConnsKind = "cloudconns";

// One connection type: its key and display name.
struct ConnType {
  std::string_view Key;
  std::string_view Name;
};
// "ftp", "sftp", "s3", "smb", "nfs", "webdav", in this order.
const std::vector<ConnType>& remoteConnTypes();
// The display name of a type; the key in upper case for a type the table lacks.
std::string connTypeName(std::string_view type);

// The date of t in the server's zone, written 2026-03-01.
std::string localDate(const base::Time& t);

// A fresh record id: 12 lower-case hex digits.
std::string newRecordID();
// Whether id has the form of a connection's or task's id: ^[0-9a-f]{12}$.
bool validRecordID(std::string_view id);

// A row of the connections table.
struct RemoteConnRow {
  std::string ID;
  std::string Type;
  std::string TypeName;
  std::string Label;
  std::string Target;
  std::string Created;  // local date, 2026-03-01

  template <class V>
  void fields(V& v) {
    v("ID", ID, "id");
    v("Type", Type, "type");
    v("TypeName", TypeName, "type_name");
    v("Label", Label, "label");
    v("Target", Target, "target");
    v("Created", Created, "created");
  }
};

// One entry of the pickers that offer saved connections.
struct SavedConnOpt {
  std::string ID;
  std::string Label;
  std::string Kind;

  template <class V>
  void fields(V& v) {
    v("ID", ID, "id");
    v("Label", Label, "label");
    v("Kind", Kind, "kind");
  }
};

// The form view of a destination: a stored secret never travels back to the browser.
using BackupDestForm = model::BackupDest;
// d as a form: Type "local" when empty, Password and SecretKey empty.
BackupDestForm destForm(const model::BackupDest& d);

// The target text of a connection: bucket (with a provider other than AWS in front), user@host,
// host:export, \\host\share, the URL, else the host.
std::string connTarget(const model::BackupDest& d);

// The access handle of a connection, for browsing and downloading: rclone's, or the panel's own
// for NFS (a mount) and FTP (its FTP client, whose data connections go to the control
// connection's address whatever a PASV answer names).
struct connRemote {
  std::string name;         // "panelremote"; empty for NFS and FTP
  std::string configText;   // the remote's configuration section
  std::string basePath;     // the folder inside the remote, no "/" at either end
  model::BackupDest nfs{};  // an NFS or FTP connection's destination
  std::string nfsBase;      // its path without "/" at either end
  PinnedTarget pin{};       // an account user's WebDAV or S3 host: runs go through a PinProxy
  bool ftp() const { return nfs.Type == "ftp"; }
  // "panelremote:" followed by basePath.
  std::string root() const { return name + ":" + basePath; }
};

// The rclone section of remote name for the types s3, ftp, sftp, smb and webdav; false for any
// other type. Passwords are obscured; an SFTP section keeps its host keys in knownHosts; an
// account's own key file (restricted) travels inside the section, read as the account's file.
base::Result<std::pair<std::string, bool>> rcloneRemoteConfig(std::string_view name,
                                                              const model::BackupDest& d,
                                                              const DestScope& scope);
// The folder of d inside its remote: bucket or share and path for s3 and smb, else the path;
// no "/" at either end.
std::string rcloneBasePath(const model::BackupDest& d);
// Records the host key of host:port in the known-hosts file when it is not there yet
// (ssh-keygen -F, else ssh-keyscan appended). Fails silently: rclone's own check then fails.
void ensureKnownHost(std::string_view host, int64_t port, const std::string& knownHosts);

// The rules of a hosting account's destinations: its uid (key files must be its own) and the
// server's own addresses (which count as internal).
struct AccountRules {
  uid_t uid = 0;
  std::vector<std::string> ownAddrs{};
};
// The rules of owner when owner is a hosting account; none for an administrator.
using AccountRulesOf = std::function<std::optional<AccountRules>(std::string_view owner)>;

// The saved connections of the state store.
class RemoteConns {
 public:
  RemoteConns(state::Store& store, std::string root) : store(store), creds(root), root(root) {}

  // owner's connections, newest first; secrets stay sealed.
  std::vector<model::RemoteConn> listRemoteConns(std::string_view owner) const;
  // The connection id of owner, secrets opened; "no such connection" otherwise.
  base::Result<model::RemoteConn> getRemoteConn(std::string_view owner, std::string_view id) const;
  // The connection id of any owner, secrets opened; "no connection" for an empty id.
  base::Result<model::RemoteConn> getRemoteConnAny(std::string_view id) const;
  // Saves rec (plain secrets). Without an id it gets a fresh one and the current time. An id
  // that names another owner's connection, a cloud-drive connection or that has not the form of
  // an id fails with "no such connection"; with formID the id must name a stored connection of
  // rec's owner (a form never chooses the id of a new record). A stored connection keeps its
  // creation time and, when the type is unchanged, the secrets left empty.
  base::Result<void> saveRemoteConn(model::RemoteConn rec, bool formID = false);
  // Deletes owner's connection id; anything else ends silently.
  void deleteRemoteConn(std::string_view owner, std::string_view id);
  // The labels of every connection that names owner, an earlier account's of that name too.
  base::Result<std::vector<std::string>> connsNaming(std::string_view owner) const;
  // Deletes every connection that names owner; the first failure is returned.
  base::Result<void> deleteConnsNaming(std::string_view owner);
  // Which account each owner is: a connection saved for an earlier account of its owner's name
  // is absent to every reader; unset, every connection is its owner's.
  void setOwnerAccounts(model::OwnerAccountOf f) { ownerAccounts = std::move(f); }

  std::vector<RemoteConnRow> remoteConnRows(std::string_view owner) const;
  // owner's connections for a destination picker: the cloud drives first, then the saved
  // connections, each newest first.
  std::vector<SavedConnOpt> savedConnOpts(std::string_view owner) const;

  // The owner of the saved or cloud-drive connection id; "saved connection not found" otherwise.
  base::Result<std::string> connOwner(std::string_view id) const;

  // The transport of an account owner's (or administrator's) own destination: "saved" names one
  // of user's connections (then a cloud-drive connection); "cloud" names user's cloud-drive
  // connection; else newBackupTransport.
  base::Result<Transport> resolveBackupTransport(std::string_view user, const model::BackupDest& d,
                                                 const DestScope& scope) const;
  // The same for tasks. An administrators' task (scope unrestricted) may name anyone's
  // connection, used in its owner's scope (ownerScope); a task of an account (scope restricted)
  // only that account's own.
  base::Result<Transport> resolveTaskTransport(const model::BackupDest& d,
                                               const DestScope& scope) const;
  // The transport of saved connection id: user's own, or any owner's with anyOwner, in the
  // scope of the connection's owner.
  base::Result<Transport> savedConnTransport(std::string_view user, std::string_view id,
                                             bool anyOwner, const DestScope& scope) const;
  // base with owner as its owner; for a hosting account restricted, with the account's rules: an
  // account's connection keeps the account's rules whoever uses it (its host may point
  // elsewhere by now, its key file is the account's).
  DestScope ownerScope(std::string_view owner, DestScope base) const;
  // Which owners are hosting accounts, and their rules; unset: none is.
  void setAccountRules(AccountRulesOf f) { accountRules = std::move(f); }
  // The "Test connection" check of d, as user may use it: "" or "home" or "local" succeed
  // untouched; "s3" lists the bucket's top folders; anything else is built and listed. A folder
  // (or bucket) that is not there yet but that the first backup would create tests as
  // reachable: the server's top (the login folder, the share, the URL, the buckets) lists.
  base::Result<void> testDest(const model::BackupDest& d, std::string_view user,
                              const DestScope& scope) const;

  const Credentials& credentials() const { return creds; }
  // The cloud-drive connections that "cloud" and "saved" destinations reach; none: "cloud"
  // destinations are not found.
  void setClouds(const CloudConns* c) { clouds = c; }

 private:
  // Whether rec is still its owner's (see setOwnerAccounts).
  bool current(const model::RemoteConn& rec) const;

  const CloudConns* clouds = nullptr;
  AccountRulesOf accountRules{};
  model::OwnerAccountOf ownerAccounts{};
  state::Store& store;
  Credentials creds;
  std::string root;
};

// The message that refuses rec, empty when it may be saved: a name, one of the six types, and a
// destination that newBackupTransport accepts as scope may use it.
std::string validateRemoteConn(const model::RemoteConn& rec, const DestScope& scope);

// The access handle of a connection (NFS, FTP, or rclone for s3, sftp, smb, webdav).
base::Result<connRemote> connRemoteFor(const model::BackupDest& d, const DestScope& scope);

}  // namespace panel::backupdest
