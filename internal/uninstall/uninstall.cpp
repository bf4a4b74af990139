#include "internal/uninstall/uninstall.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "internal/account/account.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/model/account.h"
#include "internal/state/state.h"
#include "internal/system/admin.h"
#include "internal/system/remove_tree.h"
#include "internal/system/system.h"
#include "internal/webstack/engine.h"

namespace panel::uninstall {
namespace {

// Position 0 is taken apart first.
constexpr std::array<std::string_view, 11> kOrder = {
    "mail", "dns", "ftp", "memcached", "antivirus", "fail2ban", "php", "db", "pg", "jail", "acme"};

// The panel itself (a running panel keeps running) and webmail, which lives in the panel's tree.
bool neverReverted(std::string_view component) {
  return component == "panel" || component == "webmail";
}

// The service configurations a purge puts back from the distribution's copy beside them.
constexpr std::array<std::string_view, 6> kServiceConfigs = {
    "/etc/dovecot/dovecot.conf", "/etc/postfix/main.cf",  "/etc/postfix/master.cf",
    "/etc/exim4/exim4.conf",     "/etc/nginx/nginx.conf", "/etc/apache2/apache2.conf"};

// Trees no component may have recorded: removing one would take the host with it.
constexpr std::array<std::string_view, 7> kNeverRemoved = {"/",     "/etc",  "/usr", "/var",
                                                           "/home", "/root", "/opt"};

constexpr std::string_view kJailRoot = "/var/lib/panel/jails";
constexpr std::string_view kJailUnitMark = "var-lib-panel-jails";
constexpr std::string_view kAcmeHome = "/var/lib/panel/acme.sh";
constexpr std::string_view kUnitDir = "/etc/systemd/system";

// One teardown: its output and the problems it met.
class Teardown {
 public:
  Teardown(const config::Config& cfg, bool purge, base::Writer& w) : cfg(cfg), purge(purge), w(w) {}

  int problems = 0;

  void step(std::string_view msg) { line("==> " + std::string(msg)); }
  // A problem: something that should have gone did not.
  void warn(std::string_view msg) {
    ++problems;
    notice(msg);
  }
  // A warning that reports a choice, not a failure.
  void notice(std::string_view msg) { line("  ! " + std::string(msg)); }

  bool run(const std::string& name, const std::vector<std::string>& args) {
    auto r = system::RunStream(w, name, args);
    if (!r) warn(fmt::format("{} {}: {}", name, fmt::join(args, " "), r.error().message()));
    return bool(r);
  }

  // Removes a path of a record (see refusedPath); a path that does not exist counts as removed.
  bool remove(const std::string& path, bool recursive) {
    if (std::string why = refusedPath(path, cfg.Root()); !why.empty()) {
      warn(fmt::format("remove {}: {}", path, why));
      return false;
    }
    if (auto r = system::RemoveNoFollow(path, recursive); !r) {
      warn(fmt::format("remove {}: {}", path, r.error().message()));
      return false;
    }
    line("  removed " + path);
    return true;
  }

  // Puts the host's copy of a file the panel changed back in its place. A copy that is gone
  // leaves nothing to put back, and nothing a later run could do.
  bool putBack(const std::string& path) {
    std::string copy = ledger::SavedCopy(path);
    struct stat st {};
    if (::lstat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      notice(fmt::format("{}: no saved copy {} to put back", path, copy));
      return true;
    }
    if (::rename(copy.c_str(), path.c_str()) != 0) {
      warn(fmt::format("put back {} from {}: {}", path, copy, std::strerror(errno)));
      return false;
    }
    line("  restored " + path + " from " + copy);
    return true;
  }

  // Stops and disables a unit and takes out the links that enabled it; a unit the host no longer
  // has is nothing to do. True when the unit is gone or disabled.
  bool disable(const std::string& unit) {
    if (!unitInstalled(unit)) {
      removeWantsLinks(unit);
      return true;
    }
    if (!run("systemctl", {"disable", "--now", unit})) return false;
    removeWantsLinks(unit);
    return true;
  }

