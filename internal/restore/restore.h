#pragma once
// The account restore engine: it stages an account archive in a scratch directory, checks every
// member against the manifest's digests, compares what the archive needs with what this server
// offers (the restore report and its compatibility findings), refuses names that belong to
// other accounts here, and rebuilds the account from the archive: plan, record, login password,
// home, databases with their users, records, extras and address grants. Every account restore
// of the system runs through Engine::restoreAccount.
//
//   restore::Engine engine(deps);
//   TRY(engine.restoreAccount(archive, log, {.AsUser = "bob", .Full = true}));
//
// The archive is hostile input. The outer archive is staged with link members refused, every
// staged file is opened without following a link and must be a regular file below real
// directories, the home is extracted with its owners mapped into the target account, and
// nothing an account restores for itself creates anything server-wide.
//
// Progress goes to the job's log: "==> " for each step done, "!! " for each failure the restore
// survives, "-- " for each item skipped.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/account/account.h"
#include "internal/backup/manifest.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"
#include "internal/model/account.h"
#include "internal/model/backup.h"
#include "internal/model/mail.h"
#include "internal/model/site.h"
#include "internal/model/user.h"
#include "internal/plan/plan.h"
#include "internal/restore/guard.h"
#include "internal/state/state.h"

namespace panel::db {
class Manager;
}
namespace panel::dns {
class Manager;
struct Zone;
}  // namespace panel::dns
namespace panel::pg {
class Manager;
struct BackupRole;
}  // namespace panel::pg

namespace panel::restore {

// The items of a partial restore.
struct RestoreSel {
  std::vector<std::string> Sites{};
  std::vector<std::string> Mailboxes{};
  std::vector<std::string> Forwards{};
  std::vector<std::string> Databases{};
  std::vector<std::string> PGDatabases{};
  std::vector<std::string> Zones{};
  std::vector<std::string> FTP{};
  // At least one list is not empty.
  bool any() const;
};

// The options of one account restore.
struct RestoreOptions {
  // The account to restore into; empty: the archive's own account.
  std::string AsUser{};
  // The account owner restores into their own account: nothing server-wide is created.
  bool AsOwner = false;
  std::string PlanMap{};
  std::string PlanRecreateAs{};
  std::string NewPassword{};
  std::map<std::string, std::string> PlanOverrides{};
  // "replace" (also any other value), "merge" or "skip".
  std::string CleanMode{};
  // Per-item modes keyed by kind, ":" and name ("site:a.example", "database:bob_shop").
  std::map<std::string, std::string> ItemClean{};
  // Skip the compatibility gate; never the domain-conflict guard.
  bool Override = false;
  bool Full = false;
  RestoreSel Sel{};
  std::map<std::string, bool> ConvertDBs{};
  std::map<std::string, std::string> RemapPHP{};
  std::map<std::string, std::string> RemapApp{};
  std::map<std::string, bool> SkipSites{};
  std::map<std::string, std::string> RemapIP{};
  // Set: the restore is to make the target account and hands it here as soon as it is made (a
  // caller that must know later which account it made); an account of that name here already
  // refuses the restore, so that nothing is restored over one that appeared since it was asked.
  std::function<void(const model::Account& made)> NewAccount{};

  // The effective clean mode of one item: "skip", "merge" or "replace".
  std::string cleanFor(std::string_view kind, std::string_view name) const;
  bool partial() const { return !Full; }
};

// "skip" and "merge" as they are, anything else "replace".
std::string normalCleanMode(std::string_view mode);

// One finding of the restore analysis.
struct compatFinding {
  std::string level;  // "ok", "info", "warn", "choose" or "block"
  std::string key;    // "disk", "plan", "dbengine", "pg" on the blocks others react to
  std::string title;
  std::string detail;
  bool operator==(const compatFinding&) const = default;
};

// The analysis of an account archive against this server.
struct RestoreReport {
  backup::Manifest Manifest;
  std::string Target;
  bool UserExists = false;
  bool PlanExists = false;
  std::vector<std::string> MissingPHP;
  std::vector<std::string> MissingIPs;
  std::string DBEngine;
  int64_t ArchiveMB = 0;
  std::vector<std::string> Notes;
  std::vector<compatFinding> Compat;
  std::vector<DomainConflict> DomainConflicts;
  std::vector<std::pair<std::string, std::string>> DBRenames;

