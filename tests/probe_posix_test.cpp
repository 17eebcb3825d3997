// The POSIX probe on scripted files laid out as /proc and /sys are, with its two clocks (the
// counter and the thread's CPU time) scripted in place of the platform's: each field of a
// sample's evidence is the difference its files and clocks were made to show.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/probe.h"
#include "platform/proc_readers_posix.h"

namespace {

// The readings the probe's clocks give, in order; a read beyond them fails the test.
struct ScriptedClocks {
  std::vector<std::int64_t> counter;  // ticks of 100 ns
  std::vector<std::int64_t> cpuNs;    // the thread's CPU time
  std::size_t counterReads = 0, cpuReads = 0;
};
ScriptedClocks gClocks;

std::int64_t Next(const std::vector<std::int64_t>& readings, std::size_t* at, const char* clock) {
  if (*at >= readings.size()) {
    ADD_FAILURE() << "the probe read " << clock << " more often than scripted";
    return readings.empty() ? 0 : readings.back();
  }
  return readings[(*at)++];
}

}  // namespace

namespace platform {

bool QueryPerformanceCounter(std::int64_t* count) {
  *count = Next(gClocks.counter, &gClocks.counterReads, "the counter");
  return true;
}

std::int64_t ThreadCpuTimeNs() { return Next(gClocks.cpuNs, &gClocks.cpuReads, "the thread's CPU time"); }

}  // namespace platform

