// Who held the CPU, from a folder laid out as /proc is: the thread that ran most on the
// waiting thread's CPU between two looks, never the waiting thread itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/cpu_holders_posix.h"

namespace {

namespace fs = std::filesystem;

// A stat line as the kernel writes it: name, then fields 3 to 52, with the nice value
// (19), the last CPU (39), the real-time priority (40) and the policy (41) set.
std::string StatLine(int tid, const std::string& name, int cpu, int policy = 0, int rtPriority = 0, int nice = 0) {
  std::string line = std::to_string(tid) + " (" + name + ") R";
  for (int field = 4; field <= 52; ++field) {
    long long value = field;
    if (field == 19) value = nice;
    if (field == 39) value = cpu;
    if (field == 40) value = rtPriority;
    if (field == 41) value = policy;
    line += " " + std::to_string(value);
  }
  return line + "\n";
}

class CpuHolders : public testing::Test {
 protected:
  void SetUp() override {
    // A name of this run's own: another run of the tests on the machine must not share it.
    root_ = fs::temp_directory_path() / ("napwatch-proc-" + std::to_string(std::random_device()()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void Thread(int pid, int tid, const std::string& name, int cpu, long long runNs, int policy = 0, int rtPriority = 0,
              int nice = 0) {
    const fs::path folder = root_ / std::to_string(pid) / "task" / std::to_string(tid);
    fs::create_directories(folder);
    std::ofstream(folder / "stat") << StatLine(tid, name, cpu, policy, rtPriority, nice);
    std::ofstream(folder / "schedstat") << runNs << " 5000 7\n";
  }
  fs::path root_;
};

TEST_F(CpuHolders, TheThreadThatRanMostOnTheCpuSinceTheLastLookIsNamed) {
  constexpr int kSelf = 100;
  Thread(100, kSelf, "napwatch-cli", 0, 1'000'000);
  Thread(200, 200, "cc1plus", 0, 10'000'000, 0, 0, -5);
  Thread(300, 300, "busy elsewhere", 1, 0);
  Thread(400, 401, "worker (a) b)", 0, 50'000'000, 1, 50);
  platform::TCpuHolders holders(root_.string(), kSelf);
  platform::CpuHolder holder;
  // The first look only counts from: nothing to name yet.
  EXPECT_FALSE(holders.Holder(0, 1'000'000'000, &holder));
  EXPECT_EQ(holder.tid, -1);
  // Since then: the waiting thread itself ran most, the thread on CPU 1 more than any on
  // CPU 0, and a new thread on CPU 0 counts from its start.
  Thread(100, kSelf, "napwatch-cli", 0, 900'000'000);
  Thread(200, 200, "cc1plus", 0, 13'800'000, 0, 0, -5);
  Thread(300, 300, "busy elsewhere", 1, 500'000'000);
  Thread(400, 401, "worker (a) b)", 0, 51'000'000, 1, 50);
  Thread(500, 500, "new", 0, 2'000'000);
  ASSERT_TRUE(holders.Holder(0, 1'004'100'000, &holder));
  EXPECT_EQ(holder.pid, 200);
  EXPECT_EQ(holder.tid, 200);
  EXPECT_STREQ(holder.name, "cc1plus");
  EXPECT_EQ(holder.policy, 0);
  EXPECT_EQ(holder.nice, -5);
  EXPECT_EQ(holder.cpu, 0);
  EXPECT_EQ(holder.ranNs, 3'800'000);
  EXPECT_EQ(holder.spanNs, 4'100'000);
  // The next one counts from that look: now the real-time thread, whose name holds
  // blanks and parentheses.
  Thread(400, 401, "worker (a) b)", 0, 61'000'000, 1, 50);
  ASSERT_TRUE(holders.Holder(0, 1'020'000'000, &holder));
  EXPECT_EQ(holder.pid, 400);
  EXPECT_EQ(holder.tid, 401);
  EXPECT_STREQ(holder.name, "worker (a) b)");
  EXPECT_EQ(holder.policy, 1);
  EXPECT_EQ(holder.rtPriority, 50);
  EXPECT_EQ(holder.ranNs, 10'000'000);
  // Nothing ran on CPU 0 since: no holder.
  platform::CpuHolder none;
  EXPECT_FALSE(holders.Holder(0, 1'030'000'000, &none));
  EXPECT_EQ(none.tid, -1);
}

TEST(ThreadStat, ALineThatIsNotOneIsRefused) {
  platform::CpuHolder holder;
  for (const std::string line : {"", "12 (x R 1 2 3", "12 (x) R 1 2 3", "garbage"}) {
    EXPECT_FALSE(platform::ParseThreadStat(line, &holder)) << line;
  }
  // A name longer than the kernel keeps is cut to 15 bytes.
  ASSERT_TRUE(platform::ParseThreadStat(StatLine(7, "a-very-long-thread-name", 3), &holder));
  EXPECT_STREQ(holder.name, "a-very-long-thr");
  EXPECT_EQ(holder.cpu, 3);
}

}  // namespace
