// The main window: two buttons start a run in either timing mode, a label follows its
// progress every 250 ms, and the grid shows the 70 samples once the run is over.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

class QGroupBox;
class QLabel;
class QPushButton;
class QTimer;
class TChartWindow;
class TMainWindowLogic;
class TStringGrid;

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  QGroupBox* GroupBox1;
  TStringGrid* sg_1;
  QPushButton* bt_DefaultTiming;
  QTimer* Timer1;
  QLabel* lb_Loop;
  QPushButton* bt_HiRes;
  QLabel* Label1;

 public:
  // Writes the run on show to path, as CSV or, for a name ending in .json, JSON. False,
  // after a message box that names the file and the reason, if it could not.
  bool SaveRunTo(const QString& path);
  // Asks for a file, then saves: the grid's context menu's "Save As..." and Ctrl+S.
  void SaveAs();
  // Opens the chart of both modes' latest runs (the context menu's "Chart", Ctrl+G).
  TChartWindow* ShowChart();
  TChartWindow* Chart() const { return chart_; }
  // The chart, if one was opened, takes both modes' latest runs; it is not shown.
  void UpdateChart();

 public slots:
  void FormCreate();
  void bt_DefaultTimingClick();
  void Timer1Timer();
  void bt_HiResClick();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  class View;
  std::unique_ptr<View> view_;
  std::unique_ptr<TMainWindowLogic> logic_;
  TChartWindow* chart_ = nullptr;
};

// The one main window while the program runs.
extern TForm1* Form1;

// The program: creates the application and Form1, runs the message loop until the
// window closes and returns the exit status. started, if given, is called once the
// window is shown.
int RunNapwatch(const std::function<void(TForm1&)>& started);
