// The restore analysis: what an account archive needs compared with what this server offers, as
// a report with compatibility findings, and the gate that refuses blocking findings.

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "internal/backup/fdstream.h"
#include "internal/base/strings.h"
#include "internal/db/manager.h"
#include "internal/pg/manager.h"
#include "internal/restore/restore.h"
#include "internal/system/admin.h"

namespace panel::restore {
namespace {

// The highest manifest schema this panel reads. Only the upper bound is checked, so 0 and 1 both
// pass and 2 is refused.
constexpr int64_t kMaxSchema = 1;

std::string joinComma(const std::vector<std::string>& v) {
  return fmt::format("{}", fmt::join(v, ", "));
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Findings stay in the order they are added, and compatGate prints the blocking ones in that
// order. The key is what migrateFeasible decides by: blocking findings carry one, warnings and
// notes pass an empty string.
void addFinding(RestoreReport& r, std::string level, std::string key, std::string title,
                std::string detail) {
  r.Compat.push_back({std::move(level), std::move(key), std::move(title), std::move(detail)});
}

}  // namespace

bool RestoreReport::hasBlock() const {
  return std::any_of(Compat.begin(), Compat.end(),
                     [](const compatFinding& f) { return f.level == "block"; });
}

// Domain conflicts live in their own list and never become findings in Compat, so hasBlock alone
// does not see them; ask this one when conflicts must count as well.
bool RestoreReport::Blocked() const { return !DomainConflicts.empty() || hasBlock(); }

// A missing database engine is the one sort of block that leaves a migration possible, so the keys
// "dbengine" and "pg" are passed over. A "disk" or "plan" block or a domain conflict rules it out:
// with "dbengine" and "disk" together the answer is false. A new blocking key counts as ruling it
// out until it is named here.
bool RestoreReport::migrateFeasible() const {
  if (!DomainConflicts.empty()) return false;
  return std::all_of(Compat.begin(), Compat.end(), [](const compatFinding& f) {
    return f.level != "block" || f.key == "dbengine" || f.key == "pg";
  });
}

// Takes the first two words as family and version and drops the rest, so "MariaDB 10.11.6 extra"
// gives MariaDB and 10.11.6. A missing word comes back as an empty string, which analyzeCompat
// reads as not known.
std::pair<std::string, std::string> splitEngine(std::string_view engine) {
  std::vector<std::string> f = base::Fields(engine);
  if (f.empty()) return {"", ""};
  if (f.size() == 1) return {f[0], ""};
  return {f[0], f[1]};
}

// Reads the leading digits of each part between dots, so "10.11.6-MariaDB" gives 10, 11, 6, and a
// part without leading digits counts as 0. The result has at least one element even for empty
// text, which the PostgreSQL check relies on when it takes element 0.
std::vector<int64_t> verParts(std::string_view version) {
  version = base::TrimSpace(version);
  std::vector<int64_t> out;
  size_t start = 0;
  while (true) {
    size_t dot = version.find('.', start);
    std::string_view part =
        version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    int64_t n = 0;
    for (char c : part) {
      if (!std::isdigit(static_cast<unsigned char>(c))) break;
      // Once n reaches the bound, further digits are dropped, so an absurdly long number cannot
      // overflow int64_t, which would be undefined behaviour.
      if (n < (INT64_MAX - 9) / 10) n = n * 10 + (c - '0');
    }
    out.push_back(n);
    // Tested after the push, so the last part, or the whole text when it has no dot, is still
    // counted.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Compares numbers, not text, so 10.6 comes before 10.11. When the shared parts are equal the
// shorter version is the lesser: 8.0 is less than 8.0.36, while 15 against 15 is false.
bool verLess(std::string_view a, std::string_view b) {
  std::vector<int64_t> pa = verParts(a), pb = verParts(b);
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i)
    if (pa[i] != pb[i]) return pa[i] < pb[i];
  return pa.size() < pb.size();
}

// Returns 0 when the filesystem cannot be measured; analyzeCompat takes 0 as unknown and skips its
// disk check. The figure is the space open to unprivileged users, without the blocks reserved for
// root, in whole MiB rounded down.
int64_t freeDiskMB(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  // f_bavail is counted in units of f_frsize; f_bsize stands in only where the filesystem reports
  // no fragment size.
  int64_t unit =
      st.f_frsize > 0 ? static_cast<int64_t>(st.f_frsize) : static_cast<int64_t>(st.f_bsize);
  if (unit <= 0) return 0;
  return static_cast<int64_t>(st.f_bavail) * unit / (1024 * 1024);
}

// The path whose filesystem the disk check measures. A target without an account record, or whose
// record has no home, is measured at /home.
std::string Engine::targetHomePath(std::string_view target) const {
  if (auto a = d.accounts.Get(target); a && !a->Home.empty()) return a->Home;
  return "/home";
}

base::Result<RestoreReport> Engine::analyzeRestore(const std::string& archive,
                                                   std::string_view target) const {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Err(base::ErrnoError("open " + archive));
  // Kept in a variable instead of going through TRY, which would return on an error before the
  // descriptor is closed.
  auto r = analyzeRestore(fd, target);
  ::close(fd);
  return r;
}

// Works on a descriptor the caller owns and leaves open, with its offset moved.
base::Result<RestoreReport> Engine::analyzeRestore(int fd, std::string_view target) const {
  // The manifest is read from the front, so a descriptor that was read before has to be rewound.
  // This also means the archive must be seekable: a pipe fails here.
  if (::lseek(fd, 0, SEEK_SET) < 0) return base::Err(base::ErrnoError("seek archive"));
  backup::FdReader in(fd);
  auto m = backup::InspectManifest(in);
  struct stat st {};
  int64_t size = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  if (!m) return base::Err(m.error().Wrap("not a valid backup archive"));
  // The manifest sits at the front and reads whole even from a cut file, so the end is checked
  // separately, before any report is made. It needs the parsed manifest and so comes after the
  // check of m.
  TRY(backup::CheckArchiveEnd(fd, *m));
  RestoreReport r = TRY(analyzeManifest(*m, target));
  // A failed fstat, which left size at -1, and an archive under 1 MiB both show as 0.
  r.ArchiveMB = size > 0 ? size / (1024 * 1024) : 0;
  return r;
}

// Needs the manifest alone, not the archive. It first refuses what can never be an account
// restore, then fills the report's facts, and calls analyzeCompat last because that reads
// UserExists, DBEngine and MissingPHP from the report.
base::Result<RestoreReport> Engine::analyzeManifest(const backup::Manifest& m,
                                                    std::string_view target) const {
  if (m.Schema > kMaxSchema)
    return base::Err("archive is from a newer panel (schema {} > {}) — upgrade first", m.Schema,
                     kMaxSchema);
  if (m.Kind == "system")
    return base::Err(
        "this is a system backup (server configuration), not an account backup — restore it "
        "from the System backup tab");
  RestoreReport r;
  r.Manifest = m;
  // An empty target means the account the archive was made from.
  r.Target = target.empty() ? m.Account : std::string(target);
  auto userExists =
      d.svc.userExists ? d.svc.userExists : [](const std::string& u) { return system::Exists(u); };
  // Either a system user or a live account record makes the target exist, and that switches on the
  // plan checks in analyzeCompat.
  r.UserExists = userExists(r.Target) || d.live.Exists(account::kKind, r.Target);
  r.PlanExists = !m.Plan.empty() && d.plans.Get(m.Plan).has_value();

  // Missing dependencies: PHP series and addresses.
  std::vector<std::string> php = d.svc.phpSeries ? d.svc.phpSeries() : std::vector<std::string>{};
  // Without a phpSeries hook the installed list is empty, so each series the manifest names is
  // reported missing.
  for (const std::string& s : m.PHPSeries)
    if (!contains(php, s)) r.MissingPHP.push_back(s);
  auto cfg = d.cfg.Get();
  for (const std::string& ip : m.SourceIPs)
    if (!ip.empty() && !(cfg && contains(cfg->Panel.IPs, ip))) r.MissingIPs.push_back(ip);

  // This server's MySQL-family engine.
  if (d.mysql) {
    // The trim removes the space left over when family or version is empty. If both are, DBEngine
    // stays empty, which analyzeCompat treats as no engine installed.
    if (auto [rec, ok] = d.mysql->Installed(); ok)
      r.DBEngine = std::string(base::TrimSpace(rec.Family + " " + rec.Version));
  }

  // Names of other accounts, and the databases that move into the target's namespace.
  std::vector<stagedRes> named;
  for (const backup::Resource& res : m.Resources) named.push_back({res.Name, res.Kind});
  r.DomainConflicts = domainConflicts(occupancy->build(), named, r.Target);
  for (const std::string& name : m.Databases) {
    auto [here, inNamespace] = db::RemapIdent(name, m.Account, r.Target);
    // Only names that really change are listed: alice_shop restored into bob becomes bob_shop,
    // while a database outside alice's namespace keeps its name and is left out.
    if (inNamespace && here != name) r.DBRenames.emplace_back(name, here);
  }

  analyzeCompat(m, r.Target, r);
  return r;
}

// Appends findings to r and stops at none of them, so the report shows all the problems at once.
// Refusing is left to the callers.
void Engine::analyzeCompat(const backup::Manifest& m, std::string_view target,
                           RestoreReport& r) const {
  auto cfg = d.cfg.Get();

  // Application runtimes.
  for (const backup::RuntimeRef& rt : m.Runtimes) {
    // An entry without a language or series cannot be looked up, so it gives no finding.
    if (rt.Lang.empty() || rt.Series.empty()) continue;
    bool have = false;
    // Without a configuration, have stays false and the runtime is reported missing. Any language
    // other than "node" is looked up among the Python series.
    if (cfg) {
      const config::RuntimeConfig& rc =
          rt.Lang == "node" ? cfg->Applications.Node : cfg->Applications.Python;
      for (const config::InstalledSeries& s : rc.Series) have = have || s.Series == rt.Series;
    }
    if (!have)
      addFinding(r, "warn", "", fmt::format("Runtime {} {} missing", rt.Lang, rt.Series),
                 "install it under Web Stack → Applications, or the app sites using it won't "
                 "start (their virtualenv is rebuilt on restore).");
  }

  // Disk space with a 20 % margin.
  if (m.UncompMB > 0) {
    std::string path = targetHomePath(target);
    int64_t free = d.svc.freeMB ? d.svc.freeMB(path) : freeDiskMB(path);
    // Integer arithmetic: a backup of 100 MB wants 100 + 20 = 120 MB, so 119 free blocks and 120
    // passes. Under 5 MB the margin rounds to nothing. A free value of 0 means unknown and must
    // not block.
    if (free > 0 && free < m.UncompMB + m.UncompMB / 5)
      addFinding(r, "block", "disk", "Not enough disk space",
                 fmt::format("the backup needs about {} MB but only {} MB is free — free space or "
                             "restore elsewhere.",
                             m.UncompMB, free));
  }

  // The target's plan.
  std::optional<model::Account> acct;
  if (auto a = d.accounts.Get(target)) acct = *a;
  if (r.UserExists) {
    // A system user without an account record has no plan of its own and is measured against the
    // built-in one.
    model::Plan plan = acct ? d.accounts.EffectivePlan(*acct) : account::BuiltinPlan();
    auto count = [&](std::string_view kind) {
      return static_cast<int64_t>(std::count_if(
          m.Items.begin(), m.Items.end(), [&](const backup::Item& i) { return i.Kind == kind; }));
    };
    const struct {
      const char* kind;
      const char* noun;
      int64_t limit;
    } limits[] = {{"site", "sites", plan.MaxSites},
                  {"mailbox", "mailboxes", plan.MaxMailboxes},
                  {"database", "databases", plan.MaxDatabases},
                  {"pgdatabase", "PostgreSQL databases", plan.MaxPGDatabases},
                  {"ftp", "FTP users", plan.MaxFTP}};
    for (const auto& l : limits) {
      int64_t n = count(l.kind);
      // A limit of 0 or less means unlimited, and reaching the limit exactly is allowed: three
      // sites fit a plan of three.
      if (l.limit > 0 && l.limit < n)
        addFinding(r, "block", "plan", std::string("Plan limit exceeded: ") + l.noun,
                   fmt::format("the backup has {} {} but the target account's plan allows {}.", n,
                               l.noun, l.limit));
    }
    // Compares the uncompressed size with the quota as it stands, without the margin of the disk
    // check.
    if (plan.DiskMB > 0 && plan.DiskMB < m.UncompMB)
      addFinding(r, "block", "plan", "Plan disk quota exceeded",
                 fmt::format("the backup is about {} MB but the target account's plan quota is {} "
                             "MB.",
                             m.UncompMB, plan.DiskMB));
    if (m.Cron >= 1 && !plan.AllowCron)
      addFinding(r, "warn", "", "Cron not allowed by plan",
                 "the backup has cron jobs but the target account's plan disables cron — they'll "
                 "be restored disabled/inactive.");
  }

  // Web stack.
  if (!m.WebStacks.empty() && d.svc.webStack) {
    std::string variant = d.svc.webStack();
    // An empty variant means the stack here is not known, so nothing is compared.
    if (!variant.empty() && !contains(m.WebStacks, variant))
      addFinding(r, "warn", "", "Web stack differs",
                 "the sites were served on " + joinComma(m.WebStacks) + " but this server runs " +
                     variant +
                     " — custom vhost snippets are restored but won't take effect until the stack "
                     "matches; Apache .htaccess rules are ignored under nginx.");
  }

  // MySQL-family engine.
  if (!m.Databases.empty() && r.DBEngine.empty()) {
    // The key matters: migrateFeasible lets "dbengine" through, as an engine can still be
    // installed first.
    addFinding(r, "block", "dbengine", "No database engine here",
               fmt::format("the account has {} MySQL/MariaDB database(s), but no database engine "
                           "is installed on this server — install MySQL or MariaDB first.",
                           m.Databases.size()));
  } else if (!r.DBEngine.empty()) {
    // An archive that records no engine gives an empty family, and both comparisons below are
    // skipped.
    auto [family, version] = splitEngine(m.DBEngine);
    auto [hereFamily, hereVersion] = splitEngine(r.DBEngine);
    // Families are compared first, ignoring case, because version numbers only compare within one
    // family: MariaDB 10.11 is not newer than MySQL 8.0 in any useful sense.
    if (!family.empty() && !base::EqualFold(family, hereFamily)) {
      addFinding(r, "warn", "", "Database engine differs",
                 fmt::format("the databases came from {} but this server runs {} — dumps usually "
                             "restore across the two, though {}-specific syntax or features may "
                             "need review.",
                             m.DBEngine, r.DBEngine, family));
    } else if (!family.empty() && verLess(hereVersion, version)) {
      addFinding(r, "warn", "", "Database version is older here",
                 fmt::format("the databases came from {} but this server runs the older {} — a "
                             "dump from a newer version can fail to import.",
                             m.DBEngine, r.DBEngine));
    }
  }

  // PostgreSQL.
  std::string pgMajor;
  // Stays false when there is no PostgreSQL manager at all, so an archive with PostgreSQL
  // databases is then blocked as well.
  bool pgInstalled = false;
  if (d.pg) {
    auto [rec, ok] = d.pg->Installed();
    pgInstalled = ok;
    pgMajor = rec.Major;
  }
  if (!m.PGDatabases.empty() && !pgInstalled) {
    addFinding(r, "block", "pg", "PostgreSQL not installed here",
               fmt::format("the account has {} PostgreSQL database(s), but PostgreSQL isn't "
                           "installed on this server — install it under Databases, then migrate.",
                           m.PGDatabases.size()));
  } else if (pgInstalled) {
    std::string version = splitEngine(m.PGEngine).second;
    // Only the major number counts: 16.2 here against 16.4 in the archive is fine, 15 against 16.4
    // warns.
    if (!version.empty() && verParts(pgMajor)[0] < verParts(version)[0])
      addFinding(r, "warn", "", "PostgreSQL version is older here",
                 fmt::format("the databases came from PostgreSQL {} but this server runs the older "
                             "PostgreSQL {} — a dump from a newer major can fail to restore.",
                             version, pgMajor));
  }

  if (!r.MissingPHP.empty())
    addFinding(r, "warn", "", "PHP version(s) not installed here",
               "the sites use PHP " + joinComma(r.MissingPHP) +
                   ", which isn't installed on this server — install it under Web Stack → PHP, or "
                   "those sites fall back to the default PHP.");

  if (!m.Zones.empty() && !(d.svc.dnsInstalled && d.svc.dnsInstalled()))
    addFinding(r, "warn", "", "No DNS engine",
               "the backup has DNS zones but no DNS engine (BIND/PowerDNS) is installed here — the "
               "zones are recorded but won't be served until one is installed.");
  // Lists all the source addresses that are not blank, including those this server has too, unlike
  // MissingIPs.
  std::vector<std::string> sourceIPs;
  for (const std::string& ip : m.SourceIPs)
    if (!ip.empty()) sourceIPs.push_back(ip);
  if (!sourceIPs.empty())
    addFinding(r, "info", "", "Check DNS records",
               "A/AAAA records may still point at the source server's IP (" + joinComma(sourceIPs) +
                   ") — update them to this server's address.");
  if (m.DNSSEC)
    addFinding(r, "info", "", "DNSSEC-signed zones",
               "signing keys are carried and re-adopted so the registrar's DS stays valid — verify "
               "the DS after migrating; if a key can't be carried, the zone is re-signed and you "
               "must publish a new DS.");

  // Jail state and renaming.
  if (r.UserExists && acct && acct->Jailed != m.Jailed)
    addFinding(r, "warn", "", "Jail state differs",
               fmt::format("the backup's account was jailed={} but this account is jailed={} — "
                           "the restore keeps THIS server's jail policy, it won't change it.",
                           m.Jailed, acct->Jailed));
  if (target != m.Account)
    addFinding(r, "warn", "", "Restoring under a different username",
               "absolute paths baked into app configs, virtualenvs, cron commands and Sieve "
               "scripts referencing the old home (/home/" +
                   m.Account +
                   ") are NOT rewritten — review wp-config.php / .env / app settings after "
                   "restore.");
}

base::Result<void> Engine::compatGate(const std::string& archive,
                                      const RestoreOptions& opts) const {
  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Err(base::ErrnoError("open " + archive));
  auto gate = compatGate(fd, opts);
  ::close(fd);
  return gate;
}

base::Result<void> Engine::compatGate(int fd, const RestoreOptions& opts) const {
  // An archive that cannot be analysed is refused: a newer schema or a system archive is never
  // restored as an account, whatever the override says.
  RestoreReport r = TRY(analyzeRestore(fd, opts.AsUser));
  // Override is looked at only once the analysis has succeeded, so it lifts findings and not
  // errors.
  if (opts.Override || !r.hasBlock()) return {};
  std::string msg = "restore refused — the compatibility check found blocking issue(s):";
  // All blocking findings are named, so that they can be resolved in one go.
  for (const compatFinding& f : r.Compat)
    if (f.level == "block") msg += fmt::format("\n  • {} — {}", f.title, f.detail);
  msg += "\nNothing was changed. Resolve them, or an admin can override.";
  return base::Err(base::Error(std::move(msg)));
}

}  // namespace panel::restore
