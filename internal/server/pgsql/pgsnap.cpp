/*
 * Takes, previews and restores whole-cluster snapshots for the PostgreSQL page. An upload, a
 * server file or a file of a saved connection is first brought into the staging folder under a
 * random token, with its openssl encryption removed, and from then on the browser carries "stage:"
 * and that token instead of a path. Preview and restore both resolve the reference with
 * pgResolveRef and classify the file anew, so neither relies on what the other found. Creating,
 * downloading and restoring run as jobs, while uploads and server files are staged within the
 * request. The task hooks in deps.tasks may be unset and are tested before each call.
 */
#include "internal/server/pgsql/pgsnap.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "internal/backup/crypt.h"
#include "internal/backup/fdstream.h"
#include "internal/backup/task.h"
#include "internal/base/bytes.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/codec/json.h"
#include "internal/db/dump.h"
#include "internal/httpd/mux.h"
#include "internal/server/jobreply.h"
#include "internal/server/page_kit.h"
#include "internal/system/dirfd.h"
#include "internal/tmpl/json.h"

namespace panel::server {

namespace {

constexpr std::string_view kSnapLane = "pg";
// Both addresses already carry a query, so further parameters are appended with "&", as in "&job="
// or "&rerr=".
constexpr std::string_view kSnapTab = "/app/pgserver?tab=snapshots";
constexpr std::string_view kRestoreTab = "/app/pgserver?tab=restore";

// 16 random bytes become 32 hex digits: letters and digits alone, as pgResolveRef demands of a
// token, and too many values for two staged files to meet by chance.
std::string snapToken() { return base::HexEncode(base::RandomBytes(16)); }

void snapLog(base::Writer& log, std::string_view line) {
  base::Ignore(log.Write(std::string(line) + "\n"));
}

// A name from a form or a listing as it may stand in a log line: control characters dropped.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s) {
    // The cast matters: where char is signed, the bytes of UTF-8 text are negative and would be
    // dropped as control characters.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
  }
  return out;
}

// Status 303 makes the browser fetch the target with GET, so reloading the result does not send
// the form again.
void seeOther(httpd::ResponseWriter& w, httpd::Request& r, const std::string& url) {
  httpd::Redirect(w, r, url, 303);
}

// The message travels in the address because the reply is a redirect; pgSnapshotViewData reads
// "rerr" back and shows it.
std::string restoreErrURL(std::string_view msg) {
  return std::string(kRestoreTab) + "&rerr=" + httpd::QueryEscape(msg);
}

// A plain file name of a listing: no folder, no parent, no control character.
bool plainFileName(std::string_view name) {
  // The two folder names are refused as whole names; dots inside a longer name, such as "a..b",
  // are allowed.
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Copies an open descriptor into a new file (0600); the file is removed on failure.
base::Result<void> copyInto(int in, const std::string& target) {
  // O_EXCL makes the call fail when the name exists, so no file is overwritten. That failure
  // returns before the loop, so the unlink there can reach just the file created here.
  system::Fd out(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok()) return base::Err(base::ErrnoError("create " + target));
  backup::FdReader source(in);
  backup::FdWriter sink(out.get());
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = source.Read(std::span<char>(buf.data(), buf.size()));
    // At the end of the input, or after a failed read, nothing is written and the write counts as
    // successful, so the test below handles both kinds of failure in one place.
    auto wrote = n && *n ? sink.Write(std::string_view(buf.data(), *n)) : base::Result<void>{};
    if (!n || !wrote) {
      ::unlink(target.c_str());
      return base::Err(!n ? n.error() : wrote.error());
    }
    // A read of zero bytes is the end of the source, not an error; an empty source gives an empty
    // target.
    if (*n == 0) return {};
  }
}

// "Salted__" is the start of a file written by openssl enc with a salt. pread leaves the
// descriptor's position alone, so the copy or decryption that follows still begins at byte 0. A
// file shorter than eight bytes counts as plain.
bool saltedAt(int fd) {
  char head[8];
  return ::pread(fd, head, sizeof head, 0) == 8 && std::string_view(head, 8) == "Salted__";
}

}  // namespace

// The reference finds the file; the name is there for display and for reading host and time out of
// it, so it may differ from the name on disk.
std::string pgPreviewURL(std::string_view ref, std::string_view name) {
  return fmt::format("/app/pgserver?tab=restore&preview={}&name={}", httpd::QueryEscape(ref),
                     httpd::QueryEscape(name));
}

