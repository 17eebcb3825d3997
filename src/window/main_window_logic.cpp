#include "window/main_window_logic.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>
#include <exception>

#include "measure/result_texts.h"
#include "measure/sleep_run.h"
#include "platform/atomic_file.h"
#include "analysis/explain.h"
#include "document/documents.h"
#include "render/sample_text.h"

TMainWindowLogic::~TMainWindowLogic() {
  // A window closed during a run: the worker still reads the probe until the process
  // ends, so it is left to the exit rather than freed under the worker.
  if (TestRunning.load(std::memory_order_acquire)) (void)probe_.release();
}

void TMainWindowLogic::FormCreate() {
  for (int col = 0; col < ResultColumnCount; ++col) view_.SetGridCell(col, 0, HeaderText(col));
  QueryTimerCaps();
}

void TMainWindowLogic::StartClick(bool hiRes) {
  // One run at a time: the table belongs to the run in progress.
  if (TestRunning.load(std::memory_order_acquire)) return;
  BeginSleepTest();
  inRun_ = true;
  cpuAtStart_ = report::ReadCpuTimes();  // for the steal time in the run's settings
  previousRows_ = view_.GridRowCount();
  view_.SetGridRowCount(2);
  // The grid no longer shows a whole run.
  previous_ = std::move(onShow_);
  onShow_.reset();
  runningHiRes_ = hiRes;
  if (!view_.StartTimer()) {
    // Without the timer nobody would show the results: no worker, and idle again, so
    // that the next click can try again.
    TestRunning.store(false, std::memory_order_relaxed);
    inRun_ = false;
    ShowPreviousRun(previousRows_);
    view_.ShowError("Not enough timers available");
    return;
  }
  try {
    // The window always reads the probe: a late sample's cell says why it was late.
    probe_ = platform::CreateProbe();
    TSleepTest::Create(hiRes, nullptr, probe_.get());
  } catch (const std::exception& error) {
    // No worker means no run: back to idle instead of waiting forever.
    view_.StopTimer();
    TestRunning.store(false, std::memory_order_relaxed);
    inRun_ = false;
    ShowPreviousRun(previousRows_);
    view_.ShowError(std::string("The measurement could not be started: ") + error.what());
    return;
  }
  view_.SetRunDescription(RunDescription());
}

void TMainWindowLogic::ShowPreviousRun(int rows) {
  onShow_ = std::move(previous_);
  previous_.reset();
  view_.SetGridRowCount(onShow_ ? ResultRows : rows);
  if (onShow_) FillResults(onShow_->samples.data());
  FillDetails();
  view_.SetRunDescription(RunDescription());
}

void TMainWindowLogic::Timer1Timer() {
  // Acquire: the worker's table is complete once its release of the flag is seen. The
  // flag is read before the index so that a tick that finds the run over also shows its
  // final index, never one read just before the worker's last steps.
  const bool running = TestRunning.load(std::memory_order_acquire);
  view_.SetProgressText(ProgressText(LoopIndex.load(std::memory_order_relaxed)));
  if (running) return;
  inRun_ = false;
  view_.StopTimer();
  if (!RunFailure.empty()) {
    ShowPreviousRun(previousRows_);
    view_.ShowError("The run is no measurement, since a system call failed during it: " + RunFailure);
    return;
  }
  view_.SetGridRowCount(ResultRows);
  FillResults(Samples);
  // The run is over and its worker gone: what it measured and was granted is kept for
  // the description and Save As.
  previous_.reset();
  report::RunResult run;
  run.run = ++runsDone_;
  run.hiRes = runningHiRes_;
  std::copy(std::begin(Samples), std::end(Samples), run.samples.begin());
  run.granted = platform::LastGrantedEnvironment();
  if (probe_ != nullptr) {
    run.probed = true;
    std::copy(std::begin(SampleProbe), std::end(SampleProbe), run.evidence.begin());
    run.probeSources = probe_->Sources();
    run.idleStateNames = probe_->IdleStateNames();
  }
  onShow_ = run;
  environment_ = report::ReadEnvironment();
  // The machine's settings, as napwatch-cli saves them: a file saved here compares alike.
  environment_.settings = report::ReadSettings(cpuAtStart_);
  FillDetails();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  latest_[run.hiRes ? 1 : 0] =
      TFinishedRun{run, environment_.counterFrequency, std::chrono::duration_cast<std::chrono::milliseconds>(now).count()};
  view_.SetRunDescription(RunDescription());
  view_.RunFinished();
}

namespace {

std::string SlackText(std::int64_t ns) {
  if (ns >= 1000 && ns % 1000 == 0) return std::to_string(ns / 1000) + " \u00b5s";
  return std::to_string(ns) + " ns";
}

}  // namespace

