#include "analysis/use_check.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/math/policies/policy.hpp>
#include <boost/math/special_functions/beta.hpp>

namespace analysis {

namespace {

constexpr std::uint64_t kNsPerUs = 1'000;
constexpr std::uint64_t kNsPerMs = 1'000'000;
constexpr std::uint64_t kNsPerS = 1'000'000'000;
constexpr std::uint64_t kNsPerMin = 60 * kNsPerS;
constexpr std::uint64_t kNsPerH = 3'600 * kNsPerS;

const char* const kForms = "expected frames:HZ, audio:FRAMES@RATE, loop:HZ or period:MS";

// A decimal number as written, exactly: digits / 10^decimals, without trailing zeros
// after the point. Parsed by hand, so that no locale's decimal comma can change it.
struct Decimal {
  std::uint64_t digits = 0;
  int decimals = 0;
};

constexpr int kMostDecimals = 9;

Decimal Trimmed(Decimal d) {
  while (d.decimals > 0 && d.digits % 10 == 0) {
    d.digits /= 10;
    --d.decimals;
  }
  return d;
}

std::optional<Decimal> ParseDecimal(std::string_view text) {
  Decimal d;
  bool point = false, any = false;
  for (const char c : text) {
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    if (point && ++d.decimals > kMostDecimals) return std::nullopt;
    if (d.digits >= 100'000'000'000'000'000) return std::nullopt;  // 18 digits at most: no overflow below
    d.digits = d.digits * 10 + static_cast<std::uint64_t>(c - '0');
    any = true;
  }
  if (!any || text.back() == '.') return std::nullopt;
  return Trimmed(d);
}

std::uint64_t Pow10(int e) {
  std::uint64_t p = 1;
  while (e-- > 0) p *= 10;
  return p;
}

std::string FormatDecimal(Decimal d) {
  const std::uint64_t scale = Pow10(d.decimals);
  std::string text = std::to_string(d.digits / scale);
  if (d.decimals == 0) return text;
  const std::string fraction = std::to_string(d.digits % scale);
  return text + "." + std::string(static_cast<std::size_t>(d.decimals) - fraction.size(), '0') + fraction;
}

// a / b rounded to the nearest, halves up.
std::uint64_t RoundDiv(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t rest = a % b;
  return a / b + (rest >= b - rest ? 1 : 0);
}

// An exact quantity of nanoseconds, num / den, for a period whose budget is a fraction of
// it: half of a rounded 2666667 ns would round differently from half of 128/48000 s.
struct Ratio {
  std::uint64_t num = 0, den = 1;
};

// d times unitNs as a ratio, the powers of ten that both share taken out first so that the
// product overflows only for a value far out of range.
std::optional<Ratio> Times(Decimal d, std::uint64_t unitNs) {
  int decimals = d.decimals;
  while (decimals > 0 && unitNs % 10 == 0) {
    unitNs /= 10;
    --decimals;
  }
  Ratio r;
  if (__builtin_mul_overflow(d.digits, unitNs, &r.num)) return std::nullopt;
  r.den = Pow10(decimals);
  return r;
}

// Nanoseconds of a number with a unit, rounded to the nearest; nullopt for a number that
// is not one or too long for 64 bits.
std::optional<std::int64_t> Nanoseconds(std::string_view number, std::uint64_t unitNs) {
  const std::optional<Decimal> d = ParseDecimal(number);
  if (!d) return std::nullopt;
  const std::optional<Ratio> r = Times(*d, unitNs);
  if (!r) return std::nullopt;
  const std::uint64_t ns = RoundDiv(r->num, r->den);
  if (ns > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(ns);
}

// Parts of a text end to end. GCC 12 takes "literal" + a temporary string for an overlapping
// copy (-Wrestrict) where it inlines it; appending to one string is the same text.
std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) text += part;
  return text;
}

// A length for a message: "850 ns", "200 us", "6.944 ms" (to the microsecond).
std::string FormatNs(std::int64_t ns) {
  if (ns < 1'000) return std::to_string(ns) + " ns";
  const std::uint64_t us = RoundDiv(static_cast<std::uint64_t>(ns), kNsPerUs);
  if (us < 1'000) return std::to_string(us) + " us";
  return FormatDecimal(Trimmed({us, 3})) + " ms";
}

// A number with a unit of us or ms, the unit required where noUnitNs is 0. The unit's
// text (as written) goes to unitText.
std::optional<std::int64_t> LengthWithUnit(std::string_view text, std::uint64_t noUnitNs, std::string* unitText) {
  const std::size_t end = text.find_first_not_of("0123456789.");
  const std::string_view number = text.substr(0, end), unit = end == std::string_view::npos ? "" : text.substr(end);
  *unitText = std::string(unit);
  std::uint64_t unitNs = noUnitNs;
  if (unit == "us") {
    unitNs = kNsPerUs;
  } else if (unit == "ms") {
    unitNs = kNsPerMs;
  } else if (!unit.empty()) {
    return std::nullopt;
  }
  if (unitNs == 0) return std::nullopt;
  return Nanoseconds(number, unitNs);
}

double RatePerPeriod(std::int64_t periodNs, std::int64_t intervalNs) {
  return static_cast<double>(periodNs) / static_cast<double>(intervalNs);
}

void CheckConfidence(double confidence) {
  if (!(confidence > 0 && confidence < 1)) throw std::invalid_argument("analysis: confidence not in (0, 1)");
}

void CheckTarget(double target) {
  if (!(target > 0 && target < 1)) throw std::invalid_argument("analysis: target rate not in (0, 1)");
}

// Doubles throughout: Boost's default works in long double, two to three times slower for
// digits that no verdict needs, and the length that decides bisects over dozens of bounds.
using DoublePolicy = boost::math::policies::policy<boost::math::policies::promote_double<false>>;

double UpperBound(std::uint64_t misses, std::uint64_t periods, double confidence) {
  if (misses >= periods) return 1;
  return boost::math::ibeta_inv(static_cast<double>(misses + 1), static_cast<double>(periods - misses), confidence,
                                DoublePolicy());
}

double LowerBound(std::uint64_t misses, std::uint64_t periods, double confidence) {
  if (misses == 0) return 0;
  return boost::math::ibeta_inv(static_cast<double>(misses), static_cast<double>(periods - misses + 1),
                                1 - confidence, DoublePolicy());
}

}  // namespace

UseDefaults DefaultsFor(UseKind kind) {
  switch (kind) {
    case UseKind::Frames:
      // Half the period to wake up in: the other half draws the frame. One dropped frame
      // in 10 minutes, a stutter that a viewer rarely catches.
      return {2, 10 * static_cast<std::int64_t>(kNsPerMin)};
    case UseKind::Audio:
      // Half the period to wake up in: the callback mixes the buffer in the rest. One miss
      // in an hour, since each one is an audible click.
      return {2, static_cast<std::int64_t>(kNsPerH)};
    case UseKind::Loop:
      // A fifth of the period (loop:1000, 200 us): the control work takes the rest. One
      // miss a minute, a late step that a control loop rides out.
      return {5, static_cast<std::int64_t>(kNsPerMin)};
    case UseKind::Period:
      // Any periodic work, taken as a frame: half the period, one miss in 10 minutes.
      return {2, 10 * static_cast<std::int64_t>(kNsPerMin)};
  }
  return {};
}

const char* UseKindName(UseKind kind) {
  switch (kind) {
    case UseKind::Frames: return "frames";
    case UseKind::Audio: return "audio";
    case UseKind::Loop: return "loop";
    case UseKind::Period: return "period";
  }
  return "";
}

Use ParseUse(std::string_view text) {
  const std::string whole(text);
  if (text.empty()) throw UseError(std::string("a use is empty; ") + kForms);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  Use use;
  const std::string kindText(parts[0]);
  if (kindText == "frames") {
    use.kind = UseKind::Frames;
  } else if (kindText == "audio") {
    use.kind = UseKind::Audio;
  } else if (kindText == "loop") {
    use.kind = UseKind::Loop;
  } else if (kindText == "period") {
    use.kind = UseKind::Period;
  } else {
    throw UseError(kindText + " in " + whole + " is not a kind of use; " + kForms);
  }
  const char* const form = use.kind == UseKind::Frames ? "frames:HZ"
                           : use.kind == UseKind::Audio ? "audio:FRAMES@RATE"
                           : use.kind == UseKind::Loop  ? "loop:HZ"
                                                        : "period:MS";
  if (parts.size() < 2 || parts[1].empty()) throw UseError(whole + " needs a value: " + form);
  if (parts.size() > 3) {
    throw UseError(std::string(parts[3]) + " in " + whole + " is one part too many; expected " + form +
                   " and at most a budget, such as " + form + ":200us");
  }

  // The period as an exact ratio of nanoseconds.
  const std::string valueText(parts[1]);
  Ratio period;
  std::string canonical;
  if (use.kind == UseKind::Frames || use.kind == UseKind::Loop) {
    const std::optional<Decimal> hz = ParseDecimal(parts[1]);
    if (!hz || hz->digits == 0) throw UseError(valueText + " in " + whole + " is not a number of hertz above 0");
    period = {kNsPerS * Pow10(hz->decimals), hz->digits};
    canonical = FormatDecimal(*hz);
  } else if (use.kind == UseKind::Audio) {
    const std::size_t at = parts[1].find('@');
    if (at == std::string_view::npos) {
      throw UseError(whole + " needs a rate: audio:FRAMES@RATE, such as audio:128@48000");
    }
    const std::string framesText(parts[1].substr(0, at)), rateText(parts[1].substr(at + 1));
    const std::optional<Decimal> frames = ParseDecimal(framesText), rate = ParseDecimal(rateText);
    if (!frames || frames->digits == 0 || frames->decimals != 0) {
      throw UseError(framesText + " in " + whole + " is not a whole number of frames above 0");
    }
    if (!rate || rate->digits == 0) throw UseError(rateText + " in " + whole + " is not a rate in hertz above 0");
    std::uint64_t num = 0;
    if (__builtin_mul_overflow(frames->digits, kNsPerS * Pow10(rate->decimals), &num)) {
      throw UseError(valueText + " in " + whole + " is not a period from 1 us to 10 s");
    }
    period = {num, rate->digits};
    canonical = FormatDecimal(*frames) + "@" + FormatDecimal(*rate);
  } else {
    const std::optional<Decimal> ms = ParseDecimal(parts[1]);
    const std::optional<Ratio> r = ms ? Times(*ms, kNsPerMs) : std::nullopt;
    if (!ms || ms->digits == 0) throw UseError(valueText + " in " + whole + " is not a number of milliseconds above 0");
    if (!r) throw UseError(valueText + " in " + whole + " is not a period from 1 us to 10 s");
    period = *r;
    canonical = FormatDecimal(*ms);
  }
  const std::uint64_t periodNs = RoundDiv(period.num, period.den);
  if (periodNs < kShortestPeriodNs || periodNs > kLongestPeriodNs) {
    throw UseError(valueText + " in " + whole + " is a period of " + FormatNs(static_cast<std::int64_t>(periodNs)) +
                   "; expected one from 1 us to 10 s");
  }
  use.periodNs = static_cast<std::int64_t>(periodNs);
  use.text = kindText + ":" + canonical;

  const UseDefaults defaults = DefaultsFor(use.kind);
  // A fraction of the exact period, not of the rounded one: the rounding is done once.
  const auto divisor = static_cast<std::uint64_t>(defaults.budgetDivisor);
  use.budgetNs = static_cast<std::int64_t>(RoundDiv(period.num, period.den * divisor));
  use.targetRate = RatePerPeriod(use.periodNs, defaults.targetIntervalNs);

  if (parts.size() == 3) {
    const std::string budgetText(parts[2]);
    if (!budgetText.empty() && budgetText[0] == '-') {
      throw UseError(budgetText + " in " + whole + " is a negative budget; expected one from 0 to the period");
    }
    std::string unit;
    const std::optional<std::int64_t> ns = LengthWithUnit(parts[2], 0, &unit);
    if (!ns) {
      if (budgetText.empty()) throw UseError(whole + " ends in an empty budget; expected one such as 200us or 2ms");
      if (unit.empty() && ParseDecimal(budgetText)) {
        throw UseError(budgetText + " in " + whole + " has no unit; write " + budgetText + "us or " + budgetText +
                       "ms");
      }
      if (unit != "us" && unit != "ms") {
        throw UseError(unit + " in " + whole + " is not a unit of a budget; expected us or ms, such as 200us");
      }
      throw UseError(budgetText + " in " + whole + " is not a budget such as 200us or 2ms");
    }
    if (*ns > use.periodNs) {
      throw UseError(budgetText + " in " + whole + " is longer than its period, " + FormatNs(use.periodNs));
    }
    use.budgetNs = *ns;
    use.budgetFrom = BudgetFrom::Own;
    use.text += Cat({":", FormatDecimal(*ParseDecimal(budgetText.substr(0, budgetText.size() - unit.size()))), unit});
  }
  return use;
}

AtMost ParseAtMost(std::string_view text) {
  AtMost atMost;
  atMost.text = std::string(text);
  const std::string shown = "--at-most " + atMost.text;
  const std::size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    if (text.substr(0, slash) != "1") {
      throw UseError(shown + ": " + std::string(text.substr(0, slash)) +
                     " is not 1; expected one miss in an interval, such as 1/10min");
    }
    const std::string_view interval = text.substr(slash + 1);
    const std::size_t end = interval.find_first_not_of("0123456789.");
    const std::string_view number = interval.substr(0, end);
    const std::string_view unit = end == std::string_view::npos ? "" : interval.substr(end);
    const std::uint64_t unitNs = unit == "s" ? kNsPerS : unit == "min" ? kNsPerMin : unit == "h" ? kNsPerH : 0;
    if (unitNs == 0) {
      throw UseError(Cat({shown, ": ", unit.empty() ? "the interval needs a unit" : Cat({"'", unit, "' is not a unit"}),
                          "; expected s, min or h, such as 1/30s, 1/10min or 1/1h"}));
    }
    const std::optional<std::int64_t> ns = Nanoseconds(number, unitNs);
    if (!ns) throw UseError(shown + ": " + std::string(number) + " is not a number");
    if (*ns <= 0) throw UseError(shown + ": the interval is not above 0");
    atMost.intervalNs = *ns;
    return atMost;
  }
  // A rate per period: strtod would read a decimal comma under some locales, from_chars never.
  double rate = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), rate, std::chars_format::general);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(rate)) {
    throw UseError(shown + " is not a rate; expected one miss in an interval (1/10min, 1/1h, 1/30s) or a rate per "
                           "period (1e-5, 0.001)");
  }
  if (!(rate > 0 && rate < 1)) throw UseError(shown + " is not a rate above 0 and below 1 miss a period");
  atMost.rate = rate;
  return atMost;
}