// The structs pass through JSON to become template values, so the template sees the field names
// their codec writes. The task rows and the task form are assigned directly.
void mergeSnapView(const PGSnapView& v, tmpl::Map& body) {
  body["SnapTasks"] = v.SnapTasks;
  body["SnapForm"] = v.SnapForm;
  body["SnapNewDest"] = tmpl::FromJSON(codec::TemplateData(v.SnapNewDest));
  tmpl::List conns;
  for (const auto& c : v.SavedConns) conns.push_back(tmpl::FromJSON(codec::TemplateData(c)));
  body["SavedConns"] = conns;
  body["ConnID"] = v.ConnID;
  tmpl::List snaps;
  for (const auto& s : v.ConnSnaps) snaps.push_back(tmpl::FromJSON(codec::TemplateData(s)));
  body["ConnSnaps"] = snaps;
  body["ConnErr"] = v.ConnErr;
  // Without a preview the key is still set, to an empty value, so the template can test it.
  body["RestorePreview"] =
      v.RestorePreview ? tmpl::FromJSON(codec::TemplateData(*v.RestorePreview)) : tmpl::Value();
  body["SnapErr"] = v.SnapErr;
  tmpl::List dirs;
  for (const std::string& d : v.SnapDirs) dirs.push_back(d);
  body["SnapDirs"] = dirs;
}

// The lambda reads the member deps, not the parameter, which has been moved from by then. deps
// must therefore stay declared before snaps in the class, since members are initialised in that
// order. The snapshot code is pointed at the same manager this page uses, whatever the caller put
// there.
PGSnapshots::PGSnapshots(PGSnapshotsDeps d)
    : deps(std::move(d)), snaps([&] {
        pg::SnapshotDeps sd = deps.snapshot;
        sd.pg = &deps.pg;
        return sd;
      }()) {}

// False means the action is not one of these and nothing was written, so the caller goes on to
// render the page.
bool PGSnapshots::pgSnapshotAction(httpd::ResponseWriter& w, httpd::Request& r,
                                   const std::string& user) {
  (void)user;
  std::string action = r.FormValue("action");
  if (action == "snapshot-now") {
    pgSnapshotNow(w, r);
  } else if (action == "snap-task-save") {
    auto cat = i18n::For(deps.kit.reqLang(r));
    std::string err = deps.tasks.save ? deps.tasks.save(r, *cat) : "backup tasks are not available";
    // save returns an error text, empty on success. On an error "new=1" opens the task form again
    // with the message beside it.
    seeOther(w, r,
             err.empty() ? std::string(kSnapTab)
                         : std::string(kSnapTab) + "&new=1&err=" + httpd::QueryEscape(err));
  } else if (action == "snap-task-run") {
    std::string id(base::TrimSpace(r.FormValue("id")));
    // The hook is copied into the job; a missing one is reported as the job's failure rather than
    // as an error of this request.
    auto run = deps.tasks.run;
    auto j = deps.jobs.StartRef("Run PostgreSQL snapshot", kSnapLane,
                                [run, id](job::Job& log) -> base::Result<void> {
                                  if (!run) return base::Err("no such backup task");
                                  return run(id, log);
                                });
    jobResponse(w, r, j->ID, std::string(kSnapTab) + "&job=" + j->ID);
  } else if (action == "snap-task-delete") {
    if (deps.tasks.remove) deps.tasks.remove(std::string(base::TrimSpace(r.FormValue("id"))));
    seeOther(w, r, std::string(kSnapTab));
  } else if (action == "snap-analyze-upload") {
    analyzeUpload(w, r);
  } else if (action == "snap-analyze-server") {
    analyzeServer(w, r);
  } else if (action == "snap-analyze-conn") {
    analyzeConn(w, r);
  } else if (action == "snap-restore-go") {
    restoreGo(w, r);
  } else {
    return false;
  }
  return true;
}

