#include "window/napwatch01_main.h"

#include <QApplication>
#include <QEvent>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

#include "measure/result_texts.h"
#include "measure/sleep_test.h"
#include "window/string_grid.h"

TForm1* Form1 = nullptr;

namespace {

constexpr int kGridRows = SampleCount + 1;

// The number format follows the user's locale; "." where it gives none.
void ReadDecimalSeparator() { SetDecimalSeparator(QLocale().decimalPoint().toStdString()); }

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
  font.setPixelSize(11);
  return font;
}

}  // namespace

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
  bt_DefaultTiming->setGeometry(16, 24, 89, 25);
  bt_HiRes->setObjectName(QStringLiteral("bt_HiRes"));
  bt_HiRes->setGeometry(112, 24, 89, 25);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->move(216, 32);
  Label1->adjustSize();
  lb_Loop->setObjectName(QStringLiteral("lb_Loop"));
  lb_Loop->setGeometry(304, 32, 41, 17);
  lb_Loop->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QPalette white = lb_Loop->palette();
  white.setColor(QPalette::Window, Qt::white);
  lb_Loop->setPalette(white);
  lb_Loop->setAutoFillBackground(true);
  setTabOrder(bt_DefaultTiming, bt_HiRes);
  setTabOrder(bt_HiRes, sg_1);

  sg_1->setObjectName(QStringLiteral("sg_1"));
  sg_1->SetColCount(ResultColumnCount);

  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setInterval(250);

  connect(bt_DefaultTiming, &QPushButton::clicked, this, &TForm1::bt_DefaultTimingClick);
  connect(bt_HiRes, &QPushButton::clicked, this, &TForm1::bt_HiResClick);
  connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);

  // The client area of a 518 x 396 window with its frame, placed at 107, 99.
  resize(510, 369);
  move(107, 99);

  ReadDecimalSeparator();
  FormCreate();
}

void TForm1::FormCreate() {
  for (int col = 0; col < ResultColumnCount; ++col) sg_1->SetCell(col, 0, QString::fromStdString(HeaderText(col)));
  QueryTimerCaps();
}

void TForm1::bt_DefaultTimingClick() { StartRun(false); }

void TForm1::bt_HiResClick() { StartRun(true); }

void TForm1::StartRun(bool hiRes) {
  // One run at a time: the table belongs to the run in progress.
  if (TestRunning.load(std::memory_order_acquire)) return;
  TestRunning.store(true, std::memory_order_relaxed);
  sg_1->SetRowCount(2);
  Timer1->start();
  try {
    TSleepTest::Create(hiRes);
  } catch (const std::exception& error) {
    // No worker means no run: back to idle instead of waiting forever.
    Timer1->stop();
    TestRunning.store(false, std::memory_order_relaxed);
    QMessageBox::critical(this, windowTitle(),
                          tr("The measurement could not be started: %1").arg(QString::fromLocal8Bit(error.what())));
  }
}

void TForm1::Timer1Timer() {
  lb_Loop->setText(QString::fromStdString(ProgressText(LoopIndex.load(std::memory_order_relaxed))));
  // Acquire: the worker's table is complete once its release of the flag is seen.
  if (TestRunning.load(std::memory_order_acquire)) return;
  sg_1->SetRowCount(kGridRows);
  FillResults();
  Timer1->stop();
}

void TForm1::FillResults() {
  for (int i = 0; i < SampleCount; ++i) {
    const auto texts = SampleRowTexts(i, Samples[i]);
    for (int col = 0; col < ResultColumnCount; ++col) sg_1->SetCell(col, i + 1, QString::fromStdString(texts[col]));
  }
}

void TForm1::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LocaleChange) {
    ReadDecimalSeparator();
    // Results on show are written again in the new format.
    if (!Timer1->isActive() && sg_1->RowCount() == kGridRows && !TestRunning.load(std::memory_order_acquire)) {
      FillResults();
    }
  }
  QWidget::changeEvent(event);
}

int RunNapwatch(const std::function<void(TForm1&)>& started) {
  // The program reads no command line; Qt gets only the program's name.
  static char name[] = "napwatch01";
  static char* argv[] = {name, nullptr};
  int argc = 1;
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Napwatch"));
  TForm1 form;
  Form1 = &form;
  form.show();
  if (started) started(form);
  const int status = QApplication::exec();
  Form1 = nullptr;
  return status;
}
