// What reading the probe around each sample costs the measurement: sampling runs with and
// without the probe, alternated (with first in odd pairs, second in even ones) so that a
// drift of the machine falls on both, in the default mode; then, finer, single sleeps of 1
// to 4 ms alternated with and without the probe on one thread (each after an unmeasured
// 1 ms sleep), so that each pair of neighbouring samples shares the machine's state. Also times the probe's own reads.
// Writes one JSON document:
//   {"pairs": N, "with_us": [...], "without_us": [...],
//    "alternated_with_us": [...], "alternated_without_us": [...], "probe_read_us": x}
// with overshoots in microseconds (the runs' sleeps 1 to 69; the alternated samples).
//
//   napwatch_bench_probe [--pairs N] > probe.json
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "measure/sleep_run.h"
#include "platform/probe.h"

namespace {

void AppendRun(std::vector<double>* out, std::int64_t frequency) {
  for (int i = 1; i < SampleCount; ++i) {
    const double us = 1e6 * static_cast<double>(Samples[i].DurCount) / static_cast<double>(frequency) - 1000.0 * i;
    out->push_back(us);
  }
}

std::string List(const std::vector<double>& values) {
  std::string text = "[";
  char number[32];
  for (std::size_t k = 0; k < values.size(); ++k) {
    std::snprintf(number, sizeof number, "%s%.3f", k == 0 ? "" : ",", values[k]);
    text += number;
  }
  return text + "]";
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = 6;
  int alternated = 3000;
  for (int k = 1; k + 1 < argc; ++k) {
    if (std::strcmp(argv[k], "--pairs") == 0) pairs = std::atoi(argv[k + 1]);
    if (std::strcmp(argv[k], "--alternated") == 0) alternated = std::atoi(argv[k + 1]);
  }
  if (pairs < 1) pairs = 1;
  QueryTimerCaps();
  std::int64_t frequency = 0;
  platform::QueryPerformanceFrequency(&frequency);
  std::vector<double> with, without;
  try {
    for (int pair = 0; pair < pairs; ++pair) {
      for (int half = 0; half < 2; ++half) {
        const bool probed = (half == 0) == (pair % 2 == 0);
        std::unique_ptr<platform::TProbe> probe = probed ? platform::CreateProbe() : nullptr;
        RunSleepTestToEnd(false, {}, nullptr, probe.get());
        AppendRun(probed ? &with : &without, frequency);
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "napwatch_bench_probe: %s\n", error.what());
    return 1;
  }
  // The probe's own reads, on this thread: what it adds to a sample's turn, outside the
  // measured time.
  auto probe = platform::CreateProbe();
  probe->Open();
  platform::SampleEvidence evidence;
  constexpr int kReads = 2000;
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < kReads; ++k) {
    probe->Before();
    std::int64_t now = 0;
    platform::QueryPerformanceCounter(&now);
    probe->After(&evidence, now, now);
  }
  const double readUs =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kReads;
  // Sample by sample: with, without, with, ... on this thread, at the run's priority.
  std::vector<double> alternatedWith, alternatedWithout;
  // The time the run-queue reading can hold beyond each sample (the two gaps between it
  // and the counter readings): how far outside the sample a preemption could be charged.
  std::vector<double> outsideNs;
  platform::Sleep(1);
  for (int k = 0; k < 2 * alternated; ++k) {
    const bool probed = k % 2 == 0;
    const auto ms = static_cast<std::uint32_t>(1 + (k / 2) % 4);
    std::int64_t begin = 0, end = 0;
    // An unmeasured sleep first, so that what precedes a sample without the probe is not
    // the last sample's probe read: each sample starts from the same quiet state.
    platform::Sleep(1);
    if (probed) probe->Before();
    platform::QueryPerformanceCounter(&begin);
    platform::Sleep(ms);
    platform::QueryPerformanceCounter(&end);
    if (probed) {
      probe->After(&evidence, begin, end);
      if (evidence.outsideNs >= 0) outsideNs.push_back(static_cast<double>(evidence.outsideNs));
    }
    const double us = 1e6 * static_cast<double>(end - begin) / static_cast<double>(frequency) - 1000.0 * ms;
    (probed ? alternatedWith : alternatedWithout).push_back(us);
  }
  std::printf("{\"pairs\": %d, \"with_us\": %s, \"without_us\": %s, \"alternated_with_us\": %s, "
              "\"alternated_without_us\": %s, \"probe_read_us\": %.3f, \"outside_ns\": %s}\n",
              pairs, List(with).c_str(), List(without).c_str(), List(alternatedWith).c_str(),
              List(alternatedWithout).c_str(), readUs, List(outsideNs).c_str());
  return 0;
}
