// The apply of 1,000 sites of 100 accounts, half of them with TLS, with nginx alone and with
// nginx in front of Apache: rendering and writing (host commands replaced by no-ops), the whole
// apply with the real configuration tests and reloads, and a second apply with nothing changed,
// which must write no file. Runs as root in private mount and network namespaces over
// throw-away overlays of /etc and /var, so the host's own files and ports are never touched.
// The overlays' upper layers lie on the disk below /tmp, as /etc does on a host, so that the
// syncs of the writes cost what they cost there.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/system/admin.h"
#include "internal/system/system.h"
#include "internal/webrender/apply.h"

namespace panel::webrender {
namespace {

// The upper layers, removed when the program ends.
struct Scratch {
  std::string dir;
  ~Scratch() {
    if (dir.empty()) return;
    ::umount2("/etc", MNT_DETACH);
    ::umount2("/var", MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
} scratch;

// Enters a private mount namespace with /etc and /var as overlays, once.
bool enterSandbox() {
  if (!scratch.dir.empty()) return true;
  char tmpl[] = "/tmp/webrender-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return false;
  std::string s = tmpl;
  // A network namespace of its own too, so that the nginx it starts binds nothing of the host.
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    ::rmdir(s.c_str());
    return false;
  }
  scratch.dir = s;
  for (std::string d : {"etc", "var"}) {
    std::string up = s + "/" + d + "-u", wk = s + "/" + d + "-w";
    ::mkdir(up.c_str(), 0755);
    ::mkdir(wk.c_str(), 0755);
    std::string opts = "lowerdir=/" + d + ",upperdir=" + up + ",workdir=" + wk;
    if (::mount("overlay", ("/" + d).c_str(), "overlay", 0, opts.c_str()) != 0) return false;
  }
  if (::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0) return false;
  ::mkdir("/run/lock", 01777);  // "/var/lock" points here
  // The modules of the backend vhosts; the apply's hook would enable them.
  if (std::system("a2enmod -q rewrite headers proxy proxy_fcgi remoteip >/dev/null") != 0) {
    return false;
  }
  // One certificate for every TLS site: each vhost still loads it, as with a file per site.
  std::filesystem::create_directories("/etc/ssl/panel-bench");
  return std::system(
             "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
             "-subj /CN=bench -keyout /etc/ssl/panel-bench/site.key "
             "-out /etc/ssl/panel-bench/site.crt >/dev/null 2>&1") == 0;
}

std::vector<model::Site> thousandSites() {
  std::vector<model::Site> out;
  for (int a = 0; a < 100; ++a) {
    std::string owner = "user" + std::to_string(a);
    std::filesystem::create_directories(system::AccountLogDir(owner));
    for (int i = 0; i < 10; ++i) {
      model::Site s;
      s.Owner = owner;
      s.Domain = s.ID = "site" + std::to_string(i) + "." + owner + ".test";
      s.Enabled = true;
      s.Aliases = {"www." + s.Domain};
      s.Root = "/var/www/bench/" + s.Domain;
      s.Index = {"index.php", "index.html"};
      s.Backend.Type = i % 3 == 0 ? "static" : "php-fpm";
      s.HTTP.Headers = {{"X-Frame-Options", "SAMEORIGIN"}};
      if (i % 2 == 1) {
        s.TLS.Mode = "custom";
        s.TLS.CertFile = "/etc/ssl/panel-bench/site.crt";
        s.TLS.KeyFile = "/etc/ssl/panel-bench/site.key";
        s.TLS.ForceHTTPS = true;
      }
      s.Logs.Access = system::AccountLogDir(owner) + "/" + s.Domain + "-access.log";
      s.Logs.Error = system::AccountLogDir(owner) + "/" + s.Domain + "-error.log";
      out.push_back(std::move(s));
    }
  }
  return out;
}

HomeLookup homes() {
  return [](const std::string& o) -> base::Result<Home> { return Home{"/home/" + o, 0, 0}; };
}

Commands noCommands() {
  Commands c = Commands::Host();
  c.Run = [](base::Writer&, const std::string&, const std::vector<std::string>&) {
    return base::Result<void>();
  };
  c.EnableIfNeeded = [](base::Writer&, const std::vector<std::string>&) {};
  c.Serving = [](const std::string&, int64_t, std::chrono::system_clock::time_point) {
    return base::Result<void>();
  };
  return c;
}

// The configuration tests for real; a reload starts the server or has it reload.
Commands serverCommands() {
  Commands c = Commands::Host();
  c.Run = [](base::Writer& w, const std::string& name,
             const std::vector<std::string>& args) -> base::Result<void> {
    if (name != "systemctl" || args.size() != 2) {
      return name == "systemctl" ? base::Result<void>() : system::RunStream(w, name, args);
    }
    if (args[1] == "nginx") return system::Shell(w, "nginx -s reload 2>/dev/null || nginx");
    if (args[1] == "apache2") {
      return system::Shell(w, "apache2ctl graceful 2>/dev/null || apache2ctl start");
    }
    return {};
  };
  c.EnableIfNeeded = [](base::Writer&, const std::vector<std::string>&) {};
  return c;
}

Options options(base::Writer& log) {
  Options o;
  o.Log = &log;
  o.PanelUpstream = "https://127.0.0.1:8443";
  return o;
}

struct Arrangement {
  std::string variant, front, back;
};
const Arrangement kNginx{"nginx", "nginx", ""};
const Arrangement kNginxApache{"nginx-apache", "nginx", "apache"};

base::Result<void> apply(const Arrangement& a, const std::vector<model::Site>& sites,
                         base::Writer& log, const Commands& cmd) {
  return ApplyDetected(a.variant, a.front, a.back, sites, homes(), {}, {}, options(log), cmd);
}

void run(benchmark::State& state, const Arrangement& a, const Commands& cmd, bool fresh) {
  if (!enterSandbox()) {
    state.SkipWithError("needs root for private mount and network namespaces");
    return;
  }
  auto sites = thousandSites();
  base::StringWriter log;
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      std::filesystem::remove_all("/etc/panel/accounts");
      state.ResumeTiming();
    }
    if (auto r = apply(a, sites, log, cmd); !r) {
      std::string tail = log.str().substr(log.str().size() > 800 ? log.str().size() - 800 : 0);
      state.SkipWithError((r.error().message() + "\n" + tail).c_str());
      return;
    }
  }
}

void BM_RenderAndWrite1000Sites(benchmark::State& state, const Arrangement& a) {
  run(state, a, noCommands(), true);
}
BENCHMARK_CAPTURE(BM_RenderAndWrite1000Sites, nginx, kNginx)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_RenderAndWrite1000Sites, nginx_apache, kNginxApache)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_WholeApply1000SitesWithTestsAndReloads(benchmark::State& state, const Arrangement& a) {
  run(state, a, serverCommands(), true);
  // The servers it started live on in the namespace otherwise.
  base::Ignore(system::run("nginx", {"-s", "stop"}));
  base::Ignore(system::run("apache2ctl", {"stop"}));
}
BENCHMARK_CAPTURE(BM_WholeApply1000SitesWithTestsAndReloads, nginx, kNginx)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_WholeApply1000SitesWithTestsAndReloads, nginx_apache, kNginxApache)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The apply after an identical one: counts the files whose modification time moved.
void BM_UnchangedApplyWritesNoFile(benchmark::State& state, const Arrangement& a) {
  run(state, a, noCommands(), false);
  auto mtimes = [] {
    std::map<std::string, int64_t> m;
    for (const char* d : {"/etc/panel/accounts", "/etc/nginx/conf.d", "/etc/apache2"}) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(d)) {
        struct stat st {};
        if (::stat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          m[e.path()] = st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
        }
      }
    }
    return m;
  };
  auto before = mtimes();
  base::NullWriter log;
  base::Ignore(apply(a, thousandSites(), log, noCommands()));
  auto after = mtimes();
  int changed = 0;
  for (const auto& [p, t] : after) changed += before.count(p) == 0 || before[p] != t;
  state.counters["files_rewritten"] = changed;
  state.counters["files"] = static_cast<double>(after.size());
}
BENCHMARK_CAPTURE(BM_UnchangedApplyWritesNoFile, nginx_apache, kNginxApache)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace panel::webrender