  bool hasBlock() const;
  // Conflicts, or any "block" finding.
  bool Blocked() const;
  // No conflicts, and every block is one a migration resolves by leaving databases out.
  bool migrateFeasible() const;
};

// The family and version of an engine text ("MariaDB 10.11.6" gives "MariaDB", "10.11.6").
std::pair<std::string, std::string> splitEngine(std::string_view engine);
// The numeric parts of a version: each "."-separated part's leading digits (0 when none).
std::vector<int64_t> verParts(std::string_view version);
// Whether version a is older than b.
bool verLess(std::string_view a, std::string_view b);
// The space available to unprivileged users on the file system of path in MiB; 0: unknown.
int64_t freeDiskMB(const std::string& path);

// One step of a dry-run plan; Sub: a sub-step of the step before it.
struct RestorePlanStep {
  std::string Label{};
  std::string Detail{};
  bool Skip = false;
  bool Warn = false;
  bool Sub = false;
  bool operator==(const RestorePlanStep&) const = default;
};

// The read-only plan of what a restore of an archive would do.
struct RestorePlanView {
  std::string Kind;  // "account", "system" or "full"
  std::string Title;
  std::string Meta;
  std::string Ref;  // set by the calling page
  std::vector<RestorePlanStep> Steps;
  std::vector<std::string> Warnings;
  std::vector<compatFinding> Compat;
  bool Blocked = false;
  bool Full = false;
  std::string BackURL;  // set by the calling page
  // Set by the calling page: the restore form's fields, which the plan's restore sends again.
  std::vector<std::pair<std::string, std::string>> Choices;
};

// Whether a restore with these options restores the item: every item in a full restore, else
// an item named exactly in the selection of its kind.
bool restoreItemSelected(bool full, std::string_view kind, std::string_view name,
                         const RestoreSel& sel);
// The plan of a system or full-server archive from its manifest; webStack is the one installed
// here (empty: none).
RestorePlanView buildSystemPlan(const backup::Manifest& m, std::string_view webStack);

// A name of an archive that another account owns here.
struct RestoreConflict {
  std::string Domain{}, Kind{}, Owner{};
  bool operator==(const RestoreConflict&) const = default;
};

// One selectable item of an analysed archive.
struct RestoreItem {
  std::string Kind{};
  std::string Name{};
  std::string Size{};  // human-readable; empty when the archive gives none
  std::string Meta{};
  std::string Domain{};  // the mail domain a mailbox or forwarder needs
  bool HasTLS = false;
  bool Zone = false;
  std::vector<std::string> DBs{};  // the databases of a site
  bool Owned = false;              // the target holds the name here already
  std::string ConflictOwner{};     // another account holds the name here
  bool operator==(const RestoreItem&) const = default;
};

// The analysis of an account archive as the restore pages show it.
struct RestoreAnalysisView {
  std::string Ref;
  std::string Account;
  std::string Created;  // YYYY-MM-DD HH:MM
  std::string SourceHost;
  int64_t ArchiveMB = 0;
  std::vector<std::string> Databases, Zones;
  bool UserExists = false;
  std::string PlanName;
  bool PlanExists = false;
  std::vector<std::string> Plans;
  std::vector<std::string> Accounts;
  std::vector<std::string> MissingPHP, MissingIPs;
  std::string DBEngine;
  std::vector<std::string> Notes;
  std::vector<compatFinding> Compat;
  std::string CleanMode;
  bool AllowOverride = false;  // set by the page
  std::vector<RestoreConflict> Conflicts;
  std::vector<std::pair<std::string, std::string>> DBRenames;
  bool Blocked = false;
  bool HasItems = false;
  std::vector<RestoreItem> SiteItems, MailItems, ForwardItems, DBItems, PGDBItems, ZoneItems,
      FTPItems;
};

// The per-item clean modes of "kind:name:mode" values: "merge" and "skip" as they are, any
// other mode "replace"; a value without three parts or with an empty kind or name is ignored.
std::map<std::string, std::string> parseItemClean(const std::vector<std::string>& values);
// Whether a file name looks like one database dump (".sql" or ".sql.gz", also with ".enc").
bool isSQLDumpName(std::string_view name);

// The live host objects a restore touches beyond the record stores. Every member may be left
// empty: that service is taken as not installed here (facts) or as not restorable (actions),
// and its step is skipped.
struct Services {
  // ---- facts ----
  // Whether a system user of the name exists (system::Exists when empty).
  std::function<bool(const std::string&)> userExists;
  // The PHP series that have an installed php-fpm.
  std::function<std::vector<std::string>()> phpSeries;
  // The installed web stack variant; empty when unknown.
  std::function<std::string()> webStack;
  // Whether a DNS engine is installed.
  std::function<bool()> dnsInstalled;
  // The set-aside stamp (backup::restoreStamp when empty).
  std::function<std::string()> stamp;
  // The free MiB at a path (freeDiskMB when empty).
  std::function<int64_t(const std::string&)> freeMB;

