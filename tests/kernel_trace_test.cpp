// The exact split from the kernel's trace: tracefs text as the kernel prints it, task
// names that try to pass for fields, and samples split into parts with fixed expected
// values worked out by hand from the events' times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/explain.h"
#include "analysis/kernel_trace.h"
#include "render/explanation_text.h"
#include "document/evidence_json.h"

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
  std::string t = "# tracer: nop\n#\n# entries-in-buffer/entries-written: 30/30   #P:2\n";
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
  // Sample 3, begun at 1000.020 s, asked 1 ms: 10 us of slack used, woken 1 us later, run
  // 100 us later after "hog x"; then blocked 50 us (not waiting for the CPU), then
  // preempted by "fifo" for 20 us, back 10 us before its second reading: 212 us late.
  t += Line("napwatch-cli", kTid, 0, "1000.020001", Start("ffff03", "hrtimer_wakeup", 1000 * kS + 21'051'000, 1000 * kS + 21'001'000));
  t += Line("<idle>", 0, 0, "1000.021011", Expire("ffff03", "hrtimer_wakeup", 1000 * kS + 21'011'000));
  t += Line("hog x", 4242, 0, "1000.021012", Waking(kTid));
  t += Line("hog x", 4242, 0, "1000.021112", Switch("hog x", 4242, 120, "R", kTid));
  t += Line("napwatch-cli", kTid, 0, "1000.021122", Switch("napwatch-cli", kTid, 120, "D", 55));
  t += Line("fifo", 77, 0, "1000.021172", Switch("fifo", 77, 9, "S", kTid));
  t += Line("napwatch-cli", kTid, 0, "1000.021182", Switch("napwatch-cli", kTid, 120, "R+", 77));
  t += Line("fifo", 77, 0, "1000.021202", Switch("fifo", 77, 9, "S", kTid));
  // Sample 4, begun at 1000.0300005 s, asked 1 ms, on a timerfd (no slack): armed within the
  // microsecond the trace prints as 1000.030000, fired 0.5 us late, run 8 us after its
  // wake-up on an idle CPU: 12 us late.
  t += Line("napwatch-cli", kTid, 1, "1000.030000", Start("ffff04", "timerfd_tmrproc", 1000 * kS + 31'001'000, 1000 * kS + 31'001'000));
  t += Line("<idle>", 0, 1, "1000.031001", Expire("ffff04", "timerfd_tmrproc", 1000 * kS + 31'001'500));
  t += Line("<idle>", 0, 1, "1000.031002", Waking(kTid));
  t += Line("<idle>", 0, 1, "1000.031010", Switch("swapper/1", 0, 120, "R", kTid));
  // Sample 5, begun at 1000.040 s, asked 1 ms: the firing, the wake-up and the switch-in all
  // printed in the same microsecond, and the second reading 400 ns before the timer's own
  // time of firing: no part goes past the second reading.
  t += Line("napwatch-cli", kTid, 0, "1000.040001", Start("ffff05", "hrtimer_wakeup", 1000 * kS + 41'051'000, 1000 * kS + 41'001'000));
  t += Line("<idle>", 0, 0, "1000.041020", Expire("ffff05", "hrtimer_wakeup", 1000 * kS + 41'020'900));
  t += Line("<idle>", 0, 0, "1000.041020", Waking(kTid));
  t += Line("<idle>", 0, 0, "1000.041020", Switch("swapper/0", 0, 120, "R", kTid));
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
        // The longest wait names the holder, not the latest; a blocked spell is no wait.
        SplitCase{"BlockedThenPreempted", 1000 * kS + 20'000'000, 1000 * kS + 21'212'000, 1'000'000, true,
                  {1, 10, 0, 1, 100, 100}, 120, "hog x", 4242, "run_queue_wait"},
        // A timer armed in the microsecond printed just before the first reading is the
        // sample's; a timerfd's timer is a wait's too.
        SplitCase{"TimerfdArmedInThePrintedMicrosecond", 1000 * kS + 30'000'500, 1000 * kS + 31'012'500, 1'000'000, true,
                  {0.5, 0, 0.5, 0.5, 8, 2.5}, 0, "", -1, "wake_up_path"},
        SplitCase{"EventsPastTheSecondReading", 1000 * kS + 40'000'000, 1000 * kS + 41'020'500, 1'000'000, true,
                  {1, 19.5, 0, 0, 0, 0}, 0, "", -1, "timer_slack"},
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

