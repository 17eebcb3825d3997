// Starts the window, clicks one of the buttons, waits for the results and saves the
// window as a PNG: napwatch01_screenshot OUT.png [hires|chart|start|tooltip]. With
// "chart", runs both modes, one after the other, and saves the chart window instead;
// with "start", the window as it opens; with "tooltip", the screen around the window with
// the grid's tooltip shown (under a real display server, such as Xvfb); with "cell", the
// same with the pointer on the Actual ms cell of the sample that woke latest; with
// "open FILE", the chart window showing a saved watch or runs document.
#include <QApplication>
#include <QPixmap>
#include <QScreen>
#include <QCursor>
#include <QHelpEvent>
#include <QToolTip>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "window/chart_window.h"
#include "window/napwatch01_main.h"
#include "window/string_grid.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: napwatch01_screenshot OUT.png [hires|chart]\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  const bool hiRes = argc > 2 && std::strcmp(argv[2], "hires") == 0;
  const bool chart = argc > 2 && std::strcmp(argv[2], "chart") == 0;
  const bool start = argc > 2 && std::strcmp(argv[2], "start") == 0;
  const bool cell = argc > 2 && std::strcmp(argv[2], "cell") == 0;
  const bool tooltip = cell || (argc > 2 && std::strcmp(argv[2], "tooltip") == 0);
  const bool open = argc > 3 && std::strcmp(argv[2], "open") == 0;
  int status = RunNapwatch([&](TForm1& form) {
    if (open) {
      const QString saved = QString::fromLocal8Bit(argv[3]);
      QTimer::singleShot(300, &form, [&form, out, saved] {
        TChartWindow* window = form.ShowChart();
        window->resize(800, 760);
        QObject::connect(window, &TChartWindow::Opened, window, [window, out](const QString&, const QString& error) {
          if (!error.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            QApplication::exit(1);
            return;
          }
          QTimer::singleShot(300, window, [window, out] {
            const bool written = window->grab().save(out);
            std::fprintf(written ? stdout : stderr, "%s %s\n", written ? "saved" : "could not save", qPrintable(out));
            QApplication::exit(written ? 0 : 1);
          });
        });
        window->OpenFile(saved);
      });
      return;
    }
    if (start) {
      QTimer::singleShot(300, &form, [&form, out] {
        const bool saved = form.grab().save(out);
        std::fprintf(saved ? stdout : stderr, "%s %s\n", saved ? "saved" : "could not save", qPrintable(out));
        QApplication::exit(saved ? 0 : 1);
      });
      return;
    }
    (hiRes ? form.bt_HiRes : form.bt_DefaultTiming)->click();
    auto* poll = new QTimer(&form);
    QObject::connect(poll, &QTimer::timeout, &form, [&form, poll, out, chart, tooltip, cell, second = false]() mutable {
      if (form.Timer1->isActive()) return;
      if (chart && !second) {
        second = true;
        form.bt_HiRes->click();
        return;
      }
      poll->stop();
      QWidget* shown = &form;
      if (chart) {
        TChartWindow* window = form.ShowChart();
        window->resize(800, 520);
        window->SetLogScale(true);  // overshoots span microseconds to milliseconds
        shown = window;
      }
      if (tooltip) {
        // As a user's pointer resting on the grid asks for it.
        form.activateWindow();
        QPoint at(150, 120);
        if (cell) {
          // The latest wake-up: the largest Dur (ticks of 100 ns) beyond its requested sleep.
          int latest = 1;
          long long most = -1;
          for (int row = 1; row <= 70; ++row) {
            const long long late = form.sg_1->Cell(3, row).trimmed().toLongLong() - 10'000LL * (row - 1);
            if (late > most) {
              most = late;
              latest = row;
            }
          }
          const QModelIndex index = form.sg_1->model()->index(latest - 1, 4);
          form.sg_1->scrollTo(index, QAbstractItemView::PositionAtCenter);
          at = form.sg_1->visualRect(index).center();
        }
        QCursor::setPos(form.sg_1->viewport()->mapToGlobal(at));
        QHelpEvent ask(QEvent::ToolTip, at, form.sg_1->viewport()->mapToGlobal(at));
        QApplication::sendEvent(form.sg_1->viewport(), &ask);
        QTimer::singleShot(800, &form, [&form, out] {
          const QRect frame = form.frameGeometry().adjusted(0, 0, 320, 40);
          const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0, frame.x(), frame.y(), frame.width(),
                                                                              frame.height());
          const bool saved = screen.save(out);
          std::fprintf(saved ? stdout : stderr, "%s %s\n", saved ? "saved" : "could not save", qPrintable(out));
          QApplication::exit(saved ? 0 : 1);
        });
        return;
      }
      // Once the event loop has laid the chart out anew.
      QTimer::singleShot(300, shown, [shown, out] {
        const bool saved = shown->grab().save(out);
        std::fprintf(saved ? stdout : stderr, "%s %s\n", saved ? "saved" : "could not save", qPrintable(out));
        QApplication::exit(saved ? 0 : 1);
      });
    });
    poll->start(100);
  });
  return status;
}
