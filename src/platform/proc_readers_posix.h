// The files of /proc and /sys that the POSIX probe reads (probe_posix.cpp): those it reads
// around every sample, each opened once and re-read whole with pread, nothing allocated per
// reading; and those it reads once, when it opens. The text they hold is parsed by the
// functions probe.h declares, defined here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/probe.h"

namespace platform {

// What cannot be used and the system's word for why: "/proc/loadavg: Permission denied".
std::string Why(const char* what, int error);

// The whole of a small proc or sysfs file into buffer, from its start; its length, or -1.
long ReadWhole(int fd, char* buffer, std::size_t size);

// A whole number at the start of text (after blanks); -1 if there is none.
std::int64_t LeadingNumber(const char* text, const char* end);

// The number a small sysfs file holds, read again from its start; -1 where it cannot be.
std::int64_t ReadNumberFile(int fd);

// A table with a column per online CPU (/proc/interrupts, /proc/softirqs): the sum of one
// CPU's column over the rows that have a count for every CPU.
class TCpuColumns {
 public:
  TCpuColumns() = default;
  TCpuColumns(const TCpuColumns&) = delete;
  TCpuColumns& operator=(const TCpuColumns&) = delete;
  ~TCpuColumns();
  // "" once open, else why not. row: a row whose count Total gives apart as well ("LOC"),
  // or nullptr.
  std::string Open(const char* path, const char* row = nullptr);
  // -1 where the CPU has no column or the file cannot be read; *rowCount (if asked for) the
  // named row's count, -1 where the table has no such row.
  std::int64_t Total(int cpu, std::int64_t* rowCount = nullptr);

 private:
  int fd_ = -1;
  std::vector<char> buffer_;
  std::vector<int> columnOfCpu_;
  int columns_ = 0;
  std::string row_;
};

// A small text file's first line (/proc/cmdline, /sys/devices/system/cpu/possible).
std::string FirstLine(const std::string& path);

// This kernel's skew of its ticks (TickSkewPerCpuNs), from /proc and /sys below root.
std::int64_t ThisKernelsTickSkewNs(const std::string& root, std::int64_t periodNs);

// The cgroup v1 cpuacct hierarchy's per-CPU usage of its root, which every task is charged
// to: "" where the system has none mounted at its root. below: where /proc and /sys are.
std::string CpuacctUsagePath(const std::string& below);

}  // namespace platform
