// The output formats and the texts they share: the table and OpenMetrics of a run's
// results here, the documents (JSON, CSV) in document/. No toolkit.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "measure/sleep_run.h"
#include "platform/platform.h"
#include "analysis/statistics.h"
#include "measure/environment.h"
#include "platform/system_info.h"

#ifndef NAPWATCH_VERSION
#define NAPWATCH_VERSION "0.0.0"
#endif

namespace report {

// OpenMetrics: histograms and gauges in the subset that is also the Prometheus text format,
// so that the node exporter's textfile collector serves it, ending with "# EOF".
enum class Format { Table, Csv, Json, OpenMetrics };

using measure::Environment;
using measure::ReadEnvironment;
using platform::Setting;
using platform::SettingValue;
using platform::TimerResolutionText;
using platform::SchedulingPolicyName;
using platform::TimerHasPeriods;
using platform::KernelRelease;
using platform::ClockSource;
using platform::CallingThreadTimerSlackNs;
using platform::CpuTimes;
using platform::ReadCpuTimes;
using platform::ReadSettings;
using platform::WindowsName;

using measure::ModeName;

// What the system granted the measuring thread, in a line: "priority time-critical
// requested, granted (nice -20, SCHED_OTHER); no timer period request; timer slack 50000 ns".
std::string GrantedText(const platform::GrantedEnvironment& granted, bool hiRes);

std::string FloatText(double value, int decimals);

// The shortest text that reads back as the same float.
std::string ExactFloat(float value);

// Whether the runs were asked to wait in named ways (napwatch-cli --method).
bool WithMethods(const std::vector<RunResult>& runs);

// Whether the runs carry the probe's evidence (napwatch-cli --explain, the window).
bool WithProbe(const std::vector<RunResult>& runs);

// A Windows process priority class by its constant's name: "HIGH_PRIORITY_CLASS".
const char* PriorityClassName(std::uint32_t priorityClass);

// A run's results as people read them, and as a fleet's scraper does.
std::string RenderTable(const Environment& env, const std::vector<RunResult>& runs,
                        const std::vector<SummaryRow>& summary);
std::string RenderOpenMetrics(const Environment& env, const std::vector<RunResult>& runs);

}  // namespace report
