// napwatch: how long the operating system really sleeps.
#include "window/napwatch01_program.h"

int main() { return RunNapwatch(); }
