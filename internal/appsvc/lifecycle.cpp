// The lifecycle of a site's application service.

#include "internal/appsvc/lifecycle.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/jail/cage.h"
#include "internal/reconcile/reconcile.h"
#include "internal/system/remove_tree.h"
#include "internal/system/system.h"

namespace panel::appsvc {

namespace {

bool validUser(std::string_view u) {
  if (u.empty() || u.size() > 32) return false;
  for (size_t i = 0; i < u.size(); ++i) {
    char c = u[i];
    bool ok = (c >= 'a' && c <= 'z') || c == '_' || (i > 0 && ((c >= '0' && c <= '9') || c == '-'));
    if (!ok) return false;
  }
  return true;
}

bool validID(std::string_view id) {
  if (id.empty() || id.size() > 200 || id.front() == '.' || id.front() == '-') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return id.find("..") == std::string_view::npos;
}

std::string sockFixName(std::string_view owner, std::string_view suffix) {
  return fmt::format("panel-appsock-{}.{}", owner, suffix);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The owner's commands and service run in the owner's cage when the account lives in one.
void setCage(Spec& s, std::string_view user, const Owner& owner) {
  if (!owner.Jailed) return;
  s.Jail = true;
  s.JailRoot = owner.JailRoot.empty() ? jail::Root(user) : owner.JailRoot;
}

}  // namespace

Lifecycle::Lifecycle(LifecycleDeps deps) : d(std::move(deps)) {
  if (!d.SetupCage) d.SetupCage = jail::SetupApp;
}

std::string AppVenvDir(std::string_view home, std::string_view id) {
  return fmt::format("{}/python-envs/{}", home, id);
}

base::Result<void> checkAppNames(std::string_view user, std::string_view id) {
  if (!validUser(user)) return base::Err("invalid owner name {}", user);
  if (!validID(id)) return base::Err("invalid site identifier {}", id);
  return {};
}

std::pair<Spec, std::string> Lifecycle::appSpec(const model::Site& site, const Owner& owner) const {
  const auto& a = site.App;
  std::string runtimeBin = fmt::format("{}/{}/{}/bin", d.RuntimesDir, a.Runtime, a.Series);
  Spec s;
  s.User = site.Owner;
  s.Home = owner.Home;
  s.Name = site.ID;
  s.Runtime = a.Runtime;
  s.Kind = a.Kind;
  s.Entry = a.Entry;
  s.WorkDir = site.Root;
  s.Workers = a.Workers;
  int64_t cap = d.MaxAppWorkers ? d.MaxAppWorkers(site.Owner) : 0;
  if (cap > 0 && s.Workers > cap) s.Workers = cap;
  s.BinDir = a.Runtime == "node" ? runtimeBin : AppVenvDir(owner.Home, site.ID) + "/bin";
  s.EnvFile = AppEnvFile(site.Owner, site.ID);
  setCage(s, site.Owner, owner);
  return {s, runtimeBin};
}

std::string Lifecycle::appEnvSig(const model::Site& site, const Owner& owner) const {
  auto manifest = ReadSiteFile(owner.Home, site.Root, ManifestName(site.App.Runtime));
  return EnvSig(site.App, manifest ? *manifest : std::string());
}

base::Result<void> Lifecycle::reconcileAppEnv(model::Site& site, const std::string& runtimeBin,
                                              bool force, base::Writer& log,
                                              const Spec& spec) const {
  Owner owner{.Home = spec.Home};
  std::string sig = appEnvSig(site, owner);
  bool envExists = spec.Runtime == "node" ? base::IsDir(spec.WorkDir + "/node_modules")
                                          : base::IsDir(spec.BinDir);
  const std::string& stored = site.App.EnvSig;
  if (force || !envExists || (!stored.empty() && stored != sig)) {
    TRY(PrepareEnv(runtimeBin, site.App.Deps, log, spec));
  }
  if (stored != sig) {
    if (d.PersistEnvSig) d.PersistEnvSig(site.ID, sig);
    site.App.EnvSig = sig;
  }
  return {};
}

base::Result<void> Lifecycle::runAppDeploy(const model::Site& site, base::Writer& log,
                                           const Spec& spec) const {
  if (site.App.DeployCmds.empty()) return {};
  return RunDeploy(site.App.DeployCmds, DeployEnv(site.App.EnvVars), log, spec);
}

base::Result<void> Lifecycle::appApply(model::Site& site, bool force, base::Writer& log) const {
  TRY(checkAppNames(site.Owner, site.ID));
  Owner owner = TRY(d.OwnerOf(site.Owner));
  auto [spec, runtimeBin] = appSpec(site, owner);
  if (!base::IsDir(runtimeBin)) {
    return base::Err("{} {} is not installed — install it under Web Stack → Applications",
                     site.App.Runtime, site.App.Series);
  }
  TRY(CheckUnitText(spec));
  if (spec.Jail) TRY(d.SetupCage(site.Owner, d.RuntimesDir, log));
  TRY(WriteAppEnv(spec.EnvFile, site.App.EnvVars));
  TRY(reconcileAppEnv(site, runtimeBin, force, log, spec));
  TRY(runAppDeploy(site, log, spec));
  TRY(Apply(log, spec));
  // The socket group is fixed once the application answers: its socket then exists, and a path
  // unit passes over a socket created while the fix-up it triggered was still running.
  auto up = appHealthCheck(log, spec);
  ensureAppSockFix(site.Owner, log);
  if (!up) return up;
  base::Ignore(log.Write("==> application is up\n"));
  return {};
}

bool socketServes(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  auto waitFor = [&](short events, std::chrono::milliseconds most) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left > most) left = most;
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n;
    while ((n = ::poll(&p, 1, int(left.count()))) < 0 && errno == EINTR) {
    }
    return n > 0 && (p.revents & (events | POLLHUP | POLLERR));
  };
  bool ok = false;
  do {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno != EINPROGRESS && errno != EAGAIN) break;
      if (!waitFor(POLLOUT, std::chrono::seconds(2))) break;
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) break;
    }
    std::string req = "GET / HTTP/1.1\r\nHost: app\r\nConnection: close\r\n\r\n";
    size_t sent = 0;
    while (sent < req.size()) {
      ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += size_t(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!waitFor(POLLOUT, std::chrono::seconds(3))) break;
      } else {
        break;
      }
    }
    if (sent < req.size()) break;
    std::string got;
    while (got.size() < 5 && waitFor(POLLIN, std::chrono::seconds(3))) {
      char buf[256];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, size_t(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
    ok = got.starts_with("HTTP/");
  } while (false);
  ::close(fd);
  return ok;
}