  // The server's own IPv4 addresses (the configured panel addresses when empty).
  std::function<std::vector<std::string>()> serverIPs;

  // ---- records through their managers ----
  std::function<base::Result<void>(model::Site&)> saveSite;
  std::function<base::Result<void>(model::Mailbox&)> saveMailbox;
  std::function<base::Result<void>(model::Forward&)> saveForward;
  std::function<base::Result<void>(const model::MailDomain&)> saveMailDomain;
  // Saves the job as its Owner's; an identifier another account's job holds here is that
  // job's, and this one gets a new one (cron::Manager::TakenID::renew).
  std::function<base::Result<void>(model::CronJob&)> saveCronJob;
  std::function<base::Result<void>(const model::WebmailHost&)> saveWebmailHost;
  // A backup schedule of the account owner's archive (backup::BackupTasks::restoreAccountTask).
  std::function<base::Result<void>(model::BackupTask, const std::string& owner)> restoreBackupTask;
  std::function<base::Result<void>(const std::string& user, base::Writer&)> applyAccountCron;

  // ---- applies at the end of a restore ----
  std::function<base::Result<void>(base::Writer&)> applyWeb, applyMail, applyFTP;
  std::function<base::Result<void>(const std::string& user, base::Writer&)> applyJail;
  std::function<void(const std::string& user, base::Writer&)> reapplyOwnerApps;
};

// What the engine works with.
struct Deps {
  state::Store& live;
  config::Store& cfg;
  plan::Manager& plans;
  account::Manager& accounts;
  // Null: that engine's databases are not restored here.
  db::Manager* mysql = nullptr;
  pg::Manager* pg = nullptr;
  // Null: zones are not restored here.
  dns::Manager* dns = nullptr;
  Services svc{};
};

// Paths of the source account's home moved into the target's: the first occurrence of the
// source home is replaced when both homes are known and differ.
struct HomeRemap {
  std::string From, To;
  std::string operator()(const std::string& path) const;
};

// Stores a remote connection, giving one without an identifier a new one and its creation time.
base::Result<void> saveRemoteConn(state::Store& live, model::RemoteConn& c);

// The identifier a restored site is stored under: its domain's, or, for a site the target holds
// here already under an identifier of older days, that one. The archive's identifier is never
// taken as it is, and one that names another account's site here refuses the record.
base::Result<std::string> restoredSiteID(const state::Store& live, const model::Site& s,
                                         std::string_view target);

// The site's PHP series, application series and bound addresses as the options remap them.
void applySiteRemaps(model::Site& s, const RestoreOptions& opts);
// The site's certificate paths moved by the home remap.
void rewriteSiteTLSPaths(model::Site& s, const HomeRemap& remap);
// Holds a restored site to the target's home: a document root elsewhere (another account's
// files, served by the web server) and log files outside the target's log directory (opened by
// the web server as root) are cleared, for the site manager to give the target's own.
void holdSiteToHome(model::Site& s, const model::Account& target, base::Writer& log);

// A staged archive: the scratch directory (removed with the object), its records and manifest.
struct Stage {
  std::string Dir;
  // The scratch directory Dir lies in, removed with it, when it is not Dir itself.
  std::string Root;
  std::unique_ptr<state::Store> Store;
  backup::Manifest Manifest;
  // For an owner's restore, the bytes the owner's plan still allows once the stage took its
  // part (0: no bound): what the home's extraction may write.
  int64_t Room = 0;

