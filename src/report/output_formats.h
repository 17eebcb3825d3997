// Each output format of a run's results, one file each (table, CSV, JSON, OpenMetrics),
// and what they share; Render (report.h) picks the format. For the report files only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report/report.h"

#ifndef NAPWATCH_VERSION
#define NAPWATCH_VERSION "0.0.0"
#endif

namespace report {

std::string FloatText(double value, int decimals);

// The shortest text that reads back as the same float.
std::string ExactFloat(float value);

// Whether the runs were asked to wait in named ways (napwatch-cli --method).
bool WithMethods(const std::vector<RunResult>& runs);

// Whether the runs carry the probe's evidence (napwatch-cli --explain, the window).
bool WithProbe(const std::vector<RunResult>& runs);

// A Windows process priority class by its constant's name: "HIGH_PRIORITY_CLASS".
const char* PriorityClassName(std::uint32_t priorityClass);

std::string RenderTable(const Environment& env, const std::vector<RunResult>& runs,
                        const std::vector<SummaryRow>& summary);
std::string RenderCsv(const Environment& env, const std::vector<RunResult>& runs, const std::vector<SummaryRow>& summary);
std::string RenderJson(const Environment& env, const std::vector<RunResult>& runs,
                       const std::vector<SummaryRow>& summary);
std::string RenderOpenMetrics(const Environment& env, const std::vector<RunResult>& runs);

}  // namespace report
