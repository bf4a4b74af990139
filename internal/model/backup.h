#pragma once
// Backup, connection and migration records: the destination and schedule parts that several
// records embed, scheduled backups, saved remote storage, cloud-drive connections and their
// OAuth clients, connections to other servers that run this panel, scheduled antivirus scans,
// and account migrations with their batches. Fields marked "credential" hold secrets.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/base/time.h"
#include "internal/codec/codec.h"

namespace panel::model {

// Where archives go: the `dest` table of BackupTask and RemoteConn. Which fields matter depends
// on Type.
struct BackupDest {
  std::string
      Type;  // "local", "ftp", "sftp", "s3", "smb", "nfs", "webdav", "rclone", "cloud", "saved"
  std::string Path;
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;  // credential
  std::string KeyFile;
  std::string Share;
  std::string Domain;
  std::string Export;
  std::string MountOpts;
  std::string URL;
  std::string Vendor;    // WebDAV server kind; "other" when empty
  std::string Provider;  // S3 provider, or the cloud-drive provider
  std::string Bucket;
  std::string Region;
  std::string Endpoint;
  std::string AccessKey;
  std::string SecretKey;  // credential
  std::string CloudConnID;
  std::string ConnID;  // the RemoteConn of a "saved" destination

  template <class V>
  void fields(V& v) {
    v("Type", Type, "type");
    v("Path", Path, "path");
    v("Host", Host, "host");
    v("Port", Port, "port");
    v("User", User, "user");
    v("Password", Password, "password");
    v("KeyFile", KeyFile, "key_file");
    v("Share", Share, "share");
    v("Domain", Domain, "domain");
    v("Export", Export, "export");
    v("MountOpts", MountOpts, "mount_opts");
    v("URL", URL, "url");
    v("Vendor", Vendor, "vendor");
    v("Provider", Provider, "provider");
    v("Bucket", Bucket, "bucket");
    v("Region", Region, "region");
    v("Endpoint", Endpoint, "endpoint");
    v("AccessKey", AccessKey, "access_key");
    v("SecretKey", SecretKey, "secret_key");
    v("CloudConnID", CloudConnID, "cloud_conn_id");
    v("ConnID", ConnID, "conn_id");
  }

  // A one-line description for lists and job titles, such as "SFTP bob@backup.example.com".
  std::string Label() const;
};

// When a task or scan runs.
struct BackupSchedule {
  std::string Freq;  // "hourly", "daily", "weekly" or "monthly"; anything else: never
  int64_t Hour = 0;
  int64_t Minute = 0;
  int64_t Weekday = 0;  // 0 is Sunday
  int64_t Dom = 0;      // 0 or less acts as 1, more than 28 as 28

  template <class V>
  void fields(V& v) {
    v("Freq", Freq, "freq");
    v("Hour", Hour, "hour");
    v("Minute", Minute, "minute");
    v("Weekday", Weekday, "weekday");
    v("Dom", Dom, "dom");
  }
};

// The next time s is due strictly after now, seconds 0, as the server's zone tells the time:
// "hourly" at Minute of this hour, "daily" at Hour:Minute today, "weekly" on the next Weekday,
// "monthly" on day Dom (held within 1..28), each moved on by an hour of elapsed time or by a
// calendar day, week or month (keeping the wall-clock time) when not after now. A time a
// daylight-saving change skips is taken with the offset before it (02:30 becomes 03:30); one it
// repeats is its first occurrence. Any other Freq is never due: the zero time.
base::Time nextBackupRun(const BackupSchedule& s, base::Time now);

// Kind "backuptasks", named by ID.
struct BackupTask {
  std::string ID;
  std::string Name;
  std::string Kind;  // "accounts" (also when empty), "system", "full" or "pg-snapshot"
  bool AllAccounts = false;
  std::vector<std::string> Accounts;
  BackupDest Dest;
  BackupSchedule Schedule;
  int64_t Retention = 0;
  bool Enabled = false;
  std::string Passphrase;  // credential; empty: unencrypted archives
  std::string Variant;
  // The hosting account whose archive the task came from: it runs with that account's rules for
  // destinations. Empty for the administrators' own tasks.
  std::string Owner;
  base::Time LastRun;
  std::string LastStatus;  // "running", "ok" or "error"
  std::string LastError;
  std::string LastJobID;
  base::Time NextRun;
  base::Time Created;

  template <class V>
  void fields(V& v) {
    v("ID", ID, "id");
    v("Name", Name, "name");
    v("Kind", Kind, "kind");
    v("AllAccounts", AllAccounts, "all_accounts");
    v("Accounts", Accounts, "accounts");
    v("Dest", Dest, "dest");
    v("Schedule", Schedule, "schedule");
    v("Retention", Retention, "retention");
    v("Enabled", Enabled, "enabled");
    v("Passphrase", Passphrase, "passphrase");
    v("Variant", Variant, "variant");
    v("Owner", Owner, "owner", {.omitEmpty = true});
    v("LastRun", LastRun, "last_run");
    v("LastStatus", LastStatus, "last_status");
    v("LastError", LastError, "last_error");
    v("LastJobID", LastJobID, "last_job_id");
    v("NextRun", NextRun, "next_run");
    v("Created", Created, "created");
  }
};

// Kind "remoteconns", named by ID: a saved remote storage.
struct RemoteConn {
  std::string ID;
  std::string Owner;
  std::string Label;
  BackupDest Dest;
  base::Time Created;
  // The account the connection was saved for (zero for an administrator's and for records
  // saved before they were stamped): model::MadeFor decides whether it is still the owner's.
  int64_t OwnerUID = 0;
  base::Time OwnerSince;

