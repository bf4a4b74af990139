#pragma once
// Copies of the state records that hold credentials, for archives: an account archive carries
// its cloud-drive connections, saved remote connections and single-account backup tasks as
// copies whose secrets are empty, so that no archive ever holds them.
//
//   writeRedactedTOML(stage + "/state", "cloudconns", conn.ID, conn);  // token left out

#include <string>
#include <string_view>

#include "internal/model/backup.h"

namespace panel::backup {

// Writes a copy of the record as TOML (two-blank indentation) to <dir>/<kind>/<name>.toml
// (directory 0755, file 0600, created or truncated), with its credentials emptied first: a
// cloud connection's token; a remote connection's destination password, access key and secret
// key; a task's passphrase and the same three of its destination. The record passed in is not
// changed. Nothing is written for an empty name or one that is not a plain file name, and a
// failure is not reported: the record is then missing from the archive.
void writeRedactedTOML(const std::string& dir, std::string_view kind, std::string_view name,
                       model::CloudConn rec);
void writeRedactedTOML(const std::string& dir, std::string_view kind, std::string_view name,
                       model::RemoteConn rec);
void writeRedactedTOML(const std::string& dir, std::string_view kind, std::string_view name,
                       model::BackupTask rec);

}  // namespace panel::backup
