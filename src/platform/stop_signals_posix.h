// The signals that end a program or ask a watch to stop: Ctrl+C, a stop, a closed terminal,
// and the two a user or a script sends to say "enough". The command line handles them; the
// measurement's threads take none of them.
#pragma once

#include <signal.h>

namespace platform {

inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM};

}  // namespace platform
