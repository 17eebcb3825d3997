/*
 * Builds the Qt main window and connects it to the toolkit-free run logic. Button clicks, timer
 * ticks and locale changes go to TMainWindowLogic, which answers through View, the adapter that
 * turns its calls into changes to the grid, the labels and the timer. Saving and the chart take
 * their runs from that logic, so the form itself holds no results. RunNapwatch creates the
 * application and the form, and keeps Form1 pointing at the form while the event loop runs.
 */
#include "window/napwatch01_main.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QEvent>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <string>

#include "measure/result_texts.h"
#include "measure/sleep_run.h"
#include "window/chart_window.h"
#include "window/main_window_logic.h"
#include "window/napwatch01_program.h"
#include "window/plain_message.h"
#include "window/string_grid.h"

TForm1* Form1 = nullptr;

namespace {

// The number format follows the user's locale; "." where it gives none.
std::string DecimalSeparatorOf(const QLocale& locale) { return locale.decimalPoint().toStdString(); }

QFont WindowFont() {
  // Where the system lacks it, the nearest sans fonts of about its width (process-wide, once).
  static const bool substituted = [] {
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Arial"),
                                QStringLiteral("Liberation Sans"), QStringLiteral("Helvetica")});
    return true;
  }();
  (void)substituted;
  QFont font(QStringLiteral("MS Sans Serif"));
  font.setStyleHint(QFont::SansSerif);
  // Pixels rather than points, since the controls below are placed at fixed pixel positions and
  // the text has to fit them.
  font.setPixelSize(11);
  return font;
}

}  // namespace

// The controls as the toolkit-free handlers see them.
class TForm1::View final : public TMainWindowView {
 public:
  explicit View(TForm1& form) : form_(form) {}

  int GridRowCount() const override { return form_.sg_1->RowCount(); }
  void SetGridRowCount(int rows) override { form_.sg_1->SetRowCount(rows); }
  void SetGridCell(int col, int row, const std::string& text) override {
    form_.sg_1->SetCell(col, row, QString::fromStdString(text));
  }
  void SetProgressText(const std::string& text) override { form_.lb_Loop->setText(QString::fromStdString(text)); }
  // QTimer::start returns nothing, so isActive tells whether the system gave a timer. On false
  // StartClick goes back to idle without creating a worker.
  bool StartTimer() override {
    form_.Timer1->start();
    return form_.Timer1->isActive();
  }
  void StopTimer() override { form_.Timer1->stop(); }
  bool TimerActive() const override { return form_.Timer1->isActive(); }
  // The caption stays "Napwatch"; the run on show is told where the user looks for it.
  void SetRunDescription(const std::string& description) override {
    const QString tip = PlainToolTip(QString::fromStdString(description));
    form_.sg_1->setToolTip(tip);
    // The viewport is a widget of its own that covers the cells, so it is given the tip as well as
    // the grid around it.
    form_.sg_1->viewport()->setToolTip(tip);
    form_.lb_Loop->setToolTip(tip);
  }
  // On the "Actual ms" cell, the last column.
  void SetSampleDetail(int row, const std::string& text) override {
    // The row counts the caption row: sample 0 is row 1. FillDetails calls this for every sample,
    // with "" when no run is on show, so that no reason from an earlier run remains.
    form_.sg_1->SetCellToolTip(ResultColumnCount - 1, row, PlainToolTip(QString::fromStdString(text)));
  }
  // A chart once opened follows every run, but a closed one stays closed.
  void RunFinished() override { form_.UpdateChart(); }
  // The box can run a nested event loop in which clicks arrive. After a failed start or run the
  // logic is therefore already idle, with its timer stopped, when it calls this.
  void ShowError(const std::string& message) override {
    ShowPlainMessage(&form_, QMessageBox::Critical, QString::fromStdString(message));
  }

 private:
  TForm1& form_;
};