  // Purges those of the packages dpkg still has, unless that would take packages the teardown
  // was not asked to remove (the host's own, depending on one of them). The packages now gone.
  std::vector<std::string> purgePackages(const std::vector<std::string>& packages) {
    std::vector<std::string> present, gone;
    for (const auto& pkg : packages) (isInstalled(pkg) ? present : gone).push_back(pkg);
    if (present.empty()) return gone;
    std::vector<std::string> args = {"purge"};
    args.insert(args.end(), present.begin(), present.end());
    auto removed = simulated(args);
    if (!removed) {
      warn("apt-get -s purge: " + removed.error().message());
      return gone;
    }
    std::vector<std::string> beside;
    for (const auto& pkg : *removed) {
      if (std::find(present.begin(), present.end(), pkg) == present.end()) beside.push_back(pkg);
    }
    if (!beside.empty()) {
      notice(fmt::format("keeping {}: purging would also remove {}", fmt::join(present, " "),
                         fmt::join(beside, " ")));
      return gone;
    }
    args = {"DEBIAN_FRONTEND=noninteractive", "apt-get", "purge", "-y"};
    args.insert(args.end(), present.begin(), present.end());
    run("env", args);
    for (const auto& pkg : present) {
      if (isInstalled(pkg)) {
        warn("still installed: " + pkg);
      } else {
        gone.push_back(pkg);
      }
    }
    return gone;
  }

  void unmountJails() {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> targets = jailTargets(text);
    if (targets.empty()) return;
    step(fmt::format("unmounting {} jail bind(s)", targets.size()));
    for (const auto& t : targets) run("umount", {"-l", t});
    for (const auto& unit : jailMountUnits()) run("systemctl", {"disable", "--now", unit});
    remove(std::string(kJailRoot), true);
  }

  void webModules(state::Store& store) {
    auto names = store.List("modules");
    if (!names) return;
    webstack::Engine engine = webstack::NewEngine(store);
    const ledger::Host host = ledger::HostBefore();
    for (const auto& name : *names) {
      step("web module: " + name);
      auto manifest = state::Load<webstack::Manifest>(store, "modules", name);
      // A module over a server the host had before the panel is the host's server.
      if (manifest) {
        std::vector<std::string> had;
        for (const auto& pkg : manifest->Packages)
          if (std::binary_search(host.Packages.begin(), host.Packages.end(), pkg))
            had.push_back(pkg);
        if (!had.empty()) {
          notice(fmt::format("leaving web module {}: the host had {} before the panel", name,
                             fmt::join(had, " ")));
          continue;
        }
      }
      if (auto r = engine.Uninstall(name, w); !r) {
        warn(fmt::format("web module {}: {}", name, r.error().message()));
        continue;
      }
      // The panel enables a web server's unit, named after its package, with systemctl; the
      // package's removal does not know that link and leaves it dangling.
      if (manifest) {
        for (const auto& unit : manifest->Services) removeWantsLinks(unit);
        for (const auto& pkg : manifest->Packages) removeWantsLinks(pkg);
      }
    }
  }

