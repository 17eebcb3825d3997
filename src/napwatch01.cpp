// napwatch: how long the operating system really sleeps.
#include "window/napwatch01_main.h"

int main() { return RunNapwatch(); }
