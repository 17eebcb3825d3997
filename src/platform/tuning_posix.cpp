// Linux: timer slack, nice, SCHED_FIFO, the PM QoS CPU latency and CPU pinning, each for
// the calling thread only (the PM QoS request is system-wide while its file is held open,
// and ends when it is closed).
#include "platform/tuning.h"

#include "platform/pins.h"
#include "platform/safe_text.h"

#include <fcntl.h>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <system_error>
#include <thread>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

// Applies one named scheduling or power setting at a time to the calling thread, remembers what it
// replaced, and puts that back on request. Settings lists the names and looks for an isolated CPU,
// Apply matches a name and saves the earlier state in members, and Undo reads those members again.
// Settings therefore has to run before Apply can pin to an isolated CPU, and Apply before the Undo
// of the same name. The two text functions at the end use none of that state: they ask the kernel
// afresh, so their lines can be compared before and after a tune.
constexpr int kFifoPriority = 50;  // the middle of 1 to 99
constexpr const char* kDmaLatency = "/dev/cpu_dma_latency";

// A file that is missing or cannot be read gives an empty string, not an error; FirstIsolatedCpu
// treats it like an empty list.
std::string ReadLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The CPUs the kernel keeps apart (isolcpus=, or nohz_full=), as the first one's number; -1: none.
int FirstIsolatedCpu() {
  // The isolcpus= list is asked first, and nohz_full= counts only if that one names no CPU.
  for (const char* path : {"/sys/devices/system/cpu/isolated", "/sys/devices/system/cpu/nohz_full"}) {
    const std::string list = ReadLine(path);
    // The kernel writes lists such as "2-5,8"; atoi stops at the first character that is no digit,
    // so this gives 2. The digit test matters because atoi would turn other text into 0, a real
    // CPU's number.
    if (!list.empty() && list != "(null)" && list[0] >= '0' && list[0] <= '9') return std::atoi(list.c_str());
  }
  return -1;
}

// RLIM_INFINITY is put in words, since as a number it would print as a meaninglessly large one.
std::string RtprioLimitText() {
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) != 0) return "unknown";
  return limit.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_cur);
}

// Takes the error as an argument so that a caller can save errno before cleaning up, or pass a
// code that never was in errno. A result reads "setpriority: Permission denied; needs CAP_SYS_NICE
// or an RLIMIT_NICE of 40".
std::string Refused(const char* call, int error, const std::string& needs) {
  return std::string(call) + ": " + std::strerror(error) + (needs.empty() ? "" : "; needs " + needs);
}

