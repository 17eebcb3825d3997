// The main window's handlers without a toolkit, driven as a window drives them, against
// the recording platform: the worker is a real thread, the grid and timer are recorded.
// Under ThreadSanitizer this is also the check of the hand-off from worker to window.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "measure/result_texts.h"
#include "measure/sleep_run.h"
#include "window/main_window_logic.h"

namespace {

class RecordingView : public TMainWindowView {
 public:
  int GridRowCount() const override { return static_cast<int>(cells.size()); }
  void SetGridRowCount(int rows) override {
    rowCounts.push_back(rows);
    cells.resize(static_cast<std::size_t>(rows), std::vector<std::string>(ResultColumnCount));
  }
  void SetGridCell(int col, int row, const std::string& text) override {
    cells.at(static_cast<std::size_t>(row)).at(static_cast<std::size_t>(col)) = text;
  }
  void SetProgressText(const std::string& text) override { labels.push_back(text); }
  bool StartTimer() override {
    if (noTimers) return false;
    timerActive = true;
    ++timerStarts;
    return true;
  }
  void StopTimer() override { timerActive = false; }
  bool TimerActive() const override { return timerActive; }
  void ShowError(const std::string& message) override { errors.push_back(message); }
  void SetRunDescription(const std::string& text) override { descriptions.push_back(text); }

  // The grid of a new window: five rows of six cells.
  std::vector<std::vector<std::string>> cells{5, std::vector<std::string>(ResultColumnCount)};
  std::vector<int> rowCounts;
  std::vector<std::string> labels;
  std::vector<std::string> errors;
  bool timerActive = false;
  int timerStarts = 0;
  bool noTimers = false;  // SetTimer fails, as when the system has run out of them
  std::vector<std::string> descriptions;
};

// Holds a worker before its body until released.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mutex_);
    open_.wait(lock, [this] { return released_; });
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    open_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  bool released_ = false;
};

// Sample i lasts i ms and 0.6 ms more: 10'000 i + 6'000 ticks of 100 ns.
constexpr std::int64_t kFirstReading = 5'000'000'000'000;
fake::Script TenthsScript() {
  return {[](int n) {
            const std::int64_t begin = kFirstReading + std::int64_t{1'000'000} * (n / 2);
            return n % 2 == 0 ? begin : begin + 10'000 * (n / 2) + 6'000;
          },
          10'000'000};
}

// The six texts of row i + 1, written out independently of the code under test.
std::vector<std::string> ExpectedRow(int i, const char* separator) {
  char n[8], sleep[8], begin[24], end[24], dur[24], ms[24];
  const long long b = kFirstReading + 1'000'000LL * i;
  std::snprintf(n, sizeof n, "%3d", i);
  std::snprintf(sleep, sizeof sleep, "%4d", i);
  std::snprintf(begin, sizeof begin, "%12lld", b);
  std::snprintf(end, sizeof end, "%12lld", b + 10'000LL * i + 6'000);
  std::snprintf(dur, sizeof dur, "%12lld", 10'000LL * i + 6'000);
  std::snprintf(ms, sizeof ms, "%5d%s60", i, separator);
  return {n, begin, end, dur, sleep, ms};
}

class WindowLogic : public testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    SetDecimalSeparator(".");
    logic.FormCreate();
  }
  void TearDown() override {
    fake::WaitForThreads();
    SetDecimalSeparator(".");
  }

  // Ticks as the window's timer does, concurrently with the worker, until the timer stops.
  void TickUntilStopped() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (view.timerActive && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      logic.Timer1Timer();
    }
    ASSERT_FALSE(view.timerActive) << "the run never ended";
  }

  int WorkersStarted() const {
    int count = 0;
    for (const std::string& call : fake::CallNames()) count += call == "SetPriority(15)";
    return count;
  }

  RecordingView view;
  TMainWindowLogic logic{view};
};

