// Before and after from documents with known overshoots: the differences, intervals and
// verdicts, the documents, and every kind of file that cannot be compared.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cmath>
#include <random>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "document/bounded_json.h"
#include "analysis/compare.h"
#include "platform/input_file.h"
#include "document/documents.h"
#include "document/runs_document.h"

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
    // A name of this run's own (the random seed is 0 unless asked): another run of the tests
    // on the machine must not remove this one's folder.
    folder_ = fs::temp_directory_path() / ("napwatch-compare-" + std::to_string(std::random_device()()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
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

  // Runs of one way to wait only, which no file of plain runs can be paired with.
  std::string SpinDocument() {
    std::vector<report::RunResult> runs{KnownRun(false, 1, 0.1), KnownRun(false, 2, 0.2)};
    for (auto& run : runs) run.method = "spin";
    report::Environment env;
    env.counterFrequency = kFrequency;
    return report::Render(report::Format::Json, env, runs, {});
  }

  fs::path folder_;
};

// Overall line: the first group's last row.
const report::ComparedSleep& Overall(const report::Comparison& comparison) { return comparison.groups.at(0).rows.back(); }

struct ShiftCase {
  const char* name;
  std::vector<double> before, after;  // overshoot of each run, us
  double difference;
  bool judged;
  double low, high;  // the overall interval, when judged
  const char* verdict;
};

void PrintTo(const ShiftCase& c, std::ostream* os) { *os << c.name; }

class Shifts : public Files, public testing::WithParamInterface<ShiftCase> {};

TEST_P(Shifts, DifferenceIntervalAndVerdictOverall) {
  const ShiftCase& c = GetParam();
  const report::Comparison comparison = CompareFiles(Document("before.json", c.before), Document("after.json", c.after));
  ASSERT_EQ(comparison.groups.size(), 1u);
  ASSERT_EQ(comparison.groups[0].rows.size(), 71u);  // 70 sleeps and the overall line
  const report::ComparedSleep& overall = Overall(comparison);
  EXPECT_EQ(overall.sleepMs, -1);
  EXPECT_NEAR(overall.difference, c.difference, 1e-6);
  EXPECT_EQ(overall.interval.judged, c.judged);
  if (c.judged) {
    EXPECT_NEAR(overall.interval.low, c.low, 1e-6);
    EXPECT_NEAR(overall.interval.high, c.high, 1e-6);
  }
  EXPECT_EQ(overall.verdict.rfind(c.verdict, 0), 0u) << overall.verdict;
}

// With five runs a side the 95% interval runs from the 3rd smallest to the 3rd largest
// of the 25 differences after - before (P(U <= 2) = 4/252); a 90% one would take the
// 5th, so these ends pin the level.
INSTANTIATE_TEST_SUITE_P(
    Table, Shifts,
    testing::Values(
        ShiftCase{"IdenticalFiles", {100, 110, 120, 130, 140}, {100, 110, 120, 130, 140}, 0, true, -30, 30,
                  "no difference that this many runs can show"},
        ShiftCase{"FiftyMicrosecondsWorse", {100, 110, 120, 130, 140}, {150, 160, 170, 180, 190}, 50, true, 20, 80,
                  "worse"},
        ShiftCase{"FiftyMicrosecondsBetter", {150, 160, 170, 180, 190}, {100, 110, 120, 130, 140}, -50, true, -80, -20,
                  "better"},
        // Runs that spread more than the shift cannot show it.
        ShiftCase{"ShiftWithinTheSpread", {100, 400, 700, 1000, 1300}, {150, 450, 750, 1050, 1350}, 50, true, -850, 950,
                  "no difference that this many runs can show"},
        // Every after run above every before run, but too few runs to say so at 95%.
        ShiftCase{"ThreeRunsCannotBeJudged", {100, 110, 120}, {150, 160, 170}, 50, false, 0, 0, "cannot be judged"},
        ShiftCase{"OneRunEach", {100}, {150}, 50, false, 0, 0, "cannot be judged"}),
    [](const testing::TestParamInfo<ShiftCase>& info) { return info.param.name; });

struct VerdictCase {
  const char* name;
  report::ShiftInterval interval;
  const char* verdict;
};

class Verdicts : public testing::TestWithParam<VerdictCase> {};

TEST_P(Verdicts, AnIntervalThatReachesZeroIsNoVerdict) {
  EXPECT_EQ(report::VerdictFor(GetParam().interval, 5, 5, 0.05).rfind(GetParam().verdict, 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Verdicts,
    testing::Values(VerdictCase{"Below", {true, -5, -0.1}, "better"}, VerdictCase{"Above", {true, 0.1, 5}, "worse"},
                    VerdictCase{"UpToZero", {true, -5, 0}, "no difference"},
                    VerdictCase{"FromZero", {true, 0, 5}, "no difference"},
                    VerdictCase{"Spanning", {true, -5, 5}, "no difference"},
                    VerdictCase{"NotJudged", {false, -5, -1}, "cannot be judged: 5 and 5 runs"}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return info.param.name; });

// Runs as a shared machine makes them: each run has a level of its own (another tenant,
// a frequency step), and its samples scatter above it with a long tail.
report::RunsDocument Drawn(std::mt19937_64& rng, int runs, double shiftUs, bool hiRes = false) {
  std::normal_distribution<double> level(100.0, 20.0);
  std::exponential_distribution<double> tail(1.0 / 30.0);
  report::RunsDocument doc;
  doc.path = "drawn";
  doc.counterFrequency = kFrequency;
  for (int r = 0; r < runs; ++r) {
    report::RunResult run = KnownRun(hiRes, r + 1, 0);
    const double runLevel = level(rng) + shiftUs;
    for (int i = 0; i < SampleCount; ++i) {
      run.samples[static_cast<std::size_t>(i)].DurCount = 10'000LL * i + std::llround((runLevel + tail(rng)) * 10);
    }
    doc.runs.push_back(run);
  }
  return doc;
}

bool IsVerdict(const std::string& verdict) { return verdict == "better" || verdict == "worse"; }

// Pairs drawn from one distribution: a 95% verdict may say "better" or "worse" in 5% of
// them, overall and for the 70 rows of a mode together. 400 pairs: a sound method stays
// under 36 (9%) with a chance of more of about 1 in 5000; the percentile bootstrap that
// this replaced gave 39%, 24% and 14% at 2, 3 and 5 runs.
TEST(Calibration, SameDistributionPairsGetAVerdictAtMostAtTheStatedRate) {
  std::mt19937_64 rng(20261216);
  constexpr int kPairs = 400;
  for (const int runs : {2, 3, 5, 10}) {
    int overall = 0, anyRow = 0, unjudged = 0;
    for (int k = 0; k < kPairs; ++k) {
      const report::Comparison c = report::Compare(Drawn(rng, runs, 0), Drawn(rng, runs, 0));
      const auto& rows = c.groups.at(0).rows;
      overall += IsVerdict(rows.back().verdict);
      unjudged += rows.back().verdict.rfind("cannot be judged", 0) == 0;
      anyRow += std::any_of(rows.begin(), rows.end() - 1, [](const report::ComparedSleep& r) { return IsVerdict(r.verdict); });
    }
    SCOPED_TRACE(runs);
    EXPECT_LE(overall, 36);
    EXPECT_LE(anyRow, 36);
    // Two or three runs a side cannot reach 95% at all, and say so.
    EXPECT_EQ(unjudged, runs <= 3 ? kPairs : 0);
  }
}

TEST(Calibration, AShiftThatIsThereIsFoundAtFiveRuns) {
  std::mt19937_64 rng(7);
  int found = 0;
  for (int k = 0; k < 200; ++k) {
    // Five times the spread of the runs' levels, 100 us: a real change, such as the slack.
    found += Overall(report::Compare(Drawn(rng, 5, 0), Drawn(rng, 5, -100))).verdict == "better";
  }
  EXPECT_GE(found, 180);
}

TEST(Calibration, SwappingTheFilesNegatesEveryInterval) {
  std::mt19937_64 rng(11);
  const report::RunsDocument a = Drawn(rng, 8, 0), b = Drawn(rng, 9, 30);
  const report::Comparison forward = report::Compare(a, b), backward = report::Compare(b, a);
  const auto& f = forward.groups.at(0).rows;
  const auto& r = backward.groups.at(0).rows;
  ASSERT_EQ(f.size(), r.size());
  for (std::size_t k = 0; k < f.size(); ++k) {
    SCOPED_TRACE(f[k].sleepMs);
    ASSERT_TRUE(f[k].interval.judged);
    EXPECT_DOUBLE_EQ(f[k].interval.low, -r[k].interval.high);
    EXPECT_DOUBLE_EQ(f[k].interval.high, -r[k].interval.low);
    EXPECT_DOUBLE_EQ(f[k].difference, -r[k].difference);
  }
}

// A byte-order mark, as an editor on Windows writes one, is not a fault of the document.
TEST_F(Files, ADocumentAfterAByteOrderMarkIsRead) {
  const std::string before = Document("before.json", {100, 110});
  std::ifstream in(before, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const report::Comparison c = CompareFiles(before, Write("bom.json", "\xEF\xBB\xBF" + text));
  ASSERT_EQ(c.groups.size(), 1u);
  EXPECT_EQ(Overall(c).runsAfter, 2);
}

TEST_F(Files, PerSleepRowsAreJudgedTogetherAndSleepZeroStaysOutOfTheOverallLine) {
  // Eight runs a side: enough for the 70 rows' stricter level. Sleep 0 of the after file is
  // a second late, every other sleep 50 us.
  std::vector<report::RunResult> before, after;
  for (int k = 0; k < 8; ++k) {
    before.push_back(KnownRun(false, k + 1, 100 + k));
    report::RunResult late = KnownRun(false, k + 1, 150 + k);
    late.samples[0].DurCount = 10'000'000;
    after.push_back(late);
  }
  report::Environment env;
  env.counterFrequency = kFrequency;
  const report::Comparison c = CompareFiles(Write("b.json", report::Render(report::Format::Json, env, before, {})),
                                            Write("a.json", report::Render(report::Format::Json, env, after, {})));
  const auto& rows = c.groups.at(0).rows;
  EXPECT_NEAR(rows[0].difference, 1e6 - 103.5, 1e-6);
  for (const report::ComparedSleep& row : rows) EXPECT_EQ(row.verdict, "worse") << row.sleepMs;
  const report::ComparedSleep& overall = rows.back();
  EXPECT_NEAR(overall.medianBefore, 103.5, 1e-6);
  EXPECT_NEAR(overall.medianAfter, 153.5, 1e-6);
  EXPECT_NEAR(overall.p99After, 157, 1e-6);
  EXPECT_NEAR(overall.difference, 50, 1e-6);
}

TEST_F(Files, EveryOutputCarriesTheIntervalAsComputedAndTheRowsSayWhyTheyAreNotJudged) {
  const report::Comparison c =
      CompareFiles(Document("b.json", {100, 110, 120, 130, 140}), Document("a.json", {150, 160, 170, 180, 190}));
  EXPECT_EQ(c.groups.at(0).rows[15].verdict,
            "cannot be judged: 5 and 5 runs cannot show a difference at this level; 7 a side can");
  const std::string table = report::RenderComparison(report::Format::Table, c);
  EXPECT_NE(table.find("+50.0  [+20.0, +80.0]\nverdict, default: worse\n"), std::string::npos) << table;
  const std::string json = report::RenderComparison(report::Format::Json, c);
  const nlohmann::json overall = nlohmann::json::parse(json)["comparison"]["groups"][0]["overall"];
  EXPECT_EQ(overall["interval_us"], nlohmann::json::parse("[20.0, 80.0]"));
  EXPECT_EQ(overall["verdict"], "worse");
  const std::string csv = report::RenderComparison(report::Format::Csv, c);
  EXPECT_NE(csv.find("overall,default,default,,,5,5,120.000,170.000,"), std::string::npos) << csv.substr(csv.size() - 300);
  EXPECT_NE(csv.find(",50.000,20.000,80.000,\"worse\"\r\n"), std::string::npos) << csv.substr(csv.size() - 300);
}

TEST_F(Files, TheOverallLineIsTheMedianOfEachRunsMedianOverSleepsOneToSixtyNine) {
  // Sleep i late by i us, sleep 0 by a second: each run's median of 1..69 is 35 (with
  // sleep 0 in it, 35.5).
  std::vector<report::RunResult> runs;
  for (int k = 0; k < 4; ++k) {
    report::RunResult run = KnownRun(false, k + 1, 0);
    for (int i = 0; i < SampleCount; ++i) run.samples[static_cast<std::size_t>(i)].DurCount = 10'010LL * i;
    run.samples[0].DurCount = 10'000'000;
    runs.push_back(run);
  }
  report::Environment env;
  env.counterFrequency = kFrequency;
  const std::string path = Write("r.json", report::Render(report::Format::Json, env, runs, {}));
  EXPECT_NEAR(Overall(CompareFiles(path, path)).medianBefore, 35, 1e-9);
}

TEST_F(Files, OneModeAgainstTheOtherIsComparedAndSaysWhichWithWhich) {
  const report::Comparison c = CompareFiles(Document("default.json", {100, 110, 120, 130}),
                                            Document("hires.json", {40, 45, 50, 55}, true));
  ASSERT_EQ(c.groups.size(), 1u);
  EXPECT_FALSE(c.groups[0].hiResBefore);
  EXPECT_TRUE(c.groups[0].hiResAfter);
  EXPECT_EQ(Overall(c).verdict, "better");
  const std::string table = report::RenderComparison(report::Format::Table, c);
  EXPECT_NE(table.find("# compared: default (before) against hires (after)\n"), std::string::npos) << table;
  EXPECT_NE(table.find("verdict, default (before) against hires (after): better\n"), std::string::npos) << table;
  const std::string json = report::RenderComparison(report::Format::Json, c);
  EXPECT_NE(json.find("\"mode_before\": \"default\""), std::string::npos);
  EXPECT_NE(json.find("\"mode_after\": \"hires\""), std::string::npos);
}

TEST_F(Files, AcrossModesOnlyWhenEachFileHoldsOneModeAndOnlyWayByWay) {
  const auto withMethod = [this](const std::string& name, bool hiRes, const std::string& method, bool alsoOther) {
    std::vector<report::RunResult> runs;
    for (int k = 0; k < 4; ++k) {
      runs.push_back(KnownRun(hiRes, k + 1, 100));
      runs.back().method = method;
      if (alsoOther) {
        runs.push_back(KnownRun(!hiRes, k + 1, 100));
        runs.back().method = "spin";
      }
    }
    report::Environment env;
    env.counterFrequency = kFrequency;
    return Write(name, report::Render(report::Format::Json, env, runs, {}));
  };
  // Default spin against hires sleep: different ways, nothing to pair.
  EXPECT_THROW(CompareFiles(withMethod("a.json", false, "spin", false), withMethod("b.json", true, "sleep", false)),
               report::CompareError);
  // A file of two modes is not one mode: default sleep (and hires spin) against hires sleep.
  EXPECT_THROW(CompareFiles(withMethod("c.json", false, "sleep", true), withMethod("d.json", true, "sleep", false)),
               report::CompareError);
}

TEST_F(Files, ModesAndWaysAreNeverPooledAndOneSidedOnesAreListed) {
  // Before: two modes, and spin runs beside the sleep runs; after: default sleep only.
  std::vector<report::RunResult> runs;
  for (int k = 0; k < 4; ++k) {
    report::RunResult sleep = KnownRun(false, k + 1, 100 + k);
    sleep.method = "sleep";
    report::RunResult spin = KnownRun(false, k + 1, 0.1);
    spin.method = "spin";
    report::RunResult hires = KnownRun(true, k + 1, 20);
    hires.method = "sleep";
    runs.insert(runs.end(), {sleep, spin, hires});
  }
  std::vector<report::RunResult> afterRuns;
  for (int k = 0; k < 4; ++k) {
    afterRuns.push_back(KnownRun(false, k + 1, 200 + k));
    afterRuns.back().method = "sleep";
  }
  report::Environment env;
  env.counterFrequency = kFrequency;
  const report::Comparison c = CompareFiles(Write("b.json", report::Render(report::Format::Json, env, runs, {})),
                                            Write("a.json", report::Render(report::Format::Json, env, afterRuns, {})));
  ASSERT_EQ(c.groups.size(), 1u);
  EXPECT_EQ(c.groups[0].method, "sleep");
  EXPECT_NEAR(Overall(c).medianBefore, 101.5, 1e-6);  // the spin runs' 0.1 us are not in it
  EXPECT_EQ(Overall(c).runsBefore, 4);
  EXPECT_EQ(c.onlyBefore, (std::vector<std::string>{"default, spin", "hires, sleep"}));
  EXPECT_TRUE(c.onlyAfter.empty());
  const std::string table = report::RenderComparison(report::Format::Table, c);
  EXPECT_NE(table.find("# only in before, not compared: default, spin\n"), std::string::npos) << table;
  const std::string csv = report::RenderComparison(report::Format::Csv, c);
  EXPECT_EQ(csv.rfind("record,mode_before,mode_after,method,sleep_ms,runs_before,runs_after,", 0), 0u);
  EXPECT_NE(csv.find("\r\nsleep,default,default,sleep,15,4,4,101.500,201.500,"), std::string::npos) << csv.substr(0, 300);
}

struct BadInput {
  const char* name;
  const char* content;  // nullptr: no file at all
  const char* says;
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class BadInputs : public Files, public testing::WithParamInterface<BadInput> {};

TEST_P(BadInputs, OneLineThatSaysWhyNamingTheFileRunAndField) {
  const BadInput& c = GetParam();
  const std::string good = Document("good.json", {100, 110});
  const std::string path = c.content != nullptr ? Write("bad.json", c.content) : (folder_ / "missing.json").string();
  try {
    CompareFiles(good, path);
    ADD_FAILURE() << "compared";
  } catch (const report::CompareError& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    EXPECT_NE(message.find("bad.json"), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

// The bounds at their edges: a value as deep as any napwatch document may nest is read, one
// level more is refused; a list of the most items and an object of the most members are
// read, one more of either is refused.
TEST(BoundedJson, EachBoundHoldsAtItsEdge) {
  auto nested = [](int arrays) { return std::string(arrays, '[') + "1" + std::string(arrays, ']'); };
  auto list = [](std::size_t items) {
    std::string text = "[";
    for (std::size_t k = 0; k < items; ++k) text += k == 0 ? "0" : ",0";
    return text + "]";
  };
  auto object = [](std::size_t members) {
    std::string text = "{";
    for (std::size_t k = 0; k < members; ++k) text += (k == 0 ? "\"k" : ",\"k") + std::to_string(k) + "\":0";
    return text + "}";
  };
  struct Case {
    std::string text;
    const char* refused;  // nullptr: read
  };
  const Case cases[] = {
      {nested(report::kMaxDocumentDepth), nullptr},
      {nested(report::kMaxDocumentDepth + 1), "nests deeper than any napwatch document"},
      {list(report::kMaxArrayItems), nullptr},
      {list(report::kMaxArrayItems + 1), "has a list of more than 16384 items, more than any napwatch document"},
      {object(report::kMaxObjectMembers), nullptr},
      {object(report::kMaxObjectMembers + 1), "has an object of more than 1024 members, more than any napwatch document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    if (c.refused == nullptr) {
      EXPECT_NO_THROW(report::ParseBoundedJson(c.text, {}));
    } else {
      try {
        report::ParseBoundedJson(c.text, {});
        ADD_FAILURE() << "read";
      } catch (const report::BoundedJsonError& error) {
        EXPECT_STREQ(error.what(), c.refused);
      }
    }
  }
}

// As found: a saved document whose settings are 80,000 empty objects (1 MB), which took
// compare 38 s to read. Refused at the 1,025th member, the file's other members unread.
TEST_F(Files, AnObjectOfEightyThousandMembersIsRefusedAtItsBound) {
  const std::string good = Document("good.json", {100, 110});
  std::ifstream in(good);
  nlohmann::ordered_json d = nlohmann::ordered_json::parse(in);
  d["settings"] = "SETTINGS";
  const std::string text = d.dump();
  const std::string::size_type at = text.find("\"SETTINGS\"");
  ASSERT_NE(at, std::string::npos);
  auto withMembers = [&](int n) {
    std::string members = "{";
    for (int i = 0; i < n; ++i) members += (i == 0 ? "\"k" : ", \"k") + std::to_string(i) + "\": {}";
    return Write("s.json", text.substr(0, at) + members + "}" + text.substr(at + 10));
  };
  for (const int members : {80'000, 1'025}) {
    try {
      CompareFiles(withMembers(members), good);
      ADD_FAILURE() << members << " members compared";
    } catch (const report::CompareError& error) {
      EXPECT_NE(std::string(error.what()).find("has an object of more than 1024 members, more than any napwatch document"),
                std::string::npos)
          << error.what();
    }
  }
  // An object of 1,024 members is within the bound.
  EXPECT_NO_THROW(CompareFiles(withMembers(1'024), good));
}

// Each bound holds in the parts of a file that compare does not read as in those it reads:
// the keys of an open object are held until it ends, to find one given twice, however little
// of it is kept; and a part past a bound is in no napwatch document, wherever it is. At the
// edge the part is dropped and the runs around it are read as they are.
struct DroppedPart {
  const char* name;
  std::string part;     // a run's "granted", which compare does not read
  const char* refused;  // nullptr: read
};

void PrintTo(const DroppedPart& c, std::ostream* os) { *os << c.name; }

class DroppedParts : public Files, public testing::WithParamInterface<DroppedPart> {};

TEST_P(DroppedParts, EachBoundHoldsAtItsEdge) {
  const DroppedPart& c = GetParam();
  std::ifstream in(Document("good.json", {100, 110}));
  nlohmann::ordered_json d = nlohmann::ordered_json::parse(in);
  d["runs"][0]["granted"] = "PART";
  std::string text = d.dump();
  text.replace(text.find("\"PART\""), 6, c.part);
  const std::string path = Write("part.json", text);
  if (c.refused == nullptr) {
    const report::RunsDocument doc = report::LoadRunsDocument(path);
    ASSERT_EQ(doc.runs.size(), 2u);
    EXPECT_EQ(doc.runs[0].durCount[5], 51'000);    // 5 ms and 100 us
    EXPECT_EQ(doc.runs[1].durCount[69], 691'100);  // 69 ms and 110 us
    return;
  }
  try {
    report::LoadRunsDocument(path);
    ADD_FAILURE() << "read";
  } catch (const report::CompareError& error) {
    EXPECT_EQ(std::string(error.what()), path + " " + c.refused);
  }
}

std::string Nested(int lists) {
  const auto n = static_cast<std::size_t>(lists);
  return std::string(n, '[') + "0" + std::string(n, ']');
}

std::string Zeros(std::size_t items) {
  std::string text = "[0";
  for (std::size_t k = 1; k < items; ++k) text += ",0";
  return text + "]";
}

std::string Members(std::size_t members) {
  std::string text = "{";
  for (std::size_t k = 0; k < members; ++k) text += (k == 0 ? "\"k" : ",\"k") + std::to_string(k) + "\":0";
  return text + "}";
}

// A run's "granted" starts at depth 3 (the document, its runs, the run): five lists in it
// put their number at depth 8, the deepest.
INSTANTIATE_TEST_SUITE_P(
    Table, DroppedParts,
    testing::Values(DroppedPart{"AsDeepAsAny", Nested(5), nullptr},
                    DroppedPart{"OneLevelDeeper", Nested(6), "nests deeper than any napwatch document"},
                    DroppedPart{"ListOfTheMostItems", Zeros(report::kMaxArrayItems), nullptr},
                    DroppedPart{"ListOfOneMore", Zeros(report::kMaxArrayItems + 1),
                                "has a list of more than 16384 items, more than any napwatch document"},
                    DroppedPart{"ObjectOfTheMostMembers", Members(report::kMaxObjectMembers), nullptr},
                    DroppedPart{"ObjectOfOneMore", Members(report::kMaxObjectMembers + 1),
                                "has an object of more than 1024 members, more than any napwatch document"},
                    DroppedPart{"AKeyTwice", "{\"a\": {\"b\": 1, \"b\": 2}}", "has \"b\" twice in one object"}),
    [](const testing::TestParamInfo<DroppedPart>& info) { return info.param.name; });

#define NAPWATCH_DOC(frequency, samples)                                                       \
  "{\"program\": \"napwatch-cli\", \"environment\": {\"counter_frequency\": " frequency "}," \
  " \"runs\": [{\"mode\": \"default\", \"samples\": [" samples "]}]}"
#define NAPWATCH_69 "{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1}," \
  "{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1}," \
  "{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1}," \
  "{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1}," \
  "{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1}," \
  "{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1}," \
  "{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1},{\"dur\": 1}"

INSTANTIATE_TEST_SUITE_P(
    Table, BadInputs,
    testing::Values(BadInput{"NotJson", "N  Begin  End\n0 1 2\n", "is not JSON (at byte 1)"},
                    BadInput{"EmptyFile", "", "is empty"},
                    BadInput{"OnlySpace", "   \n\n ", "only white space"},
                    BadInput{"Truncated", "{\"program\": \"napwatch-cli\", \"runs\": [{\"mode\": \"def", "cut short"},
                    BadInput{"SomethingElsesJson", "{\"name\": \"other tool\", \"values\": [1, 2]}",
                             "not a document of napwatch runs"},
                    BadInput{"ANumberNoDoubleHolds", "{\"program\": \"napwatch-cli\", \"x\": [1e400]}", "cannot be read"},
                    BadInput{"AKeyTwice", "{\"program\": \"napwatch-cli\", \"runs\": [], \"runs\": []}",
                             "has \"runs\" twice in one object"},
                    BadInput{"NestedWithoutEnd", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
                             "nests deeper than any napwatch document"},
                    BadInput{"SamplesOutOfOrder", NAPWATCH_DOC("10000000", "{\"n\": 69, \"dur\": 1}," NAPWATCH_69),
                             "run 1 of the file, sample 0: n is 69: the samples are the sleeps 0 to 69, in order"},
                    // Without n, sleep_ms says which sleep a sample is; with n, n alone does.
                    BadInput{"SleepOutOfOrderWithoutN",
                             NAPWATCH_DOC("10000000", "{\"sleep_ms\": 5, \"dur\": 1}," NAPWATCH_69),
                             "run 1 of the file, sample 0: sleep_ms is 5: the samples are the sleeps 0 to 69, in order"},
                    BadInput{"NOutOfOrderBesideARightSleep",
                             NAPWATCH_DOC("10000000", "{\"n\": 3, \"sleep_ms\": 0, \"dur\": 1}," NAPWATCH_69),
                             "run 1 of the file, sample 0: n is 3: the samples are the sleeps 0 to 69, in order"},
                    BadInput{"RunNumberNegative",
                             "{\"program\": \"napwatch-cli\", \"environment\": {\"counter_frequency\": 10000000},"
                             " \"runs\": [{\"mode\": \"default\", \"run\": -1, \"samples\": [" NAPWATCH_69 ",{\"dur\": 1}]}]}",
                             "run 1 of the file: run is -1: a run's number is a whole number from 0"},
                    BadInput{"NoRuns", "{\"program\": \"napwatch-cli\", \"environment\": {\"counter_frequency\": 10000000}}",
                             "no runs"},
                    BadInput{"ShortRun", NAPWATCH_DOC("10000000", "{\"dur\": 5}"), "run 1 has not 70 samples"},
                    BadInput{"LongRun", NAPWATCH_DOC("10000000", NAPWATCH_69 ",{\"dur\": 1},{\"dur\": 1}"),
                             "run 1 has not 70 samples"},
                    BadInput{"LongSecondRun",
                             "{\"program\": \"napwatch-cli\", \"environment\": {\"counter_frequency\": 10000000},"
                             " \"runs\": [{\"mode\": \"default\", \"samples\": [" NAPWATCH_69 ",{\"dur\": 1}]},"
                             " {\"mode\": \"default\", \"samples\": [" NAPWATCH_69 ",{\"dur\": 1},{\"dur\": 1}]}]}",
                             "run 2 has not 70 samples"},
                    BadInput{"FrequencyZero", NAPWATCH_DOC("0", NAPWATCH_69 ",{\"dur\": 1}"),
                             "environment.counter_frequency is 0"},
                    BadInput{"FrequencyTwoToThe62", NAPWATCH_DOC("4611686018427387904", NAPWATCH_69 ",{\"dur\": 1}"),
                             "environment.counter_frequency is 4611686018427387904"},
                    BadInput{"FrequencyNotWhole", NAPWATCH_DOC("1e7", NAPWATCH_69 ",{\"dur\": 1}"),
                             "environment.counter_frequency is 10000000.0"},
                    BadInput{"NegativeDuration", NAPWATCH_DOC("10000000", NAPWATCH_69 ",{\"dur\": -5}"),
                             "run 1 of the file, sample 69: dur is -5"},
                    BadInput{"DurationPastTwoToThe63", NAPWATCH_DOC("10000000", NAPWATCH_69 ",{\"dur\": 18446744073709551615}"),
                             "sample 69: dur is 18446744073709551615"},
                    BadInput{"DurationOfTenToThe16", NAPWATCH_DOC("10000000", "{\"dur\": 10000000000000000}," NAPWATCH_69),
                             "sample 0: dur is 10000000000000000"},
                    BadInput{"MethodWithControls",
                             "{\"program\": \"napwatch-cli\", \"environment\": {\"counter_frequency\": 10000000},"
                             " \"runs\": [{\"mode\": \"default\", \"method\": \"\\u001b[2J\", \"samples\": [" NAPWATCH_69
                             ",{\"dur\": 1}]}]}",
                             "method is \"\\u001b[2J\": not the name of a way to wait"}),
    [](const testing::TestParamInfo<BadInput>& info) { return info.param.name; });

#ifndef _WIN32
TEST_F(Files, WhatIsNotAFileOfRunsIsNamedForWhatItIs) {
  const std::string good = Document("good.json", {100, 110});
  const auto says = [&](const std::string& path) {
    try {
      CompareFiles(good, path);
    } catch (const report::CompareError& error) {
      return std::string(error.what());
    }
    return std::string("compared");
  };
  EXPECT_EQ(says((folder_ / "missing.json").string()), "there is no file " + (folder_ / "missing.json").string());
  EXPECT_EQ(says(folder_.string()), folder_.string() + " is a folder, not a file of runs");
  const std::string fifo = (folder_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(says(fifo), fifo + " is a pipe, not a file of runs");  // and does not wait for a writer
  EXPECT_EQ(says("/dev/zero"), "/dev/zero is a device, not a file of runs");
  // Past the bound, refused by its size without reading it.
  const std::string large = (folder_ / "large.json").string();
  ASSERT_EQ(truncate(Write("large.json", "{").c_str(), platform::kMaxDocumentBytes + 1), 0);
  EXPECT_EQ(says(large), large + " is 67108865 bytes, more than the 67108864 bytes (64 MiB) that compare reads");
  if (geteuid() != 0) {  // root reads any file
    const std::string locked = Write("locked.json", "{}");
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    EXPECT_EQ(says(locked), "cannot open " + locked + ": Permission denied");
  }
}
#endif

TEST_F(Files, TenThousandRunsAreReadAndOneMoreIsRefused) {
  std::string text = "{\"program\": \"napwatch-cli\", \"environment\": {\"counter_frequency\": 10000000}, \"runs\": [";
  for (std::size_t k = 0; k < report::kMaxRunsPerDocument; ++k) text += k == 0 ? "{}" : ",{}";
  text += "]}";
  try {
    CompareFiles(Document("good.json", {100}), Write("exact.json", text));
    ADD_FAILURE() << "compared";
  } catch (const report::CompareError& error) {
    // Read, and then judged run by run: the bound itself is allowed.
    EXPECT_NE(std::string(error.what()).find("run 1 has no mode"), std::string::npos) << error.what();
  }
}

TEST_F(Files, AFileOfMillionsOfRunsIsRefusedWithoutHoldingThem) {
  std::string text = "{\"program\": \"napwatch-cli\", \"environment\": {\"counter_frequency\": 10000000}, \"runs\": [";
  for (std::size_t k = 0; k <= report::kMaxRunsPerDocument; ++k) text += k == 0 ? "{}" : ",{}";
  text += "]}";
  try {
    CompareFiles(Document("good.json", {100}), Write("many.json", text));
    ADD_FAILURE() << "compared";
  } catch (const report::CompareError& error) {
    EXPECT_NE(std::string(error.what()).find("holds more than 10000 runs"), std::string::npos) << error.what();
  }
}

TEST_F(Files, DifferentClocksAndNoCommonModeAreNotCompared) {
  const std::string tenMHz = Document("a.json", {100, 110});
  const std::string acpi = Document("b.json", {100, 110}, false, 3'579'545);
  EXPECT_THROW(
      try { CompareFiles(tenMHz, acpi); } catch (const report::CompareError& e) {
        EXPECT_NE(std::string(e.what()).find("counter frequencies differ"), std::string::npos);
        throw;
      },
      report::CompareError);
  EXPECT_THROW(
      try { CompareFiles(tenMHz, Write("spin.json", SpinDocument())); } catch (const report::CompareError& e) {
        EXPECT_NE(std::string(e.what()).find("nothing to compare: "), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(" holds default, spin"), std::string::npos) << e.what();
        throw;
      },
      report::CompareError);
}

}  // namespace

namespace {

// The settings that differ are listed next to the verdicts, the measured steal time is not
// among them, and a value from a hostile file reaches the terminal without its escapes.
TEST_F(Files, SettingsThatDifferAreListedWithoutTheirControlCharacters) {
  auto withSettings = [this](const std::string& name, const std::vector<report::Setting>& settings) {
    report::Environment env;
    env.counterFrequency = kFrequency;
    env.settings = settings;
    return Write(name, report::Render(report::Format::Json, env, {KnownRun(false, 1, 60), KnownRun(false, 2, 61)}, {}));
  };
  const std::string before = withSettings("before.json", {{"clock_source", "tsc", ""},
                                                          {"cpufreq_governor", "powersave", ""},
                                                          {"steal", "0.0 %", ""},
                                                          {"smt", "", "/sys/devices/system/cpu/smt/active: denied"}});
  const std::string after = withSettings("after.json", {{"clock_source", "tsc", ""},
                                                        {"cpufreq_governor", "performance\x1b]0;owned\x07", ""},
                                                        {"steal", "3.0 %", ""},
                                                        {"smt", "on", ""},
                                                        {"isolated_cpus", "3", ""},
                                                        {"gov\x1b[2J", "a\x7f", ""},
                                                        {"nohz_full", "", "denied\x1b[31m"}});
  const report::Comparison comparison = CompareFiles(before, after);
  ASSERT_TRUE(comparison.settingsCompared);
  const std::string table = report::RenderComparison(report::Format::Table, comparison);
  EXPECT_NE(table.find("verdict, default: cannot be judged: 2 and 2 runs cannot show a difference at this level; 4 a side "
                       "can\nsettings that differ between the files:\n"
                       "  cpufreq_governor: powersave (before), performance\\x1B]0;owned\\x07 (after)\n"
                       "  smt: unreadable (/sys/devices/system/cpu/smt/active: denied) (before), on (after)\n"
                       "  gov\\x1B[2J: (not in the file) (before), a\\x7F (after)\n"
                       "  isolated_cpus: (not in the file) (before), 3 (after)\n"
                       "  nohz_full: (not in the file) (before), unreadable (denied\\x1B[31m) (after)\n"),
            std::string::npos)
      << table;
  EXPECT_EQ(table.find("steal"), std::string::npos);
  const auto json = nlohmann::json::parse(report::RenderComparison(report::Format::Json, comparison));
  EXPECT_EQ(json["comparison"]["settings_differ"].size(), 5u);
  EXPECT_EQ(json["comparison"]["settings_differ"][0],
            (nlohmann::json{{"setting", "cpufreq_governor"}, {"before", "powersave"}, {"after", "performance\\x1B]0;owned\\x07"}}));
  // The same settings: "none"; a file from before settings were recorded: said so.
  EXPECT_NE(report::RenderComparison(report::Format::Table, CompareFiles(before, before))
                .find("settings that differ between the files: none\n"),
            std::string::npos);
  EXPECT_NE(report::RenderComparison(report::Format::Table, CompareFiles(before, Document("old.json", {60, 61})))
                .find("settings: not in both files"),
            std::string::npos);
}

}  // namespace
