/*
 * Opens no tracer: callers get nullptr and a reason in why, which must be non-null.
 */
#include "platform/kernel_tracer.h"

namespace platform {

std::unique_ptr<TKernelTracer> OpenKernelTracer(std::string* why) {
  *why = "the tracer napwatch reads is Linux's (tracefs); on Windows the counters' split is the one there is";
  return nullptr;
}

}  // namespace platform
