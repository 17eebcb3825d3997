// Advice in words: the sentence each piece of advice is read as, in the table and in the
// documents beside its record.
#pragma once

#include <string>

#include "analysis/explain.h"

namespace report {

// The advice's sentence, citing the share it rests on: "run-queue wait is 93% of the
// overshoot: another thread held this CPU ...".
std::string AdviceText(const Advice& advice);

}  // namespace report
