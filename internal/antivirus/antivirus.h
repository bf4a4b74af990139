#pragma once
// The antivirus: virus scans of files and directories with the host's ClamAV scanner, each a
// record with its progress, findings and a capped raw log (state kind "avscans"), the quarantine
// folder that infected files move into and back out of, and the ClamAV engine itself: its
// installation, the community signature feeds, on-access scanning and its status.
//
//   antivirus::Manager av(cfg, store, {.ownerRoot = rootOf});
//   auto scan = TRY(av.StartScan("/home/bob", "bob", ""));   // runs in the background
//   std::optional<antivirus::ScanResult> now = av.ScanState(scan.ID);
//
// Scans run as background tasks of the manager, batch after batch of at most 500 files, one
// scanner process at a time per scan. The panel runs as root over trees that accounts own, so
// nothing here follows a symbolic link: the walk, the quarantine and the restore work from
// directory handles, the scanner is handed regular files only (it would read what a link names),
// and a scan that belongs to an account stays inside that account's file root and reads, moves
// and creates files with the account's own filesystem ids.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"
#include "internal/config/config.h"
#include "internal/state/state.h"

namespace panel::antivirus {

inline constexpr std::string_view kScanKind = "avscans";
inline constexpr size_t kLogCap = 20000;

// One infected file of a scan.
struct Finding {
  std::string File;
  std::string Threat;
  bool Quarantined = false;
  bool Quarantinable = false;  // computed afresh whenever a record is handed out
  std::string QPath;           // where the file lies in the quarantine (never in JSON)

  template <class V>
  void fields(V& v) {
    v("File", File, "File", {.json = "file"});
    v("Threat", Threat, "Threat", {.json = "threat"});
    v("Quarantined", Quarantined, "Quarantined", {.json = "quarantined"});
    v("Quarantinable", Quarantinable, "Quarantinable", {.json = "quarantinable"});
    v("QPath", QPath, "QPath", {.json = "-"});
  }
};

// One scan. Status is "running", "done", "stopped" or "error" (a scanner run that failed as a
// whole; Err says why).
struct ScanResult {
  std::string ID;
  std::string Path;
  std::vector<std::string> Paths;
  std::string Label;
  std::string Owner;
  base::Time Started;
  base::Time Finished;
  int64_t Total = 0;
  int64_t Scanned = 0;
  int64_t Infected = 0;
  std::vector<Finding> Findings;
  std::string Status;
  std::string Err;
  bool Archived = false;
  std::vector<std::string> Log;
  bool LogTruncated = false;

