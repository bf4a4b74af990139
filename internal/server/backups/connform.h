#pragma once
// The saved-connection editor that both backup pages show: the Backups page's Storage tab for
// an administrator's own connections, and My Backups' Connections tab for the viewer's (an
// account user's checked as that account may use them: public hosts only, no local folder, no
// rclone remote of the server's). The rows are backupdest::RemoteConns::remoteConnRows; the
// markup is the partials "backups/conn_rows" and "backups/conn_form".
//
//   ConnSaveResult res = saveConnAction(r, connUser, conns, scope);
//   if (!res.Err.empty()) view.RemoteEdit = *res.Edit;  // the submitted values, secrets left out

#include <optional>
#include <string>

#include "internal/backupdest/conns.h"
#include "internal/httpd/http.h"
#include "internal/model/backup.h"

namespace panel::server {

// The connection editor.
struct RemoteConnForm {
  std::string ID, Label;
  backupdest::BackupDestForm Dest;

  template <class V>
  void fields(V& v) {
    v("ID", ID, "id");
    v("Label", Label, "label");
    v("Dest", Dest, "dest");
  }
};

// The editor of a connection, with its secrets left out.
RemoteConnForm connForm(const model::RemoteConn& c);
// The editor of a new connection: FTP, with S3's provider empty (AWS without an endpoint, any
// S3-compatible server with one) and WebDAV's vendor "other".
RemoteConnForm blankConnForm();
// The editor of user's connection id; none when user has no such connection.
std::optional<RemoteConnForm> editingRemoteConn(const backupdest::RemoteConns& conns,
                                                const std::string& user, const std::string& id);

// What saving the posted connection editor gave: empty Err when saved; else the message and the
// editor with what was submitted.
struct ConnSaveResult {
  std::string Err{};
  std::optional<RemoteConnForm> Edit{};
};
// The action "conn-save": the posted "conn_id", "conn_label" and destination fields as a
// connection of user, checked in scope (a blank password or secret key of an edited connection
// is the stored one), then saved. An id only names one of user's connections.
ConnSaveResult saveConnAction(httpd::Request& r, const std::string& user,
                              backupdest::RemoteConns& conns, const backupdest::DestScope& scope);

}  // namespace panel::server
