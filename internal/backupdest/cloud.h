#pragma once
// Cloud-drive connections (state kind "cloudconns"): one user's account at Dropbox, Google Drive
// or OneDrive, made by the OAuth connect, holding the token rclone uses. Archives live in the
// fixed folder "BrelvanePanel/backups" of the drive. Tokens and the OAuth apps' client secrets
// (state kind "cloudapps") are sealed at rest. rclone refreshes an expired access token in its
// configuration file; every run writes that token back into the record.
//
// Connection ids share one space with the saved remote connections: an id a saved connection
// holds is never taken, and a cloud record under such an id is not used, so that a "saved"
// destination (remote first, then cloud) names one connection only.
//
//   backupdest::CloudConns clouds(store, root, {.endpoints = {}});
//   auto c = TRY(clouds.cloudConnFor(user, isAdmin, id));
//   std::string out = TRY(clouds.cloudConfigFrom(*c).run({"lsd", "panelcloud:"}));

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backupdest/credentials.h"
#include "internal/backupdest/oauth.h"
#include "internal/backupdest/transport.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/model/account.h"
#include "internal/model/backup.h"
#include "internal/state/state.h"

namespace panel::backupdest {

inline constexpr std::string_view kCloudAppsKind = "cloudapps";
// The folder of the panel's archives on every drive.
inline constexpr std::string_view kCloudBackupFolder = "BrelvanePanel/backups";

// A row of the cloud connections table.
struct CloudConnRow {
  std::string ID;
  std::string Provider;  // display name
  std::string Label;
  std::string Created;  // local date, 2026-03-01

  template <class V>
  void fields(V& v) {
    v("ID", ID, "id");
    v("Provider", Provider, "provider");
    v("Label", Label, "label");
    v("Created", Created, "created");
  }
};

// The rclone settings of one connection, as remote "panelcloud".
struct CloudConfig {
  std::string backend;
  std::string token;
  std::string driveID;
  std::string driveType;
  std::string path = std::string(kCloudBackupFolder);
  std::string clientID;
  std::string clientSecret;
  // Stores a refreshed token; unset for a connection that is not stored.
  std::function<void(const std::string&)> persist;
  // The rclone binary.
  std::string program = "rclone";

  // The "[panelcloud]" section; a value with a control character fails.
  base::Result<std::string> rcloneConfig() const;
  // Runs rclone with the section in a fresh "panelrclone-*.conf" file of the scratch area,
  // writes back a refreshed token whatever the outcome, and removes the file. A failure reads
  // "cloud: " and rclone's last line.
  base::Result<std::string> run(const std::vector<std::string>& args);
  // Takes the first "token = " line of the file and, when it holds a new token, keeps and
  // persists it.
  void writeBackToken(const std::string& configPath);
  // "panelcloud:" + path without trailing "/" + "/" + name.
  std::string remote(std::string_view name) const;
};

// The cloud-drive transport of one connection.
class cloudDest : public backupTransport {
 public:
  explicit cloudDest(CloudConfig cc) : cc(std::move(cc)) {}
  base::Result<std::vector<std::string>> list(std::string_view prefix) override;
  base::Result<void> remove(std::string_view name) override;
  base::Result<void> upload(const std::string& localPath, std::string_view remoteName,
                            base::Writer& log) override;

 private:
  CloudConfig cc;
};

struct CloudSettings {
  CloudEndpoints endpoints{};
  // The rclone binary the connections run.
  std::string rclone = "rclone";
};

class CloudConns {
 public:
  CloudConns(state::Store& store, std::string root, CloudSettings settings = {})
      : store(store), creds(root), providers(settings.endpoints), rclone(settings.rclone) {}

  const CloudProviders& providerTable() const { return providers; }
  const CloudEndpoints& endpoints() const { return providers.endpoints(); }

  // The OAuth app of a provider, secret opened; none when missing, unreadable or without a
  // client id.
  std::optional<model::CloudApp> getCloudApp(std::string_view provider) const;
  // Saves (client id given) or removes (client id blank) the app; a blank secret keeps the
  // stored one. "unknown provider" for a key the table lacks.
  base::Result<void> saveCloudApp(std::string_view provider, std::string_view clientID,
                                  std::string_view clientSecret);

  // owner's connections, newest first; tokens stay sealed.
  std::vector<model::CloudConn> listCloudConns(std::string_view owner) const;
  // owner's connection id, token opened; "no such cloud connection" otherwise.
  base::Result<model::CloudConn> getCloudConn(std::string_view owner, std::string_view id) const;
  // Any owner's connection id, token opened; "no cloud connection" for an empty id.
  base::Result<model::CloudConn> getCloudConnAny(std::string_view id) const;
  // Administrators reach every connection, everybody else only their own.
  base::Result<model::CloudConn> cloudConnFor(std::string_view user, bool admin,
                                              std::string_view id) const;
  // Deletes owner's connection id; anything else ends silently.
  void deleteCloudConn(std::string_view owner, std::string_view id);
  // The labels (else the providers) of every connection that names owner, an earlier account's
  // of that name too.
  base::Result<std::vector<std::string>> connsNaming(std::string_view owner) const;
  // Deletes every connection that names owner; the first failure is returned.
  base::Result<void> deleteConnsNaming(std::string_view owner);
  // Which account each owner is: a connection made for an earlier account of its owner's name
  // is absent to every reader; unset, every connection is its owner's.
  void setOwnerAccounts(model::OwnerAccountOf f) { ownerAccounts = std::move(f); }
  std::vector<CloudConnRow> cloudConnRows(std::string_view owner) const;
  // A fresh id that neither kind of connection holds.
  std::string newCloudConnID() const;
  // Stores rec (plain token), sealing the token; an id a saved remote connection holds, or
  // another owner's, fails with "no such cloud connection".
  base::Result<void> saveCloudConn(model::CloudConn rec);

  // The rclone settings of rec; a stored record gets the token write-back.
  CloudConfig cloudConfigFrom(const model::CloudConn& rec) const;
  // rclone "lsd panelcloud:" with rec's settings.
  base::Result<void> testCloudConn(const model::CloudConn& rec) const;
  // The transport of connection id: user's own, or any owner's with anyOwner.
  base::Result<Transport> cloudTransport(std::string_view user, std::string_view id,
                                         bool anyOwner) const;

 private:
  base::Result<model::CloudConn> load(std::string_view id) const;
  bool current(const model::CloudConn& rec) const;
  model::OwnerAccountOf ownerAccounts{};
  state::Store& store;
  Credentials creds;
  CloudProviders providers;
  std::string rclone;
};

}  // namespace panel::backupdest
