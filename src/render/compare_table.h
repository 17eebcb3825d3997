// A comparison of two documents of runs as the table people read.
#pragma once

#include <string>

#include "analysis/compare.h"

namespace report {

std::string CompareTable(const Comparison& comparison);

// A comparison's figure as its documents give it: fixed decimals, "." as the separator.
std::string CompareNumber(double value, int decimals);

}  // namespace report
