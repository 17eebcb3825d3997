// What the main window does, written once for every toolkit: the handlers' order, one
// run at a time, the progress label, the filling of the grid and the failure path. A
// toolkit's window draws and forwards its events here; the view is all it provides.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/probe.h"
#include "render/formats.h"

// The main window's controls as the handlers use them.
class TMainWindowView {
 public:
  virtual ~TMainWindowView() = default;

  virtual int GridRowCount() const = 0;
  virtual void SetGridRowCount(int rows) = 0;
  virtual void SetGridCell(int col, int row, const std::string& text) = 0;
  virtual void SetProgressText(const std::string& text) = 0;
  // Timer1, 250 ms; false if the system has no timer to give.
  virtual bool StartTimer() = 0;
  virtual void StopTimer() = 0;
  virtual bool TimerActive() const = 0;
  // A message box on the window; it may run a nested message loop.
  virtual void ShowError(const std::string& message) = 0;
  // What the run on show is (the tooltip of the grid and the progress label); the
  // window's caption stays "Napwatch".
  virtual void SetRunDescription(const std::string& description) = 0;
  // A run has ended and its results are on show; LatestRun has it.
  virtual void RunFinished() {}
  // Why sample row - 1 was late (its "Actual ms" cell's tooltip); "" for none.
  virtual void SetSampleDetail(int row, const std::string& text) {
    (void)row;
    (void)text;
  }
};

// A finished run as the chart and Save As keep it.
struct TFinishedRun {
  report::RunResult run;
  std::int64_t counterFrequency = 0;
  std::int64_t finishedAtUnixMs = 0;  // wall-clock time at the end of the run
};

// The caption of the button that starts a run of the mode: "DefaultTiming", "Hi Res Timing".
const char* ModeCaption(bool hiRes);

// The cells from (left, top) to (right, bottom) as tab-separated rows, each ending in
// "\n" and each cell without its padding, as a spreadsheet takes them. A range that begins
// at the first row or column of the body brings the caption row or the number column
// along, so that everything (Ctrl+A) copies as a table with its captions. Copy in both
// windows.
std::string RangeText(const std::function<std::string(int col, int row)>& cell, int left, int top, int right,
                      int bottom);

// What was granted to a run, in a few words: "nice -20, slack 1 ns", with refusals.
std::string GrantedWords(const report::RunResult& run);

class TMainWindowLogic {
 public:
  static constexpr int ResultRows = 71;  // the header and the 70 samples
  static constexpr int TimerIntervalMs = 250;

  explicit TMainWindowLogic(TMainWindowView& view) : view_(view) {}
  ~TMainWindowLogic();
  TMainWindowLogic(const TMainWindowLogic&) = delete;
  TMainWindowLogic& operator=(const TMainWindowLogic&) = delete;

  // Once the window and its controls exist: the captions, then the timer capabilities.
  void FormCreate();

  // A click on either start button. Ignored while a run is in progress; otherwise cuts
  // the grid to two rows, starts the timer and creates the worker. If no timer or no
  // worker can be had, the window is idle again, showing the run it showed before, and
  // the error is shown ("Not enough timers available" for the timer), so that the next
  // click can try again.
  void StartClick(bool hiRes);

  // A tick: the progress label first; once the run is over, the 70 rows and the timer off.
  // A run during which a system call failed is no measurement: the window shows the run
  // it showed before, and says which call failed.
  void Timer1Timer();

  // The user's decimal separator changed ("" means "."): results on show are rewritten.
  void LocaleChanged(const std::string& separator);

  // The run whose results the grid shows, with what was granted to it; none before the
  // first run ends and while a run is in progress.
  const std::optional<report::RunResult>& RunOnShow() const { return onShow_; }

  // Writes the run on show to path as napwatch-cli writes a run (CSV or JSON), whole or
  // not at all. Returns "" on success, otherwise a message that names the file and the
  // reason, which the window has also shown.
  std::string SaveRunOnShow(const std::string& path, report::Format format);

  // The mode on show, what was granted, and the median and p99 overshoot of sleeps 1 to
  // 69 ("DefaultTiming: nice -20, slack 50 µs; overshoot median 61.2 µs, p99 130.0 µs"),
  // or that a run is running; "" before the first run.
  std::string RunDescription() const;

  // Why sample i of the run on show was late, with the user's decimal separator; "" if
  // no run is on show.
  std::string SampleDetail(int i) const;

  // The latest finished run of a mode, kept while later runs of the other mode (or a run
  // in progress) take the grid.
  const std::optional<TFinishedRun>& LatestRun(bool hiRes) const { return latest_[hiRes ? 1 : 0]; }

 private:
  void FillResults(const TSleepSample* samples);
  // The rows' tooltips for the run on show (empty without one).
  void FillDetails();
  // Back to the run on show before the click, after a start or a run that failed.
  void ShowPreviousRun(int rows);

  TMainWindowView& view_;
  bool runningHiRes_ = false;
  bool inRun_ = false;  // from a click that started a run to the tick that finds it over
  int runsDone_ = 0;
  std::optional<report::RunResult> onShow_;
  std::optional<report::RunResult> previous_;  // on show before the run in progress
  int previousRows_ = 0;
  report::Environment environment_;
  report::CpuTimes cpuAtStart_;
  std::optional<TFinishedRun> latest_[2];
  // Read around every sample of the run in progress; it must outlive the run.
  std::unique_ptr<platform::TProbe> probe_;
};

// The colours a label is drawn in, from the system's palette (each 0x00BBGGRR, as Windows
// keeps them): the labels on the window's face in its text colour; the progress label on
// white, as the window was first drawn, where the palette is light, and on the window
// colour in its text colour where it is dark (a high-contrast theme), so that it reads in
// every palette.
struct LabelColours {
  std::uint32_t background = 0, text = 0;
};
struct Palette {
  std::uint32_t buttonFace = 0, buttonText = 0, window = 0, windowText = 0;
};
LabelColours LabelColoursFor(bool progressLabel, const Palette& palette);
