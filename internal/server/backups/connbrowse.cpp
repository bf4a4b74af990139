/*
 * Lists folders of saved and cloud-drive connections as JSON, and copies a picked archive from
 * them to local disk. A connection id is looked up among the saved connections first and then
 * among the cloud drives, except in the methods that serve cloud drives alone. A user's download
 * passes through a fixed sequence: check the name, find the connection, work out the byte limit,
 * reserve a staged path, start the job. Inside the job, finishDownload runs the copy, records its
 * owner and removes the file on failure. The jobs hold a pointer to the ConnBrowse, which must
 * therefore outlive them.
 */
#include "internal/server/backups/connbrowse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/account/account.h"
#include "internal/backup/crypt.h"
#include "internal/backupdest/lines.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/pg/snapshot.h"
#include "internal/server/respond.h"
#include "internal/server/server.h"

namespace panel::server {

namespace {

// An account without a disk quota may download this much.
constexpr int64_t kUnlimitedDownload = int64_t{10} << 30;

std::string downloadBaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The parent folder for the "up" entry: "a/b/c" gives "a/b", while "a" and the top folder itself
// both give an empty string, which stands for the top.
std::string upOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string trimmedPath(std::string_view file) {
  // Blanks go first, because a slash behind a leading blank would otherwise not be at the edge: "
  // /dir/x.tar.gz " becomes "dir/x.tar.gz".
  return backupdest::stripSlashes(base::TrimSpace(file));
}

// The archive a download form names, without blanks and "/" around it; empty when it names
// none.
std::string pickedArchive(std::string_view file) {
  std::string path = trimmedPath(file);
  return backup::isBackupArchive(path) ? path : std::string();
}

// Whom a download is for: the one given, else the session's account (an administrator's copy is
// nobody's and has no limits).
ConnBrowse::DownloadFor downloadForOf(const auth::Session& s, const ConnBrowse::DownloadFor* f) {
  // A given DownloadFor wins over the session, so limits can apply to a copy that an administrator
  // starts for an account.
  if (f) return *f;
  return {.account = s.IsAdmin() ? "" : s.User, .limited = !s.IsAdmin()};
}

std::string firstValue(const httpd::Values& q, std::string_view key) {
  // A missing parameter and an empty one both come back as an empty string; callers that must tell
  // them apart ask Has.
  const std::vector<std::string>* v = q.Find(key);
  return v && !v->empty() ? v->front() : std::string();
}

}  // namespace

backupdest::KindFilter browseKindFilter(std::string_view kind) {
  if (kind == "pgsnap") return [](std::string_view name) { return pg::isPGSnapshotFile(name); };
  return [](std::string_view name) { return backup::isBackupArchive(name); };
}

std::string browsePayloadJSON(std::string_view path, std::string_view provider,
                              const std::vector<backupdest::cloudEntry>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const backupdest::cloudEntry& e : entries) {
    nlohmann::ordered_json item;
    item["name"] = e.name;
    item["path"] = e.path;
    item["is_dir"] = e.is_dir;
    // Entries without a size leave the key out instead of sending an empty one.
    if (!e.size.empty()) item["size"] = e.size;
    list.push_back(std::move(item));
  }
  nlohmann::ordered_json out;
  out["at_root"] = path.empty();
  out["entries"] = std::move(list);
  out["path"] = std::string(path);
  out["provider"] = std::string(provider);
  out["up"] = upOf(path);
  // File names from remote systems need not be valid UTF-8. The replace handler substitutes the
  // bad bytes, where the default handler would throw and lose the whole listing.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string browseErrorJSON(std::string_view message) {
  nlohmann::ordered_json out;
  out["entries"] = nlohmann::ordered_json::array();
  out["error"] = std::string(message);
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ConnBrowse::cloudBrowsePayload(const model::CloudConn& c, httpd::Request& r,
                                           const backupdest::KindFilter& kind) {
  httpd::Values q = r.URL.Query();
  // Presence counts here, not the value: "?path=" asks for the top folder, while a request without
  // the parameter starts in the backup folder.
  bool asked = q.Has("path");
  std::string path = asked ? backupdest::stripSlashes(firstValue(q, "path"))
                           : std::string(backupdest::kCloudBackupFolder);
  backupdest::CloudConfig cc = deps.clouds.cloudConfigFrom(c);
  auto entries = backupdest::browse(cc, path, kind);
  if (!entries) return browseErrorJSON(entries.error().message());
  // Only the default folder falls back to the top; a folder that was asked for is shown empty.
  // Clearing path makes the payload report at_root. Should listing the top fail as well, the reply
  // is an empty listing rather than an error.
  if (!asked && entries->empty()) {
    path.clear();
    auto top = backupdest::browse(cc, path, kind);
    entries = top ? std::move(*top) : std::vector<backupdest::cloudEntry>{};
  }
  return browsePayloadJSON(path, deps.clouds.providerTable().displayName(c.Provider), *entries);
}

void ConnBrowse::handleConnBrowse(httpd::ResponseWriter& w, httpd::Request& r,
                                  const auth::Session& s) {
  httpd::Values q = r.URL.Query();
  backupdest::KindFilter kind = browseKindFilter(q.Get("kind"));
  std::string id(base::TrimSpace(firstValue(q, "conn")));
  auto rec = s.IsAdmin() ? deps.conns.getRemoteConnAny(id) : deps.conns.getRemoteConn(s.User, id);
  if (!rec) {
    if (auto cloud = deps.clouds.cloudConnFor(s.User, s.IsAdmin(), id)) {
      return writeJSONText(w, 200, cloudBrowsePayload(*cloud, r, kind));
    }
    // Failures are sent with status 200 and an "error" field, so a caller has to look at the body
    // and not at the status.
    return writeJSONText(w, 200, browseErrorJSON("Connection not found."));
  }
  // The scope is built for the connection's owner, who may differ from the viewer when an
  // administrator browses.
  backupdest::DestScope scope = deps.scopeFor(rec->Owner, s.IsAdmin());
  auto handle = backupdest::connRemoteFor(rec->Dest, scope);
  if (!handle) return writeJSONText(w, 200, browseErrorJSON(handle.error().message()));
  std::string path = backupdest::stripSlashes(firstValue(q, "path"));
  auto entries = backupdest::browse(*handle, scope, path, kind);
  if (!entries) return writeJSONText(w, 200, browseErrorJSON(entries.error().message()));
  writeJSONText(w, 200,
                browsePayloadJSON(path, backupdest::connTypeName(rec->Dest.Type), *entries));
}

void ConnBrowse::handleCloudBrowse(httpd::ResponseWriter& w, httpd::Request& r,
                                   const auth::Session& s) {
  httpd::Values q = r.URL.Query();
  std::string id(base::TrimSpace(firstValue(q, "conn")));
  auto cloud = deps.clouds.cloudConnFor(s.User, s.IsAdmin(), id);
  if (!cloud) return writeJSONText(w, 200, browseErrorJSON("Cloud connection not found."));
  writeJSONText(w, 200, cloudBrowsePayload(*cloud, r, browseKindFilter(q.Get("kind"))));
}

std::pair<std::string, std::string> ConnBrowse::stageUploadPath() const {
  (void)base::MkdirAll(deps.uploadDir, 0700);
  // Pruning on each new staging clears out old copies without a separate timer having to run for
  // it.
  backup::pruneUploads(deps.uploadDir);
  std::string ref = randToken();
  return {ref, deps.uploadDir + "/" + ref + ".tar.gz"};
}

base::Result<int64_t> ConnBrowse::freeRoom() const {
  struct statvfs fs {};
  // A result of 0 is kept for "could not be measured", which callers treat as no limit. The check
  // on room below returns an error for zero or less, so a measured result is at least one byte.
  if (::statvfs(deps.root.c_str(), &fs) != 0) return 0;
  int64_t total = static_cast<int64_t>(fs.f_blocks) * static_cast<int64_t>(fs.f_frsize);
  int64_t avail = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
  // One twentieth of the file system stays free. With 100 GiB in total and 12 GiB available, a
  // download may take 12 - 5 = 7 GiB; with 4 GiB available it is refused.
  int64_t room = avail - total / 20;
  if (room <= 0) return base::Err("not enough free disk space on the server for a download");
  return room;
}

base::Result<backupdest::DownloadLimit> ConnBrowse::downloadLimit(const DownloadFor& f) const {
  // Has to come before the account lookup, since an unlimited download may carry an empty account
  // name.
  if (!f.limited) return backupdest::DownloadLimit{};
  model::Account a = TRY(deps.accounts.Get(f.account));
  int64_t quotaMB = deps.accounts.EffectivePlan(a).DiskMB;
  // The plan counts in MiB, so the shift by 20 gives bytes: 500 becomes 524,288,000. A quota of
  // zero or less means unlimited and takes the fixed cap.
  int64_t limit = quotaMB > 0 ? quotaMB << 20 : kUnlimitedDownload;
  // The smaller bound wins: a 10 GiB cap with 7 GiB of room gives 7 GiB. An unmeasured room of 0
  // must not lower the limit to nothing.
  if (int64_t room = TRY(freeRoom()); room > 0) limit = std::min(limit, room);
  return backupdest::DownloadLimit{.maxBytes = limit};
}

base::Result<void> ConnBrowse::finishDownload(const DownloadFor& f, const std::string& ref,
                                              const std::string& path,
                                              const std::function<base::Result<void>()>& copy) const {
  auto copied = copy();
  // The staged copy is the account's: the restore steps let only that account name it.
  if (copied && !f.account.empty()) {
    // Failing to record the owner fails the download too, because a copy without an owner is one
    // that only administrators may name.
    copied = backup::recordUploadOwner(deps.uploadDir, ref, f.account);
  }
  // A partial or unrecorded copy is removed before the error is returned, so the reference leads
  // to no leftover file.
  if (!copied) {
    ::unlink(path.c_str());
    return base::Err("download failed: {}", copied.error().message());
  }
  // The two-hour pruning counts from the end of the download.
  ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  return {};
}

std::string ConnBrowse::jobRef(const std::string& jobID, const std::string& ref) {
  std::lock_guard lock(mu);
  // The first reference stored for a job stays. If a second request is handed the same running
  // job, its own new reference is dropped and it receives the first one, which is where that job
  // writes.
  auto [it, added] = refs.try_emplace(jobID, ref);
  return it->second;
}

ConnBrowse::Download ConnBrowse::startConnDownload(const auth::Session& s, std::string_view id,
                                                   std::string_view file,
                                                   const DownloadFor* forWhom) {
  DownloadFor who = downloadForOf(s, forWhom);
  std::string path = pickedArchive(file);
  if (path.empty()) {
    return {.Job = "", .Ref = "", .Message = "Pick a .tar.gz backup from the connection."};
  }
  auto rec = s.IsAdmin() ? deps.conns.getRemoteConnAny(id) : deps.conns.getRemoteConn(s.User, id);
  // Passes the caller's original forWhom on, from which the cloud variant derives the same
  // recipient again. The path is already trimmed, and trimming it twice changes nothing.
  if (!rec) return startCloudDownload(s, id, path, forWhom);
  backupdest::DestScope scope = deps.scopeFor(rec->Owner, s.IsAdmin());
  auto handle = backupdest::connRemoteFor(rec->Dest, scope);
  if (!handle) return {.Job = "", .Ref = "", .Message = handle.error().message()};
  // Computed before anything is staged, so a refusal leaves no job behind. The job keeps this
  // figure, measured when the request came in.
  auto limit = downloadLimit(who);
  if (!limit) return {.Job = "", .Ref = "", .Message = limit.error().message()};
  auto [ref, staged] = stageUploadPath();
  std::string name = downloadBaseName(path);
  std::string label = rec->Label, typeName = backupdest::connTypeName(rec->Dest.Type);
  // The job belongs to the session's user, while the staged copy is recorded for who.account; the
  // two can differ. Everything from the request is captured by value because the job goes on after
  // the request has been answered.
  auto j = deps.jobs.StartOwnedRef(
      "Download backup — " + name, "conn-download", s.User,
      [this, who, ref, h = *handle, scope, path, staged, name, label, typeName,
       max = *limit](job::Job& log) -> base::Result<void> {
        log.Printf("==> downloading {} from {} ({}) …", name, label, typeName);
        TRY(finishDownload(who, ref, staged, [&] {
          return backupdest::downloadStream(h, scope, path, staged, log, max);
        }));
        log.Printf("==> download complete — analyzing…");
        return {};
      });
  return {.Job = j->ID, .Ref = jobRef(j->ID, ref), .Message = ""};
}

ConnBrowse::Download ConnBrowse::startCloudDownload(const auth::Session& s, std::string_view id,
                                                    std::string_view file,
                                                    const DownloadFor* forWhom) {
  DownloadFor who = downloadForOf(s, forWhom);
  std::string path = pickedArchive(file);
  if (path.empty()) {
    return {.Job = "", .Ref = "", .Message = "Pick a .tar.gz backup from the cloud."};
  }
  auto cloud = deps.clouds.cloudConnFor(s.User, s.IsAdmin(), base::TrimSpace(id));
  if (!cloud) {
    return {.Job = "", .Ref = "", .Message = "Cloud connection not found — connect a cloud first."};
  }
  auto limit = downloadLimit(who);
  if (!limit) return {.Job = "", .Ref = "", .Message = limit.error().message()};
  auto [ref, staged] = stageUploadPath();
  std::string name = downloadBaseName(path);
  std::string provider = deps.clouds.providerTable().displayName(cloud->Provider);
  // The cloud configuration is built now and moved along with the job, which holds its own copy;
  // mutable lets that copy be changed while it runs.
  auto j = deps.jobs.StartOwnedRef(
      "Download backup — " + name, "cloud-download", s.User,
      [this, who, ref, cc = deps.clouds.cloudConfigFrom(*cloud), path, staged, name, provider,
       max = *limit](job::Job& log) mutable -> base::Result<void> {
        log.Printf("==> downloading {} from {} …", name, provider);
        TRY(finishDownload(who, ref, staged, [&] {
          return backupdest::downloadStream(cc, path, staged, log, max);
        }));
        log.Printf("==> download complete — analyzing…");
        return {};
      });
  return {.Job = j->ID, .Ref = jobRef(j->ID, ref), .Message = ""};
}

base::Result<void> ConnBrowse::downloadForAdmin(std::string_view id, std::string_view file,
                                                const std::string& localPath,
                                                base::Writer& log) const {
  // Any non-empty name is accepted here, without the archive check of the user downloads. The
  // caller picks localPath, and no reference or owner is recorded for it.
  std::string path = trimmedPath(file);
  if (path.empty()) return base::Err("no file to download");
  backupdest::DownloadLimit limit{.maxBytes = TRY(freeRoom())};
  std::string conn(base::TrimSpace(id));
  if (auto rec = deps.conns.getRemoteConnAny(conn)) {
    backupdest::DestScope scope = deps.scopeFor(rec->Owner, true);
    backupdest::connRemote handle = TRY(backupdest::connRemoteFor(rec->Dest, scope));
    return backupdest::downloadStream(handle, scope, path, localPath, log, limit);
  }
  auto cloud = deps.clouds.getCloudConnAny(conn);
  if (!cloud) return base::Err("connection not found");
  backupdest::CloudConfig cc = deps.clouds.cloudConfigFrom(*cloud);
  std::string folder = backupdest::stripSlashes(cc.path);
  // The name is relative to the connection's folder: "backups/web" and "x.tar.gz" give
  // "backups/web/x.tar.gz". With no folder the name is used alone, which avoids a leading slash.
  // startCloudDownload differs in passing its path on without adding the folder.
  return backupdest::downloadStream(cc, folder.empty() ? path : folder + "/" + path, localPath, log,
                                    limit);
}

}  // namespace panel::server
