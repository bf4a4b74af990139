#include "internal/webrender/apply.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/go_format.h"
#include "internal/base/strings.h"
#include "internal/job/job.h"
#include "internal/netports/netports.h"
#include "internal/site/dirs.h"
#include "internal/site/names.h"
#include "internal/system/admin.h"
#include "internal/system/system.h"
#include "internal/webrender/check.h"
#include "internal/webrender/defaults.h"
#include "internal/webrender/haproxy.h"
#include "internal/webrender/traefik.h"
#include "internal/webrender/vhost.h"
#include "internal/webstack/detect.h"

namespace panel::webrender {
namespace {

constexpr std::string_view kSuspendedDir = "/var/lib/panel/web";
constexpr std::string_view kAcmeDir = "/var/lib/panel/acme/.well-known/acme-challenge";
constexpr std::string_view kPortsConf = "/etc/apache2/ports.conf";
constexpr std::string_view kApacheSites = "/etc/apache2/sites-enabled/zz-panel-sites.conf";
constexpr std::string_view kApacheDefault = "/etc/apache2/sites-enabled/00-panel-default.conf";
constexpr std::string_view kApacheStockDefault = "/etc/apache2/sites-enabled/000-default.conf";
constexpr std::string_view kNginxLogFormat = "/etc/nginx/conf.d/00-panel-logformat.conf";
constexpr std::string_view kNginxSites = "/etc/nginx/conf.d/panel-sites.conf";
constexpr std::string_view kNginxDefault = "/etc/nginx/conf.d/00-panel-default.conf";
constexpr std::string_view kNginxStockDefault = "/etc/nginx/sites-enabled/default";
constexpr std::string_view kHAProxyCfg = "/etc/haproxy/haproxy.cfg";
constexpr std::string_view kTraefikStatic = "/etc/traefik/traefik.yml";
constexpr std::string_view kTraefikBackup = "/etc/traefik/traefik.yml.panel-bak";
constexpr std::string_view kTraefikBackend = "/etc/traefik/dynamic/_backend.yml";
constexpr std::string_view kTraefikDefault = "/etc/traefik/dynamic/00-default.yml";
constexpr std::string_view kTraefikWebmail = "/etc/traefik/dynamic/00-webmail.yml";
constexpr std::string_view kTraefikDashboard = "/etc/traefik/dynamic/00-dashboard.yml";
constexpr std::string_view kTraefikUnit = "/etc/systemd/system/traefik.service";
// Polls (0.5 s apart on the host) that Traefik must stay up after its start: more than its
// unit's RestartSec of 2 s, so that a crash loop shows as a restart or as not active.
constexpr int kTraefikSettlePolls = 6;

void logTo(base::Writer& w, std::string_view text) { base::Ignore(w.Write(text)); }

std::string parentDir(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// What a path held before the apply touched it.
struct Saved {
  enum Kind { kMissing, kFile, kLink } kind = kMissing;
  std::string path;
  std::string data;  // content, or the link's target
  mode_t mode = 0;
};

// Every file the apply writes or removes, as it was before, so that a failed apply can put all
// of them back.
class Journal {
 public:
  void Remember(const std::string& path) {
    if (!seen.insert(path).second) return;
    Saved s;
    s.path = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      entries.push_back(std::move(s));
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      s.kind = Saved::kLink;
      s.data = std::filesystem::read_symlink(path, ec).string();
    } else {
      auto text = base::ReadFile(path);
      s.kind = Saved::kFile;
      s.data = text ? *text : "";
      s.mode = st.st_mode & 07777;
    }
    entries.push_back(std::move(s));
  }

  bool Empty() const { return entries.empty(); }
  size_t Size() const { return entries.size(); }

  void Restore(base::Writer& log) {
    base::AtomicBatch restored;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      const Saved& s = *it;
      switch (s.kind) {
        case Saved::kMissing:
          ::unlink(s.path.c_str());
          break;
        case Saved::kFile:
          if (auto r = restored.Stage(s.path, s.data, s.mode); !r) {
            logTo(log, fmt::format("!! restore {}: {}\n", s.path, r.error().message()));
          }
          break;
        case Saved::kLink:
          ::unlink(s.path.c_str());
          if (::symlink(s.data.c_str(), s.path.c_str()) != 0) {
            logTo(log, fmt::format("!! restore link {}: {}\n", s.path, std::strerror(errno)));
          }
          break;
      }
    }
    if (auto r = restored.Commit(); !r)
      logTo(log, fmt::format("!! restore: {}\n", r.error().message()));
  }

 private:
  std::vector<Saved> entries;
  std::set<std::string> seen;
};

bool readableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

// Reads a file without following a link in its last element; missing is empty.
base::Result<std::string> readNoFollow(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return base::Err(base::ErrnoError("open " + path));
  }
  std::string out;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The pid file of each server's main process, where Debian's units keep it.
std::string pidFileOf(const std::string& unit) {
  if (unit == "nginx") return "/run/nginx.pid";
  if (unit == "apache2") return "/run/apache2/apache2.pid";
  if (unit == "haproxy") return "/run/haproxy.pid";
  return "";
}

// Whether a plain HTTP request to 127.0.0.1:port gets an HTTP answer within a second.
bool answersHTTP(int64_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto wait = [&](short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 1000) == 1 && (p.revents & events) != 0;
  };
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ||
      (errno == EINPROGRESS && wait(POLLOUT))) {
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    static constexpr std::string_view req = "HEAD / HTTP/1.0\r\nHost: localhost\r\n\r\n";
    if (err == 0 && ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size()) &&
        wait(POLLIN)) {
      char buf[5];
      ok = ::recv(fd, buf, sizeof buf, MSG_WAITALL) == 5 && std::string_view(buf, 5) == "HTTP/";
    }
  }
  ::close(fd);
  return ok;
}

