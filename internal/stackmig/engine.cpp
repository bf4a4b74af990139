/*
 * Moves a service stack from the distribution's packages to the panel's own, updates such stacks
 * later, and lifts the apt pin again. Migrate checks, simulates and downloads before it stops a
 * service; after that point a failed install, wiring or health step goes through rollback, which
 * reinstalls the recorded versions. UpdateStacks takes a version snapshot first and returns to it
 * when a stack does not come up. Commands run through the oper interface and file locations come
 * from HostPaths, so both can be replaced. Migrate, UpdateStacks and Unfreeze hold one
 * process-wide mutex for their whole run; the helpers they call expect it held and take no lock.
 */
#include "internal/stackmig/engine.h"

#include <fmt/format.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/ledger/ledger.h"
#include "internal/stackmig/catalogue.h"
#include "internal/stackmig/source.h"
#include "internal/system/service_start.h"

namespace panel::stackmig {
namespace {

// Kind under which the store keeps one Record per stack key; saving, loading and deleting must
// agree on it.
constexpr std::string_view kKind = "stackmig";

// Serialises every migration, stack update and unfreeze of this process, whatever the stack.
std::mutex packageMu;

// A failed write to the log is dropped, so a reader that has gone away cannot stop a migration
// halfway.
void migLog(base::Writer& log, const std::string& line) { base::Ignore(log.Write(line + "\n")); }

// Shortens apt's output for an error message. Text with fewer than n lines comes back with the
// lines it has, and no newline follows the last one.
std::string firstLines(std::string_view text, size_t n) {
  std::vector<std::string_view> lines = base::Lines(text);
  std::string out;
  for (size_t i = 0; i < lines.size() && i < n; ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// An empty list matches nothing, which parseRemovals relies on when it is asked for every removal.
// An empty string inside the list would match every name.
bool hasAnyPrefix(std::string_view s, const std::vector<std::string>& prefixes) {
  for (const std::string& p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

// Runs commands on the real host. out and run hand over a name and an argument list, while shell
// hands over one line of text, so whatever is joined into that line must have been checked
// beforehand.
class hostOper : public oper {
 public:
  system::Output out(const std::string& name, const std::vector<std::string>& args) override {
    return system::RunOutputFull(name, args);
  }
  base::Result<void> run(base::Writer& w, const std::string& name,
                         const std::vector<std::string>& args) override {
    return system::RunStream(w, name, args);
  }
  base::Result<void> shell(base::Writer& w, const std::string& line) override {
    return system::Shell(w, line);
  }
};

// Every name reaches a shell line: only package names go there.
base::Result<void> checkPkgNames(const std::vector<std::string>& pkgs) {
  for (const std::string& p : pkgs) {
    // The first character may be any letter or digit here, but the loop below accepts only
    // lowercase letters, digits and "+-.", so "Nginx" still fails, as do "x" (too short) and "-y"
    // (would read as an option).
    bool ok = p.size() >= 2 && std::isalnum(static_cast<unsigned char>(p[0]));
    for (char c : p) {
      ok = ok && (std::islower(static_cast<unsigned char>(c)) ||
                  std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    }
    if (!ok) return base::Err("invalid package name {}", base::Quote(p));
  }
  return {};
}

// "name=version" of every snapshot entry, in byte order.
std::vector<std::string> snapshotPins(const std::map<std::string, std::string>& snapshot) {
  std::vector<std::string> pins;
  for (const auto& [name, version] : snapshot) pins.push_back(name + "=" + version);
  // The map's order by name is not the order of the joined strings: "a" comes before "a-b", yet
  // "a-b=1" sorts before "a=1" because '-' is less than '='.
  std::sort(pins.begin(), pins.end());
  return pins;
}

// A version as dpkg reports it may carry an epoch, letters, digits and ".+~-:" only.
bool plainVersion(std::string_view v) {
  // Versions are joined unquoted into shell lines by way of snapshotPins, so a space, quote or
  // semicolon has to be refused. "1:2.4~rc1-3" passes.
  for (char c : v) {
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string_view(".+~-:").find(c) == std::string_view::npos)
      return false;
  }
  // The loop accepts an empty string, which would turn into the pin "name=" with no version, so it
  // is refused here.
  return !v.empty();
}

}  // namespace

std::unique_ptr<oper> sysOper() { return std::make_unique<hostOper>(); }

// The separator is added once the result holds text, so leading empty strings leave no trace: {"",
// "a"} joined with ", " gives "a".
std::string joinWith(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (const std::string& s : list) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// "mixed" needs all own packages plus at least one distro package. A partly installed own set
// counts as not installed, so it yields "distro" or "absent".
std::string decideProvider(bool allOwnInstalled, bool anyDistroInstalled) {
  if (allOwnInstalled) return anyDistroInstalled ? "mixed" : "brelvane";
  return anyDistroInstalled ? "distro" : "absent";
}

bool candidateFromPolicy(std::string_view policy) {
  // The first "Candidate:" line decides, and the prefix is 10 characters long. Output without such
  // a line, as for a package apt does not know, means there is no candidate.
  for (std::string_view line : base::Lines(policy)) {
    std::string_view t = base::TrimSpace(line);
    if (!t.starts_with("Candidate:")) continue;
    return t.substr(10).find("(none)") == std::string_view::npos;
  }
  return false;
}

int64_t parseMainPID(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  int64_t n = 0;
  size_t i = 0;
  // Stops after 18 digits, which always fit in an int64_t, so the sum cannot overflow. "812\n"
  // gives 812, and text that does not start with a digit gives 0, the value systemd also prints
  // for a unit without a main process.
  for (; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])) && i < 18; ++i)
    n = n * 10 + (t[i] - '0');
  return i == 0 ? 0 : n;
}

// Apt writes the epoch's colon as "%3a" in cached file names: package "foo" at "1:2.3-1" becomes
// "foo_1%3a2.3-1_*.deb". The star stands for the architecture.
std::string cachedDebGlob(std::string_view archives, std::string_view pkg,
                          std::string_view version) {
  std::string v;
  for (char c : version) {
    if (c == ':') {
      v += "%3a";
    } else {
      v += c;
    }
  }
  return fmt::format("{}/{}_{}_*.deb", archives, pkg, v);
}

// Reads the "Remv" lines of an apt simulation and returns the names that neither the expected set
// nor a prefix covers, in apt's order. With both filters empty it returns every removal.
std::vector<std::string> parseRemovals(std::string_view output,
                                       const std::set<std::string>& expected,
                                       const std::vector<std::string>& allowedPrefixes) {
  std::vector<std::string> out;
  for (std::string_view line : base::Lines(output)) {
    std::string_view t = base::TrimSpace(line);
    if (!t.starts_with("Remv ")) continue;
    // "Remv " is 5 characters, and the name is the first word after it: "Remv foo [1.2]" gives
    // "foo".
    std::vector<std::string> words = base::Fields(t.substr(5));
    if (words.empty()) continue;
    if (expected.contains(words[0]) || hasAnyPrefix(words[0], allowedPrefixes)) continue;
    out.push_back(words[0]);
  }
  return out;
}

// Priority -1 keeps apt from choosing any version of the package, also as a dependency of
// something else. The blank line after each stanza is what separates it from the next.
std::string freezeBody(const std::vector<std::string>& pkgs) {
  std::string out;
  for (const std::string& p : pkgs)
    out += fmt::format("Package: {}\nPin: release *\nPin-Priority: -1\n\n", p);
  return out;
}

bool isUnitFile(std::string_view path) {
  if (path.find("/systemd/system/") == std::string_view::npos) return false;
  std::string_view base = path.substr(path.rfind('/') + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  // Only the last extension counts, so "foo@.service" is a unit, while the directory
  // "foo.service.d" and a "override.conf" inside it are not.
  std::string_view ext = base.substr(dot);
  return ext == ".service" || ext == ".socket" || ext == ".target" || ext == ".timer" ||
         ext == ".path";
}

// Takes plain names or "name=version" pins and joins them unquoted, so callers check them first.
// It waits up to 300 seconds for the dpkg lock, and force-confold keeps a changed configuration
// file instead of stopping at a question.
std::string aptInstallCmd(const std::vector<std::string>& pkgs) {
  return "env DEBIAN_FRONTEND=noninteractive NEEDRESTART_MODE=a apt-get "
         "-o=DPkg::Lock::Timeout=300 install -y --no-install-recommends "
         "-o Dpkg::Options::=--force-confold " +
         joinWith(pkgs, " ");
}

// Like aptInstallCmd, but with --allow-downgrades: under -y apt refuses to go to a lower version
// without it, and going back after an update is exactly that.
std::string aptDowngradeCmd(const std::vector<std::string>& pins) {
  return "env DEBIAN_FRONTEND=noninteractive NEEDRESTART_MODE=a apt-get "
         "-o=DPkg::Lock::Timeout=300 install -y --allow-downgrades --no-install-recommends "
         "-o Dpkg::Options::=--force-confold " +
         joinWith(pins, " ");
}

// Puts root in front of each default path without adding a slash, so "/tmp/r" moves the whole tree
// under that directory and an empty root leaves the defaults as they are.
HostPaths HostPaths::Under(const std::string& root) {
  HostPaths p;
  p.PrefsDir = root + p.PrefsDir;
  p.PolicyRcD = root + p.PolicyRcD;
  p.UnitDir = root + p.UnitDir;
  p.Archives = root + p.Archives;
  return p;
}

// An empty src selects checkSignedSources, so the source check is never skipped for lack of an
// argument. An empty sl is allowed too, and pause then sleeps for real.
Engine::Engine(state::Store& s, std::unique_ptr<oper> o, HostPaths p,
               std::function<void(std::chrono::milliseconds)> sl, SourceCheck src)
    : store(s),
      op(std::move(o)),
      paths(std::move(p)),
      sleep(std::move(sl)),
      sources(src ? std::move(src) : SourceCheck(checkSignedSources)) {}

Engine NewEngine(state::Store& store) { return Engine(store, sysOper()); }

void Engine::pause(std::chrono::milliseconds d) {
  if (sleep) {
    sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// The one place that names the pin file. freeze writes it, State tests for it, rollback and
// Unfreeze delete it and the ledger entry lists it, so a changed name would orphan pins already on
// a host.
std::string Engine::freezePath(std::string_view key) const {
  return fmt::format("{}/98-panel-frozen-{}.pref", paths.PrefsDir, key);
}

bool Engine::pkgInstalled(const std::string& pkg) const { return migPkgInstalled(*op, pkg); }

std::vector<std::string> Engine::installedSubset(const std::vector<std::string>& pkgs) const {
  std::vector<std::string> out;
  for (const std::string& p : pkgs)
    if (pkgInstalled(p)) out.push_back(p);
  return out;
}

bool Engine::candidateAvailable(const std::string& pkg) const {
  system::Output o = op->out("apt-cache", {"policy", pkg});
  // Output::err tests true when the command succeeded, here and throughout. A failed apt-cache
  // call therefore counts as no candidate.
  return o.err && candidateFromPolicy(o.text);
}

bool Engine::isActive(const std::string& unit) const {
  // The text must be exactly "active": "activating" and "failed" both count as not running, and
  // the exit status is not consulted.
  return base::TrimSpace(op->out("systemctl", {"is-active", unit}).text) == "active";
}

int64_t Engine::mainPID(const std::string& unit) const {
  return parseMainPID(op->out("systemctl", {"show", "-p", "MainPID", "--value", unit}).text);
}

bool Engine::debCached(const std::string& pkg) const {
  // The version comes from dpkg's current answer, so this has to run while the package is still
  // installed. A cached file of another version does not count.
  std::string version(base::TrimSpace(op->out("dpkg-query", {"-W", "-f=${Version}", pkg}).text));
  return debCachedVersion(pkg, version);
}

bool Engine::debCachedVersion(const std::string& pkg, const std::string& version) const {
  // Without a version the pattern has nothing to tie it to the package state that a rollback must
  // restore, so the answer is no.
  if (version.empty()) return false;
  std::string pattern = cachedDebGlob(paths.Archives, pkg, version);
  // Zeroed so that globfree below is valid even when glob finds nothing and allocates nothing.
  glob_t g{};
  bool found = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0 && g.gl_pathc > 0;
  ::globfree(&g);
  return found;
}

ProviderState Engine::State(const Stack& st) const {
  ProviderState s;
  // A stack that lists no own packages must not pass as fully installed, which an empty loop would
  // otherwise report.
  bool allOwn = !st.BrelvanePkgs.empty();
  for (const std::string& p : st.BrelvanePkgs) {
    if (!pkgInstalled(p)) {
      allOwn = false;
      break;
    }
  }
  bool anyDistro = false;
  for (const std::string& p : st.DistroPkgs) {
    if (pkgInstalled(p)) {
      anyDistro = true;
      break;
    }
  }
  s.Provider = decideProvider(allOwn, anyDistro);
  // The pin file on disk decides, not the saved Record, so the answer still holds when saving the
  // record failed.
  s.Frozen = base::Exists(freezePath(st.Key));
  // Starts false for a stack without units, then one inactive unit is enough to turn it false.
  s.Running = !st.Units.empty();
  for (const std::string& u : st.Units) {
    if (!isActive(u)) {
      s.Running = false;
      break;
    }
  }
  return s;
}

std::optional<Record> Engine::LoadRecord(std::string_view key) const {
  if (!store.Exists(kKind, key)) return std::nullopt;
  auto rec = state::Load<Record>(store, kKind, key);
  // An unreadable record is treated like a missing one, so callers cannot tell the two apart.
  if (!rec) return std::nullopt;
  return *rec;
}

// Runs the checks that can refuse a migration while the distro daemons still serve, and ends by
// downloading the own packages. It returns every package the install would remove, which Migrate
// records and caches for the rollback.
base::Result<std::vector<std::string>> Engine::preflight(base::Writer& log, const Stack& st) {
  migLog(log, "==> preflight");
  for (const std::string& p : st.BrelvanePkgs) {
    if (!candidateAvailable(p)) {
      return base::Err(
          "{} is not available in the brelvane registry for this suite — refresh the source and "
          "retry",
          p);
    }
  }
  // Own packages replace running daemons as root: they come from the registry's signed source
  // or not at all.
  std::map<std::string, std::string> own;
  for (const std::string& p : st.BrelvanePkgs) own[p] = "";
  if (auto r = sources(*op, own, st.RegistryKey); !r) {
    return base::Err("aborting — {}", r.error().message());
  }
  if (st.Preflight) {
    if (auto r = st.Preflight(log); !r) {
      return base::Err(r.error().Wrap("our binary rejects the current live config, not migrating"));
    }
  }
  std::vector<std::string> args = {"-s", "install", "-y", "--no-install-recommends"};
  args.insert(args.end(), st.BrelvanePkgs.begin(), st.BrelvanePkgs.end());
  // With -s apt only prints what it would do. The output is parsed twice: once for removals nobody
  // expects, which abort, and at the end for the full list.
  system::Output sim = op->out("apt-get", args);
  if (!sim.err) {
    return base::Err("dependency dry-run failed: {}", firstLines(sim.text, 5));
  }
  std::set<std::string> expected(st.DistroPkgs.begin(), st.DistroPkgs.end());
  std::vector<std::string> extra = parseRemovals(sim.text, expected, st.ExpectRemovePrefixes);
  if (!extra.empty()) {
    return base::Err("aborting — installing brelvane-* would also remove unexpected packages: {}",
                     joinWith(extra, ", "));
  }
  // The packages are fetched now (nothing installed changes), so that a registry that cannot
  // serve them stops the migration before a daemon is stopped.
  std::vector<std::string> fetch = {"-o", "DPkg::Lock::Timeout=300", "install", "-d",
                                    "-y", "--no-install-recommends"};
  fetch.insert(fetch.end(), st.BrelvanePkgs.begin(), st.BrelvanePkgs.end());
  system::Output got = op->out("apt-get", fetch);
  if (!got.err) {
    return base::Err("downloading brelvane packages failed: {}", firstLines(got.text, 5));
  }
  // The filters are empty on purpose: a removed module that ExpectRemovePrefixes allowed must
  // still be in the list, or the rollback would not bring it back.
  return parseRemovals(sim.text, {}, {});
}

base::Result<void> Engine::precacheDebs(const std::vector<std::string>& pkgs, base::Writer& log) {
  migLog(log, "==> caching distro packages for rollback");
  // The outcome of apt is ignored because the loop below looks for each .deb itself. A failed run
  // is harmless if the files were cached already.
  base::Ignore(op->shell(log,
                         "env DEBIAN_FRONTEND=noninteractive apt-get "
                         "-o=DPkg::Lock::Timeout=300 install -d -y --reinstall " +
                             joinWith(pkgs, " ")));
  std::vector<std::string> missing;
  for (const std::string& p : pkgs)
    if (!debCached(p)) missing.push_back(p);
  if (!missing.empty()) {
    return base::Err("no cached .deb for {} (rollback could not reinstall it)",
                     joinWith(missing, ", "));
  }
  return {};
}

// Copies the unit files of the distro packages into UnitDir, so it must run before the install
// removes them. Each copy is added to made as soon as it is written, so the caller's rollback can
// delete them even when a later copy fails.
base::Result<std::vector<std::string>> Engine::captureUnits(const std::vector<std::string>& pkgs,
                                                            base::Writer& log,
                                                            std::vector<std::string>& made) {
  for (const std::string& p : pkgs) {
    system::Output listed = op->out("dpkg", {"-L", p});
    if (!listed.err) continue;
    for (std::string_view line : base::Lines(listed.text)) {
      std::string path(base::TrimSpace(line));
      if (!isUnitFile(path)) continue;
      std::string name = path.substr(path.rfind('/') + 1);
      std::string copy = paths.UnitDir + "/" + name;
      struct stat info {};
      // lstat also sees a dangling symlink, so an existing override or mask is left alone. Being
      // absent from made, it is not deleted by a rollback either.
      if (::lstat(copy.c_str(), &info) == 0) continue;
      auto text = base::ReadFile(path);
      if (!text) continue;
      base::Ignore(base::MkdirAll(paths.UnitDir, 0755));
      if (auto w = base::WriteFileAtomic(copy, *text, 0644); !w) {
        return base::Err(w.error().Wrap("copy " + path));
      }
      migLog(log, "==> captured unit " + name);
      made.push_back(copy);
    }
  }
  return made;
}

base::Result<void> Engine::installAlts(const std::vector<AltBin>& alts, base::Writer& log) {
  for (const AltBin& a : alts) {
    struct stat info {};
    // update-alternatives does not replace a real file with its link, so such a file is removed
    // first. An existing symlink stays for it to manage.
    if (::lstat(a.Link.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) ::unlink(a.Link.c_str());
    auto r = op->run(log, "update-alternatives",
                     {"--install", a.Link, a.Name, a.Target, std::to_string(a.Prio)});
    if (!r) return base::Err(r.error().Wrap("alternatives " + a.Name));
  }
  return {};
}

base::Result<void> Engine::freeze(std::string_view key, const std::vector<std::string>& pkgs,
                                  base::Writer& log) {
  TRY(base::MkdirAll(paths.PrefsDir, 0755));
  TRY(base::WriteFileAtomic(freezePath(key), freezeBody(pkgs), 0644));
  migLog(log, "==> pinned distro packages out of apt (" + joinWith(pkgs, ", ") + ")");
  return {};
}

base::Result<void> Engine::waitActive(const std::string& unit, base::Writer& log) {
  base::NullWriter quiet;
  // Clears an earlier failed state and its start-limit count. The result does not matter, since
  // the loop judges the unit itself.
  base::Ignore(op->run(quiet, "systemctl", {"reset-failed", unit}));
  // 30 tries with 500 ms between them give a unit about 15 seconds, plus the time systemctl takes.
  for (int i = 0; i < 30; ++i) {
    if (isActive(unit)) return {};
    pause(std::chrono::milliseconds(500));
  }
  (void)log;
  return base::Err("{} did not become active", unit);
}

// Checks the units one after another, each for at least 3 seconds. A unit that crashes and is
// restarted can look active at both looks, but its MainPID gives it away, for instance 812 and
// then 845.
base::Result<void> Engine::assertStable(const std::vector<std::string>& units, base::Writer& log) {
  for (const std::string& u : units) {
    TRY(waitActive(u, log));
    int64_t first = mainPID(u);
    pause(std::chrono::seconds(3));
    if (!isActive(u)) return base::Err("{} stopped right after start", u);
    int64_t second = mainPID(u);
    // 0 means no main process is known, as with a unit that only runs a command and exits, so such
    // a unit is judged by its active state alone.
    if (first != 0 && second != 0 && first != second) {
      return base::Err("{} is restart-looping (MainPID {}→{})", u, first, second);
    }
  }
  return {};
}

// Shared by migration, update and update rollback. The order matters: systemd rereads the unit
// files, the wiring is put in place, services restart, and only then are stability and health
// judged. The first failure ends it, and unset hooks are skipped.
base::Result<void> Engine::bringUp(base::Writer& log, const Stack& st) {
  base::Ignore(op->run(log, "systemctl", {"daemon-reload"}));
  if (st.PostWire) {
    if (auto r = st.PostWire(log); !r)
      return base::Err(r.error().Wrap("post-install wiring failed"));
  }
  if (st.Restart) {
    if (auto r = st.Restart(log); !r) return base::Err(r.error().Wrap("service restart failed"));
  }
  if (auto r = assertStable(st.Units, log); !r) {
    return base::Err(r.error().Wrap("service did not come up cleanly"));
  }
  if (st.Verify) {
    if (auto r = st.Verify(log); !r) return base::Err(r.error().Wrap("health check failed"));
  }
  return {};
}

void Engine::cleanupOrphans(base::Writer& log) {
  system::Output sim = op->out("apt-get", {"-s", "autoremove"});
  if (!sim.err) {
    migLog(log,
           "!! autoremove simulation failed, skipping orphan cleanup: " + firstLines(sim.text, 3));
    return;
  }
  // No filters, so these are all the packages autoremove would take.
  std::vector<std::string> orphans = parseRemovals(sim.text, {}, {});
  if (orphans.empty()) return;
  for (const std::string& o : orphans) {
    // Autoremove takes its whole list or nothing, so a single own or panel package in it cancels
    // the cleanup.
    if (o.starts_with("brelvane-") || o.starts_with("panel-")) {
      migLog(log, fmt::format("!! autoremove would drop {} — skipping orphan cleanup to be safe",
                              base::Quote(o)));
      return;
    }
  }
  migLog(log, fmt::format("==> reclaiming {} orphaned package(s): {}", orphans.size(),
                          joinWith(orphans, " ")));
  if (auto r = op->shell(log,
                         "env DEBIAN_FRONTEND=noninteractive apt-get "
                         "-o=DPkg::Lock::Timeout=300 autoremove -y");
      !r) {
    migLog(log, "!! orphan cleanup failed (non-fatal): " + r.error().message());
  }
}

// Undoes a migration step by step and always returns an error, whose text says whether the host is
// back on the distro packages or needs manual repair. A failed step is collected in repairs and
// the later ones still run, to restore as much as possible.
base::Error Engine::rollback(const std::map<std::string, std::string>& removed,
                             const std::vector<std::string>& captured, std::string_view reason,
                             const Stack& st, base::Writer& log) {
  migLog(log, fmt::format("!! {} — rolling back {} to the distro packages", reason, st.Title));
  std::vector<std::string> repairs;
  base::NullWriter quiet;
  // Alternatives and pin go before the reinstall: at priority -1 apt would not choose the distro
  // packages to satisfy a dependency.
  for (const AltBin& a : st.Alts)
    base::Ignore(op->run(quiet, "update-alternatives", {"--remove", a.Name, a.Target}));
  ::unlink(freezePath(st.Key).c_str());
  std::vector<std::string> pins = snapshotPins(removed);
  if (!pins.empty()) {
    if (auto r = op->shell(log, aptInstallCmd(pins)); !r) {
      repairs.push_back("reinstalling " + joinWith(pins, " ") + " failed: " + r.error().message());
    }
  }
  // The copies must be gone before daemon-reload, so that systemd reads the units of the
  // reinstalled packages instead.
  for (const std::string& c : captured) ::unlink(c.c_str());
  base::Ignore(op->run(quiet, "systemctl", {"daemon-reload"}));
  if (st.Unwire) {
    if (auto r = st.Unwire(log); !r) repairs.push_back(r.error().Wrap("unwiring").message());
  }
  // What dpkg has now, not what apt said.
  std::map<std::string, std::string> now = pkgVersions([&] {
    std::vector<std::string> names;
    for (const auto& [name, version] : removed) names.push_back(name);
    return names;
  }());
  for (const auto& [name, version] : removed) {
    auto it = now.find(name);
    // Both tests are needed: dpkg-query still reports a version for a package that was removed but
    // left its configuration files behind.
    if (it == now.end() || !pkgInstalled(name)) {
      repairs.push_back(name + " " + version + " is not installed");
    } else if (it->second != version) {
      repairs.push_back(name + " is at " + it->second + ", not " + version);
    }
  }
  // The old stack is checked as a migration checks the new one.
  if (st.Restart) {
    if (auto r = st.Restart(log); !r) repairs.push_back(r.error().Wrap("restart").message());
  } else {
    for (const std::string& u : st.Units) base::Ignore(op->run(quiet, "systemctl", {"restart", u}));
  }
  // Waiting for stability and the health check only make sense when nothing failed so far;
  // otherwise the result is already known to be incomplete.
  if (repairs.empty()) {
    if (auto r = assertStable(st.Units, log); !r) repairs.push_back(r.error().message());
  }
  if (repairs.empty() && st.Verify) {
    if (auto r = st.Verify(log); !r) repairs.push_back(r.error().Wrap("health check").message());
  }
  base::Ignore(store.Delete(kKind, st.Key));
  if (!repairs.empty()) {
    for (const std::string& r : repairs) migLog(log, "!! rollback: " + r);
    return base::Error(fmt::format(
        "migration of {} failed ({}) — rollback incomplete — the host needs manual repair: {}",
        st.Title, reason, joinWith(repairs, "; ")));
  }
  return base::Error(fmt::format("migration of {} failed ({}) — rolled back to distro packages",
                                 st.Title, reason));
}

base::Result<void> Engine::Migrate(base::Writer& log, const Stack& st) {
  // std::mutex is not recursive, so a hook of the stack that called Migrate, UpdateStacks or
  // Unfreeze would block forever.
  std::scoped_lock lock(packageMu);
  // "mixed" does not stop here: a host with both package sets goes through the migration again.
  if (State(st).Provider == "brelvane") {
    migLog(log, fmt::format("==> {} is already on brelvane-* — nothing to do", st.Title));
    return {};
  }
  TRY(checkPkgNames(st.DistroPkgs));
  TRY(checkPkgNames(st.BrelvanePkgs));
  migLog(log, fmt::format("==> migrating {}: distro → brelvane-*", st.Title));
  // A failed refresh is not fatal, because preflight then tests whether the packages can really be
  // had.
  base::Ignore(op->shell(log, "apt-get -o=DPkg::Lock::Timeout=300 update"));
  std::vector<std::string> removals = TRY(preflight(log, st));
  // Every package the install removes, the stack's own and those that go with them (the
  // modules of a web server), is recorded with its version and kept for the rollback.
  std::vector<std::string> toKeep = installedSubset(st.DistroPkgs);
  for (const std::string& p : removals) {
    if (std::find(toKeep.begin(), toKeep.end(), p) == toKeep.end()) toKeep.push_back(p);
  }
  // The list now holds names taken from apt's output, so it is checked again before it reaches a
  // shell line. A name such as "libfoo:i386" ends the migration here, with nothing changed yet.
  TRY(checkPkgNames(toKeep));
  std::map<std::string, std::string> removed = pkgVersions(toKeep);
  for (const auto& [name, version] : removed) {
    if (!plainVersion(version)) {
      return base::Err("cannot guarantee rollback: {} has the version {}", name,
                       base::Quote(version));
    }
  }
  if (auto r = precacheDebs(toKeep, log); !r) {
    return base::Err(r.error().Wrap("cannot guarantee rollback"));
  }

  base::NullWriter quiet;
  // From here on services are down, so errors go through fail instead of returning directly.
  for (const std::string& u : st.Units) base::Ignore(op->run(quiet, "systemctl", {"stop", u}));
  std::vector<std::string> captured;
  // Captures by reference, so a rollback sees the unit copies made up to the moment of failure.
  auto fail = [&](const std::string& reason) -> base::Result<void> {
    return tl::unexpected(rollback(removed, captured, reason, st, log));
  };
  if (!st.DropIn) {
    if (auto r = captureUnits(st.DistroPkgs, log, captured); !r) {
      return fail("unit capture failed: " + r.error().message());
    }
  }
  base::Result<void> installed;
  {
    // The block limits the guard to the apt run. It must be gone before bringUp, which starts the
    // services itself.
    system::ServiceStartGuard guard(log, paths.PolicyRcD);
    installed = op->shell(log, aptInstallCmd(st.BrelvanePkgs));
  }
  if (!installed) return fail("installing brelvane packages failed");
  if (auto r = installAlts(st.Alts, log); !r) {
    return fail("update-alternatives failed: " + r.error().message());
  }
  if (auto r = freeze(st.Key, st.DistroPkgs, log); !r) {
    return fail("pinning distro packages failed: " + r.error().message());
  }
  if (auto r = bringUp(log, st); !r) return fail(r.error().message());
  // Comes after the health check, so orphans are removed only once the new stack works, and a
  // failure here does not undo it.
  cleanupOrphans(log);

  Record rec;
  rec.Key = st.Key;
  rec.BrelvanePkgs = st.BrelvanePkgs;
  rec.FrozenPkgs = st.DistroPkgs;
  rec.CapturedUnits = captured;
  for (const AltBin& a : st.Alts) rec.AltNames.push_back(a.Name);
  rec.MigratedAt = base::Time::Now().UTC();
  // The stack already runs on the new packages, so a record or ledger entry that cannot be saved
  // is only logged.
  if (auto r = state::Save(store, kKind, st.Key, rec); !r) {
    migLog(log, "!! migrated OK but recording state failed: " + r.error().message());
  }
  // The uninstall reverses what the ledger names: the own packages, the pin and the units kept.
  ledger::Entry e;
  e.Component = "stack-" + st.Key;
  e.Title = st.Title + " (brelvane-* packages)";
  e.Packages = st.BrelvanePkgs;
  e.Files = captured;
  e.Files.push_back(freezePath(st.Key));
  if (auto r = ledger::Record(e); !r) {
    migLog(log, "!! migrated OK but recording the install ledger failed: " + r.error().message());
  }
  migLog(log,
         fmt::format("==> {} is now served by brelvane-* (distro packages removed + pinned out)",
                     st.Title));
  return {};
}

// Packages without a version are left out, so the result can be smaller than the input; rollback
// reads a missing name as not installed.
std::map<std::string, std::string> Engine::pkgVersions(const std::vector<std::string>& pkgs) const {
  std::map<std::string, std::string> out;
  for (const std::string& p : pkgs) {
    system::Output o = op->out("dpkg-query", {"-W", "-f=${Version}", p});
    std::string v(base::TrimSpace(o.text));
    if (o.err && !v.empty()) out[p] = v;
  }
  return out;
}

// Returns nullopt when everything is back. It brings up every stack even after one fails, so the
// error lists all that need attention.
std::optional<base::Error> Engine::rollbackUpdate(
    const std::map<std::string, std::string>& snapshot, const std::vector<Stack>& stacks,
    base::Writer& log) {
  std::vector<std::string> repairs;
  std::vector<std::string> pins = snapshotPins(snapshot);
  if (!pins.empty()) {
    migLog(log, "==> rolling back: " + joinWith(pins, " "));
    if (auto r = op->shell(log, aptDowngradeCmd(pins)); !r) repairs.push_back(r.error().message());
  }
  // The versions put back are checked as the update's were.
  for (const Stack& st : stacks) {
    if (auto r = bringUp(log, st); !r) repairs.push_back(st.Title + ": " + r.error().message());
  }
  if (repairs.empty()) return std::nullopt;
  return base::Error(joinWith(repairs, "; "));
}

base::Result<void> Engine::UpdateStacks(const std::vector<Stack>& stacks,
                                        const std::vector<std::string>& packages,
                                        base::Writer& log) {
  std::scoped_lock lock(packageMu);
  if (packages.empty()) return {};
  TRY(checkPkgNames(packages));
  std::vector<std::string> snap = packages;
  // Recorded along with the requested packages because an update may pull it forward too. If it is
  // not installed, pkgVersions leaves it out, and a duplicate name collapses in the map.
  snap.push_back("brelvane-openssl");
  std::map<std::string, std::string> snapshot = pkgVersions(snap);
  for (auto it = snapshot.begin(); it != snapshot.end();) {
    // erase returns the next iterator, which keeps the loop valid while entries that cannot go
    // into a shell line are dropped.
    it = plainVersion(it->second) ? std::next(it) : snapshot.erase(it);
  }
  migLog(log, "==> updating " + joinWith(packages, " "));
  base::Ignore(op->shell(log, "apt-get -o=DPkg::Lock::Timeout=300 update"));

  // The versions to return to are downloaded before anything changes, so that a rollback needs
  // no registry that may no longer serve them.
  std::vector<std::string> pins = snapshotPins(snapshot);
  if (!pins.empty()) {
    migLog(log, "==> caching the installed versions for rollback");
    base::Ignore(op->shell(log,
                           "env DEBIAN_FRONTEND=noninteractive apt-get "
                           "-o=DPkg::Lock::Timeout=300 install -d -y --reinstall "
                           "--allow-downgrades " +
                               joinWith(pins, " ")));
    std::vector<std::string> missing;
    for (const auto& [name, version] : snapshot) {
      // Compares against the version in the snapshot rather than asking dpkg again, since that is
      // the one the downgrade will request.
      if (!debCachedVersion(name, version)) missing.push_back(name);
    }
    if (!missing.empty()) {
      return base::Err(
          "cannot guarantee rollback: no cached .deb for {} (rollback could not "
          "reinstall it)",
          joinWith(missing, ", "));
    }
  }

  if (auto r = op->shell(log, aptInstallCmd(packages)); !r) {
    return base::Err(r.error().Wrap("upgrading brelvane packages failed"));
  }
  for (const Stack& st : stacks) {
    auto up = bringUp(log, st);
    if (up) continue;
    // The packages were upgraded together, so the first stack that fails takes all of them back,
    // including stacks that had already come up.
    std::optional<base::Error> downgrade = rollbackUpdate(snapshot, stacks, log);
    if (downgrade) {
      return base::Err(
          "{} did not come up after the update: {} — rollback incomplete — the host needs manual "
          "repair: {}",
          st.Title, up.error().message(), downgrade->message());
    }
    return base::Err(
        "{} did not come up after the update: {} — rolled back to the previous version", st.Title,
        up.error().message());
  }
  migLog(log, "==> update complete");
  return {};
}

base::Result<void> Engine::Unfreeze(base::Writer& log, const Stack& st) {
  std::scoped_lock lock(packageMu);
  std::string pin = freezePath(st.Key);
  // A missing pin file counts as success, so unfreezing twice does no harm.
  if (::unlink(pin.c_str()) != 0 && errno != ENOENT) {
    return base::Err(base::ErrnoError("remove " + pin));
  }
  migLog(log,
         fmt::format("==> {}: distro packages unpinned (apt may install them again)", st.Title));
  if (std::optional<Record> rec = LoadRecord(st.Key)) {
    // Only the list of pinned packages is emptied; the rest of the record still says that the
    // stack was migrated.
    rec->FrozenPkgs.clear();
    base::Ignore(state::Save(store, kKind, st.Key, *rec));
  }
  return {};
}

}  // namespace panel::stackmig