void PGSnapshots::pgSnapshotNow(httpd::ResponseWriter& w, httpd::Request& r) {
  // The form is read here in full, because the job runs after the request has ended.
  model::BackupDest dest =
      backup::parseBackupDest([&r](std::string_view k) { return r.FormValue(k); });
  std::string variant = r.FormValue("variant");
  backup::PassphraseChoice pass =
      backup::backupPassphrase(r.FormValue("encrypt"), r.FormValue("passphrase"));
  auto resolve = deps.tasks.resolve;
  const pg::Snapshots* files = &snaps;
  auto j = deps.jobs.StartRef(
      "Create PostgreSQL snapshot", kSnapLane,
      [resolve, files, dest, variant, pass](job::Job& log) -> base::Result<void> {
        // An unusable passphrase choice ends the job before a destination is contacted, so no
        // snapshot is written with the wrong protection. The message is passed as an argument so
        // that braces in it are not read as a format.
        if (!pass.Message.empty()) return base::Err("{}", pass.Message);
        if (!resolve) return base::Err("backup destinations are not available");
        // Resolved within the job, so a destination that cannot be used shows up as that job's
        // error.
        backupdest::Transport t = TRY(resolve(dest));
        return files->pgSnapshotToDest(*t, 0, pass.Passphrase, variant, log);
      });
  jobResponse(w, r, j->ID, std::string(kSnapTab) + "&job=" + j->ID);
}

void PGSnapshots::pgSnapshotViewData(PGSnapView& v, const std::string& user, httpd::Request& r,
                                     const i18n::Catalog& cat) {
  httpd::Values q = r.URL.Query();
  if (deps.tasks.rows) v.SnapTasks = deps.tasks.rows(cat);
  if (deps.tasks.savedConns) v.SavedConns = deps.tasks.savedConns(user);
  if (deps.tasks.snapshotDirs) v.SnapDirs = deps.tasks.snapshotDirs();
  v.SnapNewDest = backupdest::destForm({});
  v.SnapErr = q.Get("err");
  // "new" wins over "edit" when an address has both, so one form is open at a time.
  if (q.Has("new")) {
    if (deps.tasks.newForm) v.SnapForm = deps.tasks.newForm(user);
  } else if (std::string edit(base::TrimSpace(q.Get("edit"))); !edit.empty()) {
    if (deps.tasks.editForm) v.SnapForm = deps.tasks.editForm(edit, user);
  }
  if (std::string conn(base::TrimSpace(q.Get("rconn"))); !conn.empty()) {
    v.ConnID = conn;
    // The remote folder is listed while the page loads. A failure becomes a message in the view
    // and the rest of the page still renders.
    auto rows = pgConnSnapshots(conn);
    if (rows) {
      v.ConnSnaps = std::move(*rows);
    } else {
      v.ConnErr = rows.error().message();
    }
  }
  // One message, two places: it belongs to the preview when one is open, otherwise to the
  // connection area. There an error from the listing is kept in preference to it.
  std::string rerr = q.Get("rerr");
  if (std::string preview = q.Get("preview"); !preview.empty()) {
    v.RestorePreview = pgAnalyzeSnapshot(preview, q.Get("name"));
    v.RestorePreview->Msg = rerr;
  } else if (v.ConnErr.empty()) {
    v.ConnErr = rerr;
  }
}

// Called before each write into the staging folder, so the folder exists, is private and has been
// pruned by then. An earlier token may therefore name a file that is gone, which pgResolveRef
// reports as no file.
base::Result<std::string> PGSnapshots::stagingDir() const {
  const std::string& dir = snaps.options().uploadDir;
  TRY(base::MkdirAll(dir, 0700));
  // Creating a folder leaves the mode of one that already exists as it was, so the mode is set
  // separately.
  TRY(base::Chmod(dir, 0700));
  backup::pruneUploads(dir);
  return dir;
}

