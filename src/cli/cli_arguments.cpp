/*
 * Turns argument text into values, or into the one-line refusals that end the program with status
 * 2. A parser first calls ParseOrStop, which fills the strings bound by Valued. LeftoverOrRepeated
 * can then look at what that parse left over and how often each option came. The text helpers work
 * on strings alone and report bad input by their return value, -1 or a message, while SamePath
 * also asks the file system.
 */
#include "cli/cli_arguments.h"
#include "platform/safe_text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <vector>

namespace cli {

Parsed ParseArguments(int argc, const char* const* argv) {
  if (argc >= 2 && std::string(argv[1]) == "tune") return ParseTune(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "compare") return ParseCompare(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "watch") return ParseWatch(argc, argv);
  return ParseRun(argc, argv);
}

const std::vector<std::string>& KnownMethods() {
  static const std::vector<std::string> known{"sleep",  "absolute", "timerfd", "poll",           "select",
                                              "condvar", "spin",    "hybrid",  "waitable-timer", "high-res-timer"};
  return known;
}

bool IsSvgName(const std::string& path) {
  // Without this check, size() - 4 would wrap around for a shorter name and substr would throw.
  if (path.size() < 4) return false;
  std::string end = path.substr(path.size() - 4);
  // Taking unsigned char matters: tolower is undefined for the negative values that a plain char
  // can hold for non-ASCII bytes. "Plot.SVG" passes.
  std::transform(end.begin(), end.end(), end.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return end == ".svg";
}

std::string OneLine(std::string text) {
  // Line breaks become spaces before the trim, so a message that ends in a newline loses it
  // instead of carrying a trailing space.
  std::replace(text.begin(), text.end(), '\n', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return platform::SafeText(text);
}

// Shares its signature with WatchFailure and TuneFailure, so that any of the three can be given to
// ParseOrStop as its failure function.
Parsed Failure(const std::string& message) {
  Parsed parsed;
  // One short line: the problem, and where every option is described.
  parsed.err = "napwatch-cli: " + OneLine(message) + " (napwatch-cli --help lists every option)\n";
  parsed.exitCode = 2;
  return parsed;
}

Parsed WatchFailure(const std::string& message) {
  Parsed parsed;
  parsed.err = "napwatch-cli watch: " + OneLine(message) + "\n";
  parsed.exitCode = 2;
  return parsed;
}

Parsed TuneFailure(const std::string& message) {
  Parsed parsed;
  parsed.err = "napwatch-cli tune: " + OneLine(message) + "\n";
  parsed.exitCode = 2;
  return parsed;
}

CLI::Option* Valued(CLI::App& app, const char* name, std::string& value) {
  // TakeLast keeps CLI11 from refusing a repeated option itself. With "--format json --format csv"
  // the value is csv and the count 2, which LeftoverOrRepeated then reports in its own words.
  return app.add_option(name, value)->expected(0, 1)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

std::optional<Parsed> ParseOrStop(CLI::App& app, int argc, const char* const* argv,
                                  Parsed (*failure)(const std::string&)) {
  // Windows' /option style is off on every system: "/tmp/raw.txt" is a value, not an option.
  app.allow_windows_style_options(false);
  // Help and version requests are ParseErrors too in CLI11, so their handlers must come before the
  // general one, or they would end as failures with status 2. Both keep the default exit code 0.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    Parsed parsed;
    parsed.out = kManual;
    return parsed;
  } catch (const CLI::CallForVersion& version) {
    Parsed parsed;
    parsed.out = std::string(version.what()) + "\n";
    return parsed;
  } catch (const CLI::ParseError& error) {
    return failure(error.what());
  }
  return std::nullopt;
}

std::int64_t ParseDurationNs(const std::string& text) {
  // A number with at most 9 decimals, then a unit: whole nanoseconds, no floating point.
  std::size_t k = 0;
  std::int64_t whole = 0, fraction = 0, scale = 1;
  bool digits = false;
  while (k < text.size() && text[k] >= '0' && text[k] <= '9') {
    // Testing before the multiplication holds whole to about ten billion, well inside 64 bits,
    // however many digits follow.
    if (whole > 1'000'000'000) return -1;
    whole = whole * 10 + (text[k++] - '0');
    digits = true;
  }
  if (k < text.size() && text[k] == '.') {
    ++k;
    while (k < text.size() && text[k] >= '0' && text[k] <= '9') {
      // After nine decimals scale is 1,000,000,000, so a tenth one is refused.
      if (scale >= 1'000'000'000) return -1;
      fraction = fraction * 10 + (text[k++] - '0');
      scale *= 10;
      digits = true;
    }
  }
  // One digit on either side of the point is enough: ".5" and "5." pass, while "", "." and "ms" do
  // not.
  if (!digits) return -1;
  const std::string unit = text.substr(k);
  std::int64_t perUnit = 0;
  if (unit.empty() || unit == "s") {
    perUnit = 1'000'000'000;
  } else if (unit == "ms") {
    perUnit = 1'000'000;
  } else if (unit == "m") {
    perUnit = 60'000'000'000;
  } else if (unit == "h") {
    perUnit = 3'600'000'000'000;
  } else {
    return -1;
  }
  // At most 1000 days: far beyond any watch, far within 64 bits.
  if (whole > 1000LL * 86'400'000'000'000 / perUnit) return -1;
  // "1.5h" has whole 1, fraction 5 and scale 10: 3,600,000,000,000 plus 1,800,000,000,000 ns. The
  // fraction's product is taken in long double because nine decimals of an hour would overflow 64
  // bits. What is left below a nanosecond is cut off.
  return whole * perUnit + static_cast<std::int64_t>(static_cast<long double>(fraction) * perUnit / scale);
}

// Gathers the digits as if there were no point and counts the decimals, then scales up to six of
// them. "16.667" gives 16667 with 3 decimals, then three more tens: 16,667,000. The caller must
// keep most below about 9.2 million, as a value up to most * 1,000,000 may still be multiplied by
// 1,000,000.
std::int64_t ParseMillionths(const std::string& text, std::int64_t most) {
  std::size_t k = 0;
  std::int64_t value = 0;
  int decimals = -1;
  for (; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '.' && decimals < 0) {
      decimals = 0;
      continue;
    }
    // A second point ends here as well, because it is not a digit. So does a minus sign, which
    // leaves -1 free to mean failure.
    if (c < '0' || c > '9' || decimals == 6) return -1;
    value = value * 10 + (c - '0');
    if (decimals >= 0) ++decimals;
    if (value > most * 1'000'000) return -1;
  }
  if (text.empty() || text == "." || text.back() == '.') return -1;
  for (int d = std::max(decimals, 0); d < 6; ++d) value *= 10;
  // The limit is tested again because scaling can pass it: with most 100, "101" gets through the
  // loop and becomes 101,000,000.
  return value > most * 1'000'000 ? -1 : value;
}

bool SamePath(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto resolved = [](const std::string& name, std::error_code& error) {
    // The bytes go in as UTF-8, since a plain char string would be read in the system's narrow
    // encoding on Windows.
    const std::filesystem::path absolute = std::filesystem::absolute(std::u8string(name.begin(), name.end()), error);
    return error ? absolute : std::filesystem::weakly_canonical(absolute, error);
  };
  std::error_code ea, eb;
  const std::filesystem::path pa = resolved(a, ea), pb = resolved(b, eb);
  // If either name cannot be resolved, the two count as different.
  return !ea && !eb && pa == pb;
}

std::string LeftoverOrRepeated(const CLI::App& app, std::span<CLI::Option* const> options) {
  const std::vector<std::string> extras = app.remaining();
  if (!extras.empty()) {
    // rfind from position 0 only tests whether the argument starts with a dash.
    return extras.front().rfind('-', 0) == 0 ? "unknown option '" + extras.front() + "'"
                                             : "unexpected argument '" + extras.front() + "'";
  }
  for (const CLI::Option* option : options) {
    if (option->count() > 1) return option->get_name() + " is given more than once";
  }
  return "";
}

// Writes *cpus only on success. The ranges in the message rely on allowed being in ascending
// order.
std::string CpuList(const std::string& text, const std::vector<int>& allowed, std::vector<int>* cpus) {
  std::string allowedText;
  for (std::size_t k = 0; k < allowed.size(); ++k) {
    // Runs of CPUs as ranges: "0-3,6".
    std::size_t last = k;
    while (last + 1 < allowed.size() && allowed[last + 1] == allowed[last] + 1) ++last;
    allowedText += (allowedText.empty() ? "" : ",") + std::to_string(allowed[k]);
    if (last > k) allowedText += "-" + std::to_string(allowed[last]);
    k = last;
  }
  if (allowed.empty()) return "the system does not say which CPUs this process may run on";
  if (text == "all") {
    *cpus = allowed;
    return "";
  }
  std::vector<int> chosen;
  std::size_t at = 0;
  // The <= lets an empty last item be seen, so "0," and an empty text are refused rather than
  // passed over.
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    const std::size_t dash = item.find('-');
    int from = -1, to = -1;
    auto number = [](const std::string& digits, int* value) {
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *value);
      // The whole item must be a number: "2x" stops early and a number too big for int sets ec. In
      // "1--3" the second part reads as -3 and fails the last test.
      return !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && *value >= 0;
    };
    bool ok = false;
    if (dash == std::string::npos) {
      ok = number(item, &from);
      to = from;
    } else {
      ok = number(item.substr(0, dash), &from) && number(item.substr(dash + 1), &to);
    }
    if (!ok || to < from) return "is not a list of CPUs such as 0,2-3, or all";
    for (int cpu = from; cpu <= to; ++cpu) {
      // Returning at the first CPU not allowed also cuts a huge range such as 0-2147483647 short.
      if (std::find(allowed.begin(), allowed.end(), cpu) == allowed.end()) {
        return "names CPU " + std::to_string(cpu) + ", which this process may not run on (it may run on " + allowedText + ")";
      }
      if (std::find(chosen.begin(), chosen.end(), cpu) == chosen.end()) chosen.push_back(cpu);
    }
    at = comma + 1;
  }
  // Overlaps were dropped above, so "2,0-2" is gathered as 2, 0, 1 and given back as 0, 1, 2.
  std::sort(chosen.begin(), chosen.end());
  *cpus = chosen;
  return "";
}

}  // namespace cli