// GroupBox1 is the parent of the buttons and labels, so it must be declared before them in the
// class: members are initialised in declaration order. Each control has a parent, which deletes
// it.
TForm1::TForm1(QWidget* parent)
    : QWidget(parent),
      GroupBox1(new QGroupBox(this)),
      sg_1(new TStringGrid(this)),
      bt_DefaultTiming(new QPushButton(QStringLiteral("DefaultTiming"), GroupBox1)),
      Timer1(new QTimer(this)),
      lb_Loop(new QLabel(QStringLiteral("0"), GroupBox1)),
      bt_HiRes(new QPushButton(QStringLiteral("Hi Res Timing"), GroupBox1)),
      Label1(new QLabel(QStringLiteral("Testing sleep(ms)"), GroupBox1)) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Napwatch"));
  setFont(WindowFont());
  QPalette face = palette();
  face.setColor(QPalette::Window, face.color(QPalette::Button));
  setPalette(face);
  setAutoFillBackground(true);

  // The group box keeps its height along the top; the grid fills the rest.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(GroupBox1);
  layout->addWidget(sg_1, 1);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  GroupBox1->setFixedHeight(65);

  bt_DefaultTiming->setObjectName(QStringLiteral("bt_DefaultTiming"));
  // Relative to GroupBox1, the parent, not to the window.
  bt_DefaultTiming->setGeometry(16, 24, 89, 25);
  bt_HiRes->setObjectName(QStringLiteral("bt_HiRes"));
  bt_HiRes->setGeometry(112, 24, 89, 25);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->move(216, 32);
  Label1->adjustSize();
  lb_Loop->setObjectName(QStringLiteral("lb_Loop"));
  lb_Loop->setGeometry(304, 32, 41, 17);
  lb_Loop->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lb_Loop->setTextFormat(Qt::PlainText);
  // A copy of the palette, so that only the counter gets a white background.
  QPalette white = lb_Loop->palette();
  white.setColor(QPalette::Window, Qt::white);
  lb_Loop->setPalette(white);
  lb_Loop->setAutoFillBackground(true);
  setTabOrder(bt_DefaultTiming, bt_HiRes);
  setTabOrder(bt_HiRes, sg_1);
  // Tab leaves the grid for the buttons, as in a dialog, instead of moving between cells.
  sg_1->setTabKeyNavigation(false);
  bt_DefaultTiming->setFocus();

  sg_1->setObjectName(QStringLiteral("sg_1"));
  // Must come before FormCreate, which writes a caption into each of these columns.
  sg_1->SetColCount(ResultColumnCount);

  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(TMainWindowLogic::TimerIntervalMs);

  connect(bt_DefaultTiming, &QPushButton::clicked, this, &TForm1::bt_DefaultTimingClick);
  connect(bt_HiRes, &QPushButton::clicked, this, &TForm1::bt_HiResClick);
  connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);

  // The client area of a 518 x 396 window with its frame, placed at 107, 99.
  resize(510, 369);
  // For a top-level window move places the frame, whereas resize sets the client area.
  move(107, 99);

  // The text after the tab is only displayed beside the entry; the key itself is bound by
  // saveShortcut below, which belongs to the form and so works wherever the focus is in the
  // window.
  auto* saveAs = new QAction(tr("Save As...\tCtrl+S"), this);
  saveAs->setObjectName(QStringLiteral("SaveAs"));
  connect(saveAs, &QAction::triggered, this, &TForm1::SaveAs);
  sg_1->addAction(saveAs);
  auto* chart = new QAction(tr("Chart\tCtrl+G"), this);
  connect(chart, &QAction::triggered, this, &TForm1::ShowChart);
  sg_1->addAction(chart);
  auto* chartShortcut = new QAction(this);
  chartShortcut->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_G));
  connect(chartShortcut, &QAction::triggered, this, &TForm1::ShowChart);
  addAction(chartShortcut);
  auto* saveShortcut = new QAction(this);
  saveShortcut->setShortcut(QKeySequence::Save);
  connect(saveShortcut, &QAction::triggered, this, &TForm1::SaveAs);
  addAction(saveShortcut);

  // The logic keeps a reference to the view, so the view comes first. The separator is set before
  // any result is written.
  view_ = std::make_unique<View>(*this);
  logic_ = std::make_unique<TMainWindowLogic>(*view_);
  SetDecimalSeparator(DecimalSeparatorOf(QLocale()));
  FormCreate();
}

