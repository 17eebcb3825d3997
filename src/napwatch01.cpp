// napwatch: how long the operating system really sleeps.
#include "platform/float_precision.h"
#include "window/napwatch01_program.h"

int main() {
  platform::UseFullLongDoublePrecision();
  return RunNapwatch();
}
