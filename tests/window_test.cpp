// The main window driven as a user drives it: mouse clicks on the real buttons, real
// runs on the real platform layer, on Qt's offscreen platform.
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include "measure/result_texts.h"
#include "measure/sleep_run.h"
#include "window/napwatch01_main.h"
#include "window/string_grid.h"

namespace {

constexpr int kRunTimeoutMs = 20'000;

QByteArray ThreadName(const QString& task) {
  QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
  return comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed() : QByteArray();
}

// Threads that carry the program's own name: a run's worker does, Qt's helpers do not.
int UnnamedThreadCount() {
  const QByteArray own = ThreadName(QString::number(QCoreApplication::applicationPid()));
  int count = 0;
  for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    count += ThreadName(task) == own;
  }
  return count;
}

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();
  void startsReadyWithCaptionsAndNoTicks();
  void layoutFollowsTheWindow();
  void aTextWiderThanItsColumnWidensTheColumn();
  void aRunShowsRisingProgressThenTheTable_data();
  void aRunShowsRisingProgressThenTheTable();
  void aSecondRunCutsTheGridAtTheClickAndReplacesEveryRow();
  void clicksDuringARunStartNoSecondWorker();
  void aLocaleChangeRewritesTheMeasuredTimes();
  void underTheUsersCommaLocaleARunShowsCommaTimes();
  void closingDuringARunEndsTheProgramAtOnce();

 private:
  // Clicks button and returns the label's text after every tick until the timer stops.
  QStringList RunWith(QPushButton* button);
  void CheckGridShowsTheTable();

  std::unique_ptr<TForm1> form_;
};

void WindowTest::init() {
  form_ = std::make_unique<TForm1>();
  form_->show();
  QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
}

void WindowTest::cleanup() {
  // A run outlives its window; the next test starts with none in progress.
  QTRY_VERIFY_WITH_TIMEOUT(!TestRunning.load(std::memory_order_acquire), kRunTimeoutMs);
  form_.reset();
  QLocale::setDefault(QLocale::system());
  SetDecimalSeparator(QLocale::system().decimalPoint().toStdString());
}

QStringList WindowTest::RunWith(QPushButton* button) {
  QStringList labels;
  connect(form_->Timer1, &QTimer::timeout, this, [&] { labels << form_->lb_Loop->text(); });
  QTest::mouseClick(button, Qt::LeftButton);
  [&] { QTRY_VERIFY_WITH_TIMEOUT(!form_->Timer1->isActive(), kRunTimeoutMs); }();
  disconnect(form_->Timer1, nullptr, this, nullptr);
  return labels;
}

void WindowTest::CheckGridShowsTheTable() {
  TStringGrid* grid = form_->sg_1;
  QCOMPARE(grid->RowCount(), 71);
  QCOMPARE(grid->ColCount(), 6);
  const QString separator = QLocale().decimalPoint();
  const QRegularExpression fixed2(QStringLiteral("^ *(\\d+)") + QRegularExpression::escape(separator) +
                                  QStringLiteral("(\\d\\d)$"));
  for (int i = 0; i < SampleCount; ++i) {
    const TSleepSample& s = Samples[i];
    // Written out here with the C library's integer formats, not with the code under test.
    QCOMPARE(grid->Cell(0, i + 1), QString::asprintf("%3d", i));
    QCOMPARE(grid->Cell(1, i + 1), QString::asprintf("%12lld", static_cast<long long>(s.BeginCount)));
    QCOMPARE(grid->Cell(2, i + 1), QString::asprintf("%12lld", static_cast<long long>(s.EndCount)));
    QCOMPARE(grid->Cell(3, i + 1), QString::asprintf("%12lld", static_cast<long long>(s.EndCount - s.BeginCount)));
    QCOMPARE(grid->Cell(4, i + 1), QString::asprintf("%4d", i));
    // Ticks of 100 ns: the hundredths of a millisecond are dur / 100, rounded.
    const QString actual = grid->Cell(5, i + 1);
    QCOMPARE(actual.size(), 8);
    const QRegularExpressionMatch parts = fixed2.match(actual);
    QVERIFY2(parts.hasMatch(), qPrintable(actual));
    const long long hundredths = parts.captured(1).toLongLong() * 100 + parts.captured(2).toLongLong();
    const double exact = static_cast<double>(s.EndCount - s.BeginCount) / 100.0;
    QVERIFY2(std::abs(static_cast<double>(hundredths) - exact) <= 0.5 + 1e-6, qPrintable(actual));
    QVERIFY2(hundredths >= 100LL * i, qPrintable(actual));
  }
}

