// systemctl: the verbs the panel uses, over unit files and the stand-in's runtime state.

#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "internal/svcman/commands.h"
#include "internal/svcman/sysv.h"

namespace panel::svcman {

namespace {

// Turns a systemctl-style argument list into one exit code: options are split from positional
// words, the first positional picks a member function from a verb table, and the rest reach it as
// unit names or patterns. The verbs read unit definitions through ParseUnitName, LoadUnit and
// LoadRunnableUnit, and read or change process state through the one Runtime object they share.
// Starting, restarting and reloading go through eachLoaded, which weeds out missing and masked
// units before the per-unit step runs. Errors go to stderr and answers to stdout, and one failing
// unit mostly does not keep the later ones from being handled.
constexpr int kExitInactive = 3;
// Used by status and is-enabled when there is nothing to report on; start and stop use the next
// code for a missing unit instead.
constexpr int kExitNoSuchUnit = 4;
constexpr int kExitNotFound = 5;

// Filled once by parseOptions and then read by the verbs. positional holds the verb first and its
// operands after it; the option fields apply to whichever verbs look at them, so an option that a
// verb has no use for is accepted silently.
struct Options {
  std::vector<std::string> positional;
  std::vector<std::string> properties;
  std::vector<std::string> types;
  std::vector<std::string> states;
  std::string signal = "SIGTERM";
  // Compared with "main" alone in killUnits; other text has the same effect as "all".
  std::string killWhom = "all";
  bool quiet = false, now = false, value = false, all = false, legend = true, plain = false;
  bool failed = false;
  // How many of the newest journal entries status prints for a unit.
  int lines = 10;
};

// Splits s at sep and drops empty pieces, so "a,,b" gives a and b, and an empty string gives an
// empty list. The path code in enable relies on this: "/etc/x" split at "/" yields "etc" and "x"
// without an empty piece for the leading slash.
std::vector<std::string> splitList(std::string_view s, char sep = ',') {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in{std::string(s)};
  while (std::getline(in, cur, sep)) {
    if (!cur.empty()) out.push_back(cur);
  }
  return out;
}

// Walks the arguments once, left to right. Options may stand before or after the verb, since
// whatever is not an option is simply collected in order. The first option not understood ends the
// parse with an error, before any unit is touched.
base::Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  // Accepted so that callers can pass them, with no effect on the result. None of them takes a
  // value; an option with a value must go through the value helper below, or its separate value
  // would be read as a positional.
  static const std::set<std::string> kIgnored = {
      "--no-pager",        "--no-block", "--no-reload", "--force",   "-f",           "--system",
      "--no-ask-password", "--full",     "-l",          "--runtime", "--show-types", "--no-warn"};
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    auto value = [&](std::string_view longName,
                     std::string_view shortName) -> std::optional<std::string> {
      if (a == longName || (!shortName.empty() && a == shortName)) {
        if (i + 1 < args.size()) return args[++i];
        // A value option that ends the list without its value matches no later branch either, so
        // it is reported as an unrecognized option.
        return std::nullopt;
      }
      std::string prefix = std::string(longName) + "=";
      if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
      if (!shortName.empty() && a.size() > 2 && a.rfind(shortName, 0) == 0) return a.substr(2);
      return std::nullopt;
    };
    // A lone "-" and an empty argument count as positionals. The empty test must come first
    // because a[0] is read after it.
    if (a.empty() || a[0] != '-' || a == "-") {
      o.positional.push_back(a);
    } else if (a == "--") {
      // What follows "--" is taken as it stands, even when it begins with a dash.
      o.positional.insert(o.positional.end(), args.begin() + i + 1, args.end());
      break;
    } else if (kIgnored.count(a)) {
    } else if (a == "-q" || a == "--quiet") {
      o.quiet = true;
    } else if (a == "--now") {
      o.now = true;
    } else if (a == "--value") {
      o.value = true;
    } else if (a == "-a" || a == "--all") {
      o.all = true;
    } else if (a == "--no-legend") {
      o.legend = false;
    } else if (a == "--plain") {
      o.plain = true;
    } else if (a == "--failed") {
      o.failed = true;
    } else if (auto v = value("--property", "-p")) {
      // Repeated options add up and each may hold a comma list: "-p Id,Type -p User" gives Id,
      // Type, User, and show prints them in that order.
      for (auto& p : splitList(*v)) o.properties.push_back(p);
    } else if (auto v = value("--type", "-t")) {
      for (auto& t : splitList(*v)) o.types.push_back(t);
    } else if (auto v = value("--state", "")) {
      for (auto& t : splitList(*v)) o.states.push_back(t);
    } else if (auto v = value("--signal", "-s")) {
      o.signal = *v;
    } else if (auto v = value("--kill-whom", "")) {
      o.killWhom = *v;
    } else if (auto v = value("--kill-who", "")) {
      o.killWhom = *v;
    } else if (auto v = value("--lines", "-n")) {
      // Text that is not a number becomes 0, which makes status leave the journal out.
      o.lines = std::atoi(v->c_str());
    } else if (auto v = value("--output", "-o")) {
    } else {
      return base::Err("systemctl: unrecognized option '{}'", a);
    }
  }
  return o;
}

// Accepts a name with or without the SIG prefix, or a number: "SIGTERM" and "TERM" both give 15 on
// Linux, and "9" gives 9. The comparison is case-sensitive. Returns 0 for text it cannot place, so
// callers must test for 0 before sending anything.
int signalFromName(const std::string& name) {
  std::string n = name.rfind("SIG", 0) == 0 ? name.substr(3) : name;
  for (int s = 1; s < NSIG; s++) {
    const char* a = sigabbrev_np(s);
    // sigabbrev_np returns null for numbers that have no abbreviation, hence the test before
    // comparing.
    if (a && n == a) return s;
  }
  int num = std::atoi(n.c_str());
  // Keeps the result inside 1 to NSIG - 1; atoi gives 0 for text without a leading number, which
  // falls through to the failure value.
  return num > 0 && num < NSIG ? num : 0;
}

// Takes microseconds since the epoch and prints local time to the second; the fraction is cut off.
// Zero or a negative value means no time is known and gives an empty string.
std::string formatTimestamp(int64_t usec) {
  if (usec <= 0) return "";
  time_t t = usec / 1000000;
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof(buf), "%a %Y-%m-%d %H:%M:%S %Z", &tm);
  return buf;
}

