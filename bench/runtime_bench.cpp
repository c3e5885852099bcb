// Costs of the runtime's task machinery, measured on one worker. The benchmark loop itself runs
// on a task, so the figures are wall-clock time per iteration.

#include <benchmark/benchmark.h>

#include <future>

#include "runtime/runtime.h"

namespace sitesrv::runtime {
namespace {

// Runs body(state) on a task of a one-worker runtime and waits for it.
template <typename Body>
void onWorker(benchmark::State& state, Body body) {
  Runtime rt(1);
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  rt.post([&] {
    body(state);
    done.set_value();
  });
  finished.wait();
}

// One task giving way and being resumed: two stack switches through the loop.
void BM_YieldRoundTrip(benchmark::State& state) {
  onWorker(state, [](benchmark::State& s) {
    for (auto _ : s)
      yield();
  });
}
BENCHMARK(BM_YieldRoundTrip)->UseRealTime();

}  // namespace
}  // namespace sitesrv::runtime

BENCHMARK_MAIN();
