// How long before its deadline the hybrid wait stops sleeping and starts to spin: one
// policy for every system, with no system in it, so that it can be tested with scripted
// lateness.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

namespace platform {

class THybridMargin {
 public:
  static constexpr std::int64_t kSafetyUs = 20;  // added to what the sleeps have shown
  static constexpr std::size_t kWindow = 64;     // the sleeps it remembers

  // A fixed margin of fixedUs (0 included: no spin beyond the deadline's own), or, with
  // fixedUs below 0, one that adapts, starting at initialUs and never above largestUs.
  THybridMargin(std::int64_t fixedUs, std::int64_t initialUs, std::int64_t largestUs)
      : fixedUs_(fixedUs), initialUs_(initialUs), largestUs_(largestUs) {}

  // The margin for the next wait: the fixed one, or the 95th percentile (nearest rank) of
  // how late the last 64 sleeps woke, plus 20 us. A high quantile, not the least lateness:
  // a margin that covers only the best wake-ups is overrun by most of the others.
  std::int64_t MarginUs() const {
    if (fixedUs_ >= 0) return fixedUs_;
    if (latenessUs_.empty()) return initialUs_;
    std::vector<std::int64_t> sorted(latenessUs_.begin(), latenessUs_.end());
    std::sort(sorted.begin(), sorted.end());
    const std::size_t rank = (sorted.size() * 95 + 99) / 100;  // ceil(0.95 n)
    return std::clamp<std::int64_t>(sorted[std::max<std::size_t>(rank, 1) - 1] + kSafetyUs, kSafetyUs, largestUs_);
  }

  // How late a sleep woke past the time it asked for; early counts as on time.
  void RecordLatenessUs(std::int64_t latenessUs) {
    latenessUs_.push_back(std::max<std::int64_t>(latenessUs, 0));
    if (latenessUs_.size() > kWindow) latenessUs_.pop_front();
  }

 private:
  std::int64_t fixedUs_, initialUs_, largestUs_;
  std::deque<std::int64_t> latenessUs_;
};

}  // namespace platform
