/*
 * Takes a restore request from a named archive to an analysis view, a dry-run plan or a running
 * job. Analyses funnel into analyzeByKind, which decrypts first, reads the manifest's kind next
 * and only then asks the engine, because both later steps need the plain file. Restores and dry
 * runs go through openArchiveRef instead and work on an open descriptor held by a shared pointer,
 * so the archive stays readable for as long as an Opened or a job keeps a copy. Nothing is
 * remembered between requests except files in the upload area; the form sends the reference back
 * each time. Failures come back as message text in the result structs, and the free functions at
 * the top turn engine views into template data.
 */
#include "internal/server/backups/restore_tab.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/backup/crypt.h"
#include "internal/backup/fdstream.h"
#include "internal/backup/homearchives.h"
#include "internal/backup/manifest.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/job/manager.h"
#include "internal/restore/accounthold.h"
#include "internal/system/dirfd.h"

namespace panel::server {

namespace {

std::string restoreFormText(httpd::Request& r, std::string_view name) {
  return std::string(base::TrimSpace(r.FormValue(name)));
}

// Values are trimmed and blank ones dropped, while order and duplicates stay: " a ", "" and "b"
// give "a" and "b". An absent field gives an empty list.
std::vector<std::string> restoreFormList(httpd::Request& r, std::string_view name) {
  (void)r.FormValue(name);  // parses the body on demand
  std::vector<std::string> out;
  // The body's and the query's: a dry run's plan is reached again by its address.
  if (const std::vector<std::string>* vs = r.Form.Find(name))
    for (const std::string& v : *vs)
      if (!base::TrimSpace(v).empty()) out.emplace_back(base::TrimSpace(v));
  return out;
}

// Also used on references: "file:/srv/b.tar.gz" gives "b.tar.gz", while "upload:ab" has no slash
// and comes back whole.
std::string restoreBaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Copies an uploaded file into a new file of the upload area: "" or the error text.
std::string restoreCopyUpload(const httpd::FileHeader& file, const std::string& path) {
  // O_EXCL makes an existing path an error instead of overwriting it, and mode 0600 keeps the
  // upload readable by the panel's own user only.
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return base::ErrnoError("open " + path).message();
  backup::FdWriter sink(out);
  base::Result<void> copied;
  // An upload without a temporary file is held in memory and written in one go; otherwise the
  // temporary file is copied in pieces of at most 1 MiB (1 << 20 bytes).
  if (file.tmpPath.empty()) {
    copied = sink.Write(file.content);
  } else if (int in = ::open(file.tmpPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); in < 0) {
    copied = base::Err(base::ErrnoError("open upload"));
  } else {
    backup::FdReader src(in);
    std::vector<char> buf(1 << 20);
    for (;;) {
      auto n = src.Read(std::span<char>(buf.data(), buf.size()));
      if (!n) {
        copied = base::Err(n.error());
        break;
      }
      // A read of zero bytes is the end of the file, and the only way out of the loop that leaves
      // copied without an error.
      if (*n == 0) break;
      // The assignment inside the condition is deliberate: it keeps the write's error for the
      // report after the loop.
      if (copied = sink.Write(std::string_view(buf.data(), *n)); !copied) break;
    }
    ::close(in);
  }
  // close can report a write that failed late, so its result counts too. It stands on the left of
  // && so that it runs even after a failed copy, and the earlier error is then the one kept.
  if (::close(out) != 0 && copied) copied = base::Err(base::ErrnoError("close " + path));
  // A partial file is removed, so a path that was copied without error is the only kind left
  // behind.
  if (!copied) {
    ::unlink(path.c_str());
    return "Upload failed: " + copied.error().message();
  }
  return "";
}

tmpl::Value restoreTextList(const std::vector<std::string>& v) {
  return tmpl::List(v.begin(), v.end());
}

tmpl::Value restoreFindingsValue(const std::vector<restore::compatFinding>& fs) {
  tmpl::List out;
  for (const restore::compatFinding& f : fs)
    out.push_back(
        tmpl::Map{{"Level", f.level}, {"Key", f.key}, {"Title", f.title}, {"Detail", f.detail}});
  return out;
}

tmpl::Value restoreItemsValue(const std::vector<restore::RestoreItem>& items) {
  tmpl::List out;
  for (const restore::RestoreItem& it : items)
    out.push_back(tmpl::Map{{"Kind", it.Kind},
                            {"Name", it.Name},
                            {"Size", it.Size},
                            {"Meta", it.Meta},
                            {"Domain", it.Domain},
                            {"HasTLS", it.HasTLS},
                            {"Zone", it.Zone},
                            {"DBs", restoreTextList(it.DBs)},
                            {"Owned", it.Owned},
                            {"ConflictOwner", it.ConflictOwner}});
  return out;
}

}  // namespace

tmpl::Value restoreViewValue(const restore::RestoreAnalysisView& v) {
  tmpl::List conflicts, renames;
  for (const restore::RestoreConflict& c : v.Conflicts)
    conflicts.push_back(tmpl::Map{{"Domain", c.Domain}, {"Kind", c.Kind}, {"Owner", c.Owner}});
  // The pairs become maps with named fields, which the template can address as From and To.
  for (const auto& [from, to] : v.DBRenames)
    renames.push_back(tmpl::Map{{"From", from}, {"To", to}});
  return tmpl::Map{{"Ref", v.Ref},
                   {"Account", v.Account},
                   {"Created", v.Created},
                   {"SourceHost", v.SourceHost},
                   {"ArchiveMB", v.ArchiveMB},
                   {"Databases", restoreTextList(v.Databases)},
                   {"Zones", restoreTextList(v.Zones)},
                   {"UserExists", v.UserExists},
                   {"PlanName", v.PlanName},
                   {"PlanExists", v.PlanExists},
                   {"Plans", restoreTextList(v.Plans)},
                   {"Accounts", restoreTextList(v.Accounts)},
                   {"MissingPHP", restoreTextList(v.MissingPHP)},
                   {"MissingIPs", restoreTextList(v.MissingIPs)},
                   {"DBEngine", v.DBEngine},
                   {"Notes", restoreTextList(v.Notes)},
                   {"Compat", restoreFindingsValue(v.Compat)},
                   {"CleanMode", v.CleanMode},
                   {"AllowOverride", v.AllowOverride},
                   {"Conflicts", std::move(conflicts)},
                   {"DBRenames", std::move(renames)},
                   {"Blocked", v.Blocked},
                   {"HasItems", v.HasItems},
                   {"SiteItems", restoreItemsValue(v.SiteItems)},
                   {"MailItems", restoreItemsValue(v.MailItems)},
                   {"ForwardItems", restoreItemsValue(v.ForwardItems)},
                   {"DBItems", restoreItemsValue(v.DBItems)},
                   {"PGDBItems", restoreItemsValue(v.PGDBItems)},
                   {"ZoneItems", restoreItemsValue(v.ZoneItems)},
                   {"FTPItems", restoreItemsValue(v.FTPItems)}};
}

tmpl::Value restorePlanValue(const restore::RestorePlanView& p) {
  tmpl::List steps;
  for (const restore::RestorePlanStep& s : p.Steps)
    steps.push_back(tmpl::Map{{"Label", s.Label},
                              {"Detail", s.Detail},
                              {"Skip", s.Skip},
                              {"Warn", s.Warn},
                              {"Sub", s.Sub}});
  tmpl::List choices;
  // Stays set once one "override" pair holds "1". A blocked account plan with that pair gets
  // CanRestore true; the same plan without it gets false, and so does a plan with no choices at
  // all, blocked or not.
  bool override = false;
  for (const auto& [name, value] : p.Choices) {
    choices.push_back(tmpl::Map{{"Name", name}, {"Value", value}});
    override |= name == "override" && value == "1";
  }
  // An account's plan leads to its restore with the same choices, unless the restore would be
  // refused as it stands.
  bool canRestore = !p.Choices.empty() && p.Kind == "account" && (!p.Blocked || override);
  return tmpl::Map{{"Kind", p.Kind},
                   {"Title", p.Title},
                   {"Meta", p.Meta},
                   {"Ref", p.Ref},
                   {"Steps", std::move(steps)},
                   {"Warnings", restoreTextList(p.Warnings)},
                   {"Compat", restoreFindingsValue(p.Compat)},
                   {"Blocked", p.Blocked},
                   {"Full", p.Full},
                   {"BackURL", p.BackURL},
                   {"Choices", std::move(choices)},
                   {"CanRestore", canRestore}};
}

// Fields sent several times keep all their values: two "sel_site" entries stay two entries.
httpd::Values restoreChoices(httpd::Request& r) {
  (void)r.FormValue("ref");  // parses the body on demand
  httpd::Values v;
  for (const auto& [name, values] : r.Form.Map()) {
    // "plan" is left out because restorePlanURL appends its own marker, and "tab" because it is
    // set below to one fixed value, whatever the request carried.
    if (name == "csrf" || name == "action" || name == "plan" || name == "tab") continue;
    for (const std::string& value : values) v.Add(name, value);
  }
  v.Set("tab", "restore");
  return v;
}

// The "&" relies on choices not being empty, which restoreChoices ensures by setting "tab". With
// that entry alone, page "/app/backups" gives "/app/backups?tab=restore&plan=1".
std::string restorePlanURL(std::string_view page, const httpd::Values& choices) {
  return std::string(page) + "?" + choices.Encode() + "&plan=1";
}

// Replaces earlier choices and flattens the lists: "sel_db" with values a and b becomes the pairs
// (sel_db, a) and (sel_db, b), one for each form field to send back.
void setPlanChoices(restore::RestorePlanView& p, const httpd::Values& choices) {
  p.Choices.clear();
  for (const auto& [name, values] : choices.Map())
    for (const std::string& value : values) p.Choices.emplace_back(name, value);
}

// TRY returns the inspection's error to the caller; analyzeByKind takes that error as the sign of
// a foreign file, not as a final failure.
base::Result<std::string> RestoreTab::archiveKind(const std::string& path) const {
  backup::Manifest m = TRY(backup::InspectManifestFile(path));
  return m.Kind;
}

// Called once the manifest could not be read. The snapshot test comes first because it alone
// yields a link; the dump test goes by name only, and the last message covers the rest.
ForeignFile RestoreTab::analyzeForeignFile(const std::string& path,
                                           const std::string& fileName) const {
  // The callback is optional, and calling an empty std::function would throw.
  if (deps.pgSnapshotLink) {
    std::string label = base::TrimSpace(fileName).empty() ? restoreBaseName(path) : fileName;
    if (std::string link = deps.pgSnapshotLink(path, "file:" + path, label); !link.empty())
      return {.Link = link,
              .Message =
                  "This is a PostgreSQL cluster snapshot — restore it from PostgreSQL → "
                  "Restore."};
  }
  // Both names are tried because an upload is stored under a random token, so only fileName still
  // tells what the user called it.
  if (restore::isSQLDumpName(fileName) || restore::isSQLDumpName(path))
    return {.Message =
                "This looks like a single database dump, not a panel backup. Import it "
                "into one database from the MySQL or PostgreSQL UI."};
  return {.Message = "This file isn't a valid backup archive."};
}

// Each exit fills one outcome: a message (with NeedPass when the passphrase can be tried again), a
// foreign file's link and message, another kind's result, or the account view. Tab is left for the
// caller to set.
KindAnalysis RestoreTab::analyzeByKind(const std::string& path, const std::string& ref,
                                       const std::string& target, std::string_view passphrase,
                                       const std::string& fileName,
                                       const std::string& owner) const {
  KindAnalysis out;
  // From here on prep.Path and prep.Ref replace the arguments, since decryption may have produced
  // another file. Passing the old ones further would lead later steps back to the encrypted
  // archive.
  backup::PreparedArchive prep =
      backup::prepArchiveForRestore(path, ref, passphrase, deps.uploadDir, owner);
  // A non-empty message is the failure signal; Retry tells a passphrase problem from one that
  // asking again would not cure.
  if (!prep.Message.empty()) {
    out.Err = prep.Message;
    out.NeedPass = prep.Retry;
    return out;
  }
  auto kind = archiveKind(prep.Path);
  if (!kind) {
    ForeignFile f = analyzeForeignFile(prep.Path, fileName);
    out.Redirect = f.Link;
    out.Err = f.Message;
    return out;
  }
  // System and full-server archives belong to the server archives' own step.
  if (*kind == "system" || *kind == "full") {
    // A kind with no entry, or with an empty function as its entry, falls through to the message
    // below.
    if (auto h = deps.kindHandlers.find(*kind); h != deps.kindHandlers.end() && h->second)
      return h->second(prep.Path, prep.Ref);
    out.Err =
        "That's a system backup — it's restored by an administrator on the Backups → System "
        "backup tab.";
    return out;
  }
  // Every kind other than "system" and "full" arrives here, so a new kind needs its own branch
  // above or it is analysed as an account archive.
  auto report = deps.engine.analyzeRestore(prep.Path, target);
  if (!report) {
    out.Err = report.error().message();
    return out;
  }
  // The view carries the prepared archive's reference, which the form sends back, so the restore
  // finds the same file that was analysed.
  out.Restore = deps.engine.buildRestoreView(*report, prep.Ref);
  return out;
}

// The checks run from cheap to costly: the field, the file name, the upload directory, then the
// copy and the analysis. Nothing is written to the upload area for a request that fails the first
// two.
KindAnalysis RestoreTab::analyzeUpload(httpd::Request& r) const {
  KindAnalysis out;
  // Past the memory threshold an upload spills to a temporary file: never held whole.
  base::Ignore(r.ParseMultipartForm(httpd::kDefaultMultipartMemory));
  auto file = r.FormFile("archive");
  // Three cases count as no file: the lookup failed, it gave a null pointer, or the name is empty,
  // as when a browser submits the form with nothing chosen. A parse error ignored above also ends
  // here when it leaves no file.
  if (!file || !*file || (*file)->Filename.empty()) {
    out.Err = "Choose a .tar.gz backup to upload.";
    return out;
  }
  std::string name = (*file)->Filename;
  if (!backup::isBackupArchive(name)) {
    out.Err = "Upload a .tar.gz backup archive.";
    return out;
  }
  if (auto made = base::MkdirAll(deps.uploadDir, 0700); !made) {
    out.Err = made.error().message();
    return out;
  }
  backup::pruneUploads(deps.uploadDir);
  // 16 random bytes become 32 hex digits. The token names both the file and the "upload:"
  // reference, and the user's file name never becomes part of the path.
  std::string token = base::HexEncode(base::RandomBytes(16));
  std::string path = deps.uploadDir + "/" + token + ".tar.gz";
  if (std::string err = restoreCopyUpload(**file, path); !err.empty()) {
    out.Err = err;
    return out;
  }
  // The target is empty, so the archive's own account is used. A passphrase failure sets Err as
  // well, so the cleanup below removes the upload and the user has to send the file again.
  out = analyzeByKind(path, "upload:" + token, "", r.PostFormValue("passphrase"), name);
  // A failed analysis leaves nothing behind; a snapshot stays for the page it leads to.
  if (!out.Err.empty() && out.Redirect.empty()) ::unlink(path.c_str());
  return out;
}

KindAnalysis RestoreTab::backupDLAnalyze(httpd::Request& r, const std::string& id) const {
  KindAnalysis out;
  out.Tab = "restore";
  std::string ref = "upload:" + id;
  auto path = deps.homes.resolveArchiveRef(ref, "", true);
  if (!path) {
    out.Err = "Downloaded archive not found (it may have expired — try again).";
    return out;
  }
  // Decryption is done here, ahead of analyzeByKind, because only this method knows the id that
  // NeedPassRef must carry. The call further down then gets the prepared file and needs no
  // passphrase.
  backup::PreparedArchive prep =
      backup::prepArchiveForRestore(*path, ref, r.FormValue("passphrase"), deps.uploadDir);
  if (!prep.Message.empty()) {
    out.Err = prep.Message;
    if (prep.Retry) out.NeedPassRef = id;
    return out;
  }
  KindAnalysis got = analyzeByKind(prep.Path, prep.Ref, "", "", restoreBaseName(prep.Path));
  // A snapshot's page is not followed from here: its message stands.
  got.Redirect.clear();
  got.Tab = "restore";
  return got;
}

// AsUser, PlanMap and Override are not read here; callers that need them set them afterwards.
restore::RestoreOptions RestoreTab::readRestoreForm(httpd::Request& r) {
  restore::RestoreOptions o;
  o.CleanMode = restore::normalCleanMode(restoreFormText(r, "clean_mode"));
  o.ItemClean = restore::parseItemClean(restoreFormList(r, "item_clean"));
  // A missing or unknown scope means a full restore, and any "sel_" fields sent along with it are
  // then ignored.
  o.Full = restoreFormText(r, "scope") != "components";
  if (!o.Full) {
    o.Sel.Sites = restoreFormList(r, "sel_site");
    o.Sel.Mailboxes = restoreFormList(r, "sel_mailbox");
    o.Sel.Forwards = restoreFormList(r, "sel_forward");
    o.Sel.Databases = restoreFormList(r, "sel_db");
    o.Sel.PGDatabases = restoreFormList(r, "sel_pgdb");
    o.Sel.Zones = restoreFormList(r, "sel_zone");
    o.Sel.FTP = restoreFormList(r, "sel_ftp");
  }
  return o;
}

std::optional<RestoreTab::Opened> RestoreTab::openStored(std::string_view user,
                                                         std::string_view file) const {
  auto fd = deps.homes.openBackupFile(user, file);
  if (!fd) return std::nullopt;
  // Shared ownership lets copies of Opened and a queued job use one descriptor, which closes when
  // the last of them goes.
  auto held = std::make_shared<system::Fd>(std::move(*fd));
  // For descriptor 7 the path is "/proc/self/fd/7". It has meaning only inside this process and
  // while fd is held, so the two must be kept together.
  return Opened{.fd = held, .path = "/proc/self/fd/" + std::to_string(held->get())};
}

std::optional<RestoreTab::Opened> RestoreTab::openArchiveRef(std::string_view ref,
                                                             std::string_view owner,
                                                             bool allowAll) const {
  if (ref.starts_with("stored:")) {
    std::string_view rest = ref.substr(7);
    // Splits at the first colon: "stored:bob:a.tar.gz" gives user "bob" and file "a.tar.gz", and
    // any further colon belongs to the file name. Without a colon the reference is refused.
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view user = rest.substr(0, colon);
    // The user comes from the reference itself, so it is compared with the owner before anything
    // is opened.
    if (!allowAll && user != owner) return std::nullopt;
    return openStored(user, rest.substr(colon + 1));
  }
  auto path = deps.homes.resolveArchiveRef(ref, owner, allowAll);
  if (!path) return std::nullopt;
  auto held =
      std::make_shared<system::Fd>(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // The check is made on the open descriptor, not the path, so it describes the very file that
  // will be read. Directories and other non-regular files are refused.
  struct stat st {};
  if (!held->ok() || ::fstat(held->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Opened{.fd = held, .path = "/proc/self/fd/" + std::to_string(held->get())};
}

// err is written only when nothing is returned.
std::optional<RestoreTab::Opened> RestoreTab::openedForRestore(const Opened& archive,
                                                               std::string_view passphrase,
                                                               const std::string& owner,
                                                               std::string& err) const {
  // A plain archive is returned as a copy that shares the same descriptor.
  if (!backup::IsEncryptedFile(archive.path)) return archive;
  backup::PreparedArchive prep =
      backup::prepArchiveForRestore(archive.path, "", passphrase, deps.uploadDir, owner);
  if (!prep.Message.empty()) {
    err = prep.Message;
    return std::nullopt;
  }
  // The decrypted copy is opened through its new reference, which gives it a descriptor of its
  // own. An empty owner stands for an administrator and lifts the ownership rule.
  auto opened = openArchiveRef(prep.Ref, owner, owner.empty());
  if (!opened) err = std::string(kArchiveGone);
  return opened;
}

RestoreStarted RestoreTab::startRestoreJob(const std::string& title, const Opened& archive,
                                           const std::string& owner,
                                           restore::RestoreOptions opts) const {
  // Refused at once while the account is being restored or migrated into; the engine holds the
  // account itself, and finds the target in the archive when the form names none.
  if (std::string busy = restore::AccountBusy(opts.AsUser); !opts.AsUser.empty() && !busy.empty())
    return {.Err = busy};
  // The job reads the archive opened now, whenever its turn comes.
  restore::Engine* engine = &deps.engine;
  // The captured fd keeps the archive open after the request has ended. The engine is captured by
  // pointer and this is not captured, so the engine must outlive the jobs while the RestoreTab
  // need not.
  job::Work work = [engine, fd = archive.fd, opts = std::move(opts)](job::Job& log) {
    return engine->restoreAccount(fd->get(), log, opts);
  };
  auto j = owner.empty() ? deps.jobs.StartRef(title, kRestoreLane, std::move(work))
                         : deps.jobs.StartOwned(title, owner, std::move(work));
  return {.Job = j->ID};
}

RestoreStarted RestoreTab::startRestore(httpd::Request& r) const {
  auto opened = openArchiveRef(restoreFormText(r, "ref"), "", true);
  if (!opened) return {.Err = kArchiveGone};
  std::string err;
  auto archive = openedForRestore(*opened, r.FormValue("passphrase"), "", err);
  if (!archive) return {.Err = err};
  restore::RestoreOptions opts = readRestoreForm(r);
  opts.AsUser = restoreFormText(r, "target");
  opts.PlanMap = restoreFormText(r, "plan_map");
  opts.Override = r.FormValue("override") == "1";
  // A "components" restore with nothing ticked is refused before the analysis and before a job
  // exists.
  if (!opts.Full && !opts.Sel.any()) return {.Err = kNothingSelected};
  // With override the analysis is skipped altogether, since its only use here is to refuse a
  // blocked restore.
  if (!opts.Override) {
    // A failed analysis does not stop the start: the engine makes its own checks.
    if (auto rep = deps.engine.analyzeRestore(archive->fd->get(), opts.AsUser);
        rep && rep->Blocked())
      return {.Err =
                  "Restore blocked — resolve the flagged compatibility issues, or enable "
                  "override."};
  }
  std::string title = opts.AsUser.empty() ? "Restore account" : "Restore → " + opts.AsUser;
  return startRestoreJob(title, *archive, "", std::move(opts));
}

KindAnalysis RestoreTab::analyzeRef(const std::string& ref) const {
  auto archive = openArchiveRef(ref, "", true);
  if (!archive) return {.Err = kArchiveGone, .Tab = "restore"};
  // archive has to stay in scope during this call because its path names the open descriptor. The
  // label comes from ref, as the descriptor path would end in a bare number.
  KindAnalysis got = analyzeByKind(archive->path, ref, "", "", restoreBaseName(ref));
  got.Tab = "restore";
  return got;
}

// The form's override is not put into the options; it travels in the plan's choices, where
// restorePlanValue reads it.
RestoreDryRun RestoreTab::backupDryrunPlan(httpd::Request& r) const {
  RestoreDryRun out;
  out.Tab = "restore";
  std::string ref = restoreFormText(r, "ref");
  auto archive = openArchiveRef(ref, "", true);
  if (!archive) {
    out.Err = kArchiveGone;
    return out;
  }
  restore::RestoreOptions opts = readRestoreForm(r);
  opts.AsUser = restoreFormText(r, "target");
  opts.PlanMap = restoreFormText(r, "plan_map");
  auto plan = deps.engine.buildRestorePlan(archive->path, opts);
  if (!plan) {
    out.Err = plan.error().message();
    return out;
  }
  // The engine was given only the descriptor's path, so the reference is filled in here from the
  // form.
  plan->Ref = ref;
  plan->BackURL = "/app/backups?tab=restore";
  setPlanChoices(*plan, restoreChoices(r));
  out.Plan = std::move(*plan);
  return out;
}

}  // namespace panel::server
