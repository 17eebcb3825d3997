#include "platform/system_info.h"

#include "platform/safe_text.h"

namespace platform {

std::string SettingValue(const std::vector<Setting>& settings, const std::string& key) {
  for (const Setting& item : settings) {
    if (item.key == key) return item.value;
  }
  return {};
}

std::string WindowsName(unsigned major, unsigned minor, unsigned build) {
  const std::string version = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build);
  // The name as a pointer: GCC 12 warns falsely (-Wrestrict) when a string is assigned
  // one of these literals.
  const char* name = nullptr;
  if (major == 10 && minor == 0) {
    name = build >= 22000 ? "Windows 11" : "Windows 10";
  } else if (major == 6 && minor == 3) {
    name = "Windows 8.1";
  } else if (major == 6 && minor == 2) {
    name = "Windows 8";
  } else if (major == 6 && minor == 1) {
    name = "Windows 7";
  } else {
    return "Windows " + version;
  }
  return std::string(name) + " (" + version + ")";
}

std::string TimerResolutionText(std::uint32_t units) { return FixedText(units / 10'000.0, 4) + " ms"; }

}  // namespace platform