  Stage() = default;
  Stage(Stage&& o) noexcept;
  Stage& operator=(Stage&&) = delete;
  ~Stage();
};

// The member names of the staged archive.
inline constexpr char kHomeMember[] = "home.tar.gz";
inline constexpr char kShadowMember[] = "shadow.hash";

// The staged PostgreSQL roles of pgdb/roles.json; none when missing or malformed.
std::vector<pg::BackupRole> pgReadBackupRoles(const Stage& st);

// Checks each member listed in the manifest's checksums against its SHA-256 digest, read from
// the staged file below dir.
base::Result<void> verifyMembers(const std::string& dir, const backup::Manifest& m);
// The same against the SHA-256 digests taken
// while it was staged (by placed name).
base::Result<void> verifyMembers(const backup::Manifest& m,
                                 const std::map<std::string, std::string>& digests);

// Opens the staged member rel of dir for reading: every component a real directory, the member
// itself a regular file, no link followed. A missing member gives the not-exist error.
base::Result<int> openStaged(const std::string& dir, std::string_view rel);
// The names of the regular files (with dirs: the real directories) in the staged directory rel
// of dir, sorted; none when it is missing or not a real directory.
std::vector<std::string> listStaged(const std::string& dir, std::string_view rel,
                                    bool dirs = false);
// Whether rel is a real directory of the stage.
bool stagedDirExists(const std::string& dir, std::string_view rel);
// The content of a staged member, at most maxBytes of it.
base::Result<std::string> readStaged(const std::string& dir, std::string_view rel,
                                     size_t maxBytes = 1 << 20);

class Engine {
 public:
  explicit Engine(Deps deps)
      : d(std::move(deps)), occupancy(std::make_unique<OccupancyReader>(d.live)) {}

  // ---- analysis ----
  base::Result<RestoreReport> analyzeRestore(const std::string& archive,
                                             std::string_view target) const;
  // The same of an archive open for reading at fd, read from its start.
  base::Result<RestoreReport> analyzeRestore(int fd, std::string_view target) const;
  base::Result<RestoreReport> analyzeManifest(const backup::Manifest& m,
                                              std::string_view target) const;
  void analyzeCompat(const backup::Manifest& m, std::string_view target, RestoreReport& r) const;
  // The path whose file system receives the restore.
  std::string targetHomePath(std::string_view target) const;
  // The refusal of block findings, unless Override is set or the analysis fails.
  base::Result<void> compatGate(const std::string& archive, const RestoreOptions& opts) const;
  base::Result<void> compatGate(int fd, const RestoreOptions& opts) const;

  // ---- the analysis view ----
  RestoreAnalysisView buildRestoreView(const RestoreReport& r, std::string_view ref) const;
  void fillRestoreItems(RestoreAnalysisView& v, const RestoreReport& r) const;
  // The item of one manifest entry; false for a kind that is not listed.
  bool fillRestoreItem(const backup::Item& it, const RestoreReport& r, const occupancyMap& here,
                       const std::set<std::string>& databases, RestoreItem& out) const;

