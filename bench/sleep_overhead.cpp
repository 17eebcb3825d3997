// What the sampling run adds to what it measures: the real run against a bare loop on
// the kernel's own calls, at the same nice value and timer slack, interleaved run by
// run, in both modes. Writes one JSON document of overshoots in microseconds.
//
//   napwatch_bench_overhead [--runs N] > overshoots.json
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "measure/sleep_run.h"

namespace {

using Overshoots = std::vector<double>;  // one per requested sleep, in microseconds

std::int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The same measurement written directly on the kernel's calls.
Overshoots ReferenceRun(bool hiRes) {
  std::int64_t begin[SampleCount], end[SampleCount];
  std::atomic<bool> running{true};
  std::thread worker([&] {
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -20);
    const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (hiRes) prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    timespec warmUp{0, 1'000'000};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &warmUp, nullptr);
    for (int i = 0; i < SampleCount; ++i) {
      begin[i] = NowNs();
      if (i == 0) {
        sched_yield();
      } else {
        timespec request{i / 1000, (i % 1000) * 1'000'000L};
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &request) == EINTR) {
        }
      }
      end[i] = NowNs();
    }
    if (hiRes) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0, 0, 0);
    running.store(false, std::memory_order_release);
  });
  // Waited for the way the real run is, so that both share the same wake-ups of this thread.
  while (running.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  worker.join();
  Overshoots out;
  for (int i = 0; i < SampleCount; ++i) out.push_back(static_cast<double>(end[i] - begin[i]) / 1000.0 - i * 1000.0);
  return out;
}

// The real run, waited for the same way.
Overshoots NapwatchRun(bool hiRes) {
  RunSleepTestToEnd(hiRes);
  std::int64_t freq = 0;
  platform::QueryPerformanceFrequency(&freq);
  Overshoots out;
  for (int i = 0; i < SampleCount; ++i) {
    out.push_back(static_cast<double>(Samples[i].DurCount) * 1e6 / static_cast<double>(freq) - i * 1000.0);
  }
  return out;
}

void PrintRuns(const char* name, const std::vector<Overshoots>& runs, bool last) {
  std::printf("    \"%s\": [", name);
  for (std::size_t r = 0; r < runs.size(); ++r) {
    std::printf("%s[", r ? ", " : "");
    for (std::size_t i = 0; i < runs[r].size(); ++i) std::printf("%s%.3f", i ? ", " : "", runs[r][i]);
    std::printf("]");
  }
  std::printf("]%s\n", last ? "" : ",");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--runs") == 0 && k + 1 < argc) {
      runs = std::atoi(argv[++k]);
    } else {
      std::fprintf(stderr, "usage: napwatch_bench_overhead [--runs N]\n");
      return 2;
    }
  }
  if (runs < 1) {
    std::fprintf(stderr, "napwatch_bench_overhead: --runs must be at least 1\n");
    return 2;
  }
  QueryTimerCaps();
  std::vector<Overshoots> napwatch[2], reference[2];
  for (int r = 0; r < runs; ++r) {
    for (const bool hiRes : {false, true}) {
      // A B A B, with the order flipped every round so that neither always goes first.
      if (r % 2 == 0) {
        napwatch[hiRes].push_back(NapwatchRun(hiRes));
        reference[hiRes].push_back(ReferenceRun(hiRes));
      } else {
        reference[hiRes].push_back(ReferenceRun(hiRes));
        napwatch[hiRes].push_back(NapwatchRun(hiRes));
      }
      std::fprintf(stderr, "\rround %d/%d", r + 1, runs);
    }
  }
  std::fprintf(stderr, "\n");
  std::printf("{\n  \"runs\": %d,\n  \"default\": {\n", runs);
  PrintRuns("napwatch", napwatch[0], false);
  PrintRuns("reference", reference[0], true);
  std::printf("  },\n  \"hires\": {\n");
  PrintRuns("napwatch", napwatch[1], false);
  PrintRuns("reference", reference[1], true);
  std::printf("  }\n}\n");
  return 0;
}