  template <class V>
  void fields(V& v) {
    v("ID", ID, "ID", {.json = "id"});
    v("Path", Path, "Path", {.json = "path"});
    v("Paths", Paths, "Paths", {.json = "paths", .omitEmpty = true});
    v("Label", Label, "Label", {.json = "label"});
    v("Owner", Owner, "Owner", {.json = "owner"});
    v("Started", Started, "Started", {.json = "started"});
    v("Finished", Finished, "Finished", {.json = "finished"});
    v("Total", Total, "Total", {.json = "total"});
    v("Scanned", Scanned, "Scanned", {.json = "scanned"});
    v("Infected", Infected, "Infected", {.json = "infected"});
    v("Findings", Findings, "Findings", {.json = "findings"});
    v("Status", Status, "Status", {.json = "status"});
    v("Err", Err, "Err", {.json = "err", .omitEmpty = true});
    v("Archived", Archived, "Archived", {.json = "archived"});
    v("Log", Log, "Log", {.json = "log", .omitEmpty = true, .jsonOmitEmpty = true});
    v("LogTruncated", LogTruncated, "LogTruncated",
      {.json = "logTruncated", .omitEmpty = true, .jsonOmitEmpty = true});
  }
};

// Whether pattern (one of the excludes setting) matches path: as a shell pattern over the whole
// path ("*" not crossing "/") or over its base name, or, when it had leading or trailing "*",
// by its core anywhere in the path.
bool globMatch(std::string_view pattern, std::string_view path);
// The batch size for total files: total/25 rounded up, within [20, 500].
int64_t batchSize(int64_t total);
// The files of a scanner run's batch that its output names as found (file to threat) and as
// failed (file to message), from the reports "<file>: <threat> FOUND", "<file>: <message> ERROR"
// and "<file>: OK", and how many of the batch have a report. The scanner writes a name as it
// is, ": " and line breaks too, so a report counts only as one of the batch's own names, the
// longest that stands where a line starts: a name that holds a line break cannot make the rest
// of it read as the report of another file.
struct BatchOutput {
  std::map<std::string, std::string> found, errors;
  size_t named = 0;
};
BatchOutput scanBatch(std::string_view output, std::span<const std::string> batch);
// Whether path may move to a quarantine below quarantineDir: never the quarantine itself, a
// system path, or a system path inside a cage under /var/lib/panel/jails/<name>/.
bool quarantinable(std::string_view path, std::string_view quarantineDir);

// The file root of an account's scans: the tree the scan stays in and the ids it acts with.
struct OwnerRoot {
  std::string Dir;
  int64_t UID = -1, GID = -1;
};

// Where the community feed files come from: a stored record ("antivirus"/"feeds"), the
// providers' own locations when there is none. Only https locations are fetched.
struct Feeds {
  std::string SaneSecurityURL = "https://mirror.rollernet.us/sanesecurity/";
  std::string RFXNURL = "https://www.rfxn.com/downloads/";

  template <class V>
  void fields(V& v) {
    v("SaneSecurityURL", SaneSecurityURL, "sane_security_url");
    v("RFXNURL", RFXNURL, "rfxn_url");
  }
};
inline constexpr std::string_view kFeedsKind = "antivirus";
inline constexpr std::string_view kFeedsName = "feeds";

// The outcome of the last ClamAV database download the panel ran (freshclam).
struct SignatureUpdate {
  std::string At;     // RFC 3339, UTC
  std::string Error;  // "" when it succeeded