TEST_F(WindowLogic, CreationWritesTheCaptionsAndReadsTheTimerCapabilities) {
  EXPECT_EQ(view.cells[0], (std::vector<std::string>{"N", "Begin", "End", "Dur", "Sleep ms", "Actual ms"}));
  EXPECT_EQ(view.cells.size(), 5u);
  EXPECT_EQ(fake::CallNames(), std::vector<std::string>{"timeGetDevCaps(8)"});
  EXPECT_FALSE(view.timerActive);
  EXPECT_TRUE(view.labels.empty());
}

TEST_F(WindowLogic, ARunCutsTheGridThenFillsEveryRowOnceTheFlagIsClear) {
  fake::Reset(TenthsScript());
  view.cells[1] = {"a", "b", "c", "d", "e", "f"};
  logic.StartClick(true);
  EXPECT_EQ(view.rowCounts, std::vector<int>{2});
  EXPECT_EQ(view.cells[1][0], "a");  // row 1 keeps what it held until the results come
  EXPECT_EQ(view.timerStarts, 1);

  TickUntilStopped();
  ASSERT_EQ(view.cells.size(), 71u);
  for (int i = 0; i < SampleCount; ++i) EXPECT_EQ(view.cells[static_cast<std::size_t>(i) + 1], ExpectedRow(i, ".")) << i;
  EXPECT_EQ(view.labels.back(), "70");
  EXPECT_EQ(view.rowCounts, (std::vector<int>{2, 71}));
  EXPECT_FALSE(TestRunning.load());
  const auto calls = fake::CallNames();
  EXPECT_EQ(calls[1], "timeBeginPeriod(1)");
}

TEST_F(WindowLogic, ClicksDuringARunAreIgnoredAndTheFirstTickShowsNoStaleProgress) {
  LoopIndex.store(SampleCount);  // what the previous run left
  Gate gate;
  fake::Script script = TenthsScript();
  script.beforeBody = [&gate] { gate.Wait(); };
  fake::Reset(script);

  logic.StartClick(false);
  logic.Timer1Timer();  // before the worker has begun
  EXPECT_EQ(view.labels, std::vector<std::string>{"0"});
  for (int k = 0; k < 5; ++k) logic.StartClick(k % 2 == 1);
  EXPECT_EQ(view.rowCounts, std::vector<int>{2});
  EXPECT_EQ(view.timerStarts, 1);

  gate.Release();
  TickUntilStopped();
  EXPECT_EQ(WorkersStarted(), 1);
  for (const std::string& call : fake::CallNames()) EXPECT_NE(call.rfind("timeBeginPeriod", 0), 0u) << call;
  EXPECT_EQ(view.cells[16], ExpectedRow(15, "."));
}

TEST_F(WindowLogic, AWorkerThatCannotStartShowsTheErrorAndLeavesTheWindowIdle) {
  fake::Script failing = TenthsScript();
  failing.threadStartError = EAGAIN;
  fake::Reset(failing);
  logic.StartClick(false);
  ASSERT_EQ(view.errors.size(), 1u);
  EXPECT_NE(view.errors[0].find("could not be started"), std::string::npos) << view.errors[0];
  EXPECT_NE(view.errors[0].find("pthread_create"), std::string::npos) << view.errors[0];
  EXPECT_FALSE(view.timerActive);
  EXPECT_FALSE(TestRunning.load());

  // The next click runs as if nothing had happened.
  fake::Reset(TenthsScript());
  logic.StartClick(false);
  TickUntilStopped();
  EXPECT_EQ(view.errors.size(), 1u);
  EXPECT_EQ(view.cells[70], ExpectedRow(69, "."));
}

// A start that fails, of each kind: the timer the system cannot give, the worker that
// cannot start, and the run whose system call failed. Each leaves the window idle with the
// run on show as it was, says why, and the next click runs.
struct FailedStart {
  const char* name;
  bool noTimers;
  int threadStartError;
  const char* failCall;
  const char* says;
};

class WindowFailures : public WindowLogic, public testing::WithParamInterface<FailedStart> {};