// Carries out one parsed command. The options, paths and runtime live as long as the object, and
// the verbs share them as members rather than passing them along.
class Systemctl {
 public:
  Systemctl(Options o) : opt(std::move(o)), paths(Paths::FromEnvironment()), rt(paths) {}

  int Run() {
    // Without any positional the command behaves as list-units, so options such as --failed work
    // on their own.
    std::string verb = opt.positional.empty() ? "list-units" : opt.positional[0];
    // The offset is 0 for an empty list, because begin() + 1 would then lie past the end.
    std::vector<std::string> units(opt.positional.begin() + (opt.positional.empty() ? 0 : 1),
                                   opt.positional.end());
    // Several verbs share a function: condrestart is tryRestart, and force-reload is
    // tryReloadOrRestart. A new verb that cannot work without operands must also be added to
    // kNeedUnits below.
    static const std::map<std::string, int (Systemctl::*)(const std::vector<std::string>&)> kVerbs =
        {
            {"start", &Systemctl::start},
            {"stop", &Systemctl::stop},
            {"restart", &Systemctl::restart},
            {"try-restart", &Systemctl::tryRestart},
            {"condrestart", &Systemctl::tryRestart},
            {"reload", &Systemctl::reload},
            {"reload-or-restart", &Systemctl::reloadOrRestart},
            {"try-reload-or-restart", &Systemctl::tryReloadOrRestart},
            {"force-reload", &Systemctl::tryReloadOrRestart},
            {"enable", &Systemctl::enable},
            {"disable", &Systemctl::disable},
            {"is-active", &Systemctl::isActive},
            {"is-enabled", &Systemctl::isEnabled},
            {"is-failed", &Systemctl::isFailed},
            {"show", &Systemctl::show},
            {"cat", &Systemctl::cat},
            {"status", &Systemctl::status},
            {"daemon-reload", &Systemctl::nothing},
            {"daemon-reexec", &Systemctl::nothing},
            {"kill", &Systemctl::killUnits},
            {"reset-failed", &Systemctl::resetFailed},
            {"list-units", &Systemctl::listUnits},
            {"list-unit-files", &Systemctl::listUnitFiles},
        };
    auto it = kVerbs.find(verb);
    if (it == kVerbs.end()) {
      std::cerr << "Unknown command verb '" << verb << "'.\n";
      return kExitFailure;
    }
    static const std::set<std::string> kNeedUnits = {"start",
                                                     "stop",
                                                     "restart",
                                                     "try-restart",
                                                     "condrestart",
                                                     "reload",
                                                     "reload-or-restart",
                                                     "try-reload-or-restart",
                                                     "force-reload",
                                                     "enable",
                                                     "disable",
                                                     "is-active",
                                                     "is-enabled",
                                                     "is-failed",
                                                     "cat",
                                                     "kill"};
    // Verbs outside the set give an empty list a meaning of their own: reset-failed then covers
    // the known units, the list verbs apply no pattern, and show and status print nothing.
    if (kNeedUnits.count(verb) && units.empty()) {
      std::cerr << "Too few arguments.\n";
      return kExitFailure;
    }
    return (this->*(it->second))(units);
  }

 private:
  // A unit named on the command line, loaded for running.
  struct Loaded {
    UnitName name;
    // Empty when the name is valid but no unit file was found. load does not treat that as an
    // error; the caller decides what it means.
    std::optional<Unit> unit;
  };

  // Parses and loads one argument, with job as the verb phrase in the error text. An empty result
  // means the message has already been printed, so callers just set their exit code. A masked unit
  // or one without a file still comes back as a Loaded.
  std::optional<Loaded> load(const std::string& arg, std::string_view job) {
    auto name = ParseUnitName(arg);
    if (!name) {
      std::cerr << "Failed to " << job << " " << arg << ": " << name.error().message() << "\n";
      return std::nullopt;
    }
    auto unit = LoadRunnableUnit(paths, *name);
    if (!unit) {
      std::cerr << "Failed to " << job << " " << name->full << ": " << unit.error().message()
                << "\n";
      return std::nullopt;
    }
    return Loaded{*name, std::move(*unit)};
  }

  // The name runtime state is kept under: the unit an alias points to.
  static std::string stateName(const Loaded& l) { return l.unit ? l.unit->name.full : l.name.full; }

  // Picks one of two explanations by looking for "timed out" in the runtime's message, so a change
  // to that wording would silently turn timeouts into the exit-code text. The original message is
  // not printed.
  void jobFailed(const std::string& unit, const base::Error& err) {
    std::string why = err.message().find("timed out") != std::string::npos
                          ? "a timeout was exceeded"
                          : "the control process exited with error code";
    std::cerr << "Job for " << unit << " failed because " << why << ".\n"
              << "See \"systemctl status " << unit << "\" and \"journalctl -xeu " << unit
              << "\" for details.\n";
  }

  // Runs job on each unit; a unit without a file fails with "not found" (exit 5).
  int eachLoaded(const std::vector<std::string>& units, std::string_view job,
                 const std::function<int(const Loaded&)>& fn) {
    // Holds the last failure: a later success does not reset it, but a later failure replaces it.
    // With a missing unit first and a failed start second, the result is the start's code, not 5.
    int rc = 0;
    for (const auto& arg : units) {
      auto l = load(arg, job);
      if (!l) {
        rc = kExitFailure;
        continue;
      }
      if (!l->unit) {
        std::cerr << "Failed to " << job << " " << l->name.full << ": Unit " << l->name.full
                  << " not found.\n";
        rc = kExitNotFound;
        continue;
      }
      if (l->unit->masked) {
        std::cerr << "Failed to " << job << " " << l->name.full << ": Unit " << l->name.full
                  << " is masked.\n";
        rc = kExitFailure;
        continue;
      }
      // fn runs with l->unit set and not masked, which is why the per-unit helpers dereference it
      // without a test of their own.
      if (int r = fn(*l); r != 0) rc = r;
    }
    return rc;
  }

  // Expects l.unit to be present, as eachLoaded ensures.
  int startOne(const Loaded& l) {
    if (auto r = rt.Start(*l.unit); !r) {
      jobFailed(l.unit->name.full, r.error());
      return kExitFailure;
    }
    return 0;
  }

  // Stops a unit, through its file where it has one (an init script runs its "stop").
  int stopOne(const std::string& unit, const std::optional<Unit>& loaded) {
    // Without a loaded unit the stop goes by name alone, which reaches processes the runtime still
    // tracks after the unit file is gone.
    if (auto r = loaded ? rt.Stop(*loaded) : rt.Stop(unit); !r) {
      std::cerr << "Failed to stop " << unit << ": " << r.error().message() << "\n";
      return kExitFailure;
    }
    return 0;
  }