  template <class V>
  void fields(V& v) {
    v("At", At, "at");
    v("Error", Error, "error");
  }
};
inline constexpr std::string_view kSignatureUpdateName = "freshclam";

// The engine state of the antivirus page.
struct Status {
  bool Installed = false, Running = false;
  // Whether ClamAV's own databases are on disk: without them clamd does not start and no scan
  // can run.
  bool Signatures = false;
  std::string DBVersion, DBDate, SigCount;
  SignatureUpdate LastUpdate;
  // The saved switch, and what systemctl says of the on-access unit ("" while the switch is off).
  bool Realtime = false;
  std::string RealtimeState;
};

// The host programs and places the manager drives; the defaults are the real ones, tests swap
// single entries.
struct Host {
  // Runs a command streamed into a job log.
  std::function<base::Result<void>(base::Writer&, std::string_view,
                                   const std::vector<std::string>&)>
      runStream{};
  // Runs a command and returns its combined output; the result is its error (for example
  // "exit status 2"), killed when ctx ends.
  std::function<std::pair<std::string, base::Result<void>>(
      std::string_view, const std::vector<std::string>&, const base::Context&)>
      runOutput{};
  // Whether a program is on the search path.
  std::function<bool(std::string_view)> onPath{};
  std::string clamd = "/usr/sbin/clamd";
  std::string dbDir = "/var/lib/clamav";
  std::string clamdConf = "/etc/clamav/clamd.conf";
  std::string homes = "/home";
  std::string systemdDir = "/etc/systemd/system";
};

struct Options {
  // The file root of an account (its home and ids); scans of an account without one fail.
  std::function<base::Result<OwnerRoot>(std::string_view owner)> ownerRoot{};
  Host host{};
};

class Manager {
 public:
  Manager(config::Store& cfg, state::Store& store, Options opts = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Scans one file or directory (trimmed; it must exist). A scan with an owner must lie inside
  // the owner's file root and runs with the owner's ids.
  base::Result<ScanResult> StartScan(std::string_view path, std::string_view label,
                                     std::string_view owner);
  // Scans several paths; those that do not exist are dropped ("no scannable paths" when none is
  // left). An owner has one scan running at a time.
  base::Result<ScanResult> StartScanMulti(const std::vector<std::string>& paths,
                                          std::string_view label, std::string_view owner);
  void StopScan(std::string_view id);
  void DeleteScan(std::string_view id);
  void ArchiveScan(std::string_view id);
  // Deletes every archived scan of owner (of everybody when owner is empty).
  void ClearArchived(std::string_view owner);
  std::optional<ScanResult> ScanState(std::string_view id);
  // The scans whose Archived equals archived (of owner when not empty), newest first.
  std::vector<ScanResult> listScans(bool archived, std::string_view owner);

  base::Result<void> QuarantineFinding(std::string_view id, std::string_view file);
  base::Result<void> RestoreFinding(std::string_view id, std::string_view file);
  bool Quarantinable(std::string_view path) const;
  std::string QuarantineDir() const;

  // Receives a copy of every scan that ends done (or in error), on a task of its own; set once
  // before any scan runs.
  std::function<void(ScanResult)> OnComplete;

  // The ClamAV engine.
  base::Result<void> Install(base::Writer& log);
  base::Result<void> Apply(base::Writer& log);
  base::Result<void> UpdateSignatures(base::Writer& log);
  antivirus::Status Status();
  bool Running();
  bool EngineInstalled() const;
  void RemoveScheduleTimer();

  // The program and arguments of a scanner run (wrapped in systemd-run when it is there).
  std::vector<std::string> pickScanner() const;
  // Waits for every scan task to end (tests; the destructor stops and waits for them).
  void waitIdle();

 private:
  void loadLocked();
  void runScan(std::string id, base::Context ctx, std::optional<OwnerRoot> root);
  void finish(const std::string& id, bool stopped, std::string err);
  void addLog(ScanResult& s, std::string line);
  void persist(const std::string& id);
  // How many files below paths a scan reads, and how many entries it leaves because their
  // paths are too long to open.
  struct walked {
    int64_t files = 0;
    int64_t tooLong = 0;
  };
  // Walks the files below paths in the order a scan reads them; with take, hands them over in
  // runs of batch (the last one shorter), and ends when take returns false. The walk ends, too,
  // once ctx is done.
  walked walk(const std::vector<std::string>& paths, const std::optional<OwnerRoot>& root,
              const base::Context& ctx, size_t batch = 0,
              const std::function<bool(std::vector<std::string>)>& take = {}) const;
  bool excluded(const std::string& path, const std::vector<std::string>& patterns,
                const std::string& qdir) const;
  base::Result<void> applyRealtime(base::Writer& log);
  // The drop-in that points clamonacc at the panel's quarantine folder.
  std::string onAccessDropIn() const;
  // Whether ClamAV's own databases are on disk.
  bool hasDatabase() const;
  // Runs freshclam with the updater service stopped and records its outcome.
  base::Result<void> runFreshclam(base::Writer& log);
  bool writeOnAccessConf();
  base::Result<void> download(const std::string& url, const std::string& target);
  base::Result<std::optional<OwnerRoot>> rootFor(std::string_view owner) const;

  config::Store& cfg;
  state::Store& store;
  Options opts;
  // guards loaded, scans, cancels, tasks and every field of every scan record
  std::mutex scanMu;
  bool loaded = false;
  std::map<std::string, ScanResult, std::less<>> scans;
  std::map<std::string, std::function<void()>, std::less<>> cancels;
  int tasks = 0;  // scan and completion tasks still running
  std::condition_variable_any idle;
  bool closing = false;
};

}  // namespace panel::antivirus