class LinuxTuning final : public TTuning {
 public:
  std::vector<TuningSetting> Settings() override {
    // The order is relied on below: index 3 must stay dma-latency-0 and index 5 pin-isolated, as
    // their notTried is filled in by position. Apply and Undo match the names letter for letter.
    std::vector<TuningSetting> all{
        {"slack-1ns", "timer slack of 1 ns", "", "prctl(PR_SET_TIMERSLACK, 1) on the thread; systemd TimerSlackNSec=1", ""},
        {"nice-20", "nice -20", "CAP_SYS_NICE or an RLIMIT_NICE of 40",
         "setpriority(PRIO_PROCESS, gettid(), -20); systemd Nice=-20", ""},
        {"fifo-50", "SCHED_FIFO at priority 50",
         "CAP_SYS_NICE or an RLIMIT_RTPRIO of 50 (here " + RtprioLimitText() + ")",
         "pthread_setschedparam(SCHED_FIFO, 50); systemd CPUSchedulingPolicy=fifo, CPUSchedulingPriority=50, "
         "or LimitRTPRIO=50 for the program to ask itself",
         ""},
        {"dma-latency-0", "PM QoS CPU latency of 0 (/dev/cpu_dma_latency held open)", "write access to /dev/cpu_dma_latency",
         "a process that holds /dev/cpu_dma_latency open with 0 written (a small service), or the kernel's "
         "idle settings (processor.max_cstate=, intel_idle.max_cstate=)",
         ""},
        pinCpu_ < 0 ? TuningSetting{"pin-cpu", "pinned to the CPU it runs on", "",
                                    "sched_setaffinity on the thread; taskset -c N; systemd CPUAffinity=N", ""}
                    : TuningSetting{"pin-cpu", "pinned to CPU " + std::to_string(pinCpu_), "",
                                    "sched_setaffinity on the thread; taskset -c " + std::to_string(pinCpu_) +
                                        "; systemd CPUAffinity=" + std::to_string(pinCpu_),
                                    ""},
        {"pin-isolated", "pinned to a CPU the kernel keeps apart (isolcpus= or nohz_full=)", "",
         "isolcpus= and nohz_full= on the kernel command line, then taskset -c N; systemd CPUAffinity=N", ""},
        {"busy-neighbour",
         "a SCHED_IDLE thread spinning on the thread's CPU, which keeps that CPU (a virtual one above all) from "
         "halting, at the cost of the core",
         "", "a SCHED_IDLE spinner kept on the loop's CPU: chrt --idle 0 taskset -c N sh -c 'while :; do :; done'", ""},
    };
    if (access(kDmaLatency, F_OK) != 0) all[3].notTried = std::string(kDmaLatency) + " does not exist here";
    // Kept for Apply, which does not look again: until Settings has run, isolated_ is -1 and
    // pin-isolated is refused.
    isolated_ = FirstIsolatedCpu();
    if (isolated_ < 0) all[5].notTried = "no CPU is kept apart here (isolcpus= or nohz_full= on the kernel command line)";
    return all;
  }

