// The overshoot of many samples in fixed memory: 1 us bins from 0 to 1 ms, then 32
// log-spaced bins per doubling from 1 ms to 16.384 s, each holding the values above its
// lower bound up to and including its upper bound (as a Prometheus bucket counts values
// at most its "le"; the first bin holds 0 too), with what falls below 0 (a wait that ended
// early) and above the top counted apart, never dropped (what fell below 0 is kept in the
// same bins by its size, for the quantiles among early waits); beside them the exact count,
// minimum, maximum and sum. The layout is fixed at compile time, so memory does not grow
// with the number of samples.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace measure {

class OvershootHistogram {
 public:
  static constexpr int kLinearBins = 1000;  // [k, k + 1) us for k = 0 .. 999
  static constexpr int kBinsPerDoubling = 32;
  static constexpr int kDoublings = 14;     // 1 ms to 16.384 s
  static constexpr int kBins = kLinearBins + kBinsPerDoubling * kDoublings;
  static constexpr std::int64_t kTopNs = 1'000'000LL << kDoublings;

  // One sample's overshoot, in nanoseconds.
  void Record(std::int64_t overshootNs);
  // Adds another histogram's counts, as if its samples had been recorded here.
  void Add(const OvershootHistogram& other);
  void Reset();

  std::uint64_t Count() const { return count_; }
  std::uint64_t Below() const { return below_; }  // below 0
  std::uint64_t Above() const { return above_; }  // above kTopNs
  std::uint64_t BinCount(int bin) const { return counts_[static_cast<std::size_t>(bin)]; }
  std::int64_t MinNs() const { return minNs_; }  // meaningful once Count() > 0
  std::int64_t MaxNs() const { return maxNs_; }
  long double SumNs() const { return sumNs_; }
  double MeanNs() const { return count_ == 0 ? 0.0 : static_cast<double>(sumNs_ / static_cast<long double>(count_)); }

  // The bin that holds a value (0 <= ns <= kTopNs), and a bin's bounds (lower, upper] in ns.
  static int BinOf(std::int64_t ns);
  static std::int64_t LowerNs(int bin);
  static std::int64_t UpperNs(int bin);

  // Nearest rank, as napwatch's exact statistics: the smallest bin (the early waits' bins
  // first, the latest of them first, and "above the top" last) that holds at least
  // fraction of the samples; its upper bound, but never above the exact maximum (so "above
  // the top" gives the maximum; an early wait in (-upper, -lower] gives -lower). It is at
  // most one bin width above the exact quantile and never below it, early waits included
  // (one more than 16.384 s early gives -16.384 s). 0 without samples.
  std::int64_t QuantileNs(double fraction) const;
  // The width of the bin that holds a value (what a quantile may be off by).
  static std::int64_t WidthAtNs(std::int64_t ns);

  // What one histogram takes in memory, whatever it recorded.
  static constexpr std::size_t MemoryBytes() { return sizeof(OvershootHistogram); }

 private:
  std::array<std::uint64_t, kBins> counts_{};
  // Early waits by how early: the bin of -ns, and those more than the top early.
  std::array<std::uint64_t, kBins> earlyCounts_{};
  std::uint64_t earlyBeyondTop_ = 0;
  std::uint64_t count_ = 0, below_ = 0, above_ = 0;
  std::int64_t minNs_ = 0, maxNs_ = 0;
  long double sumNs_ = 0;
};

}  // namespace measure
