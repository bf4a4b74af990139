/*
 * Restores several account archives in one job. Uploaded files are stored under tokens, and each
 * is analysed into a row of the form; the form sends back the rows' references with one set of
 * fields per reference. batchUnits turns those fields into work for both the preview and the real
 * restore, so the two read the choices alike. References are resolved to paths anew at each step,
 * as an upload may have gone in the meantime. Where no analyser, planner or restorer is set, each
 * archive gets an error instead.
 */
#include "internal/server/backups/batchrestore.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/backup/crypt.h"
#include "internal/backup/fdstream.h"
#include "internal/backup/homearchives.h"
#include "internal/backup/manifest.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/job/manager.h"
#include "internal/system/dirfd.h"

namespace panel::server {

namespace {

// Every value of a form field, in form order.
std::vector<std::string> batchFormValues(httpd::Request& r, std::string_view name) {
  (void)r.FormValue(name);
  if (const auto* vals = r.Form.Find(name)) return *vals;
  if (r.MultipartForm) {
    if (auto it = r.MultipartForm->Value.find(name); it != r.MultipartForm->Value.end()) {
      return it->second;
    }
  }
  return {};
}

// The row is passed by value and returned, so its Ref survives while the account, the default
// action and the findings are replaced.
BatchRestoreRow blockedRow(BatchRestoreRow row, std::string account, std::string title,
                           std::string detail) {
  row.Account = std::move(account);
  row.Blocked = true;
  row.DefaultAction = "skip";
  row.Findings = {{.Level = "block", .Title = std::move(title), .Detail = std::move(detail)}};
  return row;
}

// Copies the uploaded file's bytes into fd: from its spill file when it has one.
base::Result<void> copyUpload(const httpd::FileHeader& file, int fd) {
  backup::FdWriter out(fd);
  if (file.tmpPath.empty()) return out.Write(file.content);
  system::Fd in(::open(file.tmpPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return base::Err(base::ErrnoError("open upload"));
  backup::FdReader reader(in.get());
  // Copies 64 KiB at a time, so a large upload is never held in memory whole. A read of 0 bytes is
  // the end of the file.
  std::vector<char> buf(1 << 16);
  for (;;) {
    size_t n = TRY(reader.Read(buf));
    if (n == 0) return {};
    TRY(out.Write(std::string_view(buf.data(), n)));
  }
}

}  // namespace

std::string BatchRestore::saveBatchUpload(const std::string& dir,
                                          const httpd::FileHeader& file) const {
  if (!backup::isBackupArchive(file.Filename) || !deps.token) return "";
  std::string token = deps.token();
  // The name the browser sent decides only whether the file is taken at all. The path is built
  // from the token, so nothing in that name can lead out of the directory.
  std::string path = dir + "/" + token + ".tar.gz";
  // O_EXCL makes the call fail if the name exists, and O_NOFOLLOW if it is a symbolic link, so no
  // other file is ever overwritten. An empty string, not an error, tells the caller that the file
  // was not stored.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return "";
  auto copied = copyUpload(file, fd);
  // Closed even when the copy failed, and before the result is judged, because a write error may
  // show up only at close. Either failure removes the partial file.
  bool closed = ::close(fd) == 0;
  if (!copied || !closed) {
    ::unlink(path.c_str());
    return "";
  }
  return "upload:" + token;
}

std::pair<std::optional<BatchRestoreView>, std::string> BatchRestore::analyzeBatchUpload(
    httpd::Request& r) {
  if (!r.ParseMultipartForm(64 << 20) || !r.MultipartForm) {
    return {std::nullopt, "Could not read the upload."};
  }
  auto it = r.MultipartForm->File.find("archives");
  if (it == r.MultipartForm->File.end() || it->second.empty()) {
    return {std::nullopt, "Choose one or more .tar.gz account backups."};
  }
  // The mode is set separately because a directory that exists already keeps the one it has.
  if (!base::MkdirAll(deps.uploadDir, 0700) || !base::Chmod(deps.uploadDir, 0700)) {
    return {std::nullopt, "Could not read the upload."};
  }
  backup::pruneUploads(deps.uploadDir);
  std::vector<std::string> refs;
  // Files that cannot be stored are left out without a message: three files, one with a wrong
  // name, give two rows. Only when none is left does the whole upload fail.
  for (const auto& f : it->second) {
    if (std::string ref = saveBatchUpload(deps.uploadDir, *f); !ref.empty()) refs.push_back(ref);
  }
  if (refs.empty()) return {std::nullopt, "No valid .tar.gz account backups in the selection."};
  BatchRestoreView view;
  for (const std::string& ref : refs) view.Rows.push_back(batchRow(ref));
  return {std::move(view), ""};
}

BatchRestoreRow BatchRestore::batchRow(const std::string& ref) const {
  BatchRestoreRow row{.Ref = ref, .DefaultAction = "create"};
  std::optional<std::string> path = deps.homes.resolveArchiveRef(ref, "", /*allowAll=*/true);
  if (!path) {
    return blockedRow(std::move(row), "?", "Archive not found",
                      "it may have expired — re-select and upload again.");
  }
  // Looked at before the analysis, so that a system archive gets advice of its own. A manifest
  // that cannot be read is not reported here; the analysis below runs and gives its own error.
  if (auto m = backup::InspectManifestFile(*path);
      m && (m->Kind == "system" || m->Kind == "full")) {
    return blockedRow(std::move(row), "(system archive)", "Not an account backup",
                      "this is a system / full-server archive — restore it from the System tab.");
  }
  auto report = deps.analyze ? deps.analyze(*path)
                             : base::Result<restore::RestoreReport>(
                                   base::Err("account restores are not available here"));
  if (!report) {
    return blockedRow(std::move(row), "?", "Not a valid account backup", report.error().message());
  }
  row.Account = report->Manifest.Account;
  row.SourceHost = report->Manifest.SourceHost;
  row.ArchiveMB = report->ArchiveMB;
  row.UserExists = report->UserExists;
  row.Blocked = report->Blocked();
  for (const restore::compatFinding& f : report->Compat) {
    row.Findings.push_back({.Level = f.level, .Title = f.title, .Detail = f.detail});
  }
  row.DefaultAction = report->UserExists ? "overwrite" : "create";
  return row;
}

std::vector<batchUnit> BatchRestore::batchUnits(httpd::Request& r,
                                                const std::vector<std::string>& refs) const {
  std::vector<batchUnit> units;
  for (const std::string& ref : refs) {
    // The field names contain the reference: for upload:ab the action is in action_upload:ab. An
    // archive with no action sent counts as skipped.
    std::string action = r.FormValue("action_" + ref);
    if (action.empty() || action == "skip") continue;
    std::optional<std::string> path = deps.homes.resolveArchiveRef(ref, "", /*allowAll=*/true);
    // An archive that is gone by now is dropped here, so there may be fewer units than references.
    if (!path) continue;
    batchUnit u{.path = *path};
    u.opts.Full = true;
    u.opts.Override = r.FormValue("override_" + ref) == "1";
    std::string clean = r.FormValue("clean_" + ref);
    // Anything but merge or skip, a missing field included, means replace.
    u.opts.CleanMode = clean == "merge" || clean == "skip" ? clean : "replace";
    std::string target(base::TrimSpace(r.FormValue("target_" + ref)));
    // The target counts only with the action into; under another action it is ignored. With into
    // and an empty target AsUser stays empty, and the label falls back to the archive's file name.
    if (action == "into") u.opts.AsUser = target;
    u.label = action == "into" && !target.empty()
                  ? target
                  : std::filesystem::path(*path).filename().string();
    units.push_back(std::move(u));
  }
  return units;
}

std::pair<std::string, std::string> BatchRestore::startBatchRestore(httpd::Request& r) {
  std::vector<std::string> refs = batchFormValues(r, "batch_ref");
  if (refs.empty()) return {"", "No account backups selected."};
  std::vector<batchUnit> units = batchUnits(r, refs);
  if (units.empty()) return {"", "Every account was set to skip — nothing to restore."};
  // Copied so that the job, which runs on after this request, holds its own function and units
  // instead of this object or the request.
  auto restoreAccount = deps.restoreAccount;
  auto j = deps.jobs.StartRef(
      "Batch account restore", "restore",
      [units = std::move(units), restoreAccount](job::Job& log) -> base::Result<void> {
        size_t failed = 0;
        // One failed account does not stop the others. If 1 of 3 fails, the other two are still
        // restored, but the job as a whole ends with an error.
        for (const batchUnit& u : units) {
          (void)log.Write(fmt::format("\n===== restoring {} =====\n", u.label));
          auto r = restoreAccount
                       ? restoreAccount(u.path, log, u.opts)
                       : base::Result<void>(base::Err("account restores are not available here"));
          if (!r) {
            (void)log.Write(fmt::format("!! {}\n", r.error().message()));
            ++failed;
          }
        }
        if (failed == 0) {
          (void)log.Write(
              fmt::format("\n==> batch restore complete ({} account(s))\n", units.size()));
          return {};
        }
        return base::Err("{} of {} account(s) failed — see the log above", failed, units.size());
      });
  return {j->ID, ""};
}

BatchRestoreView BatchRestore::batchView(httpd::Request& r) const {
  BatchRestoreView view;
  for (const std::string& ref : batchFormValues(r, "batch_ref")) view.Rows.push_back(batchRow(ref));
  return view;
}

tmpl::Value batchRestoreValue(const BatchRestoreView& v, httpd::Request* sent) {
  tmpl::List rows;
  for (const BatchRestoreRow& row : v.Rows) {
    tmpl::List findings;
    for (const BatchFinding& f : row.Findings)
      findings.push_back(tmpl::Map{{"Level", f.Level}, {"Title", f.Title}, {"Detail", f.Detail}});
    std::string action = row.DefaultAction, target, clean = "replace";
    bool override = false;
    // Without a request the rows show their defaults; with one they keep what was chosen, so
    // returning from the preview loses nothing.
    if (sent) {
      if (std::string a = sent->FormValue("action_" + row.Ref); !a.empty()) action = a;
      target = std::string(base::TrimSpace(sent->FormValue("target_" + row.Ref)));
      std::string c = sent->FormValue("clean_" + row.Ref);
      if (c == "merge" || c == "skip") clean = c;
      override = sent->FormValue("override_" + row.Ref) == "1";
    }
    // An archive that is no account's backup has nothing to restore: it is only skipped.
    bool restorable = row.Account != "?" && row.Account != "(system archive)";
    if (!restorable) action = "skip";
    rows.push_back(tmpl::Map{{"Ref", row.Ref},
                             {"Account", row.Account},
                             {"SourceHost", row.SourceHost},
                             {"ArchiveMB", row.ArchiveMB},
                             {"UserExists", row.UserExists},
                             {"Blocked", row.Blocked},
                             {"DefaultAction", row.DefaultAction},
                             {"Findings", std::move(findings)},
                             {"Restorable", restorable},
                             {"System", row.Account == "(system archive)"},
                             {"Action", action},
                             {"Target", target},
                             {"Clean", clean},
                             {"Override", override}});
  }
  return tmpl::Map{{"Rows", std::move(rows)}};
}

std::pair<std::optional<restore::RestorePlanView>, std::string> BatchRestore::batchDryRun(
    httpd::Request& r) {
  std::vector<std::string> refs = batchFormValues(r, "batch_ref");
  std::vector<batchUnit> units = batchUnits(r, refs);
  if (units.empty()) {
    return {std::nullopt, "Every account was set to skip — there is nothing to preview."};
  }
  restore::RestorePlanView view;
  view.Kind = "batch";
  view.Title = fmt::format("Restore {} account(s)", units.size());
  view.Meta = fmt::format("{} of {} archive(s) selected", units.size(), refs.size());
  view.BackURL = "/app/backups?tab=restore";
  for (const batchUnit& u : units) {
    auto plan = deps.plan ? deps.plan(u.path, u.opts)
                          : base::Result<restore::RestorePlanView>(
                                base::Err("account restores are not available here"));
    // An archive that cannot be planned becomes a warning, and the preview goes on with the rest.
    if (!plan) {
      view.Warnings.push_back(u.label + ": " + plan.error().message());
      continue;
    }
    view.Steps.push_back({.Label = "── " + u.label + " ──", .Detail = plan->Meta});
    for (restore::RestorePlanStep& s : plan->Steps) view.Steps.push_back(std::move(s));
    for (const std::string& w : plan->Warnings) view.Warnings.push_back(u.label + ": " + w);
    for (restore::compatFinding& f : plan->Compat) view.Compat.push_back(std::move(f));
    // A single blocked archive marks the whole preview as blocked.
    if (plan->Blocked) view.Blocked = true;
  }
  return {std::move(view), ""};
}

}  // namespace panel::server
