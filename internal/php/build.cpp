#include "internal/php/build.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

namespace panel::php {
namespace {

namespace fs = std::filesystem;

bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The subdirectory names of dir, sorted; empty when it cannot be read.
std::vector<std::string> subdirs(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The first subdirectory (in name order) of dir, whose name starts with prefix, as a path.
std::string firstSubdir(const std::string& dir, std::string_view prefix = "") {
  for (const auto& name : subdirs(dir)) {
    if (name.starts_with(prefix)) return dir + "/" + name;
  }
  return "";
}

// The numeric parts of a directory name such as "8.3.14-zts" (up to the first "-").
std::vector<long> versionParts(std::string_view name) {
  std::vector<long> out;
  std::string_view v = name.substr(0, name.find('-'));
  size_t start = 0;
  while (start <= v.size()) {
    size_t end = v.find('.', start);
    if (end == std::string_view::npos) end = v.size();
    long n = 0;
    for (char c : v.substr(start, end - start)) n = c >= '0' && c <= '9' ? n * 10 + (c - '0') : n;
    out.push_back(n);
    start = end + 1;
  }
  return out;
}

bool versionBefore(const std::string& a, const std::string& b) {
  auto pa = versionParts(a), pb = versionParts(b);
  if (pa != pb) return pa < pb;
  return a < b;
}

Build panelBuild(const std::string& name) {
  std::string dir = std::string(kBuildRoot) + "/" + name;
  return Build{
      .Series = SeriesOfBuildDir(name),
      .Dir = dir,
      .FPM = dir + "/sbin/php-fpm",
      .CLI = dir + "/bin/php",
      .CGI = dir + "/bin/php-cgi",
      .LibDir = dir + "/lib",
      .ConfD = dir + "/etc/conf.d",
      .ExtDir = "",  // withExtDir
      .ZTS = endsWith(name, "-zts"),
  };
}

// Debian's php8.2 packages: the one distribution build the panel takes on.
constexpr std::string_view kDistroSeries = "8.2";

std::optional<Build> distroBuild() {
  std::string v(kDistroSeries);
  Build b{
      .Series = v,
      .Dir = "/usr",
      .FPM = "/usr/sbin/php-fpm" + v,
      .CLI = "/usr/bin/php" + v,
      .CGI = "/usr/bin/php-cgi" + v,
      .LibDir = "",
      .ConfD = "/etc/php/" + v + "/fpm/conf.d",
      .ExtDir = "",  // withExtDir
      .ZTS = false,
      .Distro = true,
  };
  if (!executable(b.FPM)) return std::nullopt;
  return b;
}

// The build with its extension directory, which takes listing directories to find, so that
// the series look-up on every dashboard view does without it.
Build withExtDir(Build b) {
  // Debian names the extension directory after the module API date ("20220829").
  b.ExtDir =
      b.Distro ? firstSubdir("/usr/lib/php", "20") : firstSubdir(b.Dir + "/lib/php/extensions");
  return b;
}

// Every installed build, without the extension directory.
std::vector<Build> installedBuilds() {
  std::vector<Build> out;
  for (const auto& name : subdirs(std::string(kBuildRoot))) {
    Build b = panelBuild(name);
    if (!b.Series.empty() && executable(b.FPM)) out.push_back(std::move(b));
  }
  if (auto d = distroBuild()) out.push_back(std::move(*d));
  return out;
}

}  // namespace

std::vector<Build> Builds() {
  std::vector<Build> out = installedBuilds();
  for (Build& b : out) b = withExtDir(std::move(b));
  return out;
}

std::optional<Build> ResolveBuild(std::string_view series) {
  bool zts = endsWith(series, "-zts");
  std::string base(zts ? series.substr(0, series.size() - 4) : series);
  if (!ValidSeries(series)) return std::nullopt;
  std::vector<std::string> names = subdirs(std::string(kBuildRoot));
  // Newest first by the numbers of the version, so that 8.3.14 wins over 8.3.9.
  std::sort(names.begin(), names.end(), versionBefore);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!it->starts_with(base + ".") || endsWith(*it, "-zts") != zts) continue;
    Build b = panelBuild(*it);
    if (b.Series == series && executable(b.FPM)) return withExtDir(std::move(b));
  }
  if (series == kDistroSeries)
    if (auto d = distroBuild()) return withExtDir(std::move(*d));
  return std::nullopt;
}

std::vector<std::string> InstalledSeries() {
  std::set<std::string> all;
  for (const auto& b : installedBuilds()) all.insert(b.Series);
  return {all.begin(), all.end()};
}

bool ValidPackage(std::string_view name) {
  constexpr std::string_view kPrefix = "panel-php";
  if (!name.starts_with(kPrefix)) return false;
  std::string_view digits = name.substr(kPrefix.size());
  if (endsWith(digits, "-zts")) digits.remove_suffix(4);
  return allDigits(digits) && (digits.size() == 2 || digits.size() == 3);
}

std::string BaseSeriesOfPackage(std::string_view name) {
  if (!ValidPackage(name)) return "";
  std::string_view digits = name.substr(9);
  if (endsWith(digits, "-zts")) digits.remove_suffix(4);
  return std::string(digits.substr(0, 1)) + "." + std::string(digits.substr(1));
}

std::string SeriesOfPackage(std::string_view name) {
  std::string base = BaseSeriesOfPackage(name);
  if (base.empty() || !endsWith(name, "-zts")) return base;
  return base + "-zts";
}

std::string PackageOfSeries(std::string_view series) {
  if (!ValidSeries(series)) return "";
  std::string out = "panel-php";
  for (char c : series.substr(0, series.find('-'))) {
    if (c != '.') out += c;
  }
  if (endsWith(series, "-zts")) out += "-zts";
  // Only series whose major version has one digit map back onto a package name.
  if (SeriesOfPackage(out) != series) return "";
  return out;
}

std::string SeriesOfBuildDir(std::string_view name) {
  size_t dash = name.find('-');
  std::string_view apart = dash == std::string_view::npos ? "" : name.substr(dash);
  std::string_view version = name.substr(0, dash);
  size_t dot1 = version.find('.');
  if (dot1 == std::string_view::npos) return "";
  std::string_view rest = version.substr(dot1 + 1);
  std::string_view minor = rest.substr(0, rest.find('.'));
  return std::string(version.substr(0, dot1)) + "." + std::string(minor) + std::string(apart);
}

bool ValidSeries(std::string_view series) {
  if (endsWith(series, "-zts")) series.remove_suffix(4);
  size_t dot = series.find('.');
  if (dot == std::string_view::npos) return false;
  return allDigits(series.substr(0, dot)) && allDigits(series.substr(dot + 1));
}

}  // namespace panel::php