std::string lastLines(std::string_view text, size_t n) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (n == 0) return "";
  size_t start = text.size(), seen = 0;
  while (start > 0) {
    size_t nl = text.rfind('\n', start - 1);
    if (nl == std::string_view::npos) return std::string(text);
    if (++seen == n) return std::string(text.substr(nl + 1));
    start = nl;
  }
  return std::string(text);
}

base::Result<void> Lifecycle::appHealthCheck(base::Writer& log, const Spec& spec) const {
  std::string sock = spec.Socket();
  for (int i = 0; i < d.HealthRounds; ++i) {
    std::this_thread::sleep_for(d.HealthEvery);
    Status st = GetStatus(spec.User, spec.Name);
    if (exists(sock) && socketServes(sock)) return {};
    if (st.SubState == "failed" || st.Restarts > 2) break;
  }
  std::string unit = UnitName(spec.User, spec.Name);
  auto journal = system::RunOutputFull("journalctl", {"-u", unit, "--no-pager", "-n", "12"});
  base::NullWriter discard;
  base::Ignore(Control(spec.User, spec.Name, "stop", discard));
  (void)system::RunOutputFull("systemctl", {"reset-failed", unit});
  // The application's own last lines are problem lines of the job log too, which every view of
  // a failed job shows its owner (the lines of a multi-line error are not).
  std::string recent = lastLines(journal.text, 12);
  if (!base::TrimSpace(recent).empty()) {
    std::string lines;
    for (std::string_view rest = recent; !rest.empty();) {
      size_t nl = rest.find('\n');
      lines += "!! " + std::string(rest.substr(0, nl)) + "\n";
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    base::Ignore(
        log.Write("!! the application started but isn't serving; its last log lines:\n" + lines));
  }
  return base::Err(
      "the application started but isn't serving — fix it and Apply again. Recent log:\n{}",
      recent);
}

std::string SockFixService(std::string_view owner, std::string_view fixer) {
  return fmt::format(
      "# Generated by Brelvane Panel. DO NOT EDIT.\n"
      "[Unit]\n"
      "Description=Set app socket group for {0}\n"
      "[Service]\n"
      "Type=oneshot\n"
      "ExecStart={1} -fix-app-sockets {2}\n",
      owner, fixer, SockDir(owner));
}

std::string SockFixPath(std::string_view owner) {
  return fmt::format(
      "# Generated by Brelvane Panel. DO NOT EDIT.\n"
      "[Unit]\n"
      "Description=Watch app sockets for {0}\n"
      "[Path]\n"
      "PathModified={1}\n"
      "Unit={2}\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      owner, SockDir(owner), sockFixName(owner, "service"));
}

base::Result<int> FixSockets(const std::string& dir, int64_t gid) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return base::Err(base::ErrnoError("open " + dir));
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return base::Err(base::ErrnoError("read " + dir));
  }
  int changed = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() <= 5 || !name.ends_with(".sock")) continue;
    int fd = ::openat(::dirfd(d), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) {
      // The handle names this very socket: /proc/self/fd/N leads to it and nowhere else.
      std::string self = fmt::format("/proc/self/fd/{}", fd);
      bool ok = ::fchownat(fd, "", uid_t(-1), gid_t(gid), AT_EMPTY_PATH) == 0;
      ok = ::chmod(self.c_str(), 0660) == 0 && ok;
      if (ok) ++changed;
    }
    ::close(fd);
  }
  ::closedir(d);
  return changed;
}

