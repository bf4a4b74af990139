// Cutting a 10 MB script of short statements with quotes, comments and a dollar-quoted body.

#include <benchmark/benchmark.h>

#include <string>

#include "internal/sqlsplit/sqlsplit.h"

namespace panel::sqlsplit {
namespace {

void BM_Split10MB(benchmark::State& state) {
  std::string script;
  while (script.size() < 10 << 20) {
    script +=
        "-- row\nINSERT INTO t (a, b, `c`) VALUES (1, 'it''s; here', \"x\"); /* n; */\n"
        "CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END $$ LANGUAGE plpgsql;\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(Split(script));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script.size()));
}
BENCHMARK(BM_Split10MB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace panel::sqlsplit
