#include "analysis/kernel_trace.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "platform/kernel_tracer.h"
#include "platform/safe_text.h"

namespace report {
namespace {

// A whole number at text[at...], which must be the whole of [at, end) when end is given.
bool ParseInt(std::string_view text, std::int64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  std::size_t i = 0;
  const bool negative = text[0] == '-';
  if (negative) ++i;
  if (i == text.size()) return false;
  std::int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    if (v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = negative ? -v : v;
  return true;
}

bool ParseInt(std::string_view text, int* value) {
  std::int64_t v = 0;
  if (!ParseInt(text, &v) || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int>(v);
  return true;
}

// "key=value" among the space-separated fields of a payload without free text.
bool Field(std::string_view payload, std::string_view key, std::string_view* value) {
  std::size_t at = 0;
  while (at < payload.size()) {
    std::size_t end = payload.find(' ', at);
    if (end == std::string_view::npos) end = payload.size();
    const std::string_view token = payload.substr(at, end - at);
    if (token.size() > key.size() && token.substr(0, key.size()) == key && token[key.size()] == '=') {
      *value = token.substr(key.size() + 1);
      return true;
    }
    at = end + 1;
  }
  return false;
}

bool FieldInt(std::string_view payload, std::string_view key, std::int64_t* value) {
  std::string_view text;
  return Field(payload, key, &text) && ParseInt(text, value);
}

// "prev_comm=NAME prev_pid=1 prev_prio=120 prev_state=R+ ==> next_comm=NAME next_pid=2
// next_prio=120". A task's name is at most 15 bytes of anything, a space and "=" among
// them, so the fields around it are found by their whole shape, never by the first match.
bool ParseSwitch(std::string_view payload, TraceEvent* e) {
  constexpr std::string_view kPrev = "prev_comm=", kPid = " prev_pid=", kNext = " ==> next_comm=";
  if (payload.substr(0, kPrev.size()) != kPrev) return false;
  bool matched = false;
  for (std::size_t at = payload.find(kPid, kPrev.size()); at != std::string_view::npos && at <= kPrev.size() + 15;
       at = payload.find(kPid, at + 1)) {
    const std::size_t next = payload.find(kNext, at);
    if (next == std::string_view::npos) return false;
    const std::string_view fields = payload.substr(at + 1, next - at - 1);
    std::string_view pid, prio, state;
    // Exactly three fields, in this order.
    if (std::count(fields.begin(), fields.end(), ' ') != 2 || !Field(fields, "prev_pid", &pid) ||
        !Field(fields, "prev_prio", &prio) || !Field(fields, "prev_state", &state) ||
        fields.substr(0, 9) != "prev_pid=" || !ParseInt(pid, &e->prevPid) || !ParseInt(prio, &e->prevPrio)) {
      continue;
    }
    e->prevRunnable = state == "R" || state == "R+";
    e->prevComm = platform::SafeText(std::string(payload.substr(kPrev.size(), at - kPrev.size())));
    matched = true;
    break;
  }
  if (!matched) return false;
  // The next task's fields are the last two, after its name.
  const std::size_t prio = payload.rfind(" next_prio=");
  if (prio == std::string_view::npos) return false;
  const std::size_t pid = payload.rfind(" next_pid=", prio);
  if (pid == std::string_view::npos) return false;
  int ignored = 0;
  return ParseInt(payload.substr(prio + 11), &ignored) && ParseInt(payload.substr(pid + 10, prio - pid - 10), &e->nextPid);
}

// "comm=NAME pid=1 prio=120 target_cpu=000": the last three fields, after the name.
bool ParseWaking(std::string_view payload, TraceEvent* e) {
  const std::size_t target = payload.rfind(" target_cpu=");
  if (target == std::string_view::npos) return false;
  const std::size_t prio = payload.rfind(" prio=", target);
  if (prio == std::string_view::npos) return false;
  const std::size_t pid = payload.rfind(" pid=", prio);
  if (pid == std::string_view::npos) return false;
  return ParseInt(payload.substr(pid + 5, prio - pid - 5), &e->pid);
}

bool ParseTimer(std::string_view payload, TraceEvent* e) {
  std::string_view timer, function;
  if (!Field(payload, "hrtimer", &timer) || !Field(payload, "function", &function)) return false;
  e->timer = std::string(timer);
  // Only the timers that wake a waiting thread: a sleep's, poll's, a futex's (all
  // hrtimer_wakeup) and a timerfd's. The kernel arms others while the thread is current
  // (the tick, a deadline server's), which are not its wait.
  e->wakesThread = function == "hrtimer_wakeup" || function == "timerfd_tmrproc";
  if (e->kind == TraceEvent::Kind::TimerStart) {
    return FieldInt(payload, "expires", &e->hardNs) && FieldInt(payload, "softexpires", &e->softNs);
  }
  return FieldInt(payload, "now", &e->nowNs);
}

// The fixed fields from the one reader of a line; the payload by its event.
bool ParseLine(std::string_view line, TraceEvent* e) {
  static constexpr TraceEvent::Kind kKinds[] = {TraceEvent::Kind::Switch, TraceEvent::Kind::Waking,
                                                TraceEvent::Kind::TimerStart, TraceEvent::Kind::TimerExpire};
  platform::TraceLineFields fields;
  if (!platform::ReadTraceLine(line, &fields)) return false;
  e->kind = kKinds[fields.event];
  e->tsNs = fields.tsNs;
  e->cpu = fields.cpu;
  const std::string_view payload = line.substr(fields.payloadAt);
  switch (e->kind) {
    case TraceEvent::Kind::Switch: return ParseSwitch(payload, e);
    case TraceEvent::Kind::Waking: return ParseWaking(payload, e);
    default: return ParseTimer(payload, e);
  }
}

}  // namespace

std::vector<TraceEvent> ParseTrace(const std::string& text) {
  std::vector<TraceEvent> events;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    TraceEvent e;
    if (ParseLine(line, &e)) events.push_back(std::move(e));
  }
  // The kernel merges its CPUs' buffers by time, but an event reserved before another and
  // written after it can come out of order: the split walks them in time order.
  std::stable_sort(events.begin(), events.end(), [](const TraceEvent& a, const TraceEvent& b) { return a.tsNs < b.tsNs; });
  return events;
}

const char* TracePartName(TracePart part) {
  switch (part) {
    case TracePart::WayIn: return "way in";
    case TracePart::SlackUsed: return "slack used";
    case TracePart::TimerLate: return "timer late";
    case TracePart::InterruptToWakeUp: return "interrupt to wake-up";
    case TracePart::WakeUpToSwitchIn: return "wake-up to switch-in";
    case TracePart::SwitchInToReturn: return "switch-in to return";
  }
  return "";
}

const char* TracePartKey(TracePart part) {
  switch (part) {
    case TracePart::WayIn: return "way_in";
    case TracePart::SlackUsed: return "slack_used";
    case TracePart::TimerLate: return "timer_late";
    case TracePart::InterruptToWakeUp: return "interrupt_to_wake_up";
    case TracePart::WakeUpToSwitchIn: return "wake_up_to_switch_in";
    case TracePart::SwitchInToReturn: return "switch_in_to_return";
  }
  return "";
}

TracedSplit SplitSample(const std::vector<TraceEvent>& events, int tid, std::int64_t beginNs, std::int64_t endNs,
                        std::int64_t requestedNs) {
  TracedSplit split;
  // A printed time is the true one less under a microsecond.
  auto byTime = [](const TraceEvent& e, std::int64_t t) { return e.tsNs < t; };
  const auto first = std::lower_bound(events.begin(), events.end(), beginNs - 1000, byTime);
  const auto last = std::lower_bound(first, events.end(), endNs + 1, byTime);
  // The last timer the thread armed within the sample, and its firing.
  auto start = last;
  for (auto it = first; it != last; ++it) {
    if (it->kind == TraceEvent::Kind::TimerStart && it->wakesThread) start = it;
  }
  if (start == last) return split;
  auto find = [last](auto from, auto pred) { return std::find_if(from, last, pred); };
  const auto expire = find(start + 1, [&](const TraceEvent& e) {
    return e.kind == TraceEvent::Kind::TimerExpire && e.timer == start->timer;
  });
  if (expire == last) return split;
  const auto waking = find(expire + 1, [&](const TraceEvent& e) { return e.kind == TraceEvent::Kind::Waking && e.pid == tid; });
  if (waking == last) return split;
  const auto in = find(waking + 1, [&](const TraceEvent& e) { return e.kind == TraceEvent::Kind::Switch && e.nextPid == tid; });
  if (in == last) return split;
  split.found = true;
  if (endNs < beginNs + requestedNs) return split;  // early: nothing to split
  // Consecutive instants, each at least the one before and at most the end.
  const std::int64_t marks[kTracePartCount + 1] = {beginNs + requestedNs,
                                                   start->softNs,
                                                   std::min(expire->nowNs, start->hardNs),
                                                   expire->nowNs,
                                                   waking->tsNs,
                                                   in->tsNs,
                                                   endNs};
  std::int64_t previous = marks[0];
  for (int k = 1; k <= kTracePartCount; ++k) {
    const std::int64_t at = std::min(std::max(previous, marks[k]), endNs);
    split.us[static_cast<std::size_t>(k - 1)] = (at - previous) / 1000.0;
    previous = at;
  }
  double longest = 0;
  auto held = [&](const TraceEvent& switchIn, double us) {
    if (switchIn.prevPid == 0) return;  // the idle task: the CPU's way out of idle, not a wait behind anyone
    split.runQueueUs += us;
    if (us >= longest) {
      longest = us;
      split.holder = switchIn.prevComm;
      split.holderPid = switchIn.prevPid;
      split.holderPrio = switchIn.prevPrio;
    }
  };
  held(*in, split.Part(TracePart::WakeUpToSwitchIn));
  // Preempted after the switch-in, before the second reading: runnable until the next one.
  for (auto it = in + 1; it != last; ++it) {
    if (it->kind != TraceEvent::Kind::Switch || it->prevPid != tid || !it->prevRunnable || it->tsNs >= endNs) continue;
    const auto back = find(it + 1, [&](const TraceEvent& e) { return e.kind == TraceEvent::Kind::Switch && e.nextPid == tid; });
    const std::int64_t until = back == last ? endNs : std::min(back->tsNs, endNs);
    if (back != last) held(*back, (until - it->tsNs) / 1000.0);
    if (back == last) break;
    it = back;
  }
  return split;
}

const char* TracedLargestKey(const TracedSplit& split, double overshootUs) {
  const double queue = split.runQueueUs, slack = split.Part(TracePart::SlackUsed);
  const double rest = overshootUs - queue - slack;
  if (queue >= slack && queue >= rest) return "run_queue_wait";
  if (slack >= rest) return "timer_slack";
  return "wake_up_path";
}

}  // namespace report
