// Windows: the process's power-throttling controls, set in one call.
#pragma once

namespace platform {

// With control true, execution speed and the timer resolution are both controlled and off
// (full speed; timer requests kept when the process's windows are hidden); with control
// false, both are handed back to the system. A call sets the whole state, so both go in
// the one call; a system that knows only execution speed (Windows 10 before 11) refuses
// the pair, and is then given execution speed alone. Returns whether what the system
// reads back (GetProcessInformation, where it has it) holds what was set, or, where it
// cannot be read back, whether the call succeeded; false where there is no such setting.
bool ControlPowerThrottling(bool control);

}  // namespace platform
