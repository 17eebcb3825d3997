// Settings that may change how promptly a thread wakes, tried one at a time by tune: each
// is applied to the calling thread (where the system has no form for one thread, to the
// process) and undone afterwards, leaving the thread, the process and the system as they
// were. Ways to wait are not among them: tune tries those as wait methods.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform {

struct TuningSetting {
  std::string name;       // "slack-1ns": the name tune shows and takes
  std::string what;       // "timer slack of 1 ns"
  std::string needs;      // the privilege or file it needs; "" for none
  std::string permanent;  // how to keep it: the unit setting, the call or the boot option
  // Known before trying: why this system cannot have it ("" if it may be tried).
  std::string notTried;
};

class TTuning {
 public:
  virtual ~TTuning() = default;
  // This system's settings, in a fixed order.
  virtual std::vector<TuningSetting> Settings() = 0;
  // Applies one on the calling thread: "" if it took, otherwise why not (the privilege or
  // file it needs, as the system refused it); a refused setting changes nothing.
  virtual std::string Apply(const std::string& name) = 0;
  // Undoes what Apply did for that name, on the same thread.
  virtual void Undo(const std::string& name) = 0;
  // From now on the setting that pins the thread ("pin-cpu") pins it to this CPU, not to
  // the one it runs on, and Settings says so; false where this system has no such setting.
  virtual bool PinTo(int /*cpu*/) { return false; }
};

std::unique_ptr<TTuning> CreateTuning();

// What the settings touch, as the calling thread has it now, as one line (scheduling
// policy and priority, nice, timer slack, CPU affinity; Windows: priority class and thread
// priority): equal before and after a tune.
std::string TuningStateText();

// What the settings touch that is the whole system's, which any process may change while
// a tune runs: the PM QoS CPU latency in force and who holds /dev/cpu_dma_latency open
// (Windows: the timer resolution), as one line.
std::string SystemTuningStateText();

}  // namespace platform
