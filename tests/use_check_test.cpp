// The core of check: uses and their defaults, the exact binomial bounds and verdicts, the
// length of a watch that decides, and misses that cluster in a minute. Expected values
// were worked out by hand or, for the bounds, with mpmath from the binomial sum (not the
// incomplete beta that the code inverts).
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "analysis/use_check.h"

namespace {

using analysis::BudgetFrom;
using analysis::TargetFrom;
using analysis::UseKind;
using analysis::Verdict;

struct GoodUse {
  const char* name;
  const char* text;
  UseKind kind;
  const char* canonical;
  std::int64_t periodNs;
  std::int64_t budgetNs;
  double targetRate;
  BudgetFrom budgetFrom;
};

// Listed by name, not as a byte dump.
void PrintTo(const GoodUse& c, std::ostream* os) { *os << c.name; }

class CheckUse : public testing::TestWithParam<GoodUse> {};

TEST_P(CheckUse, PeriodBudgetAndTargetAsWorkedOutByHand) {
  const GoodUse& c = GetParam();
  const analysis::Use use = analysis::ParseUse(c.text);
  EXPECT_EQ(use.kind, c.kind);
  const std::string canonical = c.canonical;
  EXPECT_EQ(analysis::UseKindName(use.kind), canonical.substr(0, canonical.find(':')));
  EXPECT_EQ(use.text, c.canonical);
  EXPECT_EQ(use.periodNs, c.periodNs);
  EXPECT_EQ(use.budgetNs, c.budgetNs);
  EXPECT_NEAR(use.targetRate, c.targetRate, c.targetRate * 1e-9);
  EXPECT_EQ(use.budgetFrom, c.budgetFrom);
  EXPECT_EQ(use.targetFrom, TargetFrom::KindDefault);
}

// Periods round to the nearest nanosecond; a default budget is the fraction of the exact
// period, rounded once; a default target is the period over one miss's interval (frames
// and period: 10 min, audio: 1 h, loop: 1 min).
INSTANTIATE_TEST_SUITE_P(
    Table, CheckUse,
    testing::Values(
        // 1e9 / 144 = 6944444.4; half of it 3472222.2; 6944444 / 600e9.
        GoodUse{"Frames144", "frames:144", UseKind::Frames, "frames:144", 6'944'444, 3'472'222, 1.157407333e-5,
                BudgetFrom::KindDefault},
        // 1e9 / 59.94 = 16683350.017; half 8341675.008.
        GoodUse{"FramesNtsc", "frames:59.94", UseKind::Frames, "frames:59.94", 16'683'350, 8'341'675, 2.780558333e-5,
                BudgetFrom::KindDefault},
        // 128 / 48000 s = 2666666.67 ns; half 1333333.33 (not half of the rounded 2666667); / 3600e9.
        GoodUse{"Audio128At48k", "audio:128@48000", UseKind::Audio, "audio:128@48000", 2'666'667, 1'333'333,
                7.407408333e-7, BudgetFrom::KindDefault},
        GoodUse{"Audio441At44k1", "audio:441@44100", UseKind::Audio, "audio:441@44100", 10'000'000, 5'000'000,
                2.777777778e-6, BudgetFrom::KindDefault},
        // A fifth of 1 ms; 1e6 / 60e9.
        GoodUse{"Loop1000", "loop:1000", UseKind::Loop, "loop:1000", 1'000'000, 200'000, 1.666666667e-5,
                BudgetFrom::KindDefault},
        // 1e9 / 333 = 3003003.003; a fifth 600600.6.
        GoodUse{"Loop333", "loop:333", UseKind::Loop, "loop:333", 3'003'003, 600'601, 5.005005e-5,
                BudgetFrom::KindDefault},
        GoodUse{"LoopOwnBudget", "loop:1000:200us", UseKind::Loop, "loop:1000:200us", 1'000'000, 200'000,
                1.666666667e-5, BudgetFrom::Own},
        GoodUse{"FramesOwnBudget", "frames:144:2ms", UseKind::Frames, "frames:144:2ms", 6'944'444, 2'000'000,
                1.157407333e-5, BudgetFrom::Own},
        GoodUse{"PeriodDecimal", "period:2.5", UseKind::Period, "period:2.5", 2'500'000, 1'250'000, 4.166666667e-6,
                BudgetFrom::KindDefault},
        GoodUse{"PeriodThreeDecimals", "period:16.667", UseKind::Period, "period:16.667", 16'667'000, 8'333'500,
                2.777833333e-5, BudgetFrom::KindDefault},
        // Written loosely, said canonically: 1e9 / 144.5 = 6920415.2.
        GoodUse{"LooseZeros", "frames:0144.50:0.50ms", UseKind::Frames, "frames:144.5:0.5ms", 6'920'415, 500'000,
                1.153402500e-5, BudgetFrom::Own},
        GoodUse{"ZeroBudget", "period:1:0us", UseKind::Period, "period:1:0us", 1'000'000, 0, 1.666666667e-6,
                BudgetFrom::Own},
        GoodUse{"BudgetOfTheWholePeriod", "period:3:3ms", UseKind::Period, "period:3:3ms", 3'000'000, 3'000'000,
                5e-6, BudgetFrom::Own},
        GoodUse{"LongestPeriod", "period:10000", UseKind::Period, "period:10000", 10'000'000'000, 5'000'000'000,
                1.666666667e-2, BudgetFrom::KindDefault}),
    [](const testing::TestParamInfo<GoodUse>& info) { return info.param.name; });

struct BadUse {
  const char* name;
  const char* text;
  const char* message;  // how the message begins: the bad part first
};

void PrintTo(const BadUse& c, std::ostream* os) { *os << c.name; }

class CheckRefusedUse : public testing::TestWithParam<BadUse> {};

TEST_P(CheckRefusedUse, OneLineThatNamesTheBadPart) {
  try {
    analysis::ParseUse(GetParam().text);
    ADD_FAILURE() << GetParam().text << " was taken";
  } catch (const analysis::UseError& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind(GetParam().message, 0), 0u) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckRefusedUse,
    testing::Values(BadUse{"Empty", "", "a use is empty"},
                    BadUse{"UnknownKind", "video:60", "video in video:60 is not a kind of use"},
                    BadUse{"KindInCapitals", "Frames:60", "Frames in Frames:60 is not a kind of use"},
                    BadUse{"NoValue", "frames", "frames needs a value: frames:HZ"},
                    BadUse{"EmptyValue", "loop:", "loop: needs a value: loop:HZ"},
                    BadUse{"ZeroHz", "frames:0", "0 in frames:0 is not a number of hertz above 0"},
                    BadUse{"NegativeHz", "loop:-1000", "-1000 in loop:-1000 is not a number of hertz"},
                    BadUse{"HzNotANumber", "frames:sixty", "sixty in frames:sixty is not a number"},
                    BadUse{"DecimalComma", "frames:59,94", "59,94 in frames:59,94 is not a number"},
                    BadUse{"TrailingPoint", "period:2.", "2. in period:2. is not a number"},
                    BadUse{"AudioWithoutRate", "audio:128", "audio:128 needs a rate"},
                    BadUse{"ZeroFrames", "audio:0@48000", "0 in audio:0@48000 is not a whole number of frames"},
                    BadUse{"FractionOfAFrame", "audio:12.5@48000", "12.5 in audio:12.5@48000 is not a whole number"},
                    BadUse{"ZeroRate", "audio:128@0", "0 in audio:128@0 is not a rate"},
                    BadUse{"NegativeRate", "audio:128@-48000", "-48000 in audio:128@-48000 is not a rate"},
                    BadUse{"ZeroPeriod", "period:0", "0 in period:0 is not a number of milliseconds above 0"},
                    BadUse{"PeriodTooLong", "period:20000", "20000 in period:20000 is a period of 20000 ms"},
                    BadUse{"PeriodTooShort", "frames:10000000", "10000000 in frames:10000000 is a period of 100 ns"},
                    BadUse{"BudgetWithoutUnit", "loop:1000:200", "200 in loop:1000:200 has no unit"},
                    BadUse{"BudgetInNanoseconds", "loop:1000:200ns", "ns in loop:1000:200ns is not a unit"},
                    BadUse{"GarbageAfterTheUnit", "frames:144:2msx", "msx in frames:144:2msx is not a unit"},
                    BadUse{"BudgetNotANumber", "frames:144:2.5.1ms", "2.5.1ms in frames:144:2.5.1ms is not a budget"},
                    BadUse{"NegativeBudget", "loop:1000:-5us", "-5us in loop:1000:-5us is a negative budget"},
                    BadUse{"BudgetAboveThePeriod", "loop:1000:2000us",
                           "2000us in loop:1000:2000us is longer than its period, 1 ms"},
                    BadUse{"EmptyBudget", "frames:60:", "frames:60: ends in an empty budget"},
                    BadUse{"OnePartTooMany", "loop:1000:200us:x", "x in loop:1000:200us:x is one part too many"}),
    [](const testing::TestParamInfo<BadUse>& info) { return info.param.name; });

struct AtMostCase {
  const char* name;
  const char* text;
  std::int64_t periodNs;
  double rate;
};

void PrintTo(const AtMostCase& c, std::ostream* os) { *os << c.name; }

class CheckAtMost : public testing::TestWithParam<AtMostCase> {};

TEST_P(CheckAtMost, OneMissInAnIntervalBecomesARatePerPeriod) {
  const analysis::AtMost atMost = analysis::ParseAtMost(GetParam().text);
  EXPECT_NEAR(analysis::TargetRate(atMost, GetParam().periodNs), GetParam().rate, GetParam().rate * 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckAtMost,
    testing::Values(AtMostCase{"TenMinutes", "1/10min", 6'944'444, 1.157407333e-5},  // 6944444 / 600e9
                    AtMostCase{"AnHour", "1/1h", 2'666'667, 7.407408333e-7},         // 2666667 / 3600e9
                    AtMostCase{"HalfAMinute", "1/30s", 1'000'000, 3.333333333e-5},   // 1e6 / 30e9
                    AtMostCase{"AnHourAndAHalf", "1/1.5h", 5'400'000, 1e-6},         // 5.4e6 / 5400e9
                    AtMostCase{"PlainRate", "0.001", 6'944'444, 0.001},
                    AtMostCase{"PlainRateWithExponent", "1e-5", 1'000'000, 1e-5},
                    AtMostCase{"PlainRateTheSameForEveryPeriod", "1e-5", 16'683'350, 1e-5}),
    [](const testing::TestParamInfo<AtMostCase>& info) { return info.param.name; });

TEST(CheckAtMost, RefusesWhatIsNotARateBelowOneAPeriodNamingIt) {
  for (const char* text : {"0", "1", "1.5", "-1e-5", "abc", "", "1/10", "1/10m", "1/10 min", "2/1h", "1/0s", "nan",
                           "inf", "1e-5x", "0,001"}) {
    SCOPED_TRACE(text);
    try {
      analysis::ParseAtMost(text);
      ADD_FAILURE() << "taken";
    } catch (const analysis::UseError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(std::string("--at-most ") + text, 0), 0u) << e.what();
    }
  }
  // One miss a second is no target for a period of two.
  const analysis::AtMost everySecond = analysis::ParseAtMost("1/1s");
  EXPECT_THROW(analysis::TargetRate(everySecond, 2'000'000'000), analysis::UseError);
  EXPECT_THROW(analysis::TargetRate(everySecond, 1'000'000'000), analysis::UseError);
  EXPECT_NEAR(analysis::TargetRate(everySecond, 999'999'999), 0.999999999, 1e-12);
}

TEST(CheckWorkAndBudget, ReadInTheirOwnUnitsOrTheOneWritten) {
  EXPECT_EQ(analysis::ParseWorkNs("1.5"), 1'500'000);
  EXPECT_EQ(analysis::ParseWorkNs("1500us"), 1'500'000);
  EXPECT_EQ(analysis::ParseWorkNs("2ms"), 2'000'000);
  EXPECT_EQ(analysis::ParseWorkNs("0"), 0);
  EXPECT_EQ(analysis::ParseBudgetNs("200"), 200'000);
  EXPECT_EQ(analysis::ParseBudgetNs("0.5"), 500);
  EXPECT_EQ(analysis::ParseBudgetNs("1.5ms"), 1'500'000);
  for (const char* text : {"-1", "abc", "1,5", "200ns", "", "1.5.2", "2 ms"}) {
    SCOPED_TRACE(text);
    try {
      analysis::ParseWorkNs(text);
      ADD_FAILURE() << "--work taken";
    } catch (const analysis::UseError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(std::string("--work ") + text, 0), 0u) << e.what();
    }
    try {
      analysis::ParseBudgetNs(text);
      ADD_FAILURE() << "--budget taken";
    } catch (const analysis::UseError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(std::string("--budget ") + text, 0), 0u) << e.what();
    }
  }
}

TEST(CheckOptions, SetTheBudgetAndTargetOfEveryUseButAnOwnBudget) {
  const analysis::Use frames = analysis::ParseUse("frames:144");
  const analysis::Use loop = analysis::ParseUse("loop:1000:200us");

  analysis::UseOptions work;
  work.workNs = 4'500'000;
  const analysis::Use framesWork = analysis::ApplyOptions(frames, work);
  EXPECT_EQ(framesWork.budgetNs, 2'444'444);  // 6944444 - 4500000
  EXPECT_EQ(framesWork.budgetFrom, BudgetFrom::Work);
  work.workNs = 500'000;
  EXPECT_EQ(analysis::ApplyOptions(loop, work).budgetNs, 200'000);
  EXPECT_EQ(analysis::ApplyOptions(loop, work).budgetFrom, BudgetFrom::Own);

  analysis::UseOptions budget;
  budget.budgetNs = 3'000'000;
  budget.atMost = analysis::ParseAtMost("1/1h");
  const analysis::Use framesBudget = analysis::ApplyOptions(frames, budget);
  EXPECT_EQ(framesBudget.budgetNs, 3'000'000);
  EXPECT_EQ(framesBudget.budgetFrom, BudgetFrom::Budget);
  EXPECT_NEAR(framesBudget.targetRate, 1.929012222e-6, 1e-15);  // 6944444 / 3600e9
  EXPECT_EQ(framesBudget.targetFrom, TargetFrom::Given);
  const analysis::Use loopBudget = analysis::ApplyOptions(loop, budget);
  EXPECT_EQ(loopBudget.budgetNs, 200'000);
  EXPECT_NEAR(loopBudget.targetRate, 2.777777778e-7, 1e-16);  // 1e6 / 3600e9
  EXPECT_EQ(loopBudget.targetFrom, TargetFrom::Given);
}

TEST(CheckOptions, RefusedWhereTheyDoNotFitAUseNamingIt) {
  const analysis::Use frames = analysis::ParseUse("frames:240");  // 4166667 ns
  const auto refused = [&](const analysis::UseOptions& options, const std::string& begins) {
    try {
      analysis::ApplyOptions(frames, options);
      ADD_FAILURE() << begins << ": taken";
    } catch (const analysis::UseError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(begins, 0), 0u) << e.what();
    }
  };
  analysis::UseOptions o;
  o.workNs = 4'166'667;
  refused(o, "--work 4.167 ms leaves no budget for frames:240: its period is 4.167 ms");
  o.workNs = 4'166'666;
  EXPECT_EQ(analysis::ApplyOptions(frames, o).budgetNs, 1);
  o.budgetNs = 1'000'000;
  refused(o, "--work and --budget cannot be used together");
  o.workNs.reset();
  o.budgetNs = 4'166'668;
  refused(o, "--budget 4.167 ms is longer than the period of frames:240");
  o.budgetNs.reset();
  o.atMost = analysis::ParseAtMost("1/0.004s");
  refused(o, "--at-most 1/0.004s allows a miss every period");
}

// The C library's numeric locale set to one that writes a decimal comma, as a toolkit sets
// it from the user's environment.
class CommaCLocale {
 public:
  CommaCLocale() {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    previous_ = previous != nullptr ? previous : "C";
    // glibc's name, then the Windows C runtime's.
    for (const char* name : {"de_DE.UTF-8", "German_Germany.1252", "de-DE"}) {
      if (std::setlocale(LC_ALL, name) != nullptr) {
        active_ = true;
        break;
      }
    }
  }
  ~CommaCLocale() { std::setlocale(LC_ALL, previous_.c_str()); }
  bool active() const { return active_; }

 private:
  std::string previous_;
  bool active_ = false;
};

TEST(CheckCommaLocale, ChangesNoParsing) {
  CommaCLocale locale;
  ASSERT_TRUE(locale.active()) << "the de_DE.UTF-8 locale is missing; scripts/setup generates it";
  char comma[8];
  std::snprintf(comma, sizeof comma, "%.1f", 1.5);
  ASSERT_STREQ(comma, "1,5") << "the C library's locale did not take effect";

  EXPECT_EQ(analysis::ParseUse("period:2.5").periodNs, 2'500'000);
  EXPECT_EQ(analysis::ParseUse("frames:59.94").periodNs, 16'683'350);
  EXPECT_EQ(analysis::ParseUse("frames:144:0.5ms").budgetNs, 500'000);
  EXPECT_THROW(analysis::ParseUse("period:2,5"), analysis::UseError);
  EXPECT_EQ(analysis::ParseWorkNs("1.5"), 1'500'000);
  EXPECT_EQ(analysis::ParseAtMost("0.001").rate, 0.001);
  EXPECT_EQ(analysis::ParseAtMost("1e-5").rate, 1e-5);
  EXPECT_THROW(analysis::ParseAtMost("0,001"), analysis::UseError);
  EXPECT_EQ(analysis::ParseAtMost("1/1.5h").intervalNs, 5'400'000'000'000);
}

TEST(CheckMisses, AWakeUpExactlyAtTheBudgetHoldsOneLaterMisses) {
  const std::vector<std::int64_t> lateness = {0, 199'999, 200'000, 200'001, -5, 10'000'000, 200'000};
  EXPECT_EQ(analysis::CountMisses(lateness, 200'000), 2u);
  EXPECT_EQ(analysis::CountMisses(lateness, 0), 5u);
  EXPECT_EQ(analysis::CountMisses({}, 0), 0u);
  EXPECT_FALSE(analysis::Misses(200'000, 200'000));
  EXPECT_TRUE(analysis::Misses(200'001, 200'000));
}

struct BoundsCase {
  const char* name;
  std::uint64_t misses, periods;
  double confidence;
  double lower, upper;
};

void PrintTo(const BoundsCase& c, std::ostream* os) { *os << c.name; }

class CheckBounds : public testing::TestWithParam<BoundsCase> {};

TEST_P(CheckBounds, AsTheBinomialSumGivesThem) {
  const BoundsCase& c = GetParam();
  const analysis::Bounds b = analysis::ClopperPearson(c.misses, c.periods, c.confidence);
  EXPECT_NEAR(b.lower, c.lower, c.lower * 1e-9);
  EXPECT_NEAR(b.upper, c.upper, c.upper * 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckBounds,
    testing::Values(
        // 1 - 0.05^(1/3000)
        BoundsCase{"NoneOf3000", 0, 3000, 0.95, 0, 0.000998079011996587},
        BoundsCase{"NoneOf100At99", 0, 100, 0.99, 0, 0.0450074139785641},
        BoundsCase{"OneOf10", 1, 10, 0.95, 0.0051161968918237, 0.394163302436505},
        BoundsCase{"ThreeOf1000At99", 3, 1000, 0.99, 0.000436386564076127, 0.0100097919917077},
        BoundsCase{"TenOf100000At99", 10, 100'000, 0.99, 4.1302997367151e-5, 0.000201436584227883},
        BoundsCase{"SevenOf20At99", 7, 20, 0.99, 0.129178784296507, 0.630939155825118},
        // 0.01^(1/40)
        BoundsCase{"AllOf40At99", 40, 40, 0.99, 0.891250938133746, 1},
        BoundsCase{"NoPeriods", 0, 0, 0.95, 0, 1}),
    [](const testing::TestParamInfo<BoundsCase>& info) { return info.param.name; });

TEST(CheckBounds, RefuseMoreMissesThanPeriodsAndAConfidenceOutsideZeroToOne) {
  EXPECT_THROW(analysis::ClopperPearson(4, 3, 0.95), std::invalid_argument);
  EXPECT_THROW(analysis::ClopperPearson(1, 3, 1.0), std::invalid_argument);
  EXPECT_THROW(analysis::ClopperPearson(1, 3, 0.0), std::invalid_argument);
}

TEST(CheckVerdict, HoldsAtTheUpperBoundDoesNotHoldAboveTheLowerOtherwiseCannotTell) {
  EXPECT_EQ(analysis::Decide({0, 1e-5}, 1e-5), Verdict::Holds);
  EXPECT_EQ(analysis::Decide({0, 1.0001e-5}, 1e-5), Verdict::CannotTellYet);
  EXPECT_EQ(analysis::Decide({1e-5, 3e-5}, 1e-5), Verdict::CannotTellYet);
  EXPECT_EQ(analysis::Decide({1.0001e-5, 3e-5}, 1e-5), Verdict::DoesNotHold);
  // 0 of 3000 at 95% is below 0.001; 3 of 1000 at 99% is above 0.0004 and not below 0.01.
  EXPECT_EQ(analysis::Decide(analysis::ClopperPearson(0, 3000, 0.95), 0.001), Verdict::Holds);
  EXPECT_EQ(analysis::Decide(analysis::ClopperPearson(0, 2990, 0.95), 0.001), Verdict::CannotTellYet);
  EXPECT_EQ(analysis::Decide(analysis::ClopperPearson(3, 1000, 0.99), 0.0004), Verdict::DoesNotHold);
  EXPECT_EQ(analysis::Decide(analysis::ClopperPearson(3, 1000, 0.99), 0.0044), Verdict::CannotTellYet);
}

struct NeededCase {
  const char* name;
  std::uint64_t misses, periods;
  double target, confidence;
  std::uint64_t needed;
};

void PrintTo(const NeededCase& c, std::ostream* os) { *os << c.name; }

class CheckNeeded : public testing::TestWithParam<NeededCase> {};

TEST_P(CheckNeeded, TheShortestWatchThatDecidesAtTheObservedRate) {
  const NeededCase& c = GetParam();
  EXPECT_EQ(analysis::NeededPeriods(c.misses, c.periods, c.target, c.confidence), c.needed);
}

// Worked out with mpmath: for each count j of misses, the lengths N that round 2N / 10^6
// (and so on) to j, and of them those whose bound decides; the shortest over all j.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckNeeded,
    testing::Values(
        // ceil(ln 0.05 / ln(1 - 1e-5)), however long the watch so far.
        NeededCase{"NoneAtTenToTheMinusFive", 0, 0, 1e-5, 0.95, 299'572},
        NeededCase{"NoneOfAMillion", 0, 1'000'000, 1e-5, 0.95, 299'572},
        NeededCase{"NoneAt99", 0, 50, 1e-3, 0.99, 4'603},
        NeededCase{"NoneAtTenToTheMinusSix", 0, 10, 1e-6, 0.95, 2'995'731},
        // 1 miss from 250000 periods on: 474385 is where 1 of N first reaches 1e-5.
        NeededCase{"TwoInAMillionBelow", 2, 1'000'000, 1e-5, 0.95, 474'385},
        // 9 misses of 18783113 decide; 10 of 19000000 to 20144675 do not: the first length
        // that decides is the shortest, not the first of the lengths beyond which all do.
        NeededCase{"FiveInTenMillionBelowAt99", 5, 10'000'000, 1e-6, 0.99, 18'783'113},
        // 4 of 11667 to 13664 decide above 1e-4, 5 of 13665 to 14999 do not.
        NeededCase{"ThirtyInAHundredThousandAbove", 30, 100'000, 1e-4, 0.95, 11'667},
        // All missed: 0.05^(1/4) = 0.473, 0.05^(1/5) = 0.549.
        NeededCase{"AllMissed", 3, 3, 0.5, 0.95, 5},
        // At the target, or so near that 10^12 periods cannot tell them apart: no length.
        NeededCase{"AtTheTarget", 1, 100'000, 1e-5, 0.95, 0},
        NeededCase{"NearTheTarget", 1'000, 100'000'000, 1.0000001e-5, 0.95, 0}),
    [](const testing::TestParamInfo<NeededCase>& info) { return info.param.name; });

TEST(CheckNeeded, AWatchOfThatLengthWithNoMissesHoldsAndOneShorterCannotTell) {
  for (const double target : {1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1.157407333e-5, 7.407408333e-7}) {
    SCOPED_TRACE(target);
    const std::uint64_t n = analysis::NeededPeriods(0, 0, target, 0.95);
    ASSERT_GT(n, 1u);
    EXPECT_EQ(analysis::Decide(analysis::ClopperPearson(0, n, 0.95), target), Verdict::Holds);
    EXPECT_EQ(analysis::Decide(analysis::ClopperPearson(0, n - 1, 0.95), target), Verdict::CannotTellYet);
  }
}

// The statistics of the verdict, by simulation: for each case, 1000 watches of n periods
// whose wake-ups miss with probability p each.
struct CalibrationCase {
  const char* name;
  double p;
  std::uint64_t n;
  bool lateness;  // whole lateness streams counted by the rule, not a drawn count
};

void PrintTo(const CalibrationCase& c, std::ostream* os) { *os << c.name; }

class CheckCalibration : public testing::TestWithParam<CalibrationCase> {};

constexpr int kStreams = 1000;
// Each stated bound covers p in at least 95% of watches; 1000 watches see that within their
// own sampling error: at a true 5%, more than 72 uncovered happens about once in a thousand
// (Binomial(1000, 0.05)), and a bound that covered only 90% would leave about 100.
constexpr int kMostUncovered = 72;

// A watch of n wake-ups against a budget of 100 ns: a miss with probability p, late by
// up to a microsecond more; otherwise half of them exactly at the budget (a timer's grain
// landing on it), the rest early or on time.
std::uint64_t LatenessStream(std::mt19937_64& rng, std::uint64_t n, double p) {
  constexpr std::int64_t kBudget = 100;
  std::bernoulli_distribution miss(p), atBudget(0.5);
  std::uniform_int_distribution<std::int64_t> over(kBudget + 1, kBudget + 1000), under(-50, kBudget - 1);
  std::vector<std::int64_t> lateness(n);
  for (std::int64_t& ns : lateness) ns = miss(rng) ? over(rng) : atBudget(rng) ? kBudget : under(rng);
  return analysis::CountMisses(lateness, kBudget);
}

TEST_P(CheckCalibration, EachBoundCoversTheTrueRateAndAVerdictAgainstItIsRare) {
  const CalibrationCase& c = GetParam();
  std::mt19937_64 rng(20240611);
  std::binomial_distribution<std::int64_t> draw(static_cast<std::int64_t>(c.n), c.p);
  std::map<std::uint64_t, analysis::Bounds> bounds;  // the same count gives the same bounds
  int upperBelow = 0, lowerAbove = 0, holds = 0, doesNotHold = 0;
  for (int s = 0; s < kStreams; ++s) {
    const std::uint64_t k = c.lateness ? LatenessStream(rng, c.n, c.p) : static_cast<std::uint64_t>(draw(rng));
    auto at = bounds.find(k);
    if (at == bounds.end()) at = bounds.emplace(k, analysis::ClopperPearson(k, c.n, 0.95)).first;
    if (at->second.upper < c.p) ++upperBelow;
    if (at->second.lower > c.p) ++lowerAbove;
    // The true rate twice the target, and half of it.
    if (analysis::Decide(at->second, c.p / 2) == Verdict::Holds) ++holds;
    if (analysis::Decide(at->second, c.p * 2) == Verdict::DoesNotHold) ++doesNotHold;
  }
  EXPECT_LE(upperBelow, kMostUncovered);
  EXPECT_LE(lowerAbove, kMostUncovered);
  EXPECT_LE(holds, kStreams / 20);
  EXPECT_LE(doesNotHold, kStreams / 20);
  RecordProperty("upper_below", upperBelow);
  RecordProperty("lower_above", lowerAbove);
  RecordProperty("holds", holds);
  RecordProperty("does_not_hold", doesNotHold);
}

INSTANTIATE_TEST_SUITE_P(Grid, CheckCalibration,
                         testing::Values(CalibrationCase{"Tenth100", 1e-1, 100, true},
                                         CalibrationCase{"Hundredth1000", 1e-2, 1'000, true},
                                         CalibrationCase{"Thousandth10000", 1e-3, 10'000, false},
                                         CalibrationCase{"TenThousandth100000", 1e-4, 100'000, false},
                                         CalibrationCase{"HundredThousandth1000000", 1e-5, 1'000'000, false},
                                         CalibrationCase{"HundredThousandth10000", 1e-5, 10'000, false},
                                         CalibrationCase{"Thousandth1000000", 1e-3, 1'000'000, false},
                                         CalibrationCase{"Tenth1000000", 1e-1, 1'000'000, false}),
                         [](const testing::TestParamInfo<CalibrationCase>& info) { return info.param.name; });

TEST(CheckNeeded, NearlyEveryPeriodMissedDecidesAtOnceAndNoRateMakesItThrow) {
  // A 1 kHz loop under a millisecond timer misses nearly every period: one missed period of
  // one already puts the 95% lower bound (0.05) above the target, and the search must not ask
  // the inverse beta about runs of a hundred billion periods, which it cannot evaluate.
  for (const auto& [misses, periods] : {std::pair<std::uint64_t, std::uint64_t>{170, 180}, {1490, 1500}, {9, 10}}) {
    EXPECT_EQ(analysis::NeededPeriods(misses, periods, 1.6e-5, 0.95), 1u) << misses << " of " << periods;
  }
  // Rates just above and below a target take long watches, or none within 10^12 periods:
  // an answer either way, never an exception.
  for (const auto& [misses, periods] :
       {std::pair<std::uint64_t, std::uint64_t>{17, 1'000'000}, {16, 1'000'000}, {1, 60'000}, {2, 60'000}}) {
    EXPECT_NO_THROW(analysis::NeededPeriods(misses, periods, 1.6666e-5, 0.95)) << misses << " of " << periods;
  }
}

// A watch that cannot tell yet is offered a longer one, never a shorter: 1 miss of 4,000 at a
// target of one a minute (1 kHz) rounds to 1 miss of 2,001, which would decide, where the
// watch's own 4,000 do not. Each length offered decides with the count the rate gives it.
TEST(CheckNeeded, AWatchThatCannotTellIsOfferedALongerOneThatDecides) {
  struct Case {
    std::uint64_t misses, periods;
    double target;
  };
  for (const Case& c : {Case{1, 4'000, 1.0 / 60'000}, Case{1, 3'100, 1.0 / 60'000}, Case{3, 60'000, 1.0 / 60'000},
                        Case{2, 1'000, 1e-3}, Case{1, 100, 1e-3}}) {
    SCOPED_TRACE(std::to_string(c.misses) + " of " + std::to_string(c.periods));
    ASSERT_EQ(analysis::Decide(analysis::ClopperPearson(c.misses, c.periods, 0.95), c.target),
              analysis::Verdict::CannotTellYet);
    const std::uint64_t n = analysis::NeededPeriods(c.misses, c.periods, c.target, 0.95);
    ASSERT_GT(n, c.periods);
    const auto k = static_cast<std::uint64_t>(std::llround(static_cast<double>(c.misses) * static_cast<double>(n) /
                                                           static_cast<double>(c.periods)));
    EXPECT_NE(analysis::Decide(analysis::ClopperPearson(k, n, 0.95), c.target), analysis::Verdict::CannotTellYet) << n;
  }
}

TEST(CheckCalibration, OverTheWholeGridEachBoundCoversAtLeast95Percent) {
  // The cases above pooled: 8000 watches, whose sampling error no longer hides a shortfall.
  const CalibrationCase cases[] = {{"", 1e-1, 100, true},         {"", 1e-2, 1'000, true},
                                   {"", 1e-3, 10'000, false},     {"", 1e-4, 100'000, false},
                                   {"", 1e-5, 1'000'000, false},  {"", 1e-5, 10'000, false},
                                   {"", 1e-3, 1'000'000, false},  {"", 1e-1, 1'000'000, false}};
  int upperCovers = 0, lowerCovers = 0, total = 0;
  for (const CalibrationCase& c : cases) {
    std::mt19937_64 rng(7);
    std::binomial_distribution<std::int64_t> draw(static_cast<std::int64_t>(c.n), c.p);
    std::map<std::uint64_t, analysis::Bounds> bounds;
    for (int s = 0; s < kStreams; ++s) {
      const std::uint64_t k = c.lateness ? LatenessStream(rng, c.n, c.p) : static_cast<std::uint64_t>(draw(rng));
      auto at = bounds.find(k);
      if (at == bounds.end()) at = bounds.emplace(k, analysis::ClopperPearson(k, c.n, 0.95)).first;
      upperCovers += at->second.upper >= c.p ? 1 : 0;
      lowerCovers += at->second.lower <= c.p ? 1 : 0;
      ++total;
    }
  }
  EXPECT_GE(upperCovers * 100, total * 95) << upperCovers << " of " << total;
  EXPECT_GE(lowerCovers * 100, total * 95) << lowerCovers << " of " << total;
}

TEST(CheckClusters, ABurstInOneMinuteIsFlaggedTheSameMissesSpreadEvenlyAreNot) {
  // frames:144: 8640 periods a minute, an hour of them, 120 misses.
  std::vector<std::uint64_t> burst(60, 0), even(60, 2);
  burst[17] = 120;
  const analysis::Clustering b = analysis::MissClusters(burst, 8640, 0.95);
  EXPECT_TRUE(b.clustered);
  EXPECT_EQ(b.worstMinute, 17u);
  EXPECT_EQ(b.worstMisses, 120u);
  EXPECT_LT(b.chance, 1e-30);  // 60 P(X >= 120), X ~ Binomial(8640, 120 / 518400): 9.67e-37
  const analysis::Clustering e = analysis::MissClusters(even, 8640, 0.95);
  EXPECT_FALSE(e.clustered);
  EXPECT_EQ(e.worstMinute, 0u);
  EXPECT_EQ(e.worstMisses, 2u);
  EXPECT_EQ(e.chance, 1.0);
}

TEST(CheckClusters, TheWorstMinuteAgainstChanceTimesTheMinutes) {
  // 20 misses in 10 minutes of 1000 periods: a rate of 0.002, 2 a minute. 10 P(X >= 7) is
  // 0.0449, 10 P(X >= 6) 0.165 (mpmath, from the binomial sum).
  const analysis::Clustering seven = analysis::MissClusters({1, 2, 1, 7, 2, 1, 2, 1, 2, 1}, 1000, 0.95);
  EXPECT_TRUE(seven.clustered);
  EXPECT_EQ(seven.worstMinute, 3u);
  EXPECT_NEAR(seven.chance, 0.0448577875959, 1e-9);
  const analysis::Clustering six = analysis::MissClusters({2, 2, 1, 6, 2, 1, 2, 1, 2, 1}, 1000, 0.95);
  EXPECT_FALSE(six.clustered);
  EXPECT_NEAR(six.chance, 0.164553646151, 1e-9);
  // At 99% seven is chance.
  EXPECT_FALSE(analysis::MissClusters({1, 2, 1, 7, 2, 1, 2, 1, 2, 1}, 1000, 0.99).clustered);
  // No misses, no cluster; a minute with more misses than periods is refused.
  EXPECT_FALSE(analysis::MissClusters({0, 0, 0}, 1000, 0.95).clustered);
  EXPECT_THROW(analysis::MissClusters({0, 1001}, 1000, 0.95), std::invalid_argument);
}

}  // namespace