void Lifecycle::ensureAppSockFix(std::string_view owner, base::Writer& log) const {
  ensureSockFix(owner, log, true);
}

void Lifecycle::ensureSockFix(std::string_view owner, base::Writer& log, bool always) const {
  std::string service = sockFixName(owner, "service"), path = sockFixName(owner, "path");
  reconcile::Artifact units[] = {
      {fmt::format("{}/{}", kUnitDir, service), 0644, SockFixService(owner, d.FixerProgram)},
      {fmt::format("{}/{}", kUnitDir, path), 0644, SockFixPath(owner)},
  };
  bool changed = false;
  for (const auto& u : units) {
    auto r = u.Apply();
    changed = changed || (r && *r);
  }
  if (!changed && !always) return;
  if (changed) base::Ignore(system::RunStream(log, "systemctl", {"daemon-reload"}));
  system::EnableIfNeeded(log, {path});
  base::Ignore(system::RunStream(log, "systemctl", {"start", path}));
  base::Ignore(system::RunStream(log, "systemctl", {"start", service}));
}

void Lifecycle::reconcileAppUnits() const {
  if (!d.ListSites) return;
  std::set<std::string> owners;
  base::NullWriter discard;
  for (const auto& site : d.ListSites()) {
    if (!site.IsApp()) continue;
    if (!checkAppNames(site.Owner, site.ID)) continue;
    if (owners.insert(site.Owner).second) ensureSockFix(site.Owner, discard, false);
    auto owner = d.OwnerOf(site.Owner);
    if (!owner) continue;
    auto [spec, runtimeBin] = appSpec(site, *owner);
    auto r = RefreshUnit(discard, spec);
    if (!r) {
      if (d.Logf)
        d.Logf(fmt::format("reconcileAppUnits: {}: {}", site.Domain, r.error().message()));
    } else if (*r && d.Logf) {
      d.Logf(fmt::format("reconcileAppUnits: refreshed unit for {}", site.Domain));
    }
  }
}

