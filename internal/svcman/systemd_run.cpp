// systemd-run: transient services and timers, and commands run in place (--pipe, --scope).

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <random>
#include <sstream>

#include "internal/svcman/commands.h"

namespace panel::svcman {

namespace {

// The choices parseRunOptions gathers for SystemdRunMain and execInPlace. An empty string means
// the option was not given. Values are kept as typed and are checked only where a unit name, a
// time or a user is needed.
struct RunOptions {
  std::string unit;
  std::string description;
  // Filled by --on-active, --on-boot and --on-startup alike, so the last of them wins. When it is
  // set, onCalendar is not used.
  std::string onActive;
  std::string onCalendar;
  std::string uid, gid, workdir, slice, serviceType, nice;
  std::vector<std::string> properties;
  std::vector<std::string> timerProperties;
  std::vector<std::string> setenv;
  bool pipe = false, quiet = false, collect = false, wait = false, scope = false;
  bool remainAfterExit = false;
  std::vector<std::string> command;
};

// Reads options up to "--" or the first word that is not an option, and takes the rest as the
// command. In "-q ls -l" parsing stops at "ls", so "-l" belongs to the command.
base::Result<RunOptions> parseRunOptions(const std::vector<std::string>& args) {
  RunOptions o;
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") {
      i++;
      break;
    }
    if (a.empty() || a[0] != '-') break;
    // Matches an option with a value, as "--unit=web" or as two words; the short form works only
    // as two words. It returns false when the name does not match, so the chain of conditions
    // below tries the next one. For two words it moves i onto the value, and the loop's own i++
    // then steps past it.
    auto value = [&](std::string_view longName, std::string_view shortName,
                     std::string& out) -> base::Result<bool> {
      std::string prefix = std::string(longName) + "=";
      if (a.rfind(prefix, 0) == 0) {
        out = a.substr(prefix.size());
        return true;
      }
      if (a == longName || (!shortName.empty() && a == shortName)) {
        if (i + 1 >= args.size())
          return base::Err("systemd-run: option '{}' requires an argument", a);
        out = args[++i];
        return true;
      }
      return false;
    };
    std::string v;
    if (a == "--pipe" || a == "-P" || a == "--pty" || a == "-t") {
      o.pipe = true;
    } else if (a == "--quiet" || a == "-q") {
      o.quiet = true;
    } else if (a == "--collect" || a == "-G") {
      o.collect = true;
    } else if (a == "--wait" || a == "-W") {
      o.wait = true;
    } else if (a == "--scope") {
      o.scope = true;
    } else if (a == "--remain-after-exit" || a == "-r") {
      o.remainAfterExit = true;
    } else if (a == "--no-block" || a == "--no-ask-password" || a == "--system" ||
               a == "--send-sighup" || a == "--same-dir" || a == "-d") {
      // The other options of this branch are accepted without effect. These two record the
      // caller's directory, which becomes a WorkingDirectory setting; if getcwd fails, the field
      // stays as it was.
      if (a == "--same-dir" || a == "-d") {
        char cwd[4096];
        if (getcwd(cwd, sizeof(cwd))) o.workdir = cwd;
      }
    } else if (a == "--user") {
      return base::Err("systemd-run: --user is not supported: there is no user service manager");
    } else if (TRY(value("--unit", "-u", o.unit)) ||
               TRY(value("--description", "", o.description)) ||
               TRY(value("--on-active", "", o.onActive)) ||
               TRY(value("--on-calendar", "", o.onCalendar)) ||
               TRY(value("--on-boot", "", o.onActive)) ||
               TRY(value("--on-startup", "", o.onActive)) || TRY(value("--uid", "", o.uid)) ||
               TRY(value("--gid", "", o.gid)) || TRY(value("--working-directory", "", o.workdir)) ||
               TRY(value("--slice", "", o.slice)) ||
               TRY(value("--service-type", "", o.serviceType)) ||
               TRY(value("--nice", "", o.nice))) {
    } else if (TRY(value("--property", "-p", v))) {
      o.properties.push_back(v);
    } else if (TRY(value("--timer-property", "", v))) {
      o.timerProperties.push_back(v);
    } else if (TRY(value("--setenv", "-E", v))) {
      o.setenv.push_back(v);
    } else {
      return base::Err("systemd-run: unrecognized option '{}'", a);
    }
  }
  o.command.assign(args.begin() + i, args.end());
  return o;
}

