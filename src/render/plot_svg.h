// Pictures without a display: a watch's histogram (the count of each bin on a log scale
// against the overshoot in microseconds) above its intervals' p99 and maximum over time,
// and a run's overshoot against the requested sleep, one series per mode and way to wait,
// as SVG text. The window's chart draws the same data. No toolkit.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "analysis/statistics.h"
#include "analysis/watch_summary.h"

namespace report {

struct PlotBin {
  double fromUs = 0, toUs = 0;  // (from, to]
  std::uint64_t count = 0;
};

struct PlotInterval {
  double fromS = 0, toS = 0;
  std::uint64_t samples = 0;
  double p99Us = 0, maxUs = 0;
};

// What a watch's picture shows, from a watch that just ended or from its saved JSON.
struct WatchPlot {
  std::string title;           // "watch: default timing, period 16.667 ms"
  std::string summary;         // "36000 samples in 600.000 s; p99 237.0 us; max 1503.2 us"
  std::vector<PlotBin> bins;   // the bins that hold a sample, in order
  std::uint64_t below = 0;     // samples that woke early, left out of the bins
  std::uint64_t above = 0;     // samples beyond the histogram's top
  std::vector<PlotInterval> intervals;
  double thresholdUs = -1;     // a line at the threshold; below 0: none
  // With a thread on each CPU: each one's bins and intervals, drawn as a line of its own
  // over the whole's bars (which are then grey).
  struct Cpu {
    int cpu = -1;
    std::vector<PlotBin> bins;
    std::vector<PlotInterval> intervals;
  };
  std::vector<Cpu> cpus;
};

WatchPlot WatchPlotOf(const WatchReport& report);

// One line of a run's picture: (requested ms, overshoot us) for sleeps 0 to 69.
struct RunSeries {
  std::string name;  // "default timing, median of 3 runs"
  bool hiRes = false;
  std::string method;
  std::vector<std::pair<double, double>> points;
};

// Per mode and way to wait, in the order first met: the median overshoot of each sleep
// over that group's runs (the run itself for one run). Sleeps without a number are left out.
std::vector<RunSeries> RunSeriesOf(const std::vector<SavedRun>& runs, std::int64_t counterFrequency);
std::vector<RunSeries> RunSeriesOf(const std::vector<RunResult>& runs, std::int64_t counterFrequency);

std::string WatchSvg(const WatchPlot& plot);
std::string RunsSvg(const std::string& title, const std::vector<RunSeries>& series);

// Text as SVG/XML character data or an attribute value: & < > " ' escaped, and control
// characters (which XML 1.0 forbids) replaced by a blank.
std::string XmlEscaped(const std::string& text);

}  // namespace report
