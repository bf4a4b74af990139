#pragma once
// The account archive: one hosting account as a backup archive that restores on this or another
// server. The Stager first builds an account stage, a scratch directory ("panelbak-") whose tree
// is the archive's member tree, and then writes the stage as one container stream with
// "manifest.json" first, so that a reader of the manifest stops after a few KiB.
//
// The stage's members (the restore side reads exactly these):
//   manifest.json                    the Manifest, kind "account", with "checksums"
//   state/<kind>/<name>.toml         the account's records, byte for byte; cloudconns,
//                                    remoteconns and backuptasks as redacted copies
//   dns/<zone>.zone                  each master zone's text; <zone>.dnssec.json its keys
//   db/<database>.sql.gz, users.json MySQL dumps under their full names, the account's users
//   pgdb/<short>.sql.gz, roles.json  PostgreSQL dumps without the "<user>_" prefix, the roles
//   ssl/<domain>/<file>              the certificate directory of each site kept
//                                    (system::AccountSSLDir)
//   mail-ssl/<domain>/<file>         the certificate directory of each mail domain
//                                    (certs::mailCertDir)
//   php/<series>/conf.d/<file>       per series the sites use: the account's extension
//   php/<series>/user.d/<file>       switches and its directives (php::UserIniDir, ...)
//   shadow.hash                      the password hash, without a line end
//   home.tar.gz                      the home as a nested archive, names relative to it
// The files below ssl/, mail-ssl/ and php/ mirror the account's root-owned configuration tree
// (system::AccountConfigDir), which lives outside the home.
//
//   backup::Stager stager({.store = store, .cfg = cfg, ...});
//   TRY(stager.backupAccount("alice", sink, jobLog));

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/manifest.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/model/account.h"
#include "internal/model/mail.h"
#include "internal/model/site.h"
#include "internal/state/state.h"

namespace panel::account {
class Manager;
}
namespace panel::cron {
class Manager;
}
namespace panel::db {
class Manager;
}
namespace panel::dns {
class Manager;
}
namespace panel::ftp {
class Manager;
}
namespace panel::mail {
class Manager;
}
namespace panel::pg {
class Manager;
}
namespace panel::site {
class Manager;
}

namespace panel::backup {

// What a migration leaves out of a stage: MySQL databases by full name and PostgreSQL databases
// by short name, each when mapped to true; sites by domain when mapped to true. Every site
// named, whatever its value, also loses its folder under "www" in the home archive.
struct excludeSet {
  std::map<std::string, bool> DBs{};
  std::map<std::string, bool> PGDBs{};
  std::map<std::string, bool> Sites{};