// A first click that fails leaves no run to describe: not one "running" for ever.
TEST_P(WindowFailures, AFirstClickThatFailsLeavesNothingDescribedAsRunning) {
  const FailedStart& c = GetParam();
  fake::Script failing = TenthsScript();
  failing.threadStartError = c.threadStartError;
  failing.failCall = c.failCall;
  fake::Reset(failing);
  view.noTimers = c.noTimers;
  logic.StartClick(true);
  if (view.timerActive) TickUntilStopped();
  ASSERT_EQ(view.errors.size(), 1u);
  ASSERT_FALSE(view.descriptions.empty());
  EXPECT_EQ(view.descriptions.back(), "");
}

TEST_P(WindowFailures, LeaveTheRunOnShowAndTheNextClickRuns) {
  const FailedStart& c = GetParam();
  fake::Reset(TenthsScript());
  logic.StartClick(false);
  TickUntilStopped();
  const std::string shown = view.descriptions.back();
  ASSERT_EQ(shown.rfind("DefaultTiming: ", 0), 0u) << shown;

  fake::Script failing = TenthsScript();
  failing.threadStartError = c.threadStartError;
  failing.failCall = c.failCall;
  // Later readings than the first run's, so that a table from the failed run would show.
  failing.counter = [](int n) { return std::int64_t{9'000'000'000'000} + 1'000 * n; };
  fake::Reset(failing);
  view.noTimers = c.noTimers;
  logic.StartClick(true);
  if (view.timerActive) TickUntilStopped();
  ASSERT_EQ(view.errors.size(), 1u);
  EXPECT_EQ(view.errors[0].find(c.says), 0u) << view.errors[0];
  EXPECT_FALSE(view.timerActive);
  EXPECT_FALSE(TestRunning.load());
  if (c.noTimers) {
    EXPECT_EQ(WorkersStarted(), 0);  // no worker whose results nobody would show
  }
  // The grid, the description and Save As show the earlier run again, whole.
  ASSERT_EQ(view.cells.size(), 71u);
  for (int i = 0; i < SampleCount; ++i) EXPECT_EQ(view.cells[static_cast<std::size_t>(i) + 1], ExpectedRow(i, ".")) << i;
  EXPECT_EQ(view.descriptions.back(), shown);
  ASSERT_TRUE(logic.RunOnShow());
  EXPECT_FALSE(logic.RunOnShow()->hiRes);

  view.noTimers = false;
  fake::Reset(TenthsScript());
  logic.StartClick(true);
  TickUntilStopped();
  EXPECT_EQ(view.errors.size(), 1u);
  EXPECT_EQ(view.descriptions.back().rfind("Hi Res Timing: ", 0), 0u) << view.descriptions.back();
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowFailures,
    testing::Values(FailedStart{"NoTimer", true, 0, "", "Not enough timers available"},
                    FailedStart{"NoWorker", false, EAGAIN, "", "The measurement could not be started: pthread_create"},
                    FailedStart{"FailedCall", false, 0, "Sleep(12)",
                                "The run is no measurement, since a system call failed during it: clock_nanosleep: "
                                "Invalid argument"}),
    [](const testing::TestParamInfo<FailedStart>& info) { return info.param.name; });

TEST_F(WindowLogic, TheRunOnShowIsDescribedAndTheTimerIsAskedOnlyOnce) {
  EXPECT_TRUE(view.descriptions.empty());
  fake::Script script = TenthsScript();
  script.granted.niceValue = -20;
  script.granted.priorityGranted = true;
  script.granted.timerSlackNs = 50'000;
  fake::Reset(script);
  logic.StartClick(false);
  EXPECT_EQ(view.descriptions.back(), "DefaultTiming, running");
  TickUntilStopped();
  // Every sample of sleeps 1 to 69 is 600 us late (see TenthsScript).
  EXPECT_EQ(view.descriptions.back(), "DefaultTiming: nice -20, slack 50 \u00b5s; overshoot median 600.0 \u00b5s, "
                                      "p99 600.0 \u00b5s");
  // A new separator reaches the description as it reaches the grid.
  logic.LocaleChanged(",");
  EXPECT_EQ(view.descriptions.back(), "DefaultTiming: nice -20, slack 50 \u00b5s; overshoot median 600,0 \u00b5s, "
                                      "p99 600,0 \u00b5s");
  logic.LocaleChanged(".");
  // The capabilities were read when the window was made; a run does not read them again.
  for (const std::string& call : fake::CallNames()) EXPECT_NE(call, "timeGetDevCaps(8)");
}

// The worker may end before the click that started it has described it: the description
// comes from what the click set, not from the worker's flag.
TEST_F(WindowLogic, ARunIsDescribedAsRunningEvenIfItsWorkerHasEndedAlready) {
  fake::Script script = TenthsScript();
  script.bodyEndsBeforeStartReturns = true;
  fake::Reset(script);
  logic.StartClick(true);
  EXPECT_FALSE(TestRunning.load());
  EXPECT_EQ(view.descriptions.back(), "Hi Res Timing, running");
  TickUntilStopped();
  EXPECT_EQ(view.descriptions.back().rfind("Hi Res Timing: ", 0), 0u) << view.descriptions.back();
}

TEST_F(WindowLogic, ALocaleChangeRewritesResultsOnShowButNotARunInProgress) {
  fake::Reset(TenthsScript());
  logic.StartClick(false);
  TickUntilStopped();
  logic.LocaleChanged(",");
  for (int i = 0; i < SampleCount; ++i) EXPECT_EQ(view.cells[static_cast<std::size_t>(i) + 1], ExpectedRow(i, ",")) << i;
  logic.LocaleChanged("");  // no separator: the point
  EXPECT_EQ(view.cells[16], ExpectedRow(15, "."));

  Gate gate;
  fake::Script held = TenthsScript();
  held.beforeBody = [&gate] { gate.Wait(); };
  fake::Reset(held);
  logic.StartClick(false);
  logic.LocaleChanged(",");
  EXPECT_EQ(view.cells.size(), 2u);
  EXPECT_EQ(view.cells[1], ExpectedRow(0, "."));  // the cut grid is left alone
  gate.Release();
  TickUntilStopped();
  EXPECT_EQ(view.cells[16], ExpectedRow(15, ","));
}

}  // namespace

