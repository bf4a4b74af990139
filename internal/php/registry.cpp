/*
 * Connects the host to an apt repository of PHP packages and lists, installs and removes those
 * packages. Connect writes the signing key and the apt source, refreshes apt and only then marks
 * the repository as connected in the configuration. Available joins the repository's package index
 * with what dpkg reports as installed, while Install first restores an incomplete source. Connect,
 * Install and Uninstall hold mu for their whole run; writeAptFiles and ensureSource take no lock
 * themselves and rely on their callers for it. Commands and progress go to the caller's log.
 */
#include "internal/php/registry.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <tuple>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/httpc/client.h"
#include "internal/ledger/ledger.h"
#include "internal/osrel/osrel.h"
#include "internal/php/build.h"
#include "internal/system/system.h"

namespace panel::php {
namespace {

namespace fs = std::filesystem;

// A log that can't be written to must not stop an installation halfway, so the error is dropped.
void say(base::Writer& log, std::string_view text) { base::Ignore(log.Write(text)); }

// Empty fields are kept, so "a||b" gives three parts and positions stay fixed in colon-separated
// output. The parts are views into line, which must outlive them.
std::vector<std::string_view> fields(std::string_view line, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = line.find(sep);
    out.push_back(line.substr(0, at));
    if (at == std::string_view::npos) return out;
    line.remove_prefix(at + 1);
  }
}

// Runs one command into the log, the command line first.
base::Result<void> sh(base::Writer& log, const std::string& name,
                      const std::vector<std::string>& args) {
  std::string line = name;
  // Arguments are logged as they stand, so a secret must not be passed to a command through here.
  for (const auto& a : args) line += " " + a;
  say(log, "==> " + line + "\n");
  return system::RunStream(log, name, args);
}

void removeQuietly(std::string_view path) {
  std::error_code ec;
  fs::remove(std::string(path), ec);
}

std::string schemeOf(std::string_view url) {
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return "";
  std::string s(url.substr(0, colon));
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The address a Location header points to, relative to the request's address.
std::string resolveLocation(const std::string& from, const std::string& loc) {
  if (loc.find("://") != std::string::npos) return loc;
  size_t hostStart = from.find("://");
  if (hostStart == std::string::npos) return loc;
  size_t pathStart = from.find('/', hostStart + 3);
  std::string origin = pathStart == std::string::npos ? from : from.substr(0, pathStart);
  if (loc.starts_with('/')) return origin + loc;
  std::string base = from.substr(0, from.rfind('/') + 1);
  return base + loc;
}

// One GET of the whole body. http and https go through the HTTP client, following at most
// ten redirects (with httpsOnly, every hop must stay on https); file addresses, as apt takes
// them for repositories on this host, are read from disk.
base::Result<std::string> httpGet(std::string url, bool httpsOnly = false) {
  // Hops 0 to 10 make eleven requests at most: the first and ten redirects. The scheme is examined
  // again on each turn, so with httpsOnly a redirect from https to http is refused before it is
  // requested.
  for (int hop = 0; hop <= 10; ++hop) {
    std::string scheme = schemeOf(url);
    if (httpsOnly && scheme != "https") {
      return base::Err("refusing {}: only https is trusted for this download", url);
    }
    if (scheme == "file") {
      auto body = base::ReadFile(url.substr(7));
      if (!body) return base::Err("HTTP 404");
      return *body;
    }
    if (scheme != "http" && scheme != "https") return base::Err("unsupported address {}", url);
    httpc::Client client({.timeouts = {.connect = std::chrono::seconds(20),
                                       .total = std::chrono::minutes(5),
                                       .stall = std::chrono::seconds(60)}});
    auto resp = TRY(client.Do({.method = "GET", .url = url}));
    // A 3xx answer without a Location header can't be followed and falls through to the status
    // error below.
    if (resp.status >= 300 && resp.status < 400 && resp.headers.Has("Location")) {
      url = resolveLocation(url, resp.headers.Get("Location"));
      continue;
    }
    if (resp.status != 200) return base::Err("HTTP {}", resp.status);
    return std::move(resp.body);
  }
  return base::Err("too many redirects");
}

}  // namespace

// Makes fingerprints comparable as plain strings: "ab:CD 12" becomes "ABCD12". Any other character
// empties the result, which writeAptFiles tells apart from an unset fingerprint by looking at the
// configured text as well. The length is not checked here.
std::string normalFingerprint(std::string_view fp) {
  std::string out;
  for (char c : fp) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (c != ' ' && c != ':') {
      return "";
    }
  }
  return out;
}

