// A failed system call on the way to a sample, kept per thread until the run asks for it:
// the backends note it, the sampling run turns it into a failed run, so that a failure
// never passes as a measurement.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {

inline thread_local std::string tFailure;

// Notes that call failed on this thread, for the reason given; the first one is kept.
inline void NoteFailure(const char* call, const std::string& reason) {
  if (tFailure.empty()) tFailure = std::string(call) + ": " + reason;
}

// The same with errno's word for the reason.
inline void NoteFailure(const char* call, int error) { NoteFailure(call, std::string(std::strerror(error))); }

// The first call that failed on this thread since the last time, "call: reason", and
// forgets it; "" if none failed.
inline std::string TakeFailure() {
  std::string failure;
  failure.swap(tFailure);
  return failure;
}

}  // namespace platform
