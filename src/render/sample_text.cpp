/*
 * Puts one sample of a run into words: how late it was, how that splits into causes, what else was
 * observed and who held the CPU. SampleDetailText gets the split from AttributeSample and leaves
 * out evidence that is absent, which for most fields is a negative number. HolderText words the
 * holder by itself, and both pass durations through DurationText so that units switch alike.
 */
#include "render/sample_text.h"

#include <cmath>
#include <cstring>

#include "platform/safe_text.h"
#include "render/text_table.h"

namespace report {

std::string Percent(double share) { return FixedText(100.0 * share, 0) + "%"; }

std::string DurationText(double us, const char* micro) {
  if (!std::isfinite(us)) return "n/a";
  // The sign is ignored when the unit is chosen, so -1500 us reads "-1.500 ms".
  if (std::fabs(us) >= 1000.0) return FixedText(us / 1000.0, 3) + " ms";
  return FixedText(us, 1) + " " + micro;
}

std::string SampleDetailText(const RunResult& run, int i, std::int64_t counterFrequency) {
  const auto k = static_cast<std::size_t>(i);
  const Attribution a = AttributeSample(run, i, counterFrequency);
  // Taken before the probed test, so evidence must have an element for i even in a run without a
  // probe.
  const platform::SampleEvidence& e = run.evidence[k];
  const char* micro = "\u00b5s";
  std::string text = std::to_string(i) + " ms asked: " + DurationText(a.overshootUs, micro) + " late";
  if (!run.probed) return text + " (no probe in this run)";
  for (const Cause c : kCauses) {
    text += "\n";
    text += CauseName(c);
    if (!a.Measured(c)) {
      text += ": not measured";
      continue;
    }
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "literal" + string.
    text += ' ';
    if (a.Bound(c)) text += "\u2264 ";
    text += DurationText(a.Part(c), micro);
    // Without a positive overshoot a share has no meaning and could divide by 0; the test also
    // fails for NaN.
    if (a.overshootUs > 0) {
      text += " (";
      text += Percent(a.Part(c) / a.overshootUs);
      text += ')';
    }
  }
  std::string seen;
  if (e.cpuBefore >= 0) {
    seen = "CPU ";
    seen += std::to_string(e.cpuBefore);
    if (e.cpuAfter >= 0 && e.cpuAfter != e.cpuBefore) {
      seen += " to ";
      seen += std::to_string(e.cpuAfter);
    }
  }
  auto add = [&seen](const std::string& part) { seen += (seen.empty() ? "" : ", ") + part; };
  if (e.involuntarySwitches >= 0) {
    add(std::to_string(e.involuntarySwitches) + " preempted, " + std::to_string(e.voluntarySwitches) + " blocked");
  }
  if (e.interrupts >= 0) add(std::to_string(e.interrupts) + " interrupts");
  if (e.softirqs >= 0) add(std::to_string(e.softirqs) + " softirqs");
  if (e.idleState >= 0 && static_cast<std::size_t>(e.idleState) < run.idleStateNames.size()) {
    add("idle " + run.idleStateNames[static_cast<std::size_t>(e.idleState)]);
  }
  // 10'000 units make a millisecond, so 156250 reads "15.6250 ms"; 0 means there is nothing to
  // show.
  if (e.resolutionBefore != 0) add("timer " + FixedText(e.resolutionBefore / 10'000.0, 4) + " ms");
  if (!seen.empty()) text += "\n" + seen;
  if (e.holder.tid >= 0) text += "\nheld by " + HolderText(e.holder);
  return text;
}

std::string HolderPolicyName(int policy) {
  switch (policy) {
    case 0: return "SCHED_OTHER";
    case 1: return "SCHED_FIFO";
    case 2: return "SCHED_RR";
    case 3: return "SCHED_BATCH";
    case 5: return "SCHED_IDLE";
    case 6: return "SCHED_DEADLINE";
    default: return "policy " + std::to_string(policy);
  }
}

std::string HolderText(const platform::CpuHolder& h) {
  if (h.tid < 0) return {};
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "literal" + string.
  std::string who = "pid ";
  who += std::to_string(h.pid);
  if (h.tid != h.pid) {
    who += " thread ";
    who += std::to_string(h.tid);
  }
  who += ' ';
  // strnlen stops at the array's end, as a name that fills it may have no terminating zero.
  who += platform::SafeText(std::string(h.name, strnlen(h.name, sizeof h.name)));
  who += " (";
  who += HolderPolicyName(h.policy);
  // SCHED_FIFO and SCHED_RR are ranked by real-time priority, where a nice value has no effect, so
  // the number shown depends on the policy.
  const bool realTime = h.policy == 1 || h.policy == 2;
  who += realTime ? " " : " nice ";
  who += std::to_string(realTime ? h.rtPriority : h.nice);
  who += ") ran ";
  who += DurationText(static_cast<double>(h.ranNs) / 1000.0);
  who += " of the last ";
  who += DurationText(static_cast<double>(h.spanNs) / 1000.0);
  who += " on CPU ";
  who += std::to_string(h.cpu);
  return who;
}

}  // namespace report