  // Takes the entry back and strikes from the ledger what is gone from the host, so that a
  // second run finds only what this one could not take (or kept on purpose).
  void revert(const ledger::Entry& recorded) {
    step(fmt::format("▸ {} — {}", recorded.Component, recorded.Title));
    ledger::Entry taken;
    taken.Component = recorded.Component;
    // What an earlier panel recorded of the host's own stays on the host, and in the ledger: a
    // purge keeps the data of a server the host keeps.
    const ledger::Entry e = ledger::BroughtOnly(recorded);
    for (const auto* list : {&recorded.Packages, &recorded.Services, &recorded.Files,
                             &recorded.Dirs, &recorded.DataDirs}) {
      for (const std::string& member : *list) {
        bool kept = false;
        for (const auto* now : {&e.Packages, &e.Services, &e.Files, &e.Dirs, &e.DataDirs})
          kept = kept || std::find(now->begin(), now->end(), member) != now->end();
        if (kept) continue;
        notice(fmt::format("leaving {}: the host had it before the panel", member));
      }
    }
    // The host's own files first, while the services that read them are still there.
    if (!e.Restores.empty()) {
      for (const auto& f : e.Restores) {
        if (putBack(f)) taken.Restores.push_back(f);
      }
      for (const auto& unit : recorded.Services) {
        if (unitInstalled(unit)) run("systemctl", {"try-restart", unit});
      }
    }
    for (const auto& unit : e.Services) {
      if (disable(unit)) taken.Services.push_back(unit);
    }
    // The ACME client takes out its own cron entry and profile lines; one already gone has none.
    std::string acme = std::string(kAcmeHome) + "/acme.sh";
    if (e.Component == "acme" && base::Exists(acme)) {
      run(acme, {"--uninstall", "--home", std::string(kAcmeHome)});
    }
    for (const auto& f : e.Files) {
      if (remove(f, false)) taken.Files.push_back(f);
    }
    for (const auto& d : e.Dirs) {
      if (remove(d, true)) taken.Dirs.push_back(d);
    }
    taken.Packages = purgePackages(e.Packages);
    // A package's removal leaves the links that enabled its units dangling.
    for (const auto& unit : e.Services) removeWantsLinks(unit);
    if (purge) {
      // A server whose package stays keeps its data: deleting it would leave the service
      // installed and unable to start.
      std::vector<std::string> staying;
      for (const auto& unit : recorded.Services) {
        if (unitInstalled(unit)) staying.push_back(unit);
      }
      if (!staying.empty() && !e.DataDirs.empty()) {
        notice(fmt::format("keeping data ({}): {} stays installed", fmt::join(e.DataDirs, ", "),
                           fmt::join(staying, ", ")));
      } else {
        for (const auto& d : e.DataDirs) {
          if (remove(d, true)) taken.DataDirs.push_back(d);
        }
      }
    } else if (!e.DataDirs.empty()) {
      notice(fmt::format("keeping data ({}) — re-run with --purge to remove",
                         fmt::join(e.DataDirs, ", ")));
    }
    if (auto r = ledger::Forget(taken); !r) {
      warn(fmt::format("ledger {}: {}", recorded.Component, r.error().message()));
    }
  }

  // The packages apt would call unused before the teardown, so that at its end only the ones
  // its own removals left behind go.
  std::vector<std::string> unusedBefore;

  void noteUnused() {
    unusedBefore = simulated({"autoremove"}).value_or(std::vector<std::string>{});
  }

  // Purges what nothing needs any more since the teardown's own purges.
  void purgeOrphans() {
    auto now = simulated({"autoremove"});
    if (!now) {
      warn("apt-get -s autoremove: " + now.error().message());
      return;
    }
    std::vector<std::string> orphans;
    for (const auto& pkg : *now) {
      if (std::find(unusedBefore.begin(), unusedBefore.end(), pkg) == unusedBefore.end())
        orphans.push_back(pkg);
    }
    if (orphans.empty()) return;
    step("removing what only the removed packages needed: " +
         fmt::format("{}", fmt::join(orphans, " ")));
    purgePackages(orphans);
  }
  // The accounts, then the distribution's service configurations back in place.
  void purgeRecorded(state::Store& store) {
    step("Exhaustive purge — removing all panel accounts and restoring service configurations");
    purgeAccounts(store);
    neutralizePkgConfigs();
  }