std::string RangeText(const std::function<std::string(int col, int row)>& cell, int left, int top, int right,
                      int bottom) {
  constexpr int kFixedRows = 1, kFixedCols = 1;
  if (top == kFixedRows) top = 0;
  if (left == kFixedCols) left = 0;
  std::string text;
  for (int row = top; row <= bottom; ++row) {
    for (int col = left; col <= right; ++col) {
      std::string value = cell(col, row);
      const std::size_t first = value.find_first_not_of(" \t");
      const std::size_t last = value.find_last_not_of(" \t");
      value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
      if (col > left) text += '\t';
      text += value;
    }
    text += '\n';
  }
  return text;
}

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
    words += ", system timer " + report::TimerResolutionText(timer.current);
    if (!run.hiRes && g.timerPeriodPerProcess) words += " (not this run's: it did not ask)";
  }
  return words;
}

namespace {

// Tenths of a microsecond with the user's decimal separator, as the grid writes numbers.
std::string Microseconds(double us) {
  if (!std::isfinite(us)) return "n/a";
  const long long tenths = std::llround(us * 10);
  const long long whole = std::llabs(tenths) / 10;
  return std::string(tenths < 0 ? "-" : "") + std::to_string(whole) + DecimalSeparator() +
         std::to_string(std::llabs(tenths) % 10) + " \u00b5s";
}

}  // namespace

std::string TMainWindowLogic::RunDescription() const {
  // The window's own state, set by the click and cleared when a tick finds the run over:
  // the worker may have ended already, but until then the run is what the window shows.
  if (inRun_ && !onShow_) return std::string(ModeCaption(runningHiRes_)) + ", running";
  if (!onShow_) return "";
  std::vector<double> overshoot;
  for (int i = 1; i < SampleCount; ++i) {
    overshoot.push_back(report::OvershootUs(onShow_->samples[static_cast<std::size_t>(i)].DurCount, i,
                                            environment_.counterFrequency));
  }
  const report::Stats stats = report::ComputeStats(std::move(overshoot));
  return std::string(ModeCaption(onShow_->hiRes)) + ": " + GrantedWords(*onShow_) + "; overshoot median " +
         Microseconds(stats.median) + ", p99 " + Microseconds(stats.p99);
}

std::string TMainWindowLogic::SaveRunOnShow(const std::string& path, report::Format format) {
  std::string failure;
  if (!onShow_) {
    failure = "There is no finished run to save yet.";
  } else {
    // A file that a watch or another command writes as it goes is theirs while they run.
    platform::TFileClaim claim;
    std::string reason = claim.Take(path);
    if (reason.empty()) reason = platform::WriteFileAtomically(path, report::Render(format, environment_, {*onShow_}, {}));
    if (!reason.empty()) failure = "Could not save " + path + ": " + reason + ".";
  }
  if (!failure.empty()) view_.ShowError(failure);
  return failure;
}

void TMainWindowLogic::LocaleChanged(const std::string& separator) {
  SetDecimalSeparator(separator);
  const bool showingResults = !view_.TimerActive() && view_.GridRowCount() == ResultRows && onShow_ &&
                              !TestRunning.load(std::memory_order_acquire);
  if (showingResults) {
    FillResults(onShow_->samples.data());
    FillDetails();
  }
  // The description's numbers take the separator too.
  if (onShow_) view_.SetRunDescription(RunDescription());
}

void TMainWindowLogic::FillResults(const TSleepSample* samples) {
  for (int i = 0; i < SampleCount; ++i) {
    const auto texts = SampleRowTexts(i, samples[i]);
    for (int col = 0; col < ResultColumnCount; ++col) view_.SetGridCell(col, i + 1, texts[static_cast<std::size_t>(col)]);
  }
}

std::string TMainWindowLogic::SampleDetail(int i) const {
  if (!onShow_ || i < 0 || i >= SampleCount) return "";
  std::string text = report::SampleDetailText(*onShow_, i, environment_.counterFrequency);
  // Its numbers are the only full stops in it: they take the user's separator, as the grid's do.
  std::string localised;
  for (const char c : text) {
    if (c == '.') {
      localised += DecimalSeparator();
    } else {
      localised += c;
    }
  }
  return localised;
}

void TMainWindowLogic::FillDetails() {
  for (int i = 0; i < SampleCount; ++i) view_.SetSampleDetail(i + 1, onShow_ ? SampleDetail(i) : std::string());
}

namespace {

// Relative luminance of a colour, 0 to 255 (ITU-R BT.601's weights).
double Luminance(std::uint32_t bgr) {
  const double r = bgr & 0xff, g = (bgr >> 8) & 0xff, b = (bgr >> 16) & 0xff;
  return 0.299 * r + 0.587 * g + 0.114 * b;
}

}  // namespace

LabelColours LabelColoursFor(bool progressLabel, const Palette& palette) {
  if (!progressLabel) return {palette.buttonFace, palette.buttonText};
  constexpr std::uint32_t kWhite = 0xffffff;
  // White only where the window's own text reads on it.
  if (Luminance(palette.window) >= 128 && Luminance(palette.windowText) < 128) return {kWhite, palette.windowText};
  return {palette.window, palette.windowText};
}
