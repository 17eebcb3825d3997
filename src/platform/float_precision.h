// The precision of long double arithmetic on the calling thread.
#pragma once

#if defined(_WIN32) && defined(__i386__)
#include <float.h>
#endif

namespace platform {

// long double is the x87 unit's 64-bit significand, and the computations that turn counter
// ticks into milliseconds and nanoseconds rely on all 64 bits (a counter reading times 1e9
// is beyond a double's 53). 32-bit Windows starts every thread with the x87 rounding to 53
// bits, so there each thread that computes sets it to 64 first; elsewhere it is 64 already.
inline void UseFullLongDoublePrecision() {
#if defined(_WIN32) && defined(__i386__)
  _controlfp(_PC_64, _MCW_PC);
#endif
}

}  // namespace platform
