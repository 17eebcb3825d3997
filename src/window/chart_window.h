// A chart of the overshoot (measured minus requested) against the requested sleep, one
// series per mode with the latest finished run of that mode.
#pragma once

#include <QString>
#include <QWidget>
#include <memory>
#include <optional>

#include "window/main_window_logic.h"

class QCheckBox;
class QChart;
class QChartView;
class QLineSeries;
class QLogValueAxis;
class QPushButton;
class QValueAxis;
namespace report {
struct SavedPlot;
}

class TChartWindow : public QWidget {
  Q_OBJECT

 public:
  explicit TChartWindow(QWidget* parent = nullptr);
  ~TChartWindow() override;

  // The mode's series shows this run from now on; the other mode's is kept.
  void ShowRun(const TFinishedRun& finished);

  QLineSeries* Series(bool hiRes) const { return series_[hiRes ? 1 : 0]; }
  bool LogScale() const;
  void SetLogScale(bool on);
  // The text shown for the point last hovered, e.g. "Hi Res Timing: sleep 15 ms, overshoot
  // 60.2 µs", then the split of that overshoot by cause, as the grid's cell shows it.
  QString HoverText() const { return hover_; }

  // Starts reading a saved document on a worker thread and returns at once; once read it
  // is shown in place of the live runs, until the next run finishes: a watch's histogram
  // and intervals (napwatch-cli watch --format json), or the runs of a saved JSON document,
  // one series per mode and way to wait. Opened tells the end of the read. While it reads,
  // a progress dialog offers Cancel and Open waits; a second OpenFile cancels the first.
  void OpenFile(const QString& path);
  // Asks for a file, then opens it; a file that cannot be shown is named in a message box.
  void Open();
  // Drops the read in progress: what is on show stays, and its result is ignored. The
  // worker stops reading within a piece of the file.
  void CancelRead();
  // How long a read goes before its progress dialog shows (400 ms: a quick read shows none).
  void SetProgressDelayMs(int ms) { progressDelayMs_ = ms; }
  // What a file put on show: its series of runs, or the watch's histogram (impulses: four
  // points a bin) and intervals. Empty when the live runs are on show.
  QList<QLineSeries*> OpenedSeries() const { return opened_; }
  QLineSeries* HistogramSeries() const { return watchShown_ ? histogram_ : nullptr; }
  QLineSeries* IntervalSeries(bool max) const { return watchShown_ ? intervals_[max ? 1 : 0] : nullptr; }
  QString Title() const;

  // The chart as a picture; false if the file could not be written.
  bool SavePng(const QString& path) const;
  bool SaveSvg(const QString& path) const;
  // Asks for a file, then saves as PNG or SVG by its ending.
  void SaveImage();

 signals:
  // A read begun by OpenFile has ended: error is "" with the file on show, otherwise the
  // one-line reason, and what was on show stays. A cancelled read ends without it.
  void Opened(const QString& path, const QString& error);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  struct Read;
  void StartRead(const QString& path, bool tellFailure);
  void EndRead();
  void Show(const report::SavedPlot& saved);
  void ApplyScale(bool logarithmic);
  void FitAxes();
  void CloseFile();  // the live runs on show again
  QWidget* Shown() const;

  QChart* chart_;
  QChartView* view_;
  QLineSeries* series_[2];
  QCheckBox* log_;
  QPushButton* open_;
  QValueAxis* yLinear_ = nullptr;
  QLogValueAxis* yLog_ = nullptr;
  QString hover_;
  QList<QLineSeries*> opened_;       // a file's runs, on the live chart's axes
  QString liveTitle_;
  bool watchShown_ = false;
  QWidget* watchPane_;               // a watch: its histogram above its intervals
  QChart* histogramChart_;
  QChart* intervalsChart_;
  QLineSeries* histogram_;
  QLineSeries* intervals_[2];        // p99, max
  QValueAxis* histogramX_;
  QLogValueAxis* histogramY_;
  QValueAxis* intervalsX_;
  QLogValueAxis* intervalsY_;
  std::optional<TFinishedRun> runs_[2];  // on show, per mode: the hover tells their samples' causes
  std::unique_ptr<Read> read_;           // the read in progress, if any
  int progressDelayMs_ = 400;
};
