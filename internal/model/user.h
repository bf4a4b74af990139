#pragma once
// The small records that belong to a user or a service: the FTP login, the cron job, the jail
// profile, the user profile with its notification switches, the interface preferences and the
// API key. Fields marked "credential" hold secrets; how they are stored and shown is the owning
// subsystem's rule.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/time.h"

namespace panel::model {

// Kind "ftpusers", named by Name.
struct FTPUser {
  std::string Name;
  std::string Owner;
  int64_t UID = 0;
  int64_t GID = 0;
  std::string Home;      // the directory the login is confined to
  std::string PassHash;  // credential: SHA-512 crypt hash
  base::Time Created;

  template <class V>
  void fields(V& v) {
    v("Name", Name, "name");
    v("Owner", Owner, "owner");
    v("UID", UID, "uid");
    v("GID", GID, "gid");
    v("Home", Home, "home");
    v("PassHash", PassHash, "pass_hash");
    v("Created", Created, "created");
  }
};

// Kind "cronjobs", named by ID.
struct CronJob {
  std::string ID;
  std::string Owner;
  std::string Schedule;  // five fields or a macro
  std::string Command;
  std::string Description;
  bool Enabled = false;
  int64_t TimeoutSec = 0;
  base::Time Created;

  template <class V>
  void fields(V& v) {
    v("ID", ID, "id");
    v("Owner", Owner, "owner");
    v("Schedule", Schedule, "schedule");
    v("Command", Command, "command");
    v("Description", Description, "description");
    v("Enabled", Enabled, "enabled");
    v("TimeoutSec", TimeoutSec, "timeout_sec");
    v("Created", Created, "created");
  }
};

// Kind "jailprofiles", named by a slug of Name.
struct JailProfile {
  std::string Name;
  std::vector<std::string> Sections;  // groups of programs copied into the cage
  std::vector<std::string> Extra;     // further paths copied into the cage

  template <class V>
  void fields(V& v) {
    v("Name", Name, "name");
    v("Sections", Sections, "sections");
    v("Extra", Extra, "extra");
  }
};

// Which notification categories a user receives; all off in a new profile.
struct Notifications {
  // Account users.
  bool LimitsWarn = false;
  bool SiteDown = false;
  bool VirusFound = false;
  bool MyCertExpiry = false;
  bool AccountSuspended = false;
  bool AccountSecurity = false;
  // Administrators.
  bool ServiceDown = false;
  bool DiskLow = false;
  bool LoadHigh = false;
  bool CertExpiry = false;
  bool Reboot = false;
  bool VirusAny = false;
  bool AdminSecurity = false;
  bool AccountAudit = false;
  bool JobFailed = false;
  bool PanelHealth = false;
  bool WebProblem = false;
  bool DBProblem = false;
  bool DNSProblem = false;
  bool MailProblem = false;
  bool SystemHealth = false;
  bool Updates = false;

  template <class V>
  void fields(V& v) {
    v("LimitsWarn", LimitsWarn, "limits_warn");
    v("SiteDown", SiteDown, "site_down");
    v("VirusFound", VirusFound, "virus_found");
    v("MyCertExpiry", MyCertExpiry, "my_cert_expiry");
    v("AccountSuspended", AccountSuspended, "account_suspended");
    v("AccountSecurity", AccountSecurity, "account_security");
    v("ServiceDown", ServiceDown, "service_down");
    v("DiskLow", DiskLow, "disk_low");
    v("LoadHigh", LoadHigh, "load_high");
    v("CertExpiry", CertExpiry, "cert_expiry");
    v("Reboot", Reboot, "reboot");
    v("VirusAny", VirusAny, "virus_any");
    v("AdminSecurity", AdminSecurity, "admin_security");
    v("AccountAudit", AccountAudit, "account_audit");
    v("JobFailed", JobFailed, "job_failed");
    v("PanelHealth", PanelHealth, "panel_health");
    v("WebProblem", WebProblem, "web_problem");
    v("DBProblem", DBProblem, "db_problem");
    v("DNSProblem", DNSProblem, "dns_problem");
    v("MailProblem", MailProblem, "mail_problem");
    v("SystemHealth", SystemHealth, "system_health");
    v("Updates", Updates, "updates");
  }
};

// Kind "profiles", named by the user name.
struct Profile {
  std::string FirstName;
  std::string LastName;
  std::string Email;  // where the user's notifications go
  std::string Phone;
  std::string Address;
  std::string Language;
  Notifications Notify;
  base::Time Updated;

  template <class V>
  void fields(V& v) {
    v("FirstName", FirstName, "first_name");
    v("LastName", LastName, "last_name");
    v("Email", Email, "email");
    v("Phone", Phone, "phone");
    v("Address", Address, "address");
    v("Language", Language, "language");
    v("Notify", Notify, "notify");
    v("Updated", Updated, "updated");
  }

  // First and last name joined by a blank, surrounding white space removed.
  std::string FullName() const;
};

// Kind "userprefs", named by the user name.
struct UserPrefs {
  bool NotificationsOff = false;
  std::string LogFormat;  // "short": prefer the short job-log view
  base::Time NotificationsClearedAt;
  bool JobModalOff = false;

  template <class V>
  void fields(V& v) {
    v("NotificationsOff", NotificationsOff, "notifications_off");
    v("LogFormat", LogFormat, "log_format");
    v("NotificationsClearedAt", NotificationsClearedAt, "notifications_cleared_at");
    v("JobModalOff", JobModalOff, "job_modal_off");
  }
};

// Kind "apikeys", named by ID.
struct APIKey {
  std::string ID;
  std::string Owner;
  std::string Label;
  std::string Hash;  // credential: hash of the key's secret
  std::string Access;
  base::Time Created;
  base::Time LastUsed;  // zero: never used
  base::Time Expires;   // zero: never expires
  bool Revoked = false;
  // The account the key was made for (zero for an administrator's key and for keys made before
  // keys were stamped): model::MadeFor decides whether it is still the owner's.
  int64_t OwnerUID = 0;
  base::Time OwnerSince;

  template <class V>
  void fields(V& v) {
    v("ID", ID, "id");
    v("Owner", Owner, "owner");
    v("OwnerUID", OwnerUID, "owner_uid", {.omitEmpty = true});
    v("OwnerSince", OwnerSince, "owner_since", {.omitEmpty = true});
    v("Label", Label, "label");
    v("Hash", Hash, "hash");
    v("Access", Access, "access");
    v("Created", Created, "created");
    v("LastUsed", LastUsed, "last_used", {.omitEmpty = true});
    v("Expires", Expires, "expires", {.omitEmpty = true});
    v("Revoked", Revoked, "revoked", {.omitEmpty = true});
  }
};

}  // namespace panel::model
