/*
 * Turns stored cloud-drive connections into rclone runs that list, upload and delete backup
 * archives. CloudConns loads and saves the records, checks id and owner, and seals or opens
 * tokens; cloudConfigFrom makes a CloudConfig from an opened record, and cloudDest wraps that as a
 * transport. Every transport operation goes through CloudConfig::run, which writes a temporary
 * configuration, runs rclone and hands a changed token to persist, which puts it back into the
 * record.
 */
#include "internal/backupdest/cloud.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/auth/secret.h"
#include "internal/backupdest/conns.h"
#include "internal/backupdest/lines.h"
#include "internal/backupdest/rclone.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace panel::backupdest {

namespace {

// The format is line based, so a line break inside a value would add keys or a whole section. The
// error names the key and leaves out the value, which may be a token or client secret.
base::Result<void> cloudLine(std::string& out, std::string_view key, std::string_view value) {
  if (hasControl(value)) return base::Err("cloud: {} holds a control character", key);
  out += fmt::format("{} = {}\n", key, value);
  return {};
}

}  // namespace

base::Result<std::string> CloudConfig::rcloneConfig() const {
  std::string out = "[panelcloud]\n";
  TRY(cloudLine(out, "type", backend));
  if (!clientID.empty()) {
    TRY(cloudLine(out, "client_id", clientID));
    TRY(cloudLine(out, "client_secret", clientSecret));
  }
  TRY(cloudLine(out, "token", token));
  if (!driveID.empty()) {
    TRY(cloudLine(out, "drive_id", driveID));
    // The type is written only beside a drive id, and an empty one becomes personal: driveID d1
    // without a type gives drive_id = d1 and drive_type = personal.
    TRY(cloudLine(out, "drive_type", driveType.empty() ? std::string("personal") : driveType));
  }
  if (backend == "drive") TRY(cloudLine(out, "scope", "drive.file"));
  return out;
}

base::Result<std::string> CloudConfig::run(const std::vector<std::string>& args) {
  TRY(ensureRcloneProgram(program));
  std::string text = TRY(rcloneConfig());
  TempConfig conf = TRY(TempConfig::Create("panelrclone-", text));
  RcloneOutput out = rcloneExec(conf.path(), args, program);
  // Reading back comes before the error check, because rclone can refresh the token and then fail
  // at the command itself. It also needs conf alive, since the file is removed with it.
  writeBackToken(conf.path());
  if (!out.err) return base::Err("cloud: {}", lastNonEmptyLine(out.text));
  return std::move(out.text);
}

// The member is updated along with the record, because a transport runs more than once and builds
// each configuration from this object, not from the store.
void CloudConfig::writeBackToken(const std::string& configPath) {
  if (!persist) return;
  auto text = base::ReadFile(configPath);
  if (!text) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // The line was trimmed first, so a token line without a value has lost its last space and does
    // not match.
    if (!line.starts_with("token = ")) continue;
    std::string candidate(base::TrimSpace(line.substr(8)));
    if (!candidate.empty() && candidate != token) {
      token = candidate;
      persist(candidate);
    }
    return;
  }
}

std::string CloudConfig::remote(std::string_view name) const {
  std::string_view p = path;
  while (p.ends_with('/')) p.remove_suffix(1);
  return fmt::format("panelcloud:{}/{}", p, name);
}

base::Result<std::vector<std::string>> cloudDest::list(std::string_view prefix) {
  std::string out = TRY(cc.run({"lsf", "--files-only", "panelcloud:" + cc.path}));
  return filterArchives(out, prefix);
}

base::Result<void> cloudDest::remove(std::string_view name) {
  TRY(cc.run({"deletefile", cc.remote(name)}));
  return {};
}

// copyto takes the full target name, where copy would treat the target as a folder, so the archive
// can be stored under a name other than its local one.
base::Result<void> cloudDest::upload(const std::string& localPath, std::string_view remoteName,
                                     base::Writer&) {
  TRY(cc.run({"copyto", localPath, cc.remote(remoteName)}));
  return {};
}

// Every failure reads as "no app", and cloudConfigFrom then leaves out the client keys. The
// returned copy holds the plain secret.
std::optional<model::CloudApp> CloudConns::getCloudApp(std::string_view provider) const {
  auto app = state::Load<model::CloudApp>(store, kCloudAppsKind, provider);
  if (!app || app->ClientID.empty()) return std::nullopt;
  auto secret = creds.open(app->ClientSecret);
  if (!secret) return std::nullopt;
  app->ClientSecret = std::move(*secret);
  return *app;
}

