// Every output of every command, made from fixed recorded inputs through the recording
// platform, byte for byte against the files in tests/golden/: runs, compare, a watch on one
// CPU and on several, and tune, in each of their formats, the explanations and the pictures.
// A change of any output shows here as a difference to read; NAPWATCH_UPDATE_GOLDEN=1
// rewrites the files, on purpose only.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_app.h"
#include "fake_platform.h"
#include "measure/tune.h"
#include "measure/watch.h"
#include "platform/probe.h"
#include "platform/tuning.h"
#include "render/plot_svg.h"
#include "analysis/tune_ranking.h"
#include "analysis/watch_explain.h"
#include "analysis/watch_summary.h"
#include "document/documents.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The output against its golden file; with NAPWATCH_UPDATE_GOLDEN=1, the golden file made anew.
void ExpectGolden(const std::string& name, const std::string& output) {
  const fs::path golden = fs::path(NAPWATCH_GOLDEN_DIR) / name;
  if (const char* update = std::getenv("NAPWATCH_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    std::ofstream(golden, std::ios::binary) << output;
    return;
  }
  ASSERT_TRUE(fs::exists(golden)) << golden << " is missing: NAPWATCH_UPDATE_GOLDEN=1 makes it";
  const std::string expected = Read(golden);
  if (expected == output) return;
  // The first line that differs, to read without a diff tool.
  std::istringstream a(expected), b(output);
  std::string left, right;
  int line = 1;
  while (std::getline(a, left) && std::getline(b, right) && left == right) ++line;
  ADD_FAILURE() << name << " differs from line " << line << ":\n  golden: " << left << "\n  now:    " << right;
}

// A clock that moves one tick at every read and, after a wait, by the wait and its
// lateness: lateUs(k) for the k-th wait.
fake::Script Clock(std::function<std::int64_t(int k)> lateUs) {
  fake::Script script;
  auto ticks = std::make_shared<std::int64_t>(1'000'000);
  auto waits = std::make_shared<int>(0);
  script.counterAfter = [ticks, waits, lateUs](int, const std::string& before, const std::vector<std::string>&) {
    std::int64_t ns = -1;
    if (before.rfind("Sleep(", 0) == 0) ns = std::stoll(before.substr(6)) * 1'000'000;
    if (before.rfind("SleepNs(", 0) == 0) ns = std::stoll(before.substr(8));
    if (before.rfind("WaitNs:", 0) == 0) ns = std::stoll(before.substr(before.find('(') + 1));
    *ticks += ns < 0 ? 1 : ns / 100 + lateUs((*waits)++) * 10;
    return *ticks;
  };
  script.granted.requestedPriority = platform::THREAD_PRIORITY_TIME_CRITICAL;
  script.granted.priorityGranted = true;
  script.granted.niceValue = -20;
  script.granted.schedulingPolicy = 0;
  script.granted.timerSlackNs = 50'000;
  // Around each sample: a wait behind another task in every seventh, an interrupt in every
  // fifth, an idle CPU otherwise.
  script.probe = [](int n) {
    platform::SampleEvidence e;
    e.runQueueWaitNs = n % 7 == 3 ? 180'000 : 0;
    e.outsideNs = 0;
    e.othersRunnable = n % 7 == 3 ? 1 : 0;
    e.othersRanNs = n % 7 == 3 ? 200'000 : 0;
    e.involuntarySwitches = 0;
    e.voluntarySwitches = 1;
    e.cpuBefore = e.cpuAfter = 2;
    e.interrupts = n % 5 == 0 ? 2 : 1;
    e.timerInterrupts = 1;
    e.softirqs = n % 5 == 0 ? 1 : 0;
    e.idleState = -1;
    e.idleExitLatencyUs = -1;
    e.timerSlackNs = 50'000;
    e.schedPolicy = 0;
    e.niceValue = -20;
    if (n % 7 == 3) {
      e.holder.pid = e.holder.tid = 4242;
      std::snprintf(e.holder.name, sizeof e.holder.name, "%s", "busy-loop");
      e.holder.policy = 0;
      e.holder.cpu = 2;
      e.holder.ranNs = 900'000;
      e.holder.spanNs = 1'000'000;
    }
    return e;
  };
  script.probeSources = {{"run-queue wait", ""}, {"interrupts", ""}, {"idle states", "no cpuidle driver"}};
  return script;
}

std::vector<report::Setting> Settings() {
  return {{"clock_source", "tsc", ""}, {"preemption", "voluntary", ""}, {"cpuidle_driver", "", "not present"}};
}

report::Environment RunsEnvironment() {
  report::Environment env;
  env.kernel = "6.1.0-golden";
  env.clockSource = "tsc";
  env.counterFrequency = 10'000'000;
  env.timeCaps.wPeriodMin = 1;
  env.timeCaps.wPeriodMax = 1'000'000;
  env.defaultTimerSlackNs = 50'000;
  env.measuredAtUnixMs = 1'765'000'000'000;
  env.settings = Settings();
  return env;
}

// Two runs of each mode, the hires one closer: run r's sample k late by a pattern of its own.
std::vector<cli::RunResult> Runs(std::int64_t extraUs, bool explain) {
  fake::Reset(Clock([extraUs](int k) { return 40 + (k * 37) % 90 + (k % 70 == 11 ? 900 : 0) + extraUs; }));
  cli::Options options;
  options.modes = {false, true};
  options.runs = 2;
  options.explain = explain;
  return cli::Measure(options);
}

TEST(Golden, Runs) {
  report::Environment env = RunsEnvironment();
  const std::vector<cli::RunResult> runs = Runs(0, false);
  const std::vector<cli::SummaryRow> summary = cli::Summarize(runs, env.counterFrequency);
  ExpectGolden("runs.txt", cli::Render(cli::Format::Table, env, runs, summary));
  ExpectGolden("runs.csv", cli::Render(cli::Format::Csv, env, runs, summary));
  ExpectGolden("runs.json", cli::Render(cli::Format::Json, env, runs, summary));
  ExpectGolden("runs.prom", cli::Render(cli::Format::OpenMetrics, env, runs, summary));
  ExpectGolden("runs.svg", report::RunsSvg("napwatch-cli: 4 runs on 6.1.0-golden", report::RunSeriesOf(runs, 10'000'000)));
}

TEST(Golden, RunsExplained) {
  report::Environment env = RunsEnvironment();
  env.explain = true;
  const std::vector<cli::RunResult> runs = Runs(0, true);
  ExpectGolden("runs-explained.txt", cli::Render(cli::Format::Table, env, runs, {}));
  ExpectGolden("runs-explained.json", cli::Render(cli::Format::Json, env, runs, {}));
}

TEST(Golden, Compare) {
  const fs::path folder = fs::temp_directory_path() / ("napwatch-golden-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  report::Environment env = RunsEnvironment();
  std::vector<cli::RunResult> before = Runs(0, false), after = Runs(25, false);
  // Five runs a side, so that the verdicts have enough to judge.
  for (int k = 0; k < 2; ++k) {
    const std::vector<cli::RunResult> more = Runs(k, false), later = Runs(25 + k, false);
    before.insert(before.end(), more.begin(), more.end());
    after.insert(after.end(), later.begin(), later.end());
  }
  std::ofstream(folder / "before.json", std::ios::binary) << cli::Render(cli::Format::Json, env, before, {});
  std::ofstream(folder / "after.json", std::ios::binary) << cli::Render(cli::Format::Json, env, after, {});
  for (const auto& [format, name] : {std::pair{cli::Format::Table, "compare.txt"}, {cli::Format::Json, "compare.json"}}) {
    cli::CompareOptions options;
    options.before = (folder / "before.json").string();
    options.after = (folder / "after.json").string();
    options.format = format;
    cli::CompareOutcome outcome = cli::RunCompare(options);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    // The folder is this run's own: named alike in every golden file.
    for (std::size_t at; (at = outcome.out.find(folder.string())) != std::string::npos;) {
      outcome.out.replace(at, folder.string().size(), "FOLDER");
    }
    ExpectGolden(name, outcome.out);
  }
  fs::remove_all(folder);
}

report::WatchReport Finished(const measure::WatchOptions& options) {
  report::WatchReport r;
  r.options = options;
  r.startedAtUnixMs = 1'765'000'000'000;
  r.writtenAtUnixMs = 1'765'000'001'000;
  r.finished = true;
  r.settings = Settings();
  r.grantedRead = true;
  r.granted = platform::LastGrantedEnvironment();
  r.memoryLockAsked = true;
  return r;
}

TEST(Golden, WatchOnOneCpu) {
  fake::Reset(Clock([](int k) { return 30 + (k * 53) % 120 + (k % 97 == 40 ? 2'400 : 0); }));
  measure::WatchOptions options;
  options.periodNs = 1'000'000;
  options.maxSamples = 400;
  options.intervalNs = 100'000'000;
  options.thresholdNs = 500'000;
  std::unique_ptr<platform::TProbe> probe = platform::CreateProbe(platform::kWatchLookShare);
  report::TWatchExplainer explainer("", false);
  options.probe = probe.get();
  options.sink = &explainer;
  measure::TWatch watch(options);
  watch.Begin();
  watch.End();
  report::WatchReport r = Finished(options);
  r.state = watch.Snapshot();
  r.explanation = explainer.Result(r.granted, r.settings, probe->Sources(), probe->IdleStateNames());
  ExpectGolden("watch.txt", report::RenderWatch(report::Format::Table, r));
  ExpectGolden("watch.json", report::RenderWatch(report::Format::Json, r));
  ExpectGolden("watch.prom", report::RenderWatch(report::Format::OpenMetrics, r));
  ExpectGolden("watch.svg", report::WatchSvg(report::WatchPlotOf(r)));
}

TEST(Golden, WatchOnEachOfTwoCpusOnAGrid) {
  fake::Script script = Clock([](int) { return 0; });
  // Each CPU's thread reads a clock of its own: CPU 1 is the noisier.
  script.pinnedLateNs = [](int cpu) { return cpu == 1 ? 90'000 : 20'000; };
  fake::Reset(script);
  measure::WatchOptions options;
  options.periodNs = 1'000'000;
  options.maxSamples = 200;
  options.intervalNs = 50'000'000;
  options.thresholdNs = 50'000;
  options.grid = true;
  report::WatchReport r = Finished(options);
  std::vector<measure::WatchState> each;
  for (int cpu : {0, 1}) {
    measure::WatchOptions own = options;
    own.cpu = cpu;
    measure::TWatch watch(own);
    watch.Begin();
    watch.End();
    each.push_back(watch.Snapshot());
    r.cpus.push_back({cpu, each.back()});
  }
  r.state = measure::MergedWatch(each);
  ExpectGolden("watch-cpus.txt", report::RenderWatch(report::Format::Table, r));
  ExpectGolden("watch-cpus.json", report::RenderWatch(report::Format::Json, r));
  ExpectGolden("watch-cpus.prom", report::RenderWatch(report::Format::OpenMetrics, r));
  ExpectGolden("watch-cpus.svg", report::WatchSvg(report::WatchPlotOf(r)));
}

TEST(Golden, Tune) {
  // A plain sleep 100 us late, 50 us with the slack at 1 ns, 5 us at SCHED_FIFO; nice -20
  // is refused, as without the privilege.
  fake::Script script;
  auto ticks = std::make_shared<std::int64_t>(1'000);
  script.counterAfter = [ticks](int, const std::string& before, const std::vector<std::string>& applied) {
    auto has = [&applied](const char* name) {
      for (const std::string& a : applied) {
        if (a == name) return true;
      }
      return false;
    };
    if (before.rfind("WaitNs:", 0) == 0) {
      const std::int64_t ns = std::stoll(before.substr(before.find('(') + 1));
      std::int64_t lateUs = has("fifo-50") ? 5 : has("slack-1ns") ? 50 : 100;
      if (before.rfind("WaitNs:hybrid/", 0) == 0) lateUs = std::stoll(before.substr(14)) < 50 ? 40 : 3;
      *ticks += ns / 100 + lateUs * 10;
    } else {
      *ticks += 1;
    }
    return *ticks;
  };
  script.refusedSettings = {"nice-20"};
  fake::Reset(script);
  measure::TuneOptions options;
  options.waitsNs = {1'000'000, 2'000'000};
  options.pairs = 4;
  std::unique_ptr<platform::TTuning> tuning = platform::CreateTuning();
  options.tuning = tuning.get();
  measure::TTune tune(options);
  tune.Begin();
  tune.End();
  report::TuneReport r{options, tune.Snapshot(), Settings()};
  ExpectGolden("tune.txt", report::RenderTune(report::Format::Table, r));
  ExpectGolden("tune.json", report::RenderTune(report::Format::Json, r));
}

}  // namespace
