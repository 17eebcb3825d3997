// What every output format shares.
#include "render/formats.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "render/text_table.h"

namespace report {

std::string FloatText(double value, int decimals) { return FixedText(value, decimals); }

std::string ExactFloat(float value) {
  // Infinity and NaN give an empty string, so callers must be ready for no text at all.
  if (!std::isfinite(value)) return {};
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  // to_chars writes no terminating zero, so the length comes from the end pointer. The float
  // overload keeps the text short: 0.1f gives "0.1", not the digits of its double value.
  return std::string(buffer, result.ptr);
}

bool WithMethods(const std::vector<RunResult>& runs) {
  // One run with a method is enough; an empty list gives false.
  return std::any_of(runs.begin(), runs.end(), [](const RunResult& r) { return !r.method.empty(); });
}

bool WithProbe(const std::vector<RunResult>& runs) {
  return std::any_of(runs.begin(), runs.end(), [](const RunResult& r) { return r.probed; });
}

const char* PriorityClassName(std::uint32_t priorityClass) {
  // The constants are written as numbers, so this needs no Windows header. Their values do not
  // rise with priority: 0x40 is idle and 0x20 normal, so they must not be compared by size.
  switch (priorityClass) {
    case 0x40: return "IDLE_PRIORITY_CLASS";
    case 0x4000: return "BELOW_NORMAL_PRIORITY_CLASS";
    case 0x20: return "NORMAL_PRIORITY_CLASS";
    case 0x8000: return "ABOVE_NORMAL_PRIORITY_CLASS";
    case 0x80: return "HIGH_PRIORITY_CLASS";
    case 0x100: return "REALTIME_PRIORITY_CLASS";
    default: return "unknown";
  }
}

std::string GrantedText(const platform::GrantedEnvironment& g, bool hiRes) {
  std::string text = "priority time-critical requested, ";
  text += g.priorityGranted ? "granted" : "refused";
  // A known thread priority selects the Windows wording; otherwise the nice value and the
  // scheduling policy are described.
  if (g.threadPriority != platform::kUnknownPriority) {
    // Windows: the thread's level and the process's class, read back.
    text += " (thread priority " + std::to_string(g.threadPriority) + ", " + PriorityClassName(g.priorityClass) + ")";
  } else {
    text += " (nice " + (g.niceValue == platform::kUnknownNice ? std::string("unknown") : std::to_string(g.niceValue)) +
            ", " + SchedulingPolicyName(g.schedulingPolicy) + ")";
  }
  if (hiRes) {
    text += g.periodGranted ? "; finest timer period requested, granted" : "; finest timer period requested, refused";
  } else {
    text += "; no timer period request";
  }
  // A negative slack means unknown. It is left out here and mentioned at the end only if the timer
  // resolution is unknown too, so a system that reports a resolution gets no remark about slack.
  if (g.timerSlackNs >= 0) text += "; timer slack " + std::to_string(g.timerSlackNs) + " ns";
  if (g.resolutionBefore.known()) {
    text += "; system timer resolution (all processes) " + TimerResolutionText(g.resolutionBefore.current);
    if (!hiRes && g.timerPeriodPerProcess) {
      text += " (this Windows gives a finer period only to a process that asks: the default run did not)";
    }
    // The resolution while held is added only for a run that asked for a finer period.
    if (hiRes && g.resolutionHeld.known()) text += ", " + TimerResolutionText(g.resolutionHeld.current) + " while held";
    text += " (finest " + TimerResolutionText(g.resolutionBefore.finest) + ", coarsest " +
            TimerResolutionText(g.resolutionBefore.coarsest) + ")";
  }
  if (g.timerSlackNs < 0 && !g.resolutionBefore.known()) text += "; timer slack unknown";
  return text;
}


}  // namespace report
