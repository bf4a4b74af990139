/*
 * Lists one folder of the server's disk as JSON for an administrator, and checks the path of a
 * picked archive before handing it to an injected analyzer. The handler cleans the requested
 * folder, chooses a test for file names and gives both to browseFolder, whose single list goes out
 * in one of two reply shapes. The analysis does not depend on an earlier listing: it cleans and
 * tests its path afresh, so a typed path is held to the same rules as a clicked one. Nothing but
 * the callbacks in deps is kept between calls.
 */
#include "internal/server/backups/serverfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/backup/crypt.h"
#include "internal/base/bytes.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/codec/json.h"
#include "internal/httpd/mux.h"
#include "internal/server/respond.h"

namespace panel::server {

namespace {

// The parent of a cleaned absolute folder; empty for "/".
std::string browseParent(const std::string& dir) {
  if (dir == "/") return "";
  // The last slash decides: "/home/bob" gives "/home". For "/home" it sits at 0, where substr
  // would yield an empty string, the answer kept for the root, so "/" is returned instead.
  size_t slash = dir.rfind('/');
  return slash == 0 ? "/" : dir.substr(0, slash);
}

std::string browseJoin(const std::string& dir, std::string_view name) {
  // The root already ends in a slash, so "etc" becomes "/etc" there and not "//etc".
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

struct browseReply {
  std::string Dir{};
  std::string Up{};
  std::vector<browseEntry> Entries{};
  template <class V>
  void fields(V& v) {
    v("Dir", Dir, "dir", {.json = "dir"});
    v("Up", Up, "up", {.json = "up"});
    v("Entries", Entries, "entries", {.json = "entries"});
  }
};

// The reply for a folder that could not be read. It has "error" in place of "up", and its entries
// stay empty.
struct browseFailure {
  std::string Dir{};
  std::string Error{};
  std::vector<browseEntry> Entries{};
  template <class V>
  void fields(V& v) {
    v("Dir", Dir, "dir", {.json = "dir"});
    v("Error", Error, "error", {.json = "error"});
    v("Entries", Entries, "entries", {.json = "entries"});
  }
};

// The folders restores keep beside the homes, which are no accounts to restore from: the owners'
// scratch area and the homes (and folders) set aside by restores. A set-aside home is removed by
// hand once its restore is verified, as the restore's log says.
bool restoresOwnFolder(std::string_view name) {
  // The scratch area must match as a whole name, while the marker may stand anywhere, since an
  // account name comes before it and a time stamp after it, as in
  // "bob.restore-old-20261217-101500".
  return name == ".panelstage" || name.find(".restore-old-") != std::string_view::npos;
}

}  // namespace

std::vector<browseEntry> browseFolder(const std::string& dir,
                                      const std::function<bool(std::string_view)>& isArchive,
                                      std::string* err) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (err) *err = base::ErrnoError("open " + dir).message();
    return {};
  }
  std::vector<browseEntry> dirs, files;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    struct stat st {};
    bool statted = false;
    // Some filesystems leave the type unknown in readdir, so it is looked up. Links are not
    // followed, which matches what readdir reports elsewhere: a link to a folder is not taken for
    // a folder.
    if (type == DT_UNKNOWN) {
      statted = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (statted && S_ISDIR(st.st_mode)) type = DT_DIR;
    }
    if (type == DT_DIR) {
      if (restoresOwnFolder(name)) continue;
      dirs.push_back({.Name = std::string(name), .Path = browseJoin(dir, name), .IsDir = true});
      continue;
    }
    // Without a test no file is listed, only folders.
    if (!isArchive || !isArchive(name)) continue;
    browseEntry entry{.Name = std::string(name), .Path = browseJoin(dir, name)};
    // A failed stat, as for a link whose target is gone, keeps the entry and just leaves its size
    // empty.
    if (!statted) statted = ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0;
    if (statted) entry.Size = base::humanBytes(st.st_size);
    files.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(dirs.begin(), dirs.end(),
            [](const browseEntry& a, const browseEntry& b) { return a.Name < b.Name; });
  // Descending order puts the later of two time-stamped names with the same prefix first.
  std::sort(files.begin(), files.end(),
            [](const browseEntry& a, const browseEntry& b) { return a.Name > b.Name; });
  for (browseEntry& f : files) dirs.push_back(std::move(f));
  return dirs;
}

void ServerFilesPage::handleBackupBrowse(httpd::ResponseWriter& w, httpd::Request& r,
                                         const auth::Session& s) {
  if (!s.IsAdmin()) return httpd::Error(w, "forbidden", 403);
  w.Header().Set("Content-Type", "application/json");
  httpd::Values q = r.URL.Query();
  std::string dir(base::TrimSpace(q.Get("dir")));
  if (dir.empty()) dir = "/home";
  dir = base::CleanPath(dir);
  // A relative folder such as "../etc" is still relative after cleaning, and falls back to the
  // root.
  if (!dir.starts_with("/")) dir = "/";
  std::function<bool(std::string_view)> test = [](std::string_view n) {
    return backup::isBackupArchive(n);
  };
  if (q.Get("kind") == "pgsnap") {
    test = deps.isPGSnapshotFile
               ? deps.isPGSnapshotFile
               : std::function<bool(std::string_view)>([](std::string_view) { return false; });
  }
  std::string err;
  std::vector<browseEntry> entries = browseFolder(dir, test, &err);
  // An empty list is also what a readable but empty folder gives, so err alone marks a failure. It
  // goes out with status 200 and the reason in the body.
  if (!err.empty()) {
    return writeJSONText(w, 200, codec::EncodeJSON(browseFailure{.Dir = dir, .Error = err}));
  }
  writeJSONText(w, 200,
                codec::EncodeJSON(browseReply{
                    .Dir = dir, .Up = browseParent(dir), .Entries = std::move(entries)}));
}

KindAnalysis ServerFilesPage::analyzeServerFile(std::string_view path,
                                                const std::string& passphrase) const {
  std::string p = base::CleanPath(base::TrimSpace(path));
  // The name test wants the last part only: "/home/bob/a.tar.gz" gives "a.tar.gz", and a path
  // without a slash is its own name.
  std::string name = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
  if (!p.starts_with("/") || !backup::isBackupArchive(name)) {
    return {.Err = "That file can't be used for restore."};
  }
  struct stat st {};
  // This stat follows links, so a link to a folder is refused here even when its name passes as an
  // archive's and the browser listed it.
  if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {.Err = "File not found."};
  if (!deps.analyzeByKind) return {.Err = "Restoring from a server file is not available yet."};
  // The "file:" prefix with the cleaned path is the archive's reference, and the empty string is
  // the target account.
  return deps.analyzeByKind(p, "file:" + p, "", passphrase, name);
}

}  // namespace panel::server
