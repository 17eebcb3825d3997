/*
 * Turns samples and numbers into right-aligned text for a results table. Row texts go through
 * FormatInteger or FormatFixed2, which both pad with PadLeft. The decimal separator is the one
 * piece of shared state: a mutex guards it, and FormatFixed2 fetches it anew for each finite
 * number, so a change affects only texts made afterwards.
 */
#include "measure/result_texts.h"

#include <charconv>
#include <cmath>
#include <mutex>

namespace {

std::mutex gSeparatorMutex;
std::string gSeparator = ".";

// Characters, not bytes: a separator such as U+066B takes two bytes in UTF-8.
int CharacterCount(const std::string& text) {
  int count = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx. Counting the others counts each character
  // once.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// The width is a minimum: longer text is returned whole, never cut, and width 0 means no padding.
std::string PadLeft(std::string text, int width) {
  const int characters = CharacterCount(text);
  if (characters < width) text.insert(0, static_cast<std::size_t>(width - characters), ' ');
  return text;
}

}  // namespace

std::string HeaderText(int col) {
  // The captions must stay in the order of the fields in SampleRowTexts. A column out of range
  // gives an empty string.
  static const std::array<const char*, ResultColumnCount> kCaptions{"N",   "Begin",    "End",
                                                                    "Dur", "Sleep ms", "Actual ms"};
  if (col < 0 || col >= ResultColumnCount) return {};
  return kCaptions[static_cast<std::size_t>(col)];
}

std::array<std::string, ResultColumnCount> SampleRowTexts(int i, const TSleepSample& sample) {
  return {FormatInteger(i, 3),
          FormatInteger(sample.BeginCount, 12),
          FormatInteger(sample.EndCount, 12),
          FormatInteger(sample.DurCount, 12),
          FormatInteger(sample.SleepMs, 4),
          FormatFixed2(static_cast<long double>(sample.ActualMs), 8)};
}

std::string ProgressText(std::int32_t loopIndex) { return FormatInteger(loopIndex, 0); }

void SetDecimalSeparator(std::string separator) {
  std::lock_guard lock(gSeparatorMutex);
  // An empty separator falls back to the point, as otherwise 1.25 would print as 125.
  gSeparator = separator.empty() ? "." : std::move(separator);
}

std::string DecimalSeparator() {
  std::lock_guard lock(gSeparatorMutex);
  return gSeparator;
}

std::string FormatInteger(std::int64_t value, int width) {
  // The longest 64-bit value, sign included, takes 20 characters, so the conversion always fits.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return PadLeft(std::string(buffer, result.ptr), width);
}

std::string FormatFixed2(long double value, int width) {
  if (std::isnan(value)) return PadLeft("n/a", width);
  if (std::isinf(value)) return PadLeft(value < 0 ? "-inf" : "inf", width);

  // 18 significant digits, rounded to nearest: "d.ddddddddddddddddde+XX". to_chars, unlike
  // printf, never follows the C library's locale, which a GUI toolkit sets from the user's.
  char buffer[64];
  // The magnitude alone is printed; the sign is added at the end, once it is known whether
  // anything but zeros is left.
  const auto printed = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                     std::chars_format::scientific, 17);
  std::string digits;
  digits.reserve(18);
  const char* p = buffer;
  for (; p != printed.ptr && *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') digits.push_back(*p);
  }
  int exponent = 0;
  if (p != printed.ptr) {
    const char* first = p + 1;
    // from_chars accepts a minus but not a plus, so the plus has to be stepped over.
    if (*first == '+') ++first;
    std::from_chars(first, printed.ptr, exponent);
  }

  // Digits before the separator, and those kept once cut to hundredths.
  int intDigits = exponent + 1;
  const int keep = intDigits + 2;
  // Below 0.001 even the first digit lies past the thousandths and cannot round up to 0.01: 0.0005
  // has exponent -4, so keep is -1 and the result is 0.00.
  if (keep < 0) {
    digits.assign(1, '0');
    intDigits = 1;
  } else {
    // The first digit dropped decides, with 5 rounding away from zero. For large values keep
    // exceeds the 18 digits, and zeros fill the rest.
    const bool roundUp = keep < static_cast<int>(digits.size()) && digits[static_cast<std::size_t>(keep)] >= '5';
    digits.resize(static_cast<std::size_t>(keep), '0');
    if (roundUp) {
      int k = keep - 1;
      for (; k >= 0 && digits[static_cast<std::size_t>(k)] == '9'; --k) digits[static_cast<std::size_t>(k)] = '0';
      if (k >= 0) {
        ++digits[static_cast<std::size_t>(k)];
      } else {
        // The carry ran through every kept digit: 0.996 keeps "99", which turns to "00" and then
        // "100" with one integer digit, giving 1.00.
        digits.insert(0, 1, '1');
        ++intDigits;
      }
    }
  }
  // Put the integer part to at least one digit and the fraction to exactly two.
  if (intDigits <= 0) {
    // 0.05 arrives as "5" with intDigits -1; two zeros in front make "005", shown as 0.05.
    digits.insert(0, static_cast<std::size_t>(1 - intDigits), '0');
    intDigits = 1;
  }
  digits.resize(static_cast<std::size_t>(intDigits) + 2, '0');

  const bool allZero = digits.find_first_not_of('0') == std::string::npos;
  std::string text;
  // A value that rounds to zero shows no sign.
  if (std::signbit(value) && !allZero) text.push_back('-');
  text.append(digits, 0, static_cast<std::size_t>(intDigits));
  text += DecimalSeparator();
  text.append(digits, static_cast<std::size_t>(intDigits), 2);
  return PadLeft(std::move(text), width);
}
