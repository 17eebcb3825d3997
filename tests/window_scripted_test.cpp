// The Qt window with the recording platform in place of the real one: the run's readings
// are scripted, so the grid can be compared with fixed texts. Started under a comma
// locale (LC_ALL=de_DE.UTF-8), as a German user starts it; the worker cannot start in
// the last test.
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QGraphicsTextItem>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QImage>
#include <QProgressDialog>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtCharts/QChartView>
#include <QtCharts/QLineSeries>
#include <QtCharts/QLogValueAxis>
#include <QtCharts/QValueAxis>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTextDocument>
#include <QToolTip>
#include <QtTest>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>

#include "fake_platform.h"
#include "measure/sleep_run.h"
#include "analysis/compare.h"
#include "platform/input_file.h"
#include "document/documents.h"
#include "document/saved_plot.h"
#include "analysis/watch_summary.h"
#include "window/chart_window.h"
#include "window/napwatch01_main.h"
#include "window/string_grid.h"
#include "window/plain_message.h"

namespace {

constexpr std::int64_t kFirstReading = 5'000'000'000'000;

// Sample i lasts i ms and 0.6 ms more.
fake::Script TenthsScript() {
  return {[](int n) {
            const std::int64_t begin = kFirstReading + std::int64_t{1'000'000} * (n / 2);
            return n % 2 == 0 ? begin : begin + 10'000 * (n / 2) + 6'000;
          },
          10'000'000};
}

// Every sample i lasts i ms and extraTicks more (ticks of 100 ns).
fake::Script OvershootScript(std::int64_t extraTicks) {
  return {[extraTicks](int n) {
            const std::int64_t begin = kFirstReading + std::int64_t{1'000'000} * (n / 2);
            return n % 2 == 0 ? begin : begin + 10'000 * (n / 2) + extraTicks;
          },
          10'000'000};
}

// The points of a series as (x, y) pairs.
QList<QPointF> Points(const TChartWindow* chart, bool hiRes) { return chart->Series(hiRes)->points(); }

// What a Linux system grants a privileged hi-res run, and what it grants an ordinary user.
platform::GrantedEnvironment Granted(bool priority, int nice, std::int64_t slackNs, bool period) {
  platform::GrantedEnvironment g;
  g.requestedPriority = platform::THREAD_PRIORITY_TIME_CRITICAL;
  g.priorityGranted = priority;
  g.niceValue = nice;
  g.schedulingPolicy = 0;
  g.timerSlackNs = slackNs;
  g.periodRequested = period;
  g.periodGranted = period;
  return g;
}

// The message box's text, read and closed from inside its own loop.
class MessageCatcher : public QObject {
 public:
  explicit MessageCatcher(QObject* parent) : QObject(parent) {
    QTimer::singleShot(100, this, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      text = box->text();
      box->accept();
    });
  }
  QString text;
};

