// The signals that end a program or ask a watch to stop: Ctrl+C, a stop, a closed terminal,
// the two a user or a script sends to say "enough", and a closed pipe (sent, or raised by a
// write to a pipe nobody reads, which then fails as a write does). The command line handles
// them; the measurement's threads take none of them.
#pragma once

#include <signal.h>

namespace platform {

inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGPIPE};

}  // namespace platform
