// A chart of the overshoot (measured minus requested) against the requested sleep, one
// series per mode with the latest finished run of that mode.
#pragma once

#include <QString>
#include <QWidget>
#include <optional>

#include "window/main_window_logic.h"

class QCheckBox;
class QChart;
class QChartView;
class QLineSeries;
class QLogValueAxis;
class QValueAxis;

class TChartWindow : public QWidget {
  Q_OBJECT

 public:
  explicit TChartWindow(QWidget* parent = nullptr);

  // The mode's series shows this run from now on; the other mode's is kept.
  void ShowRun(const TFinishedRun& finished);

  QLineSeries* Series(bool hiRes) const { return series_[hiRes ? 1 : 0]; }
  bool LogScale() const;
  void SetLogScale(bool on);
  // The text shown for the point last hovered, e.g. "Hi Res Timing: sleep 15 ms, overshoot
  // 60.2 µs", then the split of that overshoot by cause, as the grid's cell shows it.
  QString HoverText() const { return hover_; }

  // The chart as a picture; false if the file could not be written.
  bool SavePng(const QString& path) const;
  bool SaveSvg(const QString& path) const;
  // Asks for a file, then saves as PNG or SVG by its ending.
  void SaveImage();

 private:
  void ApplyScale(bool logarithmic);
  void FitAxes();

  QChart* chart_;
  QChartView* view_;
  QLineSeries* series_[2];
  QCheckBox* log_;
  QValueAxis* yLinear_ = nullptr;
  QLogValueAxis* yLog_ = nullptr;
  QString hover_;
  std::optional<TFinishedRun> runs_[2];  // on show, per mode: the hover tells their samples' causes
};
