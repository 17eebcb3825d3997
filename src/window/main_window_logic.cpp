#include "window/main_window_logic.h"

#include <atomic>
#include <exception>

#include "measure/result_texts.h"
#include "measure/sleep_run.h"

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
  try {
    TSleepTest::Create(hiRes);
  } catch (const std::exception& error) {
    // No worker means no run: back to idle instead of waiting forever.
    view_.StopTimer();
    TestRunning.store(false, std::memory_order_relaxed);
    view_.ShowError(std::string("The measurement could not be started: ") + error.what());
  }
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