base::Result<void> hostServing(const std::string& unit, int64_t port,
                               std::chrono::system_clock::time_point since) {
  std::string pidFile = pidFileOf(unit);
  std::string missing = "not running";
  for (int i = 0; i < 100; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto text = base::ReadFile(pidFile);
    int pid = text ? std::atoi(text->c_str()) : 0;
    if (pid <= 0 || ::kill(pid, 0) != 0) {
      missing = "not running";
      continue;
    }
    // Apache writes its pid file again as each generation starts: until then the processes
    // that answer are those of the configuration before.
    struct stat st {};
    if (unit == "apache2" && ::stat(pidFile.c_str(), &st) == 0 &&
        std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                              std::chrono::nanoseconds(st.st_mtim.tv_nsec)) <
            since) {
      missing = "still on its previous configuration";
      continue;
    }
    if (!answersHTTP(port)) {
      missing = fmt::format("not answering on 127.0.0.1:{}", port);
      continue;
    }
    return {};
  }
  return base::Err("{}", missing);
}

class Applier {
 public:
  Applier(std::string variant, std::string front, std::string back, Options opt,
          const Commands& cmd)
      : variant(std::move(variant)),
        front(std::move(front)),
        back(std::move(back)),
        opt(std::move(opt)),
        cmd(cmd),
        log(*this->opt.Log) {}

  base::Result<void> Run(const std::vector<model::Site>& sites, const HomeLookup& homeOf,
                         const std::map<std::string, bool>& suspended,
                         const std::map<std::string, std::string>& jailed) {
    if (front.empty() && back.empty()) {
      logTo(log, "==> no web server installed; nothing to render\n");
      return {};
    }
    logTo(log, fmt::format("==> stack: frontend={} backend={}\n", base::Quote(orNone(front)),
                           base::Quote(orNone(back))));
    auto result = renderAndReload(sites, homeOf, suspended, jailed);
    if (!result) rollback();
    return result;
  }

 private:
  static std::string orNone(const std::string& s) { return s.empty() ? "none" : s; }

  base::Result<void> renderAndReload(const std::vector<model::Site>& sites,
                                     const HomeLookup& homeOf,
                                     const std::map<std::string, bool>& suspended,
                                     const std::map<std::string, std::string>& jailed) {
    openVarLibPanel();
    if (base::MkdirAll(std::string(kSuspendedDir), 0755)) {
      std::string page = opt.SuspendedHTML.empty() ? BuiltinSuspendedPage() : opt.SuspendedHTML;
      base::Ignore(put(std::string(kSuspendedDir) + "/suspended.html", 0644, page, false));
    }
    job::Stepf(log, "Rendering site configurations");
    // A site bound to the unspecified address listens on every address like any other.
    std::set<std::string> bound;
    for (const auto& s : sites) {
      if (s.BindIPs.empty()) continue;
      const std::string& ip = s.BindIPs.front();
      if (!ip.empty() && ip != "0.0.0.0" && ip != "::") bound.insert(ip);
    }
    opt.BoundIPs.assign(bound.begin(), bound.end());
    shared = SharedIPs(opt);
    confineHomes(sites, homeOf);
    staging = true;
    for (const auto& s : sites) TRY(renderSite(s, homeOf, suspended, jailed));
    staging = false;
    TRY_WRAP(siteFiles.Commit(), "write the site files");
    bool traefikChanged = TRY(baseWiring());
    TRY(writeDefaultSite());
    if (opt.BeforeReload) TRY(opt.BeforeReload(variant, front, back));
    return validateReload(traefikChanged);
  }

  // A record stored before the host's own names were reserved keeps them out of its vhost: the
  // site is left out when its domain is one, an alias that is one is dropped. False when left
  // out.
  bool dropReservedNames(model::Site& s) {
    model::Site domainOnly = s;
    domainOnly.Aliases.clear();
    if (auto ok = site::CheckReservedNames(domainOnly, opt.ReservedNames); !ok) {
      skip(s, ok.error().message());
      return false;
    }
    std::vector<std::string> kept;
    for (const auto& a : s.Aliases) {
      model::Site one = domainOnly;
      one.Aliases = {a};
      if (auto ok = site::CheckReservedNames(one, opt.ReservedNames); !ok) {
        logTo(log, fmt::format("!! {}: {}; not served\n", s.Domain, ok.error().message()));
        continue;
      }
      kept.push_back(a);
    }
    s.Aliases = std::move(kept);
    return true;
  }