// Two runs of 69 samples, each 100 us late. Odd sleeps waited 80 us for the CPU, which the
// counters name as the largest part and the trace agrees (slack used 10, behind "hog" 80);
// even ones the counters cannot decide (50 us of slack allowed against 50 of the rest), and
// the trace split only those of sleeps 4, 8, ... (its whole slack used), not 2, 6, ... The
// runs' buffers lost 3 and 4 events.
report::RunResult TracedRun(int number, std::int64_t lost) {
  report::RunResult r;
  r.run = number;
  r.probed = true;
  r.traced = true;
  r.traceLost = lost;
  for (int i = 0; i < SampleCount; ++i) {
    const auto k = static_cast<std::size_t>(i);
    r.samples[k].SleepMs = i;
    r.samples[k].DurCount = std::int64_t{10'000} * i + 1'000;  // 100 us late at 10 MHz
    r.evidence[k].runQueueWaitNs = i % 2 == 1 ? 80'000 : 0;
    r.evidence[k].outsideNs = 0;
    r.evidence[k].timerSlackNs = 50'000;
    report::TracedSplit& t = r.tracedSplit[k];
    if (i % 2 == 1) {
      t.found = true;
      t.us = {0, 10, 0, 0, 80, 10};
      t.runQueueUs = 80;
      t.holder = "hog";
      t.holderPid = 42;
      t.holderPrio = 120;
    } else if (i % 4 == 0) {
      t.found = true;
      t.us = {0, 50, 0, 0, 0, 50};
    }
  }
  return r;
}

TEST(TracedExplanation, CountsSharesAndAgreementOverTheSplitSamplesOnly) {
  const auto explained = report::Explain({TracedRun(1, 3), TracedRun(2, 4)}, 10'000'000, {});
  ASSERT_EQ(explained.size(), 1u);
  const report::Explanation& x = explained[0];
  EXPECT_EQ(x.traced, 138);
  EXPECT_EQ(x.tracedFound, 2 * (35 + 17));
  EXPECT_EQ(x.countersNamed, 70);  // the odd sleeps; the undecided even ones are not counted
  EXPECT_EQ(x.countersAgree, 70);
  EXPECT_EQ(x.traceLost, 7);
  EXPECT_NEAR(x.tracedTotalUs, 104 * 100, 1e-6);
  EXPECT_NEAR(x.tracedRunQueueUs, 70 * 80, 1e-6);
  // Slack used: 70 x 10 + 34 x 50 = 2400 of the 10,400 us the trace split.
  EXPECT_NEAR(x.TracedShare(TracePart::SlackUsed), 2400.0 / 10400.0, 1e-12);

  const nlohmann::ordered_json j = report::TracedExplanationJson(x);
  EXPECT_EQ(j["samples"], 138);
  EXPECT_EQ(j["split"], 104);
  EXPECT_EQ(j["overshoot_us"], 10400.0);
  EXPECT_EQ(j["parts"][1], nlohmann::ordered_json({{"part", "slack_used"}, {"us", 2400.0}, {"share", 0.2308}}));
  EXPECT_EQ(j["run_queue_us"], 5600.0);
  EXPECT_EQ(j["counters_named"], 70);
  EXPECT_EQ(j["counters_agree"], 70);
  EXPECT_EQ(j["lost_events"], 7);
  EXPECT_TRUE(j["failure"].is_null());
  // Named and agreeing are two figures, each in its own key.
  report::Explanation disagreeing = x;
  disagreeing.countersAgree = 61;
  const nlohmann::ordered_json d = report::TracedExplanationJson(disagreeing);
  EXPECT_EQ(d["counters_named"], 70);
  EXPECT_EQ(d["counters_agree"], 61);
  EXPECT_NE(report::TracedExplanationText(disagreeing).find("in 61 of the 70 samples whose largest part they named"),
            std::string::npos);

  const std::string text = report::TracedExplanationText(x);
  EXPECT_EQ(text.rfind("# the kernel's tracer split 104 of 138 samples (times to the microsecond); its buffer lost 7 "
                       "events:\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("#   slack used              23%  2400.0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# of it behind another task on the CPU: 5600.0 us\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# the counters' largest part is the trace's in 70 of the 70 samples whose largest part they "
                      "named\n"),
            std::string::npos)
      << text;
}

TEST(TracedExplanation, ASplitAsJsonAndNoneForASampleNotSplit) {
  report::TracedSplit split;
  split.found = true;
  split.us = {1, 30, 0, 3, 100, 230};
  split.runQueueUs = 300;
  split.holder = "fifo";
  split.holderPid = 77;
  split.holderPrio = 9;
  EXPECT_EQ(report::TracedSplitJson(split),
            nlohmann::ordered_json({{"way_in_us", 1.0},
                                    {"slack_used_us", 30.0},
                                    {"timer_late_us", 0.0},
                                    {"interrupt_to_wake_up_us", 3.0},
                                    {"wake_up_to_switch_in_us", 100.0},
                                    {"switch_in_to_return_us", 230.0},
                                    {"run_queue_us", 300.0},
                                    {"holder", {{"pid", 77}, {"name", "fifo"}, {"prio", 9}}}}));
  EXPECT_TRUE(report::TracedSplitJson(report::TracedSplit{}).is_null());
}

}  // namespace