// Defined here because unique_ptr needs the complete View to delete it.
TForm1::~TForm1() = default;

void TForm1::FormCreate() { logic_->FormCreate(); }

void TForm1::bt_DefaultTimingClick() { logic_->StartClick(false); }

void TForm1::bt_HiResClick() { logic_->StartClick(true); }

void TForm1::Timer1Timer() { logic_->Timer1Timer(); }

// The ending picks the format: "a.JSON" gives JSON, anything else CSV. False means that the logic
// has already shown the reason.
bool TForm1::SaveRunTo(const QString& path) {
  const auto format = path.endsWith(QStringLiteral(".json"), Qt::CaseInsensitive) ? report::Format::Json
                                                                                  : report::Format::Csv;
  return logic_->SaveRunOnShow(QFile::encodeName(path).toStdString(), format).empty();
}

void TForm1::SaveAs() {
  // Asked before the dialog, so that nobody picks a file in vain; a run in progress also counts as
  // none.
  if (!logic_->RunOnShow()) {
    ShowPlainMessage(this, QMessageBox::Information, tr("There is no finished run to save yet."));
    return;
  }
  const QString csv = tr("CSV, as napwatch-cli writes it (*.csv)");
  const QString json = tr("JSON, as napwatch-cli writes it (*.json)");
  // Goes in as the preselected filter and comes back as the one the user chose.
  QString filter = csv;
  const QString suggested = logic_->RunOnShow()->hiRes ? QStringLiteral("napwatch-hires.csv") : QStringLiteral("napwatch-default.csv");
  QString path = QFileDialog::getSaveFileName(this, tr("Save As"), suggested, csv + QStringLiteral(";;") + json, &filter);
  if (path.isEmpty()) return;
  const bool hasSuffix = path.endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive) ||
                         path.endsWith(QStringLiteral(".json"), Qt::CaseInsensitive);
  // With the JSON filter "night" becomes "night.json"; a name with either known ending keeps it,
  // whatever the filter.
  if (!hasSuffix) path += filter == json ? QStringLiteral(".json") : QStringLiteral(".csv");
  SaveRunTo(path);
}

void TForm1::UpdateChart() {
  if (chart_ == nullptr) return;
  // Both modes' latest finished runs; a run in progress changes nothing here.
  for (const bool hiRes : {false, true}) {
    if (logic_->LatestRun(hiRes)) chart_->ShowRun(*logic_->LatestRun(hiRes));
  }
}

// Created on first use and then reused. It is filled before it is shown, so runs that finished
// earlier appear at once.
TChartWindow* TForm1::ShowChart() {
  if (chart_ == nullptr) chart_ = new TChartWindow(this);
  UpdateChart();
  chart_->show();
  chart_->raise();
  return chart_;
}

void TForm1::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LocaleChange) logic_->LocaleChanged(DecimalSeparatorOf(QLocale()));
  QWidget::changeEvent(event);
}

int RunNapwatch() { return RunNapwatch({}); }

int RunNapwatch(const std::function<void(TForm1&)>& started) {
  // The program reads no command line; Qt gets only the program's name.
  static char name[] = "napwatch01";
  static char* argv[] = {name, nullptr};
  int argc = 1;
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Napwatch"));
  // Declared after app, so it is destroyed first: widgets need a living QApplication.
  TForm1 form;
  Form1 = &form;
  form.show();
  // Runs with the form shown but before the event loop, so timer ticks come only after it returns,
  // unless it processes events itself.
  if (started) started(form);
  const int status = QApplication::exec();
  Form1 = nullptr;
  return status;
}
