/*
 * Checks how measurement results are turned into display text: column captions, a sample's row,
 * padded integers, two-decimal numbers and the progress figure. Tables of named cases drive the
 * integer and two-decimal formatters, while plain tests cover the row, non-finite values and
 * separators. Two pieces of process-wide state affect the checks, the formatter's decimal
 * separator and the C library's locale. Scoped guard objects change them and put them back on
 * leaving, so a test that expects "." does not depend on which test ran before it.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>
#include <string>

#include "measure/result_texts.h"

namespace {

// Holds a decimal separator for one scope, including when a failed ASSERT returns early. The
// destructor sets "." rather than the separator found on entry, so an inner guard would not bring
// back an outer guard's choice.
class SeparatorGuard {
 public:
  explicit SeparatorGuard(std::string separator) { SetDecimalSeparator(std::move(separator)); }
  ~SeparatorGuard() { SetDecimalSeparator("."); }
};

// An index just outside either end, -1 or 6, must yield an empty text.
TEST(Captions, SixColumnsAndNothingOutside) {
  EXPECT_EQ(HeaderText(0), "N");
  EXPECT_EQ(HeaderText(1), "Begin");
  EXPECT_EQ(HeaderText(2), "End");
  EXPECT_EQ(HeaderText(3), "Dur");
  EXPECT_EQ(HeaderText(4), "Sleep ms");
  EXPECT_EQ(HeaderText(5), "Actual ms");
  EXPECT_EQ(HeaderText(-1), "");
  EXPECT_EQ(HeaderText(6), "");
}

// Begin and End have thirteen digits and appear without padding, while the duration, 1234568046123
// - 1234567890123 = 156000, is padded to twelve characters.
TEST(SampleRow, SampleSevenAt15Point6) {
  const TSleepSample s{1'234'567'890'123, 1'234'568'046'123, 156'000, 7, 15.6f};
  const auto row = SampleRowTexts(7, s);
  EXPECT_EQ(row[0], "  7");
  EXPECT_EQ(row[1], "1234567890123");
  EXPECT_EQ(row[2], "1234568046123");
  EXPECT_EQ(row[3], "      156000");
  EXPECT_EQ(row[4], "   7");
  EXPECT_EQ(row[5], "   15.60");
}

struct IntegerCase {
  // Becomes part of the generated test's name, so it must be unique in its table and made of
  // letters, digits or underscores.
  const char* name;
  std::int64_t value;
  // A minimum, not a limit: longer numbers are kept whole. The minus sign counts towards it, so -5
  // in 4 gets two spaces.
  int width;
  const char* text;
};

// Listed by name, not as a byte dump.
void PrintTo(const IntegerCase& c, std::ostream* os) { *os << c.name; }

class Integers : public testing::TestWithParam<IntegerCase> {};

TEST_P(Integers, PaddedOnTheLeftAndNeverCut) {
  EXPECT_EQ(FormatInteger(GetParam().value, GetParam().width), GetParam().text);
}

// Int64Min has a magnitude one above Int64Max, so a formatter that simply negated the value before
// writing its digits would overflow there.
INSTANTIATE_TEST_SUITE_P(
    Table, Integers,
    testing::Values(IntegerCase{"ZeroInThree", 0, 3, "  0"}, IntegerCase{"TwoDigitsInThree", 69, 3, " 69"},
                    IntegerCase{"WiderThanItsField", 1234, 3, "1234"}, IntegerCase{"Negative", -5, 4, "  -5"},
                    IntegerCase{"NegativeWiderThanItsField", -1234, 4, "-1234"},
                    IntegerCase{"CounterReading", 10'000, 12, "       10000"},
                    IntegerCase{"FifteenDigits", 123'456'789'012'345, 12, "123456789012345"},
                    IntegerCase{"NegativeThirteenCharacters", -123'456'789'012, 12, "-123456789012"},
                    IntegerCase{"Int64Min", std::numeric_limits<std::int64_t>::min(), 12, "-9223372036854775808"},
                    IntegerCase{"Int64Max", std::numeric_limits<std::int64_t>::max(), 12, "9223372036854775807"},
                    IntegerCase{"NoPadding", -7, 0, "-7"}),
    [](const testing::TestParamInfo<IntegerCase>& info) { return info.param.name; });

// The C library's numeric locale set to one that writes a decimal comma, as a GUI
// toolkit sets it from the user's environment; the texts must not follow it.
class CommaCLocale {
 public:
  CommaCLocale() {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // Copied because a later setlocale call may overwrite the string returned by this query.
    previous_ = previous != nullptr ? previous : "C";
    // glibc's name, then the Windows C runtime's.
    for (const char* name : {"de_DE.UTF-8", "German_Germany.1252", "de-DE"}) {
      // A refused name returns null and leaves the locale as it was, so the next name can be
      // tried.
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

struct FixedCase {
  const char* name;
  long double value;
  const char* text;  // with "." as the separator
};

// Listed by name, not as a byte dump.
void PrintTo(const FixedCase& c, std::ostream* os) { *os << c.name; }

class Fixed : public testing::TestWithParam<FixedCase> {};

TEST_P(Fixed, TwoDecimalsHalvesAwayFromZeroPaddedToEightUnderACommaCLocale) {
  CommaCLocale locale;
  ASSERT_TRUE(locale.active()) << "the de_DE.UTF-8 locale is missing; scripts/setup generates it";
  char comma[8];
  // Proves that printf itself now writes a comma; otherwise the checks below would pass without
  // testing any independence from the locale.
  std::snprintf(comma, sizeof comma, "%.1f", 1.5);
  ASSERT_STREQ(comma, "1,5") << "the C library's locale did not take effect";

  for (const char* separator : {".", ","}) {
    SCOPED_TRACE(separator);
    SeparatorGuard guard(separator);
    std::string expected = GetParam().text;
    // The table is written with ".", so the expected text is converted: "   15.60" becomes "
    // 15,60", still eight characters.
    if (const auto at = expected.find('.'); at != std::string::npos) expected.replace(at, 1, separator);
    EXPECT_EQ(FormatFixed2(GetParam().value, 8), expected);
  }
}

// Rounding may lengthen the number: 999.995 carries to 1000.00, and 99999.999 to 100000.00, nine
// characters in a field of eight. A negative value that rounds to zero loses its sign.
INSTANTIATE_TEST_SUITE_P(
    Table, Fixed,
    testing::Values(FixedCase{"FifteenPointSix", 15.6L, "   15.60"}, FixedCase{"HalfUp", 15.625L, "   15.63"},
                    FixedCase{"SmallHalfUp", 0.125L, "    0.13"}, FixedCase{"NegativeHalfAwayFromZero", -15.625L, "  -15.63"},
                    FixedCase{"ThreeIntegerDigits", 123.456L, "  123.46"}, FixedCase{"Zero", 0.0L, "    0.00"},
                    FixedCase{"HalfOfAHundredth", 0.005L, "    0.01"}, FixedCase{"BelowHalfOfAHundredth", 0.004L, "    0.00"},
                    FixedCase{"TinyPositive", 0.0004L, "    0.00"}, FixedCase{"TinyNegativeShowsNoSign", -0.001L, "    0.00"},
                    FixedCase{"CarryIntoANewDigit", 999.995L, " 1000.00"},
                    FixedCase{"CarryBeyondTheField", 99999.999L, "100000.00"},
                    FixedCase{"SevenIntegerDigits", 1234567.0L, "1234567.00"},
                    // Taken to 18 significant digits first: 2.675 as a float is 2.67499995...,
                    // which those digits keep below the half.
                    FixedCase{"FloatJustBelowAHalf", static_cast<long double>(2.675f), "    2.67"},
                    // 1.005 as a float is 1.00499999523..., also below.
                    FixedCase{"FloatJustBelowAHalfNearOne", static_cast<long double>(1.005f), "    1.00"},
                    // 0.125 and 15.625 are exact in binary; the tie goes up, not to even.
                    FixedCase{"ExactBinaryTie", static_cast<long double>(0.125f), "    0.13"},
                    FixedCase{"ThirtyOneIntegerDigits", 1e30L, "1000000000000000000000000000000.00"},
                    // Eighteen digits of 0.0149999999999999999999 round to 0.015, then up.
                    FixedCase{"EighteenDigitsMakeAHalf", 0.0149999999999999999999L, "    0.02"},
                    FixedCase{"ElevenPointOne", static_cast<long double>(1.1f), "    1.10"},
                    FixedCase{"TenPointTwo", static_cast<long double>(10.2f), "   10.20"}),
    [](const testing::TestParamInfo<FixedCase>& info) { return info.param.name; });

// The words are right-aligned in the same eight characters as numbers, and a sample's row shows a
// NaN time the same way.
TEST(Fixed, NonFiniteValuesAreShownAsWords) {
  EXPECT_EQ(FormatFixed2(std::numeric_limits<long double>::quiet_NaN(), 8), "     n/a");
  EXPECT_EQ(FormatFixed2(std::numeric_limits<long double>::infinity(), 8), "     inf");
  EXPECT_EQ(FormatFixed2(-std::numeric_limits<long double>::infinity(), 8), "    -inf");
  const TSleepSample noFrequency{0, 100, 100, 3, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(SampleRowTexts(3, noFrequency)[5], "     n/a");
}

TEST(Separator, CommaAndMultiByteSeparatorsReplaceThePoint) {
  {
    SeparatorGuard comma(",");
    EXPECT_EQ(FormatFixed2(15.6L, 8), "   15,60");
  }
  {
    // U+066B ARABIC DECIMAL SEPARATOR, two bytes: the field is eight characters, not bytes.
    SeparatorGuard arabic("\xd9\xab");
    // Three spaces, "15", the separator and "60" make eight characters but nine bytes. The literal
    // is split because a hex escape would otherwise take in the digits 6 and 0.
    EXPECT_EQ(FormatFixed2(15.6L, 8), "   15\xd9\xab" "60");
    EXPECT_EQ(FormatFixed2(-123.456L, 8), " -123\xd9\xab" "46");
    const TSleepSample s{0, 156'000, 156'000, 7, 15.6f};
    EXPECT_EQ(SampleRowTexts(7, s)[5], "   15\xd9\xab" "60");
  }
  // Runs after both guards have ended, and the "." it must leave in force is what the other tests
  // expect.
  SetDecimalSeparator("");
  EXPECT_EQ(DecimalSeparator(), ".");
  EXPECT_EQ(FormatFixed2(15.6L, 8), "   15.60");
}

// No padding is added, and a negative value is written as it is, not raised to zero.
TEST(Progress, PlainDecimal) {
  EXPECT_EQ(ProgressText(0), "0");
  EXPECT_EQ(ProgressText(37), "37");
  EXPECT_EQ(ProgressText(70), "70");
  EXPECT_EQ(ProgressText(-3), "-3");
}

}  // namespace