base::Result<std::vector<std::string>> primaryFingerprints(const std::string& keyFile) {
  char dir[] = "/tmp/panel-php-gpg-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return base::Err("mkdtemp: {}", std::strerror(errno));
  // The throwaway home directory keeps this gpg run away from the user's own keyrings and
  // settings. It is removed before the error is examined, so a failed run leaves nothing behind.
  auto out = system::RunOutputFull(
      "gpg", {"--batch", "--homedir", dir, "--with-colons", "--show-keys", keyFile});
  std::error_code ec;
  fs::remove_all(dir, ec);
  TRY(out.err);
  std::vector<std::string> fps;
  // Only the first fpr record after a pub record counts, because subkeys have fpr records too. The
  // sequence pub, fpr A, sub, fpr B, pub, fpr C gives A and C. The fingerprint is the tenth field,
  // hence parts[9].
  bool afterPub = false;
  for (auto line : base::Lines(out.text)) {
    if (line.starts_with("pub:")) {
      afterPub = true;
    } else if (line.starts_with("fpr:") && afterPub) {
      auto parts = fields(line, ':');
      if (parts.size() > 9) fps.emplace_back(parts[9]);
      afterPub = false;
    } else if (line.starts_with("sub:")) {
      afterPub = false;
    }
  }
  return fps;
}

namespace {

std::vector<std::string> aptCandidates() {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/etc/apt/sources.list.d", ec)) {
    std::string p = e.path().string();
    // The panel's own list is left out on purpose: writeAptFiles would otherwise find it as an
    // existing source and then delete it as a duplicate.
    if (p.ends_with(".list") && p != kAptList) files.push_back(p);
  }
  // Directory order is unspecified, so sorting makes the reported source the same on each run. The
  // main sources.list is tried last.
  std::sort(files.begin(), files.end());
  files.push_back("/etc/apt/sources.list");
  return files;
}

}  // namespace

std::string debURL(const config::PHPRepoConfig& c) {
  std::string base = c.BaseURL;
  while (base.ends_with('/')) base.pop_back();
  return base + "/api/packages/" + c.Owner + "/debian";
}

std::string suite(const config::PHPRepoConfig& c) {
  if (c.Distribution.empty() || c.Distribution == "panel") return osrel::Current().Codename;
  return c.Distribution;
}

