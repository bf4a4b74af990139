// The account owner's migrate tab over two hosts joined by a veth pair (twohost_testing.h), in a
// sandbox of their own (root only):
// - MigrateTabPreview: the tab with the preview of the source account, answered by the
//   destination's handler. Its own time is the whole answer less the time of the source's
//   answers it waits for (whoami, the server facts and the manifest, asked by a client
//   directly). Budget: own_ms under 100. Counters tab_ms, source_ms, own_ms.
// - MigratePerFile/N: a per-file pull of N files of 4 KB from the source into the tab's account
//   (budget: at least 300 files_per_s), then a continued run over the fully journalled home,
//   which fetches nothing (pass_s, the whole run; of it the source's listing_s and bundle_s,
//   asked again directly; the rest is the destination's: the bundle's records and the pass over
//   the journal, whose budget over 100,000 entries is under 2 s).
//
//   build/internal/server/server_bench --benchmark_filter=MigrateTab
//   build/internal/server/server_bench --benchmark_filter=MigratePerFile

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "internal/base/io.h"
#include "internal/migration/client.h"
#include "internal/migration/conns.h"
#include "internal/migration/launch.h"
#include "internal/migration/runs.h"
#include "internal/server/page_bench_testing.h"
#include "internal/server/server_test_fixture.h"
#include "internal/server/migration/twohost_testing.h"

namespace panel::server {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct pullFigures {
  double a = 0, b = 0, c = 0, d = 0;
  bool ok = false;
};

// Runs measure inside a sandbox with its own network and hands back its figures.
pullFigures inTwoHosts(const std::function<pullFigures()>& measure) {
  pullFigures out;
  int fds[2];
  if (::pipe(fds) != 0) return out;
  servertest::InUserSandbox(
      46000,
      [&] {
        ::close(fds[0]);
        pullFigures f = measure();
        (void)!::write(fds[1], &f, sizeof f);
        ::close(fds[1]);
      },
      /*net=*/true);
  ::close(fds[1]);
  if (::read(fds[0], &out, sizeof out) != static_cast<ssize_t>(sizeof out)) out.ok = false;
  ::close(fds[0]);
  return out;
}

// bob's connection to the source with alice's key.
std::string bobsConn(Server& dest, const servertest::SourceHost& src) {
  model::PanelConn c;
  c.Owner = "bob";
  c.Label = "old box";
  c.URL = src.URL();
  c.Token = src.text("alicekey");
  c.Fingerprint = *migration::probeFingerprint(src.URL());
  auto saved = dest.panelConns->savePanelConn(c);
  return saved ? saved->ID : "";
}

void BM_MigrateTabPreview(benchmark::State& state) {
  constexpr int kRounds = 20;
  pullFigures f;
  for (auto _ : state) {
    f = inTwoHosts([] {
      pullFigures out;
      servertest::SourceHost src([](servertest::Panel& p) { return servertest::hostAlice(p); });
      servertest::AccountsPanel dest;
      std::string conn = bobsConn(*dest.panel.srv, src);
      httpd::Handler h = dest.panel.srv->Handler();
      benchtest::Headers cookie = {{"Cookie", dest.cookies["bob"]}};
      std::string target = "/app/mybackups?tab=migrate&migconn=" + conn;
      auto answer = [&] {
        auto r = benchtest::PageRequest(target, cookie);
        benchtest::detail::KeepingWriter w;
        h(w, *r);
        return w.code == 200 && w.body.find("Moving alice into bob") != std::string::npos;
      };
      out.ok = answer();  // warm: the first answer loads templates and plans
      auto t = Clock::now();
      for (int i = 0; i < kRounds; ++i) out.ok = answer() && out.ok;
      out.a = msSince(t) / kRounds;
      auto c = migration::newMigClient(src.URL(), src.text("alicekey"),
                                       *migration::probeFingerprint(src.URL()), {},
                                       servertest::kSourceIP);
      t = Clock::now();
      for (int i = 0; i < kRounds; ++i)
        out.ok = (*c)->whoami() && (*c)->serverInfo() && (*c)->manifest("alice") && out.ok;
      out.b = msSince(t) / kRounds;
      return out;
    });
  }
  if (!f.ok) return state.SkipWithError("the hosts, the tab or the source did not answer");
  state.counters["tab_ms"] = f.a;
  state.counters["source_ms"] = f.b;
  state.counters["own_ms"] = f.a - f.b;
}
BENCHMARK(BM_MigrateTabPreview)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MigratePerFile(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  pullFigures f;
  for (auto _ : state) {
    f = inTwoHosts([files] {
      pullFigures out;
      servertest::SourceHost src(
          [files](servertest::Panel& p) { return servertest::hostAlice(p, files); });
      servertest::AccountsPanel dest;
      Server& s = *dest.panel.srv;
      std::string conn = bobsConn(s, src);
      auto t = Clock::now();
      auto launched = migration::launchMigration(*s.migrationRuns, {.owner = "bob",
                                                                    .ownerFilter = "bob",
                                                                    .connID = conn,
                                                                    .connLabel = "old box",
                                                                    .sourceAccount = "alice",
                                                                    .localAccount = "bob",
                                                                    .method = "files"});
      if (!launched) return out;
      (void)s.jobs->Wait(launched->job);
      out.a = files / (msSince(t) / 1000);
      std::string log = s.jobs->Log(launched->job).value_or("");
      bool moved = log.find(" in place, 0 failed") != std::string::npos;
      t = Clock::now();
      auto again = migration::migRunAgain(*s.migrationRuns, "bob", launched->run.ID,
                                          migration::RunAction::resume);
      if (!again || again->empty()) return out;
      (void)s.jobs->Wait(*again);
      out.b = msSince(t) / 1000;
      out.ok =
          moved && s.jobs->Log(*again).value_or("").find("migration complete") != std::string::npos;
      if (!out.ok) fmt::print(stderr, "{}\n", log);
      // What of the continued run is the source's: its listing and its state bundle.
      auto c = migration::newMigClient(src.URL(), src.text("alicekey"),
                                       *migration::probeFingerprint(src.URL()), {},
                                       servertest::kSourceIP);
      t = Clock::now();
      out.ok = (*c)->files("alice", nullptr) && out.ok;
      out.c = msSince(t) / 1000;
      base::NullWriter discard;
      t = Clock::now();
      out.ok = (*c)->stateBundle("alice", nullptr, discard) && out.ok;
      out.d = msSince(t) / 1000;
      return out;
    });
  }
  if (!f.ok) return state.SkipWithError("the per-file pull did not complete");
  state.counters["files_per_s"] = f.a;
  state.counters["pass_s"] = f.b;
  state.counters["listing_s"] = f.c;
  state.counters["bundle_s"] = f.d;
}
BENCHMARK(BM_MigratePerFile)->Arg(20'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace panel::server
