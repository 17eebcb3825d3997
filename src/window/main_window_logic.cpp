#include "window/main_window_logic.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>

#include "measure/result_texts.h"
#include "measure/sleep_run.h"
#include "report/atomic_file.h"

void TMainWindowLogic::FormCreate() {
  for (int col = 0; col < ResultColumnCount; ++col) view_.SetGridCell(col, 0, HeaderText(col));
  QueryTimerCaps();
}

void TMainWindowLogic::StartClick(bool hiRes) {
  // One run at a time: the table belongs to the run in progress.
  if (TestRunning.load(std::memory_order_acquire)) return;
  BeginSleepTest();
  view_.SetGridRowCount(2);
  view_.StartTimer();
  // The grid no longer shows a whole run.
  std::optional<report::RunResult> previous = std::move(onShow_);
  onShow_.reset();
  runningHiRes_ = hiRes;
  try {
    TSleepTest::Create(hiRes);
  } catch (const std::exception& error) {
    // No worker means no run: back to idle instead of waiting forever.
    view_.StopTimer();
    TestRunning.store(false, std::memory_order_relaxed);
    onShow_ = std::move(previous);
    view_.ShowError(std::string("The measurement could not be started: ") + error.what());
    return;
  }
  view_.SetTitle(Title());
}

void TMainWindowLogic::Timer1Timer() {
  // Acquire: the worker's table is complete once its release of the flag is seen. The
  // flag is read before the index so that a tick that finds the run over also shows its
  // final index, never one read just before the worker's last steps.
  const bool running = TestRunning.load(std::memory_order_acquire);
  view_.SetProgressText(ProgressText(LoopIndex.load(std::memory_order_relaxed)));
  if (running) return;
  view_.SetGridRowCount(ResultRows);
  FillResults();
  view_.StopTimer();
  // The run is over and its worker gone: what it measured and was granted is kept for
  // the title and Save As.
  report::RunResult run;
  run.run = ++runsDone_;
  run.hiRes = runningHiRes_;
  std::copy(std::begin(Samples), std::end(Samples), run.samples.begin());
  run.granted = platform::LastGrantedEnvironment();
  onShow_ = run;
  environment_ = report::ReadEnvironment();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  latest_[run.hiRes ? 1 : 0] =
      TFinishedRun{run, environment_.counterFrequency, std::chrono::duration_cast<std::chrono::milliseconds>(now).count()};
  view_.SetTitle(Title());
  view_.RunFinished();
}

namespace {

std::string SlackText(std::int64_t ns) {
  if (ns >= 1000 && ns % 1000 == 0) return std::to_string(ns / 1000) + " \u00b5s";
  return std::to_string(ns) + " ns";
}

}  // namespace

const char* ModeCaption(bool hiRes) { return hiRes ? "Hi Res Timing" : "DefaultTiming"; }

// The priority, then the timer.
std::string GrantedWords(const report::RunResult& run) {
  const platform::GrantedEnvironment& g = run.granted;
  std::string words;
  if (g.threadPriority != platform::kUnknownPriority) {
    words = g.priorityGranted ? "priority " + std::to_string(g.threadPriority)
                              : "priority refused (" + std::to_string(g.threadPriority) + ")";
  } else if (g.niceValue != platform::kUnknownNice) {
    words = g.priorityGranted ? "nice " + std::to_string(g.niceValue)
                              : "nice -20 refused (nice " + std::to_string(g.niceValue) + ")";
  } else {
    words = g.priorityGranted ? "priority granted" : "priority refused";
  }
  if (run.hiRes && !g.periodGranted) words += ", timer request refused";
  if (g.timerSlackNs >= 0) words += ", slack " + SlackText(g.timerSlackNs);
  const platform::TimerResolution& timer = run.hiRes ? g.resolutionHeld : g.resolutionBefore;
  if (timer.known()) {
    words += ", timer " + std::to_string(timer.current / 10'000) + "." +
             std::to_string(timer.current % 10'000 / 1'000) + " ms";
  }
  return words;
}

std::string TMainWindowLogic::Title() const {
  if (TestRunning.load(std::memory_order_acquire) && !onShow_) {
    return std::string("Napwatch - ") + ModeCaption(runningHiRes_) + ", running";
  }
  if (!onShow_) return "Napwatch";
  return std::string("Napwatch - ") + ModeCaption(onShow_->hiRes) + ", " + GrantedWords(*onShow_);
}

std::string TMainWindowLogic::SaveRunOnShow(const std::string& path, report::Format format) {
  std::string failure;
  if (!onShow_) {
    failure = "There is no finished run to save yet.";
  } else {
    const std::string reason =
        report::WriteFileAtomically(path, report::Render(format, environment_, {*onShow_}, {}));
    if (!reason.empty()) failure = "Could not save " + path + ": " + reason + ".";
  }
  if (!failure.empty()) view_.ShowError(failure);
  return failure;
}

void TMainWindowLogic::LocaleChanged(const std::string& separator) {
  SetDecimalSeparator(separator);
  const bool showingResults = !view_.TimerActive() && view_.GridRowCount() == ResultRows &&
                              !TestRunning.load(std::memory_order_acquire);
  if (showingResults) FillResults();
}

void TMainWindowLogic::FillResults() {
  for (int i = 0; i < SampleCount; ++i) {
    const auto texts = SampleRowTexts(i, Samples[i]);
    for (int col = 0; col < ResultColumnCount; ++col) view_.SetGridCell(col, i + 1, texts[static_cast<std::size_t>(col)]);
  }
}