double TargetRate(const AtMost& atMost, std::int64_t periodNs) {
  if (atMost.intervalNs <= 0) return atMost.rate;
  if (atMost.intervalNs <= periodNs) {
    throw UseError("--at-most " + atMost.text + " allows a miss every period of " + FormatNs(periodNs) +
                   "; give an interval longer than the period");
  }
  return RatePerPeriod(periodNs, atMost.intervalNs);
}

std::int64_t ParseWorkNs(std::string_view text) {
  const std::string shown = Cat({"--work ", text});
  if (!text.empty() && text[0] == '-') {
    throw UseError(shown + " is negative; expected milliseconds from 0, such as 1.5");
  }
  std::string unit;
  const std::optional<std::int64_t> ns = LengthWithUnit(text, kNsPerMs, &unit);
  if (!ns) throw UseError(shown + " is not a number of milliseconds, such as 1.5 or 1500us");
  return *ns;
}

std::int64_t ParseBudgetNs(std::string_view text) {
  const std::string shown = Cat({"--budget ", text});
  if (!text.empty() && text[0] == '-') {
    throw UseError(shown + " is negative; expected microseconds from 0, such as 200");
  }
  std::string unit;
  const std::optional<std::int64_t> ns = LengthWithUnit(text, kNsPerUs, &unit);
  if (!ns) throw UseError(shown + " is not a number of microseconds, such as 200 or 1.5ms");
  return *ns;
}