void WindowTest::startsReadyWithCaptionsAndNoTicks() {
  TStringGrid* grid = form_->sg_1;
  const QStringList captions{"N", "Begin", "End", "Dur", "Sleep ms", "Actual ms"};
  for (int col = 0; col < 6; ++col) QCOMPARE(grid->Cell(col, 0), captions[col]);
  QCOMPARE(grid->RowCount(), 5);
  for (int row = 1; row < 5; ++row) {
    for (int col = 0; col < 6; ++col) QVERIFY(grid->Cell(col, row).isEmpty());
  }
  QCOMPARE(form_->lb_Loop->text(), QStringLiteral("0"));
  QCOMPARE(form_->windowTitle(), QStringLiteral("Napwatch"));
  QCOMPARE(form_->bt_DefaultTiming->text(), QStringLiteral("DefaultTiming"));
  QCOMPARE(form_->bt_HiRes->text(), QStringLiteral("Hi Res Timing"));
  QCOMPARE(form_->Label1->text(), QStringLiteral("Testing sleep(ms)"));
  QCOMPARE(form_->Timer1->interval(), 250);
  QCOMPARE(TimeCaps.wPeriodMin, 1u);

  QSignalSpy ticks(form_->Timer1, &QTimer::timeout);
  QTest::qWait(600);
  QCOMPARE(ticks.count(), 0);
  QVERIFY(!form_->Timer1->isActive());
  QCOMPARE(form_->lb_Loop->text(), QStringLiteral("0"));
}

void WindowTest::layoutFollowsTheWindow() {
  QCOMPARE(form_->GroupBox1->geometry(), QRect(0, 0, 510, 65));
  QCOMPARE(form_->sg_1->geometry(), QRect(0, 65, 510, 304));
  QCOMPARE(form_->bt_DefaultTiming->geometry(), QRect(16, 24, 89, 25));
  QCOMPARE(form_->bt_HiRes->geometry(), QRect(112, 24, 89, 25));
  QCOMPARE(form_->lb_Loop->geometry(), QRect(304, 32, 41, 17));
  QCOMPARE(form_->Label1->pos(), QPoint(216, 32));
  QCOMPARE(form_->font().pixelSize(), 11);

  form_->resize(700, 500);
  QTRY_COMPARE(form_->GroupBox1->geometry(), QRect(0, 0, 700, 65));
  QCOMPARE(form_->sg_1->geometry(), QRect(0, 65, 700, 435));
  QCOMPARE(form_->bt_HiRes->geometry(), QRect(112, 24, 89, 25));
}

void WindowTest::aTextWiderThanItsColumnWidensTheColumn() {
  TStringGrid* grid = form_->sg_1;
  QHeaderView* columns = grid->horizontalHeader();
  grid->SetCell(2, 1, QStringLiteral("12"));
  QCOMPARE(columns->sectionSize(1), 80);
  // A counter reading of a machine that has been up for weeks: no digit may be hidden.
  const QString reading = FormatInteger(std::int64_t{123456789012345}, 12).c_str();
  grid->SetCell(2, 1, reading);
  QVERIFY(columns->sectionSize(1) >= grid->fontMetrics().horizontalAdvance(reading) + 2);
  QCOMPARE(columns->sectionSize(0), 80);
  QCOMPARE(columns->sectionSize(2), 80);
  // Shorter texts later leave it as wide as it became.
  const int widened = columns->sectionSize(1);
  grid->SetCell(2, 1, QStringLiteral("1"));
  QCOMPARE(columns->sectionSize(1), widened);
}

