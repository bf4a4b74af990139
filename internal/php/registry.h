#pragma once
// The panel's PHP package registry: a Debian repository (settings section php_repo) that
// offers one package per PHP version and variant ("panel-php83", "panel-php83-zts"). The
// Manager adds it to apt (a list file and a de-armoured keyring under /etc/apt), lists what
// it offers beside what is installed, and installs, upgrades and purges those packages with
// apt-get, writing every command and its output into the caller's job log.
//
// The signing key is what makes every later download trustworthy, so it is fetched only over
// https (redirects included), unless the administrator entered its fingerprint: then a key
// from any address is imported only when it is exactly that one key. The registry token is
// never sent anywhere and no apt credentials file is written.
//
//   php::Manager reg(cfgStore);
//   TRY(reg.Connect(jobLog));
//   for (const php::Version& v : TRY(reg.Available())) ...
//   TRY(reg.Install("panel-php83", jobLog));

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/config/config.h"

namespace panel::php {

// One package the registry offers.
struct Version {
  std::string Series;            // "8.3" (also for the thread-safe package)
  std::string Variant;           // "zts" or empty
  std::string Package;           // "panel-php83", "panel-php83-zts"
  std::string Version;           // the newest version in the registry's index
  std::string InstalledVersion;  // empty: not installed
  bool Installed = false;
  bool Upgradable = false;  // installed and older than Version
  bool operator==(const struct Version&) const = default;
};

inline constexpr std::string_view kAptList = "/etc/apt/sources.list.d/panel-php.list";
inline constexpr std::string_view kAptKeyring = "/etc/apt/keyrings/panel-php.gpg";
inline constexpr std::string_view kAptAuth = "/etc/apt/auth.conf.d/panel-php.conf";

// A key fingerprint as gpg prints it (hexadecimal digits in upper case, no blanks), from one
// written with blanks or colons in either case; empty when it holds anything else.
std::string normalFingerprint(std::string_view fp);
// The primary-key fingerprints of a key file, armoured or a binary keyring.
base::Result<std::vector<std::string>> primaryFingerprints(const std::string& keyFile);

// The repository address: base_url without trailing "/", "/api/packages/", owner, "/debian".
std::string debURL(const config::PHPRepoConfig& c);
// The apt suite: distribution, or the host's release code name when it is empty or "panel".
std::string suite(const config::PHPRepoConfig& c);
// Whether one of the text's lines, trimmed, begins with "deb " and contains url.
bool aptContentServes(std::string_view content, std::string_view url);
// The first of the files that serves url (unreadable files are skipped).
std::optional<std::string> aptSourceForIn(const std::vector<std::string>& files,
                                          std::string_view url);
// The newest version of every panel PHP package in a Packages index.
std::map<std::string, std::string> parsePackagesIndex(std::string_view body);
// dpkg's version order: a < b.
bool versionLess(const std::string& a, const std::string& b);
// Installed panel PHP packages (dpkg state "ii") and their versions.
std::map<std::string, std::string> installedVersions();

class Manager {
 public:
  explicit Manager(config::Store& cfg) : cfg(cfg) {}

  // The stored connected flag.
  bool Connected() const;
  // Writes (or finds) the apt source, runs apt-get update, then stores connected.
  base::Result<void> Connect(base::Writer& log);
  // The registry's offer sorted by series and variant; empty while not connected.
  base::Result<std::vector<Version>> Available() const;
  // Installs or upgrades one panel PHP package.
  base::Result<void> Install(std::string_view pkg, base::Writer& log);
  // Purges one panel PHP package, then dependencies nothing needs any more.
  base::Result<void> Uninstall(std::string_view pkg, base::Writer& log);
  // The series of the installed panel PHP packages in version order; a build and its
  // thread-safe variant give one series.
  std::vector<std::string> InstalledSeries() const;

 private:
  base::Result<void> writeAptFiles(base::Writer& log);
  base::Result<void> ensureSource(base::Writer& log);
  std::optional<std::string> existingAptSourceFor(const std::string& url) const;
  void journal(const std::string& pkg, base::Writer& log) const;

  config::Store& cfg;
  std::mutex mu;  // one apt run of the registry at a time
};

}  // namespace panel::php
