// Picking a span of time out of tracefs's text: plain text work, kept apart from the
// tracer itself so that it is tested without one.
#include <cstdint>
#include <string>

#include "platform/kernel_tracer.h"
#include "platform/safe_text.h"

namespace platform {

std::string TraceLinesBetween(const std::string& text, std::int64_t fromNs, std::int64_t toNs) {
  std::string kept;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // The timestamp follows the CPU's "[NNN]" and the flags: "SECONDS.MICROS:".
    const std::size_t cpu = line.find("] ");
    if (cpu == std::string::npos) continue;
    std::size_t colon = line.find(": ", cpu);
    if (colon == std::string::npos) continue;
    std::size_t start = line.rfind(' ', colon);
    if (start == std::string::npos || start < cpu) continue;
    const std::string stamp = line.substr(start + 1, colon - start - 1);
    const std::size_t dot = stamp.find('.');
    if (dot == std::string::npos || dot == 0 || stamp.size() - dot - 1 != 6 ||
        stamp.find_first_not_of("0123456789.") != std::string::npos) {
      continue;
    }
    const std::int64_t ns = std::stoll(stamp.substr(0, dot)) * 1'000'000'000 + std::stoll(stamp.substr(dot + 1)) * 1000;
    // A task's name is its own choice of bytes: escaped as every outside text is.
    if (ns >= fromNs && ns <= toNs) kept += SafeText(line) + "\n";
  }
  return kept;
}

}  // namespace platform