  void restoreHostname() {
    auto text = base::ReadFile(cfg.Path("etc/prior-hostname"));
    if (!text) return;
    std::string prior(base::TrimSpace(*text));
    char now[256] = {};
    ::gethostname(now, sizeof now - 1);
    if (prior.empty() || prior == now) return;
    step("restoring original hostname: " + prior);
    if (auto r = system::SetHostname(prior); !r) {
      warn(fmt::format("hostnamectl set-hostname {}: {}", prior, r.error().message()));
    }
  }

 private:
  void line(const std::string& text) { base::Ignore(w.Write(text + "\n")); }

  // Whether the service manager knows the unit (a package or a file still provides it).
  static bool unitInstalled(const std::string& unit) {
    auto out = system::RunOutput("systemctl", {"show", "-p", "LoadState", "--value", "--", unit});
    if (!out) return false;
    std::string state(base::TrimSpace(*out));
    return state == "loaded" || state == "masked";
  }

  // A link left in a ".wants" or ".requires" directory of /etc/systemd/system for the unit, once
  // the unit is disabled or gone, only dangles.
  void removeWantsLinks(const std::string& unit) {
    std::string name = unit.find('.') == std::string::npos ? unit + ".service" : unit;
    std::error_code ec;
    for (const auto& dir : std::filesystem::directory_iterator(kUnitDir, ec)) {
      std::string d = dir.path().filename().string();
      if (!d.ends_with(".wants") && !d.ends_with(".requires")) continue;
      std::string link = (dir.path() / name).string();
      struct stat st {};
      bool dangling = ::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !base::Exists(link);
      if (dangling && ::unlink(link.c_str()) == 0) {
        line("  removed " + link);
      }
    }
  }

  // Whether dpkg has the package's files on the host (not merely its configuration files).
  static bool isInstalled(const std::string& pkg) {
    auto out = system::RunOutput("dpkg-query", {"-W", "-f=${db:Status-Status}", "--", pkg});
    if (!out) return false;
    std::string_view state = base::TrimSpace(*out);
    return !state.empty() && state != "not-installed" && state != "config-files";
  }

  // The packages apt says the command (run with -s) would remove or purge.
  static base::Result<std::vector<std::string>> simulated(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"-s"};
    full.insert(full.end(), args.begin(), args.end());
    std::string out = TRY(system::RunOutput("apt-get", full));
    std::vector<std::string> pkgs;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
      if (!l.starts_with("Purg ") && !l.starts_with("Remv ")) continue;
      std::istringstream fields(l.substr(5));
      std::string name;
      if (fields >> name) pkgs.push_back(name.substr(0, name.find(':')));
    }
    return pkgs;
  }

  std::vector<std::string> jailMountUnits() {
    auto out = system::RunOutput("systemctl",
                                 {"list-units", "--type=mount", "--all", "--plain", "--no-legend"});
    std::vector<std::string> units;
    if (!out) return units;
    std::istringstream lines(*out);
    for (std::string l; std::getline(lines, l);) {
      std::istringstream fields(l);
      std::string unit;
      if (fields >> unit && unit.find(kJailUnitMark) != std::string::npos) units.push_back(unit);
    }
    return units;
  }

  void purgeAccounts(state::Store& store) {
    auto names = store.List("accounts");
    if (!names) return;
    for (const auto& name : *names) {
      if (name.empty() || name == "root") continue;
      auto rec = state::Load<model::Account>(store, "accounts", name);
      bool loaded = bool(rec);
      model::Account a = loaded ? *rec : model::Account{};
      // The id the host knows the user by decides; a record alone for a user already gone.
      struct passwd* pw = ::getpwnam(name.c_str());
      int64_t uid = pw ? int64_t(pw->pw_uid) : (loaded ? a.UID : -1);
      if (uid < account::kFirstUID) {
        warn(fmt::format("keeping account {}: user id {} is not an account's", name, uid));
        continue;
      }
      step("removing account " + name);
      if (pw) run("userdel", {"-f", name});
      std::string home = loaded && !a.Home.empty() ? a.Home : "/home/" + name;
      if (auto r = account::RemoveHome(home); !r) {
        warn(fmt::format("remove {}: {}", home, r.error().message()));
      } else {
        line("  removed " + home);
      }
    }
  }

