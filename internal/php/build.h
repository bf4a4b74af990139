#pragma once
// PHP builds on this host and the names that tie a package, a series and a build directory
// together. The panel's own builds are one directory per version under "/opt/panel/php"
// ("8.3.14", "8.3.14-zts"), each with bin/php, bin/php-cgi, sbin/php-fpm, lib/, etc/conf.d and
// lib/php/extensions/<api>/. Debian's own PHP 8.2 (php8.2-fpm, php8.2-cli) serves as series
// "8.2" when no panel build of that series is installed: its programs carry the version in
// their names and its files live under /usr and /etc/php/8.2, and Build hides that difference,
// so every caller finds programs and directories through a Build and never builds those paths.
//
//   auto b = php::ResolveBuild("8.3");
//   if (!b) return base::Err("PHP {} is not installed", "8.3");
//   system::RunOutput(b->FPM, {"-t", "--fpm-config", conf});

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace panel::php {

// Where the panel's builds live; fixed, not below the panel root.
inline constexpr std::string_view kBuildRoot = "/opt/panel/php";

// One installed PHP build.
struct Build {
  std::string Series;  // "8.3" or "8.3-zts"
  std::string Dir;     // the build directory (Debian's build: "/usr")
  std::string FPM;     // the php-fpm program
  std::string CLI;     // the command-line php
  std::string CGI;     // the php-cgi program (may be absent on disk)
  std::string LibDir;  // library directory for LD_LIBRARY_PATH
  std::string ConfD;   // the server-wide ini scan directory
  std::string ExtDir;  // the shared extensions; empty when the build ships none
  bool ZTS = false;
  bool Distro = false;  // Debian's own packages rather than a panel build
};

// Every installed build (one with a php-fpm program): the panel's builds in byte order of their
// directory names, then Debian's 8.2 when its php-fpm is present.
std::vector<Build> Builds();
// The build that serves a series: the panel build of that series with the highest version
// (thread-safe ones only for a "-zts" series, never for a plain one), else Debian's build
// for "8.2"; nothing when none is installed.
std::optional<Build> ResolveBuild(std::string_view series);
// The series that have an installed build, sorted in byte order, each once.
std::vector<std::string> InstalledSeries();

// Whether name is a panel PHP package: ^panel-php[0-9]{2,3}(-zts)?$.
bool ValidPackage(std::string_view name);
// The series of a package name: the first digit, ".", the remaining digits, then "-zts" for a
// thread-safe package ("panel-php83" 8.3, "panel-php810-zts" 8.10-zts). Empty for a name that
// is not a panel PHP package.
std::string SeriesOfPackage(std::string_view name);
// The series a package name provides without its variant ("panel-php83-zts" gives 8.3).
std::string BaseSeriesOfPackage(std::string_view name);
// The package that provides a series ("8.3-zts" gives "panel-php83-zts"); empty when the series
// is not valid.
std::string PackageOfSeries(std::string_view series);
// The series of a build directory name: everything from the first "-" is set apart, the rest
// split at "." into at most three parts, the first two joined by "." and the part set apart
// appended ("8.3.14-zts" gives 8.3-zts); empty when there are fewer than two parts.
std::string SeriesOfBuildDir(std::string_view name);
// Whether series has the form ^[0-9]+\.[0-9]+(-zts)?$.
bool ValidSeries(std::string_view series);

}  // namespace panel::php
