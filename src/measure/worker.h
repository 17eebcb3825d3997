// A measurement on a thread of its own that can be asked to stop early: Begin starts it,
// Running says whether it goes on, End waits for it. What a watch and a tune share.
#pragma once

#include <atomic>

#include "platform/platform.h"

namespace measure {

class TWorker : public platform::TThread {
 public:
  // Starts the worker; throws the std::system_error that names the failed call.
  void Begin() {
    running_.store(true, std::memory_order_relaxed);
    try {
      Start();
    } catch (...) {
      running_.store(false, std::memory_order_relaxed);
      throw;
    }
    started_ = true;
  }
  // Safe from any thread; the worker ends what it is waiting for as soon as it can.
  void RequestStop() {
    stop_.store(true, std::memory_order_relaxed);
    OnStopRequested();
  }
  bool Running() const { return running_.load(std::memory_order_acquire); }
  // Waits for the worker to end; a derived class calls it in its destructor, before its
  // own members go.
  void End() {
    if (started_) WaitFor();
    started_ = false;
  }

 protected:
  bool StopRequested() const { return stop_.load(std::memory_order_relaxed); }
  // Called by RequestStop, on the requesting thread: ends a wait in progress.
  virtual void OnStopRequested() {}
  // The last thing the body does: what it measured is complete.
  void Finished() { running_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  bool started_ = false;
};

}  // namespace measure
