// The layer's counter read against a raw clock_gettime(CLOCK_MONOTONIC).
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>

#include "platform/platform.h"

// Registers two loops with Google Benchmark, each timing one clock read per iteration, so their
// per-iteration times can be compared directly.
static void BM_ClockGettimeMonotonic(benchmark::State& state) {
  for (auto _ : state) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_ClockGettimeMonotonic);

static void BM_QueryPerformanceCounter(benchmark::State& state) {
  for (auto _ : state) {
    std::int64_t count;
    platform::QueryPerformanceCounter(&count);
    // Nothing else uses the count, so this keeps the compiler from discarding the stored result as
    // dead.
    benchmark::DoNotOptimize(count);
  }
}
BENCHMARK(BM_QueryPerformanceCounter);

BENCHMARK_MAIN();
