// How long before its deadline the hybrid wait stops sleeping and starts to spin: one
// policy for every system, with no system in it, so that it can be tested with scripted
// lateness.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace platform {

class THybridMargin {
 public:
  static constexpr std::int64_t kSafetyUs = 20;        // added to what the sleeps have shown
  static constexpr std::size_t kWindow = 64;           // the sleeps it remembers
  static constexpr std::size_t kQuantilePercent = 75;  // of their lateness, covered by the spin

  // A fixed margin of fixedUs (0 included: no spin beyond the deadline's own), or, with
  // fixedUs below 0, one that adapts, starting at initialUs and never above largestUs.
  THybridMargin(std::int64_t fixedUs, std::int64_t initialUs, std::int64_t largestUs)
      : fixedUs_(fixedUs), initialUs_(initialUs), largestUs_(largestUs) {}

  // The margin for the next wait: the fixed one, or the 75th percentile (nearest rank) of
  // how late the last 64 sleeps woke, plus 20 us. That covers the body of the sleeps'
  // lateness, so that most waits end spinning, on time; the rare wake-up that is late by
  // milliseconds (a busy core, a long interrupt) is left to be late rather than paid for
  // in every wait: a margin that chases the tail spins for milliseconds each time, and a
  // long spin on a shared core is itself preempted. A fixed margin (the tune finds one for
  // a p99 target) covers the tail when that is what is wanted.
  // Called between the counter readings: nothing is allocated, the ring is copied to a
  // scratch array and only the one rank is selected.
  std::int64_t MarginUs() const {
    if (fixedUs_ >= 0) return fixedUs_;
    if (count_ == 0) return initialUs_;
    std::copy(latenessUs_.begin(), latenessUs_.begin() + count_, scratch_.begin());
    const std::size_t rank = (count_ * kQuantilePercent + 99) / 100;  // ceil(q n), at least 1
    const auto nth = scratch_.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(rank, 1) - 1);
    std::nth_element(scratch_.begin(), nth, scratch_.begin() + count_);
    return std::clamp<std::int64_t>(*nth + kSafetyUs, kSafetyUs, largestUs_);
  }

  // The margin for a wait with leftNs to its deadline, in ns. An adaptive margin never
  // takes more than three quarters of the wait, so that every wait sleeps and the margin
  // goes on learning: one that reached the wait's length (a busy spell's late wake-ups,
  // or a period shorter than the start) would spin every wait from then on and never see
  // that the machine had calmed down. A fixed margin is the caller's to choose, whole.
  std::int64_t MarginNs(std::int64_t leftNs) const {
    const std::int64_t wanted = MarginUs() * 1'000;
    if (fixedUs_ >= 0) return wanted;
    return std::min(wanted, std::max<std::int64_t>(leftNs, 0) / 4 * 3);
  }

  // How late a sleep woke past the time it asked for; early counts as on time.
  void RecordLatenessUs(std::int64_t latenessUs) {
    latenessUs_[next_] = std::max<std::int64_t>(latenessUs, 0);
    next_ = (next_ + 1) % kWindow;
    count_ = std::min(count_ + 1, kWindow);
  }

 private:
  std::int64_t fixedUs_, initialUs_, largestUs_;
  std::array<std::int64_t, kWindow> latenessUs_{};
  mutable std::array<std::int64_t, kWindow> scratch_{};
  std::size_t next_ = 0, count_ = 0;
};

// Where a hybrid's margin starts, and the most it may grow to, for the way it sleeps.
struct THybridLimits {
  std::int64_t initialUs, largestUs;
};
// Windows: a high-resolution waitable timer wakes within tens to hundreds of microseconds;
// a plain one, with a 1 ms timer period held, within a period or two.
inline constexpr THybridLimits kHighResolutionTimerHybrid{200, 500};
inline constexpr THybridLimits kMillisecondPeriodHybrid{1'000, 2'000};

// One hybrid wait on a clock in ns, with the system's calls given, so that the loop can be
// tried with scripted calls: now() reads the clock (0 if it failed, the failure noted),
// sleepUntil(ns) sleeps to an absolute time (false if it failed, noted), spinUntil(ns)
// spins. It sleeps to the margin before the deadline (an adaptive margin leaves at least a
// quarter of the wait to sleep), again if it woke early, so that the spin never outlasts
// the margin; records how late the first sleep woke; and spins the rest. A failed sleep or
// clock ends the wait there, without the spin.
template <typename Now, typename SleepUntil, typename SpinUntil>
void HybridWaitUntil(std::int64_t deadlineNs, THybridMargin& margin, Now now, SleepUntil sleepUntil,
                     SpinUntil spinUntil) {
  std::int64_t t = now();
  if (t == 0) return;
  const std::int64_t wakeAt = deadlineNs - margin.MarginNs(deadlineNs - t);
  bool recorded = false;
  while (t < wakeAt) {
    if (!sleepUntil(wakeAt) || (t = now()) == 0) return;
    if (!recorded) margin.RecordLatenessUs((t - wakeAt) / 1'000);
    recorded = true;
  }
  spinUntil(deadlineNs);
}

}  // namespace platform