// Values in unit files: quoted, with "\" and "\"" escaped and "%" doubled (no "$" expansion).
std::string quoteValue(std::string_view v) {
  // Prepares a value for the way back out of the unit file: LoadUnit turns "%%" into "%" and
  // ParseEnvironment removes quotes and backslashes. A=5% is written as "A=5%%", with the quotes.
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// A name with a slash is tested as it stands; any other goes through PATH in order and the first
// match wins. An empty result means that nothing fits, which SystemdRunMain reports before any
// unit is written.
std::string findExecutable(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path
                               : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string p = (dir.empty() ? "." : dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Settings of the transient unit: --setenv, --uid and friends, then each --property.
std::vector<std::pair<std::string, std::string>> serviceSettings(const RunOptions& o) {
  // The order matters, since the last assignment of a single-valued setting wins in execInPlace as
  // in Unit::Get: with --uid 33 and --property User=backup the user is backup.
  std::vector<std::pair<std::string, std::string>> s;
  for (const auto& e : o.setenv) {
    if (e.find('=') != std::string::npos) {
      s.emplace_back("Environment", quoteValue(e));
    } else if (const char* v = std::getenv(e.c_str())) {
      // A bare name copies the caller's value: with LANG=C in the caller, "--setenv LANG" gives
      // LANG=C. A name the caller does not have is left out.
      s.emplace_back("Environment", quoteValue(e + "=" + v));
    }
  }
  if (!o.uid.empty()) s.emplace_back("User", o.uid);
  if (!o.gid.empty()) s.emplace_back("Group", o.gid);
  if (!o.workdir.empty()) s.emplace_back("WorkingDirectory", o.workdir);
  if (!o.slice.empty()) s.emplace_back("Slice", o.slice);
  if (!o.serviceType.empty()) s.emplace_back("Type", o.serviceType);
  if (!o.nice.empty()) s.emplace_back("Nice", o.nice);
  if (o.remainAfterExit) s.emplace_back("RemainAfterExit", "yes");
  for (const auto& p : o.properties) {
    size_t eq = p.find('=');
    if (eq != std::string::npos) s.emplace_back(p.substr(0, eq), p.substr(eq + 1));
  }
  return s;
}

// Runs the command in place (--pipe, --scope): the caller's standard streams and environment,
// with the identity, directory, environment and niceness asked for.
int execInPlace(const RunOptions& o, const std::string& program) {
  // Takes the same settings a unit file would get, but acts only on User, Group, WorkingDirectory,
  // Nice and Environment. On success it does not return, because the process becomes the command;
  // a return means that a step failed.
  std::string user, group, workdir;
  for (const auto& [k, v] : serviceSettings(o)) {
    if (k == "User") user = v;
    if (k == "Group") group = v;
    if (k == "WorkingDirectory") workdir = v;
    // Done before the identity changes below, because raising the priority needs the caller's
    // privileges.
    if (k == "Nice") setpriority(PRIO_PROCESS, 0, std::atoi(v.c_str()));
    if (k == "Environment") {
      for (auto& [name, value] : ParseEnvironment(v)) setenv(name.c_str(), value.c_str(), 1);
    }
  }
  if (!group.empty() || !user.empty()) {
    gid_t gid = 0;
    uid_t uid = 0;
    struct passwd* pw = nullptr;
    if (!user.empty()) {
      // A leading digit means a numeric id, which needs no account: for --uid 1234 without a
      // passwd entry, uid and gid both become 1234. An unknown name is an error.
      pw = std::isdigit(static_cast<unsigned char>(user[0])) ? getpwuid(std::atoi(user.c_str()))
                                                             : getpwnam(user.c_str());
      if (!pw && !std::isdigit(static_cast<unsigned char>(user[0]))) {
        std::cerr << "Failed to resolve user " << user << ": No such process\n";
        return kExitFailure;
      }
      uid = pw ? pw->pw_uid : std::atoi(user.c_str());
      gid = pw ? pw->pw_gid : uid;
    }
    if (!group.empty()) {
      struct group* gr = std::isdigit(static_cast<unsigned char>(group[0]))
                             ? getgrgid(std::atoi(group.c_str()))
                             : getgrnam(group.c_str());
      if (!gr && !std::isdigit(static_cast<unsigned char>(group[0]))) {
        std::cerr << "Failed to resolve group " << group << ": No such process\n";
        return kExitFailure;
      }
      gid = gr ? gr->gr_gid : std::atoi(group.c_str());
    }
    // Supplementary groups first, then the group, and the user last: once setuid has given up
    // root, the other calls would be refused. Without a passwd entry there is no name for
    // initgroups, so the list is cut to the one gid; otherwise the caller's groups would stay with
    // the command.
    bool ok = pw ? initgroups(pw->pw_name, gid) == 0 : setgroups(1, &gid) == 0;
    ok = ok && setgid(gid) == 0 && (user.empty() || setuid(uid) == 0);
    if (!ok) {
      std::cerr << "Failed to change identity: " << std::strerror(errno) << "\n";
      return kExitFailure;
    }
  }
  if (!workdir.empty() && chdir(workdir.c_str()) != 0) {
    std::cerr << "Failed to change directory to " << workdir << ": " << std::strerror(errno)
              << "\n";
    return kExitFailure;
  }
  std::vector<char*> argv;
  // execv wants writable strings, so the pointers are taken from a copy that lives until the call.
  // argv[0] stays as typed, while program is the path that was found.
  std::vector<std::string> args = o.command;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  std::cerr << "Failed to execute " << program << ": " << std::strerror(errno) << "\n";
  return kExitFailure;
}

std::string randomUnitName() {
  std::random_device rd;
  return fmt::format("run-r{:08x}{:08x}", rd(), rd());
}

}  // namespace

// Resolves the command, then either becomes it through execInPlace or writes a transient service,
// plus a timer when a time was given. Only one of the two is started: the timer if there is one,
// otherwise the service.
int SystemdRunMain(const std::vector<std::string>& args) {
  auto parsed = parseRunOptions(args);
  if (!parsed) {
    std::cerr << parsed.error().message() << "\n";
    return kExitFailure;
  }
  RunOptions& o = *parsed;
  if (o.command.empty()) {
    std::cerr << "systemd-run: Command line to execute required.\n";
    return kExitFailure;
  }
  std::string program = findExecutable(o.command[0]);
  if (program.empty()) {
    std::cerr << "Failed to find executable " << o.command[0] << ": No such file or directory\n";
    return kExitFailure;
  }
  bool timed = !o.onActive.empty() || !o.onCalendar.empty();
  if ((o.pipe || o.scope) && !timed) return execInPlace(o, program);

  std::string base = o.unit.empty() ? randomUnitName() : o.unit;
  // Service and timer share the base name, so a suffix is taken off: "job.timer" leads to
  // job.service and job.timer. The size test keeps a bare ".service" from becoming an empty name.
  for (const char* suffix : {".service", ".timer", ".scope"}) {
    std::string s = suffix;
    if (base.size() > s.size() && base.substr(base.size() - s.size()) == s) {
      base = base.substr(0, base.size() - s.size());
    }
  }
  auto service = ParseUnitName(base + ".service");
  auto timer = ParseUnitName(base + ".timer");
  if (!service || !timer || service->isTemplate) {
    std::cerr << "Invalid unit name: " << base << "\n";
    return kExitFailure;
  }
  Paths paths = Paths::FromEnvironment();
  Runtime rt(paths);
  // The transient directory comes first in UnitDirs, so a new file would hide an installed unit of
  // that name. A masked unit counts as loaded too, because LoadUnit returns it.
  for (const auto& name : {*service, *timer}) {
    if (name.suffix == "timer" && !timed) continue;
    auto existing = LoadUnit(paths, name);
    bool loaded = existing && *existing;
    if (loaded || rt.Running(name.full)) {
      std::cerr << "Failed to start transient " << (name.suffix == "timer" ? "timer" : "service")
                << " unit: Unit " << name.full << " was already loaded or has a fragment file.\n";
      return kExitFailure;
    }
  }

  std::string description = o.description;
  if (description.empty()) {
    for (const auto& a : o.command) description += (description.empty() ? "" : " ") + a;
    description = "[" + description + "]";
  }
  std::string unitSection = "[Unit]\nDescription=";
  for (char c : description) {
    if (c == '%') unitSection += '%';  // a unit file would read it as a specifier
    // A line break would end the Description line and let the rest be read as a line of its own.
    unitSection += c == '\n' ? ' ' : c;
  }
  unitSection += "\n";
  if (o.collect) unitSection += "CollectMode=inactive-or-failed\n";
  // The path found replaces the first word. QuoteExecWord writes every word so that LoadUnit and
  // ParseExecLine give it back as typed.
  std::string text = unitSection + "\n[Service]\nExecStart=" + QuoteExecWord(program);
  for (size_t i = 1; i < o.command.size(); i++) text += " " + QuoteExecWord(o.command[i]);
  text += "\n";
  for (const auto& [k, v] : serviceSettings(o)) {
    if (v.find('\n') != std::string::npos) {
      std::cerr << "Failed to parse property " << k << ": line breaks are not allowed\n";
      return kExitFailure;
    }
    text += k + "=" + v + "\n";
  }
  if (auto r = rt.WriteTransient(service->full, text); !r) {
    std::cerr << "Failed to start transient service unit: " << r.error().message() << "\n";
    return kExitFailure;
  }

  if (timed) {
    // --on-active wins when both times were given. A calendar date in the past passes this check,
    // since NextCalendarElapse fails only for text it cannot parse.
    bool calendar = o.onActive.empty();
    if (calendar ? !NextCalendarElapse(o.onCalendar, std::time(nullptr))
                 : !ParseTimespan(o.onActive)) {
      std::cerr << "Failed to parse " << (calendar ? "calendar specification" : "timer value")
                << ": " << (calendar ? o.onCalendar : o.onActive) << "\n";
      return kExitFailure;
    }
    std::string timerText = unitSection + "\n[Timer]\n" +
                            (calendar ? "OnCalendar=" + o.onCalendar : "OnActiveSec=" + o.onActive) +
                            "\nUnit=" + service->full + "\n";
    for (const auto& p : o.timerProperties) timerText += p + "\n";
    if (auto r = rt.WriteTransient(timer->full, timerText); !r) {
      std::cerr << "Failed to start transient timer unit: " << r.error().message() << "\n";
      return kExitFailure;
    }
    // The unit is read back by name, so Start gets what LoadUnit makes of the written text. A load
    // error and a unit that was not found both end up as "not loaded".
    auto unit = LoadUnit(paths, *timer);
    auto started = unit && *unit ? rt.Start(**unit) : base::Result<void>(base::Err("not loaded"));
    if (!started) {
      std::cerr << "Failed to start transient timer unit: " << started.error().message() << "\n";
      return kExitFailure;
    }
    if (!o.quiet) {
      std::cerr << "Running timer as unit: " << timer->full << "\n"
                << "Will run service as unit: " << service->full << "\n";
    }
    return 0;
  }

  auto unit = LoadUnit(paths, *service);
  auto started = unit && *unit ? rt.Start(**unit) : base::Result<void>(base::Err("not loaded"));
  if (!started) {
    std::cerr << "Job for " << service->full
              << " failed because the control process exited with error code.\n"
              << "See \"systemctl status " << service->full << "\" and \"journalctl -xeu "
              << service->full << "\" for details.\n";
    return kExitFailure;
  }
  if (!o.quiet) std::cerr << "Running as unit: " << service->full << "\n";
  // Without --wait the exit status tells only whether the start succeeded. With it, the service is
  // polled every 20 ms until it no longer runs.
  if (!o.wait) return 0;
  while (rt.Running(service->full)) usleep(20000);
  UnitState st = rt.State(service->full);
  if (!o.quiet) {
    std::cerr << "Finished with result: " << st.result << "\n"
              << "Main processes terminated with: code=" << st.execMainCode
              << "/status=" << st.execMainStatus << "\n";
  }
  // The shell's convention for a command ended by a signal: signal 9 gives 128 + 9 = 137.
  if (st.execMainCode == "killed") return 128 + static_cast<int>(st.execMainStatus);
  // If the result is not success although the main process ended with 0, the status becomes 1, so
  // that a failure does not look like success.
  return st.result == "success" ? static_cast<int>(st.execMainStatus)
                                : std::max<int>(1, static_cast<int>(st.execMainStatus));
}

}  // namespace panel::svcman
