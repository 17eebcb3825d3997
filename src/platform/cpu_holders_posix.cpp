#include "platform/cpu_holders_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {
namespace {

// A small proc file, whole; "" if it cannot be read.
std::string ReadSmall(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[1024];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  close(fd);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

// The names in a folder that are whole numbers (the pids of /proc, the tids of a task folder).
std::vector<int> NumberedEntries(const std::string& folder) {
  std::vector<int> numbers;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return numbers;
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long n = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && n > 0) numbers.push_back(static_cast<int>(n));
  }
  closedir(dir);
  return numbers;
}

}  // namespace

bool ParseThreadStat(const std::string& line, CpuHolder* out) {
  // "TID (NAME) STATE PPID ...": the name may hold blanks and parentheses, so it ends at
  // the last ')'. The fields after it are numbered from 3.
  const std::size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 > line.size()) return false;
  std::vector<long long> fields;  // fields[k] is field k + 4 (field 3, the state, is a letter)
  const char* p = line.c_str() + close + 2;
  while (*p != '\0' && *p != ' ') ++p;  // the state
  while (*p == ' ') {
    ++p;
    char* end = nullptr;
    const long long value = std::strtoll(p, &end, 10);
    if (end == p) break;
    fields.push_back(value);
    p = end;
  }
  // Field 19 is the nice value, 39 the last CPU, 40 the real-time priority, 41 the policy.
  if (fields.size() < 41 - 3) return false;
  const std::string name = line.substr(open + 1, close - open - 1);
  std::memset(out->name, 0, sizeof out->name);
  std::memcpy(out->name, name.data(), std::min(name.size(), sizeof out->name - 1));
  out->nice = static_cast<int>(fields[19 - 4]);
  out->cpu = static_cast<int>(fields[39 - 4]);
  out->rtPriority = static_cast<int>(fields[40 - 4]);
  out->policy = static_cast<int>(fields[41 - 4]);
  return true;
}

bool TCpuHolders::Look(std::int64_t nowNs) {
  std::unordered_map<int, Thread> threads;
  for (const int pid : NumberedEntries(procRoot_)) {
    const std::string task = procRoot_ + "/" + std::to_string(pid) + "/task";
    for (const int tid : NumberedEntries(task)) {
      const std::string schedstat = ReadSmall(task + "/" + std::to_string(tid) + "/schedstat");
      if (!schedstat.empty()) threads[tid] = Thread{pid, std::strtoll(schedstat.c_str(), nullptr, 10)};
    }
  }
  if (threads.empty()) return false;
  threads_.swap(threads);
  looked_ = true;
  lookedAtNs_ = nowNs;
  return true;
}

bool TCpuHolders::Holder(int cpu, std::int64_t nowNs, CpuHolder* holder) {
  if (!looked_) {
    Look(nowNs);
    return false;
  }
  CpuHolder best;
  std::unordered_map<int, Thread> before;
  before.swap(threads_);
  const std::int64_t since = lookedAtNs_;
  if (!Look(nowNs)) return false;
  // Those that ran longest first: only their stat is read, until one was on cpu.
  std::vector<std::pair<std::int64_t, int>> ran;
  for (const auto& [tid, now] : threads_) {
    if (tid == selfTid_) continue;
    const auto then = before.find(tid);
    const std::int64_t delta = now.runNs - (then == before.end() ? 0 : then->second.runNs);
    if (delta > 0) ran.emplace_back(delta, tid);
  }
  std::sort(ran.begin(), ran.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [delta, tid] : ran) {
    const int pid = threads_[tid].pid;
    CpuHolder thread;
    const std::string stat = procRoot_ + "/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat";
    if (!ParseThreadStat(ReadSmall(stat), &thread) || thread.cpu != cpu) continue;
    thread.pid = pid;
    thread.tid = tid;
    thread.ranNs = delta;
    best = thread;
    break;
  }
  if (best.tid < 0) return false;
  best.spanNs = nowNs - since;
  *holder = best;
  return true;
}

}  // namespace platform
