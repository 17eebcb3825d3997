// The program as it starts, with a click on "DefaultTiming" and a close of the window
// 300 ms into the run: it must end at once, without waiting for the run.
#include <QPushButton>
#include <QTimer>

#include "window/napwatch01_main.h"

int main() {
  return RunNapwatch([](TForm1& form) {
    QTimer::singleShot(0, &form, [&form] { form.bt_DefaultTiming->click(); });
    QTimer::singleShot(300, &form, [&form] { form.close(); });
  });
}
