// The apply of 1,000 sites of 100 accounts with nginx alone: rendering and writing (host
// commands replaced by no-ops), the whole apply with the real "nginx -t" and a reload, and a
// second apply with nothing changed, which must write no file. Runs as root in private mount
// and network namespaces over throw-away overlays of /etc and /var, so the host's own files
// and ports are never touched. The overlays' upper layers lie on the disk below /tmp, as /etc
// does on a host, so that the syncs of the writes cost what they cost there.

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
  return ::mount("tmpfs", "/run", "tmpfs", 0, nullptr) == 0;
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
      s.Logs.Access = system::AccountLogDir(owner) + "/" + s.Domain + "-access.log";
      s.Logs.Error = system::AccountLogDir(owner) + "/" + s.Domain + "-error.log";
      out.push_back(std::move(s));
    }
  }
  return out;
}

class NullWriter : public base::Writer {
 public:
  base::Result<void> Write(std::string_view) override { return {}; }
};

HomeLookup homes() {
  return [](const std::string& o) -> base::Result<Home> { return Home{"/home/" + o, 0, 0}; };
}

Commands noCommands() {
  Commands c = Commands::Host();
  c.Run = [](base::Writer&, const std::string&, const std::vector<std::string>&) {
    return base::Result<void>();
  };
  c.EnableIfNeeded = [](base::Writer&, const std::vector<std::string>&) {};
  return c;
}

// nginx -t for real; the reload starts nginx or signals it.
Commands nginxCommands() {
  Commands c = Commands::Host();
  c.Run = [](base::Writer& w, const std::string& name,
             const std::vector<std::string>& args) -> base::Result<void> {
    if (name != "systemctl") return system::RunStream(w, name, args);
    if (args.size() == 2 && args[1] == "nginx") {
      // Start when no master answers, else reload it.
      return system::Shell(w, "nginx -s reload 2>/dev/null || nginx");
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

void run(benchmark::State& state, const Commands& cmd, bool fresh) {
  if (!enterSandbox()) {
    state.SkipWithError("needs root for a private mount namespace");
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
    auto r = ApplyDetected("nginx", "nginx", "", sites, homes(), {}, {}, options(log), cmd);
    if (!r) {
      std::string tail = log.str().substr(log.str().size() > 800 ? log.str().size() - 800 : 0);
      state.SkipWithError((r.error().message() + "\n" + tail).c_str());
      return;
    }
  }
}

void BM_RenderAndWrite1000Sites(benchmark::State& state) { run(state, noCommands(), true); }
BENCHMARK(BM_RenderAndWrite1000Sites)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WholeApply1000SitesWithNginxTestAndReload(benchmark::State& state) {
  run(state, nginxCommands(), true);
  // The nginx it started lives on in the namespace otherwise.
  base::Ignore(system::run("nginx", {"-s", "stop"}));
}
BENCHMARK(BM_WholeApply1000SitesWithNginxTestAndReload)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The apply after an identical one: counts the files whose modification time moved.
void BM_UnchangedApplyWritesNoFile(benchmark::State& state) {
  run(state, noCommands(), false);
  auto mtimes = [] {
    std::map<std::string, int64_t> m;
    for (const char* d : {"/etc/panel/accounts", "/etc/nginx/conf.d"}) {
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
  NullWriter log;
  base::Ignore(ApplyDetected("nginx", "nginx", "", thousandSites(), homes(), {}, {}, options(log),
                             noCommands()));
  auto after = mtimes();
  int changed = 0;
  for (const auto& [p, t] : after) changed += before.count(p) == 0 || before[p] != t;
  state.counters["files_rewritten"] = changed;
  state.counters["files"] = static_cast<double>(after.size());
}
BENCHMARK(BM_UnchangedApplyWritesNoFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace panel::webrender
