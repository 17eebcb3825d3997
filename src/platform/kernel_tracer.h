// The kernel's tracer, recording one thread's timer and scheduler events so that each
// sample can be split exactly (report/kernel_trace.h reads what it records). Linux only:
// tracefs, in an instance of napwatch's own, so that the system's tracer and anybody
// else's instance are neither read nor changed.
//
// An instance that a crash leaves behind stops by itself: the tracer holds the instance's
// free_buffer open with disable_on_free set, and the kernel stops the recording and frees
// its buffer when that file closes, which a process's end does however it ends. The empty
// folder that remains is removed by the next tracer opened, once its process is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/probe.h"

namespace platform {

struct TraceRecording {
  std::string text;         // tracefs's "trace": one event a line
  int tid = -1;             // the thread followed
  std::string failure;      // the call that failed ("write .../filter: Invalid argument"); "" if none
  std::int64_t lost = 0;    // events the buffer had no room for
};

class TKernelTracer {
 public:
  virtual ~TKernelTracer() = default;
  // On the thread to be followed, before its samples: records its events from now on,
  // forgetting what was recorded before. A failure is kept for Take, never thrown: the
  // samples are measured all the same.
  virtual void Follow() = 0;
  // Stops recording and hands over what was recorded since Follow.
  virtual TraceRecording Take() = 0;
  // While it records, without stopping it: the events from fromNs to toNs on the counter's
  // clock (CLOCK_MONOTONIC, the trace's "mono"), as tracefs's lines; "" and the failed call
  // in *failure where they cannot be read. The buffer is a ring: what is older than it
  // holds is gone.
  virtual std::string Events(std::int64_t fromNs, std::int64_t toNs, std::string* failure) = 0;
};

// The tracer, or nullptr with why it cannot be had here ("mkdir /sys/kernel/tracing/
// instances/napwatch-42: Permission denied").
std::unique_ptr<TKernelTracer> OpenKernelTracer(std::string* why);

// Where this system has no such tracer at all, why ("" where it has one, which the user's
// privileges may still keep from a program): an option that asks for it is then refused
// as a bad argument.
std::string KernelTracerAbsence();

// The fixed fields of a line of tracefs's text for one of the four events napwatch's tracer
// records: "  <task>-<pid> [001] d.h2. 1234.567890: sched_switch: <payload>".
struct TraceLineFields {
  int event = -1;         // 0 sched_switch, 1 sched_waking, 2 hrtimer_start, 3 hrtimer_expire_entry
  std::int64_t tsNs = 0;  // the time, whole microseconds
  int cpu = -1;
  std::size_t payloadAt = 0;  // where the event's fields begin
};
// Reads them; false for a line of another event or none. The task's name is any 15 bytes,
// "] " and ": " among them, but never one of the events' markers (": sched_switch: " and the
// like, each longer), so the first marker is the event's, and the time and CPU are read
// backwards from it. The one reader of a line's fields, for the split and the kept file alike.
bool ReadTraceLine(std::string_view line, TraceLineFields* fields);

// The lines of a tracefs text whose timestamp ("  task-42 [000] d..2. 1234.567890: ...")
// lies from fromNs to toNs, each escaped (SafeText); comment lines and lines without one
// are left out.
std::string TraceLinesBetween(const std::string& text, std::int64_t fromNs, std::int64_t toNs);

// A probe that also starts the tracer on the probed thread when it opens.
class TTracedProbe final : public TProbe {
 public:
  TTracedProbe(std::unique_ptr<TProbe> inner, TKernelTracer* tracer) : inner_(std::move(inner)), tracer_(tracer) {}
  void Open() override {
    inner_->Open();
    tracer_->Follow();
  }
  void Before() override { inner_->Before(); }
  void After(SampleEvidence* evidence, std::int64_t begin, std::int64_t end) override { inner_->After(evidence, begin, end); }
  std::vector<ProbeSource> Sources() const override { return inner_->Sources(); }
  std::vector<std::string> IdleStateNames() const override { return inner_->IdleStateNames(); }

 private:
  std::unique_ptr<TProbe> inner_;
  TKernelTracer* tracer_;
};

}  // namespace platform