namespace {

namespace fs = std::filesystem;

// A stat line as the kernel writes it, with the last CPU (field 39) set.
std::string StatLine(int tid, const std::string& name, int cpu) {
  std::string line = std::to_string(tid) + " (" + name + ") R";
  for (int field = 4; field <= 52; ++field) line += " " + std::to_string(field == 39 ? cpu : field == 19 ? 0 : field);
  return line + "\n";
}

// What the files say of the thread's CPU at one instant; every other CPU's columns hold
// counts that never change.
struct CpuCounts {
  long long deviceIrqs, localTimerIrqs, reschedIrqs;
  long long timerSoftirqs, netSoftirqs, schedSoftirqs;
  long long cpuacctNs;
  std::vector<long long> idleUsage;  // POLL, C1, C6
};

class ScriptedProbe : public testing::Test {
 protected:
  void SetUp() override {
    // A name of this run's own: another run of the tests on the machine must not share it.
    root_ = fs::temp_directory_path() / ("napwatch-probe-" + std::to_string(std::random_device()()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // Kept on one CPU, so that the probe reads that CPU's columns before and after.
    cpu_ = sched_getcpu();
    ASSERT_GE(cpu_, 0);
    ASSERT_EQ(sched_getaffinity(0, sizeof saved_, &saved_), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu_, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    cpus_ = std::max<int>(static_cast<int>(sysconf(_SC_NPROCESSORS_CONF)), cpu_ + 1);
    gClocks = ScriptedClocks{};

    Write("proc/cmdline", "quiet\n");
    Write("sys/devices/system/cpu/possible", "0-" + std::to_string(cpus_ - 1) + "\n");
    Write("proc/self/mountinfo",
          "25 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
          "34 25 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid - cgroup cgroup rw,cpu,cpuacct\n");
    const char* names[] = {"POLL", "C1", "C6"};
    const int latencyUs[] = {0, 2, 170};
    for (int cpu = 0; cpu < cpus_; ++cpu) {
      for (int k = 0; k < 3; ++k) {
        const std::string state = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpuidle/state" + std::to_string(k);
        Write(state + "/name", std::string(names[k]) + "\n");
        Write(state + "/latency", std::to_string(latencyUs[k]) + "\n");
      }
    }
    Counts({40, 1000, 5, 500, 10, 20, 50'000'000, {10, 20, 30}});
    Write("proc/thread-self/schedstat", "10 1000 5\n");
    Write("proc/loadavg", "0.00 0.00 0.00 1/98 7\n");
  }

  void TearDown() override {
    sched_setaffinity(0, sizeof saved_, &saved_);
    fs::remove_all(root_);
  }

  // Rewritten in place: the probe keeps its files open and reads them again.
  void Write(const std::string& path, const std::string& text) {
    fs::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path, std::ios::trunc) << text;
  }

  // The thread's CPU's counts in /proc/interrupts, /proc/softirqs, the cpuacct usage and
  // the idle states' usage.
  void Counts(const CpuCounts& c) {
    auto row = [this](const std::string& label, long long count, const std::string& tail) {
      std::string line = label;
      for (int cpu = 0; cpu < cpus_; ++cpu) line += "  " + std::to_string(cpu == cpu_ ? count : 7);
      return line + tail + "\n";
    };
    std::string header;
    for (int cpu = 0; cpu < cpus_; ++cpu) header += "       CPU" + std::to_string(cpu);
    Write("proc/interrupts", header + "\n" + row("  0:", c.deviceIrqs, "   IO-APIC   2-edge      timer") +
                                 row("LOC:", c.localTimerIrqs, "   Local timer interrupts") +
                                 row("RES:", c.reschedIrqs, "   Rescheduling interrupts") + "ERR:          0\n");
    Write("proc/softirqs", header + "\n" + row("          HI:", 0, "") + row("       TIMER:", c.timerSoftirqs, "") +
                               row("      NET_RX:", c.netSoftirqs, "") + row("       SCHED:", c.schedSoftirqs, ""));
    std::string usage;
    for (int cpu = 0; cpu < cpus_; ++cpu) usage += std::to_string(cpu == cpu_ ? c.cpuacctNs : 123'456'789) + " ";
    Write("sys/fs/cgroup/cpu,cpuacct/cpuacct.usage_percpu", usage + "\n");
    for (int cpu = 0; cpu < cpus_; ++cpu) {
      for (int k = 0; k < 3; ++k) {
        Write("sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpuidle/state" + std::to_string(k) + "/usage",
              std::to_string(cpu == cpu_ ? c.idleUsage[static_cast<std::size_t>(k)] : 99) + "\n");
      }
    }
  }

  void Thread(int pid, int tid, const std::string& name, int cpu, long long runNs) {
    const std::string folder = "proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    Write(folder + "/stat", StatLine(tid, name, cpu));
    Write(folder + "/schedstat", std::to_string(runNs) + " 5000 7\n");
  }

  std::unique_ptr<platform::TProbe> OpenProbe() {
    auto probe = platform::CreateProbeBelow(root_.string());
    probe->Open();
    return probe;
  }

  fs::path root_;
  int cpu_ = -1, cpus_ = 0;
  cpu_set_t saved_{};
};

// Every count is the difference of its file around the sample, on the thread's CPU alone;
// the CPU time of others is the CPU's usage less the thread's own; after a long run-queue
// wait, the thread that ran most on the CPU is named.
TEST_F(ScriptedProbe, EachFieldIsTheDifferenceOfItsFilesAroundTheSample) {
  Thread(42, 43, "stress-ng", cpu_, 1'000'000);
  Thread(77, 77, "elsewhere", cpu_ + 1, 0);
  // Open, Before's and After's run-queue readings, then the look for the holder's two.
  gClocks.counter = {1'000'000, 1'000'500, 1'010'700, 1'010'800, 1'010'900};
  gClocks.cpuNs = {5'000'000, 6'000'000, 6'150'000};
  auto probe = OpenProbe();
  for (const platform::ProbeSource& source : probe->Sources()) {
    if (source.name != "tick times" && source.name != "timer resolution") {
      EXPECT_EQ(source.absentWhy, "") << source.name;
    }
  }
  EXPECT_EQ(probe->IdleStateNames(), (std::vector<std::string>{"POLL", "C1", "C6"}));
  Write("proc/thread-self/schedstat", "100000 2000000 10\n");
  probe->Before();
  Counts({41, 1003, 7, 502, 11, 24, 50'900'000, {11, 25, 30}});
  Write("proc/thread-self/schedstat", "900000 2600000 12\n");
  Write("proc/loadavg", "1.00 0.50 0.25 4/321 4567\n");
  Thread(42, 43, "stress-ng", cpu_, 3'500'000);
  Thread(77, 77, "elsewhere", cpu_ + 1, 9'000'000);
  platform::SampleEvidence e;
  probe->After(&e, 1'000'503, 1'010'690);
  EXPECT_EQ(e.runQueueWaitNs, 600'000);
  EXPECT_EQ(e.outsideNs, (3 + 10 + 2) * 100);
  EXPECT_EQ(e.othersRunnable, 3);
  EXPECT_EQ(e.othersRanNs, 900'000 - 150'000);
  EXPECT_EQ(e.cpuBefore, cpu_);
  EXPECT_EQ(e.cpuAfter, cpu_);
  EXPECT_EQ(e.interrupts, 1 + 3 + 2);
  EXPECT_EQ(e.timerInterrupts, 3);
  EXPECT_EQ(e.softirqs, 2 + 1 + 4);
  EXPECT_EQ(e.idleState, 1);
  EXPECT_EQ(e.idleExitLatencyUs, 2);
  EXPECT_EQ(e.holder.pid, 42);
  EXPECT_EQ(e.holder.tid, 43);
  EXPECT_STREQ(e.holder.name, "stress-ng");
  EXPECT_EQ(e.holder.cpu, cpu_);
  EXPECT_EQ(e.holder.ranNs, 2'500'000);
  EXPECT_EQ(e.holder.spanNs, (1'010'800 - 1'000'000) * 100);
  EXPECT_EQ(gClocks.counterReads, 5u);
  EXPECT_EQ(gClocks.cpuReads, 3u);
}

// The window that may hold run-queue wait outside the sample: from the run-queue reading
// before it to its first counter reading, and from its second to the run-queue reading
// after it, each side one tick more for the truncation of the counter's readings. And the
// tasks runnable besides the measuring thread, which loadavg counts among them.
struct WindowCase {
  const char* name;
  const char* schedstatAfter;
  const char* loadavgAfter;
  std::int64_t runQueueReadBefore, begin, end, runQueueReadAfter;  // counter ticks
  std::int64_t runQueueWaitNs, outsideNs, othersRunnable;
};

void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.name; }

class Window : public ScriptedProbe, public testing::WithParamInterface<WindowCase> {};

TEST_P(Window, BoundsTheRunQueueWaitOutsideTheSampleAndCountsTheOthersRunnable) {
  const WindowCase& c = GetParam();
  // Two returns to the CPU between the run-queue readings (5 to 7): a preemption may lie
  // in the window, whatever the thread's switches.
  gClocks.counter = {1'000, c.runQueueReadBefore, c.runQueueReadAfter};
  gClocks.cpuNs = {1'000, 2'000, 3'000};
  auto probe = OpenProbe();
  probe->Before();
  Write("proc/thread-self/schedstat", c.schedstatAfter);
  Write("proc/loadavg", c.loadavgAfter);
  platform::SampleEvidence e;
  probe->After(&e, c.begin, c.end);
  EXPECT_EQ(e.runQueueWaitNs, c.runQueueWaitNs);
  EXPECT_EQ(e.outsideNs, c.outsideNs);
  EXPECT_EQ(e.othersRunnable, c.othersRunnable);
  EXPECT_EQ(gClocks.counterReads, 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Window,
    testing::Values(
        WindowCase{"ReadingsOnTheRunQueueReadingsOwnTicksLeaveTheirTruncation", "20 1400 7\n", "0.00 0.00 0.00 1/98 7\n",
                   2'000, 2'000, 3'000, 3'000, 400, 200, 0},
        WindowCase{"ThreeTicksBeforeAndTenAfter", "20 1400 7\n", "2.10 1.00 0.50 3/321 4567\n", 2'000, 2'003, 3'003,
                   3'013, 400, 1'500, 2},
        WindowCase{"NoWaitCountedStillHasItsWindow", "20 1000 7\n", "0.00 0.00 0.00 2/98 7\n", 2'000, 2'001, 3'000,
                   3'001, 0, 400, 1},
        WindowCase{"ALoadavgWithoutACountOfRunnableTasks", "20 1400 7\n", "0.00 0.00 0.00 x/98 7\n", 2'000, 2'000,
                   3'000, 3'000, 400, 200, -1},
        WindowCase{"ARunQueueWaitNotReadAfterHasNoWindow", "", "0.00 0.00 0.00 2/98 7\n", 2'000, 2'000, 3'000, 3'000,
                   -1, -1, 1}),
    [](const testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

}  // namespace

// A probe on each CPU opens at once: each finds the cpuacct hierarchy from the mount table
// without the other's parse getting in its way.
TEST(CpuacctUsagePath, IsFoundByThreadsThatReadTheMountTableAtOnce) {
  const fs::path root = fs::temp_directory_path() / ("napwatch-mountinfo-" + std::to_string(getpid()));
  fs::create_directories(root / "proc/self");
  {
    std::ofstream mounts(root / "proc/self/mountinfo");
    for (int k = 0; k < 40; ++k) {
      mounts << 30 + k << " 25 0:" << k << " / /sys/fs/cgroup/g" << k
             << " rw,nosuid - cgroup cgroup rw,nosuid,nodev,noexec,relatime,memory,pids,blkio\n";
    }
    mounts << "99 25 0:99 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid - cgroup cgroup rw,nosuid,nodev,cpu,cpuacct\n";
  }
  const std::string expected = root.string() + "/sys/fs/cgroup/cpu,cpuacct/cpuacct.usage_percpu";
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        if (platform::CpuacctUsagePath(root.string()) != expected) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  fs::remove_all(root);
  EXPECT_EQ(wrong.load(), 0);
}