  // Each owner's home once per apply, also homes made before the rule: the web servers' group
  // keeps only the ways to the owner's document roots.
  void confineHomes(const std::vector<model::Site>& sites, const HomeLookup& homeOf) {
    std::map<std::string, std::optional<Home>> homes;
    std::map<std::string, std::vector<std::string>> tops;
    std::set<std::string> wholeHome;  // a root is the home itself: all of it is served
    for (const auto& s : sites) {
      auto [it, fresh] = homes.try_emplace(s.Owner);
      if (fresh) {
        if (auto h = homeOf(s.Owner)) it->second = *h;
      }
      if (!it->second) continue;
      std::string root = base::CleanPath(s.ServedRoot());
      if (root == base::CleanPath(it->second->Dir)) wholeHome.insert(s.Owner);
      std::string top = site::WebTopOf(it->second->Dir, root);
      if (!top.empty()) tops[s.Owner].push_back(top);
    }
    for (const auto& [owner, home] : homes) {
      if (!home || wholeHome.count(owner)) continue;
      site::ConfineHomeToWebTree(home->Dir, home->UID, home->GID, tops[owner]);
    }
  }

  // The web servers' workers read the suspended page and the ACME tokens below
  // "/var/lib/panel", which other parts of the panel create 0750: they may pass through it
  // (search only, no listing), which opens nothing else, as its other entries keep their modes.
  void openVarLibPanel() {
    const char* dir = "/var/lib/panel";
    base::Ignore(base::MkdirAll(dir, 0755));
    struct stat st {};
    if (::stat(dir, &st) == 0 && !(st.st_mode & S_IXOTH)) {
      if (::chmod(dir, (st.st_mode & 07777) | S_IXOTH) == 0) {
        logTo(log, "==> /var/lib/panel: let the web servers pass through\n");
      }
    }
  }

  // Writes content to path when it differs (only the mode is corrected when just that
  // differs), journalling the old file first. Returns whether the content changed.
  base::Result<bool> put(const std::string& path, mode_t mode, std::string_view content,
                         bool journal = true) {
    struct stat st {};
    if (!siteFiles.Staged(path) && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      auto old = base::ReadFile(path);
      if (old && *old == content) {
        if ((st.st_mode & 07777) != mode) TRY_WRAP(base::Chmod(path, mode), "write {}", path);
        return false;
      }
    }
    if (journal) files.Remember(path);
    TRY_WRAP(base::MkdirAll(parentDir(path), 0755), "write {}", path);
    if (staging) {
      TRY_WRAP(siteFiles.Stage(path, content, mode), "write {}", path);
    } else {
      TRY_WRAP(base::WriteFileAtomic(path, content, mode), "write {}", path);
    }
    return true;
  }

  // Removes path (journalled); a failure is ignored.
  void remove(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    files.Remember(path);
    ::unlink(path.c_str());
  }

  base::Result<void> writeArt(const Artifact& a, const std::string& domain) {
    TRY(put(a.Path, a.Mode, a.Content));
    logTo(log, fmt::format("==> rendered {} -> {}\n", domain, a.Path));
    return {};
  }

  base::Result<void> writeRaw(const std::string& path, mode_t mode, std::string_view text) {
    TRY(put(path, mode, text));
    logTo(log, fmt::format("==> wrote {}\n", path));
    return {};
  }

  base::Result<bool> writeRawChanged(const std::string& path, mode_t mode, std::string_view text) {
    bool changed = TRY(put(path, mode, text));
    if (changed) logTo(log, fmt::format("==> wrote {}\n", path));
    return changed;
  }

  static std::string commandLine(const std::string& name, const std::vector<std::string>& args) {
    std::string line = "==> " + name;
    for (const auto& a : args) line += " " + a;
    return line + "\n";
  }

  base::Result<void> sh(const std::string& name, const std::vector<std::string>& args) {
    logTo(log, commandLine(name, args));
    return cmd.Run(log, name, args);
  }

  void skip(const model::Site& s, std::string_view why) {
    logTo(log, fmt::format("!! skip {}: {}\n", s.Domain, why));
  }

  // The owner's snippet file of one server, when it passes the directive rules; empty when
  // there is none. Refused text is an error naming the file.
  base::Result<std::string> vettedCustomFile(const std::string& dir, const char* server,
                                             Dialect d) {
    std::string path = dir + "/" + server + ".conf";
    std::string text = TRY(readNoFollow(path));
    TRY_WRAP(CheckCustomDirectives(text, d), "{}", path);
    return path;
  }