  // ---- the dry run ----
  // The plan of a restore of the archive with the options; nothing is changed.
  base::Result<RestorePlanView> buildRestorePlan(const std::string& archive,
                                                 const RestoreOptions& opts) const;
  // The plan of a system or full-server archive, read from its manifest alone.
  base::Result<RestorePlanView> buildSystemPlan(const std::string& archive) const;
  // The item steps of an account archive's plan: add for a step, skip for a skipped one.
  using planStepFunc = std::function<void(std::string label, std::string detail)>;
  void appendAccountPlanItems(const backup::Manifest& m, const std::string& target,
                              const RestoreOptions& opts, const planStepFunc& add,
                              const planStepFunc& skip) const;

  // ---- the restore ----
  base::Result<void> restoreAccount(const std::string& archive, base::Writer& log,
                                    RestoreOptions opts);
  // The restore of an archive opened when the restore was asked for: it is read through that
  // descriptor alone, so a file removed or replaced at its path meanwhile changes nothing.
  base::Result<void> restoreAccount(int fd, base::Writer& log, RestoreOptions opts);
  base::Result<Stage> restoreStage(const std::string& archive) const;
  // Stages the archive at fd within what its manifest declares and the room there is; with an
  // owner, on the file system of the owner's home, written as the owner and within its quota.
  base::Result<Stage> restoreStage(int fd, const model::Account* owner = nullptr) const;
  // The bytes the account may still write within its plan's disk limit; 0 when it has none.
  int64_t ownerRoom(const model::Account& acct) const;
  base::Result<void> restoreFull(const Stage& st, const std::string& target, base::Writer& log,
                                 const RestoreOptions& opts);
  // The PostgreSQL databases and DNS zones of the archive that the restore with opts brings
  // back and that are not the target's here now, each named ("PostgreSQL database bob_shop",
  // "DNS zone a.example"): what the restore's verdict is checked against.
  std::vector<std::string> itemsNotRestored(const Stage& st, const std::string& target,
                                            const RestoreOptions& opts) const;
  // Fails naming every item itemsNotRestored finds, after a "!!" line for them.
  base::Result<void> everyItemRestored(const Stage& st, const std::string& target,
                                       const RestoreOptions& opts, base::Writer& log) const;
  base::Result<void> restoreComponents(const Stage& st, const model::Account& source,
                                       const model::Account& target, const std::string& sourceName,
                                       const RestoreOptions& opts, base::Writer& log);
  std::string restorePlan(const Stage& st, base::Writer& log, const RestoreOptions& opts);
  bool recreatePlanAs(const Stage& st, const std::string& sourcePlan, const std::string& newName,
                      base::Writer& log);
  base::Result<model::Account> restoreAccountRecord(const Stage& st, const std::string& target,
                                                    const std::string& planName,
                                                    const model::Account& source,
                                                    const RestoreOptions& opts, base::Writer& log);
  void restoreNewUserEntitlements(const Stage& st, const std::string& target,
                                  const std::string& planName, const model::Account& source,
                                  const RestoreOptions& opts, base::Writer& log);
  void restoreLoginPassword(const Stage& st, const std::string& target, const std::string& planName,
                            bool suspended, const RestoreOptions& opts, base::Writer& log);
  void grantMigratedIPs(const std::string& target, base::Writer& log, const RestoreOptions& opts);

  // ---- home ----
  base::Result<void> restoreHomeClean(const Stage& st, const model::Account& target,
                                      int64_t sourceUID, std::string_view cleanMode,
                                      base::Writer& log);
  void restoreHomeSubtree(const Stage& st, const std::string& home, int64_t uid, int64_t gid,
                          bool clean, const std::vector<std::string>& subpaths, base::Writer& log);

