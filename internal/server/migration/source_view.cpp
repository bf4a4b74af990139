// The read-only views of the source: the server description, the account rows, the manifest
// of an account from its live records, and the access report.

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/account/account.h"
#include "internal/backup/account.h"
#include "internal/base/strings.h"
#include "internal/certs/mailcert.h"
#include "internal/cron/cron.h"
#include "internal/db/manager.h"
#include "internal/dns/manager.h"
#include "internal/ftp/ftp.h"
#include "internal/mail/manager.h"
#include "internal/mail/webmailhosts.h"
#include "internal/migration/source.h"
#include "internal/pg/manager.h"
#include "internal/php/build.h"
#include "internal/php/ext.h"
#include "internal/server/facts.h"
#include "internal/server/migration/migration_api.h"
#include "internal/site/manager.h"
#include "internal/sshd/keys.h"

namespace panel::server {
namespace {

// Joins family and version with a space, so "mariadb" and "11.4" give "mariadb 11.4"; the trim
// removes the space left over when one of them is empty. An empty result means that no engine is
// installed.
std::string dbEngineOf(const db::Manager& mysql) {
  auto [rec, ok] = mysql.Installed();
  if (!ok) return "";
  return std::string(base::TrimSpace(rec.Family + " " + rec.Version));
}

// The family name is fixed here and only the major version comes from the record: "16" gives
// "postgresql 16".
std::string pgEngineOf(const pg::Manager& pg) {
  auto [rec, ok] = pg.Installed();
  if (!ok) return "";
  return "postgresql " + rec.Major;
}

}  // namespace

// The config values come from one cfg obtained at the start. The version and webVariant hooks may
// be unset, so each is tested before the call and reported as an empty string when missing.
// DNSEngine is likewise left alone when no DNS server is installed.
migration::MigrateServerInfo MigrationAPI::collectServerInfo() const {
  auto cfg = deps.cfg.Get();
  migration::MigrateServerInfo info;
  info.Hostname = cfg->Panel.Hostname;
  info.PanelVersion = deps.version ? deps.version() : "";
  info.OS = migration::osPrettyName();
  info.WebStack = deps.webVariant ? deps.webVariant() : "";
  info.DBEngine = dbEngineOf(deps.mysql);
  info.PGEngine = pgEngineOf(deps.pg);
  info.MailStack = cfg->Mail.Stack;
  if (auto rec = deps.dns.Installed()) info.DNSEngine = rec->Family;
  info.PHP = php::InstalledSeries();
  for (const auto& s : cfg->Applications.Python.Series)
    info.Runtimes.push_back("python " + s.Series);
  for (const auto& s : cfg->Applications.Node.Series) info.Runtimes.push_back("node " + s.Series);
  // Has to follow the filling of info.PHP, because it loops over that list.
  enrichServerInfoPHP(info);
  info.HandlerCGI = cfg->Web.PHP.CGIEnabled;
  info.HandlerITK = cfg->Web.PHP.ITKEnabled;
  info.ModPHP = cfg->Web.PHP.ModPHPVersion;
  // A port of 0 in the config is reported as 8080, so the reader of this description gets a usable
  // number.
  info.BackendPort = cfg->Web.BackendPort == 0 ? 8080 : cfg->Web.BackendPort;
  const std::string& engine = cfg->Web.Apache.ModSecurity.Engine;
  // Any engine value other than empty or "Off" counts as on, "DetectionOnly" included.
  info.ModSec = !engine.empty() && engine != "Off";
  return info;
}

void MigrationAPI::enrichServerInfoPHP(migration::MigrateServerInfo& info) const {
  for (const std::string& series : info.PHP) {
    auto b = php::ResolveBuild(series);
    // A series whose build cannot be resolved stays in info.PHP but gets no entry in PHPExt or
    // PHPEnabled, so a reader must allow for a missing key.
    if (!b) continue;
    info.PHPExt[series] = php::AvailableExtensions(*b);
    std::set<std::string> on = php::ServerEnabled(*b);
    // The set makes the stored list sorted and free of duplicates.
    info.PHPEnabled[series] = std::vector<std::string>(on.begin(), on.end());
  }
}

// Each lookup stands alone: one that fails leaves its field at the initial value and the row is
// still returned. A count therefore cannot tell "none" from "could not be read".
migration::migAccount MigrationAPI::migAccountInfo(const std::string& user) const {
  migration::migAccount row;
  row.Username = user;
  row.DiskMB = deps.facts.usageDiskBytes(user) / 1048576;
  if (auto acct = deps.accounts.Get(user)) {
    row.Plan = acct->Plan;
    row.Jailed = acct->Jailed;
  }
  if (auto sites = deps.sites.ListByOwner(user)) row.Sites = static_cast<int64_t>(sites->size());
  if (auto boxes = deps.mail.ListByOwner(user)) row.Mailboxes = static_cast<int64_t>(boxes->size());
  if (auto dbs = deps.mysql.Databases(user)) row.Databases = static_cast<int64_t>(dbs->size());
  if (deps.pgInstalled && deps.pgInstalled()) {
    if (auto dbs = deps.pg.Databases(user)) row.PGDatabases = static_cast<int64_t>(dbs->size());
  }
  for (const dns::Zone& z : deps.dns.Zones(user)) {
    // Only master zones are counted, so this number can be lower than the count of zones in the
    // manifest, which lists the others too.
    if (z.Type == "master") row.Zones++;
  }
  return row;
}

// Appends to the manifest and sets hasSite on the first site found. It never sets hasSite to
// false, so the caller must start it that way; a failed lookup leaves both untouched.
void MigrationAPI::manifestSites(backup::Manifest& m, const std::string& user,
                                 const std::string& home, const std::string& stack,
                                 bool& hasSite) const {
  auto sites = deps.sites.ListByOwner(user);
  if (!sites) return;
  for (const model::Site& s : *sites) {
    hasSite = true;
    // Resources gets a row per name, Items one per site: a site with two aliases adds three
    // resources and one item.
    m.Resources.push_back({s.Domain, "site"});
    for (const std::string& a : s.Aliases) m.Resources.push_back({a, "site alias"});
    // Series are kept once, in the order first met: sites on 8.2, 8.3 and 8.2 give 8.2, 8.3.
    // manifestOnly later looks up the PHP extensions from this list.
    const std::string& series = s.Backend.PHPVersion;
    if (!series.empty() &&
        std::find(m.PHPSeries.begin(), m.PHPSeries.end(), series) == m.PHPSeries.end())
      m.PHPSeries.push_back(series);
    m.Items.push_back(backup::siteManifestItem(s, home, stack));
    // Only a proxied site that names a runtime adds one. Language and series are compared
    // together, so node 20 and node 22 are both listed, while a second site on node 20 adds
    // nothing.
    if (s.Backend.Type == "proxy" && !s.App.Runtime.empty()) {
      bool listed = std::any_of(m.Runtimes.begin(), m.Runtimes.end(), [&](const auto& r) {
        return r.Lang == s.App.Runtime && r.Series == s.App.Series;
      });
      if (!listed) m.Runtimes.push_back({s.App.Runtime, s.App.Series});
    }
  }
}

// A failed lookup of mailboxes, forwards or FTP logins is passed over without an error, so the
// manifest then simply has no rows of that kind.
void MigrationAPI::manifestMailFTP(backup::Manifest& m, const std::string& user,
                                   const std::string& home) const {
  for (const model::MailDomain& d : deps.mail.ListDomainsByOwner(user)) {
    m.Resources.push_back({d.Domain, "mail domain"});
    backup::Item it{.Kind = "maildomain", .Name = d.Domain};
    it.Mode = d.Mode;
    it.DKIM = d.DKIMSelector;
    it.CatchAll = d.CatchAll;
    m.Items.push_back(std::move(it));
  }
  if (auto boxes = deps.mail.ListByOwner(user)) {
    for (const model::Mailbox& b : *boxes) {
      m.Resources.push_back({b.Address, "mailbox"});
      m.Items.push_back(backup::mailboxManifestItem(b, home));
    }
  }
  if (auto fwds = deps.mail.ListForwardsByOwner(user)) {
    for (const model::Forward& f : *fwds) {
      m.Resources.push_back({f.Source, "forward"});
      m.Items.push_back(backup::Item{.Kind = "forward", .Name = f.Source, .Domain = f.Domain});
    }
  }
  // FTP logins become items only; unlike the mail entries above, they add no Resources row.
  if (auto logins = deps.ftp.ListByOwner(user)) {
    for (const model::FTPUser& u : *logins) m.Items.push_back({.Kind = "ftp", .Name = u.Name});
  }
}

void MigrationAPI::manifestDNS(backup::Manifest& m, const std::string& user) const {
  std::vector<backup::Resource> resources;
  for (const dns::Zone& z : deps.dns.Zones(user)) {
    m.Zones.push_back(z.Name);
    backup::Item it{.Kind = "zone", .Name = z.Name};
    it.Signed = z.DNSSEC;
    it.Vanity = !z.VanityNS.empty();
    it.Slave = z.Type != "master";
    // Other zones still appear in Zones and Items, marked as Slave, but add no resource, get no
    // record count and do not turn on the manifest's DNSSEC flag, even when signed.
    if (z.Type == "master") {
      m.Resources.push_back({z.Name, "DNS zone"});
      if (auto rows = deps.dns.ZoneRecords(z.Name)) it.Records = static_cast<int64_t>(rows->size());
      if (z.DNSSEC) m.DNSSEC = true;
    }
    m.Items.push_back(std::move(it));
  }
}

void MigrationAPI::manifestDatabases(backup::Manifest& m, const std::string& user) const {
  if (auto dbs = deps.mysql.Databases(user)) {
    for (const db::Database& d : *dbs) {
      m.Databases.push_back(d.Name);
      m.Items.push_back({.Kind = "database", .Name = d.Name});
    }
  }
  // The hook is tested before it is called, and PostgreSQL is asked for databases only when it is
  // reported as installed.
  if (deps.pgInstalled && deps.pgInstalled()) {
    if (auto dbs = deps.pg.Databases(user)) {
      for (const pg::DB& d : *dbs) {
        m.PGDatabases.push_back(d.Name);
        m.Items.push_back({.Kind = "pgdatabase", .Name = d.Name});
      }
    }
  }
}

// A failed account lookup ends the call with its error; the helpers below return none. Their order
// matters: manifestSites fills PHPSeries and hasSite, which the extension lookup and WebStacks
// need, and manifestDatabases must run before PGEngine is decided.
base::Result<backup::Manifest> MigrationAPI::manifestOnly(const std::string& user) const {
  model::Account acct = TRY(deps.accounts.Get(user));
  auto cfg = deps.cfg.Get();
  backup::Manifest m;
  m.Schema = 1;
  m.Kind = "account";
  m.Created = base::Time::Now();
  m.SourceHost = cfg->Panel.Hostname;
  m.SourceIPs = cfg->Panel.IPs;
  m.Account = user;
  m.Plan = acct.Plan;
  m.Jailed = acct.Jailed;
  m.JailProfile = acct.JailProfile;
  m.PlanLimits = deps.stager.effectivePlanLimits(acct);
  std::string stack = deps.webVariant ? deps.webVariant() : "";
  std::string home = acct.Home.empty() ? deps.accounts.OwnerHome(user) : acct.Home;
  bool hasSite = false;
  manifestSites(m, user, home, stack, hasSite);
  m.PHPExt = backup::sourcePHPExt(user, m.PHPSeries);
  // The web stack is named only for an account with a site, so one that holds just mail or
  // databases does not list a web stack.
  if (!stack.empty() && hasSite) m.WebStacks = {stack};
  m.MailStack = cfg->Mail.Stack;
  m.DBEngine = dbEngineOf(deps.mysql);
  manifestMailFTP(m, user, home);
  manifestDNS(m, user);
  manifestDatabases(m, user);
  // PGEngine is set only when the account has PostgreSQL databases, whereas DBEngine above is set
  // whether or not it has any in MySQL.
  if (!m.PGDatabases.empty()) m.PGEngine = pgEngineOf(deps.pg);
  m.Cron = static_cast<int64_t>(deps.crons.listCronJobs(user).size());
  m.UncompMB = backup::treeSize(home) / 1048576;
  return m;
}

// Collects certificates from three places, each with its own scope word. certRows splits the rows
// on the exact word "site", so that spelling must stay the same in both.
std::vector<migration::MigrateCert> MigrationAPI::accountCerts(const std::string& user) const {
  std::vector<migration::MigrateCert> rows;
  if (auto sites = deps.sites.ListByOwner(user)) {
    for (const model::Site& s : *sites) {
      if (s.TLS.Mode.empty() || s.TLS.Mode == "none") continue;
      rows.push_back(migration::certRow(s.Domain, "site", s.TLS.Mode, s.TLS.CertFile));
    }
  }
  for (const model::MailDomain& d : deps.mail.ListDomainsByOwner(user)) {
    // A mail domain without a certificate file of its own is left out, while the webmail hosts
    // below are listed whatever their mode.
    if (d.CertFile.empty()) continue;
    rows.push_back(migration::certRow(d.Domain, "mail", d.Mode, d.CertFile));
  }
  if (deps.webmailHosts) {
    std::string root = deps.cfg.Root();
    for (const model::WebmailHost& h : deps.webmailHosts->listWebmailHosts(user)) {
      rows.push_back(migration::certRow(h.Host, "webmail", h.CertMode,
                                        mail::webmailHostCertPaths(root, h.Host).first));
    }
  }
  return rows;
}

// Returns nothing only when the account cannot be looked up. ShellAccess comes from the effective
// plan and Shell from the account record, so a shell can be set although the plan does not grant
// access.
std::optional<migration::MigrateAccessReport> MigrationAPI::accessReportFor(
    const std::string& user) const {
  auto acct = deps.accounts.Get(user);
  if (!acct) return std::nullopt;
  migration::MigrateAccessReport rep;
  rep.Shell = acct->Shell;
  rep.ShellAccess = deps.accounts.EffectivePlan(*acct).ShellAccess;
  std::string home = acct->Home.empty() ? deps.accounts.OwnerHome(user) : acct->Home;
  // Read with the account's ids: a link it planted cannot make root read another file.
  for (const sshd::SSHKeyRow& k :
       sshd::listSSHKeys(home + "/.ssh/authorized_keys", acct->UID, acct->GID)) {
    // The braces fill the row by position, so this order must follow the order of the fields in
    // its type.
    rep.SSHKeys.push_back({k.ID, k.Type, k.Comment, k.Preview, k.Line});
  }
  rep.Certs = accountCerts(user);
  return rep;
}

}  // namespace panel::server