  bool empty() const { return DBs.empty() && PGDBs.empty() && Sites.empty(); }
};

// The plan as a manifest records it: the 21 numeric limits and the 15 capability switches.
PlanLimits planToLimits(const model::Plan& p);

// The manifest item of a site ("site") and of a mailbox ("mailbox"); sizes are measured below
// home ("www/<domain>", the Maildir or "mail/<domain>/<local>").
Item siteManifestItem(const model::Site& s, const std::string& home, const std::string& stack);
Item mailboxManifestItem(const model::Mailbox& box, const std::string& home);

// The record name of a mailbox or forwarder address: lower case, "@" as "_at_".
std::string storeMailID(std::string_view address);

// The bytes of everything below dir that is not a directory (a link counts its own length),
// walked without following links; unreadable parts count nothing, a missing dir is 0.
int64_t treeSize(const std::string& dir);

// The databases among names that look like the site's: a database whose name, without
// "<user>_" and in lower case, contains one of the domain's labels of three or more characters
// (other than net, org, www, com and dev) or is contained in one. Full names, in list order.
std::vector<std::string> suggestDBs(std::string_view domain, const std::vector<std::string>& names,
                                    std::string_view user);

// Whether a home archive leaves the entry at rel (relative to the home) out: backups/,
// node_modules, __pycache__ and .cache anywhere, python-envs/, logs/*.gz, unit files
// (".service", ".socket", ".timer"), .config/systemd/, configs/web/*/nginx.conf and apache.conf.
bool homeBackupExclude(std::string_view rel, const struct stat& st);
// homeBackupExclude, and the folders "www/<site>" of every site the set names.
std::function<bool(std::string_view, const struct stat&)> homeExcludeWith(const excludeSet& ex);

// The checksums of a stage: "home.tar.gz" mapped to homeDigest when it is not empty, and every
// other regular file below the stage but "manifest.json" mapped to its SHA-256. Links,
// directories and files that cannot be hashed are left out.
std::map<std::string, std::string> backupChecksums(const std::string& stage,
                                                   const std::string& homeDigest);

// The regular files of a stage with their sizes and the number of its entries, directories
// and the manifest (written after the count) included: what the manifest declares to bound
// the archive's extraction.
struct StageCensus {
  std::map<std::string, int64_t> Sizes{};
  int64_t Entries = 0;
};
StageCensus stageCensus(const std::string& stage);

// The PHP extensions enabled for the account on each series: those its series' build enables
// server-wide and those the account enabled itself, sorted, one entry per series given.
std::map<std::string, std::vector<std::string>> sourcePHPExt(
    std::string_view user, const std::vector<std::string>& series);

// What the stage builder reads, each as the panel holds it.
struct StagerDeps {
  state::Store& store;
  const config::Store& cfg;
  const account::Manager& accounts;
  const site::Manager& sites;
  const mail::Manager& mail;
  const ftp::Manager& ftp;
  const cron::Manager& crons;
  dns::Manager& dns;
  const db::Manager& mysql;
  const pg::Manager& pg;
  // The installed web-server arrangement, empty when unknown.
  std::function<std::string()> webVariant = [] { return std::string(); };
};

// What buildAccountStage hands back. Path is set as soon as the stage exists, also when Err is
// set, and its receiver removes it; the manifest only on success.
struct AccountStage {
  std::string Path{};
  std::optional<backup::Manifest> Manifest{};
  // "mysql <name>: <error>" and "pg <name>: <error>" of each dump that failed.
  std::vector<std::string> Failed{};
  base::Result<void> Err{};
};

class Stager {
 public:
  explicit Stager(StagerDeps deps) : deps(std::move(deps)) {}

  // Writes the whole archive of the account into sink, logging its progress. A failed dump
  // refuses the archive before anything is written: "database dump failed (...) — backup
  // aborted; existing backups kept". The stage is removed on every path.
  base::Result<void> backupAccount(std::string_view user, base::Writer& sink, base::Writer& log);

  // Builds the stage of the account: its records, the sites (less the excluded ones), mail,
  // FTP, cron, zones, dumps, certificates, PHP settings, the password hash and, withHome, the
  // home archive, with the manifest written last. ex may be null.
  AccountStage buildAccountStage(std::string_view user, bool withHome, const excludeSet* ex,
                                 base::Writer& log);

  // The limits of the account's effective plan; none when the plan cannot be read.
  std::optional<PlanLimits> effectivePlanLimits(const model::Account& acct) const;

  // Copies the stored record <kind>/<name> into <stateDir>/<kind>/<name>.toml (0600); a
  // missing record or an empty name copies nothing, and write errors are not reported.
  void copyStateFile(std::string_view kind, std::string_view name, const std::string& stateDir);

 private:
  struct Run;
  void backupSites(Run& run);
  void backupMailFtpIntegrations(Run& run);
  void backupAccountTasks(Run& run);
  int backupCronJobs(Run& run);
  void backupDNSZones(Run& run);
  void backupZoneDNSSEC(Run& run, const std::string& zone);
  void backupDatabases(Run& run);
  // Writes one dump into path; a failed dump is logged ("!! <what> <name>: ...") and kept,
  // which fails the stage. False when the file cannot be made: then nothing is listed.
  static bool writeDump(Run& run, const std::string& path, std::string_view what,
                        std::string_view engine, const std::string& name,
                        const std::function<base::Result<void>(base::Writer&)>& dump);
  void dumpOneDatabase(Run& run, const std::string& name);
  void backupPGDatabases(Run& run);
  void dumpOnePGDatabase(Run& run, const std::string& shortName, const std::string& full);
  void backupConfigFiles(Run& run);
  base::Result<std::string> stageHome(Run& run, bool withHome);

  StagerDeps deps;
};

}  // namespace panel::backup