  // The state of a named unit, through its file where it has one.
  UnitState stateOf(const Loaded& l) { return l.unit ? rt.Query(*l.unit) : rt.State(l.name.full); }

  // True if the runtime has the unit on record, whether or not a unit file exists. Pass the
  // canonical name from stateName, since the comparison is exact.
  bool hasState(const std::string& unit) {
    auto known = rt.KnownUnits();
    return std::find(known.begin(), known.end(), unit) != known.end();
  }

  // Counts a unit that is still starting as active, so try-restart acts on it too. This is wider
  // than isActive, which does not accept "activating".
  bool active(const Loaded& l) {
    std::string s = stateOf(l).activeState;
    return s == "active" || s == "activating" || s == "reloading";
  }

  // The order is settled over the whole list before the first unit is started, so a dependency
  // named later on the command line still starts earlier.
  int start(const std::vector<std::string>& units) {
    return eachLoaded(inStartOrder(units), "start", [&](const Loaded& l) { return startOne(l); });
  }

  // The units of one start job in the order their After= and Before= ask for among themselves
  // (an init script's LSB dependencies become these); the order given otherwise.
  std::vector<std::string> inStartOrder(const std::vector<std::string>& units) {
    // Full names used for matching dependencies; the result keeps the arguments as typed. A name
    // that does not parse stays in the list so that eachLoaded can report it.
    std::vector<std::string> names(units.size());
    std::vector<std::set<size_t>> after(units.size());  // indexes that must start first
    for (size_t i = 0; i < units.size(); i++) {
      auto name = ParseUnitName(units[i]);
      names[i] = name ? name->full : units[i];
    }
    // Gives the first matching position, or names.size() when the name is not part of this job.
    auto indexOf = [&](const std::string& n) {
      return std::find(names.begin(), names.end(), n) - names.begin();
    };
    for (size_t i = 0; i < units.size(); i++) {
      auto name = ParseUnitName(units[i]);
      auto u = name ? LoadUnit(paths, *name) : base::Result<std::optional<Unit>>();
      // Units that cannot be read add no constraints of their own but keep their place. The name
      // test stands first, so the placeholder result made for an unparsed name is not looked at.
      if (!name || !u || !*u) continue;
      // Both keys end up as "must start first" entries. For the arguments "b a", After=a.service
      // in b puts index 1 into after[0]; Before=b.service in a gives the very same entry from the
      // other side.
      for (const auto& [key, before] : {std::pair{"After", false}, {"Before", true}}) {
        for (const auto& line : (*u)->GetAll("Unit", key)) {
          for (const auto& other : splitList(line, ' ')) {
            size_t j = indexOf(other);
            // Dependencies outside the list are skipped, not pulled in, and a unit that names
            // itself is ignored because it could not become ready.
            if (j == names.size() || j == i) continue;
            if (before) {
              after[j].insert(i);
            } else {
              after[i].insert(j);
            }
          }
        }
      }
    }
    std::vector<std::string> ordered;
    std::vector<bool> placed(units.size(), false);
    // Places exactly one unit per round, so the loop ends after units.size() rounds. Each scan
    // starts again at the front, which keeps the given order wherever the constraints allow. For
    // "b a" with b after a, round one skips b and takes a, and round two takes b.
    while (ordered.size() < units.size()) {
      size_t pick = units.size();
      for (size_t i = 0; i < units.size() && pick == units.size(); i++) {
        if (placed[i]) continue;
        bool ready =
            std::all_of(after[i].begin(), after[i].end(), [&](size_t j) { return placed[j]; });
        if (ready) pick = i;
      }
      // An ordering cycle: the first unit not yet placed goes next, as given.
      if (pick == units.size())
        pick = std::find(placed.begin(), placed.end(), false) - placed.begin();
      placed[pick] = true;
      ordered.push_back(units[pick]);
    }
    return ordered;
  }

  // Does not use eachLoaded, because a masked unit, or one whose file has gone, must still be
  // stoppable while it has processes.
  int stop(const std::vector<std::string>& units) {
    int rc = 0;
    for (const auto& arg : units) {
      auto l = load(arg, "stop");
      if (!l) {
        rc = kExitFailure;
        continue;
      }
      // Through an alias the stop acts on the unit it points to, since the runtime keeps its
      // records under that name.
      std::string name = stateName(*l);
      // A unit without a file can still have processes (a collected transient unit).
      bool known = l->unit || hasState(name);
      if (!known) {
        std::cerr << "Failed to stop " << name << ": Unit " << name << " not loaded.\n";
        rc = kExitNotFound;
        continue;
      }
      if (int r = stopOne(name, l->unit); r != 0) rc = r;
    }
    return rc;
  }

  // Stops and then starts whatever the current state is, so a unit that was not running ends up
  // started. If the stop fails, the start is skipped for that unit. Units are handled in the order
  // given, without inStartOrder.
  int restart(const std::vector<std::string>& units) {
    return eachLoaded(units, "restart", [&](const Loaded& l) {
      if (int r = stopOne(l.unit->name.full, l.unit); r != 0) return r;
      return startOne(l);
    });
  }

  int tryRestart(const std::vector<std::string>& units) {
    return eachLoaded(units, "try-restart", [&](const Loaded& l) {
      // An inactive unit is left alone and counts as success.
      if (!active(l)) return 0;
      if (int r = stopOne(l.unit->name.full, l.unit); r != 0) return r;
      return startOne(l);
    });
  }

  // Tells two failures apart by the runtime's message: one containing "Control process" is
  // reported like a failed job, with the hint to status and the journal, and others print the
  // message itself. The match depends on that exact wording.
  int reloadOne(const Loaded& l) {
    if (auto r = rt.Reload(*l.unit); !r) {
      if (r.error().message().find("Control process") != std::string::npos) {
        jobFailed(l.unit->name.full, r.error());
      } else {
        std::cerr << "Failed to reload " << l.unit->name.full << ": " << r.error().message()
                  << "\n";
      }
      return kExitFailure;
    }
    return 0;
  }

  int reload(const std::vector<std::string>& units) {
    return eachLoaded(units, "reload", [&](const Loaded& l) { return reloadOne(l); });
  }

