// A saved document opened for its picture: a watch (napwatch-cli watch --format json) or
// runs (napwatch-cli --format json, or the window's Save As as JSON). A file is a user's
// input: it is read only within limits, and what no napwatch document holds is refused.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "render/plot_svg.h"

namespace report {

struct SavedPlot {
  bool isWatch = false;
  WatchPlot watch;               // a watch
  std::string title;             // runs: the file's name and its runs
  std::vector<RunSeries> runs;   // runs: per mode and way to wait
};

// The largest watch document read; a watch's JSON is a few hundred kilobytes at most.
inline constexpr std::int64_t kMaxWatchDocumentBytes = 16LL * 1024 * 1024;
inline constexpr std::size_t kMaxWatchIntervals = 10'000;  // a watch keeps 288
inline constexpr std::size_t kMaxWatchCpus = 4096;          // a thread on each

// Reads path; throws CompareError with one line (the file and what is wrong) for a file
// that is not a readable regular file within the limits, not JSON, or not a napwatch
// document of runs or of a watch, or that holds a value none can hold. Once *stop (where
// given) is true, the read ends within a piece of the file and throws CompareError.
SavedPlot LoadSavedPlot(const std::string& path, const std::atomic<bool>* stop = nullptr);

}  // namespace report