  template <class V>
  void fields(V& v) {
    v("ID", ID, "id");
    v("Owner", Owner, "owner");
    v("Label", Label, "label");
    v("Dest", Dest, "dest");
    v("Created", Created, "created");
    v("OwnerUID", OwnerUID, "owner_uid", {.omitEmpty = true});
    v("OwnerSince", OwnerSince, "owner_since", {.omitEmpty = true});
  }
};

// Kind "cloudconns", named by ID: a connected cloud drive.
struct CloudConn {
  std::string ID;
  std::string Owner;
  std::string Provider;
  std::string Label;
  std::string Token;  // credential: the OAuth token
  std::string DriveID;
  std::string DriveType;  // "personal" when the provider names none
  base::Time Created;
  // The account the connection was saved for (zero for an administrator's and for records
  // saved before they were stamped): model::MadeFor decides whether it is still the owner's.
  int64_t OwnerUID = 0;
  base::Time OwnerSince;

  template <class V>
  void fields(V& v) {
    v("ID", ID, "id");
    v("Owner", Owner, "owner");
    v("Provider", Provider, "provider");
    v("Label", Label, "label");
    v("Token", Token, "token");
    v("DriveID", DriveID, "drive_id");
    v("DriveType", DriveType, "drive_type");
    v("Created", Created, "created");
    v("OwnerUID", OwnerUID, "owner_uid", {.omitEmpty = true});
    v("OwnerSince", OwnerSince, "owner_since", {.omitEmpty = true});
  }
};

// Kind "cloudapps", named by Provider: the administrator's OAuth client for one provider.
struct CloudApp {
  std::string Provider;
  std::string ClientID;
  std::string ClientSecret;  // credential

  template <class V>
  void fields(V& v) {
    v("Provider", Provider, "provider");
    v("ClientID", ClientID, "client_id");
    v("ClientSecret", ClientSecret, "client_secret");
  }
};

// Kind "panelconns", named by ID: another server that runs this panel.
struct PanelConn {
  std::string ID;
  std::string Owner;
  std::string Label;
  std::string URL;
  std::string Token;        // credential: the API key issued by the other panel
  std::string Fingerprint;  // lower-case fingerprint of its TLS certificate, pinned
  std::string Role;
  std::string Access;
  base::Time Created;
  // The account the connection was saved for (zero for an administrator's and for records
  // saved before they were stamped): model::MadeFor decides whether it is still the owner's.
  int64_t OwnerUID = 0;
  base::Time OwnerSince;

  template <class V>
  void fields(V& v) {
    v("ID", ID, "id");
    v("Owner", Owner, "owner");
    v("Label", Label, "label");
    v("URL", URL, "url");
    v("Token", Token, "token");
    v("Fingerprint", Fingerprint, "fingerprint");
    v("Role", Role, "role");
    v("Access", Access, "access");
    v("Created", Created, "created");
    v("OwnerUID", OwnerUID, "owner_uid", {.omitEmpty = true});
    v("OwnerSince", OwnerSince, "owner_since", {.omitEmpty = true});
  }
};

// Kind "avscanscheds", named by ID: a scheduled antivirus scan.
struct AVScanSchedule {
  std::string ID;
  std::string Name;
  bool Enabled = false;
  std::string Target;  // "homes", "user", anything else: Paths
  std::string User;
  std::vector<std::string> Paths;
  BackupSchedule Schedule;
  base::Time Created;
  base::Time LastRun;
  base::Time NextRun;
  int64_t LastFound = 0;
  std::string LastStatus;
  std::string LastScanID;

  template <class V>
  void fields(V& v) {
    v("ID", ID, "id");
    v("Name", Name, "name");
    v("Enabled", Enabled, "enabled");
    v("Target", Target, "target");
    v("User", User, "user");
    v("Paths", Paths, "paths");
    v("Schedule", Schedule, "schedule");
    v("Created", Created, "created");
    v("LastRun", LastRun, "last_run");
    v("NextRun", NextRun, "next_run");
    v("LastFound", LastFound, "last_found");
    v("LastStatus", LastStatus, "last_status");
    v("LastScanID", LastScanID, "last_scan_id");
  }
};

// Kind "migrations", named by ID: one account migration.
struct MigrationRun {
  std::string ID;
  std::string Owner;
  std::string ConnID;
  std::string ConnLabel;
  std::string SourceAccount;
  std::string LocalAccount;
  std::string Method;  // "archive" or "files"
  std::string Status;  // "running", "done", "failed" or "interrupted"
  std::string Phase;
  std::string JobID;
  bool VerifyTopup = false;
  bool Suspend = false;
  bool DNSCutover = false;
  std::vector<std::string> SiteRemap;
  bool Override = false;
  std::string CleanMode;  // "replace" (also when empty), "merge" or "skip"
  std::map<std::string, std::string> Resolutions;
  int64_t FilesTotal = 0;
  int64_t FilesDone = 0;
  int64_t BytesDone = 0;
  bool SourceStopped = false;
  // The run's restore made the local account, with this uid and creation time: a later start
  // goes on into the account of that name only while it is still that one.
  bool MadeLocal = false;
  int64_t MadeUID = 0;
  base::Time MadeAt;
  std::vector<std::string> Warnings;
  std::vector<std::string> FailedFiles;
  std::string Error;
  base::Time Created;
  base::Time Updated;
  base::Time Finished;
  base::Time LastSync;