// Gives the path a reference stands for, or nothing when it is malformed or its file is missing.
// The reference comes back from the browser, so it is checked in full on each use.
std::optional<std::string> PGSnapshots::pgResolveRef(std::string_view ref) const {
  struct stat st {};
  if (ref.starts_with("stage:")) {
    std::string_view token = ref.substr(6);
    if (token.empty()) return std::nullopt;
    // The token becomes part of a path. With letters and digits alone, "stage:../x" is refused and
    // the result stays in the staging folder.
    for (char c : token) {
      if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
    }
    std::string path = snaps.options().uploadDir + "/pgsnap-" + std::string(token);
    // lstat looks at the entry itself, so a link is refused even when it points to a regular file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return path;
  }
  if (ref.starts_with("file:")) {
    // A regular file itself: every later open refuses links, and a pipe or device would hold
    // the preview's read.
    std::string path(ref.substr(5));
    if (!path.starts_with("/")) return std::nullopt;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

// Makes a readable staged copy of source and returns its token, to be used as "stage:" plus the
// token. The source is left in place. A caller that has already given out the preview address
// passes its own token; an empty one is replaced by a new random token.
base::Result<std::string> PGSnapshots::pgStageDecrypted(const std::string& source,
                                                        std::string_view passphrase,
                                                        std::string token) const {
  std::string dir = TRY(stagingDir());
  if (token.empty()) token = snapToken();
  std::string target = dir + "/pgsnap-" + token;
  // A source is never read through a link: a file an account placed could point anywhere.
  system::Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.ok()) return base::Err(base::ErrnoError("open " + source));
  // A plain file is copied as it is and a passphrase typed for it is ignored.
  if (!saltedAt(in.get())) {
    TRY(copyInto(in.get(), target));
    return token;
  }
  // Tested before the target is created, so there is nothing to clean up when the passphrase is
  // missing.
  if (base::TrimSpace(passphrase).empty()) {
    return base::Err("this snapshot is encrypted — enter its passphrase");
  }
  system::Fd out(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok()) return base::Err(base::ErrnoError("create " + target));
  backup::FdReader src(in.get());
  backup::FdWriter sink(out.get());
  // Decryption may fail after part of the output is written; the partial file is removed so that
  // its token never resolves.
  if (!backup::opensslEnc(src, sink, passphrase, true)) {
    ::unlink(target.c_str());
    return base::Err("wrong passphrase, or the snapshot is corrupt");
  }
  return token;
}

// Takes over a file this server has just received: raw is gone afterwards whether staging worked
// or not. An encrypted file is decrypted into a second file, a plain one is renamed.
base::Result<std::string> PGSnapshots::stageReceived(const std::string& raw,
                                                     std::string_view passphrase,
                                                     const std::string& token) const {
  // Removes raw on each way out. After the rename below the old name no longer exists and the
  // unlink simply finds nothing.
  struct Gone {
    std::string p;
    ~Gone() { ::unlink(p.c_str()); }
  } gone{raw};
  system::Fd in(::open(raw.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.ok()) return base::Err(base::ErrnoError("open " + raw));
  if (saltedAt(in.get())) return pgStageDecrypted(raw, passphrase, token);
  // A plain file received is its own staged copy: a second copy would need its size again in
  // free space, which a download's limit has left for the rest of the server.
  std::string dir = TRY(stagingDir());
  std::string target = dir + "/pgsnap-" + token;
  // Both callers create raw in the staging folder, so this stays within one file system, where a
  // rename needs no copying. A raw file placed on another file system would make it fail.
  if (::rename(raw.c_str(), target.c_str()) != 0) {
    return base::Err(base::ErrnoError("stage " + raw));
  }
  return token;
}

void PGSnapshots::analyzeUpload(httpd::ResponseWriter& w, httpd::Request& r) {
  if (auto parsed = r.ParseMultipartForm(httpd::kDefaultMultipartMemory); !parsed) {
    return seeOther(w, r, restoreErrURL(parsed.error().message()));
  }
  auto file = r.FormFile("file");
  if (!file || !*file) return seeOther(w, r, restoreErrURL("Choose a snapshot file to verify."));
  auto dir = stagingDir();
  if (!dir) return seeOther(w, r, restoreErrURL(dir.error().message()));
  // The "pgraw-" prefix keeps a half-received file out of reach: pgResolveRef builds names with
  // "pgsnap-", so no token leads to it.
  std::string raw = *dir + "/pgraw-" + snapToken();
  // Covers the exits before stageReceived takes over, such as a full disk during the write.
  // Afterwards the second unlink has nothing left to remove.
  struct Gone {
    std::string p;
    ~Gone() { ::unlink(p.c_str()); }
  } gone{raw};
  {
    // The block closes this descriptor before stageReceived opens the file for reading.
    system::Fd out(::open(raw.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.ok())
      return seeOther(w, r, restoreErrURL(base::ErrnoError("create " + raw).message()));
    UploadReader up(**file);
    backup::FdWriter sink(out.get());
    std::vector<char> buf(256 * 1024);
    for (;;) {
      auto n = up.Read(std::span<char>(buf.data(), buf.size()));
      if (!n) return seeOther(w, r, restoreErrURL(n.error().message()));
      if (*n == 0) break;
      if (auto wrote = sink.Write(std::string_view(buf.data(), *n)); !wrote) {
        return seeOther(w, r, restoreErrURL(wrote.error().message()));
      }
    }
  }
  auto token = stageReceived(raw, r.FormValue("passphrase"), snapToken());
  if (!token) return seeOther(w, r, restoreErrURL(token.error().message()));
  // The upload's own file name goes along for display, while the staged copy is found by its
  // token.
  seeOther(w, r, pgPreviewURL("stage:" + *token, (*file)->Filename));
}

void PGSnapshots::analyzeServer(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string path = base::CleanPath(base::TrimSpace(r.FormValue("path")));
  struct stat st {};
  // lstat rather than stat, so that the link test below sees the link and not its target.
  if (!path.starts_with("/") || ::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return seeOther(w, r, restoreErrURL("Pick a file on the server."));
  }
  // The picker offers the snapshots' own names and the files themselves: a link in a folder an
  // account writes could point anywhere, and a pipe or device is no snapshot.
  if (S_ISLNK(st.st_mode)) {
    return seeOther(w, r,
                    restoreErrURL("That path is a symbolic link — pick the snapshot file itself."));
  }
  // The path begins with a slash, so rfind always finds one: "/srv/pg-full-a.sql.gz" gives
  // "pg-full-a.sql.gz".
  std::string name = path.substr(path.rfind('/') + 1);
  if (!S_ISREG(st.st_mode) || !pg::isPGSnapshotFile(name)) {
    return seeOther(w, r,
                    restoreErrURL("Pick a PostgreSQL snapshot file (pg-full-….sql.gz or "
                                  "pg-infra-….json.gz, .enc when encrypted)."));
  }
  // The preview and the restore read one staged copy: a file in a folder an account writes
  // could be replaced between the two, after the administrator trusted what the preview showed.
  auto token = pgStageDecrypted(path, r.FormValue("passphrase"));
  if (!token) return seeOther(w, r, restoreErrURL(token.error().message()));
  seeOther(w, r, pgPreviewURL("stage:" + *token, name));
}

void PGSnapshots::analyzeConn(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string conn(base::TrimSpace(r.FormValue("conn")));
  std::string name(base::TrimSpace(r.FormValue("name")));
  // The name comes from the form, not from the listing, and is passed on to the download, so a
  // name such as "../x" is stopped here. The reply keeps "rconn", which leaves the connection's
  // listing open.
  if (!plainFileName(name)) {
    return seeOther(w, r,
                    std::string(kRestoreTab) + "&rconn=" + httpd::QueryEscape(conn) +
                        "&rerr=" + httpd::QueryEscape("Pick a file to verify."));
  }
  auto dir = stagingDir();
  if (!dir) return seeOther(w, r, restoreErrURL(dir.error().message()));
  std::string raw = *dir + "/pgraw-" + snapToken();
  // Chosen before the job starts, because the preview address is part of the reply below. The
  // address has a file behind it once the job has staged the download under this token.
  std::string staged = snapToken();
  std::string passphrase = r.FormValue("passphrase");
  // The job holds this page object by pointer, so the object must outlive the jobs it starts.
  const PGSnapshots* self = this;
  auto j = deps.jobs.StartRef(
      "Verify PostgreSQL snapshot", kSnapLane,
      [self, conn, name, raw, staged, passphrase](job::Job& log) -> base::Result<void> {
        snapLog(log, fmt::format("==> downloading {} …", printable(name)));
        // Until stageReceived owns the raw file, a failed download has to remove its own remains
        // here.
        auto got = self->pgConnDownload(conn, name, raw, log);
        if (!got) {
          ::unlink(raw.c_str());
          return got;
        }
        auto token = self->stageReceived(raw, passphrase, staged);
        if (!token) return base::Err(token.error());
        snapLog(log, "==> downloaded — verifying…");
        return {};
      });
  jobResponseURL(w, r, j->ID, pgPreviewURL("stage:" + staged, name));
}

// Checks the file and the administrator's consent within the request, where a refusal can lead
// back to the preview, then leaves the restore to a job.
void PGSnapshots::restoreGo(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string ref = r.FormValue("ref");
  std::string name = r.FormValue("name");
  auto path = pgResolveRef(ref);
  if (!path) return seeOther(w, r, restoreErrURL("Snapshot file not found — pick it again."));
  std::string preview = pgPreviewURL(ref, name);
  // Classified anew from the file; the kind shown in the preview is not taken from the form.
  pg::pgSnapMeta m = snaps.pgVerifyAndClassify(*path);
  if (!m.Restorable) {
    return seeOther(w, r,
                    preview + "&rerr=" +
                        httpd::QueryEscape("This file can't be restored as a cluster snapshot."));
  }
  bool trusted = r.FormValue("trust") == "on";
  // Consent is needed for a file that is not verified and for one the preview flagged. "blocked"
  // is the form's word for the latter; without the tick the job scans the file itself, so leaving
  // that field out does not skip the check.
  if ((m.Verify != "verified" || r.FormValue("blocked") == "1") && !trusted) {
    return seeOther(w, r,
                    preview + "&rerr=" +
                        httpd::QueryEscape("Tick “I trust this file” to restore an unverified or "
                                           "flagged snapshot."));
  }
  // Decides who owns the file: a staged copy is used up by the restore, a "file:" reference names
  // a file that must remain.
  bool staged = ref.starts_with("stage:");
  const PGSnapshots* self = this;
  std::string source = *path;
  auto j = deps.jobs.StartRef(
      "Restore PostgreSQL snapshot", kSnapLane,
      [self, source, staged, trusted, name](job::Job& log) -> base::Result<void> {
        // The staged copy goes when the job ends; a file on the server is copied into the
        // staging area first, so that what was checked is what runs.
        std::string work = source;
        // An empty path means nothing to remove. For a file on the server it stays empty until the
        // private copy exists, so the original is never deleted.
        struct Gone {
          std::string p;
          ~Gone() {
            if (!p.empty()) ::unlink(p.c_str());
          }
        } gone{staged ? source : ""};
        snapLog(log, "==> restoring " + printable(name));
        if (!staged) {
          auto dir = self->stagingDir();
          if (!dir) return base::Err(dir.error());
          system::Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
          if (!in.ok()) return base::Err(base::ErrnoError("open " + source));
          work = *dir + "/pgsnap-" + snapToken();
          // copyInto removes its own partial file on failure, so the guard takes the path after
          // the copy has succeeded.
          TRY(copyInto(in.get(), work));
          gone.p = work;
        }
        if (!trusted) {
          // Without the tick only a verified snapshot without findings restores: checked again
          // on the very copy that runs.
          pg::pgSnapMeta now = self->snaps.pgVerifyAndClassify(work);
          bool blocked = false;
          // Only the full variant is an SQL dump that scanClusterDump can read; for other variants
          // the verification result alone decides.
          if (now.Variant == "full") {
            system::Fd fd(::open(work.c_str(), O_RDONLY | O_CLOEXEC));
            backup::FdReader file(fd.get());
            db::MaybeGunzipReader body(&file);
            blocked = pg::scanClusterDump(body).blocked;
          }
          // Stops before the cluster is touched; the guard above still removes the work file.
          if (now.Verify != "verified" || blocked) {
            return base::Err(
                "the snapshot is no longer verified or is flagged — open its preview again");
          }
        }
        TRY(self->snaps.pgRestoreFromFile(work, "", log));
        snapLog(log, "==> restore complete");
        return {};
      });
  jobResponse(w, r, j->ID, std::string(kRestoreTab) + "&job=" + j->ID);
}

// Describes a file for the restore tab and changes nothing. Trouble is reported in Err with the
// fields found so far, so a refused file still shows its name, size and kind.
PGRestoreView PGSnapshots::pgAnalyzeSnapshot(std::string_view ref, std::string_view name) const {
  PGRestoreView v;
  v.Ref = ref;
  v.Name = name;
  auto path = pgResolveRef(ref);
  if (!path) {
    v.Err = "Snapshot file not found — it may have expired. Pick it again.";
    return v;
  }
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) v.Size = base::humanBytes(st.st_size);
  pg::pgSnapMeta m = snaps.pgVerifyAndClassify(*path);
  v.Kind = m.Kind;
  v.Verify = m.Verify;
  v.Restorable = m.Restorable;
  // The file name gives a first guess at host and time; what the snapshot itself records replaces
  // it, since a file can be renamed.
  std::tie(v.Host, v.When) = pg::pgParseSnapName(name);
  if (!m.Host.empty()) v.Host = m.Host;
  if (!m.Ts.empty()) v.When = m.Ts;
  if (!m.Restorable) {
    if (m.Variant == "userdump") {
      v.Variant = "User database backup";
      v.Err =
          "This is a single account database backup, not a cluster snapshot — restore it from "
          "that account's SQL UI (Import), not here.";
    } else {
      v.Variant = "Unknown";
      v.Err = "This file isn't a recognized PostgreSQL snapshot.";
    }
    return v;
  }
  system::Fd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    v.Err = base::ErrnoError("open " + *path).message();
    return v;
  }
  backup::FdReader file(fd.get());
  db::MaybeGunzipReader body(&file);
  if (m.Variant == "infra") {
    v.Variant = "No user data";
    auto doc = pg::parseInfra(body);
    if (!doc) {
      v.Err = "Not a valid infrastructure snapshot: " + doc.error().message();
      return v;
    }
    for (const pg::pgInfraAccount& a : doc->accounts) {
      v.Accounts.push_back(a.owner);
      // The full role name is the owner, an underscore and the login: owner "anna" with login
      // "app" is listed as "anna_app".
      for (const pg::BackupRole& role : a.roles) v.Roles.push_back(a.owner + "_" + role.Login);
    }
  } else {
    v.Variant = "Full";
    pg::ClusterDumpScan scan = pg::scanClusterDump(body);
    // Either sign is enough to accept the dump: a header without a version passes, and so does a
    // version without a header.
    if (!scan.sawHeader && scan.version.empty()) {
      v.Err = "This file doesn't look like a PostgreSQL cluster dump.";
      return v;
    }
    v.Databases = std::move(scan.databases);
    v.Roles = std::move(scan.roles);
    v.Warnings = std::move(scan.warnings);
    v.Blocked = scan.blocked;
    v.Version = scan.version;
    auto [rec, installed] = deps.pg.Installed();
    // A warning and not a refusal: a dump of "15" on a cluster of "16" can still be restored.
    // Nothing is compared when no cluster is installed or the dump names no version.
    if (installed && !scan.version.empty() && scan.version != rec.Major) {
      v.VersionWarn = "This snapshot is from PostgreSQL " + scan.version +
                      ", but the running cluster is " + rec.Major +
                      " — a full restore across majors can fail or misbehave.";
    }
  }
  // The same rule restoreGo applies: verified without findings needs no tick, verified but flagged
  // needs one, and an unverified file needs one even when the scan found nothing.
  v.RequireTrust = m.Verify == "verified" ? v.Blocked : true;
  return v;
}

// Lists the snapshots of a saved connection. A failure to resolve or to list is returned as the
// error, so an empty result means the folder holds no snapshot.
base::Result<std::vector<PGConnSnapRow>> PGSnapshots::pgConnSnapshots(
    const std::string& conn) const {
  if (!deps.tasks.resolve) return base::Err("saved connection not found");
  model::BackupDest saved;
  // A destination that carries just the connection's ID; resolve turns it into a transport.
  saved.Type = "saved";
  saved.ConnID = conn;
  backupdest::Transport t = TRY(deps.tasks.resolve(saved));
  std::vector<std::string> names = TRY(t->list("pg-"));
  std::vector<PGConnSnapRow> rows;
  for (const std::string& n : names) {
    // The prefix "pg-" is a coarse filter and other files may share it; the name check leaves the
    // snapshots.
    if (!pg::isPGSnapshotFile(n)) continue;
    std::string lower = base::ToLower(n);
    // Judged by name, without downloading: "pg-infra-a.json.gz.enc" is listed as "No user data"
    // and encrypted, "pg-full-a.sql.gz" as "Full" and not encrypted.
    rows.push_back({.Name = n,
                    .Variant = lower.starts_with("pg-infra-") ? "No user data" : "Full",
                    .Enc = lower.ends_with(".enc")});
  }
  return rows;
}

base::Result<void> PGSnapshots::pgConnDownload(const std::string& conn, const std::string& name,
                                               const std::string& localPath,
                                               base::Writer& log) const {
  if (!deps.tasks.download) return base::Err("connection not found");
  return deps.tasks.download(conn, name, localPath, log);
}

}  // namespace panel::server