void WindowTest::aRunShowsRisingProgressThenTheTable_data() {
  QTest::addColumn<bool>("hiRes");
  QTest::newRow("DefaultTiming") << false;
  QTest::newRow("Hi Res Timing") << true;
}

void WindowTest::aRunShowsRisingProgressThenTheTable() {
  QFETCH(bool, hiRes);
  QElapsedTimer clock;
  clock.start();
  const QStringList labels = RunWith(hiRes ? form_->bt_HiRes : form_->bt_DefaultTiming);

  // About 2.5 s of sleeps polled every 250 ms: several ticks, each later than the last.
  QVERIFY2(labels.size() >= 5, qPrintable(labels.join(' ')));
  QCOMPARE(labels.last(), QStringLiteral("70"));
  int previous = -1;
  int between = 0;
  for (const QString& label : labels) {
    bool ok = false;
    const int value = label.toInt(&ok);
    QVERIFY(ok);
    QVERIFY2(value >= previous, qPrintable(labels.join(' ')));
    if (value > 0 && value < SampleCount) ++between;
    previous = value;
  }
  QVERIFY2(between >= 2, qPrintable(labels.join(' ')));
  QVERIFY(clock.elapsed() >= 2415);  // the sleeps alone take 0 + 1 + ... + 69 ms

  CheckGridShowsTheTable();
  QVERIFY(!form_->Timer1->isActive());
  QCOMPARE(platform::LastGrantedEnvironment().periodRequested, hiRes);

  // Nothing changes until the next click.
  QSignalSpy ticks(form_->Timer1, &QTimer::timeout);
  QTest::qWait(400);
  QCOMPARE(ticks.count(), 0);
}

void WindowTest::aSecondRunCutsTheGridAtTheClickAndReplacesEveryRow() {
  RunWith(form_->bt_DefaultTiming);
  QStringList firstRow, firstBegins;
  for (int col = 0; col < 6; ++col) firstRow << form_->sg_1->Cell(col, 1);
  for (int row = 1; row <= SampleCount; ++row) firstBegins << form_->sg_1->Cell(1, row);

  QTest::mouseClick(form_->bt_HiRes, Qt::LeftButton);
  QCOMPARE(form_->sg_1->RowCount(), 2);
  for (int col = 0; col < 6; ++col) QCOMPARE(form_->sg_1->Cell(col, 1), firstRow[col]);
  QVERIFY(form_->Timer1->isActive());
  QVERIFY(TestRunning.load());

  QTRY_VERIFY_WITH_TIMEOUT(!form_->Timer1->isActive(), kRunTimeoutMs);
  CheckGridShowsTheTable();
  for (int row = 1; row <= SampleCount; ++row) QVERIFY(form_->sg_1->Cell(1, row) != firstBegins[row - 1]);
}

void WindowTest::clicksDuringARunStartNoSecondWorker() {
  const int threadsBefore = UnnamedThreadCount();
  QTest::mouseClick(form_->bt_DefaultTiming, Qt::LeftButton);
  QTest::qWait(50);
  QCOMPARE(UnnamedThreadCount(), threadsBefore + 1);
  QList<int> progress;
  // Clicks while the run goes on: up to 20, but none once it is within its last ten sleeps
  // (645 ms), so that a slow machine does not click after the run has ended, when a click
  // rightly starts the next run.
  for (int k = 0; k < 20 && LoopIndex.load() < SampleCount - 10; ++k) {
    QTest::mouseClick(k % 2 ? form_->bt_HiRes : form_->bt_DefaultTiming, Qt::LeftButton);
    QCOMPARE(form_->sg_1->RowCount(), 2);
    QVERIFY(UnnamedThreadCount() <= threadsBefore + 1);
    progress << LoopIndex.load();
    QTest::qWait(40);
  }
  QVERIFY(!progress.isEmpty());
  // A second worker would have started the index again from 0.
  for (int k = 1; k < progress.size(); ++k) QVERIFY(progress[k - 1] <= progress[k]);
  QTRY_VERIFY_WITH_TIMEOUT(!form_->Timer1->isActive(), kRunTimeoutMs);
  // The table is one run's: readings in order, with no sleep cut short.
  for (int i = 1; i < SampleCount; ++i) QVERIFY(Samples[i - 1].EndCount <= Samples[i].BeginCount);
  QCOMPARE(platform::LastGrantedEnvironment().periodRequested, false);
  CheckGridShowsTheTable();
}

