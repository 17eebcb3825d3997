// A check as people read it: a line per use with its verdict and how sure it is, then the
// detail; and as a fleet's scraper reads it (OpenMetrics).
#pragma once

#include <string>

#include "analysis/check.h"

namespace report {

// "frames:144 (6.944 ms, budget 3.472 ms): holds: 0 of 8,640 missed, at most 1 in 2,880 (95%)"
std::string CheckedUseLine(const analysis::CheckedUse& use);

std::string CheckTable(const analysis::CheckReport& report);
std::string CheckOpenMetrics(const analysis::CheckReport& report);

// "holds", "does not hold", "cannot tell yet".
const char* VerdictName(analysis::Verdict verdict);

// A count with its thousands grouped: 8640 -> "8,640".
std::string Grouped(std::uint64_t count);

// A length of time as people say it: "250 ms", "3.0 s", "45 s", "2.5 min", "1.4 h", "3.2 days".
std::string SpanText(double seconds);

}  // namespace report
