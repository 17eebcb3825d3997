// A saved document of runs read back for compare: bounded in what it holds, a piece of
// the file at a time.
#pragma once

#include <atomic>
#include <string>

#include "analysis/compare.h"

namespace report {

// Reads a saved document of at most kMaxRunsPerDocument (10,000) runs, a piece of the file
// at a time, keeping of each run only its number, mode, way to wait and 70 durations (0.6
// KB): memory follows the runs, not the file. Throws CompareError for a path that is not a
// readable regular file within kMaxDocumentBytes, text that is not JSON or ends early, JSON
// that is not a napwatch document, more runs than kMaxRunsPerDocument ("holds more than
// 10000 runs"), and values that no run can hold (the message names the file, run and field).
// Once *stop (where given) is true, the read ends within a piece of the file and throws.
RunsDocument LoadRunsDocument(const std::string& path, const std::atomic<bool>* stop = nullptr);

}  // namespace report