Use ApplyOptions(Use use, const UseOptions& options) {
  if (options.workNs && options.budgetNs) {
    throw UseError("--work and --budget cannot be used together: each sets the budget");
  }
  // A use's own budget (loop:1000:200us) is more specific than an option given for every
  // use, so the option leaves it as it is.
  if (use.budgetFrom != BudgetFrom::Own) {
    if (options.workNs) {
      if (*options.workNs >= use.periodNs) {
        throw UseError(Cat({"--work ", FormatNs(*options.workNs), " leaves no budget for ", use.text,
                            ": its period is ", FormatNs(use.periodNs)}));
      }
      use.budgetNs = use.periodNs - *options.workNs;
      use.budgetFrom = BudgetFrom::Work;
    } else if (options.budgetNs) {
      if (*options.budgetNs > use.periodNs) {
        throw UseError(Cat({"--budget ", FormatNs(*options.budgetNs), " is longer than the period of ", use.text, ", ",
                            FormatNs(use.periodNs)}));
      }
      use.budgetNs = *options.budgetNs;
      use.budgetFrom = BudgetFrom::Budget;
    }
  }
  if (options.atMost) {
    use.targetRate = TargetRate(*options.atMost, use.periodNs);
    use.targetFrom = TargetFrom::Given;
  }
  return use;
}

