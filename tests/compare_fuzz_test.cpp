// The loader against files it was never meant to read: a fixed-seed run of mutations of a
// real document (bytes flipped, cut, spliced; numbers past every range; deep nesting;
// huge counts). Each must come back as a document or as a CompareError with one line,
// never as another exception, a crash, or (under the sanitizers) undefined behaviour.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "analysis/compare.h"
#include "document/documents.h"
#include "document/runs_document.h"

namespace {

namespace fs = std::filesystem;

std::string ValidDocument() {
  std::vector<report::RunResult> runs;
  for (int r = 0; r < 3; ++r) {
    report::RunResult run;
    run.run = r + 1;
    run.hiRes = r == 2;
    for (int i = 0; i < SampleCount; ++i) {
      TSleepSample& s = run.samples[static_cast<std::size_t>(i)];
      s.BeginCount = 1'000'000'000LL * (r + 1) + 2'000'000LL * i;
      s.DurCount = 10'000LL * i + 600 + r;
      s.EndCount = s.BeginCount + s.DurCount;
      s.SleepMs = i;
      s.ActualMs = static_cast<float>(s.DurCount) / 10'000.0f;
    }
    runs.push_back(run);
  }
  report::Environment env;
  env.counterFrequency = 10'000'000;
  return report::Render(report::Format::Json, env, runs, {});
}

// Pieces a hostile or damaged file is made of.
const std::vector<std::string>& Tokens() {
  static const std::vector<std::string> tokens{
      "1e400", "-1e400", "-1", "18446744073709551615", "18446744073709551616", "9223372036854775807",
      "-9223372036854775808", "4611686018427387904", "0", "1e-400", "NaN", "null", "true", "\"\"", "{}", "[]",
      "\"\\u0000\"", "\"\\ud800\"", "[[[[[[[[[[[[[[[[", "]]]]", "{\"dur\": -5}", "\"hires\"", "\"default\"", ",", ":", "\""};
  return tokens;
}

std::string Mutate(const std::string& original, std::mt19937_64& rng) {
  std::string text = original;
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !text.empty(); ++e) {
    const std::size_t at = static_cast<std::size_t>(rng() % text.size());
    switch (rng() % 6) {
      case 0: text[at] = static_cast<char>(rng() % 256); break;
      case 1: text.erase(at, static_cast<std::size_t>(rng() % 16)); break;
      case 2: text.insert(at, Tokens()[static_cast<std::size_t>(rng() % Tokens().size())]); break;
      case 3: text.resize(at); break;
      case 4: {
        // Replace a number with one from the list.
        const std::size_t digit = text.find_first_of("0123456789", at);
        if (digit == std::string::npos) break;
        const std::size_t end = text.find_first_not_of("0123456789.e-", digit);
        text.replace(digit, (end == std::string::npos ? text.size() : end) - digit,
                     Tokens()[static_cast<std::size_t>(rng() % 9)]);
        break;
      }
      default: {
        // Splice a piece of the document into itself.
        const std::size_t from = static_cast<std::size_t>(rng() % original.size());
        text.insert(at, original.substr(from, static_cast<std::size_t>(rng() % 200)));
        break;
      }
    }
  }
  return text;
}

TEST(CompareFuzz, EveryMutatedFileIsADocumentOrOneLineThatSaysWhy) {
  const fs::path folder = fs::temp_directory_path() / ("napwatch-fuzz-" + std::to_string(std::random_device()()));
  fs::create_directories(folder);
  const std::string good = ValidDocument();
  const std::string goodPath = (folder / "good.json").string();
  std::ofstream(goodPath, std::ios::binary) << good;
  const report::RunsDocument reference = report::LoadRunsDocument(goodPath);
  std::mt19937_64 rng(20261216);
  int refused = 0, read = 0;
  for (int k = 0; k < 3000; ++k) {
    const std::string text = Mutate(good, rng);
    const std::string path = (folder / "mutant.json").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    try {
      const report::RunsDocument doc = report::LoadRunsDocument(path);
      report::Compare(reference, doc);
      ++read;
    } catch (const report::CompareError& error) {
      const std::string message = error.what();
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
      EXPECT_FALSE(message.empty());
      ++refused;
    } catch (const std::exception& error) {
      ADD_FAILURE() << "mutant " << k << " threw " << error.what() << ": " << text.substr(0, 300);
    }
  }
  fs::remove_all(folder);
  // Both kinds occur, so the mutations reach past the parser into the checks.
  EXPECT_GT(refused, 100);
  EXPECT_GT(read, 100);
}

}  // namespace
