// The program as it starts, with a click on "DefaultTiming" and a close of the window
// 300 ms into the run: it must end at once, without waiting for the run. It prints when it
// clicked, on the steady clock in ns, so that the time to its end is taken from the click,
// whatever its start cost.
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <cstdio>

#include "window/napwatch01_main.h"

int main() {
  return RunNapwatch([](TForm1& form) {
    QTimer::singleShot(0, &form, [&form] {
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      std::printf("clicked %lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
      std::fflush(stdout);
      form.bt_DefaultTiming->click();
    });
    QTimer::singleShot(300, &form, [&form] { form.close(); });
  });
}