// A watch: 40 samples 120 us late, 2 of 3.5 ms (a log bin of 3.4375 to 3.5 ms), in two intervals.
QByteArray WatchDocument() {
  report::WatchReport watch;
  watch.options.periodNs = 16'667'000;
  watch.finished = true;
  for (int k = 0; k < 40; ++k) watch.state.total.Record(120'000);
  for (int k = 0; k < 2; ++k) watch.state.total.Record(3'500'000);
  watch.state.intervals = {{0, 60'000'000'000, 30, 120'000, 3'500'000}, {60'000'000'000, 90'000'000'000, 12, 120'000, 120'000}};
  watch.state.elapsedNs = 90'000'000'000;
  return QByteArray::fromStdString(report::RenderWatch(report::Format::Json, watch));
}

// Saved runs, every third one hi-res: sample i of run k lasts i ms and (k % 3 + 1) * 10 us more.
QByteArray RunsDocument(int count) {
  std::vector<report::RunResult> runs(static_cast<std::size_t>(count));
  for (std::size_t k = 0; k < runs.size(); ++k) {
    runs[k].run = static_cast<int>(k) + 1;
    runs[k].hiRes = k % 3 == 2;
    for (int i = 0; i < 70; ++i) {
      runs[k].samples[static_cast<std::size_t>(i)].DurCount = i * 10'000 + 100 * (static_cast<int>(k % 3) + 1);
    }
  }
  report::Environment env;
  env.counterFrequency = 10'000'000;
  return QByteArray::fromStdString(report::Render(report::Format::Json, env, runs, {}));
}

bool WriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Starts the chart's read of path and waits for it to end: "" once the file is on show,
// otherwise the reason it is not.
QString OpenAndWait(TChartWindow* chart, const QString& path) {
  QSignalSpy ended(chart, &TChartWindow::Opened);
  chart->OpenFile(path);
  if (!ended.wait(60'000)) return QStringLiteral("the read did not end");
  return ended.first().at(1).toString();
}

// Chooses path as a user does: the chart's Open button, then its file dialog. accepting, if
// given, is called just before the dialog is accepted.
void OpenThroughDialog(TChartWindow* chart, const QString& path, const std::function<void()>& accepting = {}) {
  QTimer chooser;
  QObject::connect(&chooser, &QTimer::timeout, [&chooser, &path, &accepting] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return;
    // The whole path typed into its file name box.
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    if (name == nullptr) return;
    name->setText(path);
    if (dialog->selectedFiles() != QStringList{path}) return;
    chooser.stop();
    if (accepting) accepting();
    static_cast<QDialog*>(dialog)->accept();  // as its Open button does
  });
  chooser.start(20);
  QTest::mouseClick(chart->findChild<QPushButton*>(QStringLiteral("OpenButton")), Qt::LeftButton);
}

// What a chart shows, to compare before and after something that must change nothing.
struct ChartState {
  QString title;
  QStringList names;
  QList<QList<QPointF>> points;
  bool watch = false;
  bool operator==(const ChartState&) const = default;
};

ChartState StateOf(const TChartWindow* chart) {
  ChartState state{chart->Title(), {}, {}, chart->HistogramSeries() != nullptr};
  for (const QLineSeries* series : chart->OpenedSeries()) {
    state.names << series->name();
    state.points << series->points();
  }
  return state;
}

// The chart's progress dialog while it is on screen.
QProgressDialog* ShownProgress(const TChartWindow* chart) {
  for (QProgressDialog* dialog : chart->findChildren<QProgressDialog*>()) {
    if (dialog->isVisible()) return dialog;
  }
  return nullptr;
}

// Every text a chart view draws: its title, its legend's and its axes' titles and labels.
QStringList DrawnTexts(const QChartView* view) {
  QStringList texts;
  for (const QGraphicsItem* item : view->scene()->items()) {
    if (const auto* text = dynamic_cast<const QGraphicsTextItem*>(item); text != nullptr && text->isVisible()) {
      texts << text->toPlainText();
    }
  }
  return texts;
}

}  // namespace

class WindowScriptedTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    fake::Reset();
    form_ = std::make_unique<TForm1>();
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get()));
  }
  void cleanup() {
    fake::WaitForThreads();
    form_.reset();
  }

  void theGridShowsCommaTimesUnderAGermanLocale() {
    // The toolkit has set the C library's locale from the environment, as in the program.
    char probe[8];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    QCOMPARE(probe, "1,5");
    fake::Reset(TenthsScript());
    QTest::mouseClick(form_->bt_HiRes, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!form_->Timer1->isActive(), 10'000);

    TStringGrid* grid = form_->sg_1;
    QCOMPARE(grid->RowCount(), 71);
    const QStringList row16{" 15", "5000015000000", "5000015156000", "      156000", "  15", "   15,60"};
    for (int col = 0; col < 6; ++col) QCOMPARE(grid->Cell(col, 16), row16[col]);
    QCOMPARE(grid->Cell(5, 1), QStringLiteral("    0,60"));
    QCOMPARE(grid->Cell(5, 2), QStringLiteral("    1,60"));
    QCOMPARE(grid->Cell(5, 11), QStringLiteral("   10,60"));
    QCOMPARE(grid->Cell(5, 70), QStringLiteral("   69,60"));
    QCOMPARE(grid->Cell(3, 70), QStringLiteral("      696000"));
    QCOMPARE(form_->lb_Loop->text(), QStringLiteral("70"));
  }

  void aWorkerThatCannotStartShowsAMessageAndTheWindowGoesBackToIdle() {
    fake::Script failing = TenthsScript();
    failing.threadStartError = EAGAIN;
    fake::Reset(failing);
    QString shown;
    Qt::TextFormat format = Qt::AutoText;
    // The message box runs its own loop; read it and close it from there.
    QTimer::singleShot(100, this, [&shown, &format] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      shown = box->text();
      format = box->textFormat();
      box->accept();
    });
    QTest::mouseClick(form_->bt_DefaultTiming, Qt::LeftButton);
    // A message may quote outside text: shown as it is, never as markup.
    QCOMPARE(format, Qt::PlainText);
    QVERIFY2(shown.contains(QStringLiteral("could not be started")), qPrintable(shown));
    QVERIFY2(shown.contains(QStringLiteral("pthread_create")), qPrintable(shown));
    QVERIFY(!form_->Timer1->isActive());
    QVERIFY(!TestRunning.load());

    // Idle again: the next click runs.
    fake::Reset(TenthsScript());
    QTest::mouseClick(form_->bt_DefaultTiming, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!form_->Timer1->isActive(), 10'000);
    QCOMPARE(form_->sg_1->Cell(5, 16), QStringLiteral("   15,60"));
  }

  void theCaptionStaysAndTheTooltipsSayWhatIsOnShow() {
    QCOMPARE(form_->windowTitle(), QStringLiteral("Napwatch"));
    QCOMPARE(form_->sg_1->toolTip(), QString());
    fake::Script script = TenthsScript();
    script.granted = Granted(true, -20, 1, true);
    fake::Reset(script);
    QTest::mouseClick(form_->bt_HiRes, Qt::LeftButton);
    QCOMPARE(form_->lb_Loop->toolTip(), QStringLiteral("Hi Res Timing, running"));
    QTRY_VERIFY_WITH_TIMEOUT(!form_->Timer1->isActive(), 10'000);
    // Every sample is 600 us late; the numbers take the user's separator, as the grid's do.
    const QString hires = QString::fromUtf8("Hi Res Timing: nice -20, slack 1 ns; overshoot median 600,0 \u00b5s, p99 600,0 \u00b5s");
    QCOMPARE(form_->sg_1->toolTip(), hires);
    QCOMPARE(form_->sg_1->viewport()->toolTip(), hires);
    QCOMPARE(form_->lb_Loop->toolTip(), hires);

    script.granted = Granted(false, 0, 50'000, false);
    fake::Reset(script);
    QTest::mouseClick(form_->bt_DefaultTiming, Qt::LeftButton);
    QCOMPARE(form_->sg_1->toolTip(), QStringLiteral("DefaultTiming, running"));
    QTRY_VERIFY_WITH_TIMEOUT(!form_->Timer1->isActive(), 10'000);
    QCOMPARE(form_->lb_Loop->toolTip(), QString::fromUtf8("DefaultTiming: nice -20 refused (nice 0), slack 50 \u00b5s; "
                                                          "overshoot median 600,0 \u00b5s, p99 600,0 \u00b5s"));
    QCOMPARE(form_->windowTitle(), QStringLiteral("Napwatch"));
    // Nothing else in the layout moved.
    QCOMPARE(form_->sg_1->geometry(), QRect(0, 65, 510, 304));
  }

  void theFirstButtonHasTheFocusAndTabGoesButtonButtonGridAndBack() {
    form_->activateWindow();
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(form_->bt_DefaultTiming));
    const QList<QWidget*> order{form_->bt_HiRes, form_->sg_1, form_->bt_DefaultTiming, form_->bt_HiRes};
    for (QWidget* next : order) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget(), next);
    }
  }

  void copyPutsTheRangeOnTheClipboardAsATable() {
    fake::Reset(TenthsScript());
    QTest::mouseClick(form_->bt_DefaultTiming, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!form_->Timer1->isActive(), 10'000);
    TStringGrid* grid = form_->sg_1;
    QClipboard* clipboard = QApplication::clipboard();

    // Rows 16 and 17 (samples 15 and 16), the columns Dur to Actual ms.
    auto* model = grid->model();
    grid->setFocus();
    grid->selectionModel()->select(QItemSelection(model->index(15, 2), model->index(16, 4)),
                                   QItemSelectionModel::ClearAndSelect);
    QTest::keyClick(grid, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(clipboard->text(), QStringLiteral("156000\t15\t15,60\n166000\t16\t16,60\n"));

    // A range from the first row brings the captions; from the first column, N.
    grid->selectionModel()->select(QItemSelection(model->index(0, 0), model->index(1, 1)),
                                   QItemSelectionModel::ClearAndSelect);
    grid->CopySelection();
    QCOMPARE(clipboard->text(), QStringLiteral("N\tBegin\tEnd\n0\t5000000000000\t5000000006000\n"
                                               "1\t5000001000000\t5000001016000\n"));

    // All: the whole table, 71 lines, as a spreadsheet takes it.
    QTest::keyClick(grid, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(grid, Qt::Key_C, Qt::ControlModifier);
    const QStringList lines = clipboard->text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 71);
    QCOMPARE(lines[0], QStringLiteral("N\tBegin\tEnd\tDur\tSleep ms\tActual ms"));
    QCOMPARE(lines[16], QStringLiteral("15\t5000015000000\t5000015156000\t156000\t15\t15,60"));

    // The context menu offers the same, and Save As.
    QStringList menu;
    for (const QAction* action : grid->actions()) menu << action->text().section(QLatin1Char('\t'), 0, 0);
    QCOMPARE(menu, (QStringList{"Copy", "Select All", "Save As...", "Chart"}));
  }

  void saveAsWritesTheRunAsNapwatchCliDoesInBothFormats() {
    QTemporaryDir folder;
    fake::Script script = TenthsScript();
    script.granted = Granted(true, -20, 1, true);
    fake::Reset(script);
    {
      MessageCatcher nothingYet(this);
      QVERIFY(!form_->SaveRunTo(folder.filePath(QStringLiteral("early.csv"))));
      QCOMPARE(nothingYet.text, QStringLiteral("There is no finished run to save yet."));
    }
    QTest::mouseClick(form_->bt_HiRes, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!form_->Timer1->isActive(), 10'000);

    const QString csvPath = folder.filePath(QStringLiteral("run.csv"));
    QVERIFY(form_->SaveRunTo(csvPath));
    QFile csv(csvPath);
    QVERIFY(csv.open(QIODevice::ReadOnly));
    const QList<QByteArray> rows = csv.readAll().split('\n');
    QVERIFY(rows[0].startsWith("record,run,mode,n,begin,end,dur,sleep_ms,actual_ms,priority,nice,"));
    // The window always reads the probe: the row ends with what it saw (nothing, this one)
    // and the split, all of it the wake-up path.
    QCOMPARE(rows[16], QByteArray("sample,1,hires,15,5000015000000,5000015156000,156000,15,15.6,granted,-20,SCHED_OTHER,"
                                  "granted,1,,,,,,,,,,,,,,,,,,,,,,,,600.000,,,,,600.000\r"));
    QCOMPARE(rows.size(), 1 + 70 + 1);  // the header, 70 samples, and the last line's end

    const QString jsonPath = folder.filePath(QStringLiteral("run.json"));
    QVERIFY(form_->SaveRunTo(jsonPath));
    QFile json(jsonPath);
    QVERIFY(json.open(QIODevice::ReadOnly));
    const QJsonObject doc = QJsonDocument::fromJson(json.readAll()).object();
    QCOMPARE(doc[QStringLiteral("program")].toString(), QStringLiteral("napwatch-cli"));
    QVERIFY(doc[QStringLiteral("environment")].toObject().contains(QStringLiteral("counter_frequency")));
    // The machine's settings too, as napwatch-cli saves them, so that compare can set them side by side.
    QVERIFY(doc[QStringLiteral("settings")].toObject().contains(QStringLiteral("clock_source")));
    const QJsonObject run = doc[QStringLiteral("runs")].toArray()[0].toObject();
    QCOMPARE(run[QStringLiteral("mode")].toString(), QStringLiteral("hires"));
    QCOMPARE(run[QStringLiteral("granted")].toObject()[QStringLiteral("nice")].toInt(), -20);
    const QJsonObject sample = run[QStringLiteral("samples")].toArray()[15].toObject();
    QCOMPARE(sample[QStringLiteral("dur")].toInteger(), 156000);
    QCOMPARE(static_cast<float>(sample[QStringLiteral("actual_ms")].toDouble()), 15.6f);
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);  // nothing else left
  }

  void aFailedSaveNamesTheFileAndTheReasonAndLeavesNothingBehind() {
    fake::Reset(TenthsScript());
    QTest::mouseClick(form_->bt_DefaultTiming, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!form_->Timer1->isActive(), 10'000);
    QTemporaryDir folder;

    // A folder that is not there.
    const QString missing = folder.filePath(QStringLiteral("no-such-folder/run.csv"));
    {
      MessageCatcher box(this);
      QVERIFY(!form_->SaveRunTo(missing));
      // The system's reason, in the user's language.
      const QString reason = QString::fromLocal8Bit(std::strerror(ENOENT));
      QVERIFY2(box.text.contains(missing) && box.text.contains(reason), qPrintable(box.text));
    }

    // A disk that fills up half way: an earlier file of that name stays as it was.
    const QString target = folder.filePath(QStringLiteral("run.json"));
    QFile earlier(target);
    QVERIFY(earlier.open(QIODevice::WriteOnly));
    earlier.write("earlier\n");
    earlier.close();
    rlimit kept{};
    getrlimit(RLIMIT_FSIZE, &kept);
    rlimit small = kept;
    small.rlim_cur = 4096;  // the document is larger: the write stops part way
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    QString text;
    bool saved = true;
    {
      MessageCatcher box(this);
      saved = form_->SaveRunTo(target);
      text = box.text;
    }
    setrlimit(RLIMIT_FSIZE, &kept);
    std::signal(SIGXFSZ, previousHandler);
    QVERIFY(!saved);
    QVERIFY2(text.contains(target) && text.contains(QStringLiteral("cannot write")), qPrintable(text));
    QVERIFY(earlier.open(QIODevice::ReadOnly));
    QCOMPARE(earlier.readAll(), QByteArray("earlier\n"));
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("run.json")});
  }

  // Text from outside (a process's name, a saved file's names) in a tooltip is shown as the
  // text it is, as QToolTip draws it: never as a heading or an image of Qt's rich text.
  void aTooltipShowsMarkupAsText() {
    for (const QString& text : {QStringLiteral("<h1 style=\"color:red\">FAKE</h1>: sleep 5 ms, overshoot 9 \u00b5s"),
                                QStringLiteral("<img src=\"/tmp/x.png\">\nsecond line"),
                                QStringLiteral("15 ms asked: held by <b>loop</b>"), QStringLiteral("plain\ntext")}) {
      const QString tip = PlainToolTip(text);
      // QToolTip's label takes text for rich text where Qt::mightBeRichText says so.
      QTextDocument shown;
      if (Qt::mightBeRichText(tip)) {
        shown.setHtml(tip);
      } else {
        shown.setPlainText(tip);
      }
      QCOMPARE(shown.toPlainText(), text);
      QVERIFY(shown.toHtml().indexOf(QStringLiteral("<img")) < 0);
      // Text that Qt shows as plain already is left exactly as it was.
      if (!Qt::mightBeRichText(text)) QCOMPARE(tip, text);
    }
  }

  void restingOnAnActualCellTellsWhyThatSampleWasLate() {
    fake::Script script = TenthsScript();  // every sample 600 us late
    script.granted = Granted(false, 0, 50'000, false);
    script.probe = [](int n) {
      platform::SampleEvidence e;
      e.runQueueWaitNs = n == 15 ? 500'000 : 0;
      e.timerSlackNs = 50'000;
      e.cpuBefore = 1;
      e.cpuAfter = 1;
      e.involuntarySwitches = n == 15 ? 2 : 0;
      e.voluntarySwitches = 1;
      e.interrupts = 4;
      e.softirqs = 1;
      return e;
    };
    fake::Reset(script);
    QTest::mouseClick(form_->bt_DefaultTiming, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!form_->Timer1->isActive(), 10'000);
    TStringGrid* grid = form_->sg_1;
    const QString expected = QString::fromUtf8(
        "15 ms asked: 600,0 \u00b5s late\n"
        "run-queue wait 500,0 \u00b5s (83%)\n"
        "timer slack \u2264 50,0 \u00b5s (8%)\n"
        "idle exit: not measured\n"
        "tick rounding: not measured\n"
        "wake-up path 50,0 \u00b5s (8%)\n"
        "CPU 1, 2 preempted, 1 blocked, 4 interrupts, 1 softirqs");
    // The "Actual ms" cell of sleep 15 (the model leaves out the fixed row and column).
    const QModelIndex actual = grid->model()->index(15, 4);
    QCOMPARE(grid->model()->data(actual, Qt::ToolTipRole).toString(), expected);
    // The pointer at rest on it: the tooltip shows that sample's split.
    grid->scrollTo(actual);
    const QPoint at = grid->visualRect(actual).center();
    QHelpEvent help(QEvent::ToolTip, at, grid->viewport()->mapToGlobal(at));
    QApplication::sendEvent(grid->viewport(), &help);
    QTRY_COMPARE(QToolTip::text(), expected);
    QToolTip::hideText();
    // Any other cell has none of its own: the run's description shows there.
    QVERIFY(grid->model()->data(grid->model()->index(15, 3), Qt::ToolTipRole).isNull());
    // The grid's texts did not change.
    QCOMPARE(grid->Cell(5, 16), QStringLiteral("   15,60"));
  }

  // The pointer on the line between two samples, or past the ends: the nearest sample is
  // told with its own value, not the line's height where the pointer rests.
  void theChartsHoverTellsTheNearestSample() {
    fake::Script script = OvershootScript(0);
    script.counter = [](int n) {
      const std::int64_t i = n / 2;
      const std::int64_t late = i == 20 ? 656 : i == 21 ? 22'549 : 0;  // 65.6 us, 2254.9 us
      const std::int64_t begin = kFirstReading + std::int64_t{1'000'000} * i;
      return n % 2 == 0 ? begin : begin + 10'000 * i + late;
    };
    fake::Reset(script);
    QTest::mouseClick(form_->bt_HiRes, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!form_->Timer1->isActive(), 10'000);
    QTest::keyClick(form_.get(), Qt::Key_G, Qt::ControlModifier);
    TChartWindow* chart = form_->Chart();
    QVERIFY(chart != nullptr);
    const std::pair<double, const char*> cases[] = {{20.4, "sleep 20 ms, overshoot 65,6 \u00b5s"},
                                                    {20.6, "sleep 21 ms, overshoot 2.254,9 \u00b5s"},
                                                    {-0.4, "sleep 0 ms, overshoot 0,0 \u00b5s"},
                                                    {69.4, "sleep 69 ms, overshoot 0,0 \u00b5s"}};
    for (const auto& [x, expected] : cases) {
      emit chart->Series(true)->hovered(QPointF(x, 1'160.25), true);
      QVERIFY2(chart->HoverText().startsWith(QStringLiteral("Hi Res Timing: ") + QString::fromUtf8(expected)),
               qPrintable(chart->HoverText()));
    }
  }

  void theChartShowsTheLatestRunOfEachModeAndKeepsIt() {
    fake::Script defaultScript = OvershootScript(6'000);  // 600 us late
    defaultScript.granted = Granted(false, 0, 50'000, false);
    fake::Reset(defaultScript);
    QTest::mouseClick(form_->bt_DefaultTiming, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!form_->Timer1->isActive(), 10'000);
    fake::Script hiresScript = OvershootScript(602);  // 60.2 us late
    hiresScript.granted = Granted(true, -20, 1, true);
    fake::Reset(hiresScript);
    QTest::mouseClick(form_->bt_HiRes, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!form_->Timer1->isActive(), 10'000);

    QTest::keyClick(form_.get(), Qt::Key_G, Qt::ControlModifier);
    TChartWindow* chart = form_->Chart();
    QVERIFY(chart != nullptr && chart->isVisible());
    for (const bool hiRes : {false, true}) {
      const QList<QPointF> points = Points(chart, hiRes);
      QCOMPARE(points.size(), 70);
      for (int i = 0; i < 70; ++i) {
        QCOMPARE(points[i].x(), static_cast<double>(i));  // sleep 0 is a point like any other
        QVERIFY2(std::abs(points[i].y() - (hiRes ? 60.2 : 600.0)) < 1e-6, qPrintable(QString::number(points[i].y())));
      }
    }
    // The legend says the mode, what was granted and when it ran.
    QVERIFY2(chart->Series(true)->name().startsWith(QStringLiteral("Hi Res Timing: nice -20, slack 1 ns, at ")),
             qPrintable(chart->Series(true)->name()));
    QVERIFY2(chart->Series(false)->name().startsWith(QStringLiteral("DefaultTiming: nice -20 refused (nice 0)")),
             qPrintable(chart->Series(false)->name()));

    // Hovering a point names its values, then why it was late (this probe saw nothing).
    emit chart->Series(true)->hovered(QPointF(15, 60.2), true);
    QCOMPARE(chart->HoverText(), QString::fromUtf8("Hi Res Timing: sleep 15 ms, overshoot 60,2 \u00b5s\n"
                                                   "run-queue wait: not measured\n"
                                                   "timer slack: not measured\n"
                                                   "idle exit: not measured\n"
                                                   "tick rounding: not measured\n"
                                                   "wake-up path 60,2 \u00b5s (100%)"));
    // A new default run: the default series follows it; during the run both keep theirs.
    fake::Script later = OvershootScript(1'234);
    later.beforeBody = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); };
    fake::Reset(later);
    QTest::mouseClick(form_->bt_DefaultTiming, Qt::LeftButton);
    QCOMPARE(form_->sg_1->RowCount(), 2);
    QCOMPARE(Points(chart, false).size(), 70);
    QVERIFY(std::abs(Points(chart, false)[10].y() - 600.0) < 1e-6);
    QTRY_VERIFY_WITH_TIMEOUT(!form_->Timer1->isActive(), 10'000);
    QVERIFY(std::abs(Points(chart, false)[10].y() - 123.4) < 1e-6);
    QVERIFY(std::abs(Points(chart, true)[10].y() - 60.2) < 1e-6);

    // Closed, it stays closed through the next run, and opens with that run on show.
    chart->close();
    fake::Reset(OvershootScript(3'000));
    QTest::mouseClick(form_->bt_HiRes, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!form_->Timer1->isActive(), 10'000);
    QVERIFY(!chart->isVisible());
    QVERIFY(std::abs(Points(chart, true)[10].y() - 300.0) < 1e-6);
    QCOMPARE(form_->ShowChart(), chart);
    QVERIFY(chart->isVisible());

    // The y axis switches to a log scale and back.
    chart->SetLogScale(true);
    QVERIFY(chart->LogScale());
    QVERIFY(qobject_cast<QLogValueAxis*>(chart->Series(true)->attachedAxes().back()) != nullptr);
    chart->SetLogScale(false);
    QVERIFY(qobject_cast<QValueAxis*>(chart->Series(true)->attachedAxes().back()) != nullptr);

    // Saved as PNG and SVG.
    QTemporaryDir folder;
    const QString png = folder.filePath(QStringLiteral("chart.png"));
    const QString svg = folder.filePath(QStringLiteral("chart.svg"));
    QVERIFY(chart->SavePng(png));
    QVERIFY(chart->SaveSvg(svg));
    const QImage image(png);
    QVERIFY(!image.isNull() && image.width() > 300 && image.height() > 200);
    QFile drawing(svg);
    QVERIFY(drawing.open(QIODevice::ReadOnly));
    const QByteArray text = drawing.readAll();
    QVERIFY(text.contains("<svg") && text.contains("</svg>"));
  }

  void theChartOpensASavedWatchAndSavedRunsUntilTheNextRun() {
    QTemporaryDir folder;
    const QString watchPath = folder.filePath(QStringLiteral("watch \u00e9t\u00e9.json"));
    QVERIFY(WriteFile(watchPath, WatchDocument()));

    QTest::keyClick(form_.get(), Qt::Key_G, Qt::ControlModifier);
    TChartWindow* chart = form_->Chart();
    QVERIFY(chart != nullptr);
    QString error = OpenAndWait(chart, watchPath);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(chart->HistogramSeries() != nullptr);
    // An impulse a bin: up from 0.5 to the count and back.
    QCOMPARE(chart->HistogramSeries()->points(),
             (QList<QPointF>{{119.5, 0.5}, {119.5, 40}, {119.5, 0.5}, {3468.75, 0.5}, {3468.75, 2}, {3468.75, 0.5}}));
    QCOMPARE(chart->IntervalSeries(false)->points(), (QList<QPointF>{{60, 120}, {90, 120}}));
    QCOMPARE(chart->IntervalSeries(true)->points(), (QList<QPointF>{{60, 3500}, {90, 120}}));
    QVERIFY2(chart->Title().startsWith(QStringLiteral("napwatch-cli watch: default timing, period 16.667 ms")),
             qPrintable(chart->Title()));
    const QString png = folder.filePath(QStringLiteral("watch.png"));
    QVERIFY(chart->SavePng(png));
    QVERIFY(!QImage(png).isNull());

    // Saved runs: one series per mode, the median of each sleep over its runs.
    const QString runsPath = folder.filePath(QStringLiteral("runs.json"));
    QVERIFY(WriteFile(runsPath, RunsDocument(3)));
    error = OpenAndWait(chart, runsPath);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(chart->HistogramSeries() == nullptr);
    QCOMPARE(chart->OpenedSeries().size(), 2);
    QCOMPARE(chart->OpenedSeries()[0]->name(), QStringLiteral("default timing, median of 2 runs"));
    QCOMPARE(chart->OpenedSeries()[0]->points().size(), 70);
    QCOMPARE(chart->OpenedSeries()[0]->points()[7], QPointF(7, 15));  // runs 10 and 20 us late
    QCOMPARE(chart->OpenedSeries()[1]->points()[7], QPointF(7, 30));

    // A file that is no document: refused, with the file named; the runs stay on show.
    const QString bad = folder.filePath(QStringLiteral("bad.json"));
    QFile badFile(bad);
    QVERIFY(badFile.open(QIODevice::WriteOnly));
    badFile.write("{\"program\": \"napwatch-cli\", \"watch\": {\"mode\": \"<b>fast</b>\"}}");
    badFile.close();
    error = OpenAndWait(chart, bad);
    QVERIFY2(error.startsWith(bad + QStringLiteral(" is not a napwatch watch document: watch.mode")), qPrintable(error));
    QCOMPARE(chart->OpenedSeries().size(), 2);

    // The next run finished puts the live runs back.
    fake::Reset(OvershootScript(6'000));
    QTest::mouseClick(form_->bt_DefaultTiming, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!form_->Timer1->isActive(), 10'000);
    QVERIFY(chart->OpenedSeries().isEmpty());
    QVERIFY(chart->Series(false)->isVisible());
    QCOMPARE(Points(chart, false).size(), 70);
  }

  // A document near the readers' limit is read on a worker: the window's own timer keeps
  // firing all through the read, the window says that it reads, and then shows the runs.
  void aLargeDocumentIsReadWhileTheWindowAnswers() {
    const QString large = LargeDocument();
    TChartWindow* chart = form_->ShowChart();
    chart->SetProgressDelayMs(0);  // shown however quick the read
    auto* open = chart->findChild<QPushButton*>(QStringLiteral("OpenButton"));
    QElapsedTimer clock;
    clock.start();
    qint64 accepted = -1, shown = -1;
    QList<qint64> beats;  // from the file dialog's accept until the runs are on show
    bool busy = false, openWaits = false;
    QString progress;
    QTimer heartbeat;
    connect(&heartbeat, &QTimer::timeout, [&] {
      if (accepted < 0 || shown >= 0) return;
      beats << clock.elapsed();
      if (!chart->OpenedSeries().isEmpty()) {
        shown = beats.last();
        return;
      }
      busy |= chart->cursor().shape() == Qt::BusyCursor;
      openWaits |= !open->isEnabled();
      if (const QProgressDialog* dialog = ShownProgress(chart)) progress = dialog->labelText();
    });
    heartbeat.start(10);
    OpenThroughDialog(chart, large, [&] { accepted = clock.elapsed(); });
    QTRY_VERIFY_WITH_TIMEOUT(shown >= 0, 120'000);
    heartbeat.stop();
    // Read on the window's own thread, the read is one gap as long as itself.
    qint64 longest = beats.first() - accepted;
    for (qsizetype k = 1; k < beats.size(); ++k) longest = std::max(longest, beats[k] - beats[k - 1]);
    QVERIFY2(longest * 4 < shown - accepted,
             qPrintable(QStringLiteral("longest gap %1 ms in a read of %2 ms").arg(longest).arg(shown - accepted)));
    QVERIFY(busy);
    QVERIFY(openWaits);
    QCOMPARE(progress, QStringLiteral("Reading large.json..."));

    QCOMPARE(chart->OpenedSeries().size(), 2);
    QCOMPARE(chart->OpenedSeries()[0]->name(), QStringLiteral("default timing, median of %1 runs").arg(largeRuns_ / 3 * 2));
    QCOMPARE(chart->OpenedSeries()[0]->points()[7], QPointF(7, 15));
    QCOMPARE(chart->OpenedSeries()[1]->points()[7], QPointF(7, 30));
    QVERIFY(open->isEnabled());
    QCOMPARE(chart->cursor().shape(), Qt::ArrowCursor);
    QTRY_VERIFY(ShownProgress(chart) == nullptr);
  }

  // Cancel in the progress dialog: the chart stays exactly as it was, and a result that
  // comes after the cancel is dropped.
  void cancellingAReadLeavesTheChartAsItWas() {
    QTemporaryDir folder;
    const QString runsPath = folder.filePath(QStringLiteral("runs.json"));
    const QString watchPath = folder.filePath(QStringLiteral("watch.json"));
    QVERIFY(WriteFile(runsPath, RunsDocument(3)));
    QVERIFY(WriteFile(watchPath, WatchDocument()));
    TChartWindow* chart = form_->ShowChart();
    auto* open = chart->findChild<QPushButton*>(QStringLiteral("OpenButton"));
    OpenThroughDialog(chart, runsPath);
    QTRY_COMPARE(chart->OpenedSeries().size(), 2);
    const ChartState before = StateOf(chart);
    QCOMPARE(before.title, QStringLiteral("napwatch-cli: runs.json, 3 runs"));

    chart->SetProgressDelayMs(0);  // shown however quick the read
    OpenThroughDialog(chart, LargeDocument());
    QTRY_VERIFY_WITH_TIMEOUT(ShownProgress(chart) != nullptr, 60'000);
    QVERIFY(!open->isEnabled());
    QTest::mouseClick(ShownProgress(chart)->findChild<QPushButton*>(), Qt::LeftButton);
    QElapsedTimer stopping;
    stopping.start();
    QVERIFY(ShownProgress(chart) == nullptr);
    QVERIFY(StateOf(chart) == before);
    QVERIFY(open->isEnabled());
    QCOMPARE(chart->cursor().shape(), Qt::ArrowCursor);
    // Cancel stops the reading itself, within a piece of the file: its thread is free long
    // before the rest of the read would have taken (a whole read, timed here, is the measure).
    QThreadPool::globalInstance()->waitForDone();
    const qint64 stoppedMs = stopping.elapsed();
    QElapsedTimer whole;
    whole.start();
    QCOMPARE(report::LoadSavedPlot(LargeDocument().toStdString()).runs.size(), std::size_t{2});
    const qint64 wholeMs = whole.elapsed();
    QVERIFY2(stoppedMs * 4 < wholeMs, qPrintable(QStringLiteral("%1 ms to stop, %2 ms to read").arg(stoppedMs).arg(wholeMs)));

    // A small watch, cancelled before the window's loop can take what its worker delivers.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    OpenThroughDialog(chart, watchPath);
    auto* pending = chart->findChild<QProgressDialog*>();
    QVERIFY(pending != nullptr);
    pending->findChild<QPushButton*>()->click();
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QVERIFY(StateOf(chart) == before);
    // The large read, dropped too, has finished: nothing more comes.
    QVERIFY(chart->HistogramSeries() == nullptr);

    // A file that cannot be shown is named in a message box, as plain text; the chart stays.
    const QString bad = folder.filePath(QStringLiteral("<b>bad.json"));
    QVERIFY(WriteFile(bad, "{\"program\": \"napwatch-cli\"}"));
    QString shown;
    Qt::TextFormat format = Qt::AutoText;
    QTimer catcher;
    connect(&catcher, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      catcher.stop();
      shown = box->text();
      format = box->textFormat();
      box->accept();
    });
    catcher.start(20);
    OpenThroughDialog(chart, bad);
    QTRY_VERIFY(!shown.isEmpty());
    QCOMPARE(format, Qt::PlainText);
    QCOMPARE(shown, bad + QStringLiteral(" is not a document of napwatch runs: it has no counter frequency"));
    QVERIFY(StateOf(chart) == before);
  }

  // One read at a time: a second OpenFile while the first reads cancels the first.
  void aSecondOpenCancelsTheFirst() {
    QTemporaryDir folder;
    const QString watchPath = folder.filePath(QStringLiteral("watch.json"));
    QVERIFY(WriteFile(watchPath, WatchDocument()));
    TChartWindow* chart = form_->ShowChart();
    QSignalSpy ended(chart, &TChartWindow::Opened);
    chart->OpenFile(LargeDocument());
    chart->OpenFile(watchPath);
    QVERIFY(ended.wait(60'000));
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(ended.size(), 1);
    QCOMPARE(ended[0], (QList<QVariant>{watchPath, QString()}));
    QVERIFY(chart->HistogramSeries() != nullptr);
    QVERIFY(chart->OpenedSeries().isEmpty());
  }

  // Closed while it reads, the chart drops the read; destroyed while it reads, the worker
  // ends without it.
  void aChartClosedOrDestroyedWhileItReadsIsLeftAlone() {
    TChartWindow* chart = form_->ShowChart();
    chart->SetProgressDelayMs(0);  // shown however quick the read
    auto* open = chart->findChild<QPushButton*>(QStringLiteral("OpenButton"));
    const ChartState before = StateOf(chart);
    OpenThroughDialog(chart, LargeDocument());
    QVERIFY(!open->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(ShownProgress(chart) != nullptr, 60'000);
    chart->close();
    QVERIFY(open->isEnabled());
    QVERIFY(ShownProgress(chart) == nullptr);
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QVERIFY(StateOf(chart) == before);

    QCOMPARE(form_->ShowChart(), chart);
    OpenThroughDialog(chart, LargeDocument());
    QVERIFY(!open->isEnabled());
    form_.reset();
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }

  // At the window's default size every axis of a watch shows its title and its labels in
  // full, not cut short with "...".
  void theWatchChartsShowEveryAxisInFullAtTheDefaultSize() {
    QTemporaryDir folder;
    const QString watchPath = folder.filePath(QStringLiteral("watch.json"));
    QVERIFY(WriteFile(watchPath, WatchDocument()));
    TChartWindow* chart = form_->ShowChart();
    QCOMPARE(chart->size(), QSize(800, 520));
    OpenThroughDialog(chart, watchPath);
    QTRY_VERIFY(chart->HistogramSeries() != nullptr);
    const QChartView* histogramView = nullptr;
    const QChartView* intervalsView = nullptr;
    for (const QChartView* view : chart->findChildren<QChartView*>()) {
      if (view->chart() == chart->HistogramSeries()->chart()) histogramView = view;
      if (view->chart() == chart->IntervalSeries(false)->chart()) intervalsView = view;
    }
    QVERIFY(histogramView != nullptr && histogramView->isVisible());
    QVERIFY(intervalsView != nullptr && intervalsView->isVisible());
    QStringList histogram{"0", "1000", "2000", "3000", "4000", "1", "10", "100", "overshoot (\u00b5s)",
                          "samples per bin (log)",
                          "napwatch-cli watch: default timing, period 16.667 ms\n"
                          "42 samples in 90.000 s; p99 3500.0 us; max 3500.0 us"};
    QStringList intervals{"0", "20", "40", "60", "80", "100", "100", "1000", "10000", "time since the watch began (s)",
                          "overshoot (\u00b5s)", "p99", "maximum", "Each interval's p99 and maximum"};
    histogram.sort();
    intervals.sort();
    const auto drawn = [](const QChartView* view) {
      QStringList texts = DrawnTexts(view);
      texts.sort();
      return texts;
    };
    // The charts lay themselves out on posted events.
    QTRY_COMPARE(drawn(intervalsView), intervals);
    QTRY_COMPARE(drawn(histogramView), histogram);
  }

 private:
  // Saved runs a little under the size that a reader takes, written once for all tests.
  QString LargeDocument() {
    if (largeDocument_.isEmpty()) {
      // The size grows by the same for every three runs.
      const qsizetype three = RunsDocument(6).size() - RunsDocument(3).size();
      const qsizetype base = RunsDocument(3).size() - three;
      largeRuns_ = static_cast<int>(std::min<qsizetype>((platform::kMaxDocumentBytes - (1 << 20) - base) / three * 3,
                                                         report::kMaxRunsPerDocument / 3 * 3));
      const QByteArray text = RunsDocument(largeRuns_);
      if (text.size() > platform::kMaxDocumentBytes) return {};
      largeDocument_ = largeFolder_.filePath(QStringLiteral("large.json"));
      if (!WriteFile(largeDocument_, text)) largeDocument_.clear();
    }
    return largeDocument_;
  }

  std::unique_ptr<TForm1> form_;
  QTemporaryDir largeFolder_;
  QString largeDocument_;
  int largeRuns_ = 0;
};

QTEST_MAIN(WindowScriptedTest)
#include "window_scripted_test.moc"
#include "document/documents.h"