  // The custom directory and its seeded snippet files. The tree above it is root's, so the
  // directory and the files stay root's too: only the panel writes what the servers include.
  base::Result<void> ensureDirs(const model::Site& s) {
    std::string dir = system::AccountWebDir(s.Owner, s.Domain);
    TRY(base::MkdirAll(dir, 0750));
    std::string custom = dir + "/custom";
    TRY(base::MkdirAll(custom, 0750));
    for (const char* name : {"nginx.conf", "apache.conf"}) {
      std::string path = custom + "/" + name;
      if (base::Exists(path)) continue;
      files.Remember(path);
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) continue;  // exists (never touched) or cannot be made: the vhost copes
      std::string seed = std::string("# Your custom ") + name + " directives for this site.\n";
      // A seed that fails to write leaves an empty file, which includes as nothing.
      (void)!::write(fd, seed.data(), seed.size());
      ::close(fd);
    }
    return {};
  }

  // Makes the account's log directory when a log path lies in it; a log elsewhere must have
  // its directory already, or the servers' tests would fail for every site.
  base::Result<void> ensureLogDirs(const model::Site& s, const Home& home) {
    for (const std::string* p : {&s.Logs.Access, &s.Logs.Error}) {
      if (p->empty()) continue;
      std::string dir = parentDir(*p);
      if (base::IsDir(dir)) continue;
      if (dir != system::AccountLogDir(s.Owner)) {
        return base::Err("log directory {} does not exist", dir);
      }
      TRY(base::MkdirAll(dir, 0750));
      if (::chown(dir.c_str(), 0, static_cast<gid_t>(home.GID)) != 0) {
        return base::Err(base::ErrnoError("chown " + dir));
      }
    }
    return {};
  }

  base::Result<void> renderSite(const model::Site& stored, const HomeLookup& homeOf,
                                const std::map<std::string, bool>& suspended,
                                const std::map<std::string, std::string>& jailed) {
    model::Site s = stored;
    s.PHP = s.PHP.WithDefaults(opt.PHPDefaults);
    if (s.Backend.Type == "proxy" && !s.App.Runtime.empty() && opt.AppAllowed &&
        !opt.AppAllowed(s)) {
      s.AppDisabled = true;
    }
    auto home = homeOf(s.Owner);
    if (!home) {
      skip(s, home.error().message());
      return {};
    }
    if (!dropReservedNames(s)) return {};
    if (auto ok = CheckSite(s); !ok) {
      skip(s, ok.error().message());
      return {};
    }
    // A link on the way to the root would serve whatever it points to, another account's
    // home included; the servers refuse such links too when they open a file.
    if (auto ok = site::CheckRootPath(home->Dir, s.ServedRoot(), home->UID, home->GID); !ok) {
      skip(s, ok.error().message());
      return {};
    }
    // An application's static directories are served as its root is: the same walk for each.
    for (const auto& st : s.App.StaticDirs) {
      if (st.URL.empty() || st.Dir.empty()) continue;
      if (auto ok = site::CheckRootPath(home->Dir, st.Dir, home->UID, home->GID); !ok) {
        skip(s, "static directory: " + ok.error().message());
        return {};
      }
    }
    // A site whose TLS is switched on is never served without it: with no certificate or key
    // set, or one that cannot be read, it is left out until it has them.
    if (SiteTLSWanted(s) && (!readableFile(s.TLS.CertFile) || !readableFile(s.TLS.KeyFile))) {
      skip(s, fmt::format("TLS is on but the certificate {} or the key {} cannot be read",
                          base::Quote(s.TLS.CertFile), base::Quote(s.TLS.KeyFile)));
      return {};
    }
    // The plan's custom-directive right covers the owner's own snippet files. The directives
    // of the site record are saved through the panel, by an administrator or by an owner
    // whose plan allows it, and pass the directive rules whoever saved them.
    bool custom = !opt.CustomAllowed || opt.CustomAllowed(s.Owner);
    if (auto ok = CheckCustomDirectives(s.Custom.NginxCustom, Dialect::kNginx); !ok) {
      skip(s, "nginx " + ok.error().message());
      return {};
    }
    if (auto ok = CheckCustomDirectives(s.Custom.ApacheCustom, Dialect::kApache); !ok) {
      skip(s, "Apache " + ok.error().message());
      return {};
    }
    if (auto ok = VetTraefikCustom(s); !ok) {
      skip(s, ok.error().message());
      return {};
    }
    if (auto ok = ensureLogDirs(s, *home); !ok) {
      skip(s, ok.error().message());
      return {};
    }
    // A blocked (disabled) site answers like the site of a suspended account: the suspended
    // page with 503, rather than its names falling through to the default site.
    bool isSuspended = !s.Enabled || (suspended.count(s.Owner) && suspended.at(s.Owner));
    (void)jailed;  // the view is the same for caged owners
    TRY(ensureDirs(s));

    if (isSuspended) {
      if (front == "nginx") {
        Artifact a = TRY(NginxSuspended(s, shared));
        TRY(writeArt(a, s.Domain));
        frontList.push_back(a.Path);
      } else if (front.empty() && back == "apache") {
        Artifact a = TRY(ApacheSuspended(s, shared));
        TRY(writeArt(a, s.Domain));
        backList.push_back(a.Path);
      } else {
        // Behind HAProxy or Traefik the site's names still reach Apache, which answers with
        // the suspended page; Traefik needs the site's router for that.
        Artifact a = TRY(
            ApacheSuspendedBackend(s, front == "haproxy", opt.backendPort(), opt.backendTLSPort()));
        TRY(writeArt(a, s.Domain));
        backList.push_back(a.Path);
        if (front == "traefik") {
          TRY(writeArt(TraefikDynamic(s), s.Domain));
          remove(TraefikCustomPath(s));
          routers.insert(std::filesystem::path(TraefikRouterPath(s)).filename().string());
        }
      }
      return {};
    }

    std::string customDir = system::AccountWebDir(s.Owner, s.Domain) + "/custom";
    std::string nginxInclude, apacheInclude;
    if (custom) {
      auto n = vettedCustomFile(customDir, "nginx", Dialect::kNginx);
      auto a = vettedCustomFile(customDir, "apache", Dialect::kApache);
      if (!n || !a) {
        skip(s, (!n ? n.error() : a.error()).message());
        return {};
      }
      nginxInclude = *n;
      apacheInclude = *a;
    }
    int64_t bp = opt.backendPort(), tp = opt.backendTLSPort();
    if (back == "apache") {
      Artifact a =
          front.empty()
              ? TRY(ApacheStandalone(s, home->Dir, apacheInclude, shared))
              : TRY(ApacheBackend(s, home->Dir, front == "haproxy", bp, tp, apacheInclude));
      TRY(writeArt(a, s.Domain));
      backList.push_back(a.Path);
    }
    if (front == "nginx") {
      Artifact a = back == "apache" ? TRY(NginxFront(s, home->Dir, bp, nginxInclude, shared))
                                    : TRY(NginxStandalone(s, home->Dir, nginxInclude, shared));
      TRY(writeArt(a, s.Domain));
      frontList.push_back(a.Path);
    } else if (front == "traefik") {
      TRY(writeArt(TraefikDynamic(s), s.Domain));
      if (auto c = TRY(TraefikCustomArtifact(s))) {
        TRY(writeArt(*c, s.Domain));
      } else {
        remove(TraefikCustomPath(s));
      }
      routers.insert(std::filesystem::path(TraefikRouterPath(s)).filename().string());
      routers.insert(std::filesystem::path(TraefikCustomPath(s)).filename().string());
    }
    return {};
  }

  // Router files of sites that this apply did not render (disabled, deleted, suspended or
  // skipped) would keep routing their names, as Traefik reads its whole directory.
  void pruneRouters() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(kTraefikDynamicDir, ec)) {
      std::string name = e.path().filename().string();
      if (!name.ends_with(".yml") || name.starts_with("00-") || name.starts_with("_")) continue;
      if (routers.count(name)) continue;
      auto text = base::ReadFile(e.path().string());
      if (!text || !text->starts_with("# Generated by Panel (Traefik")) continue;  // not ours
      remove(e.path().string());
      logTo(log, fmt::format("==> removed {}\n", e.path().string()));
    }
  }

  // The files of another arrangement that this one does not write, which a server left
  // installed would still read: after a switch, Apache's standalone default site (ports 80 and
  // 443 with TLS lines) would stop Apache as a backend without its TLS module, and nginx's
  // default site would hold port 80 against Apache.
  void removeOtherArrangements() {
    if (front != "nginx") {
      for (std::string_view p : {kNginxSites, kNginxDefault, kNginxLogFormat}) {
        removeLogged(std::string(p));
      }
    }
    if (back != "apache") {
      for (std::string_view p : {kApacheSites, kApacheDefault}) removeLogged(std::string(p));
    }
    // Apache's default site is written when Apache stands alone or behind HAProxy or Traefik
    // (writeDefaultSite); behind nginx, nginx's default site answers.
    if (back == "apache" && front == "nginx") removeLogged(std::string(kApacheDefault));
  }

  void removeLogged(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    remove(path);
    logTo(log, fmt::format("==> removed {} (another arrangement's)\n", path));
  }

  base::Result<bool> baseWiring() {
    base::Ignore(base::MkdirAll(std::string(kAcmeDir), 0755));
    removeOtherArrangements();
    int64_t bp = opt.backendPort(), tp = opt.backendTLSPort();
    if (back == "apache") {
      TRY(writeRaw(std::string(kPortsConf), 0644, apachePortsBody(front, bp, tp)));
      files.Remember(std::string(kApacheStockDefault));
      base::Ignore(sh("a2dissite", {"000-default"}));
      TRY(writeRaw(std::string(kApacheSites), 0644, includeBody("IncludeOptional", backList)));
    }
    if (front == "nginx") {
      TRY(writeRaw(std::string(kNginxLogFormat), 0644, nginxLogFormat()));
      TRY(writeRaw(std::string(kNginxSites), 0644, includeBody("include", frontList)));
    }
    bool changed = false;
    if (front == "traefik") changed = TRY(wireTraefikBase(bp, tp));
    if (front == "haproxy") {
      if (StatsRefused(opt.HAProxy)) {
        logTo(log, "!! HAProxy statistics need a user and a password; the listener is left out\n");
      }
      TRY(writeRaw(std::string(kHAProxyCfg), 0640, HAProxyConfig(bp, tp, opt.HAProxy)));
      // The file can hold the statistics password: readable by root and HAProxy's group only.
      if (struct group* g = ::getgrnam("haproxy")) {
        if (::chown(std::string(kHAProxyCfg).c_str(), 0, g->gr_gid) != 0) {
          logTo(log, fmt::format("!! chown {}: {}\n", kHAProxyCfg, std::strerror(errno)));
        }
      }
    }
    return changed;
  }

  base::Result<bool> wireTraefikBase(int64_t bp, int64_t tp) {
    base::Ignore(base::MkdirAll(std::string(kTraefikDynamicDir), 0755));
    if (auto old = base::ReadFile(std::string(kTraefikStatic))) {
      files.Remember(std::string(kTraefikBackup));
      base::Ignore(base::WriteFileAtomic(std::string(kTraefikBackup), *old, 0644));
    }
    // Traefik runs as root and alone reads the users file.
    std::string users = TraefikDashboardUsers(opt.Traefik);
    if (users.empty()) {
      if (opt.Traefik.Dashboard)
        logTo(log, "!! the Traefik dashboard needs a user and a password; it stays off\n");
      remove(std::string(kTraefikDashboardUsers));
    } else {
      TRY(writeRaw(std::string(kTraefikDashboardUsers), 0600, users));
    }
    bool changed = TRY(
        writeRawChanged(std::string(kTraefikStatic), 0644, TraefikStaticCfg(bp, tp, opt.Traefik)));
    TRY(writeRaw(std::string(kTraefikBackend), 0644, TraefikBackendFile(bp)));
    std::string dash = TraefikDashboardDynamic(opt.Traefik);
    if (dash.empty()) {
      remove(std::string(kTraefikDashboard));
    } else {
      TRY(writeRaw(std::string(kTraefikDashboard), 0644, dash));
    }
    changed = TRY(writeRawChanged(std::string(kTraefikUnit), 0644, TraefikUnit())) || changed;
    if (changed) base::Ignore(sh("systemctl", {"daemon-reload"}));
    pruneRouters();
    return changed;
  }

  // The default pages and the default site of the front server (Apache's when it stands
  // alone).
  base::Result<void> writeDefaultSite() {
    std::string docroot(kDefaultDocRoot);
    TRY(base::MkdirAll(docroot, 0755));
    TRY(put(docroot + "/index.html", 0644,
            opt.NotFoundHTML.empty() ? BuiltinNotFoundPage() : opt.NotFoundHTML, false));
    for (int code : webstack::ErrorCodes) {
      auto it = opt.DefaultErrorHTML.find(code);
      std::string page = it != opt.DefaultErrorHTML.end() && !it->second.empty()
                             ? it->second
                             : webstack::DefaultErrorPage(code);
      base::Ignore(put(fmt::format("{}/error-{}.html", docroot, code), 0644, page, false));
    }
    dropUnsafeWebmailHosts();
    std::string server = front.empty() ? back : front;
    std::string mode = modeName(opt);
    if (server == "nginx") {
      remove(std::string(kNginxStockDefault));
      TRY(put(std::string(kNginxDefault), 0640, nginxDefaultSite(opt)));
      logTo(log, fmt::format("==> default site ({}) → nginx\n", mode));
    } else if (server == "apache") {
      files.Remember(std::string(kApacheStockDefault));
      base::Ignore(sh("a2dissite", {"000-default"}));
      TRY(put(std::string(kApacheDefault), 0640, apacheDefaultSite(opt)));
      logTo(log, fmt::format("==> default site ({}) → apache\n", mode));
    } else if (server == "haproxy") {
      TRY(put(std::string(kApacheDefault), 0640,
              apacheDefaultBackend(opt, true, back == "apache") +
                  webmailApacheBackend(opt.backendPort(), opt.backendTLSPort(), opt)));
      logTo(log, fmt::format("==> default site ({}) → haproxy → apache\n", mode));
    } else if (server == "traefik") {
      if (panelMode(opt)) {
        remove(std::string(kApacheDefault));
      } else {
        TRY(put(std::string(kApacheDefault), 0640, apacheDefaultBackend(opt, false, true)));
      }
      base::Ignore(base::MkdirAll(std::string(kTraefikDynamicDir), 0755));
      TRY(put(std::string(kTraefikDefault), 0644, traefikDefaultDynamic(opt)));
      std::string wm = webmailTraefik(opt);
      if (wm.empty()) {
        remove(std::string(kTraefikWebmail));
      } else {
        TRY(put(std::string(kTraefikWebmail), 0644, wm));
      }
      logTo(log, fmt::format("==> default site ({}) → traefik\n", mode));
    } else {
      logTo(log, fmt::format("==> default site for {} not applicable\n", base::Quote(server)));
    }
    return {};
  }

  // Webmail host names come from accounts' records: one that is not a host name, or whose
  // certificate paths are not plain absolute paths, is left out.
  void dropUnsafeWebmailHosts() {
    std::vector<WebmailHost> kept;
    for (const auto& h : opt.WebmailHosts) {
      model::Site probe;
      probe.Domain = h.Host;
      probe.Owner = "webmail";
      probe.ID = "webmail";
      probe.Root = "/";
      probe.TLS.CertFile = h.Cert;
      probe.TLS.KeyFile = h.Key;
      if (auto ok = CheckSite(probe); !ok) {
        logTo(log, fmt::format("!! skip webmail host {}: {}\n", base::Quote(h.Host),
                               ok.error().message()));
        continue;
      }
      kept.push_back(h);
    }
    opt.WebmailHosts = std::move(kept);
  }

  // A server's configuration test and the messages of its failures.
  struct Check {
    std::string unit, testCmd;
    std::vector<std::string> testArgs;
    std::string_view testFailed, reloadFailed;
  };

  // A test run away from the log: its command line and output, for the log once it is taken.
  struct Ran {
    std::string out;
    base::Result<void> result;
  };

  std::future<Ran> startTest(const Check& c) {
    return std::async(std::launch::async, [this, c] {
      base::StringWriter w;
      base::Ignore(w.Write(commandLine(c.testCmd, c.testArgs)));
      base::Result<void> r = cmd.Run(w, c.testCmd, c.testArgs);
      return Ran{w.str(), std::move(r)};
    });
  }

  // Tests (or takes the test already started) and reloads one server; remembers that its
  // running configuration may have changed.
  base::Result<void> testReload(const Check& c, std::future<Ran>* started = nullptr) {
    bool passed;
    if (started != nullptr) {
      Ran r = started->get();
      logTo(log, r.out);
      passed = bool(r.result);
    } else {
      passed = bool(sh(c.testCmd, c.testArgs));
    }
    if (!passed) return base::Err("{}", c.testFailed);
    cmd.EnableIfNeeded(log, {c.unit});
    reloaded.push_back({c.unit, c.testCmd, c.testArgs});
    auto since = std::chrono::system_clock::now();
    if (!sh("systemctl", {"reload-or-restart", c.unit})) {
      std::string holder = portHolder(c.unit, httpPort(c.unit));
      if (holder.empty()) return base::Err("{}", c.reloadFailed);
      return base::Err("{} — port {} is held by {}", c.reloadFailed, httpPort(c.unit), holder);
    }
    return serving(c.unit, since);
  }

  // The process other than the unit's own server that listens on the TCP port ("nginx (pid
  // 812)"), the usual reason a server does not start; empty when none does.
  std::string portHolder(const std::string& unit, int64_t port) {
    std::string out = cmd.Output("ss", {"-H", "-ltnp", fmt::format("sport = :{}", port)});
    for (const netports::PortRow& row : netports::parseSSListening(out, "tcp")) {
      if (row.Port != std::to_string(port) || row.Process == unit) continue;
      return row.PID > 0 ? fmt::format("{} (pid {})", row.Process, row.PID) : row.Process;
    }
    return "";
  }

  // The port each server answers plain HTTP on: Apache behind a front server on its backend
  // port, every other on 80.
  int64_t httpPort(const std::string& unit) const {
    return unit == "apache2" && !front.empty() ? opt.backendPort() : 80;
  }

  base::Result<void> serving(const std::string& unit, std::chrono::system_clock::time_point since) {
    if (!cmd.Serving) return {};
    if (auto r = cmd.Serving(unit, httpPort(unit), since); !r) {
      logTo(log, fmt::format("!! {} after its reload: {}\n", unit, r.error().message()));
      return base::Err("{} is not serving after its reload ({})", unit, r.error().message());
    }
    return {};
  }

  base::Result<void> validateReload(bool traefikChanged) {
    job::Stepf(log, "Reloading web servers");
    std::optional<Check> frontCheck;
    if (front == "nginx") {
      frontCheck = Check{"nginx",
                         "nginx",
                         {"-t"},
                         "nginx config test failed — not reloading",
                         "nginx reload failed"};
    } else if (front == "haproxy") {
      frontCheck = Check{"haproxy",
                         "haproxy",
                         {"-c", "-f", std::string(kHAProxyCfg)},
                         "haproxy config test failed — not reloading",
                         "haproxy reload failed"};
    }
    // The front server's test reads nothing that Apache's test and reload change, so it runs
    // meanwhile (with many TLS sites it costs as much as Apache's); its line, output and
    // outcome still come after Apache's, and it is waited for on every way out.
    std::future<Ran> frontTest;
    if (back == "apache") {
      if (frontCheck) frontTest = startTest(*frontCheck);
      TRY(testReload({"apache2",
                      "apache2ctl",
                      {"configtest"},
                      "apache config test failed — not (re)starting",
                      "apache reload failed"}));
    }
    if (frontCheck) TRY(testReload(*frontCheck, frontTest.valid() ? &frontTest : nullptr));
    if (front == "traefik") TRY(reloadTraefik(traefikChanged));
    logTo(log, "==> web config applied\n");
    return {};
  }

  bool traefikActive() {
    for (int i = 0; i < 8; ++i) {
      std::string out(base::TrimSpace(cmd.Output("systemctl", {"is-active", "traefik"})));
      if (out == "active") return true;
      if (out == "failed") return false;
      cmd.PollPause();
    }
    return false;
  }

  std::string traefikRestarts() {
    return std::string(base::TrimSpace(
        cmd.Output("systemctl", {"show", "-p", "NRestarts", "--value", "traefik"})));
  }

  // Traefik is a simple unit: "active" as soon as it is started, also when it then exits on
  // the new configuration and systemd starts it again and again. It counts as running only when
  // it is still active after a settle time longer than its restart delay, with no restart
  // meanwhile.
  bool traefikSettled() {
    if (!traefikActive()) return false;
    std::string before = traefikRestarts();
    for (int i = 0; i < kTraefikSettlePolls; ++i) cmd.PollPause();
    std::string now(base::TrimSpace(cmd.Output("systemctl", {"is-active", "traefik"})));
    std::string after = traefikRestarts();
    if (now == "active" && after == before) return true;
    logTo(log, fmt::format("!! traefik did not stay up (now {}, restarts {} then {})\n",
                           now.empty() ? "unknown" : now, before.empty() ? "?" : before,
                           after.empty() ? "?" : after));
    return false;
  }

  base::Result<void> reloadTraefik(bool changed) {
    cmd.EnableIfNeeded(log, {"traefik"});
    if (!changed && traefikActive()) return {};
    reloaded.push_back({"traefik", "", {}});
    if (sh("systemctl", {"reload-or-restart", "traefik"}) && traefikSettled()) return {};
    if (auto old = base::ReadFile(std::string(kTraefikBackup))) {
      if (base::WriteFileAtomic(std::string(kTraefikStatic), *old, 0644)) {
        logTo(log, "==> restored the previous Traefik config after a failed start\n");
        base::Ignore(sh("systemctl", {"reload-or-restart", "traefik"}));
      }
    }
    return base::Err(
        "traefik failed to start on the new config — rolled back to the previous one so sites "
        "stay up");
  }

  // Puts back every file of this apply and brings each server that already took the new
  // configuration back to the restored one.
  void rollback() {
    if (files.Empty()) return;
    logTo(log, fmt::format("==> restoring the {} files this apply wrote\n", files.Size()));
    files.Restore(log);
    for (const auto& r : reloaded) {
      if (!r.testCmd.empty() && !sh(r.testCmd, r.testArgs)) {
        logTo(log,
              fmt::format("!! the restored {} configuration does not pass its test\n", r.unit));
        continue;
      }
      auto since = std::chrono::system_clock::now();
      if (!sh("systemctl", {"reload-or-restart", r.unit}) ||
          (r.unit != "traefik" && !serving(r.unit, since))) {
        logTo(log, fmt::format("!! {} did not take the restored configuration\n", r.unit));
      }
    }
  }

  struct Reloaded {
    std::string unit;
    std::string testCmd;
    std::vector<std::string> testArgs;
  };

  std::string variant, front, back;
  Options opt;
  const Commands& cmd;
  base::Writer& log;
  Journal files;
  // The sites' files are staged while they are rendered and put in place together: two syncs
  // for all of them instead of two per file, which on a disk is most of the apply's time.
  base::AtomicBatch siteFiles;
  bool staging = false;
  std::vector<std::string> frontList, backList;
  std::vector<std::string> shared;  // SharedIPs of this apply
  std::set<std::string> routers;    // router file names this apply rendered
  std::vector<Reloaded> reloaded;
};

}  // namespace