  // A configuration the panel rewrote goes back to the distribution's copy kept beside it; one
  // without a copy stays as it is, since deleting it would leave the service without any.
  void neutralizePkgConfigs() {
    for (std::string_view file : kServiceConfigs) {
      std::string path(file), orig = path + ".orig";
      struct stat st {};
      if (::lstat(orig.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (run("mv", {"-f", orig, path})) line("  restored " + path + " from " + orig);
    }
  }

  const config::Config& cfg;
  bool purge;
  base::Writer& w;
};

}  // namespace

std::vector<ledger::Entry> ordered(const std::vector<ledger::Entry>& entries) {
  auto position = [](const ledger::Entry& e) {
    return std::find(kOrder.begin(), kOrder.end(), e.Component) - kOrder.begin();
  };
  std::vector<ledger::Entry> out = entries;
  std::stable_sort(out.begin(), out.end(), [&](const ledger::Entry& a, const ledger::Entry& b) {
    return position(a) < position(b);
  });
  return out;
}

std::vector<std::string> jailTargets(std::string_view mountinfo) {
  std::vector<std::string> targets;
  std::istringstream lines{std::string(mountinfo)};
  for (std::string l; std::getline(lines, l);) {
    std::istringstream fields(l);
    std::string f[5];
    if (!(fields >> f[0] >> f[1] >> f[2] >> f[3] >> f[4])) continue;
    if (f[4] == kJailRoot || f[4].starts_with(std::string(kJailRoot) + "/"))
      targets.push_back(f[4]);
  }
  std::stable_sort(targets.begin(), targets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return targets;
}

std::string refusedPath(std::string_view path, std::string_view root) {
  if (!path.starts_with('/')) return "not an absolute path";
  for (std::string_view rest = path; !rest.empty();) {
    size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return "a path with \"..\"";
    rest = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  }
  std::string clean = base::CleanPath(path);
  for (std::string_view keep : kNeverRemoved) {
    if (clean == keep) return "a system tree";
  }
  std::string panelRoot = base::CleanPath(root);
  if (clean == panelRoot || panelRoot.starts_with(clean == "/" ? clean : clean + "/")) {
    return "the panel's root or a directory above it";
  }
  return "";
}

base::Result<int> Run(const config::Config& cfg, bool purge, base::Writer& w) {
  auto opened = state::Store::Open(cfg.Root());
  if (!opened) return base::Err("open state: {}", opened.error().message());
  std::unique_ptr<state::Store> store = std::move(*opened);
  ledger::Init(*store);

  Teardown t(cfg, purge, w);
  t.step(fmt::format("Brelvane Panel — {}", purge ? "purge (removing everything recorded)"
                                                  : "uninstall (keeping user data)"));
  t.noteUnused();
  t.unmountJails();
  t.webModules(*store);
  std::vector<ledger::Entry> entries = ledger::List().value_or(std::vector<ledger::Entry>{});
  for (const auto& e : ordered(entries)) {
    if (!neverReverted(e.Component)) t.revert(e);
  }
  // The firewall's table, when it is loaded: an uninstall of a host without it is not a failure.
  if (system::RunOutput("nft", {"list", "table", "inet", "panel_fw"})) {
    t.run("nft", {"delete", "table", "inet", "panel_fw"});
  }
  if (purge) {
    t.purgeRecorded(*store);
    t.restoreHostname();
  }
  t.purgeOrphans();
  t.run("systemctl", {"daemon-reload"});
  if (t.problems == 0) {
    t.step("Subsystem teardown complete.");
  } else {
    t.step(fmt::format("Subsystem teardown finished with {} problem(s).", t.problems));
  }
  return t.problems;
}

}  // namespace panel::uninstall
