// The window's costs, on Qt's offscreen platform:
//   fill [--iterations N]      the tick that fills the 70 x 6 cells, against building
//                              the same texts alone, interleaved; after one real run
//   startup napwatch|bare      prints CLOCK_MONOTONIC in ns at the window's first paint
//                              and exits; "bare" is an empty Qt window, the reference
//   run                        a real default run in the window, then exits (for memory)
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "measure/result_texts.h"
#include "measure/sleep_run.h"
#include "window/napwatch01_main.h"
#include "window/string_grid.h"

namespace {

std::int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Exits, printing the time, at the first paint of the watched window.
class FirstPaint : public QObject {
 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      std::printf("%lld\n", static_cast<long long>(NowNs()));
      std::fflush(stdout);
      std::_Exit(0);
    }
    return false;
  }
};

int Startup(bool bare) {
  if (!bare) {
    FirstPaint* watcher = new FirstPaint;
    return RunNapwatch([watcher](TForm1& form) { form.installEventFilter(watcher); });
  }
  static char name[] = "bare";
  static char* argv[] = {name, nullptr};
  int argc = 1;
  QApplication app(argc, argv);
  QWidget window;
  window.resize(510, 369);
  new QLabel(QStringLiteral("reference"), &window);
  FirstPaint watcher;
  window.installEventFilter(&watcher);
  window.show();
  return QApplication::exec();
}

int RunOnce() {
  return RunNapwatch([](TForm1& form) {
    form.bt_DefaultTiming->click();
    auto* poll = new QTimer(&form);
    QObject::connect(poll, &QTimer::timeout, &form, [&form] {
      if (!form.Timer1->isActive()) QApplication::quit();
    });
    poll->start(50);
  });
}

void FillLoop(TForm1& form, int iterations) {
  // One real run first, so that the texts are those of real readings.
  RunSleepTestToEnd(false);

  std::vector<double> texts, tick, paint;
  std::size_t sink = 0;
  for (int k = 0; k < iterations; ++k) {
    std::int64_t t0 = NowNs();
    for (int i = 0; i < SampleCount; ++i) {
      for (const std::string& text : SampleRowTexts(i, Samples[i])) sink += QString::fromStdString(text).size();
    }
    texts.push_back((NowNs() - t0) / 1e6);

    form.sg_1->SetRowCount(2);
    form.Timer1->start();
    t0 = NowNs();
    form.Timer1Timer();
    tick.push_back((NowNs() - t0) / 1e6);
    t0 = NowNs();
    form.sg_1->viewport()->repaint();
    paint.push_back((NowNs() - t0) / 1e6);
  }
  std::printf("{\"iterations\": %d, \"texts_ms\": %.4f, \"tick_ms\": %.4f, \"repaint_ms\": %.4f, \"rows\": %d, "
              "\"sink\": %zu}\n",
              iterations, Median(texts), Median(tick), Median(paint), form.sg_1->RowCount(), sink);
  std::fflush(stdout);
  QApplication::quit();
}

int Fill(int iterations) {
  return RunNapwatch([iterations](TForm1& form) {
    // Once the window is on screen, so that a repaint really paints.
    QTimer::singleShot(300, &form, [&form, iterations] { FillLoop(form, iterations); });
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "fill") == 0) {
    const int iterations = argc >= 4 && std::strcmp(argv[2], "--iterations") == 0 ? std::atoi(argv[3]) : 200;
    return Fill(std::max(iterations, 1));
  }
  if (argc == 3 && std::strcmp(argv[1], "startup") == 0) return Startup(std::strcmp(argv[2], "bare") == 0);
  if (argc == 2 && std::strcmp(argv[1], "run") == 0) return RunOnce();
  std::fprintf(stderr, "usage: napwatch_bench_window fill [--iterations N] | startup napwatch|bare | run\n");
  return 2;
}