std::uint64_t CountMisses(std::span<const std::int64_t> latenessNs, std::int64_t budgetNs) {
  const auto late = [budgetNs](std::int64_t ns) { return Misses(ns, budgetNs); };
  return static_cast<std::uint64_t>(std::count_if(latenessNs.begin(), latenessNs.end(), late));
}

Bounds ClopperPearson(std::uint64_t misses, std::uint64_t periods, double confidence) {
  CheckConfidence(confidence);
  if (misses > periods) throw std::invalid_argument("analysis::ClopperPearson: more misses than periods");
  return {LowerBound(misses, periods, confidence), UpperBound(misses, periods, confidence)};
}

Verdict Decide(Bounds bounds, double target) {
  if (bounds.upper <= target) return Verdict::Holds;
  if (bounds.lower > target) return Verdict::DoesNotHold;
  return Verdict::CannotTellYet;
}

std::uint64_t NeededPeriods(std::uint64_t misses, std::uint64_t periods, double target, double confidence) {
  CheckConfidence(confidence);
  CheckTarget(target);
  if (misses > periods) throw std::invalid_argument("analysis::NeededPeriods: more misses than periods");
  if (misses == 0) {
    // The upper bound for none of N is 1 - (1 - c)^(1/N): at the target from this N on.
    const double closed = std::ceil(std::log1p(-confidence) / std::log1p(-target));
    if (!(closed <= static_cast<double>(kMostPeriodsToDecide))) return 0;
    std::uint64_t n = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(closed));
    // The closed form and the bound that the verdict uses may round apart by a period;
    // the verdict's bound is the one a watch of this length must meet.
    while (n <= kMostPeriodsToDecide && UpperBound(0, n, confidence) > target) ++n;
    while (n > 1 && UpperBound(0, n - 1, confidence) <= target) --n;
    return n > kMostPeriodsToDecide ? 0 : n;
  }
  // A watch of n periods at the observed rate counts round(misses n / periods) misses, a
  // count that never falls as n grows: the lengths fall into runs of one count each. Within
  // a run only n moves, and the bounds narrow with it; from one run to the next the count
  // steps up, and so does the upper bound, so a length can decide where a longer one does
  // not. The first run that decides anywhere holds the shortest length that does.
  const long double rate = static_cast<long double>(misses) / static_cast<long double>(periods);
  const auto count = [&](std::uint64_t n) {
    return std::min<std::uint64_t>(n, static_cast<std::uint64_t>(std::llround(rate * static_cast<long double>(n))));
  };
  // The first length of the run of count j (0 for j = 0: a watch of no periods decides
  // nothing, and the bounds say so).
  const auto first = [&](std::uint64_t j) -> std::uint64_t {
    if (j == 0) return 0;
    const long double estimate = std::ceil((static_cast<long double>(j) - 0.5L) / rate);
    if (estimate >= 1e19L) return std::numeric_limits<std::uint64_t>::max();  // beyond any length asked about
    auto n = static_cast<std::uint64_t>(estimate);
    while (n > 0 && count(n - 1) >= j) --n;
    while (count(n) < j) ++n;
    return n;
  };
  const bool below = static_cast<double>(rate) < target;
  // Below the target the upper bound falls within a run, so a run decides somewhere if it
  // does at its last length; above it the lower bound falls too, so at its first.
  const auto decidesIn = [&](std::uint64_t j) {
    const std::uint64_t from = first(j), to = std::min(first(j + 1) - 1, kMostPeriodsToDecide);
    if (to < from || to == 0) return false;
    return below ? UpperBound(j, to, confidence) <= target : LowerBound(j, from, confidence) > target;
  };
  // Bounds of runs of a hundred billion periods and more are beyond what the inverse beta
  // can evaluate (it gives up); a run it cannot evaluate is taken as one that does not
  // decide, so that such a length is never offered.
  const auto decides = [&](std::uint64_t j) {
    try {
      return decidesIn(j);
    } catch (const std::runtime_error&) {
      return false;
    }
  };
  const std::uint64_t last = count(kMostPeriodsToDecide);
  // From run to run the deciding bound moves toward the observed rate (the upper one at a
  // run's last length falls, the lower one at its first rises), so once a run decides every
  // later one does. The first is found by doubling from the shortest runs, so that the
  // bounds are asked of no longer run than it takes, then by bisection.
  std::uint64_t j = 0;
  if (!decides(0)) {
    std::uint64_t no = 0, yes = 1;
    while (yes < last && !decides(yes)) {
      no = yes;
      yes = std::min(last, yes * 2);
    }
    if (!decides(yes)) return 0;
    while (yes - no > 1) {
      const std::uint64_t mid = no + (yes - no) / 2;
      (decides(mid) ? yes : no) = mid;
    }
    j = yes;
  }
  // The shortest length from `least` on, within run k, that decides; 0 if none does.
  const auto shortestIn = [&](std::uint64_t k, std::uint64_t least) -> std::uint64_t {
    const std::uint64_t from = std::max<std::uint64_t>({first(k), least, 1});
    const std::uint64_t to = std::min(first(k + 1) - 1, kMostPeriodsToDecide);
    if (to < from) return 0;
    // Above the target the lower bound falls within a run: its first length decides, if any.
    if (!below) return LowerBound(k, from, confidence) > target ? from : 0;
    if (UpperBound(k, to, confidence) > target) return 0;
    std::uint64_t no = from - 1, yes = to;
    while (yes - no > 1) {
      const std::uint64_t mid = no + (yes - no) / 2;
      (UpperBound(k, mid, confidence) <= target ? yes : no) = mid;
    }
    return yes;
  };
  std::uint64_t needed = shortestIn(j, 1);
  // A watch at the rate seen rounds its count of misses: a length shorter than the watch
  // may decide where the watch itself, with its own count, did not. Such a length tells
  // nobody anything: the length offered is then the shortest beyond the watch that decides,
  // in the run of lengths that holds the watch's next period or, failing that, the next.
  if (needed != 0 && needed <= periods && Decide(ClopperPearson(misses, periods, confidence), target) == Verdict::CannotTellYet) {
    const std::uint64_t k = count(periods + 1);
    try {
      needed = shortestIn(k, periods + 1);
      if (needed == 0 && k < last) needed = shortestIn(k + 1, periods + 1);
    } catch (const std::runtime_error&) {
      needed = 0;
    }
  }
  return needed;
}