base::Result<void> CloudConns::saveCloudApp(std::string_view provider, std::string_view clientID,
                                            std::string_view clientSecret) {
  if (!providers.find(provider)) return base::Err("unknown provider");
  std::string id(base::TrimSpace(clientID));
  if (id.empty()) {
    // Removing an app that is not there counts as success; other store errors are passed on.
    if (auto d = store.Delete(kCloudAppsKind, provider); !d && !base::IsNotExist(d.error())) {
      return d;
    }
    return {};
  }
  std::string secret(base::TrimSpace(clientSecret));
  std::string sealed;
  if (secret.empty()) {
    // The stored secret, still sealed, is taken over as it is.
    if (auto stored = state::Load<model::CloudApp>(store, kCloudAppsKind, provider)) {
      sealed = stored->ClientSecret;
    }
  } else {
    sealed = TRY(creds.seal(secret));
  }
  model::CloudApp app{.Provider = std::string(provider), .ClientID = id, .ClientSecret = sealed};
  return state::Save(store, kCloudAppsKind, provider, app);
}

// A failed listing gives an empty result and unreadable records are skipped, so an empty list does
// not prove that the owner has no connections.
std::vector<model::CloudConn> CloudConns::listCloudConns(std::string_view owner) const {
  std::vector<model::CloudConn> out;
  auto names = store.List(kCloudConnsKind);
  if (!names) return out;
  for (const std::string& n : *names) {
    auto rec = state::Load<model::CloudConn>(store, kCloudConnsKind, n);
    if (rec && rec->Owner == owner && !store.Exists(kRemoteConnsKind, n) && current(*rec)) {
      out.push_back(std::move(*rec));
    }
  }
  std::stable_sort(
      out.begin(), out.end(),
      [](const model::CloudConn& a, const model::CloudConn& b) { return a.Created > b.Created; });
  return out;
}

base::Result<model::CloudConn> CloudConns::load(std::string_view id) const {
  // An id outside the record form never names a file; one that a saved remote connection holds
  // is that connection's.
  if (!validRecordID(id) || store.Exists(kRemoteConnsKind, id)) {
    return base::Err("no such cloud connection");
  }
  model::CloudConn rec = TRY(state::Load<model::CloudConn>(store, kCloudConnsKind, id));
  if (!current(rec)) return base::Err("no such cloud connection");
  // The token is opened only after the id and account checks have passed. Comparing the owner is
  // left to the caller.
  rec.Token = TRY(creds.open(rec.Token));
  return rec;
}

bool CloudConns::current(const model::CloudConn& rec) const {
  return model::OwnerCurrent(ownerAccounts, rec.Owner, {rec.OwnerUID, rec.OwnerSince}, rec.Created);
}

base::Result<std::vector<std::string>> CloudConns::connsNaming(std::string_view owner) const {
  std::vector<std::string> labels;
  for (const std::string& n : TRY(store.List(kCloudConnsKind))) {
    auto rec = state::Load<model::CloudConn>(store, kCloudConnsKind, n);
    if (rec && rec->Owner == owner)
      labels.push_back(rec->Label.empty() ? rec->Provider : rec->Label);
  }
  return labels;
}

base::Result<void> CloudConns::deleteConnsNaming(std::string_view owner) {
  for (const std::string& n : TRY(store.List(kCloudConnsKind))) {
    auto rec = state::Load<model::CloudConn>(store, kCloudConnsKind, n);
    // A failed delete stops the loop, and the records deleted before it stay deleted.
    if (rec && rec->Owner == owner) TRY(store.Delete(kCloudConnsKind, n));
  }
  return {};
}

// A missing id, another owner's id and a token that does not open all give the same message, so a
// user cannot learn which ids exist.
base::Result<model::CloudConn> CloudConns::getCloudConn(std::string_view owner,
                                                        std::string_view id) const {
  auto rec = load(id);
  if (!rec || rec->Owner != owner) return base::Err("no such cloud connection");
  return rec;
}

base::Result<model::CloudConn> CloudConns::getCloudConnAny(std::string_view id) const {
  if (id.empty()) return base::Err("no cloud connection");
  return load(id);
}

