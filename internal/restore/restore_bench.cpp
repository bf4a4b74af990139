// How fast the guard and the home restore are: the guard over 20,000 names of this server with
// 200 staged names, and a home of RESTORE_BENCH_FILES files (10,000 by default) of
// RESTORE_BENCH_KIB KiB each (100 by default, about 1 GiB in all) restored by the engine and,
// for comparison, unpacked by tar -xzf. Run as root (the home restore sets owners).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/backup/archive_testing.h"
#include "internal/base/temp_dir_testing.h"
#include "internal/config/config.h"
#include "internal/restore/bench_archive_testing.h"
#include "internal/restore/guard.h"
#include "internal/restore/restore.h"

namespace panel::restore {
namespace {

void BM_DomainConflicts(benchmark::State& state) {
  occupancyMap here;
  for (int i = 0; i < 5000; ++i) {
    std::string owner = "user" + std::to_string(i % 500);
    std::string d = "site" + std::to_string(i) + ".example";
    here.add(d, owner, "site");
    here.add("www." + d, owner, "site alias");
    here.add("info@" + d, owner, "mailbox");
    here.add(d, owner, "DNS zone");  // the name is taken; the zone still counts
    here.add("z" + std::to_string(i) + ".example", owner, "DNS zone");
  }
  std::vector<stagedRes> staged;
  for (int i = 0; i < 200; ++i) {
    std::string d = "new" + std::to_string(i) + ".example";
    const char* kinds[] = {"site", "site alias", "mailbox", "DNS zone"};
    staged.push_back({i % 4 == 2 ? "a@" + d : d, kinds[i % 4]});
  }
  for (auto _ : state) benchmark::DoNotOptimize(domainConflicts(here, staged, "target"));
  state.counters["names"] = static_cast<double>(here.size());
}
BENCHMARK(BM_DomainConflicts)->Unit(benchmark::kMillisecond);

// The whole guard as a restore runs it: this server's 20,000 names read from its records
// (5,000 sites with an alias, 5,000 mailboxes, 5,000 master zones), 200 staged names.
void BM_GuardFromRecords(benchmark::State& state) {
  base::TempDir root("restore-bench");
  auto live = state::Store::Open(root.path());
  auto stagedStore = state::Store::Open(root.path() + "/stage");
  if (!live || !stagedStore) std::abort();
  auto put = [](const std::string& dir, const std::string& kind, const std::string& name,
                const std::string& text) {
    std::filesystem::create_directories(dir + "/state/" + kind);
    std::ofstream(dir + "/state/" + kind + "/" + name + ".toml") << text;
  };
  for (int i = 0; i < 5000; ++i) {
    std::string d = "site" + std::to_string(i) + ".example",
                owner = "user" + std::to_string(i % 500);
    put(root.path(), "sites", d,
        "owner = \"" + owner + "\"\ndomain = \"" + d + "\"\naliases = [\"www." + d + "\"]\n");
    put(root.path(), "mailboxes", "info_at_" + d,
        "owner = \"" + owner + "\"\naddress = \"info@" + d + "\"\n");
    put(root.path(), "dnszones", "z" + d,
        "name = \"z" + d + "\"\nowner = \"" + owner + "\"\ntype = \"master\"\n");
  }
  for (int i = 0; i < 200; ++i) {
    std::string d = "new" + std::to_string(i) + ".example";
    put(root.path() + "/stage", "sites", d, "owner = \"alice\"\ndomain = \"" + d + "\"\n");
  }
  // Records written this instant are compared on every read until their times settle (1 s);
  // a server's records are older than that. The first build decodes them all.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  size_t names = 0;
  OccupancyReader reader(**live);
  benchmark::DoNotOptimize(reader.build());
  for (auto _ : state) {
    occupancyMap here = reader.build();
    names = here.size();
    benchmark::DoNotOptimize(domainConflicts(here, stagedResources(**stagedStore), "alice"));
  }
  state.counters["names"] = static_cast<double>(names);
}
BENCHMARK(BM_GuardFromRecords)->Unit(benchmark::kMillisecond)->Iterations(30);

// A home archive of the configured size, made once.
struct HomeArchive {
  base::TempDir dir{"restore-bench"};
  std::string archive;
  HomeArchive() {
    int64_t files = testing::EnvOr("RESTORE_BENCH_FILES", 10000),
            kib = testing::EnvOr("RESTORE_BENCH_KIB", 100);
    std::mt19937_64 rnd(7);
    std::string block(kib * 1024, '\0');
    for (char& c : block) c = static_cast<char>('a' + rnd() % 26);
    std::string home = dir.path() + "/src";
    for (int64_t i = 0; i < files; ++i) {
      std::string sub = home + "/www/d" + std::to_string(i / 100);
      std::filesystem::create_directories(sub);
      block[i % block.size()] = static_cast<char>('A' + i % 26);
      std::ofstream(sub + "/f" + std::to_string(i)) << block;
    }
    std::filesystem::create_directories(dir.path() + "/stage");
    archive = dir.path() + "/stage/" + kHomeMember;
    auto r = backup::testing::tarTo(home, archive);
    if (!r) std::abort();
  }
};

HomeArchive& homeArchive() {
  static HomeArchive a;
  return a;
}

void BM_TarXzf(benchmark::State& state) {
  HomeArchive& a = homeArchive();
  for (auto _ : state) {
    std::string out = a.dir.path() + "/tar-out";
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    if (std::system(("tar -xzf " + a.archive + " -C " + out).c_str()) != 0) std::abort();
  }
}
BENCHMARK(BM_TarXzf)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RestoreHome(benchmark::State& state) {
  HomeArchive& a = homeArchive();
  auto store = state::Store::Open(a.dir.path() + "/root");
  if (!store) std::abort();
  config::Store cfg;
  cfg.Set(*config::Load(a.dir.path() + "/root"));
  plan::Manager plans(**store);
  account::Manager accounts(**store, cfg, plans);
  Services svc;
  int n = 0;
  svc.stamp = [&n] { return "20261217-10150" + std::to_string(n++ % 10); };
  Engine e(Deps{**store, cfg, plans, accounts, nullptr, nullptr, nullptr, svc});
  Stage st;
  st.Dir = a.dir.path() + "/stage";
  model::Account target;
  target.Username = "bob";
  target.UID = 2100;
  target.GID = 2100;
  target.Home = a.dir.path() + "/home/bob";
  base::NullWriter log;
  for (auto _ : state) {
    std::filesystem::remove_all(target.Home);
    if (!e.restoreHomeClean(st, target, 3001, "replace", log)) std::abort();
  }
  st.Dir.clear();  // the stage is the benchmark's, not a scratch directory
}
BENCHMARK(BM_RestoreHome)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace panel::restore