Judgement JudgeRate(std::uint64_t misses, std::uint64_t periods, double target, double confidence) {
  Judgement j;
  j.bounds = ClopperPearson(misses, periods, confidence);
  j.verdict = Decide(j.bounds, target);
  try {
    j.neededPeriods = NeededPeriods(misses, periods, target, confidence);
  } catch (const std::runtime_error&) {
    j.neededPeriods = 0;
  }
  return j;
}

Clustering MissClusters(const std::vector<std::uint64_t>& missesPerMinute, std::uint64_t periodsPerMinute,
                        double confidence) {
  CheckConfidence(confidence);
  if (periodsPerMinute == 0) throw std::invalid_argument("analysis::MissClusters: no periods in a minute");
  Clustering c;
  long double total = 0;
  for (std::size_t m = 0; m < missesPerMinute.size(); ++m) {
    if (missesPerMinute[m] > periodsPerMinute) {
      throw std::invalid_argument("analysis::MissClusters: more misses in a minute than periods");
    }
    total += static_cast<long double>(missesPerMinute[m]);
    if (missesPerMinute[m] > c.worstMisses) {
      c.worstMisses = missesPerMinute[m];
      c.worstMinute = m;
    }
  }
  if (c.worstMisses == 0) return c;
  const auto rate = static_cast<double>(
      total / (static_cast<long double>(missesPerMinute.size()) * static_cast<long double>(periodsPerMinute)));
  // P(X >= m) for X ~ Binomial(N, rate) is the regularized incomplete beta I_rate(m, N - m + 1).
  const double tail = boost::math::ibeta(static_cast<double>(c.worstMisses),
                                         static_cast<double>(periodsPerMinute - c.worstMisses + 1), rate);
  c.chance = std::min(1.0, tail * static_cast<double>(missesPerMinute.size()));
  c.clustered = c.chance < 1 - confidence;
  return c;
}

}  // namespace analysis