void WindowTest::aLocaleChangeRewritesTheMeasuredTimes() {
  QEvent change(QEvent::LocaleChange);
  QLocale::setDefault(QLocale::c());
  QCoreApplication::sendEvent(form_.get(), &change);
  RunWith(form_->bt_DefaultTiming);
  QVERIFY(form_->sg_1->Cell(5, 16).contains('.'));

  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  QCoreApplication::sendEvent(form_.get(), &change);
  const QRegularExpression comma(QStringLiteral("^ *\\d+,\\d\\d$"));
  for (int row = 1; row <= SampleCount; ++row) {
    QVERIFY2(comma.match(form_->sg_1->Cell(5, row)).hasMatch(), qPrintable(form_->sg_1->Cell(5, row)));
  }
  // Column 5 of row 16 measured at least 15 ms: "15,60"-style, padded to eight.
  QCOMPARE(form_->sg_1->Cell(5, 16).size(), 8);

  // The next run is written in the new format too.
  RunWith(form_->bt_HiRes);
  QVERIFY(comma.match(form_->sg_1->Cell(5, 70)).hasMatch());

  QLocale::setDefault(QLocale::c());
  QCoreApplication::sendEvent(form_.get(), &change);
  QVERIFY(form_->sg_1->Cell(5, 70).contains('.'));
}

void WindowTest::underTheUsersCommaLocaleARunShowsCommaTimes() {
  // Started with LC_ALL=de_DE.UTF-8: the toolkit has set the C library's locale too.
  char probe[8];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  QCOMPARE(probe, "1,5");
  QCOMPARE(QLocale().decimalPoint(), QStringLiteral(","));
  RunWith(form_->bt_DefaultTiming);
  CheckGridShowsTheTable();
  QVERIFY(form_->sg_1->Cell(5, 16).contains(','));
}

void WindowTest::closingDuringARunEndsTheProgramAtOnce() {
  QProcess program;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  program.setProcessEnvironment(env);
  program.start(QStringLiteral(CLOSE_DURING_RUN_PROGRAM), QStringList{});
  QVERIFY(program.waitForFinished(60'000));
  const auto ended = std::chrono::steady_clock::now().time_since_epoch();
  const QByteArray errors = program.readAllStandardError();
  QCOMPARE(program.exitStatus(), QProcess::NormalExit);
  QCOMPARE(program.exitCode(), 0);
  const QByteArray out = program.readAllStandardOutput();
  const QRegularExpressionMatch clicked = QRegularExpression(QStringLiteral("^clicked (\\d+)\n")).match(QString::fromLatin1(out));
  QVERIFY2(clicked.hasMatch(), out.constData());
  const double sinceClickMs =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(ended).count() -
                          clicked.captured(1).toLongLong()) / 1e6;
  // The window closes 300 ms into the run; a program that waited for the worker could not
  // end before the run's sleeps, 0 + 1 + ... + 69 ms from the click, however busy the machine.
  QVERIFY2(sinceClickMs < 2'415, qPrintable(QString::number(sinceClickMs)));
  QVERIFY2(!errors.contains("QThread") && !errors.contains("terminate") && !errors.contains("abort"),
           errors.constData());
}

QTEST_MAIN(WindowTest)
#include "window_test.moc"
