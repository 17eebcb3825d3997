// One pause in a spin loop: it tells the core that the thread is only waiting, so that
// the other thread of the core runs faster and the core draws less power, at the cost of
// a few tens of nanoseconds before the next look at the clock.
#pragma once

namespace platform {

inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

}  // namespace platform
