#pragma once
// The cloud drives' part of the backups area's wiring: built from settings (the providers'
// addresses, the rclone binary) so that a panel can reach stand-ins of the providers, and the
// two backup pages built over whatever the Server then holds.
//
//   wireCloudDrives(s, {.endpoints = ends, .rclone = standIn});
//   wireBackupPages(s);

#include "internal/backupdest/cloud.h"
#include "internal/backupdest/oauth.h"

namespace panel::server {

class Server;

// The cloud-drive connections, the pending connects (on clock, the system's when unset), the
// connect endpoints and the browsing and downloads of connections; saved destinations reach the
// drives from then on.
void wireCloudDrives(Server& s, backupdest::CloudSettings settings,
                     backupdest::OAuthStates::Clock clock = nullptr);
// The My Backups and Backups pages over the Server's stores, tasks and cloud drives.
void wireBackupPages(Server& s);

}  // namespace panel::server