base::Result<model::CloudConn> CloudConns::cloudConnFor(std::string_view user, bool admin,
                                                        std::string_view id) const {
  return admin ? getCloudConnAny(id) : getCloudConn(user, id);
}

void CloudConns::deleteCloudConn(std::string_view owner, std::string_view id) {
  if (!getCloudConn(owner, id)) return;
  (void)store.Delete(kCloudConnsKind, id);
}

std::vector<CloudConnRow> CloudConns::cloudConnRows(std::string_view owner) const {
  std::vector<CloudConnRow> rows;
  for (const model::CloudConn& c : listCloudConns(owner)) {
    rows.push_back({.ID = c.ID,
                    .Provider = providers.displayName(c.Provider),
                    .Label = c.Label,
                    .Created = localDate(c.Created)});
  }
  return rows;
}

std::string CloudConns::newCloudConnID() const {
  for (;;) {
    std::string id = newRecordID();
    if (!store.Exists(kRemoteConnsKind, id) && !store.Exists(kCloudConnsKind, id)) return id;
  }
}

// Taken by value: stamping and sealing change this copy, while the caller's record keeps its plain
// token.
base::Result<void> CloudConns::saveCloudConn(model::CloudConn rec) {
  if (!validRecordID(rec.ID) || store.Exists(kRemoteConnsKind, rec.ID)) {
    return base::Err("no such cloud connection");
  }
  // A stored record may be replaced only under the same owner and while its account stamp still
  // fits; otherwise reusing an id would take over someone's connection.
  if (auto stored = state::Load<model::CloudConn>(store, kCloudConnsKind, rec.ID);
      stored && (stored->Owner != rec.Owner || !current(*stored))) {
    return base::Err("no such cloud connection");
  }
  model::OwnerStamp stamp = model::OwnerStampNow(ownerAccounts, rec.Owner);
  rec.OwnerUID = stamp.UID;
  rec.OwnerSince = stamp.Since;
  rec.Token = TRY(creds.seal(rec.Token));
  return state::Save(store, kCloudConnsKind, rec.ID, rec);
}

// The token in rec must already be opened, as load does; a record from listCloudConns would put
// sealed text into the configuration.
CloudConfig CloudConns::cloudConfigFrom(const model::CloudConn& rec) const {
  CloudConfig cc;
  if (const oauthProvider* p = providers.find(rec.Provider)) cc.backend = p->Backend;
  cc.token = rec.Token;
  cc.driveID = rec.DriveID;
  cc.driveType = rec.DriveType;
  cc.program = rclone;
  if (auto app = getCloudApp(rec.Provider)) {
    cc.clientID = app->ClientID;
    cc.clientSecret = app->ClientSecret;
  }
  // The callback holds this, so the CloudConns must outlive every configuration and transport made
  // from it. It loads the record afresh instead of saving rec, which keeps changes made to other
  // fields meanwhile.
  cc.persist = [this, id = rec.ID](const std::string& token) {
    // Only a stored record takes the token: a connection under test, or one deleted meanwhile,
    // is never written.
    auto stored = state::Load<model::CloudConn>(store, kCloudConnsKind, id);
    if (!stored || store.Exists(kRemoteConnsKind, id)) return;
    auto sealed = creds.seal(token);
    if (!sealed) return;
    stored->Token = std::move(*sealed);
    (void)state::Save(store, kCloudConnsKind, id, *stored);
  };
  return cc;
}

base::Result<void> CloudConns::testCloudConn(const model::CloudConn& rec) const {
  CloudConfig cc = cloudConfigFrom(rec);
  // Listing the top of the drive tests the login without needing the backup folder, which may not
  // exist before the first upload.
  TRY(cc.run({"lsd", "panelcloud:"}));
  return {};
}

base::Result<Transport> CloudConns::cloudTransport(std::string_view user, std::string_view id,
                                                   bool anyOwner) const {
  auto rec = anyOwner ? getCloudConnAny(id) : getCloudConn(user, id);
  if (!rec) return base::Err("cloud connection not found");
  // The transport owns a copy of the settings, so a token stored later by another run does not
  // reach it.
  return Transport(std::make_unique<cloudDest>(cloudConfigFrom(*rec)));
}

}  // namespace panel::backupdest
