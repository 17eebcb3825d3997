#include "analysis/statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace report {

namespace {

// Measured minus requested as an exact integer, in units of 1 / (1000 frequency) seconds:
// one rounding, in the final division, and none in a subtraction of near equals. False
// where it does not fit in 64 bits.
bool OvershootUnits(std::int64_t durTicks, int sleepMs, std::int64_t counterFrequency, std::int64_t* units) {
  std::int64_t measured = 0, requested = 0;
  return !__builtin_mul_overflow(durTicks, std::int64_t{1000}, &measured) &&
         !__builtin_mul_overflow(static_cast<std::int64_t>(sleepMs), counterFrequency, &requested) &&
         !__builtin_sub_overflow(measured, requested, units);
}

// The same in extended precision, for values too wild for the exact form: never overflows.
long double WideOvershootUnits(std::int64_t durTicks, int sleepMs, std::int64_t counterFrequency) {
  return static_cast<long double>(durTicks) * 1000.0L -
         static_cast<long double>(sleepMs) * static_cast<long double>(counterFrequency);
}

}  // namespace

SavedRun::SavedRun(const RunResult& measured) : run(measured.run), hiRes(measured.hiRes), method(measured.method) {
  for (std::size_t i = 0; i < durCount.size(); ++i) durCount[i] = measured.samples[i].DurCount;
}

double OvershootUs(std::int64_t durTicks, int sleepMs, std::int64_t counterFrequency) {
  if (counterFrequency <= 0) return std::numeric_limits<double>::quiet_NaN();
  std::int64_t units = 0;
  if (OvershootUnits(durTicks, sleepMs, counterFrequency, &units)) {
    return static_cast<double>(units) * 1000.0 / static_cast<double>(counterFrequency);
  }
  return static_cast<double>(WideOvershootUnits(durTicks, sleepMs, counterFrequency) * 1000.0L /
                             static_cast<long double>(counterFrequency));
}

double OvershootSeconds(std::int64_t durTicks, int sleepMs, std::int64_t counterFrequency) {
  if (counterFrequency <= 0) return std::numeric_limits<double>::quiet_NaN();
  std::int64_t units = 0;
  if (OvershootUnits(durTicks, sleepMs, counterFrequency, &units)) {
    return static_cast<double>(units) / (1000.0 * static_cast<double>(counterFrequency));
  }
  return static_cast<double>(WideOvershootUnits(durTicks, sleepMs, counterFrequency) /
                             (1000.0L * static_cast<long double>(counterFrequency)));
}

long double OvershootUnitsExact(std::int64_t durTicks, int sleepMs, std::int64_t counterFrequency) {
  std::int64_t units = 0;
  if (OvershootUnits(durTicks, sleepMs, counterFrequency, &units)) return static_cast<long double>(units);
  return WideOvershootUnits(durTicks, sleepMs, counterFrequency);
}