  // ---- MySQL-family databases ----
  void restoreDatabases(const Stage& st, const std::string& source, const std::string& target,
                        base::Writer& log, const RestoreOptions& opts);
  void restoreOneDatabase(const Stage& st, const std::string& file, const std::string& source,
                          const std::string& target, const RestoreOptions& opts,
                          const std::set<std::string>& existing, base::Writer& log);
  // The users of db/users.json renamed into the target's namespace, with their grants.
  void restoreDBUsers(const Stage& st, const std::string& source, const std::string& target,
                      base::Writer& log);
  // True when the existing database is to be left as it is.
  bool prepExistingDB(const std::string& name, const std::set<std::string>& existing,
                      base::Writer& log, const RestoreOptions& opts);
  // The dump normalised for this server's engine into a plain SQL file beside it.
  struct ConvertedDump {
    std::string Path;
    std::vector<std::string> Changes;
    bool Sequence = false;
  };
  base::Result<ConvertedDump> convertDump(const std::string& dumpPath) const;

  // ---- PostgreSQL databases ----
  void restorePGDatabases(const Stage& st, const std::string& target, base::Writer& log);
  void pgRestoreOneDB(const Stage& st, const std::string& target, const std::string& shortName,
                      base::Writer& log, const std::vector<pg::BackupRole>& roles);

  // ---- the account's records ----
  void restoreResourceState(const Stage& st, const model::Account& source,
                            const model::Account& target, base::Writer& log,
                            const RestoreOptions& opts);
  void restoreSiteState(const Stage& st, const model::Account& target, const HomeRemap& remap,
                        const RestoreOptions& opts, base::Writer& log);
  void restoreMailState(const Stage& st, const model::Account& target, const HomeRemap& remap,
                        const RestoreOptions& opts, base::Writer& log);
  // Whether a staged mail domain (its canonical name) may become the target's: the DNS zone
  // that covers it, when one does, is the target's, and when none does, it is not at or below
  // the domain of another account's site; for an owner's own restore it is a zone of the target
  // by that name, as on the mail domain form. A "!! " line says why not.
  bool mailDomainAdmitted(const std::string& name, const std::string& target, bool asOwner,
                          base::Writer& log) const;
  // One staged mail domain as the target's, with its certificate files, through
  // Services::saveMailDomain once mailDomainAdmitted lets it.
  void restoreMailDomain(const Stage& st, model::MailDomain md, const model::Account& target,
                         const RestoreOptions& opts, base::Writer& log);
  void restoreFTPDNSState(const Stage& st, const model::Account& target, const HomeRemap& remap,
                          base::Writer& log);
  // The certificate files of ssl/<domain> (mail-ssl/<domain> with mail) into the target's
  // certificate directory of the domain, and the site's paths into that directory.
  void restoreSiteCertFiles(const Stage& st, model::Site& s, const model::Account& target,
                            base::Writer& log);
  void restoreMailCertFiles(const Stage& st, model::MailDomain& md, const model::Account& target,
                            base::Writer& log);
  // The PHP extensions and settings of php/<series> through the PHP package's own checks.
  void restorePHPSettings(const Stage& st, const std::string& target, base::Writer& log);
  void restoreZoneVanityNS(const dns::Zone& staged, base::Writer& log);
  void restoreZoneDNSSEC(const Stage& st, const std::string& zone, base::Writer& log);
  void restoreCronState(const Stage& st, const std::string& owner, base::Writer& log);
  // One staged zone into the target when its name is valid: a master zone with its records,
  // vanity nameservers and DNSSEC keys; false when it was not restored (a slave zone, a name
  // that is not a host name, or a zone that stays another's).
  bool restoreOneZone(const Stage& st, const dns::Zone& z, const std::string& target,
                      base::Writer& log);
  // The site form's limits on a site an owner restores: addresses the plan does not allow and
  // custom web server configuration the plan does not allow are left out; false when the site
  // runs an application the plan does not allow.
  bool holdSiteToPlan(model::Site& s, const model::Account& target, base::Writer& log) const;

