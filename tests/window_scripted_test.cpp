// The Qt window with the recording platform in place of the real one: the run's readings
// are scripted, so the grid can be compared with fixed texts. Started under a comma
// locale (LC_ALL=de_DE.UTF-8), as a German user starts it; the worker cannot start in
// the last test.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <memory>

#include "fake_platform.h"
#include "measure/sleep_run.h"
#include "window/napwatch01_main.h"
#include "window/string_grid.h"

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
    // The message box runs its own loop; read it and close it from there.
    QTimer::singleShot(100, this, [&shown] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      shown = box->text();
      box->accept();
    });
    QTest::mouseClick(form_->bt_DefaultTiming, Qt::LeftButton);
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

 private:
  std::unique_ptr<TForm1> form_;
};

QTEST_MAIN(WindowScriptedTest)
#include "window_scripted_test.moc"
