#pragma once
// The batch account restore of the Restore tab: several account archives uploaded at once,
// one decision per archive (restore as its own account, overwrite it, restore into another
// name, or skip), then a dry-run preview or one job in the lane "restore" that restores them
// one after another. The archives are stored in the upload area under fresh names; the form
// carries only their references.
//
//   BatchRestore batch(deps);
//   auto [view, msg] = batch.analyzeBatchUpload(r);      // action "analyze-batch"
//   auto [id, msg] = batch.startBatchRestore(r);         // action "restore-batch"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/httpd/http.h"
#include "internal/restore/restore.h"
#include "internal/tmpl/tmpl.h"

namespace panel::backup {
class HomeArchives;
}
namespace panel::job {
class Manager;
}

namespace panel::server {

// A finding shown in a row of the decision table.
struct BatchFinding {
  std::string Level{}, Title{}, Detail{};

  template <class V>
  void fields(V& v) {
    v("Level", Level, "level");
    v("Title", Title, "title");
    v("Detail", Detail, "detail");
  }
};

// One uploaded archive of the decision table.
struct BatchRestoreRow {
  std::string Ref{};
  std::string Account{};
  std::string SourceHost{};
  int64_t ArchiveMB = 0;
  bool UserExists = false;
  bool Blocked = false;
  std::string DefaultAction{};
  std::vector<BatchFinding> Findings{};

  template <class V>
  void fields(V& v) {
    v("Ref", Ref, "ref");
    v("Account", Account, "account");
    v("SourceHost", SourceHost, "source_host");
    v("ArchiveMB", ArchiveMB, "archive_mb");
    v("UserExists", UserExists, "user_exists");
    v("Blocked", Blocked, "blocked");
    v("DefaultAction", DefaultAction, "default_action");
    v("Findings", Findings, "findings");
  }
};

struct BatchRestoreView {
  std::vector<BatchRestoreRow> Rows{};

  template <class V>
  void fields(V& v) {
    v("Rows", Rows, "rows");
  }
};

// One account to restore.
struct batchUnit {
  std::string path{};
  restore::RestoreOptions opts{};
  std::string label{};
};

struct BatchRestoreDeps {
  const backup::HomeArchives& homes;
  job::Manager& jobs;
  // The upload area (var/restore-uploads).
  std::string uploadDir{};
  // A fresh random hexadecimal token.
  std::function<std::string()> token{};
  // The restore engine's analysis, plan and restore of one account archive.
  std::function<base::Result<restore::RestoreReport>(const std::string& archive)> analyze{};
  std::function<base::Result<restore::RestorePlanView>(const std::string& archive,
                                                       const restore::RestoreOptions&)>
      plan{};
  std::function<base::Result<void>(const std::string& archive, base::Writer& log,
                                   restore::RestoreOptions)>
      restoreAccount{};
};

class BatchRestore {
 public:
  explicit BatchRestore(BatchRestoreDeps d) : deps(std::move(d)) {}

  // "analyze-batch": stores the files of the field "archives" and builds the decision table;
  // a message instead when nothing could be stored.
  std::pair<std::optional<BatchRestoreView>, std::string> analyzeBatchUpload(httpd::Request& r);
  // Stores one uploaded archive as <token>.tar.gz in the upload area: "upload:<token>", or
  // empty when its name is not an archive's or it cannot be copied.
  std::string saveBatchUpload(const std::string& dir, const httpd::FileHeader& file) const;
  // The decision row of one reference.
  BatchRestoreRow batchRow(const std::string& ref) const;
  // The accounts the decision form asks to restore, in form order.
  std::vector<batchUnit> batchUnits(httpd::Request& r, const std::vector<std::string>& refs) const;
  // "restore-batch": the job's id and "", or "" and the message.
  std::pair<std::string, std::string> startBatchRestore(httpd::Request& r);
  // "restore-batch-dryrun": the preview, or the message.
  std::pair<std::optional<restore::RestorePlanView>, std::string> batchDryRun(httpd::Request& r);
  // The decision table of the references a decision form sent, for showing it again with its
  // message when the restore or the preview refused it; empty without references.
  BatchRestoreView batchView(httpd::Request& r) const;

 private:
  BatchRestoreDeps deps;
};

// The decision table as template data: every row with the decision to show, the one the form
// sent (action_, target_, clean_, override_ of its reference) when given, else the row's
// default.
tmpl::Value batchRestoreValue(const BatchRestoreView& v, httpd::Request* sent = nullptr);

}  // namespace panel::server
