// Picking a span of time out of tracefs's text: plain text work, kept apart from the
// tracer itself so that it is tested without one.
#include <cstdint>
#include <string>
#include <string_view>
#include <algorithm>
#include <utility>
#include <vector>

#include "platform/kernel_tracer.h"
#include "platform/safe_text.h"

namespace platform {
namespace {

// A whole number of digits, at most 18 of them (no sign, no overflow).
bool Digits(std::string_view text, std::int64_t* value) {
  if (text.empty() || text.size() > 18) return false;
  std::int64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

}  // namespace

bool ReadTraceLine(std::string_view line, TraceLineFields* fields) {
  static constexpr std::string_view kMarkers[] = {": sched_switch: ", ": sched_waking: ", ": hrtimer_start: ",
                                                  ": hrtimer_expire_entry: "};
  std::size_t at = std::string_view::npos;
  int event = -1;
  for (int k = 0; k < 4; ++k) {
    const std::size_t found = line.find(kMarkers[k]);
    if (found < at) {
      at = found;
      event = k;
    }
  }
  if (event < 0) return false;
  // The time: seconds, a point and six digits of microseconds.
  const std::size_t space = line.rfind(' ', at);
  if (space == std::string_view::npos) return false;
  const std::string_view stamp = line.substr(space + 1, at - space - 1);
  const std::size_t dot = stamp.find('.');
  std::int64_t seconds = 0, micros = 0, cpu = 0;
  if (dot == std::string_view::npos || stamp.size() - dot - 1 != 6 || !Digits(stamp.substr(0, dot), &seconds) ||
      !Digits(stamp.substr(dot + 1), &micros) || seconds > INT64_MAX / 1'000'000'000 - 1) {
    return false;
  }
  const std::size_t close = line.rfind(']', space);
  const std::size_t open = close == std::string_view::npos ? close : line.rfind('[', close);
  if (open == std::string_view::npos || !Digits(line.substr(open + 1, close - open - 1), &cpu) || cpu > INT32_MAX) {
    return false;
  }
  fields->event = event;
  fields->tsNs = seconds * 1'000'000'000 + micros * 1000;
  fields->cpu = static_cast<int>(cpu);
  fields->payloadAt = at + kMarkers[event].size();
  return true;
}

std::string TraceLinesBetween(const std::string& text, std::int64_t fromNs, std::int64_t toNs) {
  // Each line with its time: the kernel merges its CPUs' buffers by time, but an event
  // reserved before another and written after it can come out of order; kept in time order.
  std::vector<std::pair<std::int64_t, std::string>> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    TraceLineFields fields;
    // A task's name is its own choice of bytes: escaped as every outside text is.
    if (ReadTraceLine(line, &fields) && fields.tsNs >= fromNs && fields.tsNs <= toNs) {
      lines.emplace_back(fields.tsNs, SafeText(std::string(line)));
    }
  }
  std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string kept;
  for (const auto& [ns, line] : lines) kept += line + "\n";
  return kept;
}

}  // namespace platform
