// Who held a CPU: every thread's time on a CPU, from /proc/PID/task/TID/schedstat, and its
// last CPU, name and scheduling from .../stat; the thread that ran most on a CPU between
// two looks held it. Files any user may read; one look reads them all, so it is taken only
// after a sample whose run-queue wait was long, and never inside the timed interval.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <unordered_map>

#include "platform/probe.h"

namespace platform {

class TCpuHolders {
 public:
  // procRoot: /proc, or a folder laid out as it is (for tests); selfTid: the thread that is
  // waiting, never its own holder.
  TCpuHolders(std::string procRoot, int selfTid) : procRoot_(std::move(procRoot)), selfTid_(selfTid) {}
  // Every thread's time so far, at nowNs: what the next Holder counts from. False if the
  // threads cannot be listed.
  bool Look(std::int64_t nowNs);
  // The thread other than selfTid whose last CPU is cpu and that ran most since the
  // previous look (a thread that is new since then counts from its start); then looks
  // again. False, and *holder untouched, if there was no previous look or no such thread.
  bool Holder(int cpu, std::int64_t nowNs, CpuHolder* holder);

 private:
  struct Thread {
    int pid = 0;
    std::int64_t runNs = 0;
  };
  std::string procRoot_;
  int selfTid_;
  bool looked_ = false;
  std::int64_t lookedAtNs_ = 0;
  std::unordered_map<int, Thread> threads_;  // by tid, at the last look
};

// One thread's stat line, parsed: false if it is not one.
bool ParseThreadStat(const std::string& line, CpuHolder* out);

}  // namespace platform
