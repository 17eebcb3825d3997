// The kernel's tracer on this machine, as root: it records the thread that follows it and
// nothing from before, stops when its recording is taken, and leaves no instance behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <string>

#include "platform/kernel_tracer.h"
#include "analysis/kernel_trace.h"

namespace {

int TimersArmed(const platform::TraceRecording& recording) {
  const auto events = report::ParseTrace(recording.text);
  return static_cast<int>(std::count_if(events.begin(), events.end(), [](const report::TraceEvent& e) {
    return e.kind == report::TraceEvent::Kind::TimerStart && e.wakesThread;
  }));
}

TEST(KernelTracer, RecordsTheFollowingThreadStopsWhenTakenAndLeavesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "the kernel's tracer needs root";
  std::string why;
  auto tracer = platform::OpenKernelTracer(&why);
  ASSERT_NE(tracer, nullptr) << why;
  std::string dir;
  for (const char* root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
    const std::string candidate = std::string(root) + "/instances/napwatch-" + std::to_string(getpid());
    struct stat info {};
    if (stat(candidate.c_str(), &info) == 0) dir = candidate;
  }
  ASSERT_FALSE(dir.empty());

  tracer->Follow();
  const timespec oneMs{0, 1'000'000};
  nanosleep(&oneMs, nullptr);
  const platform::TraceRecording first = tracer->Take();
  EXPECT_EQ(first.failure, "");
  EXPECT_EQ(first.tid, static_cast<int>(syscall(SYS_gettid)));
  EXPECT_EQ(TimersArmed(first), 1) << first.text;
  std::string on;
  std::ifstream(dir + "/tracing_on") >> on;
  EXPECT_EQ(on, "0");  // taking the recording stopped it

  // Following again forgets what came before: no sleep since, no timer.
  tracer->Follow();
  const platform::TraceRecording second = tracer->Take();
  EXPECT_EQ(TimersArmed(second), 0) << second.text;

  tracer.reset();
  struct stat info {};
  EXPECT_NE(stat(dir.c_str(), &info), 0) << dir << " is still there";
}

}  // namespace