  // reload when the unit is active and can reload, else (re)start.
  int reloadOrRestartOne(const Loaded& l, bool onlyIfActive) {
    const std::string& name = l.unit->name.full;
    // Asks only whether the unit has an ExecReload= setting; without one a running unit is
    // restarted instead.
    bool canReload = !l.unit->GetAll("Service", "ExecReload").empty();
    bool running = active(l);
    if (running && canReload) return reloadOne(l);
    // This is where the two callers part: try-reload-or-restart leaves a stopped unit stopped and
    // succeeds, while reload-or-restart goes on and starts it.
    if (!running && onlyIfActive) return 0;
    if (int r = stopOne(name, l.unit); r != 0) return r;
    return startOne(l);
  }

  int reloadOrRestart(const std::vector<std::string>& units) {
    return eachLoaded(units, "reload-or-restart",
                      [&](const Loaded& l) { return reloadOrRestartOne(l, false); });
  }

  int tryReloadOrRestart(const std::vector<std::string>& units) {
    return eachLoaded(units, "try-reload-or-restart",
                      [&](const Loaded& l) { return reloadOrRestartOne(l, true); });
  }

  // The links that enable creates for a unit: link path -> target.
  std::vector<std::pair<std::string, std::string>> installLinks(const Unit& u,
                                                                const std::string& name) {
    std::vector<std::pair<std::string, std::string>> links;
    // The link text is the path as HostView gives it, while the link itself is created at the path
    // under EtcDir().
    std::string target = paths.HostView(u.fragmentPath);
    for (auto [key, dirSuffix] : {std::pair{"WantedBy", ".wants"}, {"RequiredBy", ".requires"}}) {
      for (const auto& line : u.GetAll("Install", key)) {
        std::istringstream names(line);
        for (std::string t; names >> t;) {
          // For foo.service, WantedBy=multi-user.target gives the path
          // multi-user.target.wants/foo.service under EtcDir(). One line may name several targets,
          // and each gets a link.
          links.emplace_back(paths.EtcDir() + "/" + t + dirSuffix + "/" + name, target);
        }
      }
    }
    for (const auto& line : u.GetAll("Install", "Alias")) {
      std::istringstream names(line);
      // Alias links sit directly in EtcDir(), not in a subdirectory, which matters to disable: its
      // directory scan cannot find them.
      for (std::string a; names >> a;) links.emplace_back(paths.EtcDir() + "/" + a, target);
    }
    return links;
  }

  // Looks for an entry with this name in the .wants and .requires directories under EtcDir().
  // Links made for a target the unit file no longer mentions count as well.
  bool linked(const std::string& name) {
    for (const auto& dir : ListDir(paths.EtcDir())) {
      // ".wants" has 6 characters and ".requires" has 9; the strict comparison also demands a
      // target name in front of the suffix.
      bool wants = dir.size() > 6 && dir.substr(dir.size() - 6) == ".wants";
      bool required = dir.size() > 9 && dir.substr(dir.size() - 9) == ".requires";
      if (!wants && !required) continue;
      struct stat st;
      // lstat looks at the link itself, so one whose target is missing still counts.
      if (lstat((paths.EtcDir() + "/" + dir + "/" + name).c_str(), &st) == 0) return true;
    }
    return false;
  }

  // What is-enabled prints for a unit; empty when there is no unit file.
  std::string fileState(const UnitName& asked, const std::optional<Unit>& u) {
    if (!u) return "";
    // The order of the tests decides the answer when several apply. Masked and transient come
    // before the questions about links, and a link or record is checked before the install
    // settings, so a linked unit without an [Install] section is "enabled" rather than "static".
    if (u->masked) return "masked";
    if (u->transient) return "transient";
    if (!u->sysvScript.empty()) return SysvEnabled(paths, u->name.prefix) ? "enabled" : "disabled";
    // The loaded unit has another name than the one asked for, so the asked name is an alias.
    // Template instances are exempt from this test.
    if (u->name.full != asked.full && asked.instance.empty()) return "alias";
    if (linked(u->name.full) || rt.EnabledRecord(u->name.full)) return "enabled";
    if (!u->HasInstallInfo()) return u->name.isTemplate ? "indirect" : "static";
    return "disabled";
  }

  // Enablement of a unit made of an init script is its runlevel links, as systemd leaves it to
  // systemd-sysv-install.
  int syncSysv(const Unit& unit, bool enabled) {
    const char* verb = enabled ? "enable" : "disable";
    // --quiet drops these lines but does not change the work, which is done by SetSysvEnabled
    // below.
    if (!opt.quiet) {
      std::cerr << "Synchronizing state of " << unit.name.full
                << " with SysV service script with /lib/systemd/systemd-sysv-install.\n"
                << "Executing: /lib/systemd/systemd-sysv-install " << verb << " "
                << unit.name.prefix << "\n";
    }
    if (auto r = SetSysvEnabled(paths, unit.name.prefix, enabled); !r) {
      std::cerr << "Failed to " << verb << " unit: " << r.error().message() << "\n";
      return kExitFailure;
    }
    return 0;
  }

