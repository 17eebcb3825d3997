// The texts of the result grid: captions, one row of six texts per sample, and the
// progress label. Every number carries its own leading blanks.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "measure/sleep_run.h"

inline constexpr int ResultColumnCount = 6;

// The caption of column col (0 to 5); empty for any other column.
std::string HeaderText(int col);

// The six texts of the grid row that shows sample i.
std::array<std::string, ResultColumnCount> SampleRowTexts(int i, const TSleepSample& sample);

// LoopIndex in plain decimal.
std::string ProgressText(std::int32_t loopIndex);

// The decimal separator of the measured times, process-wide; "" means ".".
void SetDecimalSeparator(std::string separator);
std::string DecimalSeparator();

// Signed decimal, padded on the left with blanks to at least width; never cut.
std::string FormatInteger(std::int64_t value, int width);

// Fixed notation with two decimals, padded to at least width: the value is taken to 18
// significant digits, then cut to hundredths rounding halves away from zero.
// Not-a-number shows as "n/a", infinities as "inf" and "-inf".
std::string FormatFixed2(long double value, int width);
