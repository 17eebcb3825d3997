/*
 * Answers each request for a kernel tracer with nullptr and a reason.
 */
#include "platform/kernel_tracer.h"

namespace platform {

std::string KernelTracerAbsence() {
  return "the tracer napwatch reads is Linux's (tracefs); on Windows the counters' split is the one there is";
}

// why is written unconditionally, so it must not be null.
std::unique_ptr<TKernelTracer> OpenKernelTracer(std::string* why) {
  *why = KernelTracerAbsence();
  return nullptr;
}

}  // namespace platform
