/*
 * Switches Apache's two optional PHP handlers on and off by running a2enmod, a2dismod, apt and
 * systemctl, and lists the mod_php versions that exist or are enabled. Both switches hold
 * ApplyMutex() and follow one sequence: record the module states, change packages and modules, run
 * configtest, restart, and after enabling ask which modules are really loaded. The restore
 * functions work from the recorded states, so these have to be taken before the first change. The
 * results of single a2enmod and a2dismod calls are dropped, because the later checks decide the
 * outcome.
 */
#include "internal/webstack/handlers.h"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/system/brelvane.h"
#include "internal/system/system.h"
#include "internal/webstack/apache.h"
#include "internal/webstack/detect.h"
#include "internal/webstack/dropins.h"
#include "internal/webstack/lock.h"

namespace panel::webstack {
namespace {

void handlersLog(base::Writer& w, std::string_view text) { (void)w.Write(text); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "<digits>.<digits>" at the start of s: its length, or 0.
size_t versionAt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isDigit(s[i])) ++i;
  // Without a leading number or a dot after it there is no version, so ".3" and "83" both give 0.
  if (i == 0 || i >= s.size() || s[i] != '.') return 0;
  size_t j = i + 1;
  while (j < s.size() && isDigit(s[j])) ++j;
  // "8." has no digit after the dot and gives 0, while "8.3 - PHP" gives 3.
  return j == i + 1 ? 0 : j;
}

void addOnce(std::vector<std::string>& list, std::string v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(std::move(v));
}

// A directory that cannot be opened gives an empty list. The names "." and ".." are not filtered
// out here; both callers drop them by asking for ".load". Sorting is needed because readdir
// promises no order.
std::vector<std::string> dirNames(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) out.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

using moduleState = std::map<std::string, bool>;

// The snapshot covers just the keys passed in, and putModulesBack() touches no others.
moduleState record(const std::vector<std::string>& keys) {
  moduleState s;
  for (const auto& k : keys) s[k] = ModuleEnabled(k);
  return s;
}

// Disables before it enables: a2enmod refuses an MPM while another one is enabled.
void putModulesBack(const moduleState& s, base::Writer& log) {
  // Comparing with the present state skips modules that are already right. If event was on and
  // prefork off before a failed ITK switch, this loop removes prefork and the next one can bring
  // event back.
  for (const auto& [k, on] : s) {
    if (!on && ModuleEnabled(k)) (void)sh(log, "a2dismod", {"-q", "-f", k});
  }
  for (const auto& [k, on] : s) {
    if (on && !ModuleEnabled(k)) (void)sh(log, "a2enmod", {"-q", k});
  }
}

// The flag tells a missing file from an empty one, since data is empty in both cases.
struct suexecFile {
  bool existed = false;
  std::string data;
};

// Undoes a CGI switch. The restart comes last so that the server starts with both the old modules
// and the old suEXEC file; a file that was not there before is removed again. Failures are ignored
// because the callers already return an error.
void restoreCGIState(const moduleState& mods, const suexecFile& f, base::Writer& log) {
  putModulesBack(mods, log);
  if (f.existed) {
    (void)base::WriteFileAtomic(kSuexecWebUser, f.data, 0644);
  } else {
    ::unlink(kSuexecWebUser);
  }
  (void)sh(log, "systemctl", {"restart", "apache2"});
}

// Uses a restart and not a reload, because Apache cannot change its MPM in a graceful reload.
void restoreModuleState(const moduleState& mods, base::Writer& log) {
  putModulesBack(mods, log);
  (void)sh(log, "systemctl", {"restart", "apache2"});
}

std::string joinedNames(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Takes away suexec and its file but leaves cgi, cgid and actions enabled, as other configuration
// can use them too.
base::Result<void> disableCGIHandler(const moduleState& mods, const suexecFile& f,
                                     base::Writer& log) {
  (void)sh(log, "a2dismod", {"-q", "-f", "suexec"});
  ::unlink(kSuexecWebUser);
  if (!sh(log, "apache2ctl", {"configtest"})) {
    restoreCGIState(mods, f, log);
    return base::Err("config invalid — reverted");
  }
  if (!sh(log, "systemctl", {"restart", "apache2"})) {
    return base::Err("apache restart failed after disabling the CGI handler");
  }
  handlersLog(log, "==> CGI (suEXEC) handler disabled\n");
  return {};
}

// The order follows the dependencies: mpm_itk and mod_php need prefork, so they go first, and
// prefork has to be gone before event can come in.
base::Result<void> disableITKHandler(const moduleState& mods, base::Writer& log) {
  (void)sh(log, "a2dismod", {"-q", "-f", "mpm_itk"});
  for (const auto& php : enabledPHPModules()) (void)sh(log, "a2dismod", {"-q", "-f", php});
  (void)sh(log, "a2dismod", {"-q", "-f", "mpm_prefork"});
  (void)sh(log, "a2enmod", {"-q", "mpm_event"});
  if (!sh(log, "apache2ctl", {"configtest"})) {
    restoreModuleState(mods, log);
    return base::Err("config invalid — reverted");
  }
  if (!sh(log, "systemctl", {"restart", "apache2"})) {
    return base::Err("apache restart failed after disabling the ITK handler");
  }
  handlersLog(log, "==> ITK handler disabled (MPM restored to event)\n");
  return {};
}

}  // namespace

// Asks apt first and looks at the modules on disk only when apt yields no version.
std::vector<std::string> AvailableModPHP() {
  std::vector<std::string> out;
  if (auto text = system::RunOutput("apt-cache",
                                    {"--names-only", "search", "^libapache2-mod-php[0-9.]+$"})) {
    constexpr std::string_view prefix = "libapache2-mod-php";
    // The output is searched as running text, not line by line. "libapache2-mod-php8.2 - PHP 8.2"
    // gives "8.2", and a hit with no version after it is skipped.
    for (size_t at = text->find(prefix); at != std::string::npos; at = text->find(prefix, at + 1)) {
      std::string_view rest = std::string_view(*text).substr(at + prefix.size());
      if (size_t n = versionAt(rest)) addOnce(out, std::string(rest.substr(0, n)));
    }
  }
  if (out.empty()) {
    for (const auto& name : dirNames("/etc/apache2/mods-available")) {
      std::string_view n = name;
      if (!n.starts_with("php") || !n.ends_with(".load")) continue;
      // "php8.2.load" has 11 characters; taking off 3 for "php" and 5 for ".load" leaves "8.2".
      std::string_view v = n.substr(3, n.size() - 8);
      if (versionAt(v) == v.size()) addOnce(out, std::string(v));
    }
  }
  // ApplyITKHandler() takes the first element as its default, so the descending order matters.
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

std::vector<std::string> enabledPHPModules() {
  std::vector<std::string> out;
  for (const auto& name : dirNames("/etc/apache2/mods-enabled")) {
    std::string_view n = name;
    if (!n.ends_with(".load")) continue;
    n.remove_suffix(5);
    // The digit test keeps out names such as a bare "php"; "php8.2.load" comes out as "php8.2".
    if (n.size() > 3 && n.starts_with("php") && isDigit(n[3])) out.emplace_back(n);
  }
  return out;
}

std::set<std::string> HandlerAllowedModules(bool cgi, bool itk, std::string_view modPHPVersion) {
  std::set<std::string> out;
  // Both CGI modules are allowed because the MPM decides which one is in use.
  if (cgi) out.insert({"suexec", "cgi", "cgid"});
  if (itk) {
    out.insert({"mpm_itk", "itk"});
    if (!modPHPVersion.empty()) out.insert("php" + std::string(modPHPVersion));
    // Enabled PHP modules of other versions are allowed as well as the configured one.
    for (const auto& m : enabledPHPModules()) out.insert(m);
  }
  return out;
}

void EnsureHandlerModules(bool cgi, bool itk, std::string_view mpm, base::Writer& log) {
  if (!ApacheInstalled()) return;
  std::scoped_lock lock(ApplyMutex());
  // cgid hands scripts to a separate daemon and suits the threaded MPMs; cgi forks from the server
  // process and suits prefork.
  if (cgi) {
    (void)sh(log, "a2enmod", {"-q", "suexec"});
    (void)sh(log, "a2enmod", {"-q", "actions"});
    (void)sh(log, "a2enmod", {"-q", mpm == "prefork" ? "cgi" : "cgid"});
  }
  if (itk) (void)sh(log, "a2enmod", {"-q", "mpm_itk"});
}

void aptInstall(base::Writer& log, const std::vector<std::string>& packages) {
  base::Ignore(system::AptInstall(log, packages));
}

base::Result<void> ApplyCGIHandler(bool on, base::Writer& log) {
  if (!ApacheInstalled()) return base::Err(notInstalled());
  std::scoped_lock lock(ApplyMutex());
  std::string cgiMod = CurrentMPM() == "prefork" ? "cgi" : "cgid";
  // Both CGI modules are recorded, though at most one of them is enabled below, so that a rollback
  // covers either.
  moduleState mods = record({"suexec", "cgi", "cgid", "actions"});
  suexecFile before;
  if (auto d = base::ReadFile(kSuexecWebUser)) {
    before.existed = true;
    before.data = std::move(*d);
  }
  if (!on) return disableCGIHandler(mods, before, log);

  if (apacheIsBrelvane()) {
    handlersLog(log, "==> suEXEC provided by brelvane-apache (built in)\n");
  } else {
    handlersLog(log, "==> installing apache2-suexec-custom\n");
    aptInstall(log, {"apache2-suexec-custom"});
  }
  (void)base::MkdirAll("/etc/apache2/suexec", 0755);
  // The first line is the document root suEXEC accepts, the second the directory name used for
  // user sites. A failed write returns before any a2enmod call has run.
  TRY(base::WriteFileAtomic(kSuexecWebUser, "/home\npublic_html\n", 0644));
  for (const std::string& m : {std::string("suexec"), cgiMod, std::string("actions")}) {
    (void)sh(log, "a2enmod", {"-q", m});
  }
  // Tested before the restart, since restarting on a broken configuration would leave the server
  // down.
  if (!sh(log, "apache2ctl", {"configtest"})) {
    handlersLog(log, "!! config invalid — reverting\n");
    restoreCGIState(mods, before, log);
    return base::Err("apache config test failed — reverted");
  }
  if (!sh(log, "systemctl", {"restart", "apache2"})) {
    handlersLog(log, "!! restart failed — reverting\n");
    restoreCGIState(mods, before, log);
    return base::Err("apache restart failed — reverted");
  }
  // A module whose package did not install is not enabled: the handler is not in force.
  if (auto missing = detail::notLoaded({"suexec", cgiMod, "actions"}, log); !missing.empty()) {
    handlersLog(log, fmt::format("!! not loaded: {} — reverting\n", joinedNames(missing)));
    restoreCGIState(mods, before, log);
    return base::Err("CGI handler did not take effect (not loaded: {}) — reverted",
                     joinedNames(missing));
  }
  handlersLog(log, "==> CGI (suEXEC) handler enabled\n");
  return {};
}

base::Result<void> ApplyITKHandler(bool on, std::string_view version, base::Writer& log) {
  if (!ApacheInstalled()) return base::Err(notInstalled());
  std::scoped_lock lock(ApplyMutex());
  std::string v(version);
  // The version is settled even when switching off, because it forms the PHP key that is recorded.
  if (v.empty()) {
    std::vector<std::string> avail = AvailableModPHP();
    v = avail.empty() ? "8.3" : avail.front();
  }
  std::string phpKey = "php" + v;
  moduleState mods = record({"mpm_event", "mpm_worker", "mpm_prefork", "mpm_itk", phpKey});
  if (!on) return disableITKHandler(mods, log);

  std::vector<std::string> pkgs = {"libapache2-mpm-itk", "libapache2-mod-php" + v};
  if (apacheIsBrelvane()) pkgs = system::BrelvaneStackPkgs(pkgs);
  handlersLog(log, fmt::format("==> installing {}\n", base::FormatList(pkgs)));
  // The install has to come first so that a2enmod finds the module files. Among the modules,
  // mpm_itk and mod_php follow prefork because both depend on it.
  aptInstall(log, pkgs);
  (void)sh(log, "a2dismod", {"-q", "-f", "mpm_event"});
  (void)sh(log, "a2dismod", {"-q", "-f", "mpm_worker"});
  (void)sh(log, "a2enmod", {"-q", "mpm_prefork"});
  (void)sh(log, "a2enmod", {"-q", "mpm_itk"});
  (void)sh(log, "a2enmod", {"-q", phpKey});
  // Checked before configtest, which can pass with mod_php simply absent; this way the caller also
  // learns which PHP version is the cause.
  if (!ModuleEnabled(phpKey)) {
    handlersLog(log, fmt::format("!! mod_php {} is not available on this system — reverting\n", v));
    restoreModuleState(mods, log);
    return base::Err(
        "PHP {} has no Apache mod_php package on this system; ITK needs an installed system PHP "
        "version",
        v);
  }
  if (!sh(log, "apache2ctl", {"configtest"})) {
    handlersLog(log, "!! config invalid — reverting\n");
    restoreModuleState(mods, log);
    return base::Err("apache config test failed — reverted");
  }
  if (!sh(log, "systemctl", {"restart", "apache2"})) {
    handlersLog(log, "!! restart failed — reverting\n");
    restoreModuleState(mods, log);
    return base::Err("apache restart failed — reverted");
  }
  if (auto missing = detail::notLoaded({"mpm_itk", "mpm_prefork", phpKey}, log); !missing.empty()) {
    handlersLog(log, fmt::format("!! not loaded: {} — reverting\n", joinedNames(missing)));
    restoreModuleState(mods, log);
    return base::Err("ITK handler did not take effect (not loaded: {}) — reverted",
                     joinedNames(missing));
  }
  handlersLog(log, fmt::format("==> ITK handler enabled (prefork + mpm_itk + mod_php {})\n", v));
  return {};
}

}  // namespace panel::webstack
