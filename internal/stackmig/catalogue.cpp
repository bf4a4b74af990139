/*
 * Describes each service stack found on the host: the packages to replace, the units and the
 * hooks. The builder methods query packages and read module directories at once, while the hooks
 * are closures holding copies of those results and a share of the command runner, so they can run
 * later without the Catalogue. Module hooks get past single failures and succeed; test and restart
 * hooks return an error. The web and BIND stacks test the configuration before restarting, whereas
 * mail regenerates it and then restarts every unit.
 */
#include "internal/stackmig/catalogue.h"

#include <fmt/format.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/strings.h"

namespace panel::stackmig {
namespace {

// A log line that can't be written is dropped, so that logging does not fail the step it reports
// on.
void catLog(base::Writer& log, const std::string& line) { base::Ignore(log.Write(line + "\n")); }

// Without flags glob returns the paths sorted, which gives callers a stable order. No match and a
// failed glob both yield an empty list.
std::vector<std::string> sortedGlob(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

// Stops at the first failing command. An empty list succeeds, which the PowerDNS restart relies
// on.
base::Result<void> runCfgtest(oper& op, base::Writer& log,
                              const std::vector<std::vector<std::string>>& cmds) {
  for (const auto& cmd : cmds) {
    // The lines below take cmd[0] and begin() + 1, so a command needs at least one word.
    if (cmd.empty()) continue;
    std::vector<std::string> args(cmd.begin() + 1, cmd.end());
    if (auto r = op.run(log, cmd[0], args); !r) {
      return base::Err(r.error().Wrap(joinWith(cmd, " ") + " failed"));
    }
  }
  return {};
}

}  // namespace

const std::vector<std::string> kDovecotPkgs = {"dovecot-core",  "dovecot-imapd",
                                               "dovecot-pop3d", "dovecot-lmtpd",
                                               "dovecot-sieve", "dovecot-managesieved"};

// Only the text is judged, not the exit status. A package removed with its configuration left
// behind shows "rc" and counts as not installed.
bool migPkgInstalled(oper& op, const std::string& pkg) {
  std::string text = op.out("dpkg-query", {"-W", "-f=${db:Status-Abbrev}", pkg}).text;
  return base::TrimSpace(text).starts_with("ii");
}

// Returns the suffix from the first line whose status is "ii": "libapache2-mod-php8.2 ii" gives
// "8.2", while an "rc" line before it is skipped.
std::string modPHPFromDpkg(std::string_view output) {
  for (std::string_view line : base::Lines(output)) {
    std::vector<std::string> words = base::Fields(line);
    if (words.size() == 2 && words[1].starts_with("ii")) {
      constexpr std::string_view kPrefix = "libapache2-mod-php";
      // The view points into words, so the suffix is copied into a string before words goes out of
      // scope.
      std::string_view name = words[0];
      if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
      return std::string(name);
    }
  }
  return "";
}

std::string migInstalledModPHP(oper& op) {
  // The doubled backslash hands dpkg-query the two characters \n, which it expands itself to end
  // each package's line.
  return modPHPFromDpkg(
      op.out("dpkg-query", {"-W", "-f=${Package} ${db:Status-Abbrev}\\n", "libapache2-mod-php*"})
          .text);
}

Hook migCfgtest(std::shared_ptr<oper> op, std::vector<std::vector<std::string>> cmds) {
  // The closure owns a share of the runner and its own copy of the commands, so it may outlive the
  // caller.
  return [op, cmds](base::Writer& log) { return runCfgtest(*op, log, cmds); };
}

void migDumpUnitDiag(oper& op, base::Writer& log, const std::string& unit) {
  catLog(log, fmt::format("---- diagnostics: journalctl -xeu {} ----", unit));
  // The result is ignored so that a journal that can't be read does not hide the restart error the
  // caller is about to return.
  base::Ignore(op.run(log, "journalctl", {"-xeu", unit, "-n", "40", "--no-pager"}));
}

Hook migCfgtestRestart(std::shared_ptr<oper> op, std::vector<std::vector<std::string>> cmds,
                       std::vector<std::string> units) {
  return [op, cmds, units](base::Writer& log) -> base::Result<void> {
    // The test comes first: if it fails, the hook returns before any systemctl call and the
    // running service keeps its old configuration.
    TRY(runCfgtest(*op, log, cmds));
    // Makes systemd read unit files that a package change may have replaced. A failure here is
    // left to show in the restarts.
    base::Ignore(op->run(log, "systemctl", {"daemon-reload"}));
    for (const std::string& u : units) {
      // The first failed restart ends the loop, so later units are not touched; migHardRestart
      // goes on instead.
      if (auto r = op->run(log, "systemctl", {"restart", u}); !r) {
        migDumpUnitDiag(*op, log, u);
        return base::Err(r.error().Wrap("restart " + u));
      }
    }
    return {};
  };
}

base::Result<void> migHardRestart(oper& op, base::Writer& log,
                                  const std::vector<std::string>& units) {
  base::Result<void> first;
  for (const std::string& u : units) {
    // Clears the failed state and the start counter, since systemd can refuse to start a unit that
    // has failed too often in a short time. The unit may have nothing to reset, so the result is
    // ignored.
    base::Ignore(op.out("systemctl", {"reset-failed", u}).err);
    // first starts out as a success and is overwritten only while it still is one, so later
    // failures do not replace the first. With no units the result is success.
    if (auto r = op.run(log, "systemctl", {"restart", u}); !r && first) first = r;
  }
  return first;
}

std::vector<migNginxLink> migNginxEnabledMods(const std::string& dir) {
  std::vector<migNginxLink> out;
  for (const std::string& path : sortedGlob(dir + "/*.conf")) {
    char buf[4096];
    // readlink fails on a regular file, which keeps only real links in the list. It writes no
    // terminator, so the length n marks the end of the text.
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    // A completely filled buffer may hold a cut-off target, and re-creating that link would point
    // it at the wrong place.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) continue;
    out.push_back({path, std::string(buf, static_cast<size_t>(n))});
  }
  return out;
}

std::vector<std::string> migApacheEnabledMods(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& path : sortedGlob(dir + "/*.load")) {
    std::string name = path.substr(path.rfind('/') + 1);
    // The glob pattern guarantees the ending ".load", five characters: "rewrite.load" becomes
    // "rewrite".
    out.push_back(name.substr(0, name.size() - 5));
  }
  return out;
}

Hook migReenableNginxMods(std::vector<migNginxLink> links) {
  return [links](base::Writer& log) -> base::Result<void> {
    for (const migNginxLink& l : links) {
      struct stat info {};
      // lstat looks at the entry itself, so a dangling link or a file put there by a new package
      // also counts as present and is left alone.
      if (::lstat(l.link.c_str(), &info) == 0) continue;
      std::string name = l.link.substr(l.link.rfind('/') + 1);
      if (::symlink(l.target.c_str(), l.link.c_str()) != 0) {
        catLog(log, fmt::format("!! could not re-enable nginx module {}: {}", name,
                                base::ErrnoError("symlink").message()));
        // One link that can't be created does not keep the others from coming back.
        continue;
      }
      catLog(log, "==> re-enabled nginx module " + name);
    }
    return {};
  };
}

Hook migUnwireNginxMods(std::vector<migNginxLink> links) {
  return [links](base::Writer& log) -> base::Result<void> {
    for (const migNginxLink& l : links) {
      struct stat link {
      }, target{};
      // An entry that is gone or has become a regular file is not ours to remove.
      if (::lstat(l.link.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) continue;
      // stat follows the link, so success means the module's file exists and the link stays.
      if (::stat(l.link.c_str(), &target) == 0) continue;
      ::unlink(l.link.c_str());
      catLog(log, "==> removed the nginx module link " + l.link.substr(l.link.rfind('/') + 1) +
                      ", whose module is not installed");
    }
    return {};
  };
}

Hook migReenableApacheMods(std::shared_ptr<oper> op, std::vector<std::string> names) {
  return [op, names](base::Writer& log) -> base::Result<void> {
    // Each result is dropped, so a module that can't be enabled does not stop the ones after it.
    for (const std::string& n : names) base::Ignore(op->run(log, "a2enmod", {"-q", n}));
    return {};
  };
}

Catalogue::Catalogue(CatalogueDeps d) : deps(std::move(d)) {
  // The methods and commands() dereference deps.op unchecked, so the default has to be in place
  // before any of them runs.
  if (!deps.op) deps.op = std::shared_ptr<oper>(sysOper());
}

// A callback that is not set counts as "not installed". The output order is fixed: nginx, Apache,
// mail, DNS.
std::vector<Stack> Catalogue::migrationStacks() const {
  std::vector<Stack> out;
  if (deps.nginxInstalled && deps.nginxInstalled()) out.push_back(migNginxStack());
  if (deps.apacheInstalled && deps.apacheInstalled()) out.push_back(migApacheStack());
  if (deps.mailInstalled && deps.mailInstalled()) out.push_back(migMailStack());
  if (deps.dnsEngine && !deps.dnsEngine().empty()) out.push_back(migDNSStack());
  // Read once and set on every stack here; the single builder methods leave RegistryKey unset.
  std::string key = deps.registryKey ? deps.registryKey() : "";
  for (Stack& st : out) st.RegistryKey = key;
  return out;
}

Stack Catalogue::migNginxStack() const {
  Stack st;
  st.Key = "web-nginx";
  st.Title = "Web (nginx)";
  st.DistroPkgs = {"nginx",
                   "nginx-core",
                   "nginx-full",
                   "nginx-light",
                   "nginx-extras",
                   "libnginx-mod-http-brotli-filter",
                   "libnginx-mod-http-brotli-static",
                   "libnginx-mod-http-cache-purge"};
  st.BrelvanePkgs = {"brelvane-nginx"};
  st.Units = {"nginx.service"};
  st.ExpectRemovePrefixes = {"libnginx-mod-"};
  st.DropIn = true;
  st.Preflight = migCfgtest(deps.op, {{"nginx", "-t"}});
  // Read once for both hooks: PostWire puts back links that vanished without looking at their
  // targets, and Unwire takes away those whose target does not exist.
  std::vector<migNginxLink> mods = migNginxEnabledMods(deps.nginxModsDir);
  st.PostWire = migReenableNginxMods(mods);
  st.Unwire = migUnwireNginxMods(mods);
  st.Restart = migCfgtestRestart(deps.op, {{"nginx", "-t"}}, {"nginx.service"});
  // Captures a copy of the ports rather than this, so the stack can outlive the Catalogue.
  st.Verify = [p = deps.ports](base::Writer&) { return migWebVerify(p); };
  return st;
}

Stack Catalogue::migApacheStack() const {
  oper& op = *deps.op;
  Stack st;
  st.Key = "web-apache";
  st.Title = "Web (Apache)";
  st.DistroPkgs = {"apache2", "apache2-bin"};
  st.BrelvanePkgs = {"brelvane-apache"};
  // Optional modules join both lists only when installed, so the move does not add a module the
  // host did not have.
  if (migPkgInstalled(op, "libapache2-mpm-itk")) {
    st.DistroPkgs.push_back("libapache2-mpm-itk");
    st.BrelvanePkgs.push_back("brelvane-mpm-itk");
  }
  if (migPkgInstalled(op, "libapache2-mod-security2")) {
    st.DistroPkgs.push_back("libapache2-mod-security2");
    st.BrelvanePkgs.push_back("brelvane-modsecurity");
  }
  if (std::string v = migInstalledModPHP(op); !v.empty()) {
    // The package names on the two sides write the version differently: "8.2" stays in
    // libapache2-mod-php8.2 and becomes "82" in brelvane-mod-php82 and panel-php82.
    std::string w;
    for (char c : v)
      if (c != '.') w += c;
    st.DistroPkgs.push_back("libapache2-mod-php" + v);
    st.BrelvanePkgs.push_back("brelvane-mod-php" + w);
    st.BrelvanePkgs.push_back("panel-php" + w);
  }
  // Listed for replacement only; BrelvanePkgs gets no counterpart.
  if (migPkgInstalled(op, "libapache2-mod-evasive"))
    st.DistroPkgs.push_back("libapache2-mod-evasive");
  st.Units = {"apache2.service"};
  st.ExpectRemovePrefixes = {"libapache2-mod-", "libapache2-mpm-", "apache2-"};
  st.DropIn = true;
  st.Preflight = migCfgtest(deps.op, {{"apache2ctl", "configtest"}});
  // The directory is read here, while the stack is built; the hook keeps only the names.
  st.PostWire = migReenableApacheMods(deps.op, migApacheEnabledMods(deps.apacheModsDir));
  st.Restart = migCfgtestRestart(deps.op, {{"apache2ctl", "configtest"}}, {"apache2.service"});
  st.Verify = [o = deps.op, p = deps.ports](base::Writer&) { return migApacheVerify(*o, p); };
  return st;
}

Stack Catalogue::migMailStack() const {
  // Without a mailStack callback the stack is taken to be exim with rspamd.
  auto [mta, antispam] =
      deps.mailStack ? deps.mailStack() : std::pair<std::string, std::string>{"exim", "rspamd"};
  // Any other MTA name takes the postfix branch.
  bool exim = mta == "exim";
  Stack st;
  st.Key = "mail";
  st.Title = "Mail";
  st.DistroPkgs = kDovecotPkgs;
  if (exim) {
    st.DistroPkgs.push_back("exim4-daemon-heavy");
    st.BrelvanePkgs = {"brelvane-exim", "brelvane-dovecot"};
    st.Units = {"exim4.service", "dovecot.service"};
    st.Preflight = migCfgtest(deps.op, {{"exim4", "-bV"}, {"doveconf", "-n"}});
  } else {
    st.DistroPkgs.push_back("postfix");
    st.DistroPkgs.push_back("postfix-pcre");
    st.BrelvanePkgs = {"brelvane-postfix", "brelvane-dovecot"};
    st.Units = {"postfix.service", "dovecot.service"};
    st.Preflight = migCfgtest(deps.op, {{"postfix", "check"}, {"doveconf", "-n"}});
  }
  // Any other arrangement adds neither package nor unit.
  if (antispam == "rspamd") {
    st.DistroPkgs.push_back("rspamd");
    st.BrelvanePkgs.push_back("brelvane-rspamd");
    st.Units.push_back("rspamd.service");
  }
  st.ExpectRemovePrefixes = {"dovecot-", "exim4-", "postfix-"};
  st.DropIn = true;
  // Copies st.Units, so this must stay below the last change to the units or rspamd would not be
  // restarted.
  st.Restart = [o = deps.op, apply = deps.mailApply,
                units = st.Units](base::Writer& log) -> base::Result<void> {
    // New configuration is written before the restarts; if that fails, no unit is restarted.
    if (apply) TRY(apply(log));
    // Tries every unit, so a failing MTA does not keep Dovecot from being restarted.
    return migHardRestart(*o, log, units);
  };
  st.Verify = [p = deps.ports](base::Writer&) { return migMailVerify(p); };
  return st;
}

Stack Catalogue::migDNSStack() const {
  // Any family but "powerdns", an unset callback included, is treated as BIND.
  bool pdns = deps.dnsEngine && deps.dnsEngine() == "powerdns";
  Stack st;
  st.Key = "dns";
  st.DropIn = true;
  if (pdns) {
    st.Title = "DNS (PowerDNS)";
    st.DistroPkgs = {"pdns-server", "pdns-backend-mysql"};
    st.BrelvanePkgs = {"brelvane-powerdns"};
    st.Units = {"pdns.service"};
    st.ExpectRemovePrefixes = {"pdns-"};
    // There is no command to test with, so this only reloads systemd and restarts, and Preflight
    // stays unset.
    st.Restart = migCfgtestRestart(deps.op, {}, {"pdns.service"});
  } else {
    st.Title = "DNS (BIND)";
    st.DistroPkgs = {"bind9", "bind9-utils"};
    st.BrelvanePkgs = {"brelvane-bind"};
    st.Units = {"named.service"};
    st.ExpectRemovePrefixes = {"bind9-"};
    st.Preflight = migCfgtest(deps.op, {{"named-checkconf"}});
    st.Restart = migCfgtestRestart(deps.op, {{"named-checkconf"}}, {"named.service"});
  }
  // Captures the zone callback, not its result, so building the stack does not read the zone list.
  st.Verify = [zones = deps.dnsZones, p = deps.ports](base::Writer&) {
    return migDNSVerify(zones, p);
  };
  return st;
}

}  // namespace panel::stackmig