Commands Commands::Host() {
  Commands c;
  c.Run = [](base::Writer& w, const std::string& name, const std::vector<std::string>& args) {
    return system::RunStream(w, name, args);
  };
  c.Output = [](const std::string& name, const std::vector<std::string>& args) {
    return system::RunOutputFull(name, args).text;
  };
  c.EnableIfNeeded = [](base::Writer& w, const std::vector<std::string>& units) {
    system::EnableIfNeeded(w, units);
  };
  c.PollPause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); };
  c.Serving = hostServing;
  return c;
}

std::string includeBody(const std::string& kind, const std::vector<std::string>& paths) {
  std::string b = "# Generated by Panel — vhost includes. DO NOT EDIT.\n";
  for (const auto& p : paths) {
    b += kind == "IncludeOptional" ? "IncludeOptional " + base::Quote(p) + "\n"
                                   : "include " + p + ";\n";
  }
  return b;
}

std::string apachePortsBody(const std::string& front, int64_t backendPort, int64_t backendTLSPort) {
  if (front.empty()) {
    return "# Generated by Panel (Apache standalone). DO NOT EDIT.\nListen 80\n"
           "<IfModule ssl_module>\n    Listen 443\n</IfModule>\n";
  }
  std::string b = fmt::format(
      "# Generated by Panel (Apache backend). DO NOT EDIT.\nListen 127.0.0.1:{}\n", backendPort);
  if (front == "haproxy") b += fmt::format("Listen 127.0.0.1:{}\n", backendTLSPort);
  return b;
}

