// Before and after from documents with known overshoots: the differences, intervals and
// verdicts, the documents, and every kind of file that cannot be compared.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "report/compare.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kFrequency = 10'000'000;  // ticks of 100 ns: 10 ticks per us

// One run whose every sample i lasts i ms and overshootUs more.
report::RunResult KnownRun(bool hiRes, int number, double overshootUs) {
  report::RunResult run;
  run.run = number;
  run.hiRes = hiRes;
  for (int i = 0; i < SampleCount; ++i) {
    TSleepSample& s = run.samples[static_cast<std::size_t>(i)];
    s.BeginCount = 1'000'000'000LL * number + 2'000'000LL * i;
    s.DurCount = 10'000LL * i + std::llround(overshootUs * 10);
    s.EndCount = s.BeginCount + s.DurCount;
    s.SleepMs = i;
    s.ActualMs = static_cast<float>(s.DurCount) / 10'000.0f;
  }
  return run;
}

class Files : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("napwatch-compare-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                           "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string Write(const std::string& name, const std::string& text) {
    const fs::path path = folder_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // A document as napwatch-cli --format json writes it, of runs with these overshoots.
  std::string Document(const std::string& name, const std::vector<double>& overshoots, bool hiRes = false,
                       std::int64_t frequency = kFrequency) {
    std::vector<report::RunResult> runs;
    for (std::size_t k = 0; k < overshoots.size(); ++k) runs.push_back(KnownRun(hiRes, static_cast<int>(k) + 1, overshoots[k]));
    report::Environment env;
    env.counterFrequency = frequency;
    return Write(name, report::Render(report::Format::Json, env, runs, {}));
  }

  report::Comparison CompareFiles(const std::string& before, const std::string& after) {
    return report::Compare(report::LoadRunsDocument(before), report::LoadRunsDocument(after));
  }

  fs::path folder_;
};

struct ShiftCase {
  const char* name;
  std::vector<double> before, after;  // overshoot of each run, us
  double difference;
  bool judged;
  bool intervalExcludesZero;
  const char* verdict;
};

void PrintTo(const ShiftCase& c, std::ostream* os) { *os << c.name; }

class Shifts : public Files, public testing::WithParamInterface<ShiftCase> {};

TEST_P(Shifts, DifferenceIntervalAndVerdictPerSleepAndOverall) {
  const ShiftCase& c = GetParam();
  const report::Comparison comparison = CompareFiles(Document("before.json", c.before), Document("after.json", c.after));
  ASSERT_EQ(comparison.rows.size(), 71u);  // default only: 70 sleeps and the overall line
  for (const report::ComparedSleep& row : comparison.rows) {
    SCOPED_TRACE(row.sleepMs);
    EXPECT_FALSE(row.hiRes);
    EXPECT_NEAR(row.difference, c.difference, 1e-6);
    EXPECT_EQ(row.interval.judged, c.judged);
    if (c.judged) {
      EXPECT_LE(row.interval.low, row.difference + 1e-6);
      EXPECT_GE(row.interval.high, row.difference - 1e-6);
      EXPECT_EQ(row.interval.low > 0 || row.interval.high < 0, c.intervalExcludesZero);
    }
    EXPECT_EQ(row.verdict, c.verdict);
  }
  EXPECT_EQ(comparison.rows.back().sleepMs, -1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Shifts,
    testing::Values(
        ShiftCase{"IdenticalFiles", {100, 110, 120, 130, 140}, {100, 110, 120, 130, 140}, 0, true, false,
                  "no difference that this many runs can show"},
        ShiftCase{"FiftyMicrosecondsWorse", {100, 110, 120, 130, 140}, {150, 160, 170, 180, 190}, 50, true, true, "worse"},
        ShiftCase{"FiftyMicrosecondsBetter", {150, 160, 170, 180, 190}, {100, 110, 120, 130, 140}, -50, true, true,
                  "better"},
        // Runs that spread more than the shift cannot show it.
        ShiftCase{"ShiftWithinTheSpread", {100, 400, 700}, {150, 450, 750}, 50, true, false,
                  "no difference that this many runs can show"},
        ShiftCase{"OneRunEach", {100}, {150}, 50, false, false, "no difference that this many runs can show"}),
    [](const testing::TestParamInfo<ShiftCase>& info) { return info.param.name; });

TEST_F(Files, OnlyModesInBothFilesAreComparedAndTheDocumentsReadBack) {
  std::vector<report::RunResult> runs{KnownRun(false, 1, 100), KnownRun(true, 1, 20), KnownRun(false, 2, 110), KnownRun(true, 2, 22)};
  report::Environment env;
  env.counterFrequency = kFrequency;
  const std::string before = Write("both.json", report::Render(report::Format::Json, env, runs, {}));
  const std::string after = Document("hires.json", {30, 32, 34}, true);
  const report::Comparison comparison = CompareFiles(before, after);
  ASSERT_EQ(comparison.rows.size(), 71u);
  EXPECT_TRUE(comparison.rows.front().hiRes);
  const report::ComparedSleep& overall = comparison.rows.back();
  EXPECT_NEAR(overall.medianBefore, 21, 1e-6);
  EXPECT_NEAR(overall.medianAfter, 32, 1e-6);
  EXPECT_NEAR(overall.p99After, 34, 1e-6);
  EXPECT_EQ(overall.runsBefore, 2);
  EXPECT_EQ(overall.runsAfter, 3);

  const std::string table = report::RenderComparison(report::Format::Table, comparison);
  EXPECT_NE(table.find("verdict, hires: "), std::string::npos) << table;
  EXPECT_EQ(table.find("verdict, default"), std::string::npos);
  const std::string csv = report::RenderComparison(report::Format::Csv, comparison);
  EXPECT_EQ(csv.rfind("record,mode,sleep_ms,runs_before,runs_after,median_before_us,", 0), 0u);
  EXPECT_NE(csv.find("\r\nsleep,hires,15,2,3,21.000,32.000,22.000,34.000,11.000,"), std::string::npos) << csv.substr(0, 300);
  const std::string json = report::RenderComparison(report::Format::Json, comparison);
  EXPECT_NE(json.find("\"mode\": \"hires\""), std::string::npos);
  EXPECT_NE(json.find("\"difference_us\": 11.0"), std::string::npos);
}

TEST_F(Files, TheSameFilesGiveTheSameInterval) {
  const std::string before = Document("a.json", {100, 130, 110, 170});
  const std::string after = Document("b.json", {90, 150, 120, 95});
  const auto first = CompareFiles(before, after);
  const auto second = CompareFiles(before, after);
  ASSERT_TRUE(first.rows.back().interval.judged);
  EXPECT_EQ(first.rows.back().interval.low, second.rows.back().interval.low);
  EXPECT_EQ(first.rows.back().interval.high, second.rows.back().interval.high);
}

struct BadInput {
  const char* name;
  const char* content;  // nullptr: no file at all
  const char* says;
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class BadInputs : public Files, public testing::WithParamInterface<BadInput> {};

TEST_P(BadInputs, OneLineThatSaysWhy) {
  const BadInput& c = GetParam();
  const std::string good = Document("good.json", {100, 110});
  const std::string path = c.content != nullptr ? Write("bad.json", c.content) : (folder_ / "missing.json").string();
  try {
    CompareFiles(good, path);
    ADD_FAILURE() << "compared";
  } catch (const report::CompareError& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadInputs,
    testing::Values(BadInput{"MissingFile", nullptr, "cannot read"},
                    BadInput{"NotJson", "N  Begin  End\n0 1 2\n", "is not JSON"},
                    BadInput{"EmptyFile", "", "is not JSON"},
                    BadInput{"Truncated", "{\"program\": \"napwatch-cli\", \"runs\": [{\"mode\": \"def", "cut short"},
                    BadInput{"SomethingElsesJson", "{\"name\": \"other tool\", \"values\": [1, 2]}",
                             "not a document of napwatch runs"},
                    BadInput{"NoRuns", "{\"program\": \"napwatch-cli\", \"environment\": {\"counter_frequency\": 10000000}}",
                             "no runs"},
                    BadInput{"ShortRun",
                             "{\"program\": \"napwatch-cli\", \"environment\": {\"counter_frequency\": 10000000},"
                             " \"runs\": [{\"mode\": \"default\", \"samples\": [{\"dur\": 5}]}]}",
                             "not 70 samples"}),
    [](const testing::TestParamInfo<BadInput>& info) { return info.param.name; });

TEST_F(Files, DifferentClocksAndNoCommonModeAreNotCompared) {
  const std::string tenMHz = Document("a.json", {100, 110});
  const std::string acpi = Document("b.json", {100, 110}, false, 3'579'545);
  EXPECT_THROW(
      try { CompareFiles(tenMHz, acpi); } catch (const report::CompareError& e) {
        EXPECT_NE(std::string(e.what()).find("counter frequencies differ"), std::string::npos);
        throw;
      },
      report::CompareError);
  const std::string hires = Document("c.json", {20, 22}, true);
  EXPECT_THROW(
      try { CompareFiles(tenMHz, hires); } catch (const report::CompareError& e) {
        EXPECT_NE(std::string(e.what()).find("no mode is in both files"), std::string::npos);
        throw;
      },
      report::CompareError);
}

}  // namespace
