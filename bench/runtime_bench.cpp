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

// Two tasks handing control to each other through Events: one iteration is a full cycle,
// A to B and back, four stack switches.
void BM_EventPingPong(benchmark::State& state) {
  onWorker(state, [](benchmark::State& s) {
    Event ping, pong;
    bool stop = false;
    Event partnerDone;
    spawn([&] {
      for (;;) {
        ping.wait();
        if (stop) break;
        pong.notify();
      }
      partnerDone.notify();
    });
    for (auto _ : s) {
      ping.notify();
      pong.wait();
    }
    stop = true;
    ping.notify();
    partnerDone.wait();
  });
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

// Starting a task that returns at once, and the spawner getting the worker back: a pooled
// stack and task record, a new fiber, the stack's return to the pool.
void BM_SpawnAndFinish(benchmark::State& state) {
  onWorker(state, [](benchmark::State& s) {
    for (auto _ : s) {
      spawn([] {});
      yield();
    }
  });
}
BENCHMARK(BM_SpawnAndFinish)->UseRealTime();

// A Pipe carrying 4 KiB chunks from a producer task to its reader.
void BM_PipeChunk(benchmark::State& state) {
  onWorker(state, [](benchmark::State& s) {
    Pipe pipe;
    Event producerDone;
    static const std::string chunk(4096, 'x');
    spawn([&] {
      while (pipe.write(chunk)) {
      }
      producerDone.notify();
    });
    char buf[4096];
    for (auto _ : s) {
      Result<size_t> got = pipe.read(buf, sizeof buf);
      benchmark::DoNotOptimize(got);
    }
    pipe.closeRead();
    producerDone.wait();
    s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * 4096);
  });
}
BENCHMARK(BM_PipeChunk)->UseRealTime();

}  // namespace
}  // namespace sitesrv::runtime

BENCHMARK_MAIN();
