// A sample, its holder and its durations in words, for tooltips, tables and advice.
#pragma once

#include <cstdint>
#include <string>

#include "analysis/explain.h"

namespace report {

// A share as a whole percent: 0.934 -> "93%".
std::string Percent(double share);

// A sample's evidence and split in a few lines, for a tooltip: "3 ms asked, 55.012 ms
// measured: 52.0 ms late\nrun-queue wait 51.7 ms (99 %)\n...".
std::string SampleDetailText(const RunResult& run, int i, std::int64_t counterFrequency);

// Who held the CPU, in a line: "pid 15884 cc1plus (SCHED_OTHER nice 0) ran 3.8 ms of the
// last 4.1 ms on CPU 0"; "" for none.
std::string HolderText(const platform::CpuHolder& holder);

// A holder is read from Linux's /proc: its policy is Linux's number ("SCHED_FIFO"),
// whichever system shows the document.
std::string HolderPolicyName(int policy);

// A duration in microseconds as people read it: "840.2 µs", "52.013 ms".
std::string DurationText(double us, const char* micro = "us");

}  // namespace report