// The labels' colours in every palette: the classic light one keeps the progress label's
// white, and a dark high-contrast one (face black, text white) draws every label in its
// text colour on its own background, never black on black.
TEST(LabelColours, EachLabelReadsInALightAndADarkPalette) {
  struct Case {
    const char* name;
    Palette palette;
    bool progress;
    LabelColours expected;
  };
  const Palette classic{0xf0f0f0, 0x000000, 0xffffff, 0x000000};
  const Palette dark{0x000000, 0xffffff, 0x000000, 0xffffff};
  const Palette darkBlueFace{0x3f1f00, 0x00ffff, 0x202020, 0xe0e0e0};
  const Case cases[] = {
      {"classic, a caption", classic, false, {0xf0f0f0, 0x000000}},
      {"classic, the progress label", classic, true, {0xffffff, 0x000000}},
      {"dark, a caption", dark, false, {0x000000, 0xffffff}},
      {"dark, the progress label", dark, true, {0x000000, 0xffffff}},
      {"dark with a coloured face, a caption", darkBlueFace, false, {0x3f1f00, 0x00ffff}},
      {"dark with a coloured face, the progress label", darkBlueFace, true, {0x202020, 0xe0e0e0}},
  };
  for (const Case& c : cases) {
    const LabelColours got = LabelColoursFor(c.progress, c.palette);
    EXPECT_EQ(got.background, c.expected.background) << c.name;
    EXPECT_EQ(got.text, c.expected.text) << c.name;
    EXPECT_NE(got.background, got.text) << c.name;
  }
}
