// Whether a machine holds a use: a wake-up every period, late by at most a budget, with
// misses at most at a target rate. The uses and their defaults, the exact binomial bounds
// on the rate of misses, the verdict they give, the length of a watch that would decide
// it, and whether the misses cluster in a minute. Numbers and records, and no words but a
// bad use's one-line message: the command says the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace analysis {

// A use that cannot be parsed or a value that does not fit it; what() is one line that
// names the bad part.
class UseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class UseKind { Frames, Audio, Loop, Period };
// Where a use's budget and target came from.
enum class BudgetFrom { KindDefault, Own, Work, Budget };
enum class TargetFrom { KindDefault, Given };

struct Use {
  UseKind kind = UseKind::Period;
  std::string text;  // canonical: "frames:144", "audio:128@48000", "loop:1000:200us", "period:2.5"
  std::int64_t periodNs = 0;
  std::int64_t budgetNs = 0;  // a wake-up later than this misses
  double targetRate = 0;      // misses per period at most, above 0 and below 1
  BudgetFrom budgetFrom = BudgetFrom::KindDefault;
  TargetFrom targetFrom = TargetFrom::KindDefault;
};

// What a kind takes when nothing is given: the budget as a fraction 1 / budgetDivisor of
// the period, the target as one miss in targetIntervalNs.
struct UseDefaults {
  int budgetDivisor = 2;
  std::int64_t targetIntervalNs = 0;
};
UseDefaults DefaultsFor(UseKind kind);

// "frames", "audio", "loop", "period": the word a use begins with.
const char* UseKindName(UseKind kind);

// The periods a use may have: from 1 us to 10 s, so that every kind's default target is
// below one miss a period.
inline constexpr std::int64_t kShortestPeriodNs = 1'000;
inline constexpr std::int64_t kLongestPeriodNs = 10'000'000'000;

// frames:HZ, audio:FRAMES@RATE, loop:HZ or period:MS, then optionally :BUDGET with a unit
// (200us, 2ms), with its kind's defaults for what it does not give. Throws UseError.
Use ParseUse(std::string_view text);

// --at-most: one miss in an interval ("1/10min", "1/1h", "1/30s"), or a rate per period
// ("1e-5", "0.001"). Exactly one of intervalNs and rate is above 0.
struct AtMost {
  std::string text;  // as given, for messages
  std::int64_t intervalNs = 0;
  double rate = 0;
};
AtMost ParseAtMost(std::string_view text);  // throws UseError
// The target as misses per period of this use; throws UseError where it is not below 1.
double TargetRate(const AtMost& atMost, std::int64_t periodNs);

// --work MS (decimal milliseconds, or with a unit: 1500us) and --budget US (decimal
// microseconds, or with a unit: 2ms), in nanoseconds. Throw UseError.
std::int64_t ParseWorkNs(std::string_view text);
std::int64_t ParseBudgetNs(std::string_view text);

// The options that apply to every use given.
struct UseOptions {
  std::optional<std::int64_t> workNs;    // budget = period - work
  std::optional<std::int64_t> budgetNs;  // the budget itself
  std::optional<AtMost> atMost;
};
// The use with the options applied; throws UseError where they do not fit it (work not
// below its period, a budget above it, a target not below one miss a period) or where
// both --work and --budget are given.
Use ApplyOptions(Use use, const UseOptions& options);

// A wake-up misses when it is later than the budget; one exactly at the budget holds.
constexpr bool Misses(std::int64_t latenessNs, std::int64_t budgetNs) { return latenessNs > budgetNs; }
std::uint64_t CountMisses(std::span<const std::int64_t> latenessNs, std::int64_t budgetNs);

// One-sided exact binomial (Clopper-Pearson) bounds on the rate of misses, each holding
// at the confidence on its own: lower is 0 for no misses, upper 1 for all; {0, 1} for no
// periods. Throws std::invalid_argument for more misses than periods or a confidence
// outside (0, 1).
struct Bounds {
  double lower = 0;
  double upper = 1;
};
Bounds ClopperPearson(std::uint64_t misses, std::uint64_t periods, double confidence);

enum class Verdict { Holds, DoesNotHold, CannotTellYet };
// Holds when the upper bound is at or below the target, does not hold when the lower
// bound is above it, and otherwise cannot tell yet.
Verdict Decide(Bounds bounds, double target);

// The periods a watch would need for a verdict if misses kept coming at misses / periods:
// the shortest length N at which round(misses N / periods) misses of N decide (for no
// misses, the length at which the upper bound reaches the target). 0 means that no length
// up to 10^12 periods decides: the observed rate is at the target or too near it. N counts
// from the watch's start, so an N at or below periods means the watch has decided already.
inline constexpr std::uint64_t kMostPeriodsToDecide = 1'000'000'000'000;
std::uint64_t NeededPeriods(std::uint64_t misses, std::uint64_t periods, double target, double confidence);

// Misses of periods judged against a target: the bounds, the verdict, and the length of
// watch that would tell (0 where none would, or where the inverse beta cannot evaluate the
// watches it would take: a judgement never fails on that).
struct Judgement {
  Bounds bounds;
  Verdict verdict = Verdict::CannotTellYet;
  std::uint64_t neededPeriods = 0;
};
Judgement JudgeRate(std::uint64_t misses, std::uint64_t periods, double target, double confidence);

// Whether the worst minute holds more misses than chance allows at the overall rate:
// its binomial tail, times the number of minutes (Bonferroni), below 1 - confidence.
// Every minute is taken to hold periodsPerMinute periods.
struct Clustering {
  std::size_t worstMinute = 0;  // the first of the worst, 0-based
  std::uint64_t worstMisses = 0;
  double chance = 1;  // of a minute this bad among them all at the overall rate, at most 1
  bool clustered = false;
};
// Throws std::invalid_argument for a minute with more misses than periods or no periods.
Clustering MissClusters(const std::vector<std::uint64_t>& missesPerMinute, std::uint64_t periodsPerMinute,
                        double confidence);

}  // namespace analysis
