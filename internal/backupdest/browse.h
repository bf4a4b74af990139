#pragma once
// Browsing a saved connection or a cloud drive for archives to restore, and downloading one.
// rclone-backed connections and cloud drives are listed with rclone's "lsjson", NFS exports
// through a mount of their own. What a remote lists is outside input: names are taken as plain
// names, NFS listings and downloads stay below the connection's folder (openat2
// RESOLVE_BENEATH) and read only directories and regular files, never through a link.
//
//   auto entries = TRY(backupdest::browse(handle, "dir/sub", backup::isBackupArchive));
//   TRY(backupdest::downloadStream(handle, scope, "dir/x.tar.gz", staged, log, {.maxBytes = n}));

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backupdest/cloud.h"
#include "internal/backupdest/conns.h"
#include "internal/backupdest/transport.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace panel::backupdest {

// One entry of a listing.
struct cloudEntry {
  std::string name;
  std::string path;  // from the connection's folder (cloud drives: the drive's top), no "/" first
  bool is_dir = false;
  std::string size;  // humanBytes; empty for folders and files of size 0 or unknown
};

// Which file names a listing shows; folders are always shown.
using KindFilter = std::function<bool(std::string_view name)>;

// The entries of rclone's lsjson output for the folder path: folders first by name ascending,
// then the files the filter accepts by name descending. Output that does not decode lists
// nothing.
std::vector<cloudEntry> parseLsjson(std::string_view out, std::string_view path,
                                    const KindFilter& accept);

// One entry of a local directory: a folder, or a regular file with its size (-1: unknown).
struct DirItem {
  std::string name;
  bool dir = false;
  int64_t size = -1;
};
// The same entries for a directory's items.
std::vector<cloudEntry> nfsDirEntries(const std::vector<DirItem>& items, std::string_view path,
                                      const KindFilter& accept);

// The folder path of a saved connection: rclone lsjson, or nfsBrowse for NFS. A folder that does
// not exist lists nothing.
base::Result<std::vector<cloudEntry>> browse(const connRemote& h, const DestScope& scope,
                                             std::string_view path, const KindFilter& accept);
base::Result<std::vector<cloudEntry>> nfsBrowse(const connRemote& h, const DestScope& scope,
                                                std::string_view path, const KindFilter& accept);
// The folder path of a cloud drive (from its top); a refreshed token is written back.
base::Result<std::vector<cloudEntry>> browse(CloudConfig& cc, std::string_view path,
                                             const KindFilter& accept);

// How much a download may write: 0 for no limit. Past it the copy stops and fails.
struct DownloadLimit {
  int64_t maxBytes = 0;
};

// Copies the remote file remotePath (from the connection's folder) to localPath, with progress
// lines in log.
base::Result<void> downloadStream(const connRemote& h, const DestScope& scope,
                                  std::string_view remotePath, const std::string& localPath,
                                  base::Writer& log, DownloadLimit limit = {});
base::Result<void> downloadStream(CloudConfig& cc, std::string_view remotePath,
                                  const std::string& localPath, base::Writer& log,
                                  DownloadLimit limit = {});

}  // namespace panel::backupdest
