// Each way to wait through napwatch's sampling run against a bare loop of the same kernel
// call on a plain thread (same nice value, default timer slack), interleaved run by run,
// and the counter's own read cost, the floor for spinning. Writes one JSON document of
// overshoots in microseconds.
//
//   napwatch_bench_methods [--runs N] > methods.json
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include "measure/sleep_run.h"
#include "platform/platform.h"

namespace {

std::int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

timespec Ts(std::int64_t ns) { return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}; }

// The kernel call of a method, written directly: waits until deadline (ns), started at start.
void BareWait(const std::string& method, std::int64_t start, std::int64_t deadline, int timerFd,
              platform::TWaitMethod* hybrid) {
  const std::int64_t ms = (deadline - start) / 1'000'000;
  if (method == "sleep") {
    if (ms == 0) {
      sched_yield();
      return;
    }
    timespec left = Ts(ms * 1'000'000);
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
  } else if (method == "absolute") {
    const timespec at = Ts(deadline);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
  } else if (method == "timerfd") {
    itimerspec once{};
    once.it_value = Ts(deadline);
    timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &once, nullptr);
    std::uint64_t n;
    while (read(timerFd, &n, sizeof n) < 0 && errno == EINTR) {
    }
  } else if (method == "poll") {
    timespec t = Ts(ms * 1'000'000);
    ppoll(nullptr, 0, &t, nullptr);
  } else if (method == "select") {
    timespec t = Ts(ms * 1'000'000);
    pselect(0, nullptr, nullptr, nullptr, &t, nullptr);
  } else if (method == "condvar") {
    static std::mutex m;
    static std::condition_variable cv;
    std::unique_lock lock(m);
    const std::chrono::steady_clock::time_point at{std::chrono::nanoseconds(deadline)};
    while (std::chrono::steady_clock::now() < at) cv.wait_until(lock, at);
  } else if (method == "spin") {
    while (NowNs() < deadline) {
    }
  } else {
    // hybrid has no single kernel call: its own code, outside the sampling run.
    hybrid->Wait(static_cast<std::uint32_t>(ms), start / 100);
  }
}

std::vector<double> ReferenceRun(const std::string& method) {
  std::vector<double> overshoot(SampleCount);
  std::thread worker([&] {
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -20);
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    auto hybrid = platform::CreateWaitMethod("hybrid", {}, nullptr);
    timespec warmUp{0, 1'000'000};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &warmUp, nullptr);
    for (int i = 0; i < SampleCount; ++i) {
      // Ticks of 100 ns as the counter takes them, so that deadlines match the real run's.
      const std::int64_t begin = NowNs() / 100 * 100;
      BareWait(method, begin, begin + std::int64_t{i} * 1'000'000, fd, hybrid.get());
      overshoot[static_cast<std::size_t>(i)] = static_cast<double>(NowNs() - begin) / 1000.0 - i * 1000.0;
    }
    close(fd);
  });
  worker.join();
  return overshoot;
}

std::vector<double> NapwatchRun(platform::TWaitMethod* method) {
  RunSleepTestToEnd(false, {}, method);
  std::vector<double> overshoot;
  for (int i = 0; i < SampleCount; ++i) overshoot.push_back(static_cast<double>(Samples[i].DurCount) / 10.0 - i * 1000.0);
  return overshoot;
}

void PrintRuns(const std::vector<std::vector<double>>& runs) {
  std::printf("[");
  for (std::size_t r = 0; r < runs.size(); ++r) {
    std::printf("%s[", r ? ", " : "");
    for (std::size_t i = 0; i < runs[r].size(); ++i) std::printf("%s%.3f", i ? ", " : "", runs[r][i]);
    std::printf("]");
  }
  std::printf("]");
}

// The counter's read cost, in ns: the floor of a spin's overshoot.
double CounterReadNs() {
  constexpr int kReads = 2'000'000;
  std::int64_t sink = 0, t = 0;
  const std::int64_t start = NowNs();
  for (int k = 0; k < kReads; ++k) {
    platform::QueryPerformanceCounter(&t);
    sink += t;
  }
  const double ns = static_cast<double>(NowNs() - start) / kReads;
  return sink == 42 ? 0 : ns;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  for (int k = 1; k + 1 < argc; ++k) {
    if (std::strcmp(argv[k], "--runs") == 0) runs = std::max(1, std::atoi(argv[k + 1]));
  }
  QueryTimerCaps();
  std::printf("{\"counter_read_ns\": %.2f, \"methods\": {", CounterReadNs());
  bool first = true;
  for (const std::string& name : platform::WaitMethodNames()) {
    auto method = platform::CreateWaitMethod(name, {}, nullptr);
    if (method == nullptr) continue;
    std::vector<std::vector<double>> napwatch, reference;
    for (int r = 0; r < runs; ++r) {
      napwatch.push_back(NapwatchRun(method.get()));
      reference.push_back(ReferenceRun(name));
    }
    std::printf("%s\"%s\": {\"napwatch\": ", first ? "" : ", ", name.c_str());
    PrintRuns(napwatch);
    std::printf(", \"reference\": ");
    PrintRuns(reference);
    std::printf("}");
    first = false;
  }
  std::printf("}}\n");
  return 0;
}
