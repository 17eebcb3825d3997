// Starts the window, clicks one of the buttons, waits for the results and saves the
// window as a PNG: napwatch01_screenshot OUT.png [hires]. With "chart", runs both modes,
// one after the other, and saves the chart window instead.
#include <QApplication>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "window/chart_window.h"
#include "window/napwatch01_main.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: napwatch01_screenshot OUT.png [hires|chart]\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  const bool hiRes = argc > 2 && std::strcmp(argv[2], "hires") == 0;
  const bool chart = argc > 2 && std::strcmp(argv[2], "chart") == 0;
  int status = RunNapwatch([&](TForm1& form) {
    (hiRes ? form.bt_HiRes : form.bt_DefaultTiming)->click();
    auto* poll = new QTimer(&form);
    QObject::connect(poll, &QTimer::timeout, &form, [&form, poll, out, chart, second = false]() mutable {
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