  // ---- the reconcile: the live services told about what the restore changed ----
  // The store's write counts of the record kinds the services read, taken before a restore
  // changes records.
  struct ReconcileMark {
    std::map<std::string, uint64_t, std::less<>> writes;
  };
  ReconcileMark markReconcile() const;
  // Applies the web configuration (and the owner's applications), mail and FTP only where the
  // restore changed their records since mark (a web apply also when it restored PHP settings),
  // and the jail of a jailed target; says what it applied.
  void reconcile(const ReconcileMark& mark, bool phpSettings, const model::Account& target,
                 base::Writer& log);

  // ---- the partial restore: only the selected items, over an existing account ----
  base::Result<void> restorePartial(const Stage& st, const std::string& target, base::Writer& log,
                                    const RestoreOptions& opts);
  void restorePartialSites(const Stage& st, const model::Account& target, const occupancyMap& here,
                           base::Writer& log, const RestoreOptions& opts);
  void restorePartialMail(const Stage& st, const model::Account& target, const occupancyMap& here,
                          base::Writer& log, const RestoreOptions& opts);
  // The maildir subpaths restored, replaced ones first, merged ones second.
  std::pair<std::vector<std::string>, std::vector<std::string>> restorePartialMailboxes(
      const Stage& st, const model::Account& target, const occupancyMap& here, base::Writer& log,
      const RestoreOptions& opts);
  void restorePartialForwards(const Stage& st, const occupancyMap& here, const std::string& target,
                              base::Writer& log, const RestoreSel& sel);
  void restorePartialDatabases(const Stage& st, const std::string& target, base::Writer& log,
                               const RestoreOptions& opts);
  void restorePartialOneDB(const Stage& st, const std::string& file, const std::string& source,
                           const std::string& target, const RestoreOptions& opts,
                           const std::set<std::string>& existing, base::Writer& log);
  void restorePartialPGDatabases(const Stage& st, const std::string& target,
                                 const std::vector<std::string>& names, base::Writer& log);
  void restorePartialZones(const Stage& st, const model::Account& target, const occupancyMap& here,
                           const std::vector<std::string>& zones, base::Writer& log);
  void restorePartialFTP(const Stage& st, const model::Account& target,
                         const std::vector<std::string>& names, base::Writer& log);

  // ---- the account's extras ----
  void restoreAccountExtras(const Stage& st, const std::string& source, const std::string& target,
                            base::Writer& log, const RestoreOptions& opts);
  void restoreJailProfiles(const Stage& st, base::Writer& log);
  void restoreOwnedExtras(const Stage& st, const std::string& target, base::Writer& log);
  void restoreBackupTasks(const Stage& st, const std::string& target, base::Writer& log);

 private:
  Deps d;
  // This server's names, read for every analysis and restore from records kept decoded.
  std::unique_ptr<OccupancyReader> occupancy;
};

// A writer that passes everything on to out and counts the lines that begin "!! " (what a
// restore survives but could not do), for the verdict at the end of the restore.
class ProblemCountingWriter : public base::Writer {
 public:
  explicit ProblemCountingWriter(base::Writer& out) : out(out) {}
  base::Result<void> Write(std::string_view data) override;
  int problems() const { return count; }

 private:
  base::Writer& out;
  bool atLineStart = true;
  std::string head;  // the start of the current line while it is shorter than "!! "
  int count = 0;
};

// Each staged record of kind that decodes, with its record name, in name order.
template <class T, class F>
void eachStaged(const state::Store& store, std::string_view kind, F&& fn) {
  auto names = store.List(kind);
  if (!names) return;
  for (const std::string& name : *names)
    if (auto rec = state::Load<T>(store, kind, name)) fn(name, *rec);
}

// A single path component of letters, digits, ".", "_", "-" and "+", not "." or "..".
bool plainName(std::string_view s);

// Moves the set-aside home's backups into the restored home and says where the old home is.
void carryOverBackups(const std::string& home, const std::string& setAside, base::Writer& log);

}  // namespace panel::restore