  std::string Apply(const std::string& name) override {
    if (name == "slack-1ns") {
      const int previous = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
      if (previous < 0) return Refused("prctl(PR_GET_TIMERSLACK)", errno, "");
      if (prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) != 0) return Refused("prctl(PR_SET_TIMERSLACK)", errno, "");
      slack_ = previous;
      // The old slack is stored only once the new one took, so a refused attempt leaves slack_ as
      // it was.
      return "";
    }
    if (name == "nice-20") {
      // -1 is also a valid nice value, so errno is cleared first and only -1 together with an
      // errno counts as failure.
      errno = 0;
      // On Linux a thread id given with PRIO_PROCESS reaches that one thread; the process id would
      // reach the main thread instead.
      const int previous = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
      if (previous == -1 && errno != 0) return Refused("getpriority", errno, "");
      if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -20) != 0) {
        return Refused("setpriority", errno, "CAP_SYS_NICE or an RLIMIT_NICE of 40");
      }
      nice_ = previous;
      return "";
    }
    if (name == "fifo-50") {
      sched_param param{};
      if (pthread_getschedparam(pthread_self(), &policy_, &param) != 0) return Refused("pthread_getschedparam", errno, "");
      priority_ = param.sched_priority;
      // A real-time thread has no slack, and the kernel gives one that leaves the policy
      // its default slack, not the one it had: kept here for the undo.
      fifoSlack_ = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
      sched_param fifo{};
      fifo.sched_priority = kFifoPriority;
      const int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo);
      if (rc != 0) return Refused("pthread_setschedparam", rc, "CAP_SYS_NICE or an RLIMIT_RTPRIO of 50 (here " + RtprioLimitText() + ")");
      return "";
    }
    if (name == "dma-latency-0") {
      const int fd = open(kDmaLatency, O_WRONLY | O_CLOEXEC);
      if (fd < 0) return Refused("open /dev/cpu_dma_latency", errno, "write access to it (root)");
      const std::int32_t zero = 0;
      if (write(fd, &zero, sizeof zero) != static_cast<ssize_t>(sizeof zero)) {
        // Saved before close, which may overwrite errno.
        const int error = errno;
        close(fd);
        return Refused("write /dev/cpu_dma_latency", error, "");
      }
      // The descriptor stays open on purpose: closing it would withdraw the request. Undo or the
      // destructor closes it.
      dmaFd_ = fd;
      return "";
    }
    if (name == "busy-neighbour") {
      const int cpu = sched_getcpu();
      if (cpu < 0) return Refused("sched_getcpu", errno, "");
      // Set before the thread starts; otherwise the new thread could read false and leave its loop
      // at once.
      spinning_.store(true, std::memory_order_relaxed);
      std::promise<std::string> started;
      std::future<std::string> answer = started.get_future();
      try {
        // The thread sets its own affinity and policy, then reports through the promise, so
        // success means it is already on the caller's CPU at SCHED_IDLE. An earlier neighbour must
        // have been joined by now: assigning to a std::thread that is still joinable ends the
        // program.
        neighbour_ = std::thread([this, cpu, promise = std::move(started)]() mutable {
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET(cpu, &one);
          sched_param idle{};
          if (sched_setaffinity(0, sizeof one, &one) != 0) {
            promise.set_value(Refused("sched_setaffinity", errno, ""));
            return;
          }
          if (sched_setscheduler(0, SCHED_IDLE, &idle) != 0) {
            promise.set_value(Refused("sched_setscheduler(SCHED_IDLE)", errno, ""));
            return;
          }
          promise.set_value("");
          // Relaxed: the flag only has to be seen at some turn of the loop.
          while (spinning_.load(std::memory_order_relaxed)) {
          }
        });
      } catch (const std::system_error& error) {
        return Refused("pthread_create", error.code().value(), "");
      }
      // Blocks until the thread has reported. After a refusal the thread is already returning, so
      // the join below is short and leaves neighbour_ free for another try.
      const std::string refused = answer.get();
      if (!refused.empty()) {
        spinning_.store(false, std::memory_order_relaxed);
        neighbour_.join();
      }
      return refused;
    }
    if (name == "pin-cpu" || name == "pin-isolated") {
      // A negative pinCpu_ means no CPU was chosen with PinTo, so the current one is used.
      const int cpu = name == "pin-cpu" ? (pinCpu_ >= 0 ? pinCpu_ : sched_getcpu()) : isolated_;
      if (cpu < 0) return name == "pin-cpu" ? Refused("sched_getcpu", errno, "") : "no CPU is kept apart here";
      // The 0 or 1 tells the two pins apart; Undo has to pass the same number for the same name.
      if (!pins_.Apply(name == "pin-cpu" ? 0 : 1, cpu)) return Refused("sched_setaffinity", errno, "");
      return "";
    }
    return "not a setting of this system";
  }

  bool PinTo(int cpu) override {
    pinCpu_ = cpu;
    return true;
  }

  // Must run on the thread that called Apply, because gettid, pthread_self and prctl act on
  // whichever thread calls them. An unknown name does nothing.
  void Undo(const std::string& name) override {
    if (name == "slack-1ns") prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack_), 0, 0, 0);
    if (name == "nice-20") setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice_);
    if (name == "fifo-50") {
      sched_param param{};
      param.sched_priority = priority_;
      pthread_setschedparam(pthread_self(), policy_, &param);
      // After the policy, since leaving SCHED_FIFO would overwrite the slack. 0 and -1 are
      // skipped: 0 would ask for the default slack, and -1 means it could not be read.
      if (fifoSlack_ > 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(fifoSlack_), 0, 0, 0);
    }
    if (name == "dma-latency-0" && dmaFd_ >= 0) {
      close(dmaFd_);  // the request ends with the file's last close
      dmaFd_ = -1;
    }
    if (name == "pin-cpu" || name == "pin-isolated") pins_.Undo(name == "pin-cpu" ? 0 : 1);
    if (name == "busy-neighbour") StopNeighbour();
  }

  // Ends the spinner and the latency request even without an Undo, as destroying a joinable
  // std::thread ends the program. Slack, nice and policy come back only through Undo.
  ~LinuxTuning() override {
    StopNeighbour();
    if (dmaFd_ >= 0) close(dmaFd_);
  }

 private:
  // Harmless when no neighbour runs: joinable is then false, so both Undo and the destructor may
  // call it.
  void StopNeighbour() {
    spinning_.store(false, std::memory_order_relaxed);
    if (neighbour_.joinable()) neighbour_.join();
  }

  std::atomic<bool> spinning_{false};
  std::thread neighbour_;  // the busy neighbour, while it spins
  // Apart from dmaFd_ and isolated_, these hold the thread's values from before Apply, for Undo to
  // restore.
  int slack_ = 0, nice_ = 0, policy_ = SCHED_OTHER, priority_ = 0, dmaFd_ = -1, isolated_ = -1, fifoSlack_ = -1;
  int pinCpu_ = -1;  // where pin-cpu pins; -1: the CPU the thread runs on
  // Each pin undone on its own: the affinity from before the first comes back with the last.
  TPins<cpu_set_t> pins_{[](cpu_set_t* set) { return sched_getaffinity(0, sizeof *set, set) == 0; },
                         [](const cpu_set_t& set) { return sched_setaffinity(0, sizeof set, &set) == 0; },
                         [](int cpu) {
                           cpu_set_t one;
                           CPU_ZERO(&one);
                           CPU_SET(cpu, &one);
                           return one;
                         }};
};

}  // namespace

