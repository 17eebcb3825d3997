// A failed system call on the way to a sample, kept per thread until the run asks for it:
// the backends note it, the sampling run turns it into a failed run, so that a failure
// never passes as a measurement.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace platform {

// A fixed buffer, not a std::string: a thread_local that needs no constructor is one
// object across every file on every toolchain (mingw-w64 duplicates the initialiser of
// one that does).
inline constexpr std::size_t kFailureSize = 256;
inline thread_local char tFailure[kFailureSize] = {};

// Notes that call failed on this thread, for the reason given; the first one is kept.
inline void NoteFailure(const char* call, const std::string& reason) {
  if (tFailure[0] != '\0') return;
  const std::string text = std::string(call) + ": " + reason;
  const std::size_t length = std::min(text.size(), kFailureSize - 1);
  std::memcpy(tFailure, text.data(), length);
  tFailure[length] = '\0';
}

// The same with errno's word for the reason.
inline void NoteFailure(const char* call, int error) { NoteFailure(call, std::string(std::strerror(error))); }

// The first call that failed on this thread since the last time, "call: reason", and
// forgets it; "" if none failed.
inline std::string TakeFailure() {
  std::string failure(tFailure);
  tFailure[0] = '\0';
  return failure;
}

}  // namespace platform
