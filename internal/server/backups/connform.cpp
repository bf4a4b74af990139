/*
 * Converts between saved remote connections and the editor that shows them. Loading goes from a
 * stored record to a form; saving parses the posted fields into a record, validates it, stores it,
 * and on failure hands the submitted values back as a form. Lookups go through the user's own
 * connections, so an id alone opens nothing.
 */
#include "internal/server/backups/connform.h"

#include "internal/backup/task.h"
#include "internal/base/strings.h"

namespace panel::server {

RemoteConnForm connForm(const model::RemoteConn& c) {
  return {.ID = c.ID, .Label = c.Label, .Dest = backupdest::destForm(c.Dest)};
}

RemoteConnForm blankConnForm() {
  RemoteConnForm f;
  f.Dest.Type = "ftp";
  f.Dest.Vendor = "other";
  return f;
}

std::optional<RemoteConnForm> editingRemoteConn(const backupdest::RemoteConns& conns,
                                                const std::string& user, const std::string& id) {
  if (id.empty()) return std::nullopt;
  auto c = conns.getRemoteConn(user, id);
  if (!c) return std::nullopt;
  return connForm(*c);
}

ConnSaveResult saveConnAction(httpd::Request& r, const std::string& user,
                              backupdest::RemoteConns& conns, const backupdest::DestScope& scope) {
  model::RemoteConn rec;
  rec.ID = std::string(base::TrimSpace(r.FormValue("conn_id")));
  rec.Label = std::string(base::TrimSpace(r.FormValue("conn_label")));
  rec.Owner = user;
  rec.Dest = backup::parseBackupDest([&r](std::string_view k) { return r.FormValue(k); });
  // A blank secret of an edited connection is the stored one: checked with it.
  model::RemoteConn checked = rec;
  // Stored secrets are borrowed only when the type is unchanged: a password kept for sftp isn't
  // tried for an ftp destination.
  if (auto stored = conns.getRemoteConn(user, rec.ID);
      stored && stored->Dest.Type == rec.Dest.Type) {
    if (checked.Dest.Password.empty()) checked.Dest.Password = stored->Dest.Password;
    if (checked.Dest.SecretKey.empty()) checked.Dest.SecretKey = stored->Dest.SecretKey;
  }
  // The filled-in copy serves validation alone. Saving and the returned form use rec, so a stored
  // secret never travels back to the editor.
  if (std::string msg = backupdest::validateRemoteConn(checked, scope); !msg.empty()) {
    return {.Err = msg, .Edit = connForm(rec)};
  }
  if (auto saved = conns.saveRemoteConn(rec, /*formID=*/true); !saved) {
    return {.Err = saved.error().message(), .Edit = connForm(rec)};
  }
  return {};
}

}  // namespace panel::server
