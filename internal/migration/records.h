#pragma once
// The wire records of the migration API between two panels: what the destination sends to the
// source and what the source answers, with their JSON keys. Both ends read and write them
// through the generic codec; unknown members are ignored and a list may arrive as null.
//
//   migration::migReqAccount req{.Account = "bob"};
//   std::string body = codec::EncodeJSON(req);

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace panel::migration {

// The account to export, with what to leave out of it.
struct migReqAccount {
  std::string Account{};
  std::vector<std::string> SkipDBs{};    // MySQL databases by full name
  std::vector<std::string> SkipPGDBs{};  // PostgreSQL databases by short name
  std::vector<std::string> SkipSites{};  // sites by domain
  template <class V>
  void fields(V& v) {
    v("Account", Account, "account", {.json = "account"});
    v("SkipDBs", SkipDBs, "skip_dbs", {.json = "skip_dbs", .jsonOmitEmpty = true});
    v("SkipPGDBs", SkipPGDBs, "skip_pgdbs", {.json = "skip_pgdbs", .jsonOmitEmpty = true});
    v("SkipSites", SkipSites, "skip_sites", {.json = "skip_sites", .jsonOmitEmpty = true});
  }
};

// The home listing of an account. A source that knows Quick may leave the digests out, for a
// destination that judges by size and time what is unchanged; given Paths, it answers for
// those files alone, each with its digest. A source that knows neither lists the whole home
// with every digest, which serves either ask.
struct migReqListing : migReqAccount {
  bool Quick = false;
  std::vector<std::string> Paths{};
  template <class V>
  void fields(V& v) {
    migReqAccount::fields(v);
    v("Quick", Quick, "quick", {.json = "quick", .jsonOmitEmpty = true});
    v("Paths", Paths, "paths", {.json = "paths", .jsonOmitEmpty = true});
  }
};

// One home file, by its path relative to the home.
struct migReqFile {
  std::string Account{};
  std::string Path{};
  template <class V>
  void fields(V& v) {
    v("Account", Account, "account", {.json = "account"});
    v("Path", Path, "path", {.json = "path"});
  }
};

// Home files asked at once, by their paths relative to the home.
struct migReqFiles {
  std::string Account{};
  std::vector<std::string> Paths{};
  template <class V>
  void fields(V& v) {
    v("Account", Account, "account", {.json = "account"});
    v("Paths", Paths, "paths", {.json = "paths"});
  }
};

// One MySQL database of the account, by its full name.
struct migReqDB {
  std::string Account{};
  std::string DB{};
  template <class V>
  void fields(V& v) {
    v("Account", Account, "account", {.json = "account"});
    v("DB", DB, "db", {.json = "db"});
  }
};

// Addresses to add to a site's address records.
struct migReqSiteDNS {
  std::string Account{};
  std::string Domain{};
  std::vector<std::string> IPs{};
  template <class V>
  void fields(V& v) {
    v("Account", Account, "account", {.json = "account"});
    v("Domain", Domain, "domain", {.json = "domain"});
    v("IPs", IPs, "ips", {.json = "ips"});
  }
};

// Who the key belongs to, as /api/v1/whoami answers.
struct migWhoami {
  std::string PanelVersion{};
  std::string User{};
  std::string Role{};    // "admin" or "user"
  std::string Access{};  // "rw" or "ro"
  template <class V>
  void fields(V& v) {
    v("PanelVersion", PanelVersion, "panel_version", {.json = "panel_version"});
    v("User", User, "user", {.json = "user"});
    v("Role", Role, "role", {.json = "role"});
    v("Access", Access, "access", {.json = "access"});
  }
};

// One row of the source's account list.
struct migAccount {
  std::string Username{};
  std::string Plan{};
  int64_t DiskMB = 0;
  int64_t Sites = 0;
  int64_t Mailboxes = 0;
  int64_t Databases = 0;
  int64_t PGDatabases = 0;
  int64_t Zones = 0;
  bool Jailed = false;
  template <class V>
  void fields(V& v) {
    v("Username", Username, "username", {.json = "username"});
    v("Plan", Plan, "plan", {.json = "plan"});
    v("DiskMB", DiskMB, "disk_mb", {.json = "disk_mb"});
    v("Sites", Sites, "sites", {.json = "sites"});
    v("Mailboxes", Mailboxes, "mailboxes", {.json = "mailboxes"});
    v("Databases", Databases, "databases", {.json = "databases"});
    v("PGDatabases", PGDatabases, "pg_databases", {.json = "pg_databases"});
    v("Zones", Zones, "zones", {.json = "zones"});
    v("Jailed", Jailed, "jailed", {.json = "jailed"});
  }
};

struct migAccountList {
  std::vector<migAccount> Accounts{};
  template <class V>
  void fields(V& v) {
    v("Accounts", Accounts, "accounts", {.json = "accounts"});
  }
};

// One entry of a home listing: a regular file or a symbolic link.
struct syncFile {
  std::string Path{};  // relative to the home, "/"-separated, no leading "/"
  int64_t Size = 0;    // 0 for a link
  int64_t MTime = 0;   // Unix seconds; of the link itself for a link
  int64_t Mode = 0;    // the nine permission bits of a regular file
  std::string MD5{};
  std::string Link{};  // a link's target as stored
  template <class V>
  void fields(V& v) {
    v("Path", Path, "path", {.json = "path"});
    v("Size", Size, "size", {.json = "size"});
    v("MTime", MTime, "mtime", {.json = "mtime"});
    v("Mode", Mode, "mode", {.json = "mode", .jsonOmitEmpty = true});
    v("MD5", MD5, "md5", {.json = "md5", .jsonOmitEmpty = true});
    v("Link", Link, "link", {.json = "link", .jsonOmitEmpty = true});
  }
};

struct syncFileList {
  std::vector<syncFile> Files{};
  template <class V>
  void fields(V& v) {
    v("Files", Files, "files", {.json = "files"});
  }
};

// What a server is: its engines, PHP builds and runtimes, as both ends describe themselves.
struct MigrateServerInfo {
  std::string Hostname{};
  std::string PanelVersion{};
  std::string OS{};
  std::string WebStack{};
  std::string DBEngine{};
  std::string PGEngine{};
  std::string MailStack{};
  std::string DNSEngine{};
  std::vector<std::string> PHP{};
  std::vector<std::string> Runtimes{};
  std::map<std::string, std::vector<std::string>> PHPExt{};
  std::map<std::string, std::vector<std::string>> PHPEnabled{};
  bool HandlerCGI = false;
  bool HandlerITK = false;
  std::string ModPHP{};
  int64_t BackendPort = 0;
  bool ModSec = false;
  template <class V>
  void fields(V& v) {
    v("Hostname", Hostname, "hostname", {.json = "hostname"});
    v("PanelVersion", PanelVersion, "panel_version", {.json = "panel_version"});
    v("OS", OS, "os", {.json = "os"});
    v("WebStack", WebStack, "web_stack", {.json = "web_stack"});
    v("DBEngine", DBEngine, "db_engine", {.json = "db_engine"});
    v("PGEngine", PGEngine, "pg_engine", {.json = "pg_engine"});
    v("MailStack", MailStack, "mail_stack", {.json = "mail_stack"});
    v("DNSEngine", DNSEngine, "dns_engine", {.json = "dns_engine"});
    v("PHP", PHP, "php", {.json = "php"});
    v("Runtimes", Runtimes, "runtimes", {.json = "runtimes"});
    v("PHPExt", PHPExt, "php_ext", {.json = "php_ext", .jsonOmitEmpty = true});
    v("PHPEnabled", PHPEnabled, "php_enabled", {.json = "php_enabled", .jsonOmitEmpty = true});
    v("HandlerCGI", HandlerCGI, "handler_cgi", {.json = "handler_cgi", .jsonOmitEmpty = true});
    v("HandlerITK", HandlerITK, "handler_itk", {.json = "handler_itk", .jsonOmitEmpty = true});
    v("ModPHP", ModPHP, "mod_php", {.json = "mod_php", .jsonOmitEmpty = true});
    v("BackendPort", BackendPort, "backend_port", {.json = "backend_port", .jsonOmitEmpty = true});
    v("ModSec", ModSec, "modsec", {.json = "modsec", .jsonOmitEmpty = true});
  }
};

// One authorized SSH key of the account, as the SSH layer parses it.
struct MigrateSSHKey {
  std::string ID{};
  std::string Type{};
  std::string Comment{};
  std::string Preview{};
  std::string Line{};
  template <class V>
  void fields(V& v) {
    v("ID", ID, "ID", {.json = "ID"});
    v("Type", Type, "Type", {.json = "Type"});
    v("Comment", Comment, "Comment", {.json = "Comment"});
    v("Preview", Preview, "Preview", {.json = "Preview"});
    v("Line", Line, "Line", {.json = "Line"});
  }
};

// A certificate the account uses: a site's, a mail domain's or a webmail host's.
struct MigrateCert {
  std::string Domain{};
  std::string Scope{};  // "site", "mail" or "webmail"
  std::string Mode{};
  std::string Expiry{};  // YYYY-MM-DD in UTC; empty when unknown
  int64_t Days = 0;
  bool LE = false;
  template <class V>
  void fields(V& v) {
    v("Domain", Domain, "Domain", {.json = "Domain"});
    v("Scope", Scope, "Scope", {.json = "Scope"});
    v("Mode", Mode, "Mode", {.json = "Mode"});
    v("Expiry", Expiry, "Expiry", {.json = "Expiry"});
    v("Days", Days, "Days", {.json = "Days"});
    v("LE", LE, "LE", {.json = "LE"});
  }
};

// What does not travel in an archive but matters after a move. Err is empty from the source;
// the client fills it when the report could not be had.
struct MigrateAccessReport {
  std::string Shell{};
  bool ShellAccess = false;
  std::vector<MigrateSSHKey> SSHKeys{};
  std::vector<MigrateCert> Certs{};
  std::string Err{};
  template <class V>
  void fields(V& v) {
    v("Shell", Shell, "Shell", {.json = "Shell"});
    v("ShellAccess", ShellAccess, "ShellAccess", {.json = "ShellAccess"});
    v("SSHKeys", SSHKeys, "SSHKeys", {.json = "SSHKeys"});
    v("Certs", Certs, "Certs", {.json = "Certs"});
    v("Err", Err, "Err", {.json = "Err"});
  }
};

// The replies of suspend and dns/addip.
struct migSuspended {
  std::string Suspended{};
  template <class V>
  void fields(V& v) {
    v("Suspended", Suspended, "suspended", {.json = "suspended"});
  }
};
struct migAddedIPs {
  std::string Zone{};
  int64_t Added = 0;
  template <class V>
  void fields(V& v) {
    v("Zone", Zone, "zone", {.json = "zone"});
    v("Added", Added, "added", {.json = "added"});
  }
};

}  // namespace panel::migration