std::unique_ptr<TTuning> CreateTuning() { return std::make_unique<LinuxTuning>(); }

// A thread with ordinary settings on four CPUs might give "policy 0 priority 0 nice 0 slack 50000
// affinity 0 1 2 3". If the affinity cannot be read, the line ends after "affinity".
std::string TuningStateText() {
  std::ostringstream out;
  int policy = 0;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  out << "policy " << policy << " priority " << param.sched_priority << " nice " << nice << " slack "
      << prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) << " affinity";
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) out << ' ' << cpu;
    }
  }
  return out.str();
}

std::string SystemTuningStateText() {
  // Reading the file gives the latency in force, without making a request.
  const int fd = open(kDmaLatency, O_RDONLY | O_CLOEXEC);
  std::int32_t latency = -1;
  if (fd >= 0) {
    // A short read may have overwritten part of the value, so it is set back to -1, shown as
    // "unknown".
    if (read(fd, &latency, sizeof latency) != static_cast<ssize_t>(sizeof latency)) latency = -1;
    // Closed before the scan of /proc, or this process would list itself as a holder merely for
    // having looked. It still appears while dma-latency-0 is applied.
    close(fd);
  }
  std::ostringstream out;
  out << "PM QoS CPU latency ";
  if (latency < 0) {
    out << "unknown";
  } else {
    out << latency << " us";
  }
  // Whose request it is: the processes that hold the file open (all of them only for root).
  std::string holders;
  if (DIR* proc = opendir("/proc")) {
    while (const dirent* entry = readdir(proc)) {
      const std::string pid = entry->d_name;
      // Only entries made up of digits are processes; /proc holds other names too.
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string fds = "/proc/" + pid + "/fd";
      DIR* dir = opendir(fds.c_str());
      // Fails for a process that has ended or whose descriptors this user may not list; it is
      // passed over.
      if (dir == nullptr) continue;
      bool holds = false;
      while (const dirent* fdEntry = readdir(dir)) {
        char target[64];
        // readlink adds no terminator, hence the length n below. A longer target is cut to 63
        // bytes and cannot equal the 20 characters of kDmaLatency; "." and ".." are no links and
        // give -1.
        const ssize_t n = readlink((fds + "/" + fdEntry->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == kDmaLatency) holds = true;
      }
      closedir(dir);
      if (!holds) continue;
      std::ifstream commFile("/proc/" + pid + "/comm");
      std::string comm;
      std::getline(commFile, comm);
      // A process can choose its own name, so it is escaped before it joins the line.
      holders += (holders.empty() ? "" : ", ") + std::string("pid ") + pid + " " + SafeText(comm);
    }
    closedir(proc);
  }
  out << (holders.empty() ? ", held by no process this user can see" : ", held by " + holders);
  return out.str();
}

}  // namespace platform
