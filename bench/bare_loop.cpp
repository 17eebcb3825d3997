// A bare loop of the kernel's own calls, as a watch makes them: clock_gettime, a relative
// clock_nanosleep of the period, clock_gettime, at the priority a watch asks for. Writes
// each sample's overshoot in ns, one a line, so that the script compares it with a watch's
// --raw samples.
//
//   napwatch_bench_bare_loop PERIOD_NS SAMPLES > overshoots.txt
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

long long NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: napwatch_bench_bare_loop PERIOD_NS SAMPLES\n");
    return 2;
  }
  const long long period = std::atoll(argv[1]);
  const long long samples = std::atoll(argv[2]);
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -20);
  std::vector<long long> overshoot;
  overshoot.reserve(static_cast<std::size_t>(samples));
  for (long long n = 0; n < samples; ++n) {
    timespec request{static_cast<time_t>(period / 1'000'000'000), static_cast<long>(period % 1'000'000'000)};
    const long long begin = NowNs();
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &request) == EINTR) {
    }
    overshoot.push_back(NowNs() - begin - period);
  }
  for (const long long v : overshoot) std::printf("%lld\n", v);
  return 0;
}