bool aptContentServes(std::string_view content, std::string_view url) {
  for (auto line : base::Lines(content)) {
    std::string_view t = base::TrimSpace(line);
    // The space after "deb" keeps out deb-src lines, and a commented line fails because it starts
    // with "#".
    if (t.starts_with("deb ") && t.find(url) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<std::string> aptSourceForIn(const std::vector<std::string>& files,
                                          std::string_view url) {
  for (const auto& f : files) {
    auto text = base::ReadFile(f);
    if (text && aptContentServes(*text, url)) return f;
  }
  return std::nullopt;
}

std::map<std::string, std::string> parsePackagesIndex(std::string_view body) {
  std::map<std::string, std::string> out;
  std::string name, version;
  // Ends one stanza of the index. A package listed several times keeps its highest version: 1.0,
  // 1.2 and 1.1 leave 1.2. The names are cleared even when the stanza is rejected, so nothing
  // carries over into the next one.
  auto close = [&] {
    if (ValidPackage(name) && !version.empty()) {
      auto it = out.find(name);
      if (it == out.end() || versionLess(it->second, version)) out[name] = version;
    }
    name.clear();
    version.clear();
  };
  constexpr size_t kMaxLine = 64 * 1024;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    std::string_view line =
        body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // An overlong line ends the reading, but the packages gathered so far are still returned.
    if (line.size() > kMaxLine) break;
    pos = nl == std::string_view::npos ? body.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      close();
    } else if (line.starts_with("Package: ")) {
      name = base::TrimSpace(line.substr(9));
    } else if (line.starts_with("Version: ")) {
      version = base::TrimSpace(line.substr(9));
    }
  }
  // The last stanza need not be followed by a blank line, so it is closed here.
  close();
  return out;
}

bool versionLess(const std::string& a, const std::string& b) {
  if (a == b) return false;
  // dpkg answers through its exit status, and its rules compare runs of digits as numbers: 8.3.9
  // is less than 8.3.10, where a string comparison says the opposite. If dpkg can't run, the
  // answer is false. Each call with differing versions starts a process.
  return bool(system::run("dpkg", {"--compare-versions", a, "lt", b}));
}

std::map<std::string, std::string> installedVersions() {
  // dpkg-query fails when no package matches the pattern; the error is not examined, so that case
  // gives an empty map. Only the "ii" state counts as installed, which leaves out removed packages
  // whose configuration files remain.
  auto out = system::RunOutputFull(
      "dpkg-query", {"-W", "-f=${db:Status-Abbrev}|${Package}|${Version}\n", "panel-php*"});
  std::map<std::string, std::string> m;
  for (auto line : base::Lines(out.text)) {
    auto f = fields(line, '|');
    if (f.size() != 3 || !f[0].starts_with("ii") || !ValidPackage(f[1])) continue;
    m[std::string(f[1])] = std::string(f[2]);
  }
  return m;
}

bool Manager::Connected() const { return cfg.Get()->PHPRepo.Connected; }

std::optional<std::string> Manager::existingAptSourceFor(const std::string& url) const {
  return aptSourceForIn(aptCandidates(), url);
}

base::Result<void> Manager::writeAptFiles(base::Writer& log) {
  config::PHPRepoConfig c = cfg.Get()->PHPRepo;
  if (base::TrimSpace(c.BaseURL).empty() || base::TrimSpace(c.Owner).empty()) {
    return base::Err("repository URL and owner are required");
  }
  std::string url = debURL(c);
  // A second entry for the same repository with another signed-by keyring would make apt reject
  // the sources as conflicting, so the panel's own files go when another list already serves it.
  if (auto existing = existingAptSourceFor(url)) {
    say(log, fmt::format("==> registry already served by {} — reusing it (no separate PHP apt "
                         "source)\n",
                         *existing));
    removeQuietly(kAptList);
    removeQuietly(kAptKeyring);
    removeQuietly(kAptAuth);
    return {};
  }
  std::string pinned = normalFingerprint(c.KeyFingerprint);
  if (!base::TrimSpace(c.KeyFingerprint).empty() && pinned.empty()) {
    return base::Err("invalid key fingerprint {}", base::Quote(c.KeyFingerprint));
  }

  say(log, "==> fetching repository signing key\n");
  // Without a fingerprint the connection is all that vouches for the key, so https is required.
  // With one, the key itself is checked below and the transport may be any that httpGet supports.
  auto key = httpGet(url + "/repository.key", pinned.empty());
  if (!key) {
    return base::Err("could not fetch repository key: {}", key.error().message());
  }

  TRY(base::MkdirAll("/etc/apt/keyrings", 0755));
  std::string tmpDir = fs::temp_directory_path().string();
  std::string tmp = tmpDir + "/panel-php-key-XXXXXX.asc";
  // The 4 is the length of ".asc", which mkstemps leaves alone while it replaces the X characters
  // in place. The cleanup object is created afterwards, so it copies the final name.
  int fd = ::mkstemps(tmp.data(), 4);
  if (fd < 0) return base::Err("create key file: {}", std::strerror(errno));
  struct Remove {
    std::string path;
    ~Remove() { removeQuietly(path); }
  } removeTmp{tmp};
  bool written = ::write(fd, key->data(), key->size()) == static_cast<ssize_t>(key->size());
  ::close(fd);
  if (!written) return base::Err("write key file {}", tmp);

  if (!pinned.empty()) {
    auto fps = primaryFingerprints(tmp);
    // Exactly one primary key is accepted: a file holding the expected key and a second one would
    // otherwise bring both into the keyring.
    if (!fps || fps->size() != 1 || (*fps)[0] != pinned) {
      return base::Err("the repository key does not match the fingerprint {}", pinned);
    }
  }
  // In batch mode gpg refuses to overwrite an existing output file, so --yes is needed when
  // connecting again.
  if (!sh(log, "gpg", {"--batch", "--yes", "--dearmor", "-o", std::string(kAptKeyring), tmp})) {
    return base::Err("could not import key");
  }
  // The list is written last, so a key that can't be fetched, matched or imported never leads to a
  // new source line that refers to it.
  TRY(base::WriteFileAtomic(
      std::string(kAptList),
      fmt::format("deb [signed-by={}] {} {} {}\n", kAptKeyring, url, suite(c), c.Component), 0644));
  say(log, fmt::format("==> wrote {}\n", kAptList));
  removeQuietly(kAptAuth);
  return {};
}

base::Result<void> Manager::ensureSource(base::Writer& log) {
  if (existingAptSourceFor(debURL(cfg.Get()->PHPRepo))) return {};
  for (std::string_view p : {kAptList, kAptKeyring}) {
    // Only the presence of the two files is tested, not their content; changed settings reach them
    // through Connect.
    if (!base::Exists(std::string(p))) {
      say(log, fmt::format("==> apt source incomplete ({} missing) — restoring\n", p));
      return writeAptFiles(log);
    }
  }
  return {};
}

void Manager::journal(const std::string& pkg, base::Writer& log) const {
  ledger::Entry e;
  e.Component = "php";
  e.Title = "PHP (panel registry)";
  e.Files = {std::string(kAptList), std::string(kAptAuth), std::string(kAptKeyring)};
  if (!pkg.empty()) e.Packages = {pkg};
  // The ledger entry is a record beside the work already done, so a failure is logged and the
  // operation still counts as successful.
  if (auto r = ledger::Record(e); !r) say(log, "!! ledger: " + r.error().message() + "\n");
}

base::Result<void> Manager::Connect(base::Writer& log) {
  std::scoped_lock lock(mu);
  TRY(writeAptFiles(log));
  // If the update fails, the files written above stay in place but Connected is not set.
  if (!sh(log, "apt-get", {"update"})) {
    return base::Err("apt-get update failed — check the URL and token");
  }
  TRY(cfg.Update([](config::Config& c) { c.PHPRepo.Connected = true; }));
  journal("", log);
  say(log, "==> repository connected\n");
  return {};
}

base::Result<std::vector<Version>> Manager::Available() const {
  if (!Connected()) return std::vector<Version>{};
  config::PHPRepoConfig c = cfg.Get()->PHPRepo;
  std::string body = TRY(httpGet(
      fmt::format("{}/dists/{}/{}/binary-amd64/Packages", debURL(c), suite(c), c.Component)));
  auto installed = installedVersions();
  std::vector<Version> out;
  for (const auto& [name, version] : parsePackagesIndex(body)) {
    Version v;
    v.Package = name;
    v.Series = BaseSeriesOfPackage(name);
    v.Variant = name.ends_with("-zts") ? "zts" : "";
    v.Version = version;
    if (auto it = installed.find(name); it != installed.end()) v.InstalledVersion = it->second;
    v.Installed = !v.InstalledVersion.empty();
    // The test for Installed comes first so that no dpkg process is started for packages that
    // aren't on the host.
    v.Upgradable = v.Installed && versionLess(v.InstalledVersion, v.Version);
    out.push_back(std::move(v));
  }
  std::sort(out.begin(), out.end(), [](const Version& a, const Version& b) {
    return std::tie(a.Series, a.Variant) < std::tie(b.Series, b.Variant);
  });
  return out;
}

base::Result<void> Manager::Install(std::string_view pkg, base::Writer& log) {
  // The name becomes an apt-get argument, so it is checked before the lock is taken or any command
  // runs.
  if (!ValidPackage(pkg)) return base::Err("invalid package {}", base::Quote(pkg));
  std::string name(pkg);
  std::scoped_lock lock(mu);
  TRY(ensureSource(log));
  if (!sh(log, "apt-get", {"update"})) return base::Err("apt-get update failed");
  if (!sh(log, "apt-get", {"install", "-y", "--no-install-recommends", name})) {
    return base::Err("apt-get install failed");
  }
  say(log, fmt::format("==> {} installed\n", name));
  journal(name, log);
  return {};
}

base::Result<void> Manager::Uninstall(std::string_view pkg, base::Writer& log) {
  if (!ValidPackage(pkg)) return base::Err("invalid package {}", base::Quote(pkg));
  std::string name(pkg);
  std::scoped_lock lock(mu);
  if (!sh(log, "apt-get", {"purge", "-y", name})) return base::Err("apt-get purge failed");
  // The package is already gone at this point, so a failed cleanup of unused dependencies does not
  // turn the removal into an error.
  base::Ignore(sh(log, "apt-get", {"autoremove", "-y", "--purge"}));
  say(log, fmt::format("==> {} removed\n", name));
  return {};
}

std::vector<std::string> Manager::InstalledSeries() const {
  std::set<std::string> seen;
  for (const auto& [name, version] : installedVersions()) seen.insert(BaseSeriesOfPackage(name));
  std::vector<std::string> out(seen.begin(), seen.end());
  // The set removes repeats but orders its strings by character, which puts 8.10 before 8.9;
  // sorting again with versionLess puts 8.9 first.
  std::sort(out.begin(), out.end(),
            [](const std::string& a, const std::string& b) { return versionLess(a, b); });
  return out;
}

}  // namespace panel::php