void Lifecycle::appRemove(const model::Site& site, base::Writer& log) const {
  if (!checkAppNames(site.Owner, site.ID)) return;
  Remove(site.Owner, site.ID, log);
  auto owner = d.OwnerOf(site.Owner);
  if (!owner) return;
  std::string envs = owner->Home + "/python-envs";
  int home = ::open(owner->Home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (home >= 0) {
    int dir = ::openat(home, "python-envs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (dir >= 0 && ::fstat(dir, &st) == 0)
      base::Ignore(system::RemoveTreeAt(dir, site.ID, envs + "/" + site.ID, st.st_dev, {}));
    if (dir >= 0) ::close(dir);
    ::close(home);
  }
  ::unlink(AppEnvFile(site.Owner, site.ID).c_str());
}

base::Result<void> Lifecycle::staticBuild(const model::Site& site, base::Writer& log) const {
  if (!site.IsStaticBuild()) return {};
  if (!d.NodeOn || !d.NodeOn()) {
    return base::Err(
        "the Node runtime is disabled — an administrator must enable it to build "
        "this site");
  }
  if (!d.NodeAllowed || !d.NodeAllowed(site.Owner)) {
    return base::Err("this account's plan no longer allows Node builds — ask the administrator");
  }
  std::string series = site.Build.Series;
  if (series.empty() && d.FirstNodeSeries) series = d.FirstNodeSeries();
  std::string bin = fmt::format("{}/node/{}/bin", d.RuntimesDir, series);
  if (series.empty() || !base::IsDir(bin)) {
    return base::Err("Node {} is not installed — add it under Web Stack → Applications", series);
  }
  if (!validUser(site.Owner)) return base::Err("invalid owner name {}", site.Owner);
  Owner owner = TRY(d.OwnerOf(site.Owner));
  Spec spec;
  spec.User = site.Owner;
  spec.Home = owner.Home;
  spec.WorkDir = site.Root;
  spec.BinDir = bin;
  // A caged owner builds inside the cage, where the runtimes are bound at the same path.
  setCage(spec, site.Owner, owner);
  if (spec.Jail) TRY(d.SetupCage(site.Owner, d.RuntimesDir, log));
  std::vector<std::string> cmds;
  if (!base::TrimSpace(site.Build.Install).empty()) cmds.push_back(site.Build.Install);
  cmds.push_back(site.Build.Command);
  TRY(RunDeploy(cmds, DeployEnv(site.Build.EnvVars), log, spec));
  std::string served = site.ServedRoot();
  if (!exists(served + "/index.html")) {
    base::Ignore(
        log.Write(fmt::format("!! note: no index.html found in {} — check that the Output "
                              "directory matches your build tool's output\n",
                              served)));
  }
  if (d.StampBuilt) d.StampBuilt(site.ID);
  base::Ignore(log.Write("==> build complete\n"));
  return {};
}

void Lifecycle::reapplyOwnerApps(std::string_view owner, base::Writer& log) const {
  if (!d.ListSites) return;
  for (auto site : d.ListSites()) {
    if (site.Owner != owner || !site.IsApp()) continue;
    base::Ignore(log.Write(fmt::format("==> re-applying application {}\n", site.Domain)));
    auto r = appApply(site, false, log);
    if (!r) base::Ignore(log.Write(fmt::format("!! {}: {}\n", site.Domain, r.error().message())));
  }
}

}  // namespace panel::appsvc
