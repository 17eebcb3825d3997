#include "measure/histogram.h"

#include <algorithm>
#include <cmath>

namespace measure {

int OvershootHistogram::BinOf(std::int64_t value) {
  // Upper bounds belong to their bin: the bin of value is that of value - 1 in a layout of
  // bins [lower, upper).
  if (value <= 0) return 0;
  const std::int64_t ns = value - 1;
  if (ns < 1'000'000) return static_cast<int>(ns / 1000);
  // The doubling d with 2^d ms <= ns < 2^(d+1) ms, then the 32nd part of it.
  int d = 0;
  while (d + 1 < kDoublings && ns >= (1'000'000LL << (d + 1))) ++d;
  const std::int64_t base = 1'000'000LL << d;
  const auto sub = static_cast<int>((ns - base) * kBinsPerDoubling / base);
  return kLinearBins + d * kBinsPerDoubling + std::min(sub, kBinsPerDoubling - 1);
}

std::int64_t OvershootHistogram::LowerNs(int bin) {
  if (bin < kLinearBins) return 1000LL * bin;
  const int d = (bin - kLinearBins) / kBinsPerDoubling;
  const int sub = (bin - kLinearBins) % kBinsPerDoubling;
  const std::int64_t base = 1'000'000LL << d;
  // Rounded up, so that a value's bin computed above has it at or above its lower bound.
  return base + (base * sub + kBinsPerDoubling - 1) / kBinsPerDoubling;
}

std::int64_t OvershootHistogram::UpperNs(int bin) { return bin + 1 < kBins ? LowerNs(bin + 1) : kTopNs; }

std::int64_t OvershootHistogram::WidthAtNs(std::int64_t ns) {
  if (ns < 0 || ns > kTopNs) return 0;
  const int bin = BinOf(ns);
  return UpperNs(bin) - LowerNs(bin);
}

void OvershootHistogram::Record(std::int64_t ns) {
  if (count_ == 0 || ns < minNs_) minNs_ = ns;
  if (count_ == 0 || ns > maxNs_) maxNs_ = ns;
  ++count_;
  sumNs_ += static_cast<long double>(ns);
  if (ns < 0) {
    ++below_;
    if (ns < -kTopNs) {
      ++earlyBeyondTop_;
    } else {
      ++earlyCounts_[static_cast<std::size_t>(BinOf(-ns))];
    }
  } else if (ns > kTopNs) {
    ++above_;
  } else {
    ++counts_[static_cast<std::size_t>(BinOf(ns))];
  }
}

void OvershootHistogram::Add(const OvershootHistogram& other) {
  if (other.count_ == 0) return;
  if (count_ == 0 || other.minNs_ < minNs_) minNs_ = other.minNs_;
  if (count_ == 0 || other.maxNs_ > maxNs_) maxNs_ = other.maxNs_;
  count_ += other.count_;
  below_ += other.below_;
  above_ += other.above_;
  sumNs_ += other.sumNs_;
  for (std::size_t k = 0; k < counts_.size(); ++k) counts_[k] += other.counts_[k];
  for (std::size_t k = 0; k < earlyCounts_.size(); ++k) earlyCounts_[k] += other.earlyCounts_[k];
  earlyBeyondTop_ += other.earlyBeyondTop_;
}

void OvershootHistogram::Reset() { *this = OvershootHistogram(); }

std::int64_t OvershootHistogram::QuantileNs(double fraction) const {
  if (count_ == 0) return 0;
  const double wanted = std::ceil(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(count_));
  const std::uint64_t rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(wanted));
  if (below_ >= rank) {
    // Among the early waits, the earliest first: bin b holds the values in
    // [-upper, -lower), whose upper bound is -lower.
    std::uint64_t early = earlyBeyondTop_;
    if (early >= rank) return std::min(-kTopNs, maxNs_);
    for (int bin = kBins - 1; bin >= 0; --bin) {
      early += earlyCounts_[static_cast<std::size_t>(bin)];
      if (early >= rank) return std::min(-LowerNs(bin), maxNs_);
    }
  }
  std::uint64_t seen = below_;
  for (int bin = 0; bin < kBins; ++bin) {
    seen += counts_[static_cast<std::size_t>(bin)];
    if (seen >= rank) return std::min(UpperNs(bin), maxNs_);
  }
  return maxNs_;
}

}  // namespace measure
