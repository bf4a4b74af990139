#pragma once
// Restoring from remote storage: "/app/backups/conn-browse" and "/app/backups/cloud-browse" list
// a folder of a saved or cloud-drive connection as JSON for the browser script of the restore
// pages, and the download actions copy the archive picked there into the upload area as a job
// ("conn-download" and "cloud-download" lanes), named by a fresh reference the restore step
// analyses. Administrators reach every connection, everybody else only their own. An account
// user's download stops, and its file goes, once it passes the account's disk quota (10 GiB
// when unlimited) or would leave under 5 % of the panel root's file system free; the staged
// file records the account it was downloaded for, so that only that account may name it.
//
//   ConnBrowse browse({.conns = conns, .clouds = clouds, .jobs = jobs, ...});
//   auto started = browse.startConnDownload(session, id, "dir/x.tar.gz.enc");

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/auth/session.h"
#include "internal/backupdest/browse.h"
#include "internal/backupdest/cloud.h"
#include "internal/backupdest/conns.h"
#include "internal/httpd/http.h"
#include "internal/job/manager.h"

namespace panel::account {
class Manager;
}

namespace panel::server {

// The kind filter of a listing: "pgsnap" lists PostgreSQL snapshots, anything else archives.
backupdest::KindFilter browseKindFilter(std::string_view kind);

// The browse payload as JSON: at_root, entries, path, provider, up.
std::string browsePayloadJSON(std::string_view path, std::string_view provider,
                              const std::vector<backupdest::cloudEntry>& entries);
// {"entries":[],"error":...}
std::string browseErrorJSON(std::string_view message);

struct ConnBrowseDeps {
  backupdest::RemoteConns& conns;
  backupdest::CloudConns& clouds;
  job::Manager& jobs;
  const account::Manager& accounts;
  // The upload area (var/restore-uploads) and the panel root whose free space downloads keep.
  std::string uploadDir;
  std::string root;
  // How a user may use a destination (an administrator's unrestricted).
  std::function<backupdest::DestScope(std::string_view user, bool admin)> scopeFor;
};

class ConnBrowse {
 public:
  explicit ConnBrowse(ConnBrowseDeps d) : deps(std::move(d)) {}

  void handleConnBrowse(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  void handleCloudBrowse(httpd::ResponseWriter& w, httpd::Request& r, const auth::Session& s);
  // The payload of a cloud connection: its backup folder without a "path" parameter (the top
  // folder when that is empty), else the path asked for.
  std::string cloudBrowsePayload(const model::CloudConn& c, httpd::Request& r,
                                 const backupdest::KindFilter& kind);

  // A started download: the job and the reference, or the message.
  struct Download {
    std::string Job, Ref, Message;
  };
  // Whom a staged copy is for: the account it is recorded for (empty: administrators only) and
  // whether that account's limits apply.
  struct DownloadFor {
    std::string account;
    bool limited = false;
  };
  // s finds the connection; the copy is for forWhom, else for s (an administrator's: nobody's,
  // without limits).
  Download startConnDownload(const auth::Session& s, std::string_view id, std::string_view file,
                             const DownloadFor* forWhom = nullptr);
  Download startCloudDownload(const auth::Session& s, std::string_view id, std::string_view file,
                              const DownloadFor* forWhom = nullptr);

  // Copies file (from the connection's folder) of any owner's saved connection, else of any
  // owner's cloud drive (from its backup folder), into localPath for an administrator's restore
  // step that runs as a job of its own. Like every download it stops, and fails, once the copy
  // would leave under 5 % of the panel root's file system free; an NFS read stays below the
  // connection's folder, never follows a link and takes regular files only. "connection not
  // found" when no connection has the id.
  base::Result<void> downloadForAdmin(std::string_view id, std::string_view file,
                                      const std::string& localPath, base::Writer& log) const;

  // A fresh reference and its path in the upload area (made 0700 and pruned first); nothing is
  // created at the path.
  std::pair<std::string, std::string> stageUploadPath() const;

 private:
  // The byte limit of a download for an account: its quota and the panel root's free space.
  base::Result<backupdest::DownloadLimit> downloadLimit(const DownloadFor& f) const;
  // What a download may write before the panel root's file system would have under 5 % free;
  // 0 when the file system cannot be asked (no limit).
  base::Result<int64_t> freeRoom() const;
  // Runs copy into the staged file of ref, records whom it is for, and ends the job as a
  // download ends.
  base::Result<void> finishDownload(const DownloadFor& f, const std::string& ref,
                                    const std::string& path,
                                    const std::function<base::Result<void>()>& copy) const;

  // The job of a download when the job manager handed back one already running for the same
  // file: its reference, else ref (recorded).
  std::string jobRef(const std::string& jobID, const std::string& ref);

  ConnBrowseDeps deps;
  std::mutex mu;  // guards refs
  std::map<std::string, std::string, std::less<>> refs;
};

}  // namespace panel::server