  // Checks each unit, creates its links and its enabled record, and with --now starts the units
  // afterwards. Units that fail a check are reported and left out of the start.
  int enable(const std::vector<std::string>& units) {
    int rc = 0;
    std::vector<std::string> toStart;
    for (const auto& arg : units) {
      auto name = ParseUnitName(arg);
      if (!name) {
        std::cerr << "Failed to enable unit: " << name.error().message() << "\n";
        rc = kExitFailure;
        continue;
      }
      auto u = LoadUnit(paths, *name);
      if (!u || !*u) {
        std::cerr << "Failed to enable unit: Unit file " << name->full << " does not exist.\n";
        rc = kExitFailure;
        continue;
      }
      if ((*u)->masked) {
        std::cerr << "Failed to enable unit: Unit file " << name->full << " is masked.\n";
        rc = kExitFailure;
        continue;
      }
      if ((*u)->transient) {
        std::cerr << "Failed to enable unit: Unit " << name->full
                  << " is transient or generated.\n";
        rc = kExitFailure;
        continue;
      }
      const Unit& unit = **u;
      if (!unit.sysvScript.empty()) {
        if (int r = syncSysv(unit, true); r != 0) rc = r;
      } else if (!unit.HasInstallInfo()) {
        if (!opt.quiet) {
          std::cerr << "The unit files have no installation config (WantedBy=, RequiredBy=, "
                       "Also=,\nAlias= settings in the [Install] section, and DefaultInstance= "
                       "for template\nunits). This means they are not meant to be enabled or "
                       "disabled using systemctl.\n";
        }
      } else {
        // Links are named after the loaded unit, so enabling through an alias installs the unit
        // behind it.
        for (const auto& [link, target] : installLinks(unit, unit.name.full)) {
          struct stat st;
          // Whatever already exists at the path is left as it is, which makes enabling twice
          // harmless and quiet.
          if (lstat(link.c_str(), &st) == 0) continue;
          std::string dir = link.substr(0, link.rfind('/'));
          std::string cur;
          // Builds the parent directories one level at a time: for /etc/a/b it tries /etc, /etc/a
          // and /etc/a/b. Results of mkdir are ignored because existing levels fail as a matter of
          // course; a real problem shows up in the symlink call.
          for (auto& part : splitList(dir, '/')) {
            cur += "/" + part;
            mkdir(cur.c_str(), 0755);
          }
          if (symlink(target.c_str(), link.c_str()) != 0) {
            std::cerr << "Failed to enable unit: cannot create " << link << ": "
                      << std::strerror(errno) << "\n";
            rc = kExitFailure;
            // Goes on with the next link of the same unit, not with the next unit.
            continue;
          }
          if (!opt.quiet) {
            std::cerr << "Created symlink " << paths.HostView(link) << " \u2192 " << target
                      << ".\n";
          }
        }
        if (auto r = rt.SetEnabledRecord(unit.name.full, true); !r) {
          std::cerr << "Failed to enable unit: " << r.error().message() << "\n";
          rc = kExitFailure;
        }
        for (const auto& also : unit.GetAll("Install", "Also")) {
          for (auto& a : splitList(also, ' ')) {
            if (int r = enable({a}); r != 0) rc = r;
          }
        }
      }
      if (opt.now) toStart.push_back(arg);
    }
    // Starting waits until the whole list is enabled, so that inStartOrder sees the units as one
    // job.
    if (!toStart.empty()) {
      if (int r = start(toStart); r != 0) rc = r;
    }
    return rc;
  }

