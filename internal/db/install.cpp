/*
 * Puts a MySQL-family server from apt on the host and takes it off again. An install clears what a
 * failed one left, sets up the package source, runs apt, then starts and secures the server with a
 * freshly generated root password. Two stored facts tie the steps together: the ledger entry "db",
 * written before apt runs and again at the end, names what may be removed later, while the record
 * "db"/"server" is saved only once the server is up and secured. An install that fails before that
 * save can therefore be run again.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/db/manager.h"
#include "internal/ledger/ledger.h"
#include "internal/system/process.h"
#include "internal/system/system.h"

namespace panel::db {
namespace {

// A failed write to the log is dropped, so that losing the progress output does not abort an
// install or uninstall halfway.
void logLine(base::Writer& log, std::string_view line) {
  base::Ignore(log.Write(std::string(line) + "\n"));
}

// The result of making the parent directory is ignored because the write after it fails anyway
// when the directory is missing, and that error is the one returned.
base::Result<void> writeFile(const std::string& path, std::string_view content, mode_t mode) {
  base::Ignore(base::MkdirAll(std::filesystem::path(path).parent_path().string(), 0755));
  return base::WriteFileAtomic(path, content, mode);
}

// The error_code overload keeps remove_all from throwing; a path that does not exist is no error
// either, so callers need not test for it first.
void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// The answer is the exit status of "dpkg -s"; its output goes to a NullWriter so that these probes
// do not fill the job's log.
bool packageInstalled(std::string_view pkg) {
  base::NullWriter quiet;
  return static_cast<bool>(Manager::sh(quiet, "dpkg", {"-s", std::string(pkg)}));
}

// The leftovers of an earlier failed install of the panel: half-configured packages, the server
// packages that the ledger says an install of the panel brought in and that are still there,
// and the data directory it made. Nothing else leaves the host: packages the administrator
// installed, and whatever apt would call unused, stay. Every step may fail.
void cleanupPartial(base::Writer& log) {
  base::Ignore(Manager::shc(
      log, "env DEBIAN_FRONTEND=noninteractive dpkg --configure -a 2>/dev/null || true"));
  // Stays empty when the ledger cannot be read or has no "db" entry; then nothing is purged and
  // the data directory is left alone. With several such entries the last one counts.
  ledger::Entry left;
  if (auto entries = ledger::List()) {
    for (ledger::Entry& e : *entries)
      if (e.Component == "db") left = std::move(e);
  }
  std::vector<std::string> purge;
  for (const std::string& pkg : left.Packages) {
    if (!packageInstalled(pkg)) continue;
    logLine(log, fmt::format("==> removing {}, left by an earlier install of the panel", pkg));
    purge.push_back(pkg);
  }
  if (!purge.empty()) base::Ignore(Manager::aptPurge(log, purge));
  // The directory goes only when the ledger lists it, which recordPlannedFootprint does only if it
  // did not exist before that install.
  if (std::find(left.DataDirs.begin(), left.DataDirs.end(), kDataDir) != left.DataDirs.end()) {
    removeAll(std::string(kDataDir));
  }
}

// Records in the ledger, before apt runs, what this install is about to bring in: the engine's
// packages that the host does not have yet and, when it does not exist, the data directory. A
// failed install thus leaves the ledger naming exactly what the next one may clear.
std::vector<std::string> recordPlannedFootprint(const Engine& e) {
  // Must run after cleanupPartial, so that packages just purged count as lacking and are listed
  // again. Example: with one of two engine packages already on the host, only the other is
  // recorded and returned.
  ledger::Entry le;
  le.Component = "db";
  le.Title = e.Title;
  for (const std::string& pkg : e.Packages)
    if (!packageInstalled(pkg)) le.Packages.push_back(pkg);
  if (!base::Exists(std::string(kDataDir))) le.DataDirs = {std::string(kDataDir)};
  base::Ignore(ledger::Record(le));
  return le.Packages;
}

// The packages dpkg holds as installed now; nullopt when dpkg cannot say.
std::optional<std::set<std::string>> installedPackages() {
  // Prints one line per package dpkg knows, such as "install ok installed", a tab and the name,
  // including packages that are no longer installed.
  auto out = system::RunOutput("dpkg-query", {"-W", "-f", "${Status}\t${Package}\n"});
  if (!out) return std::nullopt;
  std::set<std::string> pkgs;
  for (std::string_view rest = *out; !rest.empty();) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    // Steps over the line and its newline. The min covers a last line without a newline, where
    // size + 1 would pass the end of rest and make remove_prefix undefined.
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    size_t tab = line.find('\t');
    // The blank before "installed" matters: "install ok half-installed" ends in "installed" too,
    // but not in " installed", so it is skipped.
    if (tab == std::string_view::npos || !line.substr(0, tab).ends_with(" installed")) continue;
    pkgs.emplace(line.substr(tab + 1));
  }
  return pkgs;
}

// What the install brought: the engine's packages the host lacked, and every package apt added
// beside them (their dependencies), which the ledger lists so that an uninstall can take them
// away again without asking apt what it thinks unused.
std::vector<std::string> broughtPackages(std::vector<std::string> planned,
                                         const std::optional<std::set<std::string>>& before) {
  auto after = installedPackages();
  // Without both listings there is no difference to take; the ledger then gets just the engine's
  // own packages, never a guess.
  if (!before || !after) return planned;
  for (const std::string& pkg : *after) {
    // Example: planned {A}, before {X}, after {A, D, X} gives {A, D}: X was there before, A is
    // already planned, and D came with this install.
    if (!before->contains(pkg) && std::find(planned.begin(), planned.end(), pkg) == planned.end()) {
      planned.push_back(pkg);
    }
  }
  return planned;
}

// Brings both sides of a comparison to one form, so "177f 4010" and "177F4010" match. Only blanks
// are dropped; other characters stay and would make the comparison fail.
std::string normalFingerprint(std::string_view f) {
  std::string out;
  for (char c : f) {
    if (c == ' ') continue;
    out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return out;
}

}  // namespace

// Walks the listing line by line, remembering only whether the previous line was a "pub" record. A
// "pub" line not directly followed by its "fpr" line yields no fingerprint.
std::vector<std::string> primaryFingerprints(std::string_view colons) {
  std::vector<std::string> out;
  // The "fpr" record right after a "pub" record is the primary key's; those after "sub"
  // records are subkeys'.
  bool afterPub = false;
  while (!colons.empty()) {
    size_t nl = colons.find('\n');
    std::string_view line = colons.substr(0, nl);
    colons = nl == std::string_view::npos ? std::string_view() : colons.substr(nl + 1);
    if (line.starts_with("fpr:") && afterPub) {
      std::string_view f = line;
      // The fingerprint is the tenth colon-separated field, so nine fields are cut off:
      // "fpr:::::::::ABCD:" leaves "ABCD:", and the next step cuts at the colon. A line with fewer
      // fields ends up empty and is skipped.
      for (int i = 0; i < 9 && !f.empty(); ++i) {
        size_t c = f.find(':');
        f = c == std::string_view::npos ? std::string_view() : f.substr(c + 1);
      }
      std::string_view fpr = f.substr(0, f.find(':'));
      if (!fpr.empty()) out.push_back(normalFingerprint(fpr));
    }
    // Set after the test above, so that the test sees the kind of the line before, not of the
    // current one.
    afterPub = line.starts_with("pub:");
  }
  return out;
}

// Stored settings replace the member as a whole; a load that fails for whatever reason falls back
// to it.
Vendors Manager::loadVendors() const {
  auto v = state::Load<Vendors>(store, "db", "vendors");
  return v ? *v : vendors;
}

// A key file that cannot be fetched or does not qualify is logged and skipped, so one good URL out
// of several is enough. The call fails only when nothing was accepted or the keyring cannot be
// written.
base::Result<void> Manager::fetchSigningKeys(base::Writer& log,
                                             const std::vector<std::string>& urls,
                                             const std::vector<std::string>& fingerprints,
                                             std::string_view keyring) {
  std::vector<std::string> trusted;
  for (const std::string& f : fingerprints) trusted.push_back(normalFingerprint(f));
  // A private directory of its own: a fixed name in /tmp could be planted by anyone.
  char dirTemplate[] = "/tmp/panel-keys-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) return base::Err("signing key: {}", std::strerror(errno));
  std::string dir = dirTemplate;
  std::string accepted;
  for (size_t i = 0; i < urls.size(); ++i) {
    std::string file = fmt::format("{}/key{}.asc", dir, i);
    base::NullWriter quiet;
    // The "--" ends curl's options, so that a configured address beginning with "-" is not taken
    // for one.
    if (!sh(quiet, "curl", {"-fsSL", "-o", file, "--", urls[i]})) {
      logLine(log, "==> signing key " + urls[i] + ": download failed");
      continue;
    }
    auto shown = system::RunOutput("gpg", {"--batch", "--with-colons", "--show-keys", file});
    std::vector<std::string> fprs =
        shown ? primaryFingerprints(*shown) : std::vector<std::string>{};
    // One unlisted primary key rejects the whole file, since the file's full text would go into
    // the keyring and apt would then accept signatures by that key as well.
    auto untrusted = std::find_if(fprs.begin(), fprs.end(), [&](const std::string& f) {
      return std::find(trusted.begin(), trusted.end(), f) == trusted.end();
    });
    // No fingerprints covers both a gpg failure and a file without keys, such as an error page;
    // without this test an empty list would pass as having nothing unlisted.
    if (fprs.empty() || untrusted != fprs.end()) {
      logLine(log, fmt::format("==> signing key {}: fingerprint {} is not a trusted one — not used",
                               urls[i], fprs.empty() ? "none" : *untrusted));
      continue;
    }
    auto text = base::ReadFile(file);
    // The added newline keeps the closing line of one armored key from running into the opening
    // line of the next.
    if (text) accepted += *text + "\n";
  }
  std::string combined = dir + "/keys.asc";
  // Wrapped in a lambda so that an early return through TRY leaves only the lambda, and the
  // temporary directory is removed on failure as well as success.
  auto written = [&]() -> base::Result<void> {
    if (accepted.empty())
      return base::Err("no signing key with a trusted fingerprint (the vendor settings name {})",
                       trusted.empty() ? "none" : fmt::format("{}", fmt::join(trusted, ", ")));
    TRY(base::WriteFileAtomic(combined, accepted, 0600));
    TRY(base::MkdirAll(std::string(kKeyringDir), 0755));
    return sh(log, "gpg", {"--dearmor", "--batch", "--yes", "-o", std::string(keyring), combined});
  }();
  removeAll(dir);
  return written;
}

// Goes by the stored record, not by the packages on the host: a server the panel did not install,
// or one whose install failed midway, reads as not installed.
std::pair<Record, bool> Manager::Installed() const {
  auto rec = serverRecord.Get("server");
  if (!rec) return {Record{}, false};
  return {*rec, true};
}

// Each family's branch ends with "apt-get update", without which the install that follows would
// not see the new source.
base::Result<void> Manager::setupRepo(const Engine& e, base::Writer& log) {
  const Vendors vendors = loadVendors();
  if (e.Family == "mariadb") {
    if (os.ID == "debian") {
      logLine(log, fmt::format("==> MariaDB: using the package of Debian {} itself (the panel "
                               "adds no MariaDB repository on Debian)",
                               os.Codename.empty() ? "(release unknown)" : os.Codename));
      // A list file from an earlier vendor engine would keep offering its packages to apt beside
      // Debian's own.
      std::error_code ec;
      std::filesystem::remove(std::string(kListFile), ec);
    } else {
      TRY(fetchSigningKeys(log, {vendors.MariaDBKey}, vendors.MariaDBKeyFingerprints,
                           kMariaDBKeyring));
      TRY(writeFile(
          std::string(kListFile),
          fmt::format("deb [signed-by={}] {}/repo/mariadb-server/{}/repo/{} {} main\n",
                      kMariaDBKeyring, vendors.MariaDBRepo, e.Version, os.ID, os.Codename),
          0644));
    }
    return shc(log, "apt-get update");
  }
  if (e.Family == "mysql") {
    TRY(fetchSigningKeys(log,
                         {vendors.MySQLKeyHost + "/RPM-GPG-KEY-mysql-2025",
                          vendors.MySQLKeyHost + "/RPM-GPG-KEY-mysql-2023"},
                         vendors.MySQLKeyFingerprints, kMySQLKeyring));
    // The 8.4 series carries an "-lts" suffix in the repository; any other version is used as it
    // is, so "8.0" becomes "mysql-8.0".
    std::string component = e.Version == "8.4" ? "mysql-8.4-lts" : "mysql-" + e.Version;
    std::string head = fmt::format("deb [signed-by={}] {}/apt/{} {} ", kMySQLKeyring,
                                   vendors.MySQLRepo, os.ID, os.Codename);
    TRY(writeFile(std::string(kListFile), head + component + "\n" + head + "mysql-tools\n", 0644));
    return shc(log, "apt-get update");
  }
  if (e.Family == "percona") {
    // A private directory of its own: a fixed name in /tmp could be planted by anyone.
    char dirTemplate[] = "/tmp/panel-percona-XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr)
      return base::Err("percona-release: {}", std::strerror(errno));
    std::string dir = dirTemplate;
    std::string deb = dir + "/percona-release.deb";
    auto fetched = sh(log, "curl",
                      {"-fsSL", "--proto", "=https", "-o", deb,
                       vendors.PerconaRelease + "/apt/percona-release_latest.generic_all.deb"});
    if (fetched) {
      // When dpkg stops on missing dependencies, apt fetches them and finishes the job. The
      // outcome is ignored here because "percona-release setup" below fails if the tool did not
      // get installed.
      base::Ignore(shc(log, "env DEBIAN_FRONTEND=noninteractive dpkg -i " + deb +
                                " || (apt-get update && apt-get -f install -y)"));
    }
    // Comes before the check of fetched, so that the directory is gone on a failed download too.
    removeAll(dir);
    TRY(fetched);
    // The product name has no dot: "8.4" becomes "84" and the argument "ps-84".
    std::string series = e.Version;
    series.erase(std::remove(series.begin(), series.end(), '.'), series.end());
    TRY(shc(log, "percona-release setup -y ps-" + series));
    return shc(log, "apt-get update");
  }
  return base::Err("unknown engine family {}", base::Quote(e.Family));
}

// Must run before apt, as the packages read these answers while they are configured. For these
// families startAndSecure sets no password itself, so it relies on this being the password that it
// writes to the credentials file.
base::Result<void> Manager::preseedRootPw(const Engine& e, std::string_view password,
                                          base::Writer& log) {
  std::string owner = e.Family == "percona" ? "percona-server-server" : "mysql-community-server";
  std::string text = fmt::format(
      "{0} {0}/root-pass password {1}\n{0} {0}/re-root-pass password {1}\n"
      "{0} {0}/root-pass-again password {1}\n",
      owner, password);
  TRY_WRAP(system::SetDebconfSelections(text), "debconf preseed");
  logLine(log, "==> preseeded root password");
  return {};
}

base::Result<void> Manager::startAndSecure(std::string_view password, const Engine& e,
                                           base::Writer& log) {
  base::Ignore(base::MkdirAll(std::string(kConfDir), 0755));
  // A new server starts from default settings, on disk and, further down, in the store, so that
  // the two agree whatever a previous server had.
  base::Ignore(writeFile(DropinPath(), renderDropin(Settings{}), 0644));
  // Removes the drop-in from its old place; when both paths are the same, this would delete the
  // file just written.
  if (DropinPath() != kDropin) {
    std::error_code ec;
    std::filesystem::remove(std::string(kDropin), ec);
  }
  base::Ignore(state::Save(store, "db", "settings", Settings{}));
  if (auto r = sh(log, "systemctl", {"enable", e.Service}); !r) {
    return base::Err("enable {}: {}", e.Service, r.error().message());
  }
  // A restart rather than a start: the package may have started the server already, and only a
  // restart makes it read the new drop-in.
  if (auto r = restartDB(e.Service, log); !r) {
    return base::Err("start {}: {}", e.Service, r.error().message());
  }
  waitForSocket(log);
  if (e.Family == "mariadb") {
    // The password is put between the quotes without escaping, which holds because
    // generateRootPassword draws no quote or backslash. A password from elsewhere would need
    // escaping.
    if (auto r = runSQLSocket(
            log, e.Family,
            "ALTER USER 'root'@'localhost' IDENTIFIED BY '" + std::string(password) + "';");
        !r) {
      return base::Err("set root password: {}", r.error().message());
    }
  }
  TRY(writeFile(std::string(kRootMyCnf), rootMyCnf(password), 0600));
  TRY(base::Chmod(std::string(kRootMyCnf), 0600));
  // Written only where the directory exists, since writeFile would otherwise create it.
  if (base::IsDir("/etc/mysql")) TRY(writeFile(std::string(kDebianCnf), debianCnf(password), 0600));
  harden(log, e.Family);
  return {};
}

base::Result<void> Manager::Install(std::string_view key, base::Writer& log) {
  std::vector<Engine> cat = CatalogFor(os);
  auto it = std::find_if(cat.begin(), cat.end(), [&](const Engine& e) { return e.Key == key; });
  if (it == cat.end()) return base::Err("unknown engine {}", base::Quote(key));
  const Engine& e = *it;
  if (auto [rec, ok] = Installed(); ok) {
    return base::Err("{} is already installed — use Switch to replace it", rec.Key);
  }
  // Without a record the clean-up below may purge a server the panel installed before and wipe
  // its data directory: one that holds databases may be data that nobody has saved.
  if (dataDirHasUserSchemas(std::string(kDataDir))) {
    return base::Err(
        "{} holds databases of a server the panel did not install — back them up and remove "
        "the server first",
        kDataDir);
  }
  // Runs only after both refusals above, because it may purge packages and delete the data
  // directory.
  cleanupPartial(log);
  std::string password = generateRootPassword();
  if (auto r = setupRepo(e, log); !r) return base::Err("repository setup: {}", r.error().message());
  if (e.Family == "mysql" || e.Family == "percona") TRY(preseedRootPw(e, password, log));
  std::vector<std::string> brought = recordPlannedFootprint(e);
  // Taken right before apt, so that the difference shows what this step adds; anything setupRepo
  // installed already counts as present.
  auto before = installedPackages();
  if (auto r = aptInstall(log, e.Packages); !r) {
    return base::Err("install: {}", r.error().message());
  }
  brought = broughtPackages(std::move(brought), before);
  TRY(startAndSecure(password, e, log));
  Record rec{e.Key, e.Family, e.Version, e.Service, base::Time::Now().UTC()};
  TRY(state::Save(store, "db", "server", rec));
  // Logs in with the credentials file just written. A failure is only a warning, because the
  // server is already running and recorded.
  auto out = system::RunOutput(clientFor(e.Family), {"--defaults-file=" + std::string(kRootMyCnf),
                                                     "-NBe", "SELECT VERSION();"});
  if (!out) {
    logLine(log,
            fmt::format("!! warning: post-install auth check failed: {}", out.error().message()));
  } else {
    logLine(log, fmt::format("==> {} ready (server version {})", e.Title, base::TrimSpace(*out)));
  }
  // Completes the entry written before apt with the dependencies, the service and the files, now
  // that the install has succeeded.
  ledger::Entry le;
  le.Component = "db";
  le.Title = e.Title;
  le.Packages = brought;
  le.Services = {e.Service};
  le.Files = {DropinPath(), std::string(kRootMyCnf), std::string(kListFile),
              std::string(e.Family == "mariadb" ? kMariaDBKeyring : kMySQLKeyring)};
  le.DataDirs = {std::string(kDataDir)};
  base::Ignore(ledger::Record(le));
  return {};
}

base::Result<void> Manager::Uninstall(base::Writer& log) {
  auto [rec, ok] = Installed();
  if (!ok) return base::Err("no SQL server installed");
  // The server's own packages go, and what the ledger says its install brought beside them;
  // nothing else: apt's idea of unused packages would take the administrator's too.
  std::vector<std::string> pkgs{"mariadb-server", "mysql-server", "percona-server-server"};
  for (const Engine& e : CatalogFor(os)) {
    if (e.Key == rec.Key) pkgs = e.Packages;
  }
  std::vector<std::string> brought;
  if (auto entries = ledger::List()) {
    for (const ledger::Entry& le : *entries) {
      if (le.Component != "db") continue;
      for (const std::string& pkg : le.Packages) {
        // Leaves out the engine's own packages, which apt purges below, and those that have gone
        // since the install.
        if (std::find(pkgs.begin(), pkgs.end(), pkg) == pkgs.end() && packageInstalled(pkg)) {
          brought.push_back(pkg);
        }
      }
    }
  }
  // Stops the server before its packages and data go. From here on failures are ignored, so a
  // half-broken server can still be cleared away.
  base::Ignore(sh(log, "systemctl", {"disable", "--now", rec.Service}));
  base::Ignore(aptPurge(log, pkgs));
  // dpkg, unlike apt, removes no package that another one still needs: a library that the
  // administrator's software came to use since stays.
  if (!brought.empty()) {
    for (const std::string& pkg : brought) {
      logLine(log, fmt::format("==> removing {}, installed with {}", pkg, rec.Key));
    }
    // All names go in one call, so that packages needing only each other can be removed together.
    base::Ignore(shc(log, fmt::format("env DEBIAN_FRONTEND=noninteractive dpkg --purge {}",
                                      fmt::join(brought, " "))));
    for (const std::string& pkg : brought) {
      if (packageInstalled(pkg)) {
        logLine(log, fmt::format("==> kept {}: another package needs it", pkg));
      }
    }
  }
  std::error_code ec;
  std::filesystem::remove(std::string(kListFile), ec);
  std::filesystem::remove(std::string(kRootMyCnf), ec);
  removeAll(std::string(kDataDir));
  // The record goes last: an uninstall that is interrupted earlier still finds it and can be run
  // again.
  base::Ignore(store.Delete("db", "server"));
  logLine(log, fmt::format("==> {} removed", rec.Key));
  return {};
}

}  // namespace panel::db