double SortedMedian(const std::vector<double>& sorted) {
  const std::size_t n = sorted.size();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

double SortedNearestRank(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return std::numeric_limits<double>::quiet_NaN();
  // The smallest value with at least that fraction of the values at or below it.
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

namespace {

// The upper quantile z of the standard normal distribution: P(Z > z) = tail.
double NormalUpperQuantile(double tail) {
  double low = 0, high = 40;
  for (int k = 0; k < 200; ++k) {
    const double mid = (low + high) / 2;
    if (0.5 * std::erfc(mid / std::sqrt(2.0)) > tail) {
      low = mid;
    } else {
      high = mid;
    }
  }
  return high;
}

// Exact up to this many pairs: the table of counts then has at most 1251 entries a row.
constexpr long long kExactPairs = 2500;

}  // namespace

double KthSmallestSum(const std::vector<double>& a, const std::vector<double>& c, long long k) {
  const std::size_t m = a.size(), n = c.size();
  // The candidates still in play: per row i, the columns [first[i], last[i]] (last below
  // first for none). A pivot drawn from them splits them by value until few are left.
  std::vector<long long> first(m, 0), last(m, static_cast<long long>(n) - 1);
  std::vector<long long> below(m), atMost(m);
  std::mt19937_64 rng(k);
  for (;;) {
    long long total = 0;
    for (std::size_t i = 0; i < m; ++i) total += std::max<long long>(0, last[i] - first[i] + 1);
    if (total <= 4096) {
      std::vector<double> left;
      for (std::size_t i = 0; i < m; ++i) {
        for (long long j = first[i]; j <= last[i]; ++j) left.push_back(a[i] + c[static_cast<std::size_t>(j)]);
      }
      std::nth_element(left.begin(), left.begin() + (k - 1), left.end());
      return left[static_cast<std::size_t>(k - 1)];
    }
    long long pick = static_cast<long long>(rng() % static_cast<std::uint64_t>(total));
    double pivot = 0;
    for (std::size_t i = 0; i < m; ++i) {
      const long long width = std::max<long long>(0, last[i] - first[i] + 1);
      if (pick < width) {
        pivot = a[i] + c[static_cast<std::size_t>(first[i] + pick)];
        break;
      }
      pick -= width;
    }
    // Per row, the last column below the pivot and the last at or below it: both move
    // left as the row's value grows, so one sweep each.
    long long less = 0, notMore = 0;
    long long jLess = static_cast<long long>(n) - 1, jNotMore = static_cast<long long>(n) - 1;
    for (std::size_t i = 0; i < m; ++i) {
      while (jLess >= 0 && a[i] + c[static_cast<std::size_t>(jLess)] >= pivot) --jLess;
      while (jNotMore >= 0 && a[i] + c[static_cast<std::size_t>(jNotMore)] > pivot) --jNotMore;
      below[i] = std::clamp(jLess, first[i] - 1, last[i]);
      atMost[i] = std::clamp(jNotMore, first[i] - 1, last[i]);
      less += below[i] - first[i] + 1;
      notMore += atMost[i] - first[i] + 1;
    }
    if (k <= less) {
      last = below;
    } else if (k <= notMore) {
      return pivot;
    } else {
      k -= notMore;
      for (std::size_t i = 0; i < m; ++i) first[i] = atMost[i] + 1;
    }
  }
}

long long RankSumCriticalCount(int before, int after, double errorRate) {
  if (before < 1 || after < 1 || !(errorRate > 0) || errorRate >= 1) return -1;
  const long long m = before, n = after, pairs = m * n;
  const double tail = errorRate / 2;
  if (pairs > kExactPairs) {
    // The normal approximation of the rank sum, continuity corrected.
    const double sd = std::sqrt(static_cast<double>(pairs) * static_cast<double>(m + n + 1) / 12.0);
    const double c = std::floor(static_cast<double>(pairs) / 2.0 - NormalUpperQuantile(tail) * sd - 0.5);
    return c < 0 ? -1 : static_cast<long long>(c);
  }
  // ways[j][u]: orderings of i "before" and j "after" values with u pairs (after below
  // before), counted for the lower half of u only, which is all the lower tail needs.
  // ways(i, j, u) = ways(i - 1, j, u - j) + ways(i, j - 1, u): sums only, so the counts
  // (as doubles, up to C(100, 50)) keep their relative precision.
  const long long top = pairs / 2;
  const std::size_t width = static_cast<std::size_t>(top) + 1;
  std::vector<std::vector<double>> previous(static_cast<std::size_t>(n) + 1, std::vector<double>(width, 0.0));
  for (auto& row : previous) row[0] = 1;  // no "before" values: one ordering, no pairs
  std::vector<std::vector<double>> current = previous;
  for (long long i = 1; i <= m; ++i) {
    current[0].assign(width, 0.0);
    current[0][0] = 1;
    for (long long j = 1; j <= n; ++j) {
      auto& row = current[static_cast<std::size_t>(j)];
      const auto& left = current[static_cast<std::size_t>(j - 1)];
      const auto& up = previous[static_cast<std::size_t>(j)];
      for (long long u = 0; u <= top; ++u) {
        row[static_cast<std::size_t>(u)] =
            left[static_cast<std::size_t>(u)] + (u >= j ? up[static_cast<std::size_t>(u - j)] : 0.0);
      }
    }
    std::swap(previous, current);
  }
  const std::vector<double>& counts = previous[static_cast<std::size_t>(n)];
  double total = 1;  // C(m + n, m)
  for (long long k = 1; k <= m; ++k) total = total * static_cast<double>(n + k) / static_cast<double>(k);
  long long critical = -1;
  double below = 0;
  for (long long u = 0; u <= top; ++u) {
    below += counts[static_cast<std::size_t>(u)];
    // A relative slack for the rounding of the counts, never enough to pass a level.
    if (below / total > tail * (1 + 1e-9)) break;
    critical = u;
  }
  return critical;
}

int FewestRunsForAVerdict(double errorRate) {
  for (int runs = 1; runs < 1000; ++runs) {
    if (RankSumCriticalCount(runs, runs, errorRate) >= 0) return runs;
  }
  return 1000;
}

ShiftInterval RankSumShiftInterval(const std::vector<double>& before, const std::vector<double>& after,
                                   double errorRate) {
  return RankSumShiftInterval(
      before, after, RankSumCriticalCount(static_cast<int>(before.size()), static_cast<int>(after.size()), errorRate));
}

ShiftInterval RankSumShiftInterval(const std::vector<double>& before, const std::vector<double>& after,
                                   long long critical) {
  ShiftInterval interval;
  const long long pairs = static_cast<long long>(before.size()) * static_cast<long long>(after.size());
  if (critical < 0 || 2 * critical >= pairs) return interval;
  for (const double v : before) {
    if (!std::isfinite(v)) return interval;
  }
  for (const double v : after) {
    if (!std::isfinite(v)) return interval;
  }
  // Every difference after - before is a_i + c_j, with a the after values and c the
  // before values negated, both sorted: a sorted X + Y, whose order statistics are found
  // without forming its m n entries.
  std::vector<double> a(after), c;
  for (const double v : before) c.push_back(-v);
  std::sort(a.begin(), a.end());
  std::sort(c.begin(), c.end());
  interval.low = KthSmallestSum(a, c, critical + 1);
  interval.high = KthSmallestSum(a, c, pairs - critical);
  interval.judged = true;
  return interval;
}

Stats ComputeStats(std::vector<double> values) {
  Stats stats;
  if (values.empty()) {
    const double none = std::numeric_limits<double>::quiet_NaN();
    return {none, none, none, none};
  }
  std::sort(values.begin(), values.end());
  stats.min = values.front();
  stats.max = values.back();
  stats.median = SortedMedian(values);
  stats.p99 = SortedNearestRank(values, 0.99);
  return stats;
}

namespace {

// The methods of the runs in the order they first ran.
std::vector<std::string> MethodsInOrder(const std::vector<RunResult>& runs) {
  std::vector<std::string> methods;
  for (const RunResult& run : runs) {
    if (std::find(methods.begin(), methods.end(), run.method) == methods.end()) methods.push_back(run.method);
  }
  return methods;
}

}  // namespace

std::vector<MethodSummary> RankMethods(const std::vector<RunResult>& runs, std::int64_t counterFrequency) {
  std::vector<MethodSummary> ranking;
  for (const std::string& method : MethodsInOrder(runs)) {
    for (const bool hiRes : {false, true}) {
      std::vector<double> overshoot;
      double cpuNs = 0, waitedNs = 0;
      bool cpuKnown = true;
      for (const RunResult& run : runs) {
        if (run.method != method || run.hiRes != hiRes) continue;
        for (int i = 1; i < SampleCount; ++i) {
          const std::int64_t dur = run.samples[static_cast<std::size_t>(i)].DurCount;
          overshoot.push_back(OvershootUs(dur, i, counterFrequency));
          const std::int64_t cpu = run.cpuNs[static_cast<std::size_t>(i)];
          if (cpu < 0 || counterFrequency <= 0) cpuKnown = false;
          cpuNs += static_cast<double>(cpu);
          waitedNs += static_cast<double>(dur) * 1e9 / static_cast<double>(std::max<std::int64_t>(counterFrequency, 1));
        }
      }
      if (overshoot.empty()) continue;
      MethodSummary summary;
      summary.method = method;
      summary.hiRes = hiRes;
      summary.samples = static_cast<int>(overshoot.size());
      summary.overshootUs = ComputeStats(std::move(overshoot));
      summary.cpuPercent = cpuKnown && waitedNs > 0 ? 100.0 * cpuNs / waitedNs : std::numeric_limits<double>::quiet_NaN();
      ranking.push_back(summary);
    }
  }
  std::stable_sort(ranking.begin(), ranking.end(), [](const MethodSummary& a, const MethodSummary& b) {
    const bool aKnown = std::isfinite(a.overshootUs.median), bKnown = std::isfinite(b.overshootUs.median);
    if (aKnown != bKnown) return aKnown;
    return aKnown && a.overshootUs.median < b.overshootUs.median;
  });
  return ranking;
}

std::vector<SummaryRow> Summarize(const std::vector<RunResult>& runs, std::int64_t counterFrequency) {
  std::vector<SummaryRow> rows;
  for (const std::string& method : MethodsInOrder(runs)) {
    for (const bool hiRes : {false, true}) {
      const auto ofGroup = [&](const RunResult& r) { return r.hiRes == hiRes && r.method == method; };
      if (std::none_of(runs.begin(), runs.end(), ofGroup)) continue;
      for (int i = 0; i < SampleCount; ++i) {
        std::vector<double> actual, overshoot;
        for (const RunResult& run : runs) {
          if (!ofGroup(run) || counterFrequency <= 0) continue;
          const std::int64_t dur = run.samples[static_cast<std::size_t>(i)].DurCount;
          actual.push_back(static_cast<double>(dur) * 1000.0 / static_cast<double>(counterFrequency));
          overshoot.push_back(OvershootUs(dur, i, counterFrequency));
        }
        SummaryRow row;
        row.method = method;
        row.hiRes = hiRes;
        row.sleepMs = i;
        row.count = static_cast<int>(actual.size());
        row.actualMs = ComputeStats(std::move(actual));
        row.overshootUs = ComputeStats(std::move(overshoot));
        rows.push_back(row);
      }
    }
  }
  return rows;
}

}  // namespace report
