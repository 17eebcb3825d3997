// The window program: creates the application's main window, runs the message loop
// until it closes and returns the exit status. One implementation per toolkit.
#pragma once

int RunNapwatch();