  // Removes the links and the enabled record of each unit, and with --now stops the units at the
  // end. The name is resolved first, so disabling an alias acts on the unit it points to.
  int disable(const std::vector<std::string>& units) {
    int rc = 0;
    std::vector<std::string> toStop;
    for (const auto& arg : units) {
      auto name = ParseUnitName(arg);
      if (!name) {
        std::cerr << "Failed to disable unit: " << name.error().message() << "\n";
        rc = kExitFailure;
        continue;
      }
      auto u = LoadUnit(paths, *name);
      if (!u || !*u) {
        std::cerr << "Failed to disable unit: Unit file " << name->full << " does not exist.\n";
        rc = kExitFailure;
        continue;
      }
      std::string canonical = (*u)->name.full;
      if (!(*u)->sysvScript.empty()) {
        if (int r = syncSysv(**u, false); r != 0) rc = r;
        // Must be queued here, because the continue skips the common line at the end of the loop.
        if (opt.now) toStop.push_back(arg);
        continue;
      }
      std::vector<std::string> links;
      // Searches the subdirectories instead of trusting the [Install] section, so links left from
      // earlier settings are found too. Entries that are plain files do no harm: lstat on a path
      // beneath them fails.
      for (const auto& dir : ListDir(paths.EtcDir())) {
        std::string p = paths.EtcDir() + "/" + dir + "/" + canonical;
        struct stat st;
        // Restricting this to symbolic links keeps a real unit file or directory of that name from
        // being unlinked.
        if (lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) links.push_back(p);
      }
      if (!(*u)->masked) {
        // Adds what the scan missed, chiefly the Alias= links at the top level. The search in
        // links avoids listing a path twice, since the .wants and .requires links usually turn up
        // in both.
        for (const auto& [link, target] : installLinks(**u, canonical)) {
          struct stat st;
          if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
              std::find(links.begin(), links.end(), link) == links.end()) {
            links.push_back(link);
          }
        }
      }
      for (const auto& link : links) {
        // The message appears for links that were actually removed.
        if (unlink(link.c_str()) == 0 && !opt.quiet) {
          std::cerr << "Removed \"" << paths.HostView(link) << "\".\n";
        }
      }
      Ignore(rt.SetEnabledRecord(canonical, false));
      if (opt.now) toStop.push_back(arg);
    }
    if (!toStop.empty()) {
      if (int r = stop(toStop); r != 0) rc = r;
    }
    return rc;
  }

  // Prints one state per argument and succeeds if at least one unit is active or reloading;
  // otherwise the code is 3. "activating" is printed but does not count as success.
  int isActive(const std::vector<std::string>& units) {
    bool any = false;
    for (const auto& arg : units) {
      auto name = ParseUnitName(arg);
      std::string state = "inactive";
      if (name) {
        auto l = load(arg, "get state of");
        // If the unit cannot be loaded, load has already printed why, and the state the runtime
        // holds under that name is used instead.
        state = l ? stateOf(*l).activeState : rt.State(name->full).activeState;
      }
      if (state == "active" || state == "reloading") any = true;
      if (!opt.quiet) std::cout << state << "\n";
    }
    return any ? 0 : kExitInactive;
  }

  // Success here means a failed unit was found, so a healthy unit gives a nonzero exit code.
  int isFailed(const std::vector<std::string>& units) {
    bool any = false;
    for (const auto& arg : units) {
      auto l = load(arg, "get state of");
      std::string state = l ? stateOf(*l).activeState : "inactive";
      if (state == "failed") any = true;
      if (!opt.quiet) std::cout << state << "\n";
    }
    return any ? 0 : kExitFailure;
  }

  int isEnabled(const std::vector<std::string>& units) {
    bool any = false;
    // Used when no unit counts as enabled: disabled and masked units leave it as it is, and a
    // missing unit raises it to 4. One enabled unit in the list makes the whole call succeed.
    int rc = kExitFailure;
    for (const auto& arg : units) {
      auto name = ParseUnitName(arg);
      if (!name) {
        std::cerr << "Failed to get unit file state for " << arg << ": " << name.error().message()
                  << "\n";
        continue;
      }
      auto u = LoadUnit(paths, *name);
      // A load error and a missing file look the same from here; both are printed as "not-found".
      std::string state = u ? fileState(*name, *u) : "";
      if (state.empty()) {
        state = "not-found";
        rc = kExitNoSuchUnit;
      }
      static const std::set<std::string> kEnabled = {
          "enabled", "enabled-runtime", "static", "indirect", "alias", "generated", "transient"};
      if (kEnabled.count(state)) any = true;
      if (!opt.quiet) std::cout << state << "\n";
    }
    return any ? 0 : rc;
  }

  // The value of one property, or nothing for a property this stand-in does not know.
  std::optional<std::string> property(const std::string& prop, const UnitName& asked,
                                      const std::optional<Unit>& u) {
    std::string name = u ? u->name.full : asked.full;
    // The recorded state is cheap to get and serves most properties. Only the ones that go through
    // live() below may have to ask the unit itself.
    UnitState st = rt.State(name);
    // What an init script's "status" says is asked only for the properties it tells: the init
    // functions themselves ask for LoadState and CanReload.
    auto live = [&]() -> const UnitState& {
      auto it = queried.find(name);
      // Asks once per unit name and keeps the answer, so ActiveState, SubState and
      // ActiveEnterTimestamp in one show call agree and cost a single query. The returned
      // reference stays valid because std::map does not move its entries.
      if (it == queried.end()) it = queried.emplace(name, u ? rt.Query(*u) : st).first;
      return it->second;
    };
    // Reads a [Service] setting and puts the fallback in place of a missing or empty one; with no
    // unit at all the fallback is the answer.
    auto get = [&](std::string_view key, std::string_view fallback) {
      std::string v = u ? u->Get("Service", key) : "";
      return v.empty() ? std::string(fallback) : v;
    };
    if (prop == "Id") return name;
    if (prop == "Names") return name;
    if (prop == "Description") return u ? u->Get("Unit", "Description") : "";
    if (prop == "LoadState") return !u ? "not-found" : u->masked ? "masked" : "loaded";
    if (prop == "ActiveState") return live().activeState;
    if (prop == "SubState") return live().subState;
    if (prop == "Result") return st.result;
    if (prop == "UnitFileState") return fileState(asked, u);
    if (prop == "MainPID" || prop == "ExecMainPID") return std::to_string(st.mainPid);
    if (prop == "ExecMainStatus") return std::to_string(st.execMainStatus);
    if (prop == "ExecMainCode") {
      // These are the numbers Linux uses for CLD_EXITED and CLD_KILLED; 0 stands for no exit seen.
      return st.execMainCode == "exited" ? "1" : st.execMainCode == "killed" ? "2" : "0";
    }
    if (prop == "NRestarts") return std::to_string(st.nRestarts);
    if (prop == "MemoryCurrent") {
      auto n = rt.MemoryCurrent(name);
      return n ? std::to_string(*n) : "[not set]";
    }
    if (prop == "IOReadBytes" || prop == "IOWriteBytes") {
      auto io = rt.IO(name);
      if (!io) return "[not set]";
      return std::to_string(prop == "IOReadBytes" ? io->read : io->written);
    }
    if (prop == "TasksCurrent") return "[not set]";
    if (prop == "CPUUsageNSec") {
      auto n = rt.CPUUsageNSec(name);
      return n ? std::to_string(*n) : "[not set]";
    }
    if (prop == "Type") return get("Type", asked.suffix == "service" ? "simple" : "");
    if (prop == "User") return get("User", "");
    if (prop == "Group") return get("Group", "");
    if (prop == "Restart") return get("Restart", "no");
    if (prop == "KillMode") return get("KillMode", "control-group");
    if (prop == "NoNewPrivileges") return get("NoNewPrivileges", "no");
    if (prop == "Slice") return get("Slice", asked.suffix == "service" ? "system.slice" : "");
    if (prop == "KillSignal") {
      // The property is printed as a number, so SIGTERM appears as 15. A setting that
      // signalFromName cannot read falls back to SIGTERM.
      int s = signalFromName(get("KillSignal", "SIGTERM"));
      return std::to_string(s ? s : SIGTERM);
    }
    if (prop == "CanReload") {
      return u && !u->GetAll("Service", "ExecReload").empty() ? "yes" : "no";
    }
    if (prop == "FragmentPath") {
      // A unit built from an init script has text but no file, so it reports the path under which
      // cat shows that text.
      if (u && !u->generatedText.empty() && u->fragmentPath.empty()) return generatedPath(*u);
      return u ? paths.HostView(u->fragmentPath) : "";
    }
    if (prop == "SourcePath") return u ? paths.HostView(u->sysvScript) : "";
    if (prop == "StatusText") return st.statusText;
    if (prop == "DropInPaths") {
      std::string out;
      if (u) {
        for (const auto& d : u->dropInPaths) out += (out.empty() ? "" : " ") + paths.HostView(d);
      }
      return out;
    }
    // A calendar timer's next event, computed afresh from its OnCalendar=.
    if (prop == "NextElapseUSecRealtime") {
      // Only a loaded timer that is active has a next event; other units answer with an empty
      // value.
      if (!u || asked.suffix != "timer" || live().activeState != "active") return "";
      auto next = NextCalendarElapse(u->Get("Timer", "OnCalendar"), std::time(nullptr));
      // The time comes in seconds and formatTimestamp wants microseconds; the cast comes before
      // the multiplication so that it is done in 64 bits.
      return next && *next ? formatTimestamp(static_cast<int64_t>(**next) * 1000000) : "";
    }
    if (prop == "ActiveEnterTimestamp") {
      return live().activeState == "active" ? formatTimestamp(st.activeEnterUsec) : "";
    }
    // Tells show to leave the property out, unlike an empty string, which it prints as an empty
    // value.
    return std::nullopt;
  }

  // Prints the requested properties of each unit, or kAll without --property. A unit that is
  // missing or cannot be loaded is not an error: it is shown with LoadState=not-found. A name that
  // does not parse ends the call at once.
  int show(const std::vector<std::string>& units) {
    static const std::vector<std::string> kAll = {"Id",
                                                  "Names",
                                                  "Description",
                                                  "LoadState",
                                                  "ActiveState",
                                                  "SubState",
                                                  "Result",
                                                  "UnitFileState",
                                                  "FragmentPath",
                                                  "SourcePath",
                                                  "DropInPaths",
                                                  "Type",
                                                  "Restart",
                                                  "MainPID",
                                                  "ExecMainPID",
                                                  "ExecMainCode",
                                                  "ExecMainStatus",
                                                  "NRestarts",
                                                  "MemoryCurrent",
                                                  "CPUUsageNSec",
                                                  "TasksCurrent",
                                                  "IOReadBytes",
                                                  "IOWriteBytes",
                                                  "User",
                                                  "Group",
                                                  "KillMode",
                                                  "KillSignal",
                                                  "Slice",
                                                  "CanReload",
                                                  "NoNewPrivileges",
                                                  "ActiveEnterTimestamp",
                                                  "StatusText"};
    // NextElapseUSecRealtime is not in the default list and has to be asked for by name.
    const auto& props = opt.properties.empty() ? kAll : opt.properties;
    bool first = true;
    for (const auto& arg : units) {
      auto name = ParseUnitName(arg);
      if (!name) {
        std::cerr << "Failed to show " << arg << ": " << name.error().message() << "\n";
        return kExitFailure;
      }
      auto u = LoadUnit(paths, *name);
      std::optional<Unit> unit = u ? *u : std::nullopt;
      // The blank line separates the units' blocks; with --value the output stays one value per
      // line.
      if (!first && !opt.value) std::cout << "\n";
      first = false;
      for (const auto& prop : props) {
        auto v = property(prop, *name, unit);
        if (!v) continue;
        if (opt.value) {
          std::cout << *v << "\n";
        } else {
          std::cout << prop << "=" << *v << "\n";
        }
      }
    }
    return 0;
  }

  // The path shown for a unit generated from an init script. Both cat and the FragmentPath
  // property use it, so that they name the same place.
  static std::string generatedPath(const Unit& u) {
    return "/run/systemd/generator.late/" + u.name.full;
  }

  // Prints the unit file first and its drop-ins after it, each under a comment line with its path.
  // Masked units count as having no files.
  int cat(const std::vector<std::string>& units) {
    int rc = 0;
    // Shared by the units and their files, so one blank line stands between any two sections and
    // none before the first.
    bool first = true;
    for (const auto& arg : units) {
      auto name = ParseUnitName(arg);
      auto u = name ? LoadUnit(paths, *name) : base::Result<std::optional<Unit>>();
      if (!name || !u || !*u || (*u)->masked) {
        std::cerr << "No files found for " << (name ? name->full : arg) << ".\n";
        rc = kExitFailure;
        continue;
      }
      if ((*u)->fragmentPath.empty()) {
        // A unit made of an init script, shown as the generator would have written it.
        if (!first) std::cout << "\n";
        first = false;
        std::cout << "# " << generatedPath(**u) << "\n" << (*u)->generatedText;
      }
      std::vector<std::string> files;
      if (!(*u)->fragmentPath.empty()) files.push_back((*u)->fragmentPath);
      files.insert(files.end(), (*u)->dropInPaths.begin(), (*u)->dropInPaths.end());
      for (const auto& f : files) {
        auto text = ReadFile(f);
        if (!text) continue;
        if (!first) std::cout << "\n";
        first = false;
        std::cout << "# " << paths.HostView(f) << "\n" << *text;
        // Ends a file that lacks a final newline, so the next header begins on its own line.
        if (!text->empty() && text->back() != '\n') std::cout << "\n";
      }
    }
    return rc;
  }

  int status(const std::vector<std::string>& units) {
    int rc = 0;
    for (const auto& arg : units) {
      auto l = load(arg, "get status of");
      // A name that cannot be loaded ends the whole call, while one that is merely unknown,
      // handled below, lets the remaining units be shown.
      if (!l) return kExitFailure;
      std::string name = stateName(*l);
      // A unit without a file is still shown if the runtime has a record of it; it then appears as
      // "not-found" with its last state.
      if (!l->unit && !hasState(name)) {
        std::cerr << "Unit " << name << " could not be found.\n";
        rc = kExitNoSuchUnit;
        continue;
      }
      UnitState st = stateOf(*l);
      std::string desc = l->unit ? l->unit->Get("Unit", "Description") : "";
      std::cout << (st.activeState == "active"   ? "\u25cf "
                    : st.activeState == "failed" ? "\u00d7 "
                                                 : "\u25cb ")
                << name << (desc.empty() ? "" : " - " + desc) << "\n";
      std::string fs = fileState(l->name, l->unit);
      std::cout << "     Loaded: " << (l->unit ? "loaded" : "not-found");
      if (l->unit && !l->unit->fragmentPath.empty()) {
        std::cout << " (" << paths.HostView(l->unit->fragmentPath) << (fs.empty() ? "" : "; " + fs)
                  << ")";
      }
      std::cout << "\n     Active: " << st.activeState << " (" << st.subState << ")";
      if (st.activeState == "active") std::cout << " since " << formatTimestamp(st.activeEnterUsec);
      std::cout << "\n";
      if (st.mainPid > 0) std::cout << "   Main PID: " << st.mainPid << "\n";
      auto entries = rt.ReadJournal({name});
      // Index of the first entry to print. With 25 entries and 10 lines it is 15, and with 3
      // entries it is 0. A negative count is treated as 0, which puts it at the end, so nothing is
      // printed.
      size_t from = entries.size() > static_cast<size_t>(std::max(opt.lines, 0))
                        ? entries.size() - std::max(opt.lines, 0)
                        : 0;
      if (from < entries.size()) std::cout << "\n";
      for (size_t i = from; i < entries.size(); i++) {
        std::cout << FormatJournalEntry(entries[i], "short");
      }
      // Does not overwrite a code already set, so a unit that could not be found keeps its 4 even
      // when a later one is inactive.
      if (st.activeState != "active" && rc == 0) rc = kExitInactive;
    }
    return rc;
  }

  // Serves daemon-reload and daemon-reexec: unit files are loaded anew by each command, so there
  // is no loaded copy to refresh.
  int nothing(const std::vector<std::string>&) { return 0; }

  int killUnits(const std::vector<std::string>& units) {
    // Read before the loop, so a bad signal name fails the command before any unit is signalled.
    int sig = signalFromName(opt.signal);
    if (sig == 0) {
      std::cerr << "Failed to parse signal string " << opt.signal << ".\n";
      return kExitFailure;
    }
    int rc = 0;
    for (const auto& arg : units) {
      auto l = load(arg, "kill unit");
      if (!l) {
        rc = kExitFailure;
        continue;
      }
      // Goes by the canonical name and does not ask for a unit file, so leftover processes of a
      // removed unit can be signalled too. The last argument is true only for --kill-whom=main.
      if (auto r = rt.Kill(stateName(*l), sig, opt.killWhom == "main"); !r) {
        std::cerr << "Failed to kill unit " << stateName(*l) << ": " << r.error().message() << "\n";
        rc = kExitFailure;
      }
    }
    return rc;
  }

  int resetFailed(const std::vector<std::string>& units) {
    // Without names, the units the runtime has on record are reset.
    if (units.empty()) {
      for (const auto& u : rt.KnownUnits()) rt.ResetFailed(u);
      return 0;
    }
    for (const auto& arg : units) {
      if (auto l = load(arg, "reset failed state of")) rt.ResetFailed(stateName(*l));
    }
    return 0;
  }

  // An empty pattern list accepts every name. Patterns are shell globs that must cover the full
  // name: "ssh*" matches ssh.service, but "ssh" does not.
  bool matches(const std::string& name, const std::vector<std::string>& patterns) {
    if (patterns.empty()) return true;
    for (const auto& p : patterns) {
      if (fnmatch(p.c_str(), name.c_str(), 0) == 0) return true;
    }
    return false;
  }

  bool typeMatches(const std::string& name) {
    if (opt.types.empty()) return true;
    // Takes what follows the last dot, so "a.b.timer" has the type "timer". Without a dot, npos +
    // 1 wraps to 0 and the whole name is compared.
    std::string suffix = name.substr(name.rfind('.') + 1);
    return std::find(opt.types.begin(), opt.types.end(), suffix) != opt.types.end();
  }

  // Prints left-aligned columns, each as wide as its longest cell. A row must not have more cells
  // than header, because widths is sized by the header even when the legend is switched off.
  void printTable(const std::vector<std::vector<std::string>>& rows,
                  const std::vector<std::string>& header) {
    std::vector<size_t> widths(header.size(), 0);
    auto measure = [&](const std::vector<std::string>& r) {
      for (size_t i = 0; i < r.size(); i++) widths[i] = std::max(widths[i], r[i].size());
    };
    // Without the legend the header is left out of the measuring too, so its words do not widen
    // the columns.
    if (opt.legend) measure(header);
    for (const auto& r : rows) measure(r);
    auto print = [&](const std::vector<std::string>& r) {
      std::string line;
      for (size_t i = 0; i < r.size(); i++) {
        line += r[i];
        // Pads to the column width plus one space: in a column 9 wide, "UNIT" gets 9 - 4 + 1 = 6
        // spaces. The last cell gets none, and trailing spaces left by empty cells are trimmed
        // below.
        if (i + 1 < r.size()) line += std::string(widths[i] - r[i].size() + 1, ' ');
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      std::cout << line << "\n";
    };
    if (opt.legend) print(header);
    for (const auto& r : rows) print(r);
  }

  // Lists units the runtime knows, not unit files. It reads the recorded state and does not query
  // the units, so init scripts are not run for it.
  int listUnits(const std::vector<std::string>& patterns) {
    // --failed is handled as one more wanted state, so it combines with --state by "or".
    if (opt.failed) opt.states.push_back("failed");
    std::vector<std::vector<std::string>> rows;
    for (const auto& name : rt.KnownUnits()) {
      if (!matches(name, patterns) || !typeMatches(name)) continue;
      UnitState st = rt.State(name);
      auto parsed = ParseUnitName(name);
      if (!parsed) continue;
      auto u = LoadUnit(paths, *parsed);
      std::string load = u && *u ? ((*u)->masked ? "masked" : "loaded") : "not-found";
      // With a state filter, a unit passes if its active state, substate or load state is among
      // the wanted ones, and --all plays no part. Without one, inactive units are hidden unless
      // --all is given and they still have a unit file.
      if (!opt.states.empty()) {
        bool hit = false;
        for (const auto& s : opt.states)
          hit |= s == st.activeState || s == st.subState || s == load;
        if (!hit) continue;
      } else if (st.activeState == "inactive" && (!opt.all || load == "not-found")) {
        continue;
      }
      std::string desc = u && *u ? (*u)->Get("Unit", "Description") : "";
      rows.push_back({name, load, st.activeState, st.subState, desc});
    }
    printTable(rows, {"UNIT", "LOAD", "ACTIVE", "SUB", "DESCRIPTION"});
    if (opt.legend) std::cout << "\n" << rows.size() << " loaded units listed.\n";
    return 0;
  }

  // Collects the names from the unit directories and then loads each one to find its state. The
  // map lists a name once, even if several directories hold it, and sorts the output.
  int listUnitFiles(const std::vector<std::string>& patterns) {
    std::map<std::string, std::string> files;
    for (const auto& dir : paths.UnitDirs()) {
      for (const auto& f : ListDir(dir)) {
        struct stat st;
        // stat follows links, so a link to a directory is skipped like a directory. A link with a
        // missing target makes stat fail and stays in the list.
        if (stat((dir + "/" + f).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        // Accepts a file only if its name parses to exactly itself, which leaves out names the
        // parser rejects or would complete.
        if (ParseUnitName(f) && ParseUnitName(f)->full == f) files.emplace(f, dir);
      }
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& [f, dir] : files) {
      if (!matches(f, patterns) || !typeMatches(f)) continue;
      auto name = ParseUnitName(f);
      auto u = LoadUnit(paths, *name);
      // "bad" marks a file that is present but could not be loaded as a unit.
      std::string state = u && *u ? fileState(*name, *u) : "bad";
      if (!opt.states.empty() &&
          std::find(opt.states.begin(), opt.states.end(), state) == opt.states.end()) {
        continue;
      }
      rows.push_back({f, state, "enabled"});
    }
    printTable(rows, {"UNIT FILE", "STATE", "VENDOR PRESET"});
    if (opt.legend) std::cout << "\n" << rows.size() << " unit files listed.\n";
    // An empty list is a failure here, so a caller can test whether a pattern matches some unit
    // file; listUnits returns 0 in that case.
    return rows.empty() ? kExitFailure : 0;
  }

  Options opt;
  // Must stay declared before rt: members are initialized in declaration order, and the
  // constructor builds rt from paths.
  Paths paths;
  Runtime rt;
  // Filled by property() under the canonical unit name. Entries are not refreshed, so a verb that
  // changed a unit and then read its properties would see the older state.
  std::map<std::string, UnitState> queried;  // states asked of init scripts in this call
};

}  // namespace

// Entry point that takes the arguments without the program name. An option error is printed and
// ends the call before a Systemctl object exists; otherwise the verb's result is returned as the
// exit code.
int SystemctlMain(const std::vector<std::string>& args) {
  auto opt = parseOptions(args);
  if (!opt) {
    std::cerr << opt.error().message() << "\n";
    return kExitFailure;
  }
  return Systemctl(std::move(*opt)).Run();
}

}  // namespace panel::svcman