std::string nginxLogFormat() {
  return "# Generated by Panel — access-log format with $request_time for latency diagnostics.\n"
         "log_format brelvane '$remote_addr - $remote_user [$time_local] \"$request\" '\n"
         "                    '$status $body_bytes_sent \"$http_referer\" '\n"
         "                    '\"$http_user_agent\" $request_time';\n";
}

base::Result<void> ApplyDetected(const std::string& variant, const std::string& front,
                                 const std::string& back, const std::vector<model::Site>& sites,
                                 const HomeLookup& homeOf,
                                 const std::map<std::string, bool>& suspended,
                                 const std::map<std::string, std::string>& jailed, Options opt,
                                 const Commands& cmd) {
  if (opt.Log == nullptr) return base::Err("web apply: no log");
  Applier a(variant, front, back, std::move(opt), cmd);
  return a.Run(sites, homeOf, suspended, jailed);
}

base::Result<void> Apply(const std::string& variant, const std::vector<model::Site>& sites,
                         const HomeLookup& homeOf, const std::map<std::string, bool>& suspended,
                         const std::map<std::string, std::string>& jailed, Options opt,
                         const Commands& cmd) {
  webstack::Detected d = webstack::Detect(variant);
  return ApplyDetected(d.variant, d.front, d.back, sites, homeOf, suspended, jailed, std::move(opt),
                       cmd);
}

}  // namespace panel::webrender
