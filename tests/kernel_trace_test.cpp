// The exact split from the kernel's trace: tracefs text as the kernel prints it, task
// names that try to pass for fields, and samples split into parts with fixed expected
// values worked out by hand from the events' times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "report/kernel_trace.h"

namespace {

using report::ParseTrace;
using report::SplitSample;
using report::TraceEvent;
using report::TracePart;

constexpr int kTid = 100;

// One line as tracefs prints it: the running task's name and pid, the CPU, flags, time.
std::string Line(const std::string& task, int pid, int cpu, const char* stamp, const std::string& event) {
  char head[96];
  std::snprintf(head, sizeof head, "%16s-%-7d [%03d] d..2. %s: ", task.c_str(), pid, cpu, stamp);
  return head + event + "\n";
}

std::string Switch(const std::string& prevComm, int prevPid, int prevPrio, const char* state, int nextPid) {
  return "sched_switch: prev_comm=" + prevComm + " prev_pid=" + std::to_string(prevPid) + " prev_prio=" +
         std::to_string(prevPrio) + " prev_state=" + state + " ==> next_comm=napwatch-cli next_pid=" +
         std::to_string(nextPid) + " next_prio=120";
}

std::string Waking(int pid) {
  return "sched_waking: comm=napwatch-cli pid=" + std::to_string(pid) + " prio=120 target_cpu=000";
}

std::string Start(const char* timer, const char* function, long long hard, long long soft) {
  return std::string("hrtimer_start: hrtimer=") + timer + " function=" + function + " expires=" + std::to_string(hard) +
         " softexpires=" + std::to_string(soft) + " mode=REL was_armed=0";
}

std::string Expire(const char* timer, const char* function, long long now) {
  return std::string("hrtimer_expire_entry: hrtimer=") + timer + " function=" + function + " now=" + std::to_string(now);
}

constexpr long long kS = 1'000'000'000;

// Sample 1, begun at 1000 s, asked 1 ms: armed 2 us in, fired 30 us into its 50 us slack,
// woken 3 us later, ran 100 us later after "hog x", preempted after 20 us by a real-time
// task for 200 us, back 10 us before its second reading: 365 us late in all.
// Sample 2, begun at 1000.010 s, asked 2 ms: its whole slack used, the timer 30.5 us late,
// woken 1.5 us later on an idle CPU that ran it 10 us later, 2 us to return: 95 us late.
std::string Fixture() {
  std::string t = "# tracer: nop\n#\n# entries-in-buffer/entries-written: 14/14   #P:2\n";
  t += Line("napwatch-cli", kTid, 0, "1000.000002", Start("ffff01", "hrtimer_wakeup", 1000 * kS + 1'052'000, 1000 * kS + 1'002'000));
  // The kernel arms a timer of its own while the thread is current: not its wait.
  t += Line("napwatch-cli", kTid, 0, "1000.000003", Start("ffff99", "dl_task_timer", 1000 * kS + 1'040'000, 1000 * kS + 1'040'000));
  t += Line("napwatch-cli", kTid, 0, "1000.000004", Switch("napwatch-cli", kTid, 120, "S", 0));
  t += Line("<idle>", 0, 0, "1000.001032", Expire("ffff99", "dl_task_timer", 1000 * kS + 1'031'000));
  t += Line("<idle>", 0, 0, "1000.001032", Expire("ffff01", "hrtimer_wakeup", 1000 * kS + 1'032'000));
  t += Line("hog x", 4242, 0, "1000.001035", Waking(kTid));
  // A task name with a line break splits its line: neither half is an event.
  t += Line("hog\nx", 4242, 0, "1000.001036", Waking(kTid));
  t += Line("hog x", 4242, 0, "1000.001135", Switch("hog x", 4242, 120, "R", kTid));
  t += Line("napwatch-cli", kTid, 0, "1000.001155", Switch("napwatch-cli", kTid, 120, "R+", 77));
  t += Line("fifo", 77, 0, "1000.001355", Switch("fifo", 77, 9, "S", kTid));
  // Sample 2.
  t += Line("napwatch-cli", kTid, 1, "1000.010001", Start("ffff02", "hrtimer_wakeup", 1000 * kS + 12'051'000, 1000 * kS + 12'001'000));
  t += Line("<idle>", 0, 1, "1000.012081", Expire("ffff02", "hrtimer_wakeup", 1000 * kS + 12'081'500));
  t += Line("<idle>", 0, 1, "1000.012083", Waking(kTid));
  t += Line("<idle>", 0, 1, "1000.012093", Switch("swapper/1", 0, 120, "R", kTid));
  return t;
}

struct SplitCase {
  const char* name;
  long long beginNs, endNs, requestedNs;
  bool found;
  double parts[report::kTracePartCount];  // way in, slack used, timer late, irq to wake-up, wake-up to switch-in, switch-in to return
  double runQueueUs;
  const char* holder;
  int holderPid;
  const char* largest;
};

class SplitOfASample : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitOfASample, PartsAddUpToTheOvershootAndMatchTheEvents) {
  const SplitCase& c = GetParam();
  const std::vector<TraceEvent> events = ParseTrace(Fixture());
  const report::TracedSplit split = SplitSample(events, kTid, c.beginNs, c.endNs, c.requestedNs);
  ASSERT_EQ(split.found, c.found);
  if (!c.found) return;
  double sum = 0;
  for (int k = 0; k < report::kTracePartCount; ++k) {
    EXPECT_NEAR(split.Part(static_cast<TracePart>(k)), c.parts[k], 1e-6)
        << report::TracePartName(static_cast<TracePart>(k));
    sum += split.Part(static_cast<TracePart>(k));
  }
  const double overshootUs = std::max(0.0, (c.endNs - c.beginNs - c.requestedNs) / 1000.0);
  EXPECT_NEAR(sum, overshootUs, 1e-6);
  EXPECT_NEAR(split.runQueueUs, c.runQueueUs, 1e-6);
  EXPECT_EQ(split.holder, c.holder);
  EXPECT_EQ(split.holderPid, c.holderPid);
  EXPECT_STREQ(report::TracedLargestKey(split, overshootUs), c.largest);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, SplitOfASample,
    testing::Values(
        SplitCase{"BehindTwoTasks", 1000 * kS, 1000 * kS + 1'365'000, 1'000'000, true, {2, 30, 0, 3, 100, 230}, 300,
                  "fifo", 77, "run_queue_wait"},
        SplitCase{"TimerLateOnAnIdleCpu", 1000 * kS + 10'000'000, 1000 * kS + 12'095'000, 2'000'000, true,
                  {1, 50, 30.5, 1.5, 10, 2}, 0, "", -1, "timer_slack"},
        // A second reading before the time asked for (the wait cut short): found, nothing to split.
        SplitCase{"Early", 1000 * kS + 10'000'000, 1000 * kS + 12'095'000, 2'100'000, true, {0, 0, 0, 0, 0, 0}, 0, "",
                  -1, "run_queue_wait"},
        // No timer of its own in the sample (a spin): not found.
        SplitCase{"NoTimer", 1000 * kS + 5'000'000, 1000 * kS + 6'000'000, 1'000'000, false, {}, 0, "", -1, ""},
        // The sample ends before the wake-up was recorded (a buffer that lost it): not found.
        SplitCase{"WakeUpMissing", 1000 * kS, 1000 * kS + 1'033'000, 1'000'000, false, {}, 0, "", -1, ""}),
    [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

TEST(ParseTrace, TaskNamesThatLookLikeFieldsAreNamesAndControlBytesAreEscaped) {
  std::string text;
  // Names of 15 bytes built to pass for the fields around them.
  text += Line("a]: [7] 1.000000", 5, 1, "2000.000001", Switch("a prev_pid=1 pr", 4242, 120, "R", kTid));
  text += Line("x", 5, 1, "2000.000002", "sched_switch: prev_comm=b prev_pid=3 prev_prio=98 prev_state=S ==> "
                                           "next_comm=x next_pid=5 n next_pid=100 next_prio=120");
  text += Line("x", 5, 1, "2000.000003", "sched_waking: comm=c pid=9 prio=1 pid=100 prio=120 target_cpu=001");
  text += Line("x", 5, 1, "2000.000004", Switch("\x1b[2J\a", 6, 120, "S", kTid));
  // Lines that are no event of these kinds, or cut short.
  text += Line("x", 5, 1, "2000.000005", "sched_wakeup: comm=x pid=100 prio=120 target_cpu=001");
  text += Line("x", 5, 1, "2000.000006", "hrtimer_start: hrtimer=ffff function=hrtimer_wakeup expires=12");
  text += Line("x", 5, 1, "2000.00007", Waking(kTid));
  text += "sched_switch: prev_comm=x prev_pid=1\n\n";
  const std::vector<TraceEvent> events = ParseTrace(text);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].tsNs, 2000 * kS + 1000);
  EXPECT_EQ(events[0].cpu, 1);
  EXPECT_EQ(events[0].prevComm, "a prev_pid=1 pr");
  EXPECT_EQ(events[0].prevPid, 4242);
  EXPECT_TRUE(events[0].prevRunnable);
  EXPECT_EQ(events[0].nextPid, kTid);
  EXPECT_EQ(events[1].prevPid, 3);
  EXPECT_EQ(events[1].prevPrio, 98);
  EXPECT_FALSE(events[1].prevRunnable);
  EXPECT_EQ(events[1].nextPid, kTid);
  EXPECT_EQ(events[2].kind, TraceEvent::Kind::Waking);
  EXPECT_EQ(events[2].pid, kTid);
  EXPECT_EQ(events[3].prevComm, "\\x1B[2J\\x07");
}

}  // namespace