  template <class V>
  void fields(V& v) {
    v("ID", ID, "id");
    v("Owner", Owner, "owner");
    v("ConnID", ConnID, "conn_id");
    v("ConnLabel", ConnLabel, "conn_label");
    v("SourceAccount", SourceAccount, "source_account");
    v("LocalAccount", LocalAccount, "local_account");
    v("Method", Method, "method");
    v("Status", Status, "status");
    v("Phase", Phase, "phase");
    v("JobID", JobID, "job_id");
    v("VerifyTopup", VerifyTopup, "verify_topup");
    v("Suspend", Suspend, "suspend");
    v("DNSCutover", DNSCutover, "dns_cutover");
    v("SiteRemap", SiteRemap, "site_remap", {.omitEmpty = true});
    v("Override", Override, "override");
    v("CleanMode", CleanMode, "clean_mode");
    v("Resolutions", Resolutions, "resolutions", {.omitEmpty = true});
    v("FilesTotal", FilesTotal, "files_total");
    v("FilesDone", FilesDone, "files_done");
    v("BytesDone", BytesDone, "bytes_done");
    v("SourceStopped", SourceStopped, "source_stopped");
    v("MadeLocal", MadeLocal, "made_local", {.omitEmpty = true});
    v("MadeUID", MadeUID, "made_uid", {.omitEmpty = true});
    v("MadeAt", MadeAt, "made_at", {.omitEmpty = true});
    v("Warnings", Warnings, "warnings");
    v("FailedFiles", FailedFiles, "failed_files");
    v("Error", Error, "error");
    v("Created", Created, "created");
    v("Updated", Updated, "updated");
    v("Finished", Finished, "finished");
    v("LastSync", LastSync, "last_sync");
  }

  // Status is exactly "done".
  bool Done() const;
  // Status is "interrupted", "failed" or "done": the run can be synced again.
  bool Resumable() const;
  // Files done in percent of the total, rounded down, at most 100; 0 without a total.
  int64_t Pct() const;
};

// The readiness assessment of one account of a batch.
struct BatchReadiness {
  bool Done = false;
  bool Feasible = false;
  int64_t Blocks = 0;
  int64_t Warns = 0;
  int64_t SizeMB = 0;
  bool NeedsPrereq = false;

  template <class V>
  void fields(V& v) {
    v("Done", Done, "done");
    v("Feasible", Feasible, "feasible");
    v("Blocks", Blocks, "blocks");
    v("Warns", Warns, "warns");
    v("SizeMB", SizeMB, "size_mb");
    v("NeedsPrereq", NeedsPrereq, "needs_prereq");
  }

  // "unassessed", "blocked", "ready" or "decide".
  std::string Verdict() const;
};

// Kind "migbatches", named by ID: several accounts migrated from one connection.
struct MigrationBatch {
  std::string ID;
  std::string Owner;
  std::string ConnID;
  std::vector<std::string> Selected;
  std::string Method;  // "archive" (the default) or "files"
  bool Verify = false;
  bool Suspend = false;
  bool DNS = false;
  bool Override = false;
  std::map<std::string, std::string> ServerPrereqs;
  std::map<std::string, std::string> Defaults;
  std::map<std::string, std::map<std::string, std::string>> Overrides;  // per source account
  std::map<std::string, BatchReadiness> Assessed;                       // per source account

  template <class V>
  void fields(V& v) {
    v("ID", ID, "id");
    v("Owner", Owner, "owner");
    v("ConnID", ConnID, "conn_id");
    v("Selected", Selected, "selected");
    v("Method", Method, "method");
    v("Verify", Verify, "verify");
    v("Suspend", Suspend, "suspend");
    v("DNS", DNS, "dns");
    v("Override", Override, "override");
    v("ServerPrereqs", ServerPrereqs, "server_prereqs");
    v("Defaults", Defaults, "defaults");
    v("Overrides", Overrides, "overrides");
    v("Assessed", Assessed, "assessed");
  }
};

}  // namespace panel::model

// The encoding and decoding of backup destinations and tasks, instantiated once in backup.cpp
// rather than in every unit that loads, saves or renders one.
PANEL_CODEC_EXTERN(panel::model::BackupDest);
PANEL_CODEC_EXTERN(panel::model::BackupTask);
